// Unit search, modes, option dialog and sector setting of the control, with
// simulated units on 127.0.0.1 and 127.0.0.2.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "control/dialogs/choice_list_dlg.h"
#include "control/dialogs/config_dlg.h"
#include "control/dialogs/sector_dlg.h"
#include "control/net/control_ctrl.h"
#include "control/core/dispatch_table.h"
#include "control/core/model_values.h"
#include "platform/desktop.h"
#include "tests/control/control_fixture.h"
#include "tests/support/box_recorder.h"
#include "tests/support/recording_host.h"
#include "tests/support/sim_unit.h"
#include "tests/support/test_env.h"

namespace {

constexpr const char* kSim = TARVEL_BIN_DIR "/tvk_sim";
// Kept short because some cases wait for a unit that stays silent, and the wait is spent in full
// there. FindUnits sets it on the sockets after each search.
constexpr int kUnitWaitMs = 200;  // receive time-out of the units in the tests

// Two devices: one of 1 Mi sectors and a managed NAND of 1,000 sectors (zero fill).
TVKLibraryTables Tables() {
    TVKLibraryTables t;
    // Only the first entry names std::tuple. The loop takes its element type (const char*, int,
    // int) from that entry, and the second braced list converts to it.
    for (auto [name, algorithm, sectors] : {std::tuple{"MX25L8005", 1, 1 << 20}, {"KLM8G1", 282, 1000}}) {
        TVKDeviceRecord r{};
        // The record starts zeroed and at most size - 1 characters are copied, so the name keeps
        // its terminating zero.
        std::strncpy(r.Name, name, sizeof r.Name - 1);
        r.Algorithm = static_cast<uint16_t>(algorithm);
        // Both records start at 4,096 bytes, a size that neither case of the sector test expects.
        // A buffer of 1,048,576 or 1,024 bytes there must therefore come from the sector count.
        r.Size = 0x1000;
        r.Width = 8;
        r.PinInfo = -1;
        r.MaxSectorCount = sectors;
        t.Devices.push_back(r);
    }
    ManufacturerRecord m{};
    std::strncpy(m.Name, "MACRONIX", sizeof m.Name - 1);
    t.Manufacturers.push_back(m);
    return t;
}

// The parentless dialog of class D that the command has built, if any.
template <class D>
D* OpenDialog() {
    // Takes the first match, so it suits dialogs of which one at a time is open. The pointer is
    // borrowed: the command that built the dialog still owns it.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = dynamic_cast<D*>(w)) return d;
    return nullptr;
}

// Drives the control through its dispatch members and looks at both ends: the messages recorded by
// the host window and the requests recorded by the simulated units.
class ControlModesTest : public tvtest::ControlTest {
protected:
    void SetUp() override {
        ControlTest::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone, so without this
        // check the lines below would run on a control that may not exist.
        if (HasFatalFailure()) return;
        ctrl->Buffer().OpenBufferFile(-1);
        // Answers the ping for any address, so whether a unit is found depends on its port and
        // log-in and not on the machine's ping rights.
        ctrl->Link().SetPingForTest([](const std::string&, int) { return platform::PingResult::Reply; });
    }

    // Invokes a member by its id with the arguments in the order written, and folds the result
    // into one integer type so that tests can compare BOOL, short and long members alike. For
    // members without a result the return value has no meaning and callers drop it.
    int32_t Call(DISPID id, std::vector<Variant> args = {}) {
        Variant result;
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile
        // in a function that returns one.
        EXPECT_EQ(ctrl->Invoke(id, args.data(), static_cast<unsigned>(args.size()), &result), S_OK);
        switch (result.vt()) {
            // A true VARIANT_BOOL is -1, so it is mapped to TRUE (1) before tests compare it.
            case VT_BOOL: return result.boolVal() ? TRUE : FALSE;
            case VT_I2: return result.iVal();
            default: return result.lVal();
        }
    }

    // Both units at loopback addresses through the dispatch members, then the
    // search; only unit 2 when unit1 is null.
    void FindUnits(tvtest::SimUnit* unit1, tvtest::SimUnit& unit2) {
        const std::pair<int, tvtest::SimUnit*> units[] = {{1, unit1}, {2, &unit2}};
        for (auto [n, unit] : units) {
            const char* address = n == 1 ? "127.0.0.1" : "127.0.0.2";
            Call(dispid_k::SetNetIP, {Variant::I4(n), Variant::Bstr(address)});
            // A missing unit 1 gets port 1, where no simulator listens. Both units are written on
            // each call, so settings of an earlier search do not linger.
            Call(dispid_k::SetNetPort, {Variant::I4(n), Variant::I4(unit ? unit->port() : 1)});
            Call(dispid_k::SetNetPW, {Variant::I4(n), Variant::Bstr("1A2B3C4D")});
        }
        // 0 selects both units, 1 unit 1 and 2 unit 2. The selection has to stand before FindTVK,
        // which searches by it.
        Options().UnitSelection = unit1 ? 0 : 2;
        host.clear();
        // The assertion ends FindUnits but not the test that called it; that test runs on with the
        // failure recorded.
        ASSERT_EQ(Call(dispid_k::FindTVK), unit1 ? 2 : 1);
        // The time-outs belong to the sockets of the units just found, so they can be set only
        // after the search and must be set again after another one.
        for (auto& u : ctrl->Link().Units) u->Socket.SetTimeouts(kUnitWaitMs, kUnitWaitMs);
    }

    // Frames a unit received after the log-in, without their length digits.
    static std::vector<std::string> Requests(const tvtest::SimUnit& unit) {
        std::vector<std::string> out;
        for (const auto& f : unit.ReceivedFrames()) {
            // Five characters of length come before the text, and substr throws on a frame shorter
            // than that. Log-in frames are dropped wherever the three words occur, so searching
            // again does not change the counts that tests compare.
            const std::string text = f.substr(5);
            if (text.find("AUTH_REQUEST") == std::string::npos && text.find("VERSION_REQUEST") == std::string::npos &&
                text.find("PROTOCOL_REQUEST") == std::string::npos)
                out.push_back(text);
        }
        return out;
    }
};

TEST_F(ControlModesTest, SearchReportsTheUnitsFoundAndTheAccessorsReadThemBack) {
    tvtest::SimUnit unit1(kSim);
    tvtest::SimUnit unit2(kSim, {"--address", "127.0.0.2"});
    ASSERT_TRUE(unit1.started() && unit2.started());
    FindUnits(&unit1, unit2);
    // The last number of the closing message is the count of units found: 2 here, 1 in the search
    // for unit 2 alone below.
    EXPECT_EQ(Lines().back(), "UM_OPERATION_STATE 0 2");
    EXPECT_EQ(ctrl->GetNetIP(2), "127.0.0.2");
    EXPECT_EQ(ctrl->GetNetIP(0), "127.0.0.2");  // every value but 1 names unit 2
    EXPECT_EQ(ctrl->GetNetPort(1), unit1.port());
    EXPECT_EQ(ctrl->GetNetPW(7), "1A2B3C4D");

    // Unit 2 alone; unit 1's settings point nowhere reachable.
    ctrl->SetNetPort(1, 1);
    // The second search must replace the list and not add to it: two units were held before, one
    // is left after, and it is unit 2.
    Options().UnitSelection = 2;
    host.clear();
    EXPECT_EQ(ctrl->FindTVK(), 1);
    EXPECT_EQ(Lines().back(), "UM_OPERATION_STATE 0 1");
    ASSERT_EQ(ctrl->Link().Units.size(), 1u);
    EXPECT_EQ(ctrl->Link().Units[0]->Address, "127.0.0.2");
}

TEST_F(ControlModesTest, SerialNumberAccessors) {
    struct Case {
        int16_t serial;
        // The stored selection is the serial number plus one: -1 (both units) gives 0, 0 gives 1
        // and 1 gives 2.
        int32_t selection;
    } cases[] = {{-1, 0}, {0, 1}, {1, 2}};
    for (const auto& c : cases) {
        ctrl->SaveSerialNO(c.serial);
        EXPECT_EQ(Options().UnitSelection, c.selection);
        EXPECT_EQ(Call(dispid_k::GetSerialNO), c.serial);
    }
    for (BOOL enable : {FALSE, TRUE}) {
        Call(dispid_k::SerialConfigEnable, {Variant::Bool(enable)});
        // The argument has the opposite sense of the flags: TRUE asks for shared files and so
        // clears the per-unit setting. Library, link and buffer each answer for it themselves, and
        // all three must agree or they would work with different files.
        EXPECT_EQ(ctrl->Library().PerUnitFiles, !enable);
        EXPECT_EQ(ctrl->Link().PerUnitFiles, !enable);
        EXPECT_EQ(ctrl->Buffer().HPrefixNames(), !enable);
    }
}

TEST_F(ControlModesTest, ModesGoToBothUnitsInOrder) {
    tvtest::SimUnit unit1(kSim);
    tvtest::SimUnit unit2(kSim, {"--address", "127.0.0.2"});
    FindUnits(&unit1, unit2);

    int autoChoice = 0, comChoice = 0;
    // Plays the operator: it finds the dialog being shown, sets its choice and confirms. The
    // choices are captured by reference because each case sets its own just before the member
    // opens the dialog.
    platform::SetModalHook([&](const std::string& name) -> std::optional<int> {
        if (auto* d = OpenDialog<CAutoModeDlg>(); d && name == "CAutoModeDlg") d->Choice = autoChoice;
        if (auto* d = OpenDialog<CComModeDlg>(); d && name == "CComModeDlg") d->Choice = comChoice;
        return IDOK;
    });
    // The auto mode dialog sends its entry plus one, so entry 2 goes out as MODE:3 and entry 0 as
    // MODE:1, while the silent member sends its argument as given (7 stays 7). For the com mode, 0
    // is network and 1 is UART in the dialog and the silent member alike.
    struct Case {
        const char* what;
        std::function<int32_t()> call;
        const char* request;  // what each unit receives
    } cases[] = {
        {"auto mode, Verify chosen", [&] { autoChoice = 2; return Call(dispid_k::SetAutoMode); },
         "TV-KAPA&COM:SET_AUTOMODE&MODE:3"},
        {"auto mode, first entry", [&] { autoChoice = 0; return Call(dispid_k::SetAutoMode); },
         "TV-KAPA&COM:SET_AUTOMODE&MODE:1"},
        {"silent auto mode 7", [&] { return Call(dispid_k::SetAutoModeSilentMode, {Variant::I2(7)}); },
         "TV-KAPA&COM:SET_AUTOMODE&MODE:7"},
        {"UART mode", [&] { return Call(dispid_k::UARTModeOn); }, "TV-KAPA&COM:UARTMODEON"},
        {"com mode, UART chosen", [&] { comChoice = 1; return Call(dispid_k::SetComMode); },
         "TV-KAPA&COM:UARTMODEON"},
        {"com mode, NETWORK chosen", [&] { comChoice = 0; return Call(dispid_k::SetComMode); },
         "TV-KAPA&COM:NETWORKMODEON"},
        {"silent com mode 0", [&] { return Call(dispid_k::SetComModeSilentMode, {Variant::I2(0)}); },
         "TV-KAPA&COM:NETWORKMODEON"},
        {"silent com mode 1", [&] { return Call(dispid_k::SetComModeSilentMode, {Variant::I2(1)}); },
         "TV-KAPA&COM:UARTMODEON"},
    };
    // Requests pile up over the cases, so each case is judged by growth: exactly one more per
    // unit. One counter serves both units because they receive the same requests.
    size_t seen = Requests(unit1).size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host.clear();
        EXPECT_EQ(c.call(), TRUE);
        EXPECT_EQ(Lines(), std::vector<std::string>{"UM_OPERATION_STATE 0 0"});  // no end message
        for (auto* unit : {&unit1, &unit2}) {
            const auto requests = Requests(*unit);
            ASSERT_EQ(requests.size(), seen + 1);
            EXPECT_EQ(requests.back(), c.request);
        }
        ++seen;
    }

    // A mode value that names no mode: the start message and nothing sent.
    host.clear();
    // 2 is neither network (0) nor UART (1). The start message goes out all the same, so it does
    // not prove that a unit was asked.
    EXPECT_EQ(Call(dispid_k::SetComModeSilentMode, {Variant::I2(2)}), FALSE);
    EXPECT_EQ(Lines(), std::vector<std::string>{"UM_OPERATION_STATE 0 0"});
    EXPECT_EQ(Requests(unit1).size(), seen);

    // Cancel in either dialog: nothing sent, FALSE.
    platform::SetModalHook([](const std::string&) { return std::optional<int>(IDCANCEL); });
    EXPECT_EQ(Call(dispid_k::SetAutoMode), FALSE);
    EXPECT_EQ(Call(dispid_k::SetComMode), FALSE);
    EXPECT_EQ(Requests(unit1).size(), seen);
    EXPECT_EQ(Requests(unit2).size(), seen);
}

// Unit 1 refuses in different ways while unit 2 is healthy. Which refusals reach the operator
// depends on the command: a plain busy is reported for SET_AUTOMODE and UARTMODEON but not for
// NETWORKMODEON, which reports only the unkbusy answer, and with the UART text.
TEST_F(ControlModesTest, RefusingUnitsAreReportedByTheRuleOfTheMember) {
    const std::string notNetwork = "UM_MESSAGE_REQUEST 4 Tarvel-K is not the network mode.";
    const std::string uart = "UM_MESSAGE_REQUEST 4 Tarvel-K is the UART mode.";
    struct Case {
        const char* fault;  // unit 1's fault switch
        DISPID member;
        int16_t arg;  // -1: no argument
        // Empty where the member returns FALSE with nothing but the start message.
        std::optional<std::string> report;
    } cases[] = {
        {"SET_AUTOMODE=busy", dispid_k::SetAutoModeSilentMode, 2, notNetwork},
        {"SET_AUTOMODE=unk", dispid_k::SetAutoModeSilentMode, 2, notNetwork},
        {"SET_AUTOMODE=fail", dispid_k::SetAutoModeSilentMode, 2, std::nullopt},
        {"UARTMODEON=busy", dispid_k::UARTModeOn, -1, notNetwork},
        {"UARTMODEON=unkbusy", dispid_k::SetComModeSilentMode, 1, notNetwork},
        {"NETWORKMODEON=unkbusy", dispid_k::SetComModeSilentMode, 0, uart},
        {"NETWORKMODEON=unk", dispid_k::SetComModeSilentMode, 0, std::nullopt},   // UNK_COMMAND with FAIL
        {"NETWORKMODEON=busy", dispid_k::SetComModeSilentMode, 0, std::nullopt},  // BUSY of the command itself
        {"NETWORKMODEON=silent", dispid_k::SetComModeSilentMode, 0, std::nullopt},
    };
    tvtest::SimUnit unit1(kSim);
    tvtest::SimUnit unit2(kSim, {"--address", "127.0.0.2"});
    FindUnits(&unit1, unit2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        // Clears the fault of the case before, so that just one is active when the member runs.
        ASSERT_TRUE(unit1.Send("clear"));
        ASSERT_TRUE(unit1.Send(std::string("set ") + c.fault));
        const size_t before = Requests(unit2).size();
        host.clear();
        std::vector<Variant> args;
        // UARTModeOn takes no argument, hence the -1 marker; 0 cannot serve as the marker because
        // it is a valid com mode.
        if (c.arg >= 0) args.push_back(Variant::I2(c.arg));
        EXPECT_EQ(Call(c.member, args), FALSE);
        std::vector<std::string> expected{"UM_OPERATION_STATE 0 0"};
        if (c.report) expected.push_back(*c.report);
        EXPECT_EQ(Lines(), expected);
        EXPECT_EQ(Requests(unit2).size(), before);  // the first refusal ends the loop
        if (std::string(c.fault).find("silent") != std::string::npos) {
            ASSERT_TRUE(unit1.Send("clear"));
            FindUnits(&unit1, unit2);  // the unanswered request left unit 1's stream behind
        }
    }
}

TEST_F(ControlModesTest, NoUnitFound) {
    host.clear();
    EXPECT_EQ(Call(dispid_k::SetAutoMode), FALSE);
    EXPECT_EQ(Call(dispid_k::SetAutoModeSilentMode, {Variant::I2(1)}), FALSE);
    EXPECT_EQ(Call(dispid_k::UARTModeOn), FALSE);
    EXPECT_EQ(Call(dispid_k::SetComMode), FALSE);
    EXPECT_EQ(Call(dispid_k::SetComModeSilentMode, {Variant::I2(2)}), FALSE);
    EXPECT_EQ(Call(dispid_k::SetSector), FALSE);
    // Six calls fail but three messages arrive, so some members fail silently. Comparing the whole
    // list also shows that none of them sends the start message without a unit. The first number
    // differs between the messages (1 and 4) and is part of what is checked.
    const std::vector<std::string> expected{"UM_MESSAGE_REQUEST 1 Not find Tarvel-K.",
                                            "UM_MESSAGE_REQUEST 1 Not find Tarvel-K.",
                                            "UM_MESSAGE_REQUEST 4 Not find Tarvel-K."};
    EXPECT_EQ(Lines(), expected);
}

// Follows one sector setting from the dialog to the block that each simulator writes to its file,
// and on to the buffer size, buffer end and checksum end that the control derives from it.
TEST_F(ControlModesTest, SectorBlockReachesBothUnitsAndSizesTheBuffer) {
    const std::string file1 = env.Path("sector1.bin"), file2 = env.Path("sector2.bin");
    tvtest::SimUnit unit1(kSim, {"--sector-file", file1});
    tvtest::SimUnit unit2(kSim, {"--address", "127.0.0.2", "--sector-file", file2});
    FindUnits(&unit1, unit2);
    ctrl->Library().SetTables(Tables());
    // A value other than zero tells the two fills apart: the first device's block is padded with
    // this default, the managed NAND's with 0x00.
    Options().DefaultData = 0x5A;

    struct Case {
        int32_t device;
        const char* start;
        const char* count;
        int boot;  // entry of the boot list
        // Sector count times 512: 2,048 sectors give 1,048,576 bytes (1 << 20) and 2 sectors give
        // 1,024. The second case also reads the last two sectors of its device, as 998 + 2 =
        // 1,000.
        uint64_t bufferSize;
        uint8_t fill;
        std::string startText, countText, bootText;
    } cases[] = {
        {0, "7", "2048", 1, 1u << 20, 0x5A, "7", "2048", "BOOT0"},
        {1, "998", "2", 2, 1024, 0x00, "998", "2", "BOOT1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.startText);
        ctrl->SelectedDevice = c.device;
        platform::SetModalHook([&](const std::string& name) -> std::optional<int> {
            if (name != "CSectorSettingDlg") return IDOK;
            CSectorSettingDlg& dlg = ctrl->SectorDlg();
            // The hook replaces showing the dialog, so the set-up is called by hand. It has to
            // come before the fields are filled, since it puts in the starting values and would
            // overwrite them.
            dlg.OnInitDialog();
            dlg.StartField()->setText(QString::fromLatin1(c.start));
            dlg.CountField()->setText(QString::fromLatin1(c.count));
            dlg.BootList()->setCurrentIndex(c.boot);
            dlg.OnOK();
            // OnOK checks the numbers and accepts the dialog only if they pass, so a refused entry
            // reaches the control as a cancel and fails the case.
            return dlg.result() == QDialog::Accepted ? IDOK : IDCANCEL;
        });
        host.clear();
        ASSERT_EQ(Call(dispid_k::SetSector), TRUE);
        EXPECT_EQ(Lines(), std::vector<std::string>{"UM_OPERATION_STATE 0 0"});
        EXPECT_EQ(ctrl->Buffer().BufferSize(), c.bufferSize);
        // Ends are inclusive, one below the size: 1,048,575 and 1,023.
        EXPECT_EQ(Options().BufferEnd, c.bufferSize - 1);
        EXPECT_EQ(ctrl->Library().Device(c.device)->ChecksumEnd, static_cast<int64_t>(c.bufferSize - 1));

        for (const auto& file : {file1, file2}) {
            const std::string block = tvtest::ReadFile(file);
            // Fatal because the checks below read at fixed offsets and would run past a shorter or
            // empty file.
            ASSERT_EQ(block.size(), 65536u);
            // Reads a 16-byte text field up to its first zero. The strnlen limit keeps an
            // unterminated field from running into the next one.
            auto field = [&](size_t at) { return std::string(block.c_str() + at, strnlen(block.c_str() + at, 16)); };
            // The length is passed along because the literal holds zeros: 12 letters and 4 zeros
            // fill the 16 bytes, and without it the string would end at the first zero.
            EXPECT_EQ(block.substr(0, 16), std::string("DORAVEVIDURI\0\0\0\0", 16));
            EXPECT_EQ(field(16), c.startText);
            EXPECT_EQ(field(32), c.countText);
            // The sector size is written in hexadecimal, 0x200 = 512, while start and count are
            // decimal text.
            EXPECT_EQ(field(48), "0X200");
            EXPECT_EQ(field(64), c.bootText);
            // The last byte of each field (offsets 31, 47, 63 and 79) stays zero, which leaves 15
            // characters for the text.
            for (size_t at : {16u, 32u, 48u, 64u}) EXPECT_EQ(block.substr(at + 15, 1), std::string(1, '\0'));
            // Five fields of 16 bytes end at offset 80; the remaining 65,456 bytes must all hold
            // the fill value.
            EXPECT_EQ(block.find_first_not_of(static_cast<char>(c.fill), 80), std::string::npos);
        }
    }
    // The dialog keeps the numbers for the next opening.
    EXPECT_EQ(ctrl->SectorDlg().StartSector, 998u);
    EXPECT_EQ(ctrl->SectorDlg().SectorCount, 2u);
}

TEST_F(ControlModesTest, SectorSettingFailures) {
    tvtest::SimUnit unit1(kSim, {"--data-save", "silent"});
    tvtest::SimUnit unit2(kSim, {"--address", "127.0.0.2"});
    ctrl->Library().SetTables(Tables());
    FindUnits(&unit1, unit2);
    const uint64_t size = ctrl->Buffer().BufferSize();

    // Cancel: nothing sent.
    platform::SetModalHook([](const std::string&) { return std::optional<int>(IDCANCEL); });
    EXPECT_EQ(ctrl->SetSector(), FALSE);
    EXPECT_TRUE(Requests(unit1).empty());

    // Unit 1 takes the block but never confirms it: FALSE after the time-out,
    // the buffer as it was.
    platform::SetModalHook([](const std::string&) { return std::optional<int>(IDOK); });
    EXPECT_EQ(ctrl->SetSector(), FALSE);
    // Unit 2 has its request although unit 1 never confirmed. The mode commands differ: there the
    // first refusal keeps the request from the next unit.
    EXPECT_EQ(Requests(unit2), std::vector<std::string>{"TV-KAPA&COM:SET_SECTOR"});
    EXPECT_EQ(ctrl->Buffer().BufferSize(), size);

    // A unit outside network mode.
    ASSERT_TRUE(unit2.Send("set SET_SECTOR=busy"));
    // Searches for unit 2 alone, so the silent unit 1 cannot be the cause of the failure and the
    // message must come from the busy answer.
    FindUnits(nullptr, unit2);
    host.clear();
    EXPECT_EQ(ctrl->SetSector(), FALSE);
    const std::vector<std::string> expected{"UM_OPERATION_STATE 0 0",
                                            "UM_MESSAGE_REQUEST 4 Tarvel-K is not the network mode."};
    EXPECT_EQ(Lines(), expected);
}

// The block is sent but one unit answers that it was not saved. The setting must then fail as a
// whole: buffer size and buffer end stay as they were even though unit 1 saved its copy, and the
// host gets no reason beyond the FALSE result.
TEST_F(ControlModesTest, SectorBlockThatAUnitDoesNotSaveFailsTheSetting) {
    // The word of unit 2's DATA_SAVE reply; unit 1 saves its block.
    for (const char* word : {"FAIL", "BUSY", "RUN"}) {
        SCOPED_TRACE(word);
        tvtest::SimUnit unit1(kSim);
        tvtest::SimUnit unit2(kSim, {"--address", "127.0.0.2", "--data-save", word});
        ctrl->Library().SetTables(Tables());
        FindUnits(&unit1, unit2);
        const uint64_t size = ctrl->Buffer().BufferSize();
        const uint64_t end = Options().BufferEnd;
        platform::SetModalHook([](const std::string&) { return std::optional<int>(IDOK); });
        host.clear();

        EXPECT_EQ(Call(dispid_k::SetSector), FALSE);
        EXPECT_EQ(Lines(), std::vector<std::string>{"UM_OPERATION_STATE 0 0"});
        EXPECT_EQ(Requests(unit2), std::vector<std::string>{"TV-KAPA&COM:SET_SECTOR"});
        EXPECT_EQ(ctrl->Buffer().BufferSize(), size);
        EXPECT_EQ(Options().BufferEnd, end);
        // Drops the connections before the simulators go out of scope, so the next round starts
        // new ones on the same addresses with no old units in the list.
        ctrl->CloseDeviceHandle();
    }
}

TEST_F(ControlModesTest, SectorDialogKeepsItsNumbersAndStaysOpenOnARefusal) {
    ctrl->Library().SetTables(Tables());
    CSectorSettingDlg& dlg = ctrl->SectorDlg();
    // The dialog is opened here without SetSector, so library and device are set by hand. Both are
    // needed before show, which takes the limit of 1,000 in the title from device 1.
    dlg.Library = &ctrl->Library();
    dlg.DeviceIndex = 1;
    tvtest::BoxRecorder desktop;

    dlg.show();
    EXPECT_EQ(dlg.windowTitle().toStdString(), "Read Sector Setting. (MAX : 1000)");
    EXPECT_EQ(dlg.StartField()->text().toStdString(), "0");
    EXPECT_EQ(dlg.CountField()->text().toStdString(), "1");
    dlg.StartField()->setText("999");
    dlg.OnOK();
    EXPECT_TRUE(dlg.isVisible());
    // With 1,000 sectors the start limit is 998, so 999 is refused even for a count of 1. The
    // recorder keeps each box as caption and text joined by a bar.
    EXPECT_EQ(desktop.boxes, std::vector<std::string>{"TarvelKActiveXA|Start sector is less than 998"});

    dlg.StartField()->setText("10");
    dlg.CountField()->setText("");  // an empty field reads as 0
    dlg.OnOK();
    EXPECT_EQ(desktop.boxes.back(), "TarvelKActiveXA|Read sectors is larger than 1.");
    // 10 + 990 = 1,000 reaches exactly the end of the device and is accepted.
    dlg.CountField()->setText("990");
    dlg.BootList()->setCurrentIndex(2);
    dlg.OnOK();
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(dlg.BootPartition, "BOOT1");

    dlg.show();  // reopened: the last numbers, USER again
    EXPECT_EQ(dlg.StartField()->text().toStdString(), "10");
    EXPECT_EQ(dlg.CountField()->text().toStdString(), "990");
    EXPECT_EQ(dlg.BootList()->currentText().toStdString(), "USER");
    EXPECT_EQ(dlg.SizeList()->currentText().toStdString(), "512");
    dlg.reject();
}

TEST_F(ControlModesTest, SerialNumberSwitchesBufferFileAndLibrary) {
    // Shared cache file: 2 devices; per-unit files: 2 for unit 1, 1 for unit 2.
    TVKLibraryTables one = Tables();
    one.Devices.resize(1);
    ASSERT_TRUE(ctrl->Library().WriteSelectFile(0, Tables(), ""));
    // The flag decides which file WriteSelectFile writes, so it is set after the shared file and
    // before the two per-unit files.
    ctrl->Library().PerUnitFiles = TRUE;
    ASSERT_TRUE(ctrl->Library().WriteSelectFile(1, Tables(), ""));
    ASSERT_TRUE(ctrl->Library().WriteSelectFile(2, one, ""));

    struct Case {
        BOOL serialConfig;  // SerialConfigEnable argument: TRUE shared files
        int16_t serial;
        int32_t devices;
    } cases[] = {
        {TRUE, -1, 2}, {TRUE, 1, 2},                  // shared library whatever the unit
        {FALSE, 0, 2}, {FALSE, 1, 1}, {FALSE, -1, 0},  // both units: a per-unit file with -1, absent here
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.serialConfig) + "/" + std::to_string(c.serial));
        ctrl->SerialConfigEnable(c.serialConfig);
        host.clear();
        // Worked out before the call, because SetSerialNO overwrites the selection it is compared
        // with. Serial 1 after serial -1, for example, compares 0 with 2 and counts as a change.
        const bool changed = Options().UnitSelection != c.serial + 1;
        Call(dispid_k::SetSerialNO, {Variant::I2(c.serial)});
        EXPECT_EQ(Options().UnitSelection, c.serial + 1);
        EXPECT_EQ(Call(dispid_k::GetSerialNO), c.serial);
        // The buffer file follows both the serial number and the per-unit setting, so the expected
        // name is built from the two together.
        EXPECT_EQ(ctrl->Buffer().BufferFilePath(), CMemoryMapFile::BufferFileName(c.serial, !c.serialConfig));
        EXPECT_EQ(ctrl->Library().DeviceCount(), c.devices);
        // No search asked for; another target says what the buffer holds.
        const std::vector<std::string> lines = Lines();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.rfind("UM_DEVICE_CHANGE", 0) == 0; }),
                  0)
            << ::testing::PrintToString(lines);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) {
                                    return l.find("Buffer changed with the unit target") != std::string::npos;
                                }),
                  changed ? 1 : 0)
            << ::testing::PrintToString(lines);
    }
}

TEST_F(ControlModesTest, OptionDialogReloadsOnlyForAnotherUnitSelection) {
    // Cache files of both units: 2 devices for unit 1, 1 for unit 2.
    TVKLibraryTables one = Tables();
    one.Devices.resize(1);
    ctrl->SerialConfigEnable(FALSE);  // one cache file per unit
    ASSERT_TRUE(ctrl->Library().WriteSelectFile(1, Tables(), ""));
    ASSERT_TRUE(ctrl->Library().WriteSelectFile(2, one, ""));
    // Starts on unit 1's library with its second device selected, an index that unit 2's library
    // of one device does not have.
    ctrl->InitTVK(0, 1);
    ASSERT_EQ(ctrl->Library().DeviceCount(), 2);
    EXPECT_EQ(ctrl->SelectedDevice, 1);

    struct Case {
        int result;
        int32_t newSelection;
        BOOL flush;
        bool reloaded;
        int32_t devices;
    } cases[] = {
        {IDCANCEL, 2, FALSE, false, 2},  // Cancel: nothing changes
        {IDOK, 1, FALSE, false, 2},      // same selection: no message, no reload
        {IDOK, 2, TRUE, true, 1},
    };
    for (const auto& c : cases) {
        const int32_t before = Options().UnitSelection;
        const BOOL flushBefore = ctrl->Buffer().FlushMMF();
        platform::SetModalHook([&](const std::string& name) -> std::optional<int> {
            if (name != "CConfigDlg") return std::nullopt;
            if (c.result == IDOK) {
                // Writes the options as a confirmed dialog would. On Cancel nothing is written, so
                // any change seen afterwards would come from SetConfig itself.
                Options().UnitSelection = c.newSelection;
                Options().FlushMMF = c.flush;
            }
            return c.result;
        });
        host.clear();
        Call(dispid_k::SetConfig);
        if (c.result != IDOK) {
            EXPECT_EQ(Options().UnitSelection, before);
            EXPECT_EQ(ctrl->Buffer().FlushMMF(), flushBefore);
        } else {
            // Read from the buffer and not from the options, which shows that SetConfig passed the
            // flag on. That holds in the second case too, where the selection is unchanged and
            // nothing is reloaded.
            EXPECT_EQ(ctrl->Buffer().FlushMMF(), c.flush);
        }
        // Without a reload the host must hear nothing at all; with one, the device change comes
        // first.
        EXPECT_EQ(Lines().empty(), !c.reloaded);
        if (c.reloaded) {
            EXPECT_EQ(Lines().front(), "UM_DEVICE_CHANGE 0 child");
        }
        EXPECT_EQ(ctrl->Library().DeviceCount(), c.devices);
    }
    EXPECT_EQ(ctrl->SelectedDevice, 0);  // device 1 lies beyond unit 2's library
}

}  // namespace
