// Android sparse images: the size walks that tell in advance how many buffer
// bytes an image takes, and the expanders that write the data of its raw and
// fill chunks back to back into the buffer with the records of where each run
// lies within the partition (the extents).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "control/buffer/storage/buffer_conventions.h"
#include "control/buffer/storage/memory_map_file.h"

namespace tvbuf {

struct ExtPartHeader;  // 512-byte part header (emmc_containers.h)
struct ExtPartEntry;   // 16-byte part entry (emmc_containers.h)

constexpr uint32_t kSparseMagic = 0xED26FF3A;
constexpr uint16_t kChunkRaw = 0xCAC1;
constexpr uint16_t kChunkFill = 0xCAC2;
constexpr uint16_t kChunkDontCare = 0xCAC3;
constexpr uint16_t kChunkCrc32 = 0xCAC4;

// The file header, in either form: 28 bytes with 12-byte chunk headers, or
// 32 bytes with 16-byte chunk headers (the same fields, 4 more bytes behind).
struct SparseHeader {
    static constexpr uint32_t kSize = 28;
    static constexpr uint32_t kSize32 = 32;

    uint32_t magic = 0;
    uint16_t majorVersion = 0;
    uint16_t minorVersion = 0;
    uint16_t fileHeaderSize = 0;
    uint16_t chunkHeaderSize = 0;
    uint32_t blockSize = 0;
    uint32_t totalBlocks = 0;
    uint32_t totalChunks = 0;
    uint32_t imageChecksum = 0;

    // From the first 28 bytes of `data`; false when fewer are given.
    bool Parse(const uint8_t* data, size_t length);
};

// The chunk header (12 or 16 bytes): type and size in blocks.
struct SparseChunkHeader {
    uint16_t type = 0;
    uint32_t blocks = 0;
};

// One run of data: start within the partition (512-byte sectors in a
// SparseExtentMap, bytes in an ExtPartHeader) and length in bytes.
struct SparseExtent {
    uint32_t start = 0;
    uint32_t length = 0;
};

// The block written right behind one expanded partition's data: the record
// count, the records, and zero padding up to the next 512-byte boundary of
// data plus map.
struct SparseExtentMap {
    std::vector<SparseExtent> records;

    // 8n + 4 + pad for n records behind `dataBytes` of data.
    static uint64_t SizeFor(uint64_t dataBytes, uint64_t records);
    std::vector<uint8_t> Bytes(uint64_t dataBytes) const;
};

// "All bits set": the size walks' answer to any failure.
constexpr uint64_t kSparseSizeError = UINT64_MAX;

// Every reader of an image takes its chunks by the same rules: a known type,
// a total-size field that is the chunk header and the data the type puts in
// the file, the data within the file, and chunks whose blocks add up to the
// file header's block count. An image that breaks one is refused whole.

// Bytes the raw and fill chunks produce (28/12 form, 32/16 form, or the form
// the header's sizes name).
uint64_t GetSparseDataSize(const std::string& path, uint64_t fileOffset);
uint64_t GetSparseDataSize32(const std::string& path, uint64_t fileOffset);
uint64_t GetSparseDataSizeAny(const std::string& path, uint64_t fileOffset);
// As above; `mapBytes` gets the size of the SparseExtentMap that
// ExpandSparseFile writes behind the data.
uint64_t GetSparseLayoutSize(const std::string& path, uint64_t fileOffset, uint32_t& mapBytes);
uint64_t GetSparseLayoutSize32(const std::string& path, uint64_t fileOffset, uint32_t& mapBytes);
uint64_t GetSparseLayoutSizeAny(const std::string& path, uint64_t fileOffset, uint32_t& mapBytes);
// A 28/12 image as one walk of its chunks finds it: the bytes its raw and
// fill chunks produce, where its last chunk ends in the file, and its
// don't-care chunks. Nothing when the size walk fails.
struct SparseSpan {
    uint64_t data = 0;
    uint64_t end = 0;
    uint64_t dontCares = 0;
};
std::optional<SparseSpan> GetSparseSpan(const std::string& path, uint64_t fileOffset);
// Whether the bytes at `fileOffset` start with the sparse image magic.
bool StartsAsSparseImage(const std::string& path, uint64_t fileOffset);
// The header sizes an expansion takes: 28/12, 32/16, or either as the
// header gives them.
enum class SparseForm { Short, Long, Either };
// Why the sparse image at `fileOffset` cannot be expanded whole within
// [fileOffset, end) by an expander of `form` (major version 1, blocks of
// 4,096 bytes): a phrase for the operator, such as "chunk 0 (raw, 4294967295
// blocks) runs past the end of the entry"; empty when it can.
std::string SparseImageFault(const std::string& path, uint64_t fileOffset, uint64_t end, SparseForm form);

// Data bytes of a 32/16 image plus 8 for every don't-care chunk.
uint64_t GetSparseBufferSize32(const std::string& path, uint64_t fileOffset);

// From one walk of a 32/16 image: what GetSparseBufferSize32 answers, and the
// bytes ExpandSparseFileLogged32 writes from its buffer offset (the data and
// the extent map behind it). Both kSparseSizeError when the walk fails.
struct SparseBufferLayout {
    uint64_t bufferBytes = kSparseSizeError;
    uint64_t writtenBytes = kSparseSizeError;
};
SparseBufferLayout GetSparseBufferLayout32(const std::string& path, uint64_t fileOffset);

// Told the buffer ranges an expansion has finished writing: the data of its
// raw and fill chunks, in the order written, back to back from the buffer
// offset (the extent map behind them is not told). Called on the expanding
// thread; the bytes of a range are in the buffer file when it is told.
class SparseWriteWatcher {
public:
    virtual ~SparseWriteWatcher() = default;
    // [offset, offset + length) holds its bytes; `zeros`: all of them 0x00.
    virtual void Written(uint64_t offset, uint64_t length, bool zeros) = 0;
};

// The expanders. `imageSize` (the image's size in the file) is not used. The
// run flag is read between chunks: cleared, the expansion stops and fails;
// null, it never stops. Every refusal is logged with a "//// " line; the
// image is checked whole (chunk headers, data within the file, block count,
// fields and buffer room) before any byte is written. The entry or header
// keeps the sums reached when an expansion fails part-way.
//
// 28/12 image with block size 4096: data, then its SparseExtentMap; adds the
// data bytes to the entry and sets its map bytes.
BOOL ExpandSparseFile(CMemoryMapFile& buf, const std::string& path, uint64_t fileOffset, uint32_t imageSize,
                      uint64_t bufferOffset, ExtPartEntry& entry, const RunFlag* run = nullptr);
// The same for the 32/16 form.
BOOL ExpandSparseFile32(CMemoryMapFile& buf, const std::string& path, uint64_t fileOffset, uint32_t imageSize,
                        uint64_t bufferOffset, ExtPartEntry& entry, const RunFlag* run = nullptr);
// 28/12 image with block size 4096: data only, the extents (in bytes) kept in
// the part header, a log line per step.
BOOL ExpandSparseToPartHeader(CMemoryMapFile& buf, const std::string& path, uint64_t fileOffset, uint32_t imageSize,
                              uint64_t bufferOffset, ExtPartHeader& header, const RunFlag* run = nullptr);
// 32/16 image with block size 4096, 1024 or 512: as ExpandSparseFile32, with
// the log lines of ExpandSparseToPartHeader and load progress by chunk;
// `watcher`, when given, is told the data ranges as they are written.
BOOL ExpandSparseFileLogged32(CMemoryMapFile& buf, const std::string& path, uint64_t fileOffset, uint32_t imageSize,
                              uint64_t bufferOffset, ExtPartEntry& entry, const RunFlag* run = nullptr,
                              SparseWriteWatcher* watcher = nullptr);
// Checks the header and expands with ExpandSparseFile or ExpandSparseFile32.
BOOL LoadSparseFile(CMemoryMapFile& buf, const std::string& path, uint64_t fileOffset, uint32_t imageSize,
                    uint64_t bufferOffset, ExtPartEntry& entry, const RunFlag* run = nullptr);

}  // namespace tvbuf
