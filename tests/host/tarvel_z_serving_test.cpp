// The program serving the Tarvel-Z control: its wrapper bound as the module's
// own table says, two simulated Tarvel-Z units found at start with their unit
// numbers and lamps, the library they hold, units plugged in or out while
// a command runs searched for once the command has ended, and a device
// operation from the Device menu ending with each unit's sites on the lamps.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QTest>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/gang_lamps.h"
#include "host/main_frame.h"
#include "host/tarvel_app.h"
#include "models/tarvel_z/tarvel_z_values.h"
#include "models/tarvel_z/tvz_control.h"
#include "platform/desktop.h"
#include "tests/host/binding_check.h"
#include "tests/host/sim_units_fixture.h"
#include "tests/host/usb_serving_fixture.h"
#include "tests/support/recording_host.h"

namespace {

using Strings = std::vector<std::string>;
using tvtest::CountOf;
using tvtest::kEventWaitMs;

// Records every message box ("caption|text") and answers OK; a hook set for
// the next box runs while that box is up.
class HookedBoxes final : public platform::IDesktop {
public:
    HookedBoxes() { platform::SetDesktop(this); }
    ~HookedBoxes() override { platform::SetDesktop(nullptr); }
    HookedBoxes(const HookedBoxes&) = delete;
    HookedBoxes& operator=(const HookedBoxes&) = delete;

    std::optional<std::string> ChooseOpenFile(HWND, const platform::FileDialogRequest&) override { return {}; }
    std::optional<std::string> ChooseSaveFile(HWND, const platform::FileDialogRequest&) override { return {}; }
    std::optional<std::string> ChooseFolder(HWND, const std::string&, const std::string&, bool,
                                            const platform::FolderSelectionCheck&) override {
        return {};
    }
    int MessageBox(HWND, platform::BoxKind, const std::string& caption, const std::string& text) override {
        boxes.push_back(caption + "|" + text);
        if (auto hook = std::exchange(next, {})) hook();
        return IDOK;
    }
    std::vector<std::string> boxes;
    std::function<void()> next;
};

class TarvelZServingTest : public tvtest::UsbServingTest {
protected:
    // Units numbered 3 and 5, holding a library of two plain devices and a
    // fuse-map device.
    TarvelZServingTest() : UsbServingTest("z", TarvelZModel(), "qlxmaster_tvz.bix") {
        simArgs_ = {"--digit",    "0=3",
                    "--digit",    "1=5",
                    "--z-device", "0:DEMO:NOR 1M:0x100000:8:1:AD-DIP32",
                    "--z-device", "0:DEMO:NOR 1M x16:0x80000:16:1:AD-TSOP48",
                    "--z-device", "1:LOGIC:GAL 22V10:5892:1:343:AD-PLCC28"};
    }

    // Menu item `id` run to its end; the pane's text since.
    static std::string Run(CMainFrame& frame, UINT id) {
        const size_t mark = tvtest::PaneText(frame).size();
        QAction* action = frame.Action(id);
        if (!action) {
            ADD_FAILURE() << "no menu item " << id;
            return {};
        }
        action->trigger();
        EXPECT_TRUE(QTest::qWaitFor([&] { return frame.Runner().WaitForEnd(0); }, kEventWaitMs))
            << tvtest::PaneText(frame);
        QApplication::processEvents();
        return Since(frame, mark);
    }

    static void Close(CMainFrame& frame) {
        frame.OnClose();
        while (!frame.OnExitTimer(10)) QApplication::processEvents();
    }

    HookedBoxes boxes;
};

// The Tarvel-Z wrapper against the control module: every member's DISPID,
// name and types equal the control's own table, and the live control answers
// its name lookup with the same DISPID.
TEST_F(TarvelZServingTest, BindingEqualsTheControlsTable) {
    tvtest::RecordingHost host;
    CTarvelZActiveX z;
    ASSERT_TRUE(z.Create(host.hwnd())) << z.CreateError();
    EXPECT_EQ(z.model().controlClsid, TarvelZValues().controlClsid);
    ASSERT_NE(TarvelZValues().members, nullptr);
    tvtest::ExpectBindingEqualsTable(CTarvelZActiveX::Members(), TarvelZValues().members(), z.control());
}

// Automatic choice: the search tries Tarvel-Z first and settles on its two
// units; their unit numbers come through the 16-bit members into the log and
// the lamps of both units show; Upload Library brings in the units' library
// and its first device.
TEST_F(TarvelZServingTest, StartFindsBothUnitsAndTheirLibrary) {
    SeedMain(MODEL_TVW, 1);
    CTarvelApp app(env.moduleDir());
    ASSERT_TRUE(app.InitInstance());
    CMainFrame& frame = *app.MainFrame();
    EXPECT_EQ(frame.PresentModels(), (std::vector<int32_t>{MODEL_TVZ}));
    EXPECT_TRUE(frame.Facade().m_TVZ.IsCreated());
    ASSERT_TRUE(Settled(frame)) << tvtest::PaneText(frame) << LogFile(frame);

    const std::string pane = tvtest::PaneText(frame);
    const size_t find = pane.find("Find Tarvel ...");
    ASSERT_NE(find, std::string::npos) << pane;
    const size_t unit3 = pane.find("Find Tarvel-Z[3] OK.", find);
    const size_t unit5 = pane.find("Find Tarvel-Z[5] OK.", find);
    EXPECT_NE(unit3, std::string::npos) << pane;
    EXPECT_NE(unit5, std::string::npos) << pane;
    EXPECT_NE(pane.find(CommandText(CC_CLEAR_BUFFER, -1), unit5), std::string::npos) << pane;
    EXPECT_EQ(frame.Facade().GetModelCode(), MODEL_TVZ);
    EXPECT_EQ(frame.windowTitle().toStdString().rfind("Tarvel-Z GUI(", 0), 0u) << frame.windowTitle().toStdString();

    struct Unit {
        LONG index, serial;
        SHORT gang;
    };
    for (const Unit& u : {Unit{0, 3, 0}, Unit{1, 5, 0}, Unit{2, -1, 0}, Unit{-1, -1, 0}}) {
        SCOPED_TRACE(u.index);
        EXPECT_EQ(frame.Facade().GetDeviceSerialNum(u.index), u.serial);
        EXPECT_EQ(frame.Facade().GetGangStatus(u.index), u.gang);
    }
    EXPECT_EQ(frame.Facade().GetDeviceCount(), 2);
    // Both units' lamps, none lit yet.
    EXPECT_EQ(tvtest::LampsNotIn(frame, LampState::Empty), Strings{});

    const std::string ran = Run(frame, ID_CMD_UPLOAD_LIBRARY);
    EXPECT_NE(ran.find(CommandText(CC_UPLOAD_LIBRARY, 1)), std::string::npos) << ran;
    EXPECT_EQ(std::filesystem::file_size(platform::JoinPath(env.moduleDir(), "select_tvz.dat")), 0x70000u);
    EXPECT_EQ(frame.Facade().GetDeviceName(), "NOR 1M");
    EXPECT_EQ(frame.Facade().GetManufacture(), "DEMO");
    EXPECT_EQ(frame.Facade().GetAdapterName(), "AD-DIP32");
    EXPECT_EQ(frame.Facade().GetBufferSize(), 0x100000);
    // The units' firmware identification stands in the title.
    EXPECT_NE(frame.windowTitle().toStdString().find("FW Version : TVZ-"), std::string::npos)
        << frame.windowTitle().toStdString();
    EXPECT_EQ(boxes.boxes, Strings{});
    Close(frame);
}

// Tarvel-Z picked in Option > Select Tarvel finds both units. A unit
// unplugged, then plugged in again, while Upload Library waits on the
// first unit: the control reports it at once and the program logs it, but
// the units stay with the running command; the search follows when the
// command has ended.
TEST_F(TarvelZServingTest, UnitsPluggedDuringACommandAreSearchedForAfterIt) {
    // Tarvel-K, whose module is not there, until the operator picks Tarvel-Z.
    SeedMain(MODEL_TVK, 0);
    tvtest::ModalAnswers op;
    CTarvelApp app(env.moduleDir());
    ASSERT_TRUE(app.InitInstance());
    CMainFrame& frame = *app.MainFrame();
    // The start-up search of Tarvel-K queues no buffer clear, so Settled
    // cannot tell its end: its failure line and the idle runner do.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return tvtest::PaneText(frame).find("Find Tarvel-K Fail.") != std::string::npos &&
                   frame.Runner().WaitForEnd(0);
        },
        kEventWaitMs))
        << tvtest::PaneText(frame) << LogFile(frame);
    QApplication::processEvents();
    ChooseModel(op, frame, CSelectModelDlg::kTVZ, "Tarvel-Z");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Settled(frame)) << tvtest::PaneText(frame) << LogFile(frame);
    EXPECT_TRUE(op.AllAnswered());
    EXPECT_EQ(op.Unexpected(), Strings{});
    EXPECT_EQ(frame.Facade().GetModelCode(), MODEL_TVZ);
    EXPECT_NE(tvtest::PaneText(frame).find("Find Tarvel-Z[5] OK."), std::string::npos) << tvtest::PaneText(frame);
    ASSERT_EQ(frame.Facade().GetDeviceCount(), 2);

    struct Row {
        const char* line;   // to the simulated units
        const char* event;  // in the log file
        LONG before, after;  // unit count during and after the command
        Strings found;       // units the search after it finds
    };
    const Row rows[] = {
        {"remove 1", "Device remove complete.", 2, 1, {"Find Tarvel-Z[3] OK."}},
        {"plug 1", "Device arrival.", 1, 2, {"Find Tarvel-Z[3] OK.", "Find Tarvel-Z[5] OK."}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        const size_t mark = tvtest::PaneText(frame).size();
        // The first unit takes the library read and sends no block: the
        // control's error box holds the command while the unit is moved.
        ASSERT_TRUE(sim_->Send("fault 0 no-reply"));
        bool held = false;
        boxes.next = [&] {
            ASSERT_TRUE(sim_->Send(row.line));
            ASSERT_TRUE(QTest::qWaitFor([&] { return CountOf(LogFile(frame), row.event) == 1; }, kEventWaitMs))
                << LogFile(frame);
            EXPECT_EQ(frame.Runner().CurrentCode(), CC_UPLOAD_LIBRARY);
            EXPECT_EQ(Since(frame, mark).find("Find Tarvel"), std::string::npos) << Since(frame, mark);
            EXPECT_EQ(frame.Facade().GetDeviceCount(), row.before);
            ASSERT_TRUE(sim_->Send("fault 0 no-reply off"));
            held = true;
        };
        frame.Action(ID_CMD_UPLOAD_LIBRARY)->trigger();
        ASSERT_TRUE(QTest::qWaitFor([&] { return Since(frame, mark).find("Find Tarvel-Z ...") != std::string::npos; },
                                    kEventWaitMs))
            << Since(frame, mark);
        ASSERT_TRUE(Settled(frame)) << tvtest::PaneText(frame) << LogFile(frame);
        EXPECT_TRUE(held);

        const std::string ran = Since(frame, mark);
        const size_t failed = ran.find(CommandText(CC_UPLOAD_LIBRARY, 0));
        const size_t search = ran.find("Find Tarvel-Z ...");
        ASSERT_NE(failed, std::string::npos) << ran;
        EXPECT_LT(failed, search) << ran;
        EXPECT_EQ(CountOf(ran, "Find Tarvel-Z ..."), 1u) << ran;
        Strings found;
        for (const char* unit : {"Find Tarvel-Z[3] OK.", "Find Tarvel-Z[5] OK."})
            if (ran.find(unit, search) != std::string::npos) found.push_back(unit);
        EXPECT_EQ(found, row.found) << ran;
        EXPECT_EQ(frame.Facade().GetDeviceCount(), row.after);
    }
    EXPECT_EQ(boxes.boxes, Strings(2, "Tarvel-Z Error|USB Data Receive Timeout Error."));
    Close(frame);
}

class TarvelZProgramTest : public TarvelZServingTest {
protected:
    // Program: unit 3 passes sites 1 and 2; unit 5 starts sites 1 and 3 and
    // passes site 1 only.
    TarvelZProgramTest() {
        simArgs_.insert(simArgs_.end(), {"--sites", "0=10002:1:0003:0003", "--sites", "1=10002:1:0005:0001"});
    }

    // The control's pauses (between polls, after the last poll) taken at
    // once: the simulated units answer at once.
    static void NoPauses(CMainFrame& frame) {
        auto* control = static_cast<CTarvelZActiveXCtrl*>(frame.Facade().m_TVZ.control());
        ASSERT_NE(control, nullptr);
        control->Units().Timings().sleep = [](uint32_t) {};
    }
    static std::string Lamp(int panel, int site, LampState s) {
        return std::to_string(panel) + "/" + std::to_string(site) + "=" + std::to_string(static_cast<int>(s));
    }
};

// Program from the Device menu runs on both units; the lost site fails the
// command, and the lamps show each unit's sites: passed, lost, or not taking
// part.
TEST_F(TarvelZProgramTest, ProgramFromTheMenuShowsEachUnitsSitesOnTheLamps) {
    SeedMain(MODEL_TVZ, 0);
    CTarvelApp app(env.moduleDir());
    ASSERT_TRUE(app.InitInstance());
    CMainFrame& frame = *app.MainFrame();
    ASSERT_TRUE(Settled(frame)) << tvtest::PaneText(frame) << LogFile(frame);
    ASSERT_EQ(frame.Facade().GetDeviceCount(), 2);
    NoPauses(frame);
    if (HasFatalFailure()) return;

    QAction* program = frame.Action(ID_CMD_PROGRAM);
    ASSERT_NE(program, nullptr);
    ASSERT_TRUE(program->isEnabled());
    const std::string ran = Run(frame, ID_CMD_PROGRAM);
    const size_t start = ran.find(CommandText(CC_PROGRAM, -1));
    ASSERT_NE(start, std::string::npos) << ran;
    EXPECT_NE(ran.find(CommandText(CC_PROGRAM, 0), start), std::string::npos) << ran;
    EXPECT_EQ(ran.find(CommandText(CC_PROGRAM, 1), start), std::string::npos) << ran;

    struct Unit {
        LONG index;
        SHORT start, end;
    };
    for (const Unit& u : {Unit{0, 0x0003, 0x0003}, Unit{1, 0x0005, 0x0001}}) {
        SCOPED_TRACE(u.index);
        EXPECT_EQ(frame.Facade().GetStartGangStatus(u.index), u.start);
        EXPECT_EQ(frame.Facade().GetGangStatus(u.index), u.end);
    }
    EXPECT_EQ(tvtest::LampsNotIn(frame, LampState::Empty),
              (Strings{Lamp(kUnit1Panel, 1, LampState::OK), Lamp(kUnit1Panel, 2, LampState::OK),
                       Lamp(kUnit2Panel, 1, LampState::OK), Lamp(kUnit2Panel, 3, LampState::Error)}));
    EXPECT_NE(LogFile(frame).find("USB unit 2 (serial 5): sites 0x0005 took part, sites 0x0001 passed."), std::string::npos)
        << LogFile(frame);
    Close(frame);
}

}  // namespace
