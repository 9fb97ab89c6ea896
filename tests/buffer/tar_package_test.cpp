/*
 * Checks the tar reading and header-writing functions of tvbuf against headers built by hand,
 * against damaged archives, and against what GNU tar and python3's tarfile make of the same bytes.
 * The first tests work on single 512-byte headers in memory; the later ones write an archive into
 * the test's own directory and step through it with a TarWalk. WalkAll gathers such a walk into a
 * Walked, and RegularEntries turns that into lines a tarfile listing can be compared with
 * directly. Expected offsets follow from the tar layout: a 512-byte header, then the data padded
 * to the next multiple of 512. Tests that need an outside tool skip themselves where it is not
 * installed.
 */
#include "control/buffer/packages/tar_package.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/buffer/tar_test_support.h"
#include "tests/support/test_env.h"

namespace {

using tvbuf::TarEntry;
using tvbuf::TarWalk;
using tvbuf::TarWalkStatus;
using tvtest::Quote;
using tvtest::ReadFile;
using tvtest::Shell;
using tvtest::TarEndBlocks;
using tvtest::TarEntryBytes;
using tvtest::WriteFile;

// What a finished walk left behind: the entries in archive order and the answer that ended it. The
// kEntry default does not outlast WalkAll, whose loop ends on a different status.
struct Walked {
    std::vector<TarEntry> entries;
    TarWalkStatus status = TarWalkStatus::kEntry;
    uint64_t endOffset = 0;
    bool endBlock = false;
};

// Runs a walk to its end or its first fault. A file that cannot be opened shows up as the status
// of the first Next, with no entries, so callers test the status and need no separate open check.
Walked WalkAll(const std::string& path) {
    Walked w;
    TarWalk walk(path);
    TarEntry e;
    while ((w.status = walk.Next(e)) == TarWalkStatus::kEntry) w.entries.push_back(e);
    // Offset and end-block flag are read before the extra Next below, so they describe the walk as
    // it stood when it ended.
    w.endOffset = walk.offset();
    w.endBlock = walk.endBlockSeen();
    // Once ended, the walk keeps its last answer.
    EXPECT_EQ(walk.Next(e), w.status);
    return w;
}

// One "dataOffset size" line per regular entry, the same text python's print(m.offset_data,
// m.size) gives, so the two listings can be compared as whole strings.
std::string RegularEntries(const Walked& w) {
    std::string out;
    for (const TarEntry& e : w.entries)
        if (e.regular) out += std::to_string(e.dataOffset) + " " + std::to_string(e.size) + "\n";
    return out;
}

// Puts the given bytes at the size field of an otherwise zero header. A field shorter than 12
// bytes is followed by zeros, and nothing is cut off, so longer text would run into the fields
// behind it.
std::array<uint8_t, 512> SizeField(const std::string& field) {
    std::array<uint8_t, 512> h{};
    std::memcpy(h.data() + tvbuf::kTarSizeOffset, field.data(), field.size());
    return h;
}

// The dot does not count: "guitar" ends in "tar" and is taken for a package, while "a.tar.md5" is
// not. Lower and upper case match, the mixed "Tar" does not, and a name shorter than three
// characters must not be read before its start.
TEST(TarPackageTest, PackageKindIsDecidedByTheLastThreeCharacters) {
    const std::pair<const char*, bool> cases[] = {
        {"/x/AP_pkg.tar", true}, {"/x/AP.TAR", true}, {"/x/AP.Tar", false}, {"/x/guitar", true},
        {"ta", false},           {"/x/md5.img", false}, {"/x/a.tar.md5", false},
    };
    for (const auto& [path, tar] : cases) EXPECT_EQ(tvbuf::IsTarPackageName(path), tar) << path;
}

TEST(TarPackageTest, SizeFieldReadsOctalAndBase256) {
    // Builds a base-256 field: the bytes sit big-endian at the right end of the 12, and the top
    // bit of the first byte marks the form. The five bytes 01 40 00 00 00 land at 7 to 11 and give
    // 0x140000000, which is 5 GiB.
    auto base256 = [](std::initializer_list<uint8_t> bytes) {
        std::string f(12, '\0');
        size_t i = 12 - bytes.size();
        for (uint8_t b : bytes) f[i++] = static_cast<char>(b);
        f[0] = static_cast<char>(f[0] | 0x80);
        return f;
    };
    // Octal 1750 is 512 + 448 + 40 = 1000, and twelve sevens without a terminator give 2^36 - 1.
    // INT64_MAX is the largest base-256 value taken. The nine-byte case is 2^64, whose low 64 bits
    // are zero: a reader that let it wrap would report an empty entry instead of nullopt.
    const std::pair<std::string, std::optional<int64_t>> cases[] = {
        {std::string("00000001750\0", 12), 1000},
        {std::string("1750 \0\0\0\0\0\0\0", 12), 1000},
        {std::string("     1750   ", 12), 1000},
        // Led by a tab, or blanks and tabs, as GNU tar reads them.
        {std::string("\t1750\0", 6), 1000},
        {std::string(" \t \t00001750\0", 13).substr(0, 12), 1000},
        {std::string("12x4", 4), 10},  // stops at the first non-octal character
        {std::string("17509", 5), 1000},
        {std::string(12, '\0'), 0},
        {std::string("777777777777", 12), 68719476735},
        {base256({0x01, 0x40, 0x00, 0x00, 0x00}), int64_t{5} << 30},
        {base256({0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), INT64_MAX},
        {base256({0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}), std::nullopt},  // 2^63
        {base256({0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}), std::nullopt},
        {std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 12), std::nullopt},  // -1
    };
    for (const auto& [field, size] : cases) {
        auto h = SizeField(field);
        // PrintToString escapes the NULs and control bytes, so a failing field can be read in the
        // message.
        EXPECT_EQ(tvbuf::TarSize(h.data()), size) << testing::PrintToString(field);
    }
}

TEST(TarPackageTest, SizeFieldIsWrittenAsElevenOctalDigitsAndANul) {
    std::array<uint8_t, 512> h{};
    // Filling the header with 'A' makes a write outside the field visible: the bytes at 123 and
    // 136, on either side of the 12, must still be 'A'. 4096 is octal 10000, padded with zeros to
    // eleven digits.
    std::memset(h.data(), 'A', h.size());
    ASSERT_TRUE(tvbuf::SetTarSize(h.data(), 4096));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(h.data()) + 124, 12), std::string("00000010000\0", 12));
    EXPECT_EQ(h[123], 'A');
    EXPECT_EQ(h[136], 'A');
    // Eleven octal digits reach 8^11 - 1 = 8589934591. The limit itself must read back unchanged,
    // and one more must be refused with the whole block as it was, not half written.
    ASSERT_TRUE(tvbuf::SetTarSize(h.data(), tvbuf::kTarMaxOctalSize));
    EXPECT_EQ(tvbuf::TarSize(h.data()), static_cast<int64_t>(tvbuf::kTarMaxOctalSize));
    auto before = h;
    EXPECT_FALSE(tvbuf::SetTarSize(h.data(), tvbuf::kTarMaxOctalSize + 1));
    EXPECT_EQ(h, before);
}

// A rewritten size keeps the header's checksum or gets it again, as asked;
// a size octal cannot hold changes nothing.
TEST(TarPackageTest, RewrittenSizeGetsItsChecksumWhenAsked) {
    uint8_t made[tvbuf::kTarBlock];
    ASSERT_TRUE(tvbuf::MakeUstarHeader("system.img", 100, made));
    for (bool checksum : {false, true}) {
        SCOPED_TRACE(checksum);
        std::array<uint8_t, 512> h{};
        std::memcpy(h.data(), made, h.size());
        // The checksum is a sum of bytes, so the new size has to change that sum for the test to
        // mean anything. In eleven octal digits 100 is 00000000144 and 4141 is 00000010055; their
        // digits add up to 9 and 11, so the old checksum is off by 2 and no longer matches.
        ASSERT_TRUE(tvbuf::RewriteTarSize(h.data(), 4141, checksum));
        EXPECT_EQ(tvbuf::TarSize(h.data()), 4141);
        EXPECT_EQ(tvbuf::TarChecksumMatches(h.data()), checksum);
        if (!checksum) {
            // Without the checksum option the 8 checksum bytes at 148 must stay those of the
            // header as first made.
            EXPECT_EQ(std::memcmp(h.data() + 148, made + 148, 8), 0);
        }
        const auto before = h;
        EXPECT_FALSE(tvbuf::RewriteTarSize(h.data(), tvbuf::kTarMaxOctalSize + 1, checksum));
        EXPECT_EQ(h, before);
    }
}

TEST(TarPackageTest, NamesStayInsideTheirField) {
    std::array<uint8_t, 512> h{};
    // A name of exactly 100 bytes fills its field and has no NUL. Read as a C string it would run
    // on into the mode digits, so both functions have to stop at the field's length.
    std::memset(h.data(), 'n', 100);
    std::memcpy(h.data() + 100, "0000644", 8);  // the mode field right behind
    EXPECT_EQ(tvbuf::TarName(h.data()), std::string(100, 'n'));
    EXPECT_EQ(tvbuf::LogSafeName(h.data(), 100), std::string(100, 'n'));

    // Control bytes, DEL included, come out as \x and two upper-case hex digits, so an escape
    // sequence in a name cannot act on the terminal that shows the log. A NUL ends the name,
    // whatever stands behind it.
    const std::pair<std::string, std::string> cases[] = {
        {"boot.img", "boot.img"},
        {"a\x1B[31mb", "a\\x1B[31mb"},
        {std::string("tab\there\x7F\nx", 12), "tab\\x09here\\x7F\\x0Ax"},
        {std::string("cut\0hidden", 10), "cut"},
    };
    for (const auto& [name, shown] : cases) EXPECT_EQ(tvbuf::LogSafeName(name.data(), name.size()), shown);
    EXPECT_EQ(tvbuf::LogSafeName("abcdef", 3), "abc");
}

TEST(TarPackageTest, ChecksumAcceptsTheUnsignedAndTheSignedSum) {
    uint8_t h[512];
    // The name needs bytes above 0x7F, or both sums would be equal. 0xE9 counts 233 unsigned and
    // -23 signed, a difference of 256, so the two in this name set the sums 512 apart.
    ASSERT_TRUE(tvbuf::MakeUstarHeader("\xE9t\xE9.img", 10, h));
    EXPECT_TRUE(tvbuf::TarChecksumMatches(h));
    EXPECT_TRUE(tvbuf::HasUstarMagic(h));
    // The same header with its checksum summed over signed bytes.
    int64_t signedSum = 0;
    // The checksum field itself counts as eight blanks in the sum, whatever it holds at the time.
    for (size_t i = 0; i < 512; ++i) signedSum += (i >= 148 && i < 156) ? ' ' : static_cast<int8_t>(h[i]);
    char field[9];
    std::snprintf(field, sizeof field, "%06llo", static_cast<long long>(signedSum));
    // Six octal digits and their NUL are copied; the last byte of the field stays as
    // MakeUstarHeader left it.
    std::memcpy(h + 148, field, 7);
    EXPECT_TRUE(tvbuf::TarChecksumMatches(h));
    // Changing the last octal digit moves the stored value by 1 to 7, too little to reach the
    // unsigned sum 512 away, so neither way of summing can match.
    h[148 + 5] = h[148 + 5] == '0' ? '1' : '0';
    EXPECT_FALSE(tvbuf::TarChecksumMatches(h));
    std::memset(h + 148, ' ', 8);  // no digit at all
    EXPECT_FALSE(tvbuf::TarChecksumMatches(h));
    // Both limits are refused by the return value: a name of 101 bytes for a field of 100, and a
    // size one above what octal can hold.
    EXPECT_FALSE(tvbuf::MakeUstarHeader(std::string(101, 'x'), 1, h));
    EXPECT_FALSE(tvbuf::MakeUstarHeader("big", tvbuf::kTarMaxOctalSize + 1, h));
}

class TarWalkTest : public tvtest::IsolatedTest {};

// An entry of 1,000 bytes and a "meta-data/" entry: headers at 0 and 1,536,
// the end block behind the second entry's data.
TEST_F(TarWalkTest, WalksEntriesToTheEndBlockAndReadsNothingBehindIt) {
    const std::string meta(700, 'm');
    const std::string path = env.Path("pkg.tar");
    WriteFile(path, TarEntryBytes("boot.img", std::string(1000, 'b')) + TarEntryBytes("meta-data/fota.zip", meta) +
                        TarEndBlocks() + "md5sum: 0123456789abcdef  pkg.tar\n");
    Walked w = WalkAll(path);
    EXPECT_EQ(w.status, TarWalkStatus::kEnd);
    ASSERT_EQ(w.entries.size(), 2u);
    EXPECT_EQ(w.entries[0].headerOffset, 0u);
    EXPECT_EQ(w.entries[0].dataOffset, 512u);
    EXPECT_EQ(w.entries[0].size, 1000u);
    EXPECT_EQ(w.entries[0].name, "boot.img");
    EXPECT_TRUE(w.entries[0].regular && w.entries[0].ustar);
    EXPECT_EQ(w.entries[1].headerOffset, 1536u);
    EXPECT_EQ(w.entries[1].name, "meta-data/fota.zip");
    // The walk stops at the start of the end block, not behind it: 1536 + 512 + 1024 = 3072, with
    // the 700 data bytes padded to 1024. The md5sum line lies further on and must not be taken for
    // a header.
    EXPECT_EQ(w.endOffset, 1536u + 512 + 1024);
    EXPECT_TRUE(w.endBlock);
}

TEST_F(TarWalkTest, FileEndOnAnEntryBoundaryEndsTheWalk) {
    const std::string path = env.Path("noend.tar");
    WriteFile(path, TarEntryBytes("a.img", "abc") + TarEntryBytes("b.img", std::string(512, 'b')));
    Walked w = WalkAll(path);
    EXPECT_EQ(w.status, TarWalkStatus::kEnd);
    EXPECT_EQ(w.entries.size(), 2u);
    // 3 bytes of data are padded to 512 and 512 bytes need no padding, so the two entries take
    // 1024 bytes each. A file that stops right there is a complete archive; only endBlock tells it
    // from one that has its end block.
    EXPECT_EQ(w.endOffset, 2048u);
    EXPECT_FALSE(w.endBlock);

    // An empty file is the same case at offset 0: the walk ends without a fault and without
    // entries.
    WriteFile(path, "");
    w = WalkAll(path);
    EXPECT_EQ(w.status, TarWalkStatus::kEnd);
    EXPECT_TRUE(w.entries.empty());
}

TEST_F(TarWalkTest, DamagedArchivesAreRefused) {
    // The headers lie at 0 and 1536, since 600 bytes of data are padded to 1024, and the whole is
    // 2560 bytes long. The offsets in the cases below rest on these two sizes.
    const std::string good = TarEntryBytes("a.img", std::string(600, 'a')) + TarEntryBytes("b.img", "bb");
    // Each call changes its own copy of the good archive, so a case holds just the one fault it
    // names.
    auto withHeader = [&](size_t at, auto change) {
        std::string s = good;
        auto* h = reinterpret_cast<uint8_t*>(s.data()) + at;
        change(h);
        return s;
    };
    // The checksum is made again after the size is changed; otherwise the walk would stop at
    // kBadChecksum before it looked at the size. The copy takes 12 bytes, so the text must supply
    // that many, its closing NUL included.
    auto setSize = [](const char* field12) {
        return [field12](uint8_t* h) {
            std::memcpy(h + 124, field12, 12);
            tvbuf::SetTarChecksum(h);
        };
    };
    struct Case {
        const char* what;
        std::string bytes;
        TarWalkStatus status;
        size_t entriesBefore;
    };
    // A size the field can express but the file cannot supply is kTruncatedData; a size that is
    // negative or above int64, such as 2^71 in the base-256 case, is kBadSize. Trailing text of a
    // full 512 bytes is judged by its checksum, while 100 bytes are kCutHeader. A cut at 2050
    // leaves the two bytes of b.img whole, so both entries are still reported before the fault.
    const Case cases[] = {
        {"bad checksum", withHeader(1536, [](uint8_t* h) { h[0] ^= 0x20; }), TarWalkStatus::kBadChecksum, 1},
        {"checksum field blank", withHeader(0, [](uint8_t* h) { std::memset(h + 148, ' ', 8); }),
         TarWalkStatus::kBadChecksum, 0},
        {"trailing text instead of an end block", good + "not a header" + std::string(500, 'x'),
         TarWalkStatus::kBadChecksum, 2},
        {"truncated data", good.substr(0, 512 + 300), TarWalkStatus::kTruncatedData, 0},
        {"huge octal size", withHeader(0, setSize("77777777777")), TarWalkStatus::kTruncatedData, 0},
        {"huge base-256 size", withHeader(0, setSize("\x80\x00\x00\x80\x00\x00\x00\x00\x00\x00\x00\x00")),
         TarWalkStatus::kBadSize, 0},
        {"negative base-256 size", withHeader(0, setSize("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x00")),
         TarWalkStatus::kBadSize, 0},
        {"file ends inside a header", good + std::string(100, 'x'), TarWalkStatus::kCutHeader, 2},
        {"file ends inside the padding", good.substr(0, 1536 + 512 + 2), TarWalkStatus::kCutHeader, 2},
    };
    const std::string path = env.Path("bad.tar");
    for (const Case& c : cases) {
        WriteFile(path, c.bytes);
        Walked w = WalkAll(path);
        EXPECT_EQ(w.status, c.status) << c.what << ": " << tvbuf::TarWalkStatusText(w.status);
        EXPECT_EQ(w.entries.size(), c.entriesBefore) << c.what;
    }
    EXPECT_EQ(WalkAll(env.Path("missing.tar")).status, TarWalkStatus::kOpenFailed);
    // A directory must fail like a missing file. On Linux opening one for reading succeeds, so the
    // result of open alone would not tell.
    EXPECT_EQ(WalkAll(env.root()).status, TarWalkStatus::kOpenFailed);
}

// A header whose size field claims `size` bytes although none follow.
std::string NoDataEntry(const std::string& name, char type, uint64_t size) {
    // Made with empty data, so the result is a bare header block. The size is patched in
    // afterwards, which makes the first checksum stale and calls for a new one.
    std::string e = TarEntryBytes(name, "", type);
    auto* h = reinterpret_cast<uint8_t*>(e.data());
    tvbuf::SetTarSize(h, size);
    tvbuf::SetTarChecksum(h);
    return e;
}

// Hard and symbolic links, devices, directories and FIFOs carry no data
// whatever their size field says; pax records and GNU long names are passed
// over by their size; contiguous files ('7') are data like regular ones.
TEST_F(TarWalkTest, OtherEntryTypesArePassedOver) {
    const std::string path = env.Path("types.tar");
    // The first six entries claim sizes but have no data, so their headers must come 512 bytes
    // apart. If the walk honoured the 1024 of "d/" it would land on the third header instead of
    // the second. From the long name on, sizes count: 3072 + 512 + 130 padded to 512 gives 4096.
    WriteFile(path, NoDataEntry("d/", '5', 1024) + NoDataEntry("l", '2', 600) + NoDataEntry("fifo", '6', 1024) +
                        NoDataEntry("h", '1', 512) + NoDataEntry("c", '3', 700) + NoDataEntry("b", '4', 513) +
                        TarEntryBytes("././@LongLink", std::string(130, 'L'), 'L') +
                        TarEntryBytes("PaxHeaders/x", "30 path=" + std::string(21, 'p') + "\n", 'x') +
                        TarEntryBytes("g", "15 comment=xyz\n", 'g') + TarEntryBytes("part.img", "data", '\0') +
                        TarEntryBytes("cont.img", std::string(600, 'c'), '7') + TarEntryBytes("last.img", "z") +
                        TarEndBlocks());
    Walked w = WalkAll(path);
    ASSERT_EQ(w.status, TarWalkStatus::kEnd);
    std::ostringstream seen;
    // Type '\0', the old mark of a regular file, is written as '@' to keep a NUL out of the
    // compared text.
    for (const TarEntry& e : w.entries)
        seen << (e.type ? e.type : '@') << ':' << e.headerOffset << ':' << e.size << (e.regular ? ":R " : " ");
    EXPECT_EQ(seen.str(),
              "5:0:0 2:512:0 6:1024:0 1:1536:0 3:2048:0 4:2560:0 L:3072:130 x:4096:30 g:5120:15 @:6144:4:R "
              "7:7168:600:R 0:8704:1:R ");
}

// A pax "size" record gives the size of the entry it leads, whatever the
// entry's own size field says; the records of one extended header apply to
// the next entry only.
TEST_F(TarWalkTest, PaxSizeRecordsGiveTheEntrySize) {
    auto pax = [](const std::string& records) { return TarEntryBytes("PaxHeaders/f", records, 'x'); };
    const std::string data1000(1000, 'd');
    const std::string path = env.Path("pax.tar");
    // The two records err in opposite directions: f.img says 0 and has 1000 bytes, g.img says 1000
    // and has 10. Trusting g.img's own field would put the next header at 4096 + 1024 = 5120,
    // inside h.img's data, instead of at 4608. h.img has no record and must keep its 3 and not
    // inherit the 10.
    WriteFile(path, pax("30 mtime=1700000000.123456789\n13 size=1000\n") + NoDataEntry("f.img", '0', 0) +
                        data1000 + std::string(24, '\0') + pax("11 size=10\n") + NoDataEntry("g.img", '0', 1000) +
                        "0123456789" + std::string(502, '\0') + TarEntryBytes("h.img", "hhh") + TarEndBlocks());
    Walked w = WalkAll(path);
    ASSERT_EQ(w.status, TarWalkStatus::kEnd) << tvbuf::TarWalkStatusText(w.status);
    std::ostringstream seen;
    for (const TarEntry& e : w.entries)
        if (e.regular) seen << e.name << ':' << e.dataOffset << ':' << e.size << ' ';
    EXPECT_EQ(seen.str(), "f.img:1536:1000 g.img:4096:10 h.img:5120:3 ");

    // Records that cannot be read, or a size that is no number.
    const struct {
        const char* what;
        std::string records;
        // A record's length counts the whole record, from its own digits to the line feed: "13
        // size=1000" and a line feed are 13 bytes. If that framing is broken the status is
        // kBadPaxHeader; if it holds but the value is no usable number, it is kBadSize.
        TarWalkStatus status;
    } bad[] = {
        {"length past the data", "99 size=1000\n", TarWalkStatus::kBadPaxHeader},
        {"no length", "size=1000\n", TarWalkStatus::kBadPaxHeader},
        {"no line end", "13 size=1000x", TarWalkStatus::kBadPaxHeader},
        {"size not a number", "13 size=10a0\n", TarWalkStatus::kBadSize},
        {"size above int64", "32 size=99999999999999999999999\n", TarWalkStatus::kBadSize},
    };
    for (const auto& c : bad) {
        WriteFile(path, pax(c.records) + NoDataEntry("f.img", '0', 0) + TarEndBlocks());
        EXPECT_EQ(WalkAll(path).status, c.status) << c.what;
    }
}

// A pax header is refused only for records that would rename, retarget or
// resize the entries behind it; one of times, owners and the like is an
// entry as any other. Records that cannot be read stop the walk with the
// record at fault named.
TEST_F(TarWalkTest, PaxRecordsDecideWhetherTheHeaderIsRefused) {
    const std::string path = env.Path("pax.tar");
    // Walking and refusing are separate steps: Next hands out the pax header as an entry in each
    // of these cases, and TarEntryRefusal then says whether its records may be ignored. The text
    // names the record at fault even when a harmless one comes first, as mtime does before path,
    // and speaks of several entries for a global header. An empty size value is refused too.
    const struct {
        const char* what;
        char type;
        std::string records;
        std::string refusal;  // empty: passed over
    } cases[] = {
        {"mtime (python's tarfile)", 'x', "28 mtime=1797529925.0444448\n", ""},
        {"times (tar --format=posix)", 'x', "30 atime=1797529925.044444805\n30 ctime=1797529925.044444805\n", ""},
        {"owners and charset", 'x', "12 uid=1000\n12 gid=1000\n16 uname=tarvel\n16 gname=tarvel\n"
                                   "38 hdrcharset=ISO-IR 10646 2000 UTF-8\n", ""},
        {"no records", 'x', "", ""},
        {"global comment (git archive)", 'g', "52 comment=0123456789012345678901234567890123456789\n", ""},
        {"path", 'x', "11 mtime=1\n17 path=long.img\n",
         "it is a pax extended header whose record \"path\" would rename the entry behind it"},
        {"linkpath", 'x', "22 linkpath=other.img\n",
         "it is a pax extended header whose record \"linkpath\" would retarget the entry behind it"},
        {"size", 'x', "13 size=4096\n",
         "it is a pax extended header whose record \"size\" would resize the entry behind it"},
        {"size left empty", 'x', "8 size=\n",
         "it is a pax extended header whose record \"size\" would resize the entry behind it"},
        {"GNU sparse", 'x', "22 GNU.sparse.major=1\n",
         "it is a pax extended header whose record \"GNU.sparse.major\" would make the entry behind it GNU sparse "
         "data, which no merge can place"},
        {"GNU volume", 'x', "26 GNU.volume.offset=1024\n",
         "it is a pax extended header whose record \"GNU.volume.offset\" would make the entry behind it part of a "
         "file split over volumes"},
        {"global path", 'g', "17 path=long.img\n",
         "it is a pax global header whose record \"path\" would rename the entries behind it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(path, TarEntryBytes("PaxHeaders/f.img", c.records, c.type) + TarEntryBytes("f.img", "ff") +
                            TarEndBlocks());
        TarWalk walk(path);
        TarEntry e;
        ASSERT_EQ(walk.Next(e), TarWalkStatus::kEntry);
        EXPECT_EQ(e.type, c.type);
        EXPECT_EQ(tvbuf::TarEntryRefusal(e), c.refusal);
        // Behind a refused header the next entry need not be readable: size=4096 would claim more
        // data for f.img than the file holds.
        if (!c.refusal.empty()) continue;
        // The entry behind it keeps what its own header holds.
        ASSERT_EQ(walk.Next(e), TarWalkStatus::kEntry);
        EXPECT_EQ(e.name, "f.img");
        EXPECT_EQ(e.size, 2u);
        EXPECT_EQ(tvbuf::TarEntryRefusal(e), "");
    }

    // The message counts bytes within the records, not within the file. In the first case "11
    // mtime=1" with its line feed fills bytes 0 to 10, so the record claiming 99 starts at byte 11
    // of 20. "11 mtime=12" is really 12 bytes long, so its stated end falls on the digit 2, not on
    // the line feed.
    const struct {
        const char* what;
        char type;
        std::string records;
        TarWalkStatus status;
        std::string line;  // what the operator is told
    } bad[] = {
        {"length past the records", 'x', "11 mtime=1\n99 uid=0\n", TarWalkStatus::kBadPaxHeader,
         "bad pax extended header at offset 0x0: its record at byte 11 of 20 gives a length past the records' end."},
        {"length too short", 'x', "2 a=\n", TarWalkStatus::kBadPaxHeader,
         "bad pax extended header at offset 0x0: its record at byte 0 of 5 gives a length too short for a record."},
        {"no length", 'g', "mtime=1\n", TarWalkStatus::kBadPaxHeader,
         "bad pax extended header at offset 0x0: its record at byte 0 of 8 does not start with its length and a "
         "blank."},
        {"length one short", 'x', "11 mtime=12\n", TarWalkStatus::kBadPaxHeader,
         "bad pax extended header at offset 0x0: its record at byte 0 of 12 does not end where its length says (no "
         "line feed there)."},
        {"no keyword", 'x', "9 =value\n", TarWalkStatus::kBadPaxHeader,
         "bad pax extended header at offset 0x0: its record at byte 0 of 9 holds no keyword=value."},
        {"size no number", 'x', "13 size=10a0\n", TarWalkStatus::kBadSize,
         "bad size field at offset 0x0: its record at byte 0 of 13 gives a size that is no number of bytes."},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.what);
        WriteFile(path, TarEntryBytes("PaxHeaders/f.img", c.records, c.type) + TarEntryBytes("f.img", "ff") +
                            TarEndBlocks());
        TarWalk walk(path);
        TarEntry e;
        const TarWalkStatus status = walk.Next(e);
        EXPECT_EQ(status, c.status);
        // The fault text is asked of the same walk that failed, right after the failing Next, and
        // starts with the name passed in here, not with the path the walk was opened with.
        EXPECT_EQ(tvbuf::TarWalkFaultText("p.tar", walk, status, e), "p.tar: " + c.line);
    }
}

// An entry above 8 GiB as python's tarfile writes it in pax form: the size
// in a pax record, 0 in the header. The data are a hole of the file.
TEST_F(TarWalkTest, PaxSizeAboveEightGiBAgreesWithPythonTarfile) {
    if (!tvtest::HaveTool("python3")) GTEST_SKIP() << "needs python3";
    const std::string path = env.Path("big.tar");
    std::string listed;
    ASSERT_TRUE(Shell("python3 -c 'import sys, tarfile\n"
                      "with open(sys.argv[1], \"wb\") as f:\n"
                      "    i = tarfile.TarInfo(\"big.img\"); i.size = 8589934593\n"
                      "    f.write(i.tobuf(tarfile.PAX_FORMAT))\n"
                      "    f.seek(f.tell() + (i.size + 511) // 512 * 512)\n"
                      "    j = tarfile.TarInfo(\"after.img\"); j.size = 3\n"
                      "    f.write(j.tobuf(tarfile.PAX_FORMAT) + b\"abc\" + bytes(509 + 1024))\n"
                      "for m in tarfile.open(sys.argv[1]).getmembers(): print(m.offset_data, m.size)' " +
                          Quote(path),
                      &listed));
    // First makes sure tarfile itself read back the intended size, ten digits and a line feed.
    // 8589934593 is 2^33 + 1, two more than eleven octal digits can hold, so the size has to come
    // from the pax record.
    EXPECT_EQ(listed.substr(listed.find(' ') + 1, 11), "8589934593\n") << listed;
    Walked w = WalkAll(path);
    ASSERT_EQ(w.status, TarWalkStatus::kEnd) << tvbuf::TarWalkStatusText(w.status);
    EXPECT_EQ(RegularEntries(w), listed);
}

// GNU sparse entries hold packed data the merges cannot place: the old GNU
// form ('S') and the pax forms are refused, whatever tar made them.
TEST_F(TarWalkTest, GnuSparseEntriesAreRefused) {
    if (!tvtest::HaveTool("tar")) GTEST_SKIP() << "needs GNU tar";
    const std::string tree = env.Path("sparse");
    WriteFile(tree + "/holes.img", "head");
    // Growing the file from 4 bytes to 1 MiB leaves a hole behind "head", which gives --sparse
    // something to store as sparse.
    ASSERT_EQ(truncate((tree + "/holes.img").c_str(), 1 << 20), 0);
    WriteFile(tree + "/plain.img", "plain");
    const char* const options[] = {"--format=gnu", "--format=posix --sparse-version=0.0",
                                   "--format=posix --sparse-version=0.1", "--format=posix --sparse-version=1.0"};
    for (const char* option : options) {
        SCOPED_TRACE(option);
        const std::string archive = env.Path("sparse.tar");
        // plain.img is named first because the walk stops at the sparse entry; in the other order
        // it would not be reached.
        ASSERT_TRUE(Shell("tar " + std::string(option) + " --sparse -C " + Quote(tree) + " -cf " + Quote(archive) +
                          " plain.img holes.img 2>&1"));
        Walked w = WalkAll(archive);
        EXPECT_EQ(w.status, TarWalkStatus::kSparse);
        EXPECT_STREQ(tvbuf::TarWalkStatusText(w.status), "GNU sparse entry (the merges cannot place it)");
        // The plain file before it is still found.
        EXPECT_TRUE(std::any_of(w.entries.begin(), w.entries.end(),
                                [](const TarEntry& e) { return e.regular && e.name == "plain.img"; }));
    }
}

// A size field led by blanks or tabs: GNU tar reads the octal digits after
// them, and so does the walk.
TEST_F(TarWalkTest, SizeLedByBlanksAndTabsAgreesWithGnuTar) {
    if (!tvtest::HaveTool("tar")) GTEST_SKIP() << "needs GNU tar";
    for (const std::string& field : {std::string("\t1750\0", 6), std::string("  \t 1750 ", 10)}) {
        std::string entry = TarEntryBytes("f.img", std::string(1000, 'f'));
        auto* h = reinterpret_cast<uint8_t*>(entry.data());
        // The whole field is cleared first, so no digits of the old size remain behind the shorter
        // text.
        std::memset(h + tvbuf::kTarSizeOffset, 0, tvbuf::kTarSizeLength);
        std::memcpy(h + tvbuf::kTarSizeOffset, field.data(), field.size());
        tvbuf::SetTarChecksum(h);
        const std::string path = env.Path("blank.tar");
        WriteFile(path, entry + TarEntryBytes("g.img", "gg") + TarEndBlocks());
        std::string listing;
        ASSERT_TRUE(Shell("tar -tvf " + Quote(path) + " 2>&1", &listing)) << listing;
        // The size column shows that tar read 1000, and g.img in the listing shows that it also
        // skipped the right amount of data to find the next header.
        EXPECT_NE(listing.find(" 1000 "), std::string::npos) << listing;
        EXPECT_NE(listing.find("g.img"), std::string::npos) << listing;
        Walked w = WalkAll(path);
        ASSERT_EQ(w.status, TarWalkStatus::kEnd);
        ASSERT_EQ(w.entries.size(), 2u);
        EXPECT_EQ(w.entries[0].size, 1000u);
        EXPECT_EQ(w.entries[1].headerOffset, 1536u);
    }
}

struct FormatCase {
    const char* format;
    // type:name of every entry, in order; '@' stands for the 100 bytes of
    // the long name the header holds.
    std::vector<std::string> entries;
    // Where the end block starts. In ustar the headers and padded data take 512 + 1536 + 512 + 512
    // + 1024 = 4096 bytes. The gnu form adds a long-name entry of 1024, giving 5120, and the posix
    // form five pax headers of 1024 each, giving 9216.
    uint64_t endOffset;
};

// GoogleTest finds this function by its parameter type and prints the format name in place of the
// raw bytes of the struct.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.format; }

class GnuTarFormatTest : public TarWalkTest, public testing::WithParamInterface<FormatCase> {};

const std::string kLongDir(60, 'p');
const std::string kLongBase = std::string(60, 'q') + ".bin";
// 60 + 1 + 64 = 125 characters, more than the 100 of the name field, so each format has to use its
// own way of storing a long path. Must stay below the two strings it is built from, as they are
// initialized in this order.
const std::string kLongPath = kLongDir + "/" + kLongBase;

// The regular entries python3's tarfile finds: "offset_data size" lines.
std::string TarfileRegularEntries(const std::string& archive) {
    // Prints in the line format of RegularEntries, and tarfile resolves long names and pax records
    // by itself, so it serves as an independent answer to where the data lie.
    std::string out;
    Shell("python3 -c 'import sys, tarfile\n"
        "for m in tarfile.open(sys.argv[1]).getmembers():\n"
        "    if m.isreg(): print(m.offset_data, m.size)' " +
            Quote(archive),
        &out);
    return out;
}


TEST_P(GnuTarFormatTest, WalkFindsTheFilesGnuTarStored) {
    if (!tvtest::HaveTool("tar") || !tvtest::HaveTool("python3")) GTEST_SKIP() << "needs GNU tar and python3";
    const FormatCase& c = GetParam();
    const std::string tree = env.Path("tree");
    std::string f1000(1000, '\0');
    // Steps of 7 pass through all 256 byte values before repeating, so data read from a few bytes
    // too early or too late will not compare equal.
    for (size_t i = 0; i < f1000.size(); ++i) f1000[i] = static_cast<char>(i * 7 + 3);
    WriteFile(tree + "/f1000", f1000);
    WriteFile(tree + "/zero", "");
    WriteFile(tree + "/" + kLongPath, "hi\n");
    mkdir((tree + "/d").c_str(), 0755);
    ASSERT_EQ(symlink("f1000", (tree + "/link").c_str()), 0);
    const std::string archive = env.Path(std::string(c.format) + ".tar");
    // The members are named in the order the expected lists use, and times and owners are fixed so
    // that the headers do not vary with the machine. The long path is given as a file, so its
    // directory gets no entry of its own.
    ASSERT_TRUE(Shell("tar --format=" + std::string(c.format) +
                    " --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -C " + Quote(tree) + " -cf " +
                    Quote(archive) + " d f1000 link zero " + kLongPath + " 2>&1"));

    Walked w = WalkAll(archive);
    ASSERT_EQ(w.status, TarWalkStatus::kEnd) << tvbuf::TarWalkStatusText(w.status);
    EXPECT_TRUE(w.endBlock);
    EXPECT_EQ(w.endOffset, c.endOffset);
    std::vector<std::string> seen;
    for (const TarEntry& e : w.entries) {
        // The walk reports the name held in the header itself, which is the long path cut at 100
        // bytes in the gnu and posix forms; the full path stands in the entry before it.
        std::string name = e.name == kLongPath.substr(0, 100) ? "@" : e.name;
        if (e.type == 'x') name = "pax";  // named by GNU tar from the member's path
        seen.push_back(std::string(1, e.type) + ":" + name);
    }
    EXPECT_EQ(seen, c.entries);

    // The regular entries' data: where tarfile finds it, and the files' bytes.
    EXPECT_EQ(RegularEntries(w), TarfileRegularEntries(archive));
    const std::string bytes = ReadFile(archive);
    for (const TarEntry& e : w.entries) {
        if (!e.regular) continue;
        std::string data = bytes.substr(e.dataOffset, e.size);
        if (e.name == "f1000") {
            EXPECT_EQ(data, f1000);
        } else if (e.name == "zero") {
            EXPECT_EQ(e.size, 0u);
        } else {
            // What remains is the long path: 100 bytes of it in gnu and posix, or its last part
            // alone in ustar.
            EXPECT_TRUE(e.name.size() == 100 || e.name == kLongBase) << e.name;
            EXPECT_EQ(data, "hi\n");
        }
    }
}

// The last argument names each test after its format, so a failure reads as ustar, gnu or posix
// and not as a number.
INSTANTIATE_TEST_SUITE_P(
    Formats, GnuTarFormatTest,
    testing::Values(
        // ustar splits the long path: the name field holds its last part.
        FormatCase{"ustar", {"5:d/", "0:f1000", "2:link", "0:zero", "0:" + kLongBase}, 4096},
        FormatCase{"gnu", {"5:d/", "0:f1000", "2:link", "0:zero", "L:././@LongLink", "0:@"}, 5120},
        FormatCase{"posix",
                   {"x:pax", "5:d/", "x:pax", "0:f1000", "x:pax", "2:link", "x:pax", "0:zero", "x:pax", "0:@"},
                   9216}),
    [](const testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.format); });

// Archives python3's tarfile writes in its three formats; tarfile reads them
// back and lists where it finds the regular entries' data.
TEST_F(TarWalkTest, WalkAgreesWithPythonTarfileArchives) {
    if (!tvtest::HaveTool("python3")) GTEST_SKIP() << "needs python3";
    const std::string dir = env.Path("py");
    std::string listed;
    // One script writes the three archives and prints a single listing, each line led by its
    // format. The long name has 41 + 41 + 40 = 122 characters, past the 100 of the name field, and
    // the 513 bytes of the last file run one byte into a second block.
    ASSERT_TRUE(Shell("mkdir -p " + Quote(dir) + " && cd " + Quote(dir) +
                      " && python3 -c 'import io, tarfile\n"
                      "def add(t, name, data=None, kind=tarfile.REGTYPE, link=\"\"):\n"
                      "    i = tarfile.TarInfo(name); i.type = kind; i.linkname = link\n"
                      "    i.size = len(data) if data is not None else 0\n"
                      "    t.addfile(i, io.BytesIO(data) if data is not None else None)\n"
                      "for f, fmt in ((\"pax\", tarfile.PAX_FORMAT), (\"gnu\", tarfile.GNU_FORMAT),"
                      " (\"ustar\", tarfile.USTAR_FORMAT)):\n"
                      "    with tarfile.open(f + \".tar\", \"w\", format=fmt) as t:\n"
                      "        add(t, \"dir\", kind=tarfile.DIRTYPE)\n"
                      "        add(t, \"boot.img\", bytes(range(256)) * 4)\n"
                      "        add(t, \"sym\", kind=tarfile.SYMTYPE, link=\"boot.img\")\n"
                      "        add(t, \"empty.img\", b\"\")\n"
                      "        add(t, (\"x\" * 40 + \"/\") * 2 + \"y\" * 40, b\"long\")\n"
                      "        add(t, \"fifo\", kind=tarfile.FIFOTYPE)\n"
                      "        add(t, \"\\u00e9t\\u00e9.img\" if fmt != tarfile.USTAR_FORMAT else \"last.img\", b\"z\" * 513)\n"
                      "    for m in tarfile.open(f + \".tar\").getmembers():\n"
                      "        if m.isreg(): print(f, m.offset_data, m.size)\n'",
                      &listed));
    for (const std::string f : {"pax", "gnu", "ustar"}) {
        std::string expected;
        std::istringstream lines(listed);
        // Keeps the lines led by this format and drops that prefix, which leaves the text
        // RegularEntries produces.
        for (std::string line; std::getline(lines, line);)
            if (line.rfind(f + " ", 0) == 0) expected += line.substr(f.size() + 1) + "\n";
        Walked w = WalkAll(dir + "/" + f + ".tar");
        EXPECT_EQ(w.status, TarWalkStatus::kEnd) << f;
        const std::string regular = RegularEntries(w);
        EXPECT_EQ(regular, expected) << f;
        // boot.img, empty.img, the long name and the last file make four. Without this count two
        // empty listings would pass as equal.
        EXPECT_EQ(std::count(regular.begin(), regular.end(), '\n'), 4) << f;
        ASSERT_GE(w.entries.size(), 2u);
        // Neither "dir" nor "boot.img" needs an extended header in any of the three formats, so
        // boot.img is the second entry in each archive; its 1024 bytes are 256 values written four
        // times.
        EXPECT_EQ(w.entries[1].name, "boot.img");
        EXPECT_EQ(w.entries[1].size, 1024u);
    }
}

}  // namespace
