// The device list and the adapter check through tvdriver, against two
// simulated units on 127.0.0.1 and 127.0.0.2.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "tests/integration/driver_script.h"
#include "tests/support/sim_unit.h"
#include "tests/support/test_env.h"

namespace {

using DriverServiceTest = tvtest::DriverScriptTest;

TEST_F(DriverServiceTest, DeviceListAndAdapterCheck) {
    // Each entry describes one socket of unit 1: "12:3" comes back below as PASS:00012 FAIL:00003,
    // "-1" as No Adapter.
    tvtest::SimUnit unit1(tvtest::kSimPath, {"--adapters", "12:3,-1"});
    tvtest::SimUnit unit2(tvtest::kSimPath, {"--address", "127.0.0.2"});
    ASSERT_TRUE(unit1.started() && unit2.started());
    const std::string script = tvtest::FindUnitsScript(unit1.port(), unit2.port()) +
                               "UploadLibrary\n"
                               "PrintDeviceInfo\n"
                               "AdapterCheck\n"
                               "GetGangStatus i4:0\n"
                               "GetStartGangStatus i4:1\n";
    const std::vector<std::string> lines = Drive(script);

    const std::vector<std::string> results = tvtest::ResultLines(lines);
    // Six lines point the units, then come SaveSerialNO and FindTVK, then the five calls added
    // here: 6 + 2 + 5 = 13, so FindTVK answers at index 7. Stopping here on a short run keeps the
    // indexing below in range.
    ASSERT_EQ(results.size(), 13u);
    EXPECT_EQ(results[7], "result: I4 2");        // FindTVK
    EXPECT_EQ(results[8], "result: BOOL TRUE");   // UploadLibrary
    EXPECT_EQ(results[9], "result: EMPTY");       // PrintDeviceInfo
    EXPECT_EQ(results[10], "result: BOOL TRUE");  // AdapterCheck
    // The mask has one bit per socket, the lowest for socket 1: -3 is 0xFFFD, only bit 1 clear.
    EXPECT_EQ(results[11], "result: I2 -3");      // socket 2 of unit 1 has no adapter
    // Index 1 is unit 2; -1 is 0xFFFF, all sixteen bits set.
    EXPECT_EQ(results[12], "result: I2 -1");

    // Matches a whole output line, spacing included, wherever it stands; order is not checked.
    auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    EXPECT_TRUE(has("msg: UM_MESSAGE_REQUEST 4 Tarvel-K #1(127.0.0.1)"));
    EXPECT_TRUE(has("msg: UM_MESSAGE_REQUEST 4 GANG 01  PASS:00012  FAIL:00003"));
    EXPECT_TRUE(has("msg: UM_MESSAGE_REQUEST 4 GANG 02  No Adapter"));
    EXPECT_TRUE(has("msg: UM_MESSAGE_REQUEST 4 Tarvel-K #2(127.0.0.2)"));

    std::ifstream in(env.moduleDir() + "/SupportDevice.txt", std::ios::binary);
    std::vector<std::string> list;
    // getline drops only the '\n', so the '\r' stays in the compared text.
    for (std::string line; std::getline(in, line);) list.push_back(line);
    ASSERT_GE(list.size(), 8u);
    EXPECT_EQ(list[0], "0001\tMACRONIX\tMX25L6433F\tSOP8\tTVA-SOP8\r");
    EXPECT_EQ(list[1], "0002\tMACRONIX\tMX29LV160DB\tTSOP48\tTVA-TSOP48\r");
    EXPECT_EQ(list[7], "0008\tNORTHWIND SEMICONDUCTOR LTD\tNW25Q128JVSIQ-EXTENDED-TEMP-RNG\tDIP20\tNone\r");
}

}  // namespace
