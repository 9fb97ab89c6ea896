// Tarvel-P library files built by the tests: 140-byte device records,
// little-endian, and the 17-byte trailer behind them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tvpimage {

inline constexpr size_t kRecordSize = 140;
inline constexpr size_t kTrailerSize = 17;

inline void PutLe(std::string& s, size_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// A record with the fields the control reads set; the reserved bytes carry
// a pattern so that a shifted field shows.
struct Rec {
    std::string maker = "Amic";
    std::string name = "A29040";
    std::string package = "PLCC32";
    std::string adapter = "AD-PLCC32";
    uint32_t size = 0x80000;
    uint16_t width = 8;
    uint8_t family = 1;
    uint8_t crc = 0;
    uint16_t header = 0;
    uint16_t number = 0;
    uint32_t pack = 0;
    uint32_t u84 = 0xA5A55A5A;
};

inline std::string Record(const Rec& r) {
    std::string s(kRecordSize, '\0');
    s.replace(0, r.maker.size(), r.maker);
    s.replace(20, r.name.size(), r.name);
    s.replace(40, r.package.size(), r.package);
    s.replace(48, r.adapter.size(), r.adapter);
    PutLe(s, 68, r.size, 4);
    PutLe(s, 72, r.width, 2);
    s[74] = static_cast<char>(r.family);
    s[75] = static_cast<char>(r.crc);
    PutLe(s, 76, r.header, 2);
    PutLe(s, 78, r.number, 2);
    PutLe(s, 80, r.pack, 4);
    PutLe(s, 84, r.u84, 4);
    for (size_t i = 88; i < kRecordSize; ++i) s[i] = static_cast<char>(i);
    return s;
}

// The 17 bytes behind the records: the identifier, zero-filled.
inline std::string Trailer(const std::string& id) {
    std::string t(kTrailerSize, '\0');
    t.replace(0, id.size(), id);
    return t;
}

// `n` records "Dev<i>" of makers "Maker<i % 3>", pack index i % 7 and
// device number i.
inline std::string List(size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        Rec r;
        r.maker = "Maker" + std::to_string(i % 3);
        r.name = "Dev" + std::to_string(i);
        r.pack = static_cast<uint32_t>(i % 7);
        r.number = static_cast<uint16_t>(i);
        out += Record(r);
    }
    return out;
}

}  // namespace tvpimage
