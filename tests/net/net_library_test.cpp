/*
 * Runs CNETLibrary against fake programmer units on loopback addresses and checks what it returns,
 * which messages reach a recording host and which requests reach the units. A unit answers on its
 * server's own thread, one connection at a time, and normally stays with a connection until the
 * peer closes it. A test therefore lets go of its links first, then stops the unit, which joins
 * the thread, and only then reads the recorded requests. The fixture replaces the echo test with
 * one that replies, so tests about ping set their own.
 */
#include "control/net/net_library.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "control/buffer/storage/memory_map_file.h"
#include "control/buffer/base/config_options.h"
#include "control/buffer/base/messages.h"
#include "control/core/model_values.h"
#include "loopback_server.h"
#include "models/tarvel_k/tarvel_k_values.h"
#include "tests/support/recording_host.h"
#include "tests/support/test_env.h"

namespace {

using linktest::Framed;

enum class UnitState { Up, Down, AuthFail, AuthGarbage, CloseAtAuth, NoProtocol };

// A programmer unit on a loopback address that answers the log-in, version,
// protocol and closing requests as its state says.
class FakeUnit {
public:
    FakeUnit(UnitState state, const char* address, std::string version) : state_(state), address_(address) {
        // A unit that is down has no server at all, just a port number to fail on, so its
        // connection count stays 0.
        if (state == UnitState::Down) {
            port_ = linktest::ClosedPort();
            return;
        }
        server_ = std::make_unique<linktest::LoopbackServer>(
            [this, version](int fd) { Serve(fd, version); }, address);
        port_ = server_->port();
    }

    // Stops the server; afterwards the records may be read.
    void Stop() { server_.reset(); }
    int port() const { return port_; }
    const char* address() const { return address_; }
    const std::vector<std::string>& requests() const { return requests_; }
    // While the server runs its atomic count is read. After Stop the plain count kept by Serve
    // takes over, which the joined thread no longer writes.
    int connections() const { return server_ ? server_->connections() : connections_; }

private:
    void Serve(int fd, const std::string& version) {
        ++connections_;
        std::string text;
        while (linktest::ReadFrame(fd, text)) {
            requests_.push_back(text);
            // From "TV-KAPA&COM:AUTH_REQUEST&PASSWORD:PW1" this keeps what follows "&COM:" and
            // cuts it at the next '&', giving "AUTH_REQUEST". In "TV-KAPA&COM:CONNECT_CLOSE" no
            // '&' follows, so the rest is taken whole.
            std::string name = text.substr(text.find("&COM:") + 5);
            name = name.substr(0, name.find('&'));
            std::string reply;
            if (name == "AUTH_REQUEST") {
                // Returning ends the script, and the server then closes the socket without a
                // reply. The request has already been recorded.
                if (state_ == UnitState::CloseAtAuth) return;
                // The reply still goes out as a proper frame; just its text makes no sense.
                if (state_ == UnitState::AuthGarbage) reply = "garbage";
                else reply = std::string("TV-KAPA&RES:") + (state_ == UnitState::AuthFail ? "FAIL" : "OK") +
                             "&COM:AUTH_REQUEST";
            } else if (name == "VERSION_REQUEST") {
                reply = "TV-KAPA&RES:OK&COM:VERSION_REQUEST&VERSION:" + version;
            } else if (name == "PROTOCOL_REQUEST" && state_ == UnitState::NoProtocol) {
                reply = "TV-KAPA&RES:FAIL&COM:UNK_COMMAND";
            } else if (name == "PROTOCOL_REQUEST") {
                reply = "TV-KAPA&RES:OK&COM:PROTOCOL_REQUEST&PROTOCOL:PVer-1.1";
            } else {
                reply = "TV-KAPA&RES:OK&COM:" + name;
            }
            linktest::WriteAll(fd, Framed(reply));
        }
    }

    UnitState state_;
    const char* address_;
    int port_ = 0;
    int connections_ = 0;
    std::vector<std::string> requests_;
    // Declared last, so it is destroyed first: its destructor joins the thread that writes
    // requests_ and connections_ while both still exist.
    std::unique_ptr<linktest::LoopbackServer> server_;
};

LinkTimings FastTimings() {
    LinkTimings t;
    t.sendTimeoutMs = 300;
    t.receiveTimeoutMs = 300;
    t.connectTimeoutMs = 300;
    t.pingTimeoutMs = 50;
    t.closeWaitMs = 1;
    return t;
}

std::vector<std::string> Lines(const tvtest::RecordingHost& host) {
    std::vector<std::string> lines;
    for (const auto& m : host.messages()) lines.push_back(tvtest::RecordingHost::Format(m));
    return lines;
}

std::string Replace(std::string s, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement that contains from is not
    // replaced again. An empty from would match for ever and must not be passed.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

class NetLibraryTest : public tvtest::IsolatedTest {
protected:
    NetLibraryTest() : link(TarvelKValues(), FastTimings()) {
        link.NotifyWindow = host.hwnd();
        link.SetPingForTest([](const std::string&, int) { return platform::PingResult::Reply; });
    }

    // Declared before link so that it outlives it, since link holds its window handle.
    tvtest::RecordingHost host;
    CNETLibrary link;
};

// One run of Find: selection 0 asks for both units, 1 or 2 for that one alone. unitNumbers and
// messages are the expected results in order. The tried flags tell whether a TCP connection
// reached the unit, which is also true of a unit that then fails the log-in.
struct FindCase {
    const char* what;
    int32_t selection;
    UnitState unit1;
    UnitState unit2;
    std::vector<int32_t> unitNumbers;
    std::vector<std::string> messages;  // $P1 / $P2: the units' ports
    bool unit1Tried;
    bool unit2Tried;
};

TEST_F(NetLibraryTest, FindConnectsTheSelectedUnits) {
    using S = UnitState;
    const std::string fw1 = "UM_FIRMWARE_VERSION TVK-1007-22A";
    const std::string fw2 = "UM_FIRMWARE_VERSION TVK-2001-03B";
    const std::string fail1 = "UM_MESSAGE_REQUEST 4 Connect Fail, Please check IP(127.0.0.1) & Port($P1).";
    const std::string fail2 = "UM_MESSAGE_REQUEST 4 Connect Fail, Please check IP(127.0.0.2) & Port($P2).";
    const FindCase cases[] = {
        {"both up", 0, S::Up, S::Up, {1, 2}, {fw1, fw2}, true, true},
        {"unit 1 only, unreachable", 1, S::Down, S::Up, {}, {fail1}, false, false},
        {"both, unit 1 unreachable", 0, S::Down, S::Up, {2}, {fail1, fw2}, false, true},
        {"unit 2 only", 2, S::Up, S::Up, {2}, {fw2}, false, true},
        {"unit 1 refuses the password", 0, S::AuthFail, S::Up, {2},
         {"UM_MESSAGE_REQUEST 4 Authentication Fail, Please check password.", fw2}, true, true},
        {"unit 1 answers nonsense to the log-in", 0, S::AuthGarbage, S::Up, {2}, {fw2}, true, true},
        {"unit 1 drops the log-in", 0, S::CloseAtAuth, S::Up, {2},
         {"UM_MESSAGE_REQUEST 4 Transmission Error, Please check network status.", fw2}, true, true},
        {"unit 1 without protocol request", 0, S::NoProtocol, S::Up, {1, 2}, {fw1, fw2}, true, true},
        {"both unreachable", 0, S::Down, S::Down, {}, {fail1, fail2}, false, false},
    };
    // One link serves every case, so each starts from what DisconnectAll left behind, and the
    // host's messages are cleared by hand.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host.clear();
        FakeUnit u1(c.unit1, "127.0.0.1", "TVK-1007-22A");
        // The second address is also loopback, so the units differ by address as well as by port.
        FakeUnit u2(c.unit2, "127.0.0.2", "TVK-2001-03B");
        ConfigOptions options;
        options.UnitSelection = c.selection;
        options.Unit1 = {u1.address(), u1.port(), "PW1"};
        options.Unit2 = {u2.address(), u2.port(), "PW2"};

        // Find returns the number of units connected, not the number asked for: with unit 1
        // unreachable and unit 2 up it is 1.
        EXPECT_EQ(link.Find(options), static_cast<int32_t>(c.unitNumbers.size()));
        EXPECT_EQ(link.Found, c.unitNumbers.empty() ? FALSE : TRUE);
        std::vector<int32_t> numbers;
        for (const auto& unit : link.Units) {
            numbers.push_back(unit->UnitNumber);
            const FakeUnit& u = unit->UnitNumber == 1 ? u1 : u2;
            EXPECT_EQ(unit->Address, u.address());
            EXPECT_EQ(unit->Port, u.port());
            EXPECT_EQ(unit->Password, unit->UnitNumber == 1 ? "PW1" : "PW2");
            bool noProtocol = (unit->UnitNumber == 1 ? c.unit1 : c.unit2) == S::NoProtocol;
            // A unit that does not know the protocol request still counts as connected; its
            // version is just left empty.
            EXPECT_EQ(unit->ProtocolVersion, noProtocol ? "" : "PVer-1.1");
        }
        EXPECT_EQ(numbers, c.unitNumbers);
        std::vector<std::string> expected;
        // The ports are chosen at run time, so the expected texts carry placeholders that are
        // filled in here.
        for (const auto& m : c.messages)
            expected.push_back(
                Replace(Replace(m, "$P1", std::to_string(u1.port())), "$P2", std::to_string(u2.port())));
        EXPECT_EQ(Lines(host), expected);

        // Closing keeps the search result and says goodbye to every unit.
        link.DisconnectAll();
        EXPECT_TRUE(link.Units.empty());
        EXPECT_EQ(link.Found, c.unitNumbers.empty() ? FALSE : TRUE);
        // Stopping comes after DisconnectAll because the join waits for Serve, which reads until
        // its peer closes.
        u1.Stop();
        u2.Stop();
        EXPECT_EQ(u1.connections() > 0, c.unit1Tried);
        EXPECT_EQ(u2.connections() > 0, c.unit2Tried);
        for (const FakeUnit* u : {&u1, &u2}) {
            bool connected = false;
            // True when u is the fake unit behind one of the expected numbers. With {2} it holds
            // for u2 alone, so no goodbye is demanded of u1.
            for (const auto& unit : c.unitNumbers) connected |= (unit == 1 ? &u1 : &u2) == u;
            if (connected) {
                ASSERT_FALSE(u->requests().empty());
                EXPECT_EQ(u->requests().back(), "TV-KAPA&COM:CONNECT_CLOSE");
            }
        }
    }
}

TEST_F(NetLibraryTest, LogInSendsBoundedPasswordAndRefusesAmpersand) {
    FakeUnit unit(UnitState::Up, "127.0.0.1", "TVK-1007-22A");
    // The password has 20 characters; the checks below expect its first 14, both in the device and
    // on the wire.
    auto device = link.Connect("127.0.0.1", unit.port(), "0123456789ABCDEFGHIJ");
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->Password, "0123456789ABCD");
    EXPECT_EQ(device->FirmwareVersion, "TVK-1007-22A");
    // An '&' separates fields, so this password would smuggle a second command into the log-in
    // request. The call must fail and nothing of it may reach the unit.
    EXPECT_EQ(link.Connect("127.0.0.1", unit.port(), "pw&COM:ERASE"), nullptr);
    // The open connection keeps the server thread in Serve, so it has to go before Stop can join.
    device.reset();
    unit.Stop();
    ASSERT_FALSE(unit.requests().empty());
    EXPECT_EQ(unit.requests().front(), "TV-KAPA&COM:AUTH_REQUEST&PASSWORD:0123456789ABCD");
    for (const auto& r : unit.requests()) EXPECT_EQ(r.find("ERASE"), std::string::npos);
    auto lines = Lines(host);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "UM_MESSAGE_REQUEST 4 A request value may not contain '&'.");
}

TEST_F(NetLibraryTest, EchoTestDecidesBeforeConnecting) {
    FakeUnit unit(UnitState::Up, "127.0.0.1", "TVK-1007-22A");
    link.SetPingForTest([](const std::string&, int) { return platform::PingResult::NoReply; });
    // No reply ends the attempt before any TCP connection, which is why the count at the end is 2
    // and not 3.
    EXPECT_EQ(link.Connect("127.0.0.1", unit.port(), "PW"), nullptr);

    // Without any echo test the connect decides, and that is said only once.
    link.SetPingForTest([](const std::string&, int) { return platform::PingResult::Unavailable; });
    // The returned device is not kept, so its connection ends with the statement and the server is
    // free to take the next one.
    EXPECT_NE(link.Connect("127.0.0.1", unit.port(), "PW"), nullptr);
    EXPECT_NE(link.Connect("127.0.0.1", unit.port(), "PW"), nullptr);
    unit.Stop();
    EXPECT_EQ(Lines(host), (std::vector<std::string>{
                               "UM_MESSAGE_REQUEST 4 Ping(127.0.0.1) Test Fail, Please check network status.",
                               "UM_MESSAGE_REQUEST 4 Ping unavailable, connecting without the echo test.",
                               "UM_FIRMWARE_VERSION TVK-1007-22A",
                               "UM_FIRMWARE_VERSION TVK-1007-22A",
                           }));
    EXPECT_EQ(unit.connections(), 2);
}

TEST_F(NetLibraryTest, RealEchoOnLoopback) {
    FakeUnit unit(UnitState::Up, "127.0.0.2", "TVK-1007-22A");
    // An empty function takes the fixture's stub away, leaving the library to its own echo test.
    link.SetPingForTest({});
    EXPECT_NE(link.Connect("127.0.0.2", unit.port(), "PW"), nullptr);
}

// Joins the files in the order readdir gives them, which is not sorted, so callers should search
// the text rather than compare it. A folder that cannot be opened gives an empty string.
std::string ReadLogFolder() {
    std::string folder = CMemoryMapFile::Folder() + "/Log";
    std::string all;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') all += tvtest::ReadFile(folder + "/" + e->d_name);
        closedir(d);
    }
    return all;
}

TEST_F(NetLibraryTest, FirmwareUpdateReconnectLogsToFileOnce) {
    const int port = linktest::ClosedPort();
    const std::string suffix = "Please check IP(127.0.0.1) & Port(" + std::to_string(port) + ").";
    // The mode holds for one attempt: the failure goes to the log file instead of the host, and
    // the mode falls back to 0.
    link.ReconnectMode = CNETLibrary::kReconnectFirmwareUpdate;
    EXPECT_EQ(link.Connect("127.0.0.1", port, "PW"), nullptr);
    EXPECT_EQ(link.ReconnectMode, 0);
    EXPECT_TRUE(Lines(host).empty());
    EXPECT_NE(ReadLogFolder().find("\tF/W Update Connect Fail, " + suffix + "\n"), std::string::npos);

    // The same call again now reports to the host, with the ordinary wording.
    EXPECT_EQ(link.Connect("127.0.0.1", port, "PW"), nullptr);
    EXPECT_EQ(Lines(host), std::vector<std::string>{"UM_MESSAGE_REQUEST 4 Connect Fail, " + suffix});
}

}  // namespace
