// Tables of small CRCs over a buffer range that a programmer unit checks a
// verify against piece by piece: one CRC-16 per data lane and 512-byte
// sector, or one CRC-16 per NAND page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "control/buffer/storage/buffer_conventions.h"
#include "control/buffer/storage/checksum.h"
#include "control/buffer/storage/memory_map_file.h"

namespace tvbuf {

// Bytes of the range per group of lane registers.
constexpr uint64_t kLaneGroupBytes = 512;
// Data lanes of a device: 4 for pack index 42, else 8.
constexpr uint16_t kPackFourLanes = 42;
constexpr int LanesOfPack(uint32_t pack) { return pack == kPackFourLanes ? 4 : 8; }

// Pause after every window of a table walk, so that the window thread stays
// responsive; empty: the calling thread sleeps.
using TablePause = std::function<void(uint32_t ms)>;
constexpr uint32_t kTablePauseMs = 10;

// Lane registers: CRC-16 of polynomial 0x1021 fed bit by bit, MSB first, no
// final XOR. With 8 lanes lane m takes bit m of every byte; with 4 lanes lane
// m takes bit m + 4 and then bit m. `regs` holds one register per lane.
void UpdateLaneCRCs(const uint8_t* data, size_t length, uint16_t* regs, int lanes);
// CRC-16 of polynomial 0x8005, MSB first, no final XOR, continued over the
// bytes.
uint16_t UpdatePageCRC(uint16_t reg, const uint8_t* data, size_t length);

// Entries of the tables over [first, last] (0 when first > last or the lane
// count or block size is not one a table can have).
uint64_t LaneCRCTableEntries(uint64_t first, uint64_t last, int lanes);
uint64_t BlockCRCTableEntries(uint64_t first, uint64_t last, uint32_t blockSize);

// The lane table over [first, last] (inclusive, inside the buffer): `table`
// is sized and zeroed here, one group of `lanes` (4 or 8) registers per 512
// bytes of the range. Progress of the CRC (operation 17) by windows, a pause
// of kTablePauseMs after each. FALSE, with the table emptied and the reason
// in the log and in `*status`, when the buffer, the range or the lane count
// is refused, a byte cannot be read or the run flag is cleared.
BOOL CalcLaneCRCTable(CMemoryMapFile& buf, uint64_t first, uint64_t last, std::vector<uint16_t>& table, int lanes,
                      const RunFlag* run, const TablePause& pause = {}, SumStatus* status = nullptr);

// The page table over [first, last]: one CRC per `blockSize` bytes of the
// range, a last partial block padded with 0xFF bytes. As CalcLaneCRCTable.
BOOL CalcBlockCRCTable(CMemoryMapFile& buf, uint64_t first, uint64_t last, std::vector<uint16_t>& table,
                       uint32_t blockSize, const RunFlag* run, const TablePause& pause = {},
                       SumStatus* status = nullptr);

// A part of a table, so that a table of any size is built and used piece by
// piece: entries [entry, entry + out.size()) of the table over [first, last],
// the same values as the whole table holds there. `entry` starts a group of
// lanes and the part ends on a group or at the table's end. No progress of
// its own; the pause after each window. FALSE, with the reason in the log
// and in `*status`, as the whole table, or when the part is not one of the
// table.
// A lane part given `pastEnd` takes a range that runs past the buffer (its
// first byte inside): the bytes past the buffer's end count as that byte.
BOOL CalcLaneCRCTablePart(CMemoryMapFile& buf, uint64_t first, uint64_t last, int lanes, uint64_t entry,
                          std::span<uint16_t> out, const RunFlag* run, const TablePause& pause = {},
                          SumStatus* status = nullptr, std::optional<uint8_t> pastEnd = std::nullopt);
BOOL CalcBlockCRCTablePart(CMemoryMapFile& buf, uint64_t first, uint64_t last, uint32_t blockSize, uint64_t entry,
                           std::span<uint16_t> out, const RunFlag* run, const TablePause& pause = {},
                           SumStatus* status = nullptr);

}  // namespace tvbuf
