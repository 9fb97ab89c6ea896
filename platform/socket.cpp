/*
 * Runs a non-blocking IPv4 TCP socket behind calls that wait in poll up to their own deadline.
 * SendAll and both ReceiveExact forms go through Transfer, which tries the system call first and,
 * when it would block, has WaitFor wait for readiness, a wake event, the quiet sign or the
 * time-out. Create has to come before Connect and the socket options, since they refuse a
 * descriptor of -1. Errors and time-outs leave their errno value in lastError_.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, or -1 for no deadline (timeoutMs < 0).
int Remaining(int timeoutMs, Clock::time_point deadline) {
    if (timeoutMs < 0) return -1;
    // Rounds down: 1.7 ms left counts as 1, and less than 1 ms as 0, which makes poll look once
    // without waiting.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// How often a wait asks the quiet sign.
constexpr int kQuietLookMs = 5;

// Waits for `events` on fd, or for `wakeFd` (-1: none) to turn readable, or
// for `quiet` (null: none) to say the peer went quiet.
// 1 ready, 0 time-out, -1 error (errno set), 2 woken, 3 quiet.
int WaitFor(int fd, short events, int timeoutMs, Clock::time_point deadline, int wakeFd = -1,
            const TcpSocket::QuietSign* quiet = nullptr) {
    for (;;) {
        pollfd p[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
        // Worked out afresh each round, so an interrupted poll does not start the time-out over.
        int waitMs = Remaining(timeoutMs, deadline);
        // With a quiet sign, 200 ms left or no limit at all becomes a 5 ms wait, while 3 ms stays
        // 3.
        if (quiet && (waitMs < 0 || waitMs > kQuietLookMs)) waitMs = kQuietLookMs;
        int rc = ::poll(p, wakeFd >= 0 ? 2 : 1, waitMs);
        if (rc < 0 && errno == EINTR) continue;
        if (rc == 0 && quiet) {
            // Asked only after poll found nothing, so data that poll has seen wins over the sign.
            if ((*quiet)(fd)) return 3;
            if (Remaining(timeoutMs, deadline) != 0) continue;
        }
        if (rc <= 0) return rc;
        // The wake event wins when the socket is ready as well.
        if (wakeFd >= 0 && p[1].revents != 0) return 2;
        return 1;  // readiness, hang-up or error: the next call tells which
    }
}

// Moves `length` bytes with the non-blocking call `step` (bytes done so far
// -> send or recv result), waiting for readiness in between until the
// time-out. A receive of 0 bytes means the peer closed.
template <typename Step>
IoResult Transfer(int fd, bool sending, size_t length, int timeoutMs, int& lastError, Step step, int wakeFd = -1,
                  const TcpSocket::QuietSign* quiet = nullptr, bool* quietTimeout = nullptr) {
    IoResult r;
    if (fd < 0) {
        lastError = EBADF;
        return r;
    }
    // One deadline covers the whole run: with 1000 ms, a first part after 900 ms leaves 100 for
    // the rest. For a negative time-out Remaining ignores the value.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    while (r.bytes < length) {
        // Trying before waiting lets a time-out of 0 still move what is ready, and means a raised
        // wake event counts only once the call would block.
        ssize_t n = step(r.bytes);
        if (n > 0) {
            r.bytes += static_cast<size_t>(n);
            continue;
        }
        if (n == 0 && !sending) {
            r.status = IoStatus::Closed;
            return r;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            lastError = errno;
            // A reset, or a broken pipe on sending, means the connection is gone, so it is told
            // apart from other errors; r.bytes keeps what moved before.
            bool closed = errno == ECONNRESET || (sending && errno == EPIPE);
            r.status = closed ? IoStatus::Closed : IoStatus::Error;
            return r;
        }
        int rc = WaitFor(fd, sending ? POLLOUT : POLLIN, timeoutMs, deadline, wakeFd, quiet);
        if (rc == 2) {
            r.status = IoStatus::Woken;
            return r;
        }
        if (rc == 0 || rc == 3) {
            // Written on time-outs only, which is why the receives clear the flag first.
            if (quietTimeout) *quietTimeout = rc == 3;
            lastError = ETIMEDOUT;
            r.status = IoStatus::Timeout;
            return r;
        }
        if (rc < 0) {
            lastError = errno;
            return r;
        }
    }
    r.status = IoStatus::Ok;
    return r;
}

}  // namespace

bool ParseIPv4(const std::string& text, uint32_t* networkOrder) {
    if (text.empty() || text.size() > 15 || text.find('\0') != std::string::npos) return false;
    in_addr addr{};
    if (::inet_pton(AF_INET, text.c_str(), &addr) != 1) return false;
    if (networkOrder) *networkOrder = addr.s_addr;
    return true;
}

WakeEvent::WakeEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeEvent::~WakeEvent() {
    if (fd_ >= 0) ::close(fd_);
}

// Nothing here reads the counter back, so it stays above zero and the descriptor stays readable
// for later waits too.
void WakeEvent::Raise() {
    if (fd_ < 0) return;
    const uint64_t one = 1;
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

TcpSocket::~TcpSocket() { Close(); }

bool TcpSocket::Create() {
    Close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
        lastError_ = errno;
        return false;
    }
    // The time-outs outlive the descriptor and are put on the new one; buffer sizes and linger
    // have to be set again.
    ApplyTimeouts();
    return true;
}

bool TcpSocket::SetBufferSizes(int sendBytes, int receiveBytes) {
    if (fd_ < 0) return false;
    bool ok = ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sendBytes, sizeof sendBytes) == 0;
    ok = ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBytes, sizeof receiveBytes) == 0 && ok;
    if (!ok) lastError_ = errno;
    return ok;
}

void TcpSocket::SetTimeouts(int sendMs, int receiveMs) {
    sendTimeoutMs_ = sendMs;
    receiveTimeoutMs_ = receiveMs;
    ApplyTimeouts();
}

// The calls here never block (each waits in poll up to its own deadline); the
// socket carries the same time-outs so that they read back as set.
void TcpSocket::ApplyTimeouts() {
    if (fd_ < 0) return;
    auto tv = [](int ms) {
        timeval t{};  // zero: no limit
        if (ms > 0) {
            t.tv_sec = ms / 1000;
            t.tv_usec = (ms % 1000) * 1000;
        } else if (ms == 0) {
            // A zero timeval would mean no limit, so 0 ms becomes 1 microsecond instead.
            t.tv_usec = 1;
        }
        return t;
    };
    timeval send = tv(sendTimeoutMs_);
    timeval receive = tv(receiveTimeoutMs_);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof receive);
}

bool TcpSocket::SetLingerReset() {
    if (fd_ < 0) return false;
    linger l{1, 0};
    if (::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) {
        lastError_ = errno;
        return false;
    }
    return true;
}

bool TcpSocket::Connect(const std::string& address, int port, int timeoutMs) {
    if (fd_ < 0) {
        lastError_ = EBADF;
        return false;
    }
    uint32_t ip = 0;
    if (!ParseIPv4(address, &ip) || port <= 0 || port > 65535) {
        lastError_ = EINVAL;
        return false;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = ip;
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return true;
    if (errno != EINPROGRESS) {
        lastError_ = errno;
        return false;
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    int rc = WaitFor(fd_, POLLOUT, timeoutMs, deadline);
    if (rc == 0) {
        lastError_ = ETIMEDOUT;
        return false;
    }
    if (rc < 0) {
        lastError_ = errno;
        return false;
    }
    // Writable means only that the attempt has ended; SO_ERROR holds its outcome, such as
    // ECONNREFUSED.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) {
        lastError_ = err;
        return false;
    }
    return true;
}

IoResult TcpSocket::SendAll(const void* data, size_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    // MSG_NOSIGNAL turns the SIGPIPE of a send on a broken connection into EPIPE, which Transfer
    // reports as Closed.
    return Transfer(fd_, true, length, sendTimeoutMs_, lastError_,
                    [&](size_t done) { return ::send(fd_, p + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT); });
}

IoResult TcpSocket::ReceiveExact(void* data, size_t length) {
    auto* p = static_cast<uint8_t*>(data);
    quietTimeout_ = false;
    return Transfer(
        fd_, false, length, receiveTimeoutMs_, lastError_,
        [&](size_t done) { return ::recv(fd_, p + done, length - done, MSG_DONTWAIT); }, -1,
        quietSign_ ? &quietSign_ : nullptr, &quietTimeout_);
}

IoResult TcpSocket::ReceiveExact(void* data, size_t length, const WakeEvent& wake) {
    auto* p = static_cast<uint8_t*>(data);
    quietTimeout_ = false;
    return Transfer(
        fd_, false, length, receiveTimeoutMs_, lastError_,
        [&](size_t done) { return ::recv(fd_, p + done, length - done, MSG_DONTWAIT); }, wake.Handle(),
        quietSign_ ? &quietSign_ : nullptr, &quietTimeout_);
}

size_t TcpSocket::PendingBytes() const {
    int count = 0;
    if (fd_ < 0 || ::ioctl(fd_, FIONREAD, &count) != 0 || count < 0) return 0;
    return static_cast<size_t>(count);
}

void TcpSocket::Shutdown() {
    // The descriptor stays open, so a receive waiting in another thread can end as Closed without
    // the number being reused under it.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void TcpSocket::Close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the socket closed, so a repeated Close, as from Create or the destructor, does
    // nothing.
    fd_ = -1;
}

}  // namespace platform
