// Device selection of the control: buffer set-up, library reload and the
// selection members, with simulated units on 127.0.0.1 and 127.0.0.2.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <QLineEdit>
#include <QTreeWidget>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control/buffer/formats/binary_files.h"
#include "control/dialogs/config_dlg.h"
#include "control/dialogs/device_select_dlg.h"
#include "control/net/control_ctrl.h"
#include "control/core/dispatch_table.h"
#include "control/buffer/base/messages.h"
#include "control/core/model_values.h"
#include "platform/desktop.h"
#include "tests/control/control_fixture.h"
#include "tests/net/loopback_server.h"
#include "tests/support/recording_host.h"
#include "tests/support/sim_unit.h"
#include "tests/support/test_env.h"

namespace {

constexpr const char* kSim = TARVEL_BIN_DIR "/tvk_sim";
// The receive time-out of the units in the DEVICE_SELECT test: only a bound,
// far above a loaded machine's delays; the unit's word ends a try before it.
constexpr int kUnitBoundMs = 30000;

struct Dev {
    uint8_t maker;
    const char* name;
    uint16_t algorithm;
    int64_t size;
    uint8_t width;
    int64_t fileOffset = 0;
    int64_t bufferEnd = 0;
};

// Record 0: 4 KiB of bytes; 1: 2 K words; 2: zero-filled image type; 3: fuses.
TVKLibraryTables Tables() {
    const Dev devs[] = {
        {0, "MX25L8005", 1, 0x1000, 8, 0x10, 0xFFF},
        {0, "MX29F200", 1, 0x800, 16, 0, 0xFFF},
        {1, "KLM8G1", 282, 0x2000, 8},
        {2, "GAL16V8", 5, 2194, 1},
    };
    TVKLibraryTables t;
    for (const Dev& d : devs) {
        TVKDeviceRecord r{};
        r.Manufacturer = d.maker;
        std::strncpy(r.Name, d.name, sizeof r.Name - 1);
        r.Algorithm = d.algorithm;
        r.Size = d.size;
        r.Width = d.width;
        r.FileOffset = d.fileOffset;
        r.BufferEnd = d.bufferEnd;
        r.PinInfo = -1;
        t.Devices.push_back(r);
    }
    for (const char* m : {"MACRONIX", "SAMSUNG", "LATTICE"}) {
        ManufacturerRecord rec{};
        std::strncpy(rec.Name, m, sizeof rec.Name - 1);
        t.Manufacturers.push_back(rec);
    }
    return t;
}

class ControlDeviceTest : public tvtest::ControlTest {
protected:
    void SetUp() override {
        ControlTest::SetUp();
        if (HasFatalFailure()) return;
        ctrl->Buffer().OpenBufferFile(-1);
        ctrl->RunFlag = 1;
        ctrl->Link().SetPingForTest([](const std::string&, int) { return platform::PingResult::Reply; });
    }
    void TearDown() override {
        CMemoryMapFile::SetReserveHookForTest({});
        ControlTest::TearDown();
    }

    // Connects the units; a positive waitMs shortens their receive time-out.
    void Connect(tvtest::SimUnit& unit1, tvtest::SimUnit* unit2, int waitMs = 0) {
        tvtest::FindSimUnits(ctrl->Link(), ctrl->Config().Options(), unit1, unit2);
        if (HasFatalFailure()) return;
        if (waitMs > 0)
            for (auto& u : ctrl->Link().Units) u->Socket.SetTimeouts(waitMs, waitMs);
        host.clear();
    }

    std::string FirstLine() {
        const auto lines = Lines();
        return lines.empty() ? std::string() : lines.front();
    }

    bool HostGot(const std::string& line) {
        for (const auto& l : Lines())
            if (l == line) return true;
        return false;
    }

    uint8_t ByteAt(uint64_t offset) {
        uint8_t b = 0xEE;
        EXPECT_TRUE(ctrl->Buffer().ReadData(offset, &b, 1));
        return b;
    }

    int32_t Invoke(DISPID id, std::vector<Variant> args = {}) {
        Variant result;
        EXPECT_EQ(ctrl->Invoke(id, args.data(), static_cast<unsigned>(args.size()), &result), S_OK);
        return result.boolVal() ? TRUE : FALSE;
    }
};

TEST_F(ControlDeviceTest, OwnsTheLibrarySharedByBufferAndLink) {
    EXPECT_EQ(ctrl->Buffer().Library(), &ctrl->Library());
    EXPECT_EQ(ctrl->Link().Library, &ctrl->Library());
    EXPECT_TRUE(ctrl->Library().IsEmpty());
    EXPECT_EQ(ctrl->SelectedDevice, 0);
}

TEST_F(ControlDeviceTest, SilentSelectionWithoutUnitsSetsTheBufferUp) {
    ctrl->Library().SetTables(Tables());
    Options().DefaultData = 0x5A;
    struct Case {
        const char* maker;
        const char* device;
        BOOL clear;
        int32_t selected;  // -1: the selection fails and nothing changes
        uint64_t size;
        uint8_t first;  // byte 0 after the selection
    } cases[] = {
        {"MACRONIX", "MX25L8005", FALSE, 0, 0x1000, 0xAB},  // the buffer file keeps its bytes
        {"MACRONIX", "MX29F200", TRUE, 1, 0x1000, 0x5A},
        {"SAMSUNG", "KLM8G1", TRUE, 2, 0x2000, 0x00},
        {"LATTICE", "GAL16V8", TRUE, 3, 2194, 0x5A},  // one byte per fuse
        {"SAMSUNG", "MX25L8005", TRUE, -1, 0, 0},     // the name under another maker
        {"macronix", "MX25L8005", TRUE, -1, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        ASSERT_TRUE(ctrl->Buffer().CreateMapping(0x100));
        const uint8_t mark = 0xAB;
        ASSERT_TRUE(ctrl->Buffer().WriteData(0, &mark, 1));
        ctrl->SelectedDevice = 0;
        Options().ClearSelectDevice = c.clear;
        Options().FileOffset = 0x77;
        host.clear();

        EXPECT_EQ(Invoke(dispid_k::SelectDeviceSilentMode, {Variant::Bstr(c.maker), Variant::Bstr(c.device)}),
                  FALSE);
        if (c.selected < 0) {
            EXPECT_EQ(ctrl->Buffer().BufferSize(), 0x100u);
            EXPECT_EQ(Options().FileOffset, 0x77u);
            EXPECT_TRUE(Lines().empty());
            continue;
        }
        EXPECT_EQ(ctrl->SelectedDevice, c.selected);
        EXPECT_EQ(ctrl->Buffer().BufferSize(), c.size);
        EXPECT_EQ(ByteAt(0), c.first);
        EXPECT_EQ(ByteAt(c.size - 1), c.clear ? c.first : 0);
        const TVKDeviceRecord& r = *ctrl->Library().Device(c.selected);
        EXPECT_EQ(Options().FileOffset, static_cast<uint64_t>(r.FileOffset));
        EXPECT_EQ(Options().BufferEnd, static_cast<uint64_t>(r.BufferEnd));
        EXPECT_EQ(tvbuf::TheCommonTarBlock().Name(0), c.device);
        EXPECT_EQ(std::string(tvbuf::TheCommonTarBlock().tag), "COMMON_TAR2");
        EXPECT_EQ(HostGot("UM_MESSAGE_REQUEST 5 26 -1"), c.clear == TRUE);
        EXPECT_FALSE(HostGot("UM_OPERATION_STATE 0 0"));  // no unit was found
    }
}

TEST_F(ControlDeviceTest, ClearBufferFillsWithTheDeviceFillByte) {
    ctrl->Library().SetTables(Tables());
    Options().DefaultData = 0x1C3;  // low byte used
    ASSERT_TRUE(ctrl->Buffer().CreateMapping(0x3000));
    for (auto [device, fill] : {std::pair{0, 0xC3}, {2, 0x00}}) {
        ctrl->SelectedDevice = device;
        host.clear();
        EXPECT_EQ(Invoke(dispid_k::ClearBuffer), TRUE);
        EXPECT_EQ(ByteAt(0), fill);
        EXPECT_EQ(ByteAt(0x2FFF), fill);
        EXPECT_FALSE(HostGot("UM_MESSAGE_REQUEST 5 26 -1"));  // the start notice belongs to a new buffer
        EXPECT_FALSE(HostGot("UM_OPERATION_STATE 0 0"));
    }
    ctrl->RunFlag = 0;
    EXPECT_EQ(Invoke(dispid_k::ClearBuffer), FALSE);
}

struct Reselect {
    const char* name;
    bool firstClearRuns;  // the run flag is set for the first selection's clear
    void (*between)(CTarvelKActiveXACtrl&);
    uint8_t fill;         // every byte after the second selection
    bool sumsKept;        // the sums taken after the first stay current
};

// With "Buffer clear before selecting new device.", a selection that makes
// the buffer again over one that holds only the fill byte since the last
// clear changes no byte, so the sums taken since hold; anything written
// since, another fill byte, or a clear that did not run leaves it to clear.
TEST_F(ControlDeviceTest, AClearOnSelectionOverACleanBufferKeepsItsSums) {
    ctrl->Library().SetTables(Tables());
    const Reselect cases[] = {
        {"nothing since", true, [](CTarvelKActiveXACtrl&) {}, 0x5A, true},
        {"a byte written since", true,
         [](CTarvelKActiveXACtrl& k) {
             const uint8_t b = 0xAB;
             EXPECT_TRUE(k.Buffer().WriteData(0x20, &b, 1));
         },
         0x5A, false},
        {"another fill byte", true, [](CTarvelKActiveXACtrl& k) { k.Config().Options().DefaultData = 0x3C; }, 0x3C,
         false},
        {"the first clear did not run", false, [](CTarvelKActiveXACtrl&) {}, 0x5A, false},
    };
    for (const Reselect& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(ctrl->Buffer().CreateMapping(0x100));
        const std::vector<uint8_t> marks(0x100, 0xAB);
        ASSERT_TRUE(ctrl->Buffer().WriteData(0, marks.data(), marks.size()));
        Options().ClearSelectDevice = TRUE;
        Options().DefaultData = 0x5A;
        ctrl->RunFlag = c.firstClearRuns ? 1 : 0;
        ctrl->SelectDeviceSilentMode("MACRONIX", "MX25L8005");
        ctrl->RunFlag = 1;
        ASSERT_TRUE(ctrl->ChecksumCRCGUI());
        const std::string sums = ctrl->GetCheckSumGUI() + "/" + ctrl->GetCRCSumGUI();
        c.between(*ctrl);

        ctrl->SelectDeviceSilentMode("MACRONIX", "MX25L8005");
        EXPECT_EQ(ctrl->Buffer().ChecksumCurrent() && ctrl->Buffer().CRCCurrent(), c.sumsKept);
        std::vector<uint8_t> now(0x1000);
        ASSERT_TRUE(ctrl->Buffer().ReadData(0, now.data(), now.size()));
        EXPECT_EQ(std::count(now.begin(), now.end(), c.fill), 0x1000);
        if (c.sumsKept) {
            EXPECT_EQ(ctrl->GetCheckSumGUI() + "/" + ctrl->GetCRCSumGUI(), sums);
            ASSERT_TRUE(ctrl->ChecksumCRCGUI());
            EXPECT_EQ(ctrl->GetCheckSumGUI() + "/" + ctrl->GetCRCSumGUI(), sums);
        }
    }
}

// A selection whose buffer cannot be made fails and leaves the selection,
// the buffer and the options as they were; the units are not told.
TEST_F(ControlDeviceTest, BufferFailureFailsTheSelectionAndKeepsTheOneBefore) {
    ctrl->Library().SetTables(Tables());
    ctrl->Link().Found = TRUE;  // found, but no unit left in the list
    ASSERT_EQ(ctrl->SelectDeviceSilentMode("MACRONIX", "MX25L8005"), TRUE);
    Options().FileOffset = 0x77;
    CMemoryMapFile::SetReserveHookForTest([](int, uint64_t) { return ENOSPC; });
    host.clear();
    EXPECT_EQ(ctrl->SelectDeviceSilentMode("SAMSUNG", "KLM8G1"), FALSE);
    EXPECT_EQ(ctrl->SelectedDevice, 0);
    EXPECT_EQ(ctrl->GetDeviceName(), "MX25L8005");
    EXPECT_TRUE(ctrl->Buffer().HasMapping());
    EXPECT_EQ(ctrl->Buffer().BufferSize(), 0x1000u);
    EXPECT_EQ(Options().FileOffset, 0x77u);
    EXPECT_TRUE(HostGot("UM_MESSAGE_REQUEST 0 Create buffer failed."));
    EXPECT_TRUE(HostGot("UM_MESSAGE_REQUEST 4 Device selection failed; device 0 stays selected."));
    EXPECT_FALSE(HostGot("UM_OPERATION_STATE 0 0"));

    // Without units the silent selection still fails.
    ctrl->Link().Found = FALSE;
    host.clear();
    EXPECT_EQ(ctrl->SelectDeviceSilentMode("SAMSUNG", "KLM8G1"), FALSE);
    EXPECT_EQ(ctrl->SelectedDevice, 0);
    EXPECT_TRUE(HostGot("UM_MESSAGE_REQUEST 0 Create buffer failed."));
    ctrl->Link().Found = TRUE;

    CMemoryMapFile::SetReserveHookForTest({});
    host.clear();
    EXPECT_EQ(ctrl->SelectDeviceSilentMode("MACRONIX", "MX29F200"), TRUE);
    EXPECT_EQ(ctrl->SelectedDevice, 1);
    EXPECT_TRUE(HostGot("UM_OPERATION_STATE 0 0"));
}

// A unit that refuses the device fails the selection: the control keeps the
// device before it, and the units that took the new one are told the old one
// again.
TEST_F(ControlDeviceTest, RefusedSelectionLeavesTheOldDeviceEverywhere) {
    ctrl->Library().SetTables(Tables());
    tvtest::SimUnit unit1(kSim);
    tvtest::SimUnit unit2(kSim, {"--address", "127.0.0.2"});
    Connect(unit1, &unit2);
    ASSERT_EQ(ctrl->SelectDeviceSilentMode("MACRONIX", "MX25L8005"), TRUE);
    ASSERT_TRUE(unit2.Send("set DEVICE_SELECT=fail"));
    host.clear();
    EXPECT_EQ(ctrl->SelectDeviceSilentMode("MACRONIX", "MX29F200"), FALSE);
    EXPECT_EQ(ctrl->SelectedDevice, 0);
    EXPECT_EQ(ctrl->GetDeviceName(), "MX25L8005");
    EXPECT_EQ(ctrl->Buffer().BufferSize(), 0x1000u);
    EXPECT_TRUE(HostGot("UM_MESSAGE_REQUEST 4 Tarvel-K (127.0.0.2) did not take device 1."));
    EXPECT_TRUE(HostGot("UM_MESSAGE_REQUEST 4 Device selection failed; device 0 stays selected."));
    const auto frames = unit1.ReceivedFrames();
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[frames.size() - 2], "00034TV-KAPA&COM:DEVICE_SELECT&DEVICE:1");
    EXPECT_EQ(frames.back(), "00034TV-KAPA&COM:DEVICE_SELECT&DEVICE:0");
}

TEST_F(ControlDeviceTest, ReinitUnitReloadsTheCacheFile) {
    CTVKLibrary& lib = ctrl->Library();
    Options().UnitSelection = 1;
    ctrl->SelectedDevice = 2;
    EXPECT_EQ(ctrl->ReinitUnit(), FALSE);  // no cache file yet
    EXPECT_EQ(ctrl->SelectedDevice, 0);

    TVKLibraryTables three = Tables();
    three.Devices.resize(3);
    ASSERT_TRUE(lib.WriteSelectFile(1, three, ""));
    ctrl->SelectedDevice = 3;  // beyond the new library
    EXPECT_EQ(ctrl->ReinitUnit(), TRUE);
    EXPECT_EQ(lib.DeviceCount(), 3);
    EXPECT_EQ(ctrl->SelectedDevice, 0);
    EXPECT_EQ(ctrl->Buffer().BufferSize(), 0x1000u);

    ctrl->SelectedDevice = 2;
    CMemoryMapFile::SetReserveHookForTest([](int, uint64_t) { return ENOSPC; });
    EXPECT_EQ(ctrl->ReinitUnit(), TRUE);  // the library loaded; the buffer failed
    EXPECT_EQ(ctrl->SelectedDevice, 2);
    EXPECT_TRUE(HostGot("UM_MESSAGE_REQUEST 0 Create buffer failed."));
    CMemoryMapFile::SetReserveHookForTest({});

    ASSERT_TRUE(lib.WriteSelectFile(1, TVKLibraryTables{}, ""));
    EXPECT_EQ(ctrl->ReinitUnit(), FALSE);  // nothing to select
    EXPECT_EQ(ctrl->SelectedDevice, 0);
}

TEST_F(ControlDeviceTest, DeviceSelectWaitsForSlowUnits) {
    ctrl->Library().SetTables(Tables());
    tvtest::SimUnit unit1(kSim);
    tvtest::SimUnit unit2(kSim, {"--address", "127.0.0.2"});
    // The clock only bounds the waits: a try of unit 2 times out when the
    // unit, holding its answer, says it went quiet; the test lets it answer
    // after a number of those time-outs.
    Connect(unit1, &unit2, kUnitBoundMs);
    constexpr int kNever = -1;
    int answerAfter = kNever;  // time-outs of unit 2 before it may answer
    int timeouts = 0;
    bool released = false;
    for (auto& u : ctrl->Link().Units) {
        if (u->Address != "127.0.0.2") continue;
        u->Socket.SetQuietSign([&](int fd) {
            if (released || !tvtest::UnitWentQuiet(fd)) return false;
            if (++timeouts == answerAfter) released = unit2.Send("set select-hold=off");
            return true;
        });
    }
    struct Case {
        const char* what;
        std::string set1, set2;  // control lines after a reset; empty: none
        int answerAfter;         // unit 2 holds its answer for this many time-outs
        BOOL expected;
        bool notNetwork;
    } cases[] = {
        {"prompt", "", "", kNever, TRUE, false},
        {"slow, within the tries", "", "select-hold=on", CTarvelKActiveXACtrl::kDeviceSelectTries - 1, TRUE, false},
        {"fail", "DEVICE_SELECT=fail", "", kNever, FALSE, false},
        {"busy", "", "DEVICE_SELECT=busy", kNever, FALSE, true},
        {"unknown", "DEVICE_SELECT=unk", "", kNever, FALSE, true},
        // Last: the reply comes after the link gave up on it.
        {"slower than the tries", "", "select-hold=on", kNever, FALSE, false},
    };
    auto setUp = [](tvtest::SimUnit& unit, const std::string& line) {
        return unit.Send("clear") && unit.Send("set select-delay-ms=0 select-hold=off") &&
               (line.empty() || unit.Send("set " + line));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(setUp(unit1, c.set1));
        ASSERT_TRUE(setUp(unit2, c.set2));
        answerAfter = c.answerAfter;
        timeouts = 0;
        released = false;
        host.clear();
        EXPECT_EQ(ctrl->SelectDeviceSilentMode("MACRONIX", "MX29F200"), c.expected);
        EXPECT_EQ(FirstLine(), "UM_OPERATION_STATE 0 0");
        EXPECT_EQ(HostGot("UM_MESSAGE_REQUEST 4 Tarvel-K is not the network mode."), c.notNetwork);
        const bool held = c.set2 == "select-hold=on";
        EXPECT_EQ(timeouts, !held ? 0 : c.answerAfter == kNever ? CTarvelKActiveXACtrl::kDeviceSelectTries
                                                               : c.answerAfter);
    }
    EXPECT_TRUE(unit2.Send("set select-hold=off"));
    // Unit 2 is not asked once unit 1 failed.
    const auto frames = unit2.ReceivedFrames();
    EXPECT_EQ(std::count(frames.begin(), frames.end(), "00034TV-KAPA&COM:DEVICE_SELECT&DEVICE:1"), 4);
}

TEST_F(ControlDeviceTest, ReadDeviceTakesOnlyAnAgreedIndexInTheLibrary) {
    ctrl->Library().SetTables(Tables());
    EXPECT_EQ(Invoke(dispid_k::ReadDevice), FALSE);
    EXPECT_EQ(Lines(), std::vector<std::string>{"UM_MESSAGE_REQUEST 1 Not find Tarvel-K."});

    tvtest::SimUnit unit1(kSim);
    tvtest::SimUnit unit2(kSim, {"--address", "127.0.0.2"});
    Connect(unit1, &unit2);
    // The control's pauses, counted instead of slept.
    std::vector<int> pauses;
    LinkTimings timings = ctrl->Link().Timings();
    timings.sleep = [&pauses](int ms) { pauses.push_back(ms); };
    ctrl->Link().SetTimings(timings);
    struct Case {
        const char* set1;
        const char* set2;
        BOOL expected;
        int32_t selected;  // SelectedDevice afterwards (starts at 0)
        bool pause;  // half a second when the units disagree
        const char* message;  // a host line expected, or null
    } cases[] = {
        {"device=2", "device=2", TRUE, 2, false, nullptr},
        {"device=1", "device=3", FALSE, 0, true, nullptr},
        {"device=4", "device=4", FALSE, 0, false, "UM_MESSAGE_REQUEST 4 Selected device 4 is not in the library."},
        {"device=-1", "device=-1", FALSE, 0, false,
         "UM_MESSAGE_REQUEST 4 Selected device -1 is not in the library."},
        {"device=1", "SELECTED_DEVICE_REQUEST=busy", FALSE, 0, false,
         "UM_MESSAGE_REQUEST 4 Tarvel-K is not the network mode."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.set1) + " " + c.set2);
        ASSERT_TRUE(unit1.Send(std::string("set ") + c.set1));
        ASSERT_TRUE(unit2.Send("clear"));
        ASSERT_TRUE(unit2.Send(std::string("set ") + c.set2));
        ctrl->SelectedDevice = 0;
        host.clear();
        pauses.clear();
        EXPECT_EQ(ctrl->ReadDevice(), c.expected);
        EXPECT_EQ(pauses, c.pause ? std::vector<int>{500} : std::vector<int>{});
        EXPECT_EQ(ctrl->SelectedDevice, c.selected);
        EXPECT_EQ(FirstLine(), "UM_OPERATION_STATE 0 0");
        if (c.message) {
            EXPECT_TRUE(HostGot(c.message));
        }
        if (c.expected) {
            EXPECT_EQ(ctrl->Buffer().BufferSize(), 0x2000u);
        }
    }

    // A buffer that cannot be created is reported and fails the command; the
    // device selected before stays.
    ASSERT_TRUE(unit1.Send("set device=1"));
    ASSERT_TRUE(unit2.Send("clear"));
    ASSERT_TRUE(unit2.Send("set device=1"));
    // An empty buffer file: the device's buffer must grow.
    ASSERT_EQ(::truncate(ctrl->Buffer().BufferFilePath().c_str(), 0), 0);
    CMemoryMapFile::SetReserveHookForTest([](int, uint64_t) { return ENOSPC; });
    ctrl->SelectedDevice = 0;
    host.clear();
    EXPECT_EQ(ctrl->ReadDevice(), FALSE);
    EXPECT_EQ(ctrl->SelectedDevice, 0);
    EXPECT_TRUE(HostGot("UM_MESSAGE_REQUEST 0 Create buffer failed."));
    EXPECT_TRUE(HostGot("UM_MESSAGE_REQUEST 4 Device selection failed; device 0 stays selected."));
}

// Before the library was uploaded every command that needs it refuses, and
// says why in the host's log, without opening anything.
TEST_F(ControlDeviceTest, CommandsThatNeedTheLibrarySayWhyBeforeItIsUploaded) {
    const std::string file = env.Path("data.bin");
    tvtest::WriteFile(file, std::string(16, 'x'));
    struct Row {
        const char* name;
        std::function<int32_t(CTarvelKActiveXACtrl&)> call;
    };
    std::string text = "mx";
    const Row rows[] = {
        {"SelectDevice", [&](CTarvelKActiveXACtrl& c) { return c.SelectDevice(&text); }},
        {"SelectDeviceSilentMode", [](CTarvelKActiveXACtrl& c) { return c.SelectDeviceSilentMode("MAKER", "DEV"); }},
        {"FileOpen", [&](CTarvelKActiveXACtrl& c) { return c.FileOpen(&text); }},
        {"FileOpenSilentMode", [&](CTarvelKActiveXACtrl& c) { return c.FileOpenSilentMode(file, 1); }},
        {"FileSaveSilentMode", [&](CTarvelKActiveXACtrl& c) { return c.FileSaveSilentMode(env.Path("out.bin"), 1); }},
        {"FileMerge", [&](CTarvelKActiveXACtrl& c) { return c.FileMerge(&text); }},
        {"DownloadData", [](CTarvelKActiveXACtrl& c) { return c.DownloadData(); }},
        {"DownloadFileSilentMode", [&](CTarvelKActiveXACtrl& c) { return c.DownloadFileSilentMode(file); }},
        {"SetHeader", [](CTarvelKActiveXACtrl& c) { return c.SetHeader(); }},
        {"BufferEdit", [](CTarvelKActiveXACtrl& c) { return c.BufferEdit(), FALSE; }},
    };
    for (const Row& r : rows) {
        host.clear();
        EXPECT_EQ(r.call(*ctrl), FALSE) << r.name;
        EXPECT_EQ(Lines(), std::vector<std::string>{"UM_MESSAGE_REQUEST 4 No device library: run Upload Library first."})
            << r.name;
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << r.name;
    }
    EXPECT_FALSE(std::filesystem::exists(env.Path("out.bin")));
}

TEST_F(ControlDeviceTest, SelectDeviceRunsTheDialog) {
    std::string find = "mx";
    EXPECT_EQ(Invoke(dispid_k::SelectDevice, {Variant::BstrRef(&find)}), FALSE);  // empty library

    ctrl->Library().SetTables(Tables());
    // Picks the row named `device`, or cancels for an empty name.
    auto answer = [](const QString& device, const QString& typed) {
        QTimer::singleShot(0, [device, typed] {
            auto* dlg = dynamic_cast<CSelectDeviceDlg*>(QApplication::activeModalWidget());
            ASSERT_NE(dlg, nullptr);
            if (device.isEmpty()) return dlg->reject();
            dlg->FindField()->setText(typed);
            dlg->OnFindChanged();
            QTreeWidget* list = dlg->DeviceList();
            for (int i = 0; i < list->topLevelItemCount(); ++i)
                if (list->topLevelItem(i)->text(0) == device) list->setCurrentItem(list->topLevelItem(i));
            dlg->OnOK();
            if (dlg->isVisible()) dlg->reject();  // no such row: never hang
        });
    };

    answer("", "");
    EXPECT_EQ(Invoke(dispid_k::SelectDevice, {Variant::BstrRef(&find)}), FALSE);
    EXPECT_EQ(find, "mx");
    EXPECT_EQ(ctrl->SelectedDevice, 0);

    answer("MX29F200", "F2");
    EXPECT_EQ(Invoke(dispid_k::SelectDevice, {Variant::BstrRef(&find)}), TRUE);  // no unit: TRUE
    EXPECT_EQ(find, "F2");
    EXPECT_EQ(ctrl->SelectedDevice, 1);
    EXPECT_EQ(ctrl->Buffer().BufferSize(), 0x1000u);

    // A dialog answered without a chosen device selects nothing.
    platform::SetModalHook([](const std::string& name) -> std::optional<int> {
        return name == "CSelectDeviceDlg" ? std::optional<int>(IDOK) : std::nullopt;
    });
    EXPECT_EQ(ctrl->SelectDevice(&find), FALSE);
    EXPECT_EQ(ctrl->SelectedDevice, 1);

    CMemoryMapFile::SetReserveHookForTest([](int, uint64_t) { return ENOSPC; });
    platform::SetModalHook({});
    answer("KLM8G1", "klm");
    EXPECT_EQ(ctrl->SelectDevice(&find), FALSE);
    EXPECT_EQ(ctrl->SelectedDevice, 1);  // the selection before stands
    EXPECT_EQ(ctrl->Buffer().BufferSize(), 0x1000u);
    EXPECT_EQ(find, "klm");
    EXPECT_TRUE(HostGot("UM_MESSAGE_REQUEST 0 Create buffer failed."));
}

TEST_F(ControlDeviceTest, UploadLibraryLoadsTheUnitsLibrary) {
    EXPECT_EQ(Invoke(dispid_k::UploadLibrary), FALSE);
    EXPECT_EQ(Lines(), std::vector<std::string>{"UM_MESSAGE_REQUEST 1 Not find Tarvel-K."});

    tvtest::SimUnit unit(kSim);
    Connect(unit, nullptr);
    ctrl->SelectedDevice = 7;
    EXPECT_EQ(Invoke(dispid_k::UploadLibrary), TRUE);
    EXPECT_EQ(FirstLine(), "UM_OPERATION_STATE 0 0");
    EXPECT_TRUE(std::filesystem::exists(ctrl->Library().CacheFilePath(1)));
    ASSERT_GT(ctrl->Library().DeviceCount(), 7);
    EXPECT_EQ(ctrl->SelectedDevice, 7);
    EXPECT_EQ(ctrl->Buffer().BufferSize(), ctrl->Library().Device(7)->ByteSize().value());
}

// Names that fill their fields travel whole from the unit through the cache
// file to a silent selection by those names.
TEST_F(ControlDeviceTest, FullWidthNamesFromTheUnitSelectSilently) {
    const std::string maker = "NORTHWIND SEMICONDUCTOR LTD";      // 27 characters: the whole field
    const std::string device = "NW25Q128JVSIQ-EXTENDED-TEMP-RNG";  // 31 characters
    tvtest::SimUnit unit(kSim);
    Connect(unit, nullptr);
    ASSERT_EQ(Invoke(dispid_k::UploadLibrary), TRUE);

    const std::string file = tvtest::ReadFile(ctrl->Library().CacheFilePath(1));
    ASSERT_GE(file.size(), 32 + 34 * 344 + 6 * 27u);
    EXPECT_EQ(file.substr(32 + 7 * 344 + 7, 31), device);
    EXPECT_EQ(file.substr(32 + 34 * 344 + 5 * 27, 27), maker);

    host.clear();
    EXPECT_EQ(Invoke(dispid_k::SelectDeviceSilentMode, {Variant::Bstr(maker), Variant::Bstr(device)}), TRUE);
    EXPECT_EQ(ctrl->SelectedDevice, 7);
    EXPECT_EQ(tvbuf::TheCommonTarBlock().Name(0), device);
    const auto frames = unit.ReceivedFrames();
    EXPECT_EQ(std::count(frames.begin(), frames.end(), "00034TV-KAPA&COM:DEVICE_SELECT&DEVICE:7"), 1);

    // The name cut by one character is another name.
    ctrl->SelectedDevice = 0;
    EXPECT_EQ(ctrl->SelectDeviceSilentMode(maker.substr(0, 26), device), FALSE);
    EXPECT_EQ(ctrl->SelectDeviceSilentMode(maker, device.substr(0, 30)), FALSE);
    EXPECT_EQ(ctrl->SelectedDevice, 0);
}

// Every selection copies the record's four buffer defaults into the options.
TEST_F(ControlDeviceTest, SelectionCopiesTheFourBufferOptions) {
    struct Case {
        const char* device;
        int64_t fileOffset, bufferOffset, bufferStart, bufferEnd;
    } cases[] = {
        {"OPT-A", 0x10, 0x20, 0x30, 0xFFF},
        {"OPT-B", 0x800, 0x8000, 0x100, 0x7FF},
        {"OPT-C", 0, 0, 0, 0},
    };
    TVKLibraryTables t = Tables();
    for (const Case& c : cases) {
        TVKDeviceRecord r{};
        std::strncpy(r.Name, c.device, sizeof r.Name - 1);
        r.Size = 0x1000;
        r.Width = 8;
        r.PinInfo = -1;
        r.FileOffset = c.fileOffset;
        r.BufferOffset = c.bufferOffset;
        r.BufferStart = c.bufferStart;
        r.BufferEnd = c.bufferEnd;
        t.Devices.push_back(r);
    }
    ctrl->Library().SetTables(t);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        Options().FileOffset = Options().BufferOffset = Options().BufferStart = Options().BufferEnd = 0xDEAD;
        EXPECT_EQ(ctrl->SelectDeviceSilentMode("MACRONIX", c.device), FALSE);  // no unit
        EXPECT_EQ(Options().FileOffset, static_cast<uint64_t>(c.fileOffset));
        EXPECT_EQ(Options().BufferOffset, static_cast<uint64_t>(c.bufferOffset));
        EXPECT_EQ(Options().BufferStart, static_cast<uint64_t>(c.bufferStart));
        EXPECT_EQ(Options().BufferEnd, static_cast<uint64_t>(c.bufferEnd));
    }
}

// A record whose size cannot be a buffer is refused with a log line: by name,
// by the units' report and on a library reload. Nothing of a wrong size is
// created.
TEST_F(ControlDeviceTest, DeviceWithoutAUsableSizeIsRefused) {
    struct Bad {
        const char* device;
        uint8_t width;
        int64_t size;
    } bad[] = {
        {"WIDE64", 64, int64_t{1} << 62},            // 2^65 bytes: beyond 64 bits
        {"NEGATIVE", 8, -16},
        {"BEYOND", 16, (int64_t{1} << 47) + 1},     // just past the largest buffer
    };
    TVKLibraryTables t = Tables();
    for (const Bad& b : bad) {
        TVKDeviceRecord r{};
        std::strncpy(r.Name, b.device, sizeof r.Name - 1);
        r.Width = b.width;
        r.Size = b.size;
        r.BufferEnd = -1;
        r.ChecksumEnd = -1;
        r.PinInfo = -1;
        t.Devices.push_back(r);
    }
    auto line = [](const Bad& b) {
        return "UM_MESSAGE_REQUEST 4 Device " + std::string(b.device) + " refused: size " + std::to_string(b.size) +
               " of width " + std::to_string(b.width) + " gives no usable buffer.";
    };
    ctrl->Library().SetTables(t);
    ctrl->Link().Found = TRUE;  // found, but no unit left in the list
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.device);
        ASSERT_TRUE(ctrl->Buffer().CreateMapping(0x100));
        ctrl->SelectedDevice = 0;
        Options().FileOffset = 0x77;
        host.clear();
        EXPECT_EQ(ctrl->SelectDeviceSilentMode("MACRONIX", b.device), FALSE);
        EXPECT_EQ(Lines(), std::vector<std::string>{line(b)});  // no unit is told
        EXPECT_EQ(ctrl->SelectedDevice, 0);
        EXPECT_EQ(ctrl->Buffer().BufferSize(), 0x100u);
        EXPECT_EQ(Options().FileOffset, 0x77u);
    }
    ctrl->Link().Found = FALSE;

    // The units agree on the first refused record.
    tvtest::SimUnit unit(kSim, {"--device", "4"});
    Connect(unit, nullptr);
    ASSERT_TRUE(ctrl->Buffer().CreateMapping(0x100));
    EXPECT_EQ(ctrl->ReadDevice(), FALSE);
    EXPECT_TRUE(HostGot(line(bad[0])));
    EXPECT_EQ(ctrl->SelectedDevice, 0);
    EXPECT_EQ(ctrl->Buffer().BufferSize(), 0x100u);

    // Reloaded with such a record selected: the library loads, the buffer is
    // refused and left without a mapping.
    Options().UnitSelection = 1;
    ASSERT_TRUE(ctrl->Library().WriteSelectFile(1, t, ""));
    ctrl->SelectedDevice = 5;
    host.clear();
    EXPECT_EQ(ctrl->ReinitUnit(), TRUE);
    EXPECT_EQ(ctrl->SelectedDevice, 5);
    EXPECT_EQ(ctrl->Library().Device(5)->BufferEnd, -1);  // nothing computed from the size
    EXPECT_EQ(Lines(), (std::vector<std::string>{line(bad[1]), "UM_MESSAGE_REQUEST 0 Create buffer failed."}));
    EXPECT_FALSE(ctrl->Buffer().HasMapping());
}

// Stop ends a library download that a unit trickles a byte at a time; the
// old cache and library stay.
TEST_F(ControlDeviceTest, StopEndsATricklingLibraryUpload) {
    std::atomic<int32_t>& runFlag = ctrl->RunFlag;
    linktest::LoopbackServer fake([&runFlag](int fd) {
        std::string text;
        while (linktest::ReadFrame(fd, text)) {
            const std::string name = text.substr(text.find("&COM:") + 5);
            if (name == "LIBVER_REQUEST") {
                linktest::WriteAll(fd, linktest::Framed("TV-KAPA&RES:OK&COM:LIBVER_REQUEST&VERSION:VER3.0"));
                continue;
            }
            if (name != "DEVICE_LIST_REQUEST") {
                linktest::WriteAll(fd, linktest::Framed("TV-KAPA&RES:FAIL&COM:UNK_COMMAND"));
                continue;
            }
            linktest::WriteAll(fd, linktest::Framed("TV-KAPA&RES:OK&COM:DEVICE_LIST_REQUEST&DEVICES:2"));
            for (int sent = 1; sent <= 2 * 344; ++sent) {
                if (!linktest::WriteAll(fd, std::string(1, '\0'))) return;
                if (sent == 2) runFlag = 0;  // the operator stops
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    });
    auto u = std::make_unique<CNETDevice>();
    ASSERT_TRUE(u->Socket.Create());
    // Only the Stop ends the upload: no time-out runs out meanwhile.
    u->Socket.SetTimeouts(600000, 600000);
    ASSERT_TRUE(u->Socket.Connect("127.0.0.1", fake.port(), 600000));
    ctrl->Link().Units.push_back(std::move(u));
    ctrl->Link().Found = TRUE;
    Options().UnitSelection = 1;
    ctrl->Library().SetTables(Tables());
    tvtest::WriteFile(ctrl->Library().CacheFilePath(1), "old cache");

    EXPECT_EQ(Invoke(dispid_k::UploadLibrary), FALSE);
    ctrl->Link().Units.clear();
    bool stopped = false;
    for (const auto& l : Lines())
        stopped = stopped || l.rfind("UM_MESSAGE_REQUEST 4 Library transfer stopped: ", 0) == 0;
    EXPECT_TRUE(stopped);
    EXPECT_EQ(tvtest::ReadFile(ctrl->Library().CacheFilePath(1)), "old cache");
    EXPECT_EQ(ctrl->Library().DeviceCount(), 4);
}

}  // namespace
