// The simulated programmer unit, driven over a raw loopback socket with
// hand-written frames and checked byte for byte.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/sim_unit.h"

namespace {

// Starts the simulated unit as a process of its own, sends it frames over TCP and compares the
// replies byte for byte. A frame is five decimal digits giving the length of the text, then the
// text; F builds one. Client holds one connection and tells data, silence and hang-up apart
// through closed_, which RecvOnce sets. ExpectReplies plays a table of requests on a single
// connection, while the other tests use SimUnit and Client directly to set faults, read the record
// of received frames or check the exit status.
const char kSim[] = TARVEL_BIN_DIR "/tvk_sim";
const std::vector<std::string> kPassword = {"--password", "1A2B3C4D"};

std::string F(const std::string& text) {
    char digits[8];
    // The count leaves out the five digits themselves: "TV-KAPA&COM:IDCHECK" has 19 characters and
    // becomes "00019TV-KAPA&COM:IDCHECK". Empty text gives "00000".
    std::snprintf(digits, sizeof digits, "%05zu", text.size());
    return digits + text;
}

class Client {
public:
    explicit Client(int port, const char* address = "127.0.0.1") {
        // Close-on-exec keeps this socket out of processes started later; a copy held there would
        // keep the connection open after the destructor closes this one.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address, &addr.sin_addr);
        // A failure at either step only leaves connected_ false. The constructor reports nothing,
        // so a test that depends on the connection checks connected().
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return connected_; }

    bool Send(const std::string& bytes) {
        // MSG_NOSIGNAL turns a send to a unit that has hung up into a false result where a signal
        // would end the test. A partly sent frame is false too.
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Up to n bytes; fewer when the peer closes or goes quiet for waitMs.
    std::string Read(size_t n, int waitMs = 1000) {
        std::string out;
        // With n of 0 this returns at once without waiting. Otherwise waitMs applies to each
        // chunk, so a reply that arrives in pieces may take longer in all.
        while (out.size() < n) {
            // Asking only for what is still missing leaves further bytes in the socket, where
            // ClosedByPeer, Quiet or the next Exchange will come across them.
            std::string chunk = RecvOnce(waitMs, n - out.size());
            if (chunk.empty()) break;
            out += chunk;
        }
        return out;
    }
    // What one receive call gives, after waiting up to waitMs for data.
    std::string RecvOnce(int waitMs = 1000, size_t max = 4096) {
        pollfd p{fd_, POLLIN, 0};
        // A timeout returns empty text and leaves closed_ as it was. That is how silence is told
        // from a hang-up, which also gives empty text.
        if (::poll(&p, 1, waitMs) <= 0) return {};
        std::string buf(max, '\0');
        const ssize_t r = ::recv(fd_, buf.data(), max, 0);
        buf.resize(r > 0 ? static_cast<size_t>(r) : 0);
        // Set by an orderly close, where recv gives 0, and by a receive error alike.
        closed_ = r <= 0;
        return buf;
    }
    // Sends a request and reads a reply of the expected size.
    std::string Exchange(const std::string& frame, size_t expectedSize) {
        // Reads just the expected size. A reply with extra bytes would spoil the next one on this
        // connection, and a failed send shows up as a mismatch in the caller's comparison.
        return Send(frame) ? Read(expectedSize) : "<send failed>";
    }
    bool ClosedByPeer() {
        const std::string more = RecvOnce(1000);
        // Both halves are needed: leftover bytes make `more` non-empty, and a unit that merely
        // stays silent leaves closed_ false.
        return more.empty() && closed_;
    }
    // Proves silence only for the given time, so a longer wait makes the check stronger and the
    // test slower.
    bool Quiet(int ms = 100) {
        const std::string more = RecvOnce(ms);
        return more.empty() && !closed_;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
};

struct Exchange {
    std::string request;  // whole frame as sent
    std::string reply;    // whole frame expected back
};

// Runs the exchanges in order on one connection to a unit started with args.
void ExpectReplies(const std::vector<std::string>& args, const std::vector<Exchange>& rows) {
    // All rows share one unit and one connection, so a row that makes the unit hang up would fail
    // those after it. Such cases have tests of their own.
    tvtest::SimUnit sim(kSim, args);
    ASSERT_TRUE(sim.started());
    Client client(sim.port());
    ASSERT_TRUE(client.connected());
    for (const auto& row : rows)
        EXPECT_EQ(client.Exchange(row.request, row.reply.size()), row.reply) << "request " << row.request;
}

TEST(SimUnitTest, AnswersTheVocabularyWithDefaults) {
    // A wrong or empty password fails under the command's own name, while a missing field, an
    // extra one or fields in the wrong order give FORMAT_ERROR. The 217-letter password makes a
    // text of 34 + 217 = 251 characters, 256 with the digits, and is a format error as well. The
    // last row repeats the first request to show that the connection survived all of them.
    ExpectReplies(kPassword, {
        {"00042TV-KAPA&COM:AUTH_REQUEST&PASSWORD:1A2B3C4D", "00031TV-KAPA&RES:OK&COM:AUTH_REQUEST"},
        {F("TV-KAPA&COM:AUTH_REQUEST&PASSWORD:1A2B3C4E"), "00033TV-KAPA&RES:FAIL&COM:AUTH_REQUEST"},
        {F("TV-KAPA&COM:AUTH_REQUEST&PASSWORD:"), "00033TV-KAPA&RES:FAIL&COM:AUTH_REQUEST"},
        {F("TV-KAPA&COM:VERSION_REQUEST"), "00055TV-KAPA&RES:OK&COM:VERSION_REQUEST&VERSION:TVK-1007-22A"},
        {F("TV-KAPA&COM:PROTOCOL_REQUEST"), "00053TV-KAPA&RES:OK&COM:PROTOCOL_REQUEST&PROTOCOL:PVer-1.1"},
        {"00019TV-KAPA&COM:IDCHECK", "00026TV-KAPA&RES:OK&COM:IDCHECK"},
        {F("TV-KAPA&COM:DEVICE_SELECT&DEVICE:12"), "00032TV-KAPA&RES:OK&COM:DEVICE_SELECT"},
        {F("TV-KAPA&COM:RESTART&TVKDAT:YES&TVKEXE:NO"), "00026TV-KAPA&RES:OK&COM:RESTART"},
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
    });
}

TEST(SimUnitTest, TakesItsSettingsFromTheCommandLine) {
    // With these settings the RESTART fields are named TVNDAT and TVNEXE, and the TVK names are
    // format errors. The protocol "none" makes PROTOCOL_REQUEST an unknown command, and the old
    // token is refused. The fault touches IDCHECK alone, so ERASE is still answered OK.
    ExpectReplies({"--password", "", "--version", "TVN-1007-22A", "--protocol", "none", "--token", "TV-NU",
                   "--fault", "IDCHECK=busy"},
                  {
                      {F("TV-NU&COM:AUTH_REQUEST&PASSWORD:"), "00029TV-NU&RES:OK&COM:AUTH_REQUEST"},
                      {F("TV-NU&COM:VERSION_REQUEST"), "00053TV-NU&RES:OK&COM:VERSION_REQUEST&VERSION:TVN-1007-22A"},
                      {F("TV-NU&COM:PROTOCOL_REQUEST"), "00030TV-NU&RES:FAIL&COM:UNK_COMMAND"},
                      {F("TV-NU&COM:RESTART&TVNDAT:YES&TVNEXE:YES"), "00024TV-NU&RES:OK&COM:RESTART"},
                      {F("TV-NU&COM:RESTART&TVKDAT:YES&TVKEXE:YES"), "00031TV-NU&RES:FAIL&COM:FORMAT_ERROR"},
                      {F("TV-KAPA&COM:VERSION_REQUEST"), "00031TV-NU&RES:FAIL&COM:FORMAT_ERROR"},
                      {F("TV-NU&COM:IDCHECK"), "00026TV-NU&RES:BUSY&COM:IDCHECK"},
                      {F("TV-NU&COM:ERASE"), "00022TV-NU&RES:OK&COM:ERASE"},
                  });
}

TEST(SimUnitTest, ConnectCloseAnswersThenHangsUp) {
    tvtest::SimUnit sim(kSim, kPassword);
    ASSERT_TRUE(sim.started());
    Client client(sim.port());
    const std::string reply = "00032TV-KAPA&RES:OK&COM:CONNECT_CLOSE";
    EXPECT_EQ(client.Exchange(F("TV-KAPA&COM:CONNECT_CLOSE"), reply.size()), reply);
    // Checked after the full reply has been read, so the hang-up must follow the answer and not
    // replace it.
    EXPECT_TRUE(client.ClosedByPeer());
}

TEST(SimUnitTest, NonDigitLengthGetsFormatErrorAndHangsUp) {
    tvtest::SimUnit sim(kSim, kPassword);
    ASSERT_TRUE(sim.started());
    Client client(sim.port());
    const std::string reply = "00033TV-KAPA&RES:FAIL&COM:FORMAT_ERROR";
    // "0x019" is not five decimal digits, so the unit cannot tell where the frame ends. It answers
    // and then hangs up, whereas a malformed text behind a good length leaves the connection
    // usable.
    EXPECT_EQ(client.Exchange("0x019TV-KAPA&COM:IDCHECK", reply.size()), reply);
    EXPECT_TRUE(client.ClosedByPeer());
}

// What must hold once the reply is in: no further check, an open connection with no more bytes, a
// hang-up, or, for HeaderAlone, that the five digits came in a receive of their own.
enum class After { Nothing, Quiet, Closed, HeaderAlone };

struct FaultCase {
    // The line handed to the running unit before the request is sent.
    std::string control;
    std::string request;
    std::string reply;  // every byte expected back
    After after;
};

TEST(SimUnitTest, FaultSwitchesSetAtRunTime) {
    const std::string idcheck = F("TV-KAPA&COM:IDCHECK");
    const std::string okIdcheck = "TV-KAPA&RES:OK&COM:IDCHECK";
    // The plain IDCHECK reply has 26 characters, and "&PAD:" adds 5, so a declared length of 300
    // needs 300 - 26 - 5 = 269 X's. pad:10 cuts the text to its first 10 characters. "short"
    // declares 36 but sends 26, so the client is left waiting for ten bytes. A command's own
    // setting wins over "all", and command names are accepted in lower case.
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
        // The unit is shared by all cases, so earlier faults are cleared first; otherwise
        // "all=busy" would carry over into later rows.
        ASSERT_TRUE(sim.Send("clear"));
        ASSERT_TRUE(sim.Send(c.control));
        // Each case gets a new connection, since some faults end it or leave a reply unfinished.
        Client client(sim.port());
        ASSERT_TRUE(client.Send(c.request));
        std::string got;
        if (c.after == After::HeaderAlone) {
            // Must come before any Read: this receive would take up to 4096 bytes, so getting
            // exactly 5 shows that the text was not there yet.
            got = client.RecvOnce();
            EXPECT_EQ(got.size(), 5u) << "header and text arrived together";
        }
        // Fetches the rest, 31 - 5 = 26 bytes in the split case. For an empty reply it returns at
        // once and leaves the check to Quiet or ClosedByPeer.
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

TEST(SimUnitTest, RefusesBadControlLinesWhole) {
    tvtest::SimUnit sim(kSim, kPassword);
    ASSERT_TRUE(sim.started());
    // pad:100000 would need six digits where the header has five. The last line joins a valid
    // setting to an invalid one, which is what the request below relies on.
    for (const char* line : {"set IDCHECK=explode", "set", "set =fail", "set IDCHECK", "set IDCHECK=pad:x",
                             "set IDCHECK=pad:100000", "clear IDCHECK", "reboot", "set IDCHECK=busy ERASE=nope"})
        EXPECT_FALSE(sim.Send(line)) << line;
    // The last line's good half was not taken either.
    Client client(sim.port());
    const std::string reply = "00026TV-KAPA&RES:OK&COM:IDCHECK";
    EXPECT_EQ(client.Exchange(F("TV-KAPA&COM:IDCHECK"), reply.size()), reply);
}

TEST(SimUnitTest, RecordsEveryFrameFromConcurrentConnections) {
    tvtest::SimUnit sim(kSim, kPassword);
    ASSERT_TRUE(sim.started());
    Client first(sim.port());
    Client second(sim.port());
    // The line break and the backslash test the record kept by the unit: ReceivedFrames must give
    // the text back unchanged.
    const std::string withLineBreak = F("TV-KAPA&COM:DEVICE_SELECT&DEVICE:1\n2\\");
    const std::string reply = "00032TV-KAPA&RES:OK&COM:DEVICE_SELECT";
    // The second connection is served while the first waits.
    EXPECT_EQ(second.Exchange(withLineBreak, reply.size()), reply);
    EXPECT_EQ(first.Exchange(F("TV-KAPA&COM:IDCHECK"), 26 + 5), "00026TV-KAPA&RES:OK&COM:IDCHECK");
    EXPECT_EQ(first.Exchange(F("garbage"), 38), "00033TV-KAPA&RES:FAIL&COM:FORMAT_ERROR");
    // Frames are recorded with their digits, malformed ones included, in order of arrival across
    // both connections. Each exchange waits for its reply before the next begins, so that order is
    // fixed.
    EXPECT_EQ(sim.ReceivedFrames(),
              (std::vector<std::string>{withLineBreak, "00019TV-KAPA&COM:IDCHECK", "00007garbage"}));
    // Closing its stdin ends the unit by itself.
    EXPECT_EQ(sim.Stop(), 0);
}

TEST(SimUnitTest, ListensOnlyOnLoopback) {
    for (const char* address : {"10.0.0.1", "0.0.0.0", "128.0.0.1", "192.168.1.10", "::1", "localhost", ""}) {
        tvtest::SimUnit sim(kSim, {"--address", address});
        EXPECT_FALSE(sim.started()) << address;
        // Status 2 marks a refused start, unlike the 0 of a unit that ended normally.
        EXPECT_EQ(sim.Stop(), 2) << address;
    }
    tvtest::SimUnit other(kSim, {"--address", "127.0.0.2", "--password", "1A2B3C4D"});
    ASSERT_TRUE(other.started());
    Client client(other.port(), "127.0.0.2");
    EXPECT_EQ(client.Exchange(F("TV-KAPA&COM:IDCHECK"), 31), "00026TV-KAPA&RES:OK&COM:IDCHECK");
}

TEST(SimUnitTest, RefusesBadStartOptions) {
    // In turn: an unknown fault kind, a port above 65535, a port with trailing text, an option
    // without its value and an unknown option. Each has to stop the unit before it counts as
    // started.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--fault", "IDCHECK=explode"}, {"--port", "70000"}, {"--port", "8x"}, {"--password"}, {"--frobnicate", "1"}}) {
        tvtest::SimUnit sim(kSim, args);
        EXPECT_FALSE(sim.started()) << args[0];
        EXPECT_EQ(sim.Stop(), 2) << args[0];
    }
}

}  // namespace
