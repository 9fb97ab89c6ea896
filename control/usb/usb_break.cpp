// The break: its frames go out on a thread of the unit list, so the caller
// (the host's window thread) never waits for a unit; a unit still owed its
// break takes it before anything else sent to it.
#include <algorithm>
#include <chrono>

#include "control/usb/usb_command_texts.h"
#include "control/usb/usb_link.h"
#include "control/usb/usb_transfer.h"
#include "platform/message.h"

namespace tvusb {

namespace {

// Set on the break thread: where its reports go.
thread_local HWND tlsRelay = nullptr;
thread_local bool tlsOnBreakThread = false;

}  // namespace

HWND CUSBLibrary::ReportWindow() const { return tlsOnBreakThread ? tlsRelay : hostWindow_; }

void CUSBLibrary::Break() {
    // Owed before the next command can start: whatever it sends to a unit
    // sends the break first.
    std::vector<CUSBDevice*> targets;
    for (const auto& unit : units) {
        unit->breakOwed = true;
        targets.push_back(unit.get());
    }
    SendMessage(hostWindow_, UM_OPERATION_STATE, kOperationStart, 0);
    if (targets.empty()) return;

    // The break thread reports through a window of the host window's thread,
    // which teardown destroys: a report in flight then ends at once.
    HWND relay;
    {
        std::lock_guard<std::mutex> lock(breakMu_);
        relay = relay_;
    }
    if (!relay && hostWindow_) {
        HWND made = nullptr;
        platform::CallOnWindowThread(hostWindow_, [&] {
            made = CreateMessageWindow([this](HWND, UINT msg, WPARAM w, LPARAM l) -> LRESULT {
                if (msg == WM_CREATE || msg == WM_DESTROY) return 0;
                return SendMessage(hostWindow_, msg, w, l);
            });
        });
        std::lock_guard<std::mutex> lock(breakMu_);
        if (!relay_) {
            relay_ = made;
            made = nullptr;
        }
        relay = relay_;
        if (made) DestroyWindow(made);
    }

    std::lock_guard<std::mutex> lock(breakMu_);
    if (breaking_) {
        breakAgain_ = true;
        return;
    }
    if (breaker_.joinable()) breaker_.join();  // it has ended
    breaking_ = true;
    breakAgain_ = false;
    breakRun_ = 1;
    breaker_ = std::thread([this, relay, targets = std::move(targets)] {
        tlsOnBreakThread = true;
        tlsRelay = relay;
        SendBreaks(targets);
    });
}

bool CUSBLibrary::Breaking() const {
    std::lock_guard<std::mutex> lock(breakMu_);
    return breaking_;
}

void CUSBLibrary::SendBreaks(std::vector<CUSBDevice*> targets) {
    for (;;) {
        for (CUSBDevice* unit : targets) {
            // Sent already by a thread that had something for the unit.
            if (!unit->breakOwed) continue;
            AtStep(LinkStep::BreakBeforeLock, *unit, &breakRun_);
            // An exchange in flight on another thread ends first; a frame and
            // its reply are never split.
            std::unique_lock<std::timed_mutex> io(unit->ioMutex, std::defer_lock);
            while (breakRun_ && !io.try_lock_for(std::chrono::milliseconds(detail::kRunFlagSliceMs))) {
            }
            if (!breakRun_) break;
            // Meanwhile a thread that had something for the unit sent it.
            if (!unit->breakOwed) continue;
            AtStep(LinkStep::BreakLockTaken, *unit, &breakRun_);
            detail::RunWatch watch(&breakRun_);
            if (BreakExchange(*unit, io, &watch) != BreakEnd::Stopped) continue;
            // Stopped before it went: still owed, for the one who stopped
            // this thread to send or name.
            unit->breakOwed = true;
            break;
        }
        std::lock_guard<std::mutex> lock(breakMu_);
        if (breakAgain_ && breakRun_) {
            breakAgain_ = false;
            continue;
        }
        breaking_ = false;
        return;
    }
}

void CUSBLibrary::OweBreaks(const std::vector<CUSBDevice*>& atWork, const CUSBDevice* failed) {
    for (CUSBDevice* unit : atWork) unit->breakOwed = true;
    // The unit that has just failed would only fail again now; whatever
    // goes to it next sends its break first.
    for (CUSBDevice* unit : atWork)
        if (unit != failed) SendOwedBreak(*unit);
}

namespace {

// Whether `unit` is among `present` at its place with its address.
bool Among(const std::vector<platform::usb::UnitInfo>& present, const CUSBDevice& unit) {
    return std::any_of(present.begin(), present.end(), [&](const platform::usb::UnitInfo& u) {
        return u.location.SamePlace(unit.location) && u.location.address == unit.location.address;
    });
}

}  // namespace

bool CUSBLibrary::StillPluggedIn(const CUSBDevice& unit) const {
    const auto backend = platform::usb::CurrentBackend();
    return !backend || Among(backend->Enumerate(Link().vendorId, Link().productId), unit);
}

void CUSBLibrary::NameGoneUnitsOwedABreak(const std::vector<platform::usb::UnitInfo>& present) {
    for (const auto& unit : units) {
        if (!unit->breakOwed || Among(present, *unit) || !unit->breakOwed.exchange(false)) continue;
        Log(NotStoppedLine(*unit, "it was unplugged before " + CommandText(UC_BREAK) + " went out"));
    }
}

bool CUSBLibrary::SendOwedBreak(CUSBDevice& unit, std::unique_lock<std::timed_mutex>& io, detail::RunWatch* watch) {
    // A Break that comes meanwhile is owed again.
    while (unit.breakOwed) {
        // The exchange clears the mark and releases the lock.
        const BreakEnd end = BreakExchange(unit, io, watch);
        io.lock();
        if (end == BreakEnd::Stopped) {
            unit.breakOwed = true;
            return false;
        }
    }
    return true;
}

void CUSBLibrary::SendOwedBreak(CUSBDevice& unit) {
    // Taken also when nothing is owed: a break on its way on another thread
    // has gone out when the lock is had.
    std::unique_lock<std::timed_mutex> io(unit.ioMutex);
    SendOwedBreak(unit, io);
}

std::string CUSBLibrary::NotStoppedLine(const CUSBDevice& unit, const std::string& why) const {
    return UnitName(unit) + " was not stopped: " + why + ".";
}

void CUSBLibrary::StopBreaks(bool closing) {
    HWND relay = nullptr;
    {
        std::lock_guard<std::mutex> lock(breakMu_);
        breakRun_ = 0;
        // A report of the thread whose handler runs lower on this thread's
        // stack (an error box's nested loop) cannot end while this waits:
        // the relay goes too, which answers it. The next break makes another.
        if (closing || (relay_ && platform::InSendMessageTo(relay_))) std::swap(relay, relay_);
    }
    // Destroying the relay answers a report the thread waits on, queued or
    // being handled.
    if (relay) DestroyWindow(relay);
    // Else that report waits for this thread when it owns the relay.
    while (Breaking())
        if (!platform::PumpQueuedMessage()) WaitMessage(5);
    std::lock_guard<std::mutex> lock(breakMu_);
    if (breaker_.joinable()) breaker_.join();
}

}  // namespace tvusb
