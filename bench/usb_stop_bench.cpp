// Stop and Break of the USB link against simulated units in the same
// process, with real waits, per USB row (W, Z, P):
// - stop_to_return: a poll of two units runs on a worker thread; Stop (the
//   run flag cleared, then the break, as the host's Stop does) comes 20 ms
//   into the poll's 1000 ms round ("busy": both units answer at once) or 20
//   ms into its wait for a reply ("silent1", "silent2": one or both units
//   answer nothing); timed from the Stop to the poll's return. "late800_3units":
//   three busy units, the first answering 800 ms late, Stop 20 ms into its
//   reply wait (the third unit is opened by hand: a search opens two).
// - break_to_return: the break member (USBBreak) with no exchange in flight,
//   to two busy or two silent units; timed from the call to its return.
// Each pass sets up its units anew (untimed). Baseline, timed by turns: a
// sleep of one run-flag slice (100 ms), how often a wait reads the flag;
// counters "ms", "base_ms" and "ratio" (the operation's time over the
// baseline's) as tvbench::CompareByTurns gives them.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "control/usb/usb_link.h"
#include "control/usb/usb_operations.h"
#include "models/tarvel_p/tarvel_p_values.h"
#include "models/tarvel_w/tarvel_w_values.h"
#include "models/tarvel_z/tarvel_z_values.h"
#include "tests/usb_sim/usb_sim.h"

namespace {

struct Row {
    const ModelValues& (*values)();
    usbsim::Model model;
};
const Row kRows[] = {{&TarvelWValues, usbsim::Model::W},
                     {&TarvelZValues, usbsim::Model::Z},
                     {&TarvelPValues, usbsim::Model::P}};

// `count` units of a row (two found by the unit search, any more opened by
// hand), each running a program until stopped; the first `silent` of them
// answer `lateMs` late from then on (600 s: nothing).
struct Units {
    usbsim::Bus bus;
    tvbench::ScratchFolder folder{"tarvel-usb-stop"};
    std::vector<std::shared_ptr<usbsim::Unit>> sims;
    std::unique_ptr<tvusb::CUSBLibrary> link;
    std::atomic<int32_t> run{1};

    Units(const Row& row, size_t silent, size_t count = 2, uint32_t lateMs = 600000) {
        platform::usb::SetBackend(bus.Backend());
        for (uint8_t port = 1; port <= count; ++port) {
            usbsim::UnitConfig config;
            config.model = row.model;
            config.ports = {port};
            config.eepromReadyMs = 0;
            sims.push_back(bus.Add(config));
        }
        std::FILE* chip = std::fopen((folder.path + "/qlxmaster.bix").c_str(), "wb");
        if (!chip || std::fputs("chip", chip) < 0 || std::fclose(chip) != 0) std::abort();
        tvusb::UsbTimings searchOnly;
        searchOnly.sleep = [](uint32_t) {};  // the search's pauses are not what is timed
        link = std::make_unique<tvusb::CUSBLibrary>(row.values(), nullptr, folder.path, searchOnly);
        if (link->FindUsbUnits(-1, 0) != 2) std::abort();
        for (size_t i = 2; i < count; ++i) {
            platform::usb::Status status{};
            auto unit = std::make_unique<tvusb::CUSBDevice>();
            unit->location = sims[i]->Info().location;
            unit->slot = static_cast<int>(i);
            unit->device = bus.Backend()->Open(unit->location, &status);
            if (!unit->device || !link->LoadUsbChipFirmware(*unit->device, folder.path + "/qlxmaster.bix"))
                std::abort();
            unit->packetSize = unit->device->MaxPacketSize(tvusb::kEpEepromIn);
            link->units.push_back(std::move(unit));
        }
        link->Timings().sleep = nullptr;
        for (size_t i = 0; i < sims.size(); ++i) {
            usbsim::CommandScript s = usbsim::DefaultScript(row.model, tvusb::UC_PROGRAM);
            s.replyState = usbsim::kStateAccepted;
            s.busyPolls = 1000000;
            sims[i]->SetScript(tvusb::UC_PROGRAM, s);
            if (!link->SendCommandFrame(*link->units[i], tvusb::UC_PROGRAM, 0, 1)) std::abort();
            if (i < silent) {
                usbsim::FaultOptions o;
                o.lateReplyMs = lateMs;
                sims[i]->SetFaultOptions(o);
                sims[i]->SetFault(usbsim::Fault::LateReply);
            }
        }
    }
    ~Units() {
        link.reset();
        platform::usb::SetBackend(nullptr);
    }
    Units(const Units&) = delete;
    Units& operator=(const Units&) = delete;
};

const tvbench::Side kSliceSleep{{}, [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }};

void BM_StopToReturn(benchmark::State& state, Row row, size_t silent, size_t count = 2, uint32_t lateMs = 600000) {
    std::unique_ptr<Units> units;
    std::thread worker;
    std::atomic<bool> done{false};
    tvbench::Side op{[&] {
                         units.reset();
                         units = std::make_unique<Units>(row, silent, count, lateMs);
                         done = false;
                         Units& u = *units;
                         worker = std::thread([&u, &done] {
                             u.link->PollUnitStatus(&u.run, u.link->Link().operationPollMs, CC_PROGRAM);
                             done = true;
                         });
                         if (silent > 0)
                             while (u.sims[0]->PollsAnswered() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                         std::this_thread::sleep_for(std::chrono::milliseconds(20));
                     },
                     [&] {
                         units->run = 0;
                         units->link->Break();
                         while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                         worker.join();
                     }};
    tvbench::CompareByTurns(state, 0, op, kSliceSleep, "ratio", tvbench::kTimeRatio);
    units.reset();
}

void BM_BreakToReturn(benchmark::State& state, Row row, size_t silent) {
    std::unique_ptr<Units> units;
    tvbench::Side op{[&] {
                         units.reset();
                         units = std::make_unique<Units>(row, silent);
                     },
                     [&] { tvusb::USBBreak(*units->link); }};
    tvbench::CompareByTurns(state, 0, op, kSliceSleep, "ratio", tvbench::kTimeRatio);
    units.reset();
}

}  // namespace

BENCHMARK_CAPTURE(BM_StopToReturn, W_busy, kRows[0], 0)->Apply(tvbench::Configure);
BENCHMARK_CAPTURE(BM_StopToReturn, W_silent1, kRows[0], 1)->Apply(tvbench::Configure);
BENCHMARK_CAPTURE(BM_StopToReturn, W_silent2, kRows[0], 2)->Apply(tvbench::Configure);
BENCHMARK_CAPTURE(BM_StopToReturn, Z_busy, kRows[1], 0)->Apply(tvbench::Configure);
BENCHMARK_CAPTURE(BM_StopToReturn, Z_silent1, kRows[1], 1)->Apply(tvbench::Configure);
BENCHMARK_CAPTURE(BM_StopToReturn, Z_silent2, kRows[1], 2)->Apply(tvbench::Configure);
BENCHMARK_CAPTURE(BM_StopToReturn, Z_late800_3units, kRows[1], 1, 3, 800)->Apply(tvbench::Configure);
BENCHMARK_CAPTURE(BM_StopToReturn, P_busy, kRows[2], 0)->Apply(tvbench::Configure);
BENCHMARK_CAPTURE(BM_StopToReturn, P_silent1, kRows[2], 1)->Apply(tvbench::Configure);
BENCHMARK_CAPTURE(BM_StopToReturn, P_silent2, kRows[2], 2)->Apply(tvbench::Configure);
BENCHMARK_CAPTURE(BM_BreakToReturn, W_busy, kRows[0], 0)->Apply(tvbench::Configure);
BENCHMARK_CAPTURE(BM_BreakToReturn, W_silent2, kRows[0], 2)->Apply(tvbench::Configure);
BENCHMARK_CAPTURE(BM_BreakToReturn, Z_busy, kRows[1], 0)->Apply(tvbench::Configure);
BENCHMARK_CAPTURE(BM_BreakToReturn, Z_silent2, kRows[1], 2)->Apply(tvbench::Configure);
BENCHMARK_CAPTURE(BM_BreakToReturn, P_busy, kRows[2], 0)->Apply(tvbench::Configure);
BENCHMARK_CAPTURE(BM_BreakToReturn, P_silent2, kRows[2], 2)->Apply(tvbench::Configure);
