// The libusb backend against emulated usbdevfs nodes (umockdev): what the
// kernel interface gives back must come out of the backend as the contract
// of platform/usb.h says.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <map>
#include <set>
#include <thread>

#include "platform/usb.h"
#include "tests/umockdev/usbfs_testbed.h"

// The time-outs the backend passes to libusb's bulk transfers, in order: the
// backend's call comes here first and goes on to libusb's own.
struct libusb_device_handle;
namespace {
// Guards the list below, which two transfer threads can append to at the same time.
std::mutex passedMutex;
// Shared by the whole test program and not emptied between tests, so a test that reads it has to
// clear it just before its own transfer.
std::vector<unsigned> passedTimeouts;
}  // namespace
extern "C" int libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                                    int length, int* moved, unsigned int timeout) {
    using Real = int (*)(libusb_device_handle*, unsigned char, unsigned char*, int, int*, unsigned int);
    // RTLD_NEXT looks for the symbol in the objects loaded after this one. An ordinary lookup
    // could find this wrapper again and recurse. The static is initialised once, even when two
    // threads arrive together.
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "libusb_bulk_transfer"));
    {
        // The lock ends with this block, before the real transfer starts. Held across the
        // transfer, it would make one device's wait hold up the other's and serialise the
        // two-thread test.
        std::lock_guard lock(passedMutex);
        passedTimeouts.push_back(timeout);
    }
    return real(handle, endpoint, data, length, moved, timeout);
}

namespace {

using platform::usb::Status;
using platform::usb::TransferResult;

// A unit with USB packet behaviour: bulk OUT is kept, bulk IN hands out queued
// packets (a packet shorter than the packet size ends a transfer), a halted
// endpoint stalls until it is cleared.
class PacketUnit : public platform::usb::Device {
public:
    // One control request as the unit got it. The bytes are a copy, because the caller's span is
    // not valid after the call.
    struct Request {
        uint8_t type, request;
        uint16_t value, index;
        std::vector<uint8_t> data;
    };

    explicit PacketUnit(size_t packetSize = 512) : packetSize_(packetSize) {}

    TransferResult Control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                           std::span<uint8_t> data, unsigned) override {
        std::lock_guard lock(mu_);
        // Logged before the buffer is filled below, so for an IN request the entry holds the
        // buffer as it arrived and not the answer.
        requests_.push_back({requestType, request, value, index, {data.begin(), data.end()}});
        // Bit 7 of the request type means device to host. The answer counts up from 0xC0, so a
        // five-byte read gives C0 C1 C2 C3 C4.
        if (requestType & 0x80)
            for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(0xC0 + i);
        return {Status::Ok, data.size()};
    }

    // Returns at once in each case: Timeout is only the answer given when there is nothing to hand
    // out or OUT is blocked, no time is spent here. The halt is checked first and covers both
    // directions; bit 7 of the endpoint then separates IN from OUT.
    TransferResult Bulk(uint8_t endpoint, std::span<uint8_t> data, unsigned) override {
        std::lock_guard lock(mu_);
        if (halted_.count(endpoint)) return {Status::Stall, 0};
        if (!(endpoint & 0x80)) {
            if (outBlocked_) return {Status::Timeout, 0};
            // Without a limit outLimit_ is SIZE_MAX and the whole span is taken. With a limit of
            // 1536, a 2048-byte transfer reports Ok with 1536 bytes.
            const size_t n = std::min(data.size(), outLimit_);
            received_[endpoint].insert(received_[endpoint].end(), data.begin(), data.begin() + long(n));
            return {Status::Ok, n};
        }
        size_t moved = 0;
        auto& packets = packets_[endpoint];
        // Joins packets until the buffer is full, a short packet comes or the queue runs dry. With
        // 512-byte packets, {512, 100} ends at 612 with Ok, while {512, 512} into 2048 bytes falls
        // out of the loop at 1024 and becomes a Timeout.
        while (moved < data.size() && !packets.empty()) {
            std::vector<uint8_t>& p = packets.front();
            // A packet larger than the room left is cut, and its tail is lost because the packet
            // is popped whole.
            size_t n = std::min(p.size(), data.size() - moved);
            std::copy_n(p.begin(), n, data.begin() + long(moved));
            moved += n;
            // Has to be worked out before pop_front, since p refers to the element that is about
            // to be destroyed. A zero-length packet counts as short and ends the transfer with Ok.
            const bool shortPacket = p.size() < packetSize_;
            packets.pop_front();
            if (shortPacket) return {Status::Ok, moved};
        }
        return {moved == data.size() ? Status::Ok : Status::Timeout, moved};
    }

    uint16_t MaxPacketSize(uint8_t) override { return uint16_t(packetSize_); }
    // Only the halt mark goes; packets already queued for the endpoint stay. Clearing an endpoint
    // that is not halted is Ok too.
    Status ClearHalt(uint8_t endpoint) override {
        std::lock_guard lock(mu_);
        halted_.erase(endpoint);
        return Status::Ok;
    }
    const platform::usb::UnitInfo& Info() const override { return info_; }

    void Queue(uint8_t endpoint, std::vector<uint8_t> packet) {
        std::lock_guard lock(mu_);
        packets_[endpoint].push_back(std::move(packet));
    }
    // Bulk OUT takes at most this many bytes of a transfer and ends it.
    void LimitOut(size_t bytes) {
        std::lock_guard lock(mu_);
        outLimit_ = bytes;
    }
    // Bulk OUT takes nothing while blocked (the unit NAKs).
    void BlockOut(bool on) {
        std::lock_guard lock(mu_);
        outBlocked_ = on;
    }
    void Halt(uint8_t endpoint) {
        std::lock_guard lock(mu_);
        halted_.insert(endpoint);
    }
    // Returns a copy made under the lock, so the caller can compare it while transfers go on. An
    // endpoint that got nothing gives an empty vector.
    std::vector<uint8_t> Received(uint8_t endpoint) {
        std::lock_guard lock(mu_);
        return received_[endpoint];
    }
    std::vector<Request> Requests() {
        std::lock_guard lock(mu_);
        return requests_;
    }

private:
    // Guards the log, the queues, the halts and the OUT settings. packetSize_ and info_ do not
    // change after construction, so their getters read them without it.
    std::mutex mu_;
    size_t packetSize_;
    std::vector<Request> requests_;
    std::map<uint8_t, std::vector<uint8_t>> received_;
    std::map<uint8_t, std::deque<std::vector<uint8_t>>> packets_;
    std::set<uint8_t> halted_;
    size_t outLimit_ = SIZE_MAX;
    bool outBlocked_ = false;
    platform::usb::UnitInfo info_;
};

// Test bytes that depend on their position. i * 7 alone repeats every 256 bytes, which would hide
// swapped 512-byte packets; i / 251 breaks that. With seed 3, byte 0 is 3 and byte 512 is 5.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = uint8_t(seed + i * 7 + i / 251);
    return bytes;
}

class LibusbBackendTest : public ::testing::Test {
protected:
    // A fatal failure here makes googletest skip the test body, so no test runs on a testbed that
    // did not start.
    void SetUp() override { ASSERT_TRUE(bed.Ready()) << bed.Error(); }

    // Adds one device on port 2 of bus 1 played by `unit` and opens it.
    std::unique_ptr<platform::usb::Device> OpenOne(PacketUnit& unit, uint16_t packetSize = 512) {
        tvtest::EmulatedUsbDevice dev;
        // A plain pointer to the test's own object. The tests declare the unit before the device
        // they open, so the device is closed first.
        dev.unit = &unit;
        // Has to agree with the packet size the PacketUnit was built with, because the unit judges
        // by its own value which packets are short.
        dev.bulkPacketSize = packetSize;
        bed.Add(dev);
        // EXPECT and not ASSERT: the fatal macros return without a value, which a function with a
        // result does not allow. Callers check the returned pointer instead.
        EXPECT_TRUE(bed.Ready()) << bed.Error();
        backend = platform::usb::MakeLibusbBackend();
        auto units = backend->Enumerate(0x04B4, 0x0015);
        EXPECT_EQ(units.size(), 1u);
        if (units.empty()) return nullptr;
        // Starts as an error, so an Open that succeeds without setting the status is noticed.
        Status status = Status::Io;
        auto device = backend->Open(units[0].location, &status);
        EXPECT_EQ(status, Status::Ok) << platform::usb::StatusText(status);
        return device;
    }

    // Declared before the backend, so it is destroyed after it and the emulated nodes outlast
    // their user.
    tvtest::UsbfsTestbed bed;
    std::shared_ptr<platform::usb::Backend> backend;
};

TEST_F(LibusbBackendTest, ListsTheUnitsOfTheIdsByBusAndPortPath) {
    struct Place {
        uint8_t bus;
        std::vector<uint8_t> ports;
        uint8_t address;
        uint16_t productId;
        std::string product;
        bool node;
    };
    // Added out of order; "1-10" after "1-9" only when ports compare as numbers.
    const Place places[] = {
        {2, {1}, 3, 0x0015, "", true},
        {1, {10}, 7, 0x0015, "Tarvel-W", true},
        {1, {9}, 6, 0x0015, "", true},
        {1, {1, 4}, 5, 0x0015, "", true},
        {1, {3}, 4, 0x0016, "", true},        // another product: not listed
        {1, {5}, 9, 0x0015, "Tarvel-W", false},  // no node: cannot be opened
    };
    PacketUnit unit;
    for (const Place& p : places) {
        tvtest::EmulatedUsbDevice dev;
        dev.bus = p.bus;
        dev.ports = p.ports;
        dev.address = p.address;
        dev.productId = p.productId;
        dev.product = p.product;
        // One unit can stand behind all the places because this test only lists devices and makes
        // no transfer.
        dev.unit = &unit;
        dev.withNode = p.node;
        bed.Add(dev);
    }
    ASSERT_TRUE(bed.Ready()) << bed.Error();

    auto units = platform::usb::MakeLibusbBackend()->Enumerate(0x04B4, 0x0015);
    struct Expected {
        std::string path;
        uint8_t address;
        std::string name;
    };
    // Order is by bus, then by port numbers: 1.4, 5, 9, 10. Compared as text, "1-10" would come
    // before "1-5". The unit without a node is still listed, but under the name made from its ids,
    // although it was given a product string; "1-10" has a node and shows its own name.
    const std::vector<Expected> expected = {
        {"1-1.4", 5, "USB device 04b4:0015"},
        {"1-5", 9, "USB device 04b4:0015"},
        {"1-9", 6, "USB device 04b4:0015"},
        {"1-10", 7, "Tarvel-W"},
        {"2-1", 3, "USB device 04b4:0015"},
    };
    // Fatal, because the loop below indexes units by the expected count.
    ASSERT_EQ(units.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].path);
        EXPECT_EQ(units[i].location.PortPath(), expected[i].path);
        EXPECT_EQ(units[i].location.address, expected[i].address);
        EXPECT_EQ(units[i].friendlyName, expected[i].name);
        EXPECT_EQ(units[i].vendorId, 0x04B4);
        EXPECT_EQ(units[i].productId, 0x0015);
    }
    // Bus 1 and address 9 are padded to three digits each. This is the unit without a node, so the
    // path has to come from the numbers alone.
    EXPECT_EQ(units[1].location.NodePath(), "/dev/bus/usb/001/009");
}

TEST_F(LibusbBackendTest, OpenSaysWhyItCannot) {
    PacketUnit unit;
    tvtest::EmulatedUsbDevice busy;
    busy.ports = {2};
    busy.address = 2;
    busy.unit = &unit;
    tvtest::EmulatedUsbDevice noNode = busy;
    noNode.ports = {3};
    noNode.address = 3;
    noNode.withNode = false;
    // Add's result identifies the device to the testbed's other calls; the first device added is 0
    // in the Claims check at the end.
    bed.SetClaimBusy(bed.Add(busy), true);
    bed.Add(noNode);
    ASSERT_TRUE(bed.Ready()) << bed.Error();
    auto backend = platform::usb::MakeLibusbBackend();

    struct Case {
        std::vector<uint8_t> ports;
        Status expected;
    } const cases[] = {
        {{2}, Status::Busy},      // interface 0 claimed by another driver or process
        {{3}, Status::NoDevice},  // the node went away
        {{4}, Status::NotFound},  // nothing at that place
    };
    for (const Case& c : cases) {
        // Only bus and ports are filled in and the address keeps its default, so the outcome has
        // to follow from the place.
        platform::usb::UnitLocation where;
        where.bus = 1;
        where.ports = c.ports;
        SCOPED_TRACE(where.PortPath());
        // Starts as Ok, which no case expects, so a failed Open that leaves the status alone is
        // caught.
        Status status = Status::Ok;
        EXPECT_EQ(backend->Open(where, &status), nullptr);
        EXPECT_EQ(status, c.expected) << platform::usb::StatusText(status);
    }
    // An Open that failed must not leave a claim behind.
    EXPECT_EQ(bed.Claims(0), 0);
}

TEST_F(LibusbBackendTest, OpenClaimsInterfaceZeroUntilTheDeviceIsClosed) {
    PacketUnit unit;
    auto device = OpenOne(unit);
    ASSERT_TRUE(device);
    EXPECT_EQ(bed.Claims(0), 1);
    EXPECT_EQ(device->Info().location.PortPath(), "1-2");
    EXPECT_EQ(device->DriverVersion(), 0u);
    // Destroying the device is the only close there is in these tests, so it has to release the
    // claim.
    device.reset();
    EXPECT_EQ(bed.Claims(0), 0);
}

TEST_F(LibusbBackendTest, ControlTransfersInBothDirections) {
    PacketUnit unit;
    auto device = OpenOne(unit);
    ASSERT_TRUE(device);
    uint8_t reset = 1;
    auto r = device->Control(0x40, 0xA0, 0xE600, 0, {&reset, 1}, 1000);
    EXPECT_EQ(r.status, Status::Ok);
    EXPECT_EQ(r.transferred, 1u);
    std::vector<uint8_t> in(5);
    r = device->Control(0xC0, 0xA1, 0x1234, 0x0007, in, 1000);
    EXPECT_EQ(r.status, Status::Ok);
    EXPECT_EQ(r.transferred, 5u);
    EXPECT_EQ(in, (std::vector<uint8_t>{0xC0, 0xC1, 0xC2, 0xC3, 0xC4}));
    // An empty span is a request without data bytes; its setup fields must still arrive.
    r = device->Control(0x21, 0xB5, 0x4003, 0x1F00, {}, 1000);
    EXPECT_EQ(r.status, Status::Ok);

    // The unit's own log shows that type, request, value and index passed through unswapped, which
    // the returned status could not show.
    auto seen = unit.Requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].type, 0x40);
    EXPECT_EQ(seen[0].value, 0xE600);
    EXPECT_EQ(seen[0].data, std::vector<uint8_t>{1});
    EXPECT_EQ(seen[1].type, 0xC0);
    EXPECT_EQ(seen[1].index, 0x0007);
    EXPECT_EQ(seen[2].type, 0x21);
    EXPECT_EQ(seen[2].request, 0xB5);
    EXPECT_EQ(seen[2].value, 0x4003);
    EXPECT_EQ(seen[2].index, 0x1F00);
}

TEST_F(LibusbBackendTest, BulkOutSendsEverythingAndInEndsAtAShortPacket) {
    PacketUnit unit;
    auto device = OpenOne(unit);
    ASSERT_TRUE(device);
    // One 32 KB block and its P extra bytes in one transfer.
    std::vector<uint8_t> block = Pattern(32768 + 512, 3);
    // 33280 bytes are 65 packets of 512. The unit appends whatever it gets, so the comparison
    // below also proves the order if the transfer reaches it in pieces.
    auto r = device->Bulk(0x02, block, 1000);
    EXPECT_EQ(r.status, Status::Ok);
    EXPECT_EQ(r.transferred, block.size());
    EXPECT_EQ(unit.Received(0x02), block);

    struct Case {
        std::vector<size_t> packets;  // sizes the unit sends
        size_t asked;
        Status status;
        size_t moved;
    } const cases[] = {
        {{512, 512, 512, 512}, 2048, Status::Ok, 2048},  // exactly what was asked
        {{512, 100}, 2048, Status::Ok, 612},             // short packet: a short transfer
        {{0}, 2048, Status::Ok, 0},                      // zero-length packet
        {{512, 512}, 2048, Status::Timeout, 1024},       // then silence: the bytes that came
        {{}, 512, Status::Timeout, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.packets));
        std::vector<uint8_t> expected;
        for (size_t i = 0; i < c.packets.size(); ++i) {
            // Each packet has its own seed, so packets delivered in the wrong order do not match.
            auto p = Pattern(c.packets[i], uint8_t(i + 1));
            expected.insert(expected.end(), p.begin(), p.end());
            unit.Queue(0x86, p);
        }
        std::vector<uint8_t> in(c.asked, 0xEE);
        // Kept short because the two cases that end in silence have to wait it out. Each case uses
        // up its own packets, which leaves the queue empty for the next.
        r = device->Bulk(0x86, in, 200);
        EXPECT_EQ(r.status, c.status) << platform::usb::StatusText(r.status);
        EXPECT_EQ(r.transferred, c.moved);
        // Cut to the reported count, while expected is cut to the count the case demands, so a
        // wrong count also fails the comparison.
        in.resize(r.transferred);
        expected.resize(c.moved);
        EXPECT_EQ(in, expected);
    }
}

// The time-out given is the one passed to libusb and the one it waits, by
// the wall clock, in both directions (at least that long); the bytes that
// came before it are kept.
TEST_F(LibusbBackendTest, BulkTimeOutsLastWhatWasAsked) {
    PacketUnit unit;
    auto device = OpenOne(unit);
    ASSERT_TRUE(device);
    // Makes the OUT case wait as well; unblocked, the unit would take the data at once.
    unit.BlockOut(true);
    struct Case {
        uint8_t endpoint;
        unsigned timeoutMs;
        size_t queued;  // bytes the unit has for an IN transfer
    } const cases[] = {{0x86, 150, 0}, {0x86, 150, 512}, {0x02, 150, 0}, {0x86, 400, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.endpoint) << std::dec << " " << c.timeoutMs << " ms");
        // 512 bytes are one full packet, not a short one, so the 2048-byte transfer stays open and
        // has to time out with those bytes in hand.
        if (c.queued) unit.Queue(c.endpoint, Pattern(c.queued, 1));
        std::vector<uint8_t> data(2048);
        {
            // Drops the calls of earlier cases and tests, so the list afterwards holds just this
            // transfer's.
            std::lock_guard lock(passedMutex);
            passedTimeouts.clear();
        }
        const auto start = std::chrono::steady_clock::now();
        const auto r = device->Bulk(c.endpoint, data, c.timeoutMs);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(r.status, Status::Timeout);
        EXPECT_EQ(r.transferred, c.queued);
        // The 20 ms of slack allow for timer rounding: 150 ms must last at least 130. There is no
        // upper bound, since a busy machine may take longer. The cast keeps the subtraction
        // signed.
        EXPECT_GE(took, long(c.timeoutMs) - 20);
        std::lock_guard lock(passedMutex);
        // Exactly one entry: the backend must make a single libusb call and hand the value on
        // unchanged. The 400 ms case rules out a fixed time-out.
        EXPECT_EQ(passedTimeouts, std::vector<unsigned>{c.timeoutMs});
    }
}

TEST_F(LibusbBackendTest, AnOutTransferThatEndsEarlyFailsWithTheBytesMoved) {
    PacketUnit unit;
    auto device = OpenOne(unit);
    ASSERT_TRUE(device);
    // Three of the four 512-byte packets get through. A short IN transfer is Ok, but a short OUT
    // transfer means data was not taken, so Io is expected along with the count.
    unit.LimitOut(1536);
    std::vector<uint8_t> frame = Pattern(2048, 5);
    auto r = device->Bulk(0x02, frame, 1000);
    EXPECT_EQ(r.status, Status::Io);
    EXPECT_EQ(r.transferred, 1536u);
}

TEST_F(LibusbBackendTest, StallUntilTheHaltIsCleared) {
    PacketUnit unit;
    auto device = OpenOne(unit);
    ASSERT_TRUE(device);
    unit.Halt(0x88);
    std::vector<uint8_t> in(1024);
    auto r = device->Bulk(0x88, in, 1000);
    EXPECT_EQ(r.status, Status::Stall);
    EXPECT_EQ(device->ClearHalt(0x88), Status::Ok);
    // Shows that the request reached the emulated device, and did so once and for the right
    // endpoint.
    EXPECT_EQ(bed.ClearedHalts(0), std::vector<uint8_t>{0x88});
    // A single packet above the unit's 512-byte size is not short; the read ends with Ok because
    // it fills the 1024-byte buffer.
    unit.Queue(0x88, Pattern(1024, 9));
    r = device->Bulk(0x88, in, 1000);
    EXPECT_EQ(r.status, Status::Ok);
    EXPECT_EQ(r.transferred, 1024u);
}

TEST_F(LibusbBackendTest, AUnitThatIsGoneSaysSo) {
    PacketUnit unit;
    auto device = OpenOne(unit);
    ASSERT_TRUE(device);
    // The device goes away while its handle is still open, so both kinds of transfer must report
    // it and not a general I/O error.
    bed.SetGone(0, true);
    std::vector<uint8_t> frame(2048);
    EXPECT_EQ(device->Bulk(0x02, frame, 1000).status, Status::NoDevice);
    EXPECT_EQ(device->Control(0x40, 0xA0, 0xE600, 0, {frame.data(), 1}, 1000).status, Status::NoDevice);
}

TEST_F(LibusbBackendTest, PacketSizesOfInterfaceZero) {
    PacketUnit unit(64);
    auto device = OpenOne(unit, 64);
    ASSERT_TRUE(device);
    for (uint8_t ep : {0x02, 0x04, 0x86, 0x88}) EXPECT_EQ(device->MaxPacketSize(ep), 64) << int(ep);
    // The unit's own MaxPacketSize ignores the endpoint and would answer 64 here, so the 0 has to
    // come from what the backend knows of the interface.
    EXPECT_EQ(device->MaxPacketSize(0x81), 0);  // no such endpoint
}

TEST_F(LibusbBackendTest, TwoUnitsDrivenFromTwoThreadsAtOnce) {
    // One backend, one caller per device: transfers never cross between them.
    PacketUnit units[2];
    for (uint8_t i = 0; i < 2; ++i) {
        tvtest::EmulatedUsbDevice dev;
        dev.ports = {uint8_t(2 + i)};
        dev.address = uint8_t(2 + i);
        dev.unit = &units[i];
        bed.Add(dev);
    }
    ASSERT_TRUE(bed.Ready()) << bed.Error();
    auto backend = platform::usb::MakeLibusbBackend();
    // The list is sorted by port, so found[0] is the unit on port 2 and found[1] the one on port
    // 3. The threads rely on this match with units[].
    auto found = backend->Enumerate(0x04B4, 0x0015);
    ASSERT_EQ(found.size(), 2u);

    constexpr int kRounds = 60;
    // Each thread touches only the element with its own index, so sent and failures need no lock;
    // they are read after both joins.
    std::vector<uint8_t> sent[2];
    int failures[2] = {0, 0};
    auto drive = [&](int i) {
        Status status = Status::Io;
        auto device = backend->Open(found[size_t(i)].location, &status);
        if (!device) {
            // A unit that cannot be opened counts as failing every round, so the check at the end
            // cannot pass without any transfers.
            failures[i] = kRounds;
            return;
        }
        for (int round = 0; round < kRounds; ++round) {
            // Lengths run from 700 to 1467 bytes. The seeds are 0 to 59 for one unit and 100 to
            // 159 for the other, so bytes that went to the wrong unit show up.
            auto out = Pattern(size_t(700 + round * 13), uint8_t(i * 100 + round));
            sent[i].insert(sent[i].end(), out.begin(), out.end());
            auto r = device->Bulk(0x02, out, 2000);
            failures[i] += !r.ok() || r.transferred != out.size();
            auto packet = Pattern(size_t(100 + round), uint8_t(i * 50 + round));
            // Queued before the read, which would otherwise wait for its time-out. At 100 to 159
            // bytes the packet is short and ends the 512-byte read at its own length.
            units[i].Queue(0x86, packet);
            std::vector<uint8_t> in(512);
            r = device->Bulk(0x86, in, 2000);
            in.resize(r.transferred);
            failures[i] += !r.ok() || in != packet;
        }
    };
    std::thread first(drive, 0), second(drive, 1);
    first.join();
    second.join();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(failures[i], 0) << "unit " << i;
        // Compares the whole stream of all rounds, which also catches lost, repeated or reordered
        // transfers that each reported success.
        EXPECT_EQ(units[i].Received(0x02), sent[i]) << "unit " << i;
    }
}

}  // namespace
