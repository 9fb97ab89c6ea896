// Stop during Program on each USB row, seen through the window's lamps: the
// control's reports go to a window whose handler is the frame's, and its gang
// operations set the lamps of a "Gang Status" panel from the control's site
// masks. A site at work when the operation stopped shows as failed, never as
// one that took no part. Simulated units in the same process, real waits.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "control/usb/usb_operations.h"
#include "host/control_messages.h"
#include "host/gang_lamps.h"
#include "platform/message.h"
#include "tests/usb/frame_fixture.h"

namespace tvusbtest {
namespace {

constexpr int kProgramCommand = 6;

// The frame's gang operations on a lamp panel, with the control's unit count
// and masks; everything else is not asked for here.
class LampFrame : public IControlMessageFrame {
public:
    LampFrame(CGangLampPanel& panel, tvusb::CUSBLibrary*& link) : panel_(panel), link_(link) {}

    int32_t ModelCode() override { return 0; }
    std::string HostVersion() override { return {}; }
    std::string LibVersion() override { return {}; }
    void SetTitle(const std::string&) override {}
    void WriteLogFile(const std::string&) override {}
    void AppendLogLine(const std::string&) override {}
    void SetProgressRange(uint64_t) override {}
    void SetProgressPos(uint64_t) override {}
    void PrepareGangLamps() override { panel_.PrepareGangLamps(Units()); }
    void RefreshGangStatus() override { panel_.RefreshGangStatus(Units(), kProgramCommand, Masks()); }
    void ShowGangResult() override { panel_.ShowGangResult(Units(), kProgramCommand, Masks()); }
    BOOL StartCommand(int, BOOL) override { return FALSE; }
    void ReportCommandResult(int, int) override {}
    HWND BoxOwner() override { return nullptr; }

private:
    int Units() { return tvusb::GetUSBDeviceCount(*link_); }
    GangMaskReader Masks() {
        return [this](int i) {
            return UnitGangMasks{static_cast<GangMask>(tvusb::GetUSBDeviceGangStatus(*link_, i)),
                                 static_cast<GangMask>(tvusb::GetUSBDeviceStartGangStatus(*link_, i))};
        };
    }

    CGangLampPanel& panel_;
    tvusb::CUSBLibrary*& link_;
};

// Lamps of one unit's panel as letters: 'e' Empty, 'R' Run, 'O' OK, 'X' Error.
std::string SitesOf(const CGangLampPanel& panel, int unitPanel) {
    std::string out;
    for (int site = 1; site <= kGangSites; ++site) {
        switch (panel.SiteLamp(unitPanel, site)) {
        case LampState::Empty: out += 'e'; break;
        case LampState::Run: out += 'R'; break;
        case LampState::OK: out += 'O'; break;
        case LampState::Error: out += 'X'; break;
        case LampState::NoUnit: out += '-'; break;
        }
    }
    return out;
}

class UsbStopLampsTest : public RowLinkTest, public ::testing::WithParamInterface<UsbRow> {
protected:
    void SetUp() override {
        UseRow(GetParam());
        link->Timings().pollRoundMs = 100;
        linkPtr = link.get();
        window = CreateMessageWindow([this](HWND, UINT msg, WPARAM w, LPARAM l) -> LRESULT {
            // The lamps take the frame's own handler; reports and boxes only
            // the log of this test.
            if (msg == UM_OPERATION_STATE) return *messages.Handle(msg, w, l);
            if (msg == UM_MESSAGE_REQUEST) lines.push_back(std::to_string(w) + " " + reinterpret_cast<const char*>(l));
            return 0;
        });
        link->SetHostWindow(window);
    }
    void TearDown() override {
        link.reset();
        DestroyWindow(window);
    }

    CGangLampPanel panel;
    tvusb::CUSBLibrary* linkPtr = nullptr;
    LampFrame frame{panel, linkPtr};
    CControlMessages messages{frame};
    HWND window = nullptr;
    std::vector<std::string> lines;
};

// Two units program, each on the sites its busy polls report; Stop (the run
// flag cleared, then the break member, on the window's thread) while both
// run.
TEST_P(UsbStopLampsTest, SitesAtWorkWhenStoppedShowAsFailed) {
    struct Case {
        const char* name;
        std::array<uint16_t, 2> busySites;
        std::array<const char*, 2> running, stopped;
    } const cases[] = {
        {"sites 1 to 4 and sites 1 and 3", {0x000F, 0x0005},
         {"RRRReeeeeeeeeeee", "ReReeeeeeeeeeeee"}, {"XXXXeeeeeeeeeeee", "XeXeeeeeeeeeeeee"}},
        // A site word of all sites: no start mask on the Tarvel-Z row.
        {"every site and sites 1 and 3", {0xFFFF, 0x0005},
         {"RRRRRRRRRRRRRRRR", "ReReeeeeeeeeeeee"}, {"XXXXXXXXXXXXXXXX", "XeXeeeeeeeeeeeee"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        link->RemoveAllUnits();
        run = 1;
        std::vector<std::shared_ptr<usbsim::Unit>> sims;
        for (uint16_t mask : c.busySites) {
            sims.push_back(ProgrammingUnit());
            usbsim::CommandScript s = sims.back()->Script(tvusb::UC_PROGRAM);
            s.busySiteMask = mask;
            sims.back()->SetScript(tvusb::UC_PROGRAM, s);
        }

        std::atomic<bool> done{false};
        BOOL result = TRUE;
        std::thread worker([&] {
            result = tvusb::RunDeviceOperation(*link, &run, tvusb::DeviceOperation::Program);
            done = true;
        });
        PumpUntil([&] {
            return done || (SitesOf(panel, kUnit1Panel) == c.running[0] && SitesOf(panel, kUnit2Panel) == c.running[1]);
        });
        ASSERT_FALSE(done);
        run = 0;
        tvusb::USBBreak(*link);
        PumpUntil([&] { return done && !link->Breaking(); });
        worker.join();

        EXPECT_FALSE(result);
        EXPECT_EQ(SitesOf(panel, kUnit1Panel), c.stopped[0]);
        EXPECT_EQ(SitesOf(panel, kUnit2Panel), c.stopped[1]);
        for (const auto& sim : sims) EXPECT_EQ(sim->Frames().back().code, usbsim::kBreakCode);
        for (const auto& l : lines) EXPECT_NE(l.front(), '0') << l;  // no error box
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, UsbStopLampsTest, ::testing::ValuesIn(kUsbRows), UsbRowName());

}  // namespace
}  // namespace tvusbtest
