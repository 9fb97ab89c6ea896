// The USB socket client against the simulated-unit server (tvusb_sim) in a
// process of its own: searches, transfers, device events, a server that stops.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "platform/devnotify.h"
#include "platform/usb.h"
#include "platform/usb_wire.h"
#include "tests/support/device_change_window.h"
#include "tests/support/sim_unit.h"
#include "tests/support/test_env.h"
#include "tests/usb_sim/usb_sim.h"

namespace {

using namespace std::chrono_literals;
using platform::usb::Device;
using platform::usb::Status;
using Bytes = std::vector<uint8_t>;
namespace wire = platform::usb::wire;

// Runs the socket client against a simulator started as a separate process, with one Unix socket
// path as the only link between them. Each server test starts its simulator with StartServer and
// makes a backend on the same path; those that transfer data then open a unit by the location a
// search returned. ReadEeprom and Exchange carry the EEPROM and command-frame traffic over an open
// Device. The remaining tests stop or kill the server, write raw messages to the socket, or unplug
// units through the simulator's own command channel and watch the window messages that result.
constexpr uint16_t kVid = usbsim::kDefaultVendorId;
constexpr uint16_t kPidW = 0x0015;

class UsbServerTest : public tvtest::IsolatedTest {
protected:
    // Initialised from the base class's env, which is constructed before this member. Server and
    // client must both use this one path.
    std::string socketPath = env.Path("units.sock");

    std::unique_ptr<tvtest::SimUnit> StartServer(std::vector<std::string> args) {
        // The socket option goes in front, so a test passes only the options that matter to it.
        args.insert(args.begin(), {"--socket", socketPath});
        auto sim = std::make_unique<tvtest::SimUnit>(TARVEL_BIN_DIR "/tvusb_sim", args, tvtest::SimUnit::ExactArgs{});
        // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. Callers
        // therefore check started() themselves before going on.
        EXPECT_EQ(sim->listening(), socketPath);
        return sim;
    }
};

// Keeps the order of the search result, so comparing with a literal list checks the order of the
// units as well as their places.
std::vector<std::string> Places(const std::vector<platform::usb::UnitInfo>& units) {
    std::vector<std::string> places;
    for (const auto& u : units) places.push_back(u.location.PortPath());
    return places;
}

// Reads `length` EEPROM bytes from address 0 as the unit hands them out: read
// mode on, the preamble of two packets, the data, read mode off.
Bytes ReadEeprom(Device& device, size_t length) {
    // An empty buffer gives the two mode requests no data stage. Any failing step returns an empty
    // result, which a comparison with the expected EEPROM then reports.
    Bytes none;
    if (!device.Control(0x20, 0xB5, 0x4003, 0, none, 1000).ok()) return {};
    const size_t packet = device.MaxPacketSize(usbsim::kEepromIn);
    // The preamble is read and thrown away; with 512-byte packets it is 1024 bytes. Left unread,
    // it would shift the data that follows.
    Bytes preamble(2 * packet);
    if (device.Bulk(usbsim::kEepromIn, preamble, 2000).transferred != preamble.size()) return {};
    Bytes data(length);
    size_t got = 0;
    // One transfer may deliver less than asked, so each pass continues behind the bytes already
    // received. A successful transfer of zero bytes has to end the loop too, or it would never
    // finish.
    while (got < length) {
        auto r = device.Bulk(usbsim::kEepromIn, std::span(data).subspan(got), 2000);
        if (!r.ok() || r.transferred == 0) return {};
        got += r.transferred;
    }
    if (!device.Control(0x20, 0xB5, 0, 0, none, 1000).ok()) return {};
    return data;
}

// A command frame of P words: fill, code, parameter and count, sum.
Bytes Frame(uint16_t p, uint32_t code, uint32_t parameter, uint32_t count) {
    // Here p counts 32-bit words, although callers pass the packet size in bytes: p = 512 gives a
    // frame of 2048 bytes with the code at word 256, the parameter at 257 and the count at 259.
    // Word 258 keeps the fill. p must be at least 9, or the sum would overwrite the count.
    std::vector<uint32_t> words(p, usbsim::kFill);
    words[p / 2] = code;
    words[p / 2 + 1] = parameter;
    words[p / 2 + 3] = count;
    // Adds every word but the last, the fill included, and stores the result there. The uint32_t
    // start value keeps the addition modulo 2^32.
    words[p - 1] = std::accumulate(words.begin(), words.end() - 1, uint32_t(0));
    Bytes bytes(4 * size_t(p));
    std::memcpy(bytes.data(), words.data(), bytes.size());  // little-endian host
    return bytes;
}

// Sends a frame and reads its reply; the reply's state word.
int Exchange(Device& device, uint16_t p, uint32_t code, uint32_t parameter, uint32_t count) {
    // The reply is as long as the frame. A short transfer in either direction gives -1, which no
    // state word can equal, since two bytes yield 0 to 65535.
    Bytes frame = Frame(p, code, parameter, count);
    if (device.Bulk(usbsim::kFrameOut, frame, 3000).transferred != frame.size()) return -1;
    Bytes reply(frame.size());
    if (device.Bulk(usbsim::kReplyIn, reply, 3000).transferred != reply.size()) return -1;
    // Low byte first: 0x34 in byte 6 and 0x12 in byte 7 give 0x1234.
    return reply[6] | reply[7] << 8;
}

TEST_F(UsbServerTest, EnumeratesTheUnitsOfAModelByPlace) {
    // Unit indexes start at 0, so "1=z" changes the second unit, the one at place 1-2.
    auto sim = StartServer({"--units", "3", "--model", "1=z"});
    ASSERT_TRUE(sim->started());
    auto backend = platform::usb::MakeSocketBackend(socketPath);
    struct Case {
        uint16_t pid;
        std::vector<std::string> places;
    };
    // The other two units keep places 1-1 and 1-3: a search filters by product ID and does not
    // renumber. The last ID belongs to no unit and must give an empty list.
    for (const Case& c : {Case{kPidW, {"1-1", "1-3"}}, Case{usbsim::DefaultProductId(usbsim::Model::Z), {"1-2"}},
                          Case{0x0099, {}}}) {
        SCOPED_TRACE(c.pid);
        auto units = backend->Enumerate(kVid, c.pid);
        EXPECT_EQ(Places(units), c.places);
        for (const auto& u : units) {
            EXPECT_EQ(u.vendorId, kVid);
            EXPECT_EQ(u.productId, c.pid);
            EXPECT_FALSE(u.friendlyName.empty());
        }
    }
}

TEST_F(UsbServerTest, TwoUnitsServeEepromChipAndBlocksFromTwoThreads) {
    // Unit 0 gets digit 4 while unit 1 keeps 1, so the two EEPROM images differ and a crossed
    // reply shows up.
    auto sim = StartServer({"--units", "2", "--digit", "0=4"});
    ASSERT_TRUE(sim->started());
    auto backend = platform::usb::MakeSocketBackend(socketPath);
    auto units = backend->Enumerate(kVid, kPidW);
    ASSERT_EQ(Places(units), (std::vector<std::string>{"1-1", "1-2"}));

    // Each thread drives its own unit; the replies must not cross.
    auto drive = [&](const platform::usb::UnitLocation& where, char digit, uint8_t seed) {
        Status status = Status::Io;
        auto device = backend->Open(where, &status);
        // A failed ASSERT leaves only this lambda, so the join below is still reached.
        ASSERT_TRUE(device) << platform::usb::StatusText(status);
        EXPECT_TRUE(device->Info().location.SamePlace(where));

        EXPECT_EQ(ReadEeprom(*device, usbsim::kEepromBytes), usbsim::DefaultEeprom(kVid, kPidW, digit));

        // Chip load: CPU held, 4 KB of RAM written and read back, CPU released.
        Bytes image(4096);
        // The seed makes the images of the two units differ: byte 1 is 0x1E with seed 0x11 and
        // 0x67 with seed 0x5A.
        for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 13 + seed);
        Bytes hold = {1}, run = {0};
        EXPECT_TRUE(device->Control(0x40, 0xA0, usbsim::kCpuControl, 0, hold, 1000).ok());
        auto w = device->Control(0x40, 0xA0, 0, 0, image, 1000);
        EXPECT_EQ(w.transferred, image.size());
        Bytes back(image.size());
        auto r = device->Control(0xC0, 0xA0, 0, 0, back, 1000);
        EXPECT_EQ(r.transferred, back.size());
        EXPECT_EQ(back, image);
        EXPECT_TRUE(device->Control(0x40, 0xA0, usbsim::kCpuControl, 0, run, 1000).ok());

        // One 32 KB block loaded into the unit with its sum, then read back.
        const uint16_t p = device->MaxPacketSize(usbsim::kEepromIn);
        ASSERT_EQ(p, 512);
        // The block is followed by one whole packet that holds the sum in its first four bytes and
        // zeros in the rest.
        Bytes block(usbsim::kBlockBytes + p, 0);
        uint32_t sum = 0;
        // Mixing in i >> 7 keeps the pattern from repeating every 256 bytes: with seed 0x11, byte
        // 0 is 0x11 and byte 256 is 0x13. A misplaced packet is therefore noticed.
        for (size_t i = 0; i < usbsim::kBlockBytes; ++i) block[i] = uint8_t((i >> 7) ^ i ^ seed);
        for (size_t i = 0; i < usbsim::kBlockBytes; i += 4) {
            uint32_t word;
            std::memcpy(&word, block.data() + i, 4);
            sum += word;
        }
        std::memcpy(block.data() + usbsim::kBlockBytes, &sum, 4);
        // Only the arrival of a full reply is checked, not the state it reports. The block then
        // goes out on the same endpoint as the frame, so the frame must come first.
        EXPECT_NE(Exchange(*device, p, 0x6001, 0x30000000, 1), -1);
        auto sent = device->Bulk(usbsim::kFrameOut, block, 10000);
        EXPECT_EQ(sent.status, Status::Ok);
        EXPECT_EQ(sent.transferred, block.size());
        EXPECT_NE(Exchange(*device, p, 0x8001, 0x30000000, 1), -1);
        Bytes upload(usbsim::kBlockBytes);
        size_t got = 0;
        // Leaves the loop on failure instead of returning, so the size check below reports how
        // much arrived. The upload has no sum packet and is compared with the data part alone.
        while (got < upload.size()) {
            auto in = device->Bulk(usbsim::kReplyIn, std::span(upload).subspan(got), 10000);
            if (!in.ok() || in.transferred == 0) break;
            got += in.transferred;
        }
        EXPECT_EQ(got, upload.size());
        EXPECT_TRUE(std::equal(upload.begin(), upload.end(), block.begin()));

        EXPECT_EQ(device->ClearHalt(usbsim::kReplyIn), Status::Ok);
    };
    // The lambdas capture by reference, so the thread must be joined before units, backend and sim
    // go out of scope.
    std::thread other([&] { drive(units[1].location, '1', 0x5A); });
    drive(units[0].location, '4', 0x11);
    other.join();
}

// Stops the process and returns once all its threads stand still.
bool Freeze(pid_t pid) {
    int status = 0;
    // A stop signal takes effect some time after kill returns; waitpid with WUNTRACED waits for
    // it. This works only for a child of this process. WIFSTOPPED tells a stopped child from one
    // that has exited.
    return ::kill(pid, SIGSTOP) == 0 && ::waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status);
}

TEST_F(UsbServerTest, AServerThatStopsEndsTheCallBeforeItsTimeOut) {
    auto sim = StartServer({"--units", "1"});
    ASSERT_TRUE(sim->started());
    auto backend = wire::MakeSocketBackend(socketPath, wire::ClientTimes{50, 500});
    auto units = backend->Enumerate(kVid, kPidW);
    ASSERT_EQ(units.size(), 1u);
    auto device = backend->Open(units[0].location, nullptr);
    ASSERT_TRUE(device);

    // A server that hangs: the call ends at its time-out and the margin.
    ASSERT_TRUE(Freeze(sim->pid()));
    Bytes reply(2048);
    EXPECT_EQ(device->Bulk(usbsim::kReplyIn, reply, 30).status, Status::Timeout);
    EXPECT_EQ(device->MaxPacketSize(usbsim::kReplyIn), 0);  // that connection is done

    // A server that dies while a long call waits: the call ends at once.
    auto again = backend->Open(units[0].location, nullptr);
    EXPECT_EQ(again, nullptr);  // nobody answers while it hangs
    ::kill(sim->pid(), SIGCONT);
    // The connections given up above hold the unit until the server has
    // caught up with them.
    Status status = Status::Io;
    // Busy is retried every 2 ms for up to 10 s; any other status ends the loop at once and is
    // printed by the assertion below.
    for (auto until = std::chrono::steady_clock::now() + 10s; !again && std::chrono::steady_clock::now() < until;) {
        again = backend->Open(units[0].location, &status);
        if (!again && status != Status::Busy) break;
        if (!again) std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(again) << platform::usb::StatusText(status);
    ASSERT_TRUE(Freeze(sim->pid()));
    const auto start = std::chrono::steady_clock::now();
    // The 60 s time-out is far above the limits checked below, so an early end can only come from
    // the loss of the server.
    auto call = std::async(std::launch::async, [&] { return again->Bulk(usbsim::kReplyIn, reply, 60000); });
    // Still pending after 50 ms: the call is waiting when the kill comes and has not failed on its
    // own.
    EXPECT_EQ(call.wait_for(50ms), std::future_status::timeout);
    ::kill(sim->pid(), SIGKILL);
    ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(call.get().status, Status::NoDevice);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    sim->Stop();

    // Nobody there any more.
    EXPECT_TRUE(backend->Enumerate(kVid, kPidW).empty());
    // Preset to Ok so that NoDevice must have been written by Open.
    status = Status::Ok;
    EXPECT_EQ(backend->Open(units[0].location, &status), nullptr);
    EXPECT_EQ(status, Status::NoDevice);
}

TEST_F(UsbServerTest, TheServerDropsMalformedRequestsAndServesOthers) {
    auto sim = StartServer({"--units", "1"});
    ASSERT_TRUE(sim->started());
    // Puts the operation byte and a 32-bit number in front of the arguments, a head of five bytes.
    auto request = [](wire::Op op, const Bytes& args) {
        wire::Writer w;
        w.U8(uint8_t(op)).U32(1).Bytes(args);
        return w.body();
    };
    // The announced length and the bytes really carried are separate parameters, so a case can
    // make them disagree.
    auto bulk = [](uint8_t endpoint, uint32_t length, size_t bytes) {
        wire::Writer w;
        w.U8(endpoint).U32(100).U32(length).Bytes(Bytes(bytes, 0x55));
        return w.body();
    };
    struct Case {
        const char* name;
        Bytes body;
        int status;  // the reply's status byte; -1: the connection is closed
    };
    // Only the first request is well formed, with 4 bytes announced and 4 carried, so it gets an
    // answer with an error status. The others cost the client its connection. Endpoint 0x86 has
    // the IN bit set and 0x02 has not; the three bytes of the cut search cannot hold two 16-bit
    // IDs.
    const Case cases[] = {
        {"transfer before open", request(wire::Op::Bulk, bulk(0x02, 4, 4)), int(Status::NotFound)},
        {"unknown operation", request(wire::Op(0x7E), {}), -1},
        {"event from a client", request(wire::Op::Event, {}), -1},
        {"OUT bytes missing", request(wire::Op::Bulk, bulk(0x02, 8, 4)), -1},
        {"OUT bytes left over", request(wire::Op::Bulk, bulk(0x02, 4, 8)), -1},
        {"IN with bytes", request(wire::Op::Bulk, bulk(0x86, 4, 4)), -1},
        {"transfer above the limit", request(wire::Op::Bulk, bulk(0x86, uint32_t(wire::kMaxTransfer) + 1, 0)), -1},
        {"search cut short", request(wire::Op::Enumerate, {0xB4, 0x04, 0x15}), -1},
        {"head cut short", Bytes{uint8_t(wire::Op::Enumerate), 1}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Status status;
        // Every case needs a connection of its own, as the server closes most of them.
        const int fd = wire::ConnectUnix(socketPath, &status);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(wire::WriteMessage(fd, c.body, wire::DeadlineIn(2000)), Status::Ok);
        Bytes reply;
        const Status read = wire::ReadMessage(fd, reply, wire::DeadlineIn(5000));
        if (c.status < 0) {
            // The client side reports a connection closed by the server as NoDevice; a server that
            // merely stayed silent would not pass.
            EXPECT_EQ(read, Status::NoDevice);
        } else {
            ASSERT_EQ(read, Status::Ok);
            ASSERT_GE(reply.size(), 6u);
            EXPECT_EQ(reply[5], c.status);
        }
        ::close(fd);
    }
    // The server lives on.
    EXPECT_EQ(platform::usb::MakeSocketBackend(socketPath)->Enumerate(kVid, kPidW).size(), 1u);
}

constexpr GUID kClassW = MakeGuid("{5C3B2A19-7E6D-4F8A-9B0C-1D2E3F405162}");

TEST_F(UsbServerTest, RemovalAndArrivalReachARegisteredWindow) {
    auto sim = StartServer({"--units", "2"});
    ASSERT_TRUE(sim->started());
    auto backend = platform::usb::MakeSocketBackend(socketPath);
    auto before = backend->Enumerate(kVid, kPidW);
    ASSERT_EQ(before.size(), 2u);

    tvtest::DeviceChangeWindow window;
    ASSERT_TRUE(window.hwnd());
    // The class mapping and the backend are process-wide settings, so the end of the test puts
    // both back.
    platform::MapInterfaceClass(kClassW, {{kVid, kPidW}});
    platform::usb::SetBackend(backend);
    platform::HDEVNOTIFY handle = platform::RegisterDeviceNotification(window.hwnd(), kClassW);
    ASSERT_TRUE(handle);

    ASSERT_TRUE(sim->Send("remove 1"));
    ASSERT_TRUE(window.PumpUntil(1));
    // The refused command must not raise an event either: the count of exactly two messages below
    // would catch it.
    EXPECT_FALSE(sim->Send("remove 1"));  // not plugged in
    EXPECT_EQ(Places(backend->Enumerate(kVid, kPidW)), (std::vector<std::string>{"1-1"}));
    ASSERT_TRUE(sim->Send("plug 1"));
    // The count is cumulative: the removal was the first message, the arrival is the second.
    ASSERT_TRUE(window.PumpUntil(2));
    auto after = backend->Enumerate(kVid, kPidW);
    ASSERT_EQ(Places(after), (std::vector<std::string>{"1-1", "1-2"}));
    const auto seen = window.Seen();
    ASSERT_EQ(seen.size(), 2u);
    // The name carries the unit's address, not its port. The removal is matched with the address
    // from the search before it, the arrival with the one from the search after replugging.
    EXPECT_EQ(seen[0], std::make_pair(WPARAM(DBT_DEVICEREMOVECOMPLETE),
                                      "usb:1-" + std::to_string(before[1].location.address)));
    EXPECT_EQ(seen[1], std::make_pair(WPARAM(DBT_DEVICEARRIVAL), "usb:1-" + std::to_string(after[1].location.address)));

    EXPECT_TRUE(platform::UnregisterDeviceNotification(handle));
    platform::usb::SetBackend(nullptr);
    platform::MapInterfaceClass(kClassW, {});
}

}  // namespace
