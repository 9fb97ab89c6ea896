// eMMC SMD images and EXT4-compressed images: the open commands that show
// their own file dialog, size the buffer to the image, read it and compute
// checksum and CRC, and the merge of a main SMD image with a Cache SMD image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "control/buffer/storage/buffer_conventions.h"
#include "control/buffer/storage/memory_map_file.h"
#include "platform/wintypes.h"

namespace tvbuf {

// Header of an eMMC SMD image (types 259, 260): sixteen 64-byte partition
// entries from 16, the image identity at 1072.
struct EmmcSmdLayout {
    static constexpr size_t kHeaderBytes = 1536;
    static constexpr size_t kEntries = 16;
    static constexpr size_t kFirstEntry = 16;
    static constexpr size_t kEntryBytes = 64;
    static constexpr size_t kSizeAt = 0;       // within an entry: uint32 size in bytes
    static constexpr size_t kOffsetAt = 4;     // uint32 offset in the image
    static constexpr size_t kIdAt = 12;        // uint32 partition id
    static constexpr size_t kNameAt = 32;      // 32-byte name
    static constexpr size_t kNameBytes = 32;
    static constexpr size_t kIdentityAt = 1072;
};

// Header of a type-276 image: the tag, then 31 partition sizes.
struct EmmcSmd2Layout {
    static constexpr size_t kHeaderBytes = 2560;
    static constexpr size_t kEntries = 31;
    static constexpr const char* kTag = "EMMCSMDIMG2";
    static constexpr size_t kTagBytes = 11;
};

// Header of a Cache SMD image.
struct CacheSmdLayout {
    static constexpr size_t kHeaderBytes = 512;
    static constexpr size_t kTagBytes = 16;  // "CSCSMDIMG" and seven zero bytes
    static constexpr const char* kTag = "CSCSMDIMG";
    static constexpr size_t kDataOffsetAt = 20;
    static constexpr size_t kIdAt = 28;
    static constexpr size_t kNameAt = 80;
};

// Bytes an EXT4-compressed image takes beyond what GetSparseBufferSize32 counts.
constexpr uint64_t kExt4CompressedExtra = 516;

// What the image commands work on.
struct ImageCommandContext {
    CMemoryMapFile& buf;           // messages and dialogs go to its owner window
    int32_t device;                // the selected record of buf.Library()
    uint64_t& bufferEnd;           // the BufferEnd option
    const RunFlag* run = nullptr;  // the control's run flag
    uint8_t defaultData = 0xFF;    // the DefaultData option
    bool cancelled = false;        // set when the operator cancelled the command's file dialog
};

// Which ends a buffer re-size sets to size - 1.
enum class ResizeEnds { OptionAndRecord, OptionOnly };
// Whether a re-size compares the image with the device bytes.
enum class DeviceLimit { Refuse, None };

// Sizes the buffer to an image of `size` bytes: refused with a warning when
// the image is larger than the device (unless `limit` is None); otherwise the
// mapping is created again at `size` with BufferEnd (and the record's
// checksum range end) at size - 1. When that fails the error "Create buffer
// failed." is sent and the buffer is mapped again at its old size with the
// old ends.
BOOL ResizeImageBuffer(ImageCommandContext& ctx, uint64_t size, ResizeEnds ends,
                       DeviceLimit limit = DeviceLimit::Refuse);
// The re-size of the eMMC SMD loaders: `plain` ends and the device limit, or
// what the buffer's variant says of SMD images.
BOOL ResizeSmdBuffer(ImageCommandContext& ctx, uint64_t size, ResizeEnds plain);

// Each returns TRUE when the image was read and its sums computed; `path`
// receives the chosen (main) file. Cancel returns FALSE without a message. A
// file that goes away or shrinks while it is read ends the command with an
// error, the buffer cleared (to 0x00 for the EXT4-compressed open, else to
// DefaultData).
BOOL OpenEmmcSmdImage(ImageCommandContext& ctx, std::string& path);        // 260
BOOL OpenEmmcSmdImage2(ImageCommandContext& ctx, std::string& path);       // 276
BOOL OpenExt4CompressedImage(ImageCommandContext& ctx, std::string& path); // 289
BOOL MergeEmmcCacheSmd(ImageCommandContext& ctx, std::string& path);       // 259

}  // namespace tvbuf
