// The SMD image merges of the Tarvel-W control: each kind built from files
// this test writes by the kind's own header layout, the buffer compared with
// the image they must give, the stamp and sums; the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "control/buffer/merges/emmc_files.h"
#include "control/buffer/base/messages.h"
#include "tests/buffer/merge_test_support.h"
#include "tests/buffer/smd_merge_fixtures.h"
#include "tests/buffer/smd_table_merge_fixtures.h"
#include "tests/dialogs/scripted_desktop.h"
#include "tests/support/outside_tools.h"
#include "tests/tvw_control/tvw_image_fixture.h"

namespace {

using namespace tvtest::merges;
using tvtest::RawPart;
using tvtest::TableFile;
using tvtest::TablePart;
using Texts = std::vector<std::string>;

constexpr const char* kDeviceName = tvwtest::kImageDeviceName;
constexpr uint8_t kDefault = tvwtest::kImageDefault;
constexpr char kEarlier = tvwtest::kImageEarlier;
// The type word that marks a CSC partition in a 3072-byte header; those entries are found by this
// mark and not by a name.
constexpr uint32_t kMark = 0x1F1F1F1F;

enum class Kind { Unified268, Unified272, Wp8, Fac, Wp7, Msm271 };

void Put32(Bytes& b, size_t at, uint32_t v) { tvtest::SmdPut32(b, at, v); }

// ---- The two-file headers: 2048 bytes (268, 272) and 3072 bytes (277, 280) ----

struct WEntry {
    // The slot in the header's table. Slots may be left out, and their 64 bytes then stay zero.
    size_t index = 0;
    std::string name;  // 2048-byte headers
    uint32_t start = 0, length = 0;
    bool marked = false;  // 3072-byte headers: type 0x1F1F1F1F
    // Drives both the spare words of the entry and its data, so two entries with different seeds
    // can be told apart in the merged image.
    uint32_t seed = 1;
};
struct WFile {
    std::string tag;  // 3072-byte headers, at 4
    std::string model = "SM-W999";
    // first + second is the length of the merged image. The 3072-byte header holds all 64 bits of
    // first, the 2048-byte header only the low 32.
    uint64_t first = 0;
    uint32_t second = 0;
    uint32_t copyAt = 0;  // 2048: the word at 52
    // The merged header takes these two words from the CSC file, so the sets give the two files
    // different values.
    uint32_t wordA = 0, wordB = 0;
    std::vector<WEntry> entries;
    size_t fileSize = 0;
    uint32_t seed = 1;
};

// Entries are 64 bytes apart in both layouts. Entry 3 of a 2048-byte header lies at 516 + 192 =
// 708, entry 2 of a 3072-byte header at 532 + 128 = 660.
size_t EntryAt(bool big, size_t k) { return (big ? 532 : 516) + 64 * k; }

Bytes WFileBytes(const WFile& f, bool big) {
    const size_t header = big ? 3072 : 2048;
    // Bytes outside the partitions are random too, so a copy that starts too early or runs too far
    // changes the comparison. The file is never shorter than its header, even when fileSize is 0.
    Bytes b = Random(std::max(f.fileSize, header), f.seed);
    b.replace(0, header, Bytes(header, '\0'));
    b.replace(20, 16, Field(f.model, 16));
    if (big) {
        b.replace(4, 16, Field(f.tag, 16));
        Put32(b, 36, static_cast<uint32_t>(f.first));
        Put32(b, 40, static_cast<uint32_t>(f.first >> 32));
        Put32(b, 52, f.second);
        Put32(b, 72, f.wordA);
        Put32(b, 76, f.wordB);
    } else {
        Put32(b, 44, static_cast<uint32_t>(f.first));
        Put32(b, 48, f.second);
        Put32(b, 52, f.copyAt);
        Put32(b, 68, f.wordA);
        Put32(b, 72, f.wordB);
    }
    for (const WEntry& e : f.entries) {
        const size_t at = EntryAt(big, e.index);
        // The random words fill the fields this test has no name for; a merge that copies too few
        // or too many of an entry's bytes then differs from the expected image.
        const Bytes words = Random(64, e.seed * 31 + 7);
        if (big) {
            b.replace(at, 48, words.substr(0, 48));
            Put32(b, at + 8, e.start);
            Put32(b, at + 12, e.length);
            // An unmarked entry gets a small type that differs by seed and, for the seeds used
            // here, cannot equal the mark.
            Put32(b, at + 16, e.marked ? kMark : 0x00000083u + e.seed);
        } else {
            b.replace(at, 64, words);
            b.replace(at, 16, Field(e.name, 16));
            Put32(b, at + 24, e.start);
            Put32(b, at + 28, e.length);
        }
        // An entry may claim more than the file holds, which the refusals need. A start beyond the
        // end writes nothing, and data running past the end are cut so that the file keeps its
        // length: start 0x1400 with length 0x800 in a file of 0x1800 writes only 0x400 bytes.
        if (e.start < b.size()) {
            const Bytes data = Random(e.length, e.seed * 977 + 13);
            b.replace(e.start, std::min<size_t>(data.size(), b.size() - e.start), data.substr(0, b.size() - e.start));
        }
    }
    return b;
}

// The two slot numbers are given apart from the entries, because ExpectedImage looks the
// partitions up by slot and needs both to be present.
struct WSet {
    Kind kind;
    WFile main, csc;
    size_t cscEntry = 0, mainEntry = 0;  // the CSC partition in each file
};
bool Big(Kind k) { return k == Kind::Wp8 || k == Kind::Fac; }

// The image the merge must build, its identity not yet stamped.
Bytes ExpectedImage(const WSet& s, uint8_t fill) {
    const bool big = Big(s.kind);
    const size_t header = big ? 3072 : 2048;
    const uint64_t size = s.main.first + s.main.second;
    Bytes image(size, static_cast<char>(fill));
    const Bytes main = WFileBytes(s.main, big), csc = WFileBytes(s.csc, big);
    // A main file shorter than the image leaves the fill byte behind it; in UnifiedSet that is
    // 0x3000 up to 0x4000. A longer file would be cut at the image's size.
    image.replace(0, std::min<size_t>(main.size(), size), main.substr(0, size));
    // The header is changed in a copy and laid over the image at the end, so the partition data
    // are placed independently of it.
    Bytes h = main.substr(0, header);
    const size_t from = EntryAt(big, s.cscEntry), to = EntryAt(big, s.mainEntry);
    if (big) {
        // The entry takes everything from the CSC file but the four bytes at +8: that is the
        // start, which must go on naming the place in the main image, while length and type become
        // those of the CSC file.
        h.replace(to, 8, csc.substr(from, 8));
        h.replace(to + 12, 36, csc.substr(from + 12, 36));
        h.replace(72, 8, csc.substr(72, 8));
    } else {
        // In this layout the name and the start, up to +27, stay the main file's; the length at
        // +28 and what follows come from the CSC file.
        h.replace(to + 28, 36, csc.substr(from + 28, 36));
        h.replace(68, 8, csc.substr(68, 8));
    }
    const WEntry* src = nullptr;
    const WEntry* dst = nullptr;
    for (const WEntry& e : s.csc.entries)
        if (e.index == s.cscEntry) src = &e;
    for (const WEntry& e : s.main.entries)
        if (e.index == s.mainEntry) dst = &e;
    // The data go to the main entry's start for the length of the CSC entry. Where the donor is
    // shorter, the rest of the place keeps the main file's bytes: in UnifiedSet 0x300 bytes are
    // replaced at 0x1C00 and the main data go on from 0x1F00.
    image.replace(dst->start, src->length, csc.substr(src->start, src->length));
    // Changed before the header is laid into the image, and only for this kind.
    if (s.kind == Kind::Unified272) h.replace(12, 3, "AND");
    image.replace(0, header, h);
    // The second copy is the finished header, CSC fields included, but without the identity, which
    // is stamped into the first copy alone. At 0x3800 its 0x800 bytes end exactly at the image's
    // end, 0x4000.
    if (s.kind == Kind::Unified268) image.replace(s.main.copyAt, header, h);
    return image;
}

// 268 or 272: a 16 KiB image; the CSC partition at entry 3 of both files,
// shorter than its place; the main file ends before the image does.
WSet UnifiedSet(Kind kind) {
    WSet s{kind, {}, {}, 3, 3};
    s.main.first = 0x3000;
    s.main.second = 0x1000;
    s.main.copyAt = 0x3800;
    s.main.wordA = 0x11111111;
    s.main.wordB = 0x22222222;
    s.main.entries = {{0, "BOOT", 0x800, 0x400, false, 11},
                      {1, "SYSTEM", 0xC00, 0x1000, false, 12},
                      {3, "CSC", 0x1C00, 0x800, false, 13},
                      {5, "USERDATA", 0x2400, 0x800, false, 14}};
    s.main.fileSize = 0x3000;
    s.main.seed = 1;
    s.csc.wordA = 0x33333333;
    s.csc.wordB = 0x44444444;
    // The CSC partition has another start and a shorter length than in the main file, so using the
    // wrong file's start or length gives a different image.
    s.csc.entries = {{1, "SYSTEM", 0x800, 0x100, false, 21}, {3, "CSC", 0x900, 0x300, false, 22}};
    s.csc.fileSize = 0x1000;
    s.csc.seed = 2;
    return s;
}

// 277 or 280: the first marked CSC entry (2) as long as its place; a later
// marked entry is passed over.
WSet Wp8Set(Kind kind) {
    // The two kinds share one layout and differ here only in the family part of their tags.
    const std::string family = kind == Kind::Fac ? "FAC" : "WP8";
    WSet s{kind, {}, {}, 2, 2};
    s.main.tag = family + "_EMMC_MainOS";
    s.main.first = 0x3000;
    s.main.second = 0x1000;
    s.main.wordA = 0x55555555;
    s.main.wordB = 0x66666666;
    s.main.entries = {{0, "", 0xC00, 0x800, false, 31},
                      {1, "", 0x1400, 0x1000, false, 32},
                      {2, "", 0x2400, 0x800, false, 33},
                      {3, "", 0x2C00, 0x1000, false, 34}};
    s.main.fileSize = 0x4000;
    s.main.seed = 3;
    s.csc.tag = family + "_EMMC_CSC";
    s.csc.wordA = 0x77777777;
    s.csc.wordB = 0x88888888;
    // Slot 0 is unmarked and slot 4 is marked but shorter and with other data, so taking either in
    // place of slot 2 would show.
    s.csc.entries = {{0, "", 0xC00, 0x100, false, 41}, {2, "", 0xD00, 0x800, true, 42}, {4, "", 0x1500, 0x100, true, 43}};
    s.csc.fileSize = 0x1800;
    s.csc.seed = 4;
    return s;
}

// The identity a finished image carries.
Bytes Stamp(const Sums& s) { return Field(kDeviceName, 20) + s.checksum + '\0' + s.crc + '\0'; }

class TvwSmdMergeTest : public tvwtest::TvwImageTest {
protected:
    BOOL Run(Kind kind) {
        // A value no merge gives back, so a test can tell a path that was emptied or set from one
        // left alone.
        path = "unchanged";
        switch (kind) {
            case Kind::Unified268: return ctrl->MergeUnifiedCscSmd(path);
            case Kind::Unified272: return ctrl->MergeUnifiedCscSmd2(path);
            case Kind::Wp8: return ctrl->MergeWp8Smd(path);
            case Kind::Fac: return ctrl->MergeFacSmd(path);
            case Kind::Wp7: return ctrl->MergeWp7Smd(path);
            case Kind::Msm271: return ctrl->MergeMsm7x27aSmd(path);
        }
        return FALSE;
    }
    // A finished image: the buffer is `image` with the identity at
    // `identityAt` and the sums of the whole buffer, its first `skip` bytes
    // counted as erased.
    void ExpectImage(Bytes image, uint64_t skip, uint64_t identityAt) {
        // The sums are taken before the stamp is laid in. They still hold for the stamped buffer
        // because the identity lies in the skipped part: 480 + 30 = 510 is below 512, and 2530 +
        // 30 = 2560 is below 3072.
        const Sums sums = Expected(image, skip, image.size() - 1);
        image.replace(identityAt, 30, Stamp(sums));
        EXPECT_EQ(ctrl->Buffer().BufferSize(), image.size());
        EXPECT_EQ(Options().BufferEnd, image.size() - 1);
        // Compared as a truth value, so a mismatch is reported without printing the whole image.
        EXPECT_TRUE(BufferBytes() == image);
        EXPECT_EQ(Hex4(ctrl->HostChecksum), sums.checksum);
        EXPECT_EQ(Hex4(ctrl->HostCRC), sums.crc);
    }

    std::vector<std::string> LogLines() {
        std::vector<std::string> out;
        const std::string folder = env.moduleDir() + "/Log";
        if (!std::filesystem::exists(folder)) return out;
        for (const auto& file : std::filesystem::directory_iterator(folder)) {
            // Cuts each line behind its first tab; a line without a tab is kept whole, since npos
            // + 1 is 0. The folder's files come in no fixed order, so callers should count lines
            // and not rely on their sequence.
            std::ifstream in(file.path());
            for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find('\t') + 1));
        }
        return out;
    }

};

// The pack number selects the device for a kind; the tests also print it to name the failing case.
uint32_t PackOf(Kind k) {
    switch (k) {
        case Kind::Unified268: return 268;
        case Kind::Unified272: return 272;
        case Kind::Wp8: return 277;
        case Kind::Fac: return 280;
        case Kind::Wp7: return 274;
        case Kind::Msm271: return 271;
    }
    return 0;
}

// ---- 268, 272, 277, 280 ------------------------------------------------------------

TEST_F(TvwSmdMergeTest, TwoFileMergesFollowTheirOwnHeaderLayout) {
    // The CSC file's CSC partition is its entry 3, the main image's "CSC" is
    // entry 1: the data go to the main image's entry 3, whatever its name.
    WSet moved = UnifiedSet(Kind::Unified268);
    moved.main.entries = {{0, "BOOT", 0x800, 0x400, false, 11},
                          {1, "CSC", 0xC00, 0x800, false, 12},
                          {3, "DATA", 0x1C00, 0x800, false, 13}};
    moved.mainEntry = 3;
    const WSet cases[] = {UnifiedSet(Kind::Unified268), UnifiedSet(Kind::Unified272), Wp8Set(Kind::Wp8),
                          Wp8Set(Kind::Fac), moved};
    for (const WSet& c : cases) {
        SCOPED_TRACE(PackOf(c.kind));
        // The merged images are 0x4000 = 16384 bytes long, so the merge has to enlarge this
        // buffer.
        Device(PackOf(c.kind), 8192);  // smaller than the image
        const bool big = Big(c.kind);
        AnswerTwo(std::pair{Written("main.smd", WFileBytes(c.main, big)), Written("csc.smd", WFileBytes(c.csc, big))});
        ASSERT_TRUE(Run(c.kind));
        EXPECT_EQ(path, "");
        ExpectImage(ExpectedImage(c, kDefault), 512, 480);
        EXPECT_EQ(Requests(), kBuilt);
    }
}

TEST_F(TvwSmdMergeTest, TwoFileRefusalsLeaveTheBufferAsItWas) {
    WSet lastModelByte = UnifiedSet(Kind::Unified268);
    // Both names fill all 16 bytes of the field and differ in the sixteenth, so a comparison that
    // stops one byte early would take them as equal.
    lastModelByte.csc.model = "SM-W999xxxxxxxxY";
    lastModelByte.main.model = "SM-W999xxxxxxxxZ";
    WSet tagAtZero = Wp8Set(Kind::Wp8);
    WSet noCsc = UnifiedSet(Kind::Unified272);
    // The name begins with the right letters, so a comparison of the first three alone would
    // accept it.
    noCsc.csc.entries[1].name = "CSC2";
    WSet unmarked = Wp8Set(Kind::Fac);
    // Positions 1 and 2 of the list are slots 2 and 4; both marks must go, or the later one would
    // be found instead.
    unmarked.csc.entries[1].marked = unmarked.csc.entries[2].marked = false;
    WSet wrongCscTag = Wp8Set(Kind::Wp8);
    wrongCscTag.csc.tag = "FAC_EMMC_CSC";
    WSet longer = UnifiedSet(Kind::Unified268);
    longer.csc.entries[1].length = 0x900;  // its place holds 0x800
    // The file grows along with the partition: 0x900 + 0x900 = 0x1200 lies inside 0x2000, so the
    // place in the main image is the one thing that does not fit.
    longer.csc.fileSize = 0x2000;
    WSet wraps = UnifiedSet(Kind::Unified268);
    // 0xFFFFFF00 + 0x200 is 0x100 in 32 bits, which would seem to lie inside the file; the range
    // has to be checked in wider numbers.
    wraps.csc.entries[1].start = 0xFFFFFF00;  // start + length wraps in 32 bits
    wraps.csc.entries[1].length = 0x200;
    WSet beyondFile = Wp8Set(Kind::Fac);
    // 0x1400 + 0x800 = 0x1C00 passes the end of the file, while the length still equals the place
    // in the main image, so only the range check can refuse it.
    beyondFile.csc.entries[1].start = 0x1400;  // the file ends at 0x1800
    WSet hugeImage = Wp8Set(Kind::Wp8);
    // The sum wraps to 0x100 even in 64 bits, so the addition itself has to be checked and not
    // just its result.
    hugeImage.main.first = 0xFFFFFFFFFFFFFF00ull;
    hugeImage.main.second = 0x200;
    struct Case {
        const char* name;
        WSet set;
        std::optional<Bytes> mainBytes;  // in place of the set's main file
        Texts messages;
        bool cancel = false;
    } cases[] = {
        {"cancel", UnifiedSet(Kind::Unified268), std::nullopt, {}, true},
        {"model names differ in the last byte", lastModelByte, std::nullopt, {Warning("Different Model Name.")}},
        {"WP8 tag at 0, not 4", tagAtZero,
         [&] {
             Bytes b = WFileBytes(tagAtZero.main, true);
             // The old place is blanked before the tag is written at 0. The two ranges overlap
             // from 4 to 15, and the other order would wipe most of the moved tag.
             b.replace(4, 16, Bytes(16, '\0'));
             b.replace(0, 16, Field(tagAtZero.main.tag, 16));
             return b;
         }(),
         {Warning("Not Main SMD File.")}},
        {"CSC tag", wrongCscTag, std::nullopt, {Warning("Not CSC SMD File.")}},
        {"no entry named CSC", noCsc, std::nullopt, {Warning("Not Find CSC Partition.")}},
        {"no marked entry", unmarked, std::nullopt, {Warning("Not Find CSC Partition.")}},
        {"CSC longer than its place", longer, std::nullopt,
         {Warning("The CSC partition does not fit its place in the main SMD image.")}},
        {"CSC range wraps in 32 bits", wraps, std::nullopt, {Warning("CSC SMD File Load Failed.")}},
        {"CSC range beyond its file", beyondFile, std::nullopt, {Warning("CSC SMD File Load Failed.")}},
        {"image length beyond 64 bits", hugeImage, std::nullopt,
         {Warning("The image size in the main SMD header is out of range.")}},
        {"main header cut", UnifiedSet(Kind::Unified268), Bytes(2000, 'x'), {Warning("Unified SMD File Read Failed.")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with a fresh buffer of a size no merge here would give, so a changed
        // length shows as well as changed bytes.
        Device(PackOf(c.set.kind), 65536);
        const bool big = Big(c.set.kind);
        const std::string mainPath = Written("main.smd", c.mainBytes ? *c.mainBytes : WFileBytes(c.set.main, big));
        const std::string cscPath = Written("csc.smd", WFileBytes(c.set.csc, big));
        AnswerTwo(c.cancel ? std::nullopt : std::optional(std::pair{mainPath, cscPath}));
        EXPECT_FALSE(Run(c.set.kind));
        // The full list is compared, so a refusal sends its one warning and no progress message; a
        // cancel sends nothing.
        EXPECT_EQ(Requests(), c.messages);
        ExpectUntouched(65536);
    }
}

// ---- 274 -----------------------------------------------------------------------------

TEST_F(TvwSmdMergeTest, Wp7MergeReplacesMarkedPartitionsByName) {
    const tvtest::SmdMergeSpec spec = tvtest::Wp7Spec();
    Device(274, 8192);
    const std::vector<std::string> paths = tvtest::WriteSmdMergeFiles(spec, env.Path("wp7"));
    // The second and third files are answered in the opposite order to the one in which they were
    // written.
    AnswerThree(Three{paths[0], paths[2], paths[1]});
    ASSERT_TRUE(Run(Kind::Wp7));
    EXPECT_EQ(path, "");
    EXPECT_EQ(modemLabel, "Modem SMD Image (Except for some models)");
    // This merge gives its own number here, while the 271 merge below gives 0.
    EXPECT_EQ(mergeType, 274);
    ExpectImage(tvtest::ExpectedSmdImage(spec, kDefault), 512, 480);
    EXPECT_EQ(Requests(), kBuilt);
}

TEST_F(TvwSmdMergeTest, Wp7DonorLongerThanItsPartitionIsRefused) {
    struct Case {
        const char* name;
        bool modem;
        std::string text;
    } cases[] = {
        {"modem", true, "The modem partition does not fit its place in the main SMD image."},
        {"CSC", false, "The CSC partition does not fit its place in the main SMD image."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tvtest::SmdMergeSpec spec = tvtest::Wp7Spec();
        // Main entry 1 (MODEM) holds 0x800, entry 3 (CSC) 0x800: one byte more.
        spec.modem.fileSize = 0x2000;  // the file holds every donor whole
        // Each case lengthens just one donor and leaves the other as the spec has it, so the
        // warning has to name the right partition.
        if (c.modem)
            spec.modem.entries[0].length = 0x801;
        else
            spec.csc.entries[1].length = 0x801;
        Device(274, 65536);
        const std::vector<std::string> paths = tvtest::WriteSmdMergeFiles(spec, env.Path(c.name));
        AnswerThree(Three{paths[0], paths[2], paths[1]});
        EXPECT_FALSE(Run(Kind::Wp7));
        EXPECT_EQ(Requests(), Texts{Warning(c.text)});
        ExpectUntouched(65536);
    }
}

// ---- 271 -----------------------------------------------------------------------------

TEST_F(TvwSmdMergeTest, Msm7x27aMergeExpandsSparsePartitions) {
    Device(271, 8192);
    const tvtest::SmdTableMergeSet set = tvtest::WriteMsm7x27aSmdSet(env.Path("msm"));
    AnswerThree(Three{set.paths[0], set.paths[2], set.paths[1]});
    ASSERT_TRUE(Run(Kind::Msm271));
    // Unlike the other merges with a success test here, this one gives back the path of the main
    // file.
    EXPECT_EQ(path, set.paths[0]);
    EXPECT_EQ(modemLabel, "Modem SMD Image (Except for some models)");
    EXPECT_EQ(mergeType, 0);
    ExpectImage(set.image, 3072, set.identityAt);
    // The extra parentheses keep the commas inside the braces from being read as further macro
    // arguments.
    EXPECT_EQ(Requests(), (Texts{kFileLoad, kChecksumStarted, kCRCStarted}));
}

// A partition made sparse by img2simg is expanded to what simg2img makes of
// it; a file name that fills its 12 bytes is logged as those 12 bytes alone.
TEST_F(TvwSmdMergeTest, Msm7x27aSparsePartitionMatchesSimg2img) {
    const std::string img2simg = tvtest::Tool("img2simg"), simg2img = tvtest::Tool("simg2img");
    if (img2simg.empty() || simg2img.empty()) GTEST_SKIP() << "img2simg or simg2img not installed";
    // Sixteen blocks of 4096 bytes: blocks 4 to 9 are zero, 10 and 11 hold one repeated byte, the
    // rest is random. The even runs can be stored as fill chunks and the random blocks only as raw
    // data, so the expansion meets more than one chunk type.
    Bytes raw = Random(16 * 4096, 21);
    raw.replace(4 * 4096, 6 * 4096, Bytes(6 * 4096, '\0'));
    raw.replace(10 * 4096, 2 * 4096, Bytes(2 * 4096, '\xA5'));
    const std::string rawPath = Written("system.raw", raw), simgPath = env.Path("system.simg"),
                      backPath = env.Path("system.back");
    ASSERT_TRUE(tvtest::Shell(tvtest::Quote(img2simg) + " " + tvtest::Quote(rawPath) + " " + tvtest::Quote(simgPath)));
    ASSERT_TRUE(tvtest::Shell(tvtest::Quote(simg2img) + " " + tvtest::Quote(simgPath) + " " + tvtest::Quote(backPath)));
    const Bytes oracle = tvtest::ReadFile(backPath);
    // The round trip has to give back the source, or the tools' output could not serve as the
    // measure for the merge.
    ASSERT_TRUE(oracle == raw);
    TablePart system{"system", tvtest::ReadFile(simgPath), tvtest::SparseImageSpec{}, std::nullopt, std::nullopt,
                     std::nullopt};
    // Fills the description of the sparse file from its bytes. It has to run before the table
    // below copies the part, since the expected image is built from that copy.
    ASSERT_TRUE(tvtest::ParseSparse(system.data, *system.sparse));
    const TableFile main{"MSM7X27A_PDA", {RawPart("boot", 1000, 22), system}};

    Device(271, 8192);
    Bytes mainBytes = tvtest::SmdTableFileBytes(271, main);
    // The entry begins at 16 and its name at +20, so the letters take bytes 36 to 47.
    mainBytes.replace(16 + 20, 12, "ABCDEFGHIJKL");  // entry 0's name, no NUL before the FileSize word
    const std::string mainPath = Written("main.smd", mainBytes);
    // Empty paths stand for files that were not chosen; the merge then works on the main file
    // alone.
    AnswerThree(Three{mainPath, "", ""});
    ASSERT_TRUE(Run(Kind::Msm271));
    Bytes image = tvtest::ExpectedSmdTableImage(271, main, nullptr, nullptr, kDefault);
    // The expected image is built with the usual name, so the same twelve letters are put into its
    // table: the merge carries the name over.
    image.replace(16 + 20, 12, "ABCDEFGHIJKL");
    ExpectImage(image, 3072, 2530);
    // The second partition follows the 1000 bytes of the first directly, with no rounding up to a
    // boundary, and takes its expanded length of 65536 bytes.
    EXPECT_TRUE(BufferBytes().substr(3072 + 1000, oracle.size()) == oracle);
    const std::vector<std::string> log = LogLines();
    // The whole line is compared, so a name read on into the next word would not match. The
    // leading tab is the line's second; LogLines has removed the first.
    EXPECT_EQ(std::count(log.begin(), log.end(), "\tFile : ABCDEFGHIJKL"), 2);  // the file's and the merged table
}

TEST_F(TvwSmdMergeTest, Msm7x27aRefusals) {
    std::vector<TablePart> many;
    // 28 partitions are the most the table takes; the one in the cache file makes 29, so the limit
    // applies to the sum over the files.
    for (int k = 0; k < 28; ++k) many.push_back(RawPart("p" + std::to_string(k), 64, 40 + k));
    const TableFile main28{"MSM7X27A_PDA", many};
    const TableFile main{"MSM7X27A_PDA", {RawPart("boot", 300, 1)}};
    const TableFile cache{"MSM7X27A_CSC", {RawPart("cache", 64, 2)}};
    TablePart pastEnd = RawPart("boot", 300, 3);
    // Only the size in the header is false, the data stay 300 bytes long. With 2560 added, for
    // example, the sum would come to 0x900 in 32 bits and look harmless.
    pastEnd.size = 0xFFFFFF00;  // start + size wraps in 32 bits
    const TableFile mainPastEnd{"MSM7X27A_PDA", {pastEnd}};
    // A partition of 4 GiB - 1 held by a file with a hole: the next one would
    // start past what the table's 32-bit starts hold.
    TableFile mainPast4G{"MSM7X27A_PDA", {RawPart("big", 16, 4), RawPart("next", 16, 5)}};
    mainPast4G.parts[0].size = 0xFFFFFFFFu;
    struct Case {
        const char* name;
        TableFile main;
        std::optional<TableFile> cache;
        std::string text;
        uint64_t holeTo = 0;  // the main file made this long
    } cases[] = {
        {"29 partitions in all", main28, cache, "MAX(28) Partition Error."},
        {"cache tag", main, TableFile{"MSM7X27A_MODEM", cache.parts}, "The selected file is not Cache SMD image file."},
        {"partition past the file's end", mainPastEnd, std::nullopt,
         "The Main SMD image file is shorter than the partitions its header lists."},
        {"partitions past 4 GiB", mainPast4G, std::nullopt, "The merged image is too large for its partition table.",
         2560 + 0x100000000ull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Device(271, 65536);
        const std::string mainPath = Written("main.smd", tvtest::SmdTableFileBytes(271, c.main));
        // Lengthened after writing, so the first partition's claimed 0xFFFFFFFF bytes lie inside
        // the file and the merge gets as far as the check of the table's starts.
        if (c.holeTo) std::filesystem::resize_file(mainPath, c.holeTo);
        AnswerThree(Three{mainPath, c.cache ? Written("cache.smd", tvtest::SmdTableFileBytes(271, *c.cache)) : "", ""});
        EXPECT_FALSE(Run(Kind::Msm271));
        // The warning is the only message, so these refusals come before the merge reports any
        // loading.
        EXPECT_EQ(Requests(), Texts{Warning(c.text)});
        ExpectUntouched(65536);
    }
}

}  // namespace
