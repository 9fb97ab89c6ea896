#include "control/buffer/formats/fuse_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "control/buffer/storage/file_descriptor.h"
#include "control/buffer/base/messages.h"

namespace tvbuf {
namespace {

// Reads a whole file; false when it cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::string& out) {
    int fd = tvbuf::OpenInputFile(path);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        out.assign(static_cast<size_t>(st.st_size), '\0');
        size_t got = 0;
        while (got < out.size()) {
            ssize_t n = read(fd, out.data() + got, out.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        out.resize(got);
    }
    close(fd);
    return ok;
}

inline bool IsLineSpace(char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; }

inline int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Position of the field that starts after the "*" at `star`: blanks (and,
// when `skipStars`, further "*") are passed over.
size_t FieldStart(const std::string& text, size_t star, bool skipStars) {
    size_t j = star + 1;
    while (j < text.size() && (IsLineSpace(text[j]) || (skipStars && text[j] == '*'))) ++j;
    return j;
}

// Whether the default fuse state of the text is 1, by the model's rule. The
// scan ends when the run flag is cleared (default 0).
bool DefaultFuseState(const std::string& text, const FormatRules& rules, const RunFlag* run) {
    for (size_t i = text.find('*'); i != std::string::npos && Running(run); i = text.find('*', i + 1)) {
        const size_t j = FieldStart(text, i, false);
        if (j >= text.size()) break;
        const char next = j + 1 < text.size() ? text[j + 1] : '\0';
        if (!rules.jedecBareOneDefault) {
            if (text[j] == 'F') return next == '1';
        } else if (text[j] == '1') {
            return true;
        } else if (text[j] == 'F' && (next == '0' || next == '1')) {
            return next == '1';
        }
    }
    return false;
}

// The user fuses of the "U" field, the first field after the first "QF" that
// starts with "U": its '0'/'1' digits from the user-fuse address on (blanks
// and line ends skipped, any other character empties the field). Without
// digits the device's user fuses are set. Fuses beyond the map are ignored.
void ReadUserFuses(const std::string& text, const DeviceView& device, uint8_t* map, uint64_t fuses) {
    std::string digits;
    const size_t qf = text.find("QF");
    for (size_t i = qf == std::string::npos ? qf : text.find('*', qf); i != std::string::npos;
         i = text.find('*', i + 1)) {
        const size_t j = FieldStart(text, i, true);
        if (j >= text.size() || text[j] != 'U') continue;
        for (size_t k = j + 1; k < text.size() && text[k] != '*'; ++k) {
            if (text[k] == '0' || text[k] == '1') {
                digits.push_back(text[k]);
            } else if (!IsLineSpace(text[k])) {
                digits.clear();
                break;
            }
        }
        break;
    }
    const uint64_t first = device.UserFuseAddress;
    if (digits.empty()) digits.assign(device.UserFuseCount, '1');
    for (size_t n = 0; n < digits.size() && first + n < fuses; ++n) SetFuseBit(map, first + n, digits[n] == '1');
}

// The test vectors: a "V" right behind a "*", carriage return or line feed
// (the character behind those is taken whatever it is, so a "V" behind "*"
// and a bare line feed is passed over) starts a field once a digit has
// appeared in a vector number; behind its number, the characters up to "*",
// a blank or a line end, at most `pins` of them, are the vector. The text
// stops before a vector would reach kMaxJedecVectorText characters.
std::string ReadVectors(const std::string& text, uint64_t pins) {
    std::string vectors;
    bool numbered = false;
    const size_t n = text.size();
    for (size_t i = 0; i + 1 < n;) {
        const char c = text[i];
        if (c != '*' && c != '\r' && c != '\n') {
            ++i;
            continue;
        }
        if (text[i + 1] != 'V') {
            i += 2;
            continue;
        }
        size_t k = i + 2;
        for (; k < n && text[k] != ' ' && text[k] != '*'; ++k)
            if (text[k] >= '0' && text[k] <= '9') numbered = true;
        if (numbered) {
            if (vectors.size() + pins >= kMaxJedecVectorText) break;
            if (k < n && text[k] == ' ') ++k;
            for (uint64_t taken = 0; k < n && taken < pins && !IsLineSpace(text[k]) && text[k] != '*'; ++k, ++taken)
                vectors.push_back(text[k]);
        }
        i = k;
    }
    return vectors;
}

// The fuse count of the first "QF" field (at the start of the text, behind
// its STX, or after a "*"); nothing without one or without a digit in it. A
// count past 64 bits reads as the most there is.
std::optional<uint64_t> ReadQfField(const std::string& text) {
    size_t j = !text.empty() && text[0] == '\x02' ? 1 : 0;
    while (j < text.size() && IsLineSpace(text[j])) ++j;
    for (size_t star = text.find('*');; star = text.find('*', star + 1)) {
        if (j + 2 <= text.size() && text[j] == 'Q' && text[j + 1] == 'F') {
            j += 2;
            while (j < text.size() && text[j] == ' ') ++j;
            if (j == text.size() || text[j] < '0' || text[j] > '9') return std::nullopt;
            uint64_t v = 0;
            for (; j < text.size() && text[j] >= '0' && text[j] <= '9'; ++j) {
                const uint64_t d = static_cast<uint64_t>(text[j] - '0');
                v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
            }
            return v;
        }
        if (star == std::string::npos) return std::nullopt;
        j = FieldStart(text, star, true);
    }
}

struct PofPacket {
    uint16_t tag;
    size_t body;    // offset of the body in the file
    size_t length;  // body length
};

bool Malformed(std::string* error, const char* format, uint64_t a, uint64_t b = 0) {
    if (error) {
        char text[160];
        std::snprintf(text, sizeof text, format, a, b);
        *error = text;
    }
    return false;
}

// Walks the packets and checks each against the file and its own fields.
bool ScanPofPackets(const std::string& file, std::vector<PofPacket>& packets, std::string* error) {
    const auto* data = reinterpret_cast<const uint8_t*>(file.data());
    const size_t size = file.size();
    if (size < kPofHeaderSize)
        return Malformed(error, "POF file error: the header needs %" PRIu64 " bytes, the file has %" PRIu64 ".",
                         kPofHeaderSize, size);
    size_t pos = kPofHeaderSize;
    while (pos < size) {
        if (size - pos < kPofPacketHead)
            return Malformed(error, "POF file error: the packet at offset %" PRIu64 " is cut off by the file end.",
                             pos);
        size_t at = pos;
        PofPacket p{};
        p.tag = ReadLE16(data, at);
        p.length = ReadLE32(data, at);
        p.body = at;
        if (p.length > size - at)
            return Malformed(error,
                             "POF file error: the packet at offset %" PRIu64 " claims %" PRIu64
                             " bytes beyond the file end.",
                             pos, p.length);
        if (p.tag == kPofTagFuses || p.tag == kPofTagBlock) {
            if (p.length < 12)
                return Malformed(error, "POF file error: the packet at offset %" PRIu64 " is too short (%" PRIu64 ").",
                                 pos, p.length);
            size_t f = p.body;
            uint64_t need;
            if (p.tag == kPofTagFuses) {
                ReadLE32(data, f);
                ReadLE16(data, f);
                const uint64_t count = ReadLE32(data, f);
                const uint16_t flags = ReadLE16(data, f);
                need = flags & 1 ? (count + 7) / 8 : count;
            } else {
                ReadLE16(data, f);
                ReadLE16(data, f);
                const uint64_t rows = ReadLE16(data, f), columns = ReadLE16(data, f);
                ReadLE16(data, f);
                const uint16_t flags = ReadLE16(data, f);
                need = rows * columns * (flags & 1 ? 2 : 1);
            }
            if (need > p.length - 12)
                return Malformed(error,
                                 "POF file error: the packet at offset %" PRIu64 " holds fewer data bytes than its %" PRIu64
                                 " fuses or units need.",
                                 pos, need);
        }
        packets.push_back(p);
        if (p.tag == kPofTagEnd) break;
        pos = p.body + p.length;
    }
    return true;
}

// Tag 17: first fuse, a word, fuse count, flags, then the data.
void StorePofFuses(CMemoryMapFile& buf, const uint8_t* body) {
    size_t f = 0;
    const uint64_t first = ReadLE32(body, f);
    ReadLE16(body, f);
    const uint64_t count = ReadLE32(body, f);
    const uint16_t flags = ReadLE16(body, f);
    const uint8_t* data = body + f;
    const uint64_t size = buf.BufferSize();
    if (count == 0 || first / 8 >= size) return;
    if (flags & 1) {
        // Whole bytes from byte first / 8 on.
        const uint64_t bytes = std::min((count + 7) / 8, size - first / 8);
        buf.WriteData(first / 8, data, bytes);
        return;
    }
    // One byte per fuse: the character "1" clears it, anything else sets it.
    const uint64_t last = std::min(first + count - 1, size * 8 - 1);
    const uint64_t lo = first / 8;
    std::vector<uint8_t> map(static_cast<size_t>(last / 8 - lo + 1));
    if (!buf.ReadData(lo, map.data(), map.size())) return;
    for (uint64_t fuse = first; fuse <= last; ++fuse)
        SetFuseBit(map.data(), fuse - lo * 8, data[fuse - first] != '1');
    buf.WriteData(lo, map.data(), map.size());
}

// Tag 7: rows x columns units from unit B + A x columns, each ANDed with the mask.
void StorePofBlock(CMemoryMapFile& buf, const uint8_t* body) {
    size_t f = 0;
    const uint64_t a = ReadLE16(body, f), b = ReadLE16(body, f);
    const uint64_t rows = ReadLE16(body, f), columns = ReadLE16(body, f);
    const uint16_t mask = ReadLE16(body, f);
    const uint16_t flags = ReadLE16(body, f);
    const uint8_t* data = body + f;
    const uint64_t unitBytes = flags & 1 ? 2 : 1;
    const uint64_t offset = (b + a * columns) * unitBytes;
    const uint64_t size = buf.BufferSize();
    if (offset >= size) return;
    const uint64_t units = std::min(rows * columns, (size - offset) / unitBytes);  // whole units only
    std::vector<uint8_t> out(static_cast<size_t>(units * unitBytes));
    for (size_t i = 0; i < out.size(); ++i) out[i] = data[i] & static_cast<uint8_t>(i % unitBytes ? mask >> 8 : mask);
    if (!out.empty()) buf.WriteData(offset, out.data(), out.size());
}

}  // namespace

void WriteLE16(std::string& out, uint16_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>(value >> 8));
}

void WriteLE32(std::string& out, uint32_t value) {
    WriteLE16(out, static_cast<uint16_t>(value & 0xFFFF));
    WriteLE16(out, static_cast<uint16_t>(value >> 16));
}

uint16_t ReadLE16(const uint8_t* data, size_t& pos) {
    uint16_t v = static_cast<uint16_t>(data[pos] | data[pos + 1] << 8);
    pos += 2;
    return v;
}

uint32_t ReadLE32(const uint8_t* data, size_t& pos) {
    uint32_t lo = ReadLE16(data, pos);
    uint32_t hi = ReadLE16(data, pos);
    return lo | hi << 16;
}

void SetFuseBit(uint8_t* map, uint64_t fuse, bool value) {
    const uint8_t bit = static_cast<uint8_t>(1u << (fuse % 8));
    if (value)
        map[fuse / 8] |= bit;
    else
        map[fuse / 8] &= static_cast<uint8_t>(~bit);
}

uint32_t CountFuseBits(const uint8_t* map, uint64_t fuses) {
    uint32_t n = 0;
    for (uint64_t i = 0; i < fuses / 8; ++i) n += static_cast<uint32_t>(__builtin_popcount(map[i]));
    if (fuses % 8) n += static_cast<uint32_t>(__builtin_popcount(map[fuses / 8] & ((1u << (fuses % 8)) - 1)));
    return n;
}

std::string JedecNotTakenText(const JedecNotTaken& n) {
    char text[256];
    if (n.dropped == 1) {
        std::snprintf(text, sizeof text,
                      "The JEDEC file gives fuse %llu, beyond the %llu fuses the buffer takes: it was not taken.",
                      static_cast<unsigned long long>(n.firstDropped), static_cast<unsigned long long>(n.mapFuses));
        return text;
    }
    if (n.dropped > 1) {
        std::snprintf(text, sizeof text,
                      "The JEDEC file gives %llu fuses beyond the %llu the buffer takes, the first at fuse %llu: they "
                      "were not taken.",
                      static_cast<unsigned long long>(n.dropped), static_cast<unsigned long long>(n.mapFuses),
                      static_cast<unsigned long long>(n.firstDropped));
        return text;
    }
    if (n.fileFuses && *n.fileFuses > n.mapFuses) {
        std::snprintf(text, sizeof text,
                      "The JEDEC file is for %llu fuses (QF), the buffer takes %llu: fuses %llu to %llu were not taken.",
                      static_cast<unsigned long long>(*n.fileFuses), static_cast<unsigned long long>(n.mapFuses),
                      static_cast<unsigned long long>(n.mapFuses), static_cast<unsigned long long>(*n.fileFuses - 1));
        return text;
    }
    return {};
}

uint32_t ReadJedecChecksum(const char* text, size_t length) {
    if (!text) return 0;
    const std::string s(text, length);
    for (size_t i = s.find('*'); i != std::string::npos; i = s.find('*', i + 1)) {
        size_t j = FieldStart(s, i, false);
        if (j + 6 >= s.size() || s[j] != 'C' || s[j + 5] != '*' || (s[j + 6] != '\r' && s[j + 6] != '\n')) continue;
        uint32_t v = 0;
        bool digits = true;
        for (size_t k = j + 1; k < j + 5; ++k) {
            int d = HexValue(s[k]);
            if (d < 0) digits = false;
            v = v << 4 | static_cast<uint32_t>(d < 0 ? 0 : d);
        }
        if (digits) return v;
    }
    return 0;
}

BOOL LoadJedecFile(CMemoryMapFile& buf, const std::string& path, uint32_t* fileChecksum, uint32_t* setFuses,
                   const RunFlag* run, const DeviceView* device, JedecNotTaken* notTaken) {
    if (fileChecksum) *fileChecksum = 0;
    if (setFuses) *setFuses = 0;
    JedecNotTaken skipped;
    std::string text;
    if (!ReadWholeFile(path, text)) return FALSE;
    Progress progress(buf.OwnerWindow(), CC_FILE_OPEN);
    progress.Range(5);

    const uint64_t fuses = std::min<uint64_t>(buf.BufferSize(), kMaxJedecFuses);
    skipped.mapFuses = fuses;
    const uint32_t mapBytes = static_cast<uint32_t>((fuses + 7) / 8);
    if (mapBytes == 0 || buf.MapFromStart(mapBytes, ViewAccess::ReadWrite) == 0) return FALSE;
    uint8_t* map = buf.ViewBase();
    const FormatRules& rules = buf.Model().formats;
    const bool defaultSet = DefaultFuseState(text, rules, run);
    std::memset(map, defaultSet ? 0xFF : 0x00, mapBytes);
    progress.Pos(1);

    bool found = false;
    const size_t n = text.size();
    size_t i = text.find('*');
    while (i != std::string::npos && Running(run)) {
        size_t j = FieldStart(text, i, true);
        if (j >= n || text[j] != 'L') {
            i = text.find('*', j);
            continue;
        }
        // Decimal first fuse up to a blank; anything else in it drops the field.
        size_t k = j + 1;
        uint64_t fuse = 0;
        bool digits = false, bad = false;
        for (; k < n && !IsLineSpace(text[k]) && text[k] != '*'; ++k) {
            if (text[k] < '0' || text[k] > '9') {
                bad = true;
                break;
            }
            digits = true;
            fuse = std::min<uint64_t>(fuse * 10 + static_cast<uint64_t>(text[k] - '0'), UINT64_MAX / 16);
        }
        if (bad || !digits) {
            i = text.find('*', k);
            continue;
        }
        found = true;
        for (; k < n && text[k] != '*'; ++k) {
            const char c = text[k];
            if (c != '0' && c != '1') continue;
            if (fuse < fuses) {
                SetFuseBit(map, fuse, c == '1');
            } else {
                if (skipped.dropped == 0 || fuse < skipped.firstDropped) skipped.firstDropped = fuse;
                ++skipped.dropped;
            }
            ++fuse;
        }
        i = k < n ? k : std::string::npos;
    }
    progress.Pos(2);
    if (!found) {
        buf.UnmapBlock(FALSE);
        return FALSE;
    }
    if (device && rules.jedecUserFusePack && device->Algorithm == rules.jedecUserFusePack)
        ReadUserFuses(text, *device, map, fuses);
    progress.Pos(3);
    if (rules.jedecVectors) buf.SetJedecVectors(ReadVectors(text, device ? device->PinCount : 0));
    progress.Pos(4);
    if (fileChecksum) *fileChecksum = ReadJedecChecksum(text.data(), text.size());
    skipped.fileFuses = ReadQfField(text);
    if (notTaken) *notTaken = skipped;
    if (setFuses) *setFuses = CountFuseBits(map, fuses);
    progress.Pos(5);
    buf.UnmapBlock(FALSE);
    return FlagValue(run);
}

int32_t LoadPofFile(CMemoryMapFile& buf, const std::string& path, const RunFlag* run, std::string* error) {
    std::string file;
    if (!ReadWholeFile(path, file) || file.compare(0, 3, "POF") != 0) return 0;
    std::vector<PofPacket> packets;
    std::string why;
    if (!ScanPofPackets(file, packets, &why)) {
        if (buf.OwnerWindow())
            SendMessage(buf.OwnerWindow(), UM_MESSAGE_REQUEST, MK_LOG, reinterpret_cast<LPARAM>(why.c_str()));
        if (error) *error = why;
        return 0;
    }

    Progress progress(buf.OwnerWindow(), CC_FILE_OPEN);
    progress.Range(file.size());
    const auto* data = reinterpret_cast<const uint8_t*>(file.data());
    for (const PofPacket& p : packets) {
        if (!Running(run)) break;
        if (p.tag == kPofTagEnd) break;
        if (p.tag == kPofTagFuses) StorePofFuses(buf, data + p.body);
        if (p.tag == kPofTagBlock) StorePofBlock(buf, data + p.body);
        progress.Pos(p.body + p.length);
    }
    progress.End();
    return FlagValue(run);
}

}  // namespace tvbuf
