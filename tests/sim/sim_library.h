// The simulated unit's device library: a small fixed set of device records and
// name tables, written out in the record layout of each library version.
#pragma once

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

}  // namespace tvksim
