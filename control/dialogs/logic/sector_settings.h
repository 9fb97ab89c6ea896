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

struct Settings {
    uint32_t StartSector = 0;
    uint32_t SectorCount = 1;
    int32_t SectorSize = kSectorSize;
    std::string BootPartition;
};

// "Read Sector Setting. (MAX : %d)".
std::string Caption(int32_t maxSectors);

// Reads a digits-only field; an empty field is 0. Digits beyond 32 bits wrap
// as an unsigned conversion does.
uint32_t ReadNumber(const std::string& text);

// The message that keeps the dialog open, or nothing when the numbers pass.
// Signed 64-bit arithmetic, so no sector limit and no sum can wrap; a read
// takes at most `mostSectors` sectors.
std::optional<std::string> CheckRange(uint32_t start, uint32_t count, int32_t maxSectors,
                                      uint32_t mostSectors = kMostSectors);

// The block of `size` bytes (at least 80): tag, start, count, size, boot
// partition, then `fill`.
std::vector<uint8_t> BuildBlock(const Settings& s, uint8_t fill, size_t size = kBlockSize);

}  // namespace sector
