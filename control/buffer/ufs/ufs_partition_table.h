// The partition table of a UFS header block as the partition editor works on
// it: adding, inserting and deleting entries with their file names, packing
// the data offsets, the rules that mark doubtful values, a PIT file read into
// the table, and moving one partition or a series of them between the buffer
// and files. Nothing here asks the operator anything: the editor page chooses
// the files and shows the results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "control/buffer/storage/buffer_conventions.h"
#include "control/buffer/ufs/ufs_header.h"

class CMemoryMapFile;

namespace tvbuf {

// Sector of the first partition data behind the block (kUfsDataOffset / 512).
constexpr int32_t kUfsFirstDataSector = 628;
// Bytes of a PIT file the table is read from: the head and 59 entries.
constexpr size_t kUfsPitFileBytes = 7816;

// Entries of the table that are walked: Partitions, never more than the table holds.
size_t UfsPartitionRows(const UfsHeader& block);

// A new zero entry with an empty name at the end; false at a full table.
bool AddUfsPartition(UfsHeader& block, UfsPartitionFileNames& names);
// A new zero entry with an empty name at `row` (at most the row count), the
// entries from there moving one place down; false at a full table or a row
// past the end.
bool InsertUfsPartition(UfsHeader& block, UfsPartitionFileNames& names, size_t row);
// Removes exactly the given rows (each once, rows past the end ignored); the
// entries behind them move up and the freed entries and names are zeroed.
// Returns how many were removed.
size_t DeleteUfsPartitions(UfsHeader& block, UfsPartitionFileNames& names, std::vector<size_t> rows);
// Every entry and name zeroed, no partitions.
void DeleteAllUfsPartitions(UfsHeader& block, UfsPartitionFileNames& names);
// Data offsets in table order, each partition's data right behind the one
// before, the first at kUfsFirstDataSector.
void PackUfsDataOffsets(UfsHeader& block);

// Rules for values the operator should look at again (true: show in red).
// Data Offset: the data reach past the buffer, start before it, or overlap
// the data of another entry (of any logical unit) that starts inside them.
bool UfsDataOffsetIsRed(const UfsHeader& block, size_t row, uint64_t bufferSize);
// LUN: no such logical unit, or the unit is not enabled.
bool UfsLunIsRed(const UfsHeader& block, size_t row);
// Start: the partition ends past the unit's allocation, or another entry of
// the same unit starts inside it.
bool UfsStartIsRed(const UfsHeader& block, size_t row);

// A PIT file's table taken into the block: the defaults, then one entry per
// PIT entry (data packed from kUfsFirstDataSector, unit, start and size in
// sectors) with the entry's file name when it is a plain file name. The
// names are cleared first. False (block and names untouched) when the count
// is 0 or more entries are counted than `pit` holds.
bool TakeUfsPitTable(const uint8_t* pit, size_t size, UfsHeader& block, UfsPartitionFileNames& names);
// The same from the first kUfsPitFileBytes bytes of a file; false also when
// the file cannot be read.
bool ReadUfsPitFile(const std::string& path, UfsHeader& block, UfsPartitionFileNames& names);

// Where an entry's data lie in the buffer, in bytes.
struct UfsPartitionSpan {
    uint64_t offset = 0;
    uint64_t length = 0;
    uint64_t last() const { return offset + length - 1; }
};
// The entry's bytes when they lie inside a buffer of `bufferSize` bytes (no
// negative offset, at least one sector); nothing otherwise.
std::optional<UfsPartitionSpan> UfsPartitionInBuffer(const UfsHeader& block, size_t row, uint64_t bufferSize);

enum class UfsImportResult {
    kDone,
    kOutOfBuffer,  // the partition does not lie inside the buffer
    kNoFile,       // the file cannot be opened
    kTooLarge,     // the file holds more than the partition
    kFailed,       // the load or the fill failed or was stopped
};
// Loads the file into the partition of `row` and fills the rest of the
// partition with the low byte of BlankData.
UfsImportResult ImportUfsPartitionFile(CMemoryMapFile& buf, const UfsHeader& block, size_t row, const std::string& path,
                                       const RunFlag* run);

// Saves the partition of `row` into a new file; FALSE when it lies outside the
// buffer or the save fails.
int32_t ExportUfsPartitionFile(CMemoryMapFile& buf, const UfsHeader& block, size_t row, const std::string& path,
                               const RunFlag* run);

// The file a row of a series is saved to: the name slot inside the folder,
// or "PART<row>.bin" when the name is empty or not a plain file name.
std::string UfsExportPath(const std::string& folder, const UfsPartitionFileNames& names, size_t row);

struct UfsSeriesResult {
    size_t saved = 0;     // rows written
    size_t skipped = 0;   // rows outside the buffer
    bool failed = false;  // a save failed or was stopped
};
// Saves the rows [first, first + count) into files in `folder`. A row of the
// same unit and the same plain file name as the row written before it, and
// not starting below the first row of that file, goes into that file at its
// sector distance from it; every other row starts a file of its own. Rows
// outside the buffer are skipped. `onRow(row, true)` is called before a row
// is saved, `onRow(row, false)` after.
UfsSeriesResult ExportUfsPartitionSeries(CMemoryMapFile& buf, const UfsHeader& block,
                                         const UfsPartitionFileNames& names, size_t first, size_t count,
                                         const std::string& folder, const RunFlag* run,
                                         const std::function<void(size_t row, bool starting)>& onRow = nullptr);

}  // namespace tvbuf
