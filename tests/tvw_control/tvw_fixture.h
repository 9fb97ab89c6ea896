// A Tarvel-W control with its window under a recording host, as the host
// holds it, its USB access on a simulated bus of this test and its waits
// only counted.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/buffer/merges/emmc_files.h"
#include "models/tarvel_w/tarvel_w_values.h"
#include "models/tarvel_w/tvw_control.h"
#include "models/tarvel_w/tvw_dispatch_table.h"
#include "tests/support/usb_control_fixture.h"
#include "tests/tvw_control/tvw_records.h"

namespace tvwtest {

class TvwControlTest : public tvtest::UsbControlTest<CTarvelWActiveXCtrl, &TarvelWValues> {
protected:
    // Plugs in one simulated unit per digit, lays the chip firmware beside
    // the control and searches: the units are open in digit order.
    std::vector<std::shared_ptr<usbsim::Unit>> FindUnits(const std::string& digits) {
        std::vector<std::shared_ptr<usbsim::Unit>> units;
        uint8_t port = 1;
        for (char digit : digits) {
            usbsim::UnitConfig config;
            config.unitDigit = digit;
            config.ports = {port++};
            units.push_back(bus.Add(config));
        }
        tvtest::WriteFile(env.moduleDir() + "/qlxmaster_tvw.bix", std::string(8192, '\x05'));
        EXPECT_EQ(Call(dispid_w::FindTVW).lVal(), static_cast<int32_t>(digits.size()));
        return units;
    }
};

// The control test with `desktop` answering the control's file choosers and
// message boxes while a test runs.
// The save filters with the control's default masks: the six formats, and
// the merge image.
constexpr const char* kSix =
    "Binary File(*.*)|*.*;|Intel Hex File(*.hex)|*.hex;|Motorola Hex File(*.s0,*.s1,*.s2,*.s19,*.mot)|"
    "*.s0,*.s1,*.s2,*.s19,*.mot;|Tektronix Hex File(*.hex,*.tek)|*.hex,*.tek;|ASCII File(*.asc)|*.asc;|"
    "BlueCore3 Hex File(*.xdv,*.xpv)|*.xdv,*.xpv||";
constexpr const char* kMerge = "Merge Binary File(*.*)|*.*||";

// Cancels every merge dialog, noting its name, the WP8 mode of the SMD files
// dialog and the merge type and modem label of the modem files dialog.
inline void CancelMergeDialogs(std::vector<std::string>& shown) {
    platform::SetModalHook([&shown](const std::string& name) -> std::optional<int> {
        std::string seen = name;
        if (auto* f = emmc_files::Shown<emmc_files::SmdFiles>(); f && f->Wp8Mode) seen += " WP8";
        if (auto* f = emmc_files::Shown<emmc_files::SmdModemFiles>())
            seen += " type " + std::to_string(f->MergeType) + ", " + f->ModemLabel;
        shown.push_back(seen);
        return IDCANCEL;
    });
}

template <class Desktop>
class TvwDesktopTest : public tvtest::WithDesktop<TvwControlTest, Desktop> {};

}  // namespace tvwtest
