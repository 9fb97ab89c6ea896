// A Tarvel-N control with its window under a recording host, as the host
// holds it, with its units pointed at loopback addresses.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "control/dialogs/config_dlg.h"
#include "control/net/control_ctrl.h"
#include "models/tarvel_n/tarvel_n_values.h"
#include "platform/desktop.h"
#include "tests/support/recording_host.h"
#include "tests/support/test_env.h"

namespace tvtest {

class TarvelNControlTest : public IsolatedTest {
protected:
    void SetUp() override {
        ctrl = new CTarvelKActiveXACtrl(TarvelNValues());
        ASSERT_EQ(ctrl->CreateControlWindow(host.hwnd(), nullptr, &hwnd), S_OK);
        // Nothing here may leave the machine: both units on closed loopback ports.
        Options().Unit1 = {"127.0.0.1", 1, config_defaults::kPassword};
        Options().Unit2 = {"127.0.0.2", 1, config_defaults::kPassword};
        ctrl->Link().SetPingForTest([](const std::string&, int) { return platform::PingResult::Reply; });
    }
    void TearDown() override {
        platform::SetModalHook({});
        if (ctrl) ctrl->Release();
    }

    ConfigOptions& Options() { return ctrl->Config().Options(); }

    HRESULT Invoke(DISPID id, std::vector<Variant> args, Variant* result) {
        return ctrl->Invoke(id, args.data(), static_cast<unsigned>(args.size()), result);
    }

    std::vector<std::string> Lines() {
        std::vector<std::string> lines;
        for (const auto& m : host.messages()) lines.push_back(RecordingHost::Format(m));
        return lines;
    }
    bool HostGot(const std::string& line) {
        const auto lines = Lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    RecordingHost host;
    CTarvelKActiveXACtrl* ctrl = nullptr;
    HWND hwnd = nullptr;
};

}  // namespace tvtest
