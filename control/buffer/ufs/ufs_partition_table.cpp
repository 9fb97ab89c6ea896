/*
 * Edits the partition entries of a UFS block in memory and moves partition data between the buffer
 * and files. Entries and file names are two parallel arrays tied together by the row index alone,
 * so an edit that shifts or clears a row has to do it in both. Code that walks the table takes its
 * row count from UfsPartitionRows, which holds a count from the block within the table. Import and
 * export first turn an entry into a byte span with UfsPartitionInBuffer and go no further without
 * one. The series export also carries state from row to row, to join pieces into one file.
 */
#include "control/buffer/ufs/ufs_partition_table.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "control/buffer/formats/binary_files.h"
#include "control/buffer/storage/buffer_tools.h"
#include "control/buffer/storage/memory_map_file.h"
#include "control/buffer/packages/pit_table.h"
#include "control/buffer/ufs/ufs_texts.h"

namespace tvbuf {

namespace {

// Signed and 64 bits wide, so that an int32 sector number times this is widened before the product
// is formed.
constexpr int64_t kSector = static_cast<int64_t>(kUfsSectorBytes);
constexpr uint64_t kUnitSectors = kUfsAllocUnitBytes / kUfsSectorBytes;  // 8,192

void ZeroEntry(UfsHeader& block, UfsPartitionFileNames& names, size_t row) {
    block.Entries[row] = UfsPartitionEntry{};
    std::memset(names.Slots[row], 0, UfsPartitionFileNames::kSlotSize);
}

// Holds a sum at the int32 limits instead of letting it wrap: 2,147,483,648 becomes 2,147,483,647.
int32_t ClampToInt32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// The compare is bounded by the slot size, so a slot without a closing zero is not read past. Two
// empty slots count as equal, which is why the series export also asks for a plain file name.
bool SameName(const UfsPartitionFileNames& names, size_t a, size_t b) {
    return std::strncmp(names.Slots[a], names.Slots[b], UfsPartitionFileNames::kSlotSize) == 0;
}

}  // namespace

size_t UfsPartitionRows(const UfsHeader& block) { return std::min<size_t>(block.Partitions, kUfsMaxPartitions); }

bool AddUfsPartition(UfsHeader& block, UfsPartitionFileNames& names) {
    return InsertUfsPartition(block, names, UfsPartitionRows(block));
}

bool InsertUfsPartition(UfsHeader& block, UfsPartitionFileNames& names, size_t row) {
    const size_t rows = UfsPartitionRows(block);
    // With room for one more row, the shift below ends at most at the last table row. A row equal
    // to the count is allowed and appends, which AddUfsPartition relies on.
    if (rows >= kUfsMaxPartitions || row > rows) return false;
    // Source and target overlap, hence memmove. With three rows and an insert at 1, rows 1 and 2
    // move to 2 and 3.
    std::memmove(&block.Entries[row + 1], &block.Entries[row], (rows - row) * sizeof(UfsPartitionEntry));
    std::memmove(names.Slots[row + 1], names.Slots[row], (rows - row) * UfsPartitionFileNames::kSlotSize);
    // After the shift this row still holds its old entry and name, so both are cleared.
    ZeroEntry(block, names, row);
    block.Partitions = static_cast<uint16_t>(rows + 1);
    return true;
}

size_t DeleteUfsPartitions(UfsHeader& block, UfsPartitionFileNames& names, std::vector<size_t> rows) {
    const size_t count = UfsPartitionRows(block);
    // Sorted rows without duplicates let one iterator follow the table in the loop below, and the
    // cut at the count drops rows past the end. With five rows, 3, 1, 3, 9 becomes 1, 3.
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    rows.erase(std::lower_bound(rows.begin(), rows.end(), count), rows.end());
    if (rows.empty()) return 0;
    // Keep the rows not deleted, in order.
    size_t kept = 0;
    auto next = rows.begin();
    // Deleting 1 and 3 of five rows leaves row 0, moves 2 to 1 and 4 to 2, and ends with three
    // kept. A row moves down only, so no source is overwritten before it is read.
    for (size_t r = 0; r < count; ++r) {
        if (next != rows.end() && *next == r) {
            ++next;
            continue;
        }
        if (kept != r) {
            block.Entries[kept] = block.Entries[r];
            std::memcpy(names.Slots[kept], names.Slots[r], UfsPartitionFileNames::kSlotSize);
        }
        ++kept;
    }
    // The rows behind the kept ones still hold copies of moved or deleted entries.
    for (size_t r = kept; r < count; ++r) ZeroEntry(block, names, r);
    block.Partitions = static_cast<uint16_t>(kept);
    return rows.size();
}

void DeleteAllUfsPartitions(UfsHeader& block, UfsPartitionFileNames& names) {
    std::memset(block.Entries, 0, sizeof block.Entries);
    names.Clear();
    block.Partitions = 0;
}

void PackUfsDataOffsets(UfsHeader& block) {
    int64_t next = kUfsFirstDataSector;
    const size_t rows = UfsPartitionRows(block);
    for (size_t r = 0; r < rows; ++r) {
        UfsPartitionEntry& e = block.Entries[r];
        e.DataOffset = ClampToInt32(next);
        // The next start is taken from the stored, clamped offset. Sizes 100 and 50 give the
        // offsets 628 and 728.
        next = static_cast<int64_t>(e.DataOffset) + e.Size;
    }
}

bool UfsDataOffsetIsRed(const UfsHeader& block, size_t row, uint64_t bufferSize) {
    const size_t rows = UfsPartitionRows(block);
    if (row >= rows) return false;
    const int64_t start = block.Entries[row].DataOffset;
    // Inclusive last sector. A size of 0 puts it one before the start, so no other entry can start
    // inside.
    const int64_t end = start + block.Entries[row].Size - 1;
    if (start < 0 || end >= static_cast<int64_t>(bufferSize / kUfsSectorBytes)) return true;
    for (size_t j = 0; j < rows; ++j) {
        const int64_t d = block.Entries[j].DataOffset;
        // The row whose data another entry starts in is marked, not the later one. Data at 628
        // with size 100 end at 727, so an entry at 700 makes the first row red; equal starts mark
        // both when neither is empty.
        if (j != row && start <= d && d <= end) return true;
    }
    return false;
}

bool UfsLunIsRed(const UfsHeader& block, size_t row) {
    if (row >= UfsPartitionRows(block)) return false;
    const int32_t lun = block.Entries[row].LUN;
    // The range is tested first because the unit number is the index into Units below.
    if (lun < 0 || lun >= static_cast<int32_t>(kUfsLogicalUnits)) return true;
    return block.Units[lun].bLUEnable == 0;
}

bool UfsStartIsRed(const UfsHeader& block, size_t row) {
    const size_t rows = UfsPartitionRows(block);
    if (row >= rows) return false;
    const UfsPartitionEntry& e = block.Entries[row];
    if (e.LUN < 0 || e.LUN >= static_cast<int32_t>(kUfsLogicalUnits)) return true;
    // The signed fields are read as unsigned, so sector numbers from 2,147,483,648 up keep their
    // value.
    const uint64_t start = static_cast<uint32_t>(e.Start);
    // Unsigned: an empty partition at sector 0 ends nowhere below the allocation.
    const uint64_t end = start + static_cast<uint32_t>(e.Size) - 1;
    // One allocation unit holds sectors 0 to 8,191, so an end of 8,192 is already outside. The
    // product is formed in 64 bits.
    if (end >= uint64_t{block.Units[e.LUN].dNumAllocUnits} * kUnitSectors) return true;
    for (size_t j = 0; j < rows; ++j) {
        if (j == row || block.Entries[j].LUN != e.LUN) continue;
        const uint64_t s = static_cast<uint32_t>(block.Entries[j].Start);
        if (start < s && s <= end) return true;
    }
    return false;
}

bool TakeUfsPitTable(const uint8_t* pit, size_t size, UfsHeader& block, UfsPartitionFileNames& names) {
    PitTable table;
    if (!pit || ParsePitTable(pit, size, table) != PitStatus::kOk || table.entries.empty() ||
        table.entries.size() > kUfsMaxPartitions)
        return false;

    // The old content is lost from here on, so every refusal has to come before this line.
    ResetUfsHeader(block);
    names.Clear();
    int64_t dataOffset = kUfsFirstDataSector;
    for (size_t k = 0; k < table.entries.size(); ++k) {
        const PitEntry& p = table.entries[k];
        UfsPartitionEntry& e = block.Entries[k];
        e.DataOffset = ClampToInt32(dataOffset);
        e.LUN = p.I2;
        // PIT start and size are multiplied by 8 to give sectors: a count of 10 becomes 80.
        e.Start = static_cast<int32_t>(p.S * 8u);
        e.Size = static_cast<int32_t>(p.L * 8u);
        dataOffset += e.Size;
        std::string name = p.FileName();
        // The cut leaves room for the closing zero and comes before the test, so the test judges
        // the text that is stored. A name that fails leaves its slot empty.
        name.resize(std::min(name.size(), UfsPartitionFileNames::kSlotSize - 1));
        if (IsPlainFileName(name)) names.SetName(k, name);
    }
    block.Partitions = static_cast<uint16_t>(table.entries.size());
    return true;
}

bool ReadUfsPitFile(const std::string& path, UfsHeader& block, UfsPartitionFileNames& names) {
    std::vector<uint8_t> pit(kUfsPitFileBytes, 0);
    if (!ReadFileRange(path, 0, pit.data(), pit.size())) return false;
    return TakeUfsPitTable(pit.data(), pit.size(), block, names);
}

std::optional<UfsPartitionSpan> UfsPartitionInBuffer(const UfsHeader& block, size_t row, uint64_t bufferSize) {
    if (row >= UfsPartitionRows(block)) return std::nullopt;
    const UfsPartitionEntry& e = block.Entries[row];
    // Ruling out negative values first makes the casts to unsigned exact, and at least one sector
    // keeps last() from falling below the offset. Offset 628 and size 2 give byte 321,536 and
    // length 1,024, which needs a buffer of 322,560 bytes.
    if (e.DataOffset < 0 || e.Size <= 0) return std::nullopt;
    UfsPartitionSpan span{static_cast<uint64_t>(e.DataOffset * kSector), static_cast<uint64_t>(e.Size * kSector)};
    if (span.offset + span.length > bufferSize) return std::nullopt;
    return span;
}

UfsImportResult ImportUfsPartitionFile(CMemoryMapFile& buf, const UfsHeader& block, size_t row, const std::string& path,
                                       const RunFlag* run) {
    const std::optional<UfsPartitionSpan> span = UfsPartitionInBuffer(block, row, buf.BufferSize());
    if (!span) return UfsImportResult::kOutOfBuffer;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return UfsImportResult::kNoFile;
    const auto fileSize = static_cast<uint64_t>(st.st_size);
    // Refused before the load, so a file that is too large changes nothing in the buffer.
    if (fileSize > span->length) return UfsImportResult::kTooLarge;

    if (!LoadBinaryFile(buf, path, 0, span->offset, run)) return UfsImportResult::kFailed;
    // First byte behind the file's data. For a partition of 1,024 bytes, a file of 1,000 leaves 24
    // to fill and one of 1,023 makes both ends equal; a file of 1,024 puts this past the end, and
    // neither branch runs.
    const uint64_t from = span->offset + fileSize;
    const uint64_t to = span->last();
    const auto blank = static_cast<uint8_t>(block.BlankData & 0xFF);
    bool filled = true;
    if (from == to) {  // one byte left: a range fill takes two at least
        buf.ForgetWriteFailure();
        filled = buf.WriteData(from, &blank, 1) != FALSE || TellWriteFailure(buf, "Buffer fill");
    } else if (from < to) {
        filled = FillRange(buf, from, to, blank, run) != 0;
    }
    // The run flag is asked once more, so a stop during the fill is not reported as done.
    return filled && Running(run) ? UfsImportResult::kDone : UfsImportResult::kFailed;
}

int32_t ExportUfsPartitionFile(CMemoryMapFile& buf, const UfsHeader& block, size_t row, const std::string& path,
                               const RunFlag* run) {
    const std::optional<UfsPartitionSpan> span = UfsPartitionInBuffer(block, row, buf.BufferSize());
    if (!span) return FALSE;
    return SaveBinaryFile(buf, path, span->offset, span->last(), run);
}

std::string UfsExportPath(const std::string& folder, const UfsPartitionFileNames& names, size_t row) {
    const std::string name = names.Name(row);
    if (IsPlainFileName(name)) return folder + "/" + name;
    // The row number keeps the fallback names of a series apart: row 3 gives PART3.bin.
    return folder + "/PART" + std::to_string(row) + ".bin";
}

UfsSeriesResult ExportUfsPartitionSeries(CMemoryMapFile& buf, const UfsHeader& block,
                                         const UfsPartitionFileNames& names, size_t first, size_t count,
                                         const std::string& folder, const RunFlag* run,
                                         const std::function<void(size_t row, bool starting)>& onRow) {
    UfsSeriesResult result;
    const size_t rows = UfsPartitionRows(block);
    // The count is cut to the rows that are left before it is added, so a very large count cannot
    // wrap the sum. A first row past the table gives an empty loop.
    const size_t end = first >= rows ? first : first + std::min(count, rows - first);
    constexpr size_t kNone = SIZE_MAX;
    size_t previous = kNone;  // the row written last in this series
    int64_t base = 0;         // Start of the first row of the file being written
    for (size_t j = first; j < end; ++j) {
        const std::optional<UfsPartitionSpan> span = UfsPartitionInBuffer(block, j, buf.BufferSize());
        if (!span) {
            // A skipped row leaves the previous row as it is, so the next row can still join that
            // file.
            ++result.skipped;
            continue;
        }
        const UfsPartitionEntry& e = block.Entries[j];
        const std::string path = UfsExportPath(folder, names, j);
        if (onRow) onRow(j, true);
        const bool joins = previous != kNone && block.Entries[previous].LUN == e.LUN &&
                           IsPlainFileName(names.Name(j)) && SameName(names, j, previous) && e.Start >= base;
        int32_t saved;
        if (joins) {
            // Measured from the first row of the file, not from the row before. With a base of
            // 1,000, a row starting at 1,064 goes to byte 32,768.
            const auto fileOffset = static_cast<uint64_t>((e.Start - base) * kSector);
            saved = SaveIntoFile(buf, path, fileOffset, span->offset, span->last(), run);
        } else {
            base = e.Start;
            saved = SaveBinaryFile(buf, path, span->offset, span->last(), run);
        }
        if (onRow) onRow(j, false);
        if (saved && Running(run)) {
            ++result.saved;
            previous = j;
        } else {
            // The loop goes on with the next row; the flag stays set for the whole series.
            result.failed = true;
            previous = kNone;  // no file of this row to write into
        }
    }
    return result;
}

}  // namespace tvbuf
