// Simulated Tarvel-W units opened by a unit list as the control's search opens
// them, with a recording host window, for the unit EEPROM tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "control/buffer/base/messages.h"
#include "models/tarvel_w/tarvel_w_values.h"
#include "control/usb/usb_link.h"
#include "platform/usb.h"
#include "tests/support/recording_host.h"
#include "tests/support/test_env.h"
#include "tests/usb_sim/usb_sim.h"

namespace tvtest {

class EepromUnits {
public:
    explicit EepromUnits(const TempEnv& env) : folder_(env.moduleDir()) {
        platform::usb::SetBackend(bus.Backend());
        // Any 8 KB image does for the interface chip.
        WriteFile(folder_ + "/qlxmaster_tvw.bix", std::string(8192, '\x5A'));
        tvusb::UsbTimings timings;
        timings.sleep = [](uint32_t) {};
        // A unit that never answers is given up on at once.
        timings.commandTimeoutMs = 20;
        units = std::make_unique<tvusb::CUSBLibrary>(TarvelWValues(), host.hwnd(), folder_, timings);
    }
    ~EepromUnits() {
        units.reset();
        platform::usb::SetBackend(nullptr);
    }
    EepromUnits(const EepromUnits&) = delete;
    EepromUnits& operator=(const EepromUnits&) = delete;

    // A Tarvel-W unit on port `port` of bus 1.
    std::shared_ptr<usbsim::Unit> Add(char unitDigit = '0', uint8_t port = 1, std::string firmwareId = {},
                                      std::string hwrev = "HWREV 1.000") {
        usbsim::UnitConfig config;
        config.model = usbsim::Model::W;
        config.ports = {port};
        config.unitDigit = unitDigit;
        config.hwrev = std::move(hwrev);
        config.firmwareId = std::move(firmwareId);
        config.friendlyName = "Tarvel-W Programmer";
        return bus.Add(config);
    }

    // The search of the control: every unit, slots held elsewhere included.
    int Open() {
        const int n = units->FindUsbUnits(-1, 0);
        host.clear();
        return n;
    }

    // Host messages of one kind, formatted ("UM_MESSAGE_REQUEST 0 text").
    std::vector<std::string> Messages(UINT msg) const {
        std::vector<std::string> lines;
        for (const RecordedMessage& m : host.messages()) {
            if (m.msg == msg) lines.push_back(RecordingHost::Format(m));
        }
        return lines;
    }
    std::vector<std::string> Requests() const { return Messages(UM_MESSAGE_REQUEST); }
    // The requests without the log lines.
    std::vector<std::string> Reports() const {
        std::vector<std::string> lines = Requests();
        std::erase_if(lines, [](const std::string& l) { return l.rfind("UM_MESSAGE_REQUEST 4 ", 0) == 0; });
        return lines;
    }

    const std::string& folder() const { return folder_; }

    usbsim::Bus bus;
    RecordingHost host;
    std::unique_ptr<tvusb::CUSBLibrary> units;

private:
    std::string folder_;
};

// Codes of the valid frames a unit took, in order, polls left out.
inline std::vector<uint32_t> FrameCodes(const usbsim::Unit& unit) {
    std::vector<uint32_t> codes;
    for (const usbsim::FrameRecord& f : unit.Frames()) {
        if (f.valid && f.code != usbsim::kPollCode) codes.push_back(f.code);
    }
    return codes;
}

// `count` bytes of the EEPROM from `address` as a string.
inline std::string EepromBytes(const usbsim::Unit& unit, size_t address, size_t count) {
    const std::vector<uint8_t> image = unit.Eeprom();
    return std::string(image.begin() + static_cast<ptrdiff_t>(address),
                       image.begin() + static_cast<ptrdiff_t>(address + count));
}

}  // namespace tvtest
