/*
 * Presents the provisioning fields of a UFS block as numbered table rows and writes edited values
 * back. UfsRowKindOf folds a row into a kind, the index into kKinds for offset, size and display;
 * the rows of each logical unit repeat the same kinds at a shifted address. Readers and writers
 * reach the bytes through FieldOf once the row is known to exist. The red marks and some lists
 * compare the block with UfsDeviceFacts, taken from the device record. UfsRowListEntries,
 * UfsRowListIndex and UfsStoreListEntry share one entry order and have to change together.
 */
#include "control/buffer/ufs/ufs_provision_rows.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "control/buffer/storage/memory_map_file.h"
#include "control/buffer/ufs/ufs_texts.h"
#include "control/buffer/base/device_view.h"

namespace tvbuf {

namespace {

// How a value is shown.
enum class Shown { Text, Byte, Word, Dword, Decimal, Bytes, Choice };

// A hexDigits of 0 keeps a field out of hexadecimal typing. Where it is set, it is twice the size,
// such as 4 digits for a field of 2 bytes.
struct KindInfo {
    uint16_t offset;  // in the block, or in the unit part for unit kinds
    uint8_t size;
    Shown shown;
    uint8_t hexDigits;  // typed hexadecimal fields: digits the editor takes
    bool list;          // a drop list with the lists' Algorithm
};

// The position in this table is the kind, and the bare case numbers further down are such
// positions, so an entry added or moved here shifts them all. The name tables read by UfsRowName
// follow the same order. The last ten entries belong to a logical unit, and their offsets count
// from the start of that unit's part.
constexpr std::array<KindInfo, 34> kKinds{{
    {0, 8, Shown::Text, 0, true},        // Signature
    {8, 4, Shown::Text, 0, true},        // Version
    {12, 1, Shown::Byte, 2, false},      // Reserved1
    {13, 1, Shown::Byte, 2, false},      // Reserved2
    {14, 1, Shown::Choice, 0, true},     // bBootLunEn
    {15, 1, Shown::Choice, 0, true},     // bConfigDescrLock
    {16, 2, Shown::Word, 0, false},      // Size
    {18, 1, Shown::Choice, 0, true},     // Provisioning
    {19, 1, Shown::Choice, 0, true},     // bRefClkFreq
    {20, 128, Shown::Text, 0, true},     // ManufacturerName
    {148, 128, Shown::Text, 0, true},    // ProductName
    {276, 2, Shown::Word, 4, false},     // BlankData
    {278, 2, Shown::Decimal, 0, true},   // Partitions
    {280, 1, Shown::Byte, 0, false},     // bLength
    {281, 1, Shown::Byte, 0, false},     // bDescriptorType
    {282, 1, Shown::Byte, 2, false},     // Reserved1
    {283, 1, Shown::Choice, 0, true},    // bBootEnable
    {284, 1, Shown::Choice, 0, true},    // bDescrAccessEn
    {285, 1, Shown::Choice, 0, true},    // bInitPowerMode
    {286, 1, Shown::Choice, 0, true},    // bHighPriorityLUN
    {287, 1, Shown::Choice, 0, true},    // bSecureRemovalType
    {288, 1, Shown::Byte, 0, true},      // bInitActiveICCLevel
    {289, 2, Shown::Word, 4, false},     // wPeriodicRTCUpdate
    {291, 5, Shown::Bytes, 10, false},   // Reserved2
    {0, 1, Shown::Choice, 0, true},      // bLUEnable
    {1, 1, Shown::Choice, 0, true},      // bBootLunID
    {2, 1, Shown::Choice, 0, true},      // bLUWriteProtect
    {3, 1, Shown::Choice, 0, true},      // bMemoryType
    {4, 4, Shown::Dword, 8, false},      // dNumAllocUnits
    {8, 1, Shown::Choice, 0, true},      // bDataReliability
    {9, 1, Shown::Choice, 0, true},      // bLogicalBlockSize
    {10, 1, Shown::Choice, 0, true},     // bProvisioningType
    {11, 2, Shown::Word, 4, false},      // wContextCapabilities
    {13, 3, Shown::Bytes, 6, false},     // Reserved
}};

// The device descriptor takes 16 bytes from 280, so the unit parts begin at 296, one behind the
// other: unit 2 starts at 328.
constexpr uint16_t kUnitPartOffset = 296;
constexpr uint16_t kUnitPartSize = 16;
// Manufacturer indexes of the memory whose boot units take memory type 3 or 4.
constexpr uint16_t kMakerMemoryType3 = 46;
constexpr uint16_t kMakerMemoryType4 = 59;
constexpr int kLowLevelEntries = 16;  // bInitActiveICCLevel 0x00 to 0x0F

const KindInfo* InfoOf(int row) {
    const int kind = UfsRowKindOf(row);
    return kind < 0 ? nullptr : &kKinds[static_cast<size_t>(kind)];
}

// A row outside the table has offset 0 and would give the Signature bytes, so callers test the row
// first. The struct has to match the offsets in kKinds byte for byte, odd ones such as 289
// included.
const uint8_t* FieldOf(const UfsHeader& block, int row) {
    return reinterpret_cast<const uint8_t*>(&block) + UfsRowOffset(row);
}
uint8_t* FieldOf(UfsHeader& block, int row) { return reinterpret_cast<uint8_t*>(&block) + UfsRowOffset(row); }

// Starts at the highest byte, so the bytes 34 12 give 0x1234 whatever the byte order or alignment
// of the host. The result holds up to 4 bytes.
uint32_t LittleEndian(const uint8_t* p, size_t size) {
    uint32_t v = 0;
    for (size_t i = size; i-- > 0;) v = (v << 8) | p[i];
    return v;
}

// The length is bounded by the field, which may be full without a closing zero. The view points
// into the block and is good only as long as the block stays in place.
std::string_view TextOf(const uint8_t* p, size_t size) {
    const auto* text = reinterpret_cast<const char*>(p);
    return {text, strnlen(text, size)};
}

std::string Format(const char* format, unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Prints the bytes in memory order, unlike LittleEndian. UfsStoreHex keeps the same order for
// these fields.
std::string HexBytes(const uint8_t* p, size_t size) {
    std::string out;
    for (size_t i = 0; i < size; ++i) out += Format("%02X", p[i]);
    return out;
}

// The choices of a row's field, in list order (none for other fields).
std::vector<const UfsChoiceText*> ChoicesOf(int row) {
    std::vector<const UfsChoiceText*> out;
    const KindInfo* info = InfoOf(row);
    if (!info || info->shown != Shown::Choice) return out;
    // Choices are matched by field name, so a spelling in kUfsChoiceTexts that differs from the
    // name tables leaves the list empty. The rows of all units share one set.
    const std::string_view name = UfsRowName(row);
    for (const UfsChoiceText& c : kUfsChoiceTexts)
        if (c.Field == name) out.push_back(&c);
    return out;
}

// A unit of -1, which UfsRowUnit gives for header and device rows, counts as not enabled and is
// never used as an index.
bool UnitEnabled(const UfsHeader& block, int unit) {
    return unit >= 0 && block.Units[static_cast<size_t>(unit)].bLUEnable != 0;
}

// Nothing is marked for a unit that is not enabled. Header and device kinds without a rule of
// their own also arrive here, with unit -1, and end in the default.
bool UnitRed(const UfsHeader& block, int kind, int unit, uint8_t v, const UfsDeviceFacts& device) {
    const bool enabled = UnitEnabled(block, unit);
    const bool bootUnit = unit == 1 || unit == 2;
    switch (kind) {
        case kUfsBootLunIdKind:
            // Boot ID 1 is expected on unit 1 and ID 2 on unit 2; an enabled unit 1 or 2 with ID 0
            // is marked as well.
            if (v == 0) return enabled && bootUnit;
            if (v == 1) return enabled && unit != 1;
            if (v == 2) return enabled && unit != 2;
            return false;
        case kUfsMemoryTypeKind:
            if (!enabled) return false;
            // Type 0 is marked on units 1 and 2. Type 3 passes only there and only with
            // manufacturer index 46, type 4 likewise with 59. Types 1, 2, 5 and 6 are marked on
            // any enabled unit.
            if (v == 0) return bootUnit;
            if (v == 3) return device.MemoryManufacturer != kMakerMemoryType3 || !bootUnit;
            if (v == 4) return device.MemoryManufacturer != kMakerMemoryType4 || !bootUnit;
            return v == 1 || v == 2 || v == 5 || v == 6;
        case kUfsNumAllocUnitsKind: {
            if (!enabled) return false;
            // The sum runs over all units, enabled or not, and is 64-bit so that it cannot wrap.
            // It is compared as a whole, so a mismatch turns this row red in every enabled unit at
            // once.
            uint64_t sum = 0;
            for (const UfsUnitDescriptor& u : block.Units) sum += u.dNumAllocUnits;
            return sum != device.Capacity;
        }
        // Kinds 29, 30 and 31 are bDataReliability, bLogicalBlockSize and bProvisioningType by
        // their place in kKinds.
        case 29:
            return enabled && v == 1;
        case 30:
            return enabled && v >= 0x0D && v <= 0x0F;
        case 31:
            return enabled && (v == 0 || v == 3);
        default:
            return false;
    }
}

// Reads up to `maxDigits` digits of base `base`; false for another character
// or too many digits. An empty text reads as 0.
bool ReadNumber(std::string_view digits, int base, size_t maxDigits, uint64_t& value) {
    // The digit limit also guards the value against overflow: the longest field takes 10
    // hexadecimal digits, which is 40 bits.
    if (digits.size() > maxDigits) return false;
    value = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        if (d >= base) return false;
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    return true;
}

// A decimal text's value, held at `limit` once it reaches it; -1 for a
// character other than a digit.
int64_t DecimalUpTo(std::string_view digits, int64_t limit) {
    int64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return -1;
        // Clamping at each step keeps a text of any length from overflowing. With a limit of 100,
        // 999 runs through 9 and 99 to 100.
        v = std::min<int64_t>(v * 10 + (c - '0'), limit);
    }
    return v;
}

// `text` cut to `limit` bytes without splitting a UTF-8 character.
std::string_view CutText(std::string_view text, size_t limit) {
    if (text.size() <= limit) return text;
    // The byte at n is the first one cut off. While it is a continuation byte, its character began
    // earlier, so n steps back to that character's first byte. Three letters and a two-byte
    // character cut at 4 leave the three letters.
    size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

void PutName(UfsHeader& block, int row, std::string_view text) {
    uint8_t* field = FieldOf(block, row);
    const size_t size = UfsRowSize(row);
    // Clearing the whole field removes the tail of a longer old name and supplies the closing
    // zero, as at most size - 1 bytes are copied. The text must not point into this field, because
    // it would be wiped before the copy.
    std::memset(field, 0, size);
    const std::string_view cut = CutText(text.substr(0, text.find('\0')), size - 1);
    std::memcpy(field, cut.data(), cut.size());
}

}  // namespace

std::string UfsProductName(std::string_view deviceName) {
    // Without a parenthesis find gives npos and the whole name is kept. A blank before the
    // parenthesis stays: "AB12 (X)" gives "AB12 ".
    return std::string(deviceName.substr(0, deviceName.find('(')));
}

UfsDeviceFacts UfsDeviceFactsOf(const DeviceView& device, const char* memoryMaker) {
    UfsDeviceFacts facts;
    facts.Algorithm = device.Algorithm;
    facts.MemoryManufacturer = device.MemoryManufacturer;
    facts.Capacity = device.ManagedCapacity;
    // A std::string must not be built from a null pointer, so an unknown maker becomes an empty
    // name.
    facts.ManufacturerName = memoryMaker ? memoryMaker : "";
    facts.ProductName = UfsProductName(device.NameView());
    return facts;
}

UfsDeviceFacts UfsDeviceFactsOf(const CMemoryMapFile& buf, int32_t device) {
    const DeviceView* record = buf.DeviceRecord(device);
    // Without a record the facts keep their defaults, and the red rules then compare against
    // those.
    if (!record) return {};
    const char* maker = buf.Library()->ManufacturerName(record->MemoryManufacturer);
    return UfsDeviceFactsOf(*record, maker);
}

int UfsRowKindOf(int row) {
    if (row < 0 || row >= kUfsProvisionRows) return -1;
    if (row < kUfsUnitFirstRow) return row;
    // As kKinds is laid out, 24 rows come before the units and each unit has 10. Row 37 is then 13
    // rows into the units, which makes it kind 27, bMemoryType, of unit 1.
    return kUfsUnitFirstRow + (row - kUfsUnitFirstRow) % kUfsUnitRows;
}

int UfsRowUnit(int row) {
    if (row < kUfsUnitFirstRow || row >= kUfsProvisionRows) return -1;
    return (row - kUfsUnitFirstRow) / kUfsUnitRows;
}

size_t UfsRowOffset(int row) {
    const KindInfo* info = InfoOf(row);
    if (!info) return 0;
    const int unit = UfsRowUnit(row);
    // For row 37, bMemoryType of unit 1, this is 296 + 16 + 3 = 315.
    return unit < 0 ? info->offset : size_t{kUnitPartOffset} + size_t{kUnitPartSize} * unit + info->offset;
}

size_t UfsRowSize(int row) {
    const KindInfo* info = InfoOf(row);
    return info ? info->size : 0;
}

std::string_view UfsRowName(int row) {
    const int kind = UfsRowKindOf(row);
    if (kind < 0) return {};
    // Kinds 0 to 12 are the header and 13 is the first device descriptor field, so each name table
    // is indexed from its own start.
    if (kind < 13) return kUfsHeaderFields[static_cast<size_t>(kind)];
    if (kind < kUfsUnitFirstRow) return kDeviceDescriptorFields[static_cast<size_t>(kind - 13)];
    return kUnitDescriptorFields[static_cast<size_t>(kind - kUfsUnitFirstRow)];
}

std::string UfsRowAddressText(int row) {
    if (UfsRowKindOf(row) < 0) return {};
    // The address shown includes kUfsHeaderOffset, while UfsRowOffset counts from the start of the
    // block.
    return Format("0x%04X", static_cast<unsigned>(kUfsHeaderOffset + UfsRowOffset(row)));
}

std::string UfsRowGroupText(int row) {
    if (row < 0 || row >= kUfsProvisionRows) return {};
    if (row <= 12) return "UFS\nHeader\n(Nonstandard)\n\n280 Bytes";
    if (row < kUfsUnitFirstRow) return "Device\nDescriptor\nConfigurable\nParameters\n(JESD220B)\n\n16 Bytes";
    return std::to_string(UfsRowUnit(row)) + " Unit\nDescriptor\nConfigurable\nParameters\n(JESD220B)\n\n16 Bytes";
}

int UfsRowGroupFirst(int row) {
    if (row < 0 || row >= kUfsProvisionRows) return -1;
    if (row <= 12) return 0;
    if (row < kUfsUnitFirstRow) return 13;
    // Row 37 belongs to unit 1, whose group runs from row 34 to row 43.
    return kUfsUnitFirstRow + UfsRowUnit(row) * kUfsUnitRows;
}

int UfsRowGroupLast(int row) {
    const int first = UfsRowGroupFirst(row);
    if (first < 0) return -1;
    if (first == 0) return 12;
    if (first == 13) return kUfsUnitFirstRow - 1;
    return first + kUfsUnitRows - 1;
}

std::string UfsRowValueText(const UfsHeader& block, int row) {
    const KindInfo* info = InfoOf(row);
    if (!info) return {};
    const uint8_t* p = FieldOf(block, row);
    switch (info->shown) {
        case Shown::Text:
            return std::string(TextOf(p, info->size));
        case Shown::Byte:
            return Format("0x%02X", p[0]);
        case Shown::Word:
            return Format("0x%04X", LittleEndian(p, 2));
        case Shown::Dword:
            return Format("0x%08X", LittleEndian(p, 4));
        case Shown::Decimal:
            return Format("%d", LittleEndian(p, 2));
        case Shown::Bytes:
            return "0x" + HexBytes(p, info->size);
        case Shown::Choice:
            // A value that has no entry in the choice table falls through to an empty text.
            for (const UfsChoiceText* c : ChoicesOf(row))
                if (c->Value == p[0]) return std::string(c->Text);
            return {};
    }
    return {};
}

std::string UfsRowEditText(const UfsHeader& block, int row) {
    std::string text = UfsRowValueText(block, row);
    const KindInfo* info = InfoOf(row);
    // The prefix has to go because UfsStoreHex takes digits only and would refuse the x.
    if (info && info->hexDigits > 0 && text.starts_with("0x")) text.erase(0, 2);
    return text;
}

bool UfsRowIsRed(const UfsHeader& block, int row, const UfsDeviceFacts& device) {
    const int kind = UfsRowKindOf(row);
    if (kind < 0) return false;
    const uint8_t* p = FieldOf(block, row);
    const uint8_t v = p[0];
    switch (kind) {
        case kUfsSignatureKind:
            return TextOf(p, 8) != "UFSHEAD";
        case kUfsVersionKind:
            return TextOf(p, 4) != "1.2";
        // By their place in kKinds, 4 is bBootLunEn, 5 bConfigDescrLock, 6 Size and 8 bRefClkFreq.
        case 4:
            return v == 0 || v == 2;
        case 5:
            return v == 1;
        case 6:
            return block.Size != kUfsSizeField;
        case kUfsProvisioningKind:
            // Provisioning is marked when it is 0 for algorithm 400 or 1 for algorithm 401; other
            // algorithms have no rule here.
            return (v == 0 && device.Algorithm == 400) || (v == 1 && device.Algorithm == 401);
        case 8:
            return v == 2 || v == 3;
        case kUfsManufacturerNameKind:
            return TextOf(p, 128) != device.ManufacturerName;
        case kUfsProductNameKind:
            return TextOf(p, 128) != device.ProductName;
        case 11:
            return block.BlankData != 0;
        case 13:
            // Kinds 13 and 14 are bLength and bDescriptorType, each with one expected value. The
            // later numbers are 16 bBootEnable, 18 bInitPowerMode, 19 bHighPriorityLUN, 20
            // bSecureRemovalType and 22 wPeriodicRTCUpdate.
            return v != 0x90;
        case 14:
            return v != 1;
        case 16:
        case 18:
            return v == 0;
        case 19:
            return v <= 7;
        case 20:
            return v >= 1 && v <= 3;
        case 22:
            return block.wPeriodicRTCUpdate != 0;
        default:
            return UnitRed(block, kind, UfsRowUnit(row), v, device);
    }
}

UfsRowFont UfsRowFontOf(const UfsHeader& block, int row) {
    const int unit = UfsRowUnit(row);
    if (unit < 0) return UfsRowFont::Normal;
    // Tested first, so a unit that is not enabled is struck out in all its rows, its write protect
    // row included.
    if (!UnitEnabled(block, unit)) return UfsRowFont::StruckOut;
    if (UfsRowKindOf(row) == kUfsWriteProtectKind && FieldOf(block, row)[0] == 2) return UfsRowFont::ExtraLight;
    return UfsRowFont::Normal;
}

UfsRowEdit UfsRowEditOf(int row, uint32_t algorithm) {
    const KindInfo* info = InfoOf(row);
    // Algorithm 400 allows no editing at all. Algorithm 401 offers lists where kKinds has them;
    // for others only the two names and Partitions remain besides the hexadecimal fields.
    // ManufacturerName is thus a list for 401 and free text otherwise.
    if (!info || algorithm == 400) return {};
    if (info->hexDigits > 0) return {UfsEditKind::Hex, info->hexDigits};
    if (algorithm == 401 && info->list) return {UfsEditKind::List, 0};
    const int kind = UfsRowKindOf(row);
    if (kind == kUfsManufacturerNameKind || kind == kUfsProductNameKind) return {UfsEditKind::Text, kUfsNameLimit};
    if (kind == kUfsPartitionsKind) return {UfsEditKind::Decimal, 0};
    return {};
}

// Judges a single character; length and range are left to the store functions.
bool UfsEditStartsWith(const UfsRowEdit& edit, char32_t c) {
    switch (edit.Kind) {
        case UfsEditKind::Hex:
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        case UfsEditKind::Decimal:
            return c >= '0' && c <= '9';
        case UfsEditKind::Text:
            return c >= 0x20 && c != 0x7F;
        case UfsEditKind::List:
            return c >= 0x20 && c != 0x7F;
        case UfsEditKind::None:
            return false;
    }
    return false;
}

bool UfsPartitionsTakesDigit(std::string_view text) {
    const int64_t v = DecimalUpTo(text, kUfsPartitionsLimit);
    // DecimalUpTo stops at the limit, so a text that reaches it is refused here, as is one with a
    // character other than a digit. An empty text counts as 0 and passes.
    return v >= 0 && v < kUfsPartitionsLimit;
}

std::vector<std::string> UfsRowListEntries(int row, const UfsDeviceFacts& device) {
    std::vector<std::string> out;
    switch (UfsRowKindOf(row)) {
        case kUfsSignatureKind:
            return {"UFSHEAD"};
        case kUfsVersionKind:
            return {"1.2"};
        case kUfsManufacturerNameKind:
            return {device.ManufacturerName};
        case kUfsProductNameKind:
            return {device.ProductName};
        case kUfsPartitionsKind:
            // The count equals its place in the list, so UfsStoreListEntry can store the index
            // itself. The same holds for kind 21, bInitActiveICCLevel.
            for (int i = 0; i < kUfsPartitionsLimit; ++i) out.push_back(std::to_string(i));
            return out;
        case 21:
            for (int i = 0; i < kLowLevelEntries; ++i) out.push_back(Format("0x%02X", static_cast<unsigned>(i)));
            return out;
        default:
            for (const UfsChoiceText* c : ChoicesOf(row)) out.emplace_back(c->Text);
            return out;
    }
}

int UfsRowListIndex(const UfsHeader& block, int row, const UfsDeviceFacts& device) {
    const int kind = UfsRowKindOf(row);
    if (kind < 0) return -1;
    const uint8_t* p = FieldOf(block, row);
    switch (kind) {
        case kUfsSignatureKind:
        case kUfsVersionKind:
        case kUfsManufacturerNameKind:
        case kUfsProductNameKind:
            // Each of these lists has one entry, and the red rule for these kinds is a plain
            // compare with that same text. Not red therefore means that entry 0 is the current
            // value.
            return UfsRowIsRed(block, row, device) ? -1 : 0;
        case kUfsPartitionsKind:
            return block.Partitions < kUfsPartitionsLimit ? block.Partitions : -1;
        case 21:
            // A level of 0x10 or more has no entry, so nothing is selected.
            return p[0] < kLowLevelEntries ? p[0] : -1;
        default: {
            const auto choices = ChoicesOf(row);
            for (size_t i = 0; i < choices.size(); ++i)
                if (choices[i]->Value == p[0]) return static_cast<int>(i);
            return -1;
        }
    }
}

bool UfsStoreHex(UfsHeader& block, int row, std::string_view digits) {
    const KindInfo* info = InfoOf(row);
    uint64_t v = 0;
    // The digits are read in full before the block is touched, so a refused text changes nothing.
    // An empty text stores 0.
    if (!info || info->hexDigits == 0 || !ReadNumber(digits, 16, info->hexDigits, v)) return false;
    uint8_t* p = FieldOf(block, row);
    // Too few digits are filled with zeros on the left: 123 typed into the 3-byte field stores 00
    // 01 23.
    if (info->shown == Shown::Bytes) {
        // The first digit pair is the first byte.
        for (size_t i = 0; i < info->size; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (info->size - 1 - i)));
    } else {
        // Lowest byte first, the reverse of LittleEndian: 1234 in a 2-byte field is stored as 34
        // 12.
        for (size_t i = 0; i < info->size; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
    return true;
}

bool UfsStoreText(UfsHeader& block, int row, std::string_view text) {
    const int kind = UfsRowKindOf(row);
    if (kind != kUfsManufacturerNameKind && kind != kUfsProductNameKind) return false;
    // A name that is too long is cut by PutName and still reported as stored.
    PutName(block, row, text);
    return true;
}

bool UfsStoreDecimal(UfsHeader& block, int row, std::string_view digits) {
    if (UfsRowKindOf(row) != kUfsPartitionsKind) return false;
    const int64_t v = DecimalUpTo(digits, kUfsPartitionsLimit);
    // Tells an invalid text (-1) and a value at or above the limit from a usable count; the block
    // keeps its old count in both cases.
    if (v < 0 || v >= kUfsPartitionsLimit) return false;
    block.Partitions = static_cast<uint16_t>(v);
    return true;
}

bool UfsStoreListEntry(UfsHeader& block, int row, int entry, const UfsDeviceFacts& device) {
    const int kind = UfsRowKindOf(row);
    // The list is built again from the same row and device facts, so the index means what the
    // operator saw only if the facts have not changed since. A field without a list has no
    // entries, and every index is refused.
    const auto entries = UfsRowListEntries(row, device);
    if (kind < 0 || entry < 0 || static_cast<size_t>(entry) >= entries.size()) return false;
    uint8_t* p = FieldOf(block, row);
    switch (kind) {
        case kUfsSignatureKind:
            std::memcpy(p, kUfsSignature.data(), kUfsSignature.size());
            return true;
        case kUfsVersionKind:
            std::memcpy(p, kUfsVersion.data(), kUfsVersion.size());
            return true;
        case kUfsManufacturerNameKind:
        case kUfsProductNameKind:
            // The entry is a string of its own, apart from the block, so PutName can clear the
            // field before copying.
            PutName(block, row, entries[0]);
            return true;
        case kUfsPartitionsKind:
            block.Partitions = static_cast<uint16_t>(entry);
            return true;
        case 21:
            p[0] = static_cast<uint8_t>(entry);
            return true;
        default: {
            // Both this and the list shown come from ChoicesOf, so the same index picks the value
            // that belongs to the text. The value is stored, not the index, since the two may
            // differ.
            const auto choices = ChoicesOf(row);
            if (static_cast<size_t>(entry) >= choices.size()) return false;
            p[0] = choices[static_cast<size_t>(entry)]->Value;
            return true;
        }
    }
}

}  // namespace tvbuf
