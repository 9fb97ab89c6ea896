// Archive sets for the TAR merges with EXT4 expansion (types 263/264 and
// 266/267), and the image a merge must build from them, worked out here from
// the archive files alone. Standard library only, so that any suite can use
// it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tvtest::tarmerge {

inline constexpr uint32_t kSparseMagic = 0xED26FF3A;
inline constexpr uint32_t kBlockSize = 4096;

inline void PutLe(std::string& s, size_t at, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
inline uint64_t GetLe(const std::string& s, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = bytes; i-- > 0;) v = v << 8 | static_cast<uint8_t>(s[at + i]);
    return v;
}
inline uint64_t RoundUp512(uint64_t v) { return (v + 511) / 512 * 512; }

// ---- Sparse images (28-byte file headers, 12-byte chunk headers) -------------------

struct Chunk {
    uint16_t type = 0;
    uint32_t blocks = 0;
    std::string data;  // raw: the blocks' bytes; fill: the 4-byte value
};

inline std::string Pattern(size_t bytes, uint32_t seed) {
    std::string out(bytes, '\0');
    uint32_t x = seed * 2654435761u + 7;
    for (auto& c : out) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return out;
}
inline Chunk RawBlocks(uint32_t blocks, uint32_t seed) {
    return {0xCAC1, blocks, Pattern(size_t{blocks} * kBlockSize, seed)};
}
inline Chunk FillBlocks(uint32_t blocks, uint32_t value) {
    std::string v(4, '\0');
    PutLe(v, 0, value, 4);
    return {0xCAC2, blocks, v};
}
inline Chunk Gap(uint32_t blocks) { return {0xCAC3, blocks, {}}; }

inline std::string SparseImage(const std::vector<Chunk>& chunks, uint32_t blockSize = kBlockSize) {
    std::string out(28, '\0');
    uint64_t blocks = 0;
    for (const Chunk& c : chunks) blocks += c.blocks;
    PutLe(out, 0, kSparseMagic, 4);
    PutLe(out, 4, 1, 2);
    PutLe(out, 8, 28, 2);
    PutLe(out, 10, 12, 2);
    PutLe(out, 12, blockSize, 4);
    PutLe(out, 16, blocks, 4);
    PutLe(out, 20, chunks.size(), 4);
    for (const Chunk& c : chunks) {
        std::string h(12, '\0');
        PutLe(h, 0, c.type, 2);
        PutLe(h, 4, c.blocks, 4);
        PutLe(h, 8, 12 + c.data.size(), 4);
        out += h + c.data;
    }
    return out;
}

// ---- Archives ------------------------------------------------------------------------

// The line an MD5 sum tool writes for `name`: 32 digits, two blanks, the
// name, a line feed (length of the name + 35).
inline std::string Md5Line(const std::string& name) {
    const std::string digits = "0123456789abcdef";
    std::string sum;
    uint32_t x = static_cast<uint32_t>(name.size()) + 11;
    for (char c : name) x = x * 31 + static_cast<uint8_t>(c);
    for (int i = 0; i < 32; ++i) {
        x = x * 1103515245u + 12345u;
        sum += digits[(x >> 16) & 15];
    }
    return sum + "  " + name + "\n";
}

struct Member {
    std::string name;
    std::string data;
};
inline Member RawMember(const std::string& name, size_t bytes, uint32_t seed) { return {name, Pattern(bytes, seed)}; }
// A sparse image with its MD5 sum line behind it, as the packages carry them.
inline Member SparseMember(const std::string& name, const std::vector<Chunk>& chunks) {
    return {name, SparseImage(chunks) + Md5Line(name)};
}

inline void Octal(std::string& h, size_t at, size_t digits, uint64_t v) {
    for (size_t i = digits; i-- > 0; v >>= 3) h[at + i] = static_cast<char>('0' + (v & 7));
    h[at + digits] = '\0';
}
inline void HeaderChecksum(std::string& h) {
    h.replace(148, 8, 8, ' ');
    uint32_t sum = 0;
    for (char c : h) sum += static_cast<uint8_t>(c);
    Octal(h, 148, 6, sum);
    h[155] = ' ';
}
inline std::string UstarHeader(const std::string& name, uint64_t size, char type = '0') {
    std::string h(512, '\0');
    h.replace(0, name.size(), name);
    Octal(h, 100, 7, 0644);
    Octal(h, 108, 7, 1000);
    Octal(h, 116, 7, 1000);
    Octal(h, 124, 11, size);
    Octal(h, 136, 11, 0'14'000'000'000);
    h[156] = type;
    h.replace(257, 8, std::string("ustar\0" "00", 8));
    h.replace(265, 4, "user");
    HeaderChecksum(h);
    return h;
}
inline std::string TarBytes(const std::vector<Member>& members) {
    std::string out;
    for (const Member& m : members) {
        out += UstarHeader(m.name, m.data.size()) + m.data;
        out.resize(RoundUp512(out.size()), '\0');
    }
    return out + std::string(1024, '\0');
}

inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void WriteAll(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// ---- The expected image -----------------------------------------------------------------

// What an expansion gives: the raw and fill chunks' bytes back to back, and
// where each run lies (in bytes, as part headers keep them; in sectors, as
// extent maps do).
struct Expansion {
    std::string data;
    std::vector<std::pair<uint64_t, uint64_t>> byteExtents, sectorExtents;
};

inline std::optional<Expansion> Expand(const std::string& image) {
    if (image.size() < 28 || GetLe(image, 0, 4) != kSparseMagic) return std::nullopt;
    const uint64_t blockSize = GetLe(image, 12, 4), chunks = GetLe(image, 20, 4);
    Expansion x;
    uint64_t pos = 28, byteStart = 0, sectorStart = 0, length = 0;
    bool lastGap = false;
    for (uint64_t i = 0; i < chunks; ++i) {
        if (pos + 12 > image.size()) return std::nullopt;
        const uint64_t type = GetLe(image, pos, 2), bytes = GetLe(image, pos + 4, 4) * blockSize;
        pos += 12;
        lastGap = type == 0xCAC3;
        if (type == 0xCAC1) {
            x.data += image.substr(pos, bytes);
            pos += bytes;
        } else if (type == 0xCAC2) {
            for (uint64_t k = 0; k < bytes / 4; ++k) x.data += image.substr(pos, 4);
            pos += 4;
        } else if (lastGap) {
            x.byteExtents.emplace_back(byteStart, length);
            x.sectorExtents.emplace_back(sectorStart, length);
            byteStart += length + bytes;
            sectorStart += (length + bytes) / 512;
            length = 0;
            continue;
        } else {
            return std::nullopt;
        }
        length += bytes;
    }
    // A trailing gap leaves {0, 0} in a part header and nothing in a map.
    x.byteExtents.emplace_back(lastGap ? 0 : byteStart, length);
    if (!lastGap) x.sectorExtents.emplace_back(sectorStart, length);
    if (x.data.empty()) return std::nullopt;
    return x;
}

// The archive's members: header block and data, up to the end block.
inline std::vector<std::pair<std::string, std::string>> ReadMembers(const std::string& archive) {
    std::vector<std::pair<std::string, std::string>> out;
    for (size_t at = 0; at + 512 <= archive.size();) {
        const std::string header = archive.substr(at, 512);
        if (header == std::string(512, '\0')) break;
        const uint64_t size = std::stoull(header.substr(124, 12), nullptr, 8);
        out.emplace_back(header, archive.substr(at + 512, size));
        at += 512 + RoundUp512(size);
    }
    return out;
}

inline uint16_t ByteSum(const std::string& bytes) {
    uint32_t sum = 0;
    for (char c : bytes) sum += static_cast<uint8_t>(c);
    return static_cast<uint16_t>(sum);
}
inline uint16_t Crc32Low(const std::string& bytes) {
    uint32_t reg = 0;
    for (char c : bytes) {
        reg ^= static_cast<uint8_t>(c);
        for (int k = 0; k < 8; ++k) reg = (reg >> 1) ^ (0xEDB88320u & (0u - (reg & 1)));
    }
    return static_cast<uint16_t>(~reg);
}
inline std::string SumText(uint16_t v) {
    char t[8];
    std::snprintf(t, sizeof t, "%04X", static_cast<unsigned>(v));
    return t;
}

// The image a merge builds from `paths` (the dialog rows; the first empty row
// ends the list), the buffer first filled with `fill`, the identity naming
// `device` with the sums of the whole image (a checksum range from 0).
inline std::string ExpectedTarMergeImage(bool compact, const std::vector<std::string>& paths, uint8_t fill,
                                         const std::string& device) {
    const size_t streamAt = compact ? 512 : 8192, identityAt = compact ? 480 : 7680;
    std::string image(streamAt, static_cast<char>(fill));
    std::string descriptions(compact ? 256 : 8192, '\0');
    int sparse = 0;
    for (const std::string& path : paths) {
        if (path.empty()) break;
        for (auto [header, data] : ReadMembers(ReadAll(path))) {
            const std::string name = header.substr(0, header.find('\0') < 100 ? header.find('\0') : 100);
            const std::optional<Expansion> x = data.size() >= 28 ? Expand(data) : std::nullopt;
            if (!x) {
                image += header + data;
                image.resize(RoundUp512(image.size()), '\0');
                continue;
            }
            const std::string md5 = data.substr(data.size() - (name.size() + 35));
            const uint64_t d = x->data.size();
            // The new size; the checksum field keeps the old header's value.
            Octal(header, 124, 11, d + md5.size());
            image += header + x->data + md5;
            image.resize(RoundUp512(image.size()), '\0');
            std::string tag = "EXTPART";
            tag += static_cast<char>('1' + sparse);
            if (compact) {
                std::string map(4 + 8 * x->sectorExtents.size(), '\0');
                PutLe(map, 0, x->sectorExtents.size(), 4);
                for (size_t i = 0; i < x->sectorExtents.size(); ++i) {
                    PutLe(map, 4 + 8 * i, x->sectorExtents[i].first, 4);
                    PutLe(map, 8 + 8 * i, x->sectorExtents[i].second, 4);
                }
                map.resize(map.size() + 512 - (d + map.size()) % 512, '\0');
                image += map;
                image.resize(RoundUp512(image.size()), '\0');
                std::string record = tag + std::string(8, '\0');
                PutLe(record, 8, d, 4);
                PutLe(record, 12, map.size(), 4);
                descriptions.replace(16 * sparse, 16, record);
            } else {
                std::string slot(512, '\0');
                slot.replace(0, 8, tag);
                PutLe(slot, 8, d, 4);
                for (size_t i = 0; i < x->byteExtents.size(); ++i) {
                    PutLe(slot, 12 + 8 * i, x->byteExtents[i].first, 4);
                    PutLe(slot, 16 + 8 * i, x->byteExtents[i].second, 4);
                }
                slot.replace(508, 4, "PASS");
                descriptions.replace(512 * sparse, 512, slot);
            }
            ++sparse;
        }
    }
    image += std::string(512, '\0');
    image.replace(0, descriptions.size(), descriptions);
    std::string identity = device.substr(0, 20);
    identity.resize(20, '\0');
    identity += SumText(ByteSum(image)) + '\0' + SumText(Crc32Low(image)) + '\0';
    image.replace(identityAt, identity.size(), identity);
    return image;
}

// ---- A set for a whole run ----------------------------------------------------------------

struct TarMergeSet {
    std::vector<std::string> paths;  // TAR rows 1 to 3; an empty row is not used
    std::string image;               // the buffer after the merge
};

// Two archives of raw and sparse members in `folder` for a device of
// `algorithm` (263, 264, 266 or 267) named `device`, the buffer filled with
// `fill` (the DefaultData option) before the merge.
inline TarMergeSet WriteTarMergeSet(int algorithm, const std::string& folder, const std::string& device,
                                    uint8_t fill = 0xFF) {
    TarMergeSet set;
    const std::string first = folder + "/AP_images.tar", second = folder + "/CSC_images.tar";
    WriteAll(first, TarBytes({RawMember("boot.img", 1000, 1),
                              SparseMember("system.img", {RawBlocks(2, 2), Gap(3), FillBlocks(1, 0x11223344)})}));
    WriteAll(second, TarBytes({SparseMember("cache.img", {RawBlocks(1, 3)}), RawMember("modem.bin", 1024, 4)}));
    set.paths = {first, second, ""};
    set.image = ExpectedTarMergeImage(algorithm == 266 || algorithm == 267, set.paths, fill, device);
    return set;
}

}  // namespace tvtest::tarmerge
