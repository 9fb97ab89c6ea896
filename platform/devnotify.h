// Device notifications: arrival and removal of devices of a device-interface
// class, delivered to a window as WM_DEVICECHANGE (wParam DBT_DEVICEARRIVAL or
// DBT_DEVICEREMOVECOMPLETE, lParam a DEV_BROADCAST_DEVICEINTERFACE valid for
// the call) by SendMessage from the notification thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/message.h"

namespace platform {

using HDEVNOTIFY = void*;

// USB vendor/product pairs that stand for an interface class on this system
// (product 0 matches every product of the vendor).
struct UsbIdFilter {
    uint16_t vendor;
    uint16_t product;
};
void MapInterfaceClass(const GUID& interfaceClass, std::vector<UsbIdFilter> ids);

// Registers `hwnd` for the class. Returns null when notifications are not
// available. The owner releases the handle with UnregisterDeviceNotification.
HDEVNOTIFY RegisterDeviceNotification(HWND hwnd, const GUID& interfaceClass);
bool UnregisterDeviceNotification(HDEVNOTIFY handle);

// Delivers an event to every window registered for the class as the hotplug
// service would (tests use it; the libusb backend calls it).
void NotifyDeviceEvent(const GUID& interfaceClass, bool arrival, const std::string& devicePath);

// Queues a USB arrival or removal as the hotplug service reports it; the
// dispatcher thread delivers it to every class mapped to the ids.
void NotifyUsbEvent(uint16_t vendor, uint16_t product, bool arrival, const std::string& devicePath);

// The name of the thread that waits for USB hotplug events while
// registrations exist.
inline constexpr const char* kUsbHotplugThreadName = "tv-usb-hotplug";

// Number of live registrations (for tests of release on destruction).
int DeviceNotificationCount();

}  // namespace platform
