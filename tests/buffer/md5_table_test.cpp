/*
 * Checks reading, editing and saving of an 8192-byte table of named entries that stands at the
 * start of a package, either raw or behind a 512-byte TAR header. The first tests work on tables
 * in memory; the package tests write files into the isolated test folder and compare bytes.
 * SampleTable builds its input through SetName, and RawImage states what a saved raw image must
 * hold. SetName relies on a zeroed table, because the zeros are what end a name.
 */
#include "control/buffer/packages/md5_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "control/buffer/packages/tar_package.h"
#include "tests/buffer/tar_test_support.h"
#include "tests/support/test_env.h"

namespace {

using tvbuf::Md5TableBytes;
using tvbuf::TarHeaderBytes;
using tvtest::ReadFile;
using tvtest::WriteFile;

// Entries start at byte 8 and lie 48 bytes apart, so entry 4 begins at 8 + 48 * 4 = 200. No NUL is
// copied and nothing is checked: a name over 44 bytes would run into the include field, and k must
// keep the name inside the table.
void SetName(Md5TableBytes& t, size_t k, const std::string& name) {
    std::memcpy(t.data() + 8 + 48 * k, name.data(), name.size());
}

// A table as packages carry it: a head, MBR, GPT, PIT, partitions, "EOP".
Md5TableBytes SampleTable(size_t eop) {
    Md5TableBytes t{};
    std::memcpy(t.data(), "MD5HEAD!", 8);
    for (size_t k = 0; k < eop; ++k) {
        SetName(t, k, "part" + std::to_string(k));
        tvbuf::SetMd5EntryInclude(t, k, k % 3 == 0 ? 0 : 1);
    }
    SetName(t, eop, "EOP");
    // Byte 8000 lies in entry 166, which starts at 8 + 48 * 166 = 7976, well past entry 127 where
    // the search for EOP ends.
    t[8000] = 0x5A;  // behind the entries: carried through
    return t;
}

TEST(Md5TableTest, EntriesReadAndWriteTheirFields) {
    Md5TableBytes t{};
    SetName(t, 4, std::string(44, 'N'));
    // Offset 244 is the first byte after the 44-byte name. The call below replaces it with 0xFE,
    // the low byte of -2, so it is still non-zero when the name is read.
    t[8 + 48 * 4 + 44] = 0xAA;  // a name without NUL stops at its field
    tvbuf::SetMd5EntryInclude(t, 4, -2);
    EXPECT_EQ(tvbuf::Md5EntryName(t, 4), std::string(44, 'N'));
    EXPECT_EQ(tvbuf::Md5EntryInclude(t, 4), -2);
    const uint8_t le[4] = {0xFE, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(std::memcmp(t.data() + 8 + 48 * 4 + 44, le, 4), 0);
    tvbuf::SetMd5EntryInclude(t, 127, 1);
    EXPECT_EQ(t[8 + 48 * 127 + 44], 1);
    // Entries past the table's end read as empty and are never written.
    Md5TableBytes before = t;
    // Entry 170 would start at 8168 and have its flag at 8168 + 44 = 8212, beyond the 8192 bytes.
    // Entry 169 is the last that fits whole.
    tvbuf::SetMd5EntryInclude(t, 170, 7);
    EXPECT_EQ(t, before);
    EXPECT_EQ(tvbuf::Md5EntryName(t, 170), "");
    EXPECT_EQ(tvbuf::Md5EntryInclude(t, 170), 0);
    EXPECT_FALSE(tvbuf::IsAllZero(t));
    EXPECT_TRUE(tvbuf::IsAllZero(Md5TableBytes{}));
}

TEST(Md5TableTest, EopIsLookedForInEntriesThreeTo127) {
    struct Case {
        std::vector<std::pair<size_t, std::string>> names;
        int32_t eop;
    };
    // Both bounds are probed from each side: 3 and 127 are found, 0 to 2 and 128 are not. Of two
    // matches the lower index wins, and the whole name must match in its case, so EOPX and eop
    // give -1.
    const Case cases[] = {
        {{{3, "EOP"}}, 3},
        {{{10, "EOP"}}, 10},
        {{{5, "EOP"}, {9, "EOP"}}, 5},
        {{{127, "EOP"}}, 127},
        {{{0, "EOP"}, {1, "EOP"}, {2, "EOP"}}, -1},
        {{{128, "EOP"}}, -1},
        {{{6, "EOPX"}, {7, "eop"}}, -1},
        {{}, -1},
    };
    for (const Case& c : cases) {
        Md5TableBytes t{};
        for (const auto& [k, name] : c.names) SetName(t, k, name);
        EXPECT_EQ(tvbuf::FindMd5Eop(t), c.eop) << testing::PrintToString(c.names);
    }
}

class Md5PackageTest : public tvtest::IsolatedTest {};

TEST_F(Md5PackageTest, TableIsReadFromTarAndRawPackages) {
    std::string content(9000, '\0');
    // 512 is not a multiple of 251, so a table read from the wrong start shows: byte 0 is 0, but
    // byte 512 is 512 % 251 = 10.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
    const std::string header(512, 'H');
    struct Case {
        const char* name;
        std::string bytes;
        size_t tableBytes;   // bytes of the table that come from the file
        size_t headerBytes;  // bytes of the header that come from the file
    };
    // The ending of the name, in either case, decides whether a header comes first. AP.TAR holds
    // 612 bytes, which leaves 100 for the table; tiny.tar ends inside the header and leaves none.
    // Short and empty files still count as read.
    const Case cases[] = {
        {"AP.tar", header + content, 8192, 512},
        {"AP.TAR", header + content.substr(0, 100), 100, 512},
        {"md5.img", content, 8192, 0},
        {"short.img", content.substr(0, 10), 10, 0},
        {"tiny.tar", header.substr(0, 300), 0, 300},
        {"empty.img", "", 0, 0},
    };
    for (const Case& c : cases) {
        const std::string path = env.Path(c.name);
        WriteFile(path, c.bytes);
        Md5TableBytes table;
        table.fill(0xEE);
        TarHeaderBytes tarHeader;
        tarHeader.fill(0xEE);
        ASSERT_TRUE(tvbuf::ReadMd5PackageTable(path, table, tarHeader)) << c.name;
        // A non-zero headerBytes marks the TAR rows. For a file under 512 bytes the start moves to
        // its end, since substr throws when the position is past the size.
        const std::string tableFrom = c.headerBytes ? c.bytes.substr(512 < c.bytes.size() ? 512 : c.bytes.size())
                                                    : c.bytes;
        EXPECT_EQ(std::string(table.begin(), table.begin() + c.tableBytes), tableFrom.substr(0, c.tableBytes))
            << c.name;
        EXPECT_TRUE(std::all_of(table.begin() + c.tableBytes, table.end(), [](uint8_t b) { return b == 0xEE; }))
            << c.name << ": the rest keeps its contents";
        EXPECT_EQ(std::string(tarHeader.begin(), tarHeader.begin() + c.headerBytes), header.substr(0, c.headerBytes));
        EXPECT_TRUE(std::all_of(tarHeader.begin() + c.headerBytes, tarHeader.end(), [](uint8_t b) { return b == 0xEE; }))
            << c.name;
    }
    Md5TableBytes table{};
    TarHeaderBytes tarHeader{};
    EXPECT_FALSE(tvbuf::ReadMd5PackageTable(env.Path("missing.tar"), table, tarHeader));
    EXPECT_FALSE(tvbuf::ReadMd5PackageTable(env.root(), table, tarHeader));
}

std::string RawImage(const Md5TableBytes& t) {
    std::string s(t.begin(), t.end());
    s.resize(tvbuf::kMd5ContentSize, '\0');
    return s;
}

TEST_F(Md5PackageTest, RawImageHoldsTheTableThenZeros) {
    const Md5TableBytes t = SampleTable(10);
    const std::string path = env.Path("md5.img");
    ASSERT_TRUE(tvbuf::WriteMd5Image(path, t, TarHeaderBytes{}, false));
    EXPECT_EQ(ReadFile(path), RawImage(t));
    EXPECT_EQ(std::filesystem::file_size(path), 4'168'704u);

    // Read back as a raw package.
    Md5TableBytes back{};
    TarHeaderBytes h{};
    ASSERT_TRUE(tvbuf::ReadMd5PackageTable(path, back, h));
    EXPECT_EQ(back, t);
    EXPECT_EQ(tvbuf::FindMd5Eop(back), 10);
}

// The TAR form is the package's header as read, unchanged (its size field
// the package's, not the saved length), then the raw form less its last 512
// bytes: 4,168,704 bytes. Read back as a package it gives the same table.
TEST_F(Md5PackageTest, TarImageKeepsThePackageHeaderThenTheTable) {
    constexpr uint64_t kData = 4'168'704 - 512;
    const Md5TableBytes t = SampleTable(40);
    uint8_t pkgHeader[512];
    // The size 10000 is not the length of the data saved, so a header rebuilt while saving would
    // fail the byte comparison below.
    ASSERT_TRUE(tvbuf::MakeUstarHeader("md5_AP.img", 10000, pkgHeader));
    TarHeaderBytes fromPackage{};
    std::memcpy(fromPackage.data(), pkgHeader, 512);
    TarHeaderBytes odd{};
    odd.fill(0xC3);  // what a package named ".tar" that is none held
    const struct {
        const char* what;
        TarHeaderBytes header;
    } cases[] = {
        {"package header", fromPackage},
        {"no header read", TarHeaderBytes{}},
        {"not a header", odd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = env.Path("out.tar");
        ASSERT_TRUE(tvbuf::WriteMd5Image(path, t, c.header, true));
        const std::string bytes = ReadFile(path);
        // 512 + 4,168,192 = 4,168,704, the same length as the raw form.
        ASSERT_EQ(bytes.size(), 512 + kData);
        EXPECT_TRUE(std::equal(c.header.begin(), c.header.end(), reinterpret_cast<const uint8_t*>(bytes.data())));
        EXPECT_TRUE(bytes.substr(512) == RawImage(t).substr(0, kData));

        Md5TableBytes back{};
        TarHeaderBytes h{};
        ASSERT_TRUE(tvbuf::ReadMd5PackageTable(path, back, h));
        EXPECT_EQ(back, t);
        EXPECT_EQ(h, c.header);
    }
}

TEST_F(Md5PackageTest, ImageReplacesTheTargetWholeAndNeverFollowsALink) {
    const Md5TableBytes t = SampleTable(3);
    const std::string dir = env.Path("out");
    WriteFile(dir + "/elsewhere.bin", "keep me");
    const std::string path = dir + "/md5.img";
    ASSERT_EQ(symlink("elsewhere.bin", path.c_str()), 0);
    ASSERT_TRUE(tvbuf::WriteMd5Image(path, t, TarHeaderBytes{}, false));
    struct stat st {};
    // lstat looks at the name itself; stat would follow a link left in place and report a regular
    // file as well.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFile(dir + "/elsewhere.bin"), "keep me");
    EXPECT_EQ(ReadFile(path), RawImage(t));

    // A folder that cannot be written: false, and the old file as it was.
    if (geteuid() != 0) {
        // Mode 0555 forbids new names in the folder, but root passes such checks, hence the test
        // of the user id around this step.
        ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
        EXPECT_FALSE(tvbuf::WriteMd5Image(path, SampleTable(5), TarHeaderBytes{}, true));
        chmod(dir.c_str(), 0755);
        EXPECT_EQ(ReadFile(path), RawImage(t));
    }
    EXPECT_FALSE(tvbuf::WriteMd5Image(env.Path("no/such/folder/md5.img"), t, TarHeaderBytes{}, false));
    // A folder in the target's place is not replaced.
    ASSERT_EQ(mkdir((dir + "/adir").c_str(), 0755), 0);
    EXPECT_FALSE(tvbuf::WriteMd5Image(dir + "/adir", t, TarHeaderBytes{}, true));
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/adir"));
    // No temporary file is left behind.
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) files += entry.is_regular_file() ? 1 : 0;
    // The two are elsewhere.bin and md5.img; adir is a folder and is not counted.
    EXPECT_EQ(files, 2u);
}

}  // namespace
