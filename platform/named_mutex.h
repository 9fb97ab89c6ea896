// Named mutexes shared by every process of the user, as lock files in the
// runtime folder ($XDG_RUNTIME_DIR, else /tmp/tarvel-<uid>). The system
// releases a lock when its process dies. Recursive for the owning thread, like
// a Win32 mutex. A mutex of the session scope is one per desktop session (the
// display), as a name in a session's own namespace is. A lock file exists
// while its lock is held: the holder removes it as it lets go, and the files
// that processes which died held are removed by RemoveStaleLockFiles.
#pragma once

#include <memory>
#include <string>

namespace platform {

// The folder that holds the lock files ($TARVEL_RUNTIME_DIR overrides).
std::string RuntimeFolder();

// Removes the lock files of the runtime folder that no process holds (left
// by processes that ended without letting go); returns how many. A held
// one, or one being taken, stays as it is.
int RemoveStaleLockFiles();

// The desktop session of this process: the display it shows on
// ($WAYLAND_DISPLAY, else $DISPLAY without its screen number, "unix:1.0" and
// ":1" alike as ":1"); empty without a display.
std::string DesktopSession();

enum class MutexScope {
    User,     // every process of the user
    Session,  // the processes of the user on one desktop session
};

class NamedMutex {
public:
    explicit NamedMutex(const std::string& name, MutexScope scope = MutexScope::User);
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // timeoutMs < 0 waits forever. TRUE when acquired.
    bool Lock(int timeoutMs = -1);
    bool TryLock() { return Lock(0); }
    void Unlock();
    // TRUE when some process (or another object) holds the name now.
    static bool IsHeld(const std::string& name, MutexScope scope = MutexScope::User);

    // While held: a short text about the holder (where it runs) that others
    // read with HolderNote. FALSE when it could not be written.
    bool SetHolderNote(const std::string& text);
    // The holder's note of a held name; empty when none is held or written.
    static std::string HolderNote(const std::string& name, MutexScope scope = MutexScope::User);

    const std::string& name() const { return name_; }

private:
    struct Impl;
    std::string name_;
    MutexScope scope_;
    std::unique_ptr<Impl> impl_;
};

// Scoped lock.
class NamedMutexLock {
public:
    explicit NamedMutexLock(NamedMutex& m) : m_(m) { m_.Lock(); }
    ~NamedMutexLock() { m_.Unlock(); }
    NamedMutexLock(const NamedMutexLock&) = delete;
    NamedMutexLock& operator=(const NamedMutexLock&) = delete;

private:
    NamedMutex& m_;
};

}  // namespace platform
