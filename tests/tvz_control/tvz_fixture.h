// A Tarvel-Z control with its window under a recording host, as the host
// holds it, its USB access on a simulated bus of Tarvel-Z units and its waits
// only counted.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "control/dialogs/config_dlg.h"
#include "models/tarvel_z/tarvel_z_values.h"
#include "models/tarvel_z/tvz_control.h"
#include "models/tarvel_z/tvz_dispatch_table.h"
#include "platform/desktop.h"
#include "platform/usb.h"
#include "tests/support/recording_host.h"
#include "tests/support/test_env.h"
#include "tests/usb_sim/usb_sim.h"

namespace tvztest {

class TvzControlTest : public tvtest::IsolatedTest {
protected:
    void SetUp() override {
        platform::usb::SetBackend(bus.Backend());
        ctrl = new CTarvelZActiveXCtrl(TarvelZValues());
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

    // A Tarvel-Z unit on `port` whose EEPROM names unit `digit`.
    static usbsim::UnitConfig ZUnit(uint8_t port, char digit) {
        usbsim::UnitConfig c;
        c.model = usbsim::Model::Z;
        c.unitDigit = digit;
        c.ports = {port};
        return c;
    }

    // Plugs in one simulated unit per digit, lays the chip firmware beside
    // the control and searches: the units are open in digit order.
    std::vector<std::shared_ptr<usbsim::Unit>> FindUnits(const std::string& digits) {
        std::vector<std::shared_ptr<usbsim::Unit>> units;
        uint8_t port = 1;
        for (char digit : digits) units.push_back(bus.Add(ZUnit(port++, digit)));
        tvtest::WriteFile(env.moduleDir() + "/qlxmaster_tvz.bix", std::string(8192, '\x05'));
        EXPECT_EQ(Call(dispid_z::FindTVZ).iVal(), static_cast<int16_t>(digits.size()));
        return units;
    }

    std::string LibraryPath(int32_t unitChoice) const { return ctrl->Library().CacheFilePath(unitChoice - 1); }

    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        for (const auto& m : host.messages()) lines.push_back(tvtest::RecordingHost::Format(m));
        return lines;
    }
    size_t Count(const std::string& line) const {
        const auto lines = Lines();
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
    }
    bool Saw(const std::string& line) const { return Count(line) > 0; }

    usbsim::Bus bus;
    tvtest::RecordingHost host;
    CTarvelZActiveXCtrl* ctrl = nullptr;
    HWND hwnd = nullptr;
    std::vector<uint32_t> waits;
    std::function<void(size_t)> onWait;
};

// The control test with `desktop` answering the control's file choosers and
// message boxes while a test runs.
template <class Desktop>
class TvzDesktopTest : public TvzControlTest {
protected:
    void SetUp() override {
        TvzControlTest::SetUp();
        platform::SetDesktop(&desktop);
    }
    void TearDown() override {
        platform::SetDesktop(nullptr);
        TvzControlTest::TearDown();
    }

    Desktop desktop;
};

}  // namespace tvztest
