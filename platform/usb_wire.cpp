/*
 * Turns requests, replies and unit descriptions into bytes and back, and carries them over UNIX
 * stream sockets under a deadline. A message is a four-byte length, low byte first, and then the
 * body. A Writer collects the body for WriteMessage; ReadMessage fills a buffer that a Reader
 * takes apart in the same order. A Reader's failure sticks, so a caller can decode a whole message
 * and check once at the end. After a failed read or write the stream may stand in the middle of a
 * message, so the connection should not be used again.
 */
#include "platform/usb_wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform::usb::wire {

Writer& Writer::U8(uint8_t v) {
    body_.push_back(v);
    return *this;
}

Writer& Writer::U16(uint16_t v) {
    // Low byte first, whatever the machine's own order: 0x1234 goes out as 34 12.
    body_.push_back(uint8_t(v));
    body_.push_back(uint8_t(v >> 8));
    return *this;
}

Writer& Writer::U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) body_.push_back(uint8_t(v >> (8 * i)));
    return *this;
}

Writer& Writer::Bytes(std::span<const uint8_t> bytes) {
    body_.insert(body_.end(), bytes.begin(), bytes.end());
    return *this;
}

Writer& Writer::Location(const UnitLocation& where) {
    // The count byte is written after the cut to kMaxPorts, so it matches the ports that follow
    // and Reader::Location accepts it. Bus 1, ports 2.3, address 4 become 01 02 02 03 04.
    const size_t n = std::min(where.ports.size(), kMaxPorts);
    U8(where.bus).U8(uint8_t(n));
    Bytes(std::span(where.ports.data(), n));
    return U8(where.address);
}

Writer& Writer::Unit(const UnitInfo& info) {
    Location(info.location).U16(info.vendorId).U16(info.productId);
    // Cut to the limit that Reader::Unit enforces; a longer name would make the reader reject the
    // whole unit.
    const size_t n = std::min(info.friendlyName.size(), kMaxName);
    U16(uint16_t(n));
    return Bytes(std::span(reinterpret_cast<const uint8_t*>(info.friendlyName.data()), n));
}

uint8_t Reader::U8() {
    auto b = Bytes(1);
    // A failed read also gives 0, so only ok_ tells it from a real zero.
    return b.empty() ? 0 : b[0];
}

uint16_t Reader::U16() {
    auto b = Bytes(2);
    return b.empty() ? 0 : uint16_t(b[0] | b[1] << 8);
}

uint32_t Reader::U32() {
    auto b = Bytes(4);
    // The casts come before the shifts because a byte of 0x80 or more, shifted by 24 as an int,
    // would not fit.
    return b.empty() ? 0 : uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

std::span<const uint8_t> Reader::Bytes(size_t n) {
    // Compared with what is left rather than as pos_ + n, which could wrap for a huge n. With 6
    // bytes, pos_ at 5 and n of 2, 2 > 1 fails and pos_ stays. Once ok_ is false every later read
    // comes back empty.
    if (!ok_ || n > body_.size() - pos_) {
        ok_ = false;
        return {};
    }
    // A view into the message buffer, not a copy: it holds only until that buffer is changed or
    // freed.
    auto out = body_.subspan(pos_, n);
    pos_ += n;
    return out;
}

UnitLocation Reader::Location() {
    UnitLocation where;
    where.bus = U8();
    const size_t n = U8();
    // Set before the read, so that Bytes returns nothing and ports stays empty.
    if (n > kMaxPorts) ok_ = false;
    auto ports = Bytes(n);
    where.ports.assign(ports.begin(), ports.end());
    where.address = U8();
    return where;
}

UnitInfo Reader::Unit() {
    UnitInfo info;
    info.location = Location();
    info.vendorId = U16();
    info.productId = U16();
    const size_t n = U16();
    if (n > kMaxName) ok_ = false;
    auto name = Bytes(n);
    info.friendlyName.assign(name.begin(), name.end());
    return info;
}

Status Reader::StatusByte() {
    const uint8_t v = U8();
    // NotFound must remain the last Status, or this bound has to move with it. An empty body reads
    // as 0, which is Ok, so callers must check ok() too, as Link::Call does.
    if (v > uint8_t(Status::NotFound)) {
        ok_ = false;
        return Status::Io;
    }
    return Status(v);
}

Deadline DeadlineIn(unsigned ms) {
    // 0 means no limit, the same meaning it has for libusb's time-outs.
    if (ms == 0) return Deadline::max();
    return Clock::now() + std::chrono::milliseconds(ms);
}

namespace {

// Waits until fd is ready for `events`; Ok, Timeout (deadline or wakeFd) or Io.
Status WaitReady(int fd, short events, Deadline deadline, int wakeFd) {
    for (;;) {
        int timeout = -1;
        if (deadline != Deadline::max()) {
            // Rounded up: with 0.4 ms left, rounding down would give 0 and report a time-out too
            // early.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return Status::Timeout;
            // poll takes an int, so long waits are split: 150 s are waited as 60, 60 and 30.
            timeout = int(std::min<long long>(left, 60'000));
        }
        pollfd p[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
        const int r = ::poll(p, wakeFd >= 0 ? 2 : 1, timeout);
        if (r < 0) {
            if (errno == EINTR) continue;
            return Status::Io;
        }
        if (r == 0) continue;  // re-checks the deadline
        // Tested before the socket, so a request to stop wins even while messages keep arriving.
        if (wakeFd >= 0 && p[1].revents) return Status::Timeout;
        // poll also reports hang-ups and errors that were not asked for.
        if (p[0].revents) return Status::Ok;  // errors show in the following call
    }
}

Status ReadExact(int fd, uint8_t* data, size_t n, Deadline deadline, int wakeFd) {
    size_t done = 0;
    // For n of 0 this returns Ok without waiting, as for an empty body. The deadline covers all n
    // bytes, not each piece.
    while (done < n) {
        if (Status s = WaitReady(fd, POLLIN, deadline, wakeFd); s != Status::Ok) return s;
        // MSG_DONTWAIT keeps a blocking socket from holding us past the deadline; if nothing is
        // there after all, the loop waits again.
        const ssize_t r = ::recv(fd, data + done, n - done, MSG_DONTWAIT);
        if (r > 0) {
            done += size_t(r);
        } else if (r == 0) {
            // As n - done is above 0 here, a result of 0 can only mean that the peer closed its
            // end, perhaps halfway through a message.
            return Status::NoDevice;
        } else if (errno == ECONNRESET) {
            return Status::NoDevice;
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            return Status::Io;
        }
    }
    return Status::Ok;
}

}  // namespace

Status WriteMessage(int fd, std::span<const uint8_t> body, Deadline deadline) {
    if (body.size() > kMaxBody) return Status::Io;
    const uint32_t n = uint32_t(body.size());
    const uint8_t head[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    // An empty body skips the inner loop, so only the length 00 00 00 00 is sent.
    for (std::span<const uint8_t> part : {std::span<const uint8_t>(head), body}) {
        size_t done = 0;
        while (done < part.size()) {
            if (Status s = WaitReady(fd, POLLOUT, deadline, -1); s != Status::Ok) return s;
            // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE, which by default
            // ends the process. A partial send goes on from done.
            const ssize_t r = ::send(fd, part.data() + done, part.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (r >= 0) {
                done += size_t(r);
            } else if (errno == EPIPE || errno == ECONNRESET) {
                return Status::NoDevice;
            } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
                return Status::Io;
            }
        }
    }
    return Status::Ok;
}

Status ReadMessage(int fd, std::vector<uint8_t>& body, Deadline deadline, int wakeFd) {
    uint8_t head[4];
    if (Status s = ReadExact(fd, head, 4, deadline, wakeFd); s != Status::Ok) return s;
    const uint32_t n = uint32_t(head[0]) | uint32_t(head[1]) << 8 | uint32_t(head[2]) << 16 | uint32_t(head[3]) << 24;
    // Checked before the resize, so a bad length cannot ask for up to 4 GB.
    if (n > kMaxBody) return Status::Io;
    body.resize(n);
    return ReadExact(fd, body.data(), n, deadline, wakeFd);
}

namespace {

bool FillAddress(const std::string& path, sockaddr_un& addr) {
    addr = {};
    addr.sun_family = AF_UNIX;
    // A path that fills sun_path is refused too, to leave room for the end mark that the zeroed
    // struct supplies: on Linux, 107 bytes at most.
    if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

}  // namespace

int ConnectUnix(const std::string& path, Status* status) {
    sockaddr_un addr;
    if (!FillAddress(path, addr)) {
        if (status) *status = Status::NotFound;
        return -1;
    }
    // Non-blocking: a server whose backlog is full refuses at once instead of
    // holding us (the transfers wait with poll and their own deadlines).
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        if (status) *status = Status::Io;
        return -1;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // Saved first, because close may change errno.
        const int err = errno;
        ::close(fd);
        // A missing socket file, a refused connection and a full backlog all count as NoDevice.
        if (status) *status = err == EACCES || err == EPERM ? Status::NoAccess : Status::NoDevice;
        return -1;
    }
    if (status) *status = Status::Ok;
    // The caller owns the descriptor; in the socket client a Link takes it over and closes it.
    return fd;
}

int ListenUnix(const std::string& path, std::string* error) {
    sockaddr_un addr;
    if (!FillAddress(path, addr)) {
        if (error) *error = "socket path empty or too long: " + path;
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error) *error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    // A socket left by an earlier run is replaced; any other file is not.
    struct stat st;
    // lstat does not follow links, so a symbolic link is left alone. Whatever is left in place
    // makes bind fail, and the caller gets that error.
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        // The text is taken before close can change errno.
        if (error) *error = path + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace platform::usb::wire
