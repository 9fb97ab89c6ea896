// The unit list and unit records: construction, reports to the host, waits,
// the unit status and the closing of units.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "control/usb/usb_command_texts.h"
#include "control/usb/usb_link.h"

namespace tvusb {

CUSBDevice::~CUSBDevice() {
    // Close the unit before its slot is free for another search.
    device.reset();
    if (unitMutex) {
        unitMutex->Unlock();
        unitMutex.reset();
    }
}

UsbUnitStatus CUSBDevice::Status() const {
    std::lock_guard<std::mutex> lock(statusMu_);
    return status_;
}

void CUSBDevice::SetStatus(const UsbUnitStatus& status) {
    std::lock_guard<std::mutex> lock(statusMu_);
    status_ = status;
}

void CUSBDevice::UpdateStatus(const std::function<void(UsbUnitStatus&)>& change) {
    std::lock_guard<std::mutex> lock(statusMu_);
    change(status_);
}

CUSBLibrary::CUSBLibrary(const ModelValues& model, HWND hostWindow, std::string controlFolder, UsbTimings timings)
    : model_(model), hostWindow_(hostWindow), controlFolder_(std::move(controlFolder)), timings_(std::move(timings)) {}

CUSBLibrary::~CUSBLibrary() {
    // Closing never waits on a unit.
    StopBreaks(true);
    CloseUnits(false);
}

void CUSBLibrary::RemoveAllUnits() {
    // The host window's thread never waits on a unit.
    CloseUnits(!platform::IsOwnWindow(hostWindow_));
}

void CUSBLibrary::CloseUnits(bool sendOwed) {
    // A break on its way on the break thread is out once that thread ends.
    // No break can reach a unit that is gone: it is named instead.
    if (sendOwed)
        for (const auto& unit : units)
            if (unit->breakOwed) SendOwedBreak(*unit);
    StopBreaks(false);
    for (const auto& unit : units)
        if (unit->breakOwed.exchange(false))
            Log(NotStoppedLine(*unit, "the units were closed before " + CommandText(UC_BREAK) + " went out"));
    // What a unit still owes is read off when a search opens it again.
    for (const auto& unit : units) {
        std::lock_guard<std::timed_mutex> io(unit->ioMutex);
        if (!unit->owed.empty())
            owedByPlace_[unit->location.PortPath()] = {unit->location.address, std::move(unit->owed)};
    }
    units.clear();
}

void CUSBLibrary::ReportUnitsChanged() {
    SendMessage(ReportWindow(), UM_DEVICE_CHANGE, 0, reinterpret_cast<LPARAM>(controlWindow_));
}

std::string CUSBLibrary::UnitName(const CUSBDevice& unit) const {
    for (size_t i = 0; i < units.size(); ++i)
        if (units[i].get() == &unit)
            return "USB unit " + std::to_string(i + 1) + " (serial " + std::to_string(unit.unitNumber) + ")";
    return "USB unit (serial " + std::to_string(unit.unitNumber) + ")";
}

std::string CUSBLibrary::UnitLine(const CUSBDevice& unit, std::string line) const {
    if (!line.empty() && line.back() == '.') line.pop_back();
    std::string name = UnitName(unit);
    if (const size_t open = name.find(" ("); open != std::string::npos) name.replace(open, 2, ", ").pop_back();
    return line + " (" + name + ").";
}

std::string CUSBLibrary::UnitNames(const std::vector<CUSBDevice*>& named) const {
    std::string names;
    for (size_t i = 0; i < named.size(); ++i) {
        if (i > 0) names += i + 1 == named.size() ? " and " : ", ";
        names += UnitName(*named[i]);
    }
    return names;
}

std::string CUSBLibrary::StillAtWorkLine(const std::vector<CUSBDevice*>& atWork) const {
    const bool one = atWork.size() == 1;
    return UnitNames(atWork) + (one ? " was" : " were") + " still at work when the operation ended: " +
           (one ? "its" : "their") + " result is not known.";
}

void CUSBLibrary::Report(MessageKind kind, const char* text) { SendMessageRequest(ReportWindow(), kind, text); }

void CUSBLibrary::Log(const std::string& line) { Report(MK_LOG, line.c_str()); }

void CUSBLibrary::Wait(uint32_t ms) {
    if (ms == 0) return;
    if (timings_.sleep) {
        timings_.sleep(ms);
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

}  // namespace tvusb
