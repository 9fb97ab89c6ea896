// The PIT, MD5 and TAR merges of types 273, 279 and 290: layouts, sums,
// identity, report, refusals before the buffer changes, and stops.
#include "control/buffer/merges/pit_merges.h"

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
#include <random>
#include <string>
#include <vector>

#include "control/buffer/formats/binary_files.h"
#include "control/buffer/images/emmc_containers.h"
#include "control/buffer/files/load_checks.h"
#include "control/buffer/packages/md5_table.h"
#include "control/buffer/packages/tar_package.h"
#include "control/buffer/merges/binary_merge.h"
#include "control/buffer/base/messages.h"
#include "control/core/tvk_library.h"
#include "platform/desktop.h"
#include "tests/buffer/merge_test_support.h"
#include "tests/buffer/sparse_writer.h"
#include "tests/dialogs/md5_pit_fixtures.h"
#include "tests/support/recording_host.h"
#include "tests/support/test_env.h"

using namespace tvbuf;
using namespace tvtest::merges;

namespace {

// Runs the merges of types 273, 279 and 290 from a scripted dialog to the finished buffer, and
// checks every byte, message, log line and report against an image the test builds on its own.
// Small helpers make the packages and, from the same description, the bytes they must leave
// behind, so input and expectation cannot drift apart. A test selects the type, writes its
// packages and calls Run, which arms the dialog just before the merge opens it. The later tests
// refuse, stop or disturb a merge and check what is left of the buffer, its sums and its report.
constexpr const char* kDevice = "KLMAG4FEAB-B002";
// Where the first TAR header lands: the first 0x200 bytes, the PIT area of 0x2000 and the MD5
// window of 0x400000 lie in front of it.
constexpr uint64_t kFirst = 0x402200;

const std::string kSameName = Request(1, "The name has the same partition.");
const std::string kNotUstar = Request(1, "This TAR file is not a USTAR format.");
const std::string kNoImage = Request(1, "The TAR files hold no partition image.");
const std::string kTooManySparse = Request(1, "The TAR files hold more than 16 sparse images.");
// The operator's line of a merge refused without a box.
std::string Told(const std::string& text) { return Request(MK_LOG, "File Merge : " + text); }

enum class Type { T273, T279, T290 };

// Four bytes, lowest first, whatever the machine's own order: 0x1000 becomes 00 10 00 00.
Bytes U32(uint32_t v) {
    Bytes b(4, '\0');
    for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
    return b;
}
// Overwrites in place. `at` must lie within the image, and bytes that ran past its end would make
// it longer, so a wrong offset shows up as a wrong size.
void Put(Bytes& image, uint64_t at, const Bytes& bytes) { image.replace(at, bytes.size(), bytes); }

// ---- Packages ------------------------------------------------------------------------

// A sparse image with the extents its map must list.
struct Sparse {
    tvtest::SparseImageSpec spec;
    // Written by hand beside the chunks and not computed from them, so the map is checked against
    // an independent value. Whoever changes the chunks has to change these too.
    std::vector<std::pair<uint32_t, uint32_t>> extents;  // start sector, bytes
};
// Raw 2 blocks, don't care 3, fill 1: 12,288 data bytes, map {0, 8192} {40, 4096}.
Sparse SparseA(bool longForm, uint32_t seed = 1) {
    Sparse s;
    s.spec.longForm = longForm;
    s.spec.chunks = {tvtest::RawChunk(2, 4096, seed), tvtest::DontCareChunk(3), tvtest::FillChunk(1, 0x11223344)};
    // The second run starts behind 2 + 3 blocks of 8 sectors, at sector 40. The three skipped
    // blocks add nothing to the data, which stays at 8,192 + 4,096 = 12,288 bytes.
    s.extents = {{0, 8192}, {40, 4096}};
    return s;
}
// One raw block: 4,096 data bytes, map {0, 4096}.
Sparse SparseB(bool longForm, uint32_t seed = 2) {
    Sparse s;
    s.spec.longForm = longForm;
    s.spec.chunks = {tvtest::RawChunk(1, 4096, seed)};
    s.extents = {{0, 4096}};
    return s;
}

// One member of a package, kept in the form it has in the file. For a sparse image the description
// stays attached, because the buffer holds its expanded form, which `data` does not show.
struct Entry {
    std::string name;
    Bytes data;                   // the entry's bytes in the package
    std::optional<Sparse> sparse;  // when the data is a sparse image
};
Entry Raw(const std::string& name, size_t n, uint32_t seed = 7) { return {name, Random(n, seed), std::nullopt}; }
Entry SparseEntry(const std::string& name, const Sparse& s) { return {name, tvtest::BuildSparse(s.spec), s}; }

using Package = std::vector<Entry>;

// The header block MakeUstarHeader writes, optionally without the magic
// (checksum kept valid).
Bytes Header(const std::string& name, uint64_t size, bool ustar = true) {
    uint8_t h[kTarBlock];
    EXPECT_TRUE(MakeUstarHeader(name, size, h));
    if (!ustar) {
        // Clears the magic and the version behind it. The checksum covers these bytes, so it is
        // set again; a stale one would get the entry refused as broken before its format mattered.
        std::memset(h + kTarMagicOffset, 0, 8);
        SetTarChecksum(h);
    }
    return Bytes(reinterpret_cast<char*>(h), sizeof h);
}
// An empty package becomes two zero blocks and nothing else, which the refusal tests use as a TAR
// without entries.
Bytes TarBytes(const Package& entries, bool ustar = true) {
    Bytes out;
    for (const Entry& e : entries) {
        out += Header(e.name, e.data.size(), ustar) + e.data;
        out.resize((out.size() + 511) / 512 * 512, '\0');
    }
    return out + Bytes(1024, '\0');
}

// What the buffer holds of an entry: a raw entry's data, or a sparse
// entry's raw and fill chunks back to back.
Bytes PlacedData(const Entry& e) {
    // Don't-care chunks add nothing, so the runs lie back to back and the extent map alone
    // remembers the gaps. A fill chunk repeats its four bytes 1,024 times per block, which assumes
    // blocks of 4,096 bytes.
    if (!e.sparse) return e.data;
    Bytes out;
    for (const auto& c : e.sparse->spec.chunks) {
        if (c.type == 0xCAC1) out += c.data;
        if (c.type == 0xCAC2)
            for (uint32_t i = 0; i < c.blocks * 4096 / 4; ++i) out += c.data.substr(0, 4);
    }
    return out;
}
// The extent map: count, records, zeros to the next 512-byte boundary of
// data plus map.
Bytes ExtentMap(const Sparse& s, uint64_t dataBytes) {
    // SparseA gives 4 + 2 * 8 = 20 bytes of map. Its 12,288 data bytes already end on a boundary,
    // so the map grows to 512.
    Bytes map = U32(static_cast<uint32_t>(s.extents.size()));
    for (const auto& [start, bytes] : s.extents) map += U32(start) + U32(bytes);
    // When data and map already end on a boundary, this adds a whole block of 512 zeros and not
    // none.
    map.resize(map.size() + 512 - (dataBytes + map.size()) % 512, '\0');
    return map;
}

// Sums the way the units count them from offset 0.
Sums Expected(const Bytes& image) { return tvtest::merges::Expected(image, 0, image.size() - 1); }

// ---- The fixture ----------------------------------------------------------------

class PitMergesTest : public MergeBufferTest {
protected:
    // Fixture for all merges: a filled buffer, a device of type 273, valid PIT and MD5 files and
    // an empty common TAR block. Tests of another type call Select again.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(MakeBefore());
        Select(273);
        Files();
        TheCommonTarBlock().Clear();
    }
    // The PIT file, the MD5 package and the dialog's answers as at the start.
    void Files() {
        dialogOk = true;
        // A zero table stands for a dialog in which the operator changed nothing; the merge then
        // takes the table from the package file.
        editedTable = {};
        pit = env.Path("pkg/device.pit");
        tvtest::WritePit(pit, {{1, "BOOTLOADER"}, {2, "SYSTEM"}});
        md5 = env.Path("pkg/md5.img");
        tvtest::WriteRawPackage(md5, tvtest::Md5TableWithEop(5), 4096);
    }
    void TearDown() override {
        MergeBufferTest::TearDown();
        TheCommonTarBlock().Clear();
    }

    void Select(uint16_t algorithm) { UseDevice(MergeDevice(kDevice, algorithm, int64_t{1} << 30)); }

    // Binary rows in order; nothing: an empty row.
    void Packages(const std::vector<std::optional<Package>>& rows, bool ustar = true) {
        // Writes the rows as BIN1.tar, BIN2.tar and so on. An absent row becomes an empty path but
        // keeps its place, so the rows behind it keep their numbers.
        binaries.clear();
        for (size_t i = 0; i < rows.size(); ++i) {
            if (!rows[i]) {
                binaries.push_back("");
                continue;
            }
            const std::string path = env.Path("pkg/BIN" + std::to_string(i + 1) + ".tar");
            tvtest::WriteFile(path, TarBytes(*rows[i], ustar));
            binaries.push_back(path);
        }
    }
    // The dialog answers OK with the rows (or Cancel).
    void Dialog(bool ok = true) {
        binary_merge::PathList paths{};
        paths[binary_merge::kPitRow] = pit;
        paths[binary_merge::kMd5Row] = md5;
        for (size_t i = 0; i < binaries.size(); ++i) paths[2 + i] = binaries[i];
        AnswerMergeFiles(paths, editedTable, ok);
    }
    // One whole merge. The dialog is armed afresh each time from the current paths and table, so
    // two calls in a row need no more than changed members in between.
    BOOL Run(Type type) {
        Dialog(dialogOk);
        ImageCommandContext image{buf, 0, bufferEnd, &run, 0xEE};
        MergeContext ctx{image, "Select Equipment : Tarvel K \r\n", host.hwnd()};
        // Starts with a text the merge would not set, so that the check below shows the merge
        // cleared it, on failures as well as on success.
        reported = "unchanged";
        BOOL result = FALSE;
        switch (type) {
            case Type::T273: result = MergePitMd5(ctx, reported); break;
            case Type::T279: result = MergePitMd5Sparse32(ctx, reported); break;
            case Type::T290: result = MergeUstar(ctx, reported); break;
        }
        EXPECT_EQ(reported, "");
        return result;
    }

    std::string ReportPath() { return env.Path("pkg/Merge.txt"); }

    // The PIT area and the MD5 window as the merge must place them.
    Bytes PitArea() { return Field(tvtest::ReadFile(pit), 8192); }
    // The file's bytes brought to the fixed length of the window, 4,194,304 bytes, with zeros
    // behind a shorter file.
    Bytes Md5Window() { return Field(tvtest::ReadFile(md5), 4'194'304); }

    std::string pit, md5, reported;
    std::vector<std::string> binaries;
    Md5TableBytes editedTable{};
    bool dialogOk = true;
};

// ---- Layouts --------------------------------------------------------------------

struct Placed {
    const char* name;
    uint64_t headerAt;
};

// Every offset can be worked out by hand. An entry of 1,000 bytes takes 512 + 1,024 = 0x600, so
// the end block follows at 0x402800 and the buffer ends at 0x402A00. SparseA takes 512 + 12,288 +
// 512 = 0x3400 and puts the next header at 0x405600. The types differ on meta-data entries: 273
// reserves their room and leaves it zero, 279 places them, 290 does neither.
TEST_F(PitMergesTest, PackageSetsAreLaidOutSummedStampedAndReported) {
    const Package oneRaw = {Raw("boot.img", 1000)};
    const Package rawAndMeta = {Raw("boot.img", 1000), Raw("meta-data/fota.zip", 2000, 8)};
    const Package twoSparse = {SparseEntry("system.img", SparseA(false)), SparseEntry("cache.img", SparseB(false))};
    struct Case {
        const char* name;
        Type type;
        std::vector<std::optional<Package>> rows;
        std::vector<Placed> placed;  // in buffer order
        uint64_t endBlock;           // offset of the zero end block
        // In the 273 case with meta-data the size exceeds the end block by more than 512: the
        // unused 0xA00 bytes for the 2,000-byte entry lie at the end as zeros.
        uint64_t size;               // of the buffer
        bool ustar = true;
        const char* empty = nullptr;  // an entry without data, said so
    } cases[] = {
        {"one raw entry of 1,000 bytes", Type::T273, {oneRaw}, {{"boot.img", kFirst}}, 0x402800, 4'205'056},
        {"the same without ustar magic in 273", Type::T273, {oneRaw}, {{"boot.img", kFirst}}, 0x402800, 4'205'056,
         false},
        {"273 sizes meta-data and writes none", Type::T273, {rawAndMeta}, {{"boot.img", kFirst}}, 0x402800, 0x403400},
        {"279 places meta-data", Type::T279, {rawAndMeta}, {{"boot.img", kFirst}, {"meta-data/fota.zip", 0x402800}},
         0x403200, 0x403400},
        {"290 gives meta-data no room", Type::T290, {rawAndMeta}, {{"boot.img", kFirst}}, 0x402800, 0x402A00},
        {"290 meta-data of 10,000 bytes before a raw image", Type::T290,
         {Package{Raw("meta-data/x.bin", 10000), Raw("system.img", 4096, 9)}}, {{"system.img", kFirst}}, 0x403400,
         0x402200 + 512 + 4096 + 512},
        {"Binary 2 empty: Binary 3 is not merged", Type::T273, {oneRaw, std::nullopt, Package{Raw("late.img", 100)}},
         {{"boot.img", kFirst}}, 0x402800, 4'205'056},
        {"raw sizes round up to 512", Type::T279,
         {Package{Raw("a.img", 511, 1), Raw("b.img", 512, 2)}, Package{Raw("c.img", 513, 3)}},
         {{"a.img", kFirst}, {"b.img", 0x402600}, {"c.img", 0x402A00}}, 0x403000, 0x403200},
        {"a zero-length entry places its header", Type::T273, {Package{Raw("empty.img", 0), Raw("boot.img", 1000)}},
         {{"empty.img", kFirst}, {"boot.img", 0x402400}}, 0x402A00, 0x402C00, true, "empty.img"},
        {"273 two sparse entries", Type::T273, {twoSparse}, {{"system.img", kFirst}, {"cache.img", 0x405600}},
         0x406A00, 0x406C00},
        // The sparse test comes before the meta-data skip.
        {"273 expands a sparse meta-data entry", Type::T273,
         {Package{SparseEntry("meta-data/sys.img", SparseA(false)), Raw("boot.img", 1000)}},
         {{"meta-data/sys.img", kFirst}, {"boot.img", 0x405600}}, 0x405C00, 0x405E00},
        {"279 sparse entries with 32-byte headers in two packages", Type::T279,
         {Package{SparseEntry("system.img", SparseA(true))}, Package{SparseEntry("cache.img", SparseB(true))}},
         {{"system.img", kFirst}, {"cache.img", 0x405600}}, 0x406A00, 0x406C00},
        {"290 sparse entries of both header sizes", Type::T290,
         {Package{SparseEntry("system.img", SparseA(false)), SparseEntry("cache.img", SparseB(true))}},
         {{"system.img", kFirst}, {"cache.img", 0x405600}}, 0x406A00, 0x406C00},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Select(c.type == Type::T273 ? 273 : c.type == Type::T279 ? 279 : 290);
        Packages(c.rows, c.ustar);
        // The folder is shared by all cases, so an old report could otherwise stand in for one
        // that was not written.
        std::filesystem::remove(ReportPath());
        ASSERT_TRUE(Run(c.type));

        EXPECT_EQ(buf.BufferSize(), c.size);
        EXPECT_EQ(bufferEnd, c.size - 1);
        EXPECT_EQ(Record().ChecksumEnd, static_cast<int64_t>(c.size - 1));

        // The image the layout describes, built here piece by piece.
        Bytes image(c.size, '\0');
        Put(image, 0x200, PitArea());
        Put(image, 0x2200, Md5Window());
        Bytes extParts;
        size_t rowsUsed = 0, entries = 0;
        for (const auto& row : c.rows) {
            // The first empty row ends the list, so a package in a later row is neither counted
            // nor placed nor reported.
            if (!row) break;
            ++rowsUsed;
            // Counts every entry of the rows used, also those that get no place, because the
            // progress range is announced for all of them.
            entries += row->size();
        }
        for (const Placed& p : c.placed) {
            const Entry* e = nullptr;
            // Looks the entry up by name. Names are unique within a case, as the merges refuse a
            // repeat.
            for (size_t r = 0; r < rowsUsed; ++r)
                for (const Entry& x : *c.rows[r])
                    if (x.name == p.name) e = &x;
            ASSERT_NE(e, nullptr);
            const Bytes data = PlacedData(*e);
            // Made with the size the entry has in the package, which for a sparse image is that of
            // the packed file. The checksum therefore belongs to that size and is kept when the
            // size field changes.
            Bytes header = Header(e->name, e->data.size(), c.ustar);
            if (e->sparse) {
                // The new size in eleven octal digits; the checksum field as it was.
                ASSERT_TRUE(SetTarSize(reinterpret_cast<uint8_t*>(header.data()), data.size()));
                const Bytes map = ExtentMap(*e->sparse, data.size());
                // The map follows the data directly, without padding between them; the padding is
                // at the end of the map.
                Put(image, p.headerAt + 512 + data.size(), map);
                char tag[8];
                // Records are 16 bytes: a tag of 8, the data size and the map size. Dividing the
                // bytes so far by 16 gives the number of the next sparse entry, which goes into
                // its tag.
                ExtPartTag(static_cast<uint32_t>(extParts.size() / 16), tag);
                extParts += Bytes(tag, 8) + U32(static_cast<uint32_t>(data.size())) +
                            U32(static_cast<uint32_t>(map.size()));
            }
            Put(image, p.headerAt, header);
            Put(image, p.headerAt + 512, data);
        }
        // The records start at offset 0. Sixteen of them take 256 bytes and stay clear of the
        // identity at 480, a seventeenth sparse image being refused.
        Put(image, 0, extParts);
        // The sums are taken before the identity is put in. Swapping these two lines would make
        // the expected sums depend on their own digits.
        const Sums sums = Expected(image);
        Put(image, 480, Field(kDevice, 20) + sums.checksum + '\0' + sums.crc + '\0');
        ASSERT_NO_FATAL_FAILURE(ExpectContents(image));
        EXPECT_LE(c.endBlock + 512, c.size);
        EXPECT_EQ(Hex4(buf.BufferChecksum()), sums.checksum);
        EXPECT_EQ(Hex4(buf.BufferCRC()), sums.crc);

        Lines built = kBuilt;
        if (c.empty)
            built.insert(built.begin(), Request(MK_LOG, "File Merge : " + binaries[0] + ": the entry \"" + c.empty +
                                                            "\" holds no data: its header alone is placed, no "
                                                            "partition image."));
        EXPECT_EQ(Requests(), built);
        // The range counts all entries, the positions just those placed. In 273 with a meta-data
        // entry the range is 2 and the last position 1.
        Lines progress = {"UM_PROGRESS_RANGE " + std::to_string(entries) + " 10"};
        for (size_t m = 1; m <= c.placed.size(); ++m)
            progress.push_back("UM_PROGRESS_POS " + std::to_string(m) + " 10");
        EXPECT_EQ(LoadProgress(), progress);
        char eof[64];
        std::snprintf(eof, sizeof eof, "// Buffer[EOF] : 0x%llX", static_cast<unsigned long long>(c.endBlock));
        EXPECT_TRUE(Logged(eof)) << eof;

        // The report lists the rows that took part, each line ending CR CR LF.
        const Bytes report = tvtest::ReadFile(ReportPath());
        Bytes expected = "Select Equipment : Tarvel K \r\r\nSelect Device : " + std::string(kDevice) +
                         " \r\r\nChecksum : " + sums.checksum + "h / CRC : " + sums.crc + "h \r\r\nPIT : " + pit +
                         " \r\r\nMD5 : " + md5 + " \r\r\n";
        for (size_t r = 0; r < rowsUsed; ++r)
            expected += "TAR" + std::to_string(r + 1) + " : " + binaries[r] + " \r\r\n";
        ASSERT_GT(report.find("\r\r\n"), 0u);
        // The first line of the report is cut off and merely has to hold something; everything
        // behind it is compared exactly.
        EXPECT_EQ(report.substr(report.find("\r\r\n") + 3), expected);
        host.clear();
    }
}

// The numbers follow from the sizes. The skipped entry takes 512 + 10,240 = 0x2A00 bytes of the
// file, where the next header starts. The buffer needs 0x402200 + 0x200 + 0x1000 + 0x200 =
// 0x403600, with no room for the skipped entry.
TEST_F(PitMergesTest, Type290LogsEveryEntryAndItsSkips) {
    Select(290);
    Packages({Package{Raw("meta-data/x.bin", 10000), Raw("system.img", 4096, 9)}});
    ASSERT_TRUE(Run(Type::T290));
    const Lines log = LogLines();
    for (const char* line :
         {"#0\tmeta-data/x.bin\t0x2710", "SIZE SKIP\tmeta-data/x.bin\t0x2710", "#1\tsystem.img\t0x1000",
          "// Buffer Size : 0x403600", "// File Skip[meta-data/x.bin] : 0x2A00", "// File[PIT Data] : 0x0",
          "// Buffer[TAR Header] : 0x402200"})
        EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line;
}

// Entries a merge passes over each get a line naming them and why, and the
// merge stands with the good image: a hard link, a symbolic link, a name that
// climbs out of the package's folder; an empty entry is placed as its header
// alone, and said so. The same for the three merges.
TEST_F(PitMergesTest, EntriesPassedOverAreNamed) {
    // A header of `type` whose link names `target`.
    auto link = [](const std::string& name, char type, const std::string& target) {
        Bytes h = Header(name, 0);
        h[kTarTypeOffset] = type;
        h.replace(kTarLinkOffset, target.size(), target);
        // Has to come last, since the checksum covers the type and the link name set above it.
        SetTarChecksum(reinterpret_cast<uint8_t*>(h.data()));
        return h;
    };
    for (const Type type : {Type::T273, Type::T279, Type::T290}) {
        SCOPED_TRACE(type == Type::T273 ? "273" : type == Type::T279 ? "279" : "290");
        Select(type == Type::T273 ? 273 : type == Type::T279 ? 279 : 290);
        // The package: system.img, the two links, an empty entry, "../up.img".
        Bytes tar = Header("system.img", 4096) + Random(4096, 9) + link("link.img", '1', "system.img") +
                    link("soft.img", '2', "system.img") + Header("empty.img", 0) +
                    Header("../up.img", 512) + Random(512, 4) + Bytes(1024, '\0');
        const std::string path = env.Path("pkg/BIN1.tar");
        tvtest::WriteFile(path, tar);
        binaries = {path};
        host.clear();
        ASSERT_TRUE(Run(type));
        const std::string at = "File Merge : " + path + ": the entry ";
        Lines requests = Requests();
        // Only the first six requests matter here: the four lines about entries and the start of
        // the build. The minimum keeps a shorter list from being padded with empty lines.
        requests.resize(std::min<size_t>(requests.size(), 6));
        EXPECT_EQ(requests,
                  (Lines{Request(MK_LOG, at + "\"link.img\" was skipped: it is a hard link to \"system.img\", not a file."),
                         Request(MK_LOG, at + "\"soft.img\" was skipped: it is a symbolic link to \"system.img\", not a "
                                              "file."),
                         Request(MK_LOG, at + "\"empty.img\" holds no data: its header alone is placed, no partition "
                                              "image."),
                         Request(MK_LOG, at + "\"../up.img\" was skipped: its name leads out of the package's folder."),
                         kFillStarted, kFileLoad}));
    }
}

// ---- The MD5 window -------------------------------------------------------------------

TEST_F(PitMergesTest, Md5DataFillsItsWindowAndNeverMore) {
    const Md5TableBytes table = tvtest::Md5TableWithEop(6);
    Md5TableBytes edited = table;
    // One changed entry is enough to tell the dialog's table from the one in the file.
    SetMd5EntryInclude(edited, 3, 0);
    const Bytes tableBytes = tvtest::TableBytes(table), editedBytes = tvtest::TableBytes(edited);
    struct Case {
        const char* name;
        const char* file;
        Bytes package;
        Md5TableBytes dialogTable;
        // At most 4,168,704 bytes of MD5 data are taken. The window is 25,600 bytes longer, and
        // that rest must stay zero even when the package has more to give.
        Bytes window;  // expected at 0x2200, zeros behind it
    } cases[] = {
        {"untouched raw package of 8,192 bytes", "md5.img", tableBytes, {}, tableBytes},
        {"edited table, TAR package", "md5.tar", Bytes(512, 'H') + tableBytes + Random(5000, 4), edited,
         editedBytes + Random(5000, 4)},
        {"untouched TAR package", "MD5.TAR", Bytes(512, 'H') + tableBytes + Random(100, 5), {},
         tableBytes + Random(100, 5)},
        {"raw package longer than the MD5 data", "md5.img", Random(4'300'000, 6), {},
         Random(4'300'000, 6).substr(0, 4'168'704)},
        {"edited table, raw package of exactly the table", "md5.bin", tableBytes, edited, editedBytes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        md5 = env.Path(std::string("pkg/") + c.file);
        tvtest::WriteFile(md5, c.package);
        editedTable = c.dialogTable;
        Packages({Package{Raw("boot.img", 1000)}});
        ASSERT_TRUE(Run(Type::T273));
        const Bytes got = Contents();
        // Compared inside EXPECT_TRUE, so that a mismatch does not print two texts of four
        // megabytes.
        EXPECT_TRUE(got.substr(0x2200, 4'194'304) == Field(c.window, 4'194'304));
        // The header directly behind the window must be intact, which shows that a long package
        // did not run over into it.
        EXPECT_EQ(got.substr(kFirst, 512), Header("boot.img", 1000));
    }
}

// ---- Refusals before the buffer changes -------------------------------------------------

TEST_F(PitMergesTest, RefusalsLeaveTheBufferAsItWas) {
    Package seventeen;
    // One more than the sixteen allowed. The names differ, so the limit is reached and not the
    // check for repeated names.
    for (uint32_t i = 0; i < 17; ++i) seventeen.push_back(SparseEntry("p" + std::to_string(i), SparseB(false, i)));
    Sparse blocks1k = SparseB(false);
    blocks1k.spec.blockSize = 1024;
    // The chunk matches the smaller block size, so the block size is the one thing to refuse.
    blocks1k.spec.chunks = {tvtest::RawChunk(1, 1024, 3)};
    // A raw chunk of 2^32 - 1 blocks with no data behind it, in either form:
    // no partition, whatever the merge.
    auto endless = [](bool longForm) {
        Sparse e = SparseB(longForm);
        // 2^32 - 1 blocks of 4,096 bytes do not fit 32 bits. A size computed in that width would
        // wrap and could look as if it ended within the entry.
        e.spec.chunks = {{0xCAC1, 0xFFFFFFFFu, ""}};
        return e;
    };
    // A gap that puts the next run where no 32-bit sector number reaches.
    Sparse farRun = SparseB(false);
    // The gap of 4,294,967,280 blocks makes 34,359,738,240 sectors, about eight times what an
    // extent record's 32-bit start can hold. The gap itself needs no data, so the image stays
    // tiny.
    farRun.spec.chunks = {tvtest::DontCareChunk(0xFFFFFFF0u), tvtest::RawChunk(1, 4096, 5)};
    // The marks {bin1}, {pit} and {md5} stand for paths that are known once a case has prepared
    // its files; the loop below fills them in.
    const std::string endlessLine = "{bin1}: the entry \"s\" is refused: sparse image that cannot be expanded: chunk 0 "
                                    "(raw, 4294967295 blocks) runs past the end of the entry.";
    // A header counting 2^32 - 1 blocks over one chunk of 1; a raw chunk
    // whose total size is 0.
    auto manyBlocks = [](bool longForm) {
        Sparse s = SparseB(longForm);
        // The chunks still give one block, so the header's count and the chunks contradict each
        // other.
        s.spec.totalBlocks = 0xFFFFFFFFu;
        return s;
    };
    auto rawTotal0 = [](bool longForm) {
        Sparse s = SparseB(longForm);
        // Overrides the total size in the chunk's own header and leaves the data in place.
        s.spec.chunkTotalSizes[0] = 0;
        return s;
    };
    const std::string blocksLine = "{bin1}: the entry \"s\" is refused: sparse image that cannot be expanded: its "
                                   "chunks give 1 blocks, its header counts 4294967295.";
    // The line ends with the expected size, which each case appends: a block of 4,096 bytes and
    // the chunk header, so 4,108 with 12-byte and 4,112 with 16-byte headers.
    const std::string total0Line = "{bin1}: the entry \"s\" is refused: sparse image that cannot be expanded: chunk 0 "
                                   "(raw, 1 blocks) gives a total size of 0 bytes, where its type takes ";
    // Package 1 led by an entry of `type` (pax records, a GNU long name).
    auto ledBy = [this](char type, const std::string& name, const Bytes& data) {
        // Returns the change for the loop to run later, so the arguments are captured by value. It
        // rewrites the first package file and must run after Packages has set its path.
        return [this, type, name, data] {
            Bytes lead = Header(name, data.size());
            lead[kTarTypeOffset] = type;
            // The type was changed after the header was made, so the checksum is renewed;
            // otherwise the entry would be refused for that and not for its type.
            SetTarChecksum(reinterpret_cast<uint8_t*>(lead.data()));
            lead += data;
            lead.resize((lead.size() + 511) / 512 * 512, '\0');
            // An ordinary entry follows, the one whose name the leading entry would replace.
            tvtest::WriteFile(binaries[0], lead + TarBytes({Raw("s", 10)}));
        };
    };
    // The record in these cases, "17 path=long.img" and its newline, is valid: 17 is its whole
    // length, counting the digits, the space and the newline.
    const std::string paxLine = "{bin1}: the entry \"PaxHeaders.0/s\" is refused: it is a pax extended header whose "
                                "record \"path\" would rename the entry behind it.";
    const std::string longLine = "{bin1}: the entry \"././@LongLink\" is refused: it is a GNU long name, which would "
                                 "rename the entry behind it.";
    // A PIT whose head says another thing than a PIT, or no partition.
    auto pitMagic = [this] {
        Bytes bytes = tvtest::ReadFile(pit);
        // The four letters read as a little-endian number give 0x58544950, the value the message
        // quotes. The rest of the file stays a good PIT, so the magic alone is at fault.
        bytes.replace(0, 4, "PITX");
        tvtest::WriteFile(pit, bytes);
    };
    auto pitEmpty = [this] { tvtest::WritePit(pit, {}); };
    const std::string magicLine = "{pit}: the PIT file starts with 0x58544950, not with the PIT magic number "
                                  "0x12349876.";
    const std::string emptyLine = "{pit}: the PIT file counts no partition.";
    struct Case {
        const char* name;
        Type type;
        std::vector<std::optional<Package>> rows;
        Lines messages;
        bool ustar = true;
        // Runs after Files and Packages, so it can damage finished files or redirect a path. A new
        // path takes effect because Run reads the members afterwards.
        std::function<void()> change = {};
    } cases[] = {
        {"dialog cancelled", Type::T273, {Package{Raw("a", 10)}}, {}, true, [this] { dialogOk = false; }},
        {"name repeated across packages", Type::T273, {Package{Raw("a", 10)}, Package{Raw("a", 20)}}, {kSameName}},
        {"names differing in case pass, a repeat does not", Type::T279,
         {Package{Raw("A", 10), Raw("a", 10), Raw("A", 10)}}, {kSameName}},
        {"290 without ustar magic", Type::T290, {Package{Raw("a", 10)}}, {kNotUstar}, false},
        {"no Binary row", Type::T273, {}, {kNoImage}},
        {"Binary 1 empty", Type::T273, {std::nullopt, Package{Raw("a", 10)}}, {kNoImage}},
        {"an empty package", Type::T279, {Package{}}, {kNoImage}},
        {"273 package of meta-data only", Type::T273, {Package{Raw("meta-data/a", 10)}}, {kNoImage}},
        {"17 sparse entries", Type::T273, {seventeen}, {kTooManySparse}},
        {"sparse block size its expander refuses", Type::T273, {Package{SparseEntry("s", blocks1k)}},
         {Told("{bin1}: the entry \"s\" is refused: sparse image that cannot be expanded: its block size is 1024 "
               "bytes, not 4096.")}},
        {"273, a chunk of 2^32 - 1 blocks", Type::T273, {Package{SparseEntry("s", endless(false))}},
         {Told(endlessLine)}},
        {"279, a chunk of 2^32 - 1 blocks", Type::T279, {Package{SparseEntry("s", endless(true))}},
         {Told(endlessLine)}},
        {"290, a chunk of 2^32 - 1 blocks", Type::T290, {Package{SparseEntry("s", endless(true))}},
         {Told(endlessLine)}},
        {"273, a 32/16 image", Type::T273, {Package{SparseEntry("s", SparseB(true))}},
         {Told("{bin1}: the entry \"s\" is refused: sparse image that cannot be expanded: its file and chunk headers "
               "are 32 and 16 bytes long, this merge takes 28 and 12.")}},
        {"290, a run beyond 32-bit sectors", Type::T290, {Package{SparseEntry("s", farRun)}},
         {Told("{bin1}: the entry \"s\" is refused: sparse image that cannot be expanded: chunk 1 (raw, 1 blocks) "
               "puts a run of data where the 32 bits of an extent record do not reach.")}},
        // Every merge reads a package by the same rules.
        {"273 a TAR of zero blocks only", Type::T273, {Package{}}, {kNoImage}},
        {"290 a TAR of zero blocks only", Type::T290, {Package{}}, {kNoImage}},
        {"273 sparse blocks short of the header's count", Type::T273, {Package{SparseEntry("s", manyBlocks(false))}},
         {Told(blocksLine)}},
        {"279 sparse blocks short of the header's count", Type::T279, {Package{SparseEntry("s", manyBlocks(true))}},
         {Told(blocksLine)}},
        {"290 sparse blocks short of the header's count", Type::T290, {Package{SparseEntry("s", manyBlocks(false))}},
         {Told(blocksLine)}},
        {"273 a raw chunk of total size 0", Type::T273, {Package{SparseEntry("s", rawTotal0(false))}},
         {Told(total0Line + "4108.")}},
        {"279 a raw chunk of total size 0", Type::T279, {Package{SparseEntry("s", rawTotal0(true))}},
         {Told(total0Line + "4112.")}},
        {"290 a raw chunk of total size 0", Type::T290, {Package{SparseEntry("s", rawTotal0(true))}},
         {Told(total0Line + "4112.")}},
        {"273 a pax extended header", Type::T273, {Package{}}, {Told(paxLine)}, true,
         ledBy('x', "PaxHeaders.0/s", "17 path=long.img\n")},
        {"279 a GNU long name", Type::T279, {Package{}}, {Told(longLine)}, true,
         ledBy('L', "././@LongLink", "a-name-longer-than-the-header-holds.img")},
        {"290 a pax extended header", Type::T290, {Package{}}, {Told(paxLine)}, true,
         ledBy('x', "PaxHeaders.0/s", "17 path=long.img\n")},
        {"273 a PIT of another magic number", Type::T273, {Package{Raw("a", 10)}}, {Told(magicLine)}, true, pitMagic},
        {"279 a PIT of another magic number", Type::T279, {Package{Raw("a", 10)}}, {Told(magicLine)}, true, pitMagic},
        {"290 a PIT of another magic number", Type::T290, {Package{Raw("a", 10)}}, {Told(magicLine)}, true, pitMagic},
        {"273 a PIT of no partition", Type::T273, {Package{Raw("a", 10)}}, {Told(emptyLine)}, true, pitEmpty},
        {"279 a PIT of no partition", Type::T279, {Package{Raw("a", 10)}}, {Told(emptyLine)}, true, pitEmpty},
        {"290 a PIT of no partition", Type::T290, {Package{Raw("a", 10)}}, {Told(emptyLine)}, true, pitEmpty},
        {"PIT missing", Type::T273, {Package{Raw("a", 10)}}, {Told("{pit} cannot be read whole.")}, true,
         [this] { pit = env.Path("pkg/none.pit"); }},
        {"PIT is a folder", Type::T273, {Package{Raw("a", 10)}}, {Told("{pit} cannot be read whole.")}, true,
         [this] { pit = env.Path("pkg"); }},
        {"TAR MD5 package shorter than its header", Type::T273, {Package{Raw("a", 10)}},
         {Told("{md5} cannot be read whole.")}, true,
         [this] {
             md5 = env.Path("pkg/short.tar");
             // 300 bytes are fewer than the 512 of the header that a .tar package must have in
             // front of its data.
             tvtest::WriteFile(md5, Bytes(300, 'x'));
         }},
        {"edited table, raw package shorter than the table", Type::T273, {Package{Raw("a", 10)}},
         {Told("{md5} cannot be read whole.")}, true,
         [this] {
             tvtest::WriteFile(md5, Bytes(100, 'x'));
             // The edited table is what makes the short file matter here: a package whose table is
             // to be replaced must at least hold a whole table.
             editedTable = tvtest::Md5TableWithEop(4);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores the PIT, the MD5 package and the dialog's answer, which the case before may
        // have changed.
        Files();
        Packages(c.rows, c.ustar);
        if (c.change) c.change();
        EXPECT_FALSE(Run(c.type));
        Lines messages = c.messages;
        // Replaces one occurrence of each mark per line, which is enough for the messages above.
        // Without a binary row the mark {bin1} has no path and is not used.
        for (std::string& line : messages)
            for (const auto& [mark, path] : {std::pair<std::string, std::string>{"{pit}", pit}, {"{md5}", md5},
                                             {"{bin1}", binaries.empty() ? "" : binaries[0]}})
                if (const size_t at = line.find(mark); at != std::string::npos) line.replace(at, mark.size(), path);
        EXPECT_EQ(Requests(), messages);
        EXPECT_TRUE(LoadProgress().empty());
        // The buffer was filled once for the whole test, so a case that changed it would also fail
        // those behind it.
        ExpectUntouched();
        EXPECT_FALSE(std::filesystem::exists(ReportPath()));
        host.clear();
    }
}

// Two ways a TAR can be damaged. The log gets a short reason, and the operator gets a request that
// says more; both must name the file.
TEST_F(PitMergesTest, BrokenPackagesFailWithALogLine) {
    Bytes badSum = TarBytes({Raw("a", 10)});
    // Turns the name "a" into "b", which raises the sum of the header's bytes by one, while the
    // stored checksum stays.
    badSum[0] = 'b';
    Bytes cut = TarBytes({Raw("a", 3000)});
    // Keeps the header and 1,000 of the 3,000 bytes it announces, the two numbers the message has
    // to give.
    cut.resize(512 + 1000);
    for (const auto& [name, bytes] : {std::pair<std::string, Bytes>{"bad header checksum", badSum},
                                      {"entry data runs past the end of the file", cut}}) {
        SCOPED_TRACE(name);
        binaries = {env.Path("pkg/broken.tar")};
        tvtest::WriteFile(binaries[0], bytes);
        host.clear();
        EXPECT_FALSE(Run(Type::T273));
        ExpectUntouched();
        EXPECT_TRUE(Logged("// TAR File Error : " + binaries[0] + " (" + name + ")"));
        // The operator reads why in the window.
        const std::string told =
            bytes == cut ? ": the entry \"a\" runs past the end of the file: its size field gives 3000 bytes, the file "
                           "holds 1000 behind its header."
                         : ": bad header checksum at offset 0x0.";
        EXPECT_EQ(Requests(), Lines{Told(binaries[0] + told)});
    }
}

// ---- The common TAR block --------------------------------------------------------------

TEST_F(PitMergesTest, UstarMergeNamesTheDeviceInTheCommonTarBlock) {
    CommonTarBlock& block = TheCommonTarBlock();
    // A name in another slot shows both sides: it survives the 273 merge and must be gone after
    // the 290 merge, which rewrites the whole block.
    ASSERT_TRUE(block.SetName(3, "OTHER"));
    Packages({Package{Raw("boot.img", 100)}});
    ASSERT_TRUE(Run(Type::T273));
    EXPECT_EQ(block.Name(3), "OTHER");  // other types leave it alone

    Select(290);
    ASSERT_TRUE(Run(Type::T290));
    Bytes expected(1024, '\0');
    // The length 12 takes in the NUL behind the eleven characters. The device name follows at
    // offset 32, and all other bytes must be zero.
    Put(expected, 0, Bytes("COMMON_TAR2", 12));
    Put(expected, 32, std::string(kDevice));
    EXPECT_EQ(Bytes(reinterpret_cast<const char*>(&block), sizeof block), expected);

    // Set before the buffer is re-created: a later failure keeps it.
    block.Clear();
    Packages({Package{Raw("boot.img", 100000)}});  // a larger buffer, which cannot be had
    // Makes the reservation of file space report a full disk. The package above is larger than the
    // last one, so the merge has to reserve and cannot keep the buffer it has.
    CMemoryMapFile::SetReserveHookForTest([](int, uint64_t) { return ENOSPC; });
    EXPECT_FALSE(Run(Type::T290));
    EXPECT_EQ(block.Name(0), kDevice);
    // Removes the hook, which would otherwise fail the reservations of whatever runs next.
    CMemoryMapFile::SetReserveHookForTest({});

    // Set once the packages are sized: a PIT or MD5 file that cannot be
    // read later keeps it too.
    for (const bool pitMissing : {true, false}) {
        SCOPED_TRACE(pitMissing ? "no PIT file" : "no MD5 file");
        // Brings back both files and paths, so that exactly one of them is missing in each round.
        Files();
        block.Clear();
        (pitMissing ? pit : md5) = env.Path("pkg/missing.bin");
        Packages({Package{Raw("boot.img", 100)}});
        EXPECT_FALSE(Run(Type::T290));
        EXPECT_EQ(Bytes(reinterpret_cast<const char*>(&block), sizeof block), expected);
    }
}

// ---- Faults: stops, files that change, clipped writes, the report ------------------------

TEST_F(PitMergesTest, StopEndsTheMergeWithoutAFinishedImage) {
    struct Case {
        const char* name;
        // Picks the moment by a message the merge sends to its window. The flag is cleared while
        // that message is handled, so the stop always falls at the same step.
        std::function<bool(const tvtest::RecordedMessage&)> at;  // clear the flag on this message
    } cases[] = {
        {"after the first placed entry",
         [](const tvtest::RecordedMessage& m) { return m.msg == UM_PROGRESS_POS && m.lParam == CC_FILE_OPEN; }},
        {"while the buffer is cleared",
         [](const tvtest::RecordedMessage& m) { return m.msg == UM_MESSAGE_REQUEST && m.wParam == MK_COMMAND_STATE; }},
        {"when the checksum starts",
         [](const tvtest::RecordedMessage& m) {
             return m.msg == UM_MESSAGE_REQUEST && m.wParam == MK_COMMAND_STATE &&
                    NoticeCode(m.lParam) == CC_CHECKSUM;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A finished image first, so the stop has sums and an identity to undo.
        Packages({Package{Raw("boot.img", 1000), SparseEntry("system.img", SparseA(false))}});
        ASSERT_TRUE(Run(Type::T273));
        // Makes sure there is something to undo; a checksum of 0 here would let the checks below
        // pass for nothing.
        ASSERT_NE(buf.BufferChecksum(), 0);
        host.clear();
        // The stop of the case before left the flag cleared, and a merge started that way would
        // end at once.
        run = 1;
        EXPECT_FALSE(RunStoppedAt(c.at, [&] { return Run(Type::T273); }));
        EXPECT_TRUE(Logged(kStopped));
        // 480 is the offset of the identity in the first block, where a finished merge puts the
        // device name and the sums.
        ExpectUnfinished(480);
        // What a later open of the saved buffer makes of it.
        EXPECT_EQ(JudgeIdentity(library, 0, StoredIdentity(480), buf.BufferChecksum(), buf.BufferCRC()),
                  IdentityVerdict::DeviceDiffers);
        host.clear();
    }
}

// A merge reads each package twice, once to size the buffer and once to place the entries. If the
// file changes in between, the room no longer fits, and the merge has to fail instead of cutting
// data or leaving a gap. SparseB grows from 4,096 to 12,288 data bytes when SparseA takes its
// place, and the reverse shrinks it.
TEST_F(PitMergesTest, PackageThatChangesAfterSizingFailsAndNeverClips) {
    struct Case {
        const char* name;
        Package before, after;  // the package at sizing, and as the placing pass finds it
    } cases[] = {
        {"sparse entry grows", Package{SparseEntry("system.img", SparseB(false))},
         Package{SparseEntry("system.img", SparseA(false))}},
        {"sparse entry shrinks", Package{SparseEntry("system.img", SparseA(false))},
         Package{SparseEntry("system.img", SparseB(false))}},
        {"raw entry cut", Package{Raw("boot.img", 5000)}, Package{Raw("boot.img", 100)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Packages({c.before});
        const Bytes changed = TarBytes(c.after);
        host.OnMessage([&](const tvtest::RecordedMessage& m) -> LRESULT {
            // The progress range is announced after sizing and before placing, which makes it the
            // moment to swap the file.
            if (m.msg == UM_PROGRESS_RANGE && m.lParam == CC_FILE_OPEN) {
                // Cut to the new bytes, so the raw entry's data ends early.
                tvtest::WriteFile(binaries[0], changed);
            }
            return 0;
        });
        EXPECT_FALSE(Run(Type::T273));
        // The handler refers to locals of this loop, so it is removed before they go out of scope.
        host.OnMessage({});
        // A checksum of 0 marks the image as unfinished, and no report may vouch for it.
        EXPECT_EQ(buf.BufferChecksum(), 0);
        EXPECT_FALSE(std::filesystem::exists(ReportPath()));
        host.clear();
    }
}

TEST_F(PitMergesTest, ReportThatCannotBeWrittenIsLoggedAndTheMergeStands) {
    // A file cannot be created under a name that a folder holds, so the report fails whatever
    // rights the test runs with.
    std::filesystem::create_directories(ReportPath());  // a folder in the report's place
    Packages({Package{Raw("boot.img", 100)}});
    // The image is complete by the time the report is written, so the failure costs a log line and
    // not the merge.
    EXPECT_TRUE(Run(Type::T273));
    EXPECT_TRUE(Logged("// Create " + env.Path("pkg") + "/Merge.txt fail."));
    EXPECT_TRUE(std::filesystem::is_directory(ReportPath()));
}

// A line break in a name could forge a line of the log or the report. Both must show it as text: a
// newline as \x0A and a carriage return as \x0D.
TEST_F(PitMergesTest, NamesInLogsAndReportsAreEscaped) {
    Select(290);
    Packages({Package{Raw("evil\nname.img", 100)}});
    binaries[0] = env.Path("pkg/odd\rname.tar");
    // The package is written under its plain name and then moved, and the new path goes into the
    // dialog's row. The count of files below still sees one package.
    std::filesystem::rename(env.Path("pkg/BIN1.tar"), binaries[0]);
    ASSERT_TRUE(Run(Type::T290));
    EXPECT_TRUE(Logged("#0\tevil\\x0Aname.img\t0x64"));
    // The log numbers the rows of the dialog from 0, so the first binary is FILE 2, while the
    // report calls the same file TAR1.
    EXPECT_TRUE(Logged("FILE 2 : " + env.Path("pkg/odd\\x0Dname.tar")));
    const Bytes report = tvtest::ReadFile(ReportPath());
    EXPECT_NE(report.find("TAR1 : " + env.Path("pkg/odd\\x0Dname.tar") + " \r\r\n"), std::string::npos);
    // Only the fixed report name was created beside the packages.
    size_t files = 0;
    for ([[maybe_unused]] const auto& f : std::filesystem::directory_iterator(env.Path("pkg"))) ++files;
    // A fifth file would mean that a name from the package had been used to create something in
    // the folder.
    EXPECT_EQ(files, 4u);  // PIT, MD5, the package, Merge.txt
}

}  // namespace
