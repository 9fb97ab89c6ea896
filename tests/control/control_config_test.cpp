/*
 * Checks the life of the control's option dialog: it is made with the control window, starts
 * hidden with default options, and stays with its values until the control is released, even after
 * the window is destroyed. Calls to Config() are therefore valid only once CreateControlWindow has
 * succeeded.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QWidget>

#include <stdexcept>

#include "control/dialogs/config_dlg.h"
#include "control/net/control_ctrl.h"
#include "control/core/model_values.h"
#include "models/tarvel_k/tarvel_k_values.h"
#include "platform/desktop.h"
#include "tests/support/recording_host.h"
#include "tests/support/test_env.h"

namespace {

class ControlConfigTest : public tvtest::IsolatedTest {
protected:
    tvtest::RecordingHost host;
};

TEST_F(ControlConfigTest, OptionDialogLivesFromWindowCreationToDestruction) {
    auto* ctrl = new CTarvelKActiveXACtrl(TarvelKValues());
    EXPECT_THROW(ctrl->Config(), std::logic_error);

    auto* container = new QWidget;
    HWND hwnd = nullptr;
    ASSERT_EQ(ctrl->CreateControlWindow(host.hwnd(), container, &hwnd), S_OK);
    CConfigDlg& config = ctrl->Config();
    EXPECT_FALSE(config.isVisible());
    EXPECT_EQ(config.Options(), ConfigOptions{});

    // The options outlive the container and the window.
    config.Options().BufferEnd = 0x1234;
    delete container;
    ASSERT_EQ(ctrl->DestroyControlWindow(), S_OK);
    EXPECT_EQ(ctrl->Config().Options().BufferEnd, 0x1234u);

    // The dialog names the model's units and runs through the modal hook.
    int unitBoxes = 0;
    // Adds 1 for each box whose text is one of the two unit names; other check boxes add 0.
    for (QCheckBox* box : ctrl->Config().findChildren<QCheckBox*>())
        unitBoxes += box->text() == "Tarvel-K #1" || box->text() == "Tarvel-K #2";
    EXPECT_EQ(unitBoxes, 2);
    std::string asked;
    // An answer from the hook ends DoModal without showing the dialog, so no event loop is needed.
    platform::SetModalHook([&](const std::string& name) -> std::optional<int> {
        asked = name;
        return IDCANCEL;
    });
    EXPECT_EQ(ctrl->Config().DoModal(), IDCANCEL);
    platform::SetModalHook({});
    EXPECT_EQ(asked, "CConfigDlg");
    ctrl->Release();
}

}  // namespace
