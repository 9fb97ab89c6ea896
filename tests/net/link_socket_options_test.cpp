// The socket of a connected unit carries the link's options, read back from
// the system.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <memory>
#include <string>

#include "control/core/model_values.h"
#include "control/net/net_library.h"
#include "loopback_server.h"
#include "models/tarvel_k/tarvel_k_values.h"

namespace {

template <typename T>
T Option(int fd, int name) {
    T value{};
    socklen_t len = sizeof value;
    EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, name, &value, &len), 0) << name;
    return value;
}

int Millis(const timeval& t) { return static_cast<int>(t.tv_sec * 1000 + t.tv_usec / 1000); }

// Answers the log-in, version and protocol requests with OK.
void AcceptingUnit(int fd) {
    std::string text;
    while (linktest::ReadFrame(fd, text)) {
        std::string name = text.substr(text.find("&COM:") + 5);
        name = name.substr(0, name.find('&'));
        std::string reply = "TV-KAPA&RES:OK&COM:" + name;
        if (name == "VERSION_REQUEST") reply += "&VERSION:TVK-1007-22A";
        if (name == "PROTOCOL_REQUEST") reply += "&PROTOCOL:PVer-1.1";
        linktest::WriteAll(fd, linktest::Framed(reply));
    }
}

TEST(LinkSocketOptions, AConnectedUnitHasTheLinksBuffersTimeOutsAndLinger) {
    linktest::LoopbackServer server(AcceptingUnit);
    CNETLibrary link(TarvelKValues());  // the link's own time-outs
    link.SetPingForTest([](const std::string&, int) { return platform::PingResult::Reply; });

    std::unique_ptr<CNETDevice> unit = link.Connect("127.0.0.1", server.port(), "00000000");
    ASSERT_NE(unit, nullptr);
    EXPECT_EQ(unit->FirmwareVersion, "TVK-1007-22A");
    const int fd = unit->Socket.Handle();
    ASSERT_GE(fd, 0);

    // The system reports twice the size it was asked for, or twice its own
    // ceiling; never less than asked.
    EXPECT_GE(Option<int>(fd, SO_SNDBUF), kLinkSocketBufferBytes);
    EXPECT_GE(Option<int>(fd, SO_RCVBUF), kLinkSocketBufferBytes);
    EXPECT_EQ(Millis(Option<timeval>(fd, SO_SNDTIMEO)), 10000);
    EXPECT_EQ(Millis(Option<timeval>(fd, SO_RCVTIMEO)), 10000);
    const linger l = Option<linger>(fd, SO_LINGER);
    EXPECT_EQ(l.l_onoff, 1);
    EXPECT_EQ(l.l_linger, 0);
}

}  // namespace
