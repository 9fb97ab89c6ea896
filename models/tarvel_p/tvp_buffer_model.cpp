#include "models/tarvel_p/tvp_buffer_model.h"

namespace {

// ---- Image headers ----------------------------------------------------------

// The FAT family by pack index: 43 to 45 "FATHEAD", 47 "FATHEAD32K", the SLC
// images 48 and 49 with their data 0x4000 further on; no RFS images.
constexpr tvbuf::FatPackRow kFatPacks[] = {
    {43, tvbuf::ImageTagId::FatHead, false, 0},
    {44, tvbuf::ImageTagId::FatHead, false, 0},
    {45, tvbuf::ImageTagId::FatHead, false, 0},
    {47, tvbuf::ImageTagId::FatHead32K, false, 0},
    {48, tvbuf::ImageTagId::SlcFat, false, 0x4000},
    {49, tvbuf::ImageTagId::SlcFat32K, false, 0x4000},
};

// Only the vendor header and the FAT images: the FAT header is read as its
// first 64 bytes, pack 53 carries its "FATHEAD" record at 512; no SMD, Mass,
// mango or container images. A new vendor header keeps the buffer's size:
// the data's last 1024 bytes give way, and what was not blank there is logged.
tvbuf::HeaderRules HeaderRow() {
    return {
        .fatPacks = kFatPacks,
        .fatRecordPack = 53,
        .vendorHeaderLogsCut = true,
        .massHeader = false,
        .smdHeader = false,
        .fatHeaderBytes = 64,
        .containerRanges = false,
    };
}

// ---- Text and fuse-map files -------------------------------------------------

// The JEDEC header names this model and its checksum covers the whole
// buffer; BlueCore lines end with a carriage return alone. No hex-text test:
// any file loads as bytes, and the hex loader skips every line that is no
// record.
tvbuf::FormatRules FormatRow() {
    return {
        .jedecGenerator = "Tarvel-P",
        .jedecSumsWholeBuffer = true,
        .hexTextProbe = false,
        .asciiHexSeparated = true,
        .blueCoreLineEnd = "\r",
    };
}

// ---- Checksum and CRC ---------------------------------------------------------

// Pack indexes whose images lead with bytes that are no data; the FAT images
// need their header first. A vendor header counts as erased bytes, and only
// it: the skipped image areas are not fed to the CRC.
using tvbuf::SumCheck;
using tvbuf::SumErased;
constexpr tvbuf::SumRow kSumRows[] = {
    {40, 41, 1536, SumCheck::None, SumErased::None, false},
    {43, 44, 2048, SumCheck::FatHeader, SumErased::None, false},
    {45, 45, 10240, SumCheck::FatHeader, SumErased::None, false},
    {47, 47, 0x8800, SumCheck::FatHeader, SumErased::None, false},
    {48, 48, 0x6800, SumCheck::FatHeader, SumErased::None, false},
    {49, 49, 51200, SumCheck::FatHeader, SumErased::None, false},
    {56, 56, 10240, SumCheck::None, SumErased::None, false},
};

tvbuf::SumRules SumRow() { return {.rows = kSumRows, .crcErasedHeaderOnly = true}; }

// ---- File open and save ---------------------------------------------------------

// Only the file rows differ from the plain package variant.
tvbuf::PackageVariant PackageRow() { return {.openRow = &TarvelPOpenRow(), .saveRow = &TarvelPSaveRow()}; }

}  // namespace

// Storage, windows, fill, search and swaps are those of the Tarvel-W buffer
// (the USB storage rules).
// The control keeps no log file: the buffer's lines go to the host.
const tvbuf::BufferModel& TarvelPBufferModel() {
    static const tvbuf::BufferModel row{
        .storage = tvbuf::kUsbStorageRules,
        .headers = HeaderRow(),
        .formats = FormatRow(),
        .sums = SumRow(),
        .package = PackageRow(),
        .writesLog = false,
        .logsToOwner = true,
    };
    return row;
}
