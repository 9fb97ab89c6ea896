// The image header at the start of a device, read from a block held apart
// from the buffer: what an upload checks before it changes the buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "control/buffer/images/image_headers.h"

namespace tvbuf {

// Pack index 269: the image length is the 64-bit value at this offset.
constexpr uint64_t kImageLengthAt64 = 64;

// Image kinds of the USB models: pack indexes whose data start with an image
// header that gives the image length.
bool NeedsImageHeader(uint32_t pack);

// The image length the header block gives for the pack index: the eMMC
// containers by their layout, 269 by its 64-bit length, every other kind by
// its FAT/MBR header (behind a vendor header when one leads). Nothing when
// the block holds no such header or gives no length.
std::optional<uint64_t> ImageLengthOfHeaderBlock(std::span<const uint8_t> block, const HeaderRules& rules,
                                                 uint32_t pack);

}  // namespace tvbuf
