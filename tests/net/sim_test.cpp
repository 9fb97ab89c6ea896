// The simulated programmer unit, driven over a raw loopback socket with
// hand-written frames and checked byte for byte.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/net/raw_frame_client.h"
#include "tests/support/sim_unit.h"

namespace {

// Starts the simulator as a child process, sends it frames over TCP and compares the replies with
// literal text. Plain request and reply tables go through ExpectReplies: one unit, one connection,
// rows in order. The fault test instead keeps one unit, changes it with control lines passed to
// Send, and opens a new connection for each case. The start-up tests look at started() and the
// exit status from Stop().
const char kSim[] = TARVEL_BIN_DIR "/tvk_sim";
const std::vector<std::string> kPassword = {"--password", "1A2B3C4D"};

using Client = linktest::RawFrameClient;

// The five-digit length counts the text alone: "TV-KAPA&COM:IDCHECK" has 19 characters, so its
// frame starts with 00019 and is 24 bytes long.
std::string F(const std::string& text) { return linktest::Framed(text); }

struct Exchange {
    std::string request;  // whole frame as sent
    std::string reply;    // whole frame expected back
};

// Runs the exchanges in order on one connection to a unit started with args.
void ExpectReplies(const std::vector<std::string>& args, const std::vector<Exchange>& rows) {
    tvtest::SimUnit sim(kSim, args);
    ASSERT_TRUE(sim.started());
    Client client(sim.port());
    ASSERT_TRUE(client.connected());
    // Exchange is told the expected length, so surplus bytes of one reply would turn up in the
    // next row's and make that fail too.
    for (const auto& row : rows)
        EXPECT_EQ(client.Exchange(row.request, row.reply.size()), row.reply) << "request " << row.request;
}

// The first length is 12 characters of token and COM, 12 of AUTH_REQUEST, 10 of "&PASSWORD:" and 8
// of password: 42. A wrong or empty password fails under its own command name, while a missing
// PASSWORD field is a FORMAT_ERROR. The 217-letter password makes 251 characters of text and is
// refused for its form, not as a wrong password.
TEST(SimUnitTest, AnswersTheVocabularyWithDefaults) {
    ExpectReplies(kPassword, {
        {"00042TV-KAPA&COM:AUTH_REQUEST&PASSWORD:1A2B3C4D", "00031TV-KAPA&RES:OK&COM:AUTH_REQUEST"},
        {F("TV-KAPA&COM:AUTH_REQUEST&PASSWORD:1A2B3C4E"), "00033TV-KAPA&RES:FAIL&COM:AUTH_REQUEST"},
        {F("TV-KAPA&COM:AUTH_REQUEST&PASSWORD:"), "00033TV-KAPA&RES:FAIL&COM:AUTH_REQUEST"},
        {F("TV-KAPA&COM:VERSION_REQUEST"), "00055TV-KAPA&RES:OK&COM:VERSION_REQUEST&VERSION:TVK-1007-22A"},
        {F("TV-KAPA&COM:PROTOCOL_REQUEST"), "00053TV-KAPA&RES:OK&COM:PROTOCOL_REQUEST&PROTOCOL:PVer-1.1"},
        {"00019TV-KAPA&COM:IDCHECK", "00026TV-KAPA&RES:OK&COM:IDCHECK"},
        {F("TV-KAPA&COM:DEVICE_SELECT&DEVICE:12"), "00032TV-KAPA&RES:OK&COM:DEVICE_SELECT"},
        // Unknown, and a reply-only name sent as a request.
        {F("TV-KAPA&COM:SELF_TEST"), "00032TV-KAPA&RES:FAIL&COM:UNK_COMMAND"},
        {F("TV-KAPA&COM:FORMAT_ERROR"), "00032TV-KAPA&RES:FAIL&COM:UNK_COMMAND"},
        // Malformed requests; the connection stays usable after each.
        {F("TV-KAPA&COM:"), "00033TV-KAPA&RES:FAIL&COM:FORMAT_ERROR"},
        {F(""), "00033TV-KAPA&RES:FAIL&COM:FORMAT_ERROR"},
        {F("TV-KAPB&COM:IDCHECK"), "00033TV-KAPA&RES:FAIL&COM:FORMAT_ERROR"},
        {F("TV-KAPA&RES:OK&COM:IDCHECK"), "00033TV-KAPA&RES:FAIL&COM:FORMAT_ERROR"},
        {F("TV-KAPA&COM:AUTH_REQUEST"), "00033TV-KAPA&RES:FAIL&COM:FORMAT_ERROR"},
        {F("TV-KAPA&COM:IDCHECK&EXTRA:1"), "00033TV-KAPA&RES:FAIL&COM:FORMAT_ERROR"},
        {F("TV-KAPA&COM:IDCHECK&EXTRA"), "00033TV-KAPA&RES:FAIL&COM:FORMAT_ERROR"},
        {F("TV-KAPA&COM:RESTART&TVKEXE:NO&TVKDAT:YES"), "00033TV-KAPA&RES:FAIL&COM:FORMAT_ERROR"},
        {F("TV-KAPA&COM:AUTH_REQUEST&PASSWORD:" + std::string(217, 'A')), "00033TV-KAPA&RES:FAIL&COM:FORMAT_ERROR"},
        {F("TV-KAPA&COM:AUTH_REQUEST&PASSWORD:1A2B3C4D"), "00031TV-KAPA&RES:OK&COM:AUTH_REQUEST"},
        // The unit restarts after this reply: last.
        {F("TV-KAPA&COM:RESTART&TVKDAT:YES&TVKEXE:NO"), "00026TV-KAPA&RES:OK&COM:RESTART"},
    });
}

// An empty --password makes the empty PASSWORD field correct, and --protocol none turns
// PROTOCOL_REQUEST into an unknown command. With these settings the restart keys begin with TVN,
// so the TVK pair is malformed. A request with the default token is refused in a reply that
// carries the new one.
TEST(SimUnitTest, TakesItsSettingsFromTheCommandLine) {
    ExpectReplies({"--password", "", "--version", "TVN-1007-22A", "--protocol", "none", "--token", "TV-NU",
                   "--fault", "IDCHECK=busy"},
                  {
                      {F("TV-NU&COM:AUTH_REQUEST&PASSWORD:"), "00029TV-NU&RES:OK&COM:AUTH_REQUEST"},
                      {F("TV-NU&COM:VERSION_REQUEST"), "00053TV-NU&RES:OK&COM:VERSION_REQUEST&VERSION:TVN-1007-22A"},
                      {F("TV-NU&COM:PROTOCOL_REQUEST"), "00030TV-NU&RES:FAIL&COM:UNK_COMMAND"},
                      {F("TV-NU&COM:RESTART&TVKDAT:YES&TVKEXE:YES"), "00031TV-NU&RES:FAIL&COM:FORMAT_ERROR"},
                      {F("TV-KAPA&COM:VERSION_REQUEST"), "00031TV-NU&RES:FAIL&COM:FORMAT_ERROR"},
                      {F("TV-NU&COM:IDCHECK"), "00026TV-NU&RES:BUSY&COM:IDCHECK"},
                      {F("TV-NU&COM:ERASE"), "00022TV-NU&RES:OK&COM:ERASE"},
                      // The unit restarts after this reply: last.
                      {F("TV-NU&COM:RESTART&TVNDAT:YES&TVNEXE:YES"), "00024TV-NU&RES:OK&COM:RESTART"},
                  });
}

TEST(SimUnitTest, ConnectCloseAnswersThenHangsUp) {
    tvtest::SimUnit sim(kSim, kPassword);
    ASSERT_TRUE(sim.started());
    Client client(sim.port());
    const std::string reply = "00032TV-KAPA&RES:OK&COM:CONNECT_CLOSE";
    EXPECT_EQ(client.Exchange(F("TV-KAPA&COM:CONNECT_CLOSE"), reply.size()), reply);
    EXPECT_TRUE(client.ClosedByPeer());
}

// Only the x is wrong; the text does have 19 characters. Without a readable length the end of the
// frame is unknown, so the unit hangs up after its reply, unlike after the malformed texts above.
TEST(SimUnitTest, NonDigitLengthGetsFormatErrorAndHangsUp) {
    tvtest::SimUnit sim(kSim, kPassword);
    ASSERT_TRUE(sim.started());
    Client client(sim.port());
    const std::string reply = "00033TV-KAPA&RES:FAIL&COM:FORMAT_ERROR";
    EXPECT_EQ(client.Exchange("0x019TV-KAPA&COM:IDCHECK", reply.size()), reply);
    EXPECT_TRUE(client.ClosedByPeer());
}

// What is checked once the expected bytes are in; HeaderAlone is checked earlier, at the first
// receive.
enum class After { Nothing, Quiet, Closed, HeaderAlone };

struct FaultCase {
    std::string control;
    std::string request;
    std::string reply;  // every byte expected back
    After after;
};

// Padding counts the whole text: 26 characters of reply, 5 of "&PAD:" and 225 X make 256. pad:10
// cuts the text to its first 10 characters instead. For short the header claims 36 while 26
// characters follow, so a client is left waiting for 10 more.
TEST(SimUnitTest, FaultSwitchesSetAtRunTime) {
    const std::string idcheck = F("TV-KAPA&COM:IDCHECK");
    const std::string okIdcheck = "TV-KAPA&RES:OK&COM:IDCHECK";
    const std::vector<FaultCase> cases = {
        {"set AUTH_REQUEST=fail", F("TV-KAPA&COM:AUTH_REQUEST&PASSWORD:1A2B3C4D"),
         "00033TV-KAPA&RES:FAIL&COM:AUTH_REQUEST", After::Nothing},
        {"set all=busy", idcheck, "00028TV-KAPA&RES:BUSY&COM:IDCHECK", After::Nothing},
        {"set PROTOCOL_REQUEST=fail", F("TV-KAPA&COM:PROTOCOL_REQUEST"),
         "00055TV-KAPA&RES:FAIL&COM:PROTOCOL_REQUEST&PROTOCOL:PVer-1.1", After::Nothing},
        {"set idcheck=unk", idcheck, "00032TV-KAPA&RES:FAIL&COM:UNK_COMMAND", After::Nothing},
        {"set IDCHECK=format", idcheck, "00033TV-KAPA&RES:FAIL&COM:FORMAT_ERROR", After::Nothing},
        {"set IDCHECK=busy", F("TV-KAPA&COM:ERASE"), "00024TV-KAPA&RES:OK&COM:ERASE", After::Nothing},
        {"set all=busy IDCHECK=ok", idcheck, "00026" + okIdcheck, After::Nothing},
        {"set IDCHECK=silent", idcheck, "", After::Quiet},
        {"set all=close", idcheck, "", After::Closed},
        {"set IDCHECK=oversize", idcheck, "00300" + okIdcheck + "&PAD:" + std::string(300 - 26 - 5, 'X'),
         After::Nothing},
        {"set IDCHECK=pad:256", idcheck, "00256" + okIdcheck + "&PAD:" + std::string(256 - 26 - 5, 'X'),
         After::Nothing},
        {"set IDCHECK=pad:257", idcheck, "00257" + okIdcheck + "&PAD:" + std::string(257 - 26 - 5, 'X'),
         After::Nothing},
        {"set IDCHECK=pad:10", idcheck, "00010TV-KAPA&RE", After::Nothing},
        {"set IDCHECK=nondigit", idcheck, "00A12" + okIdcheck, After::Nothing},
        {"set IDCHECK=short", idcheck, "00036" + okIdcheck, After::Quiet},
        {"set IDCHECK=split", idcheck, "00026" + okIdcheck, After::HeaderAlone},
    };
    tvtest::SimUnit sim(kSim, kPassword);
    ASSERT_TRUE(sim.started());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control);
        // Settings outlive a connection: without this, the earlier all=busy would still hold in
        // the ERASE case, which expects OK.
        ASSERT_TRUE(sim.Send("clear"));
        ASSERT_TRUE(sim.Send(c.control));
        Client client(sim.port());
        ASSERT_TRUE(client.Send(c.request));
        std::string got;
        if (c.after == After::HeaderAlone) {
            // One receive must bring just the 5 header bytes; Read would join both parts and hide
            // the split.
            got = client.RecvOnce();
            EXPECT_EQ(got.size(), 5u) << "header and text arrived together";
        }
        // Asks for what is still due: 31 - 5 = 26 bytes for split, 0 for silent and close.
        got += client.Read(c.reply.size() - got.size());
        EXPECT_EQ(got, c.reply);
        if (c.after == After::Quiet) {
            EXPECT_TRUE(client.Quiet());
        }
        if (c.after == After::Closed) {
            EXPECT_TRUE(client.ClosedByPeer());
        }
    }
}

// 100000 has six digits and cannot fit the five-digit length. The last line could leave something
// behind: taking IDCHECK=busy before looking at ERASE=nope would turn the reply below into BUSY.
TEST(SimUnitTest, RefusesBadControlLinesWhole) {
    tvtest::SimUnit sim(kSim, kPassword);
    ASSERT_TRUE(sim.started());
    for (const char* line : {"set IDCHECK=explode", "set", "set =fail", "set IDCHECK", "set IDCHECK=pad:x",
                             "set IDCHECK=pad:100000", "clear IDCHECK", "reboot", "set IDCHECK=busy ERASE=nope"})
        EXPECT_FALSE(sim.Send(line)) << line;
    // The last line's good half was not taken either.
    Client client(sim.port());
    const std::string reply = "00026TV-KAPA&RES:OK&COM:IDCHECK";
    EXPECT_EQ(client.Exchange(F("TV-KAPA&COM:IDCHECK"), reply.size()), reply);
}

// Frames are expected in order of arrival, not of connection, so second's comes first. Its line
// feed and backslash must come back from the record unchanged.
TEST(SimUnitTest, RecordsEveryFrameFromConcurrentConnections) {
    tvtest::SimUnit sim(kSim, kPassword);
    ASSERT_TRUE(sim.started());
    Client first(sim.port());
    Client second(sim.port());
    const std::string withLineBreak = F("TV-KAPA&COM:DEVICE_SELECT&DEVICE:1\n2\\");
    const std::string reply = "00032TV-KAPA&RES:OK&COM:DEVICE_SELECT";
    // The second connection is served while the first waits.
    EXPECT_EQ(second.Exchange(withLineBreak, reply.size()), reply);
    EXPECT_EQ(first.Exchange(F("TV-KAPA&COM:IDCHECK"), 26 + 5), "00026TV-KAPA&RES:OK&COM:IDCHECK");
    EXPECT_EQ(first.Exchange(F("garbage"), 38), "00033TV-KAPA&RES:FAIL&COM:FORMAT_ERROR");
    EXPECT_EQ(sim.ReceivedFrames(),
              (std::vector<std::string>{withLineBreak, "00019TV-KAPA&COM:IDCHECK", "00007garbage"}));
    // Closing its stdin ends the unit by itself.
    EXPECT_EQ(sim.Stop(), 0);
}

TEST(SimUnitTest, ListensOnlyOnLoopback) {
    for (const char* address : {"10.0.0.1", "0.0.0.0", "128.0.0.1", "192.168.1.10", "::1", "localhost", ""}) {
        tvtest::SimUnit sim(kSim, {"--address", address});
        EXPECT_FALSE(sim.started()) << address;
        EXPECT_EQ(sim.Stop(), 2) << address;
    }
    tvtest::SimUnit other(kSim, {"--address", "127.0.0.2", "--password", "1A2B3C4D"});
    ASSERT_TRUE(other.started());
    Client client(other.port(), "127.0.0.2");
    EXPECT_EQ(client.Exchange(F("TV-KAPA&COM:IDCHECK"), 31), "00026TV-KAPA&RES:OK&COM:IDCHECK");
}

// 70000 is above 65535, the highest TCP port, 8x does not end as a number, and --password lacks
// its value. All must stop the start with status 2 instead of falling back to a default.
TEST(SimUnitTest, RefusesBadStartOptions) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--fault", "IDCHECK=explode"}, {"--port", "70000"}, {"--port", "8x"}, {"--password"}, {"--frobnicate", "1"}}) {
        tvtest::SimUnit sim(kSim, args);
        EXPECT_FALSE(sim.started()) << args[0];
        EXPECT_EQ(sim.Stop(), 2) << args[0];
    }
}

}  // namespace
