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

// FAT family by pack index: 43 to 45 "FATHEAD", 47 "FATHEAD32K", the SLC
// images 48 and 49 with their data 0x4000 further on, and the RFS images.
constexpr tvbuf::FatPackRow kFatPacks[] = {
    {43, tvbuf::ImageTagId::FatHead, false, 0},
    {44, tvbuf::ImageTagId::FatHead, false, 0},
    {45, tvbuf::ImageTagId::FatHead, false, 0},
    {47, tvbuf::ImageTagId::FatHead32K, false, 0},
    {48, tvbuf::ImageTagId::SlcFat, false, 0x4000},
    {49, tvbuf::ImageTagId::SlcFat32K, false, 0x4000},
    {tvbuf::kAlgRfsFat, tvbuf::ImageTagId::RfsFat, true, 0},
    {tvbuf::kAlgRfsFatVer2, tvbuf::ImageTagId::RfsFatVer2, true, 0},
};

tvbuf::HeaderRules HeaderRow() {
    return {
        .fatPacks = kFatPacks,
        .fatRecordPack = 53,
        .refuseMangoOverCount = true,
        .vendorHeaderKeepsTail = true,
    };
}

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
