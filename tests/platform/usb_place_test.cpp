// Order of USB units in a list: bus first, then the port numbers from the
// root hub compared as numbers, a hub's own place before the units behind it.
#include <gtest/gtest.h>

#include "platform/usb.h"

namespace {

using platform::usb::UnitLocation;

UnitLocation At(uint8_t bus, std::vector<uint8_t> ports) {
    UnitLocation where;
    where.bus = bus;
    where.ports = std::move(ports);
    return where;
}

TEST(UsbPlaceTest, UnitsAreOrderedByBusThenPortPath) {
    // Each row: a place that comes strictly before the next one.
    const std::vector<UnitLocation> ordered = {
        At(1, {1}), At(1, {1, 2}), At(1, {1, 4}), At(1, {1, 4, 1}), At(1, {2}),
        At(1, {9}), At(1, {10}), At(2, {1}), At(10, {1}),
    };
    for (size_t i = 0; i < ordered.size(); ++i) {
        for (size_t j = 0; j < ordered.size(); ++j) {
            SCOPED_TRACE(ordered[i].PortPath() + " vs " + ordered[j].PortPath());
            EXPECT_EQ(platform::usb::PlacedBefore(ordered[i], ordered[j]), i < j);
        }
    }
}

TEST(UsbPlaceTest, TheAddressIsNoPartOfThePlace) {
    UnitLocation a = At(1, {3}), b = At(1, {3});
    a.address = 9;
    b.address = 4;
    EXPECT_FALSE(platform::usb::PlacedBefore(a, b));
    EXPECT_FALSE(platform::usb::PlacedBefore(b, a));
    EXPECT_TRUE(a.SamePlace(b));
    EXPECT_EQ(a.NodePath(), "/dev/bus/usb/001/009");
}

}  // namespace
