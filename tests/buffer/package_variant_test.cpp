// The image-package behaviours a model switches on through the buffer's
// variant: the fixed-table PIT listing, the sparse expanders' header and run
// lines, the ustar check of the PIT, MD5 and TAR merges, the USTAR merge's
// detailed header line, and what the merges hand the Binary Merge dialog.
#include "control/buffer/files/package_variant.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "control/buffer/formats/binary_files.h"
#include "control/buffer/images/emmc_containers.h"
#include "control/buffer/merges/pit_merges.h"
#include "control/buffer/packages/pit_table.h"
#include "control/buffer/images/sparse_image.h"
#include "control/buffer/packages/tar_package.h"
#include "control/buffer/merges/binary_merge.h"
#include "control/dialogs/logic/md5_edit.h"
#include "tests/buffer/merge_test_support.h"
#include "tests/buffer/sparse_writer.h"
#include "tests/dialogs/md5_pit_fixtures.h"
#include "tests/support/test_env.h"

using namespace tvbuf;
using namespace tvtest::merges;

namespace {

// Runs the PIT listing, the sparse expanders and the three package merges under different
// variants, and compares what each run lists, logs, asks of the operator and leaves in the buffer.
// The listing tests choose between two reader functions and need no buffer. The expansion and
// merge fixtures put the variant into the buffer's model first, since the code under test takes
// its switches from there. Inputs are built in memory, written below the test's own folder and
// read back by path. Every table runs its cases in one fixture, so state left by a case has to be
// reset before the next.
constexpr PackageVariant kPlain{};
// Designated initialisers must follow the order in which the struct declares its members, so
// reordering PackageVariant stops this from compiling. A flag added later stays at its default
// here until it is listed.
constexpr PackageVariant kEvery{.fixedPitTable = true, .sparseHeaderLog = true, .ustarCheck = true,
                                .tarHeaderDetail = true, .sparseRunLog = true};

// ---- The PIT listing of the MD5 edit grid ------------------------------------------------

// A PIT file of `entries` entries (identifier, name) whose head counts `count`.
Bytes PitFile(uint32_t count, const std::vector<std::pair<uint32_t, std::string>>& entries) {
    // A head of 28 bytes and 132 bytes per entry, all zero to begin with. The magic number at
    // offset 0 stays zero, so neither listing function may come to depend on it while these tests
    // stand.
    Bytes bytes(28 + 132 * entries.size(), '\0');
    // The count is written as given and not derived from `entries`, so that a test can make the
    // head promise more or fewer entries than the file holds.
    tvtest::PutU32(bytes, 4, count);
    for (size_t i = 0; i < entries.size(); ++i) {
        // The identifier sits 8 bytes into the entry and the name 36 bytes in. Entry 1, for
        // example, has its identifier at 28 + 132 + 8 = 168 and its name at 196.
        tvtest::PutU32(bytes, 28 + 132 * i + 8, entries[i].first);
        // Replaces as many bytes as the name has, so the file keeps its length. The zeros behind
        // the name serve as its NUL, as long as the name is shorter than its 32-byte field.
        bytes.replace(28 + 132 * i + 36, entries[i].second.size(), entries[i].second);
    }
    return bytes;
}

// Entries "P0", "P1", ... with identifiers 1000 + i; `gpt` puts SGPT (70)
// and PGPT (71) at that index and the next.
std::vector<std::pair<uint32_t, std::string>> ManyEntries(size_t n, std::optional<size_t> gpt = std::nullopt) {
    std::vector<std::pair<uint32_t, std::string>> out;
    for (size_t i = 0; i < n; ++i) out.push_back({static_cast<uint32_t>(1000 + i), "P" + std::to_string(i)});
    // Both entries are overwritten in place, so `gpt` + 1 must be below `n`; nothing here checks
    // it.
    if (gpt) {
        out[*gpt] = {70, "SGPT"};
        out[*gpt + 1] = {71, "PGPT"};
    }
    return out;
}

// Lists a PIT file with either reader and passes the result through the grid's row logic, so a
// test sees the labels an operator would see together with the number of partitions read.
class PitListingTest : public tvtest::IsolatedTest {
protected:
    // The grid's listing of `path` over `rows` rows: the labels, the GPT mode
    // and the number of partitions read; nothing when the file was not read.
    struct Listed {
        std::vector<std::string> labels;
        bool gpt = false;
        // Counts what the reader returned, not what the grid shows: with 6 rows a file of 200
        // entries still gives 128 or 200 here.
        size_t partitions = 0;
    };
    static std::optional<Listed> List(const std::string& path, bool fixed, int rows) {
        std::vector<PitListItem> items;
        // Both readers fill the same item type, so one call site serves both. A reader that
        // returns false ends in nullopt, which keeps an unread file apart from a file that lists
        // no partition.
        if (!(fixed ? ListPitTable(path, items) : ListPitPartitions(path, items))) return std::nullopt;
        const md5_edit::Listing listing = md5_edit::ListRows(items, rows);
        return Listed{listing.labels, listing.gptMode, items.size()};
    }
};

// The grid opens with these three rows whatever the PIT holds, so partition number i appears in
// row i + 3.
const std::vector<std::string> kFixedRows = {"Partition Info. - MBR", "Partition Info. - GPT", "PIT(*.pit)"};

// Builds the expected labels: the fixed rows, the given partitions, then filler up to `rows`. The
// resize also cuts, so with 6 rows at most three partitions survive and a fourth would silently
// vanish from the expectation.
std::vector<std::string> Rows(std::vector<std::string> partitionRows, size_t rows) {
    std::vector<std::string> out = kFixedRows;
    out.insert(out.end(), partitionRows.begin(), partitionRows.end());
    out.resize(rows, "Partition[NO ID]");
    return out;
}

// Each file is read by both functions. The fixed table takes the count from the head, caps it at
// 128 and reads what the file lacks as zero, so a count of 3 over one entry lists two blank
// partitions. The plain listing returns just the entries present. A full 32-bit count matters: 256
// has a zero low byte and still gives 128 entries. Identifiers print as signed numbers, so
// 0x80000001 becomes -2147483647.
TEST_F(PitListingTest, FixedTableListsWholeValuesAndNeverReadsPastIt) {
    // Six rows leave three for partitions, enough to show real, zero and absent entries side by
    // side.
    constexpr int kRows = 6;
    const struct Case {
        const char* what;
        Bytes file;
        // The fixed table's listing, then the plain one.
        std::vector<std::string> fixedLabels;
        size_t fixedCount;
        // GPT mode needs both GPT entries among those read. At index 126 the pair takes 126 and
        // 127 and fits the table of 128; at 127 the second falls on 128 and the mode stays off,
        // while the plain listing, which reads all 200, switches it on.
        bool fixedGpt;
        std::vector<std::string> plainLabels;
        size_t plainCount;
        bool plainGpt;
    } cases[] = {
        {"count 0", PitFile(0, {{5, "BOOT"}}), Rows({}, kRows), 0, false, Rows({}, kRows), 0, false},
        {"identifier 256 and above 255", PitFile(2, {{256, "BIG"}, {0x80000001u, "NEG"}}),
         Rows({"Partition[256] - BIG", "Partition[-2147483647] - NEG"}, kRows), 2, false,
         Rows({"Partition[256] - BIG", "Partition[-2147483647] - NEG"}, kRows), 2, false},
        {"count 3, one entry in the file: the missing ones read as zero", PitFile(3, {{9, "ONLY"}}),
         Rows({"Partition[9] - ONLY", "Partition[0] - ", "Partition[0] - "}, kRows), 3, false,
         Rows({"Partition[9] - ONLY"}, kRows), 1, false},
        {"file of 6 bytes: the count's missing bytes read as zero", Bytes("\0\0\0\0\x02\0", 6),
         Rows({"Partition[0] - ", "Partition[0] - "}, kRows), 2, false, Rows({}, kRows), 0, false},
        {"count 200 over 200 entries: the table's 128 only", PitFile(200, ManyEntries(200, 150)),
         Rows({"Partition[1000] - P0", "Partition[1001] - P1", "Partition[1002] - P2"}, kRows), 128, false,
         Rows({"Partition[1000] - P0", "Partition[1001] - P1", "Partition[1002] - P2"}, kRows), 200, true},
        {"both GPT entries inside the table", PitFile(200, ManyEntries(200, 126)),
         Rows({"Partition[1000] - P0", "Partition[1001] - P1", "Partition[1002] - P2"}, kRows), 128, true,
         Rows({"Partition[1000] - P0", "Partition[1001] - P1", "Partition[1002] - P2"}, kRows), 200, true},
        {"the second GPT entry just past the table", PitFile(200, ManyEntries(200, 127)),
         Rows({"Partition[1000] - P0", "Partition[1001] - P1", "Partition[1002] - P2"}, kRows), 128, false,
         Rows({"Partition[1000] - P0", "Partition[1001] - P1", "Partition[1002] - P2"}, kRows), 200, true},
        {"count 256 is no count of 0", PitFile(256, {{1, "A"}, {2, "B"}}),
         Rows({"Partition[1] - A", "Partition[2] - B", "Partition[0] - "}, kRows), 128, false,
         Rows({"Partition[1] - A", "Partition[2] - B"}, kRows), 2, false},
        {"count all ones over two entries", PitFile(0xFFFFFFFFu, {{1, "A"}, {2, "B"}}),
         Rows({"Partition[1] - A", "Partition[2] - B", "Partition[0] - "}, kRows), 128, false,
         Rows({"Partition[1] - A", "Partition[2] - B"}, kRows), 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The same path is used by every case, so each write has to replace the file of the case
        // before it.
        const std::string path = env.Path("device.pit");
        tvtest::WriteFile(path, c.file);
        const std::optional<Listed> fixed = List(path, true, kRows);
        // An assertion and not an expectation, because the next lines dereference the optional.
        ASSERT_TRUE(fixed);
        EXPECT_EQ(fixed->labels, c.fixedLabels);
        EXPECT_EQ(fixed->partitions, c.fixedCount);
        EXPECT_EQ(fixed->gpt, c.fixedGpt);
        const std::optional<Listed> plain = List(path, false, kRows);
        ASSERT_TRUE(plain);
        EXPECT_EQ(plain->labels, c.plainLabels);
        EXPECT_EQ(plain->partitions, c.plainCount);
        EXPECT_EQ(plain->gpt, c.plainGpt);
    }
}

// Covers the table's last slot, the grid's last row, a name that fills its field, and files that
// cannot be read.
TEST_F(PitListingTest, EntriesFillTheRowsUpToTheTableAndUnreadableFilesListNothing) {
    const std::string path = env.Path("device.pit");
    tvtest::WriteFile(path, PitFile(128, ManyEntries(130)));
    std::vector<PitListItem> items;
    ASSERT_TRUE(ListPitTable(path, items));
    ASSERT_EQ(items.size(), 128u);
    // Index 127 is the last slot of the table. The file holds 130 entries and its head counts 128,
    // so identifiers 1128 and 1129 must not appear.
    EXPECT_EQ(items[127].id, 1127);
    EXPECT_EQ(items[127].name, "P127");
    const std::optional<Listed> listed = List(path, true, md5_edit::kMaxRows);
    ASSERT_TRUE(listed);
    // The three fixed rows and partitions 0 to 124 make 128 rows, so the last three partitions are
    // read but have no row to show them.
    EXPECT_EQ(listed->labels.back(), "Partition[1124] - P124");

    // A 32-byte name without its NUL stays within its field.
    Bytes named = PitFile(1, {{3, std::string(32, 'N')}});
    // The name field runs from byte 36 to byte 67 of the entry, so this text begins directly
    // behind it. A reader that looks for a NUL without a limit of 32 would return the Ns followed
    // by "FILE".
    named.replace(28 + 68, 4, "FILE");
    tvtest::WriteFile(path, named);
    ASSERT_TRUE(ListPitTable(path, items));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].name, std::string(32, 'N'));

    for (const std::string& bad : {env.Path("missing.pit"), env.Path("")}) {
        // A stale item goes in first, so that a reader which fails without clearing its output is
        // caught.
        items = {{1, "stale"}};
        EXPECT_FALSE(ListPitTable(bad, items)) << bad;
        EXPECT_TRUE(items.empty());
    }
}

// ---- The sparse expanders' lines ----------------------------------------------------------

// Raw 1 block, don't care 2, raw 1, don't care 3, fill 1: three runs, at
// sectors 0, 24 and 56, of 4,096 bytes each.
tvtest::SparseImageSpec ThreeRuns(bool longForm) {
    tvtest::SparseImageSpec s;
    s.longForm = longForm;
    // A block of 4,096 bytes is 8 sectors of 512. The second run therefore starts at (1 + 2) * 8 =
    // 24 and the third at (1 + 2 + 1 + 3) * 8 = 56; the skipped blocks move the start without
    // adding data.
    s.chunks = {tvtest::RawChunk(1, 4096, 1), tvtest::DontCareChunk(2), tvtest::RawChunk(1, 4096, 2),
                tvtest::DontCareChunk(3), tvtest::FillChunk(1, 0x5A5A5A5A)};
    return s;
}

// Names the entry point that Expand calls. File and Load take images with 28-byte file headers in
// these tests, File32 those with 32-byte headers.
enum class Expander { File, File32, Load, PartHeader };

// Expands one image into the start of a 64 KiB buffer under a chosen variant, and leaves the log
// holding that expansion's lines alone.
class SparseLinesTest : public MergeBufferTest {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(Make(64 * 1024)); }

    // The image behind 0x200 bytes of other data; the lines the expansion
    // logged and its result.
    BOOL Expand(Expander way, const Bytes& image, const PackageVariant& variant, ExtPartEntry& entry) {
        // The model has to be set before the expansion, which takes its logging switches from the
        // buffer. The log is cleared next, so that the expected lines can be compared whole.
        buf.SetModel({.package = variant});
        ClearLog();
        // The image starts 0x200 bytes into the file, so an expander that ignored its file offset
        // would read the filler and fail. The offsets in the header lines start at 0x200 for the
        // same reason.
        const std::string path = Written("image.bin", Bytes(0x200, 'x') + image);
        entry = {};
        // The PartHeader way fills this local header and not `entry`, so for that way the caller's
        // entry stays zero.
        ExtPartHeader header{};
        switch (way) {
            case Expander::File: return ExpandSparseFile(buf, path, 0x200, 0, 0, entry);
            case Expander::File32: return ExpandSparseFile32(buf, path, 0x200, 0, 0, entry);
            case Expander::Load: return LoadSparseFile(buf, path, 0x200, 0, 0, entry);
            case Expander::PartHeader: return ExpandSparseToPartHeader(buf, path, 0x200, 0, 0, header);
        }
        return FALSE;
    }
};

// The logged range includes its last byte: 0x200 + 28 - 1 = 0x21B. The five chunks are the three
// runs and the two gaps.
const Lines kHeader28 = {"//// File[File Header] : 0x200 ~ 0x21B", "////// File Header[Block Size] : 0x1000",
                         "////// File Header[Total Chunks] : 0x5"};
// With a 32-byte header the range ends at 0x200 + 32 - 1 = 0x21F; the fields read the same.
const Lines kHeader32 = {"//// File[File Header] : 0x200 ~ 0x21F", "////// File Header[Block Size] : 0x1000",
                         "////// File Header[Total Chunks] : 0x5"};
// Start counts sectors and nSize counts bytes. The starts 0x18 and 0x38 are the sectors 24 and 56
// of ThreeRuns, and each run is one block of 0x1000 bytes.
const Lines kRuns = {"//// pEXT4Head[0] Start : 0x0",  "//// pEXT4Head[0] nSize: 0x1000",
                     "//// pEXT4Head[1] Start : 0x18", "//// pEXT4Head[1] nSize: 0x1000",
                     "//// pEXT4Head[2] Start : 0x38", "//// pEXT4Head[2] nSize: 0x1000"};

Lines Join(std::initializer_list<Lines> parts) {
    Lines out;
    for (const Lines& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The whole log is compared, so an extra line fails as surely as a lost one. The two flags work
// separately, and the 32-byte expander prints no run lines even with both on. The failing cases
// fix the order: the range line comes before the read, and the fields come before the header is
// judged.
TEST_F(SparseLinesTest, HeaderAndRunLinesOnlyWhereTheVariantAsks) {
    tvtest::SparseImageSpec blocks1k = ThreeRuns(false);
    blocks1k.blockSize = 1024;
    // The chunk is rebuilt to match the smaller block size, so that the image is consistent in
    // itself and the block size is what gets it refused.
    blocks1k.chunks = {tvtest::RawChunk(1, 1024, 3)};
    const struct Case {
        const char* what;
        Expander way;
        Bytes image;
        PackageVariant variant;
        BOOL result;
        Lines log;
    } cases[] = {
        {"28-byte headers", Expander::File, tvtest::BuildSparse(ThreeRuns(false)), kEvery, TRUE,
         Join({kHeader28, kRuns})},
        {"32-byte headers: no run lines", Expander::File32, tvtest::BuildSparse(ThreeRuns(true)), kEvery, TRUE,
         kHeader32},
        {"through LoadSparseFile", Expander::Load, tvtest::BuildSparse(ThreeRuns(false)), kEvery, TRUE,
         Join({kHeader28, kRuns})},
        {"header lines without run lines", Expander::File, tvtest::BuildSparse(ThreeRuns(false)),
         PackageVariant{.sparseHeaderLog = true}, TRUE, kHeader28},
        {"run lines without header lines", Expander::File, tvtest::BuildSparse(ThreeRuns(false)),
         PackageVariant{.sparseRunLog = true}, TRUE, kRuns},
        {"plain 28-byte", Expander::File, tvtest::BuildSparse(ThreeRuns(false)), kPlain, TRUE, {}},
        {"plain 32-byte", Expander::File32, tvtest::BuildSparse(ThreeRuns(true)), kPlain, TRUE, {}},
        {"the header cannot be read: the range line first", Expander::File, Bytes(20, '\0'), kEvery, FALSE,
         {"//// File[File Header] : 0x200 ~ 0x21B", "//// File Header Read Error!"}},
        {"a refused header: its fields logged before the test", Expander::File, tvtest::BuildSparse(blocks1k),
         kEvery, FALSE,
         {"//// File[File Header] : 0x200 ~ 0x21B", "////// File Header[Block Size] : 0x400",
          "////// File Header[Total Chunks] : 0x1", "//// File Header Error!"}},
        {"a refused header, plain", Expander::File, tvtest::BuildSparse(blocks1k), kPlain, FALSE,
         {"//// File Header Error!"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExtPartEntry entry{};
        EXPECT_EQ(Expand(c.way, c.image, c.variant, entry), c.result);
        EXPECT_EQ(LogLines(), c.log);
    }
}

// Logging must have no side effects: the same image expanded with and without the flags has to
// give the same buffer bytes and the same entry.
TEST_F(SparseLinesTest, TheLinesChangeNothingElse) {
    const Bytes image = tvtest::BuildSparse(ThreeRuns(false));
    ExtPartEntry plain{}, every{};
    ASSERT_TRUE(Expand(Expander::File, image, kPlain, plain));
    // Three runs of 4,096 bytes are 12,288 bytes of data. The map behind them needs 4 + 3 * 8 = 28
    // bytes and is padded to 512.
    const Bytes plainBytes = Contents(0, 12288 + 512);
    // Overwrites the first result. Without this the second comparison would pass even if the
    // second expansion wrote nothing.
    ASSERT_TRUE(buf.FillData(0, buf.BufferSize(), 0xC3));
    ASSERT_TRUE(Expand(Expander::File, image, kEvery, every));
    EXPECT_EQ(Contents(0, 12288 + 512), plainBytes);
    EXPECT_EQ(std::memcmp(&plain, &every, sizeof plain), 0);
    EXPECT_EQ(every.DataBytes, 12288u);
    EXPECT_EQ(every.MapBytes, 512u);

    // The other expanders log as they always do, with no run lines.
    ExtPartEntry unused{};
    ASSERT_TRUE(Expand(Expander::PartHeader, image, kEvery, unused));
    const Lines withVariant = LogLines();
    ASSERT_TRUE(Expand(Expander::PartHeader, image, kPlain, unused));
    EXPECT_EQ(LogLines(), withVariant);
    EXPECT_EQ(std::count_if(withVariant.begin(), withVariant.end(),
                            [](const std::string& l) { return l.find("pEXT4Head") != std::string::npos; }),
              0);
}

// ---- The merges -----------------------------------------------------------------------

const std::string kNotUstar = Warning("This TAR file is not a USTAR format.");
constexpr const char* kDevice = "KLMAG4FEAB-B002";

enum class Type { T273, T279, T290 };

// A TAR file of raw members; `ustar` false writes the old format (no magic,
// checksum kept valid).
Bytes Tar(const std::vector<std::pair<std::string, Bytes>>& members, bool ustar = true) {
    // Each member is a header block and its data, padded with zeros to a multiple of 512. For
    // 1,000 bytes that is 1,512 rounded up to 1,536, which puts the next header at 0x600.
    Bytes out;
    for (const auto& [name, data] : members) {
        uint8_t h[kTarBlock];
        EXPECT_TRUE(MakeUstarHeader(name, data.size(), h));
        if (!ustar) {
            // Eight bytes cover the magic and the version behind it. The checksum sums over them
            // too, so it has to be set again afterwards, or the member would count as damaged
            // instead of old.
            std::memset(h + kTarMagicOffset, 0, 8);
            SetTarChecksum(h);
        }
        out += Bytes(reinterpret_cast<char*>(h), sizeof h) + data;
        out.resize((out.size() + 511) / 512 * 512, '\0');
    }
    // Two zero blocks close the archive.
    return out + Bytes(1024, '\0');
}

// Runs a whole merge with a scripted Binary Merge dialog. The PIT and the MD5 package are written
// once and shared by all cases; the TAR rows are replaced by Packages, which must run before Run.
class VariantMergeTest : public MergeBufferTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(MakeBefore());
        pit = env.Path("pkg/device.pit");
        tvtest::WritePit(pit, {{1, "BOOTLOADER"}});
        md5 = env.Path("pkg/md5.img");
        tvtest::WriteRawPackage(md5, tvtest::Md5TableWithEop(4), 4096);
        // The common TAR block outlives a single test and a merge may write to it, so it is
        // cleared before and after each test to keep one test's device name out of another.
        TheCommonTarBlock().Clear();
    }
    void TearDown() override {
        MergeBufferTest::TearDown();
        TheCommonTarBlock().Clear();
    }

    // Binary rows from the TAR files' bytes.
    void Packages(const std::vector<Bytes>& files) {
        binaries.clear();
        for (size_t i = 0; i < files.size(); ++i)
            binaries.push_back(Written("pkg/BIN" + std::to_string(i + 1) + ".tar", files[i]));
    }

    // The merge of `type` under `variant`; the form the dialog showed is
    // seen by `seen`.
    BOOL Run(Type type, const PackageVariant& variant, const std::string& errorCaption = {},
             const std::function<void(const binary_merge::MergeFiles&)>& seen = {}) {
        UseDevice(MergeDevice(kDevice, type == Type::T273 ? 273 : type == Type::T279 ? 279 : 290, int64_t{1} << 30));
        buf.SetModel({.package = variant});
        binary_merge::PathList paths{};
        paths[binary_merge::kPitRow] = pit;
        paths[binary_merge::kMd5Row] = md5;
        for (size_t i = 0; i < binaries.size(); ++i) paths[2 + i] = binaries[i];
        // The dialog's answer has to be in place before the merge starts, because the merge opens
        // the dialog itself. `seen` is called before the paths are filled in, so it gets the form
        // exactly as the merge handed it over.
        AnswerDialog<binary_merge::MergeFiles>(binary_merge::kDialogName, [paths, seen](binary_merge::MergeFiles& f) {
            if (seen) seen(f);
            f.Paths = paths;
            return true;
        });
        ImageCommandContext image{buf, 0, bufferEnd, &run, 0xEE};
        MergeContext ctx{image, "Select Equipment : Tarvel N \r\n", host.hwnd(), errorCaption};
        std::string reported;
        switch (type) {
            case Type::T273: return MergePitMd5(ctx, reported);
            case Type::T279: return MergePitMd5Sparse32(ctx, reported);
            case Type::T290: return MergeUstar(ctx, reported);
        }
        return FALSE;
    }
    std::string ReportPath() { return env.Path("pkg/Merge.txt"); }

    std::string pit, md5;
    std::vector<std::string> binaries;
};

// The check acts on the first member it meets without the magic, in whichever file that is, and
// refuses the merge before anything has been written, logged or reported. The plain variant
// accepts the same files.
TEST_F(VariantMergeTest, OldFormatTarStopsThePitMd5MergesAtItsFirstMember) {
    const Bytes ustar = Tar({{"boot.img", Random(1000, 1)}});
    const Bytes old = Tar({{"system.img", Random(700, 2)}, {"cache.img", Random(300, 3)}}, false);
    Bytes oldBadSum = old;
    // Changes a byte of the name and leaves the stored checksum, which is now 32 too high. The
    // answer must still be the ustar warning.
    oldBadSum[0] = 'S';  // the check comes before the header's checksum is tested
    // An all-zero block ends a package, so the old-format members behind it are not looked at. The
    // second file then supplies the image that lets the merge succeed.
    const Bytes zeroFirst = Bytes(1024, '\0') + old;
    const struct Case {
        const char* what;
        Type type;
        std::vector<Bytes> files;
        PackageVariant variant;
        bool built;
    } cases[] = {
        {"273, old format", Type::T273, {old}, kEvery, false},
        {"279, old format", Type::T279, {old}, kEvery, false},
        {"273, old format in the second file", Type::T273, {ustar, old}, kEvery, false},
        {"273, old format with a bad checksum", Type::T273, {oldBadSum}, kEvery, false},
        {"273, all-zero first block ends the file", Type::T273, {zeroFirst, ustar}, kEvery, true},
        {"273, ustar members", Type::T273, {ustar}, kEvery, true},
        {"273 plain takes the old format", Type::T273, {old}, kPlain, true},
        {"279 plain takes the old format", Type::T279, {ustar, old}, kPlain, true},
        {"only the ustar check on", Type::T279, {old}, PackageVariant{.ustarCheck = true}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A case that builds replaces the buffer, so each case starts from a fresh one; otherwise
        // ExpectUntouched would compare against the last merge's image.
        ASSERT_NO_FATAL_FAILURE(MakeBefore());
        // A report left by a built case would make a refused one look as if it had written its
        // own.
        std::filesystem::remove(ReportPath());
        ClearLog();
        Packages(c.files);
        host.clear();
        EXPECT_EQ(Run(c.type, c.variant), c.built ? TRUE : FALSE);
        if (c.built) {
            EXPECT_EQ(Requests(), kBuilt);
            EXPECT_TRUE(std::filesystem::exists(ReportPath()));
            continue;
        }
        EXPECT_EQ(Requests(), Lines{kNotUstar});
        ExpectUntouched();
        EXPECT_TRUE(LoadProgress().empty());
        EXPECT_FALSE(std::filesystem::exists(ReportPath()));
        EXPECT_TRUE(LogLines().empty());
    }
}

// The detail is a tab, the member's name and its size in hex, and just the 290 merge adds it. Here
// 1,000 bytes print as 0x3E8. The control character in the second name has to come out as the text
// \x01.
TEST_F(VariantMergeTest, UstarMergeNamesEachMemberAndItsSizeInTheHeaderLine) {
    const Bytes tar = Tar({{"boot.img", Random(1000, 1)}, {"a\x01name", Random(0x2345, 2)}});
    const struct Case {
        const char* what;
        Type type;
        PackageVariant variant;
        Lines lines;
    } cases[] = {
        {"290 with the detail", Type::T290, kEvery,
         {"// File[TAR Header] : 0x0\t// boot.img\t0x3E8", "// File[TAR Header] : 0x600\t// a\\x01name\t0x2345"}},
        {"290 plain", Type::T290, kPlain, {"// File[TAR Header] : 0x0", "// File[TAR Header] : 0x600"}},
        {"273 keeps the short line", Type::T273, kEvery,
         {"// File[TAR Header] : 0x0", "// File[TAR Header] : 0x600"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(MakeBefore());
        ClearLog();
        Packages({tar});
        ASSERT_TRUE(Run(c.type, c.variant));
        Lines got;
        for (const std::string& l : LogLines())
            if (l.rfind("// File[TAR Header]", 0) == 0) got.push_back(l);
        EXPECT_EQ(got, c.lines);
        // The buffer offset is the same in all cases: 0x200 for the first block, 0x2000 for the
        // PIT and 0x400000 for the MD5 window add up to 0x402200.
        EXPECT_TRUE(Logged("// Buffer[TAR Header] : 0x402200"));
    }
}

// The caption given in the context reaches the form unchanged, while an empty one is replaced by a
// default. The variant is copied along for all three merges.
TEST_F(VariantMergeTest, TheDialogGetsTheModelsCaptionAndVariant) {
    Packages({Tar({{"boot.img", Random(1000, 1)}})});
    const struct Case {
        PackageVariant variant;
        std::string caption;
        std::string shown;
    } cases[] = {
        {kEvery, "Tarvel-N Error", "Tarvel-N Error"},
        {kPlain, "", "Tarvel-K Error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.caption);
        for (Type type : {Type::T273, Type::T279, Type::T290}) {
            ASSERT_NO_FATAL_FAILURE(MakeBefore());
            std::optional<std::pair<std::string, PackageVariant>> seen;
            ASSERT_TRUE(Run(type, c.variant, c.caption, [&](const binary_merge::MergeFiles& f) {
                // Copies the two values out, as the test looks at them after the dialog and its
                // form are done.
                seen.emplace(f.ErrorCaption, f.Variant);
            }));
            ASSERT_TRUE(seen);
            EXPECT_EQ(seen->first, c.shown);
            EXPECT_TRUE(seen->second == c.variant);
        }
    }
}

}  // namespace
