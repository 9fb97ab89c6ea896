// Owns an open file descriptor and closes it when it goes out of scope; whole
// positioned transfers that go on after short counts and interruptions.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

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

// Opens an input file for reading. The open itself never waits: anything but
// a regular file (a FIFO without a writer, a device, a folder) is refused
// before a read could block on it. -1 with errno set on failure (EISDIR for a
// folder, EINVAL for any other kind of file).
inline int OpenInputFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        close(fd);
        errno = error;
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// The same as a stdio stream (mode "r" or "rb"); null with errno set.
inline FILE* OpenInputStream(const std::string& path, const char* mode) {
    const int fd = OpenInputFile(path);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, mode);
    if (!f) {
        const int error = errno;
        close(fd);
        errno = error;
    }
    return f;
}

// Whether the path names a regular file that can be opened for reading; for
// readers that open the file by name themselves (the zip reader).
inline bool IsInputFile(const std::string& path) {
    const int fd = OpenInputFile(path);
    if (fd < 0) return false;
    close(fd);
    return true;
}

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
