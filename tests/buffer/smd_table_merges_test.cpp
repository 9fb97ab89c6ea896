/*
 * Runs the type 262 and type 271 SMD table merges on files written to disk and compares the buffer
 * with an image the fixtures compute from the same descriptions. A test picks the device with
 * Select, writes the files and prepares the dialog's answer with Files, then calls Run; the paths
 * array links these steps, as the dialog handler reads it when the merge asks for its files. The
 * outcome is then held against one of three states: a finished image with sums and identity, an
 * unfinished one after a stop or fault, or a buffer a refusal left alone.
 */
#include "control/buffer/merges/smd_table_merges.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "control/buffer/images/emmc_containers.h"
#include "control/buffer/files/load_checks.h"
#include "control/buffer/merges/emmc_files.h"
#include "control/buffer/base/messages.h"
#include "control/core/tvk_library.h"
#include "platform/desktop.h"
#include "tests/buffer/merge_test_support.h"
#include "tests/buffer/smd_table_merge_fixtures.h"
#include "tests/buffer/sparse_writer.h"
#include "tests/support/recording_host.h"
#include "tests/support/test_env.h"

using namespace tvbuf;
using namespace tvtest::merges;
using tvtest::RawPart;
using tvtest::SparsePart;
using tvtest::TableFile;
using tvtest::TablePart;

namespace {

// Longer than the 20 bytes of an identity's device name.
constexpr const char* kDevice = "KLMBG4GEAC-B031-MSM7X27A";
// Unlike the zeros and 0x5A filler the fixtures write, so a gap in a type 262 image shows whether
// it was filled from the buffer's fill byte or copied from the main file.
constexpr uint8_t kFill = 0xEE;
// Equals the fixtures' header size: sums that start here leave out the table and the identity,
// sums that start at 0 take them in.
constexpr int64_t kAfterHeader = 2560;

// Matches the log's number style: upper-case digits, no padding, so 2560 gives 0xA00. The longest
// result takes 19 bytes with its terminator, which fits t.
std::string Hex(uint64_t v) {
    char t[24];
    std::snprintf(t, sizeof t, "0x%llX", static_cast<unsigned long long>(v));
    return t;
}

// Each part is one byte longer than the one before and has its own seed, so swapped or misplaced
// partitions change the image. RawParts(2, 3000, 1) gives 3000 and 3001 bytes, 6001 in all; the
// limits in the refusal cases count on these sums.
std::vector<TablePart> RawParts(size_t count, size_t bytes, uint32_t seed) {
    std::vector<TablePart> parts;
    for (size_t i = 0; i < count; ++i)
        parts.push_back(RawPart("part" + std::to_string(i), bytes + i, seed + static_cast<uint32_t>(i)));
    return parts;
}
// The seed changes only the content of a part, not its chunk layout, so all parts expand to the
// same data and map sizes.
std::vector<TablePart> SparseParts(size_t count, uint32_t seed) {
    std::vector<TablePart> parts;
    for (size_t i = 0; i < count; ++i)
        parts.push_back(
            SparsePart("ext" + std::to_string(i), tvtest::SmallSparseImage(seed + static_cast<uint32_t>(i))));
    return parts;
}

// A file set of one merge; a companion without a tag is not given.
struct FileSet {
    // The main file is written even when its tag is empty; only the two companions can be left
    // out.
    TableFile main, cache, modem;
};

class SmdTableMergesTest : public MergeBufferTest {
protected:
    // A fatal failure inside a helper only returns from that helper, so the macro is needed to end
    // SetUp before a device is selected on a half-made buffer.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(MakeBefore());
        Select(262);
    }

    // `start` is where the device's sums begin. The default 1 GiB device leaves ample room, so
    // only a test that passes its own size meets the size limit.
    void Select(int type, int64_t start = kAfterHeader, int64_t deviceBytes = int64_t{1} << 30) {
        UseDevice(MergeDevice(kDevice, type, deviceBytes, start));
    }

    // Writes the files of `set` (a companion without a tag is left out) and
    // makes the dialog answer with them.
    void Files(int type, const FileSet& set) {
        // Clears the paths of an earlier case; otherwise a companion left out now would still be
        // handed to the merge under its old path.
        paths = {};
        const TableFile* files[] = {&set.main, &set.cache, &set.modem};
        const char* names[] = {"main.img", "cache.img", "modem.img"};
        for (int i = 0; i < 3; ++i) {
            if (files[i]->tag.empty() && i > 0) continue;
            paths[i] = env.Path(std::string("set/") + names[i]);
            tvtest::WriteFile(paths[i], tvtest::SmdTableFileBytes(type, *files[i]));
        }
        // Installs the accepting answer, so a test that wants a cancelled dialog has to call
        // Dialog(false) after Files.
        Dialog(true);
    }
    void Dialog(bool ok) {
        // The handler captures `this` and reads the paths only when the dialog is shown. What the
        // form offered is recorded first, so a test can check the label and merge type the merge
        // had filled in. A cancelled dialog records nothing and leaves the form's paths as they
        // were.
        AnswerDialog<emmc_files::SmdModemFiles>("CEMMCFileOpenDlg262", [this, ok](emmc_files::SmdModemFiles& form) {
            if (!ok) return false;
            shownLabel = form.ModemLabel;
            shownMergeType = form.MergeType;
            form.MainFilePath = paths[0];
            form.CacheFilePath = paths[1];
            form.ModemFilePath = paths[2];
            return true;
        });
    }
    BOOL Run(int type) {
        ImageCommandContext image{buf, 0, bufferEnd, &run, kFill};
        MergeContext ctx{image, "", host.hwnd()};
        // A marker no path equals: finding it after the run proves that the merge did not report a
        // path.
        reported = "unchanged";
        return type == 262 ? MergeMainCacheModemSmd(ctx, reported) : MergeMsm7x27aSmd(ctx, reported);
    }

    // The merge built `expected` (identity zero) and stamped it after
    // summing it.
    void ExpectImage(int type, const Bytes& expected) {
        // The later checks take offsets from the expected size, so a wrong size ends this helper
        // at once.
        ASSERT_EQ(buf.BufferSize(), expected.size());
        // Both ends are inclusive: they name the last byte of the image, not the one behind it.
        EXPECT_EQ(bufferEnd, expected.size() - 1);
        EXPECT_EQ(Record().ChecksumEnd, static_cast<int64_t>(expected.size() - 1));
        // Sums the expected image while its identity is still zero. With a start of 0 the
        // identity's place lies inside the range, at 2096 for type 262 and 2530 for type 271, so a
        // merge that stamped before summing would give other sums. With a start of 2560 the place
        // lies outside and the order does not show.
        const Sums sums = Expected(expected, static_cast<uint64_t>(Record().ChecksumStart), expected.size() - 1);
        EXPECT_EQ(Hex4(buf.BufferChecksum()), sums.checksum);
        EXPECT_EQ(Hex4(buf.BufferCRC()), sums.crc);
        // Built from the buffer's own sums, which the two checks above have compared with the
        // expected ones.
        const ImageIdentity identity = MakeImageIdentity(tvlib::ViewOf(Record()), buf.BufferChecksum(), buf.BufferCRC());
        Bytes stamped = expected;
        // Replaces as many bytes as it removes, so nothing behind the identity moves.
        stamped.replace(tvtest::TableIdentityAt(type), sizeof identity,
                        Bytes(reinterpret_cast<const char*>(&identity), sizeof identity));
        ExpectContents(stamped);
    }
    // A stopped or failed merge: no sums and no identity.
    void ExpectUnfinished(int type) {
        // The base class needs the offset because the two types keep their identity in different
        // places.
        MergeBufferTest::ExpectUnfinished(tvtest::TableIdentityAt(type));
        // Judges the stored bytes the way an identity check would: what a stopped merge leaves
        // there must not pass for an image of this device.
        EXPECT_EQ(JudgeIdentity(library, 0, StoredIdentity(tvtest::TableIdentityAt(type)), buf.BufferChecksum(),
                                buf.BufferCRC()),
                  IdentityVerdict::DeviceDiffers);
    }

    std::array<std::string, 3> paths;  // main, cache, modem
    std::string reported, shownLabel;
    // Starts at a value other than the expected 0, so a dialog that never appeared cannot pass the
    // check.
    int shownMergeType = -1;
};

// The empty tag is what marks a companion as not given, both in Files and when the expected image
// is chosen.
const TableFile kNoFile{};

// ---- Layouts --------------------------------------------------------------------

TEST_F(SmdTableMergesTest, ImagesAreLaidOutSummedAndStamped) {
    // Two cases sit exactly on the limits, 30 + 2 partitions for type 262 and 20 + 3 + 5 for type
    // 271; the refusal cases go one beyond. In the gap case the main partitions start at 4096, so
    // bytes 2560 to 4095 hold the fill byte, and the cache data follows at 4096 + 3000 + 3001 =
    // 10097. The filler before the companions' partitions and all trailers must not reach the
    // image.
    struct Case {
        const char* name;
        int type;
        FileSet files;
        int64_t checksumStart = kAfterHeader;
        bool junkBehindTable = false;  // the main file's slot after its terminating one is not zero
    } cases[] = {
        {"262 main, cache and modem", 262,
         {{"PDASMDIMG", RawParts(2, 3000, 1)},
          {"CSCSMDIMG", RawParts(2, 1500, 10)},
          {"MODEMSMDIMG", RawParts(1, 700, 20)}}},
        {"262 only a modem file, header summed", 262,
         {{"PDASMDIMG", RawParts(2, 3000, 2)}, kNoFile, {"MODEMSMDIMG", RawParts(2, 900, 21)}}, 0},
        {"262 partitions behind a gap, files longer than their partitions", 262,
         {{"PDASMDIMG", RawParts(2, 3000, 3), 4096, Bytes(1000, '\x77')},
          {"CSCSMDIMG", RawParts(2, 1500, 11), 3000, Bytes(800, '\x66')},
          {"MODEMSMDIMG", RawParts(1, 700, 22), 2560, Bytes(300, '\x55')}}},
        {"262 cache without partitions is skipped, junk behind the main table", 262,
         {{"PDASMDIMG", RawParts(1, 3000, 4)}, {"CSCSMDIMG", {}}, {"MODEMSMDIMG", RawParts(1, 700, 23)}},
         kAfterHeader,
         true},
        {"262 32 partitions in all", 262,
         {{"PDASMDIMG", RawParts(30, 100, 5)}, {"CSCSMDIMG", RawParts(2, 50, 12)}, kNoFile}},
        {"271 raw and sparse in all three files", 271,
         {{"MSM7X27A_PDA", {RawPart("boot", 3000, 30), SparsePart("system", tvtest::SmallSparseImage(31))}},
          {"MSM7X27A_CSC", {SparsePart("cache", tvtest::SmallSparseImage(32))}},
          {"MSM7X27A_MODEM", {RawPart("amss", 900, 33)}}}},
        {"271 main only, an empty EXT4 partition, header summed", 271,
         {{"MSM7X27A_PDA",
           {RawPart("boot", 3000, 34), SparsePart("empty", tvtest::SmallSparseImage(35)), RawPart("rec", 77, 36)}},
          kNoFile,
          kNoFile},
         0,
         true},
        {"271 ten EXT4 partitions", 271,
         {{"MSM7X27A_PDA", SparseParts(6, 40)}, {"MSM7X27A_CSC", SparseParts(4, 50)}, kNoFile}},
        {"271 28 partitions in all", 271,
         {{"MSM7X27A_PDA", RawParts(20, 100, 60)}, {"MSM7X27A_CSC", SparseParts(3, 70)},
          {"MSM7X27A_MODEM", RawParts(5, 60, 80)}}},
    };
    // The empty EXT4 partition: an entry of size 0 holding no image.
    cases[6].files.main.parts[1].data.clear();

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Select(c.type, c.checksumStart);
        Files(c.type, c.files);
        if (c.junkBehindTable) {
            // With one type 262 partition, slot 1 at byte 80 stays zero and ends the table, while
            // slot 2 at 16 + 64 * 2 = 144 gets the junk. The expected image has zeros there, so
            // the merge must neither count such a slot nor carry it over.
            const size_t eb = tvtest::TableEntryBytes(c.type);
            Bytes b = tvtest::ReadFile(paths[0]);
            b.replace(16 + eb * (c.files.main.parts.size() + 1), eb, Bytes(eb, '\x11'));
            tvtest::WriteFile(paths[0], b);
        }
        ASSERT_TRUE(Run(c.type));
        EXPECT_EQ(reported, paths[0]);
        EXPECT_EQ(shownLabel, c.type == 262 ? "Modem SMD Image" : "Modem SMD Image (Except for some models)");
        EXPECT_EQ(shownMergeType, 0);
        // A cache file that has a tag but no partitions is still passed on; it adds no entries and
        // no data to the expected image.
        const TableFile* cache = c.files.cache.tag.empty() ? nullptr : &c.files.cache;
        const TableFile* modem = c.files.modem.tag.empty() ? nullptr : &c.files.modem;
        ExpectImage(c.type, tvtest::ExpectedSmdTableImage(c.type, c.files.main, cache, modem, kFill));
        // The whole list is compared, so a finished merge sends these three requests in this order
        // and no warning.
        EXPECT_EQ(Requests(), (Lines{kFileLoad, kChecksumStarted, kCRCStarted}));
        host.clear();
    }
}

// The record number is added to the character '1' without a carry, so the tenth record, number 9,
// gives '1' + 9 = ':' and not "10". The numbering runs on from the main file into the cache file:
// main fills records 0 to 5, cache 6 to 9.
TEST_F(SmdTableMergesTest, Type271RecordsCountOnPastNine) {
    Select(271);
    FileSet files{{"MSM7X27A_PDA", SparseParts(6, 40)}, {"MSM7X27A_CSC", SparseParts(4, 50)}, kNoFile};
    files.main.parts[2].data.clear();  // an empty one still takes a record
    Files(271, files);
    ASSERT_TRUE(Run(271));
    const Bytes records = Contents(2560, 512);
    const char* texts[] = {"EXTPART1", "EXTPART2", "EXTPART3", "EXTPART4", "EXTPART5",
                           "EXTPART6", "EXTPART7", "EXTPART8", "EXTPART9", "EXTPART:"};
    // One layout serves all ten records, as the seeds do not affect sizes. With 4096-byte blocks
    // the data is two raw blocks and one fill block, 12288 bytes, for the gap is not stored. The
    // map holds two extents in 20 bytes and is padded by 492 to 512, so data and map together end
    // on a 512-byte boundary.
    const tvtest::SparseLayout layout = tvtest::ExpectedSparseLayout(tvtest::SmallSparseImage(40));
    for (size_t i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        ExtPartEntry e{};
        std::memcpy(&e, records.data() + 16 * i, sizeof e);
        // The tag fills its eight bytes without a terminator, so the length has to be given.
        EXPECT_EQ(Bytes(e.Tag, 8), texts[i]);
        EXPECT_EQ(e.DataBytes, i == 2 ? 0u : layout.data.size());
        EXPECT_EQ(e.MapBytes, i == 2 ? 0u : layout.map.size());
    }
    // Ten records of 16 bytes take 160 bytes; the rest of the 512-byte block must stay zero.
    EXPECT_EQ(records.substr(160), Bytes(512 - 160, '\0'));
    // Ten partitions, one progress step each.
    const Lines progress = LoadProgress();
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), "UM_PROGRESS_RANGE 10 10");
    EXPECT_EQ(progress.back(), "UM_PROGRESS_POS 9 10");
}

TEST_F(SmdTableMergesTest, LogsGivePathsTablesAndPlacedRanges) {
    // 262: the four lines of each entry, appended ones with their merged
    // index and start.
    Files(262, {{"PDASMDIMG", {RawPart("boot\x01.img", 0x100, 1), RawPart("system.img", 0x200, 2)}},
                {"CSCSMDIMG", {RawPart("csc.img", 0x80, 3)}},
                kNoFile});
    ASSERT_TRUE(Run(262));
    const Lines log262 = LogLines();
    // The cache entry shows merged values: main ends at 0xCFF, so the cache partition becomes
    // number 02 at 0xD00 although its own file lists it at 0xA00. The control byte in the first
    // name has to appear as readable text.
    const Lines want262 = {"Main SMD : " + paths[0], "\tPartition 00", "\t\t Start : 0xA00", "\t\t End : 0xAFF",
                           "\t\t File : boot\\x01.img", "\tPartition 01", "\t\t Start : 0xB00", "\t\t End : 0xCFF",
                           "\t\t File : system.img", "Cache SMD : " + paths[1], "\tPartition 02",
                           "\t\t Start : 0xD00", "\t\t End : 0xD7F", "\t\t File : csc.img"};
    ASSERT_GE(log262.size(), want262.size());
    EXPECT_EQ(Lines(log262.begin(), log262.begin() + static_cast<long>(want262.size())), want262);

    // 271: the file's values, the placed ranges, then the merged table.
    ClearLog();
    Select(271);
    const tvtest::SparseLayout layout = tvtest::ExpectedSparseLayout(tvtest::SmallSparseImage(9));
    Files(271, {{"MSM7X27A_PDA", {RawPart("boot", 0x100, 4)}},
                kNoFile,
                {"MSM7X27A_MODEM", {SparsePart("modem", tvtest::SmallSparseImage(9))}}});
    ASSERT_TRUE(Run(271));
    // The sparse partition has two sizes: the bytes it takes in its file, and the expanded data
    // that the merged entry lists. The map behind the data counts in neither.
    const uint64_t sparseBytes = tvtest::BuildSparse(tvtest::SmallSparseImage(9)).size();
    const uint64_t data = layout.data.size();
    const std::string slashes(74, '/');
    // File positions start at 0xA00, right behind the header, buffer positions at 0xC00, because
    // the 512-byte record block comes between. The fixture sets FileSize to the data size plus 7,
    // so a log that printed the wrong field would show.
    const Lines want271 = {"Main SMD : " + paths[0],
                           "Partition 00", "\tStart : 0xA00", "\tEnd : 0xAFF", "\tSize : 0x100", "\tFile : boot",
                           "\tFileSize : 0x107", "\tFileType : 0x00",
                           "Modem SMD : " + paths[2],
                           "Partition 00", "\tStart : 0xA00", "\tEnd : " + Hex(0xA00 + sparseBytes - 1),
                           "\tSize : " + Hex(sparseBytes), "\tFile : modem", "\tFileSize : " + Hex(sparseBytes + 7),
                           "\tFileType : 0x83",
                           slashes, "// MainFile[Part0 NONE Data] : 0xA00 ~ 0xAFF",
                           "// Buffer[Part0 NONE Data] : 0xC00 ~ 0xCFF",
                           slashes, "// ModemFile[Part0 EXT4 Data] : 0xA00 ~ " + Hex(0xA00 + sparseBytes - 1),
                           "// Buffer[Part1 EXT4 Data] : 0xD00 ~ " + Hex(0xD00 + data - 1),
                           "Partition 00", "\tStart : 0xC00", "\tEnd : 0xCFF", "\tSize : 0x100", "\tFile : boot",
                           "\tFileSize : 0x107", "\tFileType : 0x00",
                           "Partition 01", "\tStart : 0xD00", "\tEnd : " + Hex(0xD00 + data - 1),
                           "\tSize : " + Hex(data), "\tFile : modem"};
    Lines log271;
    for (const std::string& line : LogLines())
        if (line.rfind("////", 0) != 0 || line == slashes) log271.push_back(line);  // the expansion's own lines aside
    // Only the beginning of the log is compared; the length is checked first because the range
    // below would otherwise run past the end.
    ASSERT_GE(log271.size(), want271.size());
    EXPECT_EQ(Lines(log271.begin(), log271.begin() + static_cast<long>(want271.size())), want271);
}

// ---- Refusals: before the buffer is touched ----------------------------------------

TEST_F(SmdTableMergesTest, RefusalsLeaveTheBufferAsItWas) {
    // These sets merge cleanly as they stand; most cases below spoil one thing in them.
    const TableFile main262{"PDASMDIMG", RawParts(2, 3000, 1)};
    const TableFile cache262{"CSCSMDIMG", RawParts(2, 1000, 2)};
    const TableFile modem262{"MODEMSMDIMG", RawParts(1, 500, 3)};
    const TableFile main271{"MSM7X27A_PDA", {RawPart("boot", 3000, 4), SparsePart("sys", tvtest::SmallSparseImage(5))}};
    const TableFile cache271{"MSM7X27A_CSC", {SparsePart("csc", tvtest::SmallSparseImage(6))}};

    // Takes the file by value, so a change made for one case does not leak into the shared sets.
    auto with = [](TableFile f, const std::function<void(TableFile&)>& change) {
        change(f);
        return f;
    };
    // Main partition 0 covers 2560 to 5559, so a size of 3001 runs one byte into partition 1 at
    // 5560. Cache partition 0 ends at 3559, so a start of 3576 leaves a 16-byte gap. That entry
    // also ends at 4577, past the file's 4561 bytes, yet the expected message is the one about the
    // table.
    struct Case {
        const char* name;
        int type;
        FileSet files;
        // Compared as a whole, so an empty list means that no request went out. That holds for the
        // cancelled dialog and for the three type 271 partition errors, which show only in the
        // log.
        Lines messages;
        std::string logLine = {};  // a line the refusal logs
        int cutFile = -1;     // the file (0 main, 1 cache) cut to cutTo bytes
        size_t cutTo = 0;
        bool cancel = false;
    } cases[] = {
        {"cancel", 262, {main262, cache262, modem262}, {}, "", -1, 0, true},
        {"main without its tag", 262, {with(main262, [](TableFile& f) { f.tag = "PDASMDIMH"; }), cache262, kNoFile},
         {Warning("The selected file is not Main SMD image file.")}},
        {"main with the other type's tag", 271, {main262, kNoFile, kNoFile},
         {Warning("The selected file is not Main SMD image file.")}},
        {"262 without cache and modem", 262, {main262, kNoFile, kNoFile},
         {Warning("The selected file is not Cache/Modem SMD image file.")}},
        {"cache without its tag", 262, {main262, modem262, kNoFile},
         {Warning("The selected file is not Cache SMD image file.")}},
        {"modem without its tag", 271, {main271, kNoFile, cache271},
         {Warning("The selected file is not Modem SMD image file.")}},
        {"main shorter than its header", 262, {main262, cache262, kNoFile}, {Warning("Main File Open Failed.")}, "", 0,
         2559},
        {"cache shorter than its header", 262, {main262, cache262, kNoFile}, {Warning("Cache File Open Failed.")}, "",
         1, 2559},
        {"main without partitions", 271, {{"MSM7X27A_PDA", {}}, cache271, kNoFile},
         {Warning("Empty Main File Failed.")}},
        {"33 partitions", 262, {{"PDASMDIMG", RawParts(32, 10, 7)}, {"CSCSMDIMG", RawParts(1, 10, 8)}, kNoFile},
         {Warning("MAX(32) Partition Error.")}},
        {"29 partitions", 271, {{"MSM7X27A_PDA", RawParts(20, 10, 9)}, {"MSM7X27A_CSC", RawParts(9, 10, 10)}, kNoFile},
         {Warning("MAX(28) Partition Error.")}},
        {"main shorter than its partitions", 262, {main262, cache262, kNoFile},
         {Warning("The Main SMD image file is shorter than the partitions its header lists.")}, "", 0, 2560 + 5999},
        {"271 cache shorter than its partitions", 271,
         {main271, with(cache271, [](TableFile& f) { f.parts[0].size = 100000; }), kNoFile},
         {Warning("The Cache SMD image file is shorter than the partitions its header lists.")}},
        {"262 partition inside the header", 262,
         {with(main262, [](TableFile& f) { f.parts[0].start = 2559; }), cache262, kNoFile},
         {Warning("The partition table of the Main SMD image file is invalid.")}},
        {"262 overlapping main partitions", 262,
         {with(main262, [](TableFile& f) { f.parts[0].size = 3001; }), cache262, kNoFile},
         {Warning("The partition table of the Main SMD image file is invalid.")}},
        {"262 cache partitions with a gap", 262,
         {main262, with(cache262, [](TableFile& f) { f.parts[1].start = 2560 + 1000 + 16; }), kNoFile},
         {Warning("The partition table of the Cache SMD image file is invalid.")}},
        {"271 raw partition of size 0", 271,
         {with(main271, [](TableFile& f) { f.parts[0].data.clear(); }), kNoFile, kNoFile},
         {}, "// Partition Size Error : MainFile Part0"},
        {"271 EXT4 entry that is no sparse image", 271,
         {with(main271, [](TableFile& f) { f.parts[0].fileType = 0x83; }), kNoFile, kNoFile},
         {}, "// Sparse Image Error : MainFile Part0"},
        {"271 sparse image of 1024-byte blocks", 271,
         {with(main271,
               [](TableFile& f) {
                   // A well-formed sparse image whose only oddity is its block size, so the
                   // refusal can come from nothing else.
                   tvtest::SparseImageSpec spec;
                   spec.blockSize = 1024;
                   spec.chunks = {tvtest::RawChunk(2, 1024, 1)};
                   f.parts[1] = SparsePart("sys", spec);
               }),
          kNoFile, kNoFile},
         {}, "// Sparse Image Error : MainFile Part1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Select(c.type);
        ClearLog();
        Files(c.type, c.files);
        // The cut comes after writing, so the header still lists the full sizes. A cut to 2559 is
        // one byte short of the header; a cut to 2560 + 5999 is two bytes short of the 6001 the
        // main partitions need.
        if (c.cutFile >= 0) {
            ASSERT_EQ(truncate(paths[c.cutFile].c_str(), static_cast<off_t>(c.cutTo)), 0);
        }
        // Replaces the accepting answer that Files has just installed.
        if (c.cancel) Dialog(false);
        EXPECT_FALSE(Run(c.type));
        EXPECT_EQ(Requests(), c.messages);
        EXPECT_EQ(reported, "unchanged");
        if (!c.logLine.empty()) {
            EXPECT_TRUE(Logged(c.logLine));
        }
        ExpectUntouched();
    }
}

TEST_F(SmdTableMergesTest, TablesThatWouldPassFourGibibytesAreRefused) {
    // A main partition that ends past 4 GiB, held by a file with a hole.
    for (const int type : {262, 271}) {
        SCOPED_TRACE(type);
        Select(type);
        TableFile main{type == 262 ? "PDASMDIMG" : "MSM7X27A_PDA", {RawPart("big", 16, 1), RawPart("next", 16, 2)}};
        // From 2560 the partition runs to 2560 + 0xFFFFFFFF, one byte less than the length the
        // file is stretched to, so the file is long enough and only the 32-bit start of whatever
        // follows cannot be stored.
        main.parts[0].size = 0xFFFFFFFFu;
        FileSet files{main, {type == 262 ? "CSCSMDIMG" : "MSM7X27A_CSC", RawParts(1, 100, 3)}, kNoFile};
        // Type 262 wants partitions back to back, and "next" starts at 2576, inside the big one;
        // left in, it would bring the refusal for an invalid table. The cache partition then
        // serves as the one that no longer fits.
        if (type == 262) files.main.parts.pop_back();
        Files(type, files);
        ASSERT_EQ(truncate(paths[0].c_str(), 2560 + 0x100000000ll), 0);
        EXPECT_FALSE(Run(type));
        EXPECT_EQ(Requests(), Lines{Warning("The merged image is too large for its partition table.")});
        ExpectUntouched();
    }
}

// The image takes 2560 + 3000 + 1001 bytes, one more than the device holds. Unlike the refusals
// above, this one comes after the merge has reported the main path, but still before the buffer
// changes.
TEST_F(SmdTableMergesTest, ImageLargerThanTheDeviceIsRefusedBeforeTheResize) {
    Select(262, kAfterHeader, 2560 + 3000 + 1000);
    Files(262, {{"PDASMDIMG", RawParts(1, 3000, 1)}, {"CSCSMDIMG", RawParts(1, 1001, 2)}, kNoFile});
    EXPECT_FALSE(Run(262));
    EXPECT_EQ(Requests(), Lines{Warning("The file size is bigger the buffer.")});
    EXPECT_EQ(reported, paths[0]);
    ExpectUntouched();
}

// ---- Faults after the resize: stops and files that change -----------------------------

TEST_F(SmdTableMergesTest, StopEndsTheMergeWithoutAFinishedImage) {
    // Picks out progress of the file load; other phases send the same message with another code.
    auto loadStep = [](const tvtest::RecordedMessage& m) {
        return m.msg == UM_PROGRESS_POS && m.lParam == CC_FILE_OPEN;
    };
    auto checksumStart = [](const tvtest::RecordedMessage& m) {
        return m.msg == UM_MESSAGE_REQUEST && m.wParam == MK_COMMAND_STATE && NoticeCode(m.lParam) == CC_CHECKSUM;
    };
    struct Case {
        const char* name;
        int type;
        std::function<bool(const tvtest::RecordedMessage&)> at;
    } cases[] = {
        {"262 during the main load", 262, loadStep},
        {"262 when the checksum starts", 262, checksumStart},
        {"271 after the first partition", 271, loadStep},
        {"271 when the checksum starts", 271, checksumStart},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Select(c.type);
        const FileSet files =
            c.type == 262
                ? FileSet{{"PDASMDIMG", RawParts(1, 300000, 1)}, {"CSCSMDIMG", RawParts(1, 2000, 2)}, kNoFile}
                : FileSet{{"MSM7X27A_PDA", {RawPart("boot", 3000, 3), SparsePart("s", tvtest::SmallSparseImage(4))}},
                          kNoFile,
                          kNoFile};
        Files(c.type, files);
        // A finished image first, so the stop has sums and an identity to undo.
        ASSERT_TRUE(Run(c.type));
        // Proves that the first run left sums behind; without them, the later check for missing
        // sums would show nothing.
        ASSERT_NE(buf.BufferChecksum(), 0);
        host.clear();
        ClearLog();
        EXPECT_FALSE(RunStoppedAt(c.at, [&] { return Run(c.type); }));
        EXPECT_TRUE(Logged(kStopped));
        for (const std::string& r : Requests()) EXPECT_NE(r.rfind("UM_MESSAGE_REQUEST 1 ", 0), 0u) << r;
        ExpectUnfinished(c.type);
        host.clear();
    }
}

// The files pass the checks made before loading and change only then, so the fault strikes after
// the buffer has been resized. The merge must fail and leave an unfinished image, not restore the
// old buffer.
TEST_F(SmdTableMergesTest, FileThatChangesAfterSizingFailsTheMerge) {
    // Where the merge has no box of its own, the operator still reads why it ended.
    const std::string kNotBuilt = Request(MK_LOG, "File Merge : the image could not be built, the control's log file "
                                                  "names the step; the buffer holds no finished image.");
    struct Case {
        const char* name;
        int type;
        FileSet files;
        size_t changed;  // 0 main, 1 cache, 2 modem
        std::function<void(const std::string&)> change;
        Lines messages;  // after "File Load ..."
        std::string logLine;
    } cases[] = {
        {"262 cache cut", 262,
         {{"PDASMDIMG", RawParts(1, 3000, 1)}, {"CSCSMDIMG", RawParts(2, 2000, 2)}, kNoFile}, 1,
         [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 2560 + 3000), 0); },
         {Warning("Cache File Loading Failed.")}, ""},
        {"262 modem removed", 262,
         {{"PDASMDIMG", RawParts(1, 3000, 1)}, kNoFile, {"MODEMSMDIMG", RawParts(1, 2000, 3)}}, 2,
         [](const std::string& p) { ASSERT_EQ(unlink(p.c_str()), 0); }, {Warning("Modem File Loading Failed.")}, ""},
        {"271 raw partition cut", 271,
         {{"MSM7X27A_PDA", {RawPart("boot", 3000, 4)}}, kNoFile, kNoFile}, 0,
         [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 2560 + 100), 0); }, {kNotBuilt},
         "// File Read Error : "},
        {"271 sparse image shrinks", 271,
         {{"MSM7X27A_PDA", {SparsePart("sys", tvtest::SmallSparseImage(5))}}, kNoFile, kNoFile}, 0,
         [](const std::string& p) {
             // Drops the fill chunk but keeps the old 2560-byte header, so the table still lists
             // the former size while the image expands to less than was planned.
             tvtest::SparseImageSpec spec = tvtest::SmallSparseImage(5);
             spec.chunks.pop_back();
             Bytes b = tvtest::ReadFile(p);
             tvtest::WriteFile(p, b.substr(0, 2560) + tvtest::BuildSparse(spec));
         },
         {kNotBuilt}, "// Sparse Image Error : MainFile Part0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Select(c.type);
        ClearLog();
        Files(c.type, c.files);
        const std::string changing = paths[c.changed];
        bool done = false;
        // The first MK_LOG request is the load notice, sent between sizing and reading, which
        // makes it the moment to change the file. The flag keeps the change to a single time, as
        // the closing notice of a failed type 271 merge is an MK_LOG request too.
        host.OnMessage([&](const tvtest::RecordedMessage& m) -> LRESULT {
            if (!done && m.msg == UM_MESSAGE_REQUEST && m.wParam == MK_LOG) {
                done = true;
                c.change(changing);
            }
            return 0;
        });
        EXPECT_FALSE(Run(c.type));
        // Removes the hook before the locals it holds by reference go out of scope.
        host.OnMessage({});
        Lines want{kFileLoad};
        want.insert(want.end(), c.messages.begin(), c.messages.end());
        EXPECT_EQ(Requests(), want);
        if (!c.logLine.empty()) {
            const Lines log = LogLines();
            // Compares only the start of each line, since the text behind a read error's prefix is
            // left open here.
            EXPECT_TRUE(std::any_of(log.begin(), log.end(),
                                    [&](const std::string& l) { return l.rfind(c.logLine, 0) == 0; }));
        }
        ExpectUnfinished(c.type);
        host.clear();
    }
}

// ---- What a later open makes of the image ---------------------------------------------

TEST_F(SmdTableMergesTest, ReopenedImagePassesTheIdentityCheck) {
    for (const int type : {262, 271}) {
        SCOPED_TRACE(type);
        Select(type);
        const bool t262 = type == 262;
        Files(type, t262 ? FileSet{{"PDASMDIMG", RawParts(2, 3000, 1)}, {"CSCSMDIMG", RawParts(1, 100, 2)}, kNoFile}
                         : FileSet{{"MSM7X27A_PDA", {SparsePart("s", tvtest::SmallSparseImage(3))}}, kNoFile, kNoFile});
        ASSERT_TRUE(Run(type));
        // Drops the merge's own requests, so the loop below sees only those of the check.
        host.clear();
        // Nothing is read back from disk: the check runs on the buffer as the merge left it, with
        // the main file's path as the loaded one.
        LoadCheckInput input;
        input.device = 0;
        input.path = paths[0];
        input.binaryLoad = true;
        // The device's name is longer than the identity's 20 bytes.
        EXPECT_TRUE(CheckAfterLoading(buf, input, &run));
        for (const std::string& r : Requests()) EXPECT_NE(r.rfind("UM_MESSAGE_REQUEST 1 ", 0), 0u) << r;
    }
}

// ---- The fixture sets of the end-to-end run ---------------------------------------------

TEST_F(SmdTableMergesTest, FixtureSetsMergeToTheirImages) {
    for (const int type : {262, 271}) {
        SCOPED_TRACE(type);
        // Sums from byte 0, so the header and the identity's zeroed place count towards them.
        Select(type, 0);
        const std::string folder = env.Path("e2e" + std::to_string(type));
        const tvtest::SmdTableMergeSet set = type == 262 ? tvtest::WriteMainCacheModemSmdSet(folder)
                                                         : tvtest::WriteMsm7x27aSmdSet(folder);
        ASSERT_EQ(set.paths.size(), 3u);
        // The set lists its paths in the order of the dialog rows, while this array keeps cache
        // before modem, so the last two change places.
        paths = {set.paths[0], set.paths[2], set.paths[1]};  // rows: main, modem, cache
        Dialog(true);
        // Builds its own context instead of calling Run, because the fixture sets are computed
        // with a fill byte of 0xFF and Run would pass kFill.
        ImageCommandContext image{buf, 0, bufferEnd, &run, 0xFF};
        MergeContext ctx{image, "", host.hwnd()};
        ASSERT_TRUE(type == 262 ? MergeMainCacheModemSmd(ctx, reported) : MergeMsm7x27aSmd(ctx, reported));
        EXPECT_EQ(set.identityAt, tvtest::TableIdentityAt(type));
        ExpectImage(type, set.image);
    }
}

}  // namespace
