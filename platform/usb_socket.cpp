#include "platform/usb.h"

namespace platform::usb {
namespace {

// Placeholder until the socket client lands.
class SocketBackend : public Backend {
public:
    std::vector<UnitInfo> Enumerate(uint16_t, uint16_t) override { return {}; }
    std::unique_ptr<Device> Open(const UnitLocation&, Status* status) override {
        if (status) *status = Status::NotFound;
        return nullptr;
    }
    const char* Name() const override { return "simulated units (socket)"; }
};

}  // namespace

std::shared_ptr<Backend> MakeSocketBackend(const std::string&) { return std::make_shared<SocketBackend>(); }

}  // namespace platform::usb
