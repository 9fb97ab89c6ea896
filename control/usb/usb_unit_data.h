// What the open units hold for the device operations that program or compare
// with their data. A unit programs what the last download left in it, never
// what the buffer holds at the time: once a download went out, the control
// knows which units took it whole and what the buffer was then, and refuses
// those operations while an open unit holds anything else.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "control/usb/usb_link.h"
#include "control/usb/usb_operations.h"

namespace tvusb {

// How a device operation meets the data in the units.
enum class UnitDataUse : uint8_t {
    None,      // works without it (erase, blank check, ID check)
    Uses,      // programs or compares with it
    Replaces,  // reads the devices into it
};
UnitDataUse DataUseOf(DeviceOperation operation);
// The operation as the host's log names it ("Program & Verify").
const char* OperationName(DeviceOperation operation);

// The buffer as a download takes it: its count of changes and the selected
// device.
struct BufferState {
    uint64_t changes = 0;
    int32_t device = 0;
    bool operator==(const BufferState&) const = default;
};

// Why the units no longer hold what a download left in them.
enum class UnitDataLoss : uint8_t {
    DownloadFailed,
    DownloadStopped,
    TableFailed,
    Read,
};

class UnitHoldings {
public:
    // A download of the buffer as it is `now` (or of a file in its place)
    // reached every open unit whole.
    void Downloaded(const CUSBLibrary& units, BufferState now);
    // No unit holds what it held: a transfer told the units of data that did
    // not all come, or the units read their devices.
    void Lost(UnitDataLoss why);
    // A whole upload from `unit` made the buffer as it is `now` what the unit
    // holds.
    void Uploaded(const CUSBDevice& unit, BufferState now);
    // Empty while every open unit holds the buffer as it is `now`, or before
    // anything was sent this session (what the units hold then is not known).
    // Else the units that do not, each with why, as the log line of
    // `operation` names them.
    std::string Refusal(const CUSBLibrary& units, BufferState now, DeviceOperation operation) const;

private:
    static std::string KeyOf(const CUSBDevice& unit);

    bool known_ = false;  // a transfer has changed what the units hold
    // The units known to hold the buffer as it was then.
    std::map<std::string, BufferState> held_;
    // Why the others do not: the last loss, or (false) they took no part in
    // the last download.
    bool lostAll_ = false;
    UnitDataLoss loss_ = UnitDataLoss::DownloadFailed;
};

}  // namespace tvusb
