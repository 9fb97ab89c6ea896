// Rules of the header information dialog: which edit shows which vendor
// header field, how many characters each keeps, and what OK accepts.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "control/buffer/formats/vendor_header.h"

namespace header_info {

inline constexpr const char* kCaption = "Vizuvuv Header Information";
inline constexpr const char* kFillOutAll = "Please, fill out all columns.";

enum class Typing { Free, Limit4, ReadOnly };

struct FieldSpec {
    int editId;
    const char* label;
    tvbuf::VendorField field;
    size_t kept;  // characters stored
    Typing typing;
    bool required;
};

constexpr size_t kFieldCount = tvbuf::kVendorFieldCount;

// The edits in the order OK reads them: Model, Country, Customer, Date,
// Manager, Remark, S/W VER, Checksum, CRC, Production NO, Device Name, Counter.
const std::array<FieldSpec, kFieldCount>& Fields();

// Text of a field of the record, up to its NUL.
std::string FieldText(const tvbuf::VendorHeaderFields& record, tvbuf::VendorField field);

struct Collected {
    tvbuf::VendorHeaderFields record{};
    bool complete = false;  // every required field has text
};

// The record OK builds from the edit texts (indexed like Fields()): a cleared
// record, each text cut to the characters kept, Checksum and CRC upper-cased;
// with `dotsForEmptyNotes` an empty Remark or Production NO is stored as "..".
Collected Collect(const std::array<std::string, kFieldCount>& texts, bool dotsForEmptyNotes = false);

}  // namespace header_info
