// The UFS header command through tvdriver, against two simulated units on
// 127.0.0.1 and 127.0.0.2: refused before the library is there, the editor
// opened once a UFS image device is selected.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/integration/driver_script.h"
#include "tests/support/sim_unit.h"
#include "tests/support/test_env.h"

namespace {

using DriverUfsHeaderTest = tvtest::DriverScriptTest;

TEST_F(DriverUfsHeaderTest, OpensTheEditorForTheSelectedDevice) {
    tvtest::SimUnit unit1(tvtest::kSimPath);
    tvtest::SimUnit unit2(tvtest::kSimPath, {"--address", "127.0.0.2"});
    ASSERT_TRUE(unit1.started() && unit2.started());
    // The buffer file comes with the unit's set-up: a selection needs one.
    const std::string script = tvtest::FindUnitsScript(unit1.port(), unit2.port()) +
                               "InitTVK i2:-1 i4:0\n"
                               "SetUFSHeader\n"
                               "UploadLibrary\n"
                               "SelectDeviceSilentMode str:KIOXIA str:\"THG UFS 4M\"\n"
                               "GetAlgorithm\n"
                               "SetUFSHeader\n";
    const std::vector<std::string> lines = Drive(script);

    const std::vector<std::string> results = tvtest::ResultLines(lines);
    ASSERT_EQ(results.size(), 14u);
    EXPECT_EQ(results[7], "result: I4 2");        // FindTVK
    EXPECT_EQ(results[9], "result: EMPTY");       // SetUFSHeader without a library
    EXPECT_EQ(results[10], "result: BOOL TRUE");  // UploadLibrary
    EXPECT_EQ(results[11], "result: BOOL TRUE");  // SelectDeviceSilentMode
    EXPECT_EQ(results[12], "result: I4 401");     // GetAlgorithm
    EXPECT_EQ(results[13], "result: EMPTY");      // SetUFSHeader

    // One refusal before the library, one editor after the selection.
    const auto refusal = std::find(lines.begin(), lines.end(),
                                   "msg: UM_MESSAGE_REQUEST 0 The selected device is not in the device library.");
    const auto editor = std::find(lines.begin(), lines.end(), "modal: CUFSHeaderDlg");
    ASSERT_NE(refusal, lines.end());
    ASSERT_NE(editor, lines.end());
    EXPECT_LT(refusal, editor);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "modal: CUFSHeaderDlg"), 1);
}

}  // namespace
