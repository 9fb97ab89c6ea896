/*
 * Builds, reads back and rewrites Android sparse images held in memory. SparseImageSpec is the
 * common form: the chunk makers fill it, BuildSparse turns it into bytes and ParseSparse turns
 * bytes back into it. ExpandPlain and SparseCrc derive the partition's bytes from it, while
 * ZeroFillsToDontCare and SplitBlocks change it in place without changing those bytes. Multi-byte
 * fields are little-endian whatever the host.
 */
#include "tests/buffer/sparse_writer.h"

#include <zlib.h>

#include <random>

namespace tvtest {
namespace {

void Put16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v));
    out.push_back(static_cast<char>(v >> 8));
}

void Put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

uint16_t Get16(const std::string& s, size_t at) {
    // The casts to uint8_t come first because char may be signed: a byte of 0xFF would otherwise
    // widen to -1 and set every higher bit.
    return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}

uint32_t Get32(const std::string& s, size_t at) {
    return static_cast<uint32_t>(Get16(s, at)) | static_cast<uint32_t>(Get16(s, at + 2)) << 16;
}

std::string Value(uint32_t v) {
    std::string out;
    Put32(out, v);
    return out;
}

}  // namespace

SparseChunkSpec RawChunk(uint32_t blocks, uint32_t blockSize, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string data(static_cast<size_t>(blocks) * blockSize, '\0');
    for (auto& c : data) c = static_cast<char>(gen());
    return {0xCAC1, blocks, data};
}

SparseChunkSpec FillChunk(uint32_t blocks, uint32_t value) { return {0xCAC2, blocks, Value(value)}; }
SparseChunkSpec DontCareChunk(uint32_t blocks) { return {0xCAC3, blocks, {}}; }
SparseChunkSpec CrcChunk(uint32_t crc) { return {0xCAC4, 0, Value(crc)}; }

std::string BuildSparse(const SparseImageSpec& spec) {
    // The overrides change just the field's value, so a test can make a header lie about itself.
    // The bytes written stay 28 or 32 for the file header and 12 or 16 per chunk header.
    const uint16_t fhs = spec.fileHeaderSize.value_or(spec.longForm ? 32 : 28);
    const uint16_t chs = spec.chunkHeaderSize.value_or(spec.longForm ? 16 : 12);
    const size_t extra = spec.longForm ? 4 : 0;
    uint32_t blocks = 0;
    for (const auto& c : spec.chunks) blocks += c.blocks;
    std::string out;
    Put32(out, spec.magic);
    Put16(out, spec.majorVersion);
    Put16(out, 0);
    Put16(out, fhs);
    Put16(out, chs);
    Put32(out, spec.blockSize);
    Put32(out, spec.totalBlocks.value_or(blocks));
    Put32(out, spec.totalChunks.value_or(static_cast<uint32_t>(spec.chunks.size())));
    Put32(out, 0);
    out.append(extra, '\0');
    for (size_t i = 0; i < spec.chunks.size(); ++i) {
        const SparseChunkSpec& c = spec.chunks[i];
        const auto total = spec.chunkTotalSizes.find(i);
        Put16(out, c.type);
        Put16(out, 0);
        Put32(out, c.blocks);
        // Without an override the field counts header and data: a fill chunk gives 12 + 4 = 16, or
        // 20 in the long form.
        Put32(out, total != spec.chunkTotalSizes.end() ? total->second
                                                       : static_cast<uint32_t>(12 + extra + c.data.size()));
        out.append(extra, '\0');
        out += c.data;
    }
    return out;
}

bool ParseSparse(const std::string& image, SparseImageSpec& spec) {
    if (image.size() < 28 || Get32(image, 0) != 0xED26FF3A) return false;
    // The spec is reset once the magic number fits, so a later failure leaves it partly filled.
    spec = SparseImageSpec{};
    const uint16_t fhs = Get16(image, 8), chs = Get16(image, 10);
    if (!((fhs == 28 && chs == 12) || (fhs == 32 && chs == 16))) return false;
    spec.longForm = fhs == 32;
    spec.blockSize = Get32(image, 12);
    const uint32_t chunks = Get32(image, 20);
    size_t pos = fhs;
    for (uint32_t i = 0; i < chunks; ++i) {
        if (pos + chs > image.size()) return false;
        SparseChunkSpec c;
        c.type = Get16(image, pos);
        c.blocks = Get32(image, pos + 4);
        const uint32_t total = Get32(image, pos + 8);
        // The lower bound keeps total - chs from wrapping round, and makes each pass move at least
        // one header forward.
        if (total < chs || pos + total > image.size()) return false;
        c.data = image.substr(pos + chs, total - chs);
        spec.chunks.push_back(std::move(c));
        pos += total;
    }
    return true;
}

std::string ExpandPlain(const SparseImageSpec& spec) {
    std::string out;
    for (const auto& c : spec.chunks) {
        const size_t bytes = static_cast<size_t>(c.blocks) * spec.blockSize;
        if (c.type == 0xCAC1) out += c.data;
        if (c.type == 0xCAC2)
            for (size_t i = 0; i < bytes; i += 4) out += c.data.substr(0, 4);
        if (c.type == 0xCAC3) out.append(bytes, '\0');
    }
    return out;
}

void ZeroFillsToDontCare(SparseImageSpec& spec) {
    for (auto& c : spec.chunks)
        if (c.type == 0xCAC2 && Get32(c.data, 0) == 0) c = DontCareChunk(c.blocks);
}

void SplitBlocks(SparseImageSpec& spec, uint32_t blockSize) {
    // Must divide evenly. From 4096 to 1024 the factor is 4, so a chunk of 3 blocks becomes 12
    // over the same data.
    const uint32_t factor = spec.blockSize / blockSize;
    for (auto& c : spec.chunks) c.blocks *= factor;
    spec.blockSize = blockSize;
    if (spec.totalBlocks) *spec.totalBlocks *= factor;
}

uint32_t SparseCrc(const SparseImageSpec& spec) {
    // A CRC chunk adds no bytes here, so it may already be in the list.
    const std::string bytes = ExpandPlain(spec);
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

}  // namespace tvtest
