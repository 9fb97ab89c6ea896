// The file open of a large image against the reader it hands the file to and
// against a plain read of the same file, in the same run. The open adds the
// steps its options ask for (clearing the buffer before the load, the sums
// after it); the binary open's "bare" variant (argument 1) turns those
// options off, so what remains is the open's own cost over the reader.
//
// - Binary image: a file of TARVEL_OPEN_MB MiB (default 4096) opened as the
//   silent open does (type 1, binary family) into a buffer of the same size;
//   LoadBinaryFile alone; pread of the file, 1 MiB a call.
// - EXT4-compressed image (type 289): a file system of TARVEL_OPEN_MB MiB
//   (at most 4095: the layout's extent lengths are 32-bit) made
//   by mkfs.ext4 -d from a tree of random files (a sixteenth of its size),
//   turned sparse by img2simg and rewritten in the 32/16 form the type reads;
//   opened through the dialog open with its file dialog answered; the
//   expander alone into a buffer of the same size; pread of the sparse file.
//
// - Binary open over data: the binary image opened as the bare open does
//   (no clearing, no sums) into a buffer that holds the image already, so
//   that every byte it writes overwrites one; against its floor, LoadBinaryFile
//   after one copy_file_range of the overwritten bytes into a new file in the
//   buffer's folder, and against LoadBinaryFile alone. "floor_ratio" and
//   "load_ratio" are ratios of times (the open's over the baseline's).
// - eMMC SMD image (type 276): a file of TARVEL_OPEN_MB MiB with the type's
//   header, opened through the dialog open over the buffer holding an
//   earlier image; against LoadBinaryFile of the same file ("ratio", rates).
//
// The buffer files stay in the page cache (no flushing), as do the input
// files after their first read, so the ratios compare work, not the disk.
// Every timed pass starts alike: the buffer mapped anew and no dirty data
// waiting to be written back (syncfs, untimed). Each pass of an open or a
// reader is followed by a pass of its baselines (tvbench::TimeByTurns).
// Counters (ratios of the medians, with the range of the per-pass ratios in
// "_min" and "_max"; see tvbench::ReportRatio): "ratio" is the open's rate
// over its reader's, "read_ratio" over the plain read's. "ratio_net": for the
// binary open, its rate with the time of its sums taken out (a pass of the
// sums over the loaded buffer in each turn, "required_ms"), over its
// reader's rate; for the type-289 open, its rate up to the checksum's start
// notice, over the expander's. Times in ms: "ms" the open or reader,
// "load_ms", "expand_ms", "read_ms" its baselines; the type-289 open's steps
// (medians), timed by the messages it sends its owner window: "resize_step_ms"
// (size walk and re-size), "fill_step_ms" (the clearing), "expand_step_ms"
// and "sums_step_ms".
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "control/buffer/formats/binary_files.h"
#include "control/buffer/storage/buffer_tools.h"
#include "control/buffer/storage/checksum.h"
#include "control/buffer/images/emmc_containers.h"
#include "control/buffer/files/file_open.h"
#include "control/buffer/images/smd_images.h"
#include "control/buffer/images/sparse_image.h"
#include "control/buffer/base/messages.h"
#include "control/core/tvk_library.h"
#include "models/tarvel_k/tarvel_k_values.h"
#include "platform/desktop.h"
#include "platform/message.h"

namespace {

using tvbench::kChunk;
using tvbuf::RunFlag;

uint64_t OpenBytes() { return tvbench::MiBFromEnv("TARVEL_OPEN_MB", 4096); }

// Answers every open-file dialog with one path.
class PathDesktop final : public platform::IDesktop {
public:
    explicit PathDesktop(std::string path) : path_(std::move(path)) {}
    std::optional<std::string> ChooseOpenFile(HWND, const platform::FileDialogRequest&) override { return path_; }
    std::optional<std::string> ChooseSaveFile(HWND, const platform::FileDialogRequest&) override { return {}; }
    std::optional<std::string> ChooseFolder(HWND, const std::string&, const std::string&, bool,
                                            const platform::FolderSelectionCheck&) override {
        return {};
    }
    int MessageBox(HWND, platform::BoxKind, const std::string&, const std::string&) override { return IDOK; }

private:
    std::string path_;
};

// A library of one 8-bit device of `bytes` with the whole device summed.
void SelectDevice(CTVKLibrary& library, uint16_t algorithm, uint64_t bytes) {
    TVKDeviceRecord r{};
    std::strncpy(r.Name, "BENCH", sizeof r.Name - 1);
    r.Algorithm = algorithm;
    r.FileFamily = 2;
    r.Width = 8;
    r.Size = static_cast<int64_t>(bytes);
    r.ChecksumStart = 0;
    r.ChecksumEnd = static_cast<int64_t>(bytes - 1);
    r.BufferEnd = static_cast<int64_t>(bytes - 1);
    r.PinInfo = -1;
    TVKLibraryTables t;
    t.Devices = {r};
    library.SetTables(std::move(t));
}

// pread of the whole file, 1 MiB a call.
uint64_t ReadPass(const std::string& path, uint8_t* block) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    uint64_t total = 0;
    for (ssize_t n; (n = pread(fd, block, kChunk, static_cast<off_t>(total))) > 0;) total += static_cast<uint64_t>(n);
    close(fd);
    return total;
}

// Rewrites a 28/12 sparse image in the 32/16 form: 4 zero bytes after the
// file header and after each chunk header, the chunk's total size grown by 4.
bool ToLongForm(const std::string& from, const std::string& to) {
    FILE* in = std::fopen(from.c_str(), "rb");
    FILE* out = std::fopen(to.c_str(), "wb");
    bool ok = in && out;
    uint8_t head[28];
    ok = ok && std::fread(head, 1, 28, in) == 28;
    uint32_t chunks = 0;
    if (ok) {
        head[8] = 32;
        head[10] = 16;
        std::memcpy(&chunks, head + 20, 4);
        const uint8_t pad[4] = {};
        ok = std::fwrite(head, 1, 28, out) == 28 && std::fwrite(pad, 1, 4, out) == 4;
    }
    std::unique_ptr<uint8_t[]> block(new uint8_t[kChunk]);
    for (uint32_t c = 0; ok && c < chunks; ++c) {
        uint8_t chunk[16] = {};
        ok = std::fread(chunk, 1, 12, in) == 12;
        uint32_t total = 0;
        std::memcpy(&total, chunk + 8, 4);
        ok = ok && total >= 12;
        if (!ok) break;
        uint64_t body = total - 12;
        total += 4;
        std::memcpy(chunk + 8, &total, 4);
        ok = std::fwrite(chunk, 1, 16, out) == 16;
        while (ok && body > 0) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(body, kChunk));
            ok = std::fread(block.get(), 1, n, in) == n && std::fwrite(block.get(), 1, n, out) == n;
            body -= n;
        }
    }
    if (in) std::fclose(in);
    if (out && std::fclose(out) != 0) ok = false;
    return ok;
}

struct OpenSetup {
    tvbench::ScratchFolder folder{"tarvel-open-bench"};
    uint64_t size = OpenBytes();
    std::string binary, sparse, smd;
    bool sparseTried = false;
    uint64_t sparseBuffer = 0;  // the type-289 buffer: expanded data and the extent map
    std::unique_ptr<uint8_t[]> block{new uint8_t[kChunk]};
    std::unique_ptr<CMemoryMapFile> buffer;
    CTVKLibrary library{TarvelKValues()};
    std::string error;

    OpenSetup() {
        binary = folder.path + "/image.bin";
        FILE* out = std::fopen(binary.c_str(), "wb");
        if (!out) std::abort();
        std::mt19937_64 gen(1);
        for (uint64_t i = 0; i < kChunk; i += 8) *reinterpret_cast<uint64_t*>(block.get() + i) = gen();
        for (uint64_t at = 0; at < size; at += kChunk)
            if (std::fwrite(block.get(), 1, kChunk, out) != kChunk) std::abort();
        if (std::fclose(out) != 0) std::abort();
        buffer = tvbench::OpenBuffer(folder.path, size);
        buffer->SetLibrary(&library);
        // Every open meets a buffer that holds an image, as after an earlier open.
        RunFlag run{1};
        if (!tvbuf::LoadBinaryFile(*buffer, binary, 0, 0, &run)) std::abort();
    }

    // The inputs only some rows read, made on their first use.
    bool NeedSparse() {
        if (!sparseTried) {
            sparseTried = true;
            MakeSparse();
        }
        return error.empty();
    }
    const std::string& NeedSmd() {
        if (smd.empty()) {
            smd = folder.path + "/image.smd";
            FILE* out = std::fopen(smd.c_str(), "wb");
            if (!out) std::abort();
            std::vector<uint8_t> head(tvbuf::EmmcSmd2Layout::kHeaderBytes, 0);
            std::memcpy(head.data(), tvbuf::EmmcSmd2Layout::kTag, tvbuf::EmmcSmd2Layout::kTagBytes);
            const uint32_t part = static_cast<uint32_t>(size - head.size());
            std::memcpy(head.data() + 16, &part, 4);
            if (std::fwrite(head.data(), 1, head.size(), out) != head.size()) std::abort();
            for (uint64_t at = head.size(); at < size; at += kChunk) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, size - at));
                if (std::fwrite(block.get(), 1, n, out) != n) std::abort();
            }
            if (std::fclose(out) != 0) std::abort();
        }
        return smd;
    }
    ~OpenSetup() {
        buffer.reset();
        platform::SetModuleFolderOverride("");
    }

    void MakeSparse() {
        const std::string simg = folder.path + "/fs.simg";
        // The layout keeps each extent's length in 32 bits: one contiguous
        // run of 4 GiB does not fit, so the file system stays 1 MiB short.
        const uint64_t fsMiB = std::min<uint64_t>(size >> 20, 4095);
        if (!tvbench::MakeSparseExt4(folder.path, fsMiB, 2, block.get(), simg)) {
            error = "mkfs.ext4 -d or img2simg failed (e2fsprogs, android-sdk-libsparse-utils)";
            return;
        }
        sparse = folder.path + "/fs.ext4c";
        if (!ToLongForm(simg, sparse)) {
            error = "could not rewrite the sparse image";
            return;
        }
        std::filesystem::remove(simg);
        const uint64_t data = tvbuf::GetSparseBufferSize32(sparse, 0);
        if (data == tvbuf::kSparseSizeError) {
            error = "not a sparse image";
            return;
        }
        sparseBuffer = data + tvbuf::kExt4CompressedExtra;
    }

    // The buffer mapped anew at `bytes`, for a pass that starts as the first
    // pass after a load does.
    void Remap(uint64_t bytes) {
        buffer->CloseMapping();
        if (!buffer->CreateMapping(bytes)) std::abort();
    }
    // Before each timed pass: no dirty data waiting to be written back, so
    // that what an earlier pass wrote does not throttle this one.
    void Settle() const {
        const int fd = open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            syncfs(fd);
            close(fd);
        }
    }
    void Prepare(uint64_t bytes) {
        Remap(bytes);
        Settle();
    }
};

OpenSetup& Shared() {
    static OpenSetup setup;
    return setup;
}

void BinaryLoadPass(OpenSetup& s) {
    RunFlag run{1};
    if (!tvbuf::LoadBinaryFile(*s.buffer, s.binary, 0, 0, &run)) std::abort();
}

void SparseExpandPass(OpenSetup& s) {
    RunFlag run{1};
    tvbuf::ExtPartEntry entry = tvbuf::MakeExtPartEntry(0);
    if (!tvbuf::ExpandSparseFileLogged32(*s.buffer, s.sparse, 0, 0, 0, entry, &run)) std::abort();
}

// The two sums over the buffer as it is, computed as the open computes them
// (one read for both).
void SumsPass(OpenSetup& s) {
    RunFlag run{1};
    tvbuf::NotifyAndCalcSums(*s.buffer, 0, s.buffer->BufferSize() - 1, 0, &run);
}

// The open of `request` over a buffer prepared afresh for each pass; `ok`
// turns false if a pass fails.
tvbench::Side FileOpen(OpenSetup& s, ConfigOptions& options, const tvbuf::FileOpenRequest& request, bool& ok) {
    return {[&s] { s.Prepare(s.size); },
            [&s, &options, &request, &ok] {
                RunFlag run{1};
                ok &= tvbuf::RunFileOpen(*s.buffer, options, request, &run).ok != 0;
            }};
}

// An open of `path` on device 0 with no dialog or box.
tvbuf::FileOpenRequest SilentOpen(const std::string& path) {
    tvbuf::FileOpenRequest request;
    request.device = 0;
    request.reporting = tvbuf::LoadReporting::Silent;
    request.path = path;
    return request;
}

tvbench::Side BinaryLoad(OpenSetup& s) {
    return {[&s] { s.Prepare(s.size); }, [&s] { BinaryLoadPass(s); }};
}
tvbench::Side SparseExpand(OpenSetup& s) {
    return {[&s] { s.Prepare(s.sparseBuffer); }, [&s] { SparseExpandPass(s); }};
}
tvbench::Side PlainRead(OpenSetup& s, const std::string& path) {
    return {[&s] { s.Settle(); }, [&s, path] { ReadPass(path, s.block.get()); }};
}

void BM_BinaryLoadBinaryFile(benchmark::State& state) {
    OpenSetup& s = Shared();
    tvbench::CompareByTurns(state, s.size, BinaryLoad(s), PlainRead(s, s.binary), "read_ratio");
}

// Range 0: the options as they come (buffer cleared, both sums); 1: bare.
void BM_BinaryFileOpenSilent(benchmark::State& state) {
    OpenSetup& s = Shared();
    SelectDevice(s.library, 1, s.size);
    ConfigOptions options;
    if (state.range(0) == 1) options.ClearFileLoad = options.ChecksumFileLoad = options.CRCSumFileLoad = FALSE;
    const tvbuf::FileOpenRequest request = SilentOpen(s.binary);
    bool ok = true;
    const bool sums = state.range(0) == 0;
    // The sums pass runs over the buffer the loader has just filled.
    std::vector<tvbench::Side> baselines = {BinaryLoad(s), PlainRead(s, s.binary)};
    if (sums) baselines.push_back({{}, [&] { SumsPass(s); }});
    const tvbench::Turns t = tvbench::TimeByTurns(state, s.size, FileOpen(s, options, request, ok), baselines);
    if (!ok) return state.SkipWithError("the open failed");
    tvbench::ReportMs(state, "ms", t.op);
    tvbench::ReportMs(state, "load_ms", t.base[0]);
    tvbench::ReportMs(state, "read_ms", t.base[1]);
    tvbench::ReportRatio(state, "ratio", t.op, t.base[0]);
    tvbench::ReportRatio(state, "read_ratio", t.op, t.base[1]);
    if (!sums) return;
    std::vector<double> net;
    for (size_t i = 0; i < t.op.size(); ++i) net.push_back(t.op[i] - t.base[2][i]);
    tvbench::ReportMs(state, "required_ms", t.base[2]);
    tvbench::ReportRatio(state, "ratio_net", net, t.base[0]);
}

// The expander against a plain read of the sparse file (rates over the
// buffer bytes both: the ratio is one of times).
void BM_SparseExpandAlone(benchmark::State& state) {
    OpenSetup& s = Shared();
    if (!s.NeedSparse()) return state.SkipWithError(s.error.c_str());
    tvbench::CompareByTurns(state, s.sparseBuffer, SparseExpand(s), PlainRead(s, s.sparse), "read_ratio");
    state.counters["file_MiB"] = static_cast<double>(std::filesystem::file_size(s.sparse)) / (1 << 20);
    state.counters["buffer_MiB"] = static_cast<double>(s.sparseBuffer) / (1 << 20);
}

// When the steps of one type-289 open began, told by the messages it sends
// its owner window: the clearing's notice (after the size walk and the
// re-size), the "File Load ..." log line (the expansion), the checksum's
// notice (the sums).
struct OpenSteps {
    using Clock = std::chrono::steady_clock;
    Clock::time_point clear, load, sums;

    LRESULT Seen(UINT msg, WPARAM kind, LPARAM lParam) {
        if (msg != UM_MESSAGE_REQUEST) return 0;
        if (kind == MK_COMMAND_STATE && lParam == MakeCommandNotice(CC_CLEAR_BUFFER, CommandState::Started))
            clear = Clock::now();
        else if (kind == MK_COMMAND_STATE && lParam == MakeCommandNotice(CC_CHECKSUM, CommandState::Started))
            sums = Clock::now();
        else if (kind == MK_LOG && std::strcmp(reinterpret_cast<const char*>(lParam), "File Load ...") == 0)
            load = Clock::now();
        return 0;
    }
};

double Ms(OpenSteps::Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The dialog open of type 289: it always clears the buffer and sums it. Its
// steps are timed by the messages it sends (see OpenSteps): "ratio" is the
// whole open over the expander alone, "ratio_net" the open up to its sums.
void BM_SparseFileOpen(benchmark::State& state) {
    OpenSetup& s = Shared();
    if (!s.NeedSparse()) return state.SkipWithError(s.error.c_str());
    SelectDevice(s.library, 289, s.size + (1 << 20));
    PathDesktop desktop(s.sparse);
    platform::SetDesktop(&desktop);
    OpenSteps steps;
    HWND owner = CreateMessageWindow(
        [&steps](HWND, UINT msg, WPARAM w, LPARAM l) { return steps.Seen(msg, w, l); });
    s.buffer->SetOwnerWindow(owner);
    ConfigOptions options;
    tvbuf::FileOpenRequest request;
    request.device = 0;
    bool ok = true;
    std::vector<double> resizeMs, fillMs, expandMs, sumsMs, net;
    const tvbench::Turns t = tvbench::TimeByTurns(
        state, s.sparseBuffer,
        {[&] { s.Prepare(s.size); },
         [&] {
             RunFlag run{1};
             steps = OpenSteps{};
             const auto start = OpenSteps::Clock::now();
             ok &= tvbuf::RunFileOpen(*s.buffer, options, request, &run).ok != 0;
             const auto end = OpenSteps::Clock::now();
             resizeMs.push_back(Ms(steps.clear - start));
             fillMs.push_back(Ms(steps.load - steps.clear));
             expandMs.push_back(Ms(steps.sums - steps.load));
             sumsMs.push_back(Ms(end - steps.sums));
             net.push_back(Ms(steps.sums - start) / 1000);
         }},
        {SparseExpand(s), PlainRead(s, s.sparse)});
    s.buffer->SetOwnerWindow(nullptr);
    DestroyWindow(owner);
    platform::SetDesktop(nullptr);
    if (!ok) return state.SkipWithError("the open failed");
    tvbench::ReportMs(state, "ms", t.op);
    tvbench::ReportMs(state, "expand_ms", t.base[0]);
    tvbench::ReportMs(state, "read_ms", t.base[1]);
    tvbench::ReportRatio(state, "ratio", t.op, t.base[0]);
    tvbench::ReportRatio(state, "read_ratio", t.op, t.base[1]);
    tvbench::ReportRatio(state, "ratio_net", net, t.base[0]);
    state.counters["resize_step_ms"] = tvbench::Median(resizeMs);
    state.counters["fill_step_ms"] = tvbench::Median(fillMs);
    state.counters["expand_step_ms"] = tvbench::Median(expandMs);
    state.counters["sums_step_ms"] = tvbench::Median(sumsMs);
}

// The least a binary open over data costs when it keeps the bytes it
// overwrites: one kernel copy of them into a new file, then the load.
void FloorPass(OpenSetup& s) {
    const std::string folder = s.folder.path;
    const int kept = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (kept < 0) std::abort();
    loff_t from = 0, to = 0;
    for (uint64_t left = s.size; left > 0;) {
        const ssize_t n = copy_file_range(s.buffer->FileDescriptor(), &from, kept, &to,
                                          static_cast<size_t>(std::min<uint64_t>(left, uint64_t{1} << 30)), 0);
        if (n <= 0) std::abort();
        left -= static_cast<uint64_t>(n);
    }
    BinaryLoadPass(s);
    close(kept);
}

void BM_BinaryFileOpenOverData(benchmark::State& state) {
    OpenSetup& s = Shared();
    SelectDevice(s.library, 1, s.size);
    ConfigOptions options;
    options.ClearFileLoad = options.ChecksumFileLoad = options.CRCSumFileLoad = FALSE;
    const tvbuf::FileOpenRequest request = SilentOpen(s.binary);
    bool ok = true;
    const tvbench::Turns t =
        tvbench::TimeByTurns(state, s.size, FileOpen(s, options, request, ok),
                             {{[&] { s.Prepare(s.size); }, [&] { FloorPass(s); }}, BinaryLoad(s)});
    if (!ok) return state.SkipWithError("the open failed");
    tvbench::ReportMs(state, "ms", t.op);
    tvbench::ReportMs(state, "floor_ms", t.base[0]);
    tvbench::ReportMs(state, "load_ms", t.base[1]);
    tvbench::ReportRatio(state, "floor_ratio", t.op, t.base[0], tvbench::kTimeRatio);
    tvbench::ReportRatio(state, "load_ratio", t.op, t.base[1], tvbench::kTimeRatio);
}

// The dialog open of type 276 over the buffer holding an earlier image: it
// reads the file whole into a buffer of the header's size and sums it.
void BM_SmdFileOpen(benchmark::State& state) {
    OpenSetup& s = Shared();
    const std::string& path = s.NeedSmd();
    SelectDevice(s.library, 276, s.size);
    PathDesktop desktop(path);
    platform::SetDesktop(&desktop);
    HWND owner = CreateMessageWindow([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
    s.buffer->SetOwnerWindow(owner);
    ConfigOptions options;
    tvbuf::FileOpenRequest request;
    request.device = 0;
    bool ok = true;
    const tvbench::Turns t = tvbench::TimeByTurns(state, s.size,
                                                  FileOpen(s, options, request, ok),
                                                  {{[&] { s.Prepare(s.size); },
                                                    [&] {
                                                        RunFlag run{1};
                                                        if (!tvbuf::LoadBinaryFile(*s.buffer, path, 0, 0, &run))
                                                            std::abort();
                                                    }}});
    s.buffer->SetOwnerWindow(nullptr);
    DestroyWindow(owner);
    platform::SetDesktop(nullptr);
    if (!ok) return state.SkipWithError("the open failed");
    tvbench::ReportMs(state, "ms", t.op);
    tvbench::ReportMs(state, "load_ms", t.base[0]);
    tvbench::ReportRatio(state, "ratio", t.op, t.base[0]);
}

BENCHMARK(BM_BinaryLoadBinaryFile)->Apply(tvbench::Configure);
BENCHMARK(BM_BinaryFileOpenOverData)->Apply(tvbench::Configure);
BENCHMARK(BM_SmdFileOpen)->Apply(tvbench::Configure);
BENCHMARK(BM_BinaryFileOpenSilent)->Arg(0)->Arg(1)->Apply(tvbench::Configure);
BENCHMARK(BM_SparseExpandAlone)->Apply(tvbench::Configure);
BENCHMARK(BM_SparseFileOpen)->Apply(tvbench::Configure);

}  // namespace
