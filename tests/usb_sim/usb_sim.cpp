#include "tests/usb_sim/usb_sim.h"

namespace usbsim {

struct BusState {};
struct Unit::Impl {};

Unit::Unit(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Unit::~Unit() = default;

Bus::Bus() : state_(std::make_shared<BusState>()) {}
Bus::~Bus() = default;

}  // namespace usbsim
