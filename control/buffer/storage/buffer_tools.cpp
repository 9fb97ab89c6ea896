#include "control/buffer/storage/buffer_tools.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "control/buffer/base/messages.h"

namespace tvbuf {

namespace {

constexpr uint32_t kMaxPattern = 16;

bool Ready(const CMemoryMapFile& buf) { return buf.HasMapping() && buf.BufferSize() > 0; }

// Sends a failure line to the owner window (the log without one); answers 0.
int32_t Report(const CMemoryMapFile& buf, const std::string& line) {
    if (buf.OwnerWindow())
        SendMessageRequest(buf.OwnerWindow(), MK_LOG, line.c_str());
    else
        CMemoryMapFile::WriteLog("%s", line.c_str());
    return 0;
}

int32_t WriteFailed(const CMemoryMapFile& buf, const char* what) { return Report(buf, WriteFailedLine(buf, what)); }

inline uint64_t Load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline void Store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
inline void StoreLE32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Exchanges the two halves of every `half`-bit lane of a 64-bit word; lanes
// are whole bytes or nibbles, so the result does not depend on byte order.
template <unsigned Half>
inline uint64_t SwapLanes(uint64_t x) {
    if constexpr (Half == 32) {
        return (x << 32) | (x >> 32);
    } else {
        constexpr uint64_t low = Half == 4    ? 0x0F0F0F0F0F0F0F0FULL
                                 : Half == 8  ? 0x00FF00FF00FF00FFULL
                                              : 0x0000FFFF0000FFFFULL;
        return ((x & low) << Half) | ((x >> Half) & low);
    }
}

// Swaps every whole unit of a run (unit = 2 * Half bits); a trailing partial
// unit stays as it is.
template <unsigned Half>
void SwapRun(uint8_t* p, uint32_t length) {
    uint32_t words = length / 8;
    for (uint32_t i = 0; i < words; ++i) Store64(p + 8 * i, SwapLanes<Half>(Load64(p + 8 * i)));
    uint32_t i = words * 8;
    if constexpr (Half == 4) {
        for (; i < length; ++i) p[i] = static_cast<uint8_t>((p[i] << 4) | (p[i] >> 4));
    } else if constexpr (Half == 8) {
        for (; i + 2 <= length; i += 2) std::swap(p[i], p[i + 1]);
    } else if constexpr (Half == 16) {
        for (; i + 4 <= length; i += 4) {
            std::swap(p[i], p[i + 2]);
            std::swap(p[i + 1], p[i + 3]);
        }
    }
}

// Windows a fill has made but not yet written. They are collected in one
// block and written with one call when the block is full, before a message
// can let anyone look at the buffer, and at the end.
class FillStage {
public:
    // For fills of at most `span` bytes.
    FillStage(CMemoryMapFile& buf, uint64_t span)
        : buf_(buf), capacity_(std::min<uint64_t>(span, CMemoryMapFile::kBlockSize)),
          block_(new uint8_t[capacity_]) {}
    // For fills of one byte value: the block holds it once and for all. A
    // zero fill holds no bytes: the buffer zeroes its runs itself, so its
    // runs may be far longer.
    FillStage(CMemoryMapFile& buf, uint64_t span, uint8_t value)
        : buf_(buf), zero_(value == 0),
          capacity_(std::min<uint64_t>(span, zero_ ? kZeroRun : CMemoryMapFile::kBlockSize)),
          block_(new uint8_t[zero_ ? 1 : capacity_]) {
        if (!zero_) std::memset(block_.get(), value, capacity_);
    }
    ~FillStage() { Flush(); }
    FillStage(const FillStage&) = delete;
    FillStage& operator=(const FillStage&) = delete;

    // Where the `length` bytes for `offset` go (at most one window, right
    // after the bytes collected so far); null when writing those failed.
    uint8_t* Room(uint64_t offset, uint64_t length) {
        if (staged_ && (staged_ + length > capacity_ || offset != start_ + staged_) && !Flush()) return nullptr;
        if (staged_ == 0) start_ = offset;
        uint8_t* room = zero_ ? block_.get() : block_.get() + staged_;
        staged_ += length;
        return room;
    }
    // Writes what was collected, but for the bytes in the kept range; false
    // when that failed.
    bool Flush() {
        if (staged_ == 0) return ok_;
        const uint64_t end = start_ + staged_;
        ok_ = ok_ && Put(start_, std::min(end, std::max(start_, keepStart_))) && Put(std::max(start_, keepEnd_), end);
        staged_ = 0;
        return ok_;
    }
    // A write of the collected bytes failed.
    bool Failed() const { return !ok_; }
    // Bytes in [start, end) are made as usual but never written.
    void Keep(uint64_t start, uint64_t end) {
        keepStart_ = start;
        keepEnd_ = end;
    }
    // Step i of `progress`: the windows made so far are written before a
    // position is sent.
    bool Step(Progress& progress, HWND owner, uint64_t i) {
        if (owner && ProgressDue(progress.total(), i) && !Flush()) return false;
        progress.Step(i);
        return true;
    }

private:
    bool Put(uint64_t lo, uint64_t hi) {
        if (lo >= hi) return true;
        return (zero_ ? buf_.FillData(lo, hi - lo, 0) : buf_.WriteData(lo, block_.get() + (lo - start_), hi - lo)) !=
               FALSE;
    }

    static constexpr uint64_t kZeroRun = uint64_t{1} << 26;
    CMemoryMapFile& buf_;
    bool zero_ = false;
    uint64_t capacity_;
    std::unique_ptr<uint8_t[]> block_;
    uint64_t start_ = 0;
    uint64_t staged_ = 0;
    uint64_t keepStart_ = UINT64_MAX;
    uint64_t keepEnd_ = UINT64_MAX;
    bool ok_ = true;
};

template <unsigned Half>
int32_t SwapBuffer(CMemoryMapFile& buf, const RunFlag* run) {
    buf.ForgetWriteFailure();
    if (!Ready(buf)) return 0;
    Progress progress(buf.OwnerWindow(), CC_SWAP);
    const uint64_t last = buf.LastWindow();
    const uint64_t size = buf.BufferSize();
    progress.Range(last + 1);
    // Each window is read, swapped and written back on its own: the messages
    // pumped between windows may change the buffer.
    std::unique_ptr<uint8_t[]> window(new uint8_t[std::min<uint64_t>(size, kWindowSize)]);
    bool failed = false;
    for (uint64_t i = 0; i <= last && Running(run); ++i) {
        const uint64_t at = i * kWindowSize;
        const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(kWindowSize, size - at));
        if (!buf.ReadData(at, window.get(), length)) {
            char line[160];
            std::snprintf(line, sizeof line,
                          "Buffer swap failed: the buffer could not be read at 0x%08llX; it holds swapped bytes below "
                          "that offset and its former bytes from there on.",
                          static_cast<unsigned long long>(at));
            progress.End();
            return Report(buf, line);
        }
        SwapRun<Half>(window.get(), length);
        if (!buf.WriteData(at, window.get(), length)) {
            failed = true;
            break;
        }
        progress.Pos(i + 1);
        PumpOnce();
    }
    progress.End();
    buf.UnmapBlock(FALSE);
    return failed ? WriteFailed(buf, "Buffer swap") : FlagValue(run);
}

// Walks every window, making its bytes through `fill(bytes, length)` (null:
// the stage already holds them); progress as the whole-buffer fill: T =
// LastWindow, position after each window. `*madeEnd`: the end of the
// windows made. A failed write is told unless `tell` is false (the caller
// tells it).
template <class Fill>
int32_t FillWindows(CMemoryMapFile& buf, const RunFlag* run, FillStage& stage, Fill fill,
                    uint64_t* madeEnd = nullptr, bool tell = true) {
    const HWND owner = buf.OwnerWindow();
    Progress progress(owner, CC_CLEAR_BUFFER);
    const uint64_t last = buf.LastWindow();
    const uint64_t size = buf.BufferSize();
    progress.Range(buf.Model().storage.rangesCountWindows ? last + 1 : last);
    buf.UnmapBlock(FALSE);
    for (uint64_t i = 0; i <= last && Running(run);) {
        const uint64_t at = i * kWindowSize;
        const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(kWindowSize, size - at));
        uint8_t* room = stage.Room(at, length);
        if (!room) break;
        fill(room, length);
        ++i;
        if (madeEnd) *madeEnd = at + length;
        if (!stage.Step(progress, owner, i)) break;
    }
    stage.Flush();
    progress.End();
    if (stage.Failed()) return tell ? WriteFailed(buf, "Buffer fill") : 0;
    return FlagValue(run);
}

// Walks the inclusive range [start, end] window by window; `piece(run, n)`
// makes each piece and `afterStep(k)` runs after step k. Stops when
// `going()` turns false or a piece cannot be written.
template <class Going, class Piece, class AfterStep>
void WalkRange(CMemoryMapFile& buf, FillStage& stage, uint64_t start, uint64_t end, Going going, Piece piece,
               AfterStep afterStep) {
    buf.UnmapBlock(FALSE);
    for (uint64_t k = 0; going(); ++k) {
        const uint64_t n = std::min<uint64_t>(kWindowSize - start % kWindowSize, end - start + 1);
        uint8_t* room = stage.Room(start, n);
        if (!room) break;
        piece(room, n);
        if (!afterStep(k)) break;
        start += n;
        if (start > end) break;
    }
    stage.Flush();
}

// Progress and run flag of one search. A step is a byte read when the buffer
// fits one window, else the byte whose distance to the buffer end is a whole
// number of windows (by the model's rules: the byte after which the next
// address to read is that far from the end).
class SearchSteps {
public:
    SearchSteps(const CMemoryMapFile& buf, BOOL forward, const RunFlag* run, Progress& progress)
        : size_(buf.BufferSize()), perByte_(buf.BufferSize() <= kWindowSize), run_(run), progress_(progress) {
        // The residue modulo a window of the addresses that are steps.
        uint64_t r = size_ % kWindowSize;
        if (buf.Model().storage.searchStepsFromNextAddress)
            r = forward ? (r + kWindowSize - 1) % kWindowSize : (r + 1) % kWindowSize;
        stepResidue_ = r;
    }

    // Accounts for the bytes read at addresses [lo, hi) of one window; false
    // when the run flag was cleared meanwhile (the scan stops before the next byte).
    bool Read(uint64_t lo, uint64_t hi) {
        if (lo >= hi) return true;
        if (perByte_) {
            for (uint64_t a = lo; a < hi; ++a) {
                progress_.Pos(++counter_);
                if (!Running(run_)) return false;
            }
            return true;
        }
        uint64_t a = lo - lo % kWindowSize + stepResidue_;
        if (a >= lo && a < hi) {
            progress_.Pos(++counter_);
            if (!Running(run_)) return false;
        }
        return true;
    }

private:
    uint64_t size_;
    uint64_t stepResidue_;
    bool perByte_;
    const RunFlag* run_;
    Progress& progress_;
    uint64_t counter_ = 0;
};

// Lowest match in p[0, n): memchr for the first byte, then compare; when the
// first byte turns out to be common, memmem takes over.
const uint8_t* FirstMatchIn(const uint8_t* p, size_t n, const uint8_t* pattern, uint32_t length) {
    if (n < length) return nullptr;
    const uint8_t* cur = p;
    const uint8_t* last = p + (n - length);  // last possible first byte
    size_t misses = 0;
    while (cur <= last) {
        auto* hit = static_cast<const uint8_t*>(std::memchr(cur, pattern[0], static_cast<size_t>(last - cur) + 1));
        if (!hit) return nullptr;
        if (std::memcmp(hit + 1, pattern + 1, length - 1) == 0) return hit;
        cur = hit + 1;
        if (++misses > 64 && misses * 64 > static_cast<size_t>(cur - p))
            return static_cast<const uint8_t*>(memmem(cur, static_cast<size_t>(p + n - cur), pattern, length));
    }
    return nullptr;
}

// Forward scan: window by window; the last length-1 bytes of each
// window are carried over so that a match straddling a boundary is found.
uint64_t SearchForward(CMemoryMapFile& buf, uint64_t start, const uint8_t* pattern, uint32_t length,
                       const RunFlag* run, SearchSteps& steps) {
    const uint64_t size = buf.BufferSize();
    const uint32_t keepMax = length - 1;
    uint8_t carry[kMaxPattern];
    uint32_t carryLen = 0;
    uint64_t carryAddr = 0;
    TimedPump pump;
    CMemoryMapFile::BlockReader reader(buf, start, size);
    uint64_t addr = start;
    while (addr < size && Running(run)) {
        const uint32_t avail = static_cast<uint32_t>(std::min<uint64_t>(kWindowSize - addr % kWindowSize, size - addr));
        const uint8_t* p = reader.Get(addr, avail);
        if (!p) break;

        uint64_t found = kNotFound;
        if (carryLen) {
            uint8_t stitch[2 * kMaxPattern];
            uint32_t head = std::min(keepMax, avail);
            std::memcpy(stitch, carry, carryLen);
            std::memcpy(stitch + carryLen, p, head);
            auto* hit = static_cast<const uint8_t*>(memmem(stitch, carryLen + head, pattern, length));
            if (hit && static_cast<uint32_t>(hit - stitch) < carryLen) found = carryAddr + (hit - stitch);
        }
        if (found == kNotFound) {
            const uint8_t* hit = FirstMatchIn(p, avail, pattern, length);
            if (hit) found = addr + (hit - p);
        }
        // The match is seen when its last byte is read; no step for that byte.
        uint64_t readEnd = found == kNotFound ? addr + avail : found + length - 1;
        if (!steps.Read(addr, readEnd)) break;
        if (found != kNotFound) {
            buf.UnmapBlock(FALSE);
            return found;
        }

        // Carry the last length-1 bytes read (old carry first, for short windows).
        uint8_t tail[2 * kMaxPattern];
        uint32_t take = std::min(keepMax, avail);
        std::memcpy(tail, carry, carryLen);
        std::memcpy(tail + carryLen, p + avail - take, take);
        uint32_t total = carryLen + take;
        carryLen = std::min(keepMax, total);
        std::memmove(carry, tail + total - carryLen, carryLen);
        carryAddr = addr + avail - carryLen;

        addr += avail;
        pump.Tick();
    }
    buf.UnmapBlock(FALSE);
    return kNotFound;
}

// Highest i <= last with p[i..i+length) == pattern, or -1.
int64_t LastMatchIn(const uint8_t* p, int64_t last, const uint8_t* pattern, uint32_t length) {
    int64_t n = last + 1;
    while (n > 0) {
        auto* hit = static_cast<const uint8_t*>(memrchr(p, pattern[0], static_cast<size_t>(n)));
        if (!hit) return -1;
        int64_t i = hit - p;
        if (std::memcmp(hit + 1, pattern + 1, length - 1) == 0) return i;
        n = i;
    }
    return -1;
}

// Backward scan: reads start, start-1, ..., 0; a match is the highest first
// byte whose whole run lies at or below start. Each window is scanned from
// its top with memrchr; the first length-1 bytes of the window above are
// carried down for matches that straddle the boundary.
uint64_t SearchBackward(CMemoryMapFile& buf, uint64_t start, const uint8_t* pattern, uint32_t length,
                        const RunFlag* run, SearchSteps& steps) {
    const uint32_t keepMax = length - 1;
    uint8_t carry[kMaxPattern];  // bytes at carryAddr = top + 1 upwards
    uint32_t carryLen = 0;
    TimedPump pump;
    CMemoryMapFile::BlockReader reader(buf, 0, start + 1);
    uint64_t top = start;  // highest address not yet read
    while (Running(run)) {
        uint64_t base = top - top % kWindowSize;
        uint32_t segLen = static_cast<uint32_t>(top - base + 1);
        const uint8_t* p = reader.Get(base, segLen);
        if (!p) break;

        int64_t hitIndex = -1;
        // Matches starting in this window and running on into the carry.
        if (carryLen) {
            uint8_t stitch[2 * kMaxPattern];
            uint32_t k = std::min(keepMax, segLen);
            std::memcpy(stitch, p + segLen - k, k);
            std::memcpy(stitch + k, carry, carryLen);
            for (int64_t i = static_cast<int64_t>(k) - 1; i >= 0; --i) {
                if (i + length <= k + carryLen && std::memcmp(stitch + i, pattern, length) == 0) {
                    hitIndex = static_cast<int64_t>(segLen - k) + i;
                    break;
                }
            }
        }
        if (hitIndex < 0 && segLen >= length)
            hitIndex = LastMatchIn(p, static_cast<int64_t>(segLen - length), pattern, length);

        uint64_t found = hitIndex < 0 ? kNotFound : base + static_cast<uint64_t>(hitIndex);
        // Bytes above the match's first byte were read before it was seen.
        uint64_t readLow = found == kNotFound ? base : found + 1;
        if (!steps.Read(readLow, top + 1)) break;
        if (found != kNotFound) {
            buf.UnmapBlock(FALSE);
            return found;
        }

        uint8_t head[2 * kMaxPattern];
        uint32_t take = std::min(keepMax, segLen);
        std::memcpy(head, p, take);
        std::memcpy(head + take, carry, carryLen);
        carryLen = std::min(keepMax, take + carryLen);
        std::memcpy(carry, head, carryLen);

        if (base == 0) break;
        top = base - 1;
        pump.Tick();
    }
    buf.UnmapBlock(FALSE);
    return kNotFound;
}

}  // namespace

void FillDwords(uint8_t* run, uint32_t value, uint64_t length) {
    if (!run) return;
    uint8_t unit[4];
    StoreLE32(unit, value);
    uint64_t whole = length / 4 * 4;
    if (unit[0] == unit[1] && unit[0] == unit[2] && unit[0] == unit[3]) {
        std::memset(run, unit[0], length);
        return;
    }
    uint64_t pair;
    std::memcpy(&pair, unit, 4);
    std::memcpy(reinterpret_cast<uint8_t*>(&pair) + 4, unit, 4);
    uint64_t i = 0;
    for (; i + 8 <= whole; i += 8) Store64(run + i, pair);
    for (; i < whole; i += 4) std::memcpy(run + i, unit, 4);
    for (; i < length; ++i) run[i] = unit[0];
}

void FillRandomBytes(uint8_t* run, uint64_t length, uint32_t seed) {
    if (!run) return;
    uint32_t x = seed;
    for (uint64_t i = 0; i < length; ++i) {
        x = ((x * 214013u + 2531011u) >> 16) & 0x7FFF;
        run[i] = static_cast<uint8_t>(x);
    }
}

void FillRandomDwords(uint8_t* run, uint64_t length, uint32_t seed) {
    if (!run) return;
    uint32_t x = seed;
    for (uint64_t i = 0; i + 4 <= length; i += 4) {
        uint32_t y = x * 214013u + 2531011u;
        x = ((y << 16) | (y >> 16)) & ~0x8000u;
        StoreLE32(run + i, x);
    }
}

int32_t FillBuffer(CMemoryMapFile& buf, uint8_t value, const RunFlag* run, bool* whole) {
    if (whole) *whole = false;
    buf.ForgetWriteFailure();
    if (!Ready(buf)) return 0;
    FillStage stage(buf, buf.BufferSize(), value);
    uint64_t madeEnd = 0;
    const int32_t result = FillWindows(buf, run, stage, [](uint8_t*, uint32_t) {}, &madeEnd);
    if (whole) *whole = madeEnd == buf.BufferSize() && stage.Flush();
    return result;
}

int32_t FillBufferAround(CMemoryMapFile& buf, uint8_t value, uint64_t keepStart, uint64_t keepEnd, uint64_t* filledEnd,
                         const RunFlag* run) {
    if (filledEnd) *filledEnd = 0;
    buf.ForgetWriteFailure();
    if (!Ready(buf)) return 0;
    FillStage stage(buf, buf.BufferSize(), value);
    if (keepStart < keepEnd) stage.Keep(keepStart, keepEnd);
    const int32_t result = FillWindows(buf, run, stage, [](uint8_t*, uint32_t) {}, filledEnd, false);
    if (!stage.Failed()) return result;
    // The range left out lies below the write that failed: it is filled too,
    // so that one line tells where the new bytes end. Where that fill fails,
    // the line names its offset instead.
    const uint64_t end = std::min(keepEnd, buf.BufferSize());
    if (keepStart < end && buf.WriteFailed() && end <= buf.WriteFailedAt()) {
        const CMemoryMapFile::WriteFailureRecord first = buf.WriteFailureRecorded();
        buf.ForgetWriteFailure();
        if (buf.FillData(keepStart, end - keepStart, value) || !buf.WriteFailed()) buf.RecordWriteFailure(first);
    }
    return WriteFailed(buf, "Buffer fill");
}

int32_t FillRandom(CMemoryMapFile& buf, const RunFlag* run) {
    buf.ForgetWriteFailure();
    if (!Ready(buf)) return 0;
    RandomGenerator generator(static_cast<uint32_t>(std::time(nullptr)));
    FillStage stage(buf, buf.BufferSize());
    return FillWindows(buf, run, stage, [&generator](uint8_t* view, uint32_t length) {
        uint32_t seed = generator.Next();
        if (length % 4 == 0)
            FillRandomDwords(view, length, seed);
        else
            FillRandomBytes(view, length, seed);
    });
}

int32_t FillRange(CMemoryMapFile& buf, uint64_t start, uint64_t end, uint8_t value, const RunFlag* run) {
    const StorageRules& rules = buf.Model().storage;
    buf.ForgetWriteFailure();
    if (!Ready(buf) || !(start < end || (rules.fillSingleByte && start == end)) || end >= buf.BufferSize()) return 0;
    const HWND owner = buf.OwnerWindow();
    Progress progress(owner, CC_CLEAR_BUFFER);
    uint64_t span = end - start;
    progress.Range(rules.rangesCountWindows ? end / kWindowSize - start / kWindowSize + 1
                                            : span / kWindowSize + (span % kWindowSize ? 1 : 0));
    FillStage stage(buf, span + 1, value);
    WalkRange(
        buf, stage, start, end, [run] { return Running(run); }, [](uint8_t*, uint64_t) {},
        [&](uint64_t k) { return stage.Step(progress, owner, k); });
    progress.End();
    return stage.Failed() ? WriteFailed(buf, "Buffer fill") : FlagValue(run);
}

int32_t FillRangeDword(CMemoryMapFile& buf, uint64_t start, uint64_t end, uint32_t value) {
    buf.ForgetWriteFailure();
    if (!Ready(buf) || !(start < end && end < buf.BufferSize())) return 0;
    FillStage stage(buf, end - start + 1);
    WalkRange(
        buf, stage, start, end, [] { return true; }, [value](uint8_t* p, uint64_t n) { FillDwords(p, value, n); },
        [](uint64_t) { return true; });
    return stage.Failed() ? WriteFailed(buf, "Buffer fill") : 1;
}

uint64_t SearchPattern(CMemoryMapFile& buf, uint64_t start, const uint8_t* pattern, uint32_t length, BOOL forward,
                       const RunFlag* run) {
    if (!Ready(buf) || !pattern || length == 0 || length > kMaxPattern) return kNotFound;
    const uint64_t size = buf.BufferSize();
    if (start >= size) return kNotFound;

    Progress progress(buf.OwnerWindow(), CC_SEARCH);
    uint64_t toScan = forward ? size - start : start;
    uint64_t total = toScan;
    if (size > kWindowSize) {
        // In windows rounded up, as many as positions are sent; the plain
        // range leaves out a part window when there is no whole one.
        uint64_t q = toScan / kWindowSize;
        total = q + ((toScan % kWindowSize) && (q || buf.Model().storage.rangesCountWindows) ? 1 : 0);
    }
    progress.Range(total);

    SearchSteps steps(buf, forward, run, progress);
    uint64_t found = forward ? SearchForward(buf, start, pattern, length, run, steps)
                             : SearchBackward(buf, start, pattern, length, run, steps);
    if (found == kNotFound) progress.End();
    return found;
}

int32_t SwapNibbles(CMemoryMapFile& buf, const RunFlag* run) { return SwapBuffer<4>(buf, run); }
int32_t SwapBytes(CMemoryMapFile& buf, const RunFlag* run) { return SwapBuffer<8>(buf, run); }
int32_t SwapWords(CMemoryMapFile& buf, const RunFlag* run) { return SwapBuffer<16>(buf, run); }
int32_t SwapDwords(CMemoryMapFile& buf, const RunFlag* run) { return SwapBuffer<32>(buf, run); }

bool FillWriteFailed(const CMemoryMapFile& buf, int32_t answer, const RunFlag* run) {
    return answer == 0 && Running(run) && buf.WriteFailed();
}

void TellBufferLine(const CMemoryMapFile& buf, const std::string& line) { Report(buf, line); }

bool TellWriteFailure(const CMemoryMapFile& buf, const char* what) {
    if (buf.WriteFailed()) WriteFailed(buf, what);
    return false;
}

std::string WriteFailedLine(const CMemoryMapFile& buf, const char* what) {
    char at[32];
    std::snprintf(at, sizeof at, "0x%08llX", static_cast<unsigned long long>(buf.WriteFailedAt()));
    return std::string(what) + " failed: the buffer could not be written at " + at + " (" + buf.WriteFailure() +
           "); it holds the new bytes below that offset and part of its former bytes from there on.";
}

}  // namespace tvbuf
