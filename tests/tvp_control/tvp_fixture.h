// A Tarvel-P control with its window under a recording host, as the host
// holds it, its USB access on a simulated bus of Tarvel-P units and its waits
// only counted.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "models/tarvel_p/tarvel_p_values.h"
#include "models/tarvel_p/tvp_control.h"
#include "models/tarvel_p/tvp_dispatch_table.h"
#include "tests/support/usb_control_fixture.h"

namespace tvptest {

class TvpControlTest : public tvtest::UsbControlTest<CTarvelPActiveXCtrl, &TarvelPValues> {
protected:
    // The units' clock goes on with the control's counted waits (a unit's
    // EEPROM answers only a while after its chip started).
    void SetUp() override {
        UsbControlTest::SetUp();
        ctrl->Units().Timings().sleep = [this](uint32_t ms) {
            unitClockMs += ms;
            waits.push_back(ms);
            if (onWait) onWait(waits.size());
        };
    }

    // A Tarvel-P unit on `port` whose EEPROM names unit `digit`.
    usbsim::UnitConfig PUnit(uint8_t port, char digit) {
        usbsim::UnitConfig c;
        c.model = usbsim::Model::P;
        c.unitDigit = digit;
        c.ports = {port};
        c.clockMs = [this] { return unitClockMs.load(); };
        return c;
    }

    // Plugs in one simulated unit per digit, lays the chip firmware beside
    // the control and searches: the units are open in digit order.
    std::vector<std::shared_ptr<usbsim::Unit>> FindUnits(const std::string& digits) {
        std::vector<std::shared_ptr<usbsim::Unit>> units;
        uint8_t port = 1;
        for (char digit : digits) units.push_back(bus.Add(PUnit(port++, digit)));
        tvtest::WriteFile(env.moduleDir() + "/qlxmaster_tvp.bix", std::string(8192, '\x05'));
        EXPECT_EQ(Call(dispid_p::FindTVP).lVal(), static_cast<int32_t>(digits.size()));
        return units;
    }

    std::atomic<uint64_t> unitClockMs{10000};
};

// The control test with `desktop` answering the control's file choosers and
// message boxes while a test runs.
template <class Desktop>
class TvpDesktopTest : public tvtest::WithDesktop<TvpControlTest, Desktop> {};

}  // namespace tvptest
