// The USB socket client against a scripted server on a UNIX socket: replies
// that do not fit their request are refused, a silent or vanished server ends
// a call with an error, events reach registered windows.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/devnotify.h"
#include "platform/usb.h"
#include "platform/usb_wire.h"
#include "tests/support/device_change_window.h"
#include "tests/support/test_env.h"

namespace {

using namespace std::chrono_literals;
using platform::usb::Status;
using platform::usb::UnitInfo;
using platform::usb::UnitLocation;
namespace wire = platform::usb::wire;
using Bytes = std::vector<uint8_t>;

// One message as Serve splits it up. The arguments stay raw bytes, so a script can either parse
// them with a Reader or compare them whole with what a Writer gives.
struct Request {
    wire::Op op;
    uint32_t seq;
    Bytes args;
};

// Answers each request of each connection with what the script writes; the
// script returns false to close that connection.
class FakeServer {
public:
    using Script = std::function<bool(int fd, const Request&)>;

    // The socket is listening before the thread starts, so a client may be made as soon as the
    // constructor returns. If listening fails, accept4 fails on the negative descriptor, the
    // thread ends and the destructor can still join it.
    FakeServer(const std::string& path, Script script) : script_(std::move(script)) {
        std::string error;
        listen_ = wire::ListenUnix(path, &error);
        EXPECT_GE(listen_, 0) << error;
        acceptor_ = std::thread([this] {
            for (;;) {
                const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                std::lock_guard lock(mu_);
                // A connection accepted while the destructor runs has missed its shutdown pass.
                // Serving it would hold up the join until the read deadline, so it is closed here
                // and the thread ends.
                if (stopping_) {
                    ::close(fd);
                    return;
                }
                conns_.push_back(fd);
                // Each connection has its own thread, so a script can run on several at once and
                // must lock what it shares.
                threads_.emplace_back([this, fd] { Serve(fd); });
            }
        });
    }
    // The order matters. Shutting the connections down wakes the Serve threads from their reads,
    // and shutting the listener down wakes accept4. The acceptor is joined before threads_ is
    // walked because it is the one that adds to it. Descriptors are closed last, when no thread
    // can still use a number that the system might hand out again.
    ~FakeServer() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
            for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
        }
        ::shutdown(listen_, SHUT_RDWR);
        acceptor_.join();
        for (auto& t : threads_) t.join();
        for (int fd : conns_) ::close(fd);
        ::close(listen_);
    }
    int connections() {
        std::lock_guard lock(mu_);
        return int(conns_.size());
    }

private:
    // Runs until the script returns false, a read fails or a message misses its deadline, which
    // starts afresh for each one. It only shuts the connection down; closing is left to the
    // destructor, which still holds the descriptor in conns_.
    void Serve(int fd) {
        Bytes body;
        while (wire::ReadMessage(fd, body, wire::DeadlineIn(5000)) == Status::Ok) {
            wire::Reader r(body);
            Request req;
            req.op = wire::Op(r.U8());
            req.seq = r.U32();
            // Whatever follows the operation and the sequence is copied, since the next
            // ReadMessage reuses the body.
            auto rest = r.Bytes(r.Left());
            req.args.assign(rest.begin(), rest.end());
            if (!script_(fd, req)) break;
        }
        ::shutdown(fd, SHUT_RDWR);
    }

    Script script_;
    int listen_ = -1;
    std::thread acceptor_;
    // Guards stopping_ and the two lists while the acceptor runs. The destructor walks the lists
    // without it after joining the acceptor, their only writer.
    std::mutex mu_;
    bool stopping_ = false;
    std::vector<int> conns_;
    std::vector<std::thread> threads_;
};

// The start of a reply: operation, sequence in four bytes, status in one. Results, if there are
// any, are joined on with Cat.
Bytes Head(wire::Op op, uint32_t seq, uint8_t status) {
    wire::Writer w;
    w.U8(uint8_t(op)).U32(seq).U8(status);
    return w.body();
}

void Send(int fd, const Bytes& body) { wire::WriteMessage(fd, body, wire::DeadlineIn(2000)); }
// Puts bytes on the socket without the length prefix that a message has, so a case can forge the
// prefix itself. MSG_NOSIGNAL keeps a client that has hung up from killing the test with SIGPIPE.
void SendRaw(int fd, const Bytes& bytes) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The default ids are the ones the tests enumerate and map. The address is 9 for every unit, which
// is where the 9 in the expected "usb:1-9" comes from.
UnitInfo Unit(uint8_t bus, std::vector<uint8_t> ports, uint16_t vid = 0x04B4, uint16_t pid = 0x0015) {
    UnitInfo u;
    u.location.bus = bus;
    u.location.ports = std::move(ports);
    u.location.address = 9;
    u.vendorId = vid;
    u.productId = pid;
    u.friendlyName = "unit";
    return u;
}

// Answers Open with the unit at the place asked for, Close with Ok.
bool AnswerOpenAndClose(int fd, const Request& req) {
    if (req.op == wire::Op::Open) {
        wire::Reader r(req.args);
        // The empty place is only a filler: the location asked for replaces it, because the client
        // turns a unit at another place into Io.
        UnitInfo u = Unit(0, {});
        u.location = r.Location();
        wire::Writer w;
        w.Unit(u);
        Send(fd, Cat(Head(req.op, req.seq, 0), w.body()));
        return true;
    }
    if (req.op == wire::Op::Close) {
        Send(fd, Head(req.op, req.seq, 0));
        // False makes Serve shut the connection down once the answer is out.
        return false;
    }
    // Other requests are read but get no answer, so the client has to end such a call by itself.
    return true;
}

class UsbSocketTest : public tvtest::IsolatedTest {
protected:
    // A test that loops starts a new server on this path each round, after the previous one is
    // gone. Backend and device are declared after the server, so they are destroyed while it still
    // serves.
    std::string path = env.Path("usb.sock");
    // A call the server answers ends with its answer: its times are far
    // above any wait of a loaded machine. Only a call the server leaves
    // unanswered ends by a short one: a transfer's margin or a call's time.
    wire::ClientTimes fast{60000, 60000};
    // Only one of the two times is short, so an Open that is answered late on a loaded machine
    // does not spoil a test about the transfer.
    wire::ClientTimes silentTransfer{50, 60000};
    wire::ClientTimes silentCall{60000, 200};
};

TEST_F(UsbSocketTest, RefusesRepliesThatDoNotFitTheTransfer) {
    // Each reply to a bulk IN of 8 bytes; the server's own script writes it.
    struct Case {
        const char* name;
        std::function<void(int fd, const Request&)> reply;
        Status status;
        size_t moved;
    };
    const Bytes four = {1, 2, 3, 4};
    // The count is given apart from the data so that the two can disagree: results(8, four) claims
    // four bytes that are not there, results(2, four) leaves two over. Nine bytes counted as nine
    // agree with each other but exceed the 8 asked for.
    auto results = [](uint32_t n, const Bytes& data) {
        wire::Writer w;
        w.U32(n).Bytes(data);
        return w.body();
    };
    // The two raw cases write the four length bytes themselves. The last one announces 20 bytes
    // and delivers two before the connection ends, which is a lost device and not a malformed
    // reply.
    const Case cases[] = {
        {"fitting short transfer", [&](int fd, const Request& q) { Send(fd, Cat(Head(q.op, q.seq, 0), results(4, four))); },
         Status::Ok, 4},
        {"time-out with no bytes", [&](int fd, const Request& q) { Send(fd, Cat(Head(q.op, q.seq, 1), results(0, {}))); },
         Status::Timeout, 0},
        {"status out of range", [&](int fd, const Request& q) { Send(fd, Cat(Head(q.op, q.seq, 42), results(4, four))); },
         Status::Io, 0},
        {"another request's sequence",
         [&](int fd, const Request& q) { Send(fd, Cat(Head(q.op, q.seq + 1, 0), results(4, four))); }, Status::Io, 0},
        {"another operation",
         [&](int fd, const Request& q) { Send(fd, Cat(Head(wire::Op::Control, q.seq, 0), results(4, four))); },
         Status::Io, 0},
        {"more bytes than asked for",
         [&](int fd, const Request& q) { Send(fd, Cat(Head(q.op, q.seq, 0), results(9, Bytes(9, 7)))); }, Status::Io, 0},
        {"count above the bytes", [&](int fd, const Request& q) { Send(fd, Cat(Head(q.op, q.seq, 0), results(8, four))); },
         Status::Io, 0},
        {"bytes left over", [&](int fd, const Request& q) { Send(fd, Cat(Head(q.op, q.seq, 0), results(2, four))); },
         Status::Io, 0},
        {"head cut short", [&](int fd, const Request& q) { Send(fd, Bytes{uint8_t(q.op), 1, 0}); }, Status::Io, 0},
        {"length above the limit", [&](int fd, const Request&) { SendRaw(fd, {0xFF, 0xFF, 0xFF, 0x7F, 0}); },
         Status::Io, 0},
        {"closed within the message", [&](int fd, const Request&) { SendRaw(fd, {20, 0, 0, 0, 4, 1}); },
         Status::NoDevice, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server(path, [&](int fd, const Request& q) {
            if (q.op == wire::Op::Bulk) {
                c.reply(fd, q);
                // Only the case that expects NoDevice hangs up. In the others the connection stays
                // open, so the error has to come from the client's check of the reply and not from
                // a lost server.
                return q.op == wire::Op::Bulk && c.status != Status::NoDevice;
            }
            return AnswerOpenAndClose(fd, q);
        });
        auto backend = wire::MakeSocketBackend(path, fast);
        // Starts as a failure, so the check below shows that Open wrote Ok.
        Status status = Status::Io;
        auto device = backend->Open(Unit(1, {2}).location, &status);
        ASSERT_TRUE(device);
        ASSERT_EQ(status, Status::Ok);
        // The filler shows which bytes the client wrote: after a transfer of 4, data[4] must still
        // be 0xEE.
        Bytes data(8, 0xEE);
        auto r = device->Bulk(0x86, data, 100);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.transferred, c.moved);
        if (c.status == Status::Ok) {
            EXPECT_EQ(Bytes(data.begin(), data.begin() + 4), four);
            EXPECT_EQ(data[4], 0xEE);
        } else if (c.status != Status::Timeout) {
            // The connection is dropped: later calls fail at once.
            EXPECT_NE(device->Bulk(0x86, data, 100).status, Status::Ok);
            // The script does not answer this request, so a client that still used the connection
            // would wait out its 60000 before giving up.
            EXPECT_EQ(device->MaxPacketSize(0x86), 0);
        }
    }
}

TEST_F(UsbSocketTest, OutTransfersSendTheBytesAndMustMoveThemAll) {
    std::mutex mu;
    Bytes seen;
    uint32_t answer = 0;
    FakeServer server(path, [&](int fd, const Request& q) {
        if (q.op != wire::Op::Bulk && q.op != wire::Op::Control) return AnswerOpenAndClose(fd, q);
        {
            std::lock_guard lock(mu);
            // Stored before the reply goes out, so once the client's call has returned, seen holds
            // that call's arguments.
            seen = q.args;
        }
        wire::Writer w;
        w.U32(answer);
        Send(fd, Cat(Head(q.op, q.seq, 0), w.body()));
        return true;
    });
    auto backend = wire::MakeSocketBackend(path, fast);
    auto device = backend->Open(Unit(1, {2}).location, nullptr);
    ASSERT_TRUE(device);

    Bytes data = {0x88, 0x1F, 0x3A, 1, '7', 0xFF};
    answer = 6;
    auto r = device->Bulk(0x04, data, 2000);
    EXPECT_EQ(r.status, Status::Ok);
    EXPECT_EQ(r.transferred, 6u);
    {
        std::lock_guard lock(mu);
        wire::Writer expected;
        // The arguments of a bulk transfer are endpoint, time, length and, for OUT, the bytes.
        // Endpoint 0x04 has the top bit clear, which in USB means OUT; 0x86 has it set and means
        // IN.
        expected.U8(0x04).U32(2000).U32(6).Bytes(data);
        EXPECT_EQ(seen, expected.body());
    }

    Bytes one = {0x01};
    answer = 1;
    r = device->Control(0x40, 0xA0, 0xE600, 0, one, 1000);
    EXPECT_EQ(r.status, Status::Ok);
    {
        std::lock_guard lock(mu);
        wire::Writer expected;
        // A control transfer carries its four setup fields first, then time, length and bytes.
        expected.U8(0x40).U8(0xA0).U16(0xE600).U16(0).U32(1000).U32(1).U8(0x01);
        EXPECT_EQ(seen, expected.body());
    }

    // Success with bytes left unsent is no success.
    answer = 5;
    // An IN transfer may come back short, as 4 of 8 bytes does in the first test. An OUT transfer
    // may not: 5 of 6 becomes Io although the server said Ok.
    EXPECT_EQ(device->Bulk(0x04, data, 2000).status, Status::Io);
}

TEST_F(UsbSocketTest, EnumerationTakesOnlyWellFormedListsAndSortsThem) {
    auto list = [](uint32_t count, const std::vector<UnitInfo>& units) {
        wire::Writer w;
        w.U32(count);
        for (const auto& u : units) w.Unit(u);
        return w.body();
    };
    struct Case {
        const char* name;
        Bytes results;
        uint8_t status;
        // Enumerate returns no status, so a refused list and an empty one both show as no places.
        std::vector<std::string> places;
    };
    // Out of order on purpose: 2-1, 1-4.2, 1-3 must come back as 1-3, 1-4.2, 2-1.
    const std::vector<UnitInfo> two = {Unit(2, {1}), Unit(1, {4, 2}), Unit(1, {3})};
    Bytes cut = list(1, {Unit(1, {3})});
    cut.pop_back();
    Bytes deepPorts = list(1, {Unit(1, {3})});
    // The list's count takes bytes 0 to 3, so index 5 is the second byte of the unit.
    deepPorts[5] = 8;  // port count above the USB tree's depth
    const Case cases[] = {
        {"sorted by bus and ports", list(3, two), 0, {"1-3", "1-4.2", "2-1"}},
        {"none", list(0, {}), 0, {}},
        {"count above the units", list(4, two), 0, {}},
        {"count below the units", list(2, two), 0, {}},
        {"unit cut short", cut, 0, {}},
        {"port count out of range", deepPorts, 0, {}},
        {"other ids", list(1, {Unit(1, {3}, 0x04B4, 0x0016)}), 0, {}},
        {"count above the limit", list(1000, {}), 0, {}},
        {"failure status", list(3, two), uint8_t(Status::Io), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server(path, [&](int fd, const Request& q) {
            Send(fd, Cat(Head(q.op, q.seq, c.status), c.results));
            return true;
        });
        auto units = wire::MakeSocketBackend(path, fast)->Enumerate(0x04B4, 0x0015);
        std::vector<std::string> places;
        for (const auto& u : units) places.push_back(u.location.PortPath());
        EXPECT_EQ(places, c.places);
    }
}

TEST_F(UsbSocketTest, OpenReportsTheServersReasonAndRefusesAnotherPlace) {
    struct Case {
        const char* name;
        std::function<void(int fd, const Request&)> reply;
        Status status;
    };
    const Case cases[] = {
        {"busy", [](int fd, const Request& q) { Send(fd, Head(q.op, q.seq, uint8_t(Status::Busy))); }, Status::Busy},
        {"not found", [](int fd, const Request& q) { Send(fd, Head(q.op, q.seq, uint8_t(Status::NotFound))); },
         Status::NotFound},
        {"another place",
         [](int fd, const Request& q) {
             wire::Writer w;
             // A well-formed answer with status Ok, but for 1-3 where 1-2 was asked for.
             w.Unit(Unit(1, {3}));
             Send(fd, Cat(Head(q.op, q.seq, 0), w.body()));
         },
         Status::Io},
        {"no answer", [](int, const Request&) {}, Status::Timeout},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server(path, [&](int fd, const Request& q) {
            c.reply(fd, q);
            return true;
        });
        // Starts as Ok, so each case proves that a failed Open writes its reason.
        Status status = Status::Ok;
        // The choice hangs on the case's name: if it were renamed in the table alone, the call
        // would wait 60000 and not 200.
        const bool answers = std::string(c.name) != "no answer";
        auto backend = wire::MakeSocketBackend(path, answers ? fast : silentCall);
        EXPECT_EQ(backend->Open(Unit(1, {2}).location, &status), nullptr);
        EXPECT_EQ(status, c.status);
    }
}

TEST_F(UsbSocketTest, NoServerMeansNoUnits) {
    // Making a backend needs no server; its absence shows only in the calls, as an empty list or
    // NoDevice.
    auto backend = platform::usb::MakeSocketBackend(path);
    EXPECT_TRUE(backend->Enumerate(0x04B4, 0x0015).empty());
    Status status = Status::Ok;
    EXPECT_EQ(backend->Open(Unit(1, {2}).location, &status), nullptr);
    EXPECT_EQ(status, Status::NoDevice);
}

TEST_F(UsbSocketTest, ASilentOrVanishingServerEndsTheCall) {
    // The server takes the transfer and never answers, or closes instead.
    for (bool closes : {false, true}) {
        SCOPED_TRACE(closes ? "closes" : "silent");
        // A promise can be set only once, so a round may send just one Bulk. That is why the later
        // call on the same device is a ClearHalt.
        std::promise<void> asked;
        FakeServer server(path, [&](int fd, const Request& q) {
            if (q.op == wire::Op::Open) return AnswerOpenAndClose(fd, q);
            if (q.op == wire::Op::Bulk) asked.set_value();
            return !closes;
        });
        auto backend = wire::MakeSocketBackend(path, closes ? fast : silentTransfer);
        auto device = backend->Open(Unit(1, {2}).location, nullptr);
        ASSERT_TRUE(device);
        Bytes data(64);
        auto r = device->Bulk(0x86, data, 20);
        EXPECT_EQ(r.status, closes ? Status::NoDevice : Status::Timeout);
        // The server took the transfer (it reads it, however late).
        EXPECT_EQ(asked.get_future().wait_for(60s), std::future_status::ready);
        // The connection is not used again.
        EXPECT_EQ(device->ClearHalt(0x86), closes ? Status::NoDevice : Status::Io);
    }
}

constexpr GUID kClass = MakeGuid("{6E1A0F3B-2C4D-4E5F-8A9B-0C1D2E3F4A5B}");

TEST_F(UsbSocketTest, WatchForwardsEventsToRegisteredWindows) {
    tvtest::DeviceChangeWindow window;
    ASSERT_TRUE(window.hwnd());
    platform::MapInterfaceClass(kClass, {{0x04B4, 0x0015}});

    // Carries the connection's descriptor from the server thread to the test, which then writes
    // events to it directly.
    std::promise<int> subscribed;
    FakeServer server(path, [&](int fd, const Request& q) {
        if (q.op != wire::Op::Subscribe) return false;
        Send(fd, Head(q.op, q.seq, 0));
        // Set after the reply is sent, so no event can overtake the answer to Subscribe.
        subscribed.set_value(fd);
        return true;
    });
    platform::usb::SetBackend(wire::MakeSocketBackend(path, fast));
    platform::HDEVNOTIFY handle = platform::RegisterDeviceNotification(window.hwnd(), kClass);
    ASSERT_TRUE(handle);
    auto fdFuture = subscribed.get_future();
    ASSERT_EQ(fdFuture.wait_for(60s), std::future_status::ready);
    const int fd = fdFuture.get();

    // An event has the shape of a reply: sequence 0, as no request belongs to it, and in the
    // status byte 1 for arrival or 0 for removal.
    auto event = [](uint8_t arrival, const UnitInfo& u) {
        wire::Writer w;
        w.U8(uint8_t(wire::Op::Event)).U32(0).U8(arrival).Unit(u);
        return w.body();
    };
    Send(fd, event(0, Unit(1, {2})));
    Send(fd, event(1, Unit(1, {4, 1}, 0x04B4, 0x0016)));  // another product: not this class
    Send(fd, event(1, Unit(1, {2})));
    Send(fd, event(7, Unit(1, {3})));  // not an event: the watch ends
    Send(fd, event(1, Unit(1, {5})));
    // Two of the five events get through. The names hold bus and address, not ports, so the unit
    // at port 5 would show up as a third "usb:1-9" if the watch were still running.
    const std::vector<std::pair<WPARAM, std::string>> expected = {{DBT_DEVICEREMOVECOMPLETE, "usb:1-9"},
                                                                  {DBT_DEVICEARRIVAL, "usb:1-9"}};
    window.PumpUntil(expected.size());
    // PumpUntil may stop at the expected count; these extra rounds let a surplus message reach the
    // window before the comparison.
    for (int i = 0; i < 20; ++i)
        while (PumpMessages()) {
        }
    EXPECT_EQ(window.Seen(), expected);

    EXPECT_TRUE(platform::UnregisterDeviceNotification(handle));
    // Backend and mapping are set through free functions and would outlast the test, so both are
    // reset, after the window has been unregistered.
    platform::usb::SetBackend(nullptr);
    platform::MapInterfaceClass(kClass, {});
}

}  // namespace
