// The Tarvel-Z control through tvdriver, created by its ProgID, against two
// simulated Tarvel-Z units served on a UNIX socket: the search and the unit
// reports in their 16-bit form, the library the units hold and the devices
// chosen from it, the device operations with their site masks, and the data
// going to the units and back into the buffer, the data files and the NAND
// image merge.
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
#include "tests/support/outside_tools.h"
#include "tests/support/sim_unit.h"
#include "tests/support/test_env.h"
#include "tests/support/unit_downloads.h"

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
    // a library of two plain devices and a fuse-map device, with `more`
    // options after; the units stay up after the run for the test to ask.
    std::vector<std::string> DriveUnits(const std::string& script, const std::vector<std::string>& more = {},
                                        const std::string& options = "--auto-modal") {
        const std::string socket = env.Path("usb.sock");
        std::vector<std::string> args = {
            "--socket",   socket,
            "--units",    "2",
            "--model",    "z",
            "--digit",    "0=3",
            "--digit",    "1=5",
            "--z-device", "0:DEMO:NOR 1M:0x100000:8:1:AD-DIP32",
            "--z-device", "0:DEMO:NOR 512K x16:0x80000:16:1:AD-TSOP48",
            "--z-device", "1:LOGIC:GAL 22V10:5892:1:343:AD-PLCC28"};
        args.insert(args.end(), more.begin(), more.end());
        sim_ = std::make_unique<tvtest::SimUnit>(TARVEL_BIN_DIR "/tvusb_sim", args, tvtest::SimUnit::ExactArgs{});
        EXPECT_TRUE(sim_->started());
        if (!sim_->started()) return {};
        setenv("TARVEL_USB_SIM_SOCKET", socket.c_str(), 1);
        return Drive(script, options);
    }

    // The valid frames unit `unit` took of command `code` (hex), each as its
    // parameter, count and the six words after, in hexadecimal.
    std::vector<std::string> Frames(int unit, const std::string& code) {
        const std::string path = env.Path("frames" + std::to_string(unit) + ".txt");
        EXPECT_TRUE(sim_->Send("frames " + std::to_string(unit) + " " + path)) << unit;
        std::istringstream in(tvtest::ReadFile(path));
        std::vector<std::string> found;
        for (std::string line; std::getline(in, line);)
            if (line.rfind(code + " ", 0) == 0) found.push_back(line.substr(code.size() + 1));
        return found;
    }

    std::unique_ptr<tvtest::SimUnit> sim_;
};

// The units found, their library taken and stops off.
// The words of a frame its command leaves unset.
const std::string kUnset = "AAAAAAAA AAAAAAAA";

constexpr const char* kLead = "InitTVZ i2:-1 i4:0\nFindTVZ\nUploadLibrary\nSetBreak bool:1\n";
const std::vector<std::string> kLeadResults = {"result: EMPTY", "result: I2 2", "result: BOOL TRUE", "result: EMPTY"};

std::vector<std::string> WithLead(std::vector<std::string> results) {
    results.insert(results.begin(), kLeadResults.begin(), kLeadResults.end());
    return results;
}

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

// A device chosen by its names goes to both units in one selection frame of
// its maker, its place among the maker's devices and its section; a name the
// library does not hold sends nothing and keeps the device chosen before.
TEST_F(DriverTarvelZTest, SelectDeviceSilentModeSendsTheDeviceToBothUnits) {
    struct Row {
        const char* call;
        const char* result;
        const char* selected;  // GetSelectDevice after it
        std::string frame;     // the selection frame both units took, or none
    };
    const Row rows[] = {
        {"SelectDeviceSilentMode str:DEMO str:\"NOR 512K x16\"", "BOOL TRUE", "I4 1", "34200000 1 12 0 1 0 " + kUnset},
        {"SelectDeviceSilentMode str:LOGIC str:\"GAL 22V10\"", "BOOL TRUE", "I4 2", "34200000 1 12 1 0 1 " + kUnset},
        {"SelectDeviceSilentMode str:DEMO str:\"NOR 2M\"", "BOOL FALSE", "I4 2", ""},
        {"SelectDeviceSilentMode str:LOGIC str:\"NOR 1M\"", "BOOL FALSE", "I4 2", ""},
        {"SelectDeviceSilentMode str:DEMO str:\"NOR 1M\"", "BOOL TRUE", "I4 0", "34200000 1 12 0 0 0 " + kUnset},
    };
    std::string script = kLead;
    std::vector<std::string> expected = kLeadResults, frames;
    for (const Row& r : rows) {
        script += std::string(r.call) + "\nGetSelectDevice\n";
        expected.push_back(std::string("result: ") + r.result);
        expected.push_back(std::string("result: ") + r.selected);
        if (!r.frame.empty()) frames.push_back(r.frame);
    }
    script += "GetDeviceName\nGetBufferSize\n";
    expected.push_back("result: BSTR NOR 1M");
    expected.push_back("result: CY 1048576");
    EXPECT_EQ(tvtest::ResultLines(DriveUnits(script)), expected);
    if (!sim_ || !sim_->started()) return;
    for (int unit : {0, 1}) EXPECT_EQ(Frames(unit, "4001"), frames) << unit;
}

// The seven device operations on both units: each ends TRUE when every site
// that took part passed, FALSE when one was lost, with each unit's masks.
struct Operation {
    const char* member;
    const char* code;        // command word, hex
    int commandCode;         // of the progress messages
    unsigned start0, end0;   // site masks unit 0 starts and ends with
    unsigned start1, end1;   // and unit 1
    bool passes;
};

void PrintTo(const Operation& op, std::ostream* os) { *os << op.member << (op.passes ? "" : ", a site lost"); }

std::string Hex(unsigned v) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", v);
    return text;
}

class DriverTarvelZOperationTest : public DriverTarvelZTest, public ::testing::WithParamInterface<Operation> {};

TEST_P(DriverTarvelZOperationTest, RunsOnBothUnitsWithTheirSiteMasks) {
    const Operation& op = GetParam();
    const std::vector<std::string> sites = {
        "--sites", "0=" + std::string(op.code) + ":1:" + Hex(op.start0) + ":" + Hex(op.end0),
        "--sites", "1=" + std::string(op.code) + ":1:" + Hex(op.start1) + ":" + Hex(op.end1)};
    const std::string script = std::string(kLead) + "SelectDeviceSilentMode str:DEMO str:\"NOR 1M\"\n" + op.member +
                               "\nGetUSBDeviceStartGangStatus i2:0\nGetUSBDeviceGangStatus i2:0\n"
                               "GetUSBDeviceStartGangStatus i2:1\nGetUSBDeviceGangStatus i2:1\n";
    auto i2 = [](unsigned v) { return "result: I2 " + std::to_string(static_cast<int16_t>(v)); };
    const std::vector<std::string> expected =
        WithLead({"result: BOOL TRUE", op.passes ? "result: BOOL TRUE" : "result: BOOL FALSE", i2(op.start0),
                  i2(op.end0), i2(op.start1), i2(op.end1)});
    const std::vector<std::string> lines = DriveUnits(script, sites);
    EXPECT_EQ(tvtest::ResultLines(lines), expected);
    auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    EXPECT_TRUE(has("msg: UM_PROGRESS_RANGE 100 " + std::to_string(op.commandCode)));
    // Both units end their work; the sites are judged after.
    EXPECT_TRUE(has("msg: UM_PROGRESS_POS 100 " + std::to_string(op.commandCode)));
    if (!sim_ || !sim_->started()) return;
    for (int unit : {0, 1})
        EXPECT_EQ(Frames(unit, op.code), std::vector<std::string>{"0 1 " + kUnset + " " + kUnset + " " + kUnset})
            << unit;
}

INSTANTIATE_TEST_SUITE_P(
    Operations, DriverTarvelZOperationTest,
    ::testing::Values(Operation{"Erase", "10005", 4, 0x0003, 0x0003, 0x0005, 0x0005, true},
                      Operation{"Blank", "10001", 5, 0x000F, 0x000F, 0x00F0, 0x00F0, true},
                      Operation{"Program", "10002", 6, 0x0101, 0x0101, 0x8001, 0x8001, true},
                      Operation{"Verify", "10004", 7, 0x00FF, 0x00FF, 0xFF00, 0xFF00, true},
                      Operation{"Read", "10003", 3, 0x0001, 0x0001, 0x0003, 0x0003, true},
                      Operation{"Auto", "10006", 8, 0x0011, 0x0011, 0x0001, 0x0001, true},
                      Operation{"IDCheck", "10020", 18, 0x0003, 0x0003, 0x000F, 0x000F, true},
                      // Site 2 of unit 1 lost.
                      Operation{"Program", "10002", 6, 0x0001, 0x0001, 0x0003, 0x0001, false}),
    [](const ::testing::TestParamInfo<Operation>& info) {
        return std::string(info.param.member) + (info.param.passes ? "" : "SiteLost");
    });

// The buffer of the chosen device goes to both units whole; cleared and
// read back from the first unit, it has the sums it had when it went out.
TEST_F(DriverTarvelZTest, DownloadDataThenUploadDataBringsTheBytesBack) {
    constexpr size_t kDeviceBytes = 0x100000;
    constexpr unsigned kFill = 0x5A;
    const std::string sums = "ChecksumCRCGUI\nGetCheckSumGUI\nGetCRCSumGUI\n";
    const std::string script = std::string(kLead) +
                               "SetDefaultData i2:90\n"
                               "SelectDeviceSilentMode str:DEMO str:\"NOR 1M\"\n"
                               "ClearBuffer\n" + sums +
                               "DownloadData\n"
                               "SetDefaultData i2:0\n"
                               "ClearBuffer\n" + sums +
                               "UploadData\n" + sums;
    const std::vector<std::string> lines = DriveUnits(script);
    const std::vector<std::string> results = tvtest::ResultLines(lines);
    ASSERT_EQ(results.size(), kLeadResults.size() + 16) << ::testing::PrintToString(results);
    auto at = [&](size_t i) { return results[kLeadResults.size() + i]; };
    // The sums of the buffer sent, of the cleared one and of the one read back.
    const std::string sent[] = {at(4), at(5)}, cleared[] = {at(10), at(11)}, back[] = {at(14), at(15)};
    const std::vector<std::string> expected = WithLead(
        {"result: EMPTY", "result: BOOL TRUE", "result: BOOL TRUE", "result: BOOL TRUE", sent[0], sent[1],
         "result: BOOL TRUE", "result: EMPTY", "result: BOOL TRUE", "result: BOOL TRUE", cleared[0], cleared[1],
         "result: BOOL TRUE", "result: BOOL TRUE", back[0], back[1]});
    EXPECT_EQ(results, expected);
    // 1M bytes of any one value sum to 0 in 16 bits: the CRC tells them apart.
    EXPECT_EQ(sent[0], "result: BSTR 0000");
    EXPECT_EQ(cleared[0], "result: BSTR 0000");
    EXPECT_NE(sent[1], cleared[1]);
    EXPECT_EQ(back[0], sent[0]);
    EXPECT_EQ(back[1], sent[1]);
    if (!sim_ || !sim_->started()) return;
    tvtest::ExpectUnitsHold(*sim_, env.Path("stored"), std::string(kDeviceBytes, static_cast<char>(kFill)), 32768,
                            static_cast<char>(kFill));
    for (int unit : {0, 1}) EXPECT_EQ(Frames(unit, "9001").size(), 1u) << unit;
    // The upload asks the first unit only.
    EXPECT_EQ(Frames(0, "8001").size(), 1u);
    EXPECT_EQ(Frames(1, "8001").size(), 0u);
}

// A file opened, saved as Intel HEX and opened again has the sums it had;
// a file type the save does not know, a missing file and a merge on a device
// without one fail; on a NAND device of pack index 0x8007 the merge builds
// the header from the configuration and puts the data behind it.
TEST_F(DriverTarvelZTest, DataFilesAndTheNandMergeThroughTheDriver) {
    std::string data(0x1000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + 5);
    const std::string bin = env.Path("image.bin"), hex = env.Path("image.hex"), refused = env.Path("refused.bin");
    const std::string conf = env.Path("image.conf"), merged = env.Path("merged.bin");
    tvtest::WriteFile(bin, data);
    tvtest::WriteFile(conf, "nand:page_size:0x840\nnand:oob_size:64\nnand:pages_per_block:64\n"
                            "nand:capacity:2048\npartition:boot:0x0:0x20000:1:0x0\n");
    const std::string sums = "ChecksumCRCGUI\nGetCheckSumGUI\nGetCRCSumGUI\n";
    const std::string script = std::string(kLead) +
                               "SelectDeviceSilentMode str:DEMO str:\"NOR 1M\"\n"
                               "FileOpenSilentMode str:" + bin + " i2:1\n" + sums +
                               "FileSaveSilentMode str:" + hex + " i2:2\n"
                               "FileSaveSilentMode str:" + refused + " i2:7\n"
                               "ClearBuffer\n"
                               "FileOpenSilentMode str:" + hex + " i2:2\n" + sums +
                               "FileOpenSilentMode str:" + env.Path("missing.bin") + " i2:1\n"
                               "FileMerge refstr:kept\n"
                               "SelectDeviceSilentMode str:DEMO str:\"NAND 2M\"\n"
                               "FileMerge refstr:kept\n"
                               "FileSaveSilentMode str:" + merged + " i2:1\n";
    const std::vector<std::string> lines =
        DriveUnits(script, {"--z-device", "0:DEMO:NAND 2M:0x200000:8:1:AD-TSOP48:0x8007"},
                   "--form " + tvtest::Quote("CWIFIFileMerge=" + conf + "|" + bin));
    std::vector<std::string> results;
    for (const std::string& l : lines)
        if (l.rfind("result: ", 0) == 0 || l.rfind("out[0]: ", 0) == 0) results.push_back(l);
    ASSERT_EQ(results.size(), kLeadResults.size() + 19) << ::testing::PrintToString(results);
    auto at = [&](size_t i) { return results[kLeadResults.size() + i]; };
    const std::vector<std::string> expected = WithLead(
        {"result: BOOL TRUE", "result: BOOL TRUE", "result: BOOL TRUE", at(3), at(4), "result: BOOL TRUE",
         "result: BOOL FALSE", "result: BOOL TRUE", "result: BOOL TRUE", "result: BOOL TRUE", at(3), at(4),
         "result: BOOL FALSE", "result: BOOL FALSE", "out[0]: kept", "result: BOOL TRUE", "result: BOOL TRUE",
         "out[0]: ", "result: BOOL TRUE"});
    EXPECT_EQ(results, expected);
    EXPECT_FALSE(std::filesystem::exists(refused));

    // The saved buffer: the header, page size 0x840 read as 0x800 under the
    // tag's zero, one partition, the rest of the entries erased; the data after.
    const std::string saved = tvtest::ReadFile(merged);
    ASSERT_EQ(saved.size(), 0x200000u);
    std::string header(1024, '\xFF');
    header.replace(0, 32, std::string(32, '\0'));
    header.replace(0, 9, std::string("CAVHEAD0\0", 9));
    auto put = [&](size_t offset, uint32_t v) {
        for (int i = 0; i < 4; ++i) header[offset + i] = static_cast<char>(v >> (8 * i));
    };
    put(8, 0x800);
    put(12, 64);
    put(16, 64);
    put(24, 2048);
    put(28, 1);
    put(32, 0);
    put(36, 0x20000);
    put(40, 1);
    put(44, 0);
    EXPECT_EQ(saved.substr(0, 1024), header);
    EXPECT_EQ(saved.substr(1024, data.size()), data);
}

}  // namespace
