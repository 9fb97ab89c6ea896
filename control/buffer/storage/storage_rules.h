// Where a model's buffer storage, fill, search, swaps and binary files differ.
// Every member at its default is the plain behaviour.
#pragma once

namespace tvbuf {

struct StorageRules {
    // OpenBufferFile deletes the buffer file of the unit index it leaves
    // (none when it leaves -2) instead of every per-unit file.
    bool deleteLeftUnitFile = false;
    // CreateMapping shrinks the buffer file to a smaller size, so bytes past
    // it are gone (plain: the file keeps them for a later larger size).
    bool fileFollowsSize = false;
    // MapFromStart leaves CurrentWindow at -1 and MappedBytes at 0: its view
    // belongs to no window.
    bool fromStartOutsideWindows = false;
    // ReadData and WriteData whose run is cut at the buffer end copy what
    // fits, log the cut and return FALSE, so that no caller loses bytes
    // without knowing.
    bool reportCutRuns = false;
    // The progress ranges of the fills and the search count the windows
    // they walk: a whole-buffer fill of one window has range 1, not 0.
    bool rangesCountWindows = false;
    // The search sends its position after a byte when the distance from the
    // next address it reads to the buffer end is a whole number of windows
    // (plain: the distance from the byte read), so that a forward search
    // sends as many positions as its range counts.
    bool searchStepsFromNextAddress = false;
    // FillRange fills a range of a single byte (first equal to last).
    bool fillSingleByte = false;
    // ReadFileRange fails when nothing is left to read at the file offset
    // (an offset equal to the file size).
    bool fileRangeNeedsBytes = false;
    // LoadBinaryFile and LoadFileRange write back every piece they copy,
    // whatever the flush setting and the free memory.
    bool loadsFlushAlways = false;

    friend bool operator==(const StorageRules&, const StorageRules&) = default;
};

// The storage of the Tarvel-W and Tarvel-P buffers.
inline constexpr StorageRules kUsbStorageRules{
    .deleteLeftUnitFile = true,
    .fileFollowsSize = true,
    .fromStartOutsideWindows = true,
    .reportCutRuns = true,
    .rangesCountWindows = true,
    .searchStepsFromNextAddress = true,
    .fillSingleByte = true,
    .fileRangeNeedsBytes = true,
};

}  // namespace tvbuf
