#include "control/usb/usb_unit_data.h"

#include <utility>
#include <vector>

namespace tvusb {

namespace {

enum class Cause : uint8_t {
    DownloadFailed,
    DownloadStopped,
    TableFailed,
    Read,
    BufferChanged,
    BufferWritten,
    DeviceChanged,
    Replugged,
    NotInDownload,
};

Cause CauseOf(UnitDataLoss loss) {
    switch (loss) {
        case UnitDataLoss::DownloadFailed: return Cause::DownloadFailed;
        case UnitDataLoss::DownloadStopped: return Cause::DownloadStopped;
        case UnitDataLoss::TableFailed: return Cause::TableFailed;
        case UnitDataLoss::Read: return Cause::Read;
    }
    return Cause::DownloadFailed;
}

std::string CauseText(Cause cause, bool several) {
    const char* them = several ? "them" : "it";
    switch (cause) {
        case Cause::DownloadFailed: return std::string("the last download did not reach ") + them + " whole";
        case Cause::DownloadStopped: return "the last download was stopped before it was complete";
        case Cause::TableFailed: return std::string("the last CRC table download did not reach ") + them + " whole";
        case Cause::Read: return std::string("a Read replaced the data in ") + them;
        case Cause::BufferChanged: return "the buffer changed after the last download";
        case Cause::BufferWritten: return "the buffer was written after the last download";
        case Cause::DeviceChanged: return "another device was selected after the last download";
        case Cause::Replugged:
            return std::string(several ? "they were" : "it was") + " plugged in again after the last download";
        case Cause::NotInDownload: return std::string(several ? "they" : "it") + " took no part in the last download";
    }
    return {};
}

}  // namespace

UnitDataUse DataUseOf(DeviceOperation operation) {
    switch (operation) {
        case DeviceOperation::Program:
        case DeviceOperation::Verify:
        case DeviceOperation::Auto:
        case DeviceOperation::ProgramVerify: return UnitDataUse::Uses;
        case DeviceOperation::Read: return UnitDataUse::Replaces;
        case DeviceOperation::Erase:
        case DeviceOperation::Blank:
        case DeviceOperation::IDCheck: return UnitDataUse::None;
    }
    return UnitDataUse::None;
}

const char* OperationName(DeviceOperation operation) {
    switch (operation) {
        case DeviceOperation::Erase: return "Erase";
        case DeviceOperation::Blank: return "Blank";
        case DeviceOperation::Program: return "Program";
        case DeviceOperation::Verify: return "Verify";
        case DeviceOperation::Read: return "Read";
        case DeviceOperation::Auto: return "Auto";
        case DeviceOperation::IDCheck: return "Device Check";
        case DeviceOperation::ProgramVerify: return "Program & Verify";
    }
    return "";
}

std::string UnitHoldings::KeyOf(const CUSBDevice& unit) {
    // The unit's place and number stay when the list is searched again.
    return unit.location.PortPath() + "#" + std::to_string(unit.unitNumber);
}

void UnitHoldings::Downloaded(const CUSBLibrary& units, BufferState now, std::optional<BufferBytes> bytes) {
    known_ = true;
    lostAll_ = false;
    held_.clear();
    for (const auto& unit : units.units) held_[KeyOf(*unit)] = {now, unit->location.address, bytes};
}

void UnitHoldings::Lost(UnitDataLoss why) {
    known_ = true;
    lostAll_ = true;
    held_.clear();
    loss_ = why;
}

void UnitHoldings::Uploaded(const CUSBDevice& unit, BufferState now, std::optional<BufferBytes> bytes) {
    // Before anything was sent what the others hold is not known either.
    if (known_) held_[KeyOf(unit)] = {now, unit.location.address, bytes};
}

std::string UnitHoldings::Refusal(const CUSBLibrary& units, BufferState now, DeviceOperation operation,
                                  const std::function<BytesNow()>& bytesNow) {
    if (!known_) return {};
    std::optional<BytesNow> current;  // asked once, when a unit needs it
    // The units that do not hold the buffer, grouped by why, in list order.
    std::vector<std::pair<Cause, std::vector<std::string>>> groups;
    for (const auto& unit : units.units) {
        Cause cause;
        const auto found = held_.find(KeyOf(*unit));
        if (found == held_.end()) {
            cause = lostAll_ ? CauseOf(loss_) : Cause::NotInDownload;
        } else if (Held& held = found->second; held.address != unit->location.address) {
            cause = Cause::Replugged;
        } else if (held.state == now) {
            continue;
        } else if (held.state.device != now.device) {
            cause = Cause::DeviceChanged;
        } else if (!held.bytes) {
            cause = Cause::BufferWritten;
        } else {
            if (!current) current = bytesNow();
            if (current->stopped)
                return std::string(OperationName(operation)) + " : stopped while the buffer's sums were taken.";
            if (!current->bytes) {
                cause = Cause::BufferWritten;
            } else if (*current->bytes == *held.bytes) {
                // Written again with the bytes it held.
                held.state = now;
                continue;
            } else {
                cause = Cause::BufferChanged;
            }
        }
        auto group = groups.begin();
        while (group != groups.end() && group->first != cause) ++group;
        if (group == groups.end()) group = groups.insert(groups.end(), {cause, {}});
        group->second.push_back(units.UnitName(*unit));
    }
    if (groups.empty()) return {};
    std::string line = std::string(OperationName(operation)) + " : ";
    for (size_t i = 0; i < groups.size(); ++i) {
        const bool several = groups[i].second.size() > 1;
        if (i > 0) line += "; ";
        line += ListedNames(groups[i].second) + (several ? " do" : " does") +
                " not hold the buffer: " + CauseText(groups[i].first, several);
    }
    return line + ". Run Download Data again.";
}

}  // namespace tvusb
