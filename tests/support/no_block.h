// Runs a call that must not wait on a FIFO nobody writes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tvtest {

// Runs `call` on this thread (so that the messages it sends are handled as
// usual). Should it still run after a minute, a watchdog frees it: the FIFO
// gets a writer that closes at once, over and over, so every open and read
// of it returns. False when the call had to be freed.
inline bool ReturnsWithoutBlocking(const std::string& fifo, const std::function<void()>& call) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false, freed = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(m);
        if (cv.wait_for(lock, std::chrono::seconds(60), [&] { return done; })) return;
        freed = true;
        while (!done) {
            lock.unlock();
            const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) ::close(writer);
            lock.lock();
            cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return done; });
        }
    });
    call();
    {
        std::lock_guard<std::mutex> lock(m);
        done = true;
    }
    cv.notify_all();
    watchdog.join();
    return !freed;
}

}  // namespace tvtest
