// Reads arbitrary bytes as a Tarvel-P buffer and takes the range of its lane
// CRC table from the FAT-family header, the "FATHEAD" record or the whole
// buffer, as the table download does, then builds the table whole and in
// parts.
//
// Input: a pack-index byte (one of the packs with a table, or the byte
// itself), a part byte (the entries of one part, in lane groups), then the
// buffer (of exactly the rest's size).
//
// Checks: a refused range gives both values 0; a table over a range inside
// the buffer has its entry count, and the parts give the same entries.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "control/buffer/storage/crc_tables.h"
#include "control/buffer/base/device_view.h"
#include "fuzz/fuzz_support.h"
#include "models/tarvel_p/tvp_buffer_model.h"

using fuzz::g_buffer;

namespace {

const uint32_t kPacks[] = {40, 41, 42, 43, 44, 45, 47, 48, 49, 53};
constexpr size_t kPackCount = sizeof kPacks / sizeof kPacks[0];

bool HasImageRange(uint32_t pack) { return (pack >= 43 && pack <= 45) || (pack >= 47 && pack <= 49) || pack == 53; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::SetUp("unused.dat");
    g_buffer->SetModel(TarvelPBufferModel());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    DeviceView device;
    device.Algorithm = data[0] < kPackCount * 16 ? kPacks[data[0] % kPackCount] : data[0];
    const size_t partGroups = data[1] % 8 + 1;
    const std::string bytes(reinterpret_cast<const char*>(data + 2), size - 2);
    const uint64_t bufferSize = bytes.empty() ? 1 : bytes.size();
    if (g_buffer->BufferSize() != bufferSize && !g_buffer->CreateMapping(bufferSize)) std::abort();
    if (!bytes.empty() && !g_buffer->WriteData(0, bytes.data(), bytes.size())) std::abort();
    if (bytes.empty() && !g_buffer->FillData(0, 1, 0)) std::abort();

    const uint32_t pack = device.Algorithm;
    uint64_t start = 0, length = bufferSize;
    if (HasImageRange(pack)) {
        if (!g_buffer->GetImageDataRange(length, start, device)) {
            if (length != 0 || start != 0) std::abort();
            return 0;
        }
    } else if (pack != 40 && pack != 41 && pack != 42) {
        return 0;
    }
    if (length == 0 || start >= bufferSize || length > bufferSize - start) return 0;

    const uint64_t last = start + length - 1;
    const int lanes = tvbuf::LanesOfPack(pack);
    const uint64_t entries = tvbuf::LaneCRCTableEntries(start, last, lanes);
    if (entries != (length + tvbuf::kLaneGroupBytes - 1) / tvbuf::kLaneGroupBytes * static_cast<uint64_t>(lanes))
        std::abort();
    std::atomic<int32_t> run{1};
    const tvbuf::TablePause noPause = [](uint32_t) {};
    std::vector<uint16_t> table;
    if (!tvbuf::CalcLaneCRCTable(*g_buffer, start, last, table, lanes, &run, noPause)) std::abort();
    if (table.size() != entries) std::abort();

    const size_t step = partGroups * static_cast<size_t>(lanes);
    std::vector<uint16_t> part;
    for (uint64_t entry = 0; entry < entries; entry += step) {
        part.assign(std::min<uint64_t>(step, entries - entry), 0);
        if (!tvbuf::CalcLaneCRCTablePart(*g_buffer, start, last, lanes, entry, part, &run, noPause)) std::abort();
        if (!std::equal(part.begin(), part.end(), table.begin() + static_cast<long>(entry))) std::abort();
    }
    return 0;
}
