/*
 * Loads hex text into the buffer and saves buffer ranges as hex text. On a load, FileLooksBinary
 * judges the first three lines, then LineReader hands out lines, and HexLoader picks a decoder by
 * the first character and gathers the bytes in a stage that goes into the buffer when an address
 * jumps or the stage is full. Flush has to be called after the last line. On a save, RangeReader
 * supplies the bytes, the writer formats each line in space reserved from TextOut, and
 * SafeOutputFile is committed only after a complete, unstopped run. The ASCII hex and BlueCore
 * writers share SaveLines for that frame.
 */
#include "control/buffer/hex_formats.h"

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

#include "control/buffer/binary_files.h"
#include "control/buffer/file_descriptor.h"
#include "control/link/messages.h"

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

// The cast keeps characters from 0x80 up from turning into negative indexes where char is signed.
inline bool IsHex(char c) { return kDigits.v[static_cast<uint8_t>(c)] != kBad; }
// Digit value, 0 for a non-digit.
inline uint32_t Dv(char c) {
    uint8_t v = kDigits.v[static_cast<uint8_t>(c)];
    return v == kBad ? 0 : v;
}

// Byte value of every pair of characters (a non-digit counts 0).
struct PairTable {
    // Indexed by first character << 8 | second: "3F" is entry 0x3346 and holds 0x3F.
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

// Reads two characters, so the caller must know that i + 1 is still within the line.
inline uint8_t ByteAt(const char* s, size_t i) {
    return kPairs.v[static_cast<uint8_t>(s[i]) << 8 | static_cast<uint8_t>(s[i + 1])];
}

// Decodes n bytes from 2n characters; returns the sum of the bytes.
unsigned DecodePairs(const char* s, uint8_t* out, size_t n) {
    unsigned sum = 0;
    size_t i = 0;
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    auto values = [](__m128i c) {
        // Digit values, 0 for a non-digit.
        __m128i d = _mm_sub_epi8(c, _mm_set1_epi8('0'));
        // An unsigned minimum serves as the range test: d equals min(d, 9) just when d is 0 to 9,
        // and characters below '0' wrap to large values and drop out.
        __m128i isDigit = _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d);
        // Setting bit 0x20 folds upper to lower case. Digits already have that bit and wrap to
        // large values here, so they do not count as letters.
        __m128i u = _mm_sub_epi8(_mm_or_si128(c, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
        __m128i isLetter = _mm_cmpeq_epi8(_mm_min_epu8(u, _mm_set1_epi8(5)), u);
        return _mm_or_si128(_mm_and_si128(isDigit, d), _mm_and_si128(isLetter, _mm_add_epi8(u, _mm_set1_epi8(10))));
    };
    const __m128i lowByte = _mm_set1_epi16(0x00FF);
    for (; i + 16 <= n; i += 16) {
        __m128i a = values(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * i)));
        __m128i b = values(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * i + 16)));
        // Each 16-bit lane holds two digits with the first in its low byte. For "3F" the lane is
        // 0x0F03: the low byte moves up to 0x30, the high byte comes down to 0x0F, and together
        // they give 0x3F.
        a = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(a, lowByte), 4), _mm_srli_epi16(a, 8));
        b = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(b, lowByte), 4), _mm_srli_epi16(b, 8));
        __m128i bytes = _mm_packus_epi16(a, b);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), bytes);
        // Gives one sum for each half of the block, at most 8 * 255 = 2040, which fits the 16-bit
        // extract.
        __m128i sad = _mm_sad_epu8(bytes, zero);
        sum += static_cast<unsigned>(_mm_cvtsi128_si32(sad) + _mm_extract_epi16(sad, 4));
    }
#endif
    for (; i < n; ++i) sum += out[i] = ByteAt(s, 2 * i);
    return sum;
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
// kMaxHexLine comes in pieces of that length.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd), data_(new char[kCapacity]) {}
    // Next line without its end; `consumed` counts the characters taken.
    bool Next(const char*& line, size_t& length, size_t& consumed) {
        // More than kMaxHexLine + 1 characters must be at hand unless the file has ended; then the
        // search for a line end and the look at the character after a CR do not stop at a gap in
        // the data.
        if (end_ - begin_ <= kMaxHexLine + 1 && !eof_) Fill();
        if (begin_ == end_) return false;
        const char* b = data_.get() + begin_;
        size_t avail = end_ - begin_;
        size_t limit = std::min(avail, kMaxHexLine);
        auto* lf = static_cast<const char*>(std::memchr(b, '\n', std::min(avail, kMaxHexLine + 1)));
        const char* e = lf ? lf : b + limit;
        // A CR before the LF ends the line first: a, CR, b, LF gives two lines, while a, b, CR, LF
        // gives length 2 with 4 characters taken.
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
        // Points into the read buffer and holds until the next call, which may move the data.
        line = b;
        consumed = take;
        begin_ += take;
        return true;
    }
    bool failed() const { return failed_; }

private:
    static constexpr size_t kCapacity = 1 << 20;
    // Moves the unread rest to the front and fills up behind it. On a read error the characters
    // already read are still handed out, so running out of lines does not prove that the whole
    // file was read; the caller has to ask failed().
    void Fill() {
        if (begin_ > 0) {
            std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        while (end_ < kCapacity && !eof_) {
            ssize_t n = read(fd_, data_.get() + end_, kCapacity - end_);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                failed_ = n < 0;
                eof_ = true;
                break;
            }
            end_ += static_cast<size_t>(n);
        }
    }
    int fd_;
    std::unique_ptr<char[]> data_;
    size_t begin_ = 0, end_ = 0;
    bool eof_ = false;
    bool failed_ = false;
};

// Decodes record lines and gathers contiguous bytes before they go into the
// buffer.
class HexLoader {
public:
    // The shift wraps modulo 2^64 when the file offset is the larger, and adding it to an address
    // wraps back. With file offset 0x1000 and buffer offset 0, address 0x1010 lands at 0x10, while
    // 0x0FF0 becomes a huge value that Store leaves out. The 16 spare bytes of the stage take the
    // overrun of its block copies.
    HexLoader(CMemoryMapFile& buf, uint64_t fileOffset, uint64_t bufferOffset)
        : buf_(buf), size_(buf.BufferSize()), shift_(bufferOffset - fileOffset), stage_(new uint8_t[kStage + 16]) {}

    // Decodes one line whose second character is a hex digit; true when its
    // first character named a format.
    bool Decode(const char* s, size_t n, uint64_t lineNo) {
        bool good = true;
        switch (s[0]) {
            case ':': good = Intel(s, n); break;
            case 'S': good = Motorola(s, n); break;
            case '/': good = Tektronix(s, n); break;
            case '$': AsciiHex(s, n); break;
            case '@': BlueCore(s, n); break;
            default: return false;
        }
        // Keeps the first bad line only; 0 stands for none, as lines count from 1.
        if (!good && firstBad_ == 0) firstBad_ = lineNo;
        return true;
    }
    // A failed write stays on record in failed_ while the stage is emptied regardless, so Store
    // can go on and the final Flush still reports it.
    bool Flush() {
        if (stageLen_ && !buf_.WriteData(stageAt_, stage_.get(), stageLen_)) failed_ = true;
        stageLen_ = 0;
        return !failed_;
    }
    bool oversize() const { return oversize_; }
    bool failed() const { return failed_; }
    uint64_t firstBadLine() const { return firstBad_; }

private:
    static constexpr size_t kStage = 1 << 20;

    void Store(uint64_t recordAddress, const uint8_t* data, size_t count) {
        if (count == 0) return;
        uint64_t at = recordAddress + shift_;
        if (at >= size_) {
            oversize_ = true;
            return;
        }
        // Subtracting from size_ cannot wrap here, as at is below it. With a size of 0x100, 16
        // bytes at 0xF8 are cut to 8.
        if (count > size_ - at) {
            oversize_ = true;
            count = static_cast<size_t>(size_ - at);
        }
        // The stage is one contiguous run, so a gap, a step back or a full stage writes it out
        // before the new bytes start the next run.
        if (stageLen_ && (at != stageAt_ + stageLen_ || stageLen_ + count > kStage)) Flush();
        if (stageLen_ == 0) stageAt_ = at;
        // Whole 16-byte blocks: the sources and the stage have room for the
        // overrun, and a fixed-size copy beats a variable one on short records.
        uint8_t* to = stage_.get() + stageLen_;
        for (size_t i = 0; i < count; i += 16) std::memcpy(to + i, data + i, 16);
        stageLen_ += count;
    }

    // ":" LL AAAA TT data CC
    bool Intel(const char* s, size_t n) {
        // Colon, count, two address bytes, type and checksum take 11 characters; pairs then counts
        // the data bytes plus the checksum byte.
        if (n < 11) return false;
        unsigned ll = ByteAt(s, 1);
        uint8_t hi = ByteAt(s, 3), lo = ByteAt(s, 5), type = ByteAt(s, 7);
        size_t pairs = (n - 9) / 2;
        size_t count = std::min<size_t>(ll, pairs);
        uint8_t data[256 + 16];
        unsigned sum = ll + hi + lo + type + DecodePairs(s + 9, data, count);
        // pairs > ll proves that the checksum is on the line before it is read. All bytes with it
        // must sum to 0 modulo 256: ":0100100041AE" gives 01 + 10 + 41 + AE = 0x100.
        bool good = pairs > ll && ((sum + ByteAt(s, 9 + 2 * ll)) & 0xFF) == 0;
        uint32_t aaaa = static_cast<uint32_t>(hi) << 8 | lo;
        switch (type) {
            case 0x00:
            case 0x20:
                // With base_ 0x10000, 16 bytes at offset FFF8 go 8 to 0x1FFF8 and 8 to 0x10000.
                // After a type 04 record, or with no address record yet, they run straight on.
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
                    // Upper half 0001 gives base 0x10000, and offsets no longer wrap.
                    base_ = (static_cast<uint64_t>(data[0]) << 8 | data[1]) << 16;
                    segmented_ = false;
                }
                break;
            // Other types store nothing, and an end record (01) does not end the load.
            default: break;
        }
        return good;
    }

    // "S" t LL address data CC, with LL counting address, data and checksum.
    bool Motorola(const char* s, size_t n) {
        char t = s[1];
        // A type without a layout here counts as good and is passed over, so it raises no warning.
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
        // The decoded bytes include the checksum, so with the count they must sum to FF in the low
        // byte: "S104100041AA" gives 04 + 10 + 41 + AA = 0xFF.
        bool good = pairs >= ll && ll >= k + 1 && (sum & 0xFF) == 0xFF;
        if (have < k) return false;
        uint64_t address = 0;
        for (unsigned i = 0; i < k; ++i) address = address << 8 | bytes[i];
        if (t >= '1' && t <= '3') {
            // Leaves out the address and the checksum: LL 04 with a 2-byte address means 1 data
            // byte. On a line cut short the bytes that are there set the limit.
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
        // Sums digit values and not bytes: "/001001024105" has header digits 0+0+1+0+0+1 = 02 and
        // data digits 4+1 = 05. That is also why DecodePairs, which sums bytes, is not used for
        // the data.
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
        // A record with LL 00 needs no data checksum, so its header check decides alone.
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
        uint8_t data[16];
        size_t count = 0;
        // Steps by 3 over the blank after each pair and stops at 16 bytes, the size of data, or at
        // the first pair that is not hex.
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
        uint8_t data[16];
        size_t count = 0;
        for (size_t i = static_cast<size_t>(space - s) + 1; count < 2 && i + 1 < n; i += 2) {
            if (!IsHex(s[i]) || !IsHex(s[i + 1])) break;
            data[count++] = ByteAt(s, i);
        }
        // The address counts 16-bit words, so it is doubled: "@000010 1234" puts 12 at byte 0x20
        // and 34 at 0x21.
        Store(word * 2, data, count);
    }

    CMemoryMapFile& buf_;
    uint64_t size_;
    uint64_t shift_;
    // Added to Intel data addresses and to those of S1 to S3 records; the other layouts give full
    // addresses and pass it by.
    uint64_t base_ = 0;
    bool segmented_ = false;  // the last Intel address record was a segment (type 02)
    std::unique_ptr<uint8_t[]> stage_;
    uint64_t stageAt_ = 0;
    size_t stageLen_ = 0;
    bool oversize_ = false;
    bool failed_ = false;
    uint64_t firstBad_ = 0;
};

// Text output with a large buffer, written through a SafeOutputFile.
class TextOut {
public:
    explicit TextOut(SafeOutputFile& file) : file_(file), data_(new char[kCapacity]) {}
    // Hands out room for n characters, n at most kCapacity, good until the next Reserve, Put or
    // Flush. The caller writes there and then reports with Advance what it used.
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
    // Errors are kept in failed_, so writers need not test each line: the last Flush tells whether
    // all of it was written.
    bool Flush() {
        if (used_ && !file_.Write(data_.get(), used_)) failed_ = true;
        used_ = 0;
        return !failed_;
    }
    bool failed() const { return failed_; }

private:
    static constexpr size_t kCapacity = 1 << 20;
    SafeOutputFile& file_;
    std::unique_ptr<char[]> data_;
    size_t used_ = 0;
    bool failed_ = false;
};

inline char* PutByte(char* p, uint8_t b) {
    std::memcpy(p, kHexPairs.c[b], 2);
    return p + 2;
}

// Writes n bytes as 2n upper-case digits; adds the bytes to sum.
char* EncodeBytes(char* q, const uint8_t* data, size_t n, unsigned& sum) {
    size_t i = 0;
#ifdef __SSE2__
    const __m128i nibble = _mm_set1_epi8(0x0F);
    auto digits = [](__m128i x) {
        // Values above 9 get 7 more to skip the characters between '9' and 'A': 11 becomes 11 + 48
        // + 7 = 66, 'B'.
        __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(9)), _mm_set1_epi8('A' - '0' - 10));
        return _mm_add_epi8(_mm_add_epi8(x, _mm_set1_epi8('0')), letter);
    };
    for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), nibble);
        __m128i lo = _mm_and_si128(v, nibble);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(q), digits(_mm_unpacklo_epi8(hi, lo)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(q + 16), digits(_mm_unpackhi_epi8(hi, lo)));
        q += 32;
        __m128i sad = _mm_sad_epu8(v, _mm_setzero_si128());
        sum += static_cast<unsigned>(_mm_cvtsi128_si32(sad) + _mm_extract_epi16(sad, 4));
    }
#endif
    for (; i < n; ++i) {
        sum += data[i];
        q = PutByte(q, data[i]);
    }
    return q;
}
// An even number of digits, most significant first.
inline char* PutDigits(char* p, uint64_t v, int digits) {
    // Bits above the requested digits are dropped; 0x1234 with 4 digits gives bytes 12 and 34.
    for (int i = digits / 2 - 1; i >= 0; --i) p = PutByte(p, static_cast<uint8_t>(v >> (8 * i)));
    return p;
}

// Buffer bytes of a range, read ahead in large pieces.
class RangeReader {
public:
    RangeReader(CMemoryMapFile& buf, uint64_t end) : buf_(buf), end_(end), data_(new uint8_t[kChunk]) {}
    // Pointer to bytes [at, at + n), n <= 64; null when the buffer cannot be read.
    const uint8_t* At(uint64_t at, size_t n) {
        // chunkLen_ starts at 0, so the first call loads. A request that crosses the chunk's end
        // reloads from its own start, so its bytes are contiguous.
        if (at < chunkAt_ || at + n > chunkAt_ + chunkLen_) {
            uint64_t len = std::min<uint64_t>(kChunk, end_ - at + 1);
            if (!buf_.ReadData(at, data_.get(), len)) return nullptr;
            chunkAt_ = at;
            chunkLen_ = len;
        }
        return data_.get() + (at - chunkAt_);
    }

private:
    static constexpr size_t kChunk = 1 << 20;
    CMemoryMapFile& buf_;
    uint64_t end_;
    std::unique_ptr<uint8_t[]> data_;
    uint64_t chunkAt_ = 0;
    uint64_t chunkLen_ = 0;
};

// Length of the record at `at`: up to 16 bytes, never across a 64 KiB page.
inline size_t RecordLength(uint64_t at, uint64_t end) {
    // At 0x1FFF8 the page leaves 8 bytes, so the record has 8. An Intel record has a 16-bit
    // address and needs a new address record for the next page.
    uint64_t page = 0x10000 - (at & 0xFFFF);
    return static_cast<size_t>(std::min<uint64_t>({16, end - at + 1, page}));
}

// Counts the lines page by page with the same cut as RecordLength, so the save's progress ends at
// its range. 0xFFF8 to 0x10007 gives 1 + 1 = 2 lines, although 16 bytes would fit one.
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

// Expects the line without its checksum digits. For ":0100100041" the byte sum is 0x52 and the
// Intel result AE; for "S104100041" it is 0x55 and the Motorola result AA.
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

// Votes over at most three lines: a record adds 1, an '@' line sets 3, anything else takes 1 away,
// and a total of 0 or less means binary. A title line and two records give -1 + 1 + 1 = 1, text;
// an empty file gives 0, binary.
BOOL FileLooksBinary(const std::string& path) {
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return FALSE;
    enum class Kind { Record, AsciiRecord, AtSign, Stx, Etx, Other };
    Kind kinds[3] = {Kind::Other, Kind::Other, Kind::Other};
    int lines = 0;
    LineReader reader(fd.get());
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
                 BOOL askOnOversize, const RunFlag* run) {
    if (FileLooksBinary(path)) return FALSE;
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0) return FALSE;
    posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    const uint64_t fileSize = static_cast<uint64_t>(st.st_size);

    HWND owner = buf.OwnerWindow();
    Progress progress(owner, CC_FILE_OPEN);
    progress.Range(fileSize);
    // At least 1, so a file of under 100 bytes does not lead to a division by 0 below.
    const uint64_t markStep = std::max<uint64_t>(1, fileSize / 100);
    uint64_t nextMark = markStep;
    uint64_t charsRead = 0;

    LineReader reader(fd.get());
    HexLoader loader(buf, fileOffset, bufferOffset);
    bool asked = false, refused = false, decodedAny = false;
    uint64_t lineNo = 0;
    const char* line;
    size_t n, used;
    while (Running(run) && reader.Next(line, n, used)) {
        ++lineNo;
        charsRead += used;
        if (n >= 2 && IsHex(line[1])) {
            if (loader.Decode(line, n, lineNo)) decodedAny = true;
        } else if (lineNo > 1 && !decodedAny) {
            refused = true;  // text, but not hex records
            break;
        }
        // Asks once. Without an owner the answer counts as no; when askOnOversize is off, the
        // bytes outside are just left out.
        if (loader.oversize() && askOnOversize && !asked) {
            asked = true;
            LRESULT answer =
                owner ? SendMessage(owner, UM_MESSAGE_REQUEST, MK_QUESTION, reinterpret_cast<LPARAM>(kOversizeQuestion))
                      : IDNO;
            if (answer != IDYES) {
                refused = true;
                break;
            }
        }
        if (charsRead >= nextMark) {
            progress.Pos(charsRead);
            // One line can pass several marks, so the next one is worked out afresh: step 10 and
            // 37 characters read give 40.
            nextMark = (charsRead / markStep + 1) * markStep;
        }
    }
    // Flush stands first so that the staged bytes reach the buffer even when the load was stopped
    // or refused.
    bool ok = loader.Flush() && !reader.failed() && !refused;
    progress.End();
    buf.UnmapBlock(FALSE);
    if (loader.firstBadLine() && !refused) {
        char text[96];
        std::snprintf(text, sizeof text, "Checksum error in line %" PRIu64 ".", loader.firstBadLine());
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
    RangeReader reader(buf, end);

    const uint64_t lines = RecordCount(start, end);
    Progress progress(owner, CC_FILE_SAVE);
    progress.Range(lines);
    const uint64_t markStep = std::max<uint64_t>(1, lines / 100);
    uint64_t nextMark = markStep;
    uint64_t written = 0;
    bool complete = false, readFailed = false;

    for (uint64_t at = start;;) {
        if (!Running(run)) break;
        size_t len = RecordLength(at, end);
        const uint8_t* data = reader.At(at, len);
        if (!data) {
            readFailed = true;
            break;
        }
        // Enough for the longest case, an Intel address record of 17 characters and a data line of
        // 45.
        char* p = out.Reserve(96);
        char* q = p;
        if (type == kHexIntel) {
            // The first 64 KiB need no address record. Later pages get one at their start, and
            // also at the range's start, which may lie inside a page.
            if (at >= 0x10000 && (at == start || (at & 0xFFFF) == 0)) {
                // The segment form serves below 1 MB. 0x12340 gives segment 1000 and line address
                // 2340; 0x120000 gives a type 04 record with 0012.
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
            unsigned sum = static_cast<unsigned>(len + ((at >> 8) & 0xFF) + (at & 0xFF));
            *q++ = ':';
            q = PutByte(q, static_cast<uint8_t>(len));
            q = PutDigits(q, at & 0xFFFF, 4);
            *q++ = '0';
            *q++ = '0';
            q = EncodeBytes(q, data, len, sum);
            q = PutByte(q, static_cast<uint8_t>(-sum));
        } else if (type == kHexMotorola) {
            // The count covers 4 address bytes, the data and the checksum: 16 data bytes give
            // 0x15.
            unsigned sum = static_cast<unsigned>(len + 5 + (at >> 24 & 0xFF) + (at >> 16 & 0xFF) + (at >> 8 & 0xFF) +
                                                 (at & 0xFF));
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
            // Reads back the six digits just written after the slash; p still points at the slash.
            for (int i = 1; i <= 6; ++i) head += Dv(p[i]);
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
        out.Advance(static_cast<size_t>(q - p));
        ++written;
        if (written >= nextMark) {
            progress.Pos(written);
            nextMark = (written / markStep + 1) * markStep;
        }
        if (end - at + 1 == len) {
            complete = true;
            break;
        }
        at += len;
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
        // A BlueCore line may cover one byte beyond the range, so done is held to the length;
        // otherwise the end test would miss.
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
    RangeReader reader(buf, end);
    // Runs on over the lines and is printed by tail after the last one, so line must be called
    // just once for each piece of the range.
    uint32_t sum = 0;
    auto line = [&](TextOut& out, uint64_t at) -> uint64_t {
        size_t len = static_cast<size_t>(std::min<uint64_t>(16, end - at + 1));
        const uint8_t* data = reader.At(at, len);
        if (!data) return 0;
        char* p = out.Reserve(96);
        int n = std::snprintf(p, 32, "$%06" PRIX64 ",", at);
        char* q = p + n;
        for (size_t i = 0; i < len; ++i) {
            sum += data[i];
            q = PutByte(q, data[i]);
            *q++ = ' ';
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
    // For end 0x10 this gives 0x11, or 0x10 when the buffer holds just 0x11 bytes; pair then keeps
    // 0xFF as its second byte.
    const uint64_t last = std::min(end | 1, size - 1);
    RangeReader reader(buf, last);
    auto line = [&](TextOut& out, uint64_t at) -> uint64_t {
        uint64_t word = at & ~1ull;
        uint8_t pair[2] = {0xFF, 0xFF};
        size_t len = static_cast<size_t>(std::min<uint64_t>(2, last - word + 1));
        const uint8_t* data = reader.At(word, len);
        if (!data) return 0;
        std::memcpy(pair, data, len);
        char* p = out.Reserve(48);
        int n = std::snprintf(p, 40, "@%06" PRIX64 " ", word / 2);
        char* q = PutByte(PutByte(p + n, pair[0]), pair[1]);
        *q++ = '\r';
        *q++ = '\n';
        out.Advance(static_cast<size_t>(q - p));
        // From an odd start this is 1 and otherwise 2, so the following calls begin on even
        // addresses.
        return word + 2 - at;
    };
    return SaveLines(buf, path, start, end, run, nullptr, line, [](TextOut&) {});
}

}  // namespace tvbuf
