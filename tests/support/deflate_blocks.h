// Reading the deflate blocks of a zlib stream.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tvtest {

// The kinds (BTYPE: 0 stored, 1 fixed Huffman codes, 2 dynamic codes) of the
// deflate blocks of a zlib stream, in order, read at each block boundary.
inline std::vector<int> DeflateBlockTypes(const uint8_t* data, size_t size) {
    std::vector<int> types;
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return types;
    zs.next_in = const_cast<Bytef*>(data);
    zs.avail_in = static_cast<uInt>(size);
    std::vector<Bytef> out(1 << 16);
    for (int rc = Z_OK; rc == Z_OK;) {
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        rc = inflate(&zs, Z_BLOCK);
        // Bit 7: at a block boundary; bit 6: the last block was the final one.
        if (rc != Z_OK || !(zs.data_type & 128) || (zs.data_type & 64)) continue;
        // The block's header is its first three bits: the bits of the last
        // byte taken that inflate has not used, then the next bytes.
        const int unused = zs.data_type & 7;
        unsigned bits = unused ? static_cast<unsigned>(zs.next_in[-1]) >> (8 - unused) : 0;
        int have = unused;
        for (uInt k = 0; have < 3 && k < zs.avail_in; ++k, have += 8) bits |= static_cast<unsigned>(zs.next_in[k]) << have;
        types.push_back(static_cast<int>(bits >> 1 & 3));
    }
    inflateEnd(&zs);
    return types;
}

}  // namespace tvtest
