// Small image fixtures built in a string: a byte pattern and little-endian
// fields written at offsets.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace tvtest {

using Bytes = std::string;

// `n` bytes of a pattern that differs from `seed` to seed.
inline Bytes Pattern(size_t n, uint8_t seed = 1) {
    Bytes b(n, '\0');
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>(i * 13 + seed);
    return b;
}
inline void Put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
inline void Put64(Bytes& b, size_t at, uint64_t v) {
    Put32(b, at, static_cast<uint32_t>(v));
    Put32(b, at + 4, static_cast<uint32_t>(v >> 32));
}
inline void PutText(Bytes& b, size_t at, const std::string& text) {
    std::memcpy(b.data() + at, text.data(), text.size());
}

}  // namespace tvtest
