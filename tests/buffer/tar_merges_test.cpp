// The TAR merges with EXT4 expansion of types 263/264 and 266/267: layouts
// byte for byte, sums, identity, messages, refusals before the buffer
// changes, stops and archives that change under the merge.
#include "control/buffer/merges/tar_merges.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "control/buffer/files/load_checks.h"
#include "control/buffer/packages/tar_package.h"
#include "control/buffer/merges/emmc_files.h"
#include "control/buffer/base/messages.h"
#include "control/core/tvk_library.h"
#include "platform/desktop.h"
#include "tests/buffer/merge_fixtures.h"
#include "tests/buffer/merge_test_support.h"
#include "tests/buffer/tar_merge_fixtures.h"
#include "tests/support/recording_host.h"
#include "tests/support/test_env.h"

using namespace tvbuf;
using namespace tvtest::merges;
namespace tf = tvtest::tarmerge;

namespace {

using Archive = std::vector<tf::Member>;
using Rows = std::vector<std::optional<Archive>>;

// Longer than the identity's 20-byte name field.
constexpr const char* kDevice = "KLMAG4FEAB-B002-EXT4-TAR";
// Given to the merge and to the expected image alike. In the compact layout it stays visible in
// bytes 256 to 479 and 510 to 511, between and behind the descriptions and the identity; in the
// slot layout the 8,192 bytes of descriptions cover it.
constexpr uint8_t kFill = 0xEE;

enum class Type { Slots, Compact };  // 263/264, 266/267

// Raw 2 blocks, gap 3, fill 1: 12,288 data bytes.
tf::Member SparseA(const std::string& name = "system.img") {
    // The gap splits the data into two extents: 8,192 bytes at 0, and 4,096 bytes at 20,480
    // (sector 40), since 2 blocks of data and 3 of gap come first.
    return tf::SparseMember(name, {tf::RawBlocks(2, 2), tf::Gap(3), tf::FillBlocks(1, 0x11223344)});
}
// One raw block: 4,096 data bytes.
tf::Member SparseB(const std::string& name, uint32_t seed = 3) { return tf::SparseMember(name, {tf::RawBlocks(1, seed)}); }

// The index goes into both name and seed, so members differ and a swapped or repeated one shows in
// the byte comparison.
Archive SparseMany(size_t n) {
    Archive a;
    for (size_t i = 0; i < n; ++i) a.push_back(SparseB("part" + std::to_string(i) + ".img", static_cast<uint32_t>(i)));
    return a;
}
// One block of data between `gaps` don't-care chunks' worth of extents.
tf::Member Gappy(size_t gaps) {
    // Each gap closes an extent and the last fill block closes one more, so the member has gaps +
    // 1 extents. A part header keeps them from byte 12 at 8 bytes each, up to the mark at 508: 62
    // extents end exactly there (12 + 8 * 62 = 508), and 63 would need 516.
    std::vector<tf::Chunk> chunks;
    for (size_t i = 0; i < gaps; ++i) {
        chunks.push_back(tf::RawBlocks(1, static_cast<uint32_t>(i)));
        chunks.push_back(tf::Gap(1));
    }
    chunks.push_back(tf::FillBlocks(1, 7));
    return tf::SparseMember("gappy.img", chunks);
}

// Runs both merges against real TAR files on disk. A test picks a device with Select, writes the
// rows with Archives and calls Run, which answers the file dialog from `paths`; Expected then
// works the image out from the same files.
class TarMergesTest : public MergeBufferTest {
protected:
    void SetUp() override {
        // A fatal failure in the helper returns from here too, so no device is selected for a
        // buffer that was not made.
        ASSERT_NO_FATAL_FAILURE(MakeBefore());
        Select(263);
    }

    // The default of 1 GiB leaves room for the sets that should merge; a test of the size limit
    // passes a smaller figure.
    void Select(uint16_t algorithm, int64_t deviceBytes = int64_t{1} << 30) {
        UseDevice(MergeDevice(kDevice, algorithm, deviceBytes));
    }

    // TAR rows in order; nothing: an empty row.
    void Archives(const Rows& rows) {
        // Clears the rows of an earlier case, so that a shorter list leaves the rest empty.
        paths.assign(3, "");
        for (size_t i = 0; i < rows.size(); ++i) {
            // An absent row differs from an empty archive: the first leaves the path empty, the
            // second writes a TAR of 1,024 zero bytes.
            if (!rows[i]) continue;
            paths[i] = env.Path("pkg/TAR" + std::to_string(i + 1) + ".tar");
            tvtest::WriteFile(paths[i], tf::TarBytes(*rows[i]));
        }
    }
    // Runs one merge from the dialog to the result, reading `paths` and `dialogOk` as the test
    // left them. Both layouts ask through the same dialog.
    BOOL Run(Type type) {
        AnswerDialog<emmc_files::TarFiles>("CEMMCFileOpenDlg263", [this](emmc_files::TarFiles& form) {
            // Returning false stands for a cancelled dialog; the form is then left unfilled.
            if (!dialogOk) return false;
            form.TarFilePath1 = paths[0];
            form.TarFilePath2 = paths[1];
            form.TarFilePath3 = paths[2];
            return true;
        });
        ImageCommandContext image{buf, 0, bufferEnd, &run, kFill};
        MergeContext ctx{image, "", host.hwnd()};
        // A marker no path equals, so a test can tell whether the merge wrote its result.
        reported = "unchanged";
        return type == Type::Slots ? MergeTarImages(ctx, reported) : MergeTarImagesCompact(ctx, reported);
    }
    // Reads the archives again from disk, so it must be called while they are still as the merge
    // found them.
    Bytes Expected(Type type) { return tf::ExpectedTarMergeImage(type == Type::Compact, paths, kFill, kDevice); }

    // The braces hold a count, not an element: 3 does not convert to a string, so this makes three
    // empty rows.
    std::vector<std::string> paths{3};
    std::string reported;
    // Read when the dialog is answered. A case that clears it must set it again before the next
    // run.
    bool dialogOk = true;
};

// ---- Layouts ----------------------------------------------------------------------------

TEST_F(TarMergesTest, ArchiveSetsAreLaidOutByteForByte) {
    // Covers three ways a member can end: 1,000 bytes that need padding, a sparse image to expand,
    // and 512 bytes that need no padding.
    const Archive mixed = {tf::RawMember("boot.img", 1000, 1), SparseA(), tf::RawMember("param.bin", 512, 5)};
    // The hand count for 263 is 8,192 of descriptions, 1,536 for boot.img, 13,312 for the sparse
    // member (512 + 12,288 + 45, rounded up), 1,024 for param.bin and 512 at the end: 24,576. For
    // 266 the stream starts at 512 and a 512-byte extent map is added: 17,408. The sparse limits
    // follow from the layouts: 15 slots of 512 bytes end at the identity at 7,680, and 16 records
    // of 16 bytes fill 256.
    struct Case {
        const char* name;
        Type type;
        Rows rows;
        // Counts raw and sparse members alike, but just those of rows before the first empty one;
        // it gives the expected progress range.
        size_t members;
        uint64_t size = 0;  // of the buffer, when worked out by hand
    } cases[] = {
        {"263 raw, sparse and a raw member of 512 bytes", Type::Slots, {mixed}, 3, 24576},
        {"266 the same, the extent map behind the sparse member", Type::Compact, {mixed}, 3, 17408},
        {"263 archive 2 empty: archive 3 is ignored", Type::Slots, {mixed, std::nullopt, Archive{SparseB("x.img")}}, 3,
         24576},
        {"263 a sparse image without data is copied raw", Type::Slots,
         {Archive{tf::SparseMember("empty.img", {tf::Gap(4)}), SparseB("cache.img")}}, 2},
        {"266 gaps before and after the data", Type::Compact,
         {Archive{tf::SparseMember("edge.img", {tf::Gap(1), tf::RawBlocks(1, 9), tf::Gap(2)})}}, 1},
        {"263 gaps before and after the data", Type::Slots,
         {Archive{tf::SparseMember("edge.img", {tf::Gap(1), tf::RawBlocks(1, 9), tf::Gap(2)})}}, 1},
        {"263 sparse members across three archives", Type::Slots,
         {Archive{SparseB("a.img", 1)}, Archive{tf::RawMember("b.bin", 700, 2), SparseA("c.img")},
          Archive{SparseB("d.img", 4)}},
         4},
        {"266 sparse members across three archives", Type::Compact,
         {Archive{SparseB("a.img", 1)}, Archive{tf::RawMember("b.bin", 700, 2), SparseA("c.img")},
          Archive{SparseB("d.img", 4)}},
         4},
        {"263 fifteen sparse members", Type::Slots, {SparseMany(10), SparseMany(5)}, 15},
        {"266 sixteen sparse members", Type::Compact, {SparseMany(16)}, 16},
        {"263 a part header of 62 extents", Type::Slots, {Archive{Gappy(61)}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Uses the second type number of each pair. The refusals run with the first, so both
        // numbers get covered.
        Select(c.type == Type::Slots ? 264 : 267);
        Archives(c.rows);
        ASSERT_TRUE(Run(c.type));
        EXPECT_EQ(reported, paths[0]);

        const Bytes expected = Expected(c.type);
        // Checks the fixture's own arithmetic, which the comparisons below rely on. Zero means
        // that no size was worked out by hand.
        if (c.size) {
            EXPECT_EQ(expected.size(), c.size);
        }
        EXPECT_EQ(buf.BufferSize(), expected.size());
        // Ends are inclusive: an image of 24,576 bytes ends at 24,575, in the command's range and
        // in the device record alike.
        EXPECT_EQ(bufferEnd, expected.size() - 1);
        EXPECT_EQ(Record().ChecksumEnd, static_cast<int64_t>(expected.size() - 1));
        ExpectContents(expected);
        // The identity holds 20 bytes of name, four hex digits of checksum, a zero, four of CRC
        // and a zero. From 7,680 that puts the sums at 7,700 and 7,705, from 480 at 500 and 505.
        // The expected sums are taken before the identity is written, so the stamp itself is not
        // part of them.
        EXPECT_EQ(tf::SumText(buf.BufferChecksum()), expected.substr(c.type == Type::Slots ? 7700 : 500, 4));
        EXPECT_EQ(tf::SumText(buf.BufferCRC()), expected.substr(c.type == Type::Slots ? 7705 : 505, 4));

        // The stamp and a later open's comparison use the same 20 bytes.
        ImageIdentity stored{};
        // Reads the identity back as the structure, at the offset of the layout, to hand it to the
        // comparison below.
        ASSERT_TRUE(buf.ReadData(c.type == Type::Slots ? 7680 : 480, &stored, sizeof stored));
        // The device name has 24 characters, so the field holds "KLMAG4FEAB-B002-EXT4" with no
        // zero behind it. The explicit length keeps the comparison from running on into the
        // checksum.
        EXPECT_EQ(Bytes(stored.Device, 20), Bytes(kDevice, 20));
        EXPECT_EQ(JudgeIdentity(library, 0, stored, buf.BufferChecksum(), buf.BufferCRC()),
                  IdentityVerdict::Accepted);

        EXPECT_EQ(Requests(), kBuilt);
        // One range message with the member count, then one position per member from 1 up: for
        // three members a range of 3 and positions 1, 2 and 3.
        Lines progress = {"UM_PROGRESS_RANGE " + std::to_string(c.members) + " 10"};
        for (size_t m = 1; m <= c.members; ++m) progress.push_back("UM_PROGRESS_POS " + std::to_string(m) + " 10");
        EXPECT_EQ(LoadProgress(), progress);
        // The next case compares its whole message list, so nothing of this one may stay behind.
        host.clear();
    }
}

// Follows one sparse and one raw member through both layouts and checks the rewritten header and
// the offsets in the log. The raw member behind shows whether the place after the sparse one was
// worked out correctly.
TEST_F(TarMergesTest, SparseHeaderCarriesTheNewSizeAndEveryPieceIsLogged) {
    // 4,096 data bytes and a 10-character name: 4,141 bytes.
    Archives({Archive{SparseB("abcdef.img"), tf::RawMember("pad.bin", 1024, 1)}});
    for (Type type : {Type::Slots, Type::Compact}) {
        SCOPED_TRACE(type == Type::Slots ? "263" : "266");
        // Both types log the same file offsets, so lines left from the first run could satisfy the
        // search in the second.
        ClearLog();
        ASSERT_TRUE(Run(type));
        // Where the members start: behind 8,192 bytes of slots, or behind the 512-byte compact
        // head.
        const uint64_t s = type == Type::Slots ? 0x2000 : 0x200;
        Bytes header = Contents().substr(s, 512);
        // 4,141 is 10055 in octal, written as 11 digits with a zero byte behind them. The
        // package's header had 4,181, octal 10125.
        EXPECT_EQ(header.substr(124, 12), Bytes("00000010055\0", 12));
        // The checksum field keeps the value of the package's header.
        EXPECT_EQ(header.substr(148, 8), tvtest::ReadFile(paths[0]).substr(148, 8));
        // The old checksum no longer fits: the digits of 10125 add up to 9, those of 10055 to 11,
        // so the header's byte sum is 2 higher than the field says. Sizes with equal digit sums
        // would make this check fail, so take care when changing the member.
        EXPECT_FALSE(TarChecksumMatches(reinterpret_cast<const uint8_t*>(header.data())));
        // Writes offsets as the log does: upper-case digits without leading zeros, 8,192 as
        // 0x2000.
        auto hex = [](uint64_t v) {
            char t[32];
            std::snprintf(t, sizeof t, "0x%llX", static_cast<unsigned long long>(v));
            return std::string(t);
        };
        // The member's 4,181 bytes (an image of 4,136, the 45-byte line) end at 0x1255.
        Lines expected = {"FILE 0 : " + paths[0],
                          "// File[TAR Header] : 0x0",
                          "// Buffer[TAR Header] : " + hex(s),
                          "// File[EXT4 Data] : 0x200",
                          "// Buffer[EXT4 Data] : " + hex(s + 0x200),
                          "// File[MD5Sum] : 0x1228",
                          "// Buffer[MD5Sum] : " + hex(s + 0x1200),
                          "// File[PAD] : 0x1255",
                          "// Buffer[PAD] : " + hex(s + 0x122D)};
        // The header, 4,096 data bytes and the 45-byte line end at 0x122D, which rounds up to
        // 0x1400. In the file the member ends at 0x1255 and rounds up to the same 0x1400.
        uint64_t next = s + 0x1400;
        if (type == Type::Compact) {
            // The map of one extent takes 4 + 8 bytes and is padded to 512. It is built by the
            // merge, so the file offset logged for it is simply where the next header lies.
            expected.push_back("// File[EXT4 Header] : 0x1400");
            expected.push_back("// Buffer[EXT4 Header] : " + hex(next));
            // In the compact layout everything behind the map lies 512 bytes further on in the
            // buffer, while the file offsets stay.
            next += 512;
        }
        // A raw member of a multiple of 512 bytes: PAD lines at its end, nothing moved.
        for (const std::string& line :
             Lines{"// File[TAR Header] : 0x1400", "// Buffer[TAR Header] : " + hex(next),
                   "// File[NONE Data] : 0x1600", "// Buffer[NONE Data] : " + hex(next + 0x200),
                   "// File[PAD] : 0x1A00", "// Buffer[PAD] : " + hex(next + 0x600),
                   "// Buffer[EOF] : " + hex(next + 0x600)})
            expected.push_back(line);
        const Lines log = LogLines();
        auto at = log.begin();
        for (const std::string& line : expected) {
            // Searching on from the last hit demands the order of the lines but allows others
            // between them.
            at = std::find(at, log.end(), line);
            EXPECT_NE(at, log.end()) << line;
            // With the iterator at the end, each further line would be reported missing as well;
            // the first one tells enough.
            if (at == log.end()) break;
        }
        host.clear();
    }
}

// Takes the archive and the sparse image from outside tools, so the merge is not tried solely on
// input made by the fixtures' own writers.
TEST_F(TarMergesTest, RealExt4ImagesPackedByGnuTar) {
    // An empty string means that the tools are there; otherwise the test is skipped and names what
    // it lacks.
    const std::string missing = tvtest::MissingMergeTool();
    if (!missing.empty()) GTEST_SKIP() << missing << " is not installed";
    const std::string files = env.Path("tree"), work = env.Path("work");
    std::filesystem::create_directories(files);
    ASSERT_TRUE(tvtest::MakeExt4Image(work, work + "/system.simg", 4096,
                                      {{"build.prop", tvtest::KnownContent(3000, 1)},
                                       {"app/data.bin", tvtest::KnownContent(100 << 10, 2)}},
                                      true));
    // A sparse member must end in its sum line, here 15 + 35 = 50 bytes. The digits are made from
    // the name and not from the data, so this merge succeeds only as long as the sum itself is not
    // verified.
    tvtest::WriteFile(files + "/system.img.ext4",
                      tvtest::ReadFile(work + "/system.simg") + tf::Md5Line("system.img.ext4"));
    // 5,000 bytes need 120 bytes of padding, so the sparse member behind starts after a padded
    // one.
    tvtest::WriteFile(files + "/boot.img", tvtest::KnownContent(5000, 3));
    // Set directly because the packer writes this archive. All three rows must exist, since Run
    // reads each of them.
    paths = {env.Path("AP.tar"), "", ""};
    ASSERT_TRUE(tvtest::PackUstar(paths[0], files, {"boot.img", "system.img.ext4"}));
    for (Type type : {Type::Slots, Type::Compact}) {
        SCOPED_TRACE(type == Type::Slots ? "263" : "266");
        ASSERT_TRUE(Run(type));
        const Bytes expected = Expected(type);
        ExpectContents(expected);
        // The expansion is the file system img2simg was given.
        EXPECT_NE(expected.find("EXTPART1"), std::string::npos);
    }
}

// Checks the ready-made sets against the merge itself, so a failure elsewhere with such a set does
// not come from a wrong expected image.
TEST_F(TarMergesTest, SetsForTheEndToEndRunMergeAsTheyPromise) {
    for (uint16_t algorithm : {263, 264, 266, 267}) {
        SCOPED_TRACE(algorithm);
        Select(algorithm);
        // The set's image is worked out for a device name and fill byte, which must be those Run
        // uses. Each type gets a folder of its own, as the file names are the same.
        const tf::TarMergeSet set =
            tf::WriteTarMergeSet(algorithm, env.Path("set" + std::to_string(algorithm)), kDevice, kFill);
        paths = set.paths;
        // Has to agree with the choice in WriteTarMergeSet, which takes 266 and 267 as compact.
        ASSERT_TRUE(Run(algorithm < 266 ? Type::Slots : Type::Compact));
        ExpectContents(set.image);
    }
}

// ---- Refusals before the buffer changes --------------------------------------------------

TEST_F(TarMergesTest, RefusalsLeaveTheBufferAsItWas) {
    Bytes badSum = tf::TarBytes({tf::RawMember("a.bin", 10, 1)});
    // Turns the name into "b.bin" without a new checksum, so the header's byte sum is one more
    // than its field.
    badSum[0] = 'b';
    Bytes cut = tf::TarBytes({tf::RawMember("a.bin", 3000, 1)});
    // Keeps the header and 1,000 of the 3,000 bytes it promises, and no end blocks.
    cut.resize(512 + 1000);
    // A sparse image of one fill block whose MD5 line is missing.
    const tf::Member noMd5{"a-rather-long-name.img", tf::SparseImage({tf::FillBlocks(1, 5)})};
    tf::Member blocks1k = SparseB("k.img");
    // The chunk still carries 4,096 bytes for its one block. The expected message names the block
    // size, so that is judged before the chunk's size.
    blocks1k.data = tf::SparseImage({tf::RawBlocks(1, 1)}, 1024) + tf::Md5Line("k.img");
    // The tail has 13 bytes, the number the message gives; a sum line for "m.img" would have 40.
    const tf::Member badMd5{"m.img", tf::SparseImage({tf::RawBlocks(1, 1)}) + "not a sum\r\n\r\n"};
    tf::Member blocks0 = SparseB("z.img");
    // With blocks of 0 bytes any block count gives no data, so the block size has to be judged
    // before it is used.
    blocks0.data = tf::SparseImage({tf::RawBlocks(1, 1)}, 0) + tf::Md5Line("z.img");
    // A fill chunk without its value, its total-size field saying so.
    tf::Member fillSized = tf::SparseMember("f.img", {tf::RawBlocks(1, 1), tf::FillBlocks(1, 5)});
    // The offset skips the file header, the raw chunk's header and block, and the fill chunk's
    // header, which leads to the 4-byte value.
    fillSized.data.erase(28 + 12 + 4096 + 12, 4);
    // Offset 8 of a chunk header is its total size: 12 for the bare header, where a fill chunk
    // takes 16.
    tf::PutLe(fillSized.data, 28 + 12 + 4096 + 8, 12, 4);
    // The header counts one chunk of two (and the blocks of that one).
    tf::Member extraChunk = tf::SparseMember("c.img", {tf::RawBlocks(1, 1), tf::FillBlocks(1, 5)});
    // Blocks at 16 and chunks at 20 are lowered together, so the header agrees with the first
    // chunk and just the second one is left over.
    tf::PutLe(extraChunk.data, 16, 1, 4);
    tf::PutLe(extraChunk.data, 20, 1, 4);
    // 4 GiB and one block of fill: more than a description's 32-bit length.
    const tf::Member huge = tf::SparseMember("huge.img", {tf::FillBlocks(0x100001, 1)});
    // A header counting 2^32 - 1 blocks over one chunk of 1; a raw chunk
    // whose total size is 0.
    tf::Member manyBlocks = SparseB("s.img");
    // The chunk count stays right; only the block total disagrees with what the chunks add up to.
    tf::PutLe(manyBlocks.data, 16, 0xFFFFFFFFu, 4);
    tf::Member rawTotal0 = SparseB("r.img");
    // The first chunk header starts at 28 and its size field 8 bytes in. A walk that moved on by
    // this field alone would stand still.
    tf::PutLe(rawTotal0.data, 28 + 8, 0, 4);
    // An entry led by a header of `type` (pax records, a GNU long name).
    const auto ledBy = [](char type, const std::string& name, const std::string& data) {
        // Puts one special entry, padded to a full block, before an ordinary archive. What follows
        // is well-formed, so the refusal is due to the leading entry.
        Bytes lead = tf::UstarHeader(name, data.size(), type) + data;
        lead.resize(tf::RoundUp512(lead.size()), '\0');
        return lead + tf::TarBytes({SparseB("system.img")});
    };
    // A pax record starts with its own length, counting the digits, the blank and the line feed:
    // "17 " is 3, "path=long.img" 13, the line feed 1. Records for new cases need the right count,
    // or they meet the refusal for a bad length instead.
    const Bytes pax = ledBy('x', "PaxHeaders.0/system.img", "17 path=long.img\n");
    const Bytes longName = ledBy('L', "././@LongLink", "a-name-longer-than-the-header-holds.img");
    // Archive 1 as `bytes`.
    const auto use = [this](const Bytes& bytes) {
        // Captures the bytes by value because the case list is built from temporaries and the
        // function runs later, in the loop.
        return [this, bytes] {
            paths[0] = env.Path("pkg/led.tar");
            tvtest::WriteFile(paths[0], bytes);
        };
    };
    // The entry name is fixed in the text, so a case that uses this must call its refused entry
    // "P/system.img".
    const auto paxLine = [](const std::string& kind, const std::string& key, const std::string& change) {
        return "{1}: the entry \"P/system.img\" is refused: it is a pax " + kind + " header whose record \"" + key +
               "\" would " + change + ".";
    };
    // The operator's line: {1} and {2} stand for the paths of TAR rows 1 and 2.
    auto told = [](const std::string& text) { return Lines{Request(MK_LOG, "File Merge : " + text)}; };
    // The limits are passed by the smallest step: 16 and 17 sparse members where 15 and 16 fit,
    // and 63 extents where 62 do. In the case with a header of times, the first 1,024 bytes keep
    // just that header and its records, so a harmless entry stands before the refused one.
    struct Case {
        const char* name;
        Type type;
        Rows rows;
        Lines messages;
        // Runs after the rows are written and the device is selected, so it can replace either.
        // The last case shrinks the device to 16,384 bytes, below the 22,016 its image needs.
        std::function<void()> change = {};
    } cases[] = {
        {"dialog cancelled", Type::Slots, {Archive{SparseB("a.img")}}, {}, [this] { dialogOk = false; }},
        {"263 sixteen sparse members", Type::Slots, {SparseMany(9), SparseMany(7)},
         told("the TAR files hold more than 15 sparse images.")},
        {"266 seventeen sparse members", Type::Compact, {SparseMany(17)},
         told("the TAR files hold more than 16 sparse images.")},
        {"an empty member", Type::Slots, {Archive{tf::RawMember("empty.img", 0, 1)}},
         told("{1}: the entry \"empty.img\" is refused: no data.")},
        {"a sparse member shorter than its MD5 line", Type::Compact, {Archive{noMd5}},
         told("{1}: the entry \"a-rather-long-name.img\" is refused: no MD5 sum line: nothing follows its last "
              "chunk.")},
        {"a sparse member whose MD5 line is not one", Type::Slots, {Archive{badMd5}},
         told("{1}: the entry \"m.img\" is refused: no MD5 sum line: the 13 bytes behind its last chunk are not "
              "one.")},
        // A sparse image the merge cannot take is refused for its own fault,
        // by both layouts.
        {"263 sparse blocks of 0 bytes", Type::Slots, {Archive{blocks0}},
         told("{1}: the entry \"z.img\" is refused: sparse image that cannot be expanded: its block size is 0 "
              "bytes, not 4096.")},
        {"266 sparse blocks of 0 bytes", Type::Compact, {Archive{blocks0}},
         told("{1}: the entry \"z.img\" is refused: sparse image that cannot be expanded: its block size is 0 "
              "bytes, not 4096.")},
        {"263 a fill chunk sized as its blocks", Type::Slots, {Archive{fillSized}},
         told("{1}: the entry \"f.img\" is refused: sparse image that cannot be expanded: chunk 1 (fill, 1 blocks) "
              "gives a total size of 12 bytes, where its type takes 16.")},
        {"263 a chunk behind those the header counts", Type::Slots, {Archive{extraChunk}},
         told("{1}: the entry \"c.img\" is refused: sparse image that cannot be expanded: chunk 1 stands behind "
              "the chunks its header counts (1).")},
        {"sparse blocks of 1,024 bytes", Type::Slots, {Archive{blocks1k}},
         told("{1}: the entry \"k.img\" is refused: sparse image that cannot be expanded: its block size is 1024 "
              "bytes, not 4096.")},
        // Nothing to place, or an entry read by rules of its own.
        {"263 a TAR of zero blocks only", Type::Slots, {Archive{}}, told("The TAR files hold no partition image.")},
        {"266 a TAR of zero blocks only", Type::Compact, {Archive{}}, told("The TAR files hold no partition image.")},
        {"263 only archive 2", Type::Slots, {std::nullopt, Archive{SparseB("a.img")}},
         told("The TAR files hold no partition image.")},
        {"266 only archive 2", Type::Compact, {std::nullopt, Archive{SparseB("a.img")}},
         told("The TAR files hold no partition image.")},
        {"263 sparse blocks short of the header's count", Type::Slots, {Archive{manyBlocks}},
         told("{1}: the entry \"s.img\" is refused: sparse image that cannot be expanded: its chunks give 1 blocks, "
              "its header counts 4294967295.")},
        {"266 sparse blocks short of the header's count", Type::Compact, {Archive{manyBlocks}},
         told("{1}: the entry \"s.img\" is refused: sparse image that cannot be expanded: its chunks give 1 blocks, "
              "its header counts 4294967295.")},
        {"263 a raw chunk of total size 0", Type::Slots, {Archive{rawTotal0}},
         told("{1}: the entry \"r.img\" is refused: sparse image that cannot be expanded: chunk 0 (raw, 1 blocks) "
              "gives a total size of 0 bytes, where its type takes 4108.")},
        {"266 a raw chunk of total size 0", Type::Compact, {Archive{rawTotal0}},
         told("{1}: the entry \"r.img\" is refused: sparse image that cannot be expanded: chunk 0 (raw, 1 blocks) "
              "gives a total size of 0 bytes, where its type takes 4108.")},
        {"263 a pax extended header", Type::Slots, {},
         told("{1}: the entry \"PaxHeaders.0/system.img\" is refused: it is a pax extended header whose record "
              "\"path\" would rename the entry behind it."),
         [this, pax] {
             paths[0] = env.Path("pkg/pax.tar");
             tvtest::WriteFile(paths[0], pax);
         }},
        // Records that would rename, retarget or resize what follows, after
        // any number of harmless ones; a GNU long link name; records that
        // cannot be read; an old GNU sparse entry.
        {"266 a pax linkpath", Type::Compact, {}, told(paxLine("extended", "linkpath", "retarget the entry behind it")),
         use(ledBy('x', "P/system.img", "11 mtime=1\n22 linkpath=other.img\n"))},
        {"263 a pax size after a header of times", Type::Slots, {},
         told(paxLine("extended", "size", "resize the entry behind it")),
         use(ledBy('x', "P/x", "30 atime=1797529925.044444805\n").substr(0, 1024) +
             ledBy('x', "P/system.img", "13 size=4141\n"))},
        {"266 pax GNU sparse records", Type::Compact, {},
         told(paxLine("extended", "GNU.sparse.major",
                      "make the entry behind it GNU sparse data, which no merge can place")),
         use(ledBy('x', "P/system.img", "22 GNU.sparse.major=1\n22 GNU.sparse.minor=0\n"))},
        {"263 a pax global path", Type::Slots, {},
         told(paxLine("global", "path", "rename the entries behind it")),
         use(ledBy('g', "P/system.img", "17 path=long.img\n"))},
        {"266 a pax record whose length runs past the records", Type::Compact, {},
         told("{1}: bad pax extended header at offset 0x0: its record at byte 11 of 20 gives a length past the "
              "records' end."),
         use(ledBy('x', "P/system.img", "11 mtime=1\n99 uid=0\n"))},
        {"263 a GNU long link name", Type::Slots, {},
         told("{1}: the entry \"././@LongLink\" is refused: it is a GNU long link name, which would retarget the "
              "entry behind it."),
         use(ledBy('K', "././@LongLink", "a-target-longer-than-the-header-holds.img"))},
        {"266 an old GNU sparse entry", Type::Compact, {},
         told("{1}: GNU sparse entry (the merges cannot place it) at offset 0x0."),
         use(ledBy('S', "holes.img", std::string(512, 'h')))},
        {"266 a GNU long name", Type::Compact, {},
         told("{1}: the entry \"././@LongLink\" is refused: it is a GNU long name, which would rename the entry "
              "behind it."),
         [this, longName] {
             paths[0] = env.Path("pkg/long.tar");
             tvtest::WriteFile(paths[0], longName);
         }},
        {"expanded data beyond 32 bits", Type::Compact, {Archive{huge}},
         told("{1}: the entry \"huge.img\" is refused: sparse image too large: its expanded data take 4294971392 "
              "bytes.")},
        {"263 a part header of 63 extents", Type::Slots, {Archive{Gappy(62)}},
         told("{1}: the entry \"gappy.img\" is refused: too many extents.")},
        {"a bad header checksum", Type::Slots, {}, told("{1}: bad header checksum at offset 0x0."),
         [this, badSum] {
             paths[0] = env.Path("pkg/bad.tar");
             tvtest::WriteFile(paths[0], badSum);
         }},
        {"member data past the end of the file", Type::Compact, {},
         told("{1}: the entry \"a.bin\" runs past the end of the file: its size field gives 3000 bytes, the file "
              "holds 1000 behind its header."),
         [this, cut] {
             // The file is 1,512 bytes long: 512 of header and the 1,000 the message counts behind
             // it.
             paths[0] = env.Path("pkg/cut.tar");
             tvtest::WriteFile(paths[0], cut);
         }},
        {"archive 1 missing", Type::Slots, {Archive{SparseB("a.img")}}, told("{1}: cannot open the file."),
         [this] { paths[0] = env.Path("pkg/none.tar"); }},
        {"archive 2 is a folder", Type::Slots, {Archive{SparseB("a.img")}}, told("{2}: cannot open the file."),
         [this] { paths[1] = env.Path("pkg"); }},
        {"image larger than the device", Type::Slots, {Archive{SparseA()}}, {Request(1, "The file size is bigger the buffer.")},
         [this] { Select(263, 16384); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Select(c.type == Type::Slots ? 263 : 266);
        // The first case cancels the dialog, so the flag is set again for those that follow.
        dialogOk = true;
        Archives(c.rows);
        // Must come after Select and Archives, which would undo its changes.
        if (c.change) c.change();
        host.clear();
        EXPECT_FALSE(Run(c.type));
        Lines messages = c.messages;
        // The marks are filled in here because the paths are known only once the rows and the
        // change are in place. Both marks are 3 characters long, the length replaced.
        for (std::string& line : messages)
            for (const auto& [mark, path] : {std::pair{"{1}", paths[0]}, std::pair{"{2}", paths[1]}})
                if (const size_t at = line.find(mark); at != std::string::npos) line.replace(at, 3, path);
        EXPECT_EQ(Requests(), messages);
        // Member progress starts with the writing, so none may appear for a set that is turned
        // down.
        EXPECT_TRUE(LoadProgress().empty());
        ExpectUntouched();
        // The path is reported even when the set is refused; a cancelled dialog leaves the string
        // alone.
        EXPECT_EQ(reported, dialogOk ? paths[0] : "unchanged");
    }
}

// The set itself is good, so the failure can be put down to the buffer. Unlike a refused set, it
// is reported with an error request.
TEST_F(TarMergesTest, BufferThatCannotBeCreatedIsAnError) {
    Archives({Archive{SparseA()}});
    // Makes the reservation fail with the error of a full disk, without needing one.
    CMemoryMapFile::SetReserveHookForTest([](int, uint64_t) { return ENOSPC; });
    EXPECT_FALSE(Run(Type::Slots));
    const Lines requests = Requests();
    ASSERT_FALSE(requests.empty());
    // Compares the last request alone, as others may come before it. The check above keeps back()
    // from being called on an empty list.
    EXPECT_EQ(requests.back(), Request(0, "Create buffer failed."));
    EXPECT_TRUE(LoadProgress().empty());
}

// ---- Stops and archives that change ------------------------------------------------------

TEST_F(TarMergesTest, StopEndsTheMergeWithoutAFinishedImage) {
    struct Case {
        const char* name;
        std::function<bool(const tvtest::RecordedMessage&)> at;  // clear the flag on this message
    } cases[] = {
        {"while the buffer is filled",
         [](const tvtest::RecordedMessage& m) { return m.msg == UM_MESSAGE_REQUEST && m.wParam == MK_COMMAND_STATE; }},
        {"after the first member",
         [](const tvtest::RecordedMessage& m) { return m.msg == UM_PROGRESS_POS && m.lParam == CC_FILE_OPEN; }},
        {"when the members start",
         [](const tvtest::RecordedMessage& m) { return m.msg == UM_PROGRESS_RANGE && m.lParam == CC_FILE_OPEN; }},
        {"when the checksum starts",
         [](const tvtest::RecordedMessage& m) {
             // Other steps send command-state requests too, so the code packed into lParam picks
             // out the checksum's. The first case leaves the code open and so stops at the
             // earliest of them.
             return m.msg == UM_MESSAGE_REQUEST && m.wParam == MK_COMMAND_STATE && NoticeCode(m.lParam) == CC_CHECKSUM;
         }},
    };
    for (Type type : {Type::Slots, Type::Compact})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(type == Type::Slots ? "263 " : "266 ") + c.name);
            Archives({Archive{tf::RawMember("boot.img", 1000, 1), SparseA()}});
            // A finished image first, so the stop has sums and an identity to undo.
            ASSERT_TRUE(Run(type));
            // Without sums that are not zero, the check after the stop could pass with nothing
            // having been reset.
            ASSERT_NE(buf.BufferChecksum(), 0);
            // Drops what the finished run logged, so a stop line found below belongs to the
            // stopped run.
            ClearLog();
            host.clear();
            EXPECT_FALSE(RunStoppedAt(c.at, [&] { return Run(type); }));
            EXPECT_TRUE(Logged(kStopped));
            // The argument is where the layout keeps its identity, which the finished run before
            // has written.
            ExpectUnfinished(type == Type::Slots ? 7680 : 480);
            host.clear();
        }
}

// Replaces the archive between the sizing pass and the writing pass. The buffer was sized for the
// old contents, so a larger member would not fit and a smaller one would leave room unfilled; both
// must fail.
TEST_F(TarMergesTest, ArchiveThatChangesAfterSizingFailsAndNeverClips) {
    struct Case {
        const char* name;
        Archive before, after;  // at sizing, and as the writing pass finds it
    } cases[] = {
        {"sparse member grows", Archive{SparseB("system.img")}, Archive{SparseA("system.img")}},
        {"sparse member shrinks", Archive{SparseA("system.img")}, Archive{SparseB("system.img")}},
        {"raw member cut", Archive{tf::RawMember("boot.img", 5000, 1)}, Archive{tf::RawMember("boot.img", 100, 1)}},
    };
    for (Type type : {Type::Slots, Type::Compact})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(type == Type::Slots ? "263 " : "266 ") + c.name);
            Archives({c.before});
            // Prepared beforehand, so the handler has only to write the file in the middle of the
            // merge.
            const Bytes changed = tf::TarBytes(c.after);
            host.OnMessage([&](const tvtest::RecordedMessage& m) -> LRESULT {
                // The range message gives the member count, so sizing is over by then, and it
                // comes before the first member's position message.
                if (m.msg == UM_PROGRESS_RANGE && m.lParam == CC_FILE_OPEN) tvtest::WriteFile(paths[0], changed);
                return 0;
            });
            EXPECT_FALSE(Run(type));
            // The handler refers to locals of this pass of the loop and must be gone before they
            // are.
            host.OnMessage({});
            EXPECT_EQ(buf.BufferChecksum(), 0);
            // A changed archive is a failure and not a stop by the operator, so the log must not
            // call it one.
            EXPECT_FALSE(Logged(kStopped));
            host.clear();
        }
}

// Uses an empty member because its refusal puts the name in the log. The line feed must appear as
// the four characters \x0A; written as it is, it would split the entry over two lines.
TEST_F(TarMergesTest, NamesInLogsAreEscaped) {
    Archives({Archive{tf::RawMember("evil\nname.img", 0, 1)}});
    EXPECT_FALSE(Run(Type::Slots));
    EXPECT_TRUE(Logged("// TAR File Error : " + paths[0] + " (evil\\x0Aname.img: no data)"));
}

}  // namespace
