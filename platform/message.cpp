#include "platform/message.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

// Locking: the window table and each thread queue have a mutex of their own.
// No code holds two of them at once, and no window procedure, waker or
// completion runs while one is held.

namespace {

struct ThreadQueue;

// A message waiting in a thread's queue. Sent ones carry the sender's queue,
// which is told when the answer is ready.
struct QueuedMessage {
    HWND hwnd = nullptr;
    UINT msg = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    bool destroy = false;  // a DestroyWindow asked for by another thread
    const std::function<void()>* call = nullptr;  // a CallOnWindowThread from another thread
    std::shared_ptr<ThreadQueue> sender;
    bool done = false;  // guarded by sender->mu
    LRESULT result = 0;
};

struct ThreadQueue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::shared_ptr<QueuedMessage>> sent;
    std::deque<std::shared_ptr<QueuedMessage>> posted;
    std::shared_ptr<std::function<void()>> waker;
    bool dead = false;
    // Messages from other threads whose handlers run on this thread now,
    // innermost last; only this thread touches it.
    std::vector<std::shared_ptr<QueuedMessage>> handling;
};

// Answers the sender once; a later answer (a handler that returns after its
// window was destroyed) is dropped.
void Complete(const std::shared_ptr<QueuedMessage>& m, LRESULT result) {
    if (!m->sender) return;
    {
        std::lock_guard lock(m->sender->mu);
        if (m->done) return;
        m->result = result;
        m->done = true;
    }
    m->sender->cv.notify_all();
}

struct Window {
    std::shared_ptr<WindowProc> proc;
    std::weak_ptr<ThreadQueue> owner;
    HWND parent = nullptr;
    void* data = nullptr;
    bool destroying = false;
};

struct WindowTable {
    std::mutex mu;
    std::unordered_map<uintptr_t, Window> windows;
    uintptr_t next = 0x100;
};

// Never destroyed: handles may be used until the very end of the process.
WindowTable& Table() {
    static WindowTable* table = new WindowTable;
    return *table;
}

uintptr_t Key(HWND hwnd) { return reinterpret_cast<uintptr_t>(hwnd); }

void ForgetWindowsOf(const ThreadQueue* q) {
    auto& t = Table();
    std::lock_guard lock(t.mu);
    for (auto it = t.windows.begin(); it != t.windows.end();) {
        auto owner = it->second.owner.lock();
        if (!owner || owner.get() == q)
            it = t.windows.erase(it);
        else
            ++it;
    }
}

// The calling thread's queue. When the thread ends, messages still sent to it
// are answered with 0 and its windows become invalid.
struct QueueHolder {
    std::shared_ptr<ThreadQueue> q;
    ~QueueHolder() {
        if (!q) return;
        std::deque<std::shared_ptr<QueuedMessage>> sent;
        {
            std::lock_guard lock(q->mu);
            q->dead = true;
            sent.swap(q->sent);
            q->posted.clear();
            q->waker.reset();
        }
        for (auto& m : sent) Complete(m, 0);
        ForgetWindowsOf(q.get());
    }
};

thread_local QueueHolder tlsQueue;

const std::shared_ptr<ThreadQueue>& CurrentQueue() {
    if (!tlsQueue.q) tlsQueue.q = std::make_shared<ThreadQueue>();
    return tlsQueue.q;
}

// The calling thread's event pump, and whether it is running now.
struct EventPump {
    std::shared_ptr<std::function<void()>> pump;
    bool running = false;
};

thread_local EventPump tlsEventPump;

void RunEventPump() {
    auto& self = tlsEventPump;
    if (!self.pump || self.running) return;
    auto pump = self.pump;  // the pump may replace itself while it runs
    struct Running {
        bool& flag;
        explicit Running(bool& f) : flag(f) { flag = true; }
        ~Running() { flag = false; }
    } guard(self.running);
    (*pump)();
}

struct Target {
    std::shared_ptr<WindowProc> proc;
    std::shared_ptr<ThreadQueue> owner;
};

// The window's procedure and owner queue; empty when the handle is invalid or
// its thread has ended.
std::optional<Target> Lookup(HWND hwnd) {
    if (!hwnd) return std::nullopt;
    auto& t = Table();
    std::lock_guard lock(t.mu);
    auto it = t.windows.find(Key(hwnd));
    if (it == t.windows.end()) return std::nullopt;
    auto owner = it->second.owner.lock();
    if (!owner) return std::nullopt;
    return Target{it->second.proc, std::move(owner)};
}

LRESULT CallProc(const std::shared_ptr<WindowProc>& proc, HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
    if (!proc || !*proc) return 0;
    return (*proc)(hwnd, msg, w, l);
}

// Destroys a window of the calling thread.
BOOL DestroyLocal(HWND hwnd) {
    std::shared_ptr<WindowProc> proc;
    {
        auto& t = Table();
        std::lock_guard lock(t.mu);
        auto it = t.windows.find(Key(hwnd));
        if (it == t.windows.end() || it->second.destroying) return FALSE;
        auto owner = it->second.owner.lock();
        if (!owner || owner != CurrentQueue()) return FALSE;
        it->second.destroying = true;
        proc = it->second.proc;
    }
    CallProc(proc, hwnd, WM_DESTROY, 0, 0);
    {
        auto& t = Table();
        std::lock_guard lock(t.mu);
        t.windows.erase(Key(hwnd));
    }
    // Whatever is still queued for it is answered with 0 or dropped.
    const auto& self = CurrentQueue();
    std::vector<std::shared_ptr<QueuedMessage>> orphans;
    {
        std::lock_guard lock(self->mu);
        for (auto* q : {&self->sent, &self->posted}) {
            for (auto it = q->begin(); it != q->end();) {
                if ((*it)->hwnd == hwnd) {
                    orphans.push_back(std::move(*it));
                    it = q->erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
    // A sender whose message to it is being handled below on this thread's
    // stack (a handler in a nested loop) is answered with 0 now: it need not
    // wait for a window that is gone, nor for that handler, which may be
    // what waits for the sender. Calls run to their end: theirs is the
    // caller's code.
    for (const auto& m : self->handling)
        if (m->hwnd == hwnd && !m->call && !m->destroy) Complete(m, 0);
    for (auto& m : orphans) Complete(m, 0);
    return TRUE;
}

// Handles one queued message on its owner thread and answers its sender.
void Dispatch(const std::shared_ptr<QueuedMessage>& m) {
    LRESULT result = 0;
    auto& handling = CurrentQueue()->handling;
    handling.push_back(m);
    struct Handled {
        std::vector<std::shared_ptr<QueuedMessage>>& list;
        ~Handled() { list.pop_back(); }
    } handled{handling};
    try {
        if (m->destroy) {
            result = DestroyLocal(m->hwnd);
        } else if (m->call) {
            (*m->call)();
            result = TRUE;
        } else if (auto target = Lookup(m->hwnd); target && target->owner == CurrentQueue()) {
            result = CallProc(target->proc, m->hwnd, m->msg, m->wParam, m->lParam);
        }
    } catch (...) {
        Complete(m, 0);
        throw;
    }
    Complete(m, result);
}

// Queues a message on `owner` and wakes it. False when that thread has ended.
bool Enqueue(const std::shared_ptr<ThreadQueue>& owner, std::shared_ptr<QueuedMessage> m, bool sent) {
    std::shared_ptr<std::function<void()>> waker;
    {
        std::lock_guard lock(owner->mu);
        if (owner->dead) return false;
        (sent ? owner->sent : owner->posted).push_back(std::move(m));
        waker = owner->waker;
    }
    owner->cv.notify_all();
    if (waker && *waker) (*waker)();
    return true;
}

// Sends to a window of another thread and waits for the answer, handling the
// messages other threads send to this one meanwhile.
LRESULT SendAcross(const std::shared_ptr<ThreadQueue>& owner, std::shared_ptr<QueuedMessage> m) {
    const auto& self = CurrentQueue();
    m->sender = self;
    if (!Enqueue(owner, m, true)) return 0;
    std::unique_lock lock(self->mu);
    for (;;) {
        self->cv.wait(lock, [&] { return m->done || !self->sent.empty(); });
        if (m->done) return m->result;
        auto incoming = std::move(self->sent.front());
        self->sent.pop_front();
        lock.unlock();
        Dispatch(incoming);
        lock.lock();
    }
}

}  // namespace

HWND CreateMessageWindow(WindowProc proc, HWND parent) {
    auto shared = std::make_shared<WindowProc>(std::move(proc));
    HWND hwnd = nullptr;
    {
        auto& t = Table();
        std::lock_guard lock(t.mu);
        if (parent && !t.windows.count(Key(parent))) parent = nullptr;
        uintptr_t id = t.next++;
        t.windows.emplace(id, Window{shared, CurrentQueue(), parent, nullptr, false});
        hwnd = reinterpret_cast<HWND>(id);
    }
    if (CallProc(shared, hwnd, WM_CREATE, 0, 0) == -1) {
        DestroyLocal(hwnd);
        return nullptr;
    }
    return hwnd;
}

BOOL DestroyWindow(HWND hwnd) {
    auto target = Lookup(hwnd);
    if (!target) return FALSE;
    if (target->owner == CurrentQueue()) return DestroyLocal(hwnd);
    auto m = std::make_shared<QueuedMessage>();
    m->hwnd = hwnd;
    m->destroy = true;
    return static_cast<BOOL>(SendAcross(target->owner, std::move(m)));
}

BOOL IsWindow(HWND hwnd) { return Lookup(hwnd) ? TRUE : FALSE; }

HWND GetParent(HWND hwnd) {
    if (!hwnd) return nullptr;
    auto& t = Table();
    std::lock_guard lock(t.mu);
    auto it = t.windows.find(Key(hwnd));
    if (it == t.windows.end()) return nullptr;
    HWND parent = it->second.parent;
    return parent && t.windows.count(Key(parent)) ? parent : nullptr;
}

HWND SetParent(HWND child, HWND parent) {
    if (!child || child == parent) return nullptr;
    auto& t = Table();
    std::lock_guard lock(t.mu);
    auto it = t.windows.find(Key(child));
    if (it == t.windows.end()) return nullptr;
    if (parent && !t.windows.count(Key(parent))) return nullptr;
    HWND old = it->second.parent;
    it->second.parent = parent;
    return old && t.windows.count(Key(old)) ? old : nullptr;
}

LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto target = Lookup(hwnd);
    if (!target) return 0;
    if (target->owner == CurrentQueue()) return CallProc(target->proc, hwnd, msg, wParam, lParam);
    auto m = std::make_shared<QueuedMessage>();
    m->hwnd = hwnd;
    m->msg = msg;
    m->wParam = wParam;
    m->lParam = lParam;
    return SendAcross(target->owner, std::move(m));
}

BOOL PostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto target = Lookup(hwnd);
    if (!target) return FALSE;
    auto m = std::make_shared<QueuedMessage>();
    m->hwnd = hwnd;
    m->msg = msg;
    m->wParam = wParam;
    m->lParam = lParam;
    return Enqueue(target->owner, std::move(m), false) ? TRUE : FALSE;
}

BOOL PumpMessages() {
    BOOL handled = platform::PumpQueuedMessage();
    RunEventPump();
    return handled;
}

BOOL platform::PumpQueuedMessage() {
    const auto& self = CurrentQueue();
    std::shared_ptr<QueuedMessage> m;
    {
        std::lock_guard lock(self->mu);
        auto& from = !self->sent.empty() ? self->sent : self->posted;
        if (from.empty()) return FALSE;
        m = std::move(from.front());
        from.pop_front();
    }
    Dispatch(m);
    return TRUE;
}

BOOL WaitMessage(int timeoutMs) {
    const auto& self = CurrentQueue();
    std::unique_lock lock(self->mu);
    auto pending = [&] { return !self->sent.empty() || !self->posted.empty(); };
    if (timeoutMs < 0) {
        self->cv.wait(lock, pending);
        return TRUE;
    }
    return self->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), pending) ? TRUE : FALSE;
}

namespace platform {

void SetWindowData(HWND hwnd, void* data) {
    if (!hwnd) return;
    auto& t = Table();
    std::lock_guard lock(t.mu);
    auto it = t.windows.find(Key(hwnd));
    if (it != t.windows.end()) it->second.data = data;
}

void* GetWindowData(HWND hwnd) {
    if (!hwnd) return nullptr;
    auto& t = Table();
    std::lock_guard lock(t.mu);
    auto it = t.windows.find(Key(hwnd));
    return it == t.windows.end() ? nullptr : it->second.data;
}

void SetThreadWaker(std::function<void()> waker) {
    const auto& self = CurrentQueue();
    std::shared_ptr<std::function<void()>> call;
    {
        std::lock_guard lock(self->mu);
        if (waker)
            self->waker = std::make_shared<std::function<void()>>(std::move(waker));
        else
            self->waker.reset();
        if (!self->sent.empty() || !self->posted.empty()) call = self->waker;
    }
    // Messages queued before the waker was set must not wait for the next one.
    if (call) (*call)();
}

BOOL CallOnWindowThread(HWND hwnd, const std::function<void()>& call) {
    if (!hwnd) {
        call();
        return TRUE;
    }
    auto target = Lookup(hwnd);
    if (!target) return FALSE;
    if (target->owner == CurrentQueue()) {
        call();
        return TRUE;
    }
    // What the call throws there is thrown here.
    std::exception_ptr thrown;
    const std::function<void()> guarded = [&] {
        try {
            call();
        } catch (...) {
            thrown = std::current_exception();
        }
    };
    auto m = std::make_shared<QueuedMessage>();
    m->hwnd = hwnd;
    m->call = &guarded;
    const BOOL ran = static_cast<BOOL>(SendAcross(target->owner, std::move(m)));
    if (thrown) std::rethrow_exception(thrown);
    return ran;
}

BOOL InSendMessageTo(HWND hwnd) {
    if (!hwnd) return FALSE;
    for (const auto& m : CurrentQueue()->handling)
        if (m->hwnd == hwnd && m->sender && !m->call && !m->destroy) return TRUE;
    return FALSE;
}

BOOL IsOwnWindow(HWND hwnd) {
    const auto target = Lookup(hwnd);
    return target && target->owner == CurrentQueue() ? TRUE : FALSE;
}

void SetThreadEventPump(std::function<void()> pump) {
    tlsEventPump.pump = pump ? std::make_shared<std::function<void()>>(std::move(pump)) : nullptr;
}

}  // namespace platform
