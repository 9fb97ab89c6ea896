#include "platform/socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "platform/icmp.h"
#include "tests/link/loopback_server.h"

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
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(s.Connect("127.0.0.1", closedPort, 500));
    EXPECT_EQ(s.LastError(), ECONNREFUSED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    ASSERT_TRUE(s.Create());
    EXPECT_FALSE(s.Connect("unit-1.example", 8678, 100));
    EXPECT_EQ(s.LastError(), EINVAL);
    EXPECT_FALSE(s.Connect("127.0.0.1", 70000, 100));
    char byte = 0;
    EXPECT_EQ(s.ReceiveExact(&byte, 1).status, platform::IoStatus::Error);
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
