// Reference sums written from their definitions, a byte at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tvtest {

// The old CRC one byte at a time: each bit of the byte spread to its place.
template <typename Container>
uint32_t OldCrcReference(const Container& fed) {
    static const std::vector<uint32_t> spreads = [] {
        static const int kTarget[8] = {0, 3, 5, 8, 10, 13, 16, 18};
        std::vector<uint32_t> t(256);
        for (uint32_t b = 0; b < 256; ++b)
            for (int i = 0; i < 8; ++i)
                if (b >> i & 1) t[b] |= 1u << kTarget[i];
        return t;
    }();
    uint32_t reg = 0;
    for (const auto c : fed) {
        const uint8_t b = static_cast<uint8_t>(c);
        reg = (reg << 1) ^ spreads[b] ^ ((reg >> 31) ? 0x400007u : 0);
    }
    return reg;
}

}  // namespace tvtest
