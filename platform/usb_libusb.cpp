#include "platform/usb.h"

namespace platform::usb {
namespace {

// Placeholder until the libusb backend lands.
class LibusbBackend : public Backend {
public:
    std::vector<UnitInfo> Enumerate(uint16_t, uint16_t) override { return {}; }
    std::unique_ptr<Device> Open(const UnitLocation&, Status* status) override {
        if (status) *status = Status::NotFound;
        return nullptr;
    }
    const char* Name() const override { return "libusb"; }
};

}  // namespace

std::shared_ptr<Backend> MakeLibusbBackend() { return std::make_shared<LibusbBackend>(); }

}  // namespace platform::usb
