/*
 * Parses the digits typed for a sector read, checks the resulting range and lays the settings out
 * as a byte block. The functions share no state. A caller turns text into numbers with one of the
 * two readers, passes them to the matching check, and builds the block once the check returns
 * nothing. The block holds text fields 16 bytes apart, followed by filler.
 */
#include "control/dialogs/logic/sector_settings.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sector {

namespace {

constexpr const char kTag[] = "DORAVEVIDURI";
constexpr size_t kFieldSize = 16;
constexpr size_t kStartAt = 16;
constexpr size_t kCountAt = 32;
constexpr size_t kSizeAt = 48;
constexpr size_t kBootAt = 64;
constexpr size_t kFillAt = 80;
constexpr size_t kShortFillAt = 64;

// A text field, NUL-padded and cut to the field.
void PutField(std::vector<uint8_t>& block, size_t at, const std::string& text) {
    // Nothing is written after a short text, so the padding comes from the zeroed block that
    // BuildBlock allocates. A text of 16 or more bytes fills the field and leaves no NUL.
    std::memcpy(block.data() + at, text.data(), std::min(text.size(), kFieldSize));
}

// The count as the unit reads it: 32-bit, signed for "%d".
std::string Decimal(uint32_t value) { return std::to_string(static_cast<int32_t>(value)); }

std::string Hex(int32_t value) {
    char text[16];
    // 512 becomes "0X200". The longest result, "0XFFFFFFFF", is 10 characters, so it fits the
    // array with its NUL.
    std::snprintf(text, sizeof text, "0X%X", static_cast<unsigned>(value));
    return text;
}

}  // namespace

std::string Caption(int32_t maxSectors) { return "Read Sector Setting. (MAX : " + std::to_string(maxSectors) + ")"; }

std::string Caption(const Form& form, int32_t maxSectors) {
    return form.deviceLimits ? Caption(maxSectors) : std::string("Read Sector Setting.");
}

uint32_t ReadNumber(const std::string& text) {
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        value = value * 10u + static_cast<uint32_t>(c - '0');
    }
    return value;
}

uint64_t ReadWideNumber(const std::string& text) {
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        const auto digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, because an overflowed product could look small again.
        if (value > (UINT64_MAX - digit) / 10) return UINT64_MAX;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::string> CheckReadRange(uint64_t start, uint64_t count, uint32_t mostSectors) {
    if (count < 1) return std::string("Read sectors is larger than 1.");
    if (count > mostSectors) return "Read sectors is less than " + std::to_string(mostSectors) + ".";
    // The last sector read must still have a 32-bit number.
    const uint64_t startLimit = uint64_t{UINT32_MAX} - (count - 1);
    // The zero test above keeps count - 1 from wrapping. With a count of 2 the last allowed start
    // is 4294967294, whose second sector is 4294967295.
    if (start > startLimit) return "Start sector is less than " + std::to_string(startLimit + 1) + ".";
    return std::nullopt;
}

std::optional<std::string> CheckRange(uint32_t start, uint32_t count, int32_t maxSectors, uint32_t mostSectors) {
    const int64_t most = maxSectors;
    // With a maximum of 0 the limit is -2, so every start is refused.
    if (int64_t{start} > most - 2) return "Start sector is less than " + std::to_string(most - 2);
    if (int64_t{start} + int64_t{count} > most) return "End sector is less than " + std::to_string(most);
    if (count < 1) return std::string("Read sectors is larger than 1.");
    if (count > mostSectors) return "Read sectors is less than " + std::to_string(mostSectors) + ".";
    return std::nullopt;
}

std::vector<uint8_t> BuildBlock(const Settings& s, uint8_t fill, size_t size, bool bootPartition) {
    // Raised to 80 bytes so that the last field, at 64 to 79, fits even when a smaller size is
    // asked for.
    std::vector<uint8_t> block(std::max(size, kFillAt), 0);
    std::memcpy(block.data(), kTag, sizeof kTag - 1);
    // The start goes out unsigned: a start past 2^31 is no negative number.
    PutField(block, kStartAt, std::to_string(s.StartSector));
    PutField(block, kCountAt, Decimal(s.SectorCount));
    PutField(block, kSizeAt, Hex(s.SectorSize));
    if (!bootPartition) {
        std::fill(block.begin() + kShortFillAt, block.end(), fill);
        return block;
    }
    PutField(block, kBootAt, s.BootPartition);
    std::fill(block.begin() + kFillAt, block.end(), fill);
    return block;
}

}  // namespace sector
