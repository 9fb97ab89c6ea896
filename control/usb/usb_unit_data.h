// What the open units hold for the device operations that program or compare
// with their data. A unit programs what the last download left in it, never
// what the buffer holds at the time: once a download went out, the control
// knows which units took it whole and what the buffer was then, and refuses
// those operations while an open unit holds anything else.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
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

// The buffer's bytes as far as a download or an operation compares them: its
// size and sums.
struct BufferBytes {
    uint64_t size = 0;
    uint16_t checksum = 0, crc = 0;
    bool operator==(const BufferBytes&) const = default;
};
// The buffer's bytes now, or none when its sums cannot be taken; `stopped`
// when the run flag ended their taking.
struct BytesNow {
    std::optional<BufferBytes> bytes;
    bool stopped = false;
};

// Why the units no longer hold what a download left in them.
enum class UnitDataLoss : uint8_t {
    DownloadFailed,
    DownloadStopped,
    TableFailed,
    Read,
};

// What a download gives the units: the buffer, or a file in its place.
enum class DownloadKind : uint8_t { Data, File };

class UnitHoldings {
public:
    // A download of the buffer as it is `now` (or of a file in its place)
    // reached every open unit whole; `bytes` when they are the buffer's.
    void Downloaded(const CUSBLibrary& units, BufferState now, DownloadKind kind, std::optional<BufferBytes> bytes);
    // No unit holds what it held: a transfer told the units of data that did
    // not all come, or the units read their devices. `download` when the
    // transfer was a download of data or a file: the units were meant to
    // hold what it sent.
    void Lost(UnitDataLoss why, std::optional<DownloadKind> download = std::nullopt);
    // A whole upload from `unit` made the buffer as it is `now` what the unit
    // holds.
    void Uploaded(const CUSBDevice& unit, BufferState now, std::optional<BufferBytes> bytes);
    // Empty while every open unit holds the buffer as it is `now`, or before
    // anything was sent this session (what the units hold then is not known).
    // A buffer written since holds when its bytes are those sent (`bytesNow`
    // is asked at most once). Else the units that do not, each with why and
    // the download that gives them back what they were meant to hold, as the
    // log line of `operation` names them.
    std::string Refusal(const CUSBLibrary& units, BufferState now, DeviceOperation operation,
                        const std::function<BytesNow()>& bytesNow);

private:
    // A unit by its place and unit number, which stay over searches.
    static std::string KeyOf(const CUSBDevice& unit);

    struct Held {
        BufferState state;
        // The unit's address on its bus then: a unit plugged in again (power
        // gone, data lost) gets another.
        uint8_t address = 0;
        std::optional<BufferBytes> bytes;
        DownloadKind kind = DownloadKind::Data;  // what gave it
    };

    bool known_ = false;  // a transfer has changed what the units hold
    // The units known to hold the buffer as it was then.
    std::map<std::string, Held> held_;
    // Why the others do not: the last loss, or (false) they took no part in
    // the last download.
    bool lostAll_ = false;
    UnitDataLoss loss_ = UnitDataLoss::DownloadFailed;
    // What the last download gave, or was to give, the units.
    DownloadKind last_ = DownloadKind::Data;
};

}  // namespace tvusb
