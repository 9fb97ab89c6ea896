#include "control/usb/usb_unit_data.h"

#include <algorithm>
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

// The download that gives the units back what `kind` gave them: a file sent
// in the buffer's place is sent again; Download Data would send the buffer.
const char* WayBack(DownloadKind kind) {
    return kind == DownloadKind::File ? "Run Download File again (Download Data would send the buffer instead)."
                                      : "Run Download Data again.";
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

void UnitHoldings::Downloaded(const CUSBLibrary& units, BufferState now, DownloadKind kind,
                              std::optional<BufferBytes> bytes) {
    known_ = true;
    lostAll_ = false;
    last_ = kind;
    held_.clear();
    for (const auto& unit : units.units) held_[KeyOf(*unit)] = {now, unit->location.address, bytes, kind};
}

void UnitHoldings::Lost(UnitDataLoss why, std::optional<DownloadKind> download) {
    known_ = true;
    lostAll_ = true;
    held_.clear();
    loss_ = why;
    if (download) last_ = *download;
}

void UnitHoldings::Uploaded(const CUSBDevice& unit, BufferState now, std::optional<BufferBytes> bytes) {
    // Before anything was sent what the others hold is not known either. The
    // unit holds the buffer as it is now, whatever gave it its data.
    if (known_) held_[KeyOf(unit)] = {now, unit.location.address, bytes, DownloadKind::Data};
}

std::string UnitHoldings::Refusal(const CUSBLibrary& units, BufferState now, DeviceOperation operation,
                                  const std::function<BytesNow()>& bytesNow) {
    if (!known_) return {};
    std::optional<BytesNow> current;  // asked once, when a unit needs it
    // The units that do not hold the buffer, grouped by why and by what the
    // last download gave them, in list order.
    struct Group {
        Cause cause;
        DownloadKind kind;
        std::vector<std::string> names;
    };
    std::vector<Group> groups;
    for (const auto& unit : units.units) {
        Cause cause;
        const auto found = held_.find(KeyOf(*unit));
        // What the unit was meant to hold came with the last download, or
        // with the one that left it its record.
        const DownloadKind kind = found == held_.end() ? last_ : found->second.kind;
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
        while (group != groups.end() && (group->cause != cause || group->kind != kind)) ++group;
        if (group == groups.end()) group = groups.insert(groups.end(), {cause, kind, {}});
        group->names.push_back(units.UnitName(*unit));
    }
    if (groups.empty()) return {};
    // One sentence for each way back, in the order the units first need it.
    std::vector<DownloadKind> ways;
    for (const Group& g : groups)
        if (std::find(ways.begin(), ways.end(), g.kind) == ways.end()) ways.push_back(g.kind);
    std::string line = std::string(OperationName(operation)) + " :";
    for (const DownloadKind way : ways) {
        std::string sentence;
        for (const Group& g : groups) {
            if (g.kind != way) continue;
            const bool several = g.names.size() > 1;
            if (!sentence.empty()) sentence += "; ";
            sentence += ListedNames(g.names) + (several ? " do" : " does") + " not hold the buffer: " +
                        CauseText(g.cause, several);
        }
        line += " " + sentence + ". " + WayBack(way);
    }
    return line;
}

}  // namespace tvusb
