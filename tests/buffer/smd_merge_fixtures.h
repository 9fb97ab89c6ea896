// File sets for the SMD merges of a main image with CSC (and modem) images,
// written from their header layouts, and the image each set must give.
//
// For an end-to-end run: WriteSmdMergeSet(type, folder, device, fill) writes
// a small valid set of type 268, 272, 274, 277 or 280 and returns the paths in
// the order of the dialog's rows (main, cache; or main, modem, cache) with
// the buffer the merge must leave for a device of that name whose checksum
// range starts at 0, the buffer filled with `fill` (the DefaultData option).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tvtest {

// One partition entry of an SMD header.
struct SmdEntrySpec {
    size_t index = 0;  // 0 ... 15
    std::string name;  // up to 16 bytes
    uint32_t offset = 0;
    uint32_t length = 0;
    bool marked = false;  // 0x1F1F1F1F in the word at 32
    uint32_t seed = 1;    // attribute words and data bytes
};

// One main, modem or CSC file.
struct SmdFileSpec {
    std::string typeName;
    std::string model = "SM-T999";
    uint64_t first = 0;  // size words
    uint32_t second = 0;
    uint32_t copyAt = 0;            // word at 48 of a 2048-byte header
    uint32_t wordA = 0, wordB = 0;  // the two words a main header takes over from the CSC header
    std::vector<SmdEntrySpec> entries;
    uint64_t fileSize = 0;
    uint32_t seed = 1;
};

enum class SmdSource { Modem, Csc };

// A companion entry that the merge copies over a main entry.
struct SmdPlacementSpec {
    SmdSource from;
    size_t fromEntry;
    size_t mainEntry;
};

struct SmdMergeSpec {
    int type = 268;
    SmdFileSpec main, modem, csc;  // modem: type 274 only
    std::vector<SmdPlacementSpec> placements;  // in the order they are loaded
};

inline bool SmdWp8Form(int type) { return type == 277 || type == 280; }
inline size_t SmdHeaderBytes(int type) { return SmdWp8Form(type) ? 3072 : 2048; }

inline void SmdPut32(std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
inline uint32_t SmdGet32(const std::string& b, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
    return v;
}
inline void SmdPutField(std::string& b, size_t at, const std::string& text, size_t width) {
    std::string f = text.substr(0, width);
    f.resize(width, '\0');
    b.replace(at, width, f);
}
// Bytes known by their seed (xorshift), no zero runs.
inline std::string SmdKnownBytes(size_t n, uint32_t seed) {
    uint32_t x = seed * 2654435761u + 0x9E3779B9u;
    std::string out(n, '\0');
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x >> 11);
    }
    return out;
}

inline size_t SmdEntryAt(size_t index) { return 512 + 64 * index; }

// The file's bytes: its header, each entry's data at its offset, known
// bytes everywhere else.
inline std::string SmdFileBytes(const SmdFileSpec& spec, int type) {
    const size_t header = SmdHeaderBytes(type);
    std::string b = SmdKnownBytes(spec.fileSize, spec.seed);
    if (b.size() < header) b.resize(header);
    b.replace(0, header, std::string(header, '\0'));
    SmdPutField(b, 0, spec.typeName, 16);
    SmdPutField(b, 16, spec.model, 16);
    if (SmdWp8Form(type)) {
        SmdPut32(b, 32, static_cast<uint32_t>(spec.first));
        SmdPut32(b, 36, static_cast<uint32_t>(spec.first >> 32));
        SmdPut32(b, 48, spec.second);
        SmdPut32(b, 68, spec.wordA);
        SmdPut32(b, 72, spec.wordB);
    } else {
        SmdPut32(b, 40, static_cast<uint32_t>(spec.first));
        SmdPut32(b, 44, spec.second);
        SmdPut32(b, 48, spec.copyAt);
        SmdPut32(b, 64, spec.wordA);
        SmdPut32(b, 68, spec.wordB);
    }
    SmdPutField(b, 480, "an identity before..", 30);
    for (const SmdEntrySpec& e : spec.entries) {
        const size_t at = SmdEntryAt(e.index);
        SmdPutField(b, at, e.name, 16);
        SmdPut32(b, at + 16, 0xA0000000u | e.seed);
        SmdPut32(b, at + 20, 0xB0000000u | e.seed);
        SmdPut32(b, at + 24, e.offset);
        SmdPut32(b, at + 28, e.length);
        SmdPut32(b, at + 32, e.marked ? 0x1F1F1F1Fu : 0xC0000000u | e.seed);
        for (size_t w = 0; w < 7; ++w)
            SmdPut32(b, at + 36 + 4 * w, 0xD0000000u + e.seed * 16 + static_cast<uint32_t>(w));
        if (e.offset < b.size()) {
            const std::string data = SmdKnownBytes(e.length, e.seed * 977 + 13);
            const size_t room = b.size() - e.offset;
            b.replace(e.offset, std::min(data.size(), room), data.substr(0, room));
        }
    }
    return b;
}

inline const SmdEntrySpec* SmdFindEntry(const SmdFileSpec& spec, size_t index) {
    for (const SmdEntrySpec& e : spec.entries)
        if (e.index == index) return &e;
    return nullptr;
}

// The buffer the merge must leave, but for the identity at 480: the fill
// byte, the main file (cut at the image size), each placed partition over its
// main partition (the main file's bytes behind a shorter one stay), and the
// patched header at 0 (and at its copy place).
inline std::string ExpectedSmdImage(const SmdMergeSpec& spec, uint8_t fill) {
    const int type = spec.type;
    const size_t headerBytes = SmdHeaderBytes(type);
    const uint64_t size = spec.main.first + spec.main.second;
    std::string image(size, static_cast<char>(fill));
    const std::string main = SmdFileBytes(spec.main, type);
    image.replace(0, std::min<size_t>(main.size(), size), main.substr(0, size));

    std::string header = main.substr(0, headerBytes);
    const std::string csc = SmdFileBytes(spec.csc, type);
    const std::string modem = type == 274 ? SmdFileBytes(spec.modem, type) : std::string();
    for (const SmdPlacementSpec& p : spec.placements) {
        const bool fromModem = p.from == SmdSource::Modem;
        const SmdEntrySpec* src = SmdFindEntry(fromModem ? spec.modem : spec.csc, p.fromEntry);
        const SmdEntrySpec* dst = SmdFindEntry(spec.main, p.mainEntry);
        if (!src || !dst) return {};
        const std::string& file = fromModem ? modem : csc;
        const size_t from = SmdEntryAt(p.fromEntry), to = SmdEntryAt(p.mainEntry);
        if (type != 268 && type != 272) header.replace(to + 16, 8, file.substr(from + 16, 8));
        header.replace(to + 28, 36, file.substr(from + 28, 36));
        image.replace(dst->offset, src->length, file.substr(src->offset, src->length));
    }
    const size_t words = SmdWp8Form(type) ? 68 : 64;
    header.replace(words, 8, csc.substr(words, 8));
    if (type == 272) header.replace(0, 3, "AND");
    image.replace(0, headerBytes, header);
    if (type == 268 || type == 274) image.replace(spec.main.copyAt, headerBytes, header);
    return image;
}

// Checksum (byte sum) and CRC (CRC-32, register from 0, complemented) of a
// whole image, their low 16 bits.
struct SmdSums {
    uint16_t checksum = 0, crc = 0;
};
inline SmdSums SmdImageSums(const std::string& image) {
    uint32_t sum = 0, reg = 0;
    for (unsigned char c : image) {
        sum += c;
        reg ^= c;
        for (int k = 0; k < 8; ++k) reg = (reg >> 1) ^ (0xEDB88320u & (0u - (reg & 1u)));
    }
    return {static_cast<uint16_t>(sum), static_cast<uint16_t>(~reg)};
}

// The image with its identity at 480: 20 bytes of the device name, then the
// sums of the image as it stood as "%04X" and a NUL each.
inline std::string StampSmdIdentity(std::string image, const std::string& device) {
    const SmdSums sums = SmdImageSums(image);
    char text[16];
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(sums.checksum));
    std::string identity = device.substr(0, 20);
    identity.resize(20, '\0');
    identity += std::string(text, 4) + '\0';
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(sums.crc));
    identity += std::string(text, 4) + '\0';
    image.replace(480, 30, identity);
    return image;
}

// ---- Small valid sets ------------------------------------------------------------

// 268 or 272: a 16 KiB image, the CSC entry at index 3, shorter than its main
// partition; the main file ends before the image does.
inline SmdMergeSpec UnifiedCscSpec(int type = 268) {
    SmdMergeSpec s;
    s.type = type;
    s.main.typeName = "UNI_EMMC_MAIN";
    s.main.first = 0x3000;
    s.main.second = 0x1000;
    s.main.copyAt = 0x3800;
    s.main.wordA = 0x11111111;
    s.main.wordB = 0x22222222;
    s.main.entries = {{0, "BOOT", 0x800, 0x400, false, 11},
                      {1, "SYSTEM", 0xC00, 0x1000, false, 12},
                      {3, "CSC", 0x1C00, 0x800, false, 13},
                      {5, "USERDATA", 0x2400, 0x800, false, 14}};
    s.main.fileSize = 0x3000;
    s.main.seed = 1;
    s.csc.typeName = "UNI_EMMC_CSC";
    s.csc.wordA = 0x33333333;
    s.csc.wordB = 0x44444444;
    s.csc.entries = {{1, "SYSTEM", 0x800, 0x100, false, 21}, {3, "CSC", 0x900, 0x300, false, 22}};
    s.csc.fileSize = 0x1000;
    s.csc.seed = 2;
    s.placements = {{SmdSource::Csc, 3, 3}};
    return s;
}

// 277 or 280: a 16 KiB image with 3072-byte headers, the first marked CSC
// entry (index 2) exactly as long as its main partition.
inline SmdMergeSpec Wp8CscSpec(int type = 277) {
    const bool factory = type == 280;
    SmdMergeSpec s;
    s.type = type;
    s.main.typeName = factory ? "FAC_EMMC_MainOS" : "WP8_EMMC_MainOS";
    s.main.first = 0x3000;
    s.main.second = 0x1000;
    s.main.wordA = 0x55555555;
    s.main.wordB = 0x66666666;
    s.main.entries = {{0, "EFIESP", 0xC00, 0x800, false, 31},
                      {1, "MainOS", 0x1400, 0x1000, false, 32},
                      {2, "CSC", 0x2400, 0x800, false, 33},
                      {3, "Data", 0x2C00, 0x1000, false, 34}};
    s.main.fileSize = 0x4000;
    s.main.seed = 3;
    s.csc.typeName = factory ? "FAC_EMMC_CSC" : "WP8_EMMC_CSC";
    s.csc.wordA = 0x77777777;
    s.csc.wordB = 0x88888888;
    s.csc.entries = {{0, "EFIESP", 0xC00, 0x100, false, 41},
                     {2, "CSC", 0xD00, 0x800, true, 42},
                     {4, "Late", 0x1500, 0x100, true, 43}};
    s.csc.fileSize = 0x1800;
    s.csc.seed = 4;
    s.placements = {{SmdSource::Csc, 2, 2}};
    return s;
}

// 274: marked entries of the modem file (MODEM, shorter than its main
// partition; RADIO, in no main entry) and of the CSC file (MODEM, passed over
// for the modem's; CSC, exactly as long; DPP, shorter).
inline SmdMergeSpec Wp7Spec() {
    SmdMergeSpec s;
    s.type = 274;
    s.main.typeName = "WP7_EMMC_WP7_OS";
    s.main.first = 0x2000;
    s.main.second = 0x2000;
    s.main.copyAt = 0x3800;
    s.main.wordA = 0x99999999;
    s.main.wordB = 0xAAAAAAAA;
    s.main.entries = {{0, "EFIESP", 0x800, 0x400, false, 51},
                      {1, "MODEM", 0xC00, 0x800, false, 52},
                      {2, "MainOS", 0x1400, 0x1000, false, 53},
                      {3, "CSC", 0x2400, 0x800, false, 54},
                      {4, "DPP", 0x2C00, 0x400, false, 55}};
    s.main.fileSize = 0x3800;
    s.main.seed = 5;
    s.modem.typeName = "WP7_EMMC_MODEM";
    s.modem.entries = {{1, "MODEM", 0x800, 0x600, true, 61}, {5, "RADIO", 0xE00, 0x100, true, 62}};
    s.modem.fileSize = 0x1000;
    s.modem.seed = 6;
    s.csc.typeName = "WP7_EMMC_CSC";
    s.csc.wordA = 0xBBBBBBBB;
    s.csc.wordB = 0xCCCCCCCC;
    s.csc.entries = {{1, "MODEM", 0x800, 0x200, true, 71},
                     {3, "CSC", 0xA00, 0x800, true, 72},
                     {6, "DPP", 0x1200, 0x200, true, 73}};
    s.csc.fileSize = 0x1400;
    s.csc.seed = 7;
    s.placements = {{SmdSource::Modem, 1, 1}, {SmdSource::Csc, 3, 3}, {SmdSource::Csc, 6, 4}};
    return s;
}

inline SmdMergeSpec SmdMergeSpecFor(int type) {
    if (type == 274) return Wp7Spec();
    if (SmdWp8Form(type)) return Wp8CscSpec(type);
    return UnifiedCscSpec(type);
}

// Writes the files of `spec` into `folder`; their paths in the dialog's row
// order.
inline std::vector<std::string> WriteSmdMergeFiles(const SmdMergeSpec& spec, const std::string& folder) {
    std::filesystem::create_directories(folder);
    auto write = [&](const std::string& name, const SmdFileSpec& file) {
        const std::string path = folder + "/" + name;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        const std::string bytes = SmdFileBytes(file, spec.type);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return path;
    };
    const std::string ext = std::to_string(spec.type);
    std::vector<std::string> paths = {write("main_" + ext + ".smd", spec.main)};
    if (spec.type == 274) paths.push_back(write("modem_" + ext + ".smd", spec.modem));
    paths.push_back(write("csc_" + ext + ".smd", spec.csc));
    return paths;
}

struct SmdMergeSet {
    std::vector<std::string> paths;  // main, (modem,) cache
    std::string image;               // the buffer after the merge
    SmdSums sums;                    // BufferChecksum and BufferCRC after it
};

inline SmdMergeSet WriteSmdMergeSet(int type, const std::string& folder, const std::string& device,
                                    uint8_t fill = 0xFF) {
    const SmdMergeSpec spec = SmdMergeSpecFor(type);
    SmdMergeSet set;
    set.paths = WriteSmdMergeFiles(spec, folder);
    const std::string image = ExpectedSmdImage(spec, fill);
    set.sums = SmdImageSums(image);
    set.image = StampSmdIdentity(image, device);
    return set;
}

inline SmdMergeSet WriteUnifiedCscSet(const std::string& folder, const std::string& device, uint8_t fill = 0xFF) {
    return WriteSmdMergeSet(268, folder, device, fill);
}
inline SmdMergeSet WriteUnifiedCsc272Set(const std::string& folder, const std::string& device,
                                         uint8_t fill = 0xFF) {
    return WriteSmdMergeSet(272, folder, device, fill);
}
inline SmdMergeSet WriteWp7Set(const std::string& folder, const std::string& device, uint8_t fill = 0xFF) {
    return WriteSmdMergeSet(274, folder, device, fill);
}
inline SmdMergeSet WriteWp8Set(const std::string& folder, const std::string& device, uint8_t fill = 0xFF) {
    return WriteSmdMergeSet(277, folder, device, fill);
}
inline SmdMergeSet WriteFactorySet(const std::string& folder, const std::string& device, uint8_t fill = 0xFF) {
    return WriteSmdMergeSet(280, folder, device, fill);
}

}  // namespace tvtest
