// eMMC SMD image files built by their layout: a main image with sixteen
// (or, in the second form, 31) partition slots and a Cache SMD image.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/buffer/merge_test_support.h"

namespace tvtest::merges {

inline void Put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// One partition of an SMD image.
struct Part {
    uint32_t id;
    uint32_t size;
    std::string name;
};

// An eMMC SMD image (1536-byte header, the tag "EMMCSMDIMG" at 0, entries
// with running offsets) or a type-276 image (2560 bytes, 31 sizes).
inline Bytes SmdImage(const std::vector<Part>& parts, uint32_t seed, bool second = false) {
    const size_t header = second ? 2560 : 1536;
    Bytes image(header, '\0');
    std::memcpy(image.data(), second ? "EMMCSMDIMG2" : "EMMCSMDIMG", second ? 11 : 10);
    uint32_t at = static_cast<uint32_t>(header);
    for (size_t k = 0; k < parts.size(); ++k) {
        const size_t e = 16 + 64 * k;
        Put32(image, e, parts[k].size);
        if (!second) {
            Put32(image, e + 4, at);
            Put32(image, e + 12, parts[k].id);
            image.replace(e + 32, 32, Field(parts[k].name, 32));
        }
        at += parts[k].size;
    }
    return image + Random(at - header, seed);
}

// A Cache SMD image: the tag, the data offset and the partition id, the name.
inline Bytes CacheImage(uint32_t id, const std::string& name, uint32_t dataAt, const Bytes& data) {
    Bytes image(512, '\0');
    std::memcpy(image.data(), "CSCSMDIMG", 9);
    Put32(image, 20, dataAt);
    Put32(image, 28, id);
    image.replace(80, 32, Field(name, 32));
    image.resize(dataAt, '\x11');
    return image + data;
}

}  // namespace tvtest::merges
