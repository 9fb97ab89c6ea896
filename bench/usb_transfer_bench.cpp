// The 32 KB block transfers of the USB link through a simulated unit in the
// same process, against a ReadData pass over the same buffer in the same run:
// - send: each block read from the buffer (ReadData), P bytes of fill behind
//   it, SendBlock to the unit;
// - receive: ReceiveBlock from the unit (its upload source copies from the
//   in-memory copy of the buffer), WriteData into the buffer.
// The same passes against a sink unit (it takes and gives the blocks without
// touching them, and answers the frames as a unit does) show the control's
// side alone, and a WriteData pass the buffer's share of the receive pass.
// TARVEL_BENCH_MB sets the buffer size in MiB (default 1024).
// Each is timed by turns with the ReadData pass (the same 32 KB blocks;
// counters: see tvbench::CompareByTurns, "ratio" its rate over the ReadData
// pass's, from the medians); "cpu_s_per_GiB": the process CPU time of a
// pass (the ReadData passes left out) per GiB.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "bench/bench_support.h"
#include "models/tarvel_w/tarvel_w_values.h"
#include "control/usb/usb_link.h"
#include "tests/usb_sim/usb_sim.h"

namespace {

using tvbench::BufferSetup;

double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A unit that takes the blocks it is sent and gives the blocks it owes
// without touching them, and otherwise answers as a unit does: each frame
// (4P bytes, in packets) gets one reply of 4P bytes that passes (state 1, the
// model's tag); after an upload frame's reply come its blocks, and a download
// frame's blocks (32768 + P bytes each) are taken as data, not as frames. A
// read of the reply pipe with nothing owed finds nothing (a time-out).
class SinkDevice : public platform::usb::Device {
public:
    static constexpr size_t kPacket = 512;
    static constexpr size_t kFrameBytes = 4 * kPacket;
    static constexpr size_t kBlock = 32768;

    platform::usb::TransferResult Control(uint8_t, uint8_t, uint16_t, uint16_t, std::span<uint8_t> data,
                                          unsigned) override {
        return {platform::usb::Status::Ok, data.size()};
    }
    platform::usb::TransferResult Bulk(uint8_t endpoint, std::span<uint8_t> data, unsigned) override {
        if (endpoint == 0x02) {
            if (blocksIn_ > 0) {
                blocksIn_ -= std::min<uint64_t>(blocksIn_, data.size());
                benchmark::DoNotOptimize(data.data());
                return {platform::usb::Status::Ok, data.size()};
            }
            frame_.insert(frame_.end(), data.begin(), data.end());
            if (frame_.size() >= kFrameBytes) TakeFrame();
            return {platform::usb::Status::Ok, data.size()};
        }
        if (endpoint != 0x86) return {platform::usb::Status::Stall, 0};
        if (replyOut_ > 0) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(replyOut_, data.size()));
            std::memset(data.data(), 0, n);
            if (replyOut_ == kFrameBytes && n >= 25) {
                data[6] = 1;
                std::memcpy(data.data() + 22, "TVW", 3);
            }
            replyOut_ -= n;
            return {platform::usb::Status::Ok, n};
        }
        if (blocksOut_ > 0) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(blocksOut_, data.size()));
            blocksOut_ -= n;
            benchmark::DoNotOptimize(data.data());
            return {platform::usb::Status::Ok, n};
        }
        return {platform::usb::Status::Timeout, 0};
    }
    uint16_t MaxPacketSize(uint8_t) override { return kPacket; }
    platform::usb::Status ClearHalt(uint8_t) override { return platform::usb::Status::Ok; }
    const platform::usb::UnitInfo& Info() const override { return info_; }

private:
    uint32_t Word(size_t index) const {
        uint32_t w;
        std::memcpy(&w, frame_.data() + 4 * index, 4);
        return w;
    }
    // The command at word P/2, the block count at P/2 + 3.
    void TakeFrame() {
        const uint32_t code = Word(kPacket / 2), count = Word(kPacket / 2 + 3);
        frame_.erase(frame_.begin(), frame_.begin() + kFrameBytes);
        replyOut_ = kFrameBytes;
        if (code == 0x8001) blocksOut_ = uint64_t{count} * kBlock;
        if (code == 0x9001) blocksIn_ = uint64_t{count} * (kBlock + kPacket);
    }

    platform::usb::UnitInfo info_;
    std::vector<uint8_t> frame_;
    uint64_t replyOut_ = 0;   // reply bytes owed
    uint64_t blocksOut_ = 0;  // upload bytes owed
    uint64_t blocksIn_ = 0;   // download bytes still to take
};

// One simulated unit, its chip loaded, open in a unit list without a host.
struct UsbSetup {
    usbsim::Bus bus;
    std::shared_ptr<usbsim::Unit> unit;
    tvusb::CUSBLibrary link{TarvelWValues(), nullptr, ""};
    std::atomic<int32_t> runFlag{1};

    explicit UsbSetup(BufferSetup& s, bool sink = false) {
        if (sink) {
            auto record = std::make_unique<tvusb::CUSBDevice>();
            record->packetSize = SinkDevice::kPacket;
            record->device = std::make_unique<SinkDevice>();
            link.PacketSize = SinkDevice::kPacket;
            link.units.push_back(std::move(record));
            return;
        }
        platform::usb::SetBackend(bus.Backend());
        unit = bus.Add({});
        unit->SetUploadSource([&s](uint32_t, uint64_t address, std::span<uint8_t> out) {
            std::memcpy(out.data(), s.memory.get() + (address % s.size), out.size());
        });
        platform::usb::Status status{};
        auto device = bus.Backend()->Open(unit->Info().location, &status);
        if (!device) std::abort();
        std::vector<uint8_t> byte{1}, image(4096, 0);
        device->Control(0x40, 0xA0, 0xE600, 0, byte, 1000);
        device->Control(0x40, 0xA0, 0x0000, 0, image, 1000);
        byte[0] = 0;
        device->Control(0x40, 0xA0, 0xE600, 0, byte, 1000);
        auto record = std::make_unique<tvusb::CUSBDevice>();
        record->packetSize = device->MaxPacketSize(tvusb::kEpEepromIn);
        record->device = std::move(device);
        link.PacketSize = record->packetSize;
        link.units.push_back(std::move(record));
    }
    ~UsbSetup() {
        link.units.clear();
        platform::usb::SetBackend(nullptr);
    }
    UsbSetup(const UsbSetup&) = delete;
    UsbSetup& operator=(const UsbSetup&) = delete;
    tvusb::CUSBDevice& Unit() { return *link.units[0]; }
    uint32_t Blocks(const BufferSetup& s) const { return static_cast<uint32_t>(s.size / tvusb::kBlockBytes); }

    void Send(BufferSetup& s) {
        if (!link.SendCommandFrame(Unit(), tvusb::UC_DOWNLOAD, 0x34000000, Blocks(s))) std::abort();
        std::vector<uint8_t> block(tvusb::kBlockBytes + Unit().packetSize, 0xFF);
        for (uint64_t at = 0; at < s.size; at += tvusb::kBlockBytes) {
            if (!s.buffer->ReadData(at, block.data(), tvusb::kBlockBytes)) std::abort();
            if (!link.SendBlock(Unit(), block, &runFlag)) std::abort();
        }
    }
    void Receive(BufferSetup& s) {
        if (!link.SendCommandFrame(Unit(), tvusb::UC_UPLOAD, 0, Blocks(s))) std::abort();
        std::vector<uint8_t> block(tvusb::kBlockBytes);
        for (uint64_t at = 0; at < s.size; at += tvusb::kBlockBytes) {
            if (!link.ReceiveBlock(Unit(), block, tvusb::kBlockBytes, &runFlag)) std::abort();
            if (!s.buffer->WriteData(at, block.data(), tvusb::kBlockBytes)) std::abort();
        }
    }
};

// ReadData in the blocks the transfers use.
void ReadDataPass(BufferSetup& s) {
    for (uint64_t at = 0; at < s.size; at += tvusb::kBlockBytes) {
        if (!s.buffer->ReadData(at, s.chunk.get(), tvusb::kBlockBytes)) std::abort();
        benchmark::ClobberMemory();
    }
}

// WriteData in the same blocks: what the receive pass costs on the buffer's
// side alone.
void BM_UsbWriteDataPass(benchmark::State& state) {
    BufferSetup& s = tvbench::SharedBuffer();
    tvbench::CompareByTurns(state, s.size,
                            {{},
                             [&] {
                                 for (uint64_t at = 0; at < s.size; at += tvusb::kBlockBytes)
                                     if (!s.buffer->WriteData(at, s.chunk.get(), tvusb::kBlockBytes)) std::abort();
                             }},
                            {{}, [&] { ReadDataPass(s); }});
}

template <typename Pass>
void RunUsbPasses(benchmark::State& state, bool sink, Pass pass) {
    BufferSetup& s = tvbench::SharedBuffer();
    UsbSetup usb(s, sink);
    double cpu = 0;
    tvbench::CompareByTurns(state, s.size,
                            {{},
                             [&] {
                                 const double start = ProcessCpuSeconds();
                                 pass(usb, s);
                                 cpu += ProcessCpuSeconds() - start;
                             }},
                            {{}, [&] { ReadDataPass(s); }});
    const double gib = static_cast<double>(state.iterations()) * static_cast<double>(s.size) / double(1 << 30);
    state.counters["cpu_s_per_GiB"] = gib > 0 ? cpu / gib : 0;
}

void BM_UsbSendBlocks(benchmark::State& state, bool sink) {
    RunUsbPasses(state, sink, [](UsbSetup& usb, BufferSetup& s) { usb.Send(s); });
}

void BM_UsbReceiveBlocks(benchmark::State& state, bool sink) {
    RunUsbPasses(state, sink, [](UsbSetup& usb, BufferSetup& s) { usb.Receive(s); });
}

}  // namespace

BENCHMARK(BM_UsbWriteDataPass)->Apply(tvbench::Configure);
BENCHMARK_CAPTURE(BM_UsbSendBlocks, sim, false)->Apply(tvbench::Configure);
BENCHMARK_CAPTURE(BM_UsbReceiveBlocks, sim, false)->Apply(tvbench::Configure);
BENCHMARK_CAPTURE(BM_UsbSendBlocks, sink, true)->Apply(tvbench::Configure);
BENCHMARK_CAPTURE(BM_UsbReceiveBlocks, sink, true)->Apply(tvbench::Configure);
