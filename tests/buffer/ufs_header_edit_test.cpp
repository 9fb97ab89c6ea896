// The header editor's widget-free rules: file names from the buffer's PIT,
// the proposed buffer size, the save dialog's texts and the blocks taken.
#include "control/buffer/ufs/ufs_header_edit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "control/buffer/storage/memory_map_file.h"
#include "tests/support/test_env.h"

using namespace tvbuf;

namespace {

// One entry of a test PIT. A partition table counts in 512-byte sectors, so eight sectors there
// make one block here: sector 1000 is block 125.
struct PitRow {
    uint32_t blockStart, blocks;  // in 4,096-byte blocks
    int8_t lun;
    std::string file;
};

// A PIT of `rows`, or of `count` entries when that is given.
std::string Pit(const std::vector<PitRow>& rows, int64_t count = -1) {
    // 28 header bytes, then 132 for each row. The zero fill gives every field not written below
    // the value 0 and ends file names shorter than their field.
    std::string b(28 + rows.size() * 132, '\0');
    auto put32 = [&](size_t at, uint32_t v) {
        // Stores the value little-endian, lowest byte first, whatever the byte order of the host.
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
    };
    put32(0, 0x12349876);
    // The count may disagree with the rows really present, which lets a test claim 0 or 0xFFFFFFFF
    // entries. Only a negative argument means "use the number of rows".
    put32(4, count >= 0 ? static_cast<uint32_t>(count) : static_cast<uint32_t>(rows.size()));
    for (size_t k = 0; k < rows.size(); ++k) {
        const size_t e = 28 + k * 132;
        put32(e + 20, rows[k].blockStart);
        put32(e + 24, rows[k].blocks);
        b[e + 28] = static_cast<char>(rows[k].lun);
        std::memcpy(&b[e + 36], "PARTNAME", 8);
        // Copies at most 32 bytes, so a longer name fills the field and leaves no terminating
        // zero.
        std::memcpy(&b[e + 68], rows[k].file.data(), std::min<size_t>(rows[k].file.size(), 32));
    }
    return b;
}

// Builds a header block from the defaults and puts the entries in the first table slots. There is
// no bounds check, so callers must pass no more entries than the table holds.
std::unique_ptr<UfsHeader> Block(const std::vector<UfsPartitionEntry>& entries) {
    auto b = std::make_unique<UfsHeader>();
    ResetUfsHeader(*b);
    for (size_t i = 0; i < entries.size(); ++i) b->Entries[i] = entries[i];
    b->Partitions = static_cast<uint16_t>(entries.size());
    return b;
}

// Gives each test its own mapped buffer of 0x200000 bytes, or 4,096 sectors. A PIT at sector 700
// fits in it, while sector 0x7FFFFFF0 lies far outside.
class UfsHeaderEditTest : public tvtest::IsolatedTest {
protected:
    void SetUp() override {
        buf.SetFlushMMF(FALSE);
        buf.OpenBufferFile(-1);
        ASSERT_TRUE(buf.CreateMapping(0x200000));
    }
    // A failed ASSERT returns only from this helper. The test is marked as failed but still runs
    // on.
    void Put(uint64_t offset, const std::string& bytes) {
        ASSERT_TRUE(buf.WriteData(offset, bytes.data(), bytes.size()));
    }
    CMemoryMapFile buf;
};

TEST_F(UfsHeaderEditTest, PitNamesMatchByLunAndBlockRange) {
    // The PIT's own partition (LUN 0, Start 48, Size <= 16) says where it lies.
    const std::vector<UfsPartitionEntry> entries = {
        {700, 0, 48, 16},     // the PIT itself
        {716, 0, 1000, 100},  // inside blocks 125..145 of LUN 0 (a LUN 1 entry covers it first)
        {816, 1, 8, 8},       // LUN 1, blocks 1..2
        {824, 0, 5000, 10},   // reaches past the only entry that starts before it
        {834, 0, 1160, 0},    // ends exactly at the end of blocks 125..145
        {834, 2, 0, 8},       // no entry of LUN 2
    };
    // Row order matters: when several rows of the right LUN cover a partition, the first one names
    // it. Sectors 1000 to 1100 are blocks 125 to 137.5, inside both system.img and later.img, and
    // system.img is expected.
    const std::string pit = Pit({
        {6, 2, 0, "pit.bin"},
        {125, 20, 1, "wrong_lun.img"},
        {125, 20, 0, "system.img"},
        {120, 30, 0, "later.img"},  // covers too, but comes after system.img
        {1, 1, 1, "boot.img"},
        {624, 1, 0, "short.img"},
    });
    Put(700 * 512, pit);
    // A second PIT at the default place. Its decoy name must not appear, because the partition at
    // sector 700 takes precedence.
    Put(kUfsDataOffset, Pit({{125, 20, 0, "decoy.img"}}));

    auto block = Block(entries);
    auto names = std::make_unique<UfsPartitionFileNames>();
    names->Clear();
    // Slot 4068 is far beyond the six entries, so finding it empty afterwards shows that the whole
    // name table is reset, not just the slots in use.
    names->SetName(4068, "stale");
    EXPECT_TRUE(ReadPitFileNames(buf, *block, *names));
    const std::vector<std::string> expected = {"pit.bin", "system.img", "boot.img", "", "system.img", ""};
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(names->Name(i), expected[i]) << i;
    EXPECT_EQ(names->Name(4068), "");
}

TEST_F(UfsHeaderEditTest, PitPlaceCountAndNames) {
    // Of these 40 characters the PIT field keeps 32, and the name read back is expected to have
    // 31.
    const std::string big = std::string(40, 'L');
    struct Case {
        const char* what;
        std::vector<UfsPartitionEntry> entries;
        // Byte offset where the PIT is written; 0 means that none is written.
        uint64_t pitAt;
        std::string pit;
        BOOL result;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases = {
        {"no PIT partition: the data offset", {{900, 0, 1000, 100}}, kUfsDataOffset,
         Pit({{125, 20, 0, "system.img"}}), TRUE, {"system.img"}},
        {"a PIT partition of 17 sectors is not one", {{900, 0, 48, 17}, {917, 0, 1000, 100}}, kUfsDataOffset,
         Pit({{6, 3, 0, "pit.bin"}, {125, 20, 0, "system.img"}}), TRUE, {"pit.bin", "system.img"}},
        {"a PIT partition of another LUN is not one", {{900, 1, 48, 16}}, kUfsDataOffset,
         Pit({{6, 2, 1, "lun1.bin"}}), TRUE, {"lun1.bin"}},
        {"59 entries fit", {{900, 0, 8, 8}}, kUfsDataOffset,
         Pit(std::vector<PitRow>(59, PitRow{1, 1, 0, "x.bin"})), TRUE, {"x.bin"}},
        {"60 entries do not", {{900, 0, 8, 8}}, kUfsDataOffset,
         Pit(std::vector<PitRow>(60, PitRow{1, 1, 0, "x.bin"})), FALSE, {""}},
        {"no entries", {{900, 0, 8, 8}}, kUfsDataOffset, Pit({{1, 1, 0, "x.bin"}}, 0), FALSE, {""}},
        {"a count of 0xFFFFFFFF", {{900, 0, 8, 8}}, kUfsDataOffset, Pit({{1, 1, 0, "x.bin"}}, 0xFFFFFFFF),
         FALSE, {""}},
        {"names that leave a folder stay empty",
         {{900, 0, 8, 8}, {901, 1, 8, 8}, {902, 2, 8, 8}, {903, 3, 8, 8}, {904, 4, 8, 8}}, kUfsDataOffset,
         Pit({{1, 1, 0, "../evil.img"}, {1, 1, 1, "a/b.img"}, {1, 1, 2, ".."}, {1, 1, 3, "c\\d"}, {1, 1, 4, big}}),
         TRUE, {"", "", "", "", std::string(31, 'L')}},
        {"a PIT partition outside the buffer", {{0x7FFFFFF0, 0, 48, 16}}, 0, Pit({{6, 2, 0, "pit.bin"}}), FALSE,
         {""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Wipes the PIT of the previous case. The largest one here, with 60 entries, takes 28 + 60
        // * 132 = 7,948 bytes, so 8,192 cover it.
        Put(kUfsDataOffset, std::string(8192, '\0'));
        if (c.pitAt) Put(c.pitAt, c.pit);
        auto block = Block(c.entries);
        auto names = std::make_unique<UfsPartitionFileNames>();
        names->Clear();
        // Old names go in first, so the cases that return FALSE also prove that a failed read
        // leaves empty names behind.
        for (size_t i = 0; i < c.names.size(); ++i) names->SetName(i, "old");
        EXPECT_EQ(ReadPitFileNames(buf, *block, *names), c.result);
        for (size_t i = 0; i < c.names.size(); ++i) EXPECT_EQ(names->Name(i), c.names[i]) << i;
    }
}

// The size is the end of the entry with the largest offset, times 512, but at least 0x4E800. For
// 728/50 that is 778 * 512 = 0x61400. The sum needs 64 bits, as the last case shows.
TEST(UfsHeaderEdit, ProposedSizeEndsWithTheLastPartition) {
    struct Case {
        const char* what;
        std::vector<UfsPartitionEntry> entries;
        uint64_t size;
    };
    const std::vector<Case> cases = {
        {"none: the end of the header block", {}, 0x4E800},
        {"628/100 and 728/50", {{628, 0, 0, 100}, {728, 0, 0, 50}}, 0x61400},
        {"the largest offset, not the last entry", {{728, 0, 0, 50}, {628, 0, 0, 100}}, 0x61400},
        {"the first of equal offsets", {{728, 0, 0, 50}, {728, 0, 0, 500}}, (728 + 50) * 512},
        {"no offset above 0: entry 0", {{0, 0, 0, 2000}, {-5, 0, 0, 9000}}, 2000 * 512},
        {"never below the header block", {{0, 0, 0, 10}}, 0x4E800},
        {"a negative size", {{700, 0, 0, -1000}}, 0x4E800},
        {"past 32 bits", {{0x7FFFFFFF, 0, 0, 0x7FFFFFFF}}, uint64_t{0xFFFFFFFE} * 512},
    };
    for (const Case& c : cases) EXPECT_EQ(ProposedBufferSize(*Block(c.entries)), c.size) << c.what;
}

TEST(UfsHeaderEdit, SaveDialogTexts) {
    EXPECT_EQ(OptimizeSizeText(kOptimizeSizeLabel, 0x100000, 0x61400),
              "Buffer Size Optimize. (Befor : 0x100000 -> After : 0x61400)");
    // A size above 32 bits must be printed in full.
    EXPECT_EQ(OptimizeSizeText(kOptimizeSizeLabel, 0x1DC0000000, 0x4E800),
              "Buffer Size Optimize. (Befor : 0x1DC0000000 -> After : 0x4E800)");
    // The fill byte is padded to two hex digits, unlike the sizes above.
    EXPECT_EQ(ClearBufferText(kClearBufferLabel, 0x5), "Buffer Clear. (Default Data : 0x05)");
    EXPECT_EQ(ClearBufferText(kClearBufferLabel, 0xFF), "Buffer Clear. (Default Data : 0xFF)");
}

TEST(UfsHeaderEdit, UsableBlocksAreValidWithATableThatHoldsTheirPartitions) {
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*change)(UfsHeader&);
        BOOL usable;
    };
    const Case cases[] = {
        {"defaults", [](UfsHeader&) {}, TRUE},
        {"4,069 partitions", [](UfsHeader& b) { b.Partitions = 4069; }, TRUE},
        {"4,070 partitions", [](UfsHeader& b) { b.Partitions = 4070; }, FALSE},
        {"65,535 partitions", [](UfsHeader& b) { b.Partitions = 0xFFFF; }, FALSE},
        {"another signature", [](UfsHeader& b) { b.Signature[0] = 'X'; }, FALSE},
        {"another size", [](UfsHeader& b) { b.Size = 0xFFF0; }, FALSE},
    };
    for (const Case& c : cases) {
        // A fresh default block for each case keeps one change from leaking into the next.
        auto block = Block({});
        c.change(*block);
        EXPECT_EQ(IsUsableUfsHeader(*block), c.usable) << c.what;
    }
}

}  // namespace
