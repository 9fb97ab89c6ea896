// The simulated unit's device library: a small fixed set of device records and
// name tables, written out in the record layout of each library version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tvksim {

// Library format the unit reports. Unknown: LIBVER_REQUEST is not known to the
// unit, so the control falls back to the oldest records.
enum class LibVersion { V3, V2, V1, Unknown };

// "3", "2", "1", "unk" (case does not matter).
std::optional<LibVersion> ParseLibVersion(const std::string& word);
// "VER3.0", "VER2.0", "VER1.0"; empty for Unknown.
std::string LibVersionText(LibVersion v);
// Bytes of one device record: 344, 136, or 128 for VER1.0 and Unknown.
size_t DeviceRecordSize(LibVersion v);

enum class ListKind { Devices, Manufacturers, Adapters, Packages, PinInfos };

// The list a request name asks for, if it is one of the five list requests.
std::optional<ListKind> ListForCommand(const std::string& name);
// Count key of the list's reply: "DEVICES", "MANUFACTURERS", ...
const char* CountKey(ListKind kind);

struct ListBytes {
    int count = 0;
    std::string bytes;  // count records, one after another
};

// The built-in library's list in the given version's layout (only the device
// records differ between versions).
ListBytes BuildList(ListKind kind, LibVersion v);

// What the unit's checksum and CRC of the data it holds depend on, by its
// own record of the device.
struct SumRule {
    uint64_t start = 0;        // first byte summed
    uint64_t deviceBytes = 0;  // the range ends deviceBytes - start - 1 (cut to the data)
    bool bitWide = false;      // one byte a fuse: the first data bytes / 8 + 1 bytes hold the fuses
    bool oldCrc = false;       // the signature CRC instead of the CRC-32
    bool erasedBefore = false; // image devices: the bytes before the range count as 0xFF
};

// The rule of the built-in device at `device`; all of the data, CRC-32, for
// an index outside the library.
SumRule DeviceSumRule(int device);

}  // namespace tvksim
