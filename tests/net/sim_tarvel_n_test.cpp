// The simulated unit started for Tarvel-N (--token TV-NU, nothing else): every
// reply carries that token, is 2 bytes shorter than the Tarvel-K unit's reply
// to the same request, and names the model's own firmware and restart keys.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/net/raw_frame_client.h"
#include "tests/support/sim_unit.h"

namespace {

const char kSim[] = TARVEL_BIN_DIR "/tvk_sim";

struct Row {
    std::string request;  // after "<token>&COM:"; '#' stands for the model letter, '@' for the other's
    std::string reply;    // the Tarvel-N unit's whole reply text
    std::string data;     // bytes sent after the reply (a download's data)
    std::string after;    // the Tarvel-N unit's next reply text, when data was sent
};

std::string WithLetter(std::string text, char letter, char other) {
    for (char& c : text) {
        if (c == '#') c = letter;
        else if (c == '@') c = other;
    }
    return text;
}

TEST(SimTarvelNTest, EveryReplyFollowsTheToken) {
    const std::vector<Row> rows = {
        {"AUTH_REQUEST&PASSWORD:1A2B3C4D", "TV-NU&RES:OK&COM:AUTH_REQUEST", {}, {}},
        {"AUTH_REQUEST&PASSWORD:1A2B3C4E", "TV-NU&RES:FAIL&COM:AUTH_REQUEST", {}, {}},
        {"VERSION_REQUEST", "TV-NU&RES:OK&COM:VERSION_REQUEST&VERSION:TVN-1007-22A", {}, {}},
        {"PROTOCOL_REQUEST", "TV-NU&RES:OK&COM:PROTOCOL_REQUEST&PROTOCOL:PVer-1.1", {}, {}},
        {"LIBVER_REQUEST", "TV-NU&RES:OK&COM:LIBVER_REQUEST&VERSION:VER3.0", {}, {}},
        {"DEVICE_SELECT&DEVICE:7", "TV-NU&RES:OK&COM:DEVICE_SELECT", {}, {}},
        {"SELECTED_DEVICE_REQUEST", "TV-NU&RES:OK&COM:SELECTED_DEVICE_REQUEST&DEVICE:7", {}, {}},
        {"BUFFER_INFO_REQUEST", "TV-NU&RES:OK&COM:BUFFER_INFO_REQUEST&SIZE:0&CHECKSUM:0000&CRC:0000", {}, {}},
        {"PROGRAM", "TV-NU&RES:OK&COM:PROGRAM", {}, {}},
        {"STATUS_REQUEST", "TV-NU&RES:OK&COM:STATUS_REQUEST&PRO:100&GANG:FFFF", {}, {}},
        {"NETWORKMODEON", "TV-NU&RES:OK&COM:NETWORKMODEON", {}, {}},
        {"DATA_DOWNLOAD&SIZE:4", "TV-NU&RES:OK&COM:DATA_DOWNLOAD&SIZE:4", "abcd", "TV-NU&RES:OK&COM:DATA_SAVE"},
        {"SELF_TEST", "TV-NU&RES:FAIL&COM:UNK_COMMAND", {}, {}},
        {"IDCHECK&EXTRA:1", "TV-NU&RES:FAIL&COM:FORMAT_ERROR", {}, {}},
        // The other model's restart keys are a malformed request.
        {"RESTART&TV@DAT:YES&TV@EXE:NO", "TV-NU&RES:FAIL&COM:FORMAT_ERROR", {}, {}},
        // The unit restarts after this reply: last.
        {"RESTART&TV#DAT:YES&TV#EXE:NO", "TV-NU&RES:OK&COM:RESTART", {}, {}},
    };

    tvtest::SimUnit n(kSim, {"--token", "TV-NU"});
    tvtest::SimUnit k(kSim);
    ASSERT_TRUE(n.started() && k.started());
    linktest::RawFrameClient toN(n.port()), toK(k.port());
    ASSERT_TRUE(toN.connected() && toK.connected());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.request);
        const std::string framed = linktest::Framed(row.reply);
        const std::string request = linktest::Framed("TV-NU&COM:" + WithLetter(row.request, 'N', 'K'));
        EXPECT_EQ(toN.Exchange(request, framed.size()), framed);
        // The Tarvel-K unit answers the same request (in its own words) with a
        // length two above.
        const std::string kRequest = linktest::Framed("TV-KAPA&COM:" + WithLetter(row.request, 'K', 'N'));
        const std::string kReply = toK.Exchange(kRequest, framed.size() + 2);
        ASSERT_EQ(kReply.size(), framed.size() + 2);
        EXPECT_EQ(std::stoul(kReply.substr(0, 5)), row.reply.size() + 2);
        if (row.data.empty()) continue;
        const std::string after = linktest::Framed(row.after);
        EXPECT_EQ(toN.Exchange(row.data, after.size()), after);
        EXPECT_EQ(toK.Exchange(row.data, after.size() + 2).size(), after.size() + 2);
    }
}

}  // namespace
