#include "platform/socket.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/icmp.h"
#include "tests/net/loopback_server.h"

namespace {

TEST(SocketTest, ParsesDottedIPv4Only) {
    const struct {
        const char* text;
        bool ok;
        uint32_t hostOrder;
    } cases[] = {
        {"127.0.0.1", true, 0x7F000001},
        {"127.0.0.2", true, 0x7F000002},
        {"255.255.255.255", true, 0xFFFFFFFF},
        {"", false, 0},
        {"localhost", false, 0},
        {"::1", false, 0},
        {"127.0.0.256", false, 0},
        {"127.0.0", false, 0},
        {" 127.0.0.1", false, 0},
        {"127.0.0.1 ", false, 0},
        {"0127.000.000.001", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t ip = 0;
        EXPECT_EQ(platform::ParseIPv4(c.text, &ip), c.ok);
        if (c.ok) {
            EXPECT_EQ(ntohl(ip), c.hostOrder);
        }
    }
}

TEST(SocketTest, ConnectFailsCleanly) {
    const int closedPort = linktest::ClosedPort();

    platform::TcpSocket s;
    EXPECT_FALSE(s.Connect("127.0.0.1", closedPort, 100));  // no socket yet
    ASSERT_TRUE(s.Create());
    EXPECT_TRUE(s.SetBufferSizes(256960, 256960));
    EXPECT_TRUE(s.SetLingerReset());
    // The refusal ends the connect, not its time-out (which no test outlasts).
    EXPECT_FALSE(s.Connect("127.0.0.1", closedPort, 600000));
    EXPECT_EQ(s.LastError(), ECONNREFUSED);
    ASSERT_TRUE(s.Create());
    EXPECT_FALSE(s.Connect("unit-1.example", 8678, 100));
    EXPECT_EQ(s.LastError(), EINVAL);
    EXPECT_FALSE(s.Connect("127.0.0.1", 70000, 100));
    char byte = 0;
    EXPECT_EQ(s.ReceiveExact(&byte, 1).status, platform::IoStatus::Error);
}

template <typename T>
T Option(int fd, int name) {
    T value{};
    socklen_t len = sizeof value;
    EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, name, &value, &len), 0) << name;
    return value;
}

int Millis(const timeval& t) { return static_cast<int>(t.tv_sec * 1000 + t.tv_usec / 1000); }

// The options read back from the socket, also when set before the socket
// exists (time-outs) and after a re-creation.
TEST(SocketTest, OptionsReadBackFromTheSocket) {
    platform::TcpSocket s;
    EXPECT_FALSE(s.SetBufferSizes(256960, 256960));  // no socket yet
    EXPECT_FALSE(s.SetLingerReset());
    s.SetTimeouts(10000, 2500);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(s.Create());
        ASSERT_GE(s.Handle(), 0);
        EXPECT_TRUE(s.SetBufferSizes(256960, 200000));
        EXPECT_TRUE(s.SetLingerReset());
        // The system keeps twice the size asked for (its bookkeeping), or its
        // own maximum; either way no less than asked.
        EXPECT_GE(Option<int>(s.Handle(), SO_SNDBUF), 256960);
        EXPECT_GE(Option<int>(s.Handle(), SO_RCVBUF), 200000);
        linger l = Option<linger>(s.Handle(), SO_LINGER);
        EXPECT_EQ(l.l_onoff, 1);
        EXPECT_EQ(l.l_linger, 0);
        EXPECT_EQ(Millis(Option<timeval>(s.Handle(), SO_SNDTIMEO)), 10000);
        EXPECT_EQ(Millis(Option<timeval>(s.Handle(), SO_RCVTIMEO)), 2500);
        EXPECT_EQ(s.SendTimeout(), 10000);
        EXPECT_EQ(s.ReceiveTimeout(), 2500);
    }
    s.SetTimeouts(-1, 40);
    EXPECT_EQ(Millis(Option<timeval>(s.Handle(), SO_SNDTIMEO)), 0);  // no limit
    EXPECT_EQ(Millis(Option<timeval>(s.Handle(), SO_RCVTIMEO)), 40);
    s.Close();
    EXPECT_EQ(s.Handle(), -1);
}

// With linger on at 0 s, closing resets the connection: the peer reads a
// reset, not an orderly end.
TEST(SocketTest, CloseWithLingerResetResetsThePeer) {
    for (bool reset : {true, false}) {
        SCOPED_TRACE(reset);
        std::atomic<int> peerRead{1};
        std::atomic<int> peerError{0};
        linktest::LoopbackServer server([&](int fd) {
            pollfd p{fd, POLLIN, 0};
            char byte = 0;
            if (::poll(&p, 1, 5000) <= 0) {
                peerRead = -2;  // nothing came
                return;
            }
            const ssize_t got = ::recv(fd, &byte, 1, 0);
            peerError = errno;  // before peerRead, which the test thread waits on
            peerRead = static_cast<int>(got);
        });
        {
            platform::TcpSocket s;
            ASSERT_TRUE(s.Create());
            if (reset) {
                EXPECT_TRUE(s.SetLingerReset());
            }
            ASSERT_TRUE(s.Connect("127.0.0.1", server.port(), 1000));
            while (server.connections() == 0) std::this_thread::yield();
        }
        while (peerRead == 1) std::this_thread::yield();
        if (reset) {
            EXPECT_EQ(peerRead, -1);
            EXPECT_EQ(peerError, ECONNRESET);
        } else {
            EXPECT_EQ(peerRead, 0);
        }
    }
}

// Each call stops at its own time-out and tells how far it got; a peer that
// closes ends a receive with Closed.
TEST(SocketTest, SendAndReceiveStopAtTheirTimeOuts) {
    std::atomic<bool> done{false};
    linktest::LoopbackServer server([&](int fd) {
        int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        linktest::WriteAll(fd, "abc");  // less than the client asks for, then nothing read
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    struct Release {
        std::atomic<bool>& done;
        ~Release() { done = true; }  // also when an assertion ends the test early
    } release{done};
    platform::TcpSocket s;
    ASSERT_TRUE(s.Create());
    ASSERT_TRUE(s.SetBufferSizes(4096, 4096));
    s.SetTimeouts(30, 30);
    ASSERT_TRUE(s.Connect("127.0.0.1", server.port(), 1000));
    pollfd arrived{s.Handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&arrived, 1, 5000), 1);

    char text[5] = {};
    platform::IoResult r = s.ReceiveExact(text, sizeof text);
    EXPECT_EQ(r.status, platform::IoStatus::Timeout);
    EXPECT_EQ(r.bytes, 3u);
    EXPECT_EQ(std::string(text, 3), "abc");

    std::vector<char> big(16 << 20, 'x');
    r = s.SendAll(big.data(), big.size());
    EXPECT_EQ(r.status, platform::IoStatus::Timeout);
    EXPECT_GT(r.bytes, 0u);
    EXPECT_LT(r.bytes, big.size());
    EXPECT_EQ(s.LastError(), ETIMEDOUT);
    done = true;

    // The server closes after its script: the next receive sees the end.
    s.SetTimeouts(5000, 5000);
    r = s.ReceiveExact(text, sizeof text);
    EXPECT_EQ(r.status, platform::IoStatus::Closed);
}

// A socket with long time-outs connected to a server that sends "abcdefgh"
// and then keeps the connection open until Close (or the end of the test).
class EightBytesArrived {
public:
    ~EightBytesArrived() { Close(); }

    // Connects and waits until the eight bytes have arrived.
    void Connect() {
        ASSERT_TRUE(socket.Create());
        socket.SetTimeouts(60000, 60000);
        ASSERT_TRUE(socket.Connect("127.0.0.1", server_.port(), 1000));
        while (socket.PendingBytes() < 8) {
            pollfd arrived{socket.Handle(), POLLIN, 0};
            ASSERT_EQ(::poll(&arrived, 1, 5000), 1);
        }
    }
    void Close() { done_ = true; }

    platform::TcpSocket socket;

private:
    std::atomic<bool> done_{false};
    linktest::LoopbackServer server_{[this](int fd) {
        linktest::WriteAll(fd, "abcdefgh");
        while (!done_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }};
};

// A raised wake event ends a receive only where it would wait: bytes that
// have arrived are taken first.
TEST(SocketTest, WakeEventEndsAWaitingReceive) {
    EightBytesArrived link;
    ASSERT_NO_FATAL_FAILURE(link.Connect());
    platform::TcpSocket& s = link.socket;
    platform::WakeEvent raised;
    ASSERT_TRUE(raised.IsOpen());
    raised.Raise();
    struct Row {
        const char* name;
        bool raiseFromAnotherThread;
        platform::IoStatus status;
        std::string bytes;
    };
    const Row rows[] = {
        {"all there", false, platform::IoStatus::Ok, "abcde"},
        {"part there", false, platform::IoStatus::Woken, "fgh"},
        {"nothing there", true, platform::IoStatus::Woken, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        platform::WakeEvent later;
        std::thread raiser;
        if (row.raiseFromAnotherThread) raiser = std::thread([&] { later.Raise(); });
        char text[5] = {};
        const platform::IoResult r = s.ReceiveExact(text, sizeof text, row.raiseFromAnotherThread ? later : raised);
        if (raiser.joinable()) raiser.join();
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(std::string(text, r.bytes), row.bytes);
    }
    // The plain receive is not woken.
    link.Close();
    char text[1];
    EXPECT_EQ(s.ReceiveExact(text, 1).status, platform::IoStatus::Closed);
}

// The quiet sign ends a receive only where it would wait, as a time-out the
// socket tells from the clock's; bytes that have arrived are taken first.
TEST(SocketTest, QuietSignEndsAWaitingReceiveAsATimeOut) {
    EightBytesArrived link;
    ASSERT_NO_FATAL_FAILURE(link.Connect());
    platform::TcpSocket& s = link.socket;
    int asked = 0, askedFd = -1;
    s.SetQuietSign([&](int fd) {
        ++asked;
        askedFd = fd;
        return true;
    });
    struct Row {
        const char* name;
        platform::IoStatus status;
        std::string bytes;
        bool quiet;
    };
    const Row rows[] = {
        {"all there", platform::IoStatus::Ok, "abcde", false},
        {"part there", platform::IoStatus::Timeout, "fgh", true},
        {"nothing there", platform::IoStatus::Timeout, "", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        char text[5] = {};
        const platform::IoResult r = s.ReceiveExact(text, sizeof text);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(std::string(text, r.bytes), row.bytes);
        EXPECT_EQ(s.QuietTimeout(), row.quiet);
        if (row.quiet) {
            EXPECT_EQ(s.LastError(), ETIMEDOUT);
        }
    }
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(askedFd, s.Handle());

    // A sign that stays silent leaves the clock's time-out.
    s.SetQuietSign([](int) { return false; });
    s.SetTimeouts(60000, 20);
    char text[1];
    EXPECT_EQ(s.ReceiveExact(text, 1).status, platform::IoStatus::Timeout);
    EXPECT_FALSE(s.QuietTimeout());
}

TEST(IcmpTest, LoopbackAnswersWithOurPayload) {
    platform::PingResult r = platform::Ping("127.0.0.1", 500);
    if (r == platform::PingResult::Unavailable) GTEST_SKIP() << "no ICMP socket allowed here";
    EXPECT_EQ(r, platform::PingResult::Reply);
    EXPECT_EQ(platform::Ping("127.0.0.3", 500), platform::PingResult::Reply);
    EXPECT_EQ(platform::Ping("not an address", 50), platform::PingResult::NoReply);
    EXPECT_EQ(platform::Ping("::1", 50), platform::PingResult::NoReply);
}

}  // namespace
