// The two fields of the Find dialog kept in step: the text field's bytes and
// the pattern field's hexadecimal digits.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace find_text {

// Most bytes in a search pattern.
inline constexpr int kMaxPattern = 16;

// Two upper-case digits for every byte of the text.
std::string DigitsOfText(std::string_view text);

// One character for every byte; a zero byte has no character and is left out.
std::string TextOfBytes(std::span<const uint8_t> bytes);

}  // namespace find_text
