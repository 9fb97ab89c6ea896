// The firmware sets a simulated unit took, read back from its records.
#include "tests/usb_sim/usb_sim.h"

namespace usbsim {

// Walks the recorded frames in order and turns valid ones with five particular codes into steps.
// Only 0x6001 gets data, read back from the unit at the frame's parameter.
std::vector<FirmwareStep> FirmwareSteps(const Unit& unit) {
    std::vector<FirmwareStep> steps;
    for (const FrameRecord& f : unit.Frames()) {
        if (!f.valid) continue;
        switch (f.code) {
            case 0x7001:
            case 0xAA55AA55:
            case 0x31000000:
            case 0x30000000: steps.push_back({f.code, f.parameter, {}}); break;
            case 0x6001: {
                FirmwareStep step{f.code, f.parameter, std::vector<uint8_t>(size_t(f.count) * kBlockBytes)};
                // A failed read keeps the step, with empty data, so the order stays complete.
                if (!unit.ReadStored(f.parameter, step.data)) step.data.clear();
                steps.push_back(std::move(step));
                break;
            }
            default: break;
        }
    }
    return steps;
}

}  // namespace usbsim
