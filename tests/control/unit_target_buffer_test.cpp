// A change of the unit target puts the buffer on that target's own file, made
// anew: the log says so, with what the buffer holds now and its sums, which
// are those a checksum of the buffer gives. Tarvel-K and Tarvel-N.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "control/core/dispatch_table.h"
#include "control/dialogs/config_dlg.h"
#include "control/net/control_ctrl.h"
#include "models/tarvel_k/tarvel_k_values.h"
#include "models/tarvel_n/tarvel_n_values.h"
#include "platform/desktop.h"
#include "tests/control/control_fixture.h"
#include "tests/support/recording_host.h"
#include "tests/support/test_env.h"

namespace {

constexpr const char* kLinePrefix = "Buffer changed with the unit target";
constexpr int64_t kDeviceBytes = 0x30000;

// How the target changes: General Config's ticks, SetSerialNO, or the
// selection saved first (SaveSerialNO) and then taken by InitTVK.
enum class Way { GeneralConfig, SerialNumber, SavedThenInit };

struct Case {
    const char* name;
    const ModelValues& (*values)();
    int16_t fromSerial;       // the target before: -1 both units, 0 unit 1, 1 unit 2
    int32_t toSelection;      // UnitSelection after: 0 both units, 1 unit 1, 2 unit 2
    Way way;
    bool clearOnSelect;       // "Buffer clear before selecting new device."
    bool targetHasLibrary;
    std::string said;         // the line without its sums; empty: none
    bool runFlagSet = true;   // the caller set the run flag (an automation caller may not)
};

const std::string kNew = "the new buffer file of that target, every byte ";
const std::string kNotKept = "; the data of the former target is not kept.";

const Case kCases[] = {
    {"K_both_to_1", TarvelKValues, -1, 1, Way::GeneralConfig, false, true,
     "Buffer changed with the unit target (Tarvel-K #1): it now holds " + kNew + "0x00"},
    {"K_1_to_2", TarvelKValues, 0, 2, Way::GeneralConfig, false, true,
     "Buffer changed with the unit target (Tarvel-K #2): it now holds " + kNew + "0x00"},
    {"K_1_to_both", TarvelKValues, 0, 0, Way::GeneralConfig, false, true,
     "Buffer changed with the unit target (Tarvel-K #1 and Tarvel-K #2): it now holds " + kNew + "0x00"},
    {"K_unchanged", TarvelKValues, 0, 1, Way::GeneralConfig, false, true, ""},
    {"K_cleared_on_select", TarvelKValues, -1, 2, Way::GeneralConfig, true, true,
     "Buffer changed with the unit target (Tarvel-K #2): it now holds " + kNew + "0xFF"},
    {"K_by_serial_number", TarvelKValues, 1, 1, Way::SerialNumber, false, true,
     "Buffer changed with the unit target (Tarvel-K #1): it now holds " + kNew + "0x00"},
    // Without the run flag the clear does not run: the new file keeps its 0x00 bytes.
    {"K_by_serial_number_without_run_flag", TarvelKValues, 0, 0, Way::SerialNumber, true, true,
     "Buffer changed with the unit target (Tarvel-K #1 and Tarvel-K #2): it now holds " + kNew + "0x00", false},
    {"K_same_serial_number", TarvelKValues, 1, 2, Way::SerialNumber, false, true, ""},
    {"K_by_serial_number_cleared", TarvelKValues, 0, 2, Way::SerialNumber, true, true,
     "Buffer changed with the unit target (Tarvel-K #2): it now holds " + kNew + "0xFF"},
    {"K_saved_then_init", TarvelKValues, 0, 2, Way::SavedThenInit, false, true,
     "Buffer changed with the unit target (Tarvel-K #2): it now holds " + kNew + "0x00"},
    {"K_saved_then_init_cleared", TarvelKValues, -1, 1, Way::SavedThenInit, true, true,
     "Buffer changed with the unit target (Tarvel-K #1): it now holds " + kNew + "0xFF"},
    {"K_saved_then_init_same_target", TarvelKValues, 1, 2, Way::SavedThenInit, false, true, ""},
    {"K_target_without_library", TarvelKValues, -1, 2, Way::GeneralConfig, false, false,
     "Buffer changed with the unit target (Tarvel-K #2): it now holds nothing (no buffer is made: the device "
     "library of Tarvel-K #2 is not loaded)"},
    {"N_both_to_1", TarvelNValues, -1, 1, Way::GeneralConfig, false, true,
     "Buffer changed with the unit target (Tarvel-N #1): it now holds " + kNew + "0x00"},
    {"N_1_to_2", TarvelNValues, 0, 2, Way::GeneralConfig, false, true,
     "Buffer changed with the unit target (Tarvel-N #2): it now holds " + kNew + "0x00"},
    {"N_1_to_both", TarvelNValues, 0, 0, Way::GeneralConfig, false, true,
     "Buffer changed with the unit target (Tarvel-N #1 and Tarvel-N #2): it now holds " + kNew + "0x00"},
    {"N_unchanged", TarvelNValues, -1, 0, Way::GeneralConfig, false, true, ""},
    {"N_cleared_on_select", TarvelNValues, 1, 1, Way::GeneralConfig, true, true,
     "Buffer changed with the unit target (Tarvel-N #1): it now holds " + kNew + "0xFF"},
    {"N_saved_then_init", TarvelNValues, 0, 0, Way::SavedThenInit, false, true,
     "Buffer changed with the unit target (Tarvel-N #1 and Tarvel-N #2): it now holds " + kNew + "0x00"},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class UnitTargetBufferTest : public tvtest::IsolatedTest, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        ctrl = new CTarvelKActiveXACtrl(GetParam().values());
        ASSERT_EQ(ctrl->CreateControlWindow(host.hwnd(), nullptr, &hwnd), S_OK);
    }
    void TearDown() override {
        platform::SetModalHook({});
        if (ctrl) ctrl->Release();
    }

    // The log lines the control sent that speak of the unit target.
    std::vector<std::string> TargetLines() {
        std::vector<std::string> out;
        const std::string log = "UM_MESSAGE_REQUEST 4 ";
        for (const auto& m : host.messages()) {
            const std::string line = tvtest::RecordingHost::Format(m);
            if (line.rfind(log, 0) == 0 && line.find(kLinePrefix) != std::string::npos)
                out.push_back(line.substr(log.size()));
        }
        return out;
    }

    tvtest::RecordingHost host;
    CTarvelKActiveXACtrl* ctrl = nullptr;
    HWND hwnd = nullptr;
};

TEST_P(UnitTargetBufferTest, TheLogSaysWhatTheBufferHoldsAfterTheTargetChanged) {
    const Case& c = GetParam();
    TVKLibraryTables tables;
    TVKDeviceRecord device = tvtest::PlainDevice("MX25L8005", kDeviceBytes);
    device.Algorithm = 1;
    tables.Devices = {device};
    ManufacturerRecord maker{};
    std::strncpy(maker.Name, "MACRONIX", sizeof maker.Name - 1);
    tables.Manufacturers.push_back(maker);
    // One library for every target, or one per target with none for the
    // target chosen.
    ctrl->SerialConfigEnable(c.targetHasLibrary ? TRUE : FALSE);
    for (int32_t selection : {0, 1, 2}) {
        if (c.targetHasLibrary || selection != c.toSelection) {
            ASSERT_TRUE(ctrl->Library().WriteSelectFile(selection, tables, ""));
        }
    }
    ctrl->Config().Options().ClearSelectDevice = c.clearOnSelect ? TRUE : FALSE;
    ctrl->RunFlag = 1;
    ctrl->InitTVK(c.fromSerial, 0);
    ASSERT_TRUE(ctrl->Buffer().HasMapping());
    // The first file the buffer takes replaces no target's data.
    EXPECT_EQ(TargetLines(), std::vector<std::string>{});

    // Data in the buffer, and its sums taken.
    std::vector<uint8_t> data(0x2345);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    ASSERT_TRUE(ctrl->Buffer().WriteData(0x100, data.data(), data.size()));
    ASSERT_TRUE(ctrl->ChecksumCRCGUI());
    const std::string loaded = ctrl->GetCheckSumGUI() + "/" + ctrl->GetCRCSumGUI();
    const std::string formerFile = ctrl->Buffer().BufferFilePath();
    ctrl->RunFlag = c.runFlagSet ? 1 : 0;
    host.clear();

    if (c.way == Way::GeneralConfig) {
        platform::SetModalHook([&](const std::string& name) -> std::optional<int> {
            if (name != "CConfigDlg") return std::nullopt;
            ctrl->Config().Options().UnitSelection = c.toSelection;
            return IDOK;
        });
        Variant result;
        ASSERT_EQ(ctrl->Invoke(dispid_k::SetConfig, nullptr, 0, &result), S_OK);
    } else if (c.way == Way::SerialNumber) {
        ctrl->SetSerialNO(static_cast<int16_t>(c.toSelection - 1));
    } else {
        ctrl->SaveSerialNO(static_cast<int16_t>(c.toSelection - 1));
        ctrl->InitTVK(static_cast<int16_t>(c.toSelection - 1), 0);
    }
    EXPECT_EQ(ctrl->Config().Options().UnitSelection, c.toSelection);

    const std::vector<std::string> lines = TargetLines();
    if (c.said.empty()) {
        EXPECT_EQ(lines, std::vector<std::string>{});
        EXPECT_EQ(ctrl->Buffer().BufferFilePath(), formerFile);
        EXPECT_EQ(ctrl->GetCheckSumGUI() + "/" + ctrl->GetCRCSumGUI(), loaded);
        return;
    }
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(ctrl->Buffer().BufferFilePath(), CMemoryMapFile::BufferFileName(c.toSelection - 1, ctrl->Buffer().HPrefixNames() != FALSE));
    if (!c.targetHasLibrary) {
        EXPECT_EQ(lines[0], c.said + kNotKept);
        EXPECT_FALSE(ctrl->Buffer().HasMapping());
        return;
    }

    // The sums said are those the window reads, and those a checksum of
    // the buffer as it is now gives.
    const std::string shown = ctrl->GetCheckSumGUI() + "/" + ctrl->GetCRCSumGUI();
    ctrl->RunFlag = 1;
    EXPECT_EQ(lines[0], c.said + " (CheckSum : " + ctrl->GetCheckSumGUI() + "h, CRCSum : " + ctrl->GetCRCSumGUI() +
                            "h)" + kNotKept);
    // The window's search that follows makes the buffer again for the same
    // target, under the run flag: nothing more is said, and the window still
    // reads the sums the line gave.
    if (c.runFlagSet) {
        host.clear();
        ctrl->InitTVK(static_cast<int16_t>(c.toSelection - 1), 0);
        EXPECT_EQ(TargetLines(), std::vector<std::string>{});
        EXPECT_EQ(ctrl->GetCheckSumGUI() + "/" + ctrl->GetCRCSumGUI(), shown);
    }
    ASSERT_TRUE(ctrl->ChecksumCRCGUI());
    EXPECT_EQ(ctrl->GetCheckSumGUI() + "/" + ctrl->GetCRCSumGUI(), shown);
    EXPECT_NE(shown, loaded);

    // Nothing of the data is left: every byte is the one the line names.
    const uint8_t byte = c.clearOnSelect && c.runFlagSet ? 0xFF : 0x00;
    std::vector<uint8_t> now(static_cast<size_t>(kDeviceBytes));
    ASSERT_TRUE(ctrl->Buffer().ReadData(0, now.data(), now.size()));
    EXPECT_EQ(std::count(now.begin(), now.end(), byte), kDeviceBytes);

    // Ticking the former target again gives that target's file anew, not
    // the data it held.
    if (c.way == Way::GeneralConfig) {
        platform::SetModalHook([&](const std::string& name) -> std::optional<int> {
            if (name != "CConfigDlg") return std::nullopt;
            ctrl->Config().Options().UnitSelection = c.fromSerial + 1;
            return IDOK;
        });
        host.clear();
        Variant result;
        ASSERT_EQ(ctrl->Invoke(dispid_k::SetConfig, nullptr, 0, &result), S_OK);
        ASSERT_EQ(TargetLines().size(), 1u);
        EXPECT_EQ(ctrl->GetCheckSumGUI() + "/" + ctrl->GetCRCSumGUI(), shown);
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, UnitTargetBufferTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
