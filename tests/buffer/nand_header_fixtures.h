// NAND image headers built by their layout: the tag "CAVHEAD0", geometry
// words, the partition count at 28 and 16-byte entries from 32.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace tvtest::nand {

struct Entry {
    uint32_t start, size, number, flags;
};

// A header: the tag, the values given (offset, value), the count, 0xFF elsewhere.
inline std::string Header(const std::vector<std::pair<size_t, uint32_t>>& geometry, const std::vector<Entry>& entries) {
    std::string h(1024, '\xFF');
    const auto put = [&h](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) h[at + i] = static_cast<char>(v >> (8 * i));
    };
    std::memcpy(h.data(), "CAVHEAD0", 8);
    for (const auto& [at, v] : geometry) put(at, v);
    put(28, static_cast<uint32_t>(entries.size()));
    for (size_t k = 0; k < entries.size(); ++k) {
        put(32 + 16 * k, entries[k].start);
        put(36 + 16 * k, entries[k].size);
        put(40 + 16 * k, entries[k].number);
        put(44 + 16 * k, entries[k].flags);
    }
    return h;
}

}  // namespace tvtest::nand
