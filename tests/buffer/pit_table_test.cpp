/*
 * Builds small PIT images in memory and checks how they are parsed, dumped as text, read from disk
 * and listed. Tests describe entries as Fields, PitBytes lays them out as bytes, and the result
 * goes either straight to the parser through Parse or into a file for ReadPitFile and
 * ListPitPartitions. The declared count can be set apart from the entries really present, which is
 * how the tests reach the size checks. The parsers refuse a count the bytes cannot hold, while the
 * listing accepts it and stops where the file ends.
 */
#include "control/buffer/packages/pit_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/test_env.h"

namespace {

using tvbuf::PitStatus;
using tvbuf::PitTable;

// Tests fill this by position, in the order D, I, F, S, L, I2, N, M, O. The defaults make {} an
// all-zero entry with empty names.
struct Fields {
    uint32_t D = 0, I = 0, F = 0, S = 0, L = 0;
    uint8_t I2 = 0;
    std::string N, M, O;
};

// Writes v low byte first: 0x100 becomes 00 01 00 00. It overwrites in place and never grows the
// string, so at + 4 must not exceed s.size().
void Put32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// A PIT laid out as the devices carry it: count at 4, entries from 28.
std::string PitBytes(const std::vector<Fields>& entries, uint32_t count) {
    std::string s(28 + 132 * entries.size(), '\0');
    Put32(s, 0, 0x12349876);
    Put32(s, 4, count);
    for (size_t i = 0; i < entries.size(); ++i) {
        const Fields& f = entries[i];
        const size_t at = 28 + 132 * i;
        Put32(s, at, 0xDEADBEEF);  // unused
        Put32(s, at + 4, f.D);
        Put32(s, at + 8, f.I);
        Put32(s, at + 16, f.F);
        Put32(s, at + 20, f.S);
        Put32(s, at + 24, f.L);
        s[at + 28] = static_cast<char>(f.I2);
        // Replacing as many bytes as the text has keeps the image size fixed and leaves zero
        // padding behind short names. Each name has 32 bytes; a longer N would run into M at
        // offset 68.
        s.replace(at + 36, f.N.size(), f.N);
        s.replace(at + 68, f.M.size(), f.M);
        s.replace(at + 100, f.O.size(), f.O);
    }
    return s;
}

std::string PitBytes(const std::vector<Fields>& entries) {
    return PitBytes(entries, static_cast<uint32_t>(entries.size()));
}

// A status mismatch is recorded without stopping the test, so the table is returned in every case
// and callers can still inspect it.
PitTable Parse(const std::string& bytes, PitStatus expected = PitStatus::kOk) {
    PitTable pit;
    EXPECT_EQ(tvbuf::ParsePitTable(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), pit), expected);
    return pit;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l;
    return s;
}

TEST(PitTableTest, EntriesAndTheirDerivedValues) {
    PitTable pit = Parse(PitBytes({{0x1, 70, 0x2, 0, 0x20, 0, "PIT", "", ""},
                                   {0x10, 80, 0x3, 0x100, 0x20, 0xFF, "BOOT", "boot.img", ""},
                                   {0, 81, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0x7F, "HUGE", "", ""}}));
    ASSERT_EQ(pit.C, 3u);
    ASSERT_EQ(pit.entries.size(), 3u);
    const tvbuf::PitEntry& boot = pit.entries[1];
    EXPECT_EQ(boot.D, 0x10u);
    EXPECT_EQ(boot.I, 80u);
    EXPECT_EQ(boot.F, 0x3u);
    EXPECT_EQ(boot.I2, -1);
    // S and L count units of 4096 bytes, or eight 512-byte sectors: 0x100 * 8 = 0x800, 0x20 * 8 =
    // 0x100, and 0x20 * 4096 = 131072. I2 is a signed byte, so 0xFF reads as -1.
    EXPECT_EQ(boot.StartSector(), 0x800u);
    EXPECT_EQ(boot.Sectors(), 0x100u);
    EXPECT_EQ(boot.Bytes(), 131'072u);
    EXPECT_EQ(boot.Name(), "BOOT");
    EXPECT_EQ(boot.FileName(), "boot.img");
    // 64-bit values where 32 bits would wrap.
    EXPECT_EQ(pit.entries[2].Bytes(), 0xFFFFFFFFull * 4096);
    EXPECT_EQ(pit.entries[2].StartSector(), 0xFFFFFFFFull * 8);
    EXPECT_EQ(pit.entries[2].I2, 127);

    pit = Parse(PitBytes({}));
    EXPECT_EQ(pit.C, 0u);
    EXPECT_TRUE(pit.entries.empty());
}

TEST(PitTableTest, CountsTheBytesDoNotHoldAreRefused) {
    const std::string two = PitBytes({{}, {}});
    // Two entries take 28 + 2 * 132 = 292 bytes. At 291 the second is incomplete and the count of
    // 2 is refused, while 131 spare bytes after the last entry are accepted. 27 bytes fall one
    // short of the head.
    const std::pair<std::string, PitStatus> cases[] = {
        {PitBytes({{}, {}}, 3), PitStatus::kCountTooBig},
        {PitBytes({{}, {}}, 0xFFFFFFFF), PitStatus::kCountTooBig},
        {two.substr(0, two.size() - 1), PitStatus::kCountTooBig},
        {two + std::string(131, '\0'), PitStatus::kOk},
        {std::string(27, '\0'), PitStatus::kTooShort},
        {"", PitStatus::kTooShort},
    };
    for (const auto& [bytes, status] : cases) {
        PitTable pit = Parse(bytes, status);
        if (status != PitStatus::kOk) {
            EXPECT_TRUE(pit.entries.empty());
        }
    }
}

TEST(PitTableTest, DumpPrintsEveryFieldAndNamesWithinTheirWidth) {
    // Fills all 32 bytes with no terminator, so a read that ignored the width would carry on into
    // M.
    const std::string wideName(32, 'N');
    PitTable pit = Parse(PitBytes({{0xA0, 71, 0x1F, 0x100, 0x20, 0xFF, wideName, "boot\x1B[2J.img", "x"}}));
    // Starts as true so that the check below proves the dump clears it when no entry carries the
    // marker.
    bool remainAll = true;
    EXPECT_EQ(Joined(tvbuf::PitDumpLines(pit, "/pkg/AP.pit", &remainAll)),
              "// PIT File Path : /pkg/AP.pit\n"
              "C = 1\n"
              "########  PIT Partition 0  ############\n"
              "D = 0xa0\n"
              "I = 71\n"
              "F = 0x1f\n"
              "S = 0x100\n"
              "L = 0x20\n"
              "I2 = -1\n"
              "N = " + wideName + "\n"
              "M = boot\\x1B[2J.img\n"
              "O = x\n");
    EXPECT_FALSE(remainAll);

    pit = Parse(PitBytes({}));
    EXPECT_EQ(tvbuf::PitDumpLines(pit, "/pkg/empty.pit", &remainAll),
              (std::vector<std::string>{"// PIT File Path : /pkg/empty.pit\n", "C = 0\n"}));
}

TEST(PitTableTest, DumpStopsAfterRemainAll) {
    // Each number is how many entries get dumped up to and including the marker, or 0 when there
    // is none. The match is on the whole name and case-sensitive, so the third list is dumped in
    // full.
    const std::pair<std::vector<std::string>, size_t> cases[] = {
        {{"", "REMAIN_ALL", "", ""}, 2},
        {{"REMAIN_ALL"}, 1},
        {{"REMAIN_ALLX", "remain_all", ""}, 0},
    };
    for (const auto& [os, dumped] : cases) {
        std::vector<Fields> entries;
        for (const auto& o : os) entries.push_back({0, 1, 0, 0, 0, 0, "P", "", o});
        bool remainAll = false;
        const auto lines = tvbuf::PitDumpLines(Parse(PitBytes(entries)), "a.pit", &remainAll);
        EXPECT_EQ(remainAll, dumped > 0) << testing::PrintToString(os);
        // Two heading lines, then ten per entry: the banner and nine fields. A marker in the
        // second entry gives 2 + 10 * 2 = 22 lines.
        EXPECT_EQ(lines.size(), 2 + 10 * (dumped ? dumped : os.size())) << testing::PrintToString(os);
        if (dumped) {
            EXPECT_EQ(lines.back(), "O = REMAIN_ALL\n");
        }
    }
}

class PitFileTest : public tvtest::IsolatedTest {};

// The UFS merge reads the head and at most 59 entries.
TEST_F(PitFileTest, FileIsReadUpToTheGivenLength) {
    const std::string path = env.Path("ufs.pit");
    // The file always holds 60 entries, so only the read limit can make a count of 60 fail.
    std::vector<Fields> entries(60, Fields{0, 5, 0, 0, 1, 0, "P", "p.img", ""});
    const std::pair<size_t, PitStatus> cases[] = {{59, PitStatus::kOk}, {60, PitStatus::kCountTooBig}};
    for (const auto& [count, status] : cases) {
        tvtest::WriteFile(path, PitBytes(entries, static_cast<uint32_t>(count)));
        PitTable pit;
        EXPECT_EQ(tvbuf::ReadPitFile(path, tvbuf::kPitUfsReadSize, pit), status) << count;
        EXPECT_EQ(pit.entries.size(), status == PitStatus::kOk ? count : 0u);
    }
    PitTable pit;
    EXPECT_EQ(tvbuf::ReadPitFile(env.Path("missing.pit"), tvbuf::kPitUfsReadSize, pit), PitStatus::kOpenFailed);
    tvtest::WriteFile(path, "PIT");
    EXPECT_EQ(tvbuf::ReadPitFile(path, tvbuf::kPitUfsReadSize, pit), PitStatus::kTooShort);
}

TEST_F(PitFileTest, ListingStopsAtTheEndOfTheFile) {
    const std::string path = env.Path("list.pit");
    const std::string wide(32, 'W');
    std::string bytes = PitBytes({{0, 70, 0, 0, 0, 0, "SGPT", "", ""},
                                  {0, 0xFFFFFFFF, 0, 0, 0, 0, wide, "", ""},
                                  {0, 3, 0, 0, 0, 0, "CUT", "", ""}},
                                 9);
    // "CUT" itself is intact, but an entry is listed only if all 32 name bytes are there, so two
    // items are expected despite the declared 9.
    bytes.resize(28 + 132 * 2 + 36 + 31);  // the third name lacks its last byte
    tvtest::WriteFile(path, bytes);
    // The stale item shows that a listing replaces the previous contents instead of appending.
    std::vector<tvbuf::PitListItem> items{{1, "old"}};
    ASSERT_TRUE(tvbuf::ListPitPartitions(path, items));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].id, 70);
    EXPECT_EQ(items[0].name, "SGPT");
    EXPECT_EQ(items[1].id, -1);
    EXPECT_EQ(items[1].name, wide);

    tvtest::WriteFile(path, PitBytes({}));
    ASSERT_TRUE(tvbuf::ListPitPartitions(path, items));
    EXPECT_TRUE(items.empty());
    // Refilled because the list is already empty here; otherwise the last check could not show
    // that a failed open clears it too.
    items = {{1, "old"}};
    EXPECT_FALSE(tvbuf::ListPitPartitions(env.Path("missing.pit"), items));
    EXPECT_TRUE(items.empty());
}

}  // namespace
