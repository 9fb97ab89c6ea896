// Text rules of the hexadecimal entry field: what may be entered and how the
// text converts to numbers and bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace hex_text {

// The entered text as the field keeps it: digits and A to F kept, a to f
// upper-cased, every other character dropped.
std::string Filter(std::string_view text);

// Leading hexadecimal digits as a number (0 when the text does not start with
// one; values past 64 bits saturate).
uint64_t ToValue64(std::string_view text);
// Upper-case digits, zero-padded on the left to `width` digits (at most
// kMaxPadding); a longer value is shown whole.
std::string FromValue64(uint64_t value, int width);
inline constexpr int kMaxPadding = 64;

// At most the first two leading hexadecimal digits.
uint8_t ToValue8(std::string_view text);
std::string FromValue8(uint8_t value);

// The text as bytes, two digits a byte, an odd text read with a trailing "0".
// Writes at most out.size() bytes and returns the number written.
int ToBytes(std::string_view text, std::span<uint8_t> out);

}  // namespace hex_text
