// A clear of the buffer whose writes fail from an offset on, on Tarvel-K and
// Tarvel-N with a simulated unit: the command that relied on it answers FALSE
// after the fill's one line, the buffer holds the fill below the offset and
// its former bytes from there on, and the unit is sent nothing past the
// clear.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "control/net/control_ctrl.h"
#include "models/tarvel_k/tarvel_k_values.h"
#include "models/tarvel_n/tarvel_n_values.h"
#include "tests/control/control_fixture.h"
#include "tests/support/buffer_write_fault.h"
#include "tests/support/recording_host.h"
#include "tests/support/sim_unit.h"
#include "tests/support/test_env.h"

namespace {

constexpr const char* kSim = TARVEL_BIN_DIR "/tvk_sim";
constexpr uint64_t kSize = 0x40000;
constexpr uint8_t kFill = 0x5A;
// The unit's own library: record 8, "MX DISK 1M", filled with DefaultData.
constexpr int32_t kUnitDevice = 8;
constexpr uint64_t kUnitDeviceSize = 0x100000;

class FailedFillTest : public tvtest::IsolatedTest,
                       public ::testing::WithParamInterface<const ModelValues& (*)()> {
protected:
    void SetUp() override {
        ctrl = new CTarvelKActiveXACtrl(GetParam()());
        ASSERT_EQ(ctrl->CreateControlWindow(host.hwnd(), nullptr, &hwnd), S_OK);
        ctrl->Buffer().OpenBufferFile(-1);
        ctrl->RunFlag = 1;
        ctrl->Link().SetPingForTest([](const std::string&, int) { return platform::PingResult::Reply; });
        unit = std::make_unique<tvtest::SimUnit>(kSim,
                                                 std::vector<std::string>{"--token", GetParam()().net->protocolToken});
        ASSERT_NO_FATAL_FAILURE(tvtest::FindSimUnits(ctrl->Link(), ctrl->Config().Options(), *unit, nullptr));
        tvtest::SelectFirstDevice(*ctrl, {tvtest::PlainDevice("DEV", kSize)});
        ctrl->Config().Options().DefaultData = kFill;
    }
    void TearDown() override {
        if (ctrl) ctrl->Release();
    }

    // The device's buffer holding bytes no fill makes; then the clear on
    // selection as `clearOnSelection` says.
    void FormerImage(bool clearOnSelection) {
        ConfigOptions& options = ctrl->Config().Options();
        options.ClearSelectDevice = FALSE;
        ASSERT_EQ(ctrl->SelectDeviceSilentMode("MAKER", "DEV"), TRUE);
        Former(kSize, clearOnSelection);
    }

    // The unit's library uploaded with its record kUnitDevice selected, its
    // buffer holding bytes no fill makes; then the clear on selection on.
    void UnitLibraryImage() {
        ctrl->Config().Options().ClearSelectDevice = FALSE;
        ctrl->SelectedDevice = kUnitDevice;
        ASSERT_EQ(ctrl->UploadLibrary(), TRUE);
        ASSERT_EQ(ctrl->SelectedDevice, kUnitDevice);
        ASSERT_EQ(ctrl->Buffer().BufferSize(), kUnitDeviceSize);
        Former(kUnitDeviceSize, true);
    }

    void Former(uint64_t size, bool clearOnSelection) {
        const auto former = tvtest::FormerBytes(size);
        ASSERT_TRUE(ctrl->Buffer().WriteData(0, former.data(), former.size()));
        ctrl->Config().Options().ClearSelectDevice = clearOnSelection ? TRUE : FALSE;
        sentBefore = unit->ReceivedFrames().size();
    }

    // The commands the unit was sent since the last Former, by name.
    std::vector<std::string> Sent() const {
        const std::vector<std::string> frames = unit->ReceivedFrames();
        std::vector<std::string> names;
        for (size_t i = sentBefore; i < frames.size(); ++i) {
            const size_t at = frames[i].find("&COM:");
            if (at == std::string::npos) {
                names.push_back(frames[i]);
                continue;
            }
            const size_t end = frames[i].find('&', at + 5);
            names.push_back(frames[i].substr(at + 5, end == std::string::npos ? end : end - at - 5));
        }
        return names;
    }

    tvtest::RecordingHost host;
    CTarvelKActiveXACtrl* ctrl = nullptr;
    HWND hwnd = nullptr;
    std::unique_ptr<tvtest::SimUnit> unit;
    size_t sentBefore = 0;
};

// Clear Buffer says nothing of a stop; a selection, a device check or a
// library upload that clears ends its clear with the failed notice and
// answers FALSE; the same command made again right after clears every byte
// (a failed clear is never a clean one). The unit holds the device a
// selection gave it; past the clear it is sent nothing.
TEST_P(FailedFillTest, EveryCallerAnswersFalseAfterTheFillsLine) {
    const std::vector<std::string> started{"UM_MESSAGE_REQUEST 5 26 -1"}, failed{"UM_MESSAGE_REQUEST 5 26 0"};
    auto sent = [this](std::vector<std::string> names) {
        return [this, names] { EXPECT_EQ(Sent(), names); };
    };
    std::vector<tvtest::FillCaller> callers = {
        {"Clear Buffer", [this] { FormerImage(false); }, [this] { return ctrl->ClearBuffer(); }, 0, kSize, kFill},
        {"Select Device", [this] { FormerImage(true); },
         [this] { return ctrl->SelectDeviceSilentMode("MAKER", "DEV"); }, 0, kSize, kFill, started, failed},
        {"Device Check", [this] { FormerImage(true); }, [this] { return ctrl->ReadDevice(); }, 0, kSize, kFill,
         started, failed},
        // Last: the unit's library takes the place of the one above.
        {"Upload Library", [this] { UnitLibraryImage(); }, [this] { return ctrl->UploadLibrary(); }, 0,
         kUnitDeviceSize, kFill, started, failed},
    };
    callers[0].sent = sent({});
    callers[1].sent = sent({"DEVICE_SELECT"});
    callers[2].sent = sent({"SELECTED_DEVICE_REQUEST"});
    callers[3].sent = sent({"LIBVER_REQUEST", "DEVICE_LIST_REQUEST", "MANUFACTURER_LIST_REQUEST",
                            "ADAPTER_LIST_REQUEST", "PACKAGE_LIST_REQUEST", "PININFO_LIST_REQUEST"});
    tvtest::ExpectFailedFills(host, ctrl->Buffer(), callers);
}

INSTANTIATE_TEST_SUITE_P(Models, FailedFillTest, ::testing::Values(&TarvelKValues, &TarvelNValues),
                         [](const auto& info) { return info.index == 0 ? "TarvelK" : "TarvelN"; });

}  // namespace
