#include "control/buffer/storage/checksum.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#include <wmmintrin.h>
#define TARVEL_CRC_CLMUL 1
#endif

#include "control/buffer/storage/boot_map.h"
#include "control/buffer/storage/file_descriptor.h"
#include "control/buffer/images/image_headers.h"
#include "control/buffer/formats/vendor_header.h"
#include "control/buffer/base/messages.h"
#include "platform/cpu_count.h"

namespace tvbuf {

namespace {

constexpr uint64_t W = kWindowSize;

// ---------------------------------------------------------------------------
// Old CRC arithmetic. The register is a polynomial over GF(2) (bit k is the
// coefficient of x^k); one byte makes it x * reg + spread(byte) modulo
// P = x^32 + x^22 + x^2 + x + 1 (the 0x400007 feedback).

constexpr uint32_t kOldFeedback = 0x400007;

constexpr uint32_t SpreadOf(uint32_t b) {
    constexpr int kTarget[8] = {0, 3, 5, 8, 10, 13, 16, 18};
    uint32_t s = 0;
    for (int i = 0; i < 8; ++i)
        if (b >> i & 1) s |= 1u << kTarget[i];
    return s;
}

constexpr std::array<uint32_t, 256> kSpread = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t b = 0; b < 256; ++b) t[b] = SpreadOf(b);
    return t;
}();

static_assert(kSpread[0xFF] == 0x52529);

// h * x^32 mod P for h below 2^10: x^32 = x^22 + x^2 + x + 1, and the product
// stays below x^32, so no second reduction is needed.
constexpr uint32_t Fold(uint32_t h) { return (h << 22) ^ (h << 2) ^ (h << 1) ^ h; }

constexpr uint32_t TimesX(uint32_t a) { return (a << 1) ^ ((a >> 31) ? kOldFeedback : 0); }

// a * b mod P.
uint32_t MulModP(uint32_t a, uint32_t b) {
    uint32_t r = 0;
    for (int i = 31; i >= 0; --i) {
        r = TimesX(r);
        if (b >> i & 1) r ^= a;
    }
    return r;
}

// ---------------------------------------------------------------------------
// CRC-32 with carry-less multiplication. The bytes are taken 64 at a time in
// four 128-bit lanes (256 at a time in sixteen where the processor has the
// 512-bit form); each lane is folded forward by multiplying its two
// halves with x^n mod P, and the last 128 bits are fed to zlib. A value v
// loaded from memory is the bit reflection of its polynomial, and
// clmul(reflect64(a), reflect32(b)) = reflect128(a * b * x^33), so folding by
// D bits uses x^(D + 31) mod P for the half fed first and x^(D - 33) mod P
// for the other.

// zlib's form of the register (its complement), continued over the bytes.
uint32_t Crc32Table(uint32_t z, const uint8_t* data, size_t length) {
    return length ? static_cast<uint32_t>(crc32_z(z, data, length)) : z;
}

#if defined(TARVEL_CRC_CLMUL)

// x^n mod P (P = 0x104C11DB7), bit-reflected.
constexpr uint32_t ReflectedXPowMod(unsigned n) {
    uint32_t v = 1;
    for (unsigned i = 0; i < n; ++i) v = (v << 1) ^ ((v & 0x80000000u) ? 0x04C11DB7u : 0);
    uint32_t r = 0;
    for (int i = 0; i < 32; ++i)
        if (v >> i & 1) r |= 1u << (31 - i);
    return r;
}

struct FoldConstants {
    uint64_t first, second;  // for the lane's low (fed first) and high 64 bits
};
constexpr FoldConstants FoldBy(unsigned bits) { return {ReflectedXPowMod(bits + 31), ReflectedXPowMod(bits - 33)}; }
constexpr FoldConstants kFold2048 = FoldBy(2048), kFold512 = FoldBy(512), kFold128 = FoldBy(128);

__attribute__((target("pclmul,sse2"))) inline __m128i Fold(__m128i x, __m128i k, __m128i next) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// The bare register (zero-started form) from the four lanes of the last 64
// bytes.
__attribute__((target("pclmul,sse2"))) inline uint32_t FinishLanes(__m128i x0, __m128i x1, __m128i x2, __m128i x3) {
    const __m128i k128 = _mm_set_epi64x(static_cast<long long>(kFold128.second), static_cast<long long>(kFold128.first));
    x1 = Fold(x0, k128, x1);
    x2 = Fold(x1, k128, x2);
    x3 = Fold(x2, k128, x3);
    uint8_t last[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(last), x3);
    return ~Crc32Table(0xFFFFFFFFu, last, sizeof last);
}

// The bare register after `blocks` whole 64-byte blocks.
__attribute__((target("pclmul,sse2"))) uint32_t Crc32Clmul(uint32_t reg, const uint8_t* p, size_t blocks) {
    auto load = [](const uint8_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
    const __m128i k512 = _mm_set_epi64x(static_cast<long long>(kFold512.second), static_cast<long long>(kFold512.first));
    // A register r before the bytes equals r added to their first 32 bits.
    __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
    __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
    for (size_t i = 1; i < blocks; ++i) {
        p += 64;
        x0 = Fold(x0, k512, load(p));
        x1 = Fold(x1, k512, load(p + 16));
        x2 = Fold(x2, k512, load(p + 32));
        x3 = Fold(x3, k512, load(p + 48));
    }
    return FinishLanes(x0, x1, x2, x3);
}

// The same 256 bytes at a time, in four 512-bit accumulators of four lanes
// each, folded forward by 2,048 bits; they end folded into the four lanes of
// the last one, which finish as the 64-byte blocks do.
#define TARVEL_WIDE __attribute__((target("avx512f,vpclmulqdq,pclmul,sse2")))
TARVEL_WIDE inline __m512i FoldWide(__m512i x, __m512i k, __m512i next) {
    // 0x96: the three-way exclusive or.
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x00), _mm512_clmulepi64_epi128(x, k, 0x11), next,
                                     0x96);
}

TARVEL_WIDE inline __m512i LoadWide(const uint8_t* at) { return _mm512_loadu_si512(at); }

TARVEL_WIDE inline __m512i Lanes(const FoldConstants& k) {
    const auto lo = static_cast<long long>(k.first), hi = static_cast<long long>(k.second);
    return _mm512_set_epi64(hi, lo, hi, lo, hi, lo, hi, lo);
}

// Lane `i` (a constant) of `z`.
#define TARVEL_LANE(z, i) _mm512_maskz_extracti32x4_epi32(0xF, z, i)

// The bare register after `steps` whole 256-byte steps.
TARVEL_WIDE uint32_t Crc32Wide(uint32_t reg, const uint8_t* p, size_t steps) {
    const __m512i k2048 = Lanes(kFold2048), k512 = Lanes(kFold512);
    __m512i z[4];
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) z[j] = LoadWide(p + 64 * j);
    z[0] = _mm512_xor_si512(z[0], _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(reg))));
    for (size_t i = 1; i < steps; ++i) {
        p += 256;
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) z[j] = FoldWide(z[j], k2048, LoadWide(p + 64 * j));
    }
#pragma GCC unroll 4
    for (int j = 1; j < 4; ++j) z[j] = FoldWide(z[j - 1], k512, z[j]);
    return FinishLanes(TARVEL_LANE(z[3], 0), TARVEL_LANE(z[3], 1), TARVEL_LANE(z[3], 2), TARVEL_LANE(z[3], 3));
}
#undef TARVEL_LANE
#undef TARVEL_WIDE

bool HasClmul() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("pclmul") != 0;
    }();
    return has;
}

bool HasWideClmul() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("vpclmulqdq");
    }();
    return has;
}

#endif

// zlib's form of the register continued over the bytes, as crc32_z.
uint32_t Crc32(uint32_t z, const uint8_t* data, size_t length) {
#if defined(TARVEL_CRC_CLMUL)
    // The widest steps the processor takes first, then 64-byte blocks.
    auto take = [&](size_t unit, uint32_t (*fold)(uint32_t, const uint8_t*, size_t)) {
        const size_t n = length / unit;
        z = ~fold(~z, data, n);
        data += n * unit;
        length -= n * unit;
    };
    if (length >= 512 && HasWideClmul()) take(256, Crc32Wide);
    if (length >= 256 && HasClmul()) take(64, Crc32Clmul);
#endif
    return Crc32Table(z, data, length);
}

// The bare registers after `count` zero bytes: both are linear in the bytes,
// so zeros only multiply the register, by x^(8 count) for CRC-32 and by
// x^count mod P for the old CRC (one shift a byte).
uint32_t FeedZerosCRC32(uint32_t reg, uint64_t count) {
    return static_cast<uint32_t>(crc32_combine_op(reg, 0, crc32_combine_gen64(static_cast<z_off64_t>(count))));
}

uint32_t FeedZerosOldCRC(uint32_t reg, uint64_t count) {
    uint32_t power = 1, square = TimesX(1);
    for (uint64_t n = count; n; n >>= 1) {
        if (n & 1) power = MulModP(power, square);
        square = MulModP(square, square);
    }
    return MulModP(reg, power);
}

// ---------------------------------------------------------------------------
// Headers at the buffer start.

bool Ready(const CMemoryMapFile& buf) { return buf.HasFile() && buf.HasMapping() && buf.BufferSize() > 0; }

uint64_t AddClamped(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Copies `length` bytes at `offset` into `out` when all of them lie in the
// buffer.
bool ReadExact(CMemoryMapFile& buf, uint64_t offset, uint8_t* out, uint64_t length) {
    if (offset > buf.BufferSize() || length > buf.BufferSize() - offset) return false;
    return buf.ReadData(offset, out, length) != FALSE;
}

enum class Lead { None, Vendor, Smd, Mass };

struct LeadingHeader {
    Lead kind = Lead::None;
    uint64_t massAreas = 0;  // the four area lengths of a Mass header
};

// The first of a vendor, SMD or Mass header that leads the buffer (the
// recognisers refresh the buffer's header copies).
LeadingHeader FindLeadingHeader(CMemoryMapFile& buf) {
    LeadingHeader lead;
    if (buf.ReadVendorHeader()) {
        lead.kind = Lead::Vendor;
    } else if (buf.Model().headers.smdHeader && buf.ReadSmdHeader()) {
        lead.kind = Lead::Smd;
    } else if (buf.Model().headers.massHeader && buf.ReadMassHeader()) {
        lead.kind = Lead::Mass;
        lead.massAreas = buf.MassHeaderCopy().ImageBytes() - kMassHeaderSize;
    }
    return lead;
}

// ---------------------------------------------------------------------------
// Where the buffer file holds data. Zero runs of the buffer are mostly left to
// the file system (holes, unwritten extents); their bytes read as 0x00, so the
// walk asks the file for its data runs and reads only those.

class DataRuns {
public:
    // Lists the data runs of [start, end] before anything is read (reading
    // brings pages into the cache, and cached pages count as data). Every byte
    // counts as data when the file is shorter than the range (its reads then
    // fail as they would without this) or cannot tell its holes; past
    // kMaxRuns runs the rest counts as data.
    DataRuns(int fd, uint64_t start, uint64_t end) {
        runs_.push_back({start, UINT64_MAX});
        struct stat st {};
        if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) <= end)
            return;
        std::vector<Run> runs;
        for (uint64_t at = start; at <= end;) {
            const off_t data = lseek(fd, static_cast<off_t>(at), SEEK_DATA);
            if (data < 0 && errno == ENXIO) break;  // zeros to the end
            const off_t hole = data < 0 ? -1 : lseek(fd, data, SEEK_HOLE);
            if (hole <= data || runs.size() == kMaxRuns) {
                runs.push_back({at, UINT64_MAX});
                break;
            }
            runs.push_back({static_cast<uint64_t>(data), static_cast<uint64_t>(hole)});
            at = static_cast<uint64_t>(hole);
        }
        runs_ = std::move(runs);
    }
    // The data run that holds `pos` or follows it, for positions that only
    // grow from one call to the next with the same `next` (a reader's own,
    // from 0): [pos, lo) reads as zeros, [lo, hi) is data.
    void Find(uint64_t pos, uint64_t& lo, uint64_t& hi, size_t& next) const {
        while (next < runs_.size() && runs_[next].hi <= pos) ++next;
        if (next == runs_.size()) {
            lo = hi = UINT64_MAX;
            return;
        }
        lo = std::max(runs_[next].lo, pos);
        hi = runs_[next].hi;
    }

private:
    static constexpr size_t kMaxRuns = size_t{1} << 16;
    struct Run {
        uint64_t lo, hi;
    };
    std::vector<Run> runs_;
};

// Reads the data runs of a walk a block at a time: from the first byte asked
// for up to the end of its aligned block, of the run or of the walk.
class RunReader {
public:
    explicit RunReader(int fd) : fd_(fd) {}
    // Bytes [offset, offset + length), read on from there up to `limit` at
    // most; null when they cannot be read.
    const uint8_t* Get(uint64_t offset, uint64_t length, uint64_t limit) {
        if (offset >= start_ && offset + length <= end_) return block_.get() + (offset - start_);
        constexpr uint64_t B = CMemoryMapFile::kBlockSize;
        const uint64_t end = std::min(limit, offset - offset % B + B);
        start_ = end_ = 0;
        if (offset + length > end) return nullptr;
        if (!block_) block_.reset(new uint8_t[B]);
        if (!PReadFull(fd_, block_.get(), end - offset, offset)) return nullptr;
        start_ = offset;
        end_ = end;
        return block_.get();
    }

private:
    int fd_;
    std::unique_ptr<uint8_t[]> block_;
    uint64_t start_ = 0, end_ = 0;  // bytes held: [start_, end_)
};

// ---------------------------------------------------------------------------
// The window walk. A feed takes bytes (operator()) and runs of zero bytes
// (Zeros), which it adds without walking them.

// Bytes of the buffer that are fed as 0xFF instead of their contents.
struct ErasedField {
    uint64_t offset;
    uint64_t length;
};

constexpr uint8_t kErased[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The buffer file opened once more for one walk, without read-ahead: read-
// ahead past a data run would bring the zeros behind it into the page cache,
// and cached pages count as data. The buffer's own descriptor when the file
// cannot be opened again.
class WalkFile {
public:
    explicit WalkFile(int fd) : fd_(fd) {
        char path[40];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        const int own = fd >= 0 ? open(path, O_RDONLY | O_CLOEXEC) : -1;
        if (own >= 0) {
            posix_fadvise(own, 0, 0, POSIX_FADV_RANDOM);
            fd_ = own;
            owned_ = true;
        }
    }
    ~WalkFile() {
        if (owned_) close(fd_);
    }
    WalkFile(const WalkFile&) = delete;
    WalkFile& operator=(const WalkFile&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
    bool owned_ = false;
};

// Hands a feed the bytes of [lo, hi] in order, zero runs gathered until the
// next bytes or the end; the data runs are those listed for the walk (up to
// `end`), read through `fd`.
template <typename Feed>
class RangeSource {
public:
    RangeSource(int fd, const DataRuns& runs, uint64_t end, Feed& feed)
        : runs_(runs), reader_(fd), end_(end), feed_(feed) {}
    ~RangeSource() { Flush(); }
    RangeSource(const RangeSource&) = delete;
    RangeSource& operator=(const RangeSource&) = delete;

    // The buffer's bytes [lo, hi]; false when they cannot be read.
    bool Buffer(uint64_t lo, uint64_t hi) {
        for (uint64_t at = lo; at <= hi;) {
            uint64_t dataLo = 0, dataHi = 0;
            runs_.Find(at, dataLo, dataHi, nextRun_);
            if (at < dataLo) {
                const uint64_t n = std::min(dataLo - 1, hi) - at + 1;
                zeros_ += n;
                at += n;
                continue;
            }
            const uint64_t n = std::min(dataHi - 1, hi) - at + 1;
            const uint8_t* bytes = reader_.Get(at, n, std::min(dataHi - 1, end_) + 1);
            if (!bytes) return false;
            Bytes(bytes, static_cast<size_t>(n));
            at += n;
        }
        return true;
    }
    // `length` bytes of 0xFF.
    void Erased(uint64_t length) {
        for (uint64_t left = length; left;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(left, sizeof kErased));
            Bytes(kErased, n);
            left -= n;
        }
    }
    void Flush() {
        if (zeros_) feed_.Zeros(zeros_);
        zeros_ = 0;
    }

private:
    void Bytes(const uint8_t* p, size_t n) {
        Flush();
        feed_(p, n);
    }

    const DataRuns& runs_;
    size_t nextRun_ = 0;
    RunReader reader_;
    uint64_t end_;
    Feed& feed_;
    uint64_t zeros_ = 0;
};

// Feeds [lo, hi] with the erased fields (sorted, apart) replaced by 0xFF.
template <typename Source>
bool FeedSegment(Source& source, uint64_t lo, uint64_t hi, const ErasedField* fields, size_t count) {
    uint64_t next = lo;
    for (size_t i = 0; i < count && next <= hi; ++i) {
        const uint64_t fLo = std::max(fields[i].offset, next);
        const uint64_t fHi = std::min(fields[i].offset + fields[i].length - 1, hi);
        if (fLo > fHi) continue;
        if (fLo > next && !source.Buffer(next, fLo - 1)) return false;
        source.Erased(fHi - fLo + 1);
        next = fHi + 1;
    }
    return next > hi || source.Buffer(next, hi);
}

// Long walks are cut into blocks of kBlockSize bytes (whole windows, aligned
// to multiples of it) dealt out in turn to lanes: the walk's own thread and up
// to kMaxLanes - 1 helper threads, one for each further processor. A helper
// reads and feeds its blocks into parts of its own, which the walk adds in
// order where their windows come.
constexpr uint64_t kSplitBlock = CMemoryMapFile::kBlockSize;
constexpr uint64_t kSplitFrom = 4 * kSplitBlock;
constexpr unsigned kMaxLanes = 4;

// Feeds the blocks of lane `lane` of `lanes` (counted from the block of
// `start`) into parts, at most kAhead blocks beyond the one the walk is at;
// the walk takes the parts in order. A part whose bytes could not be read (or
// that the thread could not finish) is marked so; the walk then feeds that
// block itself.
template <typename Part>
class BlockHelper {
public:
    struct Result {
        uint64_t block = 0;
        Part part;
        bool ok = false;
    };

    BlockHelper(int fd, const DataRuns& runs, uint64_t start, uint64_t end, const ErasedField* fields, size_t count,
                Part fresh, unsigned lane, unsigned lanes)
        : fd_(fd), runs_(runs), start_(start), end_(end), fields_(fields), count_(count), fresh_(fresh),
          first_(start / kSplitBlock), lane_(lane), lanes_(lanes), at_(first_) {}
    ~BlockHelper() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    BlockHelper(const BlockHelper&) = delete;
    BlockHelper& operator=(const BlockHelper&) = delete;

    // Without a thread the walk feeds the lane's blocks itself.
    void Start() {
        try {
            thread_ = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
            done_ = true;
        }
    }
    // The walk has come to `block`: the thread may go on up to kAhead blocks
    // beyond it; the part of an owned block once it is there. False when the
    // thread ended without it.
    bool Take(uint64_t block, Result& out) {
        std::unique_lock<std::mutex> lock(mutex_);
        at_ = block;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !results_.empty() || done_; });
        if (results_.empty() || results_.front().block != block) return false;
        out = results_.front();
        results_.pop_front();
        return true;
    }

private:
    // Blocks a helper may be ahead of the walk: enough that it seldom waits
    // for the walk, few enough that a stop wastes little.
    static constexpr uint64_t kAhead = 32;

    // Feeds a part through a pointer the thread moves from part to part.
    struct Sink {
        Part* part;
        void operator()(const uint8_t* p, size_t n) { (*part)(p, n); }
        void Zeros(uint64_t n) { part->Zeros(n); }
    };

    void Run() {
        try {
            Part part = fresh_;
            Sink sink{&part};
            RangeSource<Sink> source(fd_, runs_, end_, sink);
            for (uint64_t block = first_ + lane_; block <= end_ / kSplitBlock; block += lanes_) {
                {
                    std::unique_lock<std::mutex> lock(mutex_);
                    changed_.wait(lock, [&] { return stop_ || block <= at_ + kAhead; });
                    if (stop_) break;
                }
                part = fresh_;
                const uint64_t lo = std::max(start_, block * kSplitBlock);
                const uint64_t hi = std::min(end_, block * kSplitBlock + kSplitBlock - 1);
                const bool ok = FeedSegment(source, lo, hi, fields_, count_);
                source.Flush();
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    results_.push_back({block, part, ok});
                }
                changed_.notify_all();
            }
        } catch (...) {
            // The walk feeds what is missing itself.
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
    }

    const int fd_;
    const DataRuns& runs_;
    const uint64_t start_, end_;
    const ErasedField* fields_;
    const size_t count_;
    const Part fresh_;
    const uint64_t first_;
    const unsigned lane_, lanes_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Under mutex_.
    uint64_t at_;
    std::deque<Result> results_;
    bool stop_ = false, done_ = false;
};

// Windows w, w + 1, ... up to the one holding `hi` (of a walk over [start,
// end]) fed from `source`: `next(w)` before each, `done(w)` after it. True
// when they were all fed or `next` ended the walk (w tells where); false when
// bytes could not be read.
template <typename Source, typename Next, typename Done>
bool FeedWindowRun(Source& source, uint64_t start, uint64_t end, uint64_t hi, uint64_t& w,
                   const ErasedField* fields, size_t count, Next& next, Done& done) {
    for (; w <= hi / W; ++w) {
        if (!next(w)) return true;
        if (!FeedSegment(source, std::max(start, w * W), std::min(end, w * W + W - 1), fields, count)) return false;
        done(w);
    }
    return true;
}

// The blocks of a long walk over `lanes` lanes; the messages, run flag reads,
// stops and failures are those of the plain walk.
template <typename Feed, typename Next, typename Done>
bool FeedBlocks(int fd, const DataRuns& runs, RangeSource<Feed>& source, Feed& feed, uint64_t start, uint64_t end,
                unsigned lanes, uint64_t& w, const ErasedField* fields, size_t count, Next& next, Done& done) {
    using Helper = BlockHelper<typename Feed::Part>;
    std::vector<std::unique_ptr<Helper>> helpers;
    for (unsigned lane = 1; lane < lanes; ++lane) {
        helpers.push_back(std::make_unique<Helper>(fd, runs, start, end, fields, count, feed.Fresh(), lane, lanes));
        helpers.back()->Start();
    }
    typename Helper::Result r;
    for (uint64_t block = start / kSplitBlock; block <= end / kSplitBlock; ++block) {
        const uint64_t lo = std::max(start, block * kSplitBlock);
        const uint64_t hi = std::min(end, block * kSplitBlock + kSplitBlock - 1);
        const uint64_t lane = (block - start / kSplitBlock) % lanes;
        if (lane == 0 || !helpers[lane - 1]->Take(block, r) || !r.ok) {
            if (!FeedWindowRun(source, start, end, hi, w, fields, count, next, done)) return false;
            if (w <= hi / W) return true;  // stopped
            continue;
        }
        for (; w <= hi / W; ++w) {
            // A stop inside the block: its windows before the stop are fed
            // here, the part is dropped.
            if (!next(w)) return w * W <= lo || FeedSegment(source, lo, w * W - 1, fields, count);
            done(w);
        }
        source.Flush();
        feed.Append(r.part, hi - lo + 1);
    }
    return true;
}

// Feeds [start, end] window by window: `next(w)` is asked before window w and
// ends the walk when false, `done(w)` follows the window. False when its
// bytes could not be read; `*whole` tells whether every window was fed.
template <typename Feed, typename Next, typename Done>
bool FeedWindows(CMemoryMapFile& buf, uint64_t start, uint64_t end, Feed& feed, const ErasedField* fields,
                 size_t count, Next next, Done done, bool* whole = nullptr) {
    buf.UnmapBlock(FALSE);
    uint64_t w = start / W;
    bool ok = true;
    if (start <= end) {
        const WalkFile file(buf.FileDescriptor());
        const DataRuns runs(file.get(), start, end);
        RangeSource<Feed> source(file.get(), runs, end, feed);
        const unsigned lanes = end - start >= kSplitFrom ? std::min(platform::UsableCpuCount(), kMaxLanes) : 1;
        if (lanes > 1)
            ok = FeedBlocks(file.get(), runs, source, feed, start, end, lanes, w, fields, count, next, done);
        else
            ok = FeedWindowRun(source, start, end, end, w, fields, count, next, done);
    }
    if (whole) *whole = ok && (start > end || w > end / W);
    return ok;
}

// Walks [start, end] window by window while the run flag is set, with the
// progress of `code`: range end / WindowSize + 1, first the window of start,
// then the count of windows done, finally the range. Nothing writes the
// buffer during a sum. False when its bytes could not be read.
template <typename Feed>
bool WalkRange(CMemoryMapFile& buf, uint64_t start, uint64_t end, CommandCode code, const RunFlag* run,
               Feed& feed, const ErasedField* fields = nullptr, size_t count = 0, bool* whole = nullptr) {
    Progress progress(buf.OwnerWindow(), code);
    progress.Range(end / W + 1);
    progress.Pos(start / W);
    const bool ok = FeedWindows(
        buf, start, end, feed, fields, count, [run](uint64_t) { return Running(run); },
        [&progress](uint64_t w) { progress.Step(w + 1); }, whole);
    progress.End();
    return ok;
}

// The messages and run flag reads of WalkRange without the bytes; the first
// window not walked (end / WindowSize + 1 when all were).
uint64_t ReplayWalk(CMemoryMapFile& buf, uint64_t start, uint64_t end, CommandCode code, const RunFlag* run) {
    Progress progress(buf.OwnerWindow(), code);
    progress.Range(end / W + 1);
    progress.Pos(start / W);
    buf.UnmapBlock(FALSE);
    uint64_t w = start / W;
    if (start <= end)
        for (; w <= end / W && Running(run); ++w) progress.Step(w + 1);
    progress.End();
    return start <= end ? w : end / W + 1;
}

// A feed's bytes go either to it or to parts (Fresh) that are fed apart and
// added to it in order (Append, with the count of bytes the part was fed).
// Sums add; both CRCs are linear in the bytes, so a part from register 0
// added behind a register r gives r moved past as many zeros plus the part.

struct SumPart {
    uint32_t sum = 0;
    void operator()(const uint8_t* p, size_t n) { SumBytes(p, n, sum); }
    void Zeros(uint64_t) const {}
};

struct SumFeed {
    uint32_t& sum;
    void operator()(const uint8_t* p, size_t n) const { SumBytes(p, n, sum); }
    void Zeros(uint64_t) const {}
    using Part = SumPart;
    Part Fresh() const { return {}; }
    void Append(const Part& part, uint64_t) const { sum += part.sum; }
};

// zlib's form (the complement) of the bare CRC-32 register `z` continued by
// `length` bytes whose bare register from 0 is `part`.
uLong AppendCRC32(uLong z, uint32_t part, uint64_t length) {
    return ~(FeedZerosCRC32(~static_cast<uint32_t>(z), length) ^ part) & 0xFFFFFFFFul;
}

// The register of a device's CRC, either variant, from 0.
struct CrcRegister {
    bool old = false;
    uint32_t reg = 0;        // the old CRC
    uLong z = 0xFFFFFFFFul;  // CRC-32, zlib's form

    void operator()(const uint8_t* p, size_t n) {
        if (old)
            UpdateOldCRC(p, n, reg);
        else
            z = Crc32(static_cast<uint32_t>(z), p, n);
    }
    void Zeros(uint64_t n) {
        if (old)
            reg = FeedZerosOldCRC(reg, n);
        else
            z = ~FeedZerosCRC32(~static_cast<uint32_t>(z), n) & 0xFFFFFFFFul;
    }
    using Part = CrcRegister;
    Part Fresh() const { return CrcRegister{old}; }
    void Append(const Part& part, uint64_t length) {
        if (old)
            reg = FeedZerosOldCRC(reg, length) ^ part.reg;
        else
            z = AppendCRC32(z, ~static_cast<uint32_t>(part.z), length);
    }
    // The value after the walk, `erased` bytes of 0xFF fed behind the data.
    uint32_t Value(uint64_t erased) const {
        if (old) return erased ? FeedErasedOldCRC(reg, erased) : reg;
        uint32_t r = ~static_cast<uint32_t>(z);
        if (erased) r = FeedErasedCRC32(r, erased);
        return ~r;
    }
};

// The register (zlib's form, the complement of the bare register) after a
// walk of the CRC-32 variant.
struct Crc32Feed {
    uLong& z;
    void operator()(const uint8_t* p, size_t n) const { z = Crc32(static_cast<uint32_t>(z), p, n); }
    void Zeros(uint64_t n) const { z = ~FeedZerosCRC32(~static_cast<uint32_t>(z), n) & 0xFFFFFFFFul; }
    using Part = CrcRegister;
    Part Fresh() const { return CrcRegister{}; }
    void Append(const Part& part, uint64_t length) const {
        z = AppendCRC32(z, ~static_cast<uint32_t>(part.z), length);
    }
};

// Two feeds (or their parts) fed the same bytes.
template <typename A, typename B>
struct BothParts {
    A a;
    B b;
    void operator()(const uint8_t* p, size_t n) {
        a(p, n);
        b(p, n);
    }
    void Zeros(uint64_t n) {
        a.Zeros(n);
        b.Zeros(n);
    }
};

// The bytes of one walk fed to two sums.
template <typename A, typename B>
struct BothFeeds : BothParts<A&, B&> {
    using Part = BothParts<typename A::Part, typename B::Part>;
    Part Fresh() const { return {this->a.Fresh(), this->b.Fresh()}; }
    void Append(const Part& part, uint64_t length) {
        this->a.Append(part.a, length);
        this->b.Append(part.b, length);
    }
};

// The size fields of a disk image (Algorithm 200) that count as 0xFFFFFFFF;
// none when the probe finds no boot record.
size_t PartitionSizeFields(CMemoryMapFile& buf, std::array<ErasedField, 3>& fields, int& probe) {
    constexpr uint64_t kEntrySectors = 458, kTotalSectors = 32, kBackupTotalSectors = 3104;
    uint64_t partition = 0;
    probe = buf.ProbeBootSector(partition);
    size_t n = 0;
    if (probe == 1) {
        fields[n++] = {kEntrySectors, 4};
    } else if (probe == 2) {
        partition = 0;
    } else {
        return 0;
    }
    fields[n++] = {partition + kTotalSectors, 4};
    if (buf.GetFatType(partition) == 4) fields[n++] = {partition + kBackupTotalSectors, 4};
    std::sort(fields.begin(), fields.begin() + n,
              [](const ErasedField& a, const ErasedField& b) { return a.offset < b.offset; });
    return n;
}

// The status of a finished sum: a stop overrides a success.
SumStatus Finished(SumStatus status, const RunFlag* run) {
    return status == SumStatus::Ok && !Running(run) ? SumStatus::Stopped : status;
}

uint32_t StoreChecksum(CMemoryMapFile& buf, uint32_t value, SumStatus status, const RunFlag* run,
                       SumStatus* out) {
    status = Finished(status, run);
    if (status != SumStatus::Ok) value = 0;
    // A sum that stopped or failed holds for no bytes; a missing image
    // header gives a sum of 0 by rule.
    if (status == SumStatus::Ok || status == SumStatus::HeaderCheck)
        buf.SetBufferChecksum(static_cast<uint16_t>(value));
    else
        buf.DropBufferChecksum();
    if (out) *out = status;
    return value;
}

uint32_t StoreCRC(CMemoryMapFile& buf, uint32_t value, SumStatus status, const RunFlag* run, SumStatus* out) {
    status = Finished(status, run);
    if (status != SumStatus::Ok) value = 0;
    if (status == SumStatus::Ok || status == SumStatus::HeaderCheck)
        buf.SetBufferCRC(static_cast<uint16_t>(value));
    else
        buf.DropBufferCRC();
    if (out) *out = status;
    return value;
}

SumStatus WalkStatus(bool readOk) { return readOk ? SumStatus::Ok : SumStatus::ReadFailed; }

// The sum rules of the device's pack index in the buffer's model; null when
// it has none.
const SumRow* RowOf(const CMemoryMapFile& buf, const DeviceView& device) {
    return buf.Model().sums.Find(device.Algorithm);
}

bool IsPartitionImage(const SumRow* row) { return row && row->check == SumCheck::PartitionImage; }

// Range of a checksum or CRC after the header skips and the row's rules.
struct SumRange {
    uint64_t start;
    uint64_t end;
    LeadingHeader lead;
    const SumRow* row = nullptr;
    SumStatus status = SumStatus::Ok;
    bool ok() const { return status == SumStatus::Ok; }
};

// Header skips and the row's rules shared by both sums (steps 4 to 6 of the
// CRC; the checksum moves the one-bit-wide end before these).
SumRange Skips(CMemoryMapFile& buf, uint64_t start, uint64_t end, const DeviceView& device) {
    SumRange r{start, end, FindLeadingHeader(buf), RowOf(buf, device)};
    const uint64_t last = buf.BufferSize() - 1;
    switch (r.lead.kind) {
        case Lead::Vendor: r.start = AddClamped(r.start, kVendorHeaderSize); break;
        case Lead::Smd: r.start = AddClamped(r.start, kSmdHeaderSize); break;
        case Lead::Mass:
            r.start = AddClamped(r.start, kMassHeaderSize);
            r.end = std::min(AddClamped(r.start, r.lead.massAreas) - 1, last);
            break;
        case Lead::None: break;
    }
    if (!r.row) return r;
    r.start = AddClamped(r.start, r.row->skip);
    switch (r.row->check) {
        case SumCheck::FatHeader:
            if (!buf.CheckFatHeader(device)) r.status = SumStatus::HeaderCheck;
            break;
        case SumCheck::MangoHeader:
            if (buf.ReadMangoHeader() && buf.MangoHeaderCopy().ImageBytes() <= buf.BufferSize())
                r.end = buf.MangoHeaderCopy().ImageBytes() - 1;
            else
                r.status = SumStatus::HeaderCheck;
            break;
        case SumCheck::None:
        case SumCheck::PartitionImage: break;
    }
    return r;
}

// A range whose skips leave no byte of the buffer is refused, not summed as
// its erased bytes alone.
void RefuseEmpty(SumRange& r) {
    if (r.ok() && r.start > r.end) r.status = SumStatus::EmptyRange;
}

// The log line of a refused range.
void LogRefused(const CMemoryMapFile& buf, const SumRange& r, const char* sum) {
    if (r.status == SumStatus::EmptyRange)
        buf.Log("%s : nothing to sum in 0x%llX ~ 0x%llX", sum, static_cast<unsigned long long>(r.start),
                static_cast<unsigned long long>(r.end));
}

}  // namespace

// ---------------------------------------------------------------------------
// Primitives

void SumBytes(const uint8_t* data, size_t length, uint32_t& sum) {
    uint64_t total = 0;
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    __m128i a0 = zero, a1 = zero;
    auto sad = [&](size_t at) {
        return _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at)), zero);
    };
    for (; i + 64 <= length; i += 64) {
        a0 = _mm_add_epi64(a0, sad(i));
        a1 = _mm_add_epi64(a1, sad(i + 16));
        a0 = _mm_add_epi64(a0, sad(i + 32));
        a1 = _mm_add_epi64(a1, sad(i + 48));
    }
    for (; i + 16 <= length; i += 16) a0 = _mm_add_epi64(a0, sad(i));
    uint64_t lanes[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), _mm_add_epi64(a0, a1));
    total = lanes[0] + lanes[1];
#endif
    for (; i < length; ++i) total += data[i];
    sum += static_cast<uint32_t>(total);
}

void UpdateCRC32(const uint8_t* data, size_t length, uint32_t& reg) {
    // zlib keeps the complement of this register between calls (and gives 0
    // for a null pointer).
    if (length == 0) return;
    reg = ~Crc32(~reg, data, length);
}

void UpdateOldCRC(const uint8_t* data, size_t length, uint32_t& reg) {
    // The spreads of eight bytes, the first one highest: sum of spread(b_i) * x^(7-i).
    auto spread8 = [](const uint8_t* p) -> uint64_t {
        return kSpread[p[0]] << 7 ^ kSpread[p[1]] << 6 ^ kSpread[p[2]] << 5 ^ kSpread[p[3]] << 4 ^
               kSpread[p[4]] << 3 ^ kSpread[p[5]] << 2 ^ kSpread[p[6]] << 1 ^ kSpread[p[7]];
    };
    uint32_t r = reg;
    // Sixteen bytes per step: v = reg * x^16 + the spreads, below 2^48; two
    // folds of the bits above x^32 bring it below 2^32.
    for (; length >= 16; data += 16, length -= 16) {
        uint64_t v = uint64_t{r} << 16 ^ spread8(data) << 8 ^ spread8(data + 8);
        for (int fold = 0; fold < 2; ++fold) {
            const uint64_t h = v >> 32;
            v = (v & 0xFFFFFFFFu) ^ h << 22 ^ h << 2 ^ h << 1 ^ h;
        }
        r = static_cast<uint32_t>(v);
    }
    for (; length >= 8; data += 8, length -= 8) r = (r << 8) ^ Fold(r >> 24) ^ static_cast<uint32_t>(spread8(data));
    for (; length; ++data, --length) r = TimesX(r) ^ kSpread[*data];
    reg = r;
}

uint32_t FeedErasedCRC32(uint32_t reg, uint64_t count) {
    if (count == 0) return reg;
    // zlib CRC of `count` bytes of 0xFF, built from runs of 2^k bytes.
    const uint8_t ff = 0xFF;
    uLong piece = crc32_z(0, &ff, 1), run = 0;
    uint64_t pieceLength = 1;
    for (uint64_t n = count;;) {
        if (n & 1) run = crc32_combine64(run, piece, static_cast<z_off64_t>(pieceLength));
        n >>= 1;
        if (!n) break;
        piece = crc32_combine64(piece, piece, static_cast<z_off64_t>(pieceLength));
        pieceLength <<= 1;
    }
    const uLong z = crc32_combine64(~reg & 0xFFFFFFFFul, run, static_cast<z_off64_t>(count));
    return ~static_cast<uint32_t>(z);
}

uint32_t FeedErasedOldCRC(uint32_t reg, uint64_t count) {
    // n bytes of 0xFF: reg -> m * reg + c with m = x^n and c = spread(0xFF) * (1 + x + ... + x^(n-1)).
    uint32_t m = 1, c = 0;                           // the bytes fed so far
    uint32_t pm = TimesX(1), pc = kSpread[0xFF];     // a run of 2^k bytes
    for (uint64_t n = count; n; n >>= 1) {
        if (n & 1) {
            m = MulModP(m, pm);
            c = MulModP(c, pm) ^ pc;
        }
        pc = MulModP(pc, pm) ^ pc;
        pm = MulModP(pm, pm);
    }
    return MulModP(reg, m) ^ c;
}

// ---------------------------------------------------------------------------
// Range operations

namespace {

// The partition sums with their status: a missing boot record fails the
// header check.
uint32_t PartitionChecksum(CMemoryMapFile& buf, uint64_t start, uint64_t end, const RunFlag* run,
                           SumStatus& status) {
    if (!Ready(buf)) {
        status = SumStatus::NoBuffer;
        return 0;
    }
    end = std::min(end, buf.BufferSize() - 1);
    std::array<ErasedField, 3> fields{};
    int probe = 0;
    const size_t count = PartitionSizeFields(buf, fields, probe);
    if (probe == 0) {
        if (HWND owner = buf.OwnerWindow())
            SendMessage(owner, UM_MESSAGE_REQUEST, MK_LOG,
                        reinterpret_cast<LPARAM>("The MBR/BR header not contains."));
        status = SumStatus::HeaderCheck;
        return 0;
    }
    uint32_t sum = 0;
    SumFeed feed{sum};
    status = Finished(WalkStatus(WalkRange(buf, start, end, CC_CHECKSUM, run, feed, fields.data(), count)), run);
    return status == SumStatus::Ok ? sum : 0;
}

uint32_t PartitionCRC(CMemoryMapFile& buf, uint64_t start, uint64_t end, const RunFlag* run, SumStatus& status) {
    if (!Ready(buf)) {
        status = SumStatus::NoBuffer;
        return 0;
    }
    end = std::min(end, buf.BufferSize() - 1);
    std::array<ErasedField, 3> fields{};
    int probe = 0;
    const size_t count = PartitionSizeFields(buf, fields, probe);
    if (probe == 0) {
        status = SumStatus::HeaderCheck;
        return 0;
    }
    uLong z = 0xFFFFFFFFul;  // register 0
    Crc32Feed feed{z};
    status = Finished(WalkStatus(WalkRange(buf, start, end, CC_CRC, run, feed, fields.data(), count)), run);
    uint32_t reg = ~static_cast<uint32_t>(z);
    if (FindLeadingHeader(buf).kind == Lead::Vendor) reg = FeedErasedCRC32(reg, kVendorHeaderSize);
    return status == SumStatus::Ok ? ~reg : 0;
}

}  // namespace

uint32_t CalcPartitionChecksum(CMemoryMapFile& buf, uint64_t start, uint64_t end, const RunFlag* run) {
    SumStatus status;
    return PartitionChecksum(buf, start, end, run, status);
}

uint32_t CalcPartitionCRC(CMemoryMapFile& buf, uint64_t start, uint64_t end, const RunFlag* run) {
    SumStatus status;
    return PartitionCRC(buf, start, end, run, status);
}

namespace {

bool OldVariant(const DeviceView& device) { return device.CrcVariant; }

// Whether the model sums the device by its boot map.
bool UsesBootMap(const CMemoryMapFile& buf, const DeviceView& device) {
    const uint32_t algorithm = buf.Model().sums.bootMapAlgorithm;
    return algorithm != 0 && device.Algorithm == algorithm;
}

// The boot-map sum of a device that takes one, over the range moved past the
// image header. True when it decides the result (`value` and `status`);
// false when the plain sum follows.
bool BootMapDecides(CMemoryMapFile& buf, uint64_t start, uint64_t end, const DeviceView& device, CommandCode code,
                    const RunFlag* run, uint32_t& value, SumStatus& status) {
    if (!UsesBootMap(buf, device) || !Ready(buf)) return false;
    const SumRange r = Skips(buf, start, std::min(end, buf.BufferSize() - 1), device);
    if (!r.ok()) return false;
    const BootMapResult result = code == CC_CRC ? CalcBootMapCRC(buf, r.start, r.end, value, run)
                                                : CalcBootMapChecksum(buf, r.start, r.end, value, run);
    switch (result) {
        case BootMapResult::Done:
            status = SumStatus::Ok;
            buf.Log("%s : %04X : boot map 0x%llX ~ 0x%llX", code == CC_CRC ? "CRC" : "Checksum", value & 0xFFFF,
                    static_cast<unsigned long long>(r.start), static_cast<unsigned long long>(r.end));
            return true;
        case BootMapResult::Failed:
            status = Running(run) ? SumStatus::HeaderCheck : SumStatus::Stopped;
            value = 0;
            return true;
        case BootMapResult::NoBootMap: break;
    }
    return false;
}

// The range CalcCRC walks over, with the reason when it walks none.
SumRange CrcWalk(CMemoryMapFile& buf, uint64_t start, uint64_t end, const DeviceView& device) {
    if (!Ready(buf)) return {start, end, {}, nullptr, SumStatus::NoBuffer};
    if (IsPartitionImage(RowOf(buf, device))) return {start, end, {}, nullptr, SumStatus::HeaderCheck};
    const uint64_t size = buf.BufferSize();
    SumRange r = Skips(buf, start, std::min(end, size - 1), device);
    if (!r.ok()) return r;
    if (device.Width == 1) r.end = size / 8;
    RefuseEmpty(r);
    return r;
}

// The CRC from the register of its walk over `r`: logged unless the walk
// failed, stored by the run flag's rule.
uint32_t FinishCRC(CMemoryMapFile& buf, const SumRange& r, const CrcRegister& crc, bool ok, const RunFlag* run,
                   SumStatus* status) {
    uint64_t erased = r.lead.kind != Lead::None || (r.row && r.row->crcErased) ? r.start : 0;
    if (buf.Model().sums.crcErasedHeaderOnly)
        erased = r.lead.kind == Lead::Vendor ? kVendorHeaderSize : r.lead.kind == Lead::Smd ? kSmdHeaderSize : 0;
    const uint32_t value = crc.Value(erased);
    if (ok)
        buf.Log("CRC %s : %04X : 0x%llX ~ 0x%llX", crc.old ? "Old" : "New", value & 0xFFFF,
                static_cast<unsigned long long>(r.start), static_cast<unsigned long long>(r.end));
    return StoreCRC(buf, value, WalkStatus(ok), run, status);
}

uint32_t FinishChecksum(CMemoryMapFile& buf, const SumRange& r, uint32_t sum, bool ok, const RunFlag* run,
                        SumStatus* status) {
    if (ok)
        buf.Log("Checksum : %04X : 0x%llX ~ 0x%llX", sum & 0xFFFF, static_cast<unsigned long long>(r.start),
                static_cast<unsigned long long>(r.end));
    return StoreChecksum(buf, sum, WalkStatus(ok), run, status);
}

// The CRC walk over `r` told by its messages, `crc` holding the register of
// the whole range: a stop leaves the register of the windows before it, read
// again.
void ReplayCRC(CMemoryMapFile& buf, const SumRange& r, CrcRegister crc, const RunFlag* run) {
    const uint64_t stop = ReplayWalk(buf, r.start, r.end, CC_CRC, run);
    bool ok = true;
    if (stop <= r.end / W) {
        crc = CrcRegister{crc.old};
        if (stop > r.start / W)
            ok = FeedWindows(
                buf, r.start, stop * W - 1, crc, nullptr, 0, [](uint64_t) { return true; }, [](uint64_t) {});
    }
    FinishCRC(buf, r, crc, ok, run, nullptr);
}

// The erased bytes (255 each) the checksum starts with: the skipped image
// header and what the row counts.
uint32_t ErasedSum(const SumRange& r) {
    uint32_t sum = r.lead.kind == Lead::Vendor ? 1024u * 255
                   : r.lead.kind == Lead::Smd  ? 160u * 255
                   : r.lead.kind == Lead::Mass ? 512u * 255
                                               : 0;
    if (r.row) {
        switch (r.row->erased) {
            case SumErased::Skip: sum += 255u * r.row->skip; break;
            case SumErased::Start: sum += 255u * static_cast<uint32_t>(r.start); break;
            case SumErased::None: break;
        }
    }
    return sum;
}

// CalcChecksum. Given a CRC walk over `crcRange` as well, its walk feeds `crc`
// too when both walk the same bytes; `*crcFed` then tells whether the CRC got
// every one of them.
uint32_t ChecksumWith(CMemoryMapFile& buf, uint64_t start, uint64_t end, const DeviceView& device,
                      const RunFlag* run, SumStatus* status, const SumRange* crcRange = nullptr,
                      CrcRegister* crc = nullptr, bool* crcFed = nullptr) {
    if (buf.BufferSize() == 0) return StoreChecksum(buf, 0, SumStatus::NoBuffer, run, status);
    const uint64_t size = buf.BufferSize();
    end = std::min(end, size - 1);
    if (IsPartitionImage(RowOf(buf, device))) {
        SumStatus partition = SumStatus::Ok;
        const uint32_t sum = PartitionChecksum(buf, start, end, run, partition);
        return StoreChecksum(buf, sum, partition, run, status);
    }
    if (!Ready(buf)) return StoreChecksum(buf, 0, SumStatus::NoBuffer, run, status);
    uint32_t bootSum = 0;
    SumStatus bootStatus = SumStatus::Ok;
    if (BootMapDecides(buf, start, end, device, CC_CHECKSUM, run, bootSum, bootStatus))
        return StoreChecksum(buf, bootSum, bootStatus, run, status);

    const bool oneBit = device.Width == 1;
    if (oneBit) end = size / 8;
    SumRange r = Skips(buf, start, end, device);
    RefuseEmpty(r);
    if (!r.ok()) {
        LogRefused(buf, r, "Checksum");
        return StoreChecksum(buf, 0, r.status, run, status);
    }
    uint32_t sum = ErasedSum(r);

    SumFeed feed{sum};
    bool ok;
    if (crc && crcRange && crcRange->ok() && crcRange->start == r.start && crcRange->end == r.end) {
        BothFeeds<SumFeed, CrcRegister> both{{feed, *crc}};
        bool whole = false;
        ok = WalkRange(buf, r.start, r.end, CC_CHECKSUM, run, both, nullptr, 0, &whole);
        if (crcFed) *crcFed = ok && whole;
    } else {
        ok = WalkRange(buf, r.start, r.end, CC_CHECKSUM, run, feed);
    }
    // One-bit-wide devices: only the low BufferSize % 8 bits of the last byte.
    const uint64_t lastByte = size / 8;
    if (ok && oneBit && lastByte >= r.start && lastByte <= r.end && Running(run)) {
        uint8_t b = 0;
        ok = ReadExact(buf, lastByte, &b, 1);
        sum -= b;
        sum += b & ((1u << (size % 8)) - 1);
    }
    return FinishChecksum(buf, r, sum, ok, run, status);
}

}  // namespace

uint32_t CalcChecksum(CMemoryMapFile& buf, uint64_t start, uint64_t end, const DeviceView& device,
                      const RunFlag* run, SumStatus* status) {
    return ChecksumWith(buf, start, end, device, run, status);
}

uint32_t CalcCRC(CMemoryMapFile& buf, uint64_t start, uint64_t end, const DeviceView& device,
                 const RunFlag* run, SumStatus* status) {
    if (buf.BufferSize() == 0) return StoreCRC(buf, 0, SumStatus::NoBuffer, run, status);
    if (IsPartitionImage(RowOf(buf, device))) {
        SumStatus partition = SumStatus::Ok;
        const uint32_t value = PartitionCRC(buf, start, std::min(end, buf.BufferSize() - 1), run, partition);
        return StoreCRC(buf, value, partition, run, status);
    }
    uint32_t bootCrc = 0;
    SumStatus bootStatus = SumStatus::Ok;
    if (BootMapDecides(buf, start, end, device, CC_CRC, run, bootCrc, bootStatus))
        return StoreCRC(buf, bootCrc, bootStatus, run, status);
    const SumRange r = CrcWalk(buf, start, end, device);
    if (!r.ok()) {
        LogRefused(buf, r, "CRC");
        return StoreCRC(buf, 0, r.status, run, status);
    }
    CrcRegister crc{OldVariant(device)};
    const bool ok = WalkRange(buf, r.start, r.end, CC_CRC, run, crc);
    return FinishCRC(buf, r, crc, ok, run, status);
}

uint32_t CalcChecksum(CMemoryMapFile& buf, uint64_t start, uint64_t end, int32_t device, const RunFlag* run,
                      SumStatus* status) {
    const DeviceView* record = buf.DeviceRecord(device);
    if (!record) return StoreChecksum(buf, 0, SumStatus::NoDevice, run, status);
    return CalcChecksum(buf, start, end, *record, run, status);
}

uint32_t CalcCRC(CMemoryMapFile& buf, uint64_t start, uint64_t end, int32_t device, const RunFlag* run,
                 SumStatus* status) {
    const DeviceView* record = buf.DeviceRecord(device);
    if (!record) return StoreCRC(buf, 0, SumStatus::NoDevice, run, status);
    return CalcCRC(buf, start, end, *record, run, status);
}

namespace {

void SendStarted(const CMemoryMapFile& buf, CommandCode code) {
    if (HWND owner = buf.OwnerWindow())
        SendMessage(owner, UM_MESSAGE_REQUEST, MK_COMMAND_STATE, MakeCommandNotice(code, CommandState::Started));
}

}  // namespace

uint32_t NotifyAndCalcChecksum(CMemoryMapFile& buf, uint64_t start, uint64_t end, int32_t device,
                               const RunFlag* run) {
    SendStarted(buf, CC_CHECKSUM);
    return CalcChecksum(buf, start, end, device, run);
}

uint32_t NotifyAndCalcCRC(CMemoryMapFile& buf, uint64_t start, uint64_t end, int32_t device, const RunFlag* run) {
    SendStarted(buf, CC_CRC);
    return CalcCRC(buf, start, end, device, run);
}

uint32_t NotifyAndCalcChecksum(CMemoryMapFile& buf, uint64_t start, uint64_t end, const DeviceView& device,
                               const RunFlag* run) {
    SendStarted(buf, CC_CHECKSUM);
    return CalcChecksum(buf, start, end, device, run);
}

uint32_t NotifyAndCalcCRC(CMemoryMapFile& buf, uint64_t start, uint64_t end, const DeviceView& device,
                          const RunFlag* run) {
    SendStarted(buf, CC_CRC);
    return CalcCRC(buf, start, end, device, run);
}

bool NotifyAndCalcSums(CMemoryMapFile& buf, uint64_t start, uint64_t end, const DeviceView& device,
                       const RunFlag* run) {
    if (UsesBootMap(buf, device)) {
        // Each sum finds its boot map or falls back on its own.
        NotifyAndCalcChecksum(buf, start, end, device, run);
        if (!Running(run)) return false;
        NotifyAndCalcCRC(buf, start, end, device, run);
        return Running(run);
    }
    SendStarted(buf, CC_CHECKSUM);
    const SumRange crcRange = CrcWalk(buf, start, end, device);
    CrcRegister crc{OldVariant(device)};
    bool fed = false;
    ChecksumWith(buf, start, end, device, run, nullptr, &crcRange, &crc, &fed);
    if (!Running(run)) return false;
    SendStarted(buf, CC_CRC);
    if (!fed) {
        CalcCRC(buf, start, end, device, run);
        return Running(run);
    }
    ReplayCRC(buf, crcRange, crc, run);
    return Running(run);
}

bool NotifyAndCalcSums(CMemoryMapFile& buf, uint64_t start, uint64_t end, int32_t device, const RunFlag* run) {
    const DeviceView* record = buf.DeviceRecord(device);
    if (record) return NotifyAndCalcSums(buf, start, end, *record, run);
    NotifyAndCalcChecksum(buf, start, end, device, run);
    if (!Running(run)) return false;
    NotifyAndCalcCRC(buf, start, end, device, run);
    return Running(run);
}

}  // namespace tvbuf

// ---------------------------------------------------------------------------
// Sums fed from outside

namespace tvbuf {

namespace {

// The register of the variant `old` that holds `value` (the form of FedSums::crc).
CrcRegister RegisterOf(bool old, uint32_t value) {
    CrcRegister r{old};
    if (old)
        r.reg = value;
    else
        r.z = value;
    return r;
}

void Store(FedSums& fed, const CrcRegister& r) {
    fed.crc = fed.oldCrc ? r.reg : static_cast<uint32_t>(r.z);
}

}  // namespace

void FedSums::Bytes(const uint8_t* data, size_t length) {
    if (length == 0) return;
    SumBytes(data, length, sum);
    CrcRegister r = RegisterOf(oldCrc, crc);
    r(data, length);
    Store(*this, r);
    fed += length;
}

void FedSums::Zeros(uint64_t count) {
    if (count == 0) return;
    CrcRegister r = RegisterOf(oldCrc, crc);
    r.Zeros(count);
    Store(*this, r);
    fed += count;
}

void FedSums::Join(uint32_t partSum, uint32_t partCrc, uint64_t length) {
    sum += partSum;
    CrcRegister r = RegisterOf(oldCrc, crc);
    r.Append(RegisterOf(oldCrc, partCrc), length);
    Store(*this, r);
    fed += length;
}

namespace {

// Whether the sums of the device over [start, end] walk the plain range the
// skips give, and nothing else reads the buffer before the walk but the
// leading header check.
bool PlainSums(CMemoryMapFile& buf, const DeviceView& device) {
    if (UsesBootMap(buf, device) || device.Width == 1) return false;
    const SumRow* row = RowOf(buf, device);
    return !row || row->check == SumCheck::None;
}

}  // namespace

bool PlanFedSums(CMemoryMapFile& buf, uint64_t start, uint64_t end, int32_t device, FedSums& fed) {
    const DeviceView* record = buf.DeviceRecord(device);
    if (!record || !Ready(buf) || !PlainSums(buf, *record)) return false;
    const SumRow* row = RowOf(buf, *record);
    fed = FedSums{};
    fed.from = AddClamped(start, row ? row->skip : 0);
    fed.to = std::min(end, buf.BufferSize() - 1);
    fed.oldCrc = OldVariant(*record);
    fed.crc = fed.oldCrc ? 0 : 0xFFFFFFFFu;
    return fed.from <= fed.to;
}

bool NotifyAndFinishSums(CMemoryMapFile& buf, uint64_t start, uint64_t end, int32_t device, const RunFlag* run,
                         const FedSums* fed) {
    const DeviceView* record = buf.DeviceRecord(device);
    if (!fed || !fed->Complete() || !record || !Ready(buf) || !PlainSums(buf, *record) ||
        fed->oldCrc != OldVariant(*record))
        return NotifyAndCalcSums(buf, start, end, device, run);
    // The range both walks take now: a leading header found since moves it.
    SumRange r = Skips(buf, start, std::min(end, buf.BufferSize() - 1), *record);
    RefuseEmpty(r);
    if (!r.ok() || r.start != fed->from || r.end != fed->to) return NotifyAndCalcSums(buf, start, end, device, run);

    // The checksum's walk, told by its messages; a stop sums the windows
    // walked before it again, as the walk would have.
    SendStarted(buf, CC_CHECKSUM);
    const uint64_t stop = ReplayWalk(buf, r.start, r.end, CC_CHECKSUM, run);
    uint32_t sum = ErasedSum(r);
    bool ok = true;
    if (stop > r.end / W) {
        sum += fed->sum;
    } else if (stop > r.start / W) {
        SumFeed feed{sum};
        ok = FeedWindows(
            buf, r.start, stop * W - 1, feed, nullptr, 0, [](uint64_t) { return true; }, [](uint64_t) {});
    }
    FinishChecksum(buf, r, sum, ok, run, nullptr);
    if (!Running(run)) return false;

    SendStarted(buf, CC_CRC);
    ReplayCRC(buf, r, RegisterOf(fed->oldCrc, fed->crc), run);
    return Running(run);
}

}  // namespace tvbuf
