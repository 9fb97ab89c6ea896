// Checksum and CRC over the whole buffer against the same work on an
// in-memory copy: the byte sum, and zlib's crc32 for both CRC variants; the
// same through the Tarvel-W row for a pack index that skips and counts
// erased bytes. Each is timed by turns with its baseline (counters: see
// tvbench::CompareByTurns). TARVEL_BENCH_MB sets the buffer size in MiB
// (default 1024).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <functional>
#include <vector>

#include "bench/bench_support.h"
#include "control/buffer/storage/checksum.h"
#include "models/tarvel_w/tvw_buffer_model.h"

namespace {

using tvbench::BufferSetup;
using tvbench::PassKind;

// Results of the last in-memory pass, that the buffer's must equal.
uint32_t g_memorySum = 0;
uint32_t g_memoryCrc = 0;

DeviceView Device(bool crcVariant) {
    DeviceView r{};
    r.Width = 8;
    r.CrcVariant = crcVariant;
    return r;
}

void SumPass(BufferSetup& s) {
    uint32_t sum = 0;
    tvbuf::SumBytes(s.memory.get(), s.size, sum);
    benchmark::DoNotOptimize(sum);
    g_memorySum = sum;
}

void ZlibPass(BufferSetup& s) {
    uLong z = 0xFFFFFFFFul;
    for (uint64_t at = 0; at < s.size; at += tvbench::kChunk) z = crc32_z(z, s.memory.get() + at, tvbench::kChunk);
    benchmark::DoNotOptimize(z);
    g_memoryCrc = static_cast<uint32_t>(z);
}

tvbench::Side SumBaseline(BufferSetup& s) { return {{}, [&s] { SumPass(s); }}; }
tvbench::Side ZlibBaseline(BufferSetup& s) { return {{}, [&s] { ZlibPass(s); }}; }

void BM_CalcChecksum(benchmark::State& state, PassKind kind) {
    BufferSetup& s = tvbench::SharedBuffer();
    tvbuf::RunFlag run{1};
    uint32_t sum = 0;
    tvbench::CompareBufferPasses(
        state, *s.buffer, s.size, kind,
        [&] { sum = tvbuf::CalcChecksum(*s.buffer, 0, s.size - 1, Device(0), &run); }, SumBaseline(s));
    if (sum != g_memorySum) state.SkipWithError("checksum differs from the in-memory sum");
}

void BM_CalcCRCNew(benchmark::State& state, PassKind kind) {
    BufferSetup& s = tvbench::SharedBuffer();
    tvbuf::RunFlag run{1};
    uint32_t crc = 0;
    tvbench::CompareBufferPasses(
        state, *s.buffer, s.size, kind, [&] { crc = tvbuf::CalcCRC(*s.buffer, 0, s.size - 1, Device(0), &run); },
        ZlibBaseline(s));
    if (crc != g_memoryCrc) state.SkipWithError("CRC differs from zlib's crc32");
}

void BM_CalcCRCOld(benchmark::State& state, PassKind kind) {
    BufferSetup& s = tvbench::SharedBuffer();
    tvbuf::RunFlag run{1};
    tvbench::CompareBufferPasses(
        state, *s.buffer, s.size, kind,
        [&] { benchmark::DoNotOptimize(tvbuf::CalcCRC(*s.buffer, 0, s.size - 1, Device(true), &run)); },
        ZlibBaseline(s));
}

// Pack index 259 of the Tarvel-W row: the first 1536 bytes are skipped and
// count as erased bytes.
constexpr uint64_t kTvwSkip = 1536;

DeviceView TvwDevice(bool crcVariant) {
    DeviceView r = Device(crcVariant);
    r.Algorithm = 259;
    return r;
}

// Runs `pass` with the buffer in the Tarvel-W row, by turns with `baseline`.
void TvwRowPasses(benchmark::State& state, BufferSetup& s, PassKind kind, const std::function<void()>& pass,
                  const tvbench::Side& baseline) {
    s.buffer->SetModel(TarvelWBufferModel());
    tvbench::CompareBufferPasses(state, *s.buffer, s.size, kind, pass, baseline);
    s.buffer->SetModel(tvbuf::BufferModel{});
}

void BM_CalcChecksumTvwRow(benchmark::State& state, PassKind kind) {
    BufferSetup& s = tvbench::SharedBuffer();
    tvbuf::RunFlag run{1};
    uint32_t sum = 0;
    TvwRowPasses(
        state, s, kind, [&] { sum = tvbuf::CalcChecksum(*s.buffer, 0, s.size - 1, TvwDevice(false), &run); },
        SumBaseline(s));
    uint32_t expected = static_cast<uint32_t>(255 * kTvwSkip);
    tvbuf::SumBytes(s.memory.get() + kTvwSkip, s.size - kTvwSkip, expected);
    if (sum != expected) state.SkipWithError("checksum differs from the in-memory sum");
}

void BM_CalcCRCNewTvwRow(benchmark::State& state, PassKind kind) {
    BufferSetup& s = tvbench::SharedBuffer();
    tvbuf::RunFlag run{1};
    uint32_t crc = 0;
    TvwRowPasses(
        state, s, kind, [&] { crc = tvbuf::CalcCRC(*s.buffer, 0, s.size - 1, TvwDevice(false), &run); },
        ZlibBaseline(s));
    uLong z = crc32_z(0xFFFFFFFFul, s.memory.get() + kTvwSkip, s.size - kTvwSkip);
    const std::vector<uint8_t> erased(kTvwSkip, 0xFF);
    z = crc32_z(z, erased.data(), erased.size());
    if (crc != static_cast<uint32_t>(z)) state.SkipWithError("CRC differs from zlib's crc32");
}

// Counting as many 0xFF bytes as the buffer holds, without walking them.
void BM_ErasedCompensation(benchmark::State& state) {
    const uint64_t count = tvbench::BufferBytes();
    uint32_t reg = 0x12345678;
    for (auto _ : state) {
        reg = tvbuf::FeedErasedCRC32(reg, count);
        reg = tvbuf::FeedErasedOldCRC(reg, count);
        benchmark::DoNotOptimize(reg);
    }
}

}  // namespace

BENCHMARK_CAPTURE(BM_CalcChecksum, first, tvbench::kFirst)->Apply(tvbench::Configure);
BENCHMARK_CAPTURE(BM_CalcChecksum, repeated, tvbench::kRepeated)->Apply(tvbench::Configure);
BENCHMARK_CAPTURE(BM_CalcCRCNew, first, tvbench::kFirst)->Apply(tvbench::Configure);
BENCHMARK_CAPTURE(BM_CalcCRCNew, repeated, tvbench::kRepeated)->Apply(tvbench::Configure);
BENCHMARK_CAPTURE(BM_CalcCRCOld, first, tvbench::kFirst)->Apply(tvbench::Configure);
BENCHMARK_CAPTURE(BM_CalcCRCOld, repeated, tvbench::kRepeated)->Apply(tvbench::Configure);
BENCHMARK_CAPTURE(BM_CalcChecksumTvwRow, first, tvbench::kFirst)->Apply(tvbench::Configure);
BENCHMARK_CAPTURE(BM_CalcChecksumTvwRow, repeated, tvbench::kRepeated)->Apply(tvbench::Configure);
BENCHMARK_CAPTURE(BM_CalcCRCNewTvwRow, first, tvbench::kFirst)->Apply(tvbench::Configure);
BENCHMARK_CAPTURE(BM_CalcCRCNewTvwRow, repeated, tvbench::kRepeated)->Apply(tvbench::Configure);
BENCHMARK(BM_ErasedCompensation)->Unit(benchmark::kMicrosecond);
