/*
 * Answers the usbdevfs ioctls of emulated devices inside the test process. Add writes a device's
 * sysfs entry and starts a worker thread for its Node; the ioctl signal then lands in Node::Handle
 * on the testbed's thread. A submitted URB is copied and queued, the worker runs it against the
 * unit, and a later reap copies the result into the client's memory. Node::mu guards what the
 * threads share. Hubs go in before the device below them, the ioctl handler is attached before the
 * sysfs entry appears, and it is detached before the nodes are destroyed.
 */
#include "tests/umockdev/usbfs_testbed.h"

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace tvtest {

namespace {

using platform::usb::Status;

// The unit is asked in slices so that a discard (the caller's time-out) is
// seen while it has nothing to give.
constexpr unsigned kSliceMs = 20;
constexpr unsigned kControlMs = 1000;

// Gives a positive errno: ioctl replies use it as it is, URB results negate it, so a stall ends as
// -EPIPE in the URB's status. There is no default case, which lets a compiler warn about a new
// Status; a value outside the list ends as EPROTO.
int ErrnoOf(Status status) {
    switch (status) {
    case Status::Ok: return 0;
    case Status::Timeout: return ETIMEDOUT;
    case Status::Stall: return EPIPE;
    case Status::NoDevice: return ENODEV;
    case Status::Busy: return EBUSY;
    case Status::NoAccess: return EACCES;
    case Status::Overflow: return EOVERFLOW;
    case Status::NotFound: return ENOENT;
    case Status::Io: return EPROTO;
    }
    return EPROTO;
}

void Put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

// Device descriptor, then the configuration with interface 0 and its endpoints.
std::vector<uint8_t> Descriptors(uint16_t vendorId, uint16_t productId, bool hasProduct, bool hub,
                                 uint16_t bulkPacketSize) {
    std::vector<uint8_t> d{18, 1};
    Put16(d, 0x0200);
    d.insert(d.end(), {uint8_t(hub ? 9 : 0), 0, 0, 64});
    Put16(d, vendorId);
    Put16(d, productId);
    Put16(d, 0x0000);
    // The product string is announced under index 2, the index Standard answers; index 0 says that
    // there is no such string. The final 1 is the number of configurations.
    d.insert(d.end(), {0, uint8_t(hasProduct ? 2 : 0), 0, 1});

    const uint8_t endpoints[] = {0x02, 0x04, 0x86, 0x88};
    const uint8_t count = hub ? 0 : uint8_t(std::size(endpoints));
    d.insert(d.end(), {9, 2});
    // The total length covers the configuration, its interface and the endpoints: 9 + 9 + 7 * 4 =
    // 46 bytes, or 18 for a hub, which has no endpoints here. It must agree with the bytes
    // appended below, since a host reads the block by this length.
    Put16(d, uint16_t(9 + 9 + 7 * count));
    d.insert(d.end(), {1, 1, 0, 0x80, 50});
    d.insert(d.end(), {9, 4, 0, 0, count, uint8_t(hub ? 9 : 0xFF), 0, 0, 0});
    for (uint8_t i = 0; i < count; ++i) {
        d.insert(d.end(), {7, 5, endpoints[i], 2});
        Put16(d, bulkPacketSize);
        d.push_back(0);
    }
    return d;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    char two[3];
    for (uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        text += two;
    }
    return text;
}

std::string SysName(uint8_t bus, const std::vector<uint8_t>& ports) {
    platform::usb::UnitLocation where;
    where.bus = bus;
    where.ports = ports;
    return ports.empty() ? "usb" + std::to_string(bus) : where.PortPath();
}

// Log records these names for Requests(). A request outside the table is recorded as its hex
// number, so it still shows and keeps its place in the order.
std::string RequestName(unsigned long request) {
    static const std::map<unsigned long, const char*> names = {
        {USBDEVFS_CONTROL, "CONTROL"},
        {USBDEVFS_BULK, "BULK"},
        {USBDEVFS_RESETEP, "RESETEP"},
        {USBDEVFS_SETINTERFACE, "SETINTERFACE"},
        {USBDEVFS_SETCONFIGURATION, "SETCONFIGURATION"},
        {USBDEVFS_GETDRIVER, "GETDRIVER"},
        {USBDEVFS_SUBMITURB, "SUBMITURB"},
        {USBDEVFS_DISCARDURB, "DISCARDURB"},
        {USBDEVFS_REAPURB, "REAPURB"},
        {USBDEVFS_REAPURBNDELAY, "REAPURBNDELAY"},
        {USBDEVFS_CLAIMINTERFACE, "CLAIMINTERFACE"},
        {USBDEVFS_RELEASEINTERFACE, "RELEASEINTERFACE"},
        {USBDEVFS_CONNECTINFO, "CONNECTINFO"},
        {USBDEVFS_IOCTL, "IOCTL"},
        {USBDEVFS_RESET, "RESET"},
        {USBDEVFS_CLEAR_HALT, "CLEAR_HALT"},
        {USBDEVFS_GET_CAPABILITIES, "GET_CAPABILITIES"},
        {USBDEVFS_DISCONNECT_CLAIM, "DISCONNECT_CLAIM"},
        {USBDEVFS_GET_SPEED, "GET_SPEED"},
    };
    auto it = names.find(request);
    if (it != names.end()) return it->second;
    char text[32];
    std::snprintf(text, sizeof text, "0x%lx", request);
    return text;
}

// One submitted URB. The worker works on copies; the reap writes them back.
struct Urb {
    UMockdevIoctlData* data = nullptr;    // the client's usbdevfs_urb
    UMockdevIoctlData* buffer = nullptr;  // its buffer (null for length 0)
    uint8_t type = 0;
    uint8_t endpoint = 0;
    std::vector<uint8_t> bytes;           // the buffer's contents
    int status = 0;
    int actual = 0;
    // Set by Discard while the worker may be inside Run, so both sides touch it under the node's
    // mutex.
    bool discarded = false;

    ~Urb() {
        if (buffer) g_object_unref(buffer);
        if (data) g_object_unref(data);
    }
};

}  // namespace

// One emulated device node and its usbdevfs state.
struct Node {
    EmulatedUsbDevice device;
    std::string devnode;
    std::vector<uint8_t> descriptors;
    UMockdevIoctlBase* handler = nullptr;

    // Guards the three URB holders below, the flags, the lists and the claim count. It is not
    // recursive, so Log and Discarded must be called without holding it.
    mutable std::mutex mu;
    std::condition_variable wake;
    std::deque<std::shared_ptr<Urb>> queue;  // submitted, waiting for the worker
    // Non-null from the pop in Work until the move into done, which lets Discard tell a running
    // URB from a finished one.
    std::shared_ptr<Urb> current;            // the one the worker is on
    std::deque<std::shared_ptr<Urb>> done;   // ready to be reaped
    bool stop = false;
    std::thread worker;

    bool claimBusy = false;
    bool gone = false;
    int claims = 0;
    std::vector<std::string> requests;
    std::vector<uint8_t> halts;

    // The flag is set under the mutex so that the worker cannot miss it between testing its
    // condition and going to sleep. The join comes before the members are destroyed, because the
    // worker uses them. A running bulk URB ends after its present slice; URBs still queued are
    // dropped unrun.
    ~Node() {
        {
            std::lock_guard lock(mu);
            stop = true;
        }
        wake.notify_all();
        if (worker.joinable()) worker.join();
    }

    // Takes URBs one at a time in queue order. The mutex is open while Run talks to the unit, so
    // ioctls are still answered meanwhile; current may be read without it here because this thread
    // alone assigns it.
    void Work() {
        std::unique_lock lock(mu);
        for (;;) {
            wake.wait(lock, [&] { return stop || !queue.empty(); });
            if (stop) return;
            current = queue.front();
            queue.pop_front();
            lock.unlock();
            Run(*current);
            lock.lock();
            done.push_back(std::move(current));
        }
    }

    bool Discarded(const Urb& urb) {
        std::lock_guard lock(mu);
        return urb.discarded;
    }

    // Runs a bulk URB in slices, offering the unit the part of the buffer not moved yet. The loop
    // ends when the buffer is through, on a status other than Timeout (an Ok with fewer bytes is a
    // short transfer and ends it too), on a discard or on shutdown.
    void Run(Urb& urb) {
        if (urb.type == USBDEVFS_URB_TYPE_CONTROL) return RunControl(urb);
        if (urb.type != USBDEVFS_URB_TYPE_BULK || !device.unit) {
            urb.status = -EPIPE;
            return;
        }
        size_t moved = 0;
        Status status = Status::Ok;
        for (;;) {
            std::span<uint8_t> rest(urb.bytes.data() + moved, urb.bytes.size() - moved);
            auto r = device.unit->Bulk(urb.endpoint, rest, kSliceMs);
            moved += r.transferred;
            status = r.status;
            // A time-out here only ends the slice; the caller's time-out discards.
            if (status != Status::Timeout || moved == urb.bytes.size()) break;
            std::unique_lock lock(mu);
            // A unit that reports its time-out at once would make this loop spin, so a slice
            // without bytes is followed by a wait of up to 20 ms, which a discard or shutdown cuts
            // short. After progress the next slice starts right away.
            if (r.transferred == 0)
                wake.wait_for(lock, std::chrono::milliseconds(kSliceMs), [&] { return urb.discarded || stop; });
            if (urb.discarded || stop) break;
        }
        urb.actual = int(moved);
        urb.status = status == Status::Timeout ? -ENOENT : -ErrnoOf(status);
        // A discard wins even over a slice that just completed, while actual keeps what was moved:
        // 5120 bytes through and then a discard gives -ENOENT with 5120.
        if (Discarded(urb)) urb.status = -ENOENT;
    }

    // The buffer holds the 8-byte setup packet with the data behind it, so an IN answer is written
    // from byte 8 on.
    void RunControl(Urb& urb) {
        if (urb.bytes.size() < 8) {
            urb.status = -EINVAL;
            return;
        }
        const uint8_t* setup = urb.bytes.data();
        const uint8_t requestType = setup[0];
        const uint8_t request = setup[1];
        const uint16_t value = uint16_t(setup[2] | setup[3] << 8);
        const uint16_t index = uint16_t(setup[4] | setup[5] << 8);
        const uint16_t length = uint16_t(setup[6] | setup[7] << 8);
        // The smaller of the setup's length and the room in the buffer: a length of 64 in a
        // 26-byte buffer leaves 18 bytes of data.
        std::span<uint8_t> data(urb.bytes.data() + 8, std::min<size_t>(length, urb.bytes.size() - 8));
        if ((requestType & 0x60) == 0) {
            int n = Standard(requestType, request, value, index, data);
            urb.status = n < 0 ? -EPIPE : 0;
            urb.actual = std::max(n, 0);
            return;
        }
        if (!device.unit) {
            urb.status = -EPIPE;
            return;
        }
        auto r = device.unit->Control(requestType, request, value, index, data, kControlMs);
        urb.status = -ErrnoOf(r.status);
        urb.actual = int(r.transferred);
    }

    // Standard requests the chip answers itself; -1 stalls.
    int Standard(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, std::span<uint8_t> data) {
        // Cuts the answer to the room offered. A host can so read the first 9 bytes of the
        // configuration, find the total length 46 in them and then fetch the whole block.
        auto give = [&](const std::vector<uint8_t>& bytes) {
            size_t n = std::min(bytes.size(), data.size());
            std::copy_n(bytes.begin(), n, data.begin());
            return int(n);
        };
        if (requestType == 0x80 && request == 6) {  // GET_DESCRIPTOR
            const uint8_t type = uint8_t(value >> 8), which = uint8_t(value);
            if (type == 1) return give({descriptors.begin(), descriptors.begin() + 18});
            if (type == 2 && which == 0) return give({descriptors.begin() + 18, descriptors.end()});
            if (type == 3 && which == 0) return give({4, 3, 0x09, 0x04});
            if (type == 3 && which == 2 && !device.product.empty()) {
                // A string descriptor is UTF-16 behind a length and a type byte: "AB" becomes 06
                // 03 41 00 42 00. The length has one byte, so the product may have up to 126
                // characters.
                std::vector<uint8_t> text{uint8_t(2 + 2 * device.product.size()), 3};
                for (char c : device.product) Put16(text, uint8_t(c));
                return give(text);
            }
            return -1;
        }
        if (requestType == 0x80 && request == 8) return give({1});  // GET_CONFIGURATION
        if (requestType == 0x00 && request == 9) return 0;          // SET_CONFIGURATION
        if ((requestType & 0x7F) <= 2 && request == 0) return give({0, 0});  // GET_STATUS
        return -1;
    }

    void Log(unsigned long request) {
        std::lock_guard lock(mu);
        requests.push_back(RequestName(request));
    }

    // The "handle-ioctl" signal, on the testbed's thread.
    static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        return static_cast<Node*>(self)->Handle(client);
    }

    // Returning TRUE tells umockdev that the request was taken, so each such path must have
    // completed the client; the FALSE path must leave it uncompleted.
    gboolean Handle(UMockdevIoctlClient* client) {
        const unsigned long request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        Log(request);
        auto finish = [&](int err) {
            umockdev_ioctl_client_complete(client, err ? -1 : 0, err);
            return TRUE;
        };
        auto value32 = [&](uint32_t* out) {
            UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
            if (!d) return false;
            std::memcpy(out, d->data, sizeof *out);
            g_object_unref(d);
            return true;
        };

        switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
            if (!d) return finish(EFAULT);
            const uint32_t caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                  USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER |
                                  USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
            std::memcpy(d->data, &caps, sizeof caps);
            g_object_unref(d);
            return finish(0);
        }
        case USBDEVFS_DISCONNECT_CLAIM:
        case USBDEVFS_CLAIMINTERFACE: {
            // Both kinds of claim count alike, as no kernel driver has to be detached first. A
            // gone device is reported before a busy one, and a refused claim leaves the count as
            // it was.
            std::lock_guard lock(mu);
            if (gone) return finish(ENODEV);
            if (claimBusy) return finish(EBUSY);
            ++claims;
            return finish(0);
        }
        case USBDEVFS_RELEASEINTERFACE: {
            std::lock_guard lock(mu);
            --claims;
            return finish(0);
        }
        case USBDEVFS_GETDRIVER:
        case USBDEVFS_IOCTL:
            return finish(ENODATA);  // no kernel driver bound
        case USBDEVFS_SETCONFIGURATION:
        case USBDEVFS_SETINTERFACE:
        case USBDEVFS_RESETEP:
        case USBDEVFS_RESET:
            return finish(0);
        case USBDEVFS_CLEAR_HALT: {
            uint32_t endpoint = 0;
            if (!value32(&endpoint)) return finish(EFAULT);
            {
                std::lock_guard lock(mu);
                halts.push_back(uint8_t(endpoint));
            }
            // The endpoint is noted before the unit is asked, so it shows in ClearedHalts even
            // when the unit fails. The mutex is released by now, so the worker is not held up
            // while the unit answers.
            Status s = device.unit ? device.unit->ClearHalt(uint8_t(endpoint)) : Status::Ok;
            return finish(ErrnoOf(s));
        }
        case USBDEVFS_SUBMITURB: return Submit(client, arg);
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY: return Reap(client, arg);
        case USBDEVFS_DISCARDURB: return Discard(client, arg);
        default:
            return FALSE;  // umockdev answers ENOTTY
        }
    }

    // Queues a copy of the URB and completes the ioctl at once; the outcome comes with a later
    // Reap. A gone device refuses new URBs here, while those already queued run on.
    gboolean Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        {
            std::lock_guard lock(mu);
            if (gone) {
                umockdev_ioctl_client_complete(client, -1, ENODEV);
                return TRUE;
            }
        }
        auto urb = std::make_shared<Urb>();
        urb->data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
        if (!urb->data) {
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return TRUE;
        }
        auto* u = reinterpret_cast<usbdevfs_urb*>(urb->data->data);
        urb->type = u->type;
        urb->endpoint = u->endpoint;
        if (u->buffer_length > 0) {
            // Follows the pointer stored in the URB itself, hence the base urb->data and the
            // offset of its buffer field. A length of 0 skips this and leaves buffer null and
            // bytes empty.
            urb->buffer = umockdev_ioctl_data_resolve(urb->data, offsetof(usbdevfs_urb, buffer),
                                                      size_t(u->buffer_length), nullptr);
            if (!urb->buffer) {
                umockdev_ioctl_client_complete(client, -1, EFAULT);
                return TRUE;
            }
            // The worker uses this copy and leaves the umockdev objects to the testbed's thread.
            urb->bytes.assign(urb->buffer->data, urb->buffer->data + u->buffer_length);
        }
        {
            std::lock_guard lock(mu);
            queue.push_back(std::move(urb));
        }
        wake.notify_all();
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }

    gboolean Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        std::shared_ptr<Urb> urb;
        {
            std::lock_guard lock(mu);
            if (!done.empty()) {
                urb = done.front();
                done.pop_front();
            }
        }
        if (!urb) {
            umockdev_ioctl_client_complete(client, -1, EAGAIN);
            return TRUE;
        }
        auto* u = reinterpret_cast<usbdevfs_urb*>(urb->data->data);
        u->status = urb->status;
        // A control transfer's length counts its data, not the 8 setup bytes.
        u->actual_length = urb->actual;
        if (urb->buffer) {
            // Control transfers carry the direction in bit 7 of the first setup byte, bulk in bit
            // 7 of the endpoint. A buffer exists only for a length above 0, so bytes[0] is there.
            const bool in = urb->type == USBDEVFS_URB_TYPE_CONTROL ? (urb->bytes[0] & 0x80) : (urb->endpoint & 0x80);
            // The whole buffer is copied back; past the moved bytes it still has what the client
            // submitted.
            if (in) std::copy(urb->bytes.begin(), urb->bytes.end(), urb->buffer->data);
        }
        UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
        if (!slot) {
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return TRUE;
        }
        // The reaped URB is named by the address the client submitted it under, stored where the
        // ioctl's argument points.
        umockdev_ioctl_data_set_ptr(slot, 0, urb->data);
        g_object_unref(slot);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }

    // The argument is the URB's address itself, so it is read from arg without a resolve. A
    // discarded URB still has to be reaped.
    gboolean Discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        gulong address = 0;
        std::memcpy(&address, arg->data, sizeof address);
        int err = EINVAL;  // not in flight (done already): the caller reaps it
        {
            std::lock_guard lock(mu);
            auto it = std::find_if(queue.begin(), queue.end(),
                                   [&](const std::shared_ptr<Urb>& u) { return u->data->client_addr == address; });
            if (it != queue.end()) {
                (*it)->discarded = true;
                (*it)->status = -ENOENT;
                // Still waiting: it skips the worker and can be reaped at once with 0 bytes moved.
                // It is copied to done before the erase, which invalidates the iterator.
                done.push_back(*it);
                queue.erase(it);
                err = 0;
            } else if (current && current->data->client_addr == address) {
                // For a bulk URB, Run notices this mark after its present slice and sets the
                // status itself; the notify below ends its pause early.
                current->discarded = true;
                err = 0;
            }
        }
        wake.notify_all();
        umockdev_ioctl_client_complete(client, err ? -1 : 0, err);
        return TRUE;
    }
};

struct UsbfsTestbed::Impl {
    UMockdevTestbed* testbed = nullptr;
    std::string error;
    // Held by pointer because the worker thread and the ioctl signal keep the raw Node address,
    // which must not change as the vector grows.
    std::vector<std::unique_ptr<Node>> nodes;
    std::map<std::string, bool> added;  // sysfs names present
    // Hub addresses go up from here across the buses; a device's address must differ from those on
    // its bus and from the root hub's 1.
    uint8_t nextHubAddress = 100;

    // Adds a device without a node of its own (root hub or hub).
    void AddHub(uint8_t bus, const std::vector<uint8_t>& ports) {
        const std::string name = SysName(bus, ports);
        if (added.count(name)) return;
        // Parents first: for {1, 4} this adds usb1, then 1-1, then 1-1.4. The empty port list ends
        // the recursion, and names already present are skipped, so devices can share hubs.
        if (!ports.empty()) AddHub(bus, {ports.begin(), ports.end() - 1});
        const uint8_t address = ports.empty() ? 1 : nextHubAddress++;
        AddEntry(bus, ports, address, Descriptors(0x1D6B, 0x0002, false, true, 64), false);
    }

    std::string SysPath(uint8_t bus, const std::vector<uint8_t>& ports) {
        std::string path = "/devices/usb" + std::to_string(bus);
        for (size_t n = 1; n <= ports.size(); ++n) path += "/" + SysName(bus, {ports.begin(), ports.begin() + n});
        return path;
    }

    void AddEntry(uint8_t bus, const std::vector<uint8_t>& ports, uint8_t address,
                  const std::vector<uint8_t>& descriptors, bool withNode) {
        char node[32];
        std::snprintf(node, sizeof node, "bus/usb/%03u/%03u", unsigned(bus), unsigned(address));
        std::string text = "P: " + SysPath(bus, ports) + "\n";
        if (withNode) text += std::string("N: ") + node + "\n";
        text += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n";
        text += std::string("E: DEVNAME=/dev/") + node + "\n";
        // Cuts the zero-padded numbers out of "bus/usb/001/002": the bus starts at character 8,
        // the address at 12.
        text += "E: BUSNUM=" + std::string(node + 8, 3) + "\nE: DEVNUM=" + std::string(node + 12, 3) + "\n";
        // The first newline is a literal backslash and n, part of the attribute's value in
        // umockdev's format; the second ends the line.
        text += "A: busnum=" + std::to_string(bus) + "\\n\n";
        text += "A: devnum=" + std::to_string(address) + "\\n\n";
        text += "A: speed=480\\n\nA: bConfigurationValue=1\\n\n";
        text += "H: descriptors=" + Hex(descriptors) + "\n";
        GError* err = nullptr;
        if (!umockdev_testbed_add_from_string(testbed, text.c_str(), &err)) {
            error = err ? err->message : "cannot add " + SysName(bus, ports);
            if (err) g_error_free(err);
        }
        added[SysName(bus, ports)] = true;
    }
};

UsbfsTestbed::UsbfsTestbed() : impl_(std::make_unique<Impl>()) {
    const char* preload = std::getenv("LD_PRELOAD");
    if (!preload || !std::strstr(preload, "umockdev-preload")) {
        impl_->error = "not running under umockdev-wrapper";
        return;
    }
    impl_->testbed = umockdev_testbed_new();
}

UsbfsTestbed::~UsbfsTestbed() {
    for (auto& node : impl_->nodes) {
        // Detaching and dropping the handler come before nodes.clear(), since the handler's signal
        // carries a raw Node pointer. The error is ignored: a device added without a node was not
        // attached.
        if (impl_->testbed) umockdev_testbed_detach_ioctl(impl_->testbed, node->devnode.c_str(), nullptr);
        if (node->handler) g_object_unref(node->handler);
    }
    impl_->nodes.clear();
    if (impl_->testbed) g_object_unref(impl_->testbed);
}

bool UsbfsTestbed::Ready() const { return impl_->testbed && impl_->error.empty(); }
const std::string& UsbfsTestbed::Error() const { return impl_->error; }

// The node is stored and its worker started even when the testbed is not ready, so the returned
// index is valid for the other calls. ports must not be empty.
size_t UsbfsTestbed::Add(const EmulatedUsbDevice& device) {
    auto node = std::make_unique<Node>();
    node->device = device;
    char path[32];
    std::snprintf(path, sizeof path, "/dev/bus/usb/%03u/%03u", unsigned(device.bus), unsigned(device.address));
    node->devnode = path;
    node->descriptors = Descriptors(device.vendorId, device.productId, !device.product.empty(), false,
                                    device.bulkPacketSize);
    node->worker = std::thread([n = node.get()] { n->Work(); });
    if (Ready()) {
        // All but the last port is the hub path: {2} needs the root hub alone, {1, 4} also the hub
        // 1-1.
        impl_->AddHub(device.bus, {device.ports.begin(), device.ports.end() - 1});
        if (!device.withNode) {
            impl_->AddEntry(device.bus, device.ports, device.address, node->descriptors, false);
            impl_->nodes.push_back(std::move(node));
            return impl_->nodes.size() - 1;
        }
        node->handler = umockdev_ioctl_base_new();
        g_signal_connect(node->handler, "handle-ioctl", G_CALLBACK(&Node::OnIoctl), node.get());
        // The node answers before the device appears, so an opener never sees a plain file.
        GError* err = nullptr;
        if (!umockdev_testbed_attach_ioctl(impl_->testbed, path, node->handler, &err)) {
            impl_->error = err ? err->message : std::string("cannot attach to ") + path;
            if (err) g_error_free(err);
        }
        impl_->AddEntry(device.bus, device.ports, device.address, node->descriptors, true);
    }
    impl_->nodes.push_back(std::move(node));
    return impl_->nodes.size() - 1;
}

void UsbfsTestbed::SetClaimBusy(size_t device, bool busy) {
    Node& n = *impl_->nodes.at(device);
    std::lock_guard lock(n.mu);
    n.claimBusy = busy;
}

void UsbfsTestbed::SetGone(size_t device, bool gone) {
    Node& n = *impl_->nodes.at(device);
    std::lock_guard lock(n.mu);
    n.gone = gone;
}

// Returns a copy taken under the mutex, as the testbed's thread may be appending.
std::vector<std::string> UsbfsTestbed::Requests(size_t device) const {
    Node& n = *impl_->nodes.at(device);
    std::lock_guard lock(n.mu);
    return n.requests;
}

std::vector<uint8_t> UsbfsTestbed::ClearedHalts(size_t device) const {
    Node& n = *impl_->nodes.at(device);
    std::lock_guard lock(n.mu);
    return n.halts;
}

int UsbfsTestbed::Claims(size_t device) const {
    Node& n = *impl_->nodes.at(device);
    std::lock_guard lock(n.mu);
    return n.claims;
}

}  // namespace tvtest
