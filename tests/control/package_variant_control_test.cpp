// The control hands its model's image-package differences to its buffer, and
// its error caption and those differences to the Binary Merge dialog of the
// PIT, MD5 and TAR merges.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "control/buffer/files/package_variant.h"
#include "control/buffer/merges/binary_merge.h"
#include "control/net/control_ctrl.h"
#include "control/core/model_values.h"
#include "models/tarvel_k/tarvel_k_values.h"
#include "models/tarvel_n/tarvel_n_values.h"
#include "platform/desktop.h"
#include "tests/control/control_fixture.h"
#include "tests/support/recording_host.h"
#include "tests/support/test_env.h"

namespace {

// What the buffer and the dialog must show on Tarvel-N; Tarvel-K is expected to show a variant
// made with empty braces.
constexpr tvbuf::PackageVariant kEvery{.fixedPitTable = true, .sparseHeaderLog = true, .ustarCheck = true,
                                       .tarHeaderDetail = true, .sparseRunLog = true};

// Holds one control at a time. Make creates it with its window, then Select gives it a device and
// a buffer, and TearDown releases a control that an early stop left behind.
class PackageVariantControlTest : public tvtest::IsolatedTest {
protected:
    void TearDown() override {
        // The test's hook refers to locals that are gone by now, so it is taken out before the
        // control is released.
        platform::SetModalHook({});
        if (ctrl) ctrl->Release();
    }
    void Make(const ModelValues& values) {
        ctrl = new CTarvelKActiveXACtrl(values);
        HWND hwnd = nullptr;
        ASSERT_EQ(ctrl->CreateControlWindow(host.hwnd(), nullptr, &hwnd), S_OK);
    }
    // A library of one selected device of `algorithm`, its buffer made.
    void Select(uint16_t algorithm) {
        // Zeroed first, so the name stays terminated: strncpy copies at most one byte less than
        // the field holds.
        TVKDeviceRecord r{};
        std::strncpy(r.Name, "MERGE_DEV", sizeof r.Name - 1);
        r.Algorithm = algorithm;
        r.FileFamily = 2;
        r.Size = 1 << 16;
        r.Width = 8;
        // Both ends are the last address and not the size: 65536 bytes end at 65535.
        r.ChecksumEnd = r.BufferEnd = (1 << 16) - 1;
        r.PinInfo = -1;
        tvtest::SelectFirstDevice(*ctrl, {r});
        ctrl->Buffer().OpenBufferFile(-1);
        ASSERT_TRUE(ctrl->CreateDeviceBuffer(ctrl->DeviceSize()));
    }

    tvtest::RecordingHost host;
    CTarvelKActiveXACtrl* ctrl = nullptr;
};

TEST_F(PackageVariantControlTest, BufferAndMergeDialogFollowTheModel) {
    const struct Case {
        const char* what;
        const ModelValues& values;
        tvbuf::PackageVariant variant;
        const char* caption;
    } cases[] = {
        {"Tarvel-K", TarvelKValues(), {}, "Tarvel-K Error"},
        {"Tarvel-N", TarvelNValues(), kEvery, "Tarvel-N Error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(Make(c.values));
        EXPECT_TRUE(ctrl->Buffer().Variant() == c.variant);
        for (uint16_t algorithm : {273, 279, 290}) {
            SCOPED_TRACE(algorithm);
            ASSERT_NO_FATAL_FAILURE(Select(algorithm));
            // Stays empty if the merge dialog never comes up, which the assertion below tells
            // apart from a dialog with wrong values.
            std::optional<std::pair<std::string, tvbuf::PackageVariant>> seen;
            platform::SetModalHook([&](const std::string& name) -> std::optional<int> {
                // The caption and variant are copied while the dialog is up, so the checks after
                // FileMerge do not depend on its files object still existing.
                if (name == binary_merge::kDialogName && binary_merge::ShownMergeFiles())
                    seen.emplace(binary_merge::ShownMergeFiles()->ErrorCaption,
                                 binary_merge::ShownMergeFiles()->Variant);
                // Cancels whatever dialog comes up, so the test does not wait for a user and
                // FileMerge is expected to answer FALSE.
                return IDCANCEL;
            });
            ctrl->RunFlag = 1;
            std::string path;
            EXPECT_EQ(ctrl->FileMerge(&path), FALSE);
            ASSERT_TRUE(seen);
            EXPECT_EQ(seen->first, c.caption);
            EXPECT_TRUE(seen->second == c.variant);
        }
        ctrl->Release();
        // Cleared so that TearDown does not release the same control again if the next Make stops
        // early or the loop is over.
        ctrl = nullptr;
    }
}

}  // namespace
