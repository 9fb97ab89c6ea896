/*
 * Checks which received packets IsEchoAnswer takes as the answer to one sent echo request. Reply
 * builds the packet bytes, with an IPv4 header in front for a raw socket, and the table alters the
 * address, id, sequence, payload or headers to see each change judged. The id counts only on raw
 * sockets.
 */
#include "platform/icmp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

uint32_t Ip(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// The two bytes of the id and of the sequence differ, so reading them in the wrong order would
// show: 0x1234 would become 0x3412.
const platform::EchoRequest kSent{Ip("127.0.0.2"), 0x1234, 0x0102};

// An echo reply as the socket hands it over: the ICMP message, behind an IPv4
// header of `ipWords` 32-bit words on a raw socket.
std::vector<uint8_t> Reply(uint16_t id, uint16_t seq, const std::string& data, int ipWords = 0) {
    std::vector<uint8_t> p;
    if (ipWords) {
        p.assign(static_cast<size_t>(ipWords) * 4, 0);
        // Version 4 in the high half, header length in words in the low half: 5 words give 0x45, a
        // 20-byte header.
        p[0] = static_cast<uint8_t>(0x40 | ipWords);
        p[9] = 1;  // ICMP
    }
    // Type 0 and code 0 mark an echo reply. The checksum stays 0 even in the packets expected to
    // pass, so acceptance must not depend on it.
    const uint8_t header[8] = {0, 0, 0, 0, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id),
                               static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
    p.insert(p.end(), header, header + 8);
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

// The explicit length keeps the trailing NUL as the twelfth byte; the NUL is part of the payload
// to match.
const std::string kData("Data Buffer\0", 12);

TEST(IcmpTest, OnlyTheTargetsEchoOfOurPayloadIsAnAnswer) {
    struct Case {
        const char* what;
        bool raw;
        std::vector<uint8_t> packet;
        const char* from;
        bool answer;
    };
    auto changed = [](std::vector<uint8_t> p, size_t at, uint8_t value) {
        p[at] = value;
        return p;
    };
    const std::vector<uint8_t> good = Reply(0x1234, 0x0102, kData);
    // The three header rows set byte 0: 0x65 claims version 6, 0x44 a header of 4 words or 16
    // bytes, and 0x4F one of 60 bytes in a packet of 40.
    const Case cases[] = {
        {"the reply", false, good, "127.0.0.2", true},
        {"another id on a datagram socket (the system's)", false, Reply(0x7777, 0x0102, kData), "127.0.0.2", true},
        {"from another address", false, good, "127.0.0.3", false},
        {"another payload", false, Reply(0x1234, 0x0102, std::string("Data Buffet\0", 12)), "127.0.0.2", false},
        {"the payload without its NUL", false, Reply(0x1234, 0x0102, "Data Buffer"), "127.0.0.2", false},
        {"the payload and more", false, Reply(0x1234, 0x0102, kData + "x"), "127.0.0.2", false},
        {"no payload", false, Reply(0x1234, 0x0102, ""), "127.0.0.2", false},
        {"another sequence", false, Reply(0x1234, 0x0103, kData), "127.0.0.2", false},
        {"an echo request", false, changed(good, 0, 8), "127.0.0.2", false},
        {"a reply with a code", false, changed(good, 1, 1), "127.0.0.2", false},
        {"raw: the reply", true, Reply(0x1234, 0x0102, kData, 5), "127.0.0.2", true},
        {"raw: behind IP options", true, Reply(0x1234, 0x0102, kData, 7), "127.0.0.2", true},
        {"raw: another id", true, Reply(0x7777, 0x0102, kData, 5), "127.0.0.2", false},
        {"raw: from another address", true, Reply(0x1234, 0x0102, kData, 5), "127.0.0.9", false},
        {"raw: another payload", true, Reply(0x1234, 0x0102, std::string(12, 'D'), 5), "127.0.0.2", false},
        {"raw: not IPv4", true, changed(Reply(0x1234, 0x0102, kData, 5), 0, 0x65), "127.0.0.2", false},
        {"raw: header length below 20", true, changed(Reply(0x1234, 0x0102, kData, 5), 0, 0x44), "127.0.0.2", false},
        {"raw: header longer than the packet", true, changed(Reply(0x1234, 0x0102, kData, 5), 0, 0x4F), "127.0.0.2",
         false},
        {"raw: read without its IP header", true, good, "127.0.0.2", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(platform::IsEchoAnswer(c.packet.data(), c.packet.size(), Ip(c.from), kSent, c.raw), c.answer);
    }
    // The sender matches here, so the missing bytes alone must lead to the refusal, without
    // reading the null pointer.
    EXPECT_FALSE(platform::IsEchoAnswer(nullptr, 0, kSent.target, kSent, false));
}

}  // namespace
