// The whole road through tvdriver with the Tarvel-W control against two
// simulated Tarvel-W units served on a UNIX socket: the search, the device the
// units have selected, and the device operations with the gang masks.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/driver_script.h"
#include "tests/support/sim_unit.h"
#include "tests/support/test_env.h"
#include "tests/tvw_control/tvw_records.h"

namespace {

constexpr const char* kUsbSim = TARVEL_BIN_DIR "/tvusb_sim";

struct Operation {
    const char* member;
    const char* code;      // command word, hex
    int commandCode;       // of the progress messages
    unsigned mask0, mask1;  // final site masks of unit 0 and unit 1
};
const Operation kOperations[] = {
    {"Erase", "10005", 4, 0x0003, 0x0005},
    {"Blank", "10001", 5, 0x000F, 0x00F0},
    {"Program", "10002", 6, 0x0101, 0x8001},
    {"Verify", "10004", 7, 0x00FF, 0xFF00},
    {"Read", "10003", 3, 0x0001, 0x0003},
};

class DriverTarvelWTest : public tvtest::DriverScriptTest {
protected:
    DriverTarvelWTest() {
        modulePath = TARVEL_BIN_DIR "/TarvelWActiveX.so";
        progId = "TARVELWACTIVEX.TarvelWActiveXCtrl.1";
    }
    void SetUp() override {
        // The interface chip's firmware (any bytes for simulated units) and a
        // library whose second record is the device the units hold.
        tvtest::WriteFile(env.moduleDir() + "/qlxmaster_tvw.bix", std::string(8192, '\x05'));
        tvwtest::WriteLibrary(env.moduleDir() + "/select_tvw.dat",
                              {{"MAKER", "OTHER", 3, 1, 8, 0x100}, {"SAMSUNG", "K9F1G08", 5, 2, 8, 0x1000}});
    }
    void TearDown() override { unsetenv("TARVEL_USB_SIM_SOCKET"); }

    // Two units (digits 0 and 1) on a socket of this test, with `args` after.
    std::vector<std::string> DriveUnits(const std::vector<std::string>& args, const std::string& script) {
        const std::string socket = env.Path("usb.sock");
        std::vector<std::string> all = {"--socket", socket, "--units", "2", "--selected", "5:2"};
        all.insert(all.end(), args.begin(), args.end());
        tvtest::SimUnit sim(kUsbSim, all, tvtest::SimUnit::ExactArgs{});
        EXPECT_TRUE(sim.started());
        if (!sim.started()) return {};
        setenv("TARVEL_USB_SIM_SOCKET", socket.c_str(), 1);
        return Drive(script);
    }
};

std::string Hex(unsigned v) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", v);
    return text;
}

std::string GangLines() {
    return "GetUSBDeviceStartGangStatus i4:0\nGetUSBDeviceGangStatus i4:0\n"
           "GetUSBDeviceStartGangStatus i4:1\nGetUSBDeviceGangStatus i4:1\n";
}

std::vector<std::string> GangResults(unsigned start0, unsigned end0, unsigned start1, unsigned end1) {
    auto r = [](unsigned v) { return "result: I2 " + std::to_string(static_cast<int16_t>(v)); };
    return {r(start0), r(end0), r(start1), r(end1)};
}

TEST_F(DriverTarvelWTest, FindReadTheDeviceAndOperateTwoUnits) {
    std::vector<std::string> args;
    std::string script =
        "InitTVW i2:-1 i4:0\n"
        "GetDeviceName\n"
        "FindTVW\n"
        "GetUSBDeviceSerialNum i4:0\n"
        "GetUSBDeviceSerialNum i4:1\n"
        "ReadDevice\n"
        "GetSelectDevice\n"
        "GetDeviceName\n"
        "GetBufferSize\n"
        "SetBreak bool:1\n";
    std::vector<std::string> expected = {
        "result: EMPTY",          // InitTVW
        "result: BSTR OTHER",     // record 0 of the library
        "result: I4 2",           // FindTVW
        "result: I4 0",
        "result: I4 1",
        "result: BOOL TRUE",      // ReadDevice
        "result: I4 1",           // the record of pack 5, device 2
        "result: BSTR K9F1G08",
        "result: CY 4096",        // its buffer
        "result: EMPTY",
    };
    for (const Operation& op : kOperations) {
        for (int unit = 0; unit < 2; ++unit) {
            const unsigned mask = unit ? op.mask1 : op.mask0;
            args.push_back("--sites");
            args.push_back(std::to_string(unit) + "=" + op.code + ":0:" + Hex(mask) + ":" + Hex(mask));
        }
        script += std::string(op.member) + "\n" + GangLines();
        expected.push_back("result: BOOL TRUE");
        for (const std::string& l : GangResults(op.mask0, op.mask0, op.mask1, op.mask1)) expected.push_back(l);
    }
    const std::vector<std::string> lines = DriveUnits(args, script);
    EXPECT_EQ(tvtest::ResultLines(lines), expected);

    auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    EXPECT_TRUE(has("msg: UM_OPERATION_STATE 0 0"));
    for (const Operation& op : kOperations) {
        SCOPED_TRACE(op.member);
        EXPECT_TRUE(has("msg: UM_PROGRESS_RANGE 100 " + std::to_string(op.commandCode)));
        EXPECT_TRUE(has("msg: UM_PROGRESS_POS 100 " + std::to_string(op.commandCode)));
    }
    EXPECT_TRUE(has("msg: UM_OPERATION_STATE -1 0"));
    EXPECT_TRUE(has("msg: UM_OPERATION_STATE 1 0"));
}

TEST_F(DriverTarvelWTest, ASiteLostOnOneUnitFailsTheOperation) {
    // Unit 1 starts sites 1 and 2 and ends with site 1 only; unit 0 passes.
    const std::vector<std::string> args = {"--sites", "0=10002:1:0001:0001", "--sites", "1=10002:1:0003:0001"};
    const std::string script = "InitTVW i2:-1 i4:1\nFindTVW\nSetBreak bool:1\nProgram\n" + GangLines();
    std::vector<std::string> expected = {"result: EMPTY", "result: I4 2", "result: EMPTY", "result: BOOL FALSE"};
    for (const std::string& l : GangResults(0x0001, 0x0001, 0x0003, 0x0001)) expected.push_back(l);
    const std::vector<std::string> lines = DriveUnits(args, script);
    EXPECT_EQ(tvtest::ResultLines(lines), expected);
    // The site check ends the operation either way.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "msg: UM_OPERATION_STATE 1 0"), lines.end());
}

TEST_F(DriverTarvelWTest, TheUnitsDeviceListComesUp) {
    // The units hold their own list; the seeded one is replaced by it.
    const std::vector<std::string> args = {"--device", "DEMO:NOR 1M:0x100000:8:1:1", "--device",
                                           "DEMO:NOR 16M x16:0x800000:16:5:2"};
    const std::string script =
        "InitTVW i2:-1 i4:0\nFindTVW\nUploadLibrary\nGetLibVer\nGetDeviceName\nReadDevice\nGetDeviceName\n"
        "GetManufacture\nGetBufferSize\n";
    const std::vector<std::string> expected = {
        "result: EMPTY",     "result: I4 2",          "result: BOOL TRUE", "result: BSTR TVW-1110-18A",
        "result: BSTR NOR 1M", "result: BOOL TRUE",   "result: BSTR NOR 16M x16", "result: BSTR DEMO",
        "result: CY 16777216",
    };
    EXPECT_EQ(tvtest::ResultLines(DriveUnits(args, script)), expected);
}

// Two programs, each with simulated units of its own: the simulators put
// their units at the same places. While the first program holds its two
// units, the second finds its own two.
TEST_F(DriverTarvelWTest, EachProgramFindsTheUnitsOfItsOwnSimulator) {
    const std::string firstSocket = env.Path("first.sock");
    tvtest::SimUnit firstSim(kUsbSim, {"--socket", firstSocket, "--units", "2"}, tvtest::SimUnit::ExactArgs{});
    ASSERT_TRUE(firstSim.started());
    const std::string dir = env.Path("first");
    std::filesystem::create_directories(dir);
    tvtest::WriteFile(dir + "/qlxmaster_tvw.bix", std::string(8192, '\x05'));
    const std::string out = env.Path("first.out");
    // The first program searches, then waits for its next line.
    const std::string command = "TARVEL_USB_SIM_SOCKET=" + firstSocket + " " + tvtest::kDriverPath + " --registry " +
                                dir + "/registry --module-dir " + dir + " --register " + modulePath + " --progid " +
                                progId + " --auto-modal --script - >" + out + " 2>/dev/null";
    FILE* first = popen(command.c_str(), "w");
    ASSERT_TRUE(first);
    std::fputs("InitTVW i2:-1 i4:0\nFindTVW\n", first);
    std::fflush(first);
    const auto results = [&] {
        std::vector<std::string> lines;
        std::istringstream text(tvtest::ReadFile(out));
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return tvtest::ResultLines(lines);
    };
    for (int i = 0; i < 800 && results().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(results(), (std::vector<std::string>{"result: EMPTY", "result: I4 2"}));

    EXPECT_EQ(tvtest::ResultLines(DriveUnits({}, "InitTVW i2:-1 i4:0\nFindTVW\n")),
              (std::vector<std::string>{"result: EMPTY", "result: I4 2"}));
    pclose(first);
}

}  // namespace
