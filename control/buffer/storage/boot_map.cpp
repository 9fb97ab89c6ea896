/*
 * Sums the bytes, or takes the CRC, of just those parts of a device that its page map marks as
 * used. PlanRanges finds the map and its record in the buffer and feeds both to a RangeBuilder,
 * which turns them into an ordered range list or a refusal with its reason. SumRanges then reads
 * those ranges in windows and hands the bytes to a feed object, so checksum and CRC share one
 * walk. BuildBootMapRanges runs the same builder over a map already in memory. The builder has to
 * be called in the order Start, Map, Finish.
 */
#include "control/buffer/storage/boot_map.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "control/buffer/storage/checksum.h"
#include "control/buffer/images/image_headers.h"
#include "control/buffer/base/messages.h"
#include "control/buffer/formats/vendor_header.h"

namespace tvbuf {

namespace {

constexpr uint64_t W = kWindowSize;
constexpr uint64_t kHeaderlessShift = 1024;

// The attribute lets the compiler check the arguments against the format; the text is cut at 255
// characters.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

unsigned long long Ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// Builds the range list: the record first, then map bytes in any number of
// pieces, then the tail.
class RangeBuilder {
public:
    // Checks the record and lists its two areas; false (with `out` set) when
    // the record gives no ranges.
    bool Start(const BootMapRecord& record, bool headerless) {
        if (record.mark != 1)
            return Stop(BootMapResult::NoBootMap,
                        Format("Boot map : record mark %u is not 1, the plain sums are taken", record.mark));
        if (record.pageSize == 0) return Stop(BootMapResult::Failed, "Boot map refused : page size 0");
        uint64_t a = record.areaStart, b = record.areaBoundary, c = record.dataStart;
        // Without a header the three addresses move down by 0x400, so an area start of 0x400
        // becomes offset 0; the test comes first because a smaller unsigned value would wrap.
        if (headerless) {
            if (a < kHeaderlessShift || b < kHeaderlessShift || c < kHeaderlessShift)
                return Stop(BootMapResult::Failed,
                            Format("Boot map refused : area 0x%X, 0x%X, 0x%X below 0x400 without a header",
                                   record.areaStart, record.areaBoundary, record.dataStart));
            a -= kHeaderlessShift;
            b -= kHeaderlessShift;
            c -= kHeaderlessShift;
        }
        // Both are held in 64 bits, so the sums below cannot wrap even with 32-bit record fields
        // near their maximum.
        pageSize_ = record.pageSize;
        dataStart_ = c;
        // A range may be empty (start = end + 1), never start further on.
        if (a + pageSize_ > b || b + pageSize_ > c)
            return Stop(BootMapResult::Failed,
                        Format("Boot map refused : area 0x%llX ~ 0x%llX ~ 0x%llX with page size 0x%X", Ull(a),
                               Ull(b), Ull(c), record.pageSize));
        // The first page of each area is left out. With page size 0x800, areas at 0x800 and 0x1000
        // and data at 0x2000, the first range is 0x1000 ~ 0xFFF, which is empty, and the second is
        // 0x1800 ~ 0x1FFF.
        out_.ranges.push_back({a + pageSize_, b - 1});
        out_.ranges.push_back({b + pageSize_, c - 1});
        return true;
    }

    // A 5 takes the page at the current position, a 3 or 4 passes over one, and any other byte
    // moves nothing. With data at 0x2000 and page size 0x800, the bytes 5, 3, 5 take 0x2000 ~
    // 0x27FF and 0x3000 ~ 0x37FF. The position lives in pages_, so the map may arrive in pieces of
    // any length.
    void Map(std::span<const uint8_t> bytes) {
        for (const uint8_t b : bytes) {
            if (full_) return;
            if (b == 5) {
                Join(PageStart(), PageStart() + pageSize_ - 1);
                ++pages_;
            } else if (b == 3 || b == 4) {
                ++pages_;
            }
        }
    }

    BootMapRanges Finish(uint64_t end, uint64_t bufferSize) {
        // Whatever lies behind the last counted page up to `end` is summed as well. When the
        // counted pages already reach past `end` there is no tail, and the ranges listed so far
        // are not cut back to it.
        if (!full_ && end + 1 > PageStart()) Join(PageStart(), end);
        if (full_) {
            Stop(BootMapResult::Failed,
                 Format("Boot map refused : more than %zu ranges", kMaxBootMapRanges));
            return std::move(out_);
        }
        // Counts the bytes so that a list of nothing but empty ranges ends as NoBootMap instead of
        // a sum over nothing.
        uint64_t bytes = 0;
        for (const CVodovararMAP& r : out_.ranges) {
            if (r.first > r.last) continue;
            if (r.last >= bufferSize) {
                Stop(BootMapResult::Failed, Format("Boot map refused : range 0x%llX ~ 0x%llX passes the buffer end",
                                                   Ull(r.first), Ull(r.last)));
                return std::move(out_);
            }
            bytes += r.last - r.first + 1;
        }
        if (bytes == 0)
            Stop(BootMapResult::NoBootMap, "Boot map : no byte to sum, the plain sums are taken");
        else
            out_.result = BootMapResult::Done;
        return std::move(out_);
    }

    BootMapRanges& out() { return out_; }
    // The list reached its bound: the map is refused.
    bool Full() const { return full_; }

private:
    // Clears the list so that a refusal never carries ranges gathered before it; the false lets
    // Start return the call directly.
    bool Stop(BootMapResult result, std::string why) {
        out_.result = result;
        out_.why = std::move(why);
        out_.ranges.clear();
        return false;
    }
    uint64_t PageStart() const { return dataStart_ + pages_ * pageSize_; }
    // Extends the last range when [first, last] follows it, else appends.
    void Join(uint64_t first, uint64_t last) {
        // An empty range fits this test too: 0x2000 ~ 0x1FFF joined with a page at 0x2000 becomes
        // that page. Extending needs no new slot, so it still works when the list is at its bound.
        if (!out_.ranges.empty() && out_.ranges.back().last + 1 == first)
            out_.ranges.back().last = last;
        else if (out_.ranges.size() < kMaxBootMapRanges)
            out_.ranges.push_back({first, last});
        else
            full_ = true;
    }

    BootMapRanges out_;
    uint64_t pageSize_ = 0;
    uint64_t dataStart_ = 0;
    uint64_t pages_ = 0;  // m: pages the map has counted
    bool full_ = false;
};

enum class Header { None, Vendor, Smd };

// The ranges of the boot map at `start`, as the sums take them.
struct Plan {
    BootMapRanges ranges;
    Header header = Header::None;
};

void LogRequest(const CMemoryMapFile& buf, const std::string& text) {
    // The window gets a bare pointer into `text`, valid only while the caller's string lives, so
    // the message has to be sent and not posted.
    if (HWND owner = buf.OwnerWindow())
        SendMessage(owner, UM_MESSAGE_REQUEST, MK_LOG, reinterpret_cast<LPARAM>(text.c_str()));
}

// Sets the reason alone and leaves the result at its default. That default must not be Done, or
// SumRanges would go on with an empty list.
Plan Refused(std::string why) {
    Plan p;
    p.ranges.why = std::move(why);
    return p;
}

// Finds the boot map behind `start` and lists its ranges; a stop gives
// Failed without a reason.
Plan PlanRanges(CMemoryMapFile& buf, uint64_t start, uint64_t end, const RunFlag* run) {
    const uint64_t size = buf.BufferSize();
    Plan plan;
    // The kind of header is used twice: None shifts the record's addresses in Start, and the other
    // two decide how many erased bytes SumRanges adds at the end.
    plan.header = buf.ReadVendorHeader() ? Header::Vendor : buf.ReadSmdHeader() ? Header::Smd : Header::None;

    // M: the first byte above 6.
    std::vector<uint8_t> chunk(W);
    // A start at or past the buffer's end gives an empty search, which then ends in the refusal
    // for a missing mark.
    const uint64_t searchEnd = start < size ? std::min(size, start + kBootMapSearch) : start;
    uint64_t mark = UINT64_MAX;
    for (uint64_t at = start; at < searchEnd && mark == UINT64_MAX;) {
        if (!Running(run)) return plan;
        // Each read stops at the next window boundary, so a start inside a window first reads only
        // the rest of that window and later reads are aligned.
        const uint64_t n = std::min(W - at % W, searchEnd - at);
        if (!buf.ReadData(at, chunk.data(), n))
            return Refused(Format("Boot map refused : 0x%llX cannot be read", Ull(at)));
        const auto last = chunk.begin() + static_cast<long>(n);
        const auto hit = std::find_if(chunk.begin(), last, [](uint8_t b) { return b > 6; });
        if (hit != last) mark = at + static_cast<uint64_t>(hit - chunk.begin());
        at += n;
    }
    if (mark == UINT64_MAX)
        return Refused(Format("Boot map refused : no byte above 6 in 0x%llX ~ 0x%llX", Ull(start),
                              Ull(searchEnd ? searchEnd - 1 : 0)));
    // A mark on the very first byte would leave no map bytes in front of it.
    if (mark == start) return Refused(Format("Boot map refused : the byte at 0x%llX is above 6", Ull(start)));

    const uint64_t at = mark + kBootMapRecordOffset;
    // The first test guards the subtraction in the second, which would wrap for a record starting
    // behind the end.
    if (at > size || size - at < kBootMapRecordSize)
        return Refused(Format("Boot map refused : the record at 0x%llX passes the buffer end", Ull(at)));
    uint8_t bytes[kBootMapRecordSize];
    if (!buf.ReadData(at, bytes, sizeof bytes))
        return Refused(Format("Boot map refused : the record at 0x%llX cannot be read", Ull(at)));
    const BootMapRecord record = ParseBootMapRecord(bytes);

    RangeBuilder builder;
    if (!builder.Start(record, plan.header == Header::None)) {
        plan.ranges = std::move(builder.out());
        return plan;
    }
    // The length of the map comes from the record, not from where the mark was found; a remainder
    // of the division is dropped.
    const uint64_t mapLength = record.mapSize / kBootMapSizeUnit;
    if (start > size || size - start < mapLength)
        return Refused(Format("Boot map refused : the map of 0x%llX bytes at 0x%llX passes the buffer end",
                              Ull(mapLength), Ull(start)));
    // A full builder ends the reading early, since Finish refuses the map whatever bytes follow.
    for (uint64_t off = start; off < start + mapLength && !builder.Full();) {
        if (!Running(run)) return plan;
        const uint64_t n = std::min(W - off % W, start + mapLength - off);
        if (!buf.ReadData(off, chunk.data(), n))
            return Refused(Format("Boot map refused : 0x%llX cannot be read", Ull(off)));
        builder.Map({chunk.data(), static_cast<size_t>(n)});
        off += n;
    }
    plan.ranges = builder.Finish(end, size);
    return plan;
}

// Feeds the bytes of every range in order, then the skipped header as erased
// bytes, with the progress of `code`: range end / WindowSize + 1, the window
// of start, each window entered, and the range again at the end.
template <typename Feed>
BootMapResult SumRanges(CMemoryMapFile& buf, uint64_t start, uint64_t end, CommandCode code, const RunFlag* run,
                        Feed& feed) {
    // The size test also protects the next line, where an empty buffer would make the last offset
    // wrap.
    if (!buf.HasFile() || !buf.HasMapping() || buf.BufferSize() == 0) return BootMapResult::Failed;
    end = std::min(end, buf.BufferSize() - 1);
    const Plan plan = PlanRanges(buf, start, end, run);
    if (plan.ranges.result != BootMapResult::Done) {
        if (!plan.ranges.why.empty()) LogRequest(buf, plan.ranges.why);
        return plan.ranges.result;
    }

    Progress progress(buf.OwnerWindow(), code);
    progress.Range(end / W + 1);
    progress.Pos(start / W);
    std::vector<uint8_t> chunk(W);
    // No real window has this number, so the first block read always reports a step.
    uint64_t window = UINT64_MAX;
    bool ok = true;
    for (const CVodovararMAP& r : plan.ranges.ranges) {
        // An empty range has its last byte before its first and is passed over here. The position
        // is kept in `window` across ranges, so two ranges inside one window report it once.
        for (uint64_t at = r.first; ok && at <= r.last;) {
            if (!Running(run)) {
                ok = false;
                break;
            }
            if (at / W != window) {
                window = at / W;
                progress.Step(window);
            }
            const uint64_t n = std::min(W - at % W, r.last - at + 1);
            if (!buf.ReadData(at, chunk.data(), n)) {
                LogRequest(buf, Format("Boot map : 0x%llX cannot be read", Ull(at)));
                ok = false;
                break;
            }
            feed(chunk.data(), static_cast<size_t>(n));
            at += n;
        }
        if (!ok) break;
    }
    buf.UnmapBlock(FALSE);
    // The header goes in after all ranges, as a run of 0xFF. The place matters for the CRC, which
    // depends on byte order, but not for the plain sum.
    if (plan.header == Header::Vendor) feed.Erased(kVendorHeaderSize);
    if (plan.header == Header::Smd) feed.Erased(kSmdHeaderSize);
    progress.End();
    // Checked once more so that a stop arriving after the last read still gives Failed, and the
    // callers then keep their value at 0.
    return ok && Running(run) ? BootMapResult::Done : BootMapResult::Failed;
}

struct ChecksumFeed {
    uint32_t& sum;
    void operator()(const uint8_t* p, size_t n) const { SumBytes(p, n, sum); }
    // Adds the run without a loop, modulo 2^32: 512 erased bytes add 512 * 0xFF = 0x1FE00.
    void Erased(uint64_t n) const { sum += static_cast<uint32_t>(n * 0xFF); }
};

struct CrcFeed {
    uint32_t& reg;
    void operator()(const uint8_t* p, size_t n) const { UpdateCRC32(p, n, reg); }
    // Carries on from the register the ranges left, so it has to run after them.
    void Erased(uint64_t n) const { reg = FeedErasedCRC32(reg, n); }
};

}  // namespace

// Reads little-endian fields at fixed offsets; the bytes at 0, 8 and 16 belong to fields that are
// not used here.
BootMapRecord ParseBootMapRecord(const uint8_t (&bytes)[kBootMapRecordSize]) {
    BootMapRecord r;
    r.mapSize = Le32(bytes + 4);
    r.areaStart = Le32(bytes + 12);
    r.areaBoundary = Le32(bytes + 20);
    r.dataStart = Le32(bytes + 24);
    r.pageSize = Le32(bytes + 28);
    r.mark = Le32(bytes + 32);
    return r;
}

// Needs no buffer: `map` must already be cut to the map's length, and a record that Start refuses
// comes back with its result and reason.
BootMapRanges BuildBootMapRanges(const BootMapRecord& record, bool headerless, std::span<const uint8_t> map,
                                 uint64_t end, uint64_t bufferSize) {
    RangeBuilder builder;
    if (!builder.Start(record, headerless)) return std::move(builder.out());
    builder.Map(map);
    return builder.Finish(end, bufferSize);
}

BootMapResult CalcBootMapChecksum(CMemoryMapFile& buf, uint64_t start, uint64_t end, uint32_t& value,
                                  const RunFlag* run) {
    // Cleared first and set only on Done, so a caller never sees a partial sum.
    value = 0;
    uint32_t sum = 0;
    ChecksumFeed feed{sum};
    const BootMapResult result = SumRanges(buf, start, end, CC_CHECKSUM, run, feed);
    if (result == BootMapResult::Done) value = sum;
    return result;
}

BootMapResult CalcBootMapCRC(CMemoryMapFile& buf, uint64_t start, uint64_t end, uint32_t& value,
                             const RunFlag* run) {
    value = 0;
    // The register starts at 0 and is inverted once, after a complete walk; another start value
    // would give a different CRC for the same bytes.
    uint32_t reg = 0;
    CrcFeed feed{reg};
    const BootMapResult result = SumRanges(buf, start, end, CC_CRC, run, feed);
    if (result == BootMapResult::Done) value = ~reg;
    return result;
}

}  // namespace tvbuf
