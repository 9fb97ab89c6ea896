// Units of the simulated bus opened by hand (chip loaded, record filled) for
// the frame, poll and block tests, a host window that records what the link
// reports, and waits that only count; and the same on every USB row with
// real waits.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "models/tarvel_p/tarvel_p_values.h"
#include "models/tarvel_w/tarvel_w_values.h"
#include "models/tarvel_z/tarvel_z_values.h"
#include "control/usb/usb_link.h"
#include "tests/support/recording_host.h"
#include "tests/usb/forwarding_device.h"
#include "tests/support/test_env.h"
#include "tests/usb_sim/usb_sim.h"

namespace tvusbtest {

// Names the cases of a parameterised suite after their `name`, with every
// character gtest refuses in a name turned into '_'.
struct CaseName {
    template <class Info>
    std::string operator()(const Info& info) const {
        std::string n = info.param.name;
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    }
};

// A device that clears a run flag once `after` bytes went out on `endpoint`,
// and otherwise passes every call on.
class StopAfterBytes : public ForwardingDevice {
public:
    StopAfterBytes(std::unique_ptr<platform::usb::Device> inner, uint8_t endpoint, size_t after,
                   std::atomic<int32_t>* flag)
        : ForwardingDevice(std::move(inner)), endpoint_(endpoint), after_(after), flag_(flag) {}

    platform::usb::TransferResult Bulk(uint8_t endpoint, std::span<uint8_t> data, unsigned timeoutMs) override {
        auto r = inner_->Bulk(endpoint, data, timeoutMs);
        if (endpoint == endpoint_) {
            moved_ += r.transferred;
            if (moved_ >= after_) flag_->store(0);
        }
        return r;
    }

private:
    uint8_t endpoint_;
    size_t after_;
    size_t moved_ = 0;
    std::atomic<int32_t>* flag_;
};

class LinkTest : public tvtest::IsolatedTest {
protected:
    LinkTest() {
        platform::usb::SetBackend(bus.Backend());
        MakeLink(TarvelWValues());
    }

    // A unit list on another row: the Tarvel-W row with these USB values.
    void UseLinkValues(const UsbLinkValues& usb) {
        usb_ = usb;
        model_ = TarvelWValues();
        model_.usb = &usb_;
        MakeLink(model_);
    }
    void MakeLink(const ModelValues& model) {
        tvusb::UsbTimings t;
        t.sleep = [this](uint32_t ms) {
            waits.push_back(ms);
            if (onWait) onWait(waits.size());
        };
        link = std::make_unique<tvusb::CUSBLibrary>(model, host.hwnd(), env.moduleDir(), t);
    }
    ~LinkTest() override {
        link.reset();
        platform::usb::SetBackend(nullptr);
    }

    // Plugs in a unit, loads its chip and opens it as the next unit of the list.
    std::shared_ptr<usbsim::Unit> AddUnit(usbsim::UnitConfig config = {}) {
        config.ports = {nextPort_++};
        auto unit = bus.Add(config);
        platform::usb::Status status{};
        auto device = bus.Backend()->Open(unit->Info().location, &status);
        EXPECT_TRUE(device) << platform::usb::StatusText(status);
        if (!device) return unit;
        LoadChip(*device);
        EXPECT_TRUE(unit->Running());
        Adopt(std::move(device), unit);
        return unit;
    }

    // Takes an open device into the unit list.
    void Adopt(std::unique_ptr<platform::usb::Device> device, const std::shared_ptr<usbsim::Unit>& unit) {
        auto record = std::make_unique<tvusb::CUSBDevice>();
        record->packetSize = device->MaxPacketSize(tvusb::kEpEepromIn);
        record->location = unit->Info().location;
        record->slot = static_cast<int>(link->units.size());
        record->device = std::move(device);
        link->PacketSize = std::max(link->PacketSize, record->packetSize);
        link->units.push_back(std::move(record));
        link->found = true;
    }

    // The chip's RAM through vendor request 0xA0, CPU held in reset meanwhile.
    static void LoadChip(platform::usb::Device& device) {
        std::vector<uint8_t> one{1};
        device.Control(0x40, 0xA0, 0xE600, 0, one, 1000);
        std::vector<uint8_t> image(4096, 0x5A);
        device.Control(0x40, 0xA0, 0x0000, 0, image, 1000);
        device.Control(0x40, 0xA0, 0x1000, 0, image, 1000);
        one[0] = 0;
        device.Control(0x40, 0xA0, 0xE600, 0, one, 1000);
    }

    // The host's messages as formatted lines.
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        for (const auto& m : host.messages()) lines.push_back(tvtest::RecordingHost::Format(m));
        return lines;
    }
    bool Saw(const std::string& line) const {
        for (const auto& l : Lines())
            if (l == line) return true;
        return false;
    }
    size_t Count(const std::string& line) const {
        size_t n = 0;
        for (const auto& l : Lines()) n += l == line;
        return n;
    }
    // Lines of kind 0 or 1 (error and warning boxes).
    std::vector<std::string> Boxes() const {
        std::vector<std::string> boxes;
        for (const auto& l : Lines())
            if (l.rfind("UM_MESSAGE_REQUEST 0 ", 0) == 0 || l.rfind("UM_MESSAGE_REQUEST 1 ", 0) == 0)
                boxes.push_back(l);
        return boxes;
    }
    // The waits of `rounds` poll rounds of 1000 ms, each waited in slices
    // that read the run flag, then `after`.
    static std::vector<uint32_t> RoundWaits(size_t rounds, std::vector<uint32_t> after = {}) {
        std::vector<uint32_t> w(rounds * kSlicesPerRound, 1000 / kSlicesPerRound);
        w.insert(w.end(), after.begin(), after.end());
        return w;
    }
    static constexpr size_t kSlicesPerRound = 10;

    // Handles this thread's messages until the break frames are out.
    void AwaitBreak() {
        while (link->Breaking())
            if (!PumpMessages()) WaitMessage(5);
    }

    bool LoggedStartingWith(const std::string& prefix) const {
        for (const auto& l : Lines())
            if (l.rfind("UM_MESSAGE_REQUEST 4 " + prefix, 0) == 0) return true;
        return false;
    }

    usbsim::Bus bus;
    tvtest::RecordingHost host;
    std::vector<uint32_t> waits;
    std::function<void(size_t)> onWait;
    std::unique_ptr<tvusb::CUSBLibrary> link;
    std::atomic<int32_t> run{1};
    uint8_t nextPort_ = 1;
    ModelValues model_{};
    UsbLinkValues usb_{};
};

// A USB row and the simulated units that play its units.
struct UsbRow {
    const char* name;
    const ModelValues& (*values)();
    usbsim::Model model;
};
inline const UsbRow kUsbRows[] = {
    {"W", &TarvelWValues, usbsim::Model::W},
    {"Z", &TarvelZValues, usbsim::Model::Z},
    {"P", &TarvelPValues, usbsim::Model::P},
};
inline void PrintTo(const UsbRow& row, std::ostream* os) { *os << row.name; }
struct UsbRowName {
    std::string operator()(const ::testing::TestParamInfo<UsbRow>& info) const { return info.param.name; }
};

// The link of one USB row with real waits; this thread owns its host window.
class RowLinkTest : public LinkTest {
protected:
    void UseRow(const UsbRow& row) {
        row_ = row;
        MakeLink(row.values());
        link->Timings().sleep = nullptr;
    }

    // The operation the row's units report for `code`; `otherwise` where the
    // row knows none.
    uint16_t RowOperation(uint32_t code, uint16_t otherwise) const {
        for (const UsbReplyOperation& op : link->Link().replyOperations)
            if (op.command == code) return op.operation;
        return otherwise;
    }

    // A unit of the row, open, on which a program runs until it is stopped;
    // its replies carry `op` as their operation (none: the row's own for
    // Program, else 0).
    std::shared_ptr<usbsim::Unit> ProgrammingUnit(std::optional<uint16_t> op = std::nullopt) {
        usbsim::UnitConfig c;
        c.model = row_.model;
        c.eepromReadyMs = 0;
        c.clockMs = unitClock;
        auto unit = AddUnit(c);
        usbsim::CommandScript s = usbsim::DefaultScript(row_.model, tvusb::UC_PROGRAM);
        s.replyOperation = op ? *op : RowOperation(tvusb::UC_PROGRAM, 0);
        s.replyState = usbsim::kStateAccepted;
        s.busyPolls = 1000000;
        unit->SetScript(tvusb::UC_PROGRAM, s);
        EXPECT_TRUE(link->SendCommandFrame(*link->units.back(), tvusb::UC_PROGRAM, 0, 1));
        return unit;
    }

    // From now on the unit answers each frame `ms` after it.
    static void AnswerLate(usbsim::Unit& unit, uint32_t ms) {
        usbsim::FaultOptions o;
        o.lateReplyMs = ms;
        unit.SetFaultOptions(o);
        unit.SetFault(usbsim::Fault::LateReply);
    }
    static constexpr uint32_t kSilentMs = 600000;  // as good as never

    // Handles this thread's messages until `done`.
    static void PumpUntil(const std::function<bool()>& done) {
        while (!done())
            if (!PumpMessages()) WaitMessage(5);
    }

    // The units' clock stands still until the test moves it: what comes late
    // comes when the test says, however long the link's waits take.
    void UseUnitClock() {
        unitClock = [this] { return unitNowMs.load(); };
    }
    // The units' clock moves `ms` on once `unit` has taken `frames` frames
    // in all (or the returned thread is stopped): what is due by then comes
    // while the link waits for it.
    std::jthread MoveClockWhenTaken(usbsim::Unit& unit, size_t frames, uint64_t ms) {
        return std::jthread([this, &unit, frames, ms](std::stop_token stop) {
            while (unit.Frames().size() < frames && !stop.stop_requested())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            unitNowMs += ms;
        });
    }

    UsbRow row_ = kUsbRows[0];
    // The clock of the units ProgrammingUnit adds; empty: the steady clock.
    std::function<uint64_t()> unitClock;
    std::atomic<uint64_t> unitNowMs{1000};
};

}  // namespace tvusbtest
