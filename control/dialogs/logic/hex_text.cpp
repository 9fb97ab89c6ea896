/*
 * Converts between hexadecimal text, numbers and bytes. ToValue64 and FromValue64 do the work for
 * the 8-bit forms and for ToBytes.
 */
#include "control/dialogs/logic/hex_text.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace hex_text {
namespace {

int DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string Filter(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c >= 'a' && c <= 'f') out += static_cast<char>(c - 32);
        else if (DigitValue(c) >= 0) out += c;
    }
    return out;
}

uint64_t ToValue64(std::string_view text) {
    uint64_t value = 0;
    for (char c : text) {
        int d = DigitValue(c);
        if (d < 0) break;
        // Another shift would push out the top digit, so the value saturates. Leading zeros do not
        // count towards this limit.
        if (value > (std::numeric_limits<uint64_t>::max() >> 4)) return std::numeric_limits<uint64_t>::max();
        value = (value << 4) | static_cast<uint64_t>(d);
    }
    return value;
}

std::string FromValue64(uint64_t value, int width) {
    // The clamp keeps the padding within the buffer; a 64-bit value itself needs at most 16
    // digits.
    width = std::clamp(width, 0, kMaxPadding);
    char buf[kMaxPadding + 1];
    std::snprintf(buf, sizeof buf, "%0*llX", width, static_cast<unsigned long long>(value));
    return buf;
}

uint8_t ToValue8(std::string_view text) {
    return static_cast<uint8_t>(ToValue64(text.substr(0, 2)));
}

std::string FromValue8(uint8_t value) { return FromValue64(value, 2); }

int ToBytes(std::string_view text, std::span<uint8_t> out) {
    std::string padded(text);
    // The added zero becomes the low digit of the last byte: "ABC" gives AB C0.
    if (padded.size() % 2) padded += '0';
    size_t count = std::min(padded.size() / 2, out.size());
    // A pair that starts with a non-digit is stored as 0, and one like "1G" as 1.
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<uint8_t>(ToValue64(std::string_view(padded).substr(2 * i, 2)));
    return static_cast<int>(count);
}

}  // namespace hex_text
