/*
 * Builds container files and buffer images byte by byte and runs them through the file check and
 * the buffer check of nine container kinds. A kind number picks its pair of checks from kChecks;
 * the fixture loads the bytes into a fresh memory map or writes them to a file, calls the check,
 * and the test compares both the result and the ImageSize left on the map. Small builders place
 * tags, entries and part headers at fixed offsets, and the case tables combine them with the
 * expected size. Stale sizes are set before many calls, so a check that forgets to write ImageSize
 * is noticed.
 */
#include "control/buffer/images/emmc_containers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "control/buffer/storage/memory_map_file.h"
#include "tests/buffer/container_fixtures.h"
#include "tests/support/test_env.h"

using namespace tvbuf;
using tvtest::ContainerFixture;
using tvtest::ContainerSpec;
using tvtest::Ext4Part;
using tvtest::FixturePart;
using tvtest::RawPart;
using tvtest::SparseChunk;

namespace {

using ImageCheck = BOOL (*)(CMemoryMapFile&);
using FileCheckFn = int (*)(CMemoryMapFile&, const std::string&);

// Ties a kind number to its two checks. The buffer check answers TRUE or FALSE; the file check
// answers 1 for a buffer image, 0 for a container file and -1 for a file it refuses.
struct Checks {
    uint16_t algorithm;
    ImageCheck image;
    FileCheckFn file;
};

const Checks kChecks[] = {
    {251, CheckGptExtFatImage, CheckGptExtFatFile},
    {256, CheckGptExtFatVarImage, CheckGptExtFatVarFile},
    {253, CheckEmmcBootGptImage, CheckEmmcBootGptFile},
    {257, CheckEmmcBootGptVarImage, CheckEmmcBootGptVarFile},
    {254, CheckEmmcNvidiaImage, CheckEmmcNvidiaFile},
    {258, CheckEmmcNvidiaVarImage, CheckEmmcNvidiaVarFile},
    {261, CheckQ8x60M2KImage, CheckQ8x60M2KFile},
    {265, CheckQ8x60M2KVarImage, CheckQ8x60M2KVarFile},
    {270, CheckEmmcBootSGptVarImage, CheckEmmcBootSGptFile},
};

// Returns a reference, so there is no value for an unknown number; a mistyped kind in a table ends
// the run at once.
const Checks& ChecksOf(uint16_t algorithm) {
    for (const Checks& c : kChecks)
        if (c.algorithm == algorithm) return c;
    std::abort();
}

// Overwrites in place and never grows the string: it must already reach at + text.size(). No NUL
// is written after the text. Use At where the string may be too short.
void Put(std::string& s, size_t at, const std::string& text) { std::memcpy(&s[at], text.data(), text.size()); }
void Put32(std::string& s, size_t at, uint32_t v) { PutLe32(reinterpret_cast<uint8_t*>(&s[at]), v); }

// A part header (512 bytes) or part entry (16) with a tag and its sizes.
std::string PartHeader(const std::string& tag, uint32_t data, uint32_t map = 0, bool entry = false) {
    // Both forms carry the tag at 0 and the data size at 8. Only the entry has a map size, at 12;
    // only the header ends in PASS, at bytes 508 to 511. The map argument is ignored for a header.
    std::string s(entry ? 16 : 512, '\0');
    Put(s, 0, tag);
    Put32(s, 8, data);
    if (entry) Put32(s, 12, map);
    else Put(s, 508, "PASS");
    return s;
}

// The tag fills all 8 bytes with no NUL behind it, so the length is passed explicitly.
std::string Tag(uint32_t index) {
    char t[8];
    ExtPartTag(index, t);
    return {t, 8};
}

// Holds the map that the checks read and write their ImageSize to. Load replaces it, so a
// reference taken from buf earlier is dead after the next Load.
class ContainerTest : public tvtest::IsolatedTest {
protected:
    // Puts bytes at the start of a fresh buffer of at least `size` bytes (the
    // rest zero).
    void Load(const std::string& bytes, uint64_t size = 0) {
        buf = std::make_unique<CMemoryMapFile>();
        buf->SetFlushMMF(FALSE);
        buf->OpenBufferFile(-1);
        // The floor of 1 gives Load("") a mapping too, as a mapping of zero bytes is not asked
        // for.
        ASSERT_TRUE(buf->CreateMapping(std::max<uint64_t>({size, bytes.size(), 1})));
        if (!bytes.empty()) {
            ASSERT_TRUE(buf->WriteData(0, bytes.data(), bytes.size()));
        }
    }
    std::string File(const std::string& bytes) {
        // The counter gives each call its own name, so a later case cannot pick up an earlier
        // case's file.
        std::string path = env.Path("file" + std::to_string(files_++) + ".bin");
        tvtest::WriteFile(path, bytes);
        return path;
    }
    // The check of the kind on a buffer holding the bytes.
    BOOL Image(uint16_t algorithm, const std::string& bytes) {
        Load(bytes);
        return ChecksOf(algorithm).image(*buf);
    }
    int FileCheck(uint16_t algorithm, const std::string& bytes) {
        // Reuses the map if there is one, since the bytes under test come from the file. The odd
        // size set next is a marker: a refused file must bring it back to 0.
        if (!buf) Load("");
        buf->SetImageSize(12345);
        return ChecksOf(algorithm).file(*buf, File(bytes));
    }

    std::unique_ptr<CMemoryMapFile> buf;
    int files_ = 0;
};

// ---- Every kind: its container file and its buffer image ----------------------

TEST_F(ContainerTest, EveryKindTellsItsContainerFileFromItsBufferImage) {
    // One row per kind. make builds both files of the kind, and imageSize is written out here by
    // hand so that the fixture's own sum is checked as well.
    struct Row {
        ContainerFixture (*make)(const std::string&);
        uint16_t algorithm;
        uint64_t imageSize;          // ImageSize of the buffer image
        BOOL containerInBuffer;      // buffer check on the container file's bytes
        uint64_t containerInBufferSize;
    };
    // EXT4 partitions: A = 12,288 data bytes in 2 extents, B = 8,192 in one
    // extent and a trailing gap; their extent maps pad to 512 bytes each.
    const uint64_t a = 12288, b = 8192;
    const uint64_t mapA = 512, mapB = 512;
    // Each sum is the fixed area followed by the parts in file order; the Var kinds add a map
    // after each EXT4 part. For 251 that is 1069568 + 12288 + 12288 + 8192 + 4096 = 1106432, while
    // the container's bytes give 20480 less because the two EXT4 parts are not counted.
    const Row rows[] = {
        // The GPTEXTFAT check finds no part header in a container's head area
        // and counts only its RFS partitions: it takes the container too.
        {tvtest::GptExtFatFixture, 251, 1069568 + 0x3000 + a + b + 0x1000, TRUE, 1069568 + 0x3000 + 0x1000},
        {tvtest::GptExtFatVarFixture, 256, 1066496 + 0x3000 + a + mapA + b + mapB + 0x1000, FALSE, 0},
        {tvtest::EmmcBootGptFixture, 253, 4219392 + 0x1000 + a + 0x2000 + 0x1000 + b, FALSE, 0},
        {tvtest::EmmcBootGptVarFixture, 257, 4212224 + 0x1000 + a + mapA + 0x2000 + 0x1000 + b + mapB, FALSE, 0},
        {tvtest::EmmcNvidiaFixture, 254, 8192 + a + 0x1000 + 0x800 + 0x200 + b, FALSE, 0},
        {tvtest::EmmcNvidiaVarFixture, 258, 1024 + a + mapA + 0x1000 + 0x800 + 0x200 + b + mapB, FALSE, 0},
        {tvtest::Q8x60M2KFixture, 261, 8192 + a + 0x1000 + b, FALSE, 0},
        {tvtest::Q8x60M2KVarFixture, 265, 3072 + a + mapA + 0x1000 + b + mapB, FALSE, 0},
        {tvtest::EmmcBootSGptFixture, 270, 2048 + 0xE00 + a + mapA + 0x1000 + 0x600 + b + mapB, FALSE, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.algorithm);
        ContainerFixture fx = row.make(env.Path("fx" + std::to_string(row.algorithm)));
        ASSERT_EQ(fx.imageSize, row.imageSize);
        const Checks& c = ChecksOf(row.algorithm);

        Load("");
        // The marker 7 has to become 0 when the file turns out to be a container, as only an image
        // has an image size.
        buf->SetImageSize(7);
        EXPECT_EQ(c.file(*buf, fx.containerPath), 0);
        EXPECT_EQ(buf->ImageSize(), 0u);
        EXPECT_EQ(c.file(*buf, fx.imagePath), 1);
        EXPECT_EQ(buf->ImageSize(), row.imageSize);

        // In a buffer larger than the image (as the device's buffer is).
        Load(fx.image, fx.image.size() + 70000);
        // The 70000 zero bytes behind the image must not be counted: the size comes from the
        // headers and not from the length of the buffer.
        EXPECT_EQ(c.image(*buf), TRUE);
        EXPECT_EQ(buf->ImageSize(), row.imageSize);

        Load(fx.container);
        EXPECT_EQ(c.image(*buf), row.containerInBuffer);
        EXPECT_EQ(buf->ImageSize(), row.containerInBufferSize);
    }
}

// The other kinds' file checks on each kind's files: only the kinds that
// share a container tag take the container file.
TEST_F(ContainerTest, FileChecksRefuseTheOtherKindsFiles) {
    std::vector<ContainerFixture> fixtures = {
        tvtest::GptExtFatFixture(env.Path("a")),    tvtest::GptExtFatVarFixture(env.Path("b")),
        tvtest::EmmcBootGptFixture(env.Path("c")),  tvtest::EmmcBootGptVarFixture(env.Path("d")),
        tvtest::EmmcNvidiaFixture(env.Path("e")),   tvtest::EmmcNvidiaVarFixture(env.Path("f")),
        tvtest::Q8x60M2KFixture(env.Path("g")),     tvtest::Q8x60M2KVarFixture(env.Path("h")),
        tvtest::EmmcBootSGptFixture(env.Path("i")),
    };
    // Pairs (kind, kind of the files) that share the container file tag.
    auto family = [](uint16_t alg) {
        switch (alg) {
        case 251: case 256: return 1;
        case 253: case 257: return 2;
        case 254: case 258: return 3;
        case 261: case 265: return 4;
        default: return 5;
        }
    };
    Load("");
    for (const Checks& c : kChecks) {
        for (const ContainerFixture& fx : fixtures) {
            // A kind on its own files is covered by the test above, with other results.
            if (fx.algorithm == c.algorithm) continue;
            SCOPED_TRACE(std::to_string(c.algorithm) + " on " + std::to_string(fx.algorithm));
            const bool sameTag = family(c.algorithm) == family(fx.algorithm);
            EXPECT_EQ(c.file(*buf, fx.containerPath), sameTag ? 0 : -1);
            // A _Var kind takes the non-_Var kind's image as a container file;
            // the non-_Var kinds refuse a _Var image, whose tag differs.
            const bool varChecksPlain = sameTag && LayoutForAlgorithm(c.algorithm)->varForm;
            EXPECT_EQ(c.file(*buf, fx.imagePath), varChecksPlain ? 0 : -1);
            Load(fx.image);
            // Unlike the file check, the buffer check has no container answer, so even a Var kind
            // refuses the image of its plain partner.
            EXPECT_EQ(c.image(*buf), FALSE);
            EXPECT_EQ(buf->ImageSize(), 0u);
        }
    }
}

// ---- The rows of the buffer checks ---------------------------------------------

// A header of `bytes` zero bytes led by a tag.
std::string Hdr(size_t bytes, const std::string& tag) {
    std::string s(bytes, '\0');
    Put(s, 0, tag);
    return s;
}
// Sets a 20- or 16-byte entry (type text, size) at an offset.
std::string& Entry(std::string& s, size_t at, const std::string& type, uint32_t size) {
    // Writes the type at the entry start and the size 8 bytes in, which holds for both entry
    // lengths. The caller picks the step, 20 or 16. Bytes left over from a longer earlier type are
    // not cleared.
    Put(s, at, type);
    Put32(s, at + 8, size);
    return s;
}
// Sets a 64-byte entry (size, type byte) of a Q8x60M2K header.
std::string& Entry64(std::string& s, size_t index, uint32_t size, uint8_t type) {
    // Index 0 has its size at byte 16 and its type at byte 27; index 27, the last one used here,
    // has them at 1744 and 1755.
    Put32(s, 16 + 64 * index, size);
    s[16 + 64 * index + 11] = static_cast<char>(type);
    return s;
}
// Places bytes at an offset, growing the string with zeros as needed.
std::string& At(std::string& s, size_t at, const std::string& bytes) {
    if (s.size() < at + bytes.size()) s.resize(at + bytes.size(), '\0');
    Put(s, at, bytes);
    return s;
}

// size is the ImageSize expected after the call; it is 0 in each case where ok is FALSE.
struct ImageCase {
    const char* name;
    uint16_t algorithm;
    std::string bytes;
    BOOL ok;
    uint64_t size;
};

std::vector<ImageCase> ImageCases() {
    std::vector<ImageCase> cases;
    // Takes the bytes by value. The cases below rely on this: they add a string, change it and add
    // it again without touching the earlier case.
    auto add = [&](const char* name, uint16_t alg, std::string bytes, BOOL ok, uint64_t size) {
        cases.push_back({name, alg, std::move(bytes), ok, size});
    };
    // Image sizes before the counted parts: a header area plus the head-and-tail area. 4096 +
    // 1065472 and 1024 + 1065472 for 251 and 256; 8192 + 4211200 and 1024 + 4211200 for 253 and
    // 257.
    const uint64_t gpt = 1069568, gptVar = 1066496, boot = 4219392, bootVar = 4212224;
    {
        std::string h = Hdr(4096, "GPTEXTFAT");
        Entry(h, 16, "RFS", 0x100000);
        Entry(h, 36, "CEXT4", 0x5000);
        std::string found = h;
        // The part header's 0x200000 is counted and the entry's 0x5000 is not, so the total is
        // 0x100000 + 0x200000.
        At(found, 512, PartHeader("EXTPART1", 0x200000));
        add("GPTEXTFAT RFS and EXT4", 251, found, TRUE, gpt + 0x300000);
        add("GPTEXTFAT part header missing still counts RFS", 251, h, TRUE, gpt + 0x100000);
        std::string wrong = h;
        At(wrong, 512, PartHeader("EXTPART2", 0x200000));
        add("GPTEXTFAT slot with the next counter is no match", 251, wrong, TRUE, gpt + 0x100000);
        std::string slots = Hdr(4096, "GPTEXTFAT");
        // The slot at 512 stays empty and the entries are all zero, yet both parts count. EXTPART1
        // is still the expected tag at 1024, so the counter moves on only when a part is found,
        // not with each slot.
        At(slots, 1024, PartHeader("EXTPART1", 0x1000));
        At(slots, 1536, PartHeader("EXTPART2", 0x2000));
        add("GPTEXTFAT slots read whatever the entries say", 251, slots, TRUE, gpt + 0x3000);
        add("GPTEXTFAT tag must fill the slot", 251, Hdr(4096, "GPTEXTFAT_Var"), FALSE, 0);
    }
    {
        std::string h = Hdr(1024, "GPTEXTFAT_Var");
        Entry(h, 16, "RFS", 0x1000);
        Entry(h, 36, "CEXT4", 0x5000);
        std::string found = h;
        // The part entry adds data and map, 0x3000 + 0x200, to the RFS size of 0x1000.
        At(found, 512, PartHeader("EXTPART1", 0x3000, 0x200, true));
        add("GPTEXTFAT_Var RFS first, EXT4 second", 256, found, TRUE, gptVar + 0x4200);
        add("GPTEXTFAT_Var missing entry adds nothing", 256, h, TRUE, gptVar + 0x1000);
    }
    {
        std::string h = Hdr(8192, "EMMCBOOTGPT");
        Entry(h, 16, "ANY", 0x1000);  // boot entry: its size whatever its type
        Entry(h, 36, "CEXT4", 0x10);
        // Here a missing part header fails the check, whereas GPTEXTFAT only leaves the part out.
        add("EMMCBOOTGPT zeros in the part-header slot", 253, h, FALSE, 0);
        Entry(h, 56, "RFSx", 0x100);
        Entry(h, 76, "CEXT5", 0x200);
        Entry(h, 96, "NONE", 0x300);
        Entry(h, 116, "BOOT", 0x400);
        // Fills the slot that was zero in the case before. The part's 0x5000 replaces the 0x10 in
        // its entry, and the counted sizes come to 0x6400.
        At(h, 512, PartHeader("EXTPART1", 0x5000));
        add("EMMCBOOTGPT RFS by 3 letters, CEXT5 and BOOT count nothing", 253, h, TRUE,
            boot + 0x1000 + 0x100 + 0x300 + 0x5000);
        std::string big = Hdr(1024, "EMMCBOOTGPT_Var");
        // 4212224 + 4294967295 is 4299179519, which a 32-bit sum would wrap to 4212223.
        Entry(big, 16, "BOOT", 0xFFFFFFFF);
        add("EMMCBOOTGPT_Var boot area in 64 bits", 257, big, TRUE, bootVar + 0xFFFFFFFFull);
        Entry(big, 36, "CEXT4", 1);
        add("EMMCBOOTGPT_Var missing part entry", 257, big, FALSE, 0);
    }
    {
        std::string h = Hdr(512, "EMMCNVIDIA");
        Entry(h, 16, "RFS!", 0x100);
        // CEXT5 is the one entry left out: 0x100 + 0x400 + 0x800 is 0xD00.
        Entry(h, 36, "CEXT5", 0x200);
        Entry(h, 56, "BOOT", 0x400);
        Entry(h, 76, "NONE", 0x800);
        add("EMMCNVIDIA counts RFS, BOOT and NONE", 254, h, TRUE, 8192 + 0xD00);
        std::string ten = Hdr(8192, "EMMCNVIDIA");
        // Ten parts of 0x10 each give 0xA0. The size 1 in the entries would show up in the sum if
        // it were counted. The tenth tag ends in the character that follows '9' in ASCII, a colon.
        for (uint32_t i = 0; i < 10; ++i) {
            Entry(ten, 16 + 20 * i, "CEXT4", 1);
            At(ten, 512 + 512 * i, PartHeader(Tag(i), 0x10));
        }
        EXPECT_EQ(ten.substr(512 * 10, 8), "EXTPART:");  // the tenth
        add("EMMCNVIDIA counters run on past '9'", 254, ten, TRUE, 8192 + 0xA0);
        // A letter instead of the colon makes the tenth part unknown, and one bad part fails the
        // whole image, not just its own share.
        At(ten, 512 * 10, PartHeader("EXTPARTA", 0x10));
        add("EMMCNVIDIA tenth counter wrong", 254, ten, FALSE, 0);
        std::string wide = Hdr(512, "EMMCNVIDIA");
        // Twenty entries of 20 bytes end at byte 416, inside the 512-byte header. Their sum of
        // 85899345900 needs more than 32 bits.
        for (uint32_t i = 0; i < 20; ++i) Entry(wide, 16 + 20 * i, "RFS", 0xFFFFFFFF);
        add("EMMCNVIDIA sizes summed in 64 bits", 254, wide, TRUE, 8192 + 20 * 0xFFFFFFFFull);
        // The tag at 512 can be read, but its header would run to byte 1024 and the buffer holds
        // 600, so a matching tag alone is not enough.
        std::string shortPart = Hdr(600, "EMMCNVIDIA");
        Entry(shortPart, 16, "CEXT4", 1);
        Put(shortPart, 512, "EXTPART1");
        add("EMMCNVIDIA part header past the buffer end", 254, shortPart, FALSE, 0);
    }
    {
        std::string h = Hdr(1024, "EMMCNVIDIA_Var");
        Entry(h, 16, "CEXT4", 0x10);
        Entry(h, 36, "RFS", 0x10);
        add("EMMCNVIDIA_Var zero part entry", 258, h, FALSE, 0);
        // The part adds 0x100 + 0x200 and the RFS entry 0x10, which makes 0x310; the CEXT4 entry's
        // own 0x10 stays out.
        At(h, 512, PartHeader("EXTPART1", 0x100, 0x200, true));
        add("EMMCNVIDIA_Var data and map", 258, h, TRUE, 1024 + 0x310);
    }
    {
        std::string h = Hdr(8192, "Q8x60M2K_EMMCSMD");
        // The 16-letter tag leaves no room for a NUL. The byte after it is 0x34, the low byte of
        // this size, so a compare that wanted a terminator would fail.
        Entry64(h, 0, 0x1234, 0x0C);  // byte 16 is the entry's, not the tag's
        Entry64(h, 1, 0x10, 0x83);
        At(h, 2560, PartHeader("EXTPART1", 0x800));
        add("Q8x60M2K raw and EXT4", 261, h, TRUE, 8192 + 0x1234 + 0x800);
        add("Q8x60M2K refuses the _Va tag", 261, Hdr(2560, "Q8x60M2K_EMMC_Va"), FALSE, 0);
        std::string v = Hdr(3072, "Q8x60M2K_EMMC_Va");
        Entry64(v, 0, 0x10, 0x83);
        // The last of the 28 entries, with type 0x00, still counts its 0x10. A loop that stopped
        // early would give 0x200 instead of 0x210.
        Entry64(v, 27, 0x10, 0x00);
        At(v, 2560, PartHeader("EXTPART1", 0x100, 0x100, true));
        add("Q8x60M2K_EMMC_Va all 28 entries", 265, v, TRUE, 3072 + 0x210);
    }
    {
        std::string h = Hdr(2048, "EMMCBOOTSGPTVar");
        // The first three entries count whatever their type text says: 0x100 + 0x200 + 0x300 is
        // 0x600. The regular entries start at 64, in steps of 16.
        Entry(h, 16, "A", 0x100);
        Entry(h, 32, "B", 0x200);
        Entry(h, 48, "C", 0x300);
        Entry(h, 64, "CEXT4", 0x10);
        Entry(h, 1008, "RFS", 0x40);  // the sixtieth entry ends at 1023
        add("EMMCBOOTSGPTVar missing part entry", 270, h, FALSE, 0);
        // With the part entry in place the parts add up to 0x600 + 0x40 + 0x1200. Without it the
        // same header was refused.
        At(h, 1024, PartHeader("EXTPART1", 0x1000, 0x200, true));
        add("EMMCBOOTSGPTVar areas and all 60 entries", 270, h, TRUE, 2048 + 0x600 + 0x40 + 0x1200);
        std::string big = Hdr(1024, "EMMCBOOTSGPTVar");
        // These are the size fields of the three areas, each 8 bytes into its 16-byte entry.
        for (size_t at : {24, 40, 56}) Put32(big, at, 0xFFFFFFFF);
        add("EMMCBOOTSGPTVar areas in 64 bits", 270, big, TRUE, 2048 + 3 * 0xFFFFFFFFull);
        add("EMMCBOOTSGPTVar header past the buffer end", 270, Hdr(1000, "EMMCBOOTSGPTVar"), FALSE, 0);
    }
    return cases;
}

TEST_F(ContainerTest, BufferChecksFollowTheirKindsRows) {
    for (const ImageCase& c : ImageCases()) {
        SCOPED_TRACE(c.name);
        Load(c.bytes);
        // A value no case expects, so a check that leaves ImageSize alone fails the compare, also
        // where 0 is expected.
        buf->SetImageSize(99);
        EXPECT_EQ(ChecksOf(c.algorithm).image(*buf), c.ok);
        EXPECT_EQ(buf->ImageSize(), c.size);
    }
}

TEST_F(ContainerTest, BufferChecksFailWithoutABuffer) {
    // Has no file opened and no mapping made, so there are no bytes to look at; the checks must
    // still clear the size.
    CMemoryMapFile none;
    for (const Checks& c : kChecks) {
        none.SetImageSize(5);
        EXPECT_EQ(c.image(none), FALSE);
        EXPECT_EQ(none.ImageSize(), 0u);
    }
}

// ---- The rows of the file checks ------------------------------------------------

struct FileCase {
    const char* name;
    uint16_t algorithm;
    std::string bytes;
    int result;
    uint64_t size;  // ImageSize; 0 unless the result is 1
};

std::vector<FileCase> FileCases() {
    std::vector<FileCase> cases;
    // Copies the bytes like its namesake in ImageCases, so the strings can be edited between
    // cases.
    auto add = [&](const char* name, uint16_t alg, std::string bytes, int result, uint64_t size) {
        cases.push_back({name, alg, std::move(bytes), result, size});
    };
    const uint64_t gpt = 1069568, gptVar = 1066496, boot = 4219392;
    {
        std::string h = Hdr(4096, "GPTEXTFAT");
        Entry(h, 16, "RFS", 0x100);
        std::string container = h;
        // In a container the head area follows the 512-byte header directly, and its GPT header
        // sits one 512-byte sector further on, at 1024. In an image that offset is still part of
        // the header area.
        Put(container, 1024, "EFI PART");
        add("GPTEXTFAT EFI PART at 1024", 251, container, 0, 0);
        add("GPTEXTFAT zeros at 1024", 251, h, 1, gpt + 0x100);
        std::string part = h;
        // A part header at the same offset is no sign of a container: the file is an image, and
        // the part's 0x400 joins the 0x100 of the RFS.
        At(part, 1024, PartHeader("EXTPART1", 0x400));
        add("GPTEXTFAT part header at 1024", 251, part, 1, gpt + 0x500);
        add("GPTEXTFAT refuses GPTEXTFAT_Var", 251, Hdr(4096, "GPTEXTFAT_Var"), -1, 0);
        add("GPTEXTFAT_Var takes GPTEXTFAT images as containers", 256, h, 0, 0);
        add("GPTEXTFAT_Var takes GPTEXTFAT containers", 256, container, 0, 0);
        std::string var = Hdr(1024, "GPTEXTFAT_Var");
        Entry(var, 16, "RFS", 0x100);
        add("GPTEXTFAT_Var image", 256, var, 1, gptVar + 0x100);
    }
    {
        std::string h = Hdr(0x200 + 9000, "EMMCBOOTGPT");
        // Byte 24 is the size field of the boot entry, the B of the case names. The head area lies
        // behind the boot bytes, so B shifts where its GPT header is looked for.
        Put32(h, 24, 0x200);
        std::string container = h;
        Put(container, 0x200 + 1024, "EFI PART");
        add("EMMCBOOTGPT EFI PART at B + 1024", 253, container, 0, 0);
        add("EMMCBOOTGPT no EFI PART", 253, h, -1, 0);
        std::string image = h;
        // 8192 + 512 + B is the place of the GPT header in an image, against 512 + 512 + B in a
        // container. With it at neither place the file is refused.
        Put(image, 0x200 + 8704, "EFI PART");
        Entry(image, 36, "CEXT4", 0x10);
        add("EMMCBOOTGPT image without its part header", 253, image, -1, 0);
        At(image, 512, PartHeader("EXTPART1", 0x100));
        add("EMMCBOOTGPT image", 253, image, 1, boot + 0x200 + 0x100);
    }
    {
        std::string h = Hdr(512, "EMMCNVIDIA");
        Entry(h, 16, "CEXT4", 0x10);
        Entry(h, 36, "CEXT4", 0x10);
        // A missing first part header reads as a container, since containers have none. Once the
        // first is there the file is taken for an image, and a missing second one makes it -1.
        add("EMMCNVIDIA first part header missing", 254, h + std::string(8192, '\x3A'), 0, 0);
        std::string one = h;
        At(one, 512, PartHeader("EXTPART1", 0x10));
        add("EMMCNVIDIA second part header missing", 254, one, -1, 0);
        At(one, 1024, PartHeader("EXTPART2", 0x20));
        add("EMMCNVIDIA part headers found", 254, one, 1, 8192 + 0x30);

        // With no EXT4 entry there is no part tag to go by. The container has 512 + 0x2000 bytes;
        // the image has 7680 zero bytes more, which fill its header area up to 8192.
        std::string raw = Hdr(512, "EMMCNVIDIA");
        Entry(raw, 16, "RFS", 0x2000);
        add("EMMCNVIDIA raw-only container of zeros", 254, raw + std::string(0x2000, '\0'), 0, 0);
        add("EMMCNVIDIA raw-only image", 254, raw + std::string(7680 + 0x2000, '\0'), 1, 8192 + 0x2000);
        std::string busy = raw + std::string(7680 + 0x2000, '\0');
        // Same length as the image case before, with one byte set in the padding. That is enough
        // to turn the answer to container, so length alone does not decide.
        busy[512] = 1;
        add("EMMCNVIDIA raw-only, bytes behind the header", 254, busy, 0, 0);
    }
    {
        std::string raw = Hdr(2560, "Q8x60M2K_EMMCSMD");
        Entry64(raw, 0, 0x3000, 0x0C);
        add("Q8x60M2K raw-only container of zeros", 261, raw + std::string(0x3000, '\0'), 0, 0);
        // 2560 + 5632 is 8192, the start of the data in an image; the container has its data right
        // at 2560.
        add("Q8x60M2K raw-only image", 261, raw + std::string(5632 + 0x3000, '\0'), 1, 8192 + 0x3000);
        // One byte less than the 2560-byte header.
        add("Q8x60M2K short header", 261, raw.substr(0, 2559), -1, 0);
        add("Q8x60M2K_EMMC_Va takes the container tag", 265, raw, 0, 0);
    }
    {
        std::string v = Hdr(1024, "EMMCNVIDIA_Var");
        Entry(v, 16, "CEXT4", 0x10);
        add("EMMCNVIDIA_Var image without its part entry", 258, v, -1, 0);
        // Without the part entry the Var tag still marks the file as an image, but a broken one.
        // With it the data and map add 0x200.
        At(v, 512, PartHeader("EXTPART1", 0x100, 0x100, true));
        add("EMMCNVIDIA_Var image", 258, v, 1, 1024 + 0x200);
        add("EMMCNVIDIA_Var container", 258, Hdr(512, "EMMCNVIDIA"), 0, 0);
        // One letter more than the container tag must not pass as a prefix match.
        add("EMMCNVIDIA_Var other tag", 258, Hdr(512, "EMMCNVIDIAX"), -1, 0);
    }
    {
        add("EMMCBOOTSGPT container", 270, Hdr(1024, "EMMCBOOTSGPT"), 0, 0);
        add("EMMCBOOTSGPT container with a short header", 270, Hdr(1000, "EMMCBOOTSGPT"), -1, 0);
        // No areas and no entries are set, so the size is just the 2048 bytes that precede the
        // data.
        add("EMMCBOOTSGPTVar image", 270, Hdr(1024, "EMMCBOOTSGPTVar"), 1, 2048);
        add("EMMCBOOTGPT_Var container", 257, Hdr(512, "EMMCBOOTGPT"), 0, 0);
        add("empty file", 257, "", -1, 0);
    }
    return cases;
}

TEST_F(ContainerTest, FileChecksFollowTheirKindsRows) {
    for (const FileCase& c : FileCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FileCheck(c.algorithm, c.bytes), c.result);
        EXPECT_EQ(buf->ImageSize(), c.size);
    }
}

TEST_F(ContainerTest, FileChecksRefuseWhatCannotBeRead) {
    Load("");
    for (const Checks& c : kChecks) {
        // Neither a missing file nor a folder may be mistaken for a container, so both give -1 and
        // not 0.
        EXPECT_EQ(c.file(*buf, env.Path("missing.bin")), -1);
        EXPECT_EQ(c.file(*buf, env.root()), -1);  // a folder
    }
}

// Real MBR/GPT head areas: a disk of exactly the head-and-tail area's size
// ends with its secondary GPT header.
TEST_F(ContainerTest, HeadAreasMadeBySgdisk) {
    if (std::system("command -v sgdisk >/dev/null 2>&1") != 0) GTEST_SKIP() << "sgdisk not installed";
    // sgdisk pauses a second after writing: both disks are made at once.
    const std::string gptPath = env.Path("gpt.img"), bootPath = env.Path("boot.img");
    // The disk has exactly the size of the area, so the backup GPT header that sgdisk puts in the
    // last sector ends up at the area's end.
    tvtest::WriteFile(gptPath, std::string(1065472, '\0'));
    tvtest::WriteFile(bootPath, std::string(4211200, '\0'));
    // The first sgdisk runs in the background and the second in front. The second's status is kept
    // in s, then wait returns the first's; the command gives 0 only if both succeeded.
    const std::string cmd = "sgdisk -o -n 1:34:0 '" + gptPath + "' >/dev/null 2>&1 & sgdisk -o -n 1:34:0 '" +
                            bootPath + "' >/dev/null 2>&1; s=$?; wait $! && exit $s";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::string gptArea = tvtest::ReadFile(gptPath);
    const std::string bootArea = tvtest::ReadFile(bootPath);
    ASSERT_EQ(gptArea.substr(512, 8), "EFI PART");
    ASSERT_EQ(bootArea.substr(bootArea.size() - 512, 8), "EFI PART");  // the secondary header ends the area

    std::string gpt = Hdr(512, "GPTEXTFAT");
    Entry(gpt, 16, "RFS", 0x200);
    const std::string rfs(0x200, 'r');
    EXPECT_EQ(FileCheck(251, gpt + gptArea + rfs), 0);
    // The 3584 zero bytes bring the 512-byte header up to 4096, where the head area starts in an
    // image. The same parts without them were a container.
    EXPECT_EQ(FileCheck(251, gpt + std::string(3584, '\0') + gptArea + rfs), 1);
    EXPECT_EQ(buf->ImageSize(), 1069568u + 0x200);

    std::string boot = Hdr(512, "EMMCBOOTGPT");
    Entry(boot, 16, "BOOT", 0x800);
    const std::string bootBytes(0x800, 'b');
    EXPECT_EQ(FileCheck(253, boot + bootBytes + bootArea), 0);
    // Padding of 7680 bytes moves the boot bytes to 8192. The container above had them right
    // behind the header.
    const std::string image = boot + std::string(7680, '\0') + bootBytes + bootArea;
    EXPECT_EQ(FileCheck(253, image), 1);
    EXPECT_EQ(buf->ImageSize(), 4219392u + 0x800);
    EXPECT_EQ(Image(253, image), TRUE);
    // Nothing follows the head area here, so the computed size must equal the length: 8192 + 2048
    // + 4211200 = 4221440.
    EXPECT_EQ(buf->ImageSize(), image.size());
}

// ---- Part headers, entries and texts -----------------------------------------------

TEST(ContainerStructs, CountersTagsAndTexts) {
    // The last character is '1' plus the index, with no carry: index 14 gives code 49 + 14 = 63, a
    // question mark.
    EXPECT_EQ(Tag(0), "EXTPART1");
    EXPECT_EQ(Tag(9), "EXTPART:");
    EXPECT_EQ(Tag(14), "EXTPART?");

    const ExtPartHeader h = MakeExtPartHeader(2);
    // Read as raw bytes, so the test pins the layout that goes to disk and not just the field
    // values.
    const auto* hb = reinterpret_cast<const uint8_t*>(&h);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(hb), 8), "EXTPART3");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(hb + 508), 4), "PASS");
    EXPECT_TRUE(std::all_of(hb + 8, hb + 508, [](uint8_t b) { return b == 0; }));
    const ExtPartEntry e = MakeExtPartEntry(0);
    EXPECT_EQ(std::string(e.Tag, 8), "EXTPART1");
    // The OR is 0 only if both sizes are 0.
    EXPECT_EQ(e.DataBytes | e.MapBytes, 0u);

    struct TypeCase {
        // The ninth byte is room for the NUL of the string literal; the field being tested is the
        // first 8.
        const char bytes[9];
        EntryType type;
        std::string_view text;
    };
    for (const TypeCase& c : {TypeCase{"CEXT4\0\0\0", EntryType::Ext4, "CEXT4"},
                              TypeCase{"CEXT4XYZ", EntryType::Ext4, "CEXT4XYZ"},
                              TypeCase{"CEXT5\0\0\0", EntryType::Other, "CEXT5"},
                              TypeCase{"RFS9ABCD", EntryType::Rfs, "RFS9ABCD"},
                              TypeCase{"NONE\0\0\0\0", EntryType::None, "NONE"},
                              TypeCase{"BOOTLOAD", EntryType::Boot, "BOOTLOAD"},
                              TypeCase{"\0\0\0\0\0\0\0\0", EntryType::Other, ""}}) {
        SCOPED_TRACE(c.text);
        // Types match by their leading letters: CEXT4XYZ is still Ext4 and RFS9ABCD still Rfs, but
        // CEXT5 is Other.
        EXPECT_EQ(ClassifyType(c.bytes), c.type);
        EXPECT_EQ(TypeText(c.bytes), c.text);  // at most the 8 bytes, with no NUL after them
    }

    ContainerHeader header{};
    // Runs past the end of the name with no NUL, so the text has to stop at 20 characters by its
    // own limit.
    std::memset(header.bytes() + ContainerHeader::kDeviceNameAt, 'D', 40);
    EXPECT_EQ(DeviceNameText(header), std::string(20, 'D'));
}

TEST(ContainerStructs, LayoutsPlaceTheirAreas) {
    ContainerHeader h{};
    // One header serves all kinds. 253 and 257 use only the 0x1000 at 24, while 270 adds all three
    // areas: 0x1000 + 0x200 + 0x30 = 0x1230. The other kinds must ignore these values.
    PutLe32(h.bytes() + 24, 0x1000);  // boot entry size, or the first area of kind 270
    PutLe32(h.bytes() + 40, 0x200);
    PutLe32(h.bytes() + 56, 0x30);
    struct Case {
        uint16_t algorithm;
        uint64_t fileData, imageFixed, imageData;
    };
    // Data starts after the header, the boot bytes or areas if the kind has them, and the
    // head-and-tail area if it has one. For 256 that is 512 + 1065472 = 1065984 in the container
    // and 1024 + 1065472 = 1066496 in the image.
    for (const Case& c : {Case{251, 1065984, 4096, 1069568}, Case{256, 1065984, 1024, 1066496},
                          Case{253, 4211712 + 0x1000, 8192, 4219392 + 0x1000},
                          Case{257, 4211712 + 0x1000, 1024, 4212224 + 0x1000}, Case{254, 512, 8192, 8192},
                          Case{258, 512, 1024, 1024}, Case{261, 2560, 8192, 8192}, Case{265, 2560, 3072, 3072},
                          Case{270, 1024 + 0x1230, 2048, 2048 + 0x1230}}) {
        SCOPED_TRACE(c.algorithm);
        const ContainerLayout* layout = LayoutForAlgorithm(c.algorithm);
        ASSERT_NE(layout, nullptr);
        EXPECT_EQ(FileDataStart(*layout, h), c.fileData);
        EXPECT_EQ(ImageFixedAreaAt(*layout), c.imageFixed);
        EXPECT_EQ(ImageDataStart(*layout, h), c.imageData);
    }
    // A number between two known kinds has no layout, so callers get a null pointer and not a
    // neighbour's row.
    EXPECT_EQ(LayoutForAlgorithm(252), nullptr);
}

}  // namespace
