/*
 * Derives from a block's partition table what the UFS header editor shows: file names out of a PIT
 * in the buffer, a buffer size and two texts. The name search finds the PIT through the table
 * itself, parses it and matches partitions by LUN and sector range. The walks clamp the partition
 * count to the table's slots, so a block that IsUsableUfsHeader turns down cannot lead them past
 * its end.
 */
#include "control/buffer/ufs/ufs_header_edit.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "control/buffer/storage/memory_map_file.h"
#include "control/buffer/packages/pit_table.h"
#include "control/buffer/ufs/ufs_texts.h"

namespace tvbuf {

namespace {

// The PIT's own partition: LUN 0 from sector 48, at most two blocks.
constexpr int32_t kPitStart = 48;
constexpr int32_t kPitMaxSize = 16;

size_t PartitionCount(const UfsHeader& block) { return std::min<size_t>(block.Partitions, kUfsMaxPartitions); }

uint64_t PitOffset(const UfsHeader& block) {
    const size_t count = PartitionCount(block);
    for (size_t i = 0; i < count; ++i) {
        const UfsPartitionEntry& e = block.Entries[i];
        // DataOffset counts sectors, so 628 gives 628 * 512 = 321,536 bytes.
        if (e.LUN == 0 && e.Start == kPitStart && e.Size <= kPitMaxSize)
            return static_cast<uint64_t>(int64_t{e.DataOffset} * static_cast<int64_t>(kUfsSectorBytes));
    }
    return kUfsDataOffset;
}

}  // namespace

BOOL IsUsableUfsHeader(const UfsHeader& block) {
    return IsValidUfsHeader(block) && block.Partitions <= kUfsMaxPartitions ? TRUE : FALSE;
}

BOOL ReadPitFileNames(CMemoryMapFile& buffer, const UfsHeader& block, UfsPartitionFileNames& names) {
    names.Clear();
    std::vector<uint8_t> bytes(kUfsPitReadSize, 0);
    if (!buffer.ReadData(PitOffset(block), bytes.data(), bytes.size())) return FALSE;
    PitTable pit;
    if (ParsePitTable(bytes.data(), bytes.size(), pit) != PitStatus::kOk || pit.entries.empty()) return FALSE;

    const size_t count = PartitionCount(block);
    for (size_t i = 0; i < count; ++i) {
        const UfsPartitionEntry& e = block.Entries[i];
        const int64_t start = e.Start;
        // Added in 64 bits, since Start + Size can pass the 32-bit range.
        const int64_t end = start + e.Size;
        for (const PitEntry& p : pit.entries) {
            if (p.I2 != e.LUN) continue;
            const auto first = static_cast<int64_t>(p.StartSector());
            // Eight sectors make a 4,096-byte block: S 6 and L 2 end at sector (6 + 2) * 8 = 64.
            const auto last = static_cast<int64_t>((uint64_t{p.S} + p.L) * 8);
            if (start < first || end > last) continue;
            std::string name = p.FileName();
            // Cut before the check, so that the check judges the name as it will be stored.
            name.resize(std::min(name.size(), UfsPartitionFileNames::kSlotSize - 1));
            if (IsPlainFileName(name)) names.SetName(i, name);
            // The first covering entry decides, even when its name was turned down.
            break;
        }
    }
    return TRUE;
}

uint64_t ProposedBufferSize(const UfsHeader& block) {
    const size_t count = PartitionCount(block);
    if (count == 0) return kUfsDataOffset;
    size_t last = 0;
    int32_t largest = 0;
    for (size_t i = 0; i < count; ++i) {
        if (block.Entries[i].DataOffset > largest) {
            largest = block.Entries[i].DataOffset;
            last = i;
        }
    }
    const UfsPartitionEntry& e = block.Entries[last];
    // DataOffset 628 and Size 16 end at 644 * 512 = 329,728.
    const int64_t end = (int64_t{e.DataOffset} + e.Size) * static_cast<int64_t>(kUfsSectorBytes);
    // The resized buffer always keeps the header block.
    return std::max(static_cast<uint64_t>(std::max<int64_t>(end, 0)), kUfsDataOffset);
}

std::string OptimizeSizeText(const std::string& label, uint64_t before, uint64_t after) {
    // snprintf cuts a long label's text at 255 characters.
    char text[256];
    std::snprintf(text, sizeof text, "%s (Befor : 0x%" PRIX64 " -> After : 0x%" PRIX64 ")", label.c_str(), before,
                  after);
    return text;
}

std::string ClearBufferText(const std::string& label, uint16_t blankData) {
    char text[256];
    std::snprintf(text, sizeof text, "%s (Default Data : 0x%02X)", label.c_str(), static_cast<unsigned>(blankData));
    return text;
}

}  // namespace tvbuf
