// Small eMMC image containers for tests, built byte by byte from the layouts
// (not from the engine's own tables): the container file a producer writes and
// the buffer image its loader assembles from it, with the image's size.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tvtest {

// ---- Sparse images (28-byte file header, 12-byte chunk headers) -----------

struct SparseChunk {
    enum Type : uint16_t { Raw = 0xCAC1, Fill = 0xCAC2, DontCare = 0xCAC3, Crc32 = 0xCAC4 };
    Type type;
    uint32_t blocks;
    uint32_t value = 0;  // fill value; raw chunks: seed of their byte pattern
};

constexpr uint32_t kSparseBlock = 4096;

// The sparse image of the chunks with block size 4096.
std::string SparseImage(const std::vector<SparseChunk>& chunks);

// What the loaders make of a sparse image: the data of its raw and fill
// chunks, the extents in bytes as a 512-byte part header keeps them (a
// trailing don't-care chunk leaves a last record {0, 0}), and the
// SparseExtentMap (sectors, trailing empty extent dropped, padded) written
// behind the data in the _Var kinds.
struct SparseExpansion {
    std::string data;
    std::vector<std::array<uint32_t, 2>> headerExtents;
    std::string map;
};
// Expands a 28/12 image of block size 4096 with raw, fill and don't-care
// chunks; anything else fails the test that calls it.
SparseExpansion ExpandSparse(const std::string& sparse);

// ---- Containers -------------------------------------------------------------

// One partition entry and its data in the container file.
struct FixturePart {
    std::string type;      // "CEXT4", "RFS", "NONE", "BOOT" or any 8-byte text
    std::string data;      // EXT4: the sparse image; else the raw bytes
    uint8_t typeByte = 0;  // 64-byte entries: 0 picks 0x83 for "CEXT4", else 0x0C
};

FixturePart Ext4Part(const std::vector<SparseChunk>& chunks);
FixturePart RawPart(const std::string& type, uint32_t bytes, uint8_t seed);

struct ContainerSpec {
    uint16_t algorithm = 0;  // 251, 253, 254, 256, 257, 258, 261, 265 or 270
    std::vector<FixturePart> parts;
    uint32_t bootBytes = 0;                  // 253, 257: the boot area
    std::array<uint32_t, 3> areaBytes{};     // 270: the three fixed areas
};

struct ContainerFixture {
    uint16_t algorithm = 0;
    std::string container;  // the container file
    std::string image;      // the buffer image, exactly ImageSize bytes
    uint64_t imageSize = 0;
    std::string containerPath, imagePath;  // set by WriteFixture
};

// Builds the container file and the buffer image the kind's loader makes of
// it (header, part headers, fixed areas, partitions in entry order). The
// entries past the last part are zero.
ContainerFixture BuildContainer(const ContainerSpec& spec);

// Writes the two files as <dir>/<stem>.container and <dir>/<stem>.image.
void WriteFixture(ContainerFixture& fixture, const std::string& dir, const std::string& stem);

// A head-and-tail area: an MBR with its signature and a GPT header
// ("EFI PART") 512 bytes in, then a byte pattern.
std::string HeadTailArea(uint64_t bytes);

// One fixture per kind: EXT4 partitions with raw, fill and don't-care chunks
// (and an empty one), and the raw partition types the kind takes; written to
// `dir`.
ContainerFixture GptExtFatFixture(const std::string& dir);
ContainerFixture GptExtFatVarFixture(const std::string& dir);
ContainerFixture EmmcBootGptFixture(const std::string& dir);
ContainerFixture EmmcBootGptVarFixture(const std::string& dir);
ContainerFixture EmmcNvidiaFixture(const std::string& dir);
ContainerFixture EmmcNvidiaVarFixture(const std::string& dir);
ContainerFixture Q8x60M2KFixture(const std::string& dir);
ContainerFixture Q8x60M2KVarFixture(const std::string& dir);
ContainerFixture EmmcBootSGptFixture(const std::string& dir);

}  // namespace tvtest
