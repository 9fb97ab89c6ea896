#include "platform/named_mutex.h"

#include <dirent.h>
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

// A lock file is removed only by a process that holds its lock, and only
// while the file is still the one at its path; whoever opened it before that
// finds, once it has the lock, that the path names another file or none, and
// opens afresh. So a held lock is never removed or replaced under its holder.
//
// The folder itself is locked shared around each attempt at a lock file and
// exclusively by a look at one that does not want to keep it (IsHeld, the
// removal of stale files): such a look never makes a real attempt fail.
class FolderGuard {
public:
    FolderGuard(const std::string& folder, int operation) {
        if (folder.empty()) return;
        fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) return;
        while (::flock(fd_, operation) != 0 && errno == EINTR) {
        }
    }
    ~FolderGuard() {
        if (fd_ >= 0) ::close(fd_);  // drops the folder's lock
    }
    FolderGuard(const FolderGuard&) = delete;
    FolderGuard& operator=(const FolderGuard&) = delete;

private:
    int fd_ = -1;
};

// One try at the file's lock without waiting: 0 taken, else the errno.
int TryFileLock(int fd, const std::string& folder) {
    FolderGuard guard(folder, LOCK_SH);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

// Removes the lock file of fd, which the caller holds, while it is the file
// at path.
void RemoveHeldFile(int fd, const std::string& path) {
    if (SameFile(fd, path)) ::unlink(path.c_str());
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
    int fd = -1;  // open while held (and while acquiring)
    std::string path;
    std::string folder;

    void CloseFile() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    // Takes the file lock; the caller has set `busy`. The file is closed
    // again when it is not taken.
    bool Acquire(int timeoutMs, Clock::time_point deadline) {
        for (;;) {
            if (fd < 0) {
                if (path.empty()) return false;
                fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
                if (fd < 0) return false;
            }
            const int error = TryFileLock(fd, folder);
            if (error != 0) {
                if (error != EWOULDBLOCK) {
                    CloseFile();
                    return false;
                }
                // Its holder removed it as it let go: try the file at the path now.
                if (!SameFile(fd, path)) {
                    CloseFile();
                    continue;
                }
                if (timeoutMs < 0) {
                    bool got = false;
                    while (!(got = ::flock(fd, LOCK_EX) == 0) && errno == EINTR) {
                    }
                    if (!got) {
                        CloseFile();
                        return false;
                    }
                } else {
                    const auto now = Clock::now();
                    if (now >= deadline) {
                        CloseFile();
                        return false;
                    }
                    std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(2), deadline - now));
                    continue;
                }
            }
            // The file may have been removed (and made anew) meanwhile: then
            // the lock guards nothing and the file at the path must be locked
            // instead.
            if (SameFile(fd, path)) return true;
            CloseFile();
        }
    }

    // Lets go of the file lock, removing the file first.
    void Release() {
        if (fd < 0) return;
        RemoveHeldFile(fd, path);
        CloseFile();
    }
};

NamedMutex::NamedMutex(const std::string& name, MutexScope scope)
    : name_(name), scope_(scope), impl_(std::make_unique<Impl>()) {
    impl_->path = LockPath(name, scope);
    impl_->folder = impl_->path.empty() ? std::string() : RuntimeFolder();
}

NamedMutex::~NamedMutex() {
    // A record may go on another thread than the one that locked it.
    std::lock_guard<std::mutex> l(impl_->m);
    impl_->Release();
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
    d.Release();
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
    if (fd < 0) return false;  // none there, so none held
    bool held = false;
    {
        FolderGuard guard(RuntimeFolder(), LOCK_EX);
        for (;;) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                ::flock(fd, LOCK_UN);
                break;
            }
            if (errno == EINTR) continue;
            held = errno == EWOULDBLOCK;
            break;
        }
    }
    ::close(fd);
    return held;
}

int RemoveStaleLockFiles() {
    const std::string folder = RuntimeFolder();
    if (folder.empty()) return 0;
    FolderGuard guard(folder, LOCK_EX);
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return 0;
    int removed = 0;
    static const std::string kSuffix = ".lock";
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() <= kSuffix.size() || name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
            continue;
        const int fd = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat st;
        const std::string path = folder + "/" + name;
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            SameFile(fd, path) && ::unlink(path.c_str()) == 0)
            ++removed;
        ::close(fd);
    }
    ::closedir(dir);
    return removed;
}

}  // namespace platform
