// A Tarvel-Z control with its window under a recording host, as the host
// holds it, its USB access on a simulated bus of Tarvel-Z units and its waits
// only counted.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "models/tarvel_z/tarvel_z_values.h"
#include "models/tarvel_z/tvz_control.h"
#include "models/tarvel_z/tvz_dispatch_table.h"
#include "tests/support/usb_control_fixture.h"

namespace tvztest {

class TvzControlTest : public tvtest::UsbControlTest<CTarvelZActiveXCtrl, &TarvelZValues> {
protected:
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
};

// The control test with `desktop` answering the control's file choosers and
// message boxes while a test runs.
template <class Desktop>
class TvzDesktopTest : public tvtest::WithDesktop<TvzControlTest, Desktop> {};

}  // namespace tvztest
