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

#include "control/buffer/storage/buffer_tools.h"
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

// The default fuse state of the text by the model's rule (1 or 0) and where
// the field that decides it starts (npos without one). The scan ends when the
// run flag is cleared (default 0).
struct DefaultState {
    bool set = false;
    size_t at = std::string::npos;
};
DefaultState DefaultFuseState(const std::string& text, const FormatRules& rules, const RunFlag* run) {
    for (size_t i = text.find('*'); i != std::string::npos && Running(run); i = text.find('*', i + 1)) {
        const size_t j = FieldStart(text, i, false);
        if (j >= text.size()) break;
        const char next = j + 1 < text.size() ? text[j + 1] : '\0';
        if (!rules.jedecBareOneDefault) {
            if (text[j] == 'F') return {next == '1', j};
        } else if (text[j] == '1') {
            return {true, j};
        } else if (text[j] == 'F' && (next == '0' || next == '1')) {
            return {next == '1', j};
        }
    }
    return {};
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
// its STX, or after a "*"); nothing without one, without a digit in it or
// with a count past 64 bits (the field check says so).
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
                if (v > (UINT64_MAX - d) / 10) return std::nullopt;
                v = v * 10 + d;
            }
            return v;
        }
        if (star == std::string::npos) return std::nullopt;
        j = FieldStart(text, star, true);
    }
}

// The file's own text of a field in quotes, for a log line: a run of blanks
// and line ends reads as one blank, other control characters as "?", and a
// long field is cut behind "...".
std::string Quoted(const std::string& text, size_t from, size_t to) {
    constexpr size_t kMost = 48;
    while (from < to && IsLineSpace(text[from])) ++from;
    while (to > from && IsLineSpace(text[to - 1])) --to;
    std::string out;
    size_t i = from;
    for (; i < to && out.size() < kMost; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (IsLineSpace(text[i])) {
            if (!out.empty() && out.back() != ' ') out.push_back(' ');
        } else {
            out.push_back(c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c));
        }
    }
    if (i < to) out += "...";
    return "\"" + out + "\"";
}

enum class NumberFault { None, Missing, Negative, NotDecimal, Past64Bits };

// A decimal number at text[from, to) behind optional blanks, up to a blank
// or the end; `end` gets where it stops.
NumberFault ReadDecimal(const std::string& text, size_t from, size_t to, uint64_t& value, size_t& end,
                        bool skipBlanks = true) {
    while (skipBlanks && from < to && text[from] == ' ') ++from;
    value = 0;
    size_t k = from;
    bool over = false;
    for (; k < to && !IsLineSpace(text[k]); ++k) {
        if (text[k] < '0' || text[k] > '9') {
            end = k;
            if (k == from && text[k] == '-') return NumberFault::Negative;
            return NumberFault::NotDecimal;
        }
        const uint64_t d = static_cast<uint64_t>(text[k] - '0');
        if (value > (UINT64_MAX - d) / 10) over = true;
        value = value * 10 + d;
    }
    end = k;
    if (k == from) return NumberFault::Missing;
    return over ? NumberFault::Past64Bits : NumberFault::None;
}

const char* NumberFaultText(NumberFault f) {
    switch (f) {
        case NumberFault::Missing: return "has no number";
        case NumberFault::Negative: return "holds a negative number";
        case NumberFault::NotDecimal: return "holds no decimal number";
        case NumberFault::Past64Bits: return "holds a number past 64 bits";
        case NumberFault::None: break;
    }
    return "";
}

// What a look over the fields of a JEDEC text found: a fault that refuses the
// file, and the lines of the fields that were not taken as written.
struct JedecFaults {
    std::string refusal;
    std::vector<std::string> notes;
};

// The field [from, to) (behind its "*", up to the next "*").
void CheckField(const std::string& text, size_t from, size_t to, size_t defaultAt, bool defaultSet,
                JedecFaults& out) {
    size_t j = from;
    while (j < to && IsLineSpace(text[j])) ++j;
    if (j >= to) return;
    const std::string quoted = Quoted(text, j, to);
    auto note = [&](const std::string& what) { out.notes.push_back("The JEDEC " + what); };
    const char c = text[j];
    auto bare = [&](size_t at) {
        // The rest of the field after position `at` is blank.
        for (; at < to; ++at)
            if (!IsLineSpace(text[at])) return false;
        return true;
    };
    if (c == 'Q' && j + 1 < to && (text[j + 1] == 'F' || text[j + 1] == 'P' || text[j + 1] == 'V')) {
        const char* name = text[j + 1] == 'F' ? "fuse count" : text[j + 1] == 'P' ? "pin count" : "test vector count";
        uint64_t v = 0;
        size_t end = 0;
        NumberFault f = ReadDecimal(text, j + 2, to, v, end);
        if (f == NumberFault::None && !bare(end)) f = NumberFault::NotDecimal;
        if (f != NumberFault::None)
            note(std::string(name) + " field " + quoted + " " + NumberFaultText(f) + ": it was ignored.");
        return;
    }
    if (c == 'L') {
        uint64_t first = 0;
        size_t end = 0;
        const NumberFault f = ReadDecimal(text, j + 1, to, first, end, false);
        if (f != NumberFault::None) {
            note(std::string("fuse field ") + quoted + " " +
                 (f == NumberFault::Missing ? "has no fuse number" : NumberFaultText(f)) + ": it was not taken.");
            return;
        }
        for (size_t k = end; k < to; ++k) {
            if (text[k] == '0' || text[k] == '1' || IsLineSpace(text[k])) continue;
            note("fuse field " + quoted + " holds " + Quoted(text, k, k + 1) +
                 ", which is not a fuse state: it was skipped.");
            break;
        }
        return;
    }
    if (c == 'F' || c == 'G') {
        if (j + 1 < to && (text[j + 1] == '0' || text[j + 1] == '1') && bare(j + 2)) return;
        if (c == 'G') {
            note("security fuse field " + quoted + " is neither G0 nor G1: it was ignored.");
        } else if (j == defaultAt) {
            note("default fuse field " + quoted + " is neither F0 nor F1: the default fuse state was read from it as " +
                 (defaultSet ? "1." : "0."));
        } else {
            note("default fuse field " + quoted + " is neither F0 nor F1: it was ignored.");
        }
        return;
    }
    if (c == 'C') {
        size_t k = j + 1;
        while (k < to && HexValue(text[k]) >= 0) ++k;
        if (k != j + 5 || !bare(k))
            note("checksum field " + quoted + " is not four hexadecimal digits: it was ignored.");
        else if (to + 1 >= text.size() || (text[to + 1] != '\r' && text[to + 1] != '\n'))
            note("checksum field " + quoted + " is not followed by a line end: it was ignored.");
        return;
    }
}

// Looks over the text between its start (STX) and end (ETX) characters. A
// text without its end character, or with a field that runs into it without
// its "*", is cut short and refused.
JedecFaults CheckJedecText(const std::string& text, size_t defaultAt, bool defaultSet) {
    JedecFaults out;
    const size_t stx = text.find('\x02');
    const size_t begin = stx == std::string::npos ? 0 : stx + 1;
    const size_t etx = text.find('\x03', begin);
    const size_t end = etx == std::string::npos ? text.size() : etx;
    const size_t lastStar = end == 0 ? std::string::npos : text.rfind('*', end - 1);
    const size_t tail = lastStar == std::string::npos || lastStar < begin ? begin : lastStar + 1;
    bool cut = false;
    for (size_t k = tail; k < end; ++k) cut = cut || !IsLineSpace(text[k]);
    if (etx == std::string::npos) {
        if (cut) {
            out.refusal = "The JEDEC file is cut short: its last field " + Quoted(text, tail, end) +
                          " has no closing \"*\" and the file no end character (ETX).";
        } else if (lastStar != std::string::npos && lastStar >= begin) {
            const size_t before = lastStar == begin ? std::string::npos : text.rfind('*', lastStar - 1);
            const size_t from = before == std::string::npos || before < begin ? begin : before + 1;
            out.refusal = "The JEDEC file is cut short: it has no end character (ETX) after its last field " +
                          Quoted(text, from, lastStar + 1) + ".";
        } else {
            out.refusal = "The JEDEC file is cut short: it has no end character (ETX).";
        }
        return out;
    }
    if (cut) {
        out.refusal = "The JEDEC file is cut short: its field " + Quoted(text, tail, end) +
                      " runs into the end character (ETX) without its closing \"*\".";
        return out;
    }
    if (stx == std::string::npos)
        out.notes.push_back("The JEDEC file has no start character (STX): it begins " +
                            Quoted(text, 0, std::min(text.find_first_of("\r\n"), text.size())) + ".");
    // The first field, before the first "*", is the file's free-text heading.
    size_t star = text.find('*', begin);
    while (star != std::string::npos && star < end) {
        const size_t next = text.find('*', star + 1);
        const size_t to = next == std::string::npos || next > end ? end : next;
        CheckField(text, star + 1, to, defaultAt, defaultSet, out);
        star = next;
    }
    return out;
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

// What a fuse packet did to the buffer.
enum class Stored { Nothing, Fuses, Failed };

// The buffer write of a packet, and what it did.
Stored WritePacket(CMemoryMapFile& buf, uint64_t offset, const uint8_t* data, uint64_t length) {
    return buf.WriteData(offset, data, length) ? Stored::Fuses : Stored::Failed;
}

// Tag 17: first fuse, a word, fuse count, flags, then the data. Fuses when a
// fuse went to the buffer, Failed when the buffer could not be read or
// written.
Stored StorePofFuses(CMemoryMapFile& buf, const uint8_t* body) {
    size_t f = 0;
    const uint64_t first = ReadLE32(body, f);
    ReadLE16(body, f);
    const uint64_t count = ReadLE32(body, f);
    const uint16_t flags = ReadLE16(body, f);
    const uint8_t* data = body + f;
    const uint64_t size = buf.BufferSize();
    if (count == 0 || first / 8 >= size) return Stored::Nothing;
    if (flags & 1) {
        // Whole bytes from byte first / 8 on.
        const uint64_t bytes = std::min((count + 7) / 8, size - first / 8);
        return WritePacket(buf, first / 8, data, bytes);
    }
    // One byte per fuse: the character "1" clears it, anything else sets it.
    const uint64_t last = std::min(first + count - 1, size * 8 - 1);
    const uint64_t lo = first / 8;
    std::vector<uint8_t> map(static_cast<size_t>(last / 8 - lo + 1));
    if (!buf.ReadData(lo, map.data(), map.size())) return Stored::Failed;
    for (uint64_t fuse = first; fuse <= last; ++fuse)
        SetFuseBit(map.data(), fuse - lo * 8, data[fuse - first] != '1');
    return WritePacket(buf, lo, map.data(), map.size());
}

// Tag 7: rows x columns units from unit B + A x columns, each ANDed with the
// mask. Fuses when a unit went to the buffer.
Stored StorePofBlock(CMemoryMapFile& buf, const uint8_t* body) {
    size_t f = 0;
    const uint64_t a = ReadLE16(body, f), b = ReadLE16(body, f);
    const uint64_t rows = ReadLE16(body, f), columns = ReadLE16(body, f);
    const uint16_t mask = ReadLE16(body, f);
    const uint16_t flags = ReadLE16(body, f);
    const uint8_t* data = body + f;
    const uint64_t unitBytes = flags & 1 ? 2 : 1;
    const uint64_t offset = (b + a * columns) * unitBytes;
    const uint64_t size = buf.BufferSize();
    if (offset >= size) return Stored::Nothing;
    const uint64_t units = std::min(rows * columns, (size - offset) / unitBytes);  // whole units only
    std::vector<uint8_t> out(static_cast<size_t>(units * unitBytes));
    for (size_t i = 0; i < out.size(); ++i) out[i] = data[i] & static_cast<uint8_t>(i % unitBytes ? mask >> 8 : mask);
    return out.empty() ? Stored::Nothing : WritePacket(buf, offset, out.data(), out.size());
}

// The line of a fuse file load whose buffer write failed, in the words of
// the fills; a read of the buffer that failed is said as such.
std::string LoadWriteFailedLine(const CMemoryMapFile& buf, const char* what) {
    if (buf.WriteFailed()) return WriteFailedLine(buf, what);
    return std::string(what) + " failed: the buffer could not be read or written.";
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
                   const RunFlag* run, const DeviceView* device, JedecNotTaken* notTaken, std::string* refusal) {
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
    const FormatRules& rules = buf.Model().formats;
    const DefaultState state = DefaultFuseState(text, rules, run);
    const JedecFaults faults = CheckJedecText(text, state.at, state.set);
    auto log = [&buf](const std::string& line) {
        if (buf.OwnerWindow())
            SendMessage(buf.OwnerWindow(), UM_MESSAGE_REQUEST, MK_LOG, reinterpret_cast<LPARAM>(line.c_str()));
    };
    if (!faults.refusal.empty()) {
        log(faults.refusal);
        if (refusal) *refusal = faults.refusal;
        return FALSE;
    }
    // A file malformed throughout is told by its first fields and a count.
    constexpr size_t kMostNotes = 16;
    for (size_t k = 0; k < faults.notes.size() && k < kMostNotes; ++k) log(faults.notes[k]);
    if (faults.notes.size() > kMostNotes)
        log("The JEDEC file holds " + std::to_string(faults.notes.size() - kMostNotes) +
            " more malformed fields, not named here.");
    if (mapBytes == 0 || !buf.HasMapping()) return FALSE;
    // The map is made in memory (at most kMaxJedecFuses / 8 bytes) and goes
    // to the buffer in one checked write once the file stands. The default
    // fills every byte of the map, the bits of a last partial byte past the
    // last fuse too: the sums are taken over the bytes as the units hold them.
    static_assert(kMaxJedecFuses / 8 <= (1u << 20), "the fuse map is built in memory");
    std::vector<uint8_t> bytes(mapBytes, state.set ? 0xFF : 0x00);
    uint8_t* map = bytes.data();
    // Every end from here puts the map in the buffer; a failed write answers
    // for the load with its line.
    auto store = [&]() -> bool {
        buf.ForgetWriteFailure();
        if (buf.WriteData(0, map, mapBytes)) return true;
        const std::string line = LoadWriteFailedLine(buf, "JEDEC file load");
        if (refusal)
            *refusal = line;  // the caller's command ends with it
        else
            TellBufferLine(buf, line);
        return false;
    };
    progress.Pos(1);

    bool found = false;
    uint64_t placed = 0;  // fuse states that fell within the map
    const size_t n = text.size();
    size_t i = text.find('*');
    while (i != std::string::npos && Running(run)) {
        size_t j = FieldStart(text, i, true);
        if (j >= n || text[j] != 'L') {
            i = text.find('*', j);
            continue;
        }
        // Decimal first fuse up to a blank; anything else in it, or a number
        // past 64 bits, drops the field (the field check said so).
        const size_t star = text.find('*', j);
        const size_t to = star == std::string::npos ? n : star;
        uint64_t fuse = 0;
        size_t k = j + 1;
        if (ReadDecimal(text, j + 1, to, fuse, k, false) != NumberFault::None) {
            i = star;
            continue;
        }
        found = true;
        for (; k < to; ++k) {
            const char c = text[k];
            if (c != '0' && c != '1') continue;
            if (fuse < fuses) {
                SetFuseBit(map, fuse, c == '1');
                ++placed;
            } else {
                if (skipped.dropped == 0 || fuse < skipped.firstDropped) skipped.firstDropped = fuse;
                ++skipped.dropped;
            }
            if (fuse == UINT64_MAX) break;  // no fuse follows the last one
            ++fuse;
        }
        i = star;
    }
    progress.Pos(2);
    if (!found) {
        if (!store()) return FALSE;
        if (Running(run)) {
            const std::string line = "The JEDEC file holds no fuse field (L) that could be taken: it was not loaded.";
            log(line);
            if (refusal) *refusal = line;
        }
        return FALSE;
    }
    if (placed == 0 && skipped.dropped > 0) {
        if (!store()) return FALSE;
        if (Running(run)) {
            char line[256];
            std::snprintf(line, sizeof line,
                          "The JEDEC file gives no fuse within the %llu fuses the buffer takes (its first at fuse "
                          "%llu): it was not loaded.",
                          static_cast<unsigned long long>(fuses), static_cast<unsigned long long>(skipped.firstDropped));
            log(line);
            if (refusal) *refusal = line;
        }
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
    if (!store()) return FALSE;
    progress.Pos(5);
    return FlagValue(run);
}

int32_t LoadPofFile(CMemoryMapFile& buf, const std::string& path, const RunFlag* run, std::string* error) {
    std::string why;
    auto refuse = [&] {
        if (buf.OwnerWindow())
            SendMessage(buf.OwnerWindow(), UM_MESSAGE_REQUEST, MK_LOG, reinterpret_cast<LPARAM>(why.c_str()));
        if (error) *error = why;
        return 0;
    };
    std::string file;
    if (!ReadWholeFile(path, file)) return 0;
    if (file.compare(0, 3, "POF") != 0) {
        why = "POF file error: the file does not start with the \"POF\" tag.";
        return refuse();
    }
    std::vector<PofPacket> packets;
    if (!ScanPofPackets(file, packets, &why)) return refuse();
    // Packets read up to the end packet, as the load below reads them.
    const auto end = std::find_if(packets.begin(), packets.end(), [](const PofPacket& p) { return p.tag == kPofTagEnd; });
    if (std::none_of(packets.begin(), end,
                     [](const PofPacket& p) { return p.tag == kPofTagFuses || p.tag == kPofTagBlock; })) {
        why = "POF file error: the file holds no fuse packet (tag 17 or 7) before its end.";
        return refuse();
    }

    Progress progress(buf.OwnerWindow(), CC_FILE_OPEN);
    progress.Range(file.size());
    const auto* data = reinterpret_cast<const uint8_t*>(file.data());
    bool stored = false;
    buf.ForgetWriteFailure();
    for (const PofPacket& p : packets) {
        if (!Running(run)) break;
        if (p.tag == kPofTagEnd) break;
        Stored packet = Stored::Nothing;
        if (p.tag == kPofTagFuses) packet = StorePofFuses(buf, data + p.body);
        if (p.tag == kPofTagBlock) packet = StorePofBlock(buf, data + p.body);
        if (packet == Stored::Failed) {
            progress.End();
            why = LoadWriteFailedLine(buf, "POF file load");
            if (error)
                *error = why;  // the caller's command ends with it
            else
                TellBufferLine(buf, why);
            return 0;
        }
        stored = stored || packet == Stored::Fuses;
        progress.Pos(p.body + p.length);
    }
    progress.End();
    if (!stored && Running(run)) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "POF file error: its fuse packets place no fuse within the buffer's %llu bytes.",
                      static_cast<unsigned long long>(buf.BufferSize()));
        why = text;
        return refuse();
    }
    return FlagValue(run);
}

}  // namespace tvbuf
