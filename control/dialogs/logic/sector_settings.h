// The sector settings of a managed NAND read: the checks of the sector
// dialog and the sector block sent to the units. No widgets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sector {

inline constexpr size_t kBlockSize = 65536;
inline constexpr int32_t kSectorSize = 512;
inline constexpr uint32_t kMostSectors = 0x3FFFFFF;
inline constexpr std::array<const char*, 3> kBootPartitions = {"USER", "BOOT0", "BOOT1"};

// The form of the dialog and of its block, a row per kind of unit.
struct Form {
    // The boot partition combo, and its name at 64 in the block (else the
    // fill starts at 64).
    bool bootPartition;
    // Start and end are checked against the selected record's sectors and the
    // caption names its maximum (else "Read Sector Setting." and the start
    // sector is only kept inside 32 bits with the sectors it reads).
    bool deviceLimits;
    // Read sectors of a first opening.
    uint32_t firstSectorCount;
    // Most read sectors without a library to tell (0x3FFFFFF for the device
    // form, 0x2FFFFF for the read form).
    uint32_t mostSectors;
};
// With the boot partition and the record's limits.
inline constexpr Form kDeviceForm{true, true, 1, kMostSectors};
// Start and count only, no record needed.
inline constexpr Form kReadForm{false, false, 0, 0x2FFFFF};

struct Settings {
    uint32_t StartSector = 0;
    uint32_t SectorCount = 1;
    int32_t SectorSize = kSectorSize;
    std::string BootPartition;
};

// "Read Sector Setting. (MAX : %d)".
std::string Caption(int32_t maxSectors);
// The caption of `form`: the one above, or "Read Sector Setting.".
std::string Caption(const Form& form, int32_t maxSectors);

// Reads a digits-only field; an empty field is 0. Digits beyond 32 bits wrap
// as an unsigned conversion does.
uint32_t ReadNumber(const std::string& text);
// The same without the wrap: a value beyond 32 bits stays above UINT32_MAX
// (it saturates at UINT64_MAX).
uint64_t ReadWideNumber(const std::string& text);

// The message that keeps the dialog open, or nothing when the numbers pass.
// Signed 64-bit arithmetic, so no sector limit and no sum can wrap; a read
// takes at most `mostSectors` sectors.
std::optional<std::string> CheckRange(uint32_t start, uint32_t count, int32_t maxSectors,
                                      uint32_t mostSectors = kMostSectors);

// The read form's refusal: read sectors 0 or more than `mostSectors`, or a
// start sector whose reads would pass the last 32-bit sector number.
std::optional<std::string> CheckReadRange(uint64_t start, uint64_t count, uint32_t mostSectors);

// The block of `size` bytes (at least 80): tag, start, count, size, boot
// partition, then `fill`; without the boot partition the fill starts at 64.
std::vector<uint8_t> BuildBlock(const Settings& s, uint8_t fill, size_t size = kBlockSize, bool bootPartition = true);

}  // namespace sector
