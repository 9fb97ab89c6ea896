// Owns an open file descriptor and closes it when it goes out of scope; whole
// positioned transfers that go on after short counts and interruptions.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace tvbuf {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

namespace detail {
template <typename Byte, typename Io>
bool TransferAll(Io io, int fd, Byte* p, uint64_t length, uint64_t offset) {
    while (length > 0) {
        ssize_t n = io(fd, p, static_cast<size_t>(std::min<uint64_t>(length, 1u << 30)), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        offset += static_cast<uint64_t>(n);
        length -= static_cast<uint64_t>(n);
    }
    return true;
}
}  // namespace detail

// Reads exactly `length` bytes at `offset`; false on an error or the file's end.
inline bool PReadFull(int fd, void* data, uint64_t length, uint64_t offset) {
    return detail::TransferAll(::pread, fd, static_cast<uint8_t*>(data), length, offset);
}

// Writes exactly `length` bytes at `offset`; false on an error.
inline bool PWriteFull(int fd, const void* data, uint64_t length, uint64_t offset) {
    return detail::TransferAll(::pwrite, fd, static_cast<const uint8_t*>(data), length, offset);
}

}  // namespace tvbuf
