#include "control/buffer/storage/crc_tables.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>

#include "control/buffer/base/messages.h"

namespace tvbuf {

namespace {

constexpr uint64_t W = kWindowSize;

// MSB-first CRC-16 table of a polynomial: the register change of one byte.
constexpr std::array<uint16_t, 256> Crc16Table(uint16_t poly) {
    std::array<uint16_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 8;
        for (int k = 0; k < 8; ++k) c = (c & 0x8000) ? (c << 1) ^ poly : c << 1;
        t[i] = static_cast<uint16_t>(c);
    }
    return t;
}

constexpr auto kLaneTable = Crc16Table(0x1021);
constexpr auto kPageTable = Crc16Table(0x8005);

// Page CRC eight bytes at a time: table k is the register change of a byte
// followed by k zero bytes.
constexpr std::array<std::array<uint16_t, 256>, 8> kPageSlices = [] {
    std::array<std::array<uint16_t, 256>, 8> t{};
    t[0] = Crc16Table(0x8005);
    for (size_t k = 1; k < 8; ++k)
        for (size_t b = 0; b < 256; ++b) {
            const uint16_t v = t[k - 1][b];
            t[k][b] = static_cast<uint16_t>((v << 8) ^ t[0][v >> 8]);
        }
    return t;
}();

inline uint16_t ByteStep(const std::array<uint16_t, 256>& t, uint16_t reg, uint8_t b) {
    return static_cast<uint16_t>((reg << 8) ^ t[(reg >> 8) ^ b]);
}

// One bit fed to a lane register.
inline uint16_t BitStep(uint16_t reg, unsigned bit) {
    const unsigned top = reg >> 15;
    reg = static_cast<uint16_t>(reg << 1);
    return top != bit ? static_cast<uint16_t>(reg ^ 0x1021) : reg;
}

// Eight bytes give each of 8 lanes one byte of bits, the first byte's bit
// highest: bit m of a byte goes to bit 0 of byte m here.
constexpr std::array<uint64_t, 256> kSpread8 = [] {
    std::array<uint64_t, 256> t{};
    for (uint32_t b = 0; b < 256; ++b)
        for (int m = 0; m < 8; ++m)
            if (b >> m & 1) t[b] |= uint64_t{1} << (8 * m);
    return t;
}();

// Four bytes give each of 4 lanes one byte: bit m + 4 of a byte goes to bit
// 1 of byte m here, bit m to bit 0.
constexpr std::array<uint32_t, 256> kSpread4 = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t b = 0; b < 256; ++b)
        for (int m = 0; m < 4; ++m) {
            if (b >> (m + 4) & 1) t[b] |= 2u << (8 * m);
            if (b >> m & 1) t[b] |= 1u << (8 * m);
        }
    return t;
}();

const char* Reason(SumStatus status) {
    switch (status) {
        case SumStatus::NoBuffer: return "no buffer";
        case SumStatus::EmptyRange: return "empty range";
        case SumStatus::BeyondBuffer: return "range beyond the buffer";
        case SumStatus::BadArgument: return "no such table";
        case SumStatus::NoMemory: return "not enough memory";
        case SumStatus::ReadFailed: return "read error";
        case SumStatus::Stopped: return "stopped";
        default: return "failed";
    }
}

// Ends a table build: on a failure the table is emptied and the reason
// logged.
BOOL Finish(SumStatus result, std::vector<uint16_t>& table, const char* what, uint64_t first, uint64_t last,
            SumStatus* status) {
    if (status) *status = result;
    if (result == SumStatus::Ok) return TRUE;
    table.clear();
    table.shrink_to_fit();
    CMemoryMapFile::WriteLog("%s CRC Table : %s : 0x%llX ~ 0x%llX", what, Reason(result),
                             static_cast<unsigned long long>(first), static_cast<unsigned long long>(last));
    return FALSE;
}

// Ends the build of a part of a table: a failure is logged with the entry
// the part starts at.
BOOL FinishPart(SumStatus result, const char* what, uint64_t first, uint64_t last, uint64_t entry, SumStatus* status) {
    if (status) *status = result;
    if (result == SumStatus::Ok) return TRUE;
    CMemoryMapFile::WriteLog("%s CRC Table : %s : 0x%llX ~ 0x%llX entry %llu", what, Reason(result),
                             static_cast<unsigned long long>(first), static_cast<unsigned long long>(last),
                             static_cast<unsigned long long>(entry));
    return FALSE;
}

// Whether [first, last] may be walked: the buffer is there and holds it.
SumStatus CheckRange(const CMemoryMapFile& buf, uint64_t first, uint64_t last) {
    if (!buf.HasFile() || !buf.HasMapping() || buf.BufferSize() == 0) return SumStatus::NoBuffer;
    if (first > last) return SumStatus::EmptyRange;
    if (last >= buf.BufferSize()) return SumStatus::BeyondBuffer;
    return SumStatus::Ok;
}

// `entries` zeroed entries, or NoMemory.
SumStatus SizeTable(std::vector<uint16_t>& table, uint64_t entries) {
    try {
        if (entries > table.max_size()) return SumStatus::NoMemory;
        table.assign(static_cast<size_t>(entries), 0);
    } catch (const std::bad_alloc&) {
        return SumStatus::NoMemory;
    } catch (const std::length_error&) {
        return SumStatus::NoMemory;
    }
    return SumStatus::Ok;
}

// Walks [first, last] window by window while the run flag is set, handing
// `feed(bytes, length, offset in the range)` each window's bytes, with the
// pause after each window and, when asked, the progress of the CRC.
template <typename Feed>
SumStatus WalkTable(CMemoryMapFile& buf, uint64_t first, uint64_t last, const RunFlag* run, const TablePause& pause,
                    bool showProgress, Feed feed) {
    Progress progress(showProgress ? buf.OwnerWindow() : nullptr, CC_CRC);
    progress.Range(last / W + 1);
    progress.Pos(first / W);
    buf.UnmapBlock(FALSE);
    CMemoryMapFile::BlockReader reader(buf, first, last + 1);
    SumStatus result = SumStatus::Ok;
    for (uint64_t w = first / W; w <= last / W; ++w) {
        if (!Running(run)) {
            result = SumStatus::Stopped;
            break;
        }
        const uint64_t lo = std::max(first, w * W);
        const uint64_t hi = std::min(last, w * W + W - 1);
        const uint8_t* bytes = reader.Get(lo, hi - lo + 1);
        if (!bytes) {
            result = SumStatus::ReadFailed;
            break;
        }
        feed(bytes, static_cast<size_t>(hi - lo + 1), lo - first);
        progress.Step(w + 1);
        if (pause)
            pause(kTablePauseMs);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(kTablePauseMs));
    }
    progress.End();
    // A flag cleared during the last window stops the table as well.
    if (result == SumStatus::Ok && !Running(run)) result = SumStatus::Stopped;
    return result;
}

// Whether entries [entry, entry + count) of a table of `total` entries can be
// built on their own: inside the table and, for the lane table, whole groups.
SumStatus CheckPart(uint64_t entry, size_t count, uint64_t total, uint64_t group) {
    if (count == 0 || entry >= total || count > total - entry) return SumStatus::BadArgument;
    if (entry % group != 0 || (count % group != 0 && entry + count != total)) return SumStatus::BadArgument;
    return SumStatus::Ok;
}

// Entries [entry, entry + out.size()) of the lane table over [first, last]:
// the registers of the groups of the bytes they cover, from zero. With
// `pastEnd` the range may run past the buffer, whose missing bytes count as
// that byte.
SumStatus LaneEntries(CMemoryMapFile& buf, uint64_t first, uint64_t last, int lanes, uint64_t entry,
                      std::span<uint16_t> out, const RunFlag* run, const TablePause& pause, bool showProgress,
                      std::optional<uint8_t> pastEnd = std::nullopt) {
    const uint64_t size = buf.BufferSize();
    SumStatus result = CheckRange(buf, first, pastEnd && size > 0 ? std::min(last, size - 1) : last);
    if (result == SumStatus::Ok && pastEnd && first >= size) result = SumStatus::BeyondBuffer;
    if (result == SumStatus::Ok && lanes != 4 && lanes != 8) result = SumStatus::BadArgument;
    const uint64_t n = static_cast<uint64_t>(lanes);
    if (result == SumStatus::Ok) result = CheckPart(entry, out.size(), LaneCRCTableEntries(first, last, lanes), n);
    if (result != SumStatus::Ok) return result;
    std::fill(out.begin(), out.end(), uint16_t{0});
    const uint64_t from = first + entry / n * kLaneGroupBytes;
    const uint64_t groups = (out.size() + n - 1) / n;
    const uint64_t to = std::min(last, from + groups * kLaneGroupBytes - 1);
    const auto feed = [&](const uint8_t* p, size_t length, uint64_t at) {
        while (length) {
            const uint64_t group = at / kLaneGroupBytes;
            const size_t piece =
                static_cast<size_t>(std::min<uint64_t>(length, kLaneGroupBytes - at % kLaneGroupBytes));
            UpdateLaneCRCs(p, piece, out.data() + group * n, lanes);
            p += piece;
            length -= piece;
            at += piece;
        }
    };
    if (from < size) {
        result = WalkTable(buf, from, std::min(to, size - 1), run, pause, showProgress, feed);
        if (result != SumStatus::Ok || to < size) return result;
    }
    if (!Running(run)) return SumStatus::Stopped;
    // The bytes past the buffer: a whole group of them gives the same
    // registers every time.
    std::array<uint8_t, kLaneGroupBytes> fill;
    fill.fill(*pastEnd);
    std::array<uint16_t, 8> whole{};
    UpdateLaneCRCs(fill.data(), fill.size(), whole.data(), lanes);
    for (uint64_t at = std::max(from, size) - from; at <= to - from;) {
        const uint64_t piece = std::min(to - from - at + 1, kLaneGroupBytes - at % kLaneGroupBytes);
        uint16_t* regs = out.data() + at / kLaneGroupBytes * n;
        if (piece == kLaneGroupBytes)
            std::copy_n(whole.begin(), n, regs);
        else
            UpdateLaneCRCs(fill.data(), static_cast<size_t>(piece), regs, lanes);
        at += piece;
    }
    return SumStatus::Ok;
}

// Entries [entry, entry + out.size()) of the page table over [first, last]:
// the CRCs of the blocks they stand for, a last partial block padded with
// erased bytes.
SumStatus PageEntries(CMemoryMapFile& buf, uint64_t first, uint64_t last, uint32_t blockSize, uint64_t entry,
                      std::span<uint16_t> out, const RunFlag* run, const TablePause& pause, bool showProgress) {
    SumStatus result = CheckRange(buf, first, last);
    if (result == SumStatus::Ok && blockSize == 0) result = SumStatus::BadArgument;
    if (result == SumStatus::Ok) result = CheckPart(entry, out.size(), BlockCRCTableEntries(first, last, blockSize), 1);
    if (result != SumStatus::Ok) return result;
    std::fill(out.begin(), out.end(), uint16_t{0});
    const uint64_t from = first + entry * blockSize;
    const uint64_t to = std::min(last, from + out.size() * uint64_t{blockSize} - 1);
    uint16_t reg = 0;
    result = WalkTable(buf, from, to, run, pause, showProgress, [&](const uint8_t* p, size_t length, uint64_t at) {
        while (length) {
            const uint64_t inBlock = at % blockSize;
            const size_t piece = static_cast<size_t>(std::min<uint64_t>(length, blockSize - inBlock));
            reg = UpdatePageCRC(reg, p, piece);
            p += piece;
            length -= piece;
            at += piece;
            if (at % blockSize == 0) {
                out[static_cast<size_t>(at / blockSize - 1)] = reg;
                reg = 0;
            }
        }
    });
    // A last partial block, padded with erased bytes.
    const uint64_t filled = (to - from + 1) % blockSize;
    if (result == SumStatus::Ok && filled) {
        static constexpr uint8_t kErased[64] = {
            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        for (uint64_t left = blockSize - filled; left;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(left, sizeof kErased));
            reg = UpdatePageCRC(reg, kErased, n);
            left -= n;
        }
        out.back() = reg;
    }
    return result;
}

}  // namespace

void UpdateLaneCRCs(const uint8_t* data, size_t length, uint16_t* regs, int lanes) {
    if (lanes == 8) {
        for (; length >= 8; data += 8, length -= 8) {
            const uint64_t x = kSpread8[data[0]] << 7 | kSpread8[data[1]] << 6 | kSpread8[data[2]] << 5 |
                               kSpread8[data[3]] << 4 | kSpread8[data[4]] << 3 | kSpread8[data[5]] << 2 |
                               kSpread8[data[6]] << 1 | kSpread8[data[7]];
            for (int m = 0; m < 8; ++m) regs[m] = ByteStep(kLaneTable, regs[m], static_cast<uint8_t>(x >> (8 * m)));
        }
        for (; length; ++data, --length)
            for (int m = 0; m < 8; ++m) regs[m] = BitStep(regs[m], *data >> m & 1);
    } else if (lanes == 4) {
        for (; length >= 4; data += 4, length -= 4) {
            const uint32_t x = kSpread4[data[0]] << 6 | kSpread4[data[1]] << 4 | kSpread4[data[2]] << 2 |
                               kSpread4[data[3]];
            for (int m = 0; m < 4; ++m) regs[m] = ByteStep(kLaneTable, regs[m], static_cast<uint8_t>(x >> (8 * m)));
        }
        for (; length; ++data, --length)
            for (int m = 0; m < 4; ++m) regs[m] = BitStep(BitStep(regs[m], *data >> (m + 4) & 1), *data >> m & 1);
    }
}

uint16_t UpdatePageCRC(uint16_t reg, const uint8_t* data, size_t length) {
    const auto& t = kPageSlices;
    for (; length >= 8; data += 8, length -= 8)
        reg = t[7][data[0] ^ (reg >> 8)] ^ t[6][data[1] ^ (reg & 0xFF)] ^ t[5][data[2]] ^ t[4][data[3]] ^
              t[3][data[4]] ^ t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]];
    for (; length; ++data, --length) reg = ByteStep(kPageTable, reg, *data);
    return reg;
}

uint64_t LaneCRCTableEntries(uint64_t first, uint64_t last, int lanes) {
    if (first > last || (lanes != 4 && lanes != 8)) return 0;
    const uint64_t length = last - first;  // one less than the bytes
    return (length / kLaneGroupBytes + 1) * static_cast<uint64_t>(lanes);
}

uint64_t BlockCRCTableEntries(uint64_t first, uint64_t last, uint32_t blockSize) {
    if (first > last || blockSize == 0) return 0;
    return (last - first) / blockSize + 1;
}

BOOL CalcLaneCRCTable(CMemoryMapFile& buf, uint64_t first, uint64_t last, std::vector<uint16_t>& table, int lanes,
                      const RunFlag* run, const TablePause& pause, SumStatus* status) {
    SumStatus result = CheckRange(buf, first, last);
    if (result == SumStatus::Ok && lanes != 4 && lanes != 8) result = SumStatus::BadArgument;
    if (result == SumStatus::Ok) result = SizeTable(table, LaneCRCTableEntries(first, last, lanes));
    if (result == SumStatus::Ok) result = LaneEntries(buf, first, last, lanes, 0, table, run, pause, true);
    return Finish(result, table, "Lane", first, last, status);
}

BOOL CalcBlockCRCTable(CMemoryMapFile& buf, uint64_t first, uint64_t last, std::vector<uint16_t>& table,
                       uint32_t blockSize, const RunFlag* run, const TablePause& pause, SumStatus* status) {
    SumStatus result = CheckRange(buf, first, last);
    if (result == SumStatus::Ok && blockSize == 0) result = SumStatus::BadArgument;
    if (result == SumStatus::Ok) result = SizeTable(table, BlockCRCTableEntries(first, last, blockSize));
    if (result == SumStatus::Ok) result = PageEntries(buf, first, last, blockSize, 0, table, run, pause, true);
    return Finish(result, table, "Page", first, last, status);
}

BOOL CalcLaneCRCTablePart(CMemoryMapFile& buf, uint64_t first, uint64_t last, int lanes, uint64_t entry,
                          std::span<uint16_t> out, const RunFlag* run, const TablePause& pause, SumStatus* status,
                          std::optional<uint8_t> pastEnd) {
    const SumStatus result = LaneEntries(buf, first, last, lanes, entry, out, run, pause, false, pastEnd);
    return FinishPart(result, "Lane", first, last, entry, status);
}

BOOL CalcBlockCRCTablePart(CMemoryMapFile& buf, uint64_t first, uint64_t last, uint32_t blockSize, uint64_t entry,
                           std::span<uint16_t> out, const RunFlag* run, const TablePause& pause, SumStatus* status) {
    const SumStatus result = PageEntries(buf, first, last, blockSize, entry, out, run, pause, false);
    return FinishPart(result, "Page", first, last, entry, status);
}

}  // namespace tvbuf
