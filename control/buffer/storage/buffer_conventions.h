// Conventions every long buffer operation follows: the window size, the run
// flag, progress messages to the owner window with the thinning rule, and the
// message pump.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "control/buffer/base/messages.h"
#include "platform/message.h"

namespace tvbuf {

// Buffer window size on every system (formats and progress counts depend on it).
constexpr uint32_t kWindowSize = 65536;

// Non-zero: go on; zero: stop. Written by the host or a dialog, read here.
using RunFlag = std::atomic<int32_t>;

inline bool Running(const RunFlag* flag) { return flag && flag->load(std::memory_order_relaxed) != 0; }
inline int32_t FlagValue(const RunFlag* flag) { return flag ? flag->load(std::memory_order_relaxed) : 0; }

// Whether position i of a range of T steps is reported: every step up to 100
// steps, every 10th up to 1,000, every 100th up to 10,000, else every 1,000th.
constexpr bool ProgressDue(uint64_t total, uint64_t i) {
    if (total <= 100) return true;
    if (total <= 1000) return i % 10 == 0;
    if (total <= 10000) return i % 100 == 0;
    return i % 1000 == 0;
}

// Sends UM_PROGRESS_RANGE / UM_PROGRESS_POS with one operation code to the
// owner window; sends nothing while the owner is null.
class Progress {
public:
    Progress(HWND owner, CommandCode code) : owner_(owner), code_(code) {}
    void Range(uint64_t total) {
        total_ = total;
        Send(UM_PROGRESS_RANGE, total);
    }
    // Position i, thinned by ProgressDue on the range.
    void Step(uint64_t i) {
        if (ProgressDue(total_, i)) Send(UM_PROGRESS_POS, i);
    }
    // Position i, always sent.
    void Pos(uint64_t i) { Send(UM_PROGRESS_POS, i); }
    void End() { Send(UM_PROGRESS_POS, total_); }
    uint64_t total() const { return total_; }

private:
    void Send(UINT msg, uint64_t v) {
        if (owner_) SendMessage(owner_, msg, static_cast<WPARAM>(v), code_);
    }
    HWND owner_;
    CommandCode code_;
    uint64_t total_ = 0;
};

// Handles at most one pending message of the calling thread (and lets a Qt
// dialog on this thread see its Cancel button).
void PumpOnce();

// Pumps at most once per interval, for loops whose steps are too short to
// pump on every step without slowing them down.
class TimedPump {
public:
    explicit TimedPump(std::chrono::milliseconds interval = std::chrono::milliseconds(10))
        : interval_(interval), next_(Clock::now()) {}
    void Tick() {
        auto now = Clock::now();
        if (now >= next_) {
            PumpOnce();
            next_ = now + interval_;
        }
    }

private:
    using Clock = std::chrono::steady_clock;
    std::chrono::milliseconds interval_;
    Clock::time_point next_;
};

// printf into a text of whatever length it takes.
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tvbuf
