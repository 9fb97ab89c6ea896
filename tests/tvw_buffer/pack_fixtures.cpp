/*
 * Builds a table of synthetic device images, each row pairing its bytes with the pack number, lead
 * kind, data range and skip that belong to them, and writes a small device library whose records
 * carry chosen pack numbers. Most image bytes come from a repeatable pattern, over which the row
 * helpers lay headers at fixed offsets; the partitioned rows get their bytes from BuildContainer
 * instead. The table is built once, on first use, and tests then share it read-only, by name or as
 * a whole. The library loader doesn't use the table: it writes a cache file and has the library
 * read it back.
 */
#include "tests/tvw_buffer/pack_fixtures.h"

#include <gtest/gtest.h>

#include <cstring>

#include "models/tarvel_w/tvw_library.h"
#include "tests/buffer/container_fixtures.h"
#include "tests/support/test_env.h"

namespace tvtest {

namespace {

// Stores v in little-endian order whatever the host's byte order: 0x1000 becomes 00 10 00 00. The
// string must already reach at + 4, as nothing here grows it or checks the bounds.
void Put32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
// Overwrites in place and adds no terminating zero, so the text ends in whatever the buffer held
// there. The buffer must already be long enough.
void PutText(std::string& s, size_t at, const std::string& text) { std::memcpy(&s[at], text.data(), text.size()); }

std::string Pattern(size_t bytes, uint32_t seed) {
    std::string out(bytes, '\0');
    // i * 11 alone repeats every 256 bytes; adding i >> 8 makes neighbouring 256-byte blocks
    // differ, so data shifted by a block shows up. With seed 1, byte 0 is 53 and byte 256 is 54.
    // The whole pattern repeats after 64 KiB.
    for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<char>((seed * 53 + i * 11 + (i >> 8)) & 0xFF);
    return out;
}

// A vendor header: the magic, a model text, zeros up to 591, 0xFF after.
std::string VendorHeaderBytes() {
    std::string h(1024, '\0');
    PutText(h, 0, "\x7F\xAA\xAF\x7E");
    PutText(h, 4, "MODEL-W");
    std::memset(&h[592], 0xFF, 1024 - 592);
    return h;
}

PackFixture Plain(const std::string& name, uint32_t pack, size_t bytes, uint64_t skip = 0) {
    PackFixture f;
    f.name = name;
    f.pack = pack;
    // The pack number is the seed, so a row's bytes are the same in every run. Only its low eight
    // bits matter: packs 44 and 300 draw the same pattern.
    f.image = Pattern(bytes, pack);
    f.imageSize = bytes;
    f.sumSkip = skip;
    return f;
}

// An image led by a header of `headerBytes` whose first bytes are `lead`
// (the rest of the header zero), then 4 KiB of data.
PackFixture Led(const std::string& name, uint32_t pack, PackLead kind, const std::string& lead, size_t headerBytes) {
    // headerBytes counts twice, in the image length and as the skip: a 2560-byte header gives a
    // 6656-byte image with a skip of 2560. The lead must fit into headerBytes.
    PackFixture f = Plain(name, pack, headerBytes + 0x1000, headerBytes);
    f.lead = kind;
    // The header is cleared before the lead is written; the other way round the lead would be
    // wiped.
    std::memset(&f.image[0], 0, headerBytes);
    PutText(f.image, 0, lead);
    return f;
}

// A FAT-family image: the 560-byte header (tag, four area records, RFS
// partition records) at 0 of a 512-byte block, then data up to its size.
PackFixture Fat(const std::string& name, uint32_t pack, const std::string& tag, std::vector<uint32_t> rfs,
                bool vendor, uint64_t skip, uint32_t startExtra = 0) {
    const uint32_t areas[4] = {0x1000, 0x800, 0x200, 0};
    // The size is 0x10000 plus the area and RFS lengths: 0x11A00 without RFS partitions, 0x11D00
    // with {0x100, 0x200}.
    uint64_t size = 0x10000;
    for (uint32_t a : areas) size += a;
    for (uint32_t r : rfs) size += r;
    std::string image = Pattern(size, pack);
    std::memset(&image[0], 0, 512);
    // The tag has the 16 bytes before the first area length; a longer one would be partly
    // overwritten by it.
    PutText(image, 0, tag);
    for (size_t i = 0; i < 4; ++i) Put32(image, 16 + 12 * i, areas[i]);
    // With {0x100, 0x200} the lengths go to 64 and 76, the closing 0 at 88 is left from the
    // memset, and the extra 0x7000 lands at 100, outside the size computed above.
    for (size_t i = 0; i < rfs.size(); ++i) Put32(image, 64 + 12 * i, rfs[i]);
    // A length after the list's closing 0 does not count.
    if (!rfs.empty()) Put32(image, 64 + 12 * (rfs.size() + 1), 0x7000);

    PackFixture f;
    f.name = name;
    f.pack = pack;
    f.lead = PackLead::Fat;
    f.vendorHeader = vendor;
    const uint64_t vh = vendor ? 1024 : 0;
    f.image = vendor ? VendorHeaderBytes() + image : image;
    // The vendor header lengthens the image bytes by 1024 but isn't counted in imageSize; only the
    // range start moves with it.
    f.imageSize = size;
    f.hasRange = true;
    f.rangeStart = vh + 512 + startExtra;
    f.rangeLength = size;  // as long as the image, from behind its header
    f.sumSkip = skip;
    return f;
}

// Pack 53: a "FATHEAD" record at 512 giving the data's length and start.
PackFixture FatRecord(const std::string& name, bool vendor) {
    // 0x3000 bytes hold exactly the 0x1000 before the data and the 0x2000 of data that the record
    // names, so a change to one of these numbers needs the others changed too.
    std::string image = Pattern(0x3000, 53);
    std::memset(&image[512], 0, 24);
    PutText(image, 512, "FATHEAD");
    Put32(image, 512 + 16, 0x2000);
    Put32(image, 512 + 20, 0x1000);
    PackFixture f;
    f.name = name;
    f.pack = 53;
    f.lead = PackLead::FatRecord;
    f.vendorHeader = vendor;
    f.image = vendor ? VendorHeaderBytes() + image : image;
    f.imageSize = image.size();
    f.hasRange = true;
    // The start inside the record stays 0x1000 in both rows. Behind a vendor header the same data
    // begins at 0x1400 of the whole image, and that is the value kept here.
    f.rangeStart = 0x1000 + (vendor ? 1024 : 0);
    f.rangeLength = 0x2000;
    return f;
}

PackFixture Mass() {
    const uint32_t areas[4] = {0x400, 0x200, 0x100, 0x80};
    // 0x780 is the sum of the four areas, so the image ends where the last area does, at 0x980.
    // The area lengths stand 16 bytes apart here, not 12 as in the FAT header.
    std::string image = Pattern(512 + 0x780, 46);
    std::memset(&image[0], 0, 512);
    PutText(image, 0, "MassImageHeader");
    for (size_t i = 0; i < 4; ++i) Put32(image, 16 + 16 * i, areas[i]);
    PackFixture f;
    f.name = "46 mass header";
    f.pack = 46;
    f.lead = PackLead::Mass;
    f.image = image;
    f.imageSize = image.size();
    return f;
}

PackFixture Mango() {
    const uint32_t parts[3] = {0x200, 0x400, 0x100};
    // The 512-byte header is followed by exactly the 0x700 bytes of the three parts.
    std::string image = Pattern(512 + 0x700, 255);
    std::memset(&image[0], 0, 512);
    PutText(image, 0, "eMMCEFS");
    // The count at 40 must match the number of lengths written from 56 on, at 56, 72 and 88.
    Put32(image, 40, 3);
    for (size_t i = 0; i < 3; ++i) Put32(image, 56 + 16 * i, parts[i]);
    PackFixture f;
    f.name = "255 mango header";
    f.pack = 255;
    f.lead = PackLead::Mango;
    f.image = image;
    f.imageSize = image.size();
    return f;
}

// A raw chunk, a gap and a fill chunk; a fill and a raw chunk.
std::vector<SparseChunk> ChunksA() {
    return {{SparseChunk::Raw, 2, 1}, {SparseChunk::DontCare, 3}, {SparseChunk::Fill, 1, 0xA5A5A5A5}};
}
std::vector<SparseChunk> ChunksB() { return {{SparseChunk::Fill, 1, 0x11223344}, {SparseChunk::Raw, 1, 2}}; }

PackFixture Container(const std::string& name, const ContainerSpec& spec, uint64_t dataStart, uint64_t skip = 0) {
    const ContainerFixture built = BuildContainer(spec);
    PackFixture f;
    f.name = name;
    // The pack number is taken from the spec, so the row can't disagree with the container built
    // from it.
    f.pack = spec.algorithm;
    f.lead = PackLead::Container;
    f.image = built.image;
    f.container = built.container;
    f.imageSize = built.imageSize;
    f.hasRange = true;
    f.rangeStart = dataStart;
    // The range runs from dataStart to the end of the image. The subtraction is unsigned, so a
    // dataStart beyond the image size would wrap to a huge length.
    f.rangeLength = built.imageSize - dataStart;
    f.sumSkip = skip;
    return f;
}

ContainerSpec GptExtFat(uint16_t pack) {
    return {pack, {RawPart("RFS", 0x3000, 3), Ext4Part(ChunksA()), Ext4Part(ChunksB())}};
}
ContainerSpec EmmcBootGpt(uint16_t pack) {
    ContainerSpec s{pack,
                    {Ext4Part(ChunksA()), RawPart("RFS", 0x2000, 5), RawPart("NONE", 0x1000, 6), Ext4Part(ChunksB())}};
    s.bootBytes = 0x1000;
    return s;
}
ContainerSpec EmmcNvidia(uint16_t pack) {
    return {pack,
            {Ext4Part(ChunksA()), RawPart("BOOT", 0x1000, 7), RawPart("RFS", 0x800, 8), RawPart("NONE", 0x200, 9),
             Ext4Part(ChunksB())}};
}
ContainerSpec Q8x60(uint16_t pack) {
    return {pack, {Ext4Part(ChunksA()), RawPart("", 0x1000, 10), Ext4Part(ChunksB())}};
}
ContainerSpec EmmcBootSGpt() {
    ContainerSpec s{270,
                    {Ext4Part(ChunksA()), RawPart("RFS", 0x1000, 11), RawPart("NONE", 0x600, 12), Ext4Part(ChunksB())}};
    s.areaBytes = {0x400, 0x800, 0x200};
    return s;
}

// An SMD header (160 bytes) in front of a 1536-byte block.
PackFixture SmdLed(uint32_t pack) {
    // The last two texts fill 152 to 159 with no zero between them, so the second ends exactly at
    // the header's end. Led copies all 160 bytes, zeros included.
    std::string head(160, '\0');
    PutText(head, 0, "SMDHEADC");
    PutText(head, 8, "SMD-MODEL");
    PutText(head, 133, "KLMAG2GE4A");
    PutText(head, 152, "1A2B");
    PutText(head, 156, "C3D4");
    PackFixture f = Led(std::to_string(pack) + " SMD header of 1536 bytes", pack, PackLead::Smd, head, 1536);
    return f;
}

PackFixture Nand(const std::string& name, uint32_t pack, uint32_t page, bool cav) {
    PackFixture f = Plain(name, pack, 4 * size_t{page});
    f.pageBytes = page;
    if (cav) {
        f.lead = PackLead::CavHead;
        // Only the first eight bytes change; unlike in Led, the pattern goes on right behind the
        // tag and the skip stays 0.
        PutText(f.image, 0, "CAVHEAD0");
    }
    return f;
}

// Row names must be unique, because PackRow returns the first match and a second row of the same
// name could not be reached through it.
std::vector<PackFixture> Build() {
    std::vector<PackFixture> rows;
    for (uint32_t p : {40u, 41u}) {
        PackFixture f = Plain(std::to_string(p) + " 1536 bytes without data", p, 1536 + 0x1000, 1536);
        // Filling the skipped part with one value makes it stand out from the patterned data that
        // starts at 1536.
        std::memset(&f.image[0], 0xFF, 1536);
        rows.push_back(f);
    }
    rows.push_back(Plain("42 plain, four lanes", 42, 0x1000));
    rows.push_back(Fat("43 FATHEAD", 43, "FATHEAD", {}, false, 2048));
    rows.push_back(Fat("43 MBRHEAD", 43, "MBRHEAD", {}, false, 2048));
    rows.push_back(Fat("44 FATHEAD", 44, "FATHEAD", {}, false, 2048));
    rows.push_back(Fat("45 FATHEAD", 45, "FATHEAD", {}, false, 10240));
    rows.push_back(Mass());
    rows.push_back(Fat("47 FATHEAD32K", 47, "FATHEAD32K", {}, false, 0x8800));
    rows.push_back(Fat("48 SLCFAT", 48, "SLCFAT", {}, false, 0x6800, 0x4000));
    rows.push_back(Fat("48 SLCFAT behind a vendor header", 48, "SLCFAT", {}, true, 0x6800, 0x4000));
    rows.push_back(Fat("49 SLCFAT32K", 49, "SLCFAT32K", {}, false, 51200, 0x4000));
    rows.push_back(Fat("49 MBRHEAD", 49, "MBRHEAD", {}, false, 51200, 0x4000));
    rows.push_back(FatRecord("53 FATHEAD record", false));
    rows.push_back(FatRecord("53 FATHEAD record behind a vendor header", true));
    rows.push_back(Plain("56 10240 bytes without data", 56, 10240 + 0x1000, 10240));
    rows.push_back(Nand("200 NAND pages of 2112", 200, 2112, false));
    rows.push_back(Nand("208 NAND led by CAVHEAD0", 208, 2112, true));
    rows.push_back(Nand("211 NAND pages of 2176", 211, 2176, false));
    rows.push_back(Nand("220 NAND pages of 4224", 220, 4224, false));
    rows.push_back(Fat("250 RFSFAT", 250, "RFSFAT", {0x100, 0x200}, false, 0x8800));
    rows.push_back(Fat("250 MBRHEAD", 250, "MBRHEAD", {0x100, 0x200}, false, 0x8800));
    rows.push_back(Fat("252 RFSFATVer2", 252, "RFSFATVer2", {0x300}, false, 0x8800));
    // Rows 251 and 256 share one partition list and differ in pack number and data start, 4096
    // against 1024. The pairs 253 and 257, 254 and 258, and 261 and 265 are made the same way.
    rows.push_back(Container("251 GPTEXTFAT", GptExtFat(251), 4096));
    rows.push_back(Container("253 EMMCBOOTGPT", EmmcBootGpt(253), 8192));
    rows.push_back(Container("254 EMMCNVIDIA", EmmcNvidia(254), 8192));
    rows.push_back(Mango());
    rows.push_back(Container("256 GPTEXTFAT_Var", GptExtFat(256), 1024));
    rows.push_back(Container("257 EMMCBOOTGPT_Var", EmmcBootGpt(257), 1024));
    rows.push_back(Container("258 EMMCNVIDIA_Var", EmmcNvidia(258), 1024));
    rows.push_back(SmdLed(259));
    rows.push_back(SmdLed(260));
    rows.push_back(Container("261 Q8x60M2K_EMMCSMD", Q8x60(261), 8192, 8192));
    rows.push_back(Led("262 EMMCQCOM, 2560-byte header", 262, PackLead::Tagged, "EMMCQCOM", 2560));
    rows.push_back(Led("263 8192-byte header", 263, PackLead::Tagged, "EMMCSMDIMG", 8192));
    rows.push_back(Led("264 8192-byte header", 264, PackLead::Tagged, "EMMCSMDIMG", 8192));
    rows.push_back(Container("265 Q8x60M2K_EMMC_Va", Q8x60(265), 3072, 3072));
    for (uint32_t p : {266u, 267u, 268u, 269u, 272u, 273u, 274u, 277u, 279u, 280u}) {
        PackFixture f = Plain(std::to_string(p) + " 512-byte header", p, 512 + 0x1000, 512);
        std::memset(&f.image[0], 0x5A, 512);
        rows.push_back(f);
    }
    rows.push_back(Container("270 EMMCBOOTSGPTVar", EmmcBootSGpt(), 2048));
    rows.push_back(Led("271 QCOMMSM7X27A, 3072-byte header", 271, PackLead::Tagged, "QCOMMSM7X27A", 3072));
    rows.push_back(Led("276 EMMCSMDIMG2, 2560-byte header", 276, PackLead::Tagged, "EMMCSMDIMG2", 2560));
    rows.push_back(Plain("300 moviNAND", 300, 0x1000));
    rows.push_back(Plain("1 plain device", 1, 0x1000));
    return rows;
}

}  // namespace

const std::vector<PackFixture>& PackFixtures() {
    // Built on the first call and never changed afterwards, so references to its rows stay valid
    // for later calls.
    static const std::vector<PackFixture> rows = Build();
    return rows;
}

const PackFixture& PackRow(const std::string& name) {
    for (const PackFixture& f : PackFixtures())
        if (f.name == name) return f;
    // An unknown name fails the test without stopping it; the first row is returned only so that
    // the caller has a valid reference.
    ADD_FAILURE() << "no pack fixture " << name;
    return PackFixtures().front();
}

bool LoadPackLibrary(CTVWLibrary& library, const std::vector<uint32_t>& packs, uint32_t size) {
    std::string list;
    for (size_t i = 0; i < packs.size(); ++i) {
        // Zeroing the record first leaves the unset fields 0 and the shorter texts
        // zero-terminated.
        TvwDeviceRecord r{};
        std::memcpy(r.Tag, "VER2", 4);
        std::memcpy(r.Manufacturer, "PACKS", 5);
        // The index keeps names apart when a pack is listed twice: {43, 43} gives PACK43_0 and
        // PACK43_1.
        const std::string name = "PACK" + std::to_string(packs[i]) + "_" + std::to_string(i);
        // A longer name is cut to leave the field's last byte zero.
        std::memcpy(r.Name, name.data(), std::min(name.size(), sizeof r.Name - 1));
        r.Size = size;
        r.Width = 8;
        r.DeviceNumber = static_cast<uint16_t>(i);
        r.PackIndex = packs[i];
        // The record goes into the file as its raw memory bytes, so the file's layout follows that
        // of TvwDeviceRecord.
        list.append(reinterpret_cast<const char*>(&r), sizeof r);
    }
    std::string trailer(tvwlib::kTrailerSize, '\0');
    PutText(trailer, 0, "PACK-TEST");
    // The file must be in place before the load, and both calls must pass the same -1. An existing
    // cache file at that path is a matter for WriteFile; an empty pack list writes the trailer
    // alone.
    WriteFile(library.CacheFilePath(-1), list + trailer);
    return library.LoadSelectFile(-1) != FALSE;
}

}  // namespace tvtest
