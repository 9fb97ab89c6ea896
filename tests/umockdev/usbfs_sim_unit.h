// A simulated unit behind an emulated usbdevfs node: the unit of the
// simulated bus answers what reaches the node of the testbed.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "platform/usb.h"
#include "tests/umockdev/usbfs_testbed.h"
#include "tests/usb_sim/usb_sim.h"

namespace tvtest {

struct UsbfsSimUnit {
    // Adds a unit with `config` to the bus and its node to the testbed; a
    // fatal failure when umockdev is not active or the unit does not open.
    void PlugSimUnit(const usbsim::UnitConfig& config) {
        ASSERT_TRUE(bed.Ready()) << bed.Error();
        unit = bus.Add(config);
        ASSERT_TRUE(unit);
        platform::usb::Status status = platform::usb::Status::Io;
        simDevice = bus.Backend()->Open(unit->Info().location, &status);
        ASSERT_TRUE(simDevice) << platform::usb::StatusText(status);
        EmulatedUsbDevice node;
        node.bus = unit->Info().location.bus;
        node.ports = unit->Info().location.ports;
        node.address = unit->Info().location.address;
        node.unit = simDevice.get();
        bed.Add(node);
        ASSERT_TRUE(bed.Ready()) << bed.Error();
    }

    UsbfsTestbed bed;
    usbsim::Bus bus;
    std::shared_ptr<usbsim::Unit> unit;
    std::unique_ptr<platform::usb::Device> simDevice;  // plays the unit behind the node
};

}  // namespace tvtest
