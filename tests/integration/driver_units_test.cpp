// The whole road through tvdriver: two simulated units on 127.0.0.1 and
// 127.0.0.2, the search, the library, a device and four device operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/sim_unit.h"
#include "tests/integration/driver_script.h"
#include "tests/support/test_env.h"

namespace {

constexpr const char* kSim = tvtest::kSimPath;

using DriverUnitsTest = tvtest::DriverScriptTest;

TEST_F(DriverUnitsTest, SearchSelectAndOperateTwoUnits) {
    tvtest::SimUnit unit1(kSim, {"--script", "PROGRAM=RUN,40,FFFF;OK,100,FFFF"});
    tvtest::SimUnit unit2(kSim, {"--address", "127.0.0.2", "--script", "VERIFY=RUN,60,00FF;OK,100,00FF"});
    ASSERT_TRUE(unit1.started() && unit2.started());
    const std::string script = tvtest::FindUnitsScript(unit1.port(), unit2.port()) +
                               "GetNETDeviceSerialNum i4:1\n"
                               "InitTVK i2:-1 i4:0\n"
                               "UploadLibrary\n"
                               "SelectDeviceSilentMode str:MACRONIX str:MX25L6433F\n"
                               "SetBreak bool:1\n"
                               "Erase\nBlank\nProgram\nVerify\n"
                               "GetGangStatus i4:1\n";
    const std::vector<std::string> lines = Drive(script);

    const std::vector<std::string> results = tvtest::ResultLines(lines);
    const std::vector<std::string> expected = {
        "result: EMPTY", "result: EMPTY", "result: EMPTY", "result: EMPTY", "result: EMPTY", "result: EMPTY",
        "result: EMPTY",
        "result: I4 2",       // FindTVK
        "result: I4 2",       // the second unit in the list is unit 2
        "result: EMPTY",      // InitTVK: the shared buffer file; no library yet
        "result: BOOL TRUE",  // UploadLibrary
        "result: BOOL TRUE",  // SelectDeviceSilentMode
        "result: EMPTY",
        "result: BOOL TRUE", "result: BOOL TRUE", "result: BOOL TRUE", "result: BOOL TRUE",
        "result: I2 255",  // unit 2's mask after its verify
    };
    EXPECT_EQ(results, expected);

    auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    EXPECT_TRUE(has("msg: UM_OPERATION_STATE 0 2"));
    for (int code : {4, 5, 6, 7}) {
        EXPECT_TRUE(has("msg: UM_PROGRESS_RANGE 100 " + std::to_string(code))) << code;
        EXPECT_TRUE(has("msg: UM_PROGRESS_POS 100 " + std::to_string(code))) << code;
    }
    EXPECT_TRUE(has("msg: UM_PROGRESS_POS 40 6"));  // unit 1 still running its program
    EXPECT_TRUE(has("msg: UM_PROGRESS_POS 60 7"));
    EXPECT_TRUE(has("msg: UM_OPERATION_STATE -1 0"));
    EXPECT_TRUE(has("msg: UM_OPERATION_STATE 1 0"));

    // Both units were told the device the control selected.
    for (auto* unit : {&unit1, &unit2}) {
        bool told = false;
        for (const auto& f : unit->ReceivedFrames()) told = told || f.find("COM:DEVICE_SELECT&DEVICE:0") != std::string::npos;
        EXPECT_TRUE(told);
    }
}

}  // namespace
