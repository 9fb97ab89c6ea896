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

tvbuf::FormatRules FormatRow() { return {}; }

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
