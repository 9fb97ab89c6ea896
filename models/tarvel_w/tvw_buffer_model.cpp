#include "models/tarvel_w/tvw_buffer_model.h"

namespace {

// ---- Storage, fill, search, swaps and binary files ------------------------

tvbuf::StorageRules StorageRow() { return {}; }

// ---- Image headers and containers ------------------------------------------

tvbuf::HeaderRules HeaderRow() { return {}; }

// ---- Text and fuse-map files -----------------------------------------------

tvbuf::FormatRules FormatRow() { return {}; }

// ---- Checksum, CRC and CRC tables ------------------------------------------

// Pack indices of the FAT-family, mass and mango images skip their headers;
// the headerless eMMC images count what they skip as erased bytes.
using tvbuf::SumCheck;
using tvbuf::SumErased;
constexpr tvbuf::SumRow kSumRows[] = {
    {40, 41, 1536, SumCheck::None, SumErased::None, false},
    {43, 44, 2048, SumCheck::FatHeader, SumErased::None, false},
    {45, 45, 10240, SumCheck::FatHeader, SumErased::None, false},
    {56, 56, 10240, SumCheck::None, SumErased::None, false},
    {47, 47, 0x8800, SumCheck::FatHeader, SumErased::None, false},
    {250, 250, 0x8800, SumCheck::FatHeader, SumErased::None, false},
    {252, 252, 0x8800, SumCheck::FatHeader, SumErased::None, false},
    {48, 48, 0x6800, SumCheck::FatHeader, SumErased::None, false},
    {49, 49, 51200, SumCheck::FatHeader, SumErased::None, false},
    {255, 255, 0, SumCheck::MangoHeader, SumErased::None, false},
    {259, 260, 1536, SumCheck::None, SumErased::Skip, true},
    {261, 261, 8192, SumCheck::None, SumErased::Skip, true},
    {263, 264, 8192, SumCheck::None, SumErased::Skip, true},
    {262, 262, 2560, SumCheck::None, SumErased::Skip, true},
    {276, 276, 2560, SumCheck::None, SumErased::Skip, true},
    {265, 265, 3072, SumCheck::None, SumErased::Skip, true},
    {271, 271, 3072, SumCheck::None, SumErased::Skip, true},
    {266, 269, 512, SumCheck::None, SumErased::Skip, true},
    {272, 274, 512, SumCheck::None, SumErased::Skip, true},
    {277, 277, 512, SumCheck::None, SumErased::Skip, true},
    {279, 280, 512, SumCheck::None, SumErased::Skip, true},
    // Every other headerless image: the CRC still counts the bytes before
    // the range start, the checksum does not.
    {259, UINT16_MAX, 0, SumCheck::None, SumErased::None, true},
};

tvbuf::SumRules SumRow() { return {.rows = kSumRows}; }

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
