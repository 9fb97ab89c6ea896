// A simulated unit switched off or away in a restart keeps its address and
// port: connections to it are refused, no other socket is given the port
// meanwhile, and the unit started again on it is the one reached there.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/sim_unit.h"

namespace {

const char kSim[] = TARVEL_BIN_DIR "/tvk_sim";
const char kAddress[] = "127.0.0.2";
// Only bounds the wait for a unit going away, far above what it takes.
constexpr auto kAwayWait = std::chrono::seconds(30);

std::string Framed(const std::string& text) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%05zu", text.size());
    return digits + text;
}

struct Socket {
    Socket() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    const int fd;
};

sockaddr_in At(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, kAddress, &addr.sin_addr);
    return addr;
}

// 0 once connected, else the error.
int Connect(const Socket& s, int port) {
    const sockaddr_in addr = At(port);
    return ::connect(s.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
}

// Another process's listener on the port, bound as the kernel binds a port
// it hands out (a free one, or one asked for that nothing holds): 0 once
// listening there, else the error.
int Take(const Socket& s, int port) {
    const sockaddr_in addr = At(port);
    if (::bind(s.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s.fd, 4) != 0)
        return errno;
    return 0;
}

bool SendFrame(const Socket& s, const std::string& text) {
    const std::string frame = Framed(text);
    return ::send(s.fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
}

// The unit restarts after its reply and never comes back.
void RestartForGood(tvtest::SimUnit& unit) {
    Socket s;
    ASSERT_EQ(Connect(s, unit.port()), 0);
    ASSERT_TRUE(SendFrame(s, "TV-KAPA&COM:RESTART&TVKDAT:YES&TVKEXE:NO"));
    char buf[256];
    while (::recv(s.fd, buf, sizeof buf, 0) > 0) {
    }
    // Reset, so that the unit's end of the connection does not linger on the
    // port: only the SimUnit holds it then.
    const linger reset{1, 0};
    ::setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    // Away once it refuses connections.
    const auto deadline = std::chrono::steady_clock::now() + kAwayWait;
    for (;;) {
        Socket probe;
        const int error = Connect(probe, unit.port());
        if (error == ECONNREFUSED) return;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the unit still takes connections";
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

struct Away {
    const char* name;
    std::vector<std::string> args;
    void (*goAway)(tvtest::SimUnit&);
    bool startedAgain;  // a unit is started again on the port
};

TEST(UnitPortTest, AUnitAwayKeepsItsPort) {
    const Away cases[] = {
        {"switched off", {}, [](tvtest::SimUnit& u) { u.Stop(); }, true},
        {"away after RESTART", {"--restart-delay-ms", "-1"}, RestartForGood, false},
    };
    for (const Away& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--address", kAddress};
        args.insert(args.end(), c.args.begin(), c.args.end());
        tvtest::SimUnit unit(kSim, args);
        ASSERT_TRUE(unit.started());
        const int port = unit.port();
        c.goAway(unit);
        if (HasFatalFailure()) return;

        // Off, as a unit with nothing listening: refused.
        {
            Socket client;
            EXPECT_EQ(Connect(client, port), ECONNREFUSED);
        }
        Socket other;
        EXPECT_EQ(Take(other, port), EADDRINUSE);
        if (!c.startedAgain) continue;

        tvtest::SimUnit again(kSim, {"--address", kAddress, "--port", std::to_string(port)});
        ASSERT_TRUE(again.started());
        EXPECT_EQ(again.port(), port);
        Socket client;
        ASSERT_EQ(Connect(client, port), 0);
        ASSERT_TRUE(SendFrame(client, "TV-KAPA&COM:VERSION_REQUEST"));
        EXPECT_EQ(again.WaitForRecords("00027TV-KAPA&COM:VERSION_REQUEST"),
                  std::vector<std::string>{"00027TV-KAPA&COM:VERSION_REQUEST"});
    }
}

}  // namespace
