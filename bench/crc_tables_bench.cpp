// The lane and page CRC tables over the whole buffer (no pause between
// windows) against the same tables built in memory the plain way: the lane
// registers fed bit by bit, and the page CRC fed byte by byte through its
// table; each timed by turns with its baseline (counters: see
// tvbench::CompareByTurns). TARVEL_BENCH_MB sets the buffer size in MiB
// (default 1024).
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "bench/bench_support.h"
#include "control/buffer/storage/crc_tables.h"

namespace {

using tvbench::BufferSetup;
using tvbench::PassKind;
using Table = std::vector<uint16_t>;

constexpr uint32_t kPage = 4224;

// Tables of the last in-memory pass, that the buffer's must equal.
Table g_laneTable;
Table g_pageTable;

void NoPause(uint32_t) {}

void LaneBitSerialPass(BufferSetup& s) {
    Table t(static_cast<size_t>((s.size + 511) / 512 * 8), 0);
    const uint8_t* p = s.memory.get();
    for (uint64_t at = 0; at < s.size; ++at) {
        uint16_t* group = t.data() + at / 512 * 8;
        for (int m = 0; m < 8; ++m) {
            const unsigned top = group[m] >> 15, bit = p[at] >> m & 1;
            group[m] = static_cast<uint16_t>(group[m] << 1);
            if (top != bit) group[m] ^= 0x1021;
        }
    }
    benchmark::DoNotOptimize(t.data());
    g_laneTable = std::move(t);
}

// The byte-wise table of polynomial 0x8005, MSB first.
const std::array<uint16_t, 256> kPageByteTable = [] {
    std::array<uint16_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 8;
        for (int k = 0; k < 8; ++k) c = (c & 0x8000) ? (c << 1) ^ 0x8005 : c << 1;
        t[i] = static_cast<uint16_t>(c);
    }
    return t;
}();

void PageBytePass(BufferSetup& s) {
    Table t;
    t.reserve(static_cast<size_t>((s.size + kPage - 1) / kPage));
    const uint8_t* p = s.memory.get();
    for (uint64_t at = 0; at < s.size; at += kPage) {
        uint16_t reg = 0;
        for (uint64_t i = 0; i < kPage; ++i) {
            const uint8_t b = at + i < s.size ? p[at + i] : 0xFF;
            reg = static_cast<uint16_t>((reg << 8) ^ kPageByteTable[(reg >> 8) ^ b]);
        }
        t.push_back(reg);
    }
    benchmark::DoNotOptimize(t.data());
    g_pageTable = std::move(t);
}

void BM_CalcLaneCRCTable(benchmark::State& state, PassKind kind) {
    BufferSetup& s = tvbench::SharedBuffer();
    tvbuf::RunFlag run{1};
    Table t;
    tvbench::CompareBufferPasses(
        state, *s.buffer, s.size, kind,
        [&] {
            if (!tvbuf::CalcLaneCRCTable(*s.buffer, 0, s.size - 1, t, 8, &run, NoPause)) std::abort();
        },
        {{}, [&] { LaneBitSerialPass(s); }});
    if (t != g_laneTable) state.SkipWithError("lane table differs from the bit-serial registers");
}

void BM_CalcBlockCRCTable(benchmark::State& state, PassKind kind) {
    BufferSetup& s = tvbench::SharedBuffer();
    tvbuf::RunFlag run{1};
    Table t;
    tvbench::CompareBufferPasses(
        state, *s.buffer, s.size, kind,
        [&] {
            if (!tvbuf::CalcBlockCRCTable(*s.buffer, 0, s.size - 1, t, kPage, &run, NoPause)) std::abort();
        },
        {{}, [&] { PageBytePass(s); }});
    if (t != g_pageTable) state.SkipWithError("page table differs from the in-memory one");
}

}  // namespace

BENCHMARK_CAPTURE(BM_CalcLaneCRCTable, first, tvbench::kFirst)->Apply(tvbench::Configure);
BENCHMARK_CAPTURE(BM_CalcLaneCRCTable, repeated, tvbench::kRepeated)->Apply(tvbench::Configure);
BENCHMARK_CAPTURE(BM_CalcBlockCRCTable, first, tvbench::kFirst)->Apply(tvbench::Configure);
BENCHMARK_CAPTURE(BM_CalcBlockCRCTable, repeated, tvbench::kRepeated)->Apply(tvbench::Configure);
