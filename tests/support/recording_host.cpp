/*
 * Gives tests a window that keeps copies of the messages sent to it, and a thread on which they
 * can run work. The window procedure passes messages to Handle, which records them, picks the
 * answer and then calls the test's hook. One mutex guards the record, the answers, the flag and
 * the hook, as the window's thread and the test's may differ. WindowThread passes a function to
 * its thread in a message and waits until it has run.
 */
#include "tests/support/recording_host.h"

#include <exception>
#include <future>

#include "control/buffer/base/messages.h"

namespace tvtest {

namespace {

// Copied at once, because the record outlives the message that carried the pointer. Null gives an
// empty text.
std::string CopyText(uintptr_t p) {
    const char* s = reinterpret_cast<const char*>(p);
    return s ? std::string(s) : std::string();
}

const char* MessageName(UINT msg) {
    switch (msg) {
        case UM_FIRMWARE_VERSION: return "UM_FIRMWARE_VERSION";
        case UM_OPERATION_STATE: return "UM_OPERATION_STATE";
        case UM_PROGRESS_RANGE: return "UM_PROGRESS_RANGE";
        case UM_PROGRESS_POS: return "UM_PROGRESS_POS";
        case UM_DEVICE_CHANGE: return "UM_DEVICE_CHANGE";
        case UM_MESSAGE_REQUEST: return "UM_MESSAGE_REQUEST";
        case UM_JUMP_ADDRESS: return "UM_JUMP_ADDRESS";
        default: return nullptr;
    }
}

// Kinds above MK_LOG must stay out: a command-state notice packs a code and a state into lParam,
// which is no pointer to read text from.
bool IsRequestWithText(UINT msg, WPARAM wParam) { return msg == UM_MESSAGE_REQUEST && wParam <= MK_LOG; }

}  // namespace

RecordingHost::RecordingHost() {
    hwnd_ = CreateMessageWindow([this](HWND, UINT msg, WPARAM w, LPARAM l) { return Handle(msg, w, l); });
}

RecordingHost::~RecordingHost() { DestroyWindow(hwnd_); }

std::vector<RecordedMessage> RecordingHost::messages() const {
    std::lock_guard lock(mu_);
    return messages_;
}

std::vector<std::string> RecordingHost::Texts(WPARAM kind) const {
    std::vector<std::string> out;
    for (const RecordedMessage& m : messages())
        if (m.msg == UM_MESSAGE_REQUEST && m.wParam == kind) out.push_back(m.text);
    return out;
}

size_t RecordingHost::count() const {
    std::lock_guard lock(mu_);
    return messages_.size();
}

void RecordingHost::clear() {
    std::lock_guard lock(mu_);
    messages_.clear();
}

void RecordingHost::ScriptAnswers(std::deque<int> answers) {
    std::lock_guard lock(mu_);
    answers_ = std::move(answers);
}

// n is compared with the size of the record, so clear() starts the count again, and a number
// already passed does not match before that.
void RecordingHost::ClearRunFlagAt(size_t n, std::atomic<int>* flag) {
    std::lock_guard lock(mu_);
    clearAt_ = n;
    flag_ = flag;
}

void RecordingHost::OnMessage(std::function<LRESULT(const RecordedMessage&)> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
}

LRESULT RecordingHost::Handle(UINT msg, WPARAM wParam, LPARAM lParam) {
    // The window's own life-cycle messages are not part of the record.
    if (msg == WM_CREATE || msg == WM_DESTROY) return 0;

    RecordedMessage m;
    m.msg = msg;
    m.wParam = wParam;
    m.lParam = lParam;
    m.thread = std::this_thread::get_id();
    if (msg == UM_FIRMWARE_VERSION)
        m.text = CopyText(wParam);
    else if (IsRequestWithText(msg, wParam))
        m.text = CopyText(static_cast<uintptr_t>(lParam));
    else if (msg == UM_DEVICE_CHANGE && lParam != 0 && GetParent(reinterpret_cast<HWND>(lParam)) == hwnd_)
        m.text = "child";

    const bool question = msg == UM_MESSAGE_REQUEST && wParam == MK_QUESTION;
    LRESULT answer = 0;
    std::function<LRESULT(const RecordedMessage&)> hook;
    {
        std::lock_guard lock(mu_);
        messages_.push_back(m);
        if (flag_ && messages_.size() == clearAt_) flag_->store(0);
        if (question) {
            answer = IDNO;
            if (!answers_.empty()) {
                answer = answers_.front();
                answers_.pop_front();
            }
        }
        // The hook is copied here and called once the lock is released, so it may itself call
        // messages() or count(); under the lock that would deadlock.
        hook = hook_;
    }
    if (hook) {
        LRESULT r = hook(m);
        // The hook sees questions too, but the scripted answer stands.
        if (!question) answer = r;
    }
    return answer;
}

std::string RecordingHost::Format(const RecordedMessage& m) {
    const char* name = MessageName(m.msg);
    std::string line = name ? name : "WM " + std::to_string(m.msg);
    auto w = std::to_string(static_cast<intptr_t>(m.wParam));
    if (m.msg == UM_FIRMWARE_VERSION) return line + " " + m.text;
    if (IsRequestWithText(m.msg, m.wParam)) return line + " " + w + " " + m.text;
    if (m.msg == UM_MESSAGE_REQUEST && m.wParam == MK_COMMAND_STATE)
        return line + " " + w + " " + std::to_string(NoticeCode(m.lParam)) + " " +
               std::to_string(static_cast<int>(NoticeState(m.lParam)));
    if (m.msg == UM_DEVICE_CHANGE && !m.text.empty()) return line + " " + w + " " + m.text;
    return line + " " + w + " " + std::to_string(m.lParam);
}

WindowThread::WindowThread() {
    std::promise<HWND> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] {
        HWND runner = CreateMessageWindow([](HWND, UINT msg, WPARAM w, LPARAM) -> LRESULT {
            if (msg == WM_USER && w) (*reinterpret_cast<std::function<void()>*>(w))();
            return 0;
        });
        ready.set_value(runner);
        while (!stop_) {
            if (!PumpMessages()) WaitMessage(-1);
        }
        DestroyWindow(runner);
    });
    // Blocks until the window exists, so that Run has its target as soon as the constructor
    // returns.
    runner_ = started.get();
}

WindowThread::~WindowThread() {
    // Set through Run because its message also wakes the thread; a plain store could leave it in
    // WaitMessage and join() would hang.
    Run([this] { stop_ = true; });
    thread_.join();
}

// SendMessage returns after the handler has run, so call and error can live on this stack. An
// exception from fn is caught on the window thread and thrown again here, instead of unwinding
// through the window procedure.
void WindowThread::Run(std::function<void()> fn) {
    std::exception_ptr error;
    std::function<void()> call = [&] {
        try {
            fn();
        } catch (...) {
            error = std::current_exception();
        }
    };
    SendMessage(runner_, WM_USER, reinterpret_cast<WPARAM>(&call), 0);
    if (error) std::rethrow_exception(error);
}

}  // namespace tvtest
