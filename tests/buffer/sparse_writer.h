// A small writer of Android sparse images for the tests, in both header
// forms: 28-byte file headers with 12-byte chunk headers (as img2simg writes
// them) and 32-byte file headers with 16-byte chunk headers (no outside tool
// writes those). It also reads a 28/12 image back, to write it again in the
// other form, with other chunks, or to expand it the plain way.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tvtest {

struct SparseChunkSpec {
    uint16_t type = 0;
    uint32_t blocks = 0;
    std::string data;  // raw: blocks × block size bytes; fill and CRC: 4 bytes; else what follows the header
};

struct SparseImageSpec {
    bool longForm = false;  // 32/16 headers
    uint32_t blockSize = 4096;
    uint32_t magic = 0xED26FF3A;
    uint16_t majorVersion = 1;
    // Defaults: the sum of the chunks' blocks, the number of chunks, the
    // form's header sizes.
    std::optional<uint32_t> totalBlocks, totalChunks;
    std::optional<uint16_t> fileHeaderSize, chunkHeaderSize;
    std::vector<SparseChunkSpec> chunks;
    // Total-size fields by chunk index; the others are the header and the data.
    std::map<size_t, uint32_t> chunkTotalSizes = {};
};

SparseChunkSpec RawChunk(uint32_t blocks, uint32_t blockSize, uint32_t seed);
SparseChunkSpec FillChunk(uint32_t blocks, uint32_t value);
SparseChunkSpec DontCareChunk(uint32_t blocks);
SparseChunkSpec CrcChunk(uint32_t crc);

// The image's bytes; the extra 4 bytes of the long form's headers are zero.
std::string BuildSparse(const SparseImageSpec& spec);
// Reads an image of either form; false when it is not one.
bool ParseSparse(const std::string& image, SparseImageSpec& spec);
// The partition the image describes: data where the chunks put it, zeros for
// don't-care chunks.
std::string ExpandPlain(const SparseImageSpec& spec);

// Fill chunks of zeros turned into don't-care chunks, as Android builds write
// their images.
void ZeroFillsToDontCare(SparseImageSpec& spec);
// The same image in blocks of a size that divides the old one (img2simg
// writes no blocks below 1024 bytes).
void SplitBlocks(SparseImageSpec& spec, uint32_t blockSize);
// CRC32 (as zlib computes it) of the bytes the chunks produce so far.
uint32_t SparseCrc(const SparseImageSpec& spec);

}  // namespace tvtest
