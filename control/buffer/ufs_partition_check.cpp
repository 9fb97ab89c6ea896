/*
 * Tests the partition table of a UFS header block against its logical units and the device before
 * the block goes back into the buffer. UfsBlockStep reads the block into a copy of its own, has
 * CheckUfsPartitionSizes test it, and writes the copy back only after that succeeds. The first
 * problem found ends the step: Fault logs it to the owner window and gives the FALSE that the
 * callers return.
 */
#include "control/buffer/ufs_partition_check.h"

#include <cstdarg>
#include <cstdio>
#include <memory>

#include "control/buffer/memory_map_file.h"
#include "control/link/messages.h"
#include "control/link/tvk_library.h"

namespace tvbuf {

namespace {

// Bytes of the block the step reads and writes: header, units and table.
constexpr size_t kCheckedBytes = kUfsHeadBytes + kUfsTableBytes;

// Longer texts are cut to 127 characters. The text lives on this stack frame, so it has to be sent
// and not posted: SendMessage returns after the receiver is done with it.
__attribute__((format(printf, 2, 3))) BOOL Fault(HWND owner, const char* format, ...) {
    char text[128];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (owner) SendMessage(owner, UM_MESSAGE_REQUEST, MK_LOG, reinterpret_cast<LPARAM>(text));
    return FALSE;
}

// Each operand is widened before the addition, as two large int32_t values can add up past that
// type's range: 2000000000 + 1000000000 sectors. Both must be 0 or more, since a negative one
// would turn into a huge unsigned number.
uint64_t SectorBytes(int32_t start, int32_t size) {
    return (static_cast<uint64_t>(start) + static_cast<uint64_t>(size)) * kUfsSectorBytes;
}

}  // namespace

BOOL CheckUfsPartitionSizes(const CMemoryMapFile& buf, int32_t device, UfsHeader& block) {
    const HWND owner = buf.OwnerWindow();
    const TVKDeviceRecord* record = buf.DeviceRecord(device);
    if (!record) return FALSE;

    const size_t count = block.Partitions;
    // Comes before any entry is read, as count bounds the loops over Entries. The number logged
    // here is the limit; further down the same text carries an entry's index.
    if (count > kUfsMaxPartitions) return Fault(owner, "%d Partition Size Error", static_cast<int>(kUfsMaxPartitions));
    for (size_t i = 0; i < count; ++i) {
        const UfsPartitionEntry& e = block.Entries[i];
        // LUN indexes Units later, so it is checked for every entry first.
        if (e.LUN < 0 || e.LUN >= static_cast<int32_t>(kUfsLogicalUnits))
            return Fault(owner, "Provision - LUN%d NumAllocUnits Size Error.", e.LUN);
        if (e.Start < 0 || e.Size < 0) return Fault(owner, "%d Partition Size Error", static_cast<int>(i));
    }

    // The result is kept until the end, so that a problem of a single partition is reported ahead
    // of it.
    const bool unitsFit = InitUfsHeader(buf, device, block);
    const uint64_t deviceBytes = uint64_t{record->ManagedCapacity} * kUfsAllocUnitBytes;

    for (size_t i = 0; i < count; ++i) {
        const UfsPartitionEntry a = block.Entries[i];
        const uint64_t end = SectorBytes(a.Start, a.Size);
        const uint64_t unitBytes = uint64_t{block.Units[a.LUN].dNumAllocUnits} * kUfsAllocUnitBytes;
        auto measure = [&]() -> BOOL {
            if (end > unitBytes) return Fault(owner, "Provision - LUN%d NumAllocUnits Size Error.", a.LUN);
            if (end > deviceBytes) return Fault(owner, "The Partition size is bigger the Device.");
            return TRUE;
        };
        // A partition is measured where its first neighbour below it is met,
        // or after the neighbours when it has none.
        bool measured = false;
        for (size_t j = 0; j < count; ++j) {
            const UfsPartitionEntry b = block.Entries[j];
            if (j == i || b.LUN != a.LUN || a.Start < b.Start) continue;
            // Entry b starts at or below a in the same unit, so a overlaps it when it starts
            // before b's end. With b at 0 and 100 sectors long, a start of 50 fails and 100
            // passes.
            if (int64_t{a.Start} < int64_t{b.Start} + b.Size)
                return Fault(owner, "%d Partition Size Error", static_cast<int>(i));
            if (!measured) {
                measured = true;
                if (!measure()) return FALSE;
            }
        }
        if (!measured && !measure()) return FALSE;
    }
    if (!unitsFit) return Fault(owner, "Provision - LUN0 NumAllocUnits Size Error.");
    return TRUE;
}

BOOL UfsBlockStep(CMemoryMapFile& buf, int32_t device) {
    const TVKDeviceRecord* record = buf.DeviceRecord(device);
    if (!record) return FALSE;
    auto block = std::make_unique<UfsHeader>();
    if (buf.BufferSize() < kUfsHeaderOffset + kCheckedBytes ||
        !buf.ReadData(kUfsHeaderOffset, block.get(), kCheckedBytes))
        return Fault(buf.OwnerWindow(), "UFS Header Read Error.");
    if (!CheckUfsPartitionSizes(buf, device, *block)) return FALSE;
    // Changed in the copy after the check and just before the write, so it is the value that
    // reaches the buffer.
    if (record->Algorithm == kAlgUfsImage) block->Provisioning = 0;
    if (!buf.WriteData(kUfsHeaderOffset, block.get(), kCheckedBytes))
        return Fault(buf.OwnerWindow(), "UFS Header Write Error.");
    return TRUE;
}

}  // namespace tvbuf
