// A plain TCP client for the simulator tests: hand-written frames out, raw
// bytes back, with short waits instead of blocking reads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace linktest {

// The text behind its five-digit length.
inline std::string Framed(const std::string& text) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%05zu", text.size());
    return digits + text;
}

class RawFrameClient {
public:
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
    // What one receive call of up to max bytes gives, after waiting up to
    // waitMs for data; empty on silence or close.
    std::string RecvOnce(int waitMs = 1000, size_t max = 4096) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, waitMs) <= 0) return {};
        std::string buf(max, '\0');
        const ssize_t r = ::recv(fd_, buf.data(), max, 0);
        buf.resize(r > 0 ? static_cast<size_t>(r) : 0);
        closed_ = r <= 0;
        return buf;
    }
    // Up to n bytes; fewer when the peer closes or goes quiet for waitMs.
    // calls counts the receive calls that gave bytes.
    std::string Read(size_t n, int waitMs = 1000, int* calls = nullptr) {
        std::string out;
        while (out.size() < n) {
            const std::string chunk = RecvOnce(waitMs, n - out.size());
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
        return Read(std::stoul(header));
    }
    bool ClosedByPeer() {
        const std::string more = RecvOnce(1000);
        return more.empty() && closed_;
    }
    // Nothing arrives within ms, and the connection is still open.
    bool Quiet(int ms = 100) {
        const std::string more = RecvOnce(ms);
        return more.empty() && !closed_;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
};

}  // namespace linktest
