/*
 * Checks the text protocol in two stages: frames built and parsed as plain strings, then whole
 * exchanges over TCP on 127.0.0.1. A frame is five decimal digits giving the text length, then the
 * text itself, a token followed by &KEY:value pairs. The string tests run tables of cases through
 * BuildRequest, BuildResponse and ParseResponse. The socket tests script the other end in a
 * LoopbackServer handler, which runs on its own thread. The two tests that read what the handler
 * stored therefore close their socket and join that thread first.
 */
#include "control/net/protocol.h"

#include <gtest/gtest.h>

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "loopback_server.h"

namespace {

using C = ProtocolCommand;
using linktest::Framed;
using linktest::LoopbackServer;

// One row of the request table. A row with an empty frame expects a refusal: BuildRequest returns
// 0, empties out and sets an error text.
struct RequestCase {
    const char* token;
    C command;
    std::vector<std::string> args;
    std::string frame;  // empty: refused or no request form
};

// The digits count the text only, not themselves: TV-KAPA&COM:IDCHECK is 7 + 5 + 7 = 19
// characters, so its frame starts with 00019. RESTART takes two arguments for both tokens but
// names them by token, TVKDAT and TVKEXE against TVNDAT and TVNEXE. In the long UPDATE row the
// text is 24 + 219 + 7 = 250, which makes 255 bytes with the digits. The refused rows include an
// extra argument, a '&' or a NUL inside a value, and numbers that name no command.
TEST(BuildRequestTest, FramesAsExactBytes) {
    const std::string longPath219(219, 'p');
    const std::string longPath220(220, 'p');
    const RequestCase cases[] = {
        {"TV-KAPA", C::IDCHECK, {}, "00019TV-KAPA&COM:IDCHECK"},
        {"TV-KAPA", C::AUTH_REQUEST, {""}, "00034TV-KAPA&COM:AUTH_REQUEST&PASSWORD:"},
        {"TV-KAPA", C::AUTH_REQUEST, {"1A2B3C4D"}, "00042TV-KAPA&COM:AUTH_REQUEST&PASSWORD:1A2B3C4D"},
        {"TV-KAPA", C::NEW_DATA_DOWNLOAD, {"1A2B", "3C4D", "137438953472"},
         "00070TV-KAPA&COM:NEW_DATA_DOWNLOAD&CHECKSUM:1A2B&CRC:3C4D&SIZE:137438953472"},
        {"TV-KAPA", C::UPDATE, {"C:\\tvk\\tvka.dat", "1024"}, "00049TV-KAPA&COM:UPDATE&PATH:C:\\tvk\\tvka.dat&SIZE:1024"},
        {"TV-KAPA", C::RESTART, {"NO", "YES"}, "00040TV-KAPA&COM:RESTART&TVKDAT:NO&TVKEXE:YES"},
        {"TV-NU", C::RESTART, {"YES", "NO"}, "00038TV-NU&COM:RESTART&TVNDAT:YES&TVNEXE:NO"},
        {"TV-NU", C::VERSION_REQUEST, {}, "00025TV-NU&COM:VERSION_REQUEST"},
        // 255 bytes and the NUL fill the request buffer; one more is refused.
        {"TV-KAPA", C::UPDATE, {longPath219, "1"}, "00250TV-KAPA&COM:UPDATE&PATH:" + longPath219 + "&SIZE:1"},
        {"TV-KAPA", C::UPDATE, {longPath220, "1"}, ""},
        {"TV-KAPA", static_cast<C>(8), {}, ""},
        {"TV-KAPA", static_cast<C>(99), {}, ""},
        {"TV-KAPA", C::UNK_COMMAND, {}, ""},
        {"TV-KAPA", C::FORMAT_ERROR, {}, ""},
        {"TV-KAPA", C::AUTH_REQUEST, {"pass&COM:BREAK"}, ""},
        {"TV-KAPA", C::AUTH_REQUEST, {std::string("a\0b", 3)}, ""},
        {"TV-KAPA", C::DATA_DOWNLOAD, {}, ""},
        {"TV-KAPA", C::IDCHECK, {"extra"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.command));
        // Starts with old text, so that a refused request must be seen to clear it and not just
        // leave it alone.
        std::string out = "stale";
        std::string error;
        size_t n = BuildRequest(c.token, out, c.command, c.args, &error);
        EXPECT_EQ(out, c.frame);
        EXPECT_EQ(n, c.frame.size());
        // An error text goes with a refusal and with nothing else; an accepted request must leave
        // error empty.
        EXPECT_EQ(error.empty(), !c.frame.empty());
    }
}

TEST(BuildResponseTest, ReplyFramesParseBack) {
    std::string out;
    // The return value counts the whole frame: 5 digits and 28 characters of text make 33.
    EXPECT_EQ(BuildResponse("TV-KAPA", out, C::DATA_SAVE, "OK"), 33u);
    EXPECT_EQ(out, "00028TV-KAPA&RES:OK&COM:DATA_SAVE");
    // FORMAT_ERROR is always the fixed FAIL reply.
    BuildResponse("TV-KAPA", out, C::FORMAT_ERROR, "OK");
    EXPECT_EQ(out, "00033TV-KAPA&RES:FAIL&COM:FORMAT_ERROR");
    // The values are passed without keys; the command supplies PRO and GANG, in that order.
    BuildResponse("TV-KAPA", out, C::STATUS_REQUEST, "RUN", {"-1", "00FF"});
    EXPECT_EQ(out, "00051TV-KAPA&RES:RUN&COM:STATUS_REQUEST&PRO:-1&GANG:00FF");
    std::string result;
    std::vector<std::string> values;
    // substr(5) drops the length digits, since ParseResponse takes the text alone. A failed parse
    // ends the test here, because result and values would hold nothing worth comparing.
    ASSERT_TRUE(ParseResponse("TV-KAPA", out.substr(5), C::STATUS_REQUEST, result, values));
    EXPECT_EQ(result, "RUN");
    EXPECT_EQ(values, (std::vector<std::string>{"-1", "00FF"}));
    // Both refusals return 0: the number 8 names no command, and a '&' inside a value would start
    // a new key. out held the status frame before these two calls, so finding it empty shows that
    // a refusal clears it.
    EXPECT_EQ(BuildResponse("TV-KAPA", out, static_cast<C>(8), "OK"), 0u);
    EXPECT_EQ(BuildResponse("TV-KAPA", out, C::DATA_UPLOAD, "OK", {"1&2"}), 0u);
    EXPECT_TRUE(out.empty());
}

// One reply text and what parsing it must give. Where match is false the row's result and values
// are not used; the test then wants the caller's own strings left as they were.
struct ParseCase {
    const char* what;
    const char* token;
    std::string reply;
    C command;
    bool match;
    std::string result;
    std::vector<std::string> values;
};

// The table fixes how tolerant the parser is. The token may stand after other characters and a
// further key may follow, but a NUL ends the text. NEW_DATA_DOWNLOAD and DATA_DOWNLOAD must not
// match each other, although one name contains the other. Long values are cut, not refused: result
// words and counts to 11 characters, so 123456789012345 gives 12345678901, and versions to 19. An
// empty version is accepted, while PRO without digits is not.
TEST(ParseResponseTest, RecognisesReplies) {
    const ParseCase cases[] = {
        {"plain", "TV-KAPA", "TV-KAPA&RES:OK&COM:IDCHECK", C::IDCHECK, true, "OK", {}},
        {"trailing key", "TV-KAPA", "TV-KAPA&RES:OK&COM:ERASE&EXTRA:1", C::ERASE, true, "OK", {}},
        {"match inside", "TV-KAPA", "xxTV-KAPA&RES:BUSY&COM:BLANK", C::BLANK, true, "BUSY", {}},
        {"other command", "TV-KAPA", "TV-KAPA&RES:OK&COM:ERASE", C::BLANK, false, "", {}},
        {"other token", "TV-KAPA", "TV-NU&RES:OK&COM:IDCHECK", C::IDCHECK, false, "", {}},
        {"short token", "TV-NU", "TV-NU&RES:OK&COM:AUTH_REQUEST", C::AUTH_REQUEST, true, "OK", {}},
        {"PRO -1", "TV-KAPA", "TV-KAPA&RES:RUN&COM:STATUS_REQUEST&PRO:-1&GANG:00FF", C::STATUS_REQUEST, true,
         "RUN", {"-1", "00FF"}},
        {"PRO without digits", "TV-KAPA", "TV-KAPA&RES:RUN&COM:STATUS_REQUEST&PRO:&GANG:00FF", C::STATUS_REQUEST,
         false, "", {}},
        {"plain vs NEW", "TV-KAPA", "TV-KAPA&RES:OK&COM:DATA_DOWNLOAD&SIZE:10", C::NEW_DATA_DOWNLOAD, false, "",
         {}},
        {"NEW vs plain", "TV-KAPA", "TV-KAPA&RES:OK&COM:NEW_DATA_DOWNLOAD&SIZE:10", C::DATA_DOWNLOAD, false, "",
         {}},
        {"NEW", "TV-KAPA", "TV-KAPA&RES:OK&COM:NEW_DATA_DOWNLOAD&SIZE:10", C::NEW_DATA_DOWNLOAD, true, "OK",
         {"10"}},
        {"128 GiB size", "TV-KAPA", "TV-KAPA&RES:OK&COM:DATA_UPLOAD&SIZE:137438953472", C::DATA_UPLOAD, true, "OK",
         {"137438953472"}},
        {"buffer info", "TV-KAPA", "TV-KAPA&RES:OK&COM:BUFFER_INFO_REQUEST&SIZE:2000000000&CHECKSUM:1A2B&CRC:FFFF",
         C::BUFFER_INFO_REQUEST, true, "OK", {"2000000000", "1A2B", "FFFF"}},
        {"selected -3", "TV-KAPA", "TV-KAPA&RES:OK&COM:SELECTED_DEVICE_REQUEST&DEVICE:-3",
         C::SELECTED_DEVICE_REQUEST, true, "OK", {"-3"}},
        {"count cut to 11", "TV-KAPA", "TV-KAPA&RES:OK&COM:DEVICE_LIST_REQUEST&DEVICES:123456789012345",
         C::DEVICE_LIST_REQUEST, true, "OK", {"12345678901"}},
        {"word cut to 11", "TV-KAPA", "TV-KAPA&RES:ABCDEFGHIJKLMN&COM:IDCHECK", C::IDCHECK, true, "ABCDEFGHIJK", {}},
        {"version cut to 19", "TV-KAPA", "TV-KAPA&RES:OK&COM:VERSION_REQUEST&VERSION:TVK-1007-22A-0123456789",
         C::VERSION_REQUEST, true, "OK", {"TVK-1007-22A-012345"}},
        {"empty version", "TV-KAPA", "TV-KAPA&RES:OK&COM:PROTOCOL_REQUEST&PROTOCOL:", C::PROTOCOL_REQUEST, true,
         "OK", {""}},
        {"unknown command", "TV-KAPA", "TV-KAPA&RES:FAIL&COM:UNK_COMMAND", C::UNK_COMMAND, true, "FAIL", {}},
        {"format error", "TV-KAPA", "TV-KAPA&RES:FAIL&COM:FORMAT_ERROR", C::FORMAT_ERROR, true, "keep", {"keep"}},
        {"format error OK", "TV-KAPA", "TV-KAPA&RES:OK&COM:FORMAT_ERROR", C::FORMAT_ERROR, false, "", {}},
        {"stops at NUL", "TV-KAPA", std::string("x\0TV-KAPA&RES:OK&COM:IDCHECK", 28), C::IDCHECK, false, "", {}},
        {"unused number", "TV-KAPA", "TV-KAPA&RES:OK&COM:IDCHECK", static_cast<C>(8), false, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both outputs start as "keep" to show whether the parser wrote to them. The FORMAT_ERROR
        // row matches and still expects "keep" in both, so a true return does not by itself mean
        // that they were filled.
        std::string result = "keep";
        std::vector<std::string> values = {"keep"};
        EXPECT_EQ(ParseResponse(c.token, c.reply, c.command, result, values), c.match);
        if (c.match) {
            EXPECT_EQ(result, c.result);
            EXPECT_EQ(values, c.values);
        } else {
            EXPECT_EQ(result, "keep");
            EXPECT_EQ(values, std::vector<std::string>{"keep"});
        }
    }
}

// Exchange against a loopback server: the server reads the request, then
// writes the given chunks with a short pause between them, then optionally
// stays silent until the client closes.
struct ExchangeCase {
    const char* what;
    std::vector<std::string> chunks;
    bool silentAfter;
    ExchangeStatus status;
    // Separate from status, because a frame can arrive whole and still not answer the command. The
    // UNK_COMMAND row has Ok with parsed false, while a FAIL that names IDCHECK is parsed.
    bool parsed;
    std::string result;
};

// HeaderFailed stands for a silence or a close before the five digits are in, TextFailed for the
// same after them. The sign and space rows hold headers that strtol would read as 26, so they show
// that each of the five characters must be a digit.
TEST(ExchangeTest, ReadsWholeFramesAndRefusesBadOnes) {
    const std::string ok = "TV-KAPA&RES:OK&COM:IDCHECK";
    std::string text256 = ok + "&PAD:";
    // ok has 26 characters and &PAD: adds 5, so 225 x characters bring the text to exactly 256,
    // the longest length accepted.
    text256 += std::string(256 - text256.size(), 'x');
    const std::string text257 = text256 + "x";
    const ExchangeCase cases[] = {
        {"one write", {Framed(ok)}, false, ExchangeStatus::Ok, true, "OK"},
        {"split header and text", {"000", "26TV-KAPA&RES", ":OK&COM:", "IDCHECK"}, false, ExchangeStatus::Ok, true,
         "OK"},
        {"256 accepted", {Framed(text256)}, false, ExchangeStatus::Ok, true, "OK"},
        {"257 refused", {Framed(text257)}, false, ExchangeStatus::BadLength, false, ""},
        {"non-digit", {"00A26" + ok}, false, ExchangeStatus::BadLength, false, ""},
        {"sign", {"+0026" + ok}, false, ExchangeStatus::BadLength, false, ""},
        {"space", {" 0026" + ok}, false, ExchangeStatus::BadLength, false, ""},
        {"unit answers FAIL", {Framed("TV-KAPA&RES:FAIL&COM:IDCHECK")}, false, ExchangeStatus::Ok, true, "FAIL"},
        {"unit does not know it", {Framed("TV-KAPA&RES:FAIL&COM:UNK_COMMAND")}, false, ExchangeStatus::Ok, false, ""},
        {"silence", {}, true, ExchangeStatus::HeaderFailed, false, ""},
        {"half a header then silence", {"000"}, true, ExchangeStatus::HeaderFailed, false, ""},
        {"text cut short then silence", {"00026TV-KAPA&RES"}, true, ExchangeStatus::TextFailed, false, ""},
        {"sudden close", {}, false, ExchangeStatus::HeaderFailed, false, ""},
        {"close inside the text", {"00026TV-KAPA"}, false, ExchangeStatus::TextFailed, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Written by the server thread and compared only after server.reset() has joined it, so it
        // needs no lock.
        std::string request;
        // The bytes the fake sent, once it sends no more.
        std::atomic<int64_t> silentAt{-1};
        // Held by pointer so that the thread can be joined inside the loop body, before the
        // checks.
        auto server = std::make_unique<LoopbackServer>([&](int fd) {
            linktest::ReadFrame(fd, request);
            int64_t sent = 0;
            for (const auto& chunk : c.chunks) {
                linktest::WriteAll(fd, chunk);
                sent += static_cast<int64_t>(chunk.size());
                // Gives the client time to receive a chunk by itself, so that split headers and
                // texts reach it in pieces.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (c.silentAfter) {
                // Stored after the last write, so a value of 0 or more says that no further bytes
                // will follow. The start value is -1 because 0 is a real total: the silence row
                // sends nothing.
                silentAt = sent;
                linktest::DrainUntilClosed(fd);
            }
        });
        platform::TcpSocket socket;
        ASSERT_TRUE(socket.Create());
        // A silence ends a receive when the fake fell silent and every byte it
        // sent was read; the clock never does.
        socket.SetTimeouts(600000, 600000);
        // Each silence ends one receive: the exchange waits out one time-out.
        int silences = 0;
        socket.SetQuietSign([&silentAt, &silences](int fd) {
            tcp_info info{};
            socklen_t infoLen = sizeof info;
            int unread = 0;
            // An empty receive queue alone would also be seen while bytes are still on their way,
            // so the kernel's count of received bytes must equal the sent total as well. After the
            // single chunk 000, silentAt is 3, and quiet holds once tcpi_bytes_received is 3 and
            // FIONREAD reports 0 unread.
            const bool quiet = silentAt >= 0 && ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &infoLen) == 0 &&
                               ::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0 &&
                               static_cast<int64_t>(info.tcpi_bytes_received) == silentAt;
            silences += quiet;
            return quiet;
        });
        ASSERT_TRUE(socket.Connect("127.0.0.1", server->port(), 1000));
        ExchangeResult r = Exchange(socket, "TV-KAPA", C::IDCHECK);
        // Tells a time-out from a close: both end in HeaderFailed or TextFailed, but only the rows
        // that fall silent may report a quiet time-out.
        EXPECT_EQ(socket.QuietTimeout(), c.silentAfter);
        EXPECT_EQ(silences, c.silentAfter ? 1 : 0);
        // Must come before the join. In a silent row the handler drains until the client closes,
        // so joining first would wait on a handler that waits on this socket.
        socket.Close();
        server.reset();  // joins the server thread
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.parsed, c.parsed);
        EXPECT_EQ(r.result, c.result);
        // Holds for the failing rows too, as the request is sent before the reply is read.
        // ReadFrame stores the text without its digits.
        EXPECT_EQ(request, "TV-KAPA&COM:IDCHECK");
        if (c.status == ExchangeStatus::Ok) {
            EXPECT_EQ(r.reply.rfind("TV-KAPA&RES:", 0), 0u);
        }
    }
}

// Both replies can wait in the receive queue together. An exchange that received more than its own
// frame would swallow the start of the second one, and the ReceiveReply that follows would fail.
TEST(ExchangeTest, JoinedFramesAreReadOneAtATime) {
    LoopbackServer server([&](int fd) {
        std::string text;
        linktest::ReadFrame(fd, text);
        // Both replies in one write, before the second request arrives.
        linktest::WriteAll(fd, Framed("TV-KAPA&RES:OK&COM:VERSION_REQUEST&VERSION:TVK-1007-22A") +
                                   Framed("TV-KAPA&RES:OK&COM:PROTOCOL_REQUEST&PROTOCOL:PVer-1.1"));
        // The client sends no second request, so this read ends only when the client closes its
        // socket.
        linktest::ReadFrame(fd, text);
        linktest::DrainUntilClosed(fd);
    });
    platform::TcpSocket socket;
    ASSERT_TRUE(socket.Create());
    socket.SetTimeouts(600000, 600000);
    ASSERT_TRUE(socket.Connect("127.0.0.1", server.port(), 1000));
    ExchangeResult v = Exchange(socket, "TV-KAPA", C::VERSION_REQUEST);
    // The exchange took its own frame only: the next one still waits whole.
    std::string next;
    // Reads without sending a request first, since the second reply was written together with the
    // first.
    EXPECT_EQ(ReceiveReply(socket, next), ExchangeStatus::Ok);
    socket.Close();
    ASSERT_TRUE(v.okReply());
    EXPECT_EQ(v.values, std::vector<std::string>{"TVK-1007-22A"});
    EXPECT_EQ(next, "TV-KAPA&RES:OK&COM:PROTOCOL_REQUEST&PROTOCOL:PVer-1.1");
}

// The argument 1&COM:ERASE would put a second COM key into the request, so it has to be refused
// before a single byte is sent.
TEST(ExchangeTest, RefusedRequestSendsNothing) {
    // Keeps three outcomes apart: "none" if the handler did not run, "bytes" if anything arrived,
    // "nothing" if the read ended without a byte.
    std::string received = "none";
    auto server = std::make_unique<LoopbackServer>([&](int fd) {
        std::string digits;
        received = linktest::ReadExact(fd, digits, 1) ? "bytes" : "nothing";
    });
    platform::TcpSocket socket;
    ASSERT_TRUE(socket.Create());
    socket.SetTimeouts(200, 200);
    ASSERT_TRUE(socket.Connect("127.0.0.1", server->port(), 1000));
    ExchangeResult r = Exchange(socket, "TV-KAPA", C::DEVICE_SELECT, {"1&COM:ERASE"});
    socket.Close();
    // The server has accepted by now (the connect completed); the join waits
    // for its read to end at our close.
    while (server->connections() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server.reset();
    EXPECT_EQ(r.status, ExchangeStatus::Refused);
    // The error text has to name the character that caused the refusal.
    EXPECT_NE(r.error.find("'&'"), std::string::npos);
    EXPECT_EQ(received, "nothing");
}

}  // namespace
