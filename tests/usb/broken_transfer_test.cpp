// A block transfer of the USB link that breaks off once a unit was told of
// its blocks (stopped, a block that does not go out, a frame another unit
// failed) opens the units again, so that every unit takes the next command
// as a frame; on every USB row and for each sender of the link.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "control/usb/usb_firmware.h"
#include "tests/usb/frame_fixture.h"

namespace tvusbtest {
namespace {

constexpr size_t kBlocks = 3;
const char* const kReopened = "The units are opened again: a unit may still wait for the rest of the transfer.";

// A device whose bulk OUT transfers fail once `after` bytes went out.
class SendsFailAfter : public ForwardingDevice {
public:
    SendsFailAfter(std::unique_ptr<platform::usb::Device> inner, size_t after)
        : ForwardingDevice(std::move(inner)), after_(after) {}
    platform::usb::TransferResult Bulk(uint8_t endpoint, std::span<uint8_t> data, unsigned timeoutMs) override {
        if (endpoint != tvusb::kEpFrameOut) return inner_->Bulk(endpoint, data, timeoutMs);
        if (sent_ >= after_) return {platform::usb::Status::Io, 0};
        auto r = inner_->Bulk(endpoint, data, timeoutMs);
        sent_ += r.transferred;
        return r;
    }

private:
    size_t after_;
    size_t sent_ = 0;
};

enum class Sender { Package, BufferLoad, FileLoad };
enum class Break { Stopped, BlockFails, FrameUnanswered };

struct BrokenCase {
    UsbRow row;
    Sender sender;
    Break how;
    std::string name;
};
void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

std::vector<BrokenCase> BrokenCases() {
    std::vector<BrokenCase> cases;
    const std::pair<Sender, const char*> senders[] = {
        {Sender::Package, "package"}, {Sender::BufferLoad, "buffer_load"}, {Sender::FileLoad, "file_load"}};
    const std::pair<Break, const char*> breaks[] = {
        {Break::Stopped, "stopped"}, {Break::BlockFails, "block_fails"}, {Break::FrameUnanswered, "frame_unanswered"}};
    for (const UsbRow& row : kUsbRows)
        for (const auto& [sender, s] : senders)
            for (const auto& [how, h] : breaks)
                cases.push_back({row, sender, how, std::string(row.name) + "_" + s + "_" + h});
    return cases;
}

class BrokenTransferTest : public RowLinkTest, public ::testing::WithParamInterface<BrokenCase> {
protected:
    void SetUp() override {
        UseRow(GetParam().row);
        // Waits only counted; a reply time that a silent unit spends quickly.
        link->Timings().sleep = [this](uint32_t ms) { waits.push_back(ms); };
        link->Timings().commandTimeoutMs = 200;
        link->Timings().blockTimeoutMs = 200;
        tvtest::WriteFile(env.moduleDir() + "/" + link->Link().chipFirmware, std::string(4096, '\x5A'));
        link->SetSearchAgain([this] {
            ++searches;
            link->FindUsbUnits(-1, 1);
        });
    }

    BOOL Send(Sender sender, const std::vector<uint8_t>& data) {
        switch (sender) {
            case Sender::Package: return link->SendPackageToUnits(0x30500000, data.size(), data.data(), &run);
            case Sender::BufferLoad: return link->SendBufferToUnits(0x34040000, "fw.bin", data.data(), data.size(), &run);
            case Sender::FileLoad: {
                const std::string path = env.Path("fw.bin");
                tvtest::WriteFile(path, std::string(data.begin(), data.end()));
                return link->SendFileToUnits(0x34040000, path, &run);
            }
        }
        return FALSE;
    }

    int searches = 0;
};

TEST_P(BrokenTransferTest, EveryUnitTakesTheNextCommandAsAFrame) {
    const BrokenCase& c = GetParam();
    usbsim::UnitConfig config;
    config.model = c.row.model;
    config.eepromReadyMs = 0;
    std::vector<std::shared_ptr<usbsim::Unit>> sims{AddUnit(config), AddUnit(config)};
    tvusb::CUSBDevice& second = *link->units[1];
    const size_t blockBytes = tvusb::kBlockBytes + second.packetSize;
    const size_t frameBytes = 4u * second.packetSize;
    switch (c.how) {
        case Break::Stopped:
            // Cleared inside the second block to the second unit.
            second.device = std::make_unique<StopAfterBytes>(std::move(second.device), tvusb::kEpFrameOut,
                                                             frameBytes + blockBytes + 100, &run);
            break;
        case Break::BlockFails:
            second.device = std::make_unique<SendsFailAfter>(std::move(second.device), frameBytes + blockBytes);
            break;
        case Break::FrameUnanswered: sims[1]->SetFault(usbsim::Fault::NoReply); break;
    }
    std::vector<uint8_t> data(kBlocks * tvusb::kBlockBytes, 0x3C);

    EXPECT_FALSE(Send(c.sender, data));
    // The first unit took the frame and waits for blocks that never came.
    EXPECT_LT(sims[0]->Downloads().empty() ? 0u : sims[0]->Downloads().back().blocks, kBlocks);
    EXPECT_EQ(searches, 1);
    EXPECT_EQ(Count("UM_MESSAGE_REQUEST 4 " + std::string(kReopened)), 1u);
    EXPECT_EQ(std::count(waits.begin(), waits.end(), 2000u), 1);
    if (c.how == Break::Stopped) {
        EXPECT_TRUE(Saw("UM_MESSAGE_REQUEST 4 USB block transfer stopped."));
        EXPECT_TRUE(Boxes().empty());
    }
    for (const auto& l : Lines()) EXPECT_EQ(l.find("refused"), std::string::npos) << l;

    // The next command: every unit answers it as a frame of its own.
    for (const auto& sim : sims) sim->ClearFaults();
    run = 1;
    ASSERT_EQ(link->units.size(), 2u);
    if (c.how == Break::FrameUnanswered) {
        // A reply never sent stays owed: the unit takes no frame until it is plugged in again.
        const size_t frames = sims[1]->Frames().size();
        host.clear();
        EXPECT_FALSE(link->SendCommandFrame(*link->units[1], tvusb::UC_REPORT_DEVICE, 0, 1));
        EXPECT_EQ(sims[1]->Frames().size(), frames);
        EXPECT_TRUE(Saw("UM_MESSAGE_REQUEST 0 USB replies out of step: 1 earlier reply still owed past the time-out, "
                        "so this frame's reply cannot be told apart; no frame goes to the unit until it has come: "
                        "wait for it, or unplug the unit, plug it in again and search the units again (USB unit 2, "
                        "serial 0)."))
            << ::testing::PrintToString(Lines());
        bus.Remove(sims[1]);
        bus.Plug(sims[1]);
        ASSERT_EQ(link->FindUsbUnits(-1, 1), 2);
    }
    for (const auto& unit : link->units) {
        EXPECT_TRUE(link->SendCommandFrame(*unit, tvusb::UC_REPORT_DEVICE, 0, 1));
        EXPECT_EQ(unit->Status().state, usbsim::kStateDone);
    }
    for (const auto& sim : sims) {
        ASSERT_FALSE(sim->Frames().empty());
        EXPECT_EQ(sim->Frames().back().code, tvusb::UC_REPORT_DEVICE);
    }
}

INSTANTIATE_TEST_SUITE_P(Senders, BrokenTransferTest, ::testing::ValuesIn(BrokenCases()), CaseName());

}  // namespace
}  // namespace tvusbtest

namespace tvusbtest {
namespace {

// A unit that refuses a frame is named with the frame's command and what its
// state means; a unit that does not answer is never said to have refused.
class RefusalTextTest : public RowLinkTest, public ::testing::WithParamInterface<UsbRow> {
protected:
    void SetUp() override {
        UseRow(GetParam());
        link->Timings().sleep = [](uint32_t) {};
        link->Timings().commandTimeoutMs = 200;
    }
};

TEST_P(RefusalTextTest, TheLineNamesTheCommandAndWhatTheStateMeans) {
    struct Case {
        uint32_t code;
        uint16_t state;
        const char* line;
    } const cases[] = {
        {tvusb::UC_DOWNLOAD, 2, "USB unit 1 (serial 0) answered the data download frame (0x9001) with state 2 (failure)."},
        {tvusb::UC_PROGRAM, 5, "USB unit 1 (serial 0) answered the program frame (0x10002) with state 5 (failure)."},
        {tvusb::UC_DOWNLOAD_PACKAGE, 4,
         "USB unit 1 (serial 0) answered the library package download frame (0xA001) with state 4 (failure)."},
    };
    usbsim::UnitConfig config;
    config.model = GetParam().model;
    config.eepromReadyMs = 0;
    auto sim = AddUnit(config);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        usbsim::CommandScript s = usbsim::DefaultScript(GetParam().model, c.code);
        s.replyState = c.state;
        sim->SetScript(c.code, s);
        host.clear();
        EXPECT_FALSE(link->SendCommandFrame(*link->units[0], c.code, 0x34000000, 1));
        EXPECT_TRUE(Saw("UM_MESSAGE_REQUEST 4 " + std::string(c.line))) << ::testing::PrintToString(Lines());
        link->RemoveAllUnits();
        sim->ClearFaults();
        bus.Remove(sim);
        sim = AddUnit(config);
    }
}

TEST_P(RefusalTextTest, ABootFrameNotAnsweredIsNoRefusal) {
    usbsim::UnitConfig config;
    config.model = GetParam().model;
    config.eepromReadyMs = 0;
    auto sim = AddUnit(config);
    sim->SetFault(usbsim::Fault::NoReply);
    tvusb::FirmwareFiles files;
    files.firmware = tvusb::FirmwareFile{.name = "fw.bin", .path = {}, .data = std::string(100, 'f')};
    EXPECT_FALSE(tvusb::RunBootSequence(*link, files, false, &run));
    EXPECT_TRUE(Saw("UM_MESSAGE_REQUEST 4 USB unit 1 (serial 0) gave no usable answer to the start boot loader frame "
                    "(0x7001); the firmware is not loaded."))
        << ::testing::PrintToString(Lines());
    for (const auto& l : Lines()) EXPECT_EQ(l.find("refused"), std::string::npos) << l;
}

INSTANTIATE_TEST_SUITE_P(Rows, RefusalTextTest, ::testing::ValuesIn(kUsbRows), UsbRowName());

}  // namespace
}  // namespace tvusbtest
