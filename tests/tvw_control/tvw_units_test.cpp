// The Tarvel-W control with units on a simulated bus: the host's Stop while
// an operation polls, and unit arrival and removal around a command.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <QTreeWidget>
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "control/dialogs/device_select_dlg.h"
#include "control/core/model_values.h"
#include "platform/devnotify.h"
#include "platform/message.h"
#include "tests/tvw_control/tvw_fixture.h"

namespace {

constexpr uint32_t kErase = 0x10005;

class TvwUnitsTest : public tvwtest::TvwControlTest {
protected:
    static void Script(usbsim::Unit& unit, uint32_t code, uint32_t busyPolls) {
        usbsim::CommandScript s = usbsim::DefaultScript(usbsim::Model::W, code);
        s.replyState = usbsim::kStateAccepted;
        s.busyPolls = busyPolls;
        s.busySiteMask = s.siteMask = 0x0001;
        unit.SetScript(code, s);
    }
    std::vector<std::string> DeviceChanges() const {
        std::vector<std::string> lines;
        for (const auto& l : Lines())
            if (l.rfind("UM_DEVICE_CHANGE", 0) == 0) lines.push_back(l);
        return lines;
    }
};

// Device selection: the dialog's choice sizes the buffer and goes to every
// unit in the select frame (18, pack index, device number).
TEST_F(TvwUnitsTest, SelectDeviceTellsEveryUnit) {
    constexpr uint32_t kSelect = 0x4001;
    auto units = FindUnits("01");
    tvwtest::WriteLibrary(LibraryPath(0), {{"MAKER", "SMALL", 3, 7, 8, 0x100}, {"MAKER", "WIDE", 9, 4, 16, 0x800}});
    Call(dispid_w::InitTVW, {Variant::I2(-1), Variant::I4(0)});
    // Picks the row named `device`; an empty name cancels.
    auto answer = [](const QString& device) {
        QTimer::singleShot(0, [device] {
            auto* dlg = dynamic_cast<CSelectDeviceDlg*>(QApplication::activeModalWidget());
            ASSERT_NE(dlg, nullptr);
            if (device.isEmpty()) return dlg->reject();
            QTreeWidget* list = dlg->DeviceList();
            for (int i = 0; i < list->topLevelItemCount(); ++i)
                if (list->topLevelItem(i)->text(0) == device) list->setCurrentItem(list->topLevelItem(i));
            dlg->OnOK();
            if (dlg->isVisible()) dlg->reject();
        });
    };
    auto selectFrames = [&](size_t unit) {
        std::vector<std::array<uint32_t, 3>> frames;
        for (const auto& f : units[unit]->Frames())
            if (f.code == kSelect) frames.push_back({f.extra[0], f.extra[1], f.extra[2]});
        return frames;
    };
    std::string find = "wi";

    answer("");
    EXPECT_EQ(Call(dispid_w::SelectDevice, {Variant::BstrRef(&find)}).boolVal(), FALSE);
    EXPECT_TRUE(selectFrames(0).empty());

    answer("WIDE");
    EXPECT_EQ(Call(dispid_w::SelectDevice, {Variant::BstrRef(&find)}).boolVal(), TRUE);
    EXPECT_EQ(ctrl->SelectedDevice, 1);
    EXPECT_EQ(find, "wi");
    EXPECT_EQ(ctrl->Buffer().BufferSize(), 0x1000u);
    for (size_t u = 0; u < 2; ++u)
        EXPECT_EQ(selectFrames(u), (std::vector<std::array<uint32_t, 3>>{{18, 9, 4}})) << "unit " << u;

    // A unit that does not answer fails the selection; the other still has it.
    units[1]->SetFault(usbsim::Fault::NoReply);
    find.clear();
    answer("SMALL");
    EXPECT_EQ(Call(dispid_w::SelectDevice, {Variant::BstrRef(&find)}).boolVal(), FALSE);
    EXPECT_EQ(selectFrames(0).back(), (std::array<uint32_t, 3>{18, 3, 7}));
}

// A selection whose buffer cannot be made (a record of no size, a device
// bigger than the free space) still names the device and tells the units, but
// nothing of the buffer before it is shown or used: its sums and size read
// nothing, and every command that needs a buffer refuses with the reason,
// sending nothing, until a selection makes a buffer.
TEST_F(TvwUnitsTest, NoCommandUsesTheBufferOfAFailedSelection) {
    constexpr uint32_t kSelect = 0x4001;
    auto units = FindUnits("01");
    tvwtest::WriteLibrary(LibraryPath(0), {{"MAKER", "SMALL", 3, 7, 8, 0x100},
                                           {"MAKER", "NOROOM", 9, 4, 8, 0},
                                           {"MAKER", "HUGE", 9, 5, 8, 0x100000}});
    Call(dispid_w::InitTVW, {Variant::I2(-1), Variant::I4(0)});
    ctrl->RunFlag = 1;  // as the host runs its commands
    const std::string saved = env.Path("saved.bin");
    ExpectFailedSelectionsKeepNothing(
        {dispid_w::SelectDeviceSilentMode, dispid_w::GetDeviceName, dispid_w::ChecksumCRCGUI,
         dispid_w::GetCheckSumGUI, dispid_w::GetCRCSumGUI, dispid_w::GetBufferSize},
        {"MAKER", "SMALL", false}, 0x100, {{"MAKER", "NOROOM", false}, {"MAKER", "HUGE", true}},
        {{dispid_w::DownloadData, {}, ""},
         {dispid_w::Program, {}, ""},
         {dispid_w::Auto, {}, ""},
         {dispid_w::ProgramVerify, {}, ""},
         {dispid_w::ChecksumCRCGUI, {}, ""},
         {dispid_w::DownloadCRCTable, {}, ""},
         {dispid_w::FileSaveSilentMode, {Variant::Bstr(saved), Variant::I2(1)}, ""},
         {dispid_w::UploadData, {}, "Upload : no buffer is made for the selected device."},
         {dispid_w::ClearBuffer, {}, "No buffer to clear."}},
        *units[0], saved);
    // The units were still told of each device.
    for (auto& u : units) {
        size_t selects = 0;
        for (const auto& f : u->Frames()) selects += f.code == kSelect;
        EXPECT_EQ(selects, 5u);
    }
}

TEST_F(TvwUnitsTest, SelectDeviceWithoutALibrary) {
    std::string find;
    EXPECT_EQ(Call(dispid_w::SelectDevice, {Variant::BstrRef(&find)}).boolVal(), FALSE);
    EXPECT_EQ(host.Texts(MK_LOG), std::vector<std::string>{"No device library: run Upload Library first."});
}

// The host's Stop from its window thread while its worker waits in the
// poll: the flag first, then the break frames.
TEST_F(TvwUnitsTest, BreakWhileErasePolls) {
    auto units = FindUnits("01");
    for (const auto& unit : units) {
        Script(*unit, kErase, 1000000);
        unit->ResetRecords();
    }
    Call(dispid_w::SetBreak, {Variant::Bool(true)});
    host.clear();

    std::atomic<bool> breakDone{false};
    std::thread stopper([&] {
        while (units[1]->PollsAnswered() < 3) std::this_thread::yield();
        Variant off = Variant::Bool(false);
        Variant r1, r2;
        EXPECT_EQ(ctrl->Invoke(dispid_w::SetBreak, &off, 1, &r1), S_OK);
        EXPECT_EQ(ctrl->Invoke(dispid_w::USBBreak, nullptr, 0, &r2), S_OK);
        breakDone = true;
    });
    const Variant result = Call(dispid_w::Erase);
    // The break's messages come to this thread.
    while (!breakDone || ctrl->Units().Breaking()) {
        PumpMessages();
        std::this_thread::yield();
    }
    stopper.join();

    EXPECT_FALSE(result.boolVal());
    EXPECT_FALSE(Call(dispid_w::GetBreak).boolVal());
    // The stopped erase still ends, so that no lamp stays at work.
    EXPECT_EQ(Count("UM_OPERATION_STATE 1 0"), 1u);
    EXPECT_EQ(Count("UM_OPERATION_STATE 0 0"), 2u);  // the erase and the break
    for (size_t i = 0; i < units.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(units[i]->FramesWhileReplyPending(), 0u);
        EXPECT_EQ(units[i]->RunningCode(), 0u);
        size_t breaks = 0;
        for (const auto& f : units[i]->Frames()) breaks += f.code == usbsim::kBreakCode;
        EXPECT_EQ(breaks, 1u);
        EXPECT_EQ(Call(dispid_w::GetUSBDeviceGangStatus, {Variant::I4(static_cast<int32_t>(i))}).iVal(), 0);
    }
}

// One stall on a unit's reply pipe fails that command only: the link resets
// the pipe, and the next search and commands go through on both units.
TEST_F(TvwUnitsTest, AStalledReplyPipeFailsOneCommandOnly) {
    auto units = FindUnits("01");
    tvwtest::WriteLibrary(LibraryPath(0), {{"MAKER", "SMALL", 3, 7, 8, 0x100}});
    Call(dispid_w::InitTVW, {Variant::I2(-1), Variant::I4(0)});
    for (const auto& unit : units) {
        unit->SetSelectedDevice(3, 7);
        Script(*unit, kErase, 1);
    }
    Call(dispid_w::SetBreak, {Variant::Bool(true)});
    units[0]->SetFault(usbsim::Fault::StallUntilReset);
    host.clear();
    EXPECT_FALSE(Call(dispid_w::ReadDevice).boolVal());
    EXPECT_EQ(host.Texts(MK_ERROR), std::vector<std::string>{"USB ACK Receive Timeout Error."});
    EXPECT_EQ(units[0]->ClearHalts(0x86), 1u);

    EXPECT_EQ(Call(dispid_w::FindTVW).lVal(), 2);
    Call(dispid_w::SetBreak, {Variant::Bool(true)});
    EXPECT_TRUE(Call(dispid_w::ReadDevice).boolVal()) << ::testing::PrintToString(Lines());
    EXPECT_TRUE(Call(dispid_w::Erase).boolVal());
    EXPECT_EQ(host.Texts(MK_ERROR).size(), 1u);
}

// Arrival and removal during a command are reported at once, while the
// command still runs, and only once: not again when it ends, whether the host
// clears the flag after it or stops it.
TEST_F(TvwUnitsTest, DeviceChangesDuringACommandAreReportedAtOnce) {
    auto units = FindUnits("0");
    Script(*units[0], kErase, 2);
    DEV_BROADCAST_DEVICEINTERFACE record{sizeof(DEV_BROADCAST_DEVICEINTERFACE), DBT_DEVTYP_DEVICEINTERFACE, 0,
                                         TarvelWValues().deviceInterfaceClass, {0}};
    const LPARAM data = reinterpret_cast<LPARAM>(&record);
    const std::vector<std::string> reported = {"UM_DEVICE_CHANGE 32772 child", "UM_DEVICE_CHANGE 32768 child"};
    for (bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "stopped during the command" : "flag cleared after the command");
        Call(dispid_w::SetBreak, {Variant::Bool(true)});
        host.clear();
        waits.clear();
        onWait = [&](size_t n) {
            if (n == 1) {
                // (The bus may still report its own arrival of the unit.)
                const size_t before = DeviceChanges().size();
                EXPECT_EQ(SendMessage(hwnd, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, data), 0);
                EXPECT_EQ(SendMessage(hwnd, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, data), 0);
                const std::vector<std::string> now = DeviceChanges();
                EXPECT_EQ(std::vector<std::string>(now.begin() + static_cast<ptrdiff_t>(std::min(before, now.size())),
                                                   now.end()),
                          reported);
            }
            // The host's Stop: the flag is clear, but the command still runs.
            if (n == 2 && stopped) Call(dispid_w::SetBreak, {Variant::Bool(false)});
        };
        const bool result = Call(dispid_w::Erase).boolVal();
        onWait = nullptr;
        ASSERT_GE(waits.size(), 2u);
        EXPECT_EQ(result, !stopped);
        if (!stopped) {
            EXPECT_EQ(Lines().back(), "UM_OPERATION_STATE 1 0");
        }
        Call(dispid_w::SetBreak, {Variant::Bool(false)});
        Call(dispid_w::GetBreak);
        const std::vector<std::string> all = DeviceChanges();
        EXPECT_EQ(std::count(all.begin(), all.end(), reported[0]), 1) << ::testing::PrintToString(all);
    }
}

TEST_F(TvwUnitsTest, DeviceChangesWhileIdle) {
    const GUID other = MakeGuid("{11111111-2222-3333-4444-555555555555}");
    const GUID own = TarvelWValues().deviceInterfaceClass;
    struct Case {
        const char* name;
        WPARAM event;
        GUID cls;
        DWORD type;
        bool sent;
    };
    const Case cases[] = {
        {"arrival", DBT_DEVICEARRIVAL, own, DBT_DEVTYP_DEVICEINTERFACE, true},
        {"removal", DBT_DEVICEREMOVECOMPLETE, own, DBT_DEVTYP_DEVICEINTERFACE, true},
        {"another class", DBT_DEVICEARRIVAL, other, DBT_DEVTYP_DEVICEINTERFACE, false},
        {"the networked models' class", DBT_DEVICEARRIVAL, DeviceInterfaceClass, DBT_DEVTYP_DEVICEINTERFACE, false},
        {"another record type", DBT_DEVICEARRIVAL, own, 2, false},
        {"query remove", 0x8001, own, DBT_DEVTYP_DEVICEINTERFACE, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.clear();
        DEV_BROADCAST_DEVICEINTERFACE record{sizeof(DEV_BROADCAST_DEVICEINTERFACE), c.type, 0, c.cls, {0}};
        EXPECT_EQ(SendMessage(hwnd, WM_DEVICECHANGE, c.event, reinterpret_cast<LPARAM>(&record)), 0);
        EXPECT_EQ(DeviceChanges(), c.sent ? std::vector<std::string>{"UM_DEVICE_CHANGE " + std::to_string(c.event) + " child"}
                                          : std::vector<std::string>{});
        // Nothing was held either.
        Call(dispid_w::GetBreak);
        EXPECT_EQ(DeviceChanges().size(), c.sent ? 1u : 0u);
    }
}

}  // namespace
