// What the UFS header editor decides without widgets: the partition file
// names from a PIT kept in the buffer, the buffer size that just holds the
// partitions, the texts of its save dialog, and which blocks it takes.
#pragma once

#include <cstdint>
#include <string>

#include "control/buffer/ufs/ufs_header.h"
#include "platform/wintypes.h"

class CMemoryMapFile;

namespace tvbuf {

// Bytes of the PIT the editor reads from the buffer: the head and 59 entries.
constexpr uint64_t kUfsPitReadSize = 7816;

// A block the editor takes as it is: valid, with a partition count the table
// can hold. Any other block is replaced by the defaults.
BOOL IsUsableUfsHeader(const UfsHeader& block);

// Clears `names`, then names each partition of `block` after the file of the
// PIT entry that covers it (same LUN, sectors inside the entry's blocks). The
// PIT lies at the data of the first partition of LUN 0 with Start 48 and Size
// at most 16, else at the data offset 0x4E800. FALSE (names empty) when the
// PIT cannot be read or counts no entries or more than its bytes hold. A name
// that would leave a folder stays empty; a longer one is cut to a slot.
BOOL ReadPitFileNames(CMemoryMapFile& buffer, const UfsHeader& block, UfsPartitionFileNames& names);

// The buffer size that ends with the partition of the largest DataOffset
// (the first of equal ones, entry 0 when none is above 0); never less than
// the end of the header block, which is also the size without partitions.
uint64_t ProposedBufferSize(const UfsHeader& block);

// Check-box texts of the save dialog.
inline constexpr const char* kOptimizeSizeLabel = "Buffer Size Optimize.";
inline constexpr const char* kClearBufferLabel = "Buffer Clear.";
std::string OptimizeSizeText(const std::string& label, uint64_t before, uint64_t after);
std::string ClearBufferText(const std::string& label, uint16_t blankData);

}  // namespace tvbuf
