#include "control/buffer/formats/hex_formats.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "control/buffer/formats/binary_files.h"
#include "control/buffer/storage/file_descriptor.h"
#include "control/buffer/base/messages.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace tvbuf {
namespace {

constexpr uint8_t kBad = 0xFF;

struct DigitTable {
    uint8_t v[256];
    constexpr DigitTable() : v() {
        for (int i = 0; i < 256; ++i) v[i] = kBad;
        for (int i = 0; i < 10; ++i) v['0' + i] = static_cast<uint8_t>(i);
        for (int i = 0; i < 6; ++i) {
            v['A' + i] = static_cast<uint8_t>(10 + i);
            v['a' + i] = static_cast<uint8_t>(10 + i);
        }
    }
};
constexpr DigitTable kDigits;

inline bool IsHex(char c) { return kDigits.v[static_cast<uint8_t>(c)] != kBad; }
// Digit value, 0 for a non-digit.
inline uint32_t Dv(char c) {
    uint8_t v = kDigits.v[static_cast<uint8_t>(c)];
    return v == kBad ? 0 : v;
}

// Byte value of every pair of characters (a non-digit counts 0).
struct PairTable {
    uint8_t v[65536];
    constexpr PairTable() : v() {
        for (int hi = 0; hi < 256; ++hi)
            for (int lo = 0; lo < 256; ++lo) {
                uint8_t a = kDigits.v[hi], b = kDigits.v[lo];
                v[hi << 8 | lo] = static_cast<uint8_t>((a == kBad ? 0 : a) << 4 | (b == kBad ? 0 : b));
            }
    }
};
const PairTable kPairs;

inline uint8_t ByteAt(const char* s, size_t i) {
    return kPairs.v[static_cast<uint8_t>(s[i]) << 8 | static_cast<uint8_t>(s[i + 1])];
}

#ifdef __SSE2__
// Values of 16 characters taken as hex digits (0 for a non-digit); `valid`
// keeps only the lanes that were digits.
inline __m128i DigitValues(__m128i c, __m128i& valid) {
    __m128i d = _mm_sub_epi8(c, _mm_set1_epi8('0'));
    __m128i isDigit = _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d);
    __m128i u = _mm_sub_epi8(_mm_or_si128(c, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
    __m128i isLetter = _mm_cmpeq_epi8(_mm_min_epu8(u, _mm_set1_epi8(5)), u);
    valid = _mm_and_si128(valid, _mm_or_si128(isDigit, isLetter));
    return _mm_or_si128(_mm_and_si128(isDigit, d), _mm_and_si128(isLetter, _mm_add_epi8(u, _mm_set1_epi8(10))));
}

// The 16 bytes of 32 characters, pairs read as ByteAt reads them.
inline __m128i Decode16(const char* s, __m128i& valid) {
    const __m128i lowByte = _mm_set1_epi16(0x00FF);
    __m128i a = DigitValues(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), valid);
    __m128i b = DigitValues(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16)), valid);
    a = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(a, lowByte), 4), _mm_srli_epi16(a, 8));
    b = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(b, lowByte), 4), _mm_srli_epi16(b, 8));
    return _mm_packus_epi16(a, b);
}

inline unsigned SumBytes16(__m128i v) {
    __m128i sad = _mm_sad_epu8(v, _mm_setzero_si128());
    return static_cast<unsigned>(_mm_cvtsi128_si32(sad) + _mm_extract_epi16(sad, 4));
}
#endif

// Decodes n bytes from 2n characters; returns the sum of the bytes.
unsigned DecodePairs(const char* s, uint8_t* out, size_t n) {
    unsigned sum = 0;
    size_t i = 0;
#ifdef __SSE2__
    __m128i valid = _mm_set1_epi8(-1);
    for (; i + 16 <= n; i += 16) {
        __m128i bytes = Decode16(s + 2 * i, valid);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), bytes);
        sum += SumBytes16(bytes);
    }
#endif
    for (; i < n; ++i) sum += out[i] = ByteAt(s, 2 * i);
    return sum;
}

#ifdef __SSE2__
// Decodes n bytes from 2n characters into `out` a block of 16 at a time: the
// last block reads up to 30 characters past the digits and writes up to 15
// bytes past the n, both of which the callers have room for. Returns the sum
// of the n bytes.
unsigned DecodeInto(uint8_t* out, const char* s, size_t n) {
    // 16 bytes of FF then 16 of 0: 16 - r bytes on, the mask of r lanes.
    static constexpr uint8_t kLanes[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                           0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    __m128i unused = _mm_setzero_si128();
    unsigned sum = 0;
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m128i v = Decode16(s + 2 * i, unused);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
        sum += SumBytes16(v);
    }
    if (i < n) {
        __m128i v = Decode16(s + 2 * i, unused);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
        __m128i lanes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kLanes + 16 - (n - i)));
        sum += SumBytes16(_mm_and_si128(v, lanes));
    }
    return sum;
}
#endif

// Whether all n characters are hex digits.
inline bool AllHex(const char* s, size_t n) {
#ifdef __SSE2__
    if (n >= 16) {
        __m128i all = _mm_set1_epi8(-1);
        size_t i = 0;
        for (; i + 16 <= n; i += 16) DigitValues(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)), all);
        if (i < n) DigitValues(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + n - 16)), all);
        return _mm_movemask_epi8(all) == 0xFFFF;
    }
#endif
    for (size_t i = 0; i < n; ++i)
        if (!IsHex(s[i])) return false;
    return true;
}

constexpr char kHexUpper[] = "0123456789ABCDEF";

// The two upper-case digits of every byte.
struct HexPairs {
    char c[256][2];
    constexpr HexPairs() : c() {
        for (int i = 0; i < 256; ++i) {
            c[i][0] = kHexUpper[i >> 4];
            c[i][1] = kHexUpper[i & 15];
        }
    }
};
constexpr HexPairs kHexPairs;

void SendText(HWND owner, MessageKind kind, const char* text) {
    if (owner) SendMessage(owner, UM_MESSAGE_REQUEST, kind, reinterpret_cast<LPARAM>(text));
}

// Splits a file into lines at LF, CR LF or a lone CR; a line longer than
// kMaxHexLine comes in pieces of that length. Reads `capacity` bytes at a time
// (more than two of the longest lines).
class LineReader {
public:
    LineReader(int fd, size_t capacity)
        : fd_(fd), capacity_(std::max(capacity, 2 * kMaxHexLine + 4)), data_(new char[capacity_ + kPadding]) {
        std::memset(data_.get() + capacity_, 0, kPadding);
    }
    // Characters past the end that a block decoder may read.
    static constexpr size_t kPadding = 64;
    // The characters not yet taken, at least one whole line of them unless
    // the file ends first; their count, 0 at the end.
    size_t Window(const char*& begin) {
        if (end_ - begin_ <= kMaxHexLine + 1 && !eof_) Fill();
        begin = data_.get() + begin_;
        return end_ - begin_;
    }
    // Takes n characters of the window.
    void Skip(size_t n) { begin_ += n; }
    // Next line without its end; `consumed` counts the characters taken.
    bool Next(const char*& line, size_t& length, size_t& consumed) {
        const char* b;
        const size_t avail = Window(b);
        if (avail == 0) return false;
        size_t limit = std::min(avail, kMaxHexLine);
        auto* lf = static_cast<const char*>(std::memchr(b, '\n', std::min(avail, kMaxHexLine + 1)));
        const char* e = lf ? lf : b + limit;
        auto* cr = static_cast<const char*>(std::memchr(b, '\r', static_cast<size_t>(e - b)));
        size_t take;
        if (cr) {
            length = static_cast<size_t>(cr - b);
            take = length + 1;
            if (take < avail && cr[1] == '\n') ++take;
        } else if (lf) {
            length = static_cast<size_t>(lf - b);
            take = length + 1;
        } else {
            length = limit;
            take = limit;
        }
        line = b;
        consumed = take;
        begin_ += take;
        return true;
    }
    bool failed() const { return failed_; }
    // The read's errno when it failed.
    int error() const { return error_; }

private:
    void Fill() {
        if (begin_ > 0) {
            std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        while (end_ < capacity_ && !eof_) {
            ssize_t n = read(fd_, data_.get() + end_, capacity_ - end_);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                failed_ = n < 0;
                if (failed_) error_ = errno;
                eof_ = true;
                break;
            }
            end_ += static_cast<size_t>(n);
        }
    }
    int fd_;
    size_t capacity_;
    std::unique_ptr<char[]> data_;
    size_t begin_ = 0, end_ = 0;
    bool eof_ = false;
    bool failed_ = false;
    int error_ = 0;
};

// Where the records a load leaves out lie, as the words that end its line:
// "outside the buffer's N bytes at file offset Xh and buffer offset Yh".
std::string OutsideTheBuffer(uint64_t bufferSize, uint64_t fileOffset, uint64_t bufferOffset) {
    char text[160];
    std::snprintf(text, sizeof text, "outside the buffer's %llu bytes at file offset %llXh and buffer offset %llXh",
                  static_cast<unsigned long long>(bufferSize), static_cast<unsigned long long>(fileOffset),
                  static_cast<unsigned long long>(bufferOffset));
    return text;
}

// The loads and saves of text files work in blocks of at most this many
// bytes: few system calls, and little memory touched for the first time.
constexpr uint64_t kTextBlock = 256 << 10;

// Bytes a load reads at a time: the whole of a small file, a block of a large one.
size_t ReadCapacity(uint64_t fileSize) {
    return static_cast<size_t>(std::min<uint64_t>(fileSize + 1, kTextBlock));
}

// Decodes record lines and gathers contiguous bytes before they go into the
// buffer.
class HexLoader {
public:
    // `fileSize` bounds the bytes the file can hold, and so the stage.
    HexLoader(CMemoryMapFile& buf, uint64_t fileOffset, uint64_t bufferOffset, uint64_t fileSize)
        : buf_(buf),
          size_(buf.BufferSize()),
          fileOffset_(fileOffset),
          shift_(bufferOffset - fileOffset),
          stageCapacity_(static_cast<size_t>(std::clamp<uint64_t>(fileSize / 2, kMinStage, kMaxStage))),
          stage_(new uint8_t[stageCapacity_ + 16]) {}

    // Decodes an Intel or S-record line at the start of the `avail`
    // characters of `s` without first looking for its end: its byte count
    // says where the record ends, and the line is taken this way only when
    // every character up to there is a hex digit and a line end follows, so
    // it decodes exactly as through Decode. Returns the characters taken with
    // the line end, 0 when the line must go through the line reader.
    size_t DecodeRecordLine(const char* s, size_t avail, uint64_t lineNo) {
        size_t n;
        if (s[0] == ':' && avail > 11)
            n = 11 + 2 * size_t{ByteAt(s, 1)};
        else if (s[0] == 'S' && avail > 4)
            n = 4 + 2 * size_t{ByteAt(s, 2)};
        else
            return 0;
        if (n >= avail || (s[n] != '\r' && s[n] != '\n')) return 0;
        if (!AllHex(s + 1, n - 1)) return 0;
#ifdef __SSE2__
        if (!StageRecordData(s, n, lineNo))
#endif
            Decode(s, n, lineNo);
        size_t take = n + 1;
        if (s[n] == '\r' && take < avail && s[take] == '\n') ++take;
        return take;
    }

    // Decodes one line whose second character is a hex digit; true when its
    // first character named a format. A record with a character that is not
    // a hex digit where its fields are stores nothing and marks its line.
    bool Decode(const char* s, size_t n, uint64_t lineNo) {
        if (PairCut(s, n)) {
            // These records carry no checksum: the cut is their only fault.
            if (pairCut_ == 0) pairCut_ = lineNo;
            return true;
        }
        if (!FieldsAreHex(s, n)) {
            // Such a record cannot match its checksum either.
            if (firstBad_ == 0) firstBad_ = lineNo;
            if (badDigits_ == 0) badDigits_ = lineNo;
            return true;
        }
        if (CutShort(s, n)) {
            // Which of its digits are data and which the checksum is not known.
            if (cutShort_ == 0) cutShort_ = lineNo;
            return true;
        }
        bool good = true;
        switch (s[0]) {
            case ':': good = Intel(s, n); break;
            case 'S': good = Motorola(s, n); break;
            case '/': good = Tektronix(s, n); break;
            case '$': AsciiHex(s, n); break;
            case '@': BlueCore(s, n); break;
            default: return false;
        }
        if (!good && firstBad_ == 0) firstBad_ = lineNo;
        return true;
    }
    bool Flush() {
        if (stageLen_ && !buf_.WriteData(stageAt_, stage_.get(), stageLen_)) failed_ = true;
        stageLen_ = 0;
        return !failed_;
    }
    bool oversize() const { return oversize_; }
    bool failed() const { return failed_; }
    // A record carried a data byte; how many bytes went to the buffer.
    bool carriesData() const { return carriesData_; }
    uint64_t stored() const { return stored_; }
    // Data bytes left out: below the file offset, or at and past the buffer's end.
    uint64_t outside() const { return outside_; }
    uint64_t firstBadLine() const { return firstBad_; }
    // The first line whose record holds a character that is not a hex digit.
    uint64_t badDigitsLine() const { return badDigits_; }
    // The first line whose record's byte count runs past the end of the line.
    uint64_t cutShortLine() const { return cutShort_; }
    // The first ASCII hex or BlueCore line whose last data byte has one digit.
    uint64_t pairCutLine() const { return pairCut_; }
    char pairCutKind() const { return pairCutKind_; }

private:
    static constexpr uint64_t kMinStage = 4096, kMaxStage = kTextBlock;

    // Whether the characters of the record's fields, as far as the line has
    // them, are all hex digits: count, address, type, data and checksum of
    // the Intel, S1 to S3 and S7, and Tektronix records; address and data
    // pairs of the ASCII hex and BlueCore lines, which may end in blanks.
    static bool FieldsAreHex(const char* s, size_t n) {
        while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t')) --n;
        auto span = [&](size_t from, size_t to) {
            to = std::min(to, n);
            return from >= to || AllHex(s + from, to - from);
        };
        auto blank = [&](size_t from) {
            for (size_t i = from; i < n; ++i)
                if (s[i] != ' ' && s[i] != '\t') return false;
            return true;
        };
        // Pairs from `from`, `stride` characters apart, at most `pairs` of
        // them; the line may end in blanks instead.
        auto pairs = [&](size_t from, size_t stride, size_t most) {
            for (size_t i = from, k = 0; k < most && i < n; i += stride, ++k) {
                if (IsHex(s[i]) && i + 1 < n && IsHex(s[i + 1])) continue;
                return blank(i);
            }
            return true;
        };
        switch (s[0]) {
            case ':': return span(1, 3) && (n < 3 || span(1, 11 + 2 * size_t{ByteAt(s, 1)}));
            case 'S':
                if (s[1] < '1' || (s[1] > '3' && s[1] != '7')) return true;
                return span(2, 4) && (n < 4 || span(2, 4 + 2 * size_t{ByteAt(s, 2)}));
            case '/': {
                if (!span(1, 7)) return false;
                const size_t ll = n >= 7 ? ByteAt(s, 5) : 0;
                return span(1, 9 + (ll ? 2 * ll + 2 : 0));
            }
            case '$': {
                auto* comma = static_cast<const char*>(std::memchr(s, ',', n));
                if (!comma) return true;
                const size_t at = static_cast<size_t>(comma - s);
                return span(1, at) && pairs(at + 1, 3, 16);
            }
            case '@': {
                auto* space = static_cast<const char*>(std::memchr(s, ' ', n));
                if (!space) return true;
                const size_t at = static_cast<size_t>(space - s);
                return span(1, at) && pairs(at + 1, 2, 2);
            }
            default: return true;
        }
    }

    // Whether an ASCII hex or BlueCore line ends in a data byte of a single
    // digit (blanks at the end of the line aside), its other digits sound.
    bool PairCut(const char* s, size_t n) {
        if (s[0] != '$' && s[0] != '@') return false;
        while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t')) --n;
        const char mark = s[0] == '$' ? ',' : ' ';
        auto* sep = static_cast<const char*>(std::memchr(s, mark, n));
        if (!sep) return false;
        const size_t stride = s[0] == '$' ? 3 : 2, most = s[0] == '$' ? 16 : 2;
        for (size_t i = static_cast<size_t>(sep - s) + 1, k = 0; k < most && i < n; i += stride, ++k) {
            if (!IsHex(s[i])) return false;
            if (i + 1 == n) {
                pairCutKind_ = s[0];
                return true;
            }
            if (!IsHex(s[i + 1])) return false;
        }
        return false;
    }

    // Whether an Intel, S-record or Tektronix record ends before the fields
    // its byte count gives (its checksum included); blanks at the end of the
    // line are no part of it. The characters are hex digits (FieldsAreHex).
    static bool CutShort(const char* s, size_t n) {
        while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t')) --n;
        switch (s[0]) {
            case ':': return n < 11 || n < 11 + 2 * size_t{ByteAt(s, 1)};
            case 'S':
                if (s[1] < '0' || s[1] > '9' || s[1] == '4') return false;  // not a record the loader reads
                return n < 4 || n < 4 + 2 * size_t{ByteAt(s, 2)};
            case '/': {
                if (n < 9) return true;
                const size_t ll = ByteAt(s, 5);
                return ll > 0 && n < 9 + 2 * ll + 2;
            }
            default: return false;
        }
    }

    // `data` stays readable for 15 bytes past its `count` (see the copy below).
    void Store(uint64_t recordAddress, const uint8_t* data, size_t count) {
        if (count > 0) carriesData_ = true;
        if (recordAddress < fileOffset_) {
            // Bytes below the file offset have no place in the buffer.
            const uint64_t below = fileOffset_ - recordAddress;
            if (below >= count) {
                outside_ += count;
                return;
            }
            outside_ += below;
            data += below;
            count -= static_cast<size_t>(below);
            recordAddress = fileOffset_;
        }
        if (count == 0) return;
        uint64_t at = recordAddress + shift_;
        if (at >= size_) {
            oversize_ = true;
            outside_ += count;
            return;
        }
        if (count > size_ - at) {
            oversize_ = true;
            outside_ += count - (size_ - at);
            count = static_cast<size_t>(size_ - at);
        }
        if (stageLen_ && (at != stageAt_ + stageLen_ || stageLen_ + count > stageCapacity_)) Flush();
        if (stageLen_ == 0) stageAt_ = at;
        // Whole 16-byte blocks: the sources and the stage have room for the
        // overrun, and a fixed-size copy beats a variable one on short records.
        uint8_t* to = stage_.get() + stageLen_;
        for (size_t i = 0; i < count; i += 16) std::memcpy(to + i, data + i, 16);
        stageLen_ += count;
        stored_ += count;
    }

    // ":" LL AAAA TT data CC
    bool Intel(const char* s, size_t n) {
        if (n < 11) return false;
        unsigned ll = ByteAt(s, 1);
        uint8_t hi = ByteAt(s, 3), lo = ByteAt(s, 5), type = ByteAt(s, 7);
        size_t pairs = (n - 9) / 2;
        size_t count = std::min<size_t>(ll, pairs);
        uint8_t data[256 + 16];
        unsigned sum = ll + hi + lo + type + DecodePairs(s + 9, data, count);
        bool good = pairs > ll && ((sum + ByteAt(s, 9 + 2 * ll)) & 0xFF) == 0;
        IntelRecord(type, static_cast<uint32_t>(hi) << 8 | lo, data, count);
        return good;
    }

    // Acts on an Intel record: data (type 00, and 20 read the same way) or
    // an address record; other types are ignored.
    void IntelRecord(uint8_t type, uint32_t aaaa, const uint8_t* data, size_t count) {
        switch (type) {
            case 0x00:
            case 0x20:
                if (segmented_ && aaaa + count > 0x10000) {
                    // Under a segment address the offset wraps within the segment.
                    const size_t head = 0x10000 - aaaa;
                    Store(aaaa + base_, data, head);
                    Store(base_, data + head, count - head);
                } else {
                    Store(aaaa + base_, data, count);
                }
                break;
            case 0x02:
                if (count >= 2) {
                    base_ = (static_cast<uint64_t>(data[0]) << 8 | data[1]) * 16 + aaaa;
                    segmented_ = true;
                }
                break;
            case 0x04:
                if (count >= 2) {
                    base_ = (static_cast<uint64_t>(data[0]) << 8 | data[1]) << 16;
                    segmented_ = false;
                }
                break;
            default: break;
        }
    }

#ifdef __SSE2__
    // An Intel data record (type 00 or 20) or an S1 to S3 record of n
    // characters, all hex digits, whose bytes fit the buffer after the bytes
    // staged so far or in a new stage: its data are decoded straight into the
    // stage. False, with nothing done, for any other record.
    bool StageRecordData(const char* s, size_t n, uint64_t lineNo) {
        uint64_t address;
        unsigned headSum, cc, wanted;
        const char* digits;
        size_t count;
        if (s[0] == ':') {
            const unsigned ll = ByteAt(s, 1), hi = ByteAt(s, 3), lo = ByteAt(s, 5), type = ByteAt(s, 7);
            const uint32_t aaaa = hi << 8 | lo;
            if ((type != 0x00 && type != 0x20) || (segmented_ && aaaa + ll > 0x10000)) return false;
            address = aaaa + base_;
            headSum = ll + hi + lo + type;
            digits = s + 9;
            count = ll;
            wanted = 0;
        } else {
            const char t = s[1];
            if (t < '1' || t > '3') return false;
            const unsigned k = static_cast<unsigned>(t - '0') + 1, ll = ByteAt(s, 2);
            if (ll < k + 1) return false;
            address = 0;
            headSum = ll;
            for (unsigned j = 0; j < k; ++j) {
                const uint8_t byte = ByteAt(s, 4 + 2 * j);
                address = address << 8 | byte;
                headSum += byte;
            }
            address += base_;
            digits = s + 4 + 2 * k;
            count = ll - k - 1;
            wanted = 0xFF;
        }
        cc = ByteAt(s, n - 2);
        const uint64_t at = address + shift_;
        if (count == 0 || address < fileOffset_ || at >= size_ || count > size_ - at) return false;
        if (stageLen_ && (at != stageAt_ + stageLen_ || stageLen_ + count > stageCapacity_)) Flush();
        if (stageLen_ == 0) stageAt_ = at;
        const unsigned sum = headSum + DecodeInto(stage_.get() + stageLen_, digits, count) + cc;
        stageLen_ += count;
        stored_ += count;
        carriesData_ = true;
        if ((sum & 0xFF) != wanted && firstBad_ == 0) firstBad_ = lineNo;
        return true;
    }
#endif

    // "S" t LL address data CC, with LL counting address, data and checksum.
    bool Motorola(const char* s, size_t n) {
        char t = s[1];
        if (t < '0' || t > '9' || t == '4') return true;
        static constexpr unsigned kAddressBytes[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};
        unsigned k = kAddressBytes[t - '0'];
        if (n < 4) return false;
        unsigned ll = ByteAt(s, 2);
        size_t pairs = (n - 4) / 2;
        size_t have = std::min<size_t>(ll, pairs);
        // Address and data decoded apart, so the data start a block.
        uint8_t bytes[256 + 16];
        uint8_t* data = bytes + 4;
        size_t a = std::min<size_t>(k, have);
        unsigned sum = ll;
        for (size_t i = 0; i < a; ++i) sum += bytes[i] = ByteAt(s, 4 + 2 * i);
        sum += DecodePairs(s + 4 + 2 * a, data, have - a);
        bool good = pairs >= ll && ll >= k + 1 && (sum & 0xFF) == 0xFF;
        if (have < k) return false;
        uint64_t address = 0;
        for (unsigned i = 0; i < k; ++i) address = address << 8 | bytes[i];
        if (t >= '1' && t <= '3') {
            size_t count = ll >= k + 1 ? std::min<size_t>(ll - k - 1, have - k) : 0;
            Store(address + base_, data, count);
        } else if (t == '7') {
            base_ = address;
        }
        return good;
    }

    // "/" AAAA LL HH data CC; HH and CC sum hex digit values.
    bool Tektronix(const char* s, size_t n) {
        if (n < 9) return false;
        uint32_t address = HexDigitsToValue(s + 1, 4);
        unsigned ll = ByteAt(s, 5);
        unsigned head = 0;
        for (int i = 1; i <= 6; ++i) head += Dv(s[i]);
        bool good = (head & 0xFF) == ByteAt(s, 7);
        size_t pairs = (n - 9) / 2;
        size_t count = std::min<size_t>(ll, pairs);
        uint8_t data[256 + 16];
        unsigned sum = 0;
        for (size_t i = 0; i < count; ++i) {
            data[i] = ByteAt(s, 9 + 2 * i);
            sum += Dv(s[9 + 2 * i]) + Dv(s[10 + 2 * i]);
        }
        if (ll > 0) good = good && pairs > ll && (sum & 0xFF) == ByteAt(s, 9 + 2 * ll);
        Store(address, data, count);
        return good;
    }

    // "$" address "," then up to 16 bytes "XX ".
    void AsciiHex(const char* s, size_t n) {
        auto* comma = static_cast<const char*>(std::memchr(s, ',', n));
        if (!comma) return;
        uint64_t address = 0;
        for (const char* p = s + 1; p < comma; ++p) address = address << 4 | Dv(*p);
        uint8_t data[32];
        size_t count = 0;
        for (size_t i = static_cast<size_t>(comma - s) + 1; count < 16 && i + 1 < n; i += 3) {
            if (!IsHex(s[i]) || !IsHex(s[i + 1])) break;
            data[count++] = ByteAt(s, i);
        }
        Store(address, data, count);
    }

    // "@" word address " " then the word's two bytes.
    void BlueCore(const char* s, size_t n) {
        auto* space = static_cast<const char*>(std::memchr(s, ' ', n));
        if (!space) return;
        uint64_t word = 0;
        for (const char* p = s + 1; p < space; ++p) word = word << 4 | Dv(*p);
        uint8_t data[32];
        size_t count = 0;
        for (size_t i = static_cast<size_t>(space - s) + 1; count < 2 && i + 1 < n; i += 2) {
            if (!IsHex(s[i]) || !IsHex(s[i + 1])) break;
            data[count++] = ByteAt(s, i);
        }
        Store(word * 2, data, count);
    }

    CMemoryMapFile& buf_;
    uint64_t size_;
    uint64_t fileOffset_;  // records below it are not loaded
    uint64_t shift_;
    uint64_t base_ = 0;
    bool segmented_ = false;  // the last Intel address record was a segment (type 02)
    size_t stageCapacity_;
    std::unique_ptr<uint8_t[]> stage_;
    uint64_t stageAt_ = 0;
    size_t stageLen_ = 0;
    bool oversize_ = false;
    bool failed_ = false;
    bool carriesData_ = false;
    uint64_t stored_ = 0;
    uint64_t outside_ = 0;
    uint64_t firstBad_ = 0;
    uint64_t badDigits_ = 0;
    uint64_t cutShort_ = 0;
    uint64_t pairCut_ = 0;
    char pairCutKind_ = 0;
};

// Text output with a large buffer, written through a SafeOutputFile.
class TextOut {
public:
    explicit TextOut(SafeOutputFile& file) : file_(file), data_(new char[kCapacity]) {}
    char* Reserve(size_t n) {
        if (used_ + n > kCapacity) Flush();
        return data_.get() + used_;
    }
    void Advance(size_t n) { used_ += n; }
    void Put(const char* text) {
        size_t n = std::strlen(text);
        std::memcpy(Reserve(n), text, n);
        used_ += n;
    }
    bool Flush() {
        if (used_ && !file_.Write(data_.get(), used_)) failed_ = true;
        used_ = 0;
        return !failed_;
    }
    bool failed() const { return failed_; }

private:
    static constexpr size_t kCapacity = kTextBlock;
    SafeOutputFile& file_;
    std::unique_ptr<char[]> data_;
    size_t used_ = 0;
    bool failed_ = false;
};

inline char* PutByte(char* p, uint8_t b) {
    std::memcpy(p, kHexPairs.c[b], 2);
    return p + 2;
}

// Writes 16 bytes as 32 upper-case digits; returns the sum of the bytes.
inline unsigned Encode16(char* q, const uint8_t* data) {
#ifdef __SSE2__
    const __m128i nibble = _mm_set1_epi8(0x0F);
    auto digits = [](__m128i x) {
        __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(9)), _mm_set1_epi8('A' - '0' - 10));
        return _mm_add_epi8(_mm_add_epi8(x, _mm_set1_epi8('0')), letter);
    };
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
    __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), nibble);
    __m128i lo = _mm_and_si128(v, nibble);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(q), digits(_mm_unpacklo_epi8(hi, lo)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(q + 16), digits(_mm_unpackhi_epi8(hi, lo)));
    return SumBytes16(v);
#else
    unsigned sum = 0;
    for (size_t i = 0; i < 16; ++i) {
        sum += data[i];
        q = PutByte(q, data[i]);
    }
    return sum;
#endif
}

// Writes n bytes as 2n upper-case digits; adds the bytes to sum.
char* EncodeBytes(char* q, const uint8_t* data, size_t n, unsigned& sum) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16, q += 32) sum += Encode16(q, data + i);
    for (; i < n; ++i) {
        sum += data[i];
        q = PutByte(q, data[i]);
    }
    return q;
}

// An even number of digits, most significant first.
inline char* PutDigits(char* p, uint64_t v, int digits) {
    for (int i = digits / 2 - 1; i >= 0; --i) p = PutByte(p, static_cast<uint8_t>(v >> (8 * i)));
    return p;
}

// Upper-case hex digits of v, at least minDigits of them, as "%0*X" writes.
inline char* PutHex(char* p, uint64_t v, int minDigits) {
    int digits = minDigits;
    while (digits < 16 && (v >> (4 * digits)) != 0) ++digits;
    for (int i = digits - 1; i >= 0; --i) *p++ = kHexUpper[(v >> (4 * i)) & 15];
    return p;
}

// Bytes of a whole Intel (45) or S3 (48) data record of 16 bytes.
constexpr size_t kRecord16Length = 48;
// Records written in one run at most.
constexpr uint64_t kRunRecords = 1024;

// `count` whole Intel or S3 data records of 16 bytes each from address `at`,
// all in one 64 KiB page.
template <int Type>
char* PutRecords16(char* q, const uint8_t* data, uint64_t at, size_t count) {
    for (size_t r = 0; r < count; ++r, data += 16, at += 16) {
        if (Type == kHexIntel) {
            const unsigned hi = at >> 8 & 0xFF, lo = at & 0xFF;
            std::memcpy(q, ":10", 3);
            q = PutByte(PutByte(q + 3, static_cast<uint8_t>(hi)), static_cast<uint8_t>(lo));
            q[0] = q[1] = '0';
            const unsigned sum = 0x10 + hi + lo + Encode16(q + 2, data);
            q = PutByte(q + 34, static_cast<uint8_t>(-sum));
        } else {
            std::memcpy(q, "S315", 4);
            const unsigned sum = 0x15 + (at >> 24 & 0xFF) + (at >> 16 & 0xFF) + (at >> 8 & 0xFF) + (at & 0xFF) +
                                 Encode16(q + 12, data);
            PutDigits(q + 4, at, 8);
            q = PutByte(q + 44, static_cast<uint8_t>(~sum));
        }
        q[0] = '\r';
        q[1] = '\n';
        q += 2;
    }
    return q;
}

// Buffer bytes of the range first..end, read ahead a block at a time.
class RangeReader {
public:
    RangeReader(CMemoryMapFile& buf, uint64_t first, uint64_t end)
        : buf_(buf), end_(end), capacity_(std::min<uint64_t>(kChunk, end - first + 1)), data_(new uint8_t[capacity_]) {}
    // Pointer to bytes [at, at + n) of the range, n <= 64 KiB; null when the
    // buffer cannot be read.
    const uint8_t* At(uint64_t at, size_t n) {
        if (at < chunkAt_ || at + n > chunkAt_ + chunkLen_) {
            uint64_t len = std::min<uint64_t>(capacity_, end_ - at + 1);
            if (n > len || !buf_.ReadData(at, data_.get(), len)) return nullptr;
            chunkAt_ = at;
            chunkLen_ = len;
        }
        return data_.get() + (at - chunkAt_);
    }

private:
    static constexpr uint64_t kChunk = kTextBlock;
    CMemoryMapFile& buf_;
    uint64_t end_;
    uint64_t capacity_;
    std::unique_ptr<uint8_t[]> data_;
    uint64_t chunkAt_ = 0;
    uint64_t chunkLen_ = 0;
};

// Length of the record at `at`: up to 16 bytes, never across a 64 KiB page.
inline size_t RecordLength(uint64_t at, uint64_t end) {
    uint64_t page = 0x10000 - (at & 0xFFFF);
    return static_cast<size_t>(std::min<uint64_t>({16, end - at + 1, page}));
}

uint64_t RecordCount(uint64_t start, uint64_t end) {
    uint64_t lines = 0;
    for (uint64_t at = start;;) {
        uint64_t pageEnd = std::min(end, at | 0xFFFF);
        lines += (pageEnd - at + 16) / 16;
        if (pageEnd == end) break;
        at = pageEnd + 1;
    }
    return lines;
}

bool RangeUsable(const CMemoryMapFile& buf, uint64_t start, uint64_t end) {
    return buf.HasMapping() && start <= end && end < buf.BufferSize();
}

// Percentage of a range done, for the ASCII hex and BlueCore progress.
uint64_t Percent(uint64_t done, uint64_t length) {
    return static_cast<uint64_t>(static_cast<unsigned __int128>(done) * 100 / length);
}

}  // namespace

uint32_t HexDigitsToValue(const char* text, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n && text[i]; ++i) v = v << 4 | Dv(text[i]);
    return v;
}

uint8_t LineChecksum(const char* line, int type) {
    size_t n = std::strlen(line);
    unsigned sum = 0;
    switch (type) {
        case kHexIntel:
            for (size_t i = 1; i + 1 < n; i += 2) sum += ByteAt(line, i);
            return static_cast<uint8_t>(-sum);
        case kHexMotorola:
            for (size_t i = 2; i + 1 < n; i += 2) sum += ByteAt(line, i);
            return static_cast<uint8_t>(~sum);
        case kHexTektronix:
            for (size_t i = 9; i < n; ++i) sum += Dv(line[i]);
            return static_cast<uint8_t>(sum);
        default: return 0;
    }
}

uint32_t ParseHex(const char* text) {
    if (!text) return 0;
    return static_cast<uint32_t>(std::strtoul(text, nullptr, 16));
}

BOOL FileLooksBinary(const std::string& path) {
    Fd fd(OpenInputFile(path));
    if (fd.get() < 0) return FALSE;
    enum class Kind { Record, AsciiRecord, AtSign, Stx, Etx, Other };
    Kind kinds[3] = {Kind::Other, Kind::Other, Kind::Other};
    int lines = 0;
    LineReader reader(fd.get(), 4096);
    const char* line;
    size_t n, used;
    for (; lines < 3 && reader.Next(line, n, used); ++lines) {
        bool hex2 = n >= 2 && IsHex(line[1]);
        Kind& k = kinds[lines];
        if (hex2 && line[0] == '$')
            k = Kind::AsciiRecord;
        else if (hex2 && (line[0] == '/' || line[0] == ':' || line[0] == 'S'))
            k = Kind::Record;
        else if (hex2 && line[0] == '@')
            k = Kind::AtSign;
        else if (n == 1 && line[0] == '\x02')
            k = Kind::Stx;
        else if (n == 1 && line[0] == '\x03')
            k = Kind::Etx;
        else
            k = Kind::Other;
    }
    // The STX line that opens an ASCII hex file, and the ETX line that closes
    // one with a single data line, count for nothing, so that such a file
    // reads as text like the longer ones.
    const bool asciiFrame = lines >= 2 && kinds[0] == Kind::Stx && kinds[1] == Kind::AsciiRecord;
    int count = 0;
    for (int i = 0; i < lines; ++i) {
        if (asciiFrame && (i == 0 || (i == 2 && kinds[i] == Kind::Etx))) continue;
        switch (kinds[i]) {
            case Kind::Record:
            case Kind::AsciiRecord: ++count; break;
            case Kind::AtSign: count = 3; break;
            default: --count; break;
        }
    }
    return count <= 0 ? TRUE : FALSE;
}

BOOL LoadHexFile(CMemoryMapFile& buf, const std::string& path, uint64_t fileOffset, uint64_t bufferOffset,
                 BOOL askOnOversize, const RunFlag* run, bool probe, std::string* why, std::string* leftOut) {
    constexpr const char* kNoRecords = "holds no hexadecimal records";
    // A model without the hex-text test loads what lines it can; a caller
    // may leave out the binary probe alone.
    const bool textTest = buf.Model().formats.hexTextProbe;
    probe = probe && textTest;
    if (probe && FileLooksBinary(path)) {
        if (why) *why = kNoRecords;
        return FALSE;
    }
    Fd fd(OpenInputFile(path));
    struct stat st {};
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
        if (why) *why = std::string("could not be read into the buffer (") + std::strerror(errno) + ")";
        return FALSE;
    }
    posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    const uint64_t fileSize = static_cast<uint64_t>(st.st_size);

    HWND owner = buf.OwnerWindow();
    Progress progress(owner, CC_FILE_OPEN);
    progress.Range(fileSize);
    const uint64_t markStep = std::max<uint64_t>(1, fileSize / 100);
    uint64_t nextMark = markStep;
    uint64_t charsRead = 0;

    LineReader reader(fd.get(), ReadCapacity(fileSize));
    HexLoader loader(buf, fileOffset, bufferOffset, fileSize);
    bool asked = false, refused = false, decodedAny = false;
    LRESULT sizeAnswer = IDYES;  // the answer to the size question
    uint64_t lineNo = 0;
    const char* line;
    size_t n, used;
    while (Running(run)) {
        const char* window;
        const size_t avail = reader.Window(window);
        if (avail == 0) break;
        ++lineNo;
        if ((used = loader.DecodeRecordLine(window, avail, lineNo)) != 0) {
            reader.Skip(used);
            charsRead += used;
            decodedAny = true;
        } else {
            reader.Next(line, n, used);
            charsRead += used;
            if (n >= 2 && IsHex(line[1])) {
                if (loader.Decode(line, n, lineNo)) decodedAny = true;
                if (loader.badDigitsLine() || loader.cutShortLine() || loader.pairCutLine()) {
                    refused = true;  // no byte of that record is made up
                    break;
                }
            } else if (textTest && lineNo > 1 && !decodedAny) {
                refused = true;  // text, but not hex records
                if (why) *why = kNoRecords;
                break;
            }
        }
        if (loader.oversize() && askOnOversize && !asked) {
            asked = true;
            sizeAnswer =
                owner ? SendMessage(owner, UM_MESSAGE_REQUEST, MK_QUESTION, reinterpret_cast<LPARAM>(kOversizeQuestion))
                      : IDNO;
            if (sizeAnswer != IDYES) {
                refused = true;
                break;
            }
        }
        if (charsRead >= nextMark) {
            progress.Pos(charsRead);
            nextMark = (charsRead / markStep + 1) * markStep;
        }
    }
    // The records before a refusal stand here; a refused open puts the
    // buffer back as it found it.
    bool ok = loader.Flush() && !reader.failed() && !refused;
    // A file read to its end that placed no byte loads nothing: refused,
    // with what it lacked.
    if (ok && Running(run) && loader.stored() == 0) {
        ok = false;
        if (why && !decodedAny) {
            *why = kNoRecords;
        } else if (why && !loader.carriesData()) {
            *why = "holds no data records: its hexadecimal records carry no byte to load";
        } else if (why) {
            *why = "holds no byte for the buffer: all its data records lie " +
                   OutsideTheBuffer(buf.BufferSize(), fileOffset, bufferOffset);
        }
    }
    // Any other refusal: the line, the answer or the error that ended it.
    if (!ok && Running(run) && why && why->empty()) {
        const std::string cause = "could not be read into the buffer";
        char line[160] = {};
        if (loader.badDigitsLine())
            std::snprintf(line, sizeof line, "line %" PRIu64 " holds a character that is not a hexadecimal digit",
                          loader.badDigitsLine());
        else if (loader.cutShortLine())
            std::snprintf(line, sizeof line, "line %" PRIu64 " holds a record cut short", loader.cutShortLine());
        else if (loader.pairCutLine())
            std::snprintf(line, sizeof line, "line %" PRIu64 " holds %s record cut short", loader.pairCutLine(),
                          loader.pairCutKind() == '@' ? "a BlueCore" : "an ASCII hex");
        if (line[0])
            *why = cause + ": " + line;
        else if (asked && sizeAnswer != IDYES && !owner)
            *why = cause + ": it holds data past the buffer's end and there was no window to ask whether to load it "
                           "all the same";
        else if (asked && sizeAnswer != IDYES)
            *why = cause + ": it holds data past the buffer's end and the question to load it all the same was " +
                   (sizeAnswer == IDNO ? "answered No" : "not answered Yes");
        else if (reader.failed())
            *why = cause + " (" + std::strerror(reader.error()) + ")";
        else if (loader.failed())
            *why = cause + ": the buffer could not be written";
    }
    if (ok && leftOut && loader.outside() > 0) {
        const uint64_t n = loader.outside();
        *leftOut = "holds " + std::to_string(n) + (n == 1 ? " data byte that lies " : " data bytes that lie ") +
                   OutsideTheBuffer(buf.BufferSize(), fileOffset, bufferOffset) +
                   (n == 1 ? ": it was not loaded" : ": they were not loaded");
    }
    progress.End();
    buf.UnmapBlock(FALSE);
    if (loader.firstBadLine() &&
        (!refused || loader.badDigitsLine() || loader.cutShortLine() || loader.pairCutLine())) {
        char text[96];
        std::snprintf(text, sizeof text, "Checksum error in line %" PRIu64 ".", loader.firstBadLine());
        SendText(owner, MK_WARNING, text);
    }
    if (loader.cutShortLine()) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "Line %" PRIu64 " holds a record cut short: its byte count runs past the end of the line; the file "
                      "is not loaded.",
                      loader.cutShortLine());
        SendText(owner, MK_WARNING, text);
    }
    if (loader.pairCutLine()) {
        char text[192];
        std::snprintf(text, sizeof text,
                      "Line %" PRIu64 " holds %s record cut short: its last data byte has one hexadecimal digit of "
                      "two; the file is not loaded.",
                      loader.pairCutLine(), loader.pairCutKind() == '@' ? "a BlueCore" : "an ASCII hex");
        SendText(owner, MK_WARNING, text);
    }
    if (loader.badDigitsLine()) {
        char text[128];
        std::snprintf(text, sizeof text,
                      "Line %" PRIu64 " holds a character that is not a hexadecimal digit; the file is not loaded.",
                      loader.badDigitsLine());
        SendText(owner, MK_WARNING, text);
    }
    return ok ? FlagValue(run) : FALSE;
}

int32_t SaveHexFile(CMemoryMapFile& buf, const std::string& path, uint64_t start, uint64_t end, int type,
                    const RunFlag* run) {
    if (type < kHexIntel || type > kHexTektronix || !RangeUsable(buf, start, end)) return 0;
    HWND owner = buf.OwnerWindow();
    if (type == kHexTektronix && end > 0xFFFF) {
        SendText(owner, MK_ERROR, "Tektronix hex records address only the first 64 KB (0000 to FFFF).");
        return 0;
    }
    if (end > 0xFFFFFFFFull) {
        SendText(owner, MK_ERROR,
                 type == kHexIntel ? "Intel HEX records address only the first 4 GB."
                                   : "Motorola S3 records address only the first 4 GB.");
        return 0;
    }
    SafeOutputFile file(path);
    if (!file.ok()) return 0;
    TextOut out(file);
    RangeReader reader(buf, start, end);

    const uint64_t lines = RecordCount(start, end);
    Progress progress(owner, CC_FILE_SAVE);
    progress.Range(lines);
    const uint64_t markStep = std::max<uint64_t>(1, lines / 100);
    uint64_t nextMark = markStep;
    uint64_t written = 0;
    bool complete = false, readFailed = false;

    for (uint64_t at = start;;) {
        if (!Running(run)) break;
        const size_t len = RecordLength(at, end);
        // Whole Intel and S3 records go in runs, up to the page end, the range
        // end or the next progress mark.
        size_t records = 1;
        if (len == 16 && type != kHexTektronix)
            records = static_cast<size_t>(std::min<uint64_t>({(0x10000 - (at & 0xFFFF)) / 16, (end - at + 1) / 16,
                                                              nextMark - written, kRunRecords}));
        const uint8_t* data = reader.At(at, records * len);
        if (!data) {
            readFailed = true;
            break;
        }
        char* p = out.Reserve(records * kRecord16Length + 96);
        char* q = p;
        if (type == kHexIntel && at >= 0x10000 && (at == start || (at & 0xFFFF) == 0)) {
            bool segment = at < 0x100000;
            uint16_t value = segment ? static_cast<uint16_t>((at >> 4) & 0xF000) : static_cast<uint16_t>(at >> 16);
            uint8_t rtype = segment ? 2 : 4;
            std::memcpy(q, ":020000", 7);
            q += 7;
            q = PutByte(q, rtype);
            q = PutDigits(q, value, 4);
            q = PutByte(q, static_cast<uint8_t>(-(2 + rtype + (value >> 8) + (value & 0xFF))));
            *q++ = '\r';
            *q++ = '\n';
        }
        if (len == 16 && type == kHexIntel) {
            q = PutRecords16<kHexIntel>(q, data, at, records);
        } else if (len == 16 && type == kHexMotorola) {
            q = PutRecords16<kHexMotorola>(q, data, at, records);
        } else {
            char* line = q;
            if (type == kHexIntel) {
                unsigned sum = static_cast<unsigned>(len + ((at >> 8) & 0xFF) + (at & 0xFF));
                *q++ = ':';
                q = PutByte(q, static_cast<uint8_t>(len));
                q = PutDigits(q, at & 0xFFFF, 4);
                *q++ = '0';
                *q++ = '0';
                q = EncodeBytes(q, data, len, sum);
                q = PutByte(q, static_cast<uint8_t>(-sum));
            } else if (type == kHexMotorola) {
                unsigned sum = static_cast<unsigned>(len + 5 + (at >> 24 & 0xFF) + (at >> 16 & 0xFF) +
                                                     (at >> 8 & 0xFF) + (at & 0xFF));
                *q++ = 'S';
                *q++ = '3';
                q = PutByte(q, static_cast<uint8_t>(len + 5));
                q = PutDigits(q, at, 8);
                q = EncodeBytes(q, data, len, sum);
                q = PutByte(q, static_cast<uint8_t>(~sum));
            } else {
                *q++ = '/';
                q = PutDigits(q, at, 4);
                q = PutByte(q, static_cast<uint8_t>(len));
                unsigned head = 0;
                for (int i = 1; i <= 6; ++i) head += Dv(line[i]);
                q = PutByte(q, static_cast<uint8_t>(head));
                unsigned sum = 0;
                for (size_t i = 0; i < len; ++i) {
                    sum += (data[i] >> 4) + (data[i] & 15);
                    q = PutByte(q, data[i]);
                }
                q = PutByte(q, static_cast<uint8_t>(sum));
            }
            *q++ = '\r';
            *q++ = '\n';
        }
        out.Advance(static_cast<size_t>(q - p));
        written += records;
        if (written >= nextMark) {
            progress.Pos(written);
            nextMark = (written / markStep + 1) * markStep;
        }
        const uint64_t covered = records * len;
        if (end - at + 1 == covered) {
            complete = true;
            break;
        }
        at += covered;
    }
    if (complete && type == kHexIntel) out.Put(":00000001FF\r\n");
    progress.End();
    buf.UnmapBlock(FALSE);
    // A flag cleared as late as the last progress message still stops the save.
    if (!complete || readFailed || !Running(run) || !out.Flush() || !file.Commit()) return 0;
    return FlagValue(run);
}

namespace {

// The frame shared by the ASCII hex and BlueCore writers: percentage
// progress, stop and commit. `line` writes one line from `at` and returns the
// bytes it covered (0 on a read failure).
template <typename LineFn>
int32_t SaveLines(CMemoryMapFile& buf, const std::string& path, uint64_t start, uint64_t end, const RunFlag* run,
                  const char* head, LineFn line, const std::function<void(TextOut&)>& tail) {
    SafeOutputFile file(path);
    if (!file.ok()) return 0;
    TextOut out(file);
    Progress progress(buf.OwnerWindow(), CC_FILE_SAVE);
    progress.Range(100);
    if (head) out.Put(head);
    const uint64_t length = end - start + 1;
    uint64_t shown = 0;
    bool complete = false;
    for (uint64_t at = start;;) {
        if (!Running(run)) break;
        uint64_t covered = line(out, at);
        if (covered == 0) break;
        uint64_t done = std::min(at + covered - start, length);
        uint64_t percent = Percent(done, length);
        if (percent != shown) {
            progress.Pos(percent);
            shown = percent;
        }
        if (done == length) {
            complete = true;
            break;
        }
        at += covered;
    }
    if (complete) tail(out);
    progress.End();
    buf.UnmapBlock(FALSE);
    if (!complete || !Running(run) || !out.Flush() || !file.Commit()) return 0;
    return FlagValue(run);
}

}  // namespace

int32_t SaveAsciiHexFile(CMemoryMapFile& buf, const std::string& path, uint64_t start, uint64_t end,
                         const RunFlag* run) {
    if (!RangeUsable(buf, start, end)) return 0;
    RangeReader reader(buf, start, end);
    uint32_t sum = 0;
    const bool separated = buf.Model().formats.asciiHexSeparated;
    auto line = [&](TextOut& out, uint64_t at) -> uint64_t {
        size_t len = static_cast<size_t>(std::min<uint64_t>(16, end - at + 1));
        const uint8_t* data = reader.At(at, len);
        if (!data) return 0;
        char* p = out.Reserve(96);
        *p = '$';
        char* q = PutHex(p + 1, at, 6);
        *q++ = ',';
        for (size_t i = 0; i < len; ++i) {
            sum += data[i];
            q = PutByte(q, data[i]);
            if (!separated || i + 1 < len) *q++ = ' ';
        }
        *q++ = '\r';
        *q++ = '\n';
        out.Advance(static_cast<size_t>(q - p));
        return len;
    };
    auto tail = [&](TextOut& out) {
        char text[32];
        std::snprintf(text, sizeof text, "\x03\r\n$S%04X,\r\n", sum);
        out.Put(text);
    };
    return SaveLines(buf, path, start, end, run, "\x02\r\n", line, tail);
}

int32_t SaveBlueCoreFile(CMemoryMapFile& buf, const std::string& path, uint64_t start, uint64_t end,
                         const RunFlag* run) {
    if (!RangeUsable(buf, start, end)) return 0;
    // Whole words: a range from an odd byte starts with the byte before it,
    // one ending on an even byte ends with the byte after it (0xFF past the
    // buffer end), so every byte reloads at its own address.
    const uint64_t size = buf.BufferSize();
    const uint64_t last = std::min(end | 1, size - 1);
    RangeReader reader(buf, start & ~1ull, last);
    const char* lineEnd = buf.Model().formats.blueCoreLineEnd;
    const size_t lineEndLength = std::min<size_t>(std::strlen(lineEnd), 2);
    auto line = [&](TextOut& out, uint64_t at) -> uint64_t {
        uint64_t word = at & ~1ull;
        uint8_t pair[2] = {0xFF, 0xFF};
        size_t len = static_cast<size_t>(std::min<uint64_t>(2, last - word + 1));
        const uint8_t* data = reader.At(word, len);
        if (!data) return 0;
        std::memcpy(pair, data, len);
        char* p = out.Reserve(48);
        *p = '@';
        char* q = PutHex(p + 1, word / 2, 6);
        *q++ = ' ';
        q = PutByte(PutByte(q, pair[0]), pair[1]);
        std::memcpy(q, lineEnd, lineEndLength);
        q += lineEndLength;
        out.Advance(static_cast<size_t>(q - p));
        return word + 2 - at;
    };
    return SaveLines(buf, path, start, end, run, nullptr, line, [](TextOut&) {});
}

}  // namespace tvbuf
