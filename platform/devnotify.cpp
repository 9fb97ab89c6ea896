/*
 * Delivers USB arrivals and removals to registered windows as WM_DEVICECHANGE. The hotplug
 * callback or NotifyUsbEvent puts an event on a bounded queue; a dispatcher thread, started by the
 * first event, maps its ids to interface classes and sends to the windows registered for them.
 * Registering and unregistering windows starts and stops the event source. Registrations, queue
 * and backend have a mutex each: regMu may be taken while usbMu is held, not the other way round,
 * and none of them is held during SendMessage.
 */
#include "platform/devnotify.h"
#include "platform/usb.h"

#include <libusb.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

namespace platform {
namespace {

struct Registration {
    HWND hwnd;
    GUID interfaceClass;
};

struct UsbEvent {
    uint16_t vendor;
    uint16_t product;
    bool arrival;
    std::string path;
};

// When a window blocks the dispatcher, events beyond this number are dropped instead of piling up.
constexpr size_t kMaxQueuedEvents = 256;
constexpr auto kExitWait = std::chrono::milliseconds(200);

// The process-wide service. Never destroyed: a dispatcher thread still stuck
// in SendMessage at exit is left behind and must find its state intact.
class Service {
public:
    // Registrations and class mappings.
    std::mutex regMu;
    std::vector<Registration*> regs;
    std::vector<std::pair<GUID, std::vector<UsbIdFilter>>> maps;

    // Dispatcher: takes USB events off the libusb thread and delivers them.
    std::mutex queueMu;
    std::condition_variable queueCv;
    std::deque<UsbEvent> queue;
    std::thread dispatcher;
    bool dispatcherStarted = false;
    // Set under queueMu as the dispatcher's last act, so Shutdown can wait for it with a time
    // limit, which join does not offer.
    bool dispatcherDone = false;
    bool stopping = false;

    // libusb hotplug backend, running while registrations exist.
    std::mutex usbMu;
    libusb_context* ctx = nullptr;
    libusb_hotplug_callback_handle callback = 0;
    std::thread eventThread;
    std::atomic<bool> eventStop{false};
    // Stays set after the first failed StartUsb, so later registrations do not try again.
    bool usbUnavailable = false;
    // Keeps a registration made during exit from starting the backend once more.
    bool shutDown = false;
    // The USB backend whose own watch runs while registrations exist.
    std::shared_ptr<usb::Backend> watched;

    pid_t pid = getpid();

    void Queue(UsbEvent ev);
    void DispatchLoop();
    void UpdateBackend();
    bool StartUsb();
    void StopUsb();
    void Shutdown();
};

Service& Svc() {
    static Service* s = new Service;
    return *s;
}

// Does no delivery itself, so the libusb thread is not held up by a slow window. A freshly started
// dispatcher blocks on queueMu until the event is in the queue. If the thread cannot be created
// the event is lost, but the next one tries again.
void Service::Queue(UsbEvent ev) {
    std::lock_guard lock(queueMu);
    if (stopping || queue.size() >= kMaxQueuedEvents) return;
    if (!dispatcherStarted) {
        try {
            dispatcher = std::thread([this] { DispatchLoop(); });
        } catch (const std::system_error&) {
            return;
        }
        dispatcherStarted = true;
    }
    queue.push_back(std::move(ev));
    queueCv.notify_one();
}

// Handles one event at a time in queue order. The lock is dropped during delivery so that Queue
// can go on adding. Stopping takes precedence over waiting events, which are then abandoned.
void Service::DispatchLoop() {
    std::unique_lock lock(queueMu);
    for (;;) {
        queueCv.wait(lock, [this] { return stopping || !queue.empty(); });
        if (stopping) break;
        UsbEvent ev = std::move(queue.front());
        queue.pop_front();
        lock.unlock();

        // The matching classes are collected first because NotifyDeviceEvent locks regMu itself,
        // and a std::mutex cannot be locked twice by one thread.
        std::vector<GUID> classes;
        {
            std::lock_guard regLock(regMu);
            for (const auto& [cls, ids] : maps) {
                // A filter of vendor 0x1234 and product 0 matches products 5 and 9 of that vendor
                // alike; with product 5 it matches only the first. Several matching filters still
                // add the class just once.
                bool match = std::any_of(ids.begin(), ids.end(), [&](const UsbIdFilter& f) {
                    return f.vendor == ev.vendor && (f.product == 0 || f.product == ev.product);
                });
                if (match) classes.push_back(cls);
            }
        }
        for (const GUID& cls : classes) NotifyDeviceEvent(cls, ev.arrival, ev.path);

        lock.lock();
    }
    dispatcherDone = true;
    queueCv.notify_all();
}

int LIBUSB_CALL OnHotplug(libusb_context*, libusb_device* device, libusb_hotplug_event event, void* user) {
    // The descriptor is cached by libusb, also for a device already gone.
    libusb_device_descriptor desc{};
    if (libusb_get_device_descriptor(device, &desc) != LIBUSB_SUCCESS) return 0;
    char path[32];
    // Bus 1, address 5 gives "usb:1-5". Both numbers are 8-bit, so the longest text fits the
    // buffer easily.
    std::snprintf(path, sizeof path, "usb:%u-%u", unsigned(libusb_get_bus_number(device)),
                  unsigned(libusb_get_device_address(device)));
    static_cast<Service*>(user)->Queue(
        UsbEvent{desc.idVendor, desc.idProduct, event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, path});
    // Zero keeps the callback registered; libusb would drop it on 1.
    return 0;
}

// Call with usbMu held. ctx and callback are set only once every step has succeeded, so a non-null
// ctx means there is a running thread to join. A failure undoes the earlier steps in reverse.
bool Service::StartUsb() {
    if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) return false;
    libusb_context* c = nullptr;
    if (libusb_init(&c) != LIBUSB_SUCCESS) return false;
    libusb_hotplug_callback_handle h = 0;
    // Without the enumerate flag, devices already plugged in are not reported, only later changes.
    int rc = libusb_hotplug_register_callback(
        c, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, LIBUSB_HOTPLUG_NO_FLAGS,
        LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, OnHotplug, this, &h);
    if (rc != LIBUSB_SUCCESS) {
        libusb_exit(c);
        return false;
    }
    eventStop = false;
    try {
        // The thread gets the context by value, since ctx is assigned only after it has started.
        eventThread = std::thread([this, c] {
            pthread_setname_np(pthread_self(), kUsbHotplugThreadName);
            // Sleeps until libusb has an event; StopUsb interrupts it.
            while (!eventStop.load()) libusb_handle_events_completed(c, nullptr);
        });
    } catch (const std::system_error&) {
        libusb_hotplug_deregister_callback(c, h);
        libusb_exit(c);
        return false;
    }
    ctx = c;
    callback = h;
    return true;
}

// The order matters: the flag is set before the wake-up so the loop sees it and ends, and the
// thread is joined before libusb_exit frees the context it uses. Does nothing when the watch is
// not running.
void Service::StopUsb() {
    if (!ctx) return;
    eventStop = true;
    libusb_hotplug_deregister_callback(ctx, callback);
    libusb_interrupt_event_handler(ctx);
    eventThread.join();
    libusb_exit(ctx);
    ctx = nullptr;
}

// Runs the backend's watch, and the libusb hotplug watch where the backend
// has none of its own, while registrations exist.
void Service::UpdateBackend() {
    std::lock_guard lock(usbMu);
    if (getpid() != pid) return;  // a forked child has none of our threads
    size_t live;
    {
        // Counted with usbMu already held, so when calls race, the last one to get here acts on
        // the latest number.
        std::lock_guard regLock(regMu);
        live = regs.size();
    }
    if (live > 0 && !shutDown) {
        std::shared_ptr<usb::Backend> backend = usb::CurrentBackend();
        // An unchanged backend is left running; a new one starts only after the old one was told
        // to stop.
        if (backend != watched) {
            if (watched) watched->Watch(false);
            watched = backend;
            if (watched) watched->Watch(true);
        }
        // A backend that reports its own units (simulated ones) needs no
        // system hotplug watch.
        if (watched && watched->HasOwnWatch())
            StopUsb();
        else if (!ctx && !usbUnavailable && !StartUsb())
            usbUnavailable = true;
    } else if (live == 0) {
        if (watched) watched->Watch(false);
        watched.reset();
        StopUsb();
    }
}

// Stops the sources first, then the dispatcher. A forked child returns at once because the threads
// recorded here do not exist in it.
void Service::Shutdown() {
    if (getpid() != pid) return;
    {
        std::lock_guard lock(usbMu);
        shutDown = true;
        if (watched) watched->Watch(false);
        watched.reset();
        StopUsb();
    }
    std::unique_lock lock(queueMu);
    stopping = true;
    queueCv.notify_all();
    if (!dispatcherStarted) return;
    // The dispatcher may be inside SendMessage to a thread that no longer
    // pumps; leave it behind rather than hang the exit.
    bool done = queueCv.wait_for(lock, kExitWait, [this] { return dispatcherDone; });
    lock.unlock();
    if (done)
        dispatcher.join();
    else
        dispatcher.detach();
}

// Creates the service during static initialization, which also records the process id, and stops
// its threads when statics are destroyed.
struct ExitGuard {
    ExitGuard() { Svc(); }
    ~ExitGuard() { Svc().Shutdown(); }
} g_exitGuard;

}  // namespace

// Replaces the whole list of an already mapped class; an empty list removes the mapping.
void MapInterfaceClass(const GUID& interfaceClass, std::vector<UsbIdFilter> ids) {
    Service& s = Svc();
    std::lock_guard lock(s.regMu);
    auto it = std::find_if(s.maps.begin(), s.maps.end(), [&](const auto& m) { return m.first == interfaceClass; });
    if (ids.empty()) {
        if (it != s.maps.end()) s.maps.erase(it);
    } else if (it != s.maps.end()) {
        it->second = std::move(ids);
    } else {
        s.maps.emplace_back(interfaceClass, std::move(ids));
    }
}

HDEVNOTIFY RegisterDeviceNotification(HWND hwnd, const GUID& interfaceClass) {
    if (!hwnd || !IsWindow(hwnd)) return nullptr;
    Service& s = Svc();
    auto* reg = new (std::nothrow) Registration{hwnd, interfaceClass};
    if (!reg) return nullptr;
    try {
        std::lock_guard lock(s.regMu);
        s.regs.push_back(reg);
    } catch (const std::bad_alloc&) {
        delete reg;
        return nullptr;
    }
    s.UpdateBackend();
    return reg;
}

// The handle is searched for in regs before anything is deleted, so one that is not in the list
// gives false.
bool UnregisterDeviceNotification(HDEVNOTIFY handle) {
    if (!handle) return false;
    Service& s = Svc();
    {
        std::lock_guard lock(s.regMu);
        auto it = std::find(s.regs.begin(), s.regs.end(), static_cast<Registration*>(handle));
        if (it == s.regs.end()) return false;
        delete *it;
        s.regs.erase(it);
    }
    s.UpdateBackend();
    return true;
}

// Window handles are copied out so that a window procedure may itself register or unregister
// without deadlock. A window unregistered after the copy can therefore still get this message.
void NotifyDeviceEvent(const GUID& interfaceClass, bool arrival, const std::string& devicePath) {
    Service& s = Svc();
    std::vector<HWND> targets;
    {
        std::lock_guard lock(s.regMu);
        for (const Registration* r : s.regs)
            if (r->interfaceClass == interfaceClass) targets.push_back(r->hwnd);
    }
    if (targets.empty()) return;

    const size_t nameOffset = offsetof(DEV_BROADCAST_DEVICEINTERFACE, dbcc_name);
    // The name follows the fixed part with its terminator: "usb:1-5" needs nameOffset + 8 bytes.
    // The allocation is never smaller than the structure, because a whole one is constructed in
    // it.
    const size_t size = nameOffset + devicePath.size() + 1;
    auto storage = std::make_unique<std::byte[]>(std::max(size, sizeof(DEV_BROADCAST_DEVICEINTERFACE)));
    auto* record = new (storage.get()) DEV_BROADCAST_DEVICEINTERFACE{};
    record->dbcc_size = static_cast<DWORD>(size);
    record->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    record->dbcc_classguid = interfaceClass;
    std::memcpy(storage.get() + nameOffset, devicePath.data(), devicePath.size());
    storage[nameOffset + devicePath.size()] = std::byte{0};

    const WPARAM event = arrival ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE;
    // SendMessage returns only after the window has handled the message, so one record can serve
    // all targets and be freed afterwards.
    for (HWND hwnd : targets) SendMessage(hwnd, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(record));
}

void NotifyUsbEvent(uint16_t vendor, uint16_t product, bool arrival, const std::string& devicePath) {
    Svc().Queue(UsbEvent{vendor, product, arrival, devicePath});
}

int DeviceNotificationCount() {
    Service& s = Svc();
    std::lock_guard lock(s.regMu);
    return static_cast<int>(s.regs.size());
}

}  // namespace platform
