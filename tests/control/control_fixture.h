// A control with its window under a recording host, as the host holds it.
#pragma once

#include <string>
#include <vector>

#include "control/dialogs/config_dlg.h"
#include "control/link/control_ctrl.h"
#include "control/link/model_values.h"
#include "platform/desktop.h"
#include "tests/support/recording_host.h"
#include "tests/support/test_env.h"

namespace tvtest {

class ControlTest : public IsolatedTest {
protected:
    void SetUp() override {
        ctrl = new CTarvelKActiveXACtrl(TarvelKValues());
        ASSERT_EQ(ctrl->CreateControlWindow(host.hwnd(), nullptr, &hwnd), S_OK);
    }
    void TearDown() override {
        platform::SetModalHook({});
        if (ctrl) ctrl->Release();
    }

    ConfigOptions& Options() { return ctrl->Config().Options(); }

    // What the host got, one line a message as the host logs them.
    std::vector<std::string> Lines() {
        std::vector<std::string> lines;
        for (const auto& m : host.messages()) lines.push_back(RecordingHost::Format(m));
        return lines;
    }

    RecordingHost host;
    CTarvelKActiveXACtrl* ctrl = nullptr;
    HWND hwnd = nullptr;
};

}  // namespace tvtest
