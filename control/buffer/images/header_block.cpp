/*
 * Works out an image's total length from its leading bytes alone, with the pack code choosing how
 * they are read: a container layout first, then a plain 64-bit length field, else a FatHeader.
 */
#include "control/buffer/images/header_block.h"

#include <cstring>

#include "control/buffer/images/emmc_containers.h"
#include "control/buffer/formats/vendor_header.h"

namespace tvbuf {

namespace {

constexpr uint32_t kPackLengthAt64 = 269;

}  // namespace

// The runs have gaps: 46 and 255 answer false.
bool NeedsImageHeader(uint32_t pack) {
    switch (pack) {
        case 43: case 44: case 45: case 47: case 48: case 49:
        case 250: case 251: case 252: case 253: case 254:
        case 256: case 257: case 258: case 261: case 265: case 269: case 270:
            return true;
        default:
            return false;
    }
}

std::optional<uint64_t> ImageLengthOfHeaderBlock(std::span<const uint8_t> block, const HeaderRules& rules,
                                                 uint32_t pack) {
    std::optional<uint64_t> length;
    if (const ContainerLayout* layout = LayoutForAlgorithm(pack)) {
        length = ContainerImageBytes(block, *layout);
    } else if (pack == kPackLengthAt64) {
        if (block.size() < kImageLengthAt64 + 8) return std::nullopt;
        uint64_t v = 0;
        // Byte 7 goes in first, so the lowest address ends up lowest: 00 02 followed by six zeros
        // gives 512.
        for (int i = 7; i >= 0; --i) v = v << 8 | block[kImageLengthAt64 + static_cast<size_t>(i)];
        length = v;
    } else {
        // A block of exactly kVendorHeaderSize bytes counts as having no vendor header, since
        // nothing would follow it.
        const size_t at = block.size() > kVendorHeaderSize && HasVendorMagic(block.data(), block.size())
                              ? kVendorHeaderSize
                              : 0;
        if (block.size() < at + kFatHeaderSize) return std::nullopt;
        FatHeader header;
        std::memcpy(&header, block.data() + at, sizeof header);
        if (!FatTagMatches(header, rules, pack)) return std::nullopt;
        length = FatImageSize(header, rules, pack);
    }
    // Zero becomes nullopt, so a returned length is at least 1.
    if (!length || *length == 0) return std::nullopt;
    return length;
}

}  // namespace tvbuf
