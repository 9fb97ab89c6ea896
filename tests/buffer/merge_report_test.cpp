// "Merge.txt": its lines, CR CR LF line ends, the rows it lists, and where
// and how it is written.
#include "control/buffer/merges/merge_report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "tests/support/test_env.h"

using namespace tvbuf;

namespace {

// Gives each test the same report input and the place where the report is expected: "Merge.txt"
// beside the PIT.
class MergeReportTest : public tvtest::IsolatedTest {
protected:
    MergeReportInput Input() {
        MergeReportInput in;
        // The line brings its own CR LF, and the report must end it in CR CR LF like the others,
        // so exactly one CR is added.
        in.equipmentLine = "Select Equipment : Tarvel K \r\n";
        in.deviceName = "KLMAG4FEAB-B002";
        // The leading zero shows that sums are written with four digits.
        in.checksum = 0x0A1B;
        in.crc = 0xFFFE;
        in.paths[0] = env.Path("pkg/a.pit");
        in.paths[1] = env.Path("pkg/md5.tar");
        return in;
    }
    std::string Report() { return env.Path("pkg/Merge.txt"); }
};

// Row 0 is the PIT, row 1 the MD5 package, and Binary 1 starts at row 2. In the third case
// "/p/three.tar" must not appear, since the empty row before it ends the list; in the last, the
// line break is written out as text, so the name cannot start a line of its own.
TEST_F(MergeReportTest, LinesEndInCrCrLfAndListRowsUpToTheFirstEmpty) {
    struct Case {
        const char* name;
        std::vector<std::string> binaries;  // Binary 1 onward
        std::string listed;                 // expected lines after MD5
    } cases[] = {
        {"one package", {"/p/one.tar"}, "TAR1 : /p/one.tar \r\r\n"},
        {"sixteen packages", std::vector<std::string>(16, "/p/x.tar"), ""},
        {"an empty row ends the list", {"/p/one.tar", "", "/p/three.tar"}, "TAR1 : /p/one.tar \r\r\n"},
        {"names with line breaks stay on their line", {"/p/a\r\nTAR9 : b.tar"},
         "TAR1 : /p/a\\x0D\\x0ATAR9 : b.tar \r\r\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        MergeReportInput in = Input();
        for (size_t i = 0; i < c.binaries.size(); ++i) in.paths[2 + i] = c.binaries[i];
        // The expected lines for sixteen rows are built here, which is why the cases are not
        // const.
        if (c.binaries.size() == 16)
            for (int r = 1; r <= 16; ++r) c.listed += "TAR" + std::to_string(r) + " : /p/x.tar \r\r\n";
        tvtest::WriteFile(in.paths[0], "pit");
        EXPECT_EQ(WriteMergeReport(in.paths[0], in), Report());
        const std::string text = tvtest::ReadFile(Report());
        // The first line holds the current time and can only be matched by its shape; everything
        // after its three end bytes is compared exactly.
        const size_t first = text.find("\r\r\n");
        ASSERT_NE(first, std::string::npos);
        EXPECT_TRUE(std::regex_match(text.substr(0, first),
                                     std::regex(R"(Merge Time : \[\d{4}-\d\d-\d\d\] \d\d:\d\d:\d\d )")))
            << text.substr(0, first);
        EXPECT_EQ(text.substr(first + 3), "Select Equipment : Tarvel K \r\r\nSelect Device : KLMAG4FEAB-B002 \r\r\n"
                                          "Checksum : 0A1Bh / CRC : FFFEh \r\r\nPIT : " +
                                              in.paths[0] + " \r\r\nMD5 : " + in.paths[1] + " \r\r\n" + c.listed);
    }
}

TEST_F(MergeReportTest, ReplacesTheOldReportAndNeverFollowsALink) {
    const MergeReportInput in = Input();
    tvtest::WriteFile(in.paths[0], "pit");
    const std::string target = env.Path("elsewhere/keep.txt");
    tvtest::WriteFile(target, "keep");
    // The report's name is a link to another file beforehand. Writing through it would change
    // "keep", so the link itself has to give way to a regular file.
    ASSERT_EQ(symlink(target.c_str(), Report().c_str()), 0);
    ASSERT_EQ(WriteMergeReport(in.paths[0], in), Report());
    EXPECT_EQ(tvtest::ReadFile(target), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(Report()));
    EXPECT_NE(tvtest::ReadFile(Report()).find("PIT : "), std::string::npos);

    // Written again: replaced whole, no temporary file left behind.
    ASSERT_EQ(WriteMergeReport(in.paths[0], in), Report());
    size_t files = 0;
    for ([[maybe_unused]] const auto& f : std::filesystem::directory_iterator(env.Path("pkg"))) ++files;
    // The PIT and the report; md5.tar is only named in the input and never created.
    EXPECT_EQ(files, 2u);
}

TEST_F(MergeReportTest, UnwritableReportGivesNoPath) {
    const MergeReportInput in = Input();
    // The PIT's folder is missing, or the report's name is a folder.
    EXPECT_EQ(WriteMergeReport(env.Path("gone/a.pit"), in), "");
    // This also creates "pkg", so the second failure is due to the folder bearing the report's
    // name and not to a missing parent.
    std::filesystem::create_directories(Report());
    EXPECT_EQ(WriteMergeReport(in.paths[0], in), "");
    EXPECT_TRUE(std::filesystem::is_directory(Report()));
}

// Both kinds of separator count, and the separator itself is dropped; a bare file name gives an
// empty folder.
TEST(MergeReportFolder, CutsBeforeTheLastSeparator) {
    EXPECT_EQ(MergeReportFolder("/a/b/c.pit"), "/a/b");
    EXPECT_EQ(MergeReportFolder("C:\\pkg\\c.pit"), "C:\\pkg");
    EXPECT_EQ(MergeReportFolder("c.pit"), "");
}

}  // namespace
