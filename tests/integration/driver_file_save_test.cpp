// Files saved silently through tvdriver: two simulated units on 127.0.0.1 and
// 127.0.0.2 give the library; a file is opened into the buffer of a device,
// saved in the format its record allows, and the saved file read back.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/integration/driver_script.h"
#include "tests/support/sim_unit.h"
#include "tests/support/test_env.h"

namespace {

class DriverFileSaveTest : public tvtest::DriverScriptTest {
protected:
    std::string Write(const std::string& name, const std::string& bytes) {
        const std::string path = env.Path(name);
        tvtest::WriteFile(path, bytes);
        return path;
    }
};

std::string IntelLine(const std::string& bytes) {
    std::string line = ":10000000";
    unsigned sum = 0x10;
    char two[4];
    for (char c : bytes) {
        std::snprintf(two, sizeof two, "%02X", static_cast<uint8_t>(c));
        line += two;
        sum += static_cast<uint8_t>(c);
    }
    std::snprintf(two, sizeof two, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
    return line + two + "\r\n";
}

TEST_F(DriverFileSaveTest, OpenedFilesSaveInTheFormatsTheDevicesAllow) {
    tvtest::SimUnit unit1(tvtest::kSimPath, {});
    tvtest::SimUnit unit2(tvtest::kSimPath, {"--address", "127.0.0.2"});
    ASSERT_TRUE(unit1.started() && unit2.started());

    std::string binary(0x10000, '\0');
    for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7 + 1);
    const std::string bin = Write("image.bin", binary);
    const std::string jed = Write("fuses.jed", "\x02*QF2194*F0*L0 1010000011110000*\r\nC0014*\r\n\x03");
    // A file of the name exists already: the complete save replaces it.
    const std::string savedBin = Write("saved/image.bin", "old contents");
    const std::string savedHex = env.Path("saved/image.hex");
    const std::string savedJed = env.Path("saved/fuses.jed");
    const std::string refused = env.Path("saved/refused.bin");

    const std::string script = tvtest::FindUnitsScript(unit1.port(), unit2.port()) +
                               "InitTVK i2:-1 i4:0\n"
                               "UploadLibrary\n"
                               "SetBreak bool:1\n"
                               "SelectDeviceSilentMode str:MACRONIX str:MX25L6433F\n"
                               "FileOpenSilentMode str:" + bin + " i2:1\n"
                               "FileSaveSilentMode str:" + savedBin + " i2:1\n"
                               "FileSaveSilentMode str:" + refused + " i2:7\n"
                               "SelectDeviceSilentMode str:MACRONIX str:MX29LV160DB\n"
                               "FileOpenSilentMode str:" + bin + " i2:1\n"
                               "FileSaveSilentMode str:" + savedHex + " i2:2\n"
                               "SelectDeviceSilentMode str:ATMEL str:ATF16V8B\n"
                               "FileOpenSilentMode str:" + jed + " i2:1\n"
                               "GetCheckSumGUI\n"
                               "FileSaveSilentMode str:" + savedJed + " i2:2\n"
                               "FileOpenSilentMode str:" + savedJed + " i2:1\n"
                               "GetCheckSumGUI\n";
    const std::vector<std::string> lines = Drive(script);

    const std::vector<std::string> results = tvtest::ResultLines(lines);
    ASSERT_EQ(results.size(), 24u);
    std::vector<std::string> run(results.begin() + 11, results.end());
    // The fuse checksum of the opened file and of its saved copy agree.
    ASSERT_EQ(run.size(), 13u);
    EXPECT_EQ(run[9].rfind("result: BSTR ", 0), 0u);
    EXPECT_EQ(run[12], run[9]);
    run.erase(run.begin() + 12);
    run.erase(run.begin() + 9);
    const std::vector<std::string> expected = {
        "result: BOOL TRUE",   // MX25L6433F selected (save family 0)
        "result: BOOL TRUE",   // binary opened
        "result: BOOL TRUE",   // saved as binary, file type 1
        "result: BOOL FALSE",  // file type 7: no such format
        "result: BOOL TRUE",   // MX29LV160DB selected
        "result: BOOL TRUE",   // binary opened
        "result: BOOL TRUE",   // saved as Intel HEX, file type 2
        "result: BOOL TRUE",   // ATF16V8B selected (save family 6)
        "result: BOOL TRUE",   // JEDEC opened
        "result: BOOL TRUE",   // saved as JEDEC whatever the file type
        "result: BOOL TRUE",   // the saved JEDEC file opens again
    };
    EXPECT_EQ(run, expected);

    // The whole 8 MiB buffer of the serial NOR device: the file, then erased bytes.
    std::string image = binary;
    image.resize(0x800000, '\xFF');
    EXPECT_TRUE(tvtest::ReadFile(savedBin) == image);
    struct stat st {};
    EXPECT_NE(stat(refused.c_str(), &st), 0);

    // Intel records over the 2 MiB buffer of the 16-bit NOR device.
    const std::string hex = tvtest::ReadFile(savedHex);
    EXPECT_EQ(hex.substr(0, 45), IntelLine(binary.substr(0, 16)));
    EXPECT_NE(hex.find(":020000021000EC\r\n"), std::string::npos);
    EXPECT_EQ(hex.substr(hex.size() - 13), ":00000001FF\r\n");

    const std::string fuses = tvtest::ReadFile(savedJed);
    EXPECT_EQ(fuses.rfind("\x02\r\nJEDEC file generated by ", 0), 0u);
    EXPECT_NE(fuses.find("DD ATF16V8B*"), std::string::npos);

    // Each save told the host the file it wrote.
    size_t told = 0;
    for (const auto& l : lines)
        for (const std::string* path : {&savedBin, &savedHex, &savedJed})
            told += l.find("UM_MESSAGE_REQUEST 4 " + *path) != std::string::npos;
    EXPECT_EQ(told, 3u);
}

}  // namespace
