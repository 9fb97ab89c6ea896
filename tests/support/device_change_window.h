// A message window on the calling thread that keeps the event and device
// name of every WM_DEVICECHANGE it is handed.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/devnotify.h"
#include "platform/message.h"

namespace tvtest {

class DeviceChangeWindow {
public:
    using Event = std::pair<WPARAM, std::string>;

    DeviceChangeWindow() {
        hwnd_ = CreateMessageWindow([this](HWND, UINT msg, WPARAM w, LPARAM l) -> LRESULT {
            if (msg == WM_DEVICECHANGE) {
                std::lock_guard lock(mu_);
                seen_.emplace_back(w, reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE*>(l)->dbcc_name);
            }
            return 0;
        });
    }
    ~DeviceChangeWindow() {
        if (hwnd_) DestroyWindow(hwnd_);
    }
    DeviceChangeWindow(const DeviceChangeWindow&) = delete;
    DeviceChangeWindow& operator=(const DeviceChangeWindow&) = delete;

    HWND hwnd() const { return hwnd_; }
    std::vector<Event> Seen() {
        std::lock_guard lock(mu_);
        return seen_;
    }
    // Pumps this thread's messages until n events have come or 5 s passed.
    bool PumpUntil(size_t n) {
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
             std::chrono::steady_clock::now() < until;) {
            if (Seen().size() >= n) return true;
            if (WaitMessage(5))
                while (PumpMessages()) {
                }
        }
        return Seen().size() >= n;
    }

private:
    HWND hwnd_ = nullptr;
    std::mutex mu_;
    std::vector<Event> seen_;
};

}  // namespace tvtest
