// The UFS partition table: table edits, offset packing, the red marks, the
// PIT import, and partitions moved between the buffer and files.
#include "control/buffer/ufs/ufs_partition_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/buffer/buffer_fixture.h"
#include "tests/support/test_env.h"

namespace {

using tvbuf::UfsHeader;
using tvbuf::UfsPartitionFileNames;

// One partition as plain values, so a whole table can be written as a literal. The defaulted
// comparison covers the name as well as the four numbers, which lets EXPECT_EQ compare complete
// tables.
struct Row {
    int32_t dataOffset, lun, start, size;
    std::string name;
    bool operator==(const Row&) const = default;
};
using Rows = std::vector<Row>;

// GoogleTest finds this operator through the argument's namespace and prints rows in a readable
// form when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Row& r) {
    return os << "{" << r.dataOffset << "," << r.lun << "," << r.start << "," << r.size << ",\"" << r.name << "\"}";
}

// Numbers and names live in two separate objects that share the row index: row i is Entries[i] in
// the block and slot i in the names. An edit that moves one without the other shows up as a wrong
// pair in Get().
struct Table {
    std::unique_ptr<UfsHeader> block = std::make_unique<UfsHeader>();
    std::unique_ptr<UfsPartitionFileNames> names = std::make_unique<UfsPartitionFileNames>();

    // The reset and Clear() come before the rows are copied in, so whatever lies behind the given
    // rows starts out zero; TailIsZero() relies on that. The number of rows must fit the table,
    // since nothing here checks it.
    explicit Table(const Rows& rows = {}) {
        tvbuf::ResetUfsHeader(*block);
        names->Clear();
        for (size_t i = 0; i < rows.size(); ++i) {
            block->Entries[i] = {rows[i].dataOffset, rows[i].lun, rows[i].start, rows[i].size};
            names->SetName(i, rows[i].name);
        }
        block->Partitions = static_cast<uint16_t>(rows.size());
    }
    // Reads back as many rows as Partitions says, without cutting the count. Call it only while
    // the count is within kUfsMaxPartitions.
    Rows Get() const {
        Rows out;
        for (size_t i = 0; i < block->Partitions; ++i) {
            const auto& e = block->Entries[i];
            out.push_back({e.DataOffset, e.LUN, e.Start, e.Size, names->Name(i)});
        }
        return out;
    }
    // Nothing left behind the rows in use.
    bool TailIsZero() const {
        for (size_t i = block->Partitions; i < tvbuf::kUfsMaxPartitions; ++i) {
            const auto& e = block->Entries[i];
            // A name slot counts as empty when its first character is NUL; bytes after that are
            // not looked at.
            if (e.DataOffset || e.LUN || e.Start || e.Size || names->Slots[i][0]) return false;
        }
        return true;
    }
};

// No two rows share a number or a name, so a row that is lost, doubled or shifted to the wrong
// place cannot pass for another one.
const Rows kFour = {
    {1, 0, 10, 100, "a.img"}, {2, 1, 20, 200, "b.img"}, {3, 2, 30, 300, "c.img"}, {4, 3, 40, 400, "d.img"}};
const Row kZero = {0, 0, 0, 0, ""};

TEST(UfsPartitionTable, AddInsertDeleteAsTheRowsSay) {
    enum Op { kAdd, kInsert, kDelete, kDeleteAll };
    // `at` matters to kInsert and `rows` to kDelete; the other operations ignore them. Positions
    // refer to the table before the edit: deleting {0, 2} from four rows leaves the old rows 1 and
    // 3, not what sits at 2 after row 0 has gone.
    const struct {
        const char* what;
        Rows before;
        Op op;
        size_t at;
        std::vector<size_t> rows;
        bool changed;
        Rows after;
    } cases[] = {
        {"add to an empty table", {}, kAdd, 0, {}, true, {kZero}},
        {"add behind the rows", kFour, kAdd, 0, {}, true, {kFour[0], kFour[1], kFour[2], kFour[3], kZero}},
        {"insert at the top", kFour, kInsert, 0, {}, true, {kZero, kFour[0], kFour[1], kFour[2], kFour[3]}},
        {"insert in the middle", kFour, kInsert, 2, {}, true, {kFour[0], kFour[1], kZero, kFour[2], kFour[3]}},
        {"insert at the end", kFour, kInsert, 4, {}, true, {kFour[0], kFour[1], kFour[2], kFour[3], kZero}},
        {"insert past the end", kFour, kInsert, 5, {}, false, kFour},
        {"delete one", kFour, kDelete, 0, {1}, true, {kFour[0], kFour[2], kFour[3]}},
        {"delete rows apart", kFour, kDelete, 0, {0, 2}, true, {kFour[1], kFour[3]}},
        {"delete out of order, twice, past the end", kFour, kDelete, 0, {3, 1, 1, 9}, true, {kFour[0], kFour[2]}},
        {"delete every row", kFour, kDelete, 0, {0, 1, 2, 3}, true, {}},
        {"delete nothing", kFour, kDelete, 0, {4}, false, kFour},
        {"delete all", kFour, kDeleteAll, 0, {}, true, {}},
    };
    for (const auto& c : cases) {
        Table t(c.before);
        // DeleteAllUfsPartitions has no result that is used here, so its case keeps this starting
        // value.
        bool changed = true;
        switch (c.op) {
            case kAdd: changed = tvbuf::AddUfsPartition(*t.block, *t.names); break;
            case kInsert: changed = tvbuf::InsertUfsPartition(*t.block, *t.names, c.at); break;
            case kDelete:
                // DeleteUfsPartitions returns how many rows it removed, which is folded into one
                // flag: the count must match the shrinkage, and the table must have shrunk. The
                // list {3, 1, 1, 9} on four rows has to return 2, because the repeated 1 and the 9
                // past the end remove nothing. For {4} both sizes are 4, so the flag is false.
                changed = tvbuf::DeleteUfsPartitions(*t.block, *t.names, c.rows) == c.before.size() - c.after.size() &&
                          c.before.size() != c.after.size();
                break;
            case kDeleteAll: tvbuf::DeleteAllUfsPartitions(*t.block, *t.names); break;
        }
        EXPECT_EQ(changed, c.changed) << c.what;
        EXPECT_EQ(t.Get(), c.after) << c.what;
        // Closing a gap moves later rows up and would leave a second copy of the last row behind
        // the new count. Such a leftover is invisible in Get(), hence this separate look at the
        // tail.
        EXPECT_TRUE(t.TailIsZero()) << c.what;
        EXPECT_TRUE(tvbuf::IsValidUfsHeader(*t.block)) << c.what;
    }
}

TEST(UfsPartitionTable, AFullTableTakesNoMoreAndAnOverlongCountIsCut) {
    Table t;
    t.block->Partitions = tvbuf::kUfsMaxPartitions;
    EXPECT_FALSE(tvbuf::AddUfsPartition(*t.block, *t.names));
    // Position 0 is always a valid place to insert, so the refusal can come only from the full
    // table.
    EXPECT_FALSE(tvbuf::InsertUfsPartition(*t.block, *t.names, 0));
    EXPECT_EQ(t.block->Partitions, tvbuf::kUfsMaxPartitions);

    // A block can carry a count larger than the table has entries. UfsPartitionRows cuts it to the
    // maximum, and the edits below have to work from the cut count, or they would reach past the
    // entries.
    t.block->Partitions = 5000;
    EXPECT_EQ(tvbuf::UfsPartitionRows(*t.block), tvbuf::kUfsMaxPartitions);
    EXPECT_FALSE(tvbuf::AddUfsPartition(*t.block, *t.names));
    // With 5000 read as the maximum, 4068 is the last row and 4069 lies just past it, so one row
    // goes. The stored count then becomes the maximum less one, not 4999.
    EXPECT_EQ(tvbuf::DeleteUfsPartitions(*t.block, *t.names, {4068, 4069}), 1u);
    EXPECT_EQ(t.block->Partitions, tvbuf::kUfsMaxPartitions - 1);
}

TEST(UfsPartitionTable, PackingPutsEachPartitionBehindTheOneBefore) {
    // The first partition starts at sector 628, and each next one at the offset before it plus the
    // size before it: 628, then 628 + 100 = 728. An empty partition takes no room, so the row
    // after it gets the same offset. A sum past INT32_MAX stays at INT32_MAX.
    const struct {
        std::vector<int32_t> sizes;
        std::vector<int32_t> offsets;
    } cases[] = {
        {{100, 50}, {628, 728}},
        {{0, 7, 1}, {628, 628, 635}},
        {{INT32_MAX, 5}, {628, INT32_MAX}},  // no wrap into negative sectors
    };
    for (const auto& c : cases) {
        Rows rows;
        // The offset -9 is not a possible result of packing, so a row that packing passed over
        // would stand out.
        for (int32_t s : c.sizes) rows.push_back({-9, 0, 0, s, "n"});
        Table t(rows);
        tvbuf::PackUfsDataOffsets(*t.block);
        std::vector<int32_t> got;
        for (const Row& r : t.Get()) got.push_back(r.dataOffset);
        EXPECT_EQ(got, c.offsets);
    }
}

TEST(UfsPartitionTable, RedMarksFollowBufferUnitsAndOverlaps) {
    constexpr uint64_t kBuffer = 1000 * 512;  // sectors 0 to 999
    enum Column { kData, kLun, kStart };
    // For overlaps, a row is red when another row begins inside its own range. Sectors 700 to 709
    // contain 709, so the first row is marked, while 709 to 718 do not contain 700 and the second
    // stays black. With equal first sectors the later row is marked too. Data ranges are compared
    // across units, starts within one unit. The buffer limit is inclusive of its last sector: 990
    // + 10 = 1000 fits, 991 + 10 does not.
    const struct {
        const char* what;
        Rows rows;
        size_t row;
        Column column;
        bool red;
    } cases[] = {
        {"data up to the last sector", {{990, 0, 0, 10, ""}}, 0, kData, false},
        {"data one past the buffer", {{991, 0, 0, 10, ""}}, 0, kData, true},
        {"data before the buffer", {{-1, 0, 0, 1, ""}}, 0, kData, true},
        {"a new zero row", {kZero, kZero}, 0, kData, false},
        {"overlap on another unit: first", {{700, 0, 0, 10, ""}, {709, 3, 0, 10, ""}}, 0, kData, true},
        {"overlap on another unit: second", {{700, 0, 0, 10, ""}, {709, 3, 0, 10, ""}}, 1, kData, false},
        {"touching ranges", {{700, 0, 0, 10, ""}, {710, 0, 0, 10, ""}}, 0, kData, false},
        {"same first sector", {{700, 0, 0, 10, ""}, {700, 1, 0, 10, ""}}, 1, kData, true},
        {"enabled unit", {{0, 1, 0, 0, ""}}, 0, kLun, false},
        {"disabled unit", {{0, 2, 0, 0, ""}}, 0, kLun, true},
        {"unit 8", {{0, 8, 0, 0, ""}}, 0, kLun, true},
        {"unit -1", {{0, -1, 0, 0, ""}}, 0, kLun, true},
        {"start up to the allocation", {{0, 1, 8192 - 10, 10, ""}}, 0, kStart, false},
        {"start past the allocation", {{0, 1, 8192 - 9, 10, ""}}, 0, kStart, true},
        {"an empty partition at 0", {{0, 1, 0, 0, ""}}, 0, kStart, true},
        {"start on unit 8", {{0, 8, 0, 1, ""}}, 0, kStart, true},
        {"starts overlap: first", {{0, 1, 100, 50, ""}, {0, 1, 149, 10, ""}}, 0, kStart, true},
        {"starts overlap: second", {{0, 1, 100, 50, ""}, {0, 1, 149, 10, ""}}, 1, kStart, false},
        {"starts overlap on other units", {{0, 1, 100, 50, ""}, {0, 0, 149, 10, ""}}, 0, kStart, false},
    };
    for (const auto& c : cases) {
        Table t(c.rows);
        // Units 0 and 1 are enabled for every case and the others stay as the reset left them,
        // which is what makes unit 2 the disabled one.
        t.block->Units[0].bLUEnable = 1;
        t.block->Units[1].bLUEnable = 1;
        // One allocation unit gives room for 8192 sectors. On unit 1 a start of 8182 with size 10
        // ends exactly at 8192 and is black; one sector later it is red.
        t.block->Units[1].dNumAllocUnits = 1;
        t.block->Units[0].dNumAllocUnits = 2;
        bool red = false;
        switch (c.column) {
            case kData: red = tvbuf::UfsDataOffsetIsRed(*t.block, c.row, kBuffer); break;
            case kLun: red = tvbuf::UfsLunIsRed(*t.block, c.row); break;
            case kStart: red = tvbuf::UfsStartIsRed(*t.block, c.row); break;
        }
        EXPECT_EQ(red, c.red) << c.what;
    }
}

// A PIT of `entries` (unit, start block, blocks, file name) counting `count`.
std::string Pit(uint32_t count, const std::vector<std::tuple<int8_t, uint32_t, uint32_t, std::string>>& entries) {
    // The layout is a 28-byte header followed by 132 bytes per entry. Everything not written below
    // stays zero.
    std::string pit(28 + entries.size() * 132, '\0');
    // The count is stored as given and is not tied to the number of entries, so a test can build a
    // table whose count does not match its contents.
    std::memcpy(pit.data() + 4, &count, 4);
    for (size_t k = 0; k < entries.size(); ++k) {
        char* e = pit.data() + 28 + k * 132;
        const auto& [unit, start, blocks, name] = entries[k];
        std::memcpy(e + 20, &start, 4);
        std::memcpy(e + 24, &blocks, 4);
        // One byte is written and the bytes after it stay zero. Unit -1 is therefore 0xFF followed
        // by zeros, which reads as -1 only when the field is taken as a single signed byte.
        e[28] = static_cast<char>(unit);
        std::memcpy(e + 36, "PARTNAME", 8);
        // The file name field is 32 bytes long. A name of 32 characters or more fills it without a
        // terminating NUL, so the reader has to bound the name itself.
        std::memcpy(e + 68, name.data(), std::min<size_t>(name.size(), 32));
    }
    return pit;
}

// Adds a patterned buffer and an output folder to the base fixture. `buf` and `run` are shared by
// the calls within a test, and `run` is passed to each import and export as the flag that lets it
// go on; setting it to 0 stops the work.
class UfsPartitionFiles : public tvtest::OwnedBufferTest {
protected:
    // The buffer: 700 sectors, each byte the low byte of its sector number
    // plus its place.
    void MakeBuffer(uint64_t sectors = 700) {
        // A failed ASSERT inside Make() returns only from Make(). Without this wrapper the writes
        // below would go on with a buffer that was not made, and callers wrap MakeBuffer() for the
        // same reason.
        ASSERT_NO_FATAL_FAILURE(Make(sectors * 512));
        std::string bytes(sectors * 512, '\0');
        // Because 512 % 7 is 1, the same place in two neighbouring sectors always holds different
        // bytes, so a copy that is off by one sector is noticed. Byte 0 of sector 1, for example,
        // is 1 + 1 = 2.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i / 512 + i % 7);
        ASSERT_TRUE(buf.WriteData(0, bytes.data(), bytes.size()));
    }
    std::string BufferBytes(uint64_t sector, uint64_t sectors) {
        std::string out(sectors * 512, '\0');
        // ASSERT needs a function that returns void, so a failed read is recorded here and the
        // caller still gets a string of the full length.
        EXPECT_TRUE(buf.ReadData(sector * 512, out.data(), out.size()));
        return out;
    }
    // Creating a folder that exists already is no error, so this may be called repeatedly within a
    // test and gives the same path each time.
    std::string Folder() {
        const std::string folder = env.Path("out");
        std::filesystem::create_directories(folder);
        return folder;
    }
};

TEST_F(UfsPartitionFiles, APitTableBecomesTheTableWithPlainNamesOnly) {
    // With its NUL this name is exactly as long as the 32-byte field, which makes it the longest
    // one that comes through whole.
    const std::string longName(31, 'L');
    // Starts and sizes count blocks of 4096 bytes and become sectors of 512, so block 6 turns into
    // 48 and 1 block into 8 sectors. Names with a slash and the name ".." are dropped, but their
    // partitions stay. The last name has 33 characters and comes back as its first 31.
    const std::string pit = Pit(6, {{0, 6, 1, "boot.img"},
                                    {1, 100, 2, "../x"},
                                    {2, 7, 3, "a/b.img"},
                                    {-1, 8, 4, ".."},
                                    {3, 9, 5, longName},
                                    {4, 10, 6, longName + "XY"}});
    const std::string path = env.Path("table.pit");
    tvtest::WriteFile(path, pit);  // shorter than what is read: the rest reads as zeros
    // The old table has seven rows against six in the file, so the count has to be replaced and
    // the old rows must not show through.
    Table t({{5, 5, 5, 5, "old"}, {6, 6, 6, 6, "older"}, {7, 7, 7, 7, "oldest"}, kZero, kZero, kZero, kZero});
    t.block->BlankData = 0x1234;
    ASSERT_TRUE(tvbuf::ReadUfsPitFile(path, *t.block, *t.names));
    // Data offsets are not in the file but packed from the sizes: 628, 628 + 8 = 636, 636 + 16 =
    // 652, and so on.
    const Rows expected = {{628, 0, 48, 8, "boot.img"}, {636, 1, 800, 16, ""},      {652, 2, 56, 24, ""},
                           {676, -1, 64, 32, ""},       {708, 3, 72, 40, longName}, {748, 4, 80, 48, longName}};
    EXPECT_EQ(t.Get(), expected);
    EXPECT_TRUE(t.TailIsZero());
    EXPECT_EQ(t.block->BlankData, 0);  // the defaults under the table
    EXPECT_TRUE(tvbuf::IsValidUfsHeader(*t.block));
}

TEST_F(UfsPartitionFiles, AnInvalidPitLeavesTheTableAlone) {
    const std::vector<std::tuple<int8_t, uint32_t, uint32_t, std::string>> sixty(60, {0, 1, 1, "p.img"});
    // The count in the header decides, not what follows it: a count of 0 is refused although an
    // entry is there, and 60 is refused although all 60 entries are present.
    const struct {
        const char* what;
        std::string pit;
    } cases[] = {
        {"no entries", Pit(0, {{0, 1, 1, "p.img"}})},
        {"60 entries", Pit(60, sixty)},
        {"empty file", ""},
    };
    for (const auto& c : cases) {
        const std::string path = env.Path("bad.pit");
        tvtest::WriteFile(path, c.pit);
        Table t({{5, 5, 5, 5, "old"}});
        EXPECT_FALSE(tvbuf::ReadUfsPitFile(path, *t.block, *t.names)) << c.what;
        // The extra parentheses keep the commas inside the braces from being taken as separators
        // of macro arguments.
        EXPECT_EQ(t.Get(), (Rows{{5, 5, 5, 5, "old"}})) << c.what;
    }
    Table t;
    EXPECT_FALSE(tvbuf::ReadUfsPitFile(env.Path("missing.pit"), *t.block, *t.names));
    // In memory the count is held against the bytes given.
    const std::string three = Pit(3, {{0, 1, 1, "p.img"}});
    // One entry makes 28 + 132 = 160 bytes, while a count of 3 needs 28 + 3 * 132 = 424, so the
    // table must be refused before the second entry is read.
    EXPECT_FALSE(
        tvbuf::TakeUfsPitTable(reinterpret_cast<const uint8_t*>(three.data()), three.size(), *t.block, *t.names));
}

TEST_F(UfsPartitionFiles, ImportFillsThePartitionBehindTheFile) {
    ASSERT_NO_FATAL_FAILURE(MakeBuffer());
    const std::string before = BufferBytes(0, 700);
    const struct {
        const char* what;
        size_t fileBytes;
        int32_t dataOffset, size;
        tvbuf::UfsImportResult result;
    } cases[] = {
        {"100 bytes into one sector", 100, 640, 1, tvbuf::UfsImportResult::kDone},
        {"one byte short of two sectors", 1023, 641, 2, tvbuf::UfsImportResult::kDone},
        {"exactly one sector", 512, 643, 1, tvbuf::UfsImportResult::kDone},
        {"one byte too many", 513, 644, 1, tvbuf::UfsImportResult::kTooLarge},
        {"last sector of the buffer", 10, 699, 1, tvbuf::UfsImportResult::kDone},
        {"past the buffer", 10, 699, 2, tvbuf::UfsImportResult::kOutOfBuffer},
        {"negative offset", 10, -1, 2, tvbuf::UfsImportResult::kOutOfBuffer},
    };
    // The cases run one after another on the same buffer, so this image collects the accepted
    // imports. A refused import leaves it as it is, which demands that a refusal writes nothing at
    // all.
    std::string expected = before;
    for (const auto& c : cases) {
        std::string data(c.fileBytes, '\0');
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(0x80 | (i * 13));
        const std::string path = env.Path("part.bin");
        tvtest::WriteFile(path, data);
        Table t({{c.dataOffset, 0, 0, c.size, "part.bin"}});
        // The low byte, 0xAB, is what fills the rest of a partition; the high byte 0x12 must not
        // appear.
        t.block->BlankData = 0x12AB;
        EXPECT_EQ(tvbuf::ImportUfsPartitionFile(buf, *t.block, 0, path, &run), c.result) << c.what;
        if (c.result == tvbuf::UfsImportResult::kDone) {
            const size_t at = static_cast<size_t>(c.dataOffset) * 512;
            // The file's bytes come first and the fill runs to the end of the partition: 100 bytes
            // in one sector leave 412 bytes of 0xAB, 1023 bytes in two sectors leave one, and 512
            // bytes in one leave none.
            expected.replace(at, data.size(), data);
            expected.replace(at + data.size(), c.size * 512 - data.size(),
                             std::string(c.size * 512 - data.size(), '\xAB'));
        }
        // The whole buffer is compared, so a write outside the partition is caught too.
        // EXPECT_TRUE keeps a failure from printing two strings of 358400 bytes each.
        EXPECT_TRUE(BufferBytes(0, 700) == expected) << c.what;
    }
    Table t({{640, 0, 0, 1, ""}});
    EXPECT_EQ(tvbuf::ImportUfsPartitionFile(buf, *t.block, 0, env.Path("missing.bin"), &run),
              tvbuf::UfsImportResult::kNoFile);
}

TEST_F(UfsPartitionFiles, ExportOfOnePartitionWritesItsBytes) {
    ASSERT_NO_FATAL_FAILURE(MakeBuffer());
    // Row 0 covers sectors 650 to 652. Row 1 would need sector 700, one past the last, and row 2
    // has no sectors.
    Table t({{650, 0, 0, 3, "one.img"}, {699, 0, 0, 2, "past.img"}, {650, 0, 0, 0, "empty.img"}});
    const std::string path = Folder() + "/one.img";
    EXPECT_TRUE(tvbuf::ExportUfsPartitionFile(buf, *t.block, 0, path, &run));
    EXPECT_TRUE(tvtest::ReadFile(path) == BufferBytes(650, 3));
    EXPECT_FALSE(tvbuf::ExportUfsPartitionFile(buf, *t.block, 1, Folder() + "/past.img", &run));
    EXPECT_FALSE(tvbuf::ExportUfsPartitionFile(buf, *t.block, 2, Folder() + "/empty.img", &run));
    // A refused export must not leave an empty or partial file that could be taken for a saved
    // partition.
    EXPECT_FALSE(std::filesystem::exists(Folder() + "/past.img"));
    EXPECT_FALSE(std::filesystem::exists(Folder() + "/empty.img"));
}

TEST_F(UfsPartitionFiles, SeriesPutsPartitionsOfOneFileTogether) {
    ASSERT_NO_FATAL_FAILURE(MakeBuffer());
    // Rows 2 and 3 share a name and unit and belong in one file. Rows 4 and 5 have no usable file
    // name and are named after their row. Row 6 lies beyond the 700 sectors. Row 7 repeats the
    // name on unit 1.
    const Rows rows = {
        {628, 0, 0, 2, "boot.img"},      {630, 1, 10, 2, "misc.bin"},  {632, 0, 1000, 2, "system.img"},
        {634, 0, 1100, 2, "system.img"}, {636, 0, 2000, 2, ""},        {638, 0, 2100, 2, "../x"},
        {5000, 0, 0, 2, "far.img"},      {640, 1, 0, 2, "system.img"},
    };
    const std::string folder = Folder();
    {
        Table t(rows);
        std::vector<std::pair<size_t, bool>> calls;
        // The arguments 0 and 7 are the first row and the number of rows, so row 7 is left out
        // here.
        const tvbuf::UfsSeriesResult r = tvbuf::ExportUfsPartitionSeries(buf, *t.block, *t.names, 0, 7, folder, &run,
                                                                         [&](size_t row, bool starting) {
                                                                             calls.push_back({row, starting});
                                                                         });
        // Rows are counted, not files: the six saved rows end up in five files, since two of them
        // share system.img.
        EXPECT_EQ(r.saved, 6u);
        EXPECT_EQ(r.skipped, 1u);
        EXPECT_FALSE(r.failed);
        // Each saved row is reported twice, when it starts and when it ends, which makes 6 * 2 =
        // 12 calls and none for the skipped row. Row 2 therefore has calls 4 and 5.
        EXPECT_EQ(calls.size(), 12u);
        EXPECT_EQ(calls[4], (std::pair<size_t, bool>{2, true}));
        EXPECT_EQ(calls[5], (std::pair<size_t, bool>{2, false}));

        // Within a shared file a partition lies at its distance from the first one's start: (1100
        // - 1000) * 512 = 51200. The gap between the two reads as zeros.
        std::string system(51200 + 1024, '\0');
        system.replace(0, 1024, BufferBytes(632, 2));
        system.replace(51200, 1024, BufferBytes(634, 2));
        EXPECT_TRUE(tvtest::ReadFile(folder + "/system.img") == system);
        EXPECT_TRUE(tvtest::ReadFile(folder + "/boot.img") == BufferBytes(628, 2));
        EXPECT_TRUE(tvtest::ReadFile(folder + "/misc.bin") == BufferBytes(630, 2));
        EXPECT_TRUE(tvtest::ReadFile(folder + "/PART4.bin") == BufferBytes(636, 2));
        EXPECT_TRUE(tvtest::ReadFile(folder + "/PART5.bin") == BufferBytes(638, 2));
        // The folder is "out", so "../x" taken literally would have landed here, beside it.
        EXPECT_FALSE(std::filesystem::exists(env.Path("x")));
        EXPECT_FALSE(std::filesystem::exists(folder + "/far.img"));
    }
    {
        // A series that starts at row 3 starts a new file with it.
        Table t(rows);
        // The longer system.img of the block above is still on disk. It must be replaced, not
        // extended, so that just the two sectors of row 3 remain.
        const tvbuf::UfsSeriesResult r = tvbuf::ExportUfsPartitionSeries(buf, *t.block, *t.names, 3, 2, folder, &run);
        EXPECT_EQ(r.saved, 2u);
        EXPECT_TRUE(tvtest::ReadFile(folder + "/system.img") == BufferBytes(634, 2));
    }
    {
        // The same name on another unit, or below the file's first start, starts a new file.
        Table t(rows);
        tvbuf::ExportUfsPartitionSeries(buf, *t.block, *t.names, 6, 2, folder, &run);
        EXPECT_TRUE(tvtest::ReadFile(folder + "/system.img") == BufferBytes(640, 2));
        // Start 999 lies one sector before the file's first start of 1000, so there is no place
        // for it in that file. The second row begins the file anew, and its bytes are all that is
        // left.
        Table below({{632, 0, 1000, 2, "s.img"}, {634, 0, 999, 2, "s.img"}});
        tvbuf::ExportUfsPartitionSeries(buf, *below.block, *below.names, 0, 2, folder, &run);
        EXPECT_TRUE(tvtest::ReadFile(folder + "/s.img") == BufferBytes(634, 2));
    }
    {
        // A stopped series is no success and leaves no file of the row it stopped on.
        Table t({{636, 0, 0, 2, "stop.img"}});
        // The flag is cleared before the call, so the series stops on its first row. It is set
        // again straight afterwards because it belongs to the fixture.
        run = 0;
        const tvbuf::UfsSeriesResult r = tvbuf::ExportUfsPartitionSeries(buf, *t.block, *t.names, 0, 1, folder, &run);
        run = 1;
        EXPECT_TRUE(r.failed);
        EXPECT_EQ(r.saved, 0u);
        EXPECT_FALSE(std::filesystem::exists(folder + "/stop.img"));
    }
}

TEST(UfsPartitionTable, SeriesPathsStayInTheFolder) {
    Table t({{0, 0, 0, 0, "sys.img"}, kZero, {0, 0, 0, 0, ".."}, {0, 0, 0, 0, "."}});
    // The slot is written directly, so the path check sees the slash whatever SetName() does with
    // such a name.
    std::strcpy(t.names->Slots[1], "a/b");
    const std::vector<std::string> expected = {"/f/sys.img", "/f/PART1.bin", "/f/PART2.bin", "/f/PART3.bin"};
    for (size_t row = 0; row < expected.size(); ++row)
        EXPECT_EQ(tvbuf::UfsExportPath("/f", *t.names, row), expected[row]);
    // Row 4 was given no name, and an empty slot leads to the same numbered file name as an
    // unusable one.
    EXPECT_EQ(tvbuf::UfsExportPath("/f", *t.names, 4), "/f/PART4.bin");
}

}  // namespace
