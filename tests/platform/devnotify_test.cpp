/*
 * Checks that device arrivals and removals reach the windows registered for a device class,
 * whether sent by class or derived from a USB vendor and product. Windows on pumping threads copy
 * each record they get, and the tests compare the copies with what they expect. The later tests
 * look at the hotplug thread, which should sleep while idle and end with the last registration,
 * and at process exit with an event still stuck. Registrations and class mappings outlive a test,
 * so counts are compared with a starting value.
 */
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/devnotify.h"

namespace {

using namespace std::chrono_literals;
using platform::HDEVNOTIFY;

#if defined(__SANITIZE_THREAD__)
constexpr useconds_t kExitBudgetUs = 2500 * 1000;  // the thread sanitizer pauses a second at exit
#else
constexpr useconds_t kExitBudgetUs = 800 * 1000;
#endif

constexpr GUID kClassW = MakeGuid("{A355ED61-94A6-4B4E-8076-3DFA723B33EE}");
constexpr GUID kClassZ = MakeGuid("{0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0}");
// Never registered, so an event of this class must reach no window.
constexpr GUID kClassOther = MakeGuid("{11111111-2222-3333-4444-555555555555}");

// One record, copied while its message is being handled, with the thread that ran the window
// procedure.
struct Seen {
    WPARAM event;
    DWORD size;
    DWORD type;
    GUID cls;
    std::string name;
    std::thread::id thread;
};

// A window on a thread of its own that pumps until destroyed and keeps a copy
// of every WM_DEVICECHANGE record it is handed.
class WindowOnThread {
public:
    // A message is handled on the thread that created its window, so the window is made on the
    // pumping thread and its handle passed back through the promise. The thread starts in the
    // constructor body, when stop_, mu_ and seen_ already exist although they are declared after
    // thread_.
    WindowOnThread() {
        std::promise<HWND> ready;
        thread_ = std::thread([this, &ready] {
            HWND hwnd = CreateMessageWindow([this](HWND, UINT msg, WPARAM w, LPARAM l) -> LRESULT {
                if (msg == WM_DEVICECHANGE) Record(w, l);
                return 0;
            });
            ready.set_value(hwnd);
            // The destructor only sets stop_ and posts nothing, so WaitMessage has to return
            // without a message now and then for the loop to end.
            while (!stop_)
                if (WaitMessage(5))
                    while (PumpMessages()) {
                    }
            DestroyWindow(hwnd);
        });
        hwnd_ = ready.get_future().get();
    }
    // The join comes before the members go, because the thread still uses stop_, mu_ and seen_.
    // Unregister the window first, since the thread destroys it on its way out.
    ~WindowOnThread() {
        stop_ = true;
        thread_.join();
    }
    HWND hwnd() const { return hwnd_; }
    std::thread::id id() const { return thread_.get_id(); }
    // Returns a copy, so the caller can read it without the lock while the window thread appends.
    std::vector<Seen> seen() {
        std::lock_guard lock(mu_);
        return seen_;
    }
    // Waits until n records have arrived (false only for a test whose
    // records never come).
    bool WaitFor(size_t n) {
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (seen().size() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
        // Counts again instead of asking what ended the loop, so a record landing right at the
        // deadline still counts.
        return seen().size() >= n;
    }

private:
    void Record(WPARAM w, LPARAM l) {
        auto* rec = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE*>(l);
        Seen s{w, rec->dbcc_size, rec->dbcc_devicetype, rec->dbcc_classguid, "", std::this_thread::get_id()};
        // Bytes left for the name by the record's own size, which keeps strnlen inside the record
        // even if the terminator is missing. For "usb:1-4" that is 8, and strnlen gives 7.
        size_t room = rec->dbcc_size - offsetof(DEV_BROADCAST_DEVICEINTERFACE, dbcc_name);
        s.name.assign(rec->dbcc_name, strnlen(rec->dbcc_name, room));
        std::lock_guard lock(mu_);
        seen_.push_back(s);
    }

    std::thread thread_;
    std::atomic<bool> stop_{false};
    HWND hwnd_ = nullptr;
    std::mutex mu_;
    std::vector<Seen> seen_;
};

struct Expected {
    WPARAM event;
    GUID cls;
    std::string name;
};

// The size assertion keeps the loop inside both lists, but it only leaves this helper: the calling
// test goes on.
void ExpectSeen(WindowOnThread& w, const std::vector<Expected>& expected) {
    auto seen = w.seen();
    ASSERT_EQ(seen.size(), expected.size());
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].event, expected[i].event);
        EXPECT_EQ(seen[i].type, DBT_DEVTYP_DEVICEINTERFACE);
        EXPECT_EQ(seen[i].cls, expected[i].cls);
        EXPECT_EQ(seen[i].name, expected[i].name);
        // The size covers the fixed part, the name and its terminator: 8 bytes past the offset for
        // "usb:1-4", 1 for an empty name. sizeof would not do, as it may include padding.
        EXPECT_EQ(seen[i].size, offsetof(DEV_BROADCAST_DEVICEINTERFACE, dbcc_name) + expected[i].name.size() + 1);
        EXPECT_EQ(seen[i].thread, w.id());
    }
}

// The two windows register for different classes, so a record sent to the wrong one shows up as an
// extra entry.
TEST(DeviceNotification, DeliversEventsOfTheRegisteredClassOnTheWindowThread) {
    const int base = platform::DeviceNotificationCount();
    WindowOnThread a, b;
    HDEVNOTIFY ha = platform::RegisterDeviceNotification(a.hwnd(), kClassW);
    HDEVNOTIFY hb = platform::RegisterDeviceNotification(b.hwnd(), kClassZ);
    ASSERT_TRUE(ha && hb);
    EXPECT_EQ(platform::DeviceNotificationCount(), base + 2);

    // SendMessage returns once the window has handled the record.
    platform::NotifyDeviceEvent(kClassW, true, "usb:1-4");
    platform::NotifyDeviceEvent(kClassZ, false, "usb:2-17");
    platform::NotifyDeviceEvent(kClassOther, true, "usb:3-1");
    platform::NotifyDeviceEvent(kClassW, false, "usb:1-4");
    platform::NotifyDeviceEvent(kClassW, true, "");
    ExpectSeen(a, {{DBT_DEVICEARRIVAL, kClassW, "usb:1-4"},
                   {DBT_DEVICEREMOVECOMPLETE, kClassW, "usb:1-4"},
                   {DBT_DEVICEARRIVAL, kClassW, ""}});
    ExpectSeen(b, {{DBT_DEVICEREMOVECOMPLETE, kClassZ, "usb:2-17"}});

    EXPECT_TRUE(platform::UnregisterDeviceNotification(ha));
    EXPECT_EQ(platform::DeviceNotificationCount(), base + 1);
    // Nobody is registered for this class any more, so the first window stays at 3 records. The
    // event after it still arrives and takes the second window from 1 to 2.
    platform::NotifyDeviceEvent(kClassW, true, "usb:1-5");
    platform::NotifyDeviceEvent(kClassZ, true, "usb:2-18");
    EXPECT_EQ(a.seen().size(), 3u);
    EXPECT_EQ(b.seen().size(), 2u);

    EXPECT_TRUE(platform::UnregisterDeviceNotification(hb));
    EXPECT_EQ(platform::DeviceNotificationCount(), base);
}

TEST(DeviceNotification, RejectsInvalidWindowsAndHandles) {
    const int base = platform::DeviceNotificationCount();
    // Once destroyed, this handle is stale but not null, so it tests a different refusal from the
    // null one.
    HWND gone = CreateMessageWindow([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
    ASSERT_TRUE(gone);
    DestroyWindow(gone);
    for (HWND bad : {HWND(nullptr), gone}) EXPECT_EQ(platform::RegisterDeviceNotification(bad, kClassW), nullptr);
    EXPECT_FALSE(platform::UnregisterDeviceNotification(nullptr));

    HWND live = CreateMessageWindow([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
    HDEVNOTIFY h = platform::RegisterDeviceNotification(live, kClassW);
    ASSERT_TRUE(h);
    EXPECT_TRUE(platform::UnregisterDeviceNotification(h));
    // A second unregister of the same handle fails and must not lower the count again.
    EXPECT_FALSE(platform::UnregisterDeviceNotification(h));
    EXPECT_EQ(platform::DeviceNotificationCount(), base);
    DestroyWindow(live);
}

TEST(DeviceNotification, UsbEventsReachTheMappedClasses) {
    // One window takes both classes, so its list also shows the order of events across them.
    WindowOnThread w;
    HDEVNOTIFY hw = platform::RegisterDeviceNotification(w.hwnd(), kClassW);
    HDEVNOTIFY hz = platform::RegisterDeviceNotification(w.hwnd(), kClassZ);
    ASSERT_TRUE(hw && hz);
    // Product 0 matches the whole vendor, so 0x04B4 with 0x1003 reaches kClassW. kClassZ takes
    // just 0x0016 and 0x0020 of vendor 0x1234.
    platform::MapInterfaceClass(kClassW, {{0x04B4, 0}});
    platform::MapInterfaceClass(kClassZ, {{0x1234, 0x0016}, {0x1234, 0x0020}});

    struct Case {
        uint16_t vendor, product;
        bool arrival;
        const char* path;
    };
    // Delivery is in order, so the last (matching) event shows the others are done.
    const Case events[] = {
        {0x04B4, 0x1003, true, "usb:1-2"},   // any product of the vendor
        {0x1234, 0x0016, false, "usb:1-3"},  // listed product
        {0x1234, 0x0017, true, "usb:1-4"},   // unlisted product
        {0x04B5, 0x0016, true, "usb:1-5"},   // other vendor
        {0x1234, 0x0020, true, "usb:1-6"},
    };
    for (const Case& c : events) platform::NotifyUsbEvent(c.vendor, c.product, c.arrival, c.path);
    // NotifyUsbEvent does not wait for delivery, unlike NotifyDeviceEvent, hence the wait. Two of
    // the five events match no mapping, which leaves 3.
    ASSERT_TRUE(w.WaitFor(3));
    ExpectSeen(w, {{DBT_DEVICEARRIVAL, kClassW, "usb:1-2"},
                   {DBT_DEVICEREMOVECOMPLETE, kClassZ, "usb:1-3"},
                   {DBT_DEVICEARRIVAL, kClassZ, "usb:1-6"}});

    // An empty list removes the mapping.
    platform::MapInterfaceClass(kClassZ, {});
    // Matched kClassZ before its mapping was emptied, and must now be dropped.
    platform::NotifyUsbEvent(0x1234, 0x0016, true, "usb:1-7");
    platform::NotifyUsbEvent(0x04B4, 0x0001, false, "usb:1-8");
    // A last (matching) event after them: nothing else came between.
    platform::NotifyUsbEvent(0x04B4, 0x0002, true, "usb:1-9");
    ASSERT_TRUE(w.WaitFor(5));
    auto seen = w.seen();
    ASSERT_EQ(seen.size(), 5u);
    // A usb:1-7 that got through would stand at this index.
    EXPECT_EQ(seen[3].name, "usb:1-8");
    EXPECT_EQ(seen[4].name, "usb:1-9");

    // Mappings are not tied to a registration, so this one would otherwise stay for later tests.
    platform::MapInterfaceClass(kClassW, {});
    EXPECT_TRUE(platform::UnregisterDeviceNotification(hw));
    EXPECT_TRUE(platform::UnregisterDeviceNotification(hz));
}

TEST(DeviceNotification, HotplugBackendStartsAndStopsPromptly) {
    HWND hwnd = CreateMessageWindow([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
    ASSERT_TRUE(hwnd);
    const int base = platform::DeviceNotificationCount();
    // A stop that waited for a time-out of the watch would hang here.
    for (int i = 0; i < 3; ++i) {
        // When no other registration is left, each pass adds the first and removes the last, so
        // the watch starts and stops every time.
        HDEVNOTIFY h = platform::RegisterDeviceNotification(hwnd, kClassW);
        ASSERT_TRUE(h);
        EXPECT_TRUE(platform::UnregisterDeviceNotification(h));
    }
    EXPECT_EQ(platform::DeviceNotificationCount(), base);
    DestroyWindow(hwnd);
}

// Times the hotplug thread has gone to sleep and woken up again so far (-1:
// no such thread).
long HotplugThreadWakeUps() {
    // Linux lists each thread of the process here, with its name in comm. A thread that ends
    // during the scan fails the read and is skipped.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (!std::getline(comm, name) || name != platform::kUsbHotplugThreadName) continue;
        std::ifstream status(task.path() / "status");
        // The prefix must stand at the start of the line, so "nonvoluntary_ctxt_switches:" is not
        // taken by mistake. The counter goes up each time the thread blocks.
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(line.find(':') + 1));
    }
    return -1;
}

// The hotplug thread is blocked in a poll for events.
bool HotplugThreadPolls() {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (!std::getline(comm, name) || name != platform::kUsbHotplugThreadName) continue;
        std::ifstream syscall(task.path() / "syscall");
        long number = -1;
        // The file starts with the number of the system call the thread is blocked in. For a
        // running thread it holds the word "running", so the extraction fails and the result is
        // false. A poll can show up as either call, depending on the C library.
        return syscall >> number && (number == SYS_poll || number == SYS_ppoll);
    }
    return false;
}

TEST(DeviceNotification, HotplugThreadSleepsWhileNoDeviceComesOrGoes) {
    HWND hwnd = CreateMessageWindow([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
    ASSERT_TRUE(hwnd);
    HDEVNOTIFY h = platform::RegisterDeviceNotification(hwnd, kClassW);
    ASSERT_TRUE(h);
    // Looks up to 200 times, 5 ms apart, so about a second in all, before -1 is taken to mean that
    // there is no such thread.
    long before = -1;
    // The thread names itself once it runs.
    for (int i = 0; i < 200 && (before = HotplugThreadWakeUps()) < 0; ++i) std::this_thread::sleep_for(5ms);
    if (before < 0) {
        // GTEST_SKIP returns from the test, so the cleanup has to come first.
        EXPECT_TRUE(platform::UnregisterDeviceNotification(h));
        DestroyWindow(hwnd);
        GTEST_SKIP() << "no USB hotplug service on this system";
    }
    // Settled in its wait for events.
    while (!HotplugThreadPolls()) std::this_thread::sleep_for(1ms);
    // Read again once the thread has settled, or the sleeps of its start-up would count against
    // it.
    before = HotplugThreadWakeUps();
    std::this_thread::sleep_for(400ms);
    // A thread that polls every 100 ms would have woken four times.
    EXPECT_LE(HotplugThreadWakeUps() - before, 1);
    EXPECT_TRUE(platform::UnregisterDeviceNotification(h));
    // Read straight after the unregister without a wait, so the unregister must not return before
    // the thread is gone.
    EXPECT_EQ(HotplugThreadWakeUps(), -1);  // gone with the last registration
    DestroyWindow(hwnd);
}

TEST(DeviceNotificationDeathTest, ExitIsNotHeldUpByTheNotificationThreads) {
    // This style runs the test program afresh for the child instead of just forking, so the child
    // does not start as a bare copy of a process with threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A live registration, and a USB event stuck on its way to a window whose
    // thread never pumps again: the exiting thread itself, or a blocked one.
    auto stuckEventThenExit = [](bool windowOnOtherThread) {
        // The detached thread uses made and create by reference. They stay valid because std::exit
        // does not unwind the stack.
        std::promise<HWND> made;
        auto create = [&] { made.set_value(CreateMessageWindow([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; })); };
        if (windowOnOtherThread)
            std::thread([&] {
                create();
                // The thread must stay alive without pumping: the window then still has an owner,
                // but a message sent to it is never handled.
                for (;;) std::this_thread::sleep_for(1h);
            }).detach();
        else
            create();
        // The handle is dropped on purpose, so the registration is still live at exit.
        platform::RegisterDeviceNotification(made.get_future().get(), kClassW);
        platform::MapInterfaceClass(kClassW, {{0x04B4, 0}});
        platform::NotifyUsbEvent(0x04B4, 1, true, "usb:1-2");
        // Gives the delivering thread time to get stuck in its send before the exit begins.
        std::this_thread::sleep_for(20ms);
        // Set only now, so the budget covers the exit and not the preparation. Death by signal is
        // not an exit with code 0, so the expectation below fails.
        ualarm(kExitBudgetUs, 0);  // an exit that hangs dies of SIGALRM
        std::exit(0);
    };
    // With false the exiting thread owns the window, with true the sleeping one. Each case runs in
    // a child process, so its registration and mapping never reach this one.
    for (bool other : {false, true})
        EXPECT_EXIT(stuckEventThenExit(other), ::testing::ExitedWithCode(0), "") << other;
}

}  // namespace
