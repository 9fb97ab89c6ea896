// The whole road through tvdriver: two simulated units, the library, a device,
// a file opened into the buffer, the buffer downloaded, then a file sent in
// the buffer's place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/integration/driver_script.h"
#include "tests/support/sim_unit.h"
#include "tests/support/test_env.h"

namespace {

constexpr const char* kSim = tvtest::kSimPath;
constexpr size_t kDeviceBytes = 8u << 20;  // MX25L6433F

using DriverDownloadTest = tvtest::DriverScriptTest;

std::string Noise(size_t n) {
    std::string b(n, '\0');
    uint32_t x = 77;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = static_cast<char>(x >> 24);
    }
    return b;
}

std::vector<std::string> Notes(const tvtest::SimUnit& unit) {
    std::vector<std::string> out;
    for (const auto& f : unit.ReceivedFrames())
        if (f.rfind("#download", 0) == 0) out.push_back(f);
    return out;
}

TEST_F(DriverDownloadTest, BufferThenFileToTwoUnits) {
    const std::string dataFile1 = env.Path("unit1.bin"), dataFile2 = env.Path("unit2.bin");
    tvtest::SimUnit unit1(kSim, {"--data-file", dataFile1});
    tvtest::SimUnit unit2(kSim, {"--address", "127.0.0.2", "--data-file", dataFile2});
    ASSERT_TRUE(unit1.started() && unit2.started());
    const std::string image = Noise(300000), small = Noise(1000).substr(500) + Noise(500);
    const std::string imagePath = env.Path("image.bin"), smallPath = env.Path("small.bin");
    tvtest::WriteFile(imagePath, image);
    tvtest::WriteFile(smallPath, small);

    const std::string script = tvtest::FindUnitsScript(unit1.port(), unit2.port()) +
                               "InitTVK i2:-1 i4:0\n"
                               "UploadLibrary\n"
                               "SelectDeviceSilentMode str:MACRONIX str:MX25L6433F\n"
                               "SetBreak bool:1\n"
                               "FileOpenSilentMode str:" + imagePath + " i2:1\n"
                               "DownloadData\n"
                               "DownloadFileSilentMode str:" + smallPath + "\n";
    const std::vector<std::string> lines = Drive(script);
    const std::vector<std::string> results = tvtest::ResultLines(lines);
    ASSERT_GE(results.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(results.end() - 3, results.end()),
              (std::vector<std::string>{"result: BOOL TRUE", "result: BOOL TRUE", "result: BOOL TRUE"}));
    auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    EXPECT_TRUE(has("msg: UM_PROGRESS_RANGE 128 12"));
    EXPECT_TRUE(has("msg: UM_PROGRESS_POS 128 12"));

    // The buffer as loaded (the file over the cleared buffer), then the small
    // file with the fill byte after it.
    const std::string buffer = image + std::string(kDeviceBytes - image.size(), '\xFF');
    const std::string sent = small + std::string(kDeviceBytes - small.size(), '\xFF');
    for (auto* unit : {&unit1, &unit2}) {
        const std::vector<std::string> notes = Notes(*unit);
        ASSERT_EQ(notes.size(), 2u);
        EXPECT_NE(notes[0].find("#download compressed size=8388608 received=8388608 crc32=" + tvtest::Crc32Text(buffer)),
                  std::string::npos)
            << notes[0];
        EXPECT_NE(notes[1].find("#download plain size=8388608 received=8388608 crc32=" + tvtest::Crc32Text(sent)),
                  std::string::npos)
            << notes[1];
    }
    EXPECT_EQ(tvtest::ReadFile(dataFile2), sent);
}

// Sums never outlive the bytes they were taken of: after an open that
// failed once it had cleared the buffer, the getters show the sums of the
// cleared buffer, and the download sends sums over what it sends, which
// units that check them take.
TEST_F(DriverDownloadTest, SumsOfEarlierDataAreNeitherShownNorSent) {
    tvtest::SimUnit unit1(kSim, {"--check-sums", "on"});
    tvtest::SimUnit unit2(kSim, {"--address", "127.0.0.2", "--check-sums", "on"});
    ASSERT_TRUE(unit1.started() && unit2.started());
    // Hex text opened as a binary file: refused by the binary reader, after
    // the clearing.
    const std::string imagePath = env.Path("image.bin"), textPath = env.Path("text.bin");
    tvtest::WriteFile(imagePath, Noise(300000));
    tvtest::WriteFile(textPath, ":0400000001020304F2\n:00000001FF\n");

    const std::string script = tvtest::FindUnitsScript(unit1.port(), unit2.port()) +
                               "InitTVK i2:-1 i4:0\n"
                               "UploadLibrary\n"
                               "SelectDeviceSilentMode str:MACRONIX str:MX25L6433F\n"
                               "SetBreak bool:1\n"
                               "FileOpenSilentMode str:" + imagePath + " i2:1\n"
                               "GetCheckSumGUI\nGetCRCSumGUI\n"
                               "FileOpenSilentMode str:" + textPath + " i2:1\n"
                               "GetCheckSumGUI\nGetCRCSumGUI\n"
                               "DownloadData\n";
    const std::vector<std::string> results = tvtest::ResultLines(Drive(script, "--auto-modal --answer yes"));
    ASSERT_GE(results.size(), 7u);
    const std::vector<std::string> tail(results.end() - 7, results.end());
    EXPECT_EQ(tail[0], "result: BOOL TRUE");  // the image
    EXPECT_NE(tail[1], "result: BSTR 0000");  // its sums
    EXPECT_NE(tail[2], "result: BSTR 0000");
    EXPECT_EQ(tail[3], "result: BOOL FALSE");  // the text, after the clearing
    EXPECT_EQ(tail[6], "result: BOOL TRUE");   // the download
    const std::string cleared = std::string(kDeviceBytes, '\xFF');
    for (auto* unit : {&unit1, &unit2}) {
        const std::vector<std::string> notes = Notes(*unit);
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_NE(notes[0].find("crc32=" + tvtest::Crc32Text(cleared)), std::string::npos) << notes[0];
        EXPECT_NE(notes[0].find("result=OK"), std::string::npos) << notes[0];
        // The unit found the sums sent right; the window's getters read the same.
        const auto field = [&](const std::string& name) {
            const size_t at = notes[0].find(" " + name + "=");
            if (at == std::string::npos) return std::string();
            const size_t from = at + name.size() + 2;
            char text[8];
            std::snprintf(text, sizeof text, "%04lX",
                          std::strtoul(notes[0].substr(from, notes[0].find(' ', from) - from).c_str(), nullptr, 16));
            return std::string(text);
        };
        EXPECT_EQ(tail[4], "result: BSTR " + field("checksum"));
        EXPECT_EQ(tail[5], "result: BSTR " + field("crc"));
    }
}

}  // namespace
