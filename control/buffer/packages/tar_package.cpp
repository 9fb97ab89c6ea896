/*
 * Walks TAR archives header by header, builds ustar headers and words what is wrong with an
 * archive. TarWalk::Next checks the header at offset_, fills a TarEntry and moves offset_ past the
 * padded data; an end or fault is kept in final_ and returned from then on. Pax headers come out
 * as entries too, while the size and sparse records of extended ones wait in paxSize_ and
 * paxSparse_ for the entry behind them. TarEntryRefusal judges an entry by its type and paxRecord,
 * so it needs one that Next has filled.
 */
#include "control/buffer/packages/tar_package.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "control/buffer/formats/binary_files.h"

namespace tvbuf {

namespace {

bool IsOctal(uint8_t c) { return c >= '0' && c <= '7'; }

// What tar skips before the digits of a number field: blanks, tabs and the
// other white space.
bool IsLeadingSpace(uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Octal field: leading white space, digits, then only NUL or blanks. Empty
// when the field holds no digit or anything else.
std::optional<uint64_t> StrictOctal(const uint8_t* field, size_t width) {
    size_t i = 0;
    while (i < width && IsLeadingSpace(field[i])) ++i;
    if (i == width || !IsOctal(field[i])) return std::nullopt;
    uint64_t value = 0;
    for (; i < width && IsOctal(field[i]); ++i) value = value * 8 + static_cast<uint64_t>(field[i] - '0');
    // Digits after a blank fail here: "12 34" gives no value, not 12.
    for (; i < width; ++i)
        if (field[i] != 0 && field[i] != ' ') return std::nullopt;
    return value;
}

// Writes digits + 1 bytes, from the last digit back, three bits to a digit: 0644 in 7 digits
// becomes "0000644" and a NUL. Higher bits that do not fit are dropped, so callers must keep the
// value in range.
void PutOctal(uint8_t* field, size_t digits, uint64_t value) {
    for (size_t i = digits; i-- > 0; value >>= 3) field[i] = static_cast<uint8_t>('0' + (value & 7));
    field[digits] = 0;
}

bool AllZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

uint64_t RoundUpBlock(uint64_t v) { return (v + (kTarBlock - 1)) / kTarBlock * kTarBlock; }

// Types whose entries carry no data whatever their size field says: hard and
// symbolic links, character and block devices, directories, FIFOs.
bool HasNoData(char type) { return type >= '1' && type <= '6'; }

// Pax extended headers: their records are read up to this size.
constexpr uint64_t kMaxPaxBytes = 1 << 20;

// What the records of an extended header give: the "size" record
// (decimal; an empty value drops an earlier one), whether a GNU.sparse
// record is there, and the first record that would rename, retarget or
// resize the entries behind the header.
struct PaxRecords {
    std::optional<uint64_t> size;
    bool sparse = false;
    std::string changing;
};

// Keywords whose records give the entries behind the header another name,
// link target, size or data layout than their own headers hold.
bool ChangesEntry(std::string_view key) {
    return key == "path" || key == "linkpath" || key == "size" || key.substr(0, 11) == "GNU.sparse." ||
           key.substr(0, 11) == "GNU.volume.";
}

// Reads the records "<length> <keyword>=<value>\n" of an extended header's
// data into `out`. False with `fault` naming the record that cannot be read;
// `badSize` for a size record whose value is no usable size.
bool ReadPaxRecords(std::string_view data, PaxRecords& out, std::string& fault, bool& badSize) {
    size_t at = 0;
    auto bad = [&](const char* what) {
        char text[160];
        std::snprintf(text, sizeof text, "its record at byte %zu of %zu %s", at, data.size(), what);
        fault = text;
        return false;
    };
    while (at < data.size()) {
        size_t i = at;
        uint64_t length = 0;
        for (; i < data.size() && data[i] >= '0' && data[i] <= '9'; ++i) {
            length = length * 10 + static_cast<uint64_t>(data[i] - '0');
            // Stopping as soon as the number passes the data's size keeps a long run of digits
            // from overflowing.
            if (length > data.size()) return bad("gives a length past the records' end");
        }
        const size_t digits = i - at;
        if (digits == 0 || i == data.size() || data[i] != ' ')
            return bad("does not start with its length and a blank");
        if (length > data.size() - at) return bad("gives a length past the records' end");
        // Digits, a blank, one character and the line feed are the least; below that, the length
        // computed for `pair` would wrap or be zero.
        if (length < digits + 3) return bad("gives a length too short for a record");
        const std::string_view record = data.substr(at, length);
        if (record.back() != '\n') return bad("does not end where its length says (no line feed there)");
        // The length counts its own digits, the blank and the line feed: a size record of 1048576
        // starts with 16, for 2 + 1 + 12 + 1 bytes, and `pair` is the 12 bytes "size=1048576".
        const std::string_view pair = record.substr(digits + 1, length - digits - 2);
        const size_t eq = pair.find('=');
        if (eq == std::string_view::npos || eq == 0) return bad("holds no keyword=value");
        const std::string_view key = pair.substr(0, eq);
        const std::string_view value = pair.substr(eq + 1);
        if (key == "size") {
            if (value.empty()) {
                out.size.reset();
            } else {
                uint64_t v = 0;
                for (char c : value) {
                    // The bound leaves room for one more digit: v * 10 + 9 stays within INT64_MAX.
                    if (c < '0' || c > '9' || v > (static_cast<uint64_t>(INT64_MAX) - 9) / 10) {
                        badSize = true;
                        return bad("gives a size that is no number of bytes");
                    }
                    v = v * 10 + static_cast<uint64_t>(c - '0');
                }
                out.size = v;
            }
        } else if (key.substr(0, 11) == "GNU.sparse.") {
            out.sparse = true;
        }
        // The first such keyword is kept, and a size record with an empty value counts too. It is
        // made printable here because it comes from the archive and ends up in messages.
        if (out.changing.empty() && ChangesEntry(key)) out.changing = LogSafeName(key.data(), key.size());
        at += length;
    }
    return true;
}

}  // namespace

bool IsTarPackageName(const std::string& path) {
    if (path.size() < 3) return false;
    // No dot is asked for, and mixed case fails: "a.tar" and "mytar" pass, "a.Tar" does not.
    const char* tail = path.c_str() + path.size() - 3;
    return std::memcmp(tail, "tar", 3) == 0 || std::memcmp(tail, "TAR", 3) == 0;
}

bool MakeUstarHeader(const std::string& name, uint64_t size, uint8_t (&header)[kTarBlock]) {
    // The checks come before the header is touched, so a refusal leaves it as it was. A name as
    // long as the field is allowed and then has no NUL, a case TarName handles by its width limit.
    if (name.empty() || name.size() > kTarNameSize || name.find('\0') != std::string::npos ||
        size > kTarMaxOctalSize)
        return false;
    std::memset(header, 0, kTarBlock);
    std::memcpy(header, name.data(), name.size());
    PutOctal(header + 100, 7, 0644);  // mode
    PutOctal(header + 108, 7, 0);     // uid
    PutOctal(header + 116, 7, 0);     // gid
    SetTarSize(header, size);
    PutOctal(header + 136, 11, 0);  // mtime
    header[kTarTypeOffset] = '0';
    std::memcpy(header + kTarMagicOffset, "ustar", 6);
    std::memcpy(header + 263, "00", 2);  // version
    PutOctal(header + 329, 7, 0);        // devmajor
    PutOctal(header + 337, 7, 0);        // devminor
    // This comes last, since the sum covers the bytes set above.
    SetTarChecksum(header);
    return true;
}

std::string TarName(const uint8_t* header) {
    const void* nul = std::memchr(header, 0, kTarNameSize);
    size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - header) : kTarNameSize;
    return std::string(reinterpret_cast<const char*>(header), n);
}

std::optional<int64_t> TarSize(const uint8_t* header) {
    const uint8_t* field = header + kTarSizeOffset;
    // The top bit marks a binary size, for sizes that 11 octal digits, at most 8 GiB less one
    // byte, cannot express. The bytes 0x80, six zeros, 0x02 and four zeros give exactly 8 GiB.
    if (field[0] & 0x80) {
        // Base-256, big-endian two's complement in the bits after the marker.
        if (field[0] & 0x40) return std::nullopt;  // negative
        uint64_t value = 0;
        for (size_t i = 0; i < kTarSizeLength; ++i) {
            uint8_t b = i == 0 ? static_cast<uint8_t>(field[0] & 0x3F) : field[i];
            if (value > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) >> 8)) return std::nullopt;
            value = (value << 8) | b;
        }
        return static_cast<int64_t>(value);
    }
    size_t i = 0;
    while (i < kTarSizeLength && IsLeadingSpace(field[i])) ++i;
    int64_t value = 0;  // at most 12 digits: no overflow
    // More lenient than StrictOctal: reading stops at the first other byte, and a field with no
    // digit gives 0.
    for (; i < kTarSizeLength && IsOctal(field[i]); ++i) value = value * 8 + (field[i] - '0');
    return value;
}

// The stored checksum is not renewed, so it still belongs to the old size until SetTarChecksum
// runs. On false the header is unchanged.
bool SetTarSize(uint8_t* header, uint64_t size) {
    if (size > kTarMaxOctalSize) return false;
    PutOctal(header + kTarSizeOffset, 11, size);
    return true;
}

bool RewriteTarSize(uint8_t* header, uint64_t size, bool checksum) {
    if (!SetTarSize(header, size)) return false;
    if (checksum) SetTarChecksum(header);
    return true;
}

namespace {

// Unsigned and signed sums of the header with the checksum field as blanks.
std::pair<uint64_t, int64_t> HeaderSums(const uint8_t* header) {
    uint64_t unsignedSum = 0;
    int64_t signedSum = 0;
    for (size_t i = 0; i < kTarBlock; ++i) {
        // The field cannot be part of its own sum, so its 8 bytes count as blanks, 8 * 32 = 256,
        // whatever it holds.
        bool inField = i >= kTarChecksumOffset && i < kTarChecksumOffset + kTarChecksumLength;
        uint8_t b = inField ? uint8_t{' '} : header[i];
        unsignedSum += b;
        // Some old tar programs added the bytes as signed characters: 0xE9 counts as 233 in one
        // sum and as -23 in the other. For a header of plain ASCII the two sums agree.
        signedSum += static_cast<int8_t>(b);
    }
    return {unsignedSum, signedSum};
}

}  // namespace

void SetTarChecksum(uint8_t* header) {
    uint64_t sum = HeaderSums(header).first;  // at most 512 * 255: six digits
    // The field becomes six digits, a NUL and a blank. The largest sum, 130,560, is 377000 in
    // octal and just fits.
    PutOctal(header + kTarChecksumOffset, 6, sum);
    header[kTarChecksumOffset + 7] = ' ';
}

bool TarChecksumMatches(const uint8_t* header) {
    std::optional<uint64_t> stored = StrictOctal(header + kTarChecksumOffset, kTarChecksumLength);
    if (!stored) return false;
    auto [unsignedSum, signedSum] = HeaderSums(header);
    return *stored == unsignedSum || (signedSum >= 0 && *stored == static_cast<uint64_t>(signedSum));
}

// Comparing five bytes accepts both the ustar magic, which ends in a NUL, and the GNU one, which
// goes on with a blank.
bool HasUstarMagic(const uint8_t* header) { return std::memcmp(header + kTarMagicOffset, "ustar", 5) == 0; }

std::string LogSafeName(const void* field, size_t width) {
    const auto* p = static_cast<const uint8_t*>(field);
    std::string out;
    for (size_t i = 0; i < width && p[i] != 0; ++i) {
        // A line feed in a name becomes \x0A, so a name cannot start a log line of its own. Bytes
        // from 0x80 up pass unchanged, which keeps UTF-8 names readable.
        if (p[i] < 0x20 || p[i] == 0x7F) {
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\x%02X", p[i]);
            out += esc;
        } else {
            out += static_cast<char>(p[i]);
        }
    }
    return out;
}

// An empty answer means no objection. Next hands out 'L' and 'K' headers as ordinary entries
// without applying their names, so a caller must ask here before it relies on the name or link
// target of what follows.
std::string TarEntryRefusal(const TarEntry& entry) {
    switch (entry.type) {
        case 'x':
        case 'g': {
            // Records of times, owners and the like change nothing a merge
            // reads: the header is passed over as any other entry.
            if (entry.paxRecord.empty()) return {};
            const bool global = entry.type == 'g';
            // Next stores a keyword here that ChangesEntry accepted, so what is left for the final
            // branch below is a GNU.volume record.
            const std::string& key = entry.paxRecord;
            const char* behind = global ? "the entries behind it" : "the entry behind it";
            std::string change;
            if (key == "path")
                change = std::string("rename ") + behind;
            else if (key == "linkpath")
                change = std::string("retarget ") + behind;
            else if (key == "size")
                change = std::string("resize ") + behind;
            else if (key.compare(0, 11, "GNU.sparse.") == 0)
                change = std::string("make ") + behind + " GNU sparse data, which no merge can place";
            else
                change = std::string("make ") + behind + " part of a file split over volumes";
            return std::string("it is a pax ") + (global ? "global" : "extended") + " header whose record \"" + key +
                   "\" would " + change;
        }
        case 'L':
            return "it is a GNU long name, which would rename the entry behind it";
        case 'K':
            return "it is a GNU long link name, which would retarget the entry behind it";
        default:
            return {};
    }
}

std::string TarEntryRefusedText(const std::string& path, const TarEntry& entry, const std::string& cause) {
    return LogSafeName(path.data(), path.size()) + ": the entry \"" + LogSafeName(entry.header.data(), kTarNameSize) +
           "\" is refused: " + cause + ".";
}

const char* TarWalkStatusText(TarWalkStatus status) {
    switch (status) {
        case TarWalkStatus::kEntry:
            return "entry";
        case TarWalkStatus::kEnd:
            return "end of archive";
        case TarWalkStatus::kOpenFailed:
            return "cannot open the file";
        case TarWalkStatus::kReadFailed:
            return "cannot read a header";
        case TarWalkStatus::kCutHeader:
            return "the file ends inside an entry";
        case TarWalkStatus::kBadChecksum:
            return "bad header checksum";
        case TarWalkStatus::kBadSize:
            return "bad size field";
        case TarWalkStatus::kTruncatedData:
            return "entry data runs past the end of the file";
        case TarWalkStatus::kBadPaxHeader:
            return "bad pax extended header";
        case TarWalkStatus::kSparse:
            return "GNU sparse entry (the merges cannot place it)";
    }
    return "unknown";
}

std::string TarWalkFaultText(const std::string& path, const TarWalk& walk, TarWalkStatus status,
                             const TarEntry& entry) {
    const std::string archive = LogSafeName(path.data(), path.size());
    char text[512];
    if (status == TarWalkStatus::kTruncatedData) {
        // Next returns this status with dataOffset inside the file or at its end, so this cannot
        // wrap; `entry` must be the one that call filled.
        const uint64_t held = walk.fileSize() - entry.dataOffset;
        std::snprintf(text, sizeof text,
                      "%s: the entry \"%s\" runs past the end of the file: its size field gives %llu bytes, "
                      "the file holds %llu behind its header.",
                      archive.c_str(), LogSafeName(entry.header.data(), kTarNameSize).c_str(),
                      static_cast<unsigned long long>(entry.size), static_cast<unsigned long long>(held));
    } else if (status == TarWalkStatus::kOpenFailed) {
        std::snprintf(text, sizeof text, "%s: %s.", archive.c_str(), TarWalkStatusText(status));
    } else if (!walk.paxFault().empty() &&
               (status == TarWalkStatus::kBadPaxHeader || status == TarWalkStatus::kBadSize)) {
        // kBadSize comes from a header's size field or from a pax size record; a non-empty
        // paxFault tells the two apart.
        std::snprintf(text, sizeof text, "%s: %s at offset 0x%llX: %s.", archive.c_str(), TarWalkStatusText(status),
                      static_cast<unsigned long long>(walk.offset()), walk.paxFault().c_str());
    } else {
        std::snprintf(text, sizeof text, "%s: %s at offset 0x%llX.", archive.c_str(), TarWalkStatusText(status),
                      static_cast<unsigned long long>(walk.offset()));
    }
    return text;
}

// A constructor cannot return a status, so a failed stat waits in final_ for the first Next. The
// size is taken once here, and later growth of the file is not seen.
TarWalk::TarWalk(std::string path) : path_(std::move(path)) {
    struct stat st {};
    if (stat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        final_ = TarWalkStatus::kOpenFailed;
    else
        fileSize_ = static_cast<uint64_t>(st.st_size);
}

TarWalkStatus TarWalk::Stop(TarWalkStatus status) {
    final_ = status;
    return status;
}

TarWalkStatus TarWalk::Next(TarEntry& entry) {
    if (final_) return *final_;
    if (offset_ == fileSize_) return Stop(TarWalkStatus::kEnd);
    // Padding cut from the last entry is reported here: 400 data bytes behind a header at 0, in a
    // file of 1,000 bytes, put offset_ at 1,024. The first test also keeps the subtraction from
    // wrapping.
    if (offset_ > fileSize_ || fileSize_ - offset_ < kTarBlock) return Stop(TarWalkStatus::kCutHeader);

    TarHeaderBytes header{};
    if (!ReadFileRange(path_, offset_, header.data(), kTarBlock)) return Stop(TarWalkStatus::kReadFailed);
    // This must come before the checksum test: a zero block holds no checksum digits and would be
    // taken for a damaged header. One such block is enough to end the walk.
    if (AllZero(header.data(), kTarBlock)) {
        endBlock_ = true;
        return Stop(TarWalkStatus::kEnd);
    }
    if (!TarChecksumMatches(header.data())) return Stop(TarWalkStatus::kBadChecksum);
    std::optional<int64_t> size = TarSize(header.data());
    if (!size || *size < 0) return Stop(TarWalkStatus::kBadSize);

    const char type = static_cast<char>(header[kTarTypeOffset]);
    const bool extended = type == 'x';
    uint64_t fieldSize = static_cast<uint64_t>(*size);
    // A global header between an extended one and its entry does not use up the waiting records.
    // Other types do, and the records are cleared so that they cannot reach a second entry.
    if (!extended && type != 'g') {
        // The records of the extended headers before it are this entry's.
        const bool sparse = paxSparse_ || type == 'S';
        // The pax size wins over the header's own field, which may be too small to express it.
        if (paxSize_) fieldSize = *paxSize_;
        paxSize_.reset();
        paxSparse_ = false;
        if (sparse) return Stop(TarWalkStatus::kSparse);
    }
    const uint64_t dataOffset = offset_ + kTarBlock;
    const uint64_t dataSize = HasNoData(type) ? 0 : fieldSize;
    if (dataSize > fileSize_ - dataOffset) {
        // What the operator is told of it.
        entry = TarEntry{};
        entry.headerOffset = offset_;
        entry.dataOffset = dataOffset;
        entry.size = dataSize;
        entry.name = TarName(header.data());
        entry.type = type;
        entry.header = header;
        return Stop(TarWalkStatus::kTruncatedData);
    }
    std::string changing;
    if (extended || type == 'g') {
        // Tested before the string is made, so a header cannot ask for more than 1 MiB of memory.
        if (dataSize > kMaxPaxBytes) {
            char text[96];
            std::snprintf(text, sizeof text, "its records take %llu bytes, more than the %llu read",
                          static_cast<unsigned long long>(dataSize), static_cast<unsigned long long>(kMaxPaxBytes));
            paxFault_ = text;
            return Stop(TarWalkStatus::kBadPaxHeader);
        }
        std::string data(static_cast<size_t>(dataSize), '\0');
        if (dataSize > 0 && !ReadFileRange(path_, dataOffset, data.data(), dataSize))
            return Stop(TarWalkStatus::kReadFailed);
        // A global header's records are checked alone; only an extended
        // header's size and sparse records apply to the entry behind it.
        PaxRecords records;
        // Starting from the waiting values lets several extended headers before one entry add up:
        // a later size replaces an earlier one, and an empty one drops it.
        if (extended) {
            records.size = paxSize_;
            records.sparse = paxSparse_;
        }
        bool badSize = false;
        if (!ReadPaxRecords(data, records, paxFault_, badSize))
            return Stop(badSize ? TarWalkStatus::kBadSize : TarWalkStatus::kBadPaxHeader);
        if (extended) {
            paxSize_ = records.size;
            paxSparse_ = records.sparse;
        }
        changing = std::move(records.changing);
    }

    entry.headerOffset = offset_;
    entry.dataOffset = dataOffset;
    entry.size = dataSize;
    entry.name = TarName(header.data());
    entry.type = type;
    // Old archives mark a plain file with a zero byte; '7', a contiguous file, is treated as plain
    // as well.
    entry.regular = type == '0' || type == 0 || type == '7';
    entry.ustar = HasUstarMagic(header.data());
    entry.header = header;
    entry.paxRecord = std::move(changing);
    // Moved on success alone, so after a fault offset_ still points at the header concerned. An
    // entry at 0 with 700 data bytes leads to 512 + 1,024 = 1,536.
    offset_ = dataOffset + RoundUpBlock(dataSize);  // no overflow: dataSize <= fileSize_
    return TarWalkStatus::kEntry;
}

}  // namespace tvbuf
