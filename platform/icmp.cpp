/*
 * Sends one ICMP echo request and waits for the matching answer. Ping opens a datagram or raw
 * socket, builds the packet by hand, then polls until a deadline, passing each packet it receives
 * to IsEchoAnswer. The raw flag chosen when the socket is opened travels with those packets,
 * because it decides whether an IPv4 header must be skipped and the identifier compared. The only
 * state shared between calls is the atomic sequence counter.
 */
#include "platform/icmp.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "platform/socket.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kPayload[12] = "Data Buffer";  // with its NUL
constexpr size_t kHeader = 8;

std::atomic<uint16_t> g_sequence{1};

uint16_t Checksum(const uint8_t* data, size_t length) {
    uint32_t sum = 0;
    // Bytes are paired high byte first, whatever the host's byte order. Carries above 16 bits are
    // folded back in: 0xFFFF + 0x0002 = 0x10001 becomes 0x0002, and its complement 0xFFFD is
    // returned.
    for (size_t i = 0; i + 1 < length; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    if (length & 1) sum += static_cast<uint32_t>(data[length - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

bool PermissionRefused(int err) { return err == EPERM || err == EACCES || err == EPROTONOSUPPORT; }

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

PingResult Ping(const std::string& address, int timeoutMs) {
    uint32_t target = 0;
    if (!ParseIPv4(address, &target)) return PingResult::NoReply;

    bool raw = false;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) {
        // Only a permission-type refusal leads to the raw socket; any other error ends the call as
        // NoReply. Unavailable therefore means both kinds were refused.
        if (!PermissionRefused(errno)) return PingResult::NoReply;
        fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        if (fd < 0) return PermissionRefused(errno) ? PingResult::Unavailable : PingResult::NoReply;
        raw = true;
    }
    // Owns the descriptor from here on, so every return below closes it.
    Fd sock(fd);

    // A datagram socket gets its identifier from the system and only sees its
    // own replies; a raw one sees every ICMP packet and filters by identifier.
    const uint16_t id = static_cast<uint16_t>(::getpid());
    // The atomic increment gives concurrent calls different numbers; after 65535 it wraps to 0.
    const uint16_t seq = g_sequence.fetch_add(1);
    uint8_t packet[kHeader + sizeof kPayload] = {};
    packet[0] = ICMP_ECHO;
    packet[4] = static_cast<uint8_t>(id >> 8);
    packet[5] = static_cast<uint8_t>(id);
    packet[6] = static_cast<uint8_t>(seq >> 8);
    packet[7] = static_cast<uint8_t>(seq);
    std::memcpy(packet + kHeader, kPayload, sizeof kPayload);
    // Must run while bytes 2 and 3 are still zero, since the sum covers its own field, and after
    // all other bytes are set.
    uint16_t sum = Checksum(packet, sizeof packet);
    packet[2] = static_cast<uint8_t>(sum >> 8);
    packet[3] = static_cast<uint8_t>(sum);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = target;
    if (::sendto(fd, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) !=
        static_cast<ssize_t>(sizeof packet))
        return PingResult::NoReply;

    const EchoRequest sent{target, id, seq};
    // One fixed deadline for the whole wait: an unrelated packet uses up time instead of
    // restarting the time-out. A negative timeoutMs counts as 0.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left < 0) left = 0;
        pollfd p{fd, POLLIN, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return PingResult::NoReply;

        uint8_t reply[1500];
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        // MSG_DONTWAIT keeps a packet that vanished after poll reported it from blocking past the
        // deadline; the resulting EAGAIN goes back to poll.
        ssize_t n = ::recvfrom(fd, reply, sizeof reply, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return PingResult::NoReply;
        }
        // Anything else (another echo, another sender, another payload) is
        // not the answer; keep waiting for it until the time-out.
        if (IsEchoAnswer(reply, static_cast<size_t>(n), from.sin_addr.s_addr, sent, raw)) return PingResult::Reply;
    }
}

bool IsEchoAnswer(const uint8_t* packet, size_t length, uint32_t from, const EchoRequest& sent, bool raw) {
    if (!packet || from != sent.target) return false;
    const uint8_t* icmp = packet;
    if (raw) {
        if (length < 20 || (packet[0] >> 4) != 4) return false;
        // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20, so a
        // 40-byte packet leaves 20 bytes of ICMP.
        size_t ipHeader = static_cast<size_t>(packet[0] & 0x0F) * 4;
        if (ipHeader < 20 || ipHeader > length) return false;
        icmp += ipHeader;
        length -= ipHeader;
    }
    // Requiring exactly 8 + 12 = 20 bytes also keeps the header reads and the memcmp below in
    // bounds.
    if (length != kHeader + sizeof kPayload) return false;
    if (icmp[0] != ICMP_ECHOREPLY || icmp[1] != 0) return false;
    if ((icmp[6] << 8 | icmp[7]) != sent.sequence) return false;
    if (raw && (icmp[4] << 8 | icmp[5]) != sent.id) return false;
    return std::memcmp(icmp + kHeader, kPayload, sizeof kPayload) == 0;
}

}  // namespace platform
