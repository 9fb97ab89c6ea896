// A USB model's control with its window under a recording host, as the host
// holds it, its USB access on a simulated bus of this test and its waits only
// counted.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "control/dialogs/config_dlg.h"
#include "control/core/model_values.h"
#include "platform/desktop.h"
#include "platform/usb.h"
#include "tests/support/recording_host.h"
#include "tests/support/test_env.h"
#include "tests/usb_sim/usb_sim.h"

namespace tvtest {

template <class Ctrl, const ModelValues& (*Row)()>
class UsbControlTest : public IsolatedTest {
protected:
    void SetUp() override {
        platform::usb::SetBackend(bus.Backend());
        ctrl = new Ctrl(Row());
        ASSERT_EQ(ctrl->CreateControlWindow(host.hwnd(), nullptr, &hwnd), S_OK);
        ctrl->Units().Timings().sleep = [this](uint32_t ms) {
            waits.push_back(ms);
            if (onWait) onWait(waits.size());
        };
    }
    void TearDown() override {
        platform::SetModalHook({});
        if (ctrl) ctrl->Release();
        platform::usb::SetBackend(nullptr);
    }

    ConfigOptions& Options() { return ctrl->Config().Options(); }

    Variant Call(DISPID id, std::vector<Variant> args = {}) {
        Variant result;
        EXPECT_EQ(ctrl->Invoke(id, args.data(), static_cast<unsigned>(args.size()), &result), S_OK) << id;
        return result;
    }

    std::string LibraryPath(int32_t unitChoice) const { return ctrl->Library().CacheFilePath(unitChoice - 1); }

    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        for (const auto& m : host.messages()) lines.push_back(RecordingHost::Format(m));
        return lines;
    }
    size_t Count(const std::string& line) const {
        const auto lines = Lines();
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
    }
    bool Saw(const std::string& line) const { return Count(line) > 0; }

    usbsim::Bus bus;
    RecordingHost host;
    Ctrl* ctrl = nullptr;
    HWND hwnd = nullptr;
    std::vector<uint32_t> waits;
    std::function<void(size_t)> onWait;
};

// A control test with `desktop` answering the control's file choosers and
// message boxes while a test runs.
template <class Base, class Desktop>
class WithDesktop : public Base {
protected:
    void SetUp() override {
        Base::SetUp();
        platform::SetDesktop(&desktop);
    }
    void TearDown() override {
        platform::SetDesktop(nullptr);
        Base::TearDown();
    }

    Desktop desktop;
};

}  // namespace tvtest
