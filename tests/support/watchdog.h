// Ends the test program when a step hangs, instead of letting it hang.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace tvtest {

// Starts a thread that waits up to `ms` milliseconds for the destructor to set `ended_`. If the
// time runs out first, the thread prints `what` and ends the whole process with status 1.
class Watchdog {
public:
    Watchdog(int ms, const char* what)
        : thread_([this, ms, what] {
              std::unique_lock<std::mutex> lock(m_);
              if (cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return ended_; })) return;
              std::fprintf(stderr, "Hung: %s.\n", what);
              std::_Exit(1);
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(m_);
            ended_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool ended_ = false;
    // Declared last because the thread starts during construction and uses the three members
    // above, which must be initialized by then.
    std::thread thread_;
};

}  // namespace tvtest
