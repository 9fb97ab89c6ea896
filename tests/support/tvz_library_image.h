// Tarvel-Z library images built by the tests: device entries of 47-byte
// records, adapter names, packages and manufacturers in sections laid out
// one after the other, and the version text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tvzimage {

inline constexpr size_t kSize = 0x70000;
// Where each section's stored offset (less 16) and length are.
inline constexpr size_t kTableRows[7] = {0x12, 0x1A, 0x22, 0x4A, 0x52, 0x5A, 0x62};

inline void PutLe32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
inline void PutBe(std::string& s, size_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s[at + i] = static_cast<char>(v >> (8 * (bytes - 1 - i)));
}

// A 47-byte device record with the fields the control reads set.
struct Rec {
    uint16_t adapter = 0;
    uint16_t package = 0;
    uint16_t pack = 0;
    uint32_t size = 0x100;
    uint8_t width = 8;
    uint16_t algorithm = 1;
    uint16_t bitView = 0;
    uint16_t userFuses = 0;
    uint16_t lineLength = 0;
    uint32_t userFuseAddress = 0;  // high half at byte 34, low half at 36
};
inline std::string Record(const Rec& r) {
    std::string s(47, '\0');
    PutBe(s, 0, r.algorithm, 2);
    PutBe(s, 3, r.adapter, 2);
    PutBe(s, 5, r.bitView, 2);
    PutBe(s, 12, r.pack, 2);
    PutBe(s, 17, r.package, 2);
    PutBe(s, 19, r.size, 4);
    s[23] = static_cast<char>(r.width);
    PutBe(s, 24, r.userFuses, 2);
    PutBe(s, 30, r.lineLength, 2);
    PutBe(s, 34, r.userFuseAddress, 4);
    return s;
}

inline std::string Entry(uint8_t maker, const std::string& name, const std::string& record) {
    return std::string(1, static_cast<char>(maker)) + static_cast<char>(name.size()) + name + '\xEE' + record;
}
inline std::string Counted(const std::string& name) { return static_cast<char>(name.size()) + name; }

struct Pkg {
    std::string name1 = "PLCC";
    std::string name2 = "TWO";
    uint16_t pins = 28;
    std::string name3 = "THREE";
    std::string name4 = "FOUR";
    uint8_t type = 1;  // byte c: the package type, 1 PLCC
};
inline std::string Package(const Pkg& p) {
    std::string pins(2, '\0');
    PutBe(pins, 0, p.pins, 2);
    return std::string("\x0A\x0B") + Counted(p.name1) + Counted(p.name2) + static_cast<char>(p.type) + pins + '\x0E' +
           Counted(p.name3) + Counted(p.name4);
}

// The sections of a library, laid out one after the other from 0x100.
// Section 0 holds the plain devices, 1 and 2 the fuse-map devices, 3 the
// adapters, 4 the packages, 5 the manufacturers.
struct Library {
    std::string sections[7];
    std::string version = "TVZ-LIB-0001";

    void Device(size_t section, const std::string& entry) { sections[section] += entry; }
    void Adapter(const std::string& name) { sections[3] += Counted(name); }
    void AddPackage(const Pkg& p) { sections[4] += Package(p); }
    void Maker(const std::string& name) {
        if (sections[5].empty()) sections[5] = "\x7F";  // skipped
        sections[5] += Counted(name);
    }

    std::string Image() const {
        std::string image(kSize, '\0');
        size_t at = 0x100;
        for (size_t s = 0; s < 7; ++s) {
            image.replace(at, sections[s].size(), sections[s]);
            PutLe32(image, kTableRows[s], static_cast<uint32_t>(at - 16));
            PutLe32(image, kTableRows[s] + 4, static_cast<uint32_t>(sections[s].size()));
            at += sections[s].size();
        }
        image.replace(0x6FFEF, version.size(), version);
        return image;
    }
};

}  // namespace tvzimage
