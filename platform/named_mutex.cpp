#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// Creates the folder (0700) when missing; an existing one must be ours.
bool EnsurePrivateFolder(const std::string& path, bool mustOwn) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (mustOwn) {
        if (st.st_uid != ::getuid()) return false;
        if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return false;
    }
    return true;
}

bool EnsureFolders(const std::string& path) {
    std::string cur;
    size_t pos = 0;
    while (pos != std::string::npos) {
        size_t next = path.find('/', pos + 1);
        cur = path.substr(0, next);
        if (!cur.empty() && ::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return false;
        pos = next;
    }
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Letters, digits and a few harmless marks stay; everything else becomes %XX,
// so distinct names never share a file.
std::string FileNameFor(const std::string& name) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                    c == '-' || c == '_' || c == '.' || c == '+' || c == '@' || c == ',' || c == '#' || c == '=';
        if (keep && !(out.empty() && c == '.')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out + ".lock";
}

std::string LockPath(const std::string& name, MutexScope scope) {
    std::string folder = RuntimeFolder();
    if (folder.empty()) return {};
    // A session's names stand apart from the user's and from other sessions'.
    if (scope == MutexScope::Session) return folder + "/" + FileNameFor("session " + DesktopSession() + "/" + name);
    return folder + "/" + FileNameFor(name);
}

// The folder's lock files are ours alone; a note is a few hundred bytes.
constexpr size_t kNoteMax = 512;

bool SameFile(int fd, const std::string& path) {
    struct stat a, b;
    return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::string DesktopSession() {
    if (const char* w = std::getenv("WAYLAND_DISPLAY"); w && *w) return std::string("wayland ") + w;
    const char* d = std::getenv("DISPLAY");
    if (!d || !*d) return {};
    std::string display = d;
    // host:number.screen: one session has every screen of its display.
    const size_t colon = display.rfind(':');
    if (colon == std::string::npos) return display;
    if (const size_t dot = display.find('.', colon); dot != std::string::npos) display.erase(dot);
    if (display.compare(0, colon, "unix") == 0) display.erase(0, colon);
    return display;
}

std::string RuntimeFolder() {
    if (const char* d = std::getenv("TARVEL_RUNTIME_DIR"); d && *d) return EnsureFolders(d) ? d : std::string();
    if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x == '/') {
        std::string path = std::string(x) + "/tarvel";
        if (EnsurePrivateFolder(path, false)) return path;
    }
    // A shared folder: refuse one that someone else planted.
    std::string path = "/tmp/tarvel-" + std::to_string(::getuid());
    return EnsurePrivateFolder(path, true) ? path : std::string();
}

struct NamedMutex::Impl {
    std::mutex m;
    std::condition_variable cv;
    bool busy = false;  // some thread of this object owns or is acquiring
    std::thread::id owner;
    int count = 0;
    int fd = -1;
    std::string path;

    // Takes the file lock; the caller has set `busy`.
    bool Acquire(int timeoutMs, Clock::time_point deadline) {
        for (;;) {
            if (fd < 0) {
                if (path.empty()) return false;
                fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
                if (fd < 0) return false;
            }
            bool got = false;
            if (timeoutMs < 0) {
                while (!(got = ::flock(fd, LOCK_EX) == 0) && errno == EINTR) {
                }
                if (!got) return false;
            } else {
                for (;;) {
                    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                        got = true;
                        break;
                    }
                    if (errno != EWOULDBLOCK && errno != EINTR) return false;
                    auto now = Clock::now();
                    if (now >= deadline) return false;
                    auto step = std::min<Clock::duration>(std::chrono::milliseconds(2), deadline - now);
                    std::this_thread::sleep_for(step);
                }
            }
            // The file may have been removed and recreated meanwhile: then the
            // lock guards nothing and the new file must be locked instead.
            if (SameFile(fd, path)) return true;
            ::close(fd);
            fd = -1;
        }
    }
};

NamedMutex::NamedMutex(const std::string& name, MutexScope scope)
    : name_(name), scope_(scope), impl_(std::make_unique<Impl>()) {
    impl_->path = LockPath(name, scope);
}

NamedMutex::~NamedMutex() {
    if (impl_->fd >= 0) ::close(impl_->fd);  // drops the lock if held
}

bool NamedMutex::Lock(int timeoutMs) {
    Impl& d = *impl_;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    {
        std::unique_lock<std::mutex> l(d.m);
        if (d.busy && d.owner == std::this_thread::get_id()) {
            ++d.count;
            return true;
        }
        if (timeoutMs < 0) {
            d.cv.wait(l, [&] { return !d.busy; });
        } else if (!d.cv.wait_until(l, deadline, [&] { return !d.busy; })) {
            return false;
        }
        d.busy = true;
    }
    bool got = d.Acquire(timeoutMs, deadline);
    std::lock_guard<std::mutex> l(d.m);
    if (got) {
        d.owner = std::this_thread::get_id();
        d.count = 1;
    } else {
        d.busy = false;
        d.cv.notify_one();
    }
    return got;
}

void NamedMutex::Unlock() {
    Impl& d = *impl_;
    std::lock_guard<std::mutex> l(d.m);
    if (!d.busy || d.owner != std::this_thread::get_id() || d.count == 0) return;  // not ours
    if (--d.count > 0) return;
    ::flock(d.fd, LOCK_UN);
    d.owner = std::thread::id();
    d.busy = false;
    d.cv.notify_one();
}

bool NamedMutex::SetHolderNote(const std::string& text) {
    Impl& d = *impl_;
    std::lock_guard<std::mutex> l(d.m);
    if (!d.busy || d.owner != std::this_thread::get_id() || d.fd < 0) return false;
    const std::string note = text.substr(0, kNoteMax);
    if (::ftruncate(d.fd, 0) != 0) return false;
    return ::pwrite(d.fd, note.data(), note.size(), 0) == static_cast<ssize_t>(note.size());
}

std::string NamedMutex::HolderNote(const std::string& name, MutexScope scope) {
    if (!IsHeld(name, scope)) return {};
    const std::string path = LockPath(name, scope);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return {};
    char buffer[kNoteMax];
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
    ::close(fd);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

bool NamedMutex::IsHeld(const std::string& name, MutexScope scope) {
    std::string path = LockPath(name, scope);
    if (path.empty()) return false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;  // never created, so never held
    bool held = false;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            ::flock(fd, LOCK_UN);
            break;
        }
        if (errno == EINTR) continue;
        held = errno == EWOULDBLOCK;
        break;
    }
    ::close(fd);
    return held;
}

}  // namespace platform
