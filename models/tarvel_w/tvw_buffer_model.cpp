#include "models/tarvel_w/tvw_buffer_model.h"

namespace {

// ---- Storage, fill, search, swaps and binary files ------------------------

tvbuf::StorageRules StorageRow() {
    return {
        .deleteLeftUnitFile = true,
        .fileFollowsSize = true,
        .fromStartOutsideWindows = true,
        .reportCutRuns = true,
        .rangesCountWindows = true,
        .searchStepsFromNextAddress = true,
        .fillSingleByte = true,
        .fileRangeNeedsBytes = true,
    };
}

// ---- Image headers and containers ------------------------------------------

tvbuf::HeaderRules HeaderRow() { return {}; }

// ---- Text and fuse-map files -----------------------------------------------

// The JEDEC header names this model and its checksum covers the whole
// buffer; BlueCore lines end with a carriage return alone.
tvbuf::FormatRules FormatRow() {
    return {
        .jedecGenerator = "Tarvel-W",
        .jedecSumsWholeBuffer = true,
        .blueCoreLineEnd = "\r",
    };
}

// ---- Checksum, CRC and CRC tables ------------------------------------------

tvbuf::SumRules SumRow() { return {}; }

}  // namespace

const tvbuf::BufferModel& TarvelWBufferModel() {
    static const tvbuf::BufferModel row{
        .storage = StorageRow(),
        .headers = HeaderRow(),
        .formats = FormatRow(),
        .sums = SumRow(),
        .package = {},
    };
    return row;
}
