// Checksum and CRC of NAND boot images made of a page map and pages: only the
// areas the boot-map record names and the pages the map marks as data are
// summed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "control/buffer/storage/buffer_conventions.h"
#include "control/buffer/storage/memory_map_file.h"

namespace tvbuf {

// The boot map lies behind the first byte above 6 within this many bytes of
// the range start; its record this far behind that byte.
constexpr uint64_t kBootMapSearch = 0x88000;
constexpr uint64_t kBootMapRecordOffset = 0xA568;
constexpr size_t kBootMapRecordSize = 36;
// Map bytes per unit of the record's map size.
constexpr uint32_t kBootMapSizeUnit = 17;
// The most ranges one computation lists (16 bytes each); a map that makes
// more is refused.
constexpr size_t kMaxBootMapRanges = 65536;

// The words of the record the sums use (little-endian, at 4, 12, 20, 24, 28
// and 32).
struct BootMapRecord {
    uint32_t mapSize = 0;       // the map holds mapSize / 17 page bytes
    uint32_t areaStart = 0;     // A
    uint32_t areaBoundary = 0;  // B
    uint32_t dataStart = 0;     // C: page 0
    uint32_t pageSize = 0;      // P
    uint32_t mark = 0;          // 1 for a valid boot map
};

BootMapRecord ParseBootMapRecord(const uint8_t (&bytes)[kBootMapRecordSize]);

// One range of bytes to sum, both offsets inclusive; first = last + 1 is an
// empty range.
struct CVodovararMAP {
    uint64_t first = 0;
    uint64_t last = 0;
    bool operator==(const CVodovararMAP&) const = default;
};

// The answer of a boot-map sum.
enum class BootMapResult : int {
    Failed = 0,     // refused, unreadable or stopped
    Done = 1,       // the accumulator holds the sum
    NoBootMap = 2,  // no valid boot map: the caller sums the plain way
};

struct BootMapRanges {
    BootMapResult result = BootMapResult::Failed;
    std::vector<CVodovararMAP> ranges;  // in the order they are summed
    std::string why;                    // the log line when the result is not Done
};

// The ranges of a record and its map bytes: [A + P, B - 1], [B + P, C - 1],
// then the pages the map marks with 5 (page k is [C + k P, C + (k + 1) P - 1];
// 3 and 4 skip a page; other bytes mark none), each joined to the range before
// it when they meet, and the tail [C + m P, end] behind the last page counted.
// `headerless`: the buffer has neither a vendor nor an SMD header, and A, B
// and C lie 1,024 bytes lower. Refused: a page size of 0, A, B or C below
// 1,024 when they are moved down, a range that starts past its end (an empty
// one starts at end + 1), a range that passes the end of a buffer of
// `bufferSize` bytes, more than kMaxBootMapRanges ranges. NoBootMap: a mark
// other than 1, or no byte to sum.
BootMapRanges BuildBootMapRanges(const BootMapRecord& record, bool headerless, std::span<const uint8_t> map,
                                 uint64_t end, uint64_t bufferSize);

// The boot-map sums over [start, end] (end cut to the buffer): the byte sum
// or the reflected CRC-32 (0xEDB88320, register from 0, inverted at the end)
// of the ranges, with a skipped vendor header counted as 1,024 erased bytes
// and an SMD header as 160. `value` is set to 0 first and holds the sum when
// the answer is Done. Progress under CommandCode 16 / 17; a refusal or a
// fallback says why in a log request to the owner window.
BootMapResult CalcBootMapChecksum(CMemoryMapFile& buf, uint64_t start, uint64_t end, uint32_t& value,
                                  const RunFlag* run);
BootMapResult CalcBootMapCRC(CMemoryMapFile& buf, uint64_t start, uint64_t end, uint32_t& value,
                             const RunFlag* run);

}  // namespace tvbuf
