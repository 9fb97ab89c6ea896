/*
 * Checks that window messages reach their window procedures through Qt event loops on a thread
 * that has called BindThread, and that PumpMessages in turn runs Qt events there. The tests post
 * or send messages, often from a worker thread, and then let an event loop, a modal dialog or the
 * pump deliver them. The fixture binds the thread before each test body and unbinds it afterwards,
 * so a test that changes the binding starts from the bound state. RunLoop and the dialogs carry a
 * time limit, which turns a message that is not delivered into a failed expectation.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/message.h"
#include "platform/qt_binding.h"
#include "tests/support/recording_host.h"

namespace {

// One application object serves the whole process: the first call creates it and later calls
// return at once. The offscreen platform is chosen only when the environment names none, so the
// tests also run without a display.
void EnsureApplication() {
    if (QCoreApplication::instance()) return;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication keeps referring to argc and argv for its whole life, so they must be static
    // rather than locals.
    static int argc = 1;
    static char name[] = "platform_tests";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
}

class QtBinding : public ::testing::Test {
protected:
    void SetUp() override {
        EnsureApplication();
        platform::qt::BindThread();
    }
    void TearDown() override {
        // Unbinding first means that the loop below drains window messages without running Qt
        // events. The windows are destroyed last, once no queued message needs them.
        platform::qt::UnbindThread();
        while (PumpMessages()) {
        }
        for (HWND w : windows_) DestroyWindow(w);
    }
    HWND Window(WindowProc proc) {
        HWND w = CreateMessageWindow(std::move(proc));
        windows_.push_back(w);
        return w;
    }
    // Runs the Qt loop until quit, or gives up after `ms`; returns false then.
    static bool RunLoop(QEventLoop& loop, int ms = 500) {
        // An exit code of 1 marks the time-out, while quit() yields 0. With the loop as its
        // context, the timer cannot fire after the loop is destroyed.
        QTimer::singleShot(ms, &loop, [&loop] { loop.exit(1); });
        return loop.exec() == 0;
    }

private:
    std::vector<HWND> windows_;
};

TEST_F(QtBinding, SendFromAWorkerIsHandledFromTheEventLoop) {
    QEventLoop loop;
    std::thread::id handledOn;
    HWND w = Window([&](HWND, UINT msg, WPARAM wp, LPARAM) -> LRESULT {
        if (msg != WM_USER) return 0;
        handledOn = std::this_thread::get_id();
        return static_cast<LRESULT>(wp) + 1;
    });
    std::atomic<LRESULT> result{-1};
    std::thread worker([&] {
        result = SendMessage(w, WM_USER, 41, 0);
        // Queued, so that a quit requested before exec() has started still takes effect. It
        // follows the send, so the result is stored by then.
        QMetaObject::invokeMethod(&loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
    });
    bool finished = RunLoop(loop);
    // After a time-out the worker may still be waiting in SendMessage; pumping gives its message
    // another chance before join() blocks.
    while (PumpMessages()) {
    }
    worker.join();
    EXPECT_TRUE(finished);
    EXPECT_EQ(result, 42);
    EXPECT_EQ(handledOn, std::this_thread::get_id());
}

TEST_F(QtBinding, SendIsHandledWhileAModalDialogRuns) {
    QDialog dialog;
    bool visible = false;
    HWND w = Window([&](HWND, UINT msg, WPARAM, LPARAM) -> LRESULT {
        if (msg != WM_USER) return 0;
        visible = dialog.isVisible();
        // Closes the dialog from inside the handler. The 5 becomes the result of exec(), while the
        // 3 returned below goes to the sender.
        dialog.done(5);
        return 3;
    });
    std::atomic<LRESULT> result{-1};
    std::thread worker;
    // The timer fires only once exec() processes events, so the message is sent while the dialog
    // is already running.
    QTimer::singleShot(0, &dialog, [&] { worker = std::thread([&] { result = SendMessage(w, WM_USER, 0, 0); }); });
    QTimer::singleShot(500, &dialog, [&] { dialog.done(-1); });
    int code = dialog.exec();
    while (PumpMessages()) {
    }
    worker.join();
    EXPECT_EQ(code, 5);
    EXPECT_TRUE(visible);
    EXPECT_EQ(result, 3);
}

// The first message opens a modal loop; the second, queued before it, must
// still be handled inside that loop.
TEST_F(QtBinding, MessagesQueuedBehindAModalHandlerRunInItsLoop) {
    QEventLoop loop;
    QDialog dialog;
    std::vector<int> order;
    int code = 0;
    HWND w = Window([&](HWND, UINT msg, WPARAM wp, LPARAM) -> LRESULT {
        if (msg != WM_USER) return 0;
        order.push_back(static_cast<int>(wp));
        if (wp == 1) {
            // This handler stays on the stack until message 2 calls done(5), so code becomes 5
            // only if the nested loop delivers that message.
            code = dialog.exec();
            loop.quit();
        } else {
            dialog.done(5);
        }
        return 0;
    });
    std::thread poster([&] {
        PostMessage(w, WM_USER, 1, 0);
        PostMessage(w, WM_USER, 2, 0);
    });
    // Joining before any loop runs guarantees that both messages are queued, 1 ahead of 2, before
    // the first is handled.
    poster.join();
    QTimer::singleShot(500, &dialog, [&] { dialog.done(-1); });
    EXPECT_TRUE(RunLoop(loop));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(code, 5);
}

// While the GUI thread waits in SendMessage its own window is still served.
TEST_F(QtBinding, BlockedGuiThreadHandlesCallsBackFromTheWorker) {
    HWND gui = Window([](HWND, UINT msg, WPARAM wp, LPARAM) -> LRESULT {
        return msg == WM_USER ? static_cast<LRESULT>(wp) * 10 : 0;
    });
    tvtest::WindowThread worker;
    HWND remote = nullptr;
    worker.Run([&] {
        remote = CreateMessageWindow([gui](HWND, UINT msg, WPARAM wp, LPARAM) -> LRESULT {
            return msg == WM_USER ? SendMessage(gui, WM_USER, wp, 0) + 1 : 0;
        });
    });
    // The worker passes 4 back to the gui window, which returns 40, and adds 1. This thread is
    // still inside SendMessage then, so both threads would wait forever if it did not serve its
    // own window.
    EXPECT_EQ(SendMessage(remote, WM_USER, 4, 0), 41);
    // The window belongs to the worker thread and is not in windows_, so it is destroyed there and
    // not in TearDown.
    worker.Run([&] { DestroyWindow(remote); });
}

TEST_F(QtBinding, UnboundThreadLeavesMessagesToItsPump) {
    int calls = 0;
    HWND w = Window([&](HWND, UINT msg, WPARAM, LPARAM) -> LRESULT {
        if (msg == WM_USER) ++calls;
        return 0;
    });
    platform::qt::UnbindThread();
    // The join makes sure the message is already queued, so a count of 0 means that it was left
    // alone, not that it was late.
    std::thread([&] { PostMessage(w, WM_USER, 0, 0); }).join();
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, 0);

    platform::qt::BindThread();  // picks up what is already queued
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, 1);
}

// PumpMessages on a bound thread runs its due Qt events; an event that pumps
// again runs none nested in it, so the second timer fires after the first
// one's handler has returned. Unbound, the pump leaves Qt events alone.
TEST_F(QtBinding, PumpMessagesRunsQtEventsWithoutNesting) {
    std::vector<std::string> order;
    QTimer first;
    QTimer second;
    for (QTimer* t : {&first, &second}) {
        t->setSingleShot(true);
        t->setInterval(0);
    }
    QObject::connect(&first, &QTimer::timeout, [&] {
        order.push_back("first begins");
        PumpMessages();
        order.push_back("first ends");
    });
    QObject::connect(&second, &QTimer::timeout, [&] { order.push_back("second"); });

    platform::qt::UnbindThread();
    first.start();
    second.start();
    PumpMessages();
    EXPECT_TRUE(order.empty());

    platform::qt::BindThread();
    // One pump call need not run both timers, so it is repeated until three entries exist, with
    // 100 calls as the limit.
    for (int i = 0; i < 100 && order.size() < 3; ++i) PumpMessages();
    EXPECT_EQ(order, (std::vector<std::string>{"first begins", "first ends", "second"}));
}

}  // namespace
