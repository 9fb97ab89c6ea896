// Feeds arbitrary bytes to the boot-map sums: the range list of a record and
// its map bytes, and the checksum and CRC walks of a buffer laid out from
// the same bytes.
//
// Input: a 36-byte boot-map record, one flag byte (bit 0: no vendor or SMD
// header; bits 1 to 7: the sum end below the buffer end, in 512-byte steps),
// then the map bytes. The buffer (64 KB) holds the map bytes at 0 and the
// record 0xA568 behind the first of them above 6 (a byte 0xFF follows a map
// without one), every other byte 0.
//
// Checks: a refused list says why; a list that is done lies inside the buffer
// and up to the end, with no range starting past its end + 1; the buffer
// walks agree with each other, and a refusal or fallback of either leaves
// the value 0.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "control/buffer/storage/boot_map.h"
#include "fuzz/fuzz_support.h"

using fuzz::g_buffer;

namespace {

constexpr uint64_t kBufferSize = 0x10000;
constexpr size_t kHead = tvbuf::kBootMapRecordSize + 1;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::SetUp("unused.dat");
    if (!g_buffer->CreateMapping(kBufferSize)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHead) return 0;
    uint8_t recordBytes[tvbuf::kBootMapRecordSize];
    std::memcpy(recordBytes, data, sizeof recordBytes);
    const uint8_t flags = data[tvbuf::kBootMapRecordSize];
    const std::span<const uint8_t> map(data + kHead, size - kHead);
    const bool headerless = flags & 1;
    const uint64_t end = kBufferSize - 1 - static_cast<uint64_t>(flags >> 1) * 512;

    // The range list alone.
    const tvbuf::BootMapRecord record = tvbuf::ParseBootMapRecord(recordBytes);
    const tvbuf::BootMapRanges list = tvbuf::BuildBootMapRanges(record, headerless, map, end, kBufferSize);
    if (list.result != tvbuf::BootMapResult::Done) {
        if (list.why.empty()) std::abort();
    } else {
        if (list.ranges.empty() || list.ranges.size() > map.size() + 3) std::abort();
        uint64_t bytes = 0;
        for (const tvbuf::CVodovararMAP& r : list.ranges) {
            if (r.first > r.last + 1) std::abort();
            if (r.first > r.last) continue;
            if (r.last >= kBufferSize) std::abort();
            bytes += r.last - r.first + 1;
        }
        if (bytes == 0) std::abort();
    }

    // The buffer walks.
    if (!g_buffer->FillData(0, kBufferSize, 0)) std::abort();
    const size_t mapBytes = std::min<size_t>(map.size(), kBufferSize / 2);
    if (mapBytes && !g_buffer->WriteData(0, map.data(), mapBytes)) std::abort();
    const auto above6 = std::find_if(map.begin(), map.begin() + static_cast<long>(mapBytes),
                                     [](uint8_t b) { return b > 6; });
    uint64_t mark = static_cast<uint64_t>(above6 - map.begin());
    if (mark == mapBytes) {
        const uint8_t ff = 0xFF;
        if (!g_buffer->WriteData(mark, &ff, 1)) std::abort();
    }
    if (mark + tvbuf::kBootMapRecordOffset + sizeof recordBytes <= kBufferSize &&
        !g_buffer->WriteData(mark + tvbuf::kBootMapRecordOffset, recordBytes, sizeof recordBytes))
        std::abort();

    std::atomic<int32_t> run{1};
    uint32_t sum = 1, crc = 1;
    const tvbuf::BootMapResult bySum = tvbuf::CalcBootMapChecksum(*g_buffer, 0, end, sum, &run);
    const tvbuf::BootMapResult byCrc = tvbuf::CalcBootMapCRC(*g_buffer, 0, end, crc, &run);
    if (bySum != byCrc) std::abort();
    if (bySum != tvbuf::BootMapResult::Done && (sum != 0 || crc != 0)) std::abort();
    return 0;
}
