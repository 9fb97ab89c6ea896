// The value members of the Tarvel-K module through tvdriver: every setter
// read back through its getter, and the record and unit getters after a
// device is selected from the library of two simulated units on 127.0.0.1
// and 127.0.0.2.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/integration/accessor_cases.h"
#include "tests/integration/driver_script.h"
#include "tests/support/sim_unit.h"

namespace {

constexpr const char* kSim = tvtest::kSimPath;

class DriverAccessorsTest : public tvtest::DriverScriptTest {};

TEST_F(DriverAccessorsTest, EverySetterReadsBackThroughItsGetter) {
    const auto cases = tvtest::AccessorCases();
    std::string script;
    for (const auto& c : cases) {
        if (c.set.name) script += tvtest::ScriptLine(c.set, c.setArgs);
        script += tvtest::ScriptLine(c.get, c.getArgs);
    }
    const std::vector<std::string> results = tvtest::ResultLines(Drive(script));

    size_t at = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const tvtest::AccessorCase& c = cases[i];
        SCOPED_TRACE("case " + std::to_string(i) + " " + c.get.name);
        if (c.set.name) {
            ASSERT_LT(at, results.size());
            const std::string& set = results[at++];
            if (c.setResult == S_OK)
                EXPECT_EQ(set, "result: EMPTY");
            else
                EXPECT_EQ(set.rfind(tvtest::ErrorPrefix(c.setResult), 0), 0u) << set;
        }
        ASSERT_LT(at, results.size());
        EXPECT_EQ(results[at++], "result: " + c.expected);
    }
    EXPECT_EQ(at, results.size());
}

TEST_F(DriverAccessorsTest, RecordAndUnitGettersAfterSelectingDevices) {
    tvtest::SimUnit unit1(kSim, {"--version", "TVK-2026-LIB-A"});
    tvtest::SimUnit unit2(kSim, {"--address", "127.0.0.2"});
    ASSERT_TRUE(unit1.started() && unit2.started());

    // One call a line and its result line; "" for a set-up call that only has
    // to succeed.
    std::vector<std::pair<std::string, std::string>> steps = {
        // Nothing loaded yet.
        {"GetDeviceName", "BSTR "},
        {"GetAlgorithm", "I4 0"},
        {"GetLibVer", "BSTR "},
        {"GetBufferSize", "CY 0"},
    };
    const std::string find = tvtest::FindUnitsScript(unit1.port(), unit2.port());
    for (size_t from = 0, to; (to = find.find('\n', from)) != std::string::npos; from = to + 1)
        steps.push_back({find.substr(from, to - from), ""});
    steps.back().second = "I4 2";  // FindTVK
    const std::string select = "SelectDeviceSilentMode ";
    const std::vector<std::pair<std::string, std::string>> more = {
        {"InitTVK i2:-1 i4:0", ""},
        {"UploadLibrary", "BOOL TRUE"},
        {"SetBreak bool:1", ""},
        {"GetLibVer", "BSTR TVK-2026-LIB-A"},
        {"GetNETDeviceCount", "I4 2"},
        {"GetFindNETDevice", "BOOL TRUE"},
        {"GetNETDeviceSerialNum i4:0", "I4 1"},
        {"GetNETDeviceSerialNum i4:1", "I4 2"},
        {"GetNETDeviceSerialNum i4:5", "I4 -1"},
        {"GetGangStatus i4:5", "I2 0"},
        {"GetStartGangStatus i4:-1", "I2 0"},
        // A 16-bit NOR flash of 1 Mi words.
        {select + "str:MACRONIX str:MX29LV160DB", "BOOL TRUE"},
        {"GetSelectDevice", "I4 1"},
        {"GetDeviceName", "BSTR MX29LV160DB"},
        {"GetManufacture", "BSTR MACRONIX"},
        {"GetAdapterName", "BSTR TVA-TSOP48"},
        {"GetAlgorithm", "I4 2"},
        {"GetMenuStyle", "UI2 3887"},
        {"GetBufferSize", "CY 2097152"},
        {"GetBufferEnd", "CY 2097151"},
        // Names that fill their whole record fields, and the empty adapter 0.
        {select + "str:\"NORTHWIND SEMICONDUCTOR LTD\" str:NW25Q128JVSIQ-EXTENDED-TEMP-RNG", "BOOL TRUE"},
        {"GetSelectDevice", "I4 7"},
        {"GetDeviceName", "BSTR NW25Q128JVSIQ-EXTENDED-TEMP-RNG"},
        {"GetManufacture", "BSTR NORTHWIND SEMICONDUCTOR LTD"},
        {"GetAdapterName", "BSTR "},
        {"GetBufferStart", "CY 256"},
        {select + "str:ATMEL str:ATF16V8B", "BOOL TRUE"},
        {"GetSelectDevice", "I4 2"},
        {"GetManufacture", "BSTR ATMEL"},
        {"GetAdapterName", "BSTR TVA-PLCC20"},
        {"GetAlgorithm", "I4 30"},
        // The header copy of a buffer without a vendor header.
        {"SetSHModle str:\"SM-G998N ULTRA 512GB+\"", "EMPTY"},
        {"GetSHModel", "BSTR SM-G998N ULTRA 512GB"},
        {"GetSMHeader", "BOOL FALSE"},
        {"GetSHModel", "BSTR "},
        // Closing the connections empties the list of units.
        {"CloseDeviceHandle", "EMPTY"},
        {"GetNETDeviceCount", "I4 0"},
        {"GetNETDeviceSerialNum i4:0", "I4 -1"},
    };
    steps.insert(steps.end(), more.begin(), more.end());

    std::string script;
    for (const auto& [call, result] : steps) script += call + "\n";
    const std::vector<std::string> results = tvtest::ResultLines(Drive(script));
    ASSERT_EQ(results.size(), steps.size());
    for (size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].second.empty())
            EXPECT_EQ(results[i].rfind("result: ", 0), 0u) << steps[i].first << ": " << results[i];
        else
            EXPECT_EQ(results[i], "result: " + steps[i].second) << steps[i].first;
    }
}

}  // namespace
