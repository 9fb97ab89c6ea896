// File sets for the SMD merges that append the partition tables of a cache
// and a modem image to the main image's table (types 262 and 271), built by
// their layouts, and the image each merge must build from them.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/buffer/sparse_writer.h"
#include "tests/support/test_env.h"

namespace tvtest {

inline constexpr size_t kSmdTableHeader = 2560;

inline void PutLe32At(std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// The data an expansion writes for a 28/12 sparse image, and the extent map
// behind it.
struct SparseLayout {
    std::string data, map;
};
inline SparseLayout ExpectedSparseLayout(const SparseImageSpec& spec) {
    SparseLayout out;
    std::vector<std::pair<uint32_t, uint32_t>> extents{{0, 0}};  // {start sector, bytes}
    bool endsWithGap = false;
    for (const SparseChunkSpec& c : spec.chunks) {
        const uint64_t bytes = uint64_t{c.blocks} * spec.blockSize;
        endsWithGap = c.type == 0xCAC3;
        if (c.type == 0xCAC1) {
            out.data += c.data.substr(0, bytes);
        } else if (c.type == 0xCAC2) {
            for (uint64_t i = 0; i < bytes / 4; ++i) out.data += c.data.substr(0, 4);
        } else if (c.type == 0xCAC3) {
            const auto& last = extents.back();
            extents.push_back({static_cast<uint32_t>(last.first + (last.second + bytes) / 512), 0});
            continue;
        }
        extents.back().second += static_cast<uint32_t>(bytes);
    }
    if (endsWithGap) extents.pop_back();
    const size_t n = extents.size();
    const size_t pad = 512 - (out.data.size() + 8 * n + 4) % 512;
    out.map.assign(4 + 8 * n + pad, '\0');
    PutLe32At(out.map, 0, static_cast<uint32_t>(n));
    for (size_t i = 0; i < n; ++i) {
        PutLe32At(out.map, 4 + 8 * i, extents[i].first);
        PutLe32At(out.map, 8 + 8 * i, extents[i].second);
    }
    return out;
}

// One partition of a file: raw bytes, or (type 271, file type 0x83) a
// sparse image.
struct TablePart {
    std::string name;
    std::string data;
    std::optional<SparseImageSpec> sparse;  // data is then BuildSparse(*sparse)
    std::optional<uint32_t> size, start;    // entry fields other than the data's
    std::optional<uint8_t> fileType;        // 271: other than 0x83 / 0x00
};

inline TablePart RawPart(const std::string& name, size_t bytes, uint32_t seed) {
    std::string data(bytes, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : data) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return {name, data, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}
inline TablePart SparsePart(const std::string& name, const SparseImageSpec& spec) {
    return {name, BuildSparse(spec), spec, std::nullopt, std::nullopt, std::nullopt};
}

// One file: the header with its tag and table, filler up to the first
// partition, the partitions back to back, then a trailer.
struct TableFile {
    TableFile() = default;
    TableFile(std::string t, std::vector<TablePart> p, uint64_t first = kSmdTableHeader, std::string tail = {})
        : tag(std::move(t)), parts(std::move(p)), firstAt(first), trailer(std::move(tail)) {}

    std::string tag;
    std::vector<TablePart> parts;
    uint64_t firstAt = kSmdTableHeader;
    std::string trailer;
};

// Entry geometry by type.
inline size_t TableEntryBytes(int type) { return type == 262 ? 64 : 68; }
inline size_t TableNameAt(int type) { return type == 262 ? 16 : 20; }
inline size_t TableNameBytes(int type) { return type == 262 ? 48 : 12; }
inline uint64_t TableIdentityAt(int type) { return type == 262 ? 2096 : 2530; }

inline std::string SmdTableFileBytes(int type, const TableFile& f) {
    std::string out(kSmdTableHeader, '\0');
    std::memcpy(out.data(), f.tag.data(), f.tag.size());
    // Bytes no merge reads, different in every slot of every file.
    const char mark = f.tag.empty() ? 'x' : f.tag[0];
    for (size_t i = 2064; i < kSmdTableHeader; ++i) out[i] = static_cast<char>(mark + i);
    out.resize(f.firstAt, '\x5A');
    const size_t eb = TableEntryBytes(type);
    for (size_t k = 0; k < f.parts.size(); ++k) {
        const TablePart& p = f.parts[k];
        const size_t e = 16 + eb * k;
        const uint32_t start = p.start.value_or(static_cast<uint32_t>(out.size()));
        PutLe32At(out, e, p.size.value_or(static_cast<uint32_t>(p.data.size())));
        PutLe32At(out, e + 4, start);
        for (size_t i = 8; i < eb; ++i) out[e + i] = static_cast<char>(mark + 7 * k + i);
        if (type == 271) {
            out[e + 13] = static_cast<char>(p.fileType.value_or(p.sparse ? 0x83 : 0x00));
            PutLe32At(out, e + 32, static_cast<uint32_t>(p.data.size()) + 7);
        }
        std::string name = p.name.substr(0, TableNameBytes(type) - 1);
        name.resize(TableNameBytes(type), '\0');
        out.replace(e + TableNameAt(type), name.size(), name);
        out += p.data;
    }
    return out + f.trailer;
}

// The image a merge builds from `main` and the optional companions, its
// identity left zero; `fill` is the buffer's fill byte. Partitions of the
// files lie back to back from each file's firstAt.
inline std::string ExpectedSmdTableImage(int type, const TableFile& main, const TableFile* cache,
                                         const TableFile* modem, uint8_t fill) {
    const std::string mainBytes = SmdTableFileBytes(type, main);
    std::string header = mainBytes.substr(0, kSmdTableHeader);
    const std::string tag = type == 262 ? "EMMCQCOM" : "QCOMMSM7X27A";
    header.replace(0, 16, std::string(16, '\0'));
    header.replace(0, tag.size(), tag);
    const size_t eb = TableEntryBytes(type);
    const size_t slotCount = type == 262 ? 32 : 28;
    if (main.parts.size() < slotCount)
        header.replace(16 + eb * main.parts.size(), eb * (slotCount - main.parts.size()),
                       std::string(eb * (slotCount - main.parts.size()), '\0'));
    header.replace(TableIdentityAt(type), 30, std::string(30, '\0'));

    std::string body;
    std::string records(512, '\0');
    size_t n = 0, record = 0;
    const TableFile* files[] = {&main, cache, modem};
    if (type == 262) {
        body.assign(main.firstAt, static_cast<char>(fill));
        for (const TableFile* f : files) {
            if (!f) continue;
            const std::string bytes = SmdTableFileBytes(type, *f);
            uint64_t run = 0;
            for (size_t k = 0; k < f->parts.size(); ++k, ++n) {
                std::string entry = bytes.substr(16 + eb * k, eb);
                PutLe32At(entry, 4, static_cast<uint32_t>(body.size() + run));
                header.replace(16 + eb * n, eb, entry);
                run += f->parts[k].data.size();
            }
            body += bytes.substr(f->firstAt, run);
        }
    } else {
        body.assign(3072, '\0');
        for (const TableFile* f : files) {
            if (!f) continue;
            const std::string bytes = SmdTableFileBytes(type, *f);
            for (size_t k = 0; k < f->parts.size(); ++k, ++n) {
                const TablePart& p = f->parts[k];
                std::string entry = bytes.substr(16 + eb * k, eb);
                PutLe32At(entry, 4, static_cast<uint32_t>(body.size()));
                if (p.sparse) {
                    std::string text = "EXTPART" + std::string(1, static_cast<char>('1' + record));
                    const size_t slot = 16 * record++;
                    records.replace(slot, 8, text);
                    if (!p.data.empty()) {
                        const SparseLayout l = ExpectedSparseLayout(*p.sparse);
                        PutLe32At(records, slot + 8, static_cast<uint32_t>(l.data.size()));
                        PutLe32At(records, slot + 12, static_cast<uint32_t>(l.map.size()));
                        PutLe32At(entry, 0, static_cast<uint32_t>(l.data.size()));
                        body += l.data + l.map;
                    }
                } else {
                    body += p.data;
                }
                header.replace(16 + eb * n, eb, entry);
            }
        }
        body.replace(2560, 512, records);
    }
    return header + body.substr(kSmdTableHeader);
}

// What an end-to-end run hands the merge's dialog and reads back.
struct SmdTableMergeSet {
    std::vector<std::string> paths;  // dialog rows: main, modem, cache
    std::string image;               // the merged image with its identity zero
    uint64_t identityAt = 0;         // where the merge stamps the identity
};

inline SmdTableMergeSet WriteSmdTableSet(int type, const std::string& folder, const TableFile& main,
                                         const TableFile& cache, const TableFile& modem, uint8_t fill) {
    SmdTableMergeSet set;
    const char* names[] = {"main.smd", "modem.smd", "cache.smd"};
    const TableFile* files[] = {&main, &modem, &cache};
    for (int i = 0; i < 3; ++i) {
        set.paths.push_back(folder + "/" + names[i]);
        WriteFile(set.paths.back(), SmdTableFileBytes(type, *files[i]));
    }
    set.image = ExpectedSmdTableImage(type, main, &cache, &modem, fill);
    set.identityAt = TableIdentityAt(type);
    return set;
}

// Type 262: two main partitions, one cache and one modem partition. The
// main partitions follow the header, so no fill byte appears.
inline SmdTableMergeSet WriteMainCacheModemSmdSet(const std::string& folder) {
    const TableFile main{"PDASMDIMG", {RawPart("boot.img", 3000, 1), RawPart("system.img", 5000, 2)}, 2560, ""};
    const TableFile cache{"CSCSMDIMG", {RawPart("cache.img", 1200, 3)}, 2560, ""};
    const TableFile modem{"MODEMSMDIMG", {RawPart("modem.bin", 700, 4)}, 2560, ""};
    return WriteSmdTableSet(262, folder, main, cache, modem, 0xFF);
}

// Type 271: a raw and a sparse main partition, a sparse cache partition and
// a raw modem partition.
inline SparseImageSpec SmallSparseImage(uint32_t seed) {
    SparseImageSpec spec;
    spec.chunks = {RawChunk(2, 4096, seed), DontCareChunk(3), FillChunk(1, 0xA5A5A5A5u + seed)};
    return spec;
}
inline SmdTableMergeSet WriteMsm7x27aSmdSet(const std::string& folder) {
    const TableFile main{"MSM7X27A_PDA", {RawPart("boot", 3000, 5), SparsePart("system", SmallSparseImage(6))}, 2560,
                         ""};
    const TableFile cache{"MSM7X27A_CSC", {SparsePart("cache", SmallSparseImage(7))}, 2560, ""};
    const TableFile modem{"MSM7X27A_MODEM", {RawPart("amss", 900, 8)}, 2560, ""};
    return WriteSmdTableSet(271, folder, main, cache, modem, 0xFF);
}

}  // namespace tvtest
