// USB access of the controls: the units of a model found by vendor and product
// id, opened by their place on the bus, with control and bulk transfers.
//
// Three backends sit behind it: libusb (real units), a simulated unit in the
// same process (tests install it with SetBackend) and a client of a
// simulated-unit process on a UNIX socket (the socket named by the
// environment variable TARVEL_USB_SIM_SOCKET).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace platform::usb {

enum class Status {
    Ok,
    Timeout,      // the transfer did not end within its time-out
    Stall,        // the endpoint answered with a stall (pipe halted)
    NoDevice,     // the unit is gone
    Busy,         // the interface is claimed by someone else
    NoAccess,     // no permission to open the device node
    Overflow,     // the unit sent more than asked for
    Io,           // any other transfer or system error
    NotFound,     // no unit at that place, or no such endpoint
};

// "time-out", "stall", ... for log lines.
const char* StatusText(Status status);

// Where a unit sits: its bus and the port numbers from the root hub. This
// stays the same while the unit stays plugged in, unlike its address.
struct UnitLocation {
    uint8_t bus = 0;
    std::vector<uint8_t> ports;
    uint8_t address = 0;  // device address on the bus (changes on re-plug)

    // "1-2.3": bus, then the ports joined by dots.
    std::string PortPath() const;
    // "/dev/bus/usb/001/004".
    std::string NodePath() const;
    bool SamePlace(const UnitLocation& other) const { return bus == other.bus && ports == other.ports; }
};

// Order of units in a list: by bus, then by port numbers from the root hub
// ("1-1.4" before "1-2", "1-9" before "1-10").
bool PlacedBefore(const UnitLocation& a, const UnitLocation& b);

struct UnitInfo {
    UnitLocation location;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string friendlyName;  // the product string, else "USB device <vid>:<pid>"
};

struct TransferResult {
    Status status = Status::Io;
    size_t transferred = 0;  // bytes moved, also when the status is not Ok
    bool ok() const { return status == Status::Ok; }
};

// One open unit, interface 0 claimed. Calls from one thread at a time.
class Device {
public:
    virtual ~Device() = default;

    // Control transfer; bit 7 of requestType gives the direction: an OUT
    // transfer sends `data`, an IN transfer fills at most data.size() bytes.
    virtual TransferResult Control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                   std::span<uint8_t> data, unsigned timeoutMs) = 0;
    // Bulk transfer on `endpoint` (bit 7: IN). OUT sends all of `data` or
    // fails; IN reads at most data.size() bytes, and a short packet ends it
    // with Ok and fewer bytes (a short transfer, not an error).
    virtual TransferResult Bulk(uint8_t endpoint, std::span<uint8_t> data, unsigned timeoutMs) = 0;
    // wMaxPacketSize of an endpoint of interface 0; 0 when it has none.
    virtual uint16_t MaxPacketSize(uint8_t endpoint) = 0;
    // Clears a halted endpoint (the pipe reset).
    virtual Status ClearHalt(uint8_t endpoint) = 0;
    // Version of the unit driver; 0 here, where no driver is installed.
    virtual uint32_t DriverVersion() const { return 0; }

    virtual const UnitInfo& Info() const = 0;
};

class Backend {
public:
    virtual ~Backend() = default;

    // The present units with these ids, sorted by bus and port path. A unit
    // the process may not open is listed too (Open then says NoAccess).
    virtual std::vector<UnitInfo> Enumerate(uint16_t vendorId, uint16_t productId) = 0;
    // Opens the unit at `where` (same bus and ports) and claims interface 0.
    // Null with the reason in *status when it cannot.
    virtual std::unique_ptr<Device> Open(const UnitLocation& where, Status* status) = 0;
    // While on, arrival and removal of units are reported to
    // platform::NotifyUsbEvent. The libusb backend leaves this to the
    // device-notification service's own hotplug watch.
    virtual void Watch(bool on) {}
    // True when Watch reports this backend's units itself, so that the
    // device-notification service needs no system hotplug watch beside it.
    virtual bool HasOwnWatch() const { return false; }
    // What sets this backend's units apart from units at the same places
    // behind another backend, in names that stand for one unit (the slot
    // locks): empty for the machine's own USB, where a place is one unit.
    virtual std::string PlaceDomain() const { return {}; }

    virtual const char* Name() const = 0;
};

// Name of the environment variable that points the process at a simulated-unit
// process.
inline constexpr const char* kSimSocketVariable = "TARVEL_USB_SIM_SOCKET";

// The backend of the process: the one installed with SetBackend, else the
// socket client when TARVEL_USB_SIM_SOCKET is set, else libusb.
std::shared_ptr<Backend> CurrentBackend();
// Installs a backend for the whole process; null goes back to the default.
void SetBackend(std::shared_ptr<Backend> backend);

std::shared_ptr<Backend> MakeLibusbBackend();
std::shared_ptr<Backend> MakeSocketBackend(const std::string& socketPath);

}  // namespace platform::usb
