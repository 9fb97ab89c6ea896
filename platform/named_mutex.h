// Named mutexes shared by every process of the user, as lock files in the
// runtime folder ($XDG_RUNTIME_DIR, else /tmp/tarvel-<uid>). The system
// releases a lock when its process dies. Recursive for the owning thread, like
// a Win32 mutex.
#pragma once

#include <memory>
#include <string>

namespace platform {

// The folder that holds the lock files ($TARVEL_RUNTIME_DIR overrides).
std::string RuntimeFolder();

class NamedMutex {
public:
    explicit NamedMutex(const std::string& name);
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // timeoutMs < 0 waits forever. TRUE when acquired.
    bool Lock(int timeoutMs = -1);
    bool TryLock() { return Lock(0); }
    void Unlock();
    // TRUE when some process (or another object) holds the name now.
    static bool IsHeld(const std::string& name);

    const std::string& name() const { return name_; }

private:
    struct Impl;
    std::string name_;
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
