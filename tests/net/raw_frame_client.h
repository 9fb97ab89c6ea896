// A plain TCP client for the simulator tests: hand-written frames out, raw
// bytes back.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "tests/support/sim_unit.h"

namespace linktest {

// The text behind its five-digit length.
inline std::string Framed(const std::string& text) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%05zu", text.size());
    return digits + text;
}

// Its reads wait for an event, never for a guessed silence: the bytes asked
// for, the unit's close, or the simulated unit's word that it sends nothing
// more on this connection until asked (its "#quiet" record). kStuckMs only
// ends a test whose unit does none of these.
class RawFrameClient {
public:
    static constexpr int kStuckMs = 60000;

    explicit RawFrameClient(int port, const char* address = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address, &addr.sin_addr);
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawFrameClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawFrameClient(const RawFrameClient&) = delete;
    RawFrameClient& operator=(const RawFrameClient&) = delete;

    bool connected() const { return connected_; }

    bool Send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // What one receive call of up to max bytes gives; empty on close, or
    // once the unit said it went quiet with every byte it sent read.
    std::string RecvOnce(size_t max = 4096) {
        if (!Wait([this] { return tvtest::UnitWentQuiet(fd_); })) return {};
        std::string buf(max, '\0');
        const ssize_t r = ::recv(fd_, buf.data(), max, 0);
        buf.resize(r > 0 ? static_cast<size_t>(r) : 0);
        closed_ = r <= 0;
        return buf;
    }
    // Up to n bytes; fewer when the unit closes or goes quiet first. calls
    // counts the receive calls that gave bytes.
    std::string Read(size_t n, int* calls = nullptr) {
        std::string out;
        while (out.size() < n) {
            const std::string chunk = RecvOnce(n - out.size());
            if (chunk.empty()) break;
            if (calls) ++*calls;
            out += chunk;
        }
        return out;
    }
    // Sends a request and reads a reply of the expected size.
    std::string Exchange(const std::string& frame, size_t expectedSize) {
        return Send(frame) ? Read(expectedSize) : "<send failed>";
    }
    // Sends a request and reads one whole reply frame; the frame's text.
    std::string ExchangeFrame(const std::string& frame) {
        if (!Send(frame)) return "<send failed>";
        const std::string header = Read(5);
        if (header.size() != 5) return "<no header>";
        if (header.find_first_not_of("0123456789") != std::string::npos) return "<bad header " + header + ">";
        return Read(std::stoul(header));
    }
    // The unit closes the connection with nothing more sent.
    bool ClosedByPeer() {
        const std::string more = RecvOnce();
        return more.empty() && closed_;
    }
    // The unit says it went quiet on this connection, with nothing more sent
    // and the connection still open.
    bool Quiet() {
        const std::string more = RecvOnce();
        return more.empty() && !closed_;
    }
    // The unit says it takes no more data (its "#stalled" record), with
    // nothing sent back and the connection open.
    bool StoppedTaking() {
        if (Wait([this] { return tvtest::UnitStoppedTaking(fd_); })) return false;
        int unread = 0;
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 0 && ::ioctl(fd_, FIONREAD, &unread) == 0 && unread == 0;
    }

private:
    // Waits in short looks for bytes (or the close) to read: true then;
    // false once done() holds first, or after kStuckMs.
    template <typename Done>
    bool Wait(Done done) {
        for (int waited = 0; waited < kStuckMs; waited += kLookMs) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, kLookMs) > 0) return true;
            if (done()) return false;
        }
        return false;
    }
    static constexpr int kLookMs = 5;

    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
};

}  // namespace linktest
