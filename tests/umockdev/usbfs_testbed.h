// A umockdev testbed with emulated USB devices: sysfs entries that libusb
// enumerates and device nodes whose usbdevfs ioctls (URB submit, reap and
// discard, claim, clear halt, ...) are answered here. Standard requests are
// answered from the device's descriptors; class and vendor requests and bulk
// transfers go to a platform::usb::Device that plays the unit.
//
// The process must run under umockdev-wrapper (LD_PRELOAD), and the testbed
// must exist before libusb looks at the bus.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/usb.h"

namespace tvtest {

struct EmulatedUsbDevice {
    uint8_t bus = 1;
    std::vector<uint8_t> ports{2};  // from the root hub: {1, 4} is "1-1.4"
    uint8_t address = 2;
    uint16_t vendorId = 0x04B4;
    uint16_t productId = 0x0015;
    std::string product;            // product string; empty: the device has none
    uint16_t bulkPacketSize = 512;  // of the endpoints 0x02, 0x04, 0x86, 0x88
    bool withNode = true;           // false: listed in sysfs, but its node is missing
    // Plays the unit behind the chip (not owned; outlives the testbed).
    platform::usb::Device* unit = nullptr;
};

class UsbfsTestbed {
public:
    UsbfsTestbed();
    ~UsbfsTestbed();
    UsbfsTestbed(const UsbfsTestbed&) = delete;
    UsbfsTestbed& operator=(const UsbfsTestbed&) = delete;

    // False (with the reason in Error()) when umockdev is not active.
    bool Ready() const;
    const std::string& Error() const;

    // Adds the device (and the hubs above it) with its node
    // /dev/bus/usb/BBB/DDD. Returns its index for the calls below.
    size_t Add(const EmulatedUsbDevice& device);

    // Behaviour switches of one device node.
    void SetClaimBusy(size_t device, bool busy);  // claiming interface 0 says EBUSY
    void SetGone(size_t device, bool gone);       // every URB is refused with ENODEV

    // The usbdevfs requests the node received, by name ("SUBMITURB", ...), in order.
    std::vector<std::string> Requests(size_t device) const;
    // Endpoints given to CLEAR_HALT, in order.
    std::vector<uint8_t> ClearedHalts(size_t device) const;
    // Interface claims minus releases now.
    int Claims(size_t device) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tvtest
