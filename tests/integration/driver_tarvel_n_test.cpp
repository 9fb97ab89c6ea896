// The whole road through tvdriver with the Tarvel-N control against one
// simulated Tarvel-N unit on 127.0.0.1: the search, the library, a device, a
// small file opened into the buffer, the buffer downloaded and the device
// programmed, every request in the model's own token.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/integration/driver_script.h"
#include "tests/support/sim_unit.h"
#include "tests/support/test_env.h"

namespace {

constexpr size_t kDeviceBytes = 8u << 20;  // MX25L6433F

class DriverTarvelNTest : public tvtest::DriverScriptTest {
protected:
    DriverTarvelNTest() {
        modulePath = TARVEL_BIN_DIR "/TarvelNActiveX.so";
        progId = "TarvelNActiveX.TarvelNActiveXCtrl.1";
    }
};

TEST_F(DriverTarvelNTest, FindSelectOpenDownloadAndProgramOneUnit) {
    tvtest::SimUnit unit(tvtest::kSimPath, {"--token", "TV-NU", "--script", "PROGRAM=RUN,40,FFFF;OK,100,FFFF"});
    ASSERT_TRUE(unit.started());
    std::string data(1000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + 1);
    const std::string dataPath = env.Path("small.bin");
    tvtest::WriteFile(dataPath, data);

    // Unit 1 only (unit number 0); unit 2 still points at loopback.
    const std::string script = tvtest::PointUnitsScript(unit.port(), unit.port()) +
                               "InitTVN i2:0 i4:0\n"
                               "FindTVN\n"
                               "GetNETDeviceSerialNum i4:0\n"
                               "UploadLibrary\n"
                               "SelectDeviceSilentMode str:MACRONIX str:MX25L6433F\n"
                               "SetBreak bool:1\n"
                               "FileOpenSilentMode str:" + dataPath + " i2:1\n"
                               "DownloadData\n"
                               "Program\n"
                               "GetGangStatus i4:0\n";
    const std::vector<std::string> lines = Drive(script);
    const std::vector<std::string> results = tvtest::ResultLines(lines);
    const std::vector<std::string> expected = {
        "result: EMPTY", "result: EMPTY", "result: EMPTY", "result: EMPTY", "result: EMPTY", "result: EMPTY",
        "result: EMPTY",      // InitTVN
        "result: I4 1",       // FindTVN: unit 1
        "result: I4 1",       // its number
        "result: BOOL TRUE",  // UploadLibrary
        "result: BOOL TRUE",  // SelectDeviceSilentMode
        "result: EMPTY",
        "result: BOOL TRUE",  // FileOpenSilentMode
        "result: BOOL TRUE",  // DownloadData
        "result: BOOL TRUE",  // Program
        "result: I2 -1",      // every site of unit 1 good after the program
    };
    EXPECT_EQ(results, expected);

    auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    // The search reports no unit count to the host.
    EXPECT_TRUE(has("msg: UM_OPERATION_STATE 0 0"));
    EXPECT_TRUE(has("msg: UM_PROGRESS_RANGE 128 12"));
    EXPECT_TRUE(has("msg: UM_PROGRESS_POS 40 6"));  // the unit still running its program
    EXPECT_TRUE(has("msg: UM_PROGRESS_POS 100 6"));

    // Every request the unit took is framed with the model's token and its
    // own length; the version request is the model's.
    const std::vector<std::string> frames = unit.ReceivedFrames();
    bool version = false, program = false;
    std::vector<std::string> downloads;
    for (const std::string& f : frames) {
        if (f.rfind("#download", 0) == 0) downloads.push_back(f);
        if (f.empty() || f[0] == '#') continue;
        ASSERT_GE(f.size(), 11u) << f;
        EXPECT_EQ(f.substr(5, 6), "TV-NU&") << f;
        EXPECT_EQ(std::stoul(f.substr(0, 5)), f.size() - 5) << f;
        version = version || f == "00025TV-NU&COM:VERSION_REQUEST";
        program = program || f == "00017TV-NU&COM:PROGRAM";
    }
    EXPECT_TRUE(version);
    EXPECT_TRUE(program);
    // The buffer as loaded: the file over the cleared buffer.
    const std::string buffer = data + std::string(kDeviceBytes - data.size(), '\xFF');
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_NE(downloads[0].find("#download compressed size=8388608 received=8388608 crc32=" + tvtest::Crc32Text(buffer)),
              std::string::npos)
        << downloads[0];
}

}  // namespace
