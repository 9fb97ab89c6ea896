// The Tarvel-W control's data download (DownloadBufferData) and data upload
// (UploadData) through one simulated unit in the same process, against a
// ReadData pass over the same buffer in the same run (32 KB blocks).
// TARVEL_BENCH_MB sets the buffer size in MiB (default 1024). The upload's
// sums after the data are switched off (no header in the data), so it times
// the transfer alone. Each is timed by turns with the ReadData pass (counters:
// see tvbench::CompareByTurns; "ratio" is its rate over the ReadData pass's,
// from the medians).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bench/bench_qt.h"
#include "bench/bench_support.h"
#include "control/dialogs/config_dlg.h"
#include "models/tarvel_w/tarvel_w_values.h"
#include "models/tarvel_w/tvw_control.h"
#include "platform/module.h"
#include "platform/usb.h"
#include "tests/usb_sim/usb_sim.h"

namespace {

constexpr size_t kBlock = 32768;

using tvbench::App;

void WriteFile(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
    std::fclose(f);
}

// One control with one device of the buffer's size selected and one unit
// found; the unit's uploads copy from an in-memory image.
struct ControlSetup {
    tvbench::ScratchFolder folder{"tarvel-tvw-transfer-bench"};
    uint64_t size = tvbench::BufferBytes();
    usbsim::Bus bus;
    std::shared_ptr<usbsim::Unit> unit;
    CTarvelWActiveXCtrl* ctrl = nullptr;
    std::unique_ptr<uint8_t[]> memory;

    ControlSetup() {
        App();
        platform::SetModuleFolderOverride(folder.path);
        platform::usb::SetBackend(bus.Backend());
        memory.reset(new uint8_t[size]);
        for (uint64_t i = 0; i < size; ++i) memory[i] = static_cast<uint8_t>(i * 31 + 7 + (i >> 15));
        usbsim::UnitConfig config;
        config.storeLimit = 0;  // digests only: the store does not grow with the data
        unit = bus.Add(config);
        unit->SetUploadSource([this](uint32_t, uint64_t address, std::span<uint8_t> out) {
            std::memcpy(out.data(), memory.get() + (address - 0x34000000) % size, out.size());
        });
        ctrl = new CTarvelWActiveXCtrl(TarvelWValues());
        HWND window = nullptr;
        if (ctrl->CreateControlWindow(nullptr, nullptr, &window) != S_OK) std::abort();
        ctrl->Units().Timings().sleep = [](uint32_t) {};
        ctrl->Buffer().SetFlushMMF(FALSE);
        ctrl->Buffer().OpenBufferFile(-1);
        WriteFile(folder.path + "/qlxmaster_tvw.bix", std::string(8192, '\x05'));
        TvwDeviceRecord r{};
        std::memcpy(r.Tag, "VER2", 4);
        std::memcpy(r.Name, "BENCH", 5);
        r.Size = static_cast<uint32_t>(size);
        r.Width = 8;
        r.FileFamily = 1;
        r.DeviceNumber = 1;
        r.PackIndex = 1;
        std::string library(reinterpret_cast<const char*>(&r), sizeof r);
        library += std::string(tvwlib::kTrailerSize, '\0');
        ConfigOptions& options = ctrl->Config().Options();
        options.UnitSelection = 0;
        options.ChecksumFileLoad = FALSE;
        options.CRCSumFileLoad = FALSE;
        WriteFile(ctrl->Library().CacheFilePath(-1), library);
        if (!ctrl->ReloadLibrary() || ctrl->Buffer().BufferSize() != size) std::abort();
        if (ctrl->FindTVW() != 1) std::abort();
        ctrl->RunFlag = 1;
        for (uint64_t at = 0; at < size; at += tvbench::kChunk)
            ctrl->Buffer().WriteData(at, memory.get() + at, std::min<uint64_t>(tvbench::kChunk, size - at));
    }
    ~ControlSetup() {
        ctrl->Release();
        platform::usb::SetBackend(nullptr);
        platform::SetModuleFolderOverride("");
    }
    ControlSetup(const ControlSetup&) = delete;
    ControlSetup& operator=(const ControlSetup&) = delete;
};

ControlSetup& Shared() {
    static ControlSetup setup;
    return setup;
}

void ReadDataPass(ControlSetup& s) {
    static std::unique_ptr<uint8_t[]> block(new uint8_t[kBlock]);
    for (uint64_t at = 0; at < s.size; at += kBlock) {
        if (!s.ctrl->Buffer().ReadData(at, block.get(), std::min<uint64_t>(kBlock, s.size - at))) std::abort();
        benchmark::ClobberMemory();
    }
}

void BM_TvwDownloadBufferData(benchmark::State& state) {
    ControlSetup& s = Shared();
    tvbench::CompareByTurns(state, s.size,
                            {{},
                             [&] {
                                 if (!s.ctrl->DownloadBufferData()) std::abort();
                             }},
                            {{}, [&] { ReadDataPass(s); }});
}

void BM_TvwUploadData(benchmark::State& state) {
    ControlSetup& s = Shared();
    tvbench::CompareByTurns(state, s.size,
                            {{},
                             [&] {
                                 if (!s.ctrl->UploadData()) std::abort();
                             }},
                            {{}, [&] { ReadDataPass(s); }});
}

}  // namespace

BENCHMARK(BM_TvwDownloadBufferData)->Apply(tvbench::Configure);
BENCHMARK(BM_TvwUploadData)->Apply(tvbench::Configure);
