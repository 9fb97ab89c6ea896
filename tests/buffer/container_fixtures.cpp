/*
 * Builds matching pairs of byte strings for eMMC loader tests: a container file and the buffer
 * image expected from it. A ContainerSpec goes through BuildContainer, which picks a row of
 * kKinds, fills the header, and walks the partitions once, appending to the file and the image
 * side by side. EXT4 partitions enter the file as sparse images and the image in expanded form,
 * with ExpandSparse supplying the data and extent tables. WriteFixture then stores both strings
 * and records their paths, and the fixture functions at the end run this sequence with a fixed
 * spec for each kind.
 */
#include "tests/buffer/container_fixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "tests/support/test_env.h"

namespace tvtest {

namespace {

// Stores little-endian, low byte first, whatever the host's byte order. The string must already
// reach past the last byte written, since nothing here grows it.
void Put16(std::string& s, size_t at, uint16_t v) {
    s[at] = static_cast<char>(v);
    s[at + 1] = static_cast<char>(v >> 8);
}
void Put32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
// The casts to uint8_t keep a byte such as 0xFF from being sign-extended into the upper bits where
// char is signed.
uint16_t Get16(const std::string& s, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}
uint32_t Get32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
    return v;
}
// Copies at most width bytes and writes no terminator. Shorter text leaves the rest of the field
// as it was, so callers start from a zeroed buffer; a 16-character tag such as Q8x60M2K_EMMCSMD
// fills its field with no zero behind it.
void PutText(std::string& s, size_t at, const std::string& text, size_t width) {
    std::memcpy(&s[at], text.data(), std::min(text.size(), width));
}

// i * 7 repeats every 256 bytes, so by itself it would make each 512-byte sector alike. The i >> 9
// term adds one per sector, so a block that lands in the wrong sector shows up in a comparison.
// The seed shifts the whole sequence: seed 1 starts at 38, seed 2 at 75.
std::string Pattern(size_t bytes, uint32_t seed) {
    std::string out(bytes, '\0');
    for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<char>((seed * 37 + i * 7 + (i >> 9) + 1) & 0xFF);
    return out;
}

// How each kind lays its container file and buffer image out.
struct Kind {
    uint16_t algorithm;
    const char* fileTag;
    const char* imageTag;
    size_t headerBytes;
    size_t entryBytes;    // 20, 16 or 64
    // The entries must end inside headerBytes: for 270, 64 + 60 * 16 = 1024 uses the header up to
    // its last byte. Kinds with a boot entry or fixed-area entries start later, because those sit
    // between the tag and the first partition.
    size_t firstEntry;
    size_t entryCount;
    uint64_t headTail;    // head-and-tail area, 0 when none
    bool var;             // 16-byte part entries with an extent map behind the data
    size_t partHeaderAt;
    size_t maxParts;
    // Without var this is maxParts * 512, as in 7 * 512 = 3584. With var it must hold maxParts
    // 16-byte entries, so 270 needs 960 bytes and takes 1024.
    size_t partArea;      // bytes of the part-header area in the buffer image
    std::set<std::string> rawTypes;  // empty: every type byte but 0x83
    bool skipOthers;      // other types take no file bytes and the walk goes on; else it ends
};

const Kind kKinds[] = {
    {251, "GPTEXTFAT", "GPTEXTFAT", 512, 20, 16, 7, 1065472, false, 512, 7, 3584, {"RFS"}, true},
    {256, "GPTEXTFAT", "GPTEXTFAT_Var", 512, 20, 16, 7, 1065472, true, 512, 7, 512, {"RFS"}, true},
    {253, "EMMCBOOTGPT", "EMMCBOOTGPT", 512, 20, 36, 20, 4211200, false, 512, 15, 7680, {"RFS", "NONE"}, false},
    {257, "EMMCBOOTGPT", "EMMCBOOTGPT_Var", 512, 20, 36, 20, 4211200, true, 512, 15, 512, {"RFS", "NONE"}, false},
    {254, "EMMCNVIDIA", "EMMCNVIDIA", 512, 20, 16, 20, 0, false, 512, 15, 7680, {"RFS", "NONE", "BOOT"}, false},
    {258, "EMMCNVIDIA", "EMMCNVIDIA_Var", 512, 20, 16, 20, 0, true, 512, 15, 512, {"RFS", "NONE", "BOOT"}, false},
    {261, "Q8x60M2K_EMMCSMD", "Q8x60M2K_EMMCSMD", 2560, 64, 16, 28, 0, false, 2560, 11, 5632, {}, false},
    {265, "Q8x60M2K_EMMCSMD", "Q8x60M2K_EMMC_Va", 2560, 64, 16, 28, 0, true, 2560, 11, 512, {}, false},
    {270, "EMMCBOOTSGPT", "EMMCBOOTSGPTVar", 1024, 16, 64, 60, 0, true, 1024, 60, 1024, {"RFS", "NONE"}, false},
};

// An unknown number records a test failure but does not stop the test, so the first row is
// returned to keep the reference valid.
const Kind& KindOf(uint16_t algorithm) {
    for (const Kind& k : kKinds)
        if (k.algorithm == algorithm) return k;
    ADD_FAILURE() << "no container kind " << algorithm;
    return kKinds[0];
}

// The type a kind gives an entry: "CEXT4" (EXT4), a raw type, or "" (other).
std::string TypeOf(const Kind& kind, const FixturePart& part) {
    if (kind.entryBytes == 64) {
        uint8_t byte = part.typeByte ? part.typeByte : (part.type == "CEXT4" ? 0x83 : 0x0C);
        return byte == 0x83 ? "CEXT4" : "RAW";
    }
    // Zero filling lets a short or empty type be compared over a fixed length. The comparisons are
    // prefix matches, so a type text of RFS2 counts as RFS.
    char text[8] = {};
    std::memcpy(text, part.type.data(), std::min<size_t>(part.type.size(), 8));
    if (std::memcmp(text, "CEXT4", 5) == 0) return "CEXT4";
    if (std::memcmp(text, "RFS", 3) == 0) return kind.rawTypes.count("RFS") ? "RFS" : "";
    for (const char* t : {"NONE", "BOOT"})
        if (std::memcmp(text, t, 4) == 0) return kind.rawTypes.count(t) ? t : "";
    return "";
}

}  // namespace

// The file header is reserved first and filled last, because the block total is known only after
// the loop. For ChunksA the result is 28 + 8204 + 12 + 16 = 8260 bytes, with 3 chunks and 6 blocks
// in the header.
std::string SparseImage(const std::vector<SparseChunk>& chunks) {
    std::string out(28, '\0');
    uint32_t blocks = 0;
    for (const SparseChunk& c : chunks) {
        std::string head(12, '\0');
        std::string body;
        if (c.type == SparseChunk::Raw) body = Pattern(size_t{c.blocks} * kSparseBlock, c.value);
        if (c.type == SparseChunk::Fill || c.type == SparseChunk::Crc32) {
            body.assign(4, '\0');
            Put32(body, 0, c.value);
        }
        Put16(head, 0, c.type);
        Put32(head, 4, c.blocks);
        // The size field covers the 12-byte chunk header too: a raw chunk of 2 blocks stores 12 +
        // 8192 = 8204, a don't-care chunk stores 12.
        Put32(head, 8, static_cast<uint32_t>(12 + body.size()));
        out += head + body;
        blocks += c.blocks;
    }
    Put32(out, 0, 0xED26FF3A);
    Put16(out, 4, 1);
    Put16(out, 8, 28);
    Put16(out, 10, 12);
    Put32(out, 12, kSparseBlock);
    Put32(out, 16, blocks);
    Put32(out, 20, static_cast<uint32_t>(chunks.size()));
    return out;
}

// Keeps two extent lists in step. Both hold lengths in bytes, but bytesExt holds starts in bytes
// and sectorExt in 512-byte sectors. ChunksA gives {0, 8192}, {20480, 4096} in the first and {0,
// 8192}, {40, 4096} in the second, with 12288 bytes of data.
SparseExpansion ExpandSparse(const std::string& sparse) {
    SparseExpansion out;
    EXPECT_GE(sparse.size(), 28u);
    if (sparse.size() < 28) return out;
    EXPECT_EQ(Get32(sparse, 0), 0xED26FF3Au);
    EXPECT_EQ(Get32(sparse, 12), kSparseBlock);
    const uint32_t chunks = Get32(sparse, 20);
    std::vector<std::array<uint32_t, 2>> bytesExt{{0, 0}};
    std::vector<std::array<uint32_t, 2>> sectorExt{{0, 0}};
    bool lastDontCare = false;
    size_t pos = 28;
    for (uint32_t i = 0; i < chunks; ++i) {
        const uint16_t type = Get16(sparse, pos);
        // Widened before multiplying so the product cannot wrap at 32 bits; the extents themselves
        // are stored as 32-bit values.
        const uint64_t bytes = uint64_t{Get32(sparse, pos + 4)} * kSparseBlock;
        pos += 12;
        lastDontCare = false;
        if (type == SparseChunk::Raw) {
            out.data += sparse.substr(pos, bytes);
            pos += bytes;
        } else if (type == SparseChunk::Fill) {
            const std::string value = sparse.substr(pos, 4);
            for (uint64_t n = 0; n < bytes; n += 4) out.data += value;
            pos += 4;
        } else if (type == SparseChunk::DontCare) {
            auto& b = bytesExt.back();
            // A gap adds no data; it opens an extent at the end of the previous one plus the gap,
            // here 0 + 8192 + 12288 = 20480 for ChunksA. Adjacent raw and fill chunks extend the
            // current extent instead. The new element is computed before the vector grows, so b is
            // still valid when read, but must not be used afterwards.
            bytesExt.push_back({static_cast<uint32_t>(b[0] + b[1] + bytes), 0});
            auto& s = sectorExt.back();
            sectorExt.push_back({static_cast<uint32_t>(s[0] + (s[1] + bytes) / 512), 0});
            lastDontCare = true;
            continue;
        } else {
            ADD_FAILURE() << "chunk type " << type;
            return out;
        }
        bytesExt.back()[1] += static_cast<uint32_t>(bytes);
        sectorExt.back()[1] += static_cast<uint32_t>(bytes);
    }
    // The extent opened by a final gap received no data. ChunksB would end with {16384, 0}: the
    // byte list keeps the record with its start cleared, while the sector list drops it.
    if (lastDontCare) {
        bytesExt.back()[0] = 0;
        sectorExt.pop_back();
    }
    out.headerExtents = bytesExt;
    const uint64_t n = sectorExt.size();
    // Pads so that data plus map ends on a sector boundary. With 12288 data bytes and two extents,
    // 12308 % 512 is 20, so 492 bytes are added and the map is 4 + 16 + 492 = 512 bytes long.
    const uint64_t pad = 512 - ((out.data.size() + 8 * n + 4) % 512);
    out.map.assign(4 + 8 * n + pad, '\0');
    Put32(out.map, 0, static_cast<uint32_t>(n));
    for (size_t i = 0; i < n; ++i) {
        Put32(out.map, 4 + 8 * i, sectorExt[i][0]);
        Put32(out.map, 8 + 8 * i, sectorExt[i][1]);
    }
    return out;
}

FixturePart Ext4Part(const std::vector<SparseChunk>& chunks) { return {"CEXT4", SparseImage(chunks)}; }

FixturePart RawPart(const std::string& type, uint32_t bytes, uint8_t seed) { return {type, Pattern(bytes, seed)}; }

// Needs at least 1024 bytes, because the first two sectors are cleared of the pattern before the
// MBR and GPT marks go in.
std::string HeadTailArea(uint64_t bytes) {
    std::string area = Pattern(bytes, 99);
    std::memset(&area[0], 0, 1024);
    area[446 + 4] = static_cast<char>(0xEE);  // protective MBR partition
    area[510] = 0x55;
    area[511] = static_cast<char>(0xAA);
    std::memcpy(&area[512], "EFI PART", 8);
    return area;
}

// The file is header, fixed areas, partition data; the image puts the part-header area between
// header and fixed areas. Header entries are written for each part in the spec, even one whose
// data the later walk skips or never reaches.
ContainerFixture BuildContainer(const ContainerSpec& spec) {
    const Kind& kind = KindOf(spec.algorithm);
    ContainerFixture fx;
    fx.algorithm = spec.algorithm;
    EXPECT_LE(spec.parts.size(), kind.entryCount);

    std::string header(kind.headerBytes, '\0');
    PutText(header, 0, kind.fileTag, 16);
    std::string fixed;
    if (kind.algorithm == 253 || kind.algorithm == 257) {
        PutText(header, 16, "BOOT", 8);
        Put32(header, 24, spec.bootBytes);
        fixed = Pattern(spec.bootBytes, 77);
    }
    if (kind.algorithm == 270) {
        for (size_t i = 0; i < 3; ++i) {
            PutText(header, 16 + 16 * i, "AREA", 8);
            Put32(header, 24 + 16 * i, spec.areaBytes[i]);
            fixed += Pattern(spec.areaBytes[i], static_cast<uint32_t>(50 + i));
        }
    }
    // Goes after the boot area, so for 253 and 257 the fixed part is boot bytes followed by head
    // and tail.
    if (kind.headTail) fixed += HeadTailArea(kind.headTail);
    for (size_t i = 0; i < spec.parts.size(); ++i) {
        const FixturePart& part = spec.parts[i];
        const size_t at = kind.firstEntry + i * kind.entryBytes;
        if (kind.entryBytes == 64) {
            Put32(header, at, static_cast<uint32_t>(part.data.size()));
            header[at + 11] = static_cast<char>(TypeOf(kind, part) == "CEXT4" ? 0x83 : part.typeByte ? part.typeByte : 0x0C);
        } else {
            PutText(header, at, part.type, 8);
            Put32(header, at + 8, static_cast<uint32_t>(part.data.size()));
        }
    }

    std::string imageHeader = header;
    if (kind.var) {
        // Clears the whole tag field first, so that an image tag shorter than the file tag would
        // not keep the end of the old one.
        std::memset(&imageHeader[0], 0, 16);
        PutText(imageHeader, 0, kind.imageTag, 16);
    }
    std::string partArea(kind.partArea, '\0');
    std::string fileData, imageData;
    // Counts EXT4 partitions alone, empty ones included, and so picks the part-header slot and the
    // tag digit. Raw partitions get no part header. In the GPTEXTFAT specs, ChunksA, the empty
    // part and ChunksB become EXTPART1, EXTPART2 and EXTPART3.
    size_t count = 0;
    for (const FixturePart& part : spec.parts) {
        const std::string type = TypeOf(kind, part);
        if (type == "CEXT4") {
            EXPECT_LT(count, kind.maxParts);
            char tag[9];
            std::snprintf(tag, sizeof tag, "EXTPART%c", static_cast<char>('1' + count));
            SparseExpansion exp;
            // ExpandSparse fails the test on input shorter than a file header, so an empty
            // partition skips it and keeps a zero size and no extents.
            if (!part.data.empty()) exp = ExpandSparse(part.data);
            fileData += part.data;
            if (kind.var) {
                const size_t at = 16 * count;
                PutText(partArea, at, tag, 8);
                if (!part.data.empty()) {
                    Put32(partArea, at + 8, static_cast<uint32_t>(exp.data.size()));
                    Put32(partArea, at + 12, static_cast<uint32_t>(exp.map.size()));
                    imageData += exp.data + exp.map;
                }
            } else {
                const size_t at = 512 * count;
                PutText(partArea, at, tag, 8);
                Put32(partArea, at + 8, static_cast<uint32_t>(exp.data.size()));
                // 62 extents of 8 bytes starting at offset 12 end at 508, exactly where PASS
                // begins; one more would run into it.
                EXPECT_LE(exp.headerExtents.size(), 62u);
                for (size_t e = 0; e < exp.headerExtents.size() && e < 62; ++e) {
                    Put32(partArea, at + 12 + 8 * e, exp.headerExtents[e][0]);
                    Put32(partArea, at + 16 + 8 * e, exp.headerExtents[e][1]);
                }
                PutText(partArea, at + 508, "PASS", 4);
                imageData += exp.data;
            }
            ++count;
        } else if (!type.empty()) {
            fileData += part.data;
            imageData += part.data;
        } else if (!kind.skipOthers) {
            // Ends the walk, so later partitions add nothing to the file data or the image even
            // though their header entries exist.
            break;
        }
    }
    fx.container = header + fixed + fileData;
    fx.image = imageHeader;
    // partHeaderAt equals headerBytes in every row of the table, so this changes nothing at
    // present; a larger value would put zeros between header and part headers.
    fx.image.resize(kind.partHeaderAt, '\0');
    fx.image += partArea + fixed + imageData;
    fx.imageSize = fx.image.size();
    return fx;
}

// Takes the fixture by reference to set its paths. The stems used below differ from one another,
// so the fixtures can share a directory.
void WriteFixture(ContainerFixture& fixture, const std::string& dir, const std::string& stem) {
    fixture.containerPath = dir + "/" + stem + ".container";
    fixture.imagePath = dir + "/" + stem + ".image";
    WriteFile(fixture.containerPath, fixture.container);
    WriteFile(fixture.imagePath, fixture.image);
}

namespace {

// A raw chunk, a gap and a fill chunk; and a fill, a raw chunk and a trailing gap.
std::vector<SparseChunk> ChunksA() {
    return {{SparseChunk::Raw, 2, 1}, {SparseChunk::DontCare, 3}, {SparseChunk::Fill, 1, 0xA5A5A5A5}};
}
std::vector<SparseChunk> ChunksB() {
    return {{SparseChunk::Fill, 1, 0x11223344}, {SparseChunk::Raw, 1, 2}, {SparseChunk::DontCare, 2}};
}

ContainerFixture Make(const ContainerSpec& spec, const std::string& dir, const std::string& stem) {
    ContainerFixture fx = BuildContainer(spec);
    WriteFixture(fx, dir, stem);
    return fx;
}

// The image receives 12288 + 12288 + 8192 + 4096 = 36864 bytes of partition data, plus a 512-byte
// map behind each non-empty EXT4 part for 256. The RFS after the skipped NONE checks that the walk
// goes on.
ContainerSpec GptExtFatSpec(uint16_t algorithm) {
    // NONE takes no file bytes in this kind.
    return {algorithm,
            {RawPart("RFS", 0x3000, 3), Ext4Part(ChunksA()), RawPart("NONE", 0x800, 9), {"CEXT4", ""},
             Ext4Part(ChunksB()), RawPart("RFS", 0x1000, 4)}};
}
ContainerSpec EmmcBootGptSpec(uint16_t algorithm) {
    ContainerSpec spec{algorithm,
                       {Ext4Part(ChunksA()), RawPart("RFS", 0x2000, 5), RawPart("NONE", 0x1000, 6), {"CEXT4", ""},
                        Ext4Part(ChunksB())}};
    spec.bootBytes = 0x1000;
    return spec;
}
// BOOT is an ordinary partition type here, with its data in entry order; the other text-typed
// kinds do not list it in rawTypes.
ContainerSpec EmmcNvidiaSpec(uint16_t algorithm) {
    return {algorithm,
            {Ext4Part(ChunksA()), RawPart("BOOT", 0x1000, 7), RawPart("RFS", 0x800, 8), RawPart("NONE", 0x200, 9),
             Ext4Part(ChunksB())}};
}
// The empty type text with typeByte 0 becomes type byte 0x0C, which these kinds treat as raw data.
ContainerSpec Q8x60Spec(uint16_t algorithm) {
    return {algorithm, {Ext4Part(ChunksA()), RawPart("", 0x1000, 10), {"CEXT4", ""}, Ext4Part(ChunksB())}};
}

}  // namespace

ContainerFixture GptExtFatFixture(const std::string& dir) { return Make(GptExtFatSpec(251), dir, "gptextfat"); }
ContainerFixture GptExtFatVarFixture(const std::string& dir) {
    return Make(GptExtFatSpec(256), dir, "gptextfat_var");
}
ContainerFixture EmmcBootGptFixture(const std::string& dir) {
    return Make(EmmcBootGptSpec(253), dir, "emmcbootgpt");
}
ContainerFixture EmmcBootGptVarFixture(const std::string& dir) {
    return Make(EmmcBootGptSpec(257), dir, "emmcbootgpt_var");
}
ContainerFixture EmmcNvidiaFixture(const std::string& dir) { return Make(EmmcNvidiaSpec(254), dir, "emmcnvidia"); }
ContainerFixture EmmcNvidiaVarFixture(const std::string& dir) {
    return Make(EmmcNvidiaSpec(258), dir, "emmcnvidia_var");
}
ContainerFixture Q8x60M2KFixture(const std::string& dir) { return Make(Q8x60Spec(261), dir, "q8x60"); }
ContainerFixture Q8x60M2KVarFixture(const std::string& dir) { return Make(Q8x60Spec(265), dir, "q8x60_var"); }
ContainerFixture EmmcBootSGptFixture(const std::string& dir) {
    ContainerSpec spec{270,
                       {Ext4Part(ChunksA()), RawPart("RFS", 0x1000, 11), RawPart("NONE", 0x600, 12),
                        Ext4Part(ChunksB())}};
    // These 1024 + 2048 + 512 = 3584 bytes precede the partition data in both outputs, and each
    // area has its own seed so that swapped areas differ.
    spec.areaBytes = {0x400, 0x800, 0x200};
    return Make(spec, dir, "emmcbootsgpt");
}

}  // namespace tvtest
