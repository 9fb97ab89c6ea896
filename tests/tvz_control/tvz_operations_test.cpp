// The Tarvel-Z device operations on simulated units: the seven operations,
// their end after a failed poll, the ID check's pause, the break, the device
// read-back and selection with their frames, the unit modes, the adapter
// check, the device list, the buffer editor and the vendor header.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "control/buffer/files/load_checks.h"
#include "control/buffer/storage/memory_map_file.h"
#include "control/buffer/formats/vendor_header.h"
#include "control/dialogs/device_select_dlg.h"
#include "control/dialogs/view_bits_dlg.h"
#include "control/dialogs/view_buffer_dlg.h"
#include "platform/desktop.h"
#include "tests/support/tvz_library_image.h"
#include "tests/tvz_control/tvz_fixture.h"

namespace {

using tvzimage::Entry;
using tvzimage::Rec;
using tvzimage::Record;

constexpr uint32_t kSelect = 0x4001;
constexpr UINT kProbe = WM_USER + 77;

// Thirteen makers; maker 3 has five devices, maker 12 three (the third a
// fuse-map device); one device has no buffer size.
std::string TestLibrary() {
    tvzimage::Library lib;
    for (const char* m : {"Amic", "Bright", "Cobalt", "Delta", "Echo", "Fox", "Gamma", "Hawk", "Iris", "Jade", "Kilo",
                          "Lima", "Mako"})
        lib.Maker(m);
    for (const char* a : {"AD-DIP", "", "AD-PLCC"}) lib.Adapter(a);
    lib.AddPackage({.name1 = "PLCC", .pins = 28, .type = 1});
    lib.AddPackage({.name1 = "TSOP", .pins = 48, .type = 4});
    lib.AddPackage({.name1 = "ODD", .pins = 20, .type = 41});
    lib.AddPackage({.name1 = "SOT", .pins = 3, .type = 40});
    lib.Device(0, Entry(0, "A29040", Record({.adapter = 0, .package = 0})));             // 0
    lib.Device(0, Entry(12, "M12-A", Record({.adapter = 1, .package = 1})));            // 1
    lib.Device(0, Entry(12, "M12-B", Record({.adapter = 2, .package = 2})));            // 2
    for (const char* d : {"D1", "D2", "D3", "D4", "D5"})                                // 3 to 7
        lib.Device(0, Entry(3, d, Record({.size = 0x4000, .width = 8})));
    lib.Device(0, Entry(4, "ZERO", Record({.size = 0})));                               // 8
    lib.Device(0, Entry(5, "BITS9", Record({.size = 0x80, .bitView = 9})));             // 9
    lib.Device(1, Entry(12, "M12-C", Record({.package = 3, .size = 5892, .width = 1, .lineLength = 44})));  // 10
    return lib.Image();
}

class TvzOperationsTest : public tvztest::TvzControlTest {
protected:
    // The host runs commands with the run flag set.
    void SetUp() override {
        TvzControlTest::SetUp();
        ctrl->RunFlag = 1;
    }
    // The library of all units, with the buffer file of all units.
    void LoadLibrary() {
        tvtest::WriteFile(LibraryPath(0), TestLibrary());
        Call(dispid_z::InitTVZ, {Variant::I2(-1), Variant::I4(0)});
        ASSERT_EQ(ctrl->Library().DeviceCount(), 11);
        ASSERT_EQ(ctrl->Buffer().BufferSize(), 0x100u);
    }
    // Handles what the search left queued for this thread.
    static void Settle() {
        while (PumpMessages()) {
        }
    }

    // Frames of one code a unit took.
    static std::vector<usbsim::FrameRecord> FramesOf(const usbsim::Unit& unit, uint32_t code) {
        std::vector<usbsim::FrameRecord> out;
        for (const auto& f : unit.Frames())
            if (f.code == code) out.push_back(f);
        return out;
    }
    // The operation-state and progress messages, in order (the search's own
    // reports may come late).
    std::vector<std::string> Progress() const {
        std::vector<std::string> out;
        for (const std::string& l : Lines())
            if (l.rfind("UM_OPERATION_STATE", 0) == 0 || l.rfind("UM_PROGRESS", 0) == 0) out.push_back(l);
        return out;
    }
    size_t IndexOf(const std::string& line) const {
        const auto lines = Progress();
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i] == line) return i;
        return lines.size();
    }
};

struct OperationCase {
    const char* name;
    DISPID member;
    uint32_t command;
    int code;  // of the progress messages
};

// Read comes last: it replaces the data in the units, which Program, Verify
// and Auto then refuse to work with.
const OperationCase kOperations[] = {
    {"Erase", dispid_z::Erase, 0x10005, 4},   {"Blank", dispid_z::Blank, 0x10001, 5},
    {"Program", dispid_z::Program, 0x10002, 6}, {"Verify", dispid_z::Verify, 0x10004, 7},
    {"Auto", dispid_z::Auto, 0x10006, 8},     {"IDCheck", dispid_z::IDCheck, 0x10020, 18},
    {"Read", dispid_z::Read, 0x10003, 3},
};

// Each operation starts on both units with one frame, polls them to the end
// and passes with the sites they started with; the ID check pauses 2000 ms
// between its poll and the site check.
TEST_F(TvzOperationsTest, SevenOperationsOnTwoUnits) {
    auto units = FindUnits("01");
    Settle();
    for (const OperationCase& c : kOperations) {
        SCOPED_TRACE(c.name);
        for (const auto& u : units) u->ResetRecords();
        host.clear();
        waits.clear();
        // Messages the host had when each wait began.
        std::vector<std::vector<std::string>> seenAtWait;
        onWait = [&](size_t) { seenAtWait.push_back(Progress()); };

        EXPECT_EQ(Call(c.member).boolVal(), TRUE);
        onWait = {};

        for (const auto& u : units) {
            const auto frames = FramesOf(*u, c.command);
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0].parameter, 0u);
            EXPECT_EQ(frames[0].count, 1u);
        }
        const std::string code = " " + std::to_string(c.code);
        EXPECT_EQ(Progress().front(), "UM_OPERATION_STATE 0 0");
        EXPECT_TRUE(Saw("UM_PROGRESS_RANGE 100" + code));
        EXPECT_LT(IndexOf("UM_PROGRESS_POS 100" + code), IndexOf("UM_OPERATION_STATE 1 0"));
        EXPECT_EQ(Progress().back(), "UM_OPERATION_STATE 1 0");

        // Three poll rounds of 1000 ms in slices that read the run flag, the
        // poll's own 2000 ms at its end, and for the ID check one more 2000 ms
        // before the end message.
        constexpr size_t kRoundSlices = 3 * 10;
        const bool idCheck = c.member == dispid_z::IDCheck;
        ASSERT_EQ(waits.size(), kRoundSlices + (idCheck ? 2 : 1));
        EXPECT_EQ(std::accumulate(waits.begin(), waits.begin() + kRoundSlices, 0u), 3000u);
        EXPECT_EQ(waits[kRoundSlices], 2000u);
        if (idCheck) {
            EXPECT_EQ(waits[kRoundSlices + 1], 2000u);
            const auto& before = seenAtWait[kRoundSlices + 1];
            EXPECT_NE(std::find(before.begin(), before.end(), "UM_PROGRESS_POS 100" + code), before.end());
            EXPECT_EQ(std::find(before.begin(), before.end(), "UM_OPERATION_STATE 1 0"), before.end());
        }
    }
}

// A poll that fails still ends the operation with the site check, so the
// host gets its end message; the operation answers FALSE.
TEST_F(TvzOperationsTest, FailedPollStillSendsTheEndMessage) {
    struct Case {
        const char* name;
        std::function<void(usbsim::Unit&)> before;       // set up before the call
        std::function<void(usbsim::Unit&)> atFirstWait;  // during the first poll round
    };
    const Case cases[] = {
        {"unit ends failed",
         [](usbsim::Unit& u) {
             usbsim::CommandScript s = u.Script(0x10002);
             s.finalState = usbsim::kStateFailed;
             u.SetScript(0x10002, s);
         },
         {}},
        {"unit stops answering", {}, [](usbsim::Unit& u) { u.SetFault(usbsim::Fault::NoReply); }},
    };
    // The unit that stops answering comes last.
    auto units = FindUnits("01");
    Settle();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.before) c.before(*units[1]);
        host.clear();
        waits.clear();
        onWait = [&](size_t n) {
            if (n == 1 && c.atFirstWait) c.atFirstWait(*units[1]);
        };
        EXPECT_EQ(Call(dispid_z::Program).boolVal(), FALSE);
        onWait = {};
        EXPECT_EQ(Count("UM_OPERATION_STATE 1 0"), 1u);
        EXPECT_EQ(Progress().back(), "UM_OPERATION_STATE 1 0");
        units[1]->SetScript(0x10002, usbsim::DefaultScript(usbsim::Model::Z, 0x10002));
    }
}

// Operations without a unit: only the ID check warns.
TEST_F(TvzOperationsTest, OperationsWithoutAUnit) {
    for (const OperationCase& c : kOperations) {
        SCOPED_TRACE(c.name);
        host.clear();
        EXPECT_EQ(Call(c.member).boolVal(), FALSE);
        const std::vector<std::string> warnings = host.Texts(MK_WARNING);
        if (c.member == dispid_z::IDCheck)
            EXPECT_EQ(warnings, std::vector<std::string>{"Not find Tarvel-Z."});
        else
            EXPECT_TRUE(warnings.empty());
        EXPECT_FALSE(Saw("UM_OPERATION_STATE 0 0"));
    }
}

// After CloseDeviceHandle the found flag stays set over an empty unit list:
// the members that work on the units (the first one among them) refuse
// with the warning and send nothing.
TEST_F(TvzOperationsTest, ClosedUnitsAreNotUsed) {
    auto units = FindUnits("01");
    Settle();
    LoadLibrary();
    Call(dispid_z::CloseDeviceHandle);
    ASSERT_TRUE(Call(dispid_z::GetFindUSBDevice).boolVal());
    for (const auto& u : units) u->ResetRecords();
    for (DISPID member : {dispid_z::Program, dispid_z::ReadDevice, dispid_z::AdapterCheck}) {
        SCOPED_TRACE(member);
        host.clear();
        EXPECT_EQ(Call(member).boolVal(), FALSE);
        EXPECT_EQ(host.Texts(MK_WARNING), std::vector<std::string>{"Not find Tarvel-Z."});
        EXPECT_FALSE(Saw("UM_OPERATION_STATE 0 0"));
    }
    for (const auto& u : units) EXPECT_TRUE(u->Frames().empty());
}

// The break: start message, the break frame to every unit (from the unit
// list's break thread), then 2000 ms in which the calling thread still
// handles the messages queued for it.
TEST_F(TvzOperationsTest, BreakPausesWithoutBlockingTheCallingThread) {
    auto units = FindUnits("01");
    Settle();
    for (const auto& u : units) u->ResetRecords();
    host.clear();
    waits.clear();

    bool handled = false;
    HWND probe = CreateMessageWindow([&](HWND, UINT msg, WPARAM, LPARAM) -> LRESULT {
        if (msg == kProbe) handled = true;
        return 0;
    });
    ASSERT_NE(probe, nullptr);
    std::vector<bool> handledAtWait;
    onWait = [&](size_t n) {
        handledAtWait.push_back(handled);
        if (n == 1) PostMessage(probe, kProbe, 0, 0);
    };
    Call(dispid_z::USBBreak);
    onWait = {};
    DestroyWindow(probe);
    while (ctrl->Units().Breaking()) PumpMessages();

    EXPECT_EQ(Progress(), std::vector<std::string>{"UM_OPERATION_STATE 0 0"});
    for (const auto& u : units) {
        const auto frames = FramesOf(*u, usbsim::kBreakCode);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].count, 0u);
    }
    uint32_t total = 0;
    for (uint32_t w : waits) {
        EXPECT_LE(w, 100u);
        total += w;
    }
    EXPECT_EQ(total, 2000u);
    // Posted during the first round, handled before the second.
    ASSERT_GE(handledAtWait.size(), 2u);
    EXPECT_FALSE(handledAtWait[0]);
    EXPECT_TRUE(handledAtWait[1]);
}

// The units' selected device (manufacturer index, ordinal) becomes the
// selected device; a pair the library does not hold, units that disagree
// and a device without a buffer fail.
TEST_F(TvzOperationsTest, ReadDevice) {
    struct Case {
        const char* name;
        std::array<std::array<uint32_t, 2>, 2> reported;  // per unit
        BOOL result;
        int32_t selected;  // afterwards; the start is 1
        bool pause;        // 500 ms before the FALSE
        std::vector<std::string> errors;
    };
    const Case cases[] = {
        {"third of maker 12", {{{12, 2}, {12, 2}}}, TRUE, 10, false, {}},
        {"fifth of maker 3", {{{3, 4}, {3, 4}}}, TRUE, 7, false, {}},
        {"ordinal past maker 3", {{{3, 7}, {3, 7}}}, FALSE, 1, true, {}},
        {"units differ", {{{12, 2}, {12, 1}}}, FALSE, 1, true, {}},
        {"no buffer for it", {{{4, 0}, {4, 0}}}, FALSE, 8, false, {"Create buffer failed."}},
    };
    auto units = FindUnits("01");
    Settle();
    LoadLibrary();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ctrl->SelectedDevice = 1;
        for (size_t u = 0; u < 2; ++u) units[u]->SetSelectedDevice(c.reported[u][0], c.reported[u][1]);
        host.clear();
        waits.clear();
        EXPECT_EQ(Call(dispid_z::ReadDevice).boolVal(), c.result);
        EXPECT_EQ(ctrl->SelectedDevice, c.selected);
        EXPECT_EQ(Progress().front(), "UM_OPERATION_STATE 0 0");
        EXPECT_EQ(waits, c.pause ? std::vector<uint32_t>{500} : std::vector<uint32_t>{});
        EXPECT_EQ(host.Texts(MK_ERROR), c.errors);
        if (c.result) {
            EXPECT_EQ(ctrl->Buffer().BufferSize(), tvz::BufferBytes(*ctrl->Library().Record(c.selected)));
        }
    }

    for (const auto& u : units) bus.Remove(u);
    EXPECT_EQ(Call(dispid_z::FindTVZ).iVal(), 0);
    host.clear();
    EXPECT_EQ(Call(dispid_z::ReadDevice).boolVal(), FALSE);
    EXPECT_EQ(host.Texts(MK_WARNING), std::vector<std::string>{"Not find Tarvel-Z."});
}

// The selection dialog: the third device of maker 12 goes to both units as
// 18, 12, 2 and its group byte, with parameter 0x34200000, and the units
// report it back; Cancel sends nothing.
TEST_F(TvzOperationsTest, SelectDeviceSendsFourWords) {
    auto units = FindUnits("01");
    Settle();
    LoadLibrary();
    auto answer = [](const QString& device) {
        QTimer::singleShot(0, [device] {
            auto* dlg = dynamic_cast<CSelectDeviceDlg*>(QApplication::activeModalWidget());
            ASSERT_NE(dlg, nullptr);
            if (device.isEmpty()) return dlg->reject();
            dlg->FindField()->setText(device);
            dlg->OnFindChanged();
            QTreeWidget* list = dlg->DeviceList();
            for (int i = 0; i < list->topLevelItemCount(); ++i)
                if (list->topLevelItem(i)->text(0) == device) list->setCurrentItem(list->topLevelItem(i));
            dlg->OnOK();
            if (dlg->isVisible()) dlg->reject();
        });
    };
    std::string find = "M12";

    answer("");
    EXPECT_EQ(Call(dispid_z::SelectDevice, {Variant::BstrRef(&find)}).boolVal(), FALSE);
    for (const auto& u : units) EXPECT_TRUE(FramesOf(*u, kSelect).empty());
    EXPECT_EQ(find, "M12");

    host.clear();
    answer("M12-C");
    EXPECT_EQ(Call(dispid_z::SelectDevice, {Variant::BstrRef(&find)}).boolVal(), TRUE);
    EXPECT_EQ(ctrl->SelectedDevice, 10);
    EXPECT_EQ(find, "M12-C");
    EXPECT_EQ(ctrl->Buffer().BufferSize(), 5892u);
    EXPECT_TRUE(Saw("UM_OPERATION_STATE 0 0"));
    for (const auto& u : units) {
        const auto frames = FramesOf(*u, kSelect);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].parameter, 0x34200000u);
        EXPECT_EQ(frames[0].count, 1u);
        EXPECT_EQ((std::array<uint32_t, 4>{frames[0].extra[0], frames[0].extra[1], frames[0].extra[2],
                                            frames[0].extra[3]}),
                  (std::array<uint32_t, 4>{18, 12, 2, 1}));
    }

    // The units keep the device of the last selection: Device Check takes it
    // back into the control.
    ctrl->SelectedDevice = 1;
    EXPECT_EQ(Call(dispid_z::ReadDevice).boolVal(), TRUE);
    EXPECT_EQ(ctrl->SelectedDevice, 10);
}

// The silent selection by maker and device name.
TEST_F(TvzOperationsTest, SelectDeviceSilentMode) {
    struct Case {
        const char* name;
        const char* maker;
        const char* device;
        bool units;
        BOOL result;
        int32_t selected;  // afterwards; the start is 0
        std::array<uint32_t, 4> words;  // of the select frame; 0s: none sent
        std::vector<std::string> errors;
    };
    const Case cases[] = {
        {"second of maker 12", "Mako", "M12-B", true, TRUE, 2, {18, 12, 1, 0}, {}},
        {"unknown device", "Mako", "M12-Z", true, FALSE, 0, {}, {}},
        {"no buffer: units still told", "Echo", "ZERO", true, FALSE, 8, {18, 4, 0, 0}, {"Create buffer failed."}},
        {"no unit open", "Delta", "D2", false, TRUE, 4, {}, {}},
    };
    auto units = FindUnits("01");
    Settle();
    LoadLibrary();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.units) {
            for (const auto& u : units) bus.Remove(u);
            Call(dispid_z::FindTVZ);
        }
        ctrl->SelectedDevice = 0;
        for (const auto& u : units) u->ResetRecords();
        host.clear();
        EXPECT_EQ(Call(dispid_z::SelectDeviceSilentMode, {Variant::Bstr(c.maker), Variant::Bstr(c.device)}).boolVal(),
                  c.result);
        EXPECT_EQ(ctrl->SelectedDevice, c.selected);
        EXPECT_EQ(host.Texts(MK_ERROR), c.errors);
        const bool sent = c.words[0] != 0;
        EXPECT_EQ(Saw("UM_OPERATION_STATE 0 0"), sent);
        for (const auto& u : units) {
            const auto frames = FramesOf(*u, kSelect);
            ASSERT_EQ(frames.size(), sent ? 1u : 0u);
            if (sent) {
                EXPECT_EQ((std::array<uint32_t, 4>{frames[0].extra[0], frames[0].extra[1], frames[0].extra[2],
                                                    frames[0].extra[3]}),
                          c.words);
            }
        }
        if (!c.result && c.errors.empty()) {
            EXPECT_FALSE(host.Texts(MK_LOG).empty());
        }
    }
}

// After a selection whose buffer could not be made (a record of no size, a
// device bigger than the free space), nothing of the buffer before it is
// shown or used: its sums and size read nothing, and every command that needs
// a buffer refuses with the reason and sends nothing, until a selection makes
// a buffer again.
TEST_F(TvzOperationsTest, NoCommandUsesTheBufferOfAFailedSelection) {
    auto units = FindUnits("01");
    Settle();
    LoadLibrary();
    const std::string saved = env.Path("saved.bin");
    ExpectFailedSelectionsKeepNothing(
        {dispid_z::SelectDeviceSilentMode, dispid_z::GetDeviceName, dispid_z::ChecksumCRCGUI,
         dispid_z::GetCheckSumGUI, dispid_z::GetCRCSumGUI, dispid_z::GetBufferSize},
        {"Mako", "M12-B", false}, 0x100, {{"Echo", "ZERO", false}, {"Delta", "D1", true}},
        {{dispid_z::DownloadData, {}, ""},
         {dispid_z::Program, {}, ""},
         {dispid_z::Auto, {}, ""},
         {dispid_z::ChecksumCRCGUI, {}, ""},
         {dispid_z::FileSaveSilentMode, {Variant::Bstr(saved), Variant::I2(1)}, ""},
         {dispid_z::UploadData, {}, "Upload : no buffer is made for the selected device."},
         {dispid_z::ClearBuffer, {}, "No buffer to clear."}},
        *units[0], saved);
}

// Auto and communication modes without their dialogs.
TEST_F(TvzOperationsTest, SilentModes) {
    struct Case {
        const char* name;
        DISPID member;
        int16_t value;
        BOOL result;
        uint32_t command;  // 0: no frame
        uint32_t parameter;
        uint32_t word;
    };
    const Case cases[] = {
        {"auto 2", dispid_z::SetAutoModeSilentMode, 2, TRUE, 0x10030, 0x34200000, 2},
        {"auto 4", dispid_z::SetAutoModeSilentMode, 4, FALSE, 0, 0, 0},
        {"USB", dispid_z::SetComModeSilentMode, 0, TRUE, 0x10040, 0, 0},
        {"UART", dispid_z::SetComModeSilentMode, 1, TRUE, 0x3001, 0, 0},
        {"mode 2", dispid_z::SetComModeSilentMode, 2, FALSE, 0, 0, 0},
    };
    auto units = FindUnits("01");
    Settle();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& u : units) u->ResetRecords();
        EXPECT_EQ(Call(c.member, {Variant::I2(c.value)}).boolVal(), c.result);
        for (const auto& u : units) {
            const auto frames = u->Frames();
            ASSERT_EQ(frames.size(), c.command ? 1u : 0u);
            if (!c.command) continue;
            EXPECT_EQ(frames[0].code, c.command);
            EXPECT_EQ(frames[0].parameter, c.parameter);
            if (c.word) {
                EXPECT_EQ(frames[0].extra[0], c.word);
            }
        }
    }
    for (const auto& u : units) bus.Remove(u);
    Call(dispid_z::FindTVZ);
    for (DISPID member : {dispid_z::SetAutoModeSilentMode, dispid_z::SetComModeSilentMode}) {
        host.clear();
        EXPECT_EQ(Call(member, {Variant::I2(1)}).boolVal(), FALSE);
        EXPECT_EQ(host.Texts(MK_WARNING), std::vector<std::string>{"Not find Tarvel-Z."});
    }
}

// The mode dialogs: OK sends the first entry's mode, Cancel nothing.
TEST_F(TvzOperationsTest, ModeDialogs) {
    struct Case {
        const char* name;
        DISPID member;
        int answer;
        uint32_t command;  // 0: no frame
    };
    const Case cases[] = {
        {"auto OK", dispid_z::SetAutoMode, IDOK, 0x10030},
        {"auto Cancel", dispid_z::SetAutoMode, IDCANCEL, 0},
        {"communication OK", dispid_z::SetComMode, IDOK, 0x10040},
        {"communication Cancel", dispid_z::SetComMode, IDCANCEL, 0},
    };
    auto units = FindUnits("01");
    Settle();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& u : units) u->ResetRecords();
        platform::SetModalHook([&](const std::string&) -> std::optional<int> { return c.answer; });
        EXPECT_EQ(Call(c.member).boolVal(), c.command ? TRUE : FALSE);
        platform::SetModalHook({});
        for (const auto& u : units) {
            const auto frames = u->Frames();
            ASSERT_EQ(frames.size(), c.command ? 1u : 0u);
            if (c.command) {
                EXPECT_EQ(frames[0].code, c.command);
            }
        }
    }
}

// The adapter check: the counters of every unit as log lines, the sites with
// an adapter as its masks; without a unit the warning.
TEST_F(TvzOperationsTest, AdapterCheck) {
    EXPECT_EQ(Call(dispid_z::AdapterCheck).boolVal(), FALSE);
    EXPECT_EQ(host.Texts(MK_WARNING), std::vector<std::string>{"Not find Tarvel-Z."});
    EXPECT_FALSE(Saw("UM_OPERATION_STATE 0 0"));

    auto units = FindUnits("01");
    Settle();
    std::array<std::array<uint16_t, 2>, 16> counts{};
    for (auto& site : counts) site = {0xFFFF, 0xFFFF};
    counts[0] = {12, 3};
    units[0]->SetAdapterCounts(counts);
    counts[1] = {7, 0};
    units[1]->SetAdapterCounts(counts);
    host.clear();
    EXPECT_EQ(Call(dispid_z::AdapterCheck).boolVal(), TRUE);
    EXPECT_EQ(Call(dispid_z::GetUSBDeviceGangStatus, {Variant::I2(0)}).iVal(), 0x0001);
    EXPECT_EQ(Call(dispid_z::GetUSBDeviceStartGangStatus, {Variant::I2(1)}).iVal(), 0x0003);
    EXPECT_TRUE(Saw("UM_MESSAGE_REQUEST 4 GANG 01  PASS:00012  FAIL:00003"));
    EXPECT_TRUE(Saw("UM_MESSAGE_REQUEST 4 GANG 03  No Adapter"));
    EXPECT_EQ(Count("UM_OPERATION_STATE 1 0"), 2u);
}

// The device list: one line per record, the package type name followed by
// the pin count, "None" for an empty adapter name; a type past the name
// table gives no package text and a log line.
TEST_F(TvzOperationsTest, PrintDeviceInfoWritesTheDeviceList) {
    LoadLibrary();
    const std::string path = CMemoryMapFile::Folder() + "/SupportDevice.txt";
    tvtest::WriteFile(path, "old list, longer than nothing\n");
    host.clear();
    Call(dispid_z::PrintDeviceInfo);
    const std::string text = tvtest::ReadFile(path);
    const std::vector<std::string> want = {
        "0001\tAmic\tA29040\tPLCC28\tAD-DIP\r\n",
        "0002\tMako\tM12-A\tTSOP48\tNone\r\n",
        "0003\tMako\tM12-B\t\tAD-PLCC\r\n",
        "0011\tMako\tM12-C\tSOT-233\tAD-DIP\r\n",
    };
    for (const std::string& line : want) EXPECT_NE(text.find(line), std::string::npos) << line;
    size_t lines = 0;
    for (char ch : text) lines += ch == '\n';
    EXPECT_EQ(lines, 11u);
    EXPECT_EQ(host.Texts(MK_LOG), std::vector<std::string>{"Device 0003: package type 41 has no name."});
    EXPECT_EQ(Progress().front(), "UM_OPERATION_STATE 0 0");
    EXPECT_TRUE(Saw("UM_PROGRESS_RANGE 11 28"));
    EXPECT_EQ(Progress().back(), "UM_PROGRESS_POS 11 28");
}

// Every package type of the device list by its name, type 0 to 40 in the
// table's order, each name directly followed by the pin count.
TEST_F(TvzOperationsTest, DeviceListNamesEveryPackageType) {
    const std::vector<std::string> names = {
        "DIP",   "PLCC",  "QFP",   "SOP",   "TSOP",  "SSOP",  "CIC",   "BGA",  "sTSOP", "SOIC",   "SDIP",
        "EBGA",  "TQFP",  "VQFP",  "LAP",   "TSSOP", "MSOP",  "MLP",   "MLF",  "WFBGA", "PQFP",   "MQFP",
        "LQFP",  "CASON", "DFN",   "MAP",   "QFN",   "CBGA",  "LFBGA", "TFBGA", "TBGA", "FBGA",   "dBGA",
        "SCM",   "EDIP",  "CSP",   "TSSOP", "LCC",   "VDFN",  "TDFN",  "SOT-23"};
    ASSERT_EQ(names.size(), 41u);
    tvzimage::Library lib;
    lib.Maker("Amic");
    lib.Adapter("AD");
    for (uint8_t type = 0; type < names.size(); ++type) {
        lib.AddPackage({.pins = static_cast<uint16_t>(100 + type), .type = type});
        lib.Device(0, Entry(0, "D" + std::to_string(type), Record({.package = type})));
    }
    tvtest::WriteFile(LibraryPath(0), lib.Image());
    Call(dispid_z::InitTVZ, {Variant::I2(-1), Variant::I4(0)});
    ASSERT_EQ(ctrl->Library().DeviceCount(), 41);
    Call(dispid_z::PrintDeviceInfo);
    std::string want;
    for (size_t type = 0; type < names.size(); ++type) {
        char line[64];
        std::snprintf(line, sizeof line, "%04zu\tAmic\tD%zu\t%s%zu\tAD\r\n", type + 1, type, names[type].c_str(),
                      100 + type);
        want += line;
    }
    EXPECT_EQ(tvtest::ReadFile(CMemoryMapFile::Folder() + "/SupportDevice.txt"), want);
}

// The buffer editor: a fuse-map device (group 1 or bit-view mode 9) shows
// bits with its line length a row (32 when 0), any other the bytes.
TEST_F(TvzOperationsTest, BufferEditChoosesTheView) {
    struct Case {
        const char* name;
        int32_t device;
        bool bits;
        uint32_t bitCount;
        uint16_t columns;
    };
    const Case cases[] = {
        {"plain", 3, false, 0, 0},
        {"group 1 with line length 44", 10, true, 5892, 44},
        {"bit-view mode, no line length", 9, true, 0x80, 32},
    };
    LoadLibrary();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ctrl->SelectedDevice = c.device;
        ASSERT_TRUE(ctrl->CreateBuffer(tvz::BufferBytes(*ctrl->Library().Record(c.device))));
        std::optional<bool> bits;
        uint32_t bitCount = 0;
        uint16_t columns = 0;
        uint64_t viewSize = 0;
        platform::SetModalHook([&](const std::string&) -> std::optional<int> {
            QTimer::singleShot(0, [&] {
                QWidget* modal = QApplication::activeModalWidget();
                if (auto* b = dynamic_cast<CViewBitsBufferDlg*>(modal)) {
                    bits = true;
                    bitCount = b->BitCount;
                    columns = b->Columns;
                }
                if (auto* e = dynamic_cast<CViewBufferDlg*>(modal)) {
                    bits = false;
                    viewSize = e->ViewSize;
                }
                if (auto* d = qobject_cast<QDialog*>(modal)) d->accept();
            });
            return std::nullopt;
        });
        Call(dispid_z::BufferEdit);
        platform::SetModalHook({});
        ASSERT_TRUE(bits.has_value());
        EXPECT_EQ(*bits, c.bits);
        if (c.bits) {
            EXPECT_EQ(bitCount, c.bitCount);
            EXPECT_EQ(columns, c.columns);
        } else {
            EXPECT_EQ(viewSize, 0x4000u);
        }
    }
}

// The vendor header dialog: a new header names the selected device and the
// library version.
TEST_F(TvzOperationsTest, SetHeaderWritesANewHeader) {
    LoadLibrary();
    ctrl->SelectedDevice = 3;
    ASSERT_TRUE(ctrl->CreateBuffer(tvz::BufferBytes(*ctrl->Library().Record(3))));
    platform::SetModalHook([](const std::string&) -> std::optional<int> { return IDOK; });
    Call(dispid_z::SetHeader);
    platform::SetModalHook({});
    ASSERT_TRUE(ctrl->Buffer().ReadVendorHeader());
    const tvbuf::VendorHeaderFields& f = ctrl->Buffer().VendorFields();
    EXPECT_EQ(tvbuf::FieldText(f, tvbuf::VendorField::Memory), "D1");
    EXPECT_EQ(tvbuf::FieldText(f, tvbuf::VendorField::Etc), "TVZ-LIB-0001");
    EXPECT_EQ(tvbuf::FieldText(f, tvbuf::VendorField::CheckSum), tvbuf::SumText(ctrl->HostChecksum));
}

}  // namespace
