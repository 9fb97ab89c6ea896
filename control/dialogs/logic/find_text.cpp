/*
 * Converts between the bytes of a search text and their hexadecimal digits; "Az" becomes "417A".
 */
#include "control/dialogs/logic/find_text.h"

namespace find_text {

std::string DigitsOfText(std::string_view text) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string digits;
    digits.reserve(text.size() * 2);
    for (char c : text) {
        // Without the unsigned cast, a byte from 0x80 up could shift to a negative table index.
        const auto byte = static_cast<uint8_t>(c);
        digits += kDigits[byte >> 4];
        digits += kDigits[byte & 0x0F];
    }
    return digits;
}

std::string TextOfBytes(std::span<const uint8_t> bytes) {
    std::string text;
    for (uint8_t byte : bytes)
        if (byte != 0) text += static_cast<char>(byte);
    return text;
}

}  // namespace find_text
