// The rows of the UFS provisioning grid: every field of a UFS header block
// outside the partition table, one per row, with its buffer address, size,
// name and value text, the rule that marks a value as differing from what the
// selected device wants, and how a row is edited and stored back.
//
// Rows 0 to 12 are the header proper, 13 to 23 the device descriptor
// parameters, then ten rows for each of the eight logical units. A row's kind
// is its row below 24 and 24 + its place in the unit's ten rows after that.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "control/buffer/ufs/ufs_header.h"

class CMemoryMapFile;
struct DeviceView;

namespace tvbuf {

constexpr int kUfsProvisionRows = 104;
constexpr int kUfsUnitFirstRow = 24;
constexpr int kUfsUnitRows = 10;
// Row kinds the rules below name.
enum UfsRowKind : int {
    kUfsSignatureKind = 0,
    kUfsVersionKind = 1,
    kUfsProvisioningKind = 7,
    kUfsManufacturerNameKind = 9,
    kUfsProductNameKind = 10,
    kUfsPartitionsKind = 12,
    kUfsLUEnableKind = 24,
    kUfsBootLunIdKind = 25,
    kUfsWriteProtectKind = 26,
    kUfsMemoryTypeKind = 27,
    kUfsNumAllocUnitsKind = 28,
};
// Partitions takes values below this.
constexpr int kUfsPartitionsLimit = 4070;
// Characters a typed name may have (one byte of the field stays NUL).
constexpr int kUfsNameLimit = 127;

// What the rows need to know of the selected device.
struct UfsDeviceFacts {
    uint16_t Algorithm = 0;
    uint16_t MemoryManufacturer = 0;
    uint32_t Capacity = 0;  // allocation units of 4 MiB
    std::string ManufacturerName;
    std::string ProductName;
};
// A device name up to its first "(" (all of it without one).
std::string UfsProductName(std::string_view deviceName);
UfsDeviceFacts UfsDeviceFactsOf(const DeviceView& device, const char* memoryMaker);
// From record `device` of the buffer's library; all empty (Algorithm 0)
// without such a record.
UfsDeviceFacts UfsDeviceFactsOf(const CMemoryMapFile& buf, int32_t device);

// The kind of a row (-1 outside the grid) and its logical unit (-1 above the
// unit rows).
int UfsRowKindOf(int row);
int UfsRowUnit(int row);
// The field's offset in the block and its size in bytes.
size_t UfsRowOffset(int row);
size_t UfsRowSize(int row);
std::string_view UfsRowName(int row);
// "0x%04X" of the field's buffer address.
std::string UfsRowAddressText(int row);
// The text of a row's side heading group (one per group of rows) and the
// first and last row of the group a row belongs to.
std::string UfsRowGroupText(int row);
int UfsRowGroupFirst(int row);
int UfsRowGroupLast(int row);

// The value as the grid shows it; a choice field's value without a text shows
// as "".
std::string UfsRowValueText(const UfsHeader& block, int row);
// The value as an editor starts with it: hexadecimal without "0x", decimal,
// or the text.
std::string UfsRowEditText(const UfsHeader& block, int row);
// Whether the value differs from what the device wants (drawn in red).
bool UfsRowIsRed(const UfsHeader& block, int row, const UfsDeviceFacts& device);

enum class UfsRowFont { Normal, ExtraLight, StruckOut };
// Unit rows of a disabled unit are struck out; a write protection of 2 is
// drawn extra light.
UfsRowFont UfsRowFontOf(const UfsHeader& block, int row);

enum class UfsEditKind { None, Hex, Text, Decimal, List };
struct UfsRowEdit {
    UfsEditKind Kind = UfsEditKind::None;
    int Limit = 0;  // hexadecimal digits, or characters of a text
};
// How the value of a row is edited for a device of `algorithm`: 400 nothing,
// 401 the choice fields through lists, others only the typed fields.
UfsRowEdit UfsRowEditOf(int row, uint32_t algorithm);
// Whether `c` typed on a row of this edit starts its editor.
bool UfsEditStartsWith(const UfsRowEdit& edit, char32_t c);
// The Partitions editor takes one more digit only while its text reads less
// than the limit.
bool UfsPartitionsTakesDigit(std::string_view text);

// The entries of a row's list and the entry the value stands for (-1: none).
std::vector<std::string> UfsRowListEntries(int row, const UfsDeviceFacts& device);
int UfsRowListIndex(const UfsHeader& block, int row, const UfsDeviceFacts& device);

// Store an edited value into the block. false changes nothing: a row of
// another kind, a text that is not a number of the row's digits, a
// Partitions value of the limit or more, an entry outside the list.
bool UfsStoreHex(UfsHeader& block, int row, std::string_view digits);
bool UfsStoreText(UfsHeader& block, int row, std::string_view text);
bool UfsStoreDecimal(UfsHeader& block, int row, std::string_view digits);
bool UfsStoreListEntry(UfsHeader& block, int row, int entry, const UfsDeviceFacts& device);

}  // namespace tvbuf
