// The Tarvel-P control through tvdriver, created by its ProgID, against two
// simulated Tarvel-P units served on a UNIX socket: the search, the device
// list the units hold and the device they report, the device operations with
// their site masks, a header device's data going to the units header block
// first and coming back into the buffer, and the lane CRC table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/driver_script.h"
#include "tests/support/sim_unit.h"
#include "tests/support/test_env.h"
#include "tests/support/unit_downloads.h"

namespace {

using Strings = std::vector<std::string>;

class DriverTarvelPTest : public tvtest::DriverScriptTest {
protected:
    DriverTarvelPTest() {
        modulePath = TARVEL_BIN_DIR "/TarvelPActiveX.so";
        progId = "TarvelPActiveX.TarvelPActiveXCtrl.1";
    }
    void SetUp() override {
        // The interface chip's firmware: any bytes for simulated units.
        tvtest::WriteFile(env.moduleDir() + "/qlxmaster_tvp.bix", std::string(8192, '\x05'));
    }
    void TearDown() override { unsetenv("TARVEL_USB_SIM_SOCKET"); }

    // Two Tarvel-P units numbered 0 and 1 on a socket of this test that
    // report device 2 of pack 1 as selected and hold a list of
    //   0 a plain device,
    //   1 a device with a 512-byte header block,
    //   2 a device of pack 300 with a header size (the plain paths),
    //   3 a device of pack 42 (a four-lane CRC table),
    //   4 a device whose header size no header path takes;
    // `more` options after. The units stay up after the run for the test to ask.
    Strings DriveUnits(const std::string& script, const Strings& more = {}) {
        const std::string socket = env.Path("usb.sock");
        Strings args = {"--socket",   socket,
                        "--units",    "2",
                        "--model",    "p",
                        "--digit",    "0=0",
                        "--digit",    "1=1",
                        "--selected", "1:2",
                        "--p-device", "DEMO:NOR 1M:0x100000:8:1:1:0:AD-DIP32",
                        "--p-device", "DEMO:NAND HDR 1M:0x100000:8:1:2:512:AD-TSOP48",
                        "--p-device", "DEMO:MOVI 300:0x100200:8:300:3:512",
                        "--p-device", "DEMO:NOR LANE4:0x100000:8:42:4",
                        "--p-device", "DEMO:NAND BAD HDR:0x100000:8:1:5:40000"};
        args.insert(args.end(), more.begin(), more.end());
        sim_ = std::make_unique<tvtest::SimUnit>(TARVEL_BIN_DIR "/tvusb_sim", args, tvtest::SimUnit::ExactArgs{});
        EXPECT_TRUE(sim_->started());
        if (!sim_->started()) return {};
        setenv("TARVEL_USB_SIM_SOCKET", socket.c_str(), 1);
        return Drive(script);
    }

    // The valid frames unit `unit` took, each as its code, parameter and
    // count in hexadecimal.
    Strings Frames(int unit) {
        const std::string path = env.Path("frames" + std::to_string(unit) + ".txt");
        EXPECT_TRUE(sim_->Send("frames " + std::to_string(unit) + " " + path)) << unit;
        std::istringstream in(tvtest::ReadFile(path));
        Strings found;
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::string code, parameter, count;
            words >> code >> parameter >> count;
            found.push_back(code + " " + parameter + " " + count);
        }
        return found;
    }
    // Those of `codes` only, in order.
    Strings Frames(int unit, const Strings& codes) {
        Strings kept;
        for (const std::string& f : Frames(unit))
            if (std::find(codes.begin(), codes.end(), f.substr(0, f.find(' '))) != codes.end()) kept.push_back(f);
        return kept;
    }

    std::unique_ptr<tvtest::SimUnit> sim_;
};

// The units found, their list taken and stops off.
constexpr const char* kLead = "InitTVP i2:-1 i4:0\nFindTVP\nUploadLibrary\nSetBreak bool:1\n";
const Strings kLeadResults = {"result: EMPTY", "result: I4 2", "result: BOOL TRUE", "result: EMPTY"};

Strings WithLead(Strings results) {
    results.insert(results.begin(), kLeadResults.begin(), kLeadResults.end());
    return results;
}

bool Has(const Strings& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(DriverTarvelPTest, FindTheUnitsTakeTheirListAndReadTheirDevice) {
    struct Step {
        const char* call;
        const char* result;
    };
    const Step steps[] = {
        {"InitTVP i2:-1 i4:0", "EMPTY"},  // no list yet
        {"GetDeviceName", "BSTR "},
        {"FindTVP", "I4 2"},
        {"GetUSBDeviceCount", "I4 2"},
        {"GetUSBDeviceSerialNum i4:0", "I4 0"},
        {"GetUSBDeviceSerialNum i4:1", "I4 1"},
        {"GetUSBDeviceSerialNum i4:2", "I4 -1"},
        {"UploadLibrary", "BOOL TRUE"},
        {"GetLibVer", "BSTR TVP-1110-18A"},
        {"GetDeviceName", "BSTR NOR 1M"},
        {"GetAdapterName", "BSTR AD-DIP32"},
        {"GetBufferSize", "CY 1048576"},
        // The device the units report: pack 1, device 2.
        {"ReadDevice", "BOOL TRUE"},
        {"GetSelectDevice", "I4 1"},
        {"GetDeviceName", "BSTR NAND HDR 1M"},
        {"GetPackIndex", "I4 1"},
        {"SelectDeviceSilentMode str:DEMO str:\"NOR LANE4\"", "BOOL TRUE"},
        {"GetSelectDevice", "I4 3"},
        {"GetPackIndex", "I4 42"},
        {"SelectDeviceSilentMode str:DEMO str:\"NOR 2M\"", "BOOL FALSE"},
        {"GetSelectDevice", "I4 3"},
    };
    std::string script;
    Strings expected;
    for (const Step& s : steps) {
        script += std::string(s.call) + "\n";
        expected.push_back(std::string("result: ") + s.result);
    }
    const Strings lines = DriveUnits(script);
    EXPECT_EQ(tvtest::ResultLines(lines), expected);
    EXPECT_EQ(std::filesystem::file_size(env.moduleDir() + "/select_tvp.dat"), 5 * 140u + 17u);
    if (!sim_ || !sim_->started()) return;
    // The chosen device went to both units: its pack index and number.
    for (int unit : {0, 1}) EXPECT_EQ(Frames(unit, {"4001"}).size(), 1u) << unit;
}

// The device operations on both units: TRUE when every site that took part
// passed, FALSE when one was lost, with each unit's masks.
struct Operation {
    const char* member;
    const char* code;       // command word, hex
    int commandCode;        // of the progress messages
    unsigned start0, end0;  // site masks unit 0 starts and ends with
    unsigned start1, end1;  // and unit 1
    bool passes;
};

void PrintTo(const Operation& op, std::ostream* os) { *os << op.member << (op.passes ? "" : ", a site lost"); }

std::string Hex(unsigned v) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", v);
    return text;
}

class DriverTarvelPOperationTest : public DriverTarvelPTest, public ::testing::WithParamInterface<Operation> {};

TEST_P(DriverTarvelPOperationTest, RunsOnBothUnitsWithTheirSiteMasks) {
    const Operation& op = GetParam();
    const Strings sites = {"--sites", "0=" + std::string(op.code) + ":1:" + Hex(op.start0) + ":" + Hex(op.end0),
                           "--sites", "1=" + std::string(op.code) + ":1:" + Hex(op.start1) + ":" + Hex(op.end1)};
    const std::string script = std::string(kLead) + op.member +
                               "\nGetUSBDeviceStartGangStatus i4:0\nGetUSBDeviceGangStatus i4:0\n"
                               "GetUSBDeviceStartGangStatus i4:1\nGetUSBDeviceGangStatus i4:1\n";
    auto i2 = [](unsigned v) { return "result: I2 " + std::to_string(static_cast<int16_t>(v)); };
    const Strings expected = WithLead({op.passes ? "result: BOOL TRUE" : "result: BOOL FALSE", i2(op.start0),
                                       i2(op.end0), i2(op.start1), i2(op.end1)});
    const Strings lines = DriveUnits(script, sites);
    EXPECT_EQ(tvtest::ResultLines(lines), expected);
    EXPECT_TRUE(Has(lines, "msg: UM_PROGRESS_RANGE 100 " + std::to_string(op.commandCode)));
    EXPECT_TRUE(Has(lines, "msg: UM_PROGRESS_POS 100 " + std::to_string(op.commandCode)));
    if (!sim_ || !sim_->started()) return;
    for (int unit : {0, 1}) EXPECT_EQ(Frames(unit, {op.code}), Strings{std::string(op.code) + " 0 1"}) << unit;
}

INSTANTIATE_TEST_SUITE_P(
    Operations, DriverTarvelPOperationTest,
    ::testing::Values(Operation{"Erase", "10005", 4, 0x0003, 0x0003, 0x0005, 0x0005, true},
                      Operation{"Blank", "10001", 5, 0x000F, 0x000F, 0x00F0, 0x00F0, true},
                      Operation{"Program", "10002", 6, 0x0101, 0x0101, 0x8001, 0x8001, true},
                      Operation{"Verify", "10004", 7, 0x00FF, 0x00FF, 0xFF00, 0xFF00, true},
                      Operation{"Read", "10003", 3, 0x0001, 0x0001, 0x0003, 0x0003, true},
                      Operation{"Auto", "10006", 8, 0x0011, 0x0011, 0x0001, 0x0001, true},
                      Operation{"IDCheck", "10020", 18, 0x0003, 0x0003, 0x000F, 0x000F, true},
                      Operation{"ProgramVerify", "10008", 24, 0x0007, 0x0007, 0x0001, 0x0001, true},
                      // Site 2 of unit 1 lost.
                      Operation{"Program", "10002", 6, 0x0001, 0x0001, 0x0003, 0x0001, false}),
    [](const ::testing::TestParamInfo<Operation>& info) {
        return std::string(info.param.member) + (info.param.passes ? "" : "SiteLost");
    });

// A file of the header device's size opened into the buffer goes to both
// units header block first (its first 512 bytes), then the rest in
// (1 MB - 512) / 32 KB = 32 data blocks; cleared and read back from the first
// unit (header block, then the data behind it), the buffer has the sums it
// had when it went out.
TEST_F(DriverTarvelPTest, HeaderDeviceDownloadDataThenUploadDataBringsTheBytesBack) {
    std::string file(0x100000, '\0');
    for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    const std::string path = env.Path("image.bin");
    tvtest::WriteFile(path, file);
    const std::string sums = "ChecksumCRCGUI\nGetCheckSumGUI\nGetCRCSumGUI\n";
    const std::string script = std::string(kLead) +
                               "SetDefaultData i2:90\n"
                               "SelectDeviceSilentMode str:DEMO str:\"NAND HDR 1M\"\n"
                               "FileOpenSilentMode str:" + path + " i2:1\n" + sums +
                               "DownloadData\n"
                               "SetDefaultData i2:0\n"
                               "ClearBuffer\n" + sums +
                               "UploadData\n" + sums;
    const Strings lines = DriveUnits(script);
    const Strings results = tvtest::ResultLines(lines);
    ASSERT_EQ(results.size(), kLeadResults.size() + 16) << ::testing::PrintToString(results);
    auto at = [&](size_t i) { return results[kLeadResults.size() + i]; };
    const std::string sent[] = {at(4), at(5)}, cleared[] = {at(10), at(11)}, back[] = {at(14), at(15)};
    const Strings expected = WithLead({"result: EMPTY", "result: BOOL TRUE", "result: BOOL TRUE", "result: BOOL TRUE",
                                       sent[0], sent[1], "result: BOOL TRUE", "result: EMPTY", "result: BOOL TRUE",
                                       "result: BOOL TRUE", cleared[0], cleared[1], "result: BOOL TRUE",
                                       "result: BOOL TRUE", back[0], back[1]});
    EXPECT_EQ(results, expected);
    EXPECT_NE(sent[1], cleared[1]);
    EXPECT_EQ(back[0], sent[0]);
    EXPECT_EQ(back[1], sent[1]);
    if (!sim_ || !sim_->started()) return;
    // The data blocks hold the file from byte 512 on, the fill behind it.
    tvtest::ExpectUnitsHold(*sim_, env.Path("stored"), file.substr(512), 32768, '\x5A');
    const Strings transfer = {"F001", "F002", "9001", "8001", "F003"};
    EXPECT_EQ(Frames(0, transfer), (Strings{"F001 34000000 1", "9001 34000000 20", "F002 34000000 1",
                                            "8001 34000000 20"}));
    // The upload asks the first unit only.
    EXPECT_EQ(Frames(1, transfer), (Strings{"F001 34000000 1", "9001 34000000 20"}));
}

// DownloadData by the device's header size and pack index: a header device
// sends the header block first, a pack-300 device takes the plain path
// (1 MB + 512 in 33 blocks), a header size above 32767 is refused before any
// frame goes out, and pack 42 ends with its CRC table.
TEST_F(DriverTarvelPTest, DownloadDataTakesTheDevicesPath) {
    struct Row {
        const char* device;
        const char* result;
        Strings frames;  // transfer frames of each unit
        const char* told;  // a message of the control, or null
    };
    const Row rows[] = {
        {"NAND HDR 1M", "BOOL TRUE", {"F001 34000000 1", "9001 34000000 20"}, nullptr},
        {"MOVI 300", "BOOL TRUE", {"9001 34000000 21"}, nullptr},
        {"NAND BAD HDR", "BOOL FALSE", {}, "Header Size Error."},
        {"NOR LANE4", "BOOL TRUE", {"9001 34000000 20", "F003 34000000 1"}, nullptr},
    };
    // One run, the devices in turn: each unit's frames follow one another.
    std::string script = std::string(kLead) + "SetDefaultData i2:90\n";
    Strings expected = WithLead({"result: EMPTY"}), frames;
    for (const Row& row : rows) {
        script += std::string("SelectDeviceSilentMode str:DEMO str:\"") + row.device + "\"\nClearBuffer\nDownloadData\n";
        for (const char* r : {"BOOL TRUE", "BOOL TRUE", row.result}) expected.push_back(std::string("result: ") + r);
        frames.insert(frames.end(), row.frames.begin(), row.frames.end());
    }
    const Strings lines = DriveUnits(script);
    EXPECT_EQ(tvtest::ResultLines(lines), expected);
    for (const Row& row : rows) {
        if (!row.told) continue;
        const bool told = std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.rfind("msg: UM_MESSAGE_REQUEST ", 0) == 0 && l.ends_with(row.told);
        });
        EXPECT_TRUE(told) << row.device << ::testing::PrintToString(lines);
    }
    if (!sim_ || !sim_->started()) return;
    for (int unit : {0, 1}) EXPECT_EQ(Frames(unit, {"F001", "9001", "F003"}), frames) << unit;
}

// The lane CRC table of a pack-42 device over a 1 MB buffer: four lanes of
// 2048 sectors, 16384 bytes in one block to both units; a pack without a
// table refuses without a frame.
TEST_F(DriverTarvelPTest, DownloadCRCTableSendsTheLaneTableToBothUnits) {
    const std::string script = std::string(kLead) +
                               "SelectDeviceSilentMode str:DEMO str:\"NOR LANE4\"\n"
                               "DownloadCRCTable\n"
                               "SelectDeviceSilentMode str:DEMO str:\"NOR 1M\"\n"
                               "DownloadCRCTable\n";
    const Strings lines = DriveUnits(script);
    EXPECT_EQ(tvtest::ResultLines(lines),
              WithLead({"result: BOOL TRUE", "result: BOOL TRUE", "result: BOOL TRUE", "result: BOOL FALSE"}));
    EXPECT_TRUE(Has(lines, "msg: UM_MESSAGE_REQUEST 4 Calculate CRC Table 0x0 ~ 0xFFFFF ..."))
        << ::testing::PrintToString(lines);
    EXPECT_TRUE(Has(lines, "msg: UM_MESSAGE_REQUEST 4 Download CRC Table 0x8000(0x4000) ..."))
        << ::testing::PrintToString(lines);
    if (!sim_ || !sim_->started()) return;
    for (int unit : {0, 1}) EXPECT_EQ(Frames(unit, {"F003"}), Strings{"F003 34000000 1"}) << unit;
}

}  // namespace
