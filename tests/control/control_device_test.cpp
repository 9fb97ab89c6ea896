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
#include <memory>
#include <string>
#include <vector>

#include "control/buffer/binary_files.h"
#include "control/dialogs/config_dlg.h"
#include "control/dialogs/device_select_dlg.h"
#include "control/link/control_ctrl.h"
#include "control/link/dispatch_table.h"
#include "control/link/messages.h"
#include "control/link/model_values.h"
#include "platform/desktop.h"
#include "tests/control/control_fixture.h"
#include "tests/support/recording_host.h"
#include "tests/support/sim_unit.h"
#include "tests/support/test_env.h"

namespace {

constexpr const char* kSim = TARVEL_BIN_DIR "/tvk_sim";
constexpr int kUnitWaitMs = 100;  // one receive time-out of a unit in the DEVICE_SELECT test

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
        ASSERT_TRUE(unit1.started());
        Options().Unit1 = {"127.0.0.1", unit1.port(), config_defaults::kPassword};
        Options().UnitSelection = 1;
        if (unit2) {
            ASSERT_TRUE(unit2->started());
            Options().Unit2 = {"127.0.0.2", unit2->port(), config_defaults::kPassword};
            Options().UnitSelection = 0;
        }
        ASSERT_EQ(ctrl->Link().Find(Options()), unit2 ? 2 : 1);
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

TEST_F(ControlDeviceTest, BufferFailureIsReportedAndFailsTheSelection) {
    ctrl->Library().SetTables(Tables());
    CMemoryMapFile::SetReserveHookForTest([](int, uint64_t) { return ENOSPC; });
    ctrl->Link().Found = TRUE;  // found, but no unit left in the list
    EXPECT_EQ(ctrl->SelectDeviceSilentMode("MACRONIX", "MX29F200"), FALSE);
    EXPECT_EQ(ctrl->SelectedDevice, 1);  // the selection stands
    EXPECT_TRUE(HostGot("UM_MESSAGE_REQUEST 0 Create buffer failed."));
    EXPECT_TRUE(HostGot("UM_OPERATION_STATE 0 0"));

    // Without units the silent selection still fails.
    ctrl->Link().Found = FALSE;
    host.clear();
    EXPECT_EQ(ctrl->SelectDeviceSilentMode("MACRONIX", "MX25L8005"), FALSE);
    EXPECT_EQ(ctrl->SelectedDevice, 0);
    EXPECT_TRUE(HostGot("UM_MESSAGE_REQUEST 0 Create buffer failed."));
    ctrl->Link().Found = TRUE;

    CMemoryMapFile::SetReserveHookForTest({});
    host.clear();
    EXPECT_EQ(ctrl->SelectDeviceSilentMode("MACRONIX", "MX29F200"), TRUE);
    EXPECT_TRUE(HostGot("UM_OPERATION_STATE 0 0"));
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
    Connect(unit1, &unit2, kUnitWaitMs);
    const std::string slow = "select-delay-ms=" + std::to_string(kUnitWaitMs * 5);
    const std::string tooSlow =
        "select-delay-ms=" + std::to_string(kUnitWaitMs * (CTarvelKActiveXACtrl::kDeviceSelectTries + 4));
    struct Case {
        const char* what;
        std::string set1, set2;  // control lines after a reset; empty: none
        BOOL expected;
        bool notNetwork;
    } cases[] = {
        {"prompt", "", "", TRUE, false},
        {"slow, within the tries", "", slow, TRUE, false},
        {"fail", "DEVICE_SELECT=fail", "", FALSE, false},
        {"busy", "", "DEVICE_SELECT=busy", FALSE, true},
        {"unknown", "DEVICE_SELECT=unk", "", FALSE, true},
        // Last: the reply arrives after the link gave up on it.
        {"slower than the tries", "", tooSlow, FALSE, false},
    };
    auto setUp = [](tvtest::SimUnit& unit, const std::string& line) {
        return unit.Send("clear") && unit.Send("set select-delay-ms=0") && (line.empty() || unit.Send("set " + line));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(setUp(unit1, c.set1));
        ASSERT_TRUE(setUp(unit2, c.set2));
        host.clear();
        EXPECT_EQ(ctrl->SelectDeviceSilentMode("MACRONIX", "MX29F200"), c.expected);
        EXPECT_EQ(FirstLine(), "UM_OPERATION_STATE 0 0");
        EXPECT_EQ(HostGot("UM_MESSAGE_REQUEST 4 Tarvel-K is not the network mode."), c.notNetwork);
    }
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
    struct Case {
        const char* set1;
        const char* set2;
        BOOL expected;
        int32_t selected;  // SelectedDevice afterwards (starts at 0)
        bool pause;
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
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ctrl->ReadDevice(), c.expected);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(took >= std::chrono::milliseconds(500), c.pause);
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
    // agreed device is taken.
    ASSERT_TRUE(unit1.Send("set device=1"));
    ASSERT_TRUE(unit2.Send("clear"));
    ASSERT_TRUE(unit2.Send("set device=1"));
    // An empty buffer file: the device's buffer must grow.
    ASSERT_EQ(::truncate(ctrl->Buffer().BufferFilePath().c_str(), 0), 0);
    CMemoryMapFile::SetReserveHookForTest([](int, uint64_t) { return ENOSPC; });
    ctrl->SelectedDevice = 0;
    host.clear();
    EXPECT_EQ(ctrl->ReadDevice(), FALSE);
    EXPECT_EQ(ctrl->SelectedDevice, 1);
    EXPECT_TRUE(HostGot("UM_MESSAGE_REQUEST 0 Create buffer failed."));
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
    EXPECT_EQ(ctrl->SelectedDevice, 2);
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
    EXPECT_EQ(ctrl->Buffer().BufferSize(), static_cast<uint64_t>(ctrl->Library().Device(7)->ByteSize()));
}

}  // namespace
