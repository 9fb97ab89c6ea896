// The 1,024-byte vendor header that may lead an image: twelve text fields of
// the production line, the expected sums and the device name.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tvbuf {

constexpr uint32_t kVendorMagic = 0x7EAFAA7F;  // bytes 7F AA AF 7E
constexpr size_t kVendorHeaderSize = 1024;
// Bytes 0 to 591 are written 0 and the rest 0xFF before the fields.
constexpr size_t kVendorZeroEnd = 592;
// A buffer shorter than this never holds a header.
constexpr size_t kVendorMinBuffer = 258;

#pragma pack(push, 1)

// The header as it stands in a file or at buffer offset 0. Text fields are
// NUL-padded; a text of the full field length has no terminator.
struct VendorHeader {
    uint8_t Magic[4];
    char Model[20];
    char Country[40];
    char Customer[8];
    char Date[14];
    char Manager[24];
    char Version[20];
    char CheckSum[10];  // hexadecimal text
    char CRCSum[10];    // hexadecimal text
    char ProductNo[20];
    char Memory[20];    // device name
    char SecCode[20];
    char Etc[40];
    uint8_t Zero[342];
    uint8_t Fill[432];  // 0xFF
};

// The twelve fields in memory, each one byte longer for its NUL.
struct VendorHeaderFields {
    char Model[21];
    char Country[41];
    char Customer[9];
    char Date[15];
    char Manager[25];
    char Version[21];
    char CheckSum[11];
    char CRCSum[11];
    char ProductNo[21];
    char Memory[21];
    char SecCode[21];
    char Etc[41];
};

#pragma pack(pop)

static_assert(sizeof(VendorHeader) == kVendorHeaderSize);
static_assert(offsetof(VendorHeader, Model) == 4 && offsetof(VendorHeader, Country) == 24);
static_assert(offsetof(VendorHeader, Customer) == 64 && offsetof(VendorHeader, Date) == 72);
static_assert(offsetof(VendorHeader, Manager) == 86 && offsetof(VendorHeader, Version) == 110);
static_assert(offsetof(VendorHeader, CheckSum) == 130 && offsetof(VendorHeader, CRCSum) == 140);
static_assert(offsetof(VendorHeader, ProductNo) == 150 && offsetof(VendorHeader, Memory) == 170);
static_assert(offsetof(VendorHeader, SecCode) == 190 && offsetof(VendorHeader, Etc) == 210);
static_assert(offsetof(VendorHeader, Zero) == 250 && offsetof(VendorHeader, Fill) == kVendorZeroEnd);
static_assert(sizeof(VendorHeaderFields) == 258);

// The fields in header order: Model, Country, Customer, Date, Manager,
// Version, CheckSum, CRCSum, ProductNo, Memory, SecCode, Etc.
enum class VendorField { Model, Country, Customer, Date, Manager, Version, CheckSum, CRCSum, ProductNo, Memory,
                         SecCode, Etc };
constexpr size_t kVendorFieldCount = 12;

struct VendorFieldLayout {
    size_t headerOffset;  // in VendorHeader
    size_t width;         // bytes in the header; the copy's slot holds one more
    size_t slotOffset;    // in VendorHeaderFields
};
const std::array<VendorFieldLayout, kVendorFieldCount>& VendorFieldLayouts();

// Text of a field up to its NUL (at most its width).
std::string_view FieldText(const VendorHeaderFields& fields, VendorField field);
// Stores a text into a field's slot, cut to the field's width, NUL-terminated.
void SetFieldText(VendorHeaderFields& fields, VendorField field, std::string_view text);

// Whether the first bytes hold the magic (false for fewer than 4 bytes).
bool HasVendorMagic(const uint8_t* data, size_t length);
// The twelve fields of a header in `header` (kVendorHeaderSize bytes, or at
// least the 250 bytes of the fields).
VendorHeaderFields DecodeVendorHeader(const uint8_t* header);
// The whole header for these fields: zeros to 591, 0xFF after, the magic and
// the first width bytes of each slot.
std::array<uint8_t, kVendorHeaderSize> EncodeVendorHeader(const VendorHeaderFields& fields);

}  // namespace tvbuf
