// A host window for tests: records every message it receives (with copies of
// the texts), answers questions from a script and can clear a run flag at the
// n-th message.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/message.h"

namespace tvtest {

struct RecordedMessage {
    UINT msg = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    // The firmware text (UM_FIRMWARE_VERSION), the request text (kinds 0-4),
    // or "child" for a UM_DEVICE_CHANGE that names a child window of the host
    // as its sender (it is formatted in place of the handle).
    std::string text;
    std::thread::id thread;
};

class RecordingHost {
public:
    // Creates the window on the calling thread; that thread must pump
    // (PumpMessages / WaitMessage) or run a Qt loop bound to the platform.
    RecordingHost();
    ~RecordingHost();
    RecordingHost(const RecordingHost&) = delete;
    RecordingHost& operator=(const RecordingHost&) = delete;

    HWND hwnd() const { return hwnd_; }

    std::vector<RecordedMessage> messages() const;
    // Texts of the message requests of one kind, in order.
    std::vector<std::string> Texts(WPARAM kind) const;
    size_t count() const;
    void clear();

    // Answers to kind-3 questions, in order; IDNO once the script is used up.
    void ScriptAnswers(std::deque<int> answers);
    // Sets *flag to 0 when the n-th message (1-based) arrives.
    void ClearRunFlagAt(size_t n, std::atomic<int>* flag);
    // Called on the window thread for every message after it is recorded; its
    // result is returned when the message is not a question.
    void OnMessage(std::function<LRESULT(const RecordedMessage&)> hook);

    // One line per message: the name, wParam (signed) and lParam, e.g.
    // "UM_PROGRESS_POS 50 6", "UM_OPERATION_STATE -1 0"; the text in place of
    // the pointer: "UM_FIRMWARE_VERSION V1.00", "UM_MESSAGE_REQUEST 4 Log text";
    // a kind-5 notice as code and state: "UM_MESSAGE_REQUEST 5 16 -1".
    // WM_CREATE and WM_DESTROY of the host window are not recorded.
    static std::string Format(const RecordedMessage& m);

private:
    LRESULT Handle(UINT msg, WPARAM wParam, LPARAM lParam);

    HWND hwnd_ = nullptr;
    mutable std::mutex mu_;
    std::vector<RecordedMessage> messages_;
    std::deque<int> answers_;
    size_t clearAt_ = 0;
    std::atomic<int>* flag_ = nullptr;
    std::function<LRESULT(const RecordedMessage&)> hook_;
};

// A thread that owns windows and pumps its messages until stopped.
class WindowThread {
public:
    WindowThread();
    ~WindowThread();
    // Runs fn on the window thread and waits for it.
    void Run(std::function<void()> fn);
    std::thread::id id() const { return thread_.get_id(); }

private:
    std::thread thread_;
    std::atomic<bool> stop_{false};
    HWND runner_ = nullptr;  // a window on the thread that runs posted work
    std::mutex mu_;
};

}  // namespace tvtest
