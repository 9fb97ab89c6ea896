// The upload through tvdriver: two simulated units on 127.0.0.1 and
// 127.0.0.2, the library, a device, then UploadData from the first unit and
// the buffer's sums read back through the dispatch interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/integration/driver_script.h"
#include "tests/support/sim_unit.h"
#include "tests/support/test_env.h"

namespace {

constexpr const char* kSim = tvtest::kSimPath;
constexpr size_t kDeviceBytes = 0x800000;  // MX25L6433F

std::string Hex4(uint32_t v) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(v & 0xFFFF));
    return text;
}

// The reflected CRC-32 whose register starts at 0 and is complemented at the
// end, as the buffer computes it.
uint32_t BufferCrc(const std::string& data) {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    uint32_t reg = 0;
    for (char ch : data) reg = (reg >> 8) ^ table[(reg ^ static_cast<uint8_t>(ch)) & 0xFF];
    return ~reg;
}

using DriverUploadTest = tvtest::DriverScriptTest;

TEST_F(DriverUploadTest, UploadThenReadTheSums) {
    tvtest::SimUnit unit1(kSim, {});
    tvtest::SimUnit unit2(kSim, {"--address", "127.0.0.2"});
    ASSERT_TRUE(unit1.started() && unit2.started());

    const std::string script = tvtest::FindUnitsScript(unit1.port(), unit2.port()) +
                               "InitTVK i2:-1 i4:0\n"
                               "UploadLibrary\n"
                               "SetBreak bool:1\n"
                               "SelectDeviceSilentMode str:MACRONIX str:MX25L6433F\n"
                               "UploadData\n"
                               "GetCheckSumGUI\nGetCRCSumGUI\n";
    const std::vector<std::string> lines = Drive(script);
    const std::vector<std::string> results = tvtest::ResultLines(lines);
    ASSERT_GE(results.size(), 4u);

    // The unit's data: byte i is (i * 7 + 3) & 0xFF.
    std::string data(kDeviceBytes, '\0');
    uint32_t sum = 0;
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>((i * 7 + 3) & 0xFF);
        sum += static_cast<uint8_t>(data[i]);
    }
    const uint32_t crc = BufferCrc(data);
    const std::vector<std::string> tail(results.end() - 4, results.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"result: BOOL TRUE", "result: BOOL TRUE", "result: BSTR " + Hex4(sum),
                                              "result: BSTR " + Hex4(crc)}));

    auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    EXPECT_TRUE(has("msg: UM_PROGRESS_RANGE 128 13"));
    EXPECT_TRUE(has("msg: UM_PROGRESS_POS 128 13"));
    // Only the first unit was asked, for the whole device, deflated.
    auto asked = [](const tvtest::SimUnit& unit) {
        int n = 0;
        for (const auto& f : unit.ReceivedFrames()) n += f.find("&COM:ZDAT_UPLOAD&SIZE:8388608") != std::string::npos;
        return n;
    };
    EXPECT_EQ(asked(unit1), 1);
    EXPECT_EQ(asked(unit2), 0);
}

}  // namespace
