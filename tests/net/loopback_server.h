// A tiny TCP server on a loopback address for the link tests: a thread that
// accepts connections and runs a script on each, one after the other.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "tests/net/raw_frame_client.h"

namespace linktest {

// send may take only part of the bytes, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a closed peer into a false return instead of a SIGPIPE that would end the test process.
inline bool WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// TCP may split a frame anywhere, so pieces are gathered until n bytes are in. A close or an error
// midway returns false and leaves the rest of out as zero bytes.
inline bool ReadExact(int fd, std::string& out, size_t n) {
    out.assign(n, '\0');
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::recv(fd, out.data() + done, n - done, 0);
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

// One request frame's text, or false when the peer closed first.
inline bool ReadFrame(int fd, std::string& text) {
    std::string digits;
    if (!ReadExact(fd, digits, 5)) return false;
    // The five bytes are the decimal length of what follows: "00012" means 12 more bytes, and the
    // prefix is not part of text.
    return ReadExact(fd, text, static_cast<size_t>(std::stoul(digits)));
}

// Waits until the peer closes (or 900 ms pass), for scripts that stay silent.
inline void DrainUntilClosed(int fd) {
    char buf[256];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 900) > 0 && ::recv(fd, buf, sizeof buf, 0) > 0) {
    }
}

class LoopbackServer {
public:
    using Script = std::function<void(int fd)>;

    explicit LoopbackServer(Script script, const char* address = "127.0.0.1") : script_(std::move(script)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &sa.sin_addr);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // sin_port is still zero here, so the kernel picks a free port. On failure port_ stays 0
        // and no thread starts.
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener_, 4) != 0)
            return;
        socklen_t len = sizeof sa;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] { Run(); });
    }

    ~LoopbackServer() {
        stop_ = true;
        // The join comes before the close so that Run does not poll a closed descriptor. It waits
        // for a running script to return.
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }

    int port() const { return port_; }
    int connections() const { return connections_; }

private:
    void Run() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            // The 10 ms limit bounds how long an idle server takes to notice stop_.
            if (::poll(&p, 1, 10) <= 0) continue;
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // Counted before the script runs, so a connection the script drops at once still
            // shows.
            ++connections_;
            script_(fd);
            ::close(fd);
        }
    }

    Script script_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens.
inline int ClosedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // The port stays zero for the kernel to choose, and getsockname reads the choice back.
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

}  // namespace linktest
