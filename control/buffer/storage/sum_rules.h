// Where a model's checksum, CRC and CRC tables differ, by pack index.
// Every member at its default is the plain behaviour.
#pragma once

#include <cstdint>
#include <span>

namespace tvbuf {

// What a pack index needs of the image before it is summed.
enum class SumCheck : uint8_t {
    None,
    FatHeader,       // CheckFatHeader must pass
    MangoHeader,     // a mango header; the range ends with its partitions, inside the buffer
    PartitionImage,  // a disk image: its partition size fields count as 0xFFFFFFFF
};

// What the checksum counts as erased bytes (255 each) for a row, besides the
// skipped image headers.
enum class SumErased : uint8_t {
    None,
    Skip,   // the bytes the row moves the start by
    Start,  // every byte before the adjusted start
};

// The sum rules of the pack indices firstPack to lastPack.
struct SumRow {
    uint32_t firstPack = 0;
    uint32_t lastPack = 0;
    uint32_t skip = 0;  // bytes the start moves by
    SumCheck check = SumCheck::None;
    SumErased erased = SumErased::None;
    // The CRC feeds the bytes before the adjusted start as 0xFF even without
    // an image header.
    bool crcErased = false;
};

// Pack indices that have no row sum the range as it is; the skipped image
// headers still count.
inline constexpr SumRow kPlainSumRows[] = {
    {200, 200, 0, SumCheck::PartitionImage, SumErased::None, false},
    {201, 201, 10240, SumCheck::FatHeader, SumErased::None, false},
    {203, 203, 0x8800, SumCheck::FatHeader, SumErased::None, false},
    {250, 250, 0x8800, SumCheck::FatHeader, SumErased::None, false},
    {252, 252, 0x8800, SumCheck::FatHeader, SumErased::None, false},
    {255, 255, 0, SumCheck::MangoHeader, SumErased::None, false},
    // Headerless images count every byte before the range start as erased.
    {259, UINT32_MAX, 0, SumCheck::None, SumErased::Start, true},
};

struct SumRules {
    // Searched in order; the first row that holds the pack index applies.
    std::span<const SumRow> rows{kPlainSumRows};
    // The CRC counts only the skipped image header as erased bytes (plain:
    // every byte before the moved range start).
    bool crcErasedHeaderOnly = false;
    // Devices of this algorithm code hold NAND boot images: their checksum
    // and CRC take the boot map first (0: none).
    uint32_t bootMapAlgorithm = 0;

    const SumRow* Find(uint32_t pack) const {
        for (const SumRow& row : rows)
            if (pack >= row.firstPack && pack <= row.lastPack) return &row;
        return nullptr;
    }
};

}  // namespace tvbuf
