// A clear of the buffer whose writes fail from an offset on, on Tarvel-K and
// Tarvel-N: the command that relied on it answers FALSE after the fill's
// one line, and the buffer holds the fill below the offset and its former
// bytes from there on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/net/control_ctrl.h"
#include "models/tarvel_k/tarvel_k_values.h"
#include "models/tarvel_n/tarvel_n_values.h"
#include "tests/control/control_fixture.h"
#include "tests/support/buffer_write_fault.h"
#include "tests/support/recording_host.h"
#include "tests/support/test_env.h"

namespace {

constexpr uint64_t kSize = 0x40000;
constexpr uint8_t kFill = 0x5A;

class FailedFillTest : public tvtest::IsolatedTest,
                       public ::testing::WithParamInterface<const ModelValues& (*)()> {
protected:
    void SetUp() override {
        ctrl = new CTarvelKActiveXACtrl(GetParam()());
        ASSERT_EQ(ctrl->CreateControlWindow(host.hwnd(), nullptr, &hwnd), S_OK);
        ctrl->Buffer().OpenBufferFile(-1);
        ctrl->RunFlag = 1;
        tvtest::SelectFirstDevice(*ctrl, {tvtest::PlainDevice("DEV", kSize)});
        // Found, with no unit left: a selection answers for its buffer alone.
        ctrl->Link().Found = TRUE;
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
        const auto former = tvtest::FormerBytes(kSize);
        ASSERT_TRUE(ctrl->Buffer().WriteData(0, former.data(), former.size()));
        options.ClearSelectDevice = clearOnSelection ? TRUE : FALSE;
    }

    tvtest::RecordingHost host;
    CTarvelKActiveXACtrl* ctrl = nullptr;
    HWND hwnd = nullptr;
};

// Clear Buffer says nothing of a stop; a selection that clears ends its
// clear with the failed notice and answers FALSE; the same selection made
// again right after clears every byte (a failed clear is never a clean one).
TEST_P(FailedFillTest, EveryCallerAnswersFalseAfterTheFillsLine) {
    const std::vector<tvtest::FillCaller> callers = {
        {"Clear Buffer", [this] { FormerImage(false); }, [this] { return ctrl->ClearBuffer(); }, 0, kSize, kFill},
        {"Select Device", [this] { FormerImage(true); },
         [this] { return ctrl->SelectDeviceSilentMode("MAKER", "DEV"); }, 0, kSize, kFill,
         {"UM_MESSAGE_REQUEST 5 26 -1"}, {"UM_MESSAGE_REQUEST 5 26 0"}},
    };
    tvtest::ExpectFailedFills(host, ctrl->Buffer(), callers);
}

INSTANTIATE_TEST_SUITE_P(Models, FailedFillTest, ::testing::Values(&TarvelKValues, &TarvelNValues),
                         [](const auto& info) { return info.index == 0 ? "TarvelK" : "TarvelN"; });

}  // namespace
