#include "control/buffer/ufs/ufs_partition_check.h"

#include <cstdarg>
#include <cstdio>
#include <memory>

#include "control/buffer/storage/memory_map_file.h"
#include "control/buffer/base/messages.h"
#include "control/buffer/base/device_view.h"

namespace tvbuf {

namespace {

// Bytes of the block the step reads and writes: header, units and table.
constexpr size_t kCheckedBytes = kUfsHeadBytes + kUfsTableBytes;

__attribute__((format(printf, 2, 3))) BOOL Fault(HWND owner, const char* format, ...) {
    char text[128];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (owner) SendMessage(owner, UM_MESSAGE_REQUEST, MK_LOG, reinterpret_cast<LPARAM>(text));
    return FALSE;
}

// The end of a partition in bytes, in 64-bit arithmetic.
int64_t EndBytes(const UfsPartitionEntry& e) { return (int64_t{e.Start} + e.Size) * int64_t{kUfsSectorBytes}; }

}  // namespace

BOOL CheckUfsPartitionSizes(const CMemoryMapFile& buf, int32_t device, UfsHeader& block) {
    const HWND owner = buf.OwnerWindow();
    const DeviceView* record = buf.DeviceRecord(device);
    if (!record) return FALSE;

    const size_t count = block.Partitions;
    if (count > kUfsMaxPartitions) return Fault(owner, "%d Partition Size Error", static_cast<int>(kUfsMaxPartitions));

    InitUfsHeader(buf, device, block);
    const int64_t deviceBytes = int64_t{record->ManagedCapacity} * int64_t{kUfsAllocUnitBytes};

    // Each partition against each other one of its unit that starts at or
    // before it: no overlap, and then its end within its unit and the device.
    // A partition no other one of its unit starts before is not measured.
    for (size_t i = 0; i < count; ++i) {
        const UfsPartitionEntry a = block.Entries[i];
        const bool described = a.LUN >= 0 && a.LUN < static_cast<int32_t>(kUfsLogicalUnits);
        for (size_t j = 0; j < count; ++j) {
            const UfsPartitionEntry b = block.Entries[j];
            if (j == i || b.LUN != a.LUN || a.Start < b.Start) continue;
            if (described && int64_t{a.Start} < int64_t{b.Start} + b.Size)
                return Fault(owner, "%d Partition Size Error", static_cast<int>(i));
            // A unit without a descriptor has no allocation to hold it.
            if (!described) return Fault(owner, "Provision - LUN%d NumAllocUnits Size Error.", a.LUN);
            const int64_t unitBytes = int64_t{block.Units[a.LUN].dNumAllocUnits} * int64_t{kUfsAllocUnitBytes};
            if (EndBytes(a) > unitBytes) return Fault(owner, "Provision - LUN%d NumAllocUnits Size Error.", a.LUN);
            if (EndBytes(a) > deviceBytes) return Fault(owner, "The Partition size is bigger the Device.");
        }
    }
    return TRUE;
}

BOOL UfsBlockStep(CMemoryMapFile& buf, int32_t device) {
    const DeviceView* record = buf.DeviceRecord(device);
    if (!record) return FALSE;
    auto block = std::make_unique<UfsHeader>();
    if (buf.BufferSize() < kUfsHeaderOffset + kCheckedBytes ||
        !buf.ReadData(kUfsHeaderOffset, block.get(), kCheckedBytes))
        return Fault(buf.OwnerWindow(), "UFS Header Read Error.");
    if (!CheckUfsPartitionSizes(buf, device, *block)) return FALSE;
    if (record->Algorithm == kAlgUfsImage) block->Provisioning = 0;
    if (!buf.WriteData(kUfsHeaderOffset, block.get(), kCheckedBytes))
        return Fault(buf.OwnerWindow(), "UFS Header Write Error.");
    return TRUE;
}

}  // namespace tvbuf
