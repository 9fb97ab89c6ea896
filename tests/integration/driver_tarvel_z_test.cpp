// The Tarvel-Z control through tvdriver, created by its ProgID, against two
// simulated Tarvel-Z units served on a UNIX socket: the search and the unit
// reports in their 16-bit form, the library the units hold and the devices
// chosen from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/integration/driver_script.h"
#include "tests/support/sim_unit.h"
#include "tests/support/test_env.h"

namespace {

class DriverTarvelZTest : public tvtest::DriverScriptTest {
protected:
    DriverTarvelZTest() {
        modulePath = TARVEL_BIN_DIR "/TarvelZActiveX.so";
        progId = "TARVELZACTIVEX.TarvelZActiveXCtrl.1";
    }
    void SetUp() override {
        // The interface chip's firmware: any bytes for simulated units.
        tvtest::WriteFile(env.moduleDir() + "/qlxmaster_tvz.bix", std::string(8192, '\x05'));
    }
    void TearDown() override { unsetenv("TARVEL_USB_SIM_SOCKET"); }

    // Two Tarvel-Z units numbered 3 and 5 on a socket of this test, holding
    // a library of two plain devices and a fuse-map device.
    std::vector<std::string> DriveUnits(const std::string& script) {
        const std::string socket = env.Path("usb.sock");
        const std::vector<std::string> args = {
            "--socket",   socket,
            "--units",    "2",
            "--model",    "z",
            "--digit",    "0=3",
            "--digit",    "1=5",
            "--z-device", "0:DEMO:NOR 1M:0x100000:8:1:AD-DIP32",
            "--z-device", "0:DEMO:NOR 512K x16:0x80000:16:1:AD-TSOP48",
            "--z-device", "1:LOGIC:GAL 22V10:5892:1:343:AD-PLCC28"};
        tvtest::SimUnit sim(TARVEL_BIN_DIR "/tvusb_sim", args, tvtest::SimUnit::ExactArgs{});
        EXPECT_TRUE(sim.started());
        if (!sim.started()) return {};
        setenv("TARVEL_USB_SIM_SOCKET", socket.c_str(), 1);
        return Drive(script);
    }
};

TEST_F(DriverTarvelZTest, FindTheUnitsAndTakeTheirLibrary) {
    struct Step {
        const char* call;
        const char* result;
    };
    const Step steps[] = {
        {"InitTVZ i2:-1 i4:0", "EMPTY"},  // no library yet
        {"FindTVZ", "I2 2"},
        {"GetUSBDeviceCount", "I2 2"},
        {"GetFindUSBDevice", "BOOL TRUE"},
        {"GetUSBDeviceSerialNum i2:0", "I2 3"},
        {"GetUSBDeviceSerialNum i2:1", "I2 5"},
        {"GetUSBDeviceSerialNum i2:2", "I2 -1"},
        {"GetUSBDeviceGangStatus i2:5", "I2 0"},
        {"GetUSBDeviceStartGangStatus i2:2", "I2 0"},
        {"UploadLibrary", "BOOL TRUE"},
        // The units' firmware identification over the image's version text.
        {"GetLibVer", "BSTR TVZ-1110-18A"},
        {"GetDeviceName", "BSTR NOR 1M"},
        {"GetAdapterName", "BSTR AD-DIP32"},
        {"GetBufferSize", "CY 1048576"},
        {"InitTVZ i2:-1 i4:1", "EMPTY"},
        {"GetDeviceName", "BSTR NOR 512K x16"},
        {"GetAdapterName", "BSTR AD-TSOP48"},
        {"GetBufferSize", "CY 1048576"},  // 512K words of 16 bits
        {"InitTVZ i2:-1 i4:2", "EMPTY"},
        {"GetDeviceName", "BSTR GAL 22V10"},
        {"GetManufacture", "BSTR LOGIC"},
        {"GetBufferSize", "CY 5892"},
        {"CloseDeviceHandle", "EMPTY"},
        {"GetUSBDeviceCount", "I2 0"},
        {"GetFindUSBDevice", "BOOL TRUE"},  // the flag of the last search stays
    };
    std::string script;
    std::vector<std::string> expected;
    for (const Step& s : steps) {
        script += std::string(s.call) + "\n";
        expected.push_back(std::string("result: ") + s.result);
    }
    const std::vector<std::string> lines = DriveUnits(script);
    EXPECT_EQ(tvtest::ResultLines(lines), expected);
    auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    EXPECT_TRUE(has("msg: UM_OPERATION_STATE 0 0"));
    EXPECT_EQ(std::filesystem::file_size(env.moduleDir() + "/select_tvz.dat"), 0x70000u);
}

}  // namespace
