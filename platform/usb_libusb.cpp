// Real units through libusb-1.0 (usbdevfs underneath): one libusb context per
// backend, shared with the devices it opened.
#include <libusb.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <map>
#include <mutex>

#include "platform/usb.h"

namespace platform::usb {
namespace {

// Only zero and negative libusb codes belong here. A positive byte count would fall to the default
// and come out as Io, so Control tests for r < 0 before it calls this.
Status StatusFromLibusb(int code) {
    switch (code) {
    case LIBUSB_SUCCESS: return Status::Ok;
    case LIBUSB_ERROR_TIMEOUT: return Status::Timeout;
    case LIBUSB_ERROR_PIPE: return Status::Stall;
    case LIBUSB_ERROR_NO_DEVICE: return Status::NoDevice;
    case LIBUSB_ERROR_BUSY: return Status::Busy;
    case LIBUSB_ERROR_ACCESS: return Status::NoAccess;
    case LIBUSB_ERROR_OVERFLOW: return Status::Overflow;
    case LIBUSB_ERROR_NOT_FOUND: return Status::NotFound;
    default: return Status::Io;
    }
}

// Owns the libusb context; devices keep it alive after the backend is gone.
class Context {
public:
    Context() {
        // After a failed init ctx_ must be null, because DeviceList and the destructor both test
        // for it. Enumerate then returns an empty list and Open answers NotFound.
        if (libusb_init(&ctx_) != LIBUSB_SUCCESS) ctx_ = nullptr;
    }
    ~Context() {
        if (ctx_) libusb_exit(ctx_);
    }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    libusb_context* get() const { return ctx_; }

private:
    libusb_context* ctx_ = nullptr;
};

// The device list of a context, freed (and its devices unreferenced) on scope exit.
class DeviceList {
public:
    explicit DeviceList(libusb_context* ctx) {
        // libusb reads a null context as its default one, which this code never sets up. Returning
        // here leaves list_ null and count_ 0, so begin() equals end().
        if (!ctx) return;
        ssize_t n = libusb_get_device_list(ctx, &list_);
        // A negative n is an error code; cast to size_t it would be a huge count.
        count_ = n > 0 ? size_t(n) : 0;
    }
    ~DeviceList() {
        // The 1 also drops the list's reference on each device. An open handle holds a reference
        // of its own, so a unit opened from the list outlives it.
        if (list_) libusb_free_device_list(list_, 1);
    }
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;
    libusb_device* const* begin() const { return list_; }
    libusb_device* const* end() const { return list_ + count_; }

private:
    libusb_device** list_ = nullptr;
    size_t count_ = 0;
};

UnitLocation LocationOf(libusb_device* dev) {
    UnitLocation where;
    where.bus = libusb_get_bus_number(dev);
    where.address = libusb_get_device_address(dev);
    uint8_t ports[8];  // USB 3 allows at most 7 levels
    int n = libusb_get_port_numbers(dev, ports, int(sizeof ports));
    // With no port numbers (a root hub) or an error code, ports stays empty and only the bus tells
    // the place.
    if (n > 0) where.ports.assign(ports, ports + n);
    return where;
}

std::string ProductText(libusb_device_handle* handle, uint8_t index) {
    // In a USB descriptor, string index 0 means that there is no such string.
    if (!handle || index == 0) return {};
    unsigned char text[256];
    int n = libusb_get_string_descriptor_ascii(handle, index, text, int(sizeof text));
    if (n <= 0) return {};
    // Built from the returned length. Every failure gives an empty string, which InfoOf replaces
    // with the fallback name.
    return std::string(reinterpret_cast<const char*>(text), size_t(n));
}

std::string FallbackName(uint16_t vendorId, uint16_t productId) {
    char name[32];
    // Ids 0x12AB and 0x0007 give "USB device 12ab:0007": 20 characters and the end mark, within
    // the 32 bytes.
    std::snprintf(name, sizeof name, "USB device %04x:%04x", unsigned(vendorId), unsigned(productId));
    return name;
}

// Fills the ids and the name; `handle` (may be null) reads the product string.
UnitInfo InfoOf(libusb_device* dev, const libusb_device_descriptor& desc, libusb_device_handle* handle) {
    UnitInfo info;
    info.location = LocationOf(dev);
    info.vendorId = desc.idVendor;
    info.productId = desc.idProduct;
    info.friendlyName = ProductText(handle, desc.iProduct);
    if (info.friendlyName.empty()) info.friendlyName = FallbackName(desc.idVendor, desc.idProduct);
    return info;
}

// Owns an open handle with interface 0 claimed, and a share of the context the handle belongs to.
// It has no lock of its own.
class LibusbDevice : public Device {
public:
    LibusbDevice(std::shared_ptr<Context> ctx, libusb_device_handle* handle, UnitInfo info,
                 std::map<uint8_t, uint16_t> packetSizes)
        : ctx_(std::move(ctx)), handle_(handle), info_(std::move(info)), packetSizes_(std::move(packetSizes)) {}

    ~LibusbDevice() override {
        // Release comes before close, since it needs the open handle. ctx_ is let go only after
        // this body has run, so libusb_exit cannot come before the close, even when this device
        // holds the last share.
        libusb_release_interface(handle_, 0);
        libusb_close(handle_);
    }

    TransferResult Control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                           std::span<uint8_t> data, unsigned timeoutMs) override {
        // The length field of a control transfer has 16 bits: 65536 bytes would be cast to a
        // length of 0.
        if (data.size() > UINT16_MAX) return {Status::Io, 0};
        // A time-out of 0 means no limit to libusb, here and in Bulk.
        int r = libusb_control_transfer(handle_, requestType, request, value, index, data.data(),
                                        uint16_t(data.size()), timeoutMs);
        if (r < 0) return {StatusFromLibusb(r), 0};
        // r is the number of bytes moved, which for an IN transfer can be less than data.size().
        return {Status::Ok, size_t(r)};
    }

    TransferResult Bulk(uint8_t endpoint, std::span<uint8_t> data, unsigned timeoutMs) override {
        if (data.size() > size_t(INT_MAX)) return {Status::Io, 0};
        int moved = 0;
        int r = libusb_bulk_transfer(handle_, endpoint, data.data(), int(data.size()), &moved, timeoutMs);
        // The count is kept on errors too, so a time-out after part of the data still reports that
        // part. An OUT of 512 bytes that ends without an error after 300 becomes {Io, 300}; an IN
        // that does the same stays {Ok, 300}.
        TransferResult result{StatusFromLibusb(r), size_t(std::max(moved, 0))};
        // An OUT transfer that ended early without an error still failed.
        if (result.ok() && !(endpoint & LIBUSB_ENDPOINT_IN) && result.transferred != data.size())
            result.status = Status::Io;
        return result;
    }

    uint16_t MaxPacketSize(uint8_t endpoint) override {
        // The key is the full endpoint address with its direction bit, so 0x01 and 0x81 are two
        // entries.
        auto it = packetSizes_.find(endpoint);
        return it == packetSizes_.end() ? 0 : it->second;
    }

    Status ClearHalt(uint8_t endpoint) override { return StatusFromLibusb(libusb_clear_halt(handle_, endpoint)); }

    const UnitInfo& Info() const override { return info_; }

private:
    std::shared_ptr<Context> ctx_;
    libusb_device_handle* handle_;
    UnitInfo info_;
    // Read once when the unit is opened and constant from then on; a later change of configuration
    // or alternate setting does not show here.
    const std::map<uint8_t, uint16_t> packetSizes_;  // endpoints of interface 0
};

// wMaxPacketSize of the endpoints of interface 0 (first alternate setting) of
// the active configuration.
std::map<uint8_t, uint16_t> PacketSizes(libusb_device* dev) {
    std::map<uint8_t, uint16_t> sizes;
    libusb_config_descriptor* config = nullptr;
    // Failure is not fatal to Open: the map stays empty and MaxPacketSize answers 0 for every
    // endpoint.
    if (libusb_get_active_config_descriptor(dev, &config) != LIBUSB_SUCCESS || !config) return sizes;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& itf = config->interface[i];
        // The interface is found by its number, not by its position in the array, as the two need
        // not agree.
        if (itf.num_altsetting < 1 || itf.altsetting[0].bInterfaceNumber != 0) continue;
        const libusb_interface_descriptor& alt = itf.altsetting[0];
        // The low 11 bits of wMaxPacketSize are the size; the bits above them count extra
        // transactions on high-speed periodic endpoints. A field of 0x1400 thus gives 0x400, 1024
        // bytes.
        for (int e = 0; e < alt.bNumEndpoints; ++e)
            sizes[alt.endpoint[e].bEndpointAddress] = uint16_t(alt.endpoint[e].wMaxPacketSize & 0x7FF);
    }
    // The map holds copies, so nothing in it points into the freed descriptor.
    libusb_free_config_descriptor(config);
    return sizes;
}

class LibusbBackend : public Backend {
public:
    LibusbBackend() : ctx_(std::make_shared<Context>()) {}

    std::vector<UnitInfo> Enumerate(uint16_t vendorId, uint16_t productId) override {
        std::vector<UnitInfo> units;
        // Held over the whole walk, because reading a product string opens the unit. Declared
        // before the list, it is also released after the list has been freed.
        std::lock_guard<std::mutex> listing(openMutex_);
        DeviceList list(ctx_->get());
        for (libusb_device* dev : list) {
            libusb_device_descriptor desc{};
            if (libusb_get_device_descriptor(dev, &desc) != LIBUSB_SUCCESS) continue;
            if (desc.idVendor != vendorId || desc.idProduct != productId) continue;
            // A unit we may not open is still listed, with the plain name.
            libusb_device_handle* handle = nullptr;
            // The unit is opened only to read its name, so one without a product string is not
            // opened at all. No interface is claimed for this.
            if (desc.iProduct != 0 && libusb_open(dev, &handle) != LIBUSB_SUCCESS) handle = nullptr;
            units.push_back(InfoOf(dev, desc, handle));
            if (handle) libusb_close(handle);
        }
        std::sort(units.begin(), units.end(),
                  [](const UnitInfo& a, const UnitInfo& b) { return PlacedBefore(a.location, b.location); });
        return units;
    }

    std::unique_ptr<Device> Open(const UnitLocation& where, Status* status) override {
        Status unused;
        // Lets every path below set the reason without testing status for null.
        Status& result = status ? *status : unused;
        // Stays in place when no unit matches, which includes a context that failed to start.
        result = Status::NotFound;
        std::lock_guard<std::mutex> opening(openMutex_);
        DeviceList list(ctx_->get());
        for (libusb_device* dev : list) {
            // The address is not compared, so a unit plugged in again at the same place is still
            // found. Info() then carries the address and ids read now, not those of an earlier
            // listing.
            if (!LocationOf(dev).SamePlace(where)) continue;
            libusb_device_descriptor desc{};
            if (libusb_get_device_descriptor(dev, &desc) != LIBUSB_SUCCESS) {
                result = Status::Io;
                return nullptr;
            }
            libusb_device_handle* handle = nullptr;
            int r = libusb_open(dev, &handle);
            if (r != LIBUSB_SUCCESS) {
                result = StatusFromLibusb(r);
                return nullptr;
            }
            // A kernel driver bound to the interface steps aside while it is claimed.
            libusb_set_auto_detach_kernel_driver(handle, 1);
            r = libusb_claim_interface(handle, 0);
            if (r != LIBUSB_SUCCESS) {
                // No LibusbDevice owns the handle yet, so it has to be closed by hand here.
                libusb_close(handle);
                result = StatusFromLibusb(r);
                return nullptr;
            }
            UnitInfo info = InfoOf(dev, desc, handle);
            result = Status::Ok;
            // From here the device owns the handle and closes it. PacketSizes runs while the list
            // still holds its reference on dev.
            return std::make_unique<LibusbDevice>(ctx_, handle, std::move(info), PacketSizes(dev));
        }
        return nullptr;
    }

    const char* Name() const override { return "libusb"; }

private:
    std::shared_ptr<Context> ctx_;
    // Listing and opening from two threads at once can fail an open with an
    // I/O error: one at a time.
    std::mutex openMutex_;
};

}  // namespace

// Each call makes a backend with a libusb context of its own.
std::shared_ptr<Backend> MakeLibusbBackend() { return std::make_shared<LibusbBackend>(); }

}  // namespace platform::usb
