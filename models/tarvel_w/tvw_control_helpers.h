// Small helpers of the Tarvel-W control that the file commands, the device
// operations and the library reload share: the NAND configuration line
// parser, the device-family test, the buffer size of a device and the pack
// index of the selected device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "models/tarvel_w/tvw_library.h"
#include "platform/wintypes.h"

namespace tvw {

// Item numbers of the NAND configuration lines.
constexpr int kNandPageSize = 56;
constexpr int kNandOobSize = 57;
constexpr int kNandPagesPerBlock = 64;
constexpr int kNandEccPos = 65;
constexpr int kNandCapacity = 66;
constexpr int kNandPartition = 67;

// Searches `line` for the expression of `item`. On a match a geometry item
// sets out[0]; a partition line sets out[0] to out[3] (start, size, number,
// flags; the partition name is not returned). FALSE for another item, no
// match, or a value longer than its 16-byte holder; `out` is then untouched.
BOOL ParseNandConfigLine(const std::string& line, int item, std::string* out);

// TRUE when the first record named by the 20 bytes of `name` (all 20
// compared) and the selected record both carry the same non-zero family
// identifier. FALSE without such a record or with the selection outside the
// library.
BOOL IsSameDeviceFamily(const CTVWLibrary& library, int32_t selectedDevice, const char name[20]);

// Bytes of the buffer for a device: (data width / 8) x device size, one byte
// per fuse for a device narrower than a byte. 0 when the record gives no
// usable buffer (its view's SizeProblem() says why).
uint64_t DeviceBufferBytes(const TvwDeviceRecord& record);

// Pack index of the selected record; nothing when the selection is outside
// the library.
std::optional<uint32_t> PackIndexOf(const CTVWLibrary& library, int32_t selected);

}  // namespace tvw
