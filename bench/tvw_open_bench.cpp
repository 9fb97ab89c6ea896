// The Tarvel-W control's silent file open (FileOpenSilentMode through its
// dispatch interface) against the Tarvel-K open of the same file, with the
// same options, in the same run:
//
// - Binary: a file of TARVEL_OPEN_MB MiB (default 1024) of random bytes,
//   opened as binary into a plain device of the same size.
// - Sparse: an ext4 file system of TARVEL_OPEN_MB MiB (at most 4095) made by
//   mkfs.ext4 -d from random files (a sixteenth of its size) and turned
//   sparse by img2simg, as the EXT4 partition of a raw partitioned GPTEXTFAT
//   image; opened into a device of that kind (the loader expands it and
//   builds the container in the buffer). Counted over the file system size.
//
// Both opens clear the buffer before the load and take both sums after it
// (the options the program is run with). The buffers and input files stay in
// the page cache (no flushing); every timed pass starts with its buffer
// mapped anew at the device size and no dirty data waiting (syncfs,
// untimed). Each Tarvel-W pass is followed by a Tarvel-K pass (counters: see
// tvbench::CompareByTurns; "ms" the Tarvel-W open, "base_ms" the Tarvel-K
// one, "ratio" the Tarvel-W rate over the Tarvel-K rate from the medians,
// target: at least 0.9).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "bench/bench_qt.h"
#include "bench/bench_support.h"
#include "control/buffer/images/emmc_containers.h"
#include "control/buffer/files/file_open.h"
#include "control/dialogs/config_dlg.h"
#include "control/core/tvk_library.h"
#include "models/tarvel_k/tarvel_k_values.h"
#include "models/tarvel_w/tarvel_w_values.h"
#include "models/tarvel_w/tvw_control.h"
#include "models/tarvel_w/tvw_dispatch_table.h"
#include "platform/automation.h"
#include "platform/module.h"

namespace {

using tvbench::kChunk;

constexpr uint32_t kPlainKind = 1;
constexpr uint32_t kGptExtFat = tvbuf::kAlgGptExtFat;
// Room for the container's header, part headers and head-and-tail area.
constexpr uint64_t kContainerRoom = 4 << 20;

uint64_t OpenBytes() { return tvbench::MiBFromEnv("TARVEL_OPEN_MB", 1024); }

using tvbench::App;

void Settle(const std::string& folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        syncfs(fd);
        close(fd);
    }
}

// The options of both opens.
void SetOptions(ConfigOptions& o, uint64_t deviceBytes) {
    o.ClearFileLoad = o.ChecksumFileLoad = o.CRCSumFileLoad = TRUE;
    o.OverSizeFileLoad = TRUE;
    o.DefaultData = 0xFF;
    o.FileOffset = o.BufferOffset = 0;
    o.BufferStart = 0;
    o.BufferEnd = deviceBytes - 1;
}

// A raw partitioned GPTEXTFAT image: the header listing one EXT4 partition,
// the head-and-tail area with the GPT header, then the sparse image.
bool WriteGptExtFatImage(const std::string& sparse, const std::string& path) {
    const uint64_t sparseBytes = std::filesystem::file_size(sparse);
    if (sparseBytes > UINT32_MAX) return false;
    std::string head(512, '\0');
    std::memcpy(head.data(), "GPTEXTFAT", 9);
    tvbuf::PartitionEntry entry{};
    std::memcpy(entry.Type, "CEXT4", 5);
    entry.Size = static_cast<uint32_t>(sparseBytes);
    std::memcpy(head.data() + 16, &entry, sizeof entry);
    std::string area(tvbuf::kGptExtFatHeadTail, '\0');
    area[510] = 0x55;
    area[511] = static_cast<char>(0xAA);
    std::memcpy(area.data() + tvbuf::kEfiPartInHeadTail, "EFI PART", 8);
    FILE* out = std::fopen(path.c_str(), "wb");
    FILE* in = std::fopen(sparse.c_str(), "rb");
    bool ok = out && in && std::fwrite(head.data(), 1, head.size(), out) == head.size() &&
              std::fwrite(area.data(), 1, area.size(), out) == area.size();
    std::unique_ptr<char[]> block(new char[kChunk]);
    for (size_t n; ok && (n = std::fread(block.get(), 1, kChunk, in)) > 0;) ok = std::fwrite(block.get(), 1, n, out) == n;
    if (in) std::fclose(in);
    if (out && std::fclose(out) != 0) ok = false;
    return ok;
}

struct OpenSetup {
    tvbench::ScratchFolder folder{"tarvel-tvw-open-bench"};
    uint64_t size = OpenBytes();
    uint64_t fsBytes = 0;
    std::string binary, image;
    std::string kFolder = folder.path + "/k", wFolder = folder.path + "/w";
    std::string error;
    // Tarvel-K: the buffer and its library.
    std::unique_ptr<CMemoryMapFile> buffer;
    CTVKLibrary library{TarvelKValues()};
    ConfigOptions kOptions;
    // Tarvel-W: the control with its own buffer and library.
    CTarvelWActiveXCtrl* ctrl = nullptr;

    OpenSetup() {
        App();
        std::filesystem::create_directories(kFolder);
        std::filesystem::create_directories(wFolder);
        std::unique_ptr<uint8_t[]> block(new uint8_t[kChunk]);
        binary = folder.path + "/image.bin";
        FILE* out = std::fopen(binary.c_str(), "wb");
        if (!out) std::abort();
        std::mt19937_64 gen(7);
        for (uint64_t at = 0; at < size; at += kChunk) {
            for (uint64_t i = 0; i < kChunk; i += 8) *reinterpret_cast<uint64_t*>(block.get() + i) = gen();
            if (std::fwrite(block.get(), 1, kChunk, out) != kChunk) std::abort();
        }
        if (std::fclose(out) != 0) std::abort();

        const std::string simg = folder.path + "/fs.simg";
        const uint64_t fsMiB = std::min<uint64_t>(size >> 20, 4095);
        fsBytes = fsMiB << 20;
        image = folder.path + "/gptextfat.img";
        if (!tvbench::MakeSparseExt4(folder.path, fsMiB, 3, block.get(), simg))
            error = "mkfs.ext4 -d or img2simg failed (e2fsprogs, android-sdk-libsparse-utils)";
        else if (!WriteGptExtFatImage(simg, image))
            error = "could not write the partitioned image";
        std::filesystem::remove(simg);

        // Each buffer in a folder of its own (both are "Temp_tv.dat").
        buffer = tvbench::OpenBuffer(kFolder, size);
        buffer->SetLibrary(&library);
        platform::SetModuleFolderOverride(wFolder);
        ctrl = new CTarvelWActiveXCtrl(TarvelWValues());
        HWND window = nullptr;
        if (ctrl->CreateControlWindow(nullptr, nullptr, &window) != S_OK) std::abort();
        ctrl->Buffer().SetFlushMMF(FALSE);
        ctrl->Buffer().OpenBufferFile(-1);
        ctrl->RunFlag = 1;
    }
    ~OpenSetup() {
        ctrl->Release();
        buffer.reset();
        platform::SetModuleFolderOverride("");
    }
    OpenSetup(const OpenSetup&) = delete;
    OpenSetup& operator=(const OpenSetup&) = delete;

    // One device of `kind` and `bytes` in both libraries, selected; both
    // buffers made at its size.
    void Select(uint32_t kind, uint64_t bytes) {
        TVKDeviceRecord k{};
        std::strncpy(k.Name, "BENCH", sizeof k.Name - 1);
        k.Algorithm = static_cast<uint16_t>(kind);
        k.FileFamily = 1;
        k.Width = 8;
        k.Size = static_cast<int64_t>(bytes);
        k.ChecksumStart = 0;
        k.ChecksumEnd = static_cast<int64_t>(bytes - 1);
        k.BufferEnd = static_cast<int64_t>(bytes - 1);
        k.PinInfo = -1;
        TVKLibraryTables t;
        t.Devices = {k};
        library.SetTables(std::move(t));
        SetOptions(kOptions, bytes);

        TvwDeviceRecord w{};
        std::memcpy(w.Tag, "VER2", 4);
        std::memcpy(w.Manufacturer, "BENCH", 5);
        std::memcpy(w.Name, "BENCH", 5);
        w.Size = static_cast<uint32_t>(bytes);
        w.Width = 8;
        w.FileFamily = 1;
        w.DeviceNumber = 1;
        w.PackIndex = kind;
        std::string file(reinterpret_cast<const char*>(&w), sizeof w);
        file += std::string(tvwlib::kTrailerSize, '\0');
        FILE* out = std::fopen(ctrl->Library().CacheFilePath(-1).c_str(), "wb");
        if (!out || std::fwrite(file.data(), 1, file.size(), out) != file.size() || std::fclose(out) != 0) std::abort();
        ctrl->Config().Options().UnitSelection = 0;
        if (!ctrl->ReloadLibrary() || ctrl->Buffer().BufferSize() != bytes) std::abort();
        SetOptions(ctrl->Config().Options(), bytes);
    }

    void PrepareK(uint64_t bytes) {
        buffer->CloseMapping();
        if (!buffer->CreateMapping(bytes)) std::abort();
        Settle(folder.path);
    }
    void PrepareW(uint64_t bytes) {
        ctrl->Buffer().CloseMapping();
        if (!ctrl->Buffer().CreateMapping(bytes)) std::abort();
        Settle(folder.path);
    }

    bool OpenK(const std::string& path) {
        tvbuf::FileOpenRequest request;
        request.device = 0;
        request.reporting = tvbuf::LoadReporting::Silent;
        request.path = path;
        request.kind = tvbuf::OpenKind::Binary;
        tvbuf::RunFlag run{1};
        return tvbuf::RunFileOpen(*buffer, kOptions, request, &run).ok != 0;
    }
    bool OpenW(const std::string& path) {
        Variant args[] = {Variant::Bstr(path), Variant::I2(1)};
        Variant result;
        return ctrl->Invoke(dispid_w::FileOpenSilentMode, args, 2, &result) == S_OK && result.boolVal();
    }
};

OpenSetup& Shared() {
    static OpenSetup setup;
    return setup;
}

struct Kind {
    uint32_t device;
    uint64_t (*deviceBytes)(const OpenSetup&);
    std::string OpenSetup::*path;
    uint64_t (*countedBytes)(const OpenSetup&);
};
const Kind kBinary{kPlainKind, [](const OpenSetup& s) { return s.size; }, &OpenSetup::binary,
                   [](const OpenSetup& s) { return s.size; }};
const Kind kSparse{kGptExtFat, [](const OpenSetup& s) { return s.fsBytes + kContainerRoom; }, &OpenSetup::image,
                   [](const OpenSetup& s) { return s.fsBytes; }};

// The Tarvel-W open of `kind` by turns with the Tarvel-K open of the same file.
void CompareOpens(benchmark::State& state, OpenSetup& s, const Kind& kind) {
    const uint64_t bytes = kind.deviceBytes(s);
    s.Select(kind.device, bytes);
    bool wOk = true, kOk = true;
    tvbench::CompareByTurns(state, kind.countedBytes(s),
                            {[&] { s.PrepareW(bytes); }, [&] { wOk &= s.OpenW(s.*kind.path); }},
                            {[&] { s.PrepareK(bytes); }, [&] { kOk &= s.OpenK(s.*kind.path); }});
    if (!wOk) state.SkipWithError("the Tarvel-W open failed");
    if (!kOk) state.SkipWithError("the Tarvel-K open failed");
}

void BM_TvwOpenBinary(benchmark::State& state) { CompareOpens(state, Shared(), kBinary); }

void BM_TvwOpenSparse(benchmark::State& state) {
    OpenSetup& s = Shared();
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    CompareOpens(state, s, kSparse);
    state.counters["file_MiB"] = static_cast<double>(std::filesystem::file_size(s.image)) / (1 << 20);
}

}  // namespace

BENCHMARK(BM_TvwOpenBinary)->Apply(tvbench::Configure);
BENCHMARK(BM_TvwOpenSparse)->Apply(tvbench::Configure);
