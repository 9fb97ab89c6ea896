#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "control/buffer/base/messages.h"
#include "platform/message.h"
#include "tests/support/recording_host.h"

namespace {

using Proc = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;

// A thread that creates one window with `proc` and pumps until the window
// is destroyed.
class OwnerThread {
public:
    explicit OwnerThread(Proc proc) {
        std::promise<HWND> made;
        auto f = made.get_future();
        thread_ = std::thread([&made, proc = std::move(proc)] {
            HWND w = CreateMessageWindow(proc);
            made.set_value(w);
            while (IsWindow(w)) {
                if (!PumpMessages()) WaitMessage(-1);
            }
        });
        hwnd_ = f.get();
    }
    ~OwnerThread() {
        DestroyWindow(hwnd_);
        thread_.join();
    }
    HWND hwnd() const { return hwnd_; }
    std::thread::id id() const { return thread_.get_id(); }

private:
    std::thread thread_;
    HWND hwnd_ = nullptr;
};

TEST(Message, SameThreadSendCallsTheProcedureDirectly) {
    std::vector<UINT> seen;
    HWND w = CreateMessageWindow([&](HWND h, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
        seen.push_back(msg);
        return msg == WM_USER ? static_cast<LRESULT>(wp) + lp : 0;
    });
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(seen, std::vector<UINT>{WM_CREATE});  // at once, on this thread
    EXPECT_EQ(SendMessage(w, WM_USER, 40, 2), 42);
    EXPECT_EQ(seen.back(), WM_USER);  // handled inside the call, nothing queued
    EXPECT_FALSE(PumpMessages());
    EXPECT_TRUE(DestroyWindow(w));
    EXPECT_EQ(seen.back(), WM_DESTROY);
}

TEST(Message, CreateRefusedByTheProcedureGivesNull) {
    int destroyed = 0;
    HWND w = CreateMessageWindow([&](HWND, UINT msg, WPARAM, LPARAM) -> LRESULT {
        if (msg == WM_DESTROY) ++destroyed;
        return msg == WM_CREATE ? -1 : 0;
    });
    EXPECT_EQ(w, nullptr);
    EXPECT_EQ(destroyed, 1);
}

TEST(Message, CrossThreadSendWaitsForTheOwnerAndReturnsItsResult) {
    std::atomic<bool> handled{false};
    std::thread::id handler;
    OwnerThread owner([&](HWND, UINT msg, WPARAM wp, LPARAM) -> LRESULT {
        if (msg != WM_USER) return 0;
        handler = std::this_thread::get_id();
        handled = true;
        return static_cast<LRESULT>(wp) * 2;
    });
    EXPECT_EQ(SendMessage(owner.hwnd(), WM_USER, 21, 0), 42);
    EXPECT_TRUE(handled);
    EXPECT_EQ(handler, owner.id());
}

// The sender's own window is called back from the handler on the other
// thread while the sender waits; the calls nest `depth` levels deep.
TEST(Message, SendBackIntoTheWaitingThreadDoesNotDeadlock) {
    for (int depth : {1, 2, 5}) {
        SCOPED_TRACE(depth);
        HWND mine = nullptr;
        std::vector<std::thread::id> threads;
        OwnerThread other([&](HWND, UINT msg, WPARAM n, LPARAM) -> LRESULT {
            if (msg != WM_USER) return 0;
            threads.push_back(std::this_thread::get_id());
            return n == 0 ? 1 : 1 + SendMessage(mine, WM_USER, n - 1, 0);
        });
        HWND theirs = other.hwnd();
        mine = CreateMessageWindow([&](HWND, UINT msg, WPARAM n, LPARAM) -> LRESULT {
            if (msg != WM_USER) return 0;
            threads.push_back(std::this_thread::get_id());
            return n == 0 ? 1 : 1 + SendMessage(theirs, WM_USER, n - 1, 0);
        });
        // depth 2: other -> mine -> other, and so on.
        EXPECT_EQ(SendMessage(theirs, WM_USER, depth, 0), depth + 1);
        ASSERT_EQ(threads.size(), size_t(depth + 1));
        for (size_t i = 0; i < threads.size(); ++i)
            EXPECT_EQ(threads[i], i % 2 == 0 ? other.id() : std::this_thread::get_id()) << i;
        DestroyWindow(mine);
    }
}

// A call for a window's thread runs there while the caller waits, and the
// caller handles what that thread sends back to it meanwhile; with no window
// or a window of its own it runs at once on the caller; a window that went
// runs nothing.
TEST(Message, CallOnWindowThreadRunsOnTheOwnerAndTheCallerKeepsHandlingSends) {
    HWND mine = CreateMessageWindow([](HWND, UINT msg, WPARAM n, LPARAM) -> LRESULT { return msg == WM_USER ? n * 2 : 0; });
    OwnerThread other([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
    HWND gone = CreateMessageWindow([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
    DestroyWindow(gone);

    struct Row {
        const char* name;
        HWND window;
        BOOL ran;
        std::thread::id on;
    };
    const std::thread::id here = std::this_thread::get_id();
    for (const Row& row : {Row{"no window", nullptr, TRUE, here}, Row{"own window", mine, TRUE, here},
                           Row{"other thread's window", other.hwnd(), TRUE, other.id()},
                           Row{"destroyed window", gone, FALSE, std::thread::id()}}) {
        SCOPED_TRACE(row.name);
        std::thread::id ranOn;
        LRESULT answer = 0;
        EXPECT_EQ(platform::CallOnWindowThread(row.window,
                                               [&] {
                                                   ranOn = std::this_thread::get_id();
                                                   // Back into the waiting thread.
                                                   answer = SendMessage(mine, WM_USER, 21, 0);
                                               }),
                  row.ran);
        EXPECT_EQ(ranOn, row.on);
        EXPECT_EQ(answer, row.ran ? 42 : 0);
    }
    DestroyWindow(mine);
}

TEST(Message, CallOnWindowThreadHandsWhatTheCallThrowsToTheCaller) {
    OwnerThread other([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
    EXPECT_THROW(platform::CallOnWindowThread(other.hwnd(), [] { throw std::runtime_error("refused"); }),
                 std::runtime_error);
    // The owner thread still serves calls afterwards.
    bool ran = false;
    EXPECT_TRUE(platform::CallOnWindowThread(other.hwnd(), [&] { ran = true; }));
    EXPECT_TRUE(ran);
}

TEST(Message, NullAndDestroyedWindowsDropTheMessage) {
    int calls = 0;
    HWND w = CreateMessageWindow([&](HWND, UINT msg, WPARAM, LPARAM) -> LRESULT {
        if (msg == WM_USER) ++calls;
        return 7;
    });
    ASSERT_TRUE(IsWindow(w));
    ASSERT_TRUE(DestroyWindow(w));
    EXPECT_FALSE(IsWindow(w));
    EXPECT_FALSE(DestroyWindow(w));
    for (HWND h : {static_cast<HWND>(nullptr), w}) {
        EXPECT_EQ(SendMessage(h, WM_USER, 0, 0), 0);
        EXPECT_FALSE(PostMessage(h, WM_USER, 0, 0));
        EXPECT_FALSE(IsWindow(h));
    }
    EXPECT_FALSE(PumpMessages());
    EXPECT_EQ(calls, 0);
}

TEST(Message, PumpHandlesOneAtATimeSentBeforePosted) {
    std::vector<std::string> order;
    HWND w = CreateMessageWindow([&](HWND, UINT msg, WPARAM wp, LPARAM) -> LRESULT {
        if (msg == WM_USER) order.push_back((wp ? "sent " : "posted ") + std::to_string(wp));
        return 5;
    });
    std::mutex mu;
    std::condition_variable cv;
    int wakes = 0;
    platform::SetThreadWaker([&] {
        std::lock_guard lock(mu);
        ++wakes;
        cv.notify_all();
    });

    EXPECT_FALSE(WaitMessage(5));
    ASSERT_TRUE(PostMessage(w, WM_USER, 0, 0));
    std::atomic<LRESULT> sentResult{-1};
    std::thread sender([&] { sentResult = SendMessage(w, WM_USER, 9, 0); });
    {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return wakes == 2; });
    }
    EXPECT_TRUE(WaitMessage(0));
    EXPECT_EQ(order.size(), 0u);  // nothing runs before the thread pumps

    EXPECT_TRUE(PumpMessages());
    EXPECT_EQ(order, std::vector<std::string>({"sent 9"}));
    sender.join();
    EXPECT_EQ(sentResult, 5);

    EXPECT_TRUE(PumpMessages());
    EXPECT_EQ(order, std::vector<std::string>({"sent 9", "posted 0"}));
    EXPECT_FALSE(PumpMessages());
    EXPECT_FALSE(WaitMessage(0));

    platform::SetThreadWaker({});
    DestroyWindow(w);
}

TEST(Message, PostedToAWindowDestroyedBeforeThePumpIsDropped) {
    int calls = 0;
    HWND w = CreateMessageWindow([&](HWND, UINT msg, WPARAM, LPARAM) -> LRESULT {
        if (msg == WM_USER) ++calls;
        return 0;
    });
    ASSERT_TRUE(PostMessage(w, WM_USER, 0, 0));
    DestroyWindow(w);
    while (PumpMessages()) {
    }
    EXPECT_EQ(calls, 0);
}

TEST(Message, DestroyFromAnotherThreadRunsOnTheOwnerThread) {
    std::thread::id destroyedOn;
    OwnerThread owner([&](HWND, UINT msg, WPARAM, LPARAM) -> LRESULT {
        if (msg == WM_DESTROY) destroyedOn = std::this_thread::get_id();
        return 0;
    });
    EXPECT_TRUE(DestroyWindow(owner.hwnd()));
    EXPECT_EQ(destroyedOn, owner.id());
    EXPECT_FALSE(IsWindow(owner.hwnd()));
}

TEST(Message, OwnerThreadExitAnswersAPendingSendWithZero) {
    std::promise<HWND> made;
    std::atomic<int> calls{0};
    std::thread owner([&] {
        std::mutex mu;
        std::condition_variable cv;
        bool queued = false;
        platform::SetThreadWaker([&] {
            std::lock_guard lock(mu);
            queued = true;
            cv.notify_all();
        });
        made.set_value(CreateMessageWindow([&](HWND, UINT msg, WPARAM, LPARAM) -> LRESULT {
            if (msg == WM_USER) ++calls;
            return 9;
        }));
        // Leave without pumping once the send has arrived.
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return queued; });
        platform::SetThreadWaker({});
    });
    HWND w = made.get_future().get();
    EXPECT_EQ(SendMessage(w, WM_USER, 0, 0), 0);
    owner.join();
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(IsWindow(w));
    EXPECT_EQ(SendMessage(w, WM_USER, 0, 0), 0);
}

// A window destroyed while the message another thread sent it is handled
// lower on its owner's stack (a nested loop inside the handler): the sender
// is answered with 0 at once, not when that handler returns, which here
// waits for the sender. The handler's own answer is dropped.
TEST(Message, DestroyAnswersASenderWhoseHandlerRunsLowerOnTheStack) {
    std::atomic<bool> senderBack{false};
    std::atomic<LRESULT> answered{-1};
    bool inSendDuringHandler = false, senderBackInHandler = false;
    HWND w = nullptr;
    w = CreateMessageWindow([&](HWND hwnd, UINT msg, WPARAM, LPARAM) -> LRESULT {
        if (msg != WM_USER) return 0;
        inSendDuringHandler = platform::InSendMessageTo(hwnd) != FALSE;
        DestroyWindow(hwnd);
        // The nested loop: it ends when the sender is back, or gives up
        // long after any loaded machine would have brought it back.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!senderBack && std::chrono::steady_clock::now() < until)
            if (!PumpMessages()) WaitMessage(5);
        senderBackInHandler = senderBack;
        return 7;
    });
    ASSERT_NE(w, nullptr);
    EXPECT_FALSE(platform::InSendMessageTo(w));
    std::thread sender([&] {
        answered = SendMessage(w, WM_USER, 0, 0);
        senderBack = true;
    });
    while (!senderBack)
        if (!PumpMessages()) WaitMessage(5);
    sender.join();
    EXPECT_TRUE(inSendDuringHandler);
    EXPECT_TRUE(senderBackInHandler);
    EXPECT_EQ(answered, 0);
    EXPECT_FALSE(platform::InSendMessageTo(w));
}

// A send from the window's own thread is a direct call, no other thread's
// send: InSendMessageTo stays false in its handler.
TEST(Message, InSendMessageToIsFalseForTheOwnThreadsSend) {
    BOOL inSend = TRUE;
    HWND w = CreateMessageWindow([&](HWND hwnd, UINT msg, WPARAM, LPARAM) -> LRESULT {
        if (msg == WM_USER) inSend = platform::InSendMessageTo(hwnd);
        return 0;
    });
    SendMessage(w, WM_USER, 0, 0);
    EXPECT_FALSE(inSend);
    DestroyWindow(w);
}

TEST(Message, ParentAndDataFollowTheWindow) {
    HWND parent = CreateMessageWindow(nullptr);
    HWND other = CreateMessageWindow(nullptr);
    HWND child = CreateMessageWindow(nullptr, parent);
    ASSERT_TRUE(parent && other && child);
    EXPECT_EQ(GetParent(child), parent);
    EXPECT_EQ(SetParent(child, other), parent);
    EXPECT_EQ(GetParent(child), other);

    int value = 0;
    platform::SetWindowData(child, &value);
    EXPECT_EQ(platform::GetWindowData(child), &value);
    EXPECT_EQ(platform::GetWindowData(parent), nullptr);

    DestroyWindow(other);
    EXPECT_EQ(GetParent(child), nullptr);  // a destroyed parent is no parent
    DestroyWindow(child);
    EXPECT_EQ(platform::GetWindowData(child), nullptr);
    EXPECT_EQ(GetParent(child), nullptr);
    EXPECT_EQ(SetParent(child, parent), nullptr);
    DestroyWindow(parent);
}

// PumpMessages runs the thread's event pump after its own queue, never nested
// in itself, and only on the thread that installed it.
TEST(Message, EventPumpRunsAfterTheQueueAndNeverNests) {
    std::vector<std::string> order;
    HWND w = CreateMessageWindow([&](HWND, UINT msg, WPARAM, LPARAM) -> LRESULT {
        if (msg == WM_USER) order.push_back("message");
        return 0;
    });
    int depth = 0;
    int deepest = 0;
    platform::SetThreadEventPump([&] {
        order.push_back("events");
        ++depth;
        deepest = std::max(deepest, depth);
        PumpMessages();  // handles the next message without another pass
        --depth;
    });
    ASSERT_TRUE(PostMessage(w, WM_USER, 0, 0));
    ASSERT_TRUE(PostMessage(w, WM_USER, 0, 0));
    EXPECT_TRUE(PumpMessages());
    EXPECT_EQ(order, (std::vector<std::string>{"message", "events", "message"}));
    EXPECT_EQ(deepest, 1);

    // An empty queue still runs the events, and reports no message.
    EXPECT_FALSE(PumpMessages());
    EXPECT_EQ(order.back(), "events");

    // The queue-only pump and other threads' pumps leave it out.
    order.clear();
    ASSERT_TRUE(PostMessage(w, WM_USER, 0, 0));
    EXPECT_TRUE(platform::PumpQueuedMessage());
    std::thread([] { EXPECT_FALSE(PumpMessages()); }).join();
    EXPECT_EQ(order, std::vector<std::string>{"message"});

    platform::SetThreadEventPump({});
    EXPECT_FALSE(PumpMessages());
    EXPECT_EQ(order, std::vector<std::string>{"message"});
    DestroyWindow(w);
}

// The test host lives on a window thread and records what other threads send.
TEST(RecordingHost, RecordsCopiesAnswersQuestionsAndClearsTheRunFlag) {
    tvtest::WindowThread thread;
    std::unique_ptr<tvtest::RecordingHost> host;
    thread.Run([&] { host = std::make_unique<tvtest::RecordingHost>(); });
    host->ScriptAnswers({IDYES});
    std::atomic<int> runFlag{1};
    host->ClearRunFlagAt(3, &runFlag);

    struct Case { UINT msg; WPARAM w; LPARAM l; const char* text; LRESULT answer; const char* line; };
    std::string firmware = "V2.10";
    std::string log = "some text";
    std::string question = "Go on?";
    const Case cases[] = {
        {UM_FIRMWARE_VERSION, reinterpret_cast<WPARAM>(firmware.c_str()), 0, "V2.10", 0, "UM_FIRMWARE_VERSION V2.10"},
        {UM_PROGRESS_POS, 50, 6, "", 0, "UM_PROGRESS_POS 50 6"},
        {UM_OPERATION_STATE, kOperationGangChanged, 0, "", 0, "UM_OPERATION_STATE -1 0"},
        {UM_MESSAGE_REQUEST, MK_LOG, reinterpret_cast<LPARAM>(log.c_str()), "some text", 0,
         "UM_MESSAGE_REQUEST 4 some text"},
        {UM_MESSAGE_REQUEST, MK_ERROR, 0, "", 0, "UM_MESSAGE_REQUEST 0 "},
        {UM_MESSAGE_REQUEST, MK_QUESTION, reinterpret_cast<LPARAM>(question.c_str()), "Go on?", IDYES,
         "UM_MESSAGE_REQUEST 3 Go on?"},
        {UM_MESSAGE_REQUEST, MK_QUESTION, reinterpret_cast<LPARAM>(question.c_str()), "Go on?", IDNO,
         "UM_MESSAGE_REQUEST 3 Go on?"},
        {UM_MESSAGE_REQUEST, MK_COMMAND_STATE, MakeCommandNotice(CC_CHECKSUM, CommandState::Started), "", 0,
         "UM_MESSAGE_REQUEST 5 16 -1"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(SendMessage(host->hwnd(), cases[i].msg, cases[i].w, cases[i].l), cases[i].answer) << i;
        EXPECT_EQ(runFlag.load(), i < 2 ? 1 : 0) << i;
    }
    firmware.assign("XXXXX");  // the record keeps its own copy
    auto got = host->messages();
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].text, cases[i].text) << i;
        EXPECT_EQ(tvtest::RecordingHost::Format(got[i]), cases[i].line) << i;
        EXPECT_EQ(got[i].thread, thread.id()) << i;
    }
    host.reset();
}

}  // namespace
