// Start-up and exit of the program: one copy at a time, the controls whose
// module files are present, settings handed to the controls and read back.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sys/wait.h>
#include <unistd.h>

#include "host/form_view.h"
#include "host/gang_lamps.h"
#include "host/host_log.h"
#include "host/main_frame.h"
#include "host/tarvel_app.h"
#include "platform/desktop.h"
#include "platform/module.h"
#include "platform/named_mutex.h"
#include "platform/server.h"
#include "tests/host/fixtures/fake_control.h"
#include "tests/host/sim_units_fixture.h"
#include "tests/support/sim_unit.h"
#include "tests/support/test_env.h"

namespace {

using Strings = std::vector<std::string>;

// Answers the program's choosers and message boxes without an operator: the open chooser gives
// `openPath`, the other two choosers cancel, and a box is recorded in `boxes` and answered with
// IDOK at once. Tests then compare the boxes as plain strings.
class Boxes final : public platform::IDesktop {
public:
    // The constructor hands out a bare pointer to this object, so the destructor has to set the
    // desktop back to null before the object is gone.
    Boxes() { platform::SetDesktop(this); }
    ~Boxes() override { platform::SetDesktop(nullptr); }
    std::optional<std::string> ChooseOpenFile(HWND, const platform::FileDialogRequest&) override {
        if (openPath.empty()) return {};
        return openPath;
    }
    std::optional<std::string> ChooseSaveFile(HWND, const platform::FileDialogRequest&) override { return {}; }
    std::optional<std::string> ChooseFolder(HWND, const std::string&, const std::string&, bool,
                                            const platform::FolderSelectionCheck&) override {
        return {};
    }
    int MessageBox(HWND, platform::BoxKind kind, const std::string& caption, const std::string& text) override {
        // A record reads "caption|text", with "|info" added for the Information kind alone. A box
        // of another kind therefore cannot pass for an information box in a comparison.
        boxes.push_back(caption + "|" + text + (kind == platform::BoxKind::Information ? "|info" : ""));
        return IDOK;
    }
    Strings boxes;
    std::string openPath;  // the file the open chooser picks (empty: cancel)
};

// A child that takes the instance lock (with the holder's note when asked)
// and waits to be killed; -1 when it could not take it.
pid_t HoldInstanceLockInChild(bool note) {
    // The child reports through this pipe. The parent's read blocks until the one byte arrives, so
    // on return the lock is already taken and a test need not wait or poll for it.
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        // The lock is a local of a loop that is never left, so it is held for as long as the child
        // lives. A kill ends the child without running the destructor, which is the death these
        // tests need.
        platform::NamedMutex lock(CTarvelApp::kInstanceLock, platform::MutexScope::Session);
        // The note is tried only after the lock is taken and only when asked for. '1' thus means
        // that all the caller wanted is in place, and '0' covers both a refused lock and a failed
        // note.
        const char c = lock.TryLock() && (!note || lock.SetHolderNote(CTarvelApp::InstanceNote())) ? '1' : '0';
        // _exit rather than exit: the forked child carries copies of the parent's exit handlers
        // and static objects, and those must not run a second time here.
        if (write(ready[1], &c, 1) != 1) _exit(1);
        for (;;) pause();
    }
    char c = 0;
    const bool held = child > 0 && read(ready[0], &c, 1) == 1 && c == '1';
    close(ready[0]);
    close(ready[1]);
    // A child that answered '0' still sits in its pause loop, so it is killed and reaped here. The
    // test for child > 0 matters: after a failed fork the value is -1, and kill with -1 would
    // signal every process this one may signal.
    if (child > 0 && !held) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    return held ? child : -1;
}

class TarvelAppTest : public tvtest::IsolatedTest {
protected:
    // Puts the fake control module in the program's folder under the module
    // file name of model `code`.
    std::string AddFake(const HostModel& model) {
        // copy_file throws when the target already exists, so a test calls this at most once for a
        // model.
        const std::string path = platform::JoinPath(env.moduleDir(), model.moduleFile);
        std::filesystem::copy_file(platform::JoinPath(TARVEL_BIN_DIR, "fake_control_module.so"), path);
        void* module = platform::LoadModule(path);
        if (auto reset = module ? reinterpret_cast<FakeControlResetFn>(platform::ModuleSymbol(module, "FakeControlReset"))
                                : nullptr)
            reset();
        return path;
    }

    // The exit as the operator asks for it, run to its end.
    static void Exit(CMainFrame& frame) {
        // OnClose only begins the exit; OnExitTimer is then called until it reports the end.
        // Events are processed between the calls because the closing frame still depends on the
        // event loop of this thread.
        frame.OnClose();
        while (!frame.OnExitTimer(10)) QApplication::processEvents();
    }

    void SeedTwoUnits(int port1, int port2) { tvtest::SeedTwoUnits(env, port1, port2); }

    // Runs one command through the frame to its end.
    static void Run(CMainFrame& frame, int code) {
        // A failed ASSERT leaves this helper and not the test that called it. The wait below is
        // skipped then, and the caller's own checks go on with the failure already recorded.
        ASSERT_TRUE(frame.StartCommand(code, FALSE)) << code;
        while (!frame.Runner().WaitForEnd(10)) QApplication::processEvents();
        // One more round after the end, for events the command posted just before it finished.
        // Without it a test could read the pane or the lamps one step too early.
        QApplication::processEvents();
    }

    static std::string PaneText(CMainFrame& frame) { return tvtest::PaneText(frame); }
    static size_t Frames(const tvtest::SimUnit& unit, const std::string& name) { return tvtest::Frames(unit, name); }
    static Strings LampsNotIn(CMainFrame& frame, LampState state) { return tvtest::LampsNotIn(frame, state); }

    // As a fixture member it is set up before the test body makes a CTarvelApp, and it outlives
    // that app, which is a local of the body. Boxes shown during start, exit or destruction are
    // therefore all caught.
    Boxes boxes;
};

TEST_F(TarvelAppTest, MissingOrBrokenControlModulesAreLoggedByNameAndTheOthersServed) {
    // Three cases side by side: Tarvel-Z and Tarvel-K have a module that loads, Tarvel-N has a
    // file that is no module, and Tarvel-W and Tarvel-P have no file.
    AddFake(TarvelZModel());
    AddFake(TarvelKModel());
    tvtest::WriteFile(platform::JoinPath(env.moduleDir(), TarvelNModel().moduleFile), "not a module");

    CTarvelApp app(env.moduleDir());
    ASSERT_TRUE(app.InitInstance());
    CMainFrame& frame = *app.MainFrame();
    EXPECT_EQ(frame.PresentModels(), (std::vector<int32_t>{MODEL_TVZ, MODEL_TVK}));
    EXPECT_TRUE(frame.Facade().m_TVZ.IsCreated());
    EXPECT_FALSE(frame.Facade().m_TVN.IsCreated());

    const std::string pane = PaneText(frame);
    struct Row {
        std::string file;
        std::string said;
    };
    // The Tarvel-N text stops after the colon: the reason that follows comes from the loader, and
    // contains() lets the rest of the line be anything.
    for (const Row& row : {Row{"TarvelWActiveX.so", "TarvelWActiveX.so is missing: Tarvel-W is not served."},
                           Row{"TarvelPActiveX.so", "TarvelPActiveX.so is missing: Tarvel-P is not served."},
                           Row{"TarvelNActiveX.so", "TarvelNActiveX.so cannot be loaded: "}}) {
        // Lines are counted so that a module reported twice fails the test just like one not
        // reported at all.
        int lines = 0;
        for (const QString& line : QString::fromStdString(pane).split('\n'))
            if (line.contains(QString::fromStdString(row.file))) {
                ++lines;
                EXPECT_TRUE(line.contains(QString::fromStdString(row.said))) << line.toStdString();
            }
        EXPECT_EQ(lines, 1) << row.file << "\n" << pane;
    }
    // Modules that loaded are not mentioned in the pane, and the trouble with the others stays in
    // the log without a message box.
    EXPECT_EQ(pane.find("TarvelZActiveX.so"), std::string::npos);
    EXPECT_EQ(pane.find("TarvelKActiveXA.so"), std::string::npos);
    EXPECT_TRUE(boxes.boxes.empty());
    Exit(frame);
}

// The help window goes with the frame: left open, it would keep the program
// running after its exit.
TEST_F(TarvelAppTest, ExitClosesTheHelpWindow) {
    AddFake(TarvelKModel());
    // Each of the five models gets a help page, so the help command finds one whichever model the
    // frame has chosen.
    for (const HostModel* m : {&TarvelKModel(), &TarvelNModel(), &TarvelWModel(), &TarvelZModel(), &TarvelPModel()})
        tvtest::WriteFile(platform::JoinPath(env.moduleDir(), m->helpFile),
                          "<html><head><title>Help</title></head><body>Help</body></html>");
    CTarvelApp app(env.moduleDir());
    ASSERT_TRUE(app.InitInstance());
    CMainFrame& frame = *app.MainFrame();
    // Looks for the window among the top-level widgets by object name. Visibility is tested too,
    // since a closed window can stay in that list as a hidden widget.
    auto helpShown = [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == "HelpWindow" && w->isVisible()) return true;
        return false;
    };
    frame.OnCommand(ID_CMD_HELP);
    QApplication::processEvents();
    // The window must be seen open first; otherwise its absence after the exit would prove
    // nothing.
    ASSERT_TRUE(helpShown()) << ::testing::PrintToString(boxes.boxes);
    Exit(frame);
    QApplication::processEvents();
    EXPECT_FALSE(helpShown());
    EXPECT_TRUE(boxes.boxes.empty()) << ::testing::PrintToString(boxes.boxes);
}

// The display of this process for a test's span.
class DisplayOfTest {
public:
    explicit DisplayOfTest(const char* display) {
        // The old value is copied before Set runs, because setenv may invalidate the pointer
        // getenv gave. An empty `saved_` means the variable was not set at all, and the destructor
        // then unsets it instead of leaving an empty value.
        if (const char* d = std::getenv("DISPLAY")) saved_ = d;
        Set(display);
    }
    ~DisplayOfTest() {
        if (saved_) setenv("DISPLAY", saved_->c_str(), 1);
        else unsetenv("DISPLAY");
    }
    static void Set(const char* display) { setenv("DISPLAY", display, 1); }

private:
    std::optional<std::string> saved_;
};

TEST_F(TarvelAppTest, SecondCopyIsRefusedAndTheLockGoesWithTheFirst) {
    // The screen number is given here on purpose: the refusal below has to name the display as
    // ":7", without the ".0".
    DisplayOfTest display(":7.0");
    auto first = std::make_unique<CTarvelApp>(env.moduleDir());
    ASSERT_TRUE(first->InitInstance());

    // Both copies live in this one process, so the lock must refuse a second holder inside the
    // same process too, and the process named in the box is getpid().
    CTarvelApp second(env.moduleDir());
    EXPECT_FALSE(second.InitInstance());
    EXPECT_EQ(second.MainFrame(), nullptr);
    EXPECT_EQ(boxes.boxes, (Strings{"Tarvel|It was executed already.\nThe running copy: display :7, process " +
                                    std::to_string(getpid()) + ".|info"}));
    EXPECT_FALSE(first->MainFrame()->Closed());

    // The first app is closed and also destroyed before the third is made, so the third start
    // meets no object that could still hold the lock.
    Exit(*first->MainFrame());
    first.reset();
    CTarvelApp third(env.moduleDir());
    EXPECT_TRUE(third.InitInstance());
    Exit(*third.MainFrame());
}

TEST_F(TarvelAppTest, ALockHeldByAKilledCopyIsFree) {
    // No holder's note here: a copy has to be refused by the lock itself, whether or not the
    // holder left a note.
    const pid_t child = HoldInstanceLockInChild(false);
    ASSERT_GT(child, 0);

    CTarvelApp refused(env.moduleDir());
    EXPECT_FALSE(refused.InitInstance());

    kill(child, SIGKILL);
    // kill only sends the signal. The wait makes sure the child has really ended, and its lock
    // with it, before the next copy tries to start.
    waitpid(child, nullptr, 0);
    CTarvelApp after(env.moduleDir());
    EXPECT_TRUE(after.InitInstance());
    Exit(*after.MainFrame());
}

// A run that died leaves its lock files; the next start removes them, and a
// run that ends leaves none of its own.
TEST_F(TarvelAppTest, TheStartRemovesLockFilesOfRunsThatDied) {
    DisplayOfTest display(":6");
    const std::string unitLock = "Tarvel-W USB /tmp/tarvel-run.gone/usb.sock:1-1";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        platform::NamedMutex lock(unitLock);
        // The child kills itself while it holds the lock, so no destructor removes the file. If
        // the lock was not taken it exits with 1 instead, and WIFSIGNALED below stops the test.
        if (lock.TryLock()) kill(getpid(), SIGKILL);
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    auto lockFiles = [&] {
        Strings names;
        for (const auto& e : std::filesystem::directory_iterator(env.runtimeDir()))
            names.push_back(e.path().filename().string());
        return names;
    };
    ASSERT_EQ(lockFiles().size(), 1u);

    auto app = std::make_unique<CTarvelApp>(env.moduleDir());
    ASSERT_TRUE(app->InitInstance());
    // One file before the start and one after it, but not the same one: the dead run's file went
    // and the program's own came. The count alone cannot tell them apart, so the instance lock is
    // checked by name as well.
    EXPECT_FALSE(platform::NamedMutex::IsHeld(unitLock));
    EXPECT_EQ(lockFiles().size(), 1u);  // the program's own
    EXPECT_TRUE(platform::NamedMutex::IsHeld(CTarvelApp::kInstanceLock, platform::MutexScope::Session));
    Exit(*app->MainFrame());
    app.reset();
    EXPECT_EQ(lockFiles(), Strings{});
}

// One copy a desktop session: a copy on another display does not keep this
// one from starting; a copy on the same display does, and the refusal says
// where it runs.
TEST_F(TarvelAppTest, OneCopyPerDisplayAndTheRefusalSaysWhereTheOtherRuns) {
    DisplayOfTest display(":8");
    // The child is forked while DISPLAY is ":8" and keeps that value. The later changes of DISPLAY
    // affect this process alone.
    const pid_t child = HoldInstanceLockInChild(true);
    ASSERT_GT(child, 0);

    DisplayOfTest::Set(":9");
    {
        // The block ends this copy's life before the next one is made, so the refusal further down
        // can only be due to the child.
        CTarvelApp other(env.moduleDir());
        EXPECT_TRUE(other.InitInstance());
        EXPECT_TRUE(boxes.boxes.empty()) << ::testing::PrintToString(boxes.boxes);
        // EXPECT_TRUE does not stop the test, and a refused copy has no frame, so the pointer is
        // tested before the exit.
        if (other.MainFrame()) Exit(*other.MainFrame());
    }
    DisplayOfTest::Set("unix:8.0");  // the same display, its first screen
    CTarvelApp same(env.moduleDir());
    EXPECT_FALSE(same.InitInstance());
    EXPECT_EQ(boxes.boxes, (Strings{"Tarvel|It was executed already.\nThe running copy: display :8, process " +
                                    std::to_string(child) + ".|info"}));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

// F6 and Shift+F6 bring the focus into the frame's one pane, the form, at its
// first control that takes the Tab key; a focus already in the form stays.
TEST_F(TarvelAppTest, PaneKeysBringTheFocusIntoTheForm) {
    // No control module is put in the folder: the program has to start without any, and the pane
    // keys work on the form alone.
    CTarvelApp app(env.moduleDir());
    ASSERT_TRUE(app.InitInstance());
    CMainFrame& frame = *app.MainFrame();
    frame.activateWindow();
    // Activation arrives through events, so they are processed until the frame is the active
    // window. The count of 1000 ends the wait, and the assertion below then reports it.
    for (int i = 0; i < 1000 && QApplication::activeWindow() != &frame; ++i) QApplication::processEvents();
    ASSERT_EQ(QApplication::activeWindow(), &frame);

    QWidget* form = frame.Form();
    QWidget* first = nullptr;
    // The focus chain is a ring, so coming back to `form` ends the walk. The widget taken is the
    // first one inside the form that is visible in it, enabled and reachable by Tab, worked out
    // here independently of the frame's own code.
    for (QWidget* w = form->nextInFocusChain(); w && w != form && !first; w = w->nextInFocusChain())
        if (form->isAncestorOf(w) && w->isVisibleTo(form) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus))
            first = w;
    ASSERT_NE(first, nullptr);

    struct Row {
        UINT id;
        const char* key;
        QWidget* before;  // null: the focus is outside the form
        QWidget* after;
    };
    // The first two rows start with no focus and must end at `first`. The last two start with the
    // form itself and with `first`, both counted as already in the form, and must leave the focus
    // where it is.
    for (const Row& row : {Row{ID_NEXT_PANE, "F6", nullptr, first}, Row{ID_PREV_PANE, "Shift+F6", nullptr, first},
                           Row{ID_NEXT_PANE, "F6", form, form}, Row{ID_PREV_PANE, "Shift+F6", first, first}}) {
        QAction* key = frame.Action(row.id);
        ASSERT_NE(key, nullptr) << row.key;
        EXPECT_EQ(key->shortcut(), QKeySequence(QString::fromLatin1(row.key)));
        if (row.before) row.before->setFocus();
        else if (QWidget* focus = QApplication::focusWidget()) focus->clearFocus();
        QApplication::processEvents();
        // Confirms the starting point, so that a row expecting no move cannot pass because the
        // focus was never set.
        ASSERT_EQ(QApplication::focusWidget(), row.before) << row.key;
        key->trigger();
        QApplication::processEvents();
        EXPECT_EQ(QApplication::focusWidget(), row.after) << row.key;
    }
    Exit(frame);
}

// The Tarvel-K settings go to its control at start and come back at exit.
TEST_F(TarvelAppTest, SettingsGoToTheControlAtStartAndAreReadBackAtExit) {
    const std::string path = AddFake(TarvelKModel());
    // The test loads the same file the app will load, to reach the calls recorded there and to set
    // the answers given there.
    void* module = platform::LoadModule(path);
    auto calls = reinterpret_cast<FakeControlCallsFn>(platform::ModuleSymbol(module, "FakeControlCalls"));
    auto answer = reinterpret_cast<FakeControlAnswerFn>(platform::ModuleSymbol(module, "FakeControlAnswer"));
    ASSERT_TRUE(calls && answer);

    using host_settings::kRegistryKey;
    CSettingsRecord seed;
    seed.SetDefaults("Tarvel-K", "Config");
    seed.SetDefaults("Tarvel-K", "TVKNet");
    // Values that differ between the units or from the defaults show up in the recorded calls. The
    // first unit's port and password are left at their defaults, so those are checked on their way
    // to the control too.
    seed.Config.UnitNumber = 1;
    seed.Config.SelectedDevice = 42;
    seed.Config.FlushMMF = 1;
    host_settings::SetField(seed.Config.FileTypeMasks[0], "*.bin;*.img");
    host_settings::SetField(seed.Net.Unit[0].IPAddress, "127.0.0.1");
    host_settings::SetField(seed.Net.Unit[1].IPAddress, "127.0.0.2");
    seed.Net.Unit[1].Port = 9100;
    host_settings::SetField(seed.Net.Unit[1].Password, "SECRET");
    ASSERT_TRUE(seed.SaveSection(kRegistryKey, "Tarvel-K", "Tarvel-K", "Config"));
    ASSERT_TRUE(seed.SaveSection(kRegistryKey, "Tarvel-K", "Tarvel-K", "TVKNet"));
    CSettingsRecord main;
    main.Main = {MODEL_TVK, 0, 1};
    ASSERT_TRUE(main.SaveSection(kRegistryKey, "Tarvel", "Tarvel", "Main"));

    CTarvelApp app(env.moduleDir());
    ASSERT_TRUE(app.InitInstance());
    CMainFrame& frame = *app.MainFrame();
    // The first search runs as a command of its own and calls the control, so it has to end before
    // the calls are read.
    frame.Runner().WaitForEnd(-1);

    // Turns a member name into its id by the control's own table. An unknown name fails the test
    // instead of matching nothing in silence.
    auto idOf = [&](const std::string& name) {
        for (const auto& m : CTarvelKActiveXA::Members())
            if (name == m.name) return m.id;
        ADD_FAILURE() << name;
        return DISPID{-1};
    };
    // Gives one text for each recorded call of the member, in call order, with the arguments
    // joined by commas: "I4 1" and "I4 42" become "1,42". An argument without a space stays whole,
    // since npos + 1 is 0.
    auto seen = [&](const std::string& name) {
        Strings out;
        for (const FakeCall& c : *calls())
            if (c.id == idOf(name)) {
                std::string args;
                // "I4 1" -> "1": the value without its type
                for (const std::string& a : c.args) args += (args.empty() ? "" : ",") + a.substr(a.find(' ') + 1);
                out.push_back(args);
            }
        return out;
    };
    // Once for every model in order, again as the current model, and by the
    // search.
    const Strings inits = seen("InitTVK");
    EXPECT_GE(inits.size(), 2u);
    // How often InitTVK is called may grow, but each call must carry the seeded unit 1 and device
    // 42.
    EXPECT_EQ(std::count(inits.begin(), inits.end(), "1,42"), static_cast<long>(inits.size()));
    EXPECT_EQ(seen("SetFlushMMF"), (Strings{"TRUE"}));
    EXPECT_EQ(seen("SetBinaryFileType"), (Strings{"*.bin;*.img"}));
    EXPECT_EQ(seen("SetNetIP"), (Strings{"1,127.0.0.1", "2,127.0.0.2"}));
    EXPECT_EQ(seen("SetNetPort"), (Strings{"1,8678", "2,9100"}));
    EXPECT_EQ(seen("SetNetPW"), (Strings{"1," + host_settings::FieldText(seed.Net.Unit[0].Password), "2,SECRET"}));
    EXPECT_EQ(seen("FindTVK").size(), 1u);  // the first search
    EXPECT_EQ(frame.Facade().GetModelCode(), MODEL_TVK);

    // Each answer differs from what was seeded, 77 against 42 and -1 against 1, so the values read
    // back must come from the control. They have to be set before Exit, because the settings are
    // fetched during the exit.
    const Variant device = Variant::I4(77), unit = Variant::I2(-1), mask = Variant::Bstr(std::string(400, 'x')),
                  ip = Variant::Bstr("127.0.0.5");
    answer(idOf("GetSelectDevice"), &device, S_OK);
    answer(idOf("GetSerialNO"), &unit, S_OK);
    answer(idOf("GetIntelFileType"), &mask, S_OK);
    answer(idOf("GetNetIP"), &ip, S_OK);
    Exit(frame);

    CSettingsRecord back;
    ASSERT_TRUE(back.LoadSection(kRegistryKey, "Tarvel-K", "Tarvel-K", "Config"));
    ASSERT_TRUE(back.LoadSection(kRegistryKey, "Tarvel-K", "Tarvel-K", "TVKNet"));
    EXPECT_EQ(back.Config.SelectedDevice, 77);
    EXPECT_EQ(back.Config.UnitNumber, -1);
    // The 400 characters the control gave are cut to the 259 that the field's text holds, and the
    // save still succeeds.
    EXPECT_EQ(host_settings::FieldText(back.Config.FileTypeMasks[1]), std::string(259, 'x'));
    EXPECT_EQ(host_settings::FieldText(back.Net.Unit[0].IPAddress), "127.0.0.5");
    CSettingsRecord mainBack;
    ASSERT_TRUE(mainBack.LoadSection(kRegistryKey, "Tarvel", "Tarvel", "Main"));
    EXPECT_EQ(mainBack.Main.ModelCode, MODEL_TVK);
    EXPECT_EQ(mainBack.Main.AutoSelect, 0);
}

// The real Tarvel-K control against two simulated units on loopback
// addresses: the first search finds both, and an exit in the middle of a
// library upload stops it and closes once the worker has ended.
TEST_F(TarvelAppTest, FindsTwoSimulatedUnitsAndExitsWhileACommandRuns) {
    // The first unit stalls on the device list request, which keeps the upload running for as long
    // as the test needs it.
    tvtest::SimUnit unit1(TARVEL_BIN_DIR "/tvk_sim", {"--fault", "DEVICE_LIST_REQUEST=stall"});
    tvtest::SimUnit unit2(TARVEL_BIN_DIR "/tvk_sim", {"--address", "127.0.0.2"});
    ASSERT_TRUE(unit1.started() && unit2.started());
    SeedTwoUnits(unit1.port(), unit2.port());

    CTarvelApp app(env.moduleDir());
    ASSERT_TRUE(app.InitInstance());
    CMainFrame& frame = *app.MainFrame();
    while (!frame.Runner().WaitForEnd(10)) QApplication::processEvents();
    QApplication::processEvents();
    const std::string found = PaneText(frame);
    EXPECT_NE(found.find("Find Tarvel-K[1] OK."), std::string::npos) << found;
    EXPECT_NE(found.find("Find Tarvel-K[2] OK."), std::string::npos) << found;

    ASSERT_TRUE(frame.StartCommand(CC_UPLOAD_LIBRARY, FALSE));
    // The request seen at the unit proves that the worker is inside the stalled exchange, and not
    // merely that the command was accepted.
    auto asked = [&] {
        for (const std::string& f : unit1.ReceivedFrames())
            if (f.find("DEVICE_LIST_REQUEST") != std::string::npos) return true;
        return false;
    };
    for (int i = 0; i < 1000 && !asked(); ++i) {
        QApplication::processEvents();
        frame.Runner().WaitForEnd(5);
    }
    ASSERT_TRUE(asked());
    EXPECT_EQ(frame.Runner().CurrentCode(), CC_UPLOAD_LIBRARY);

    frame.OnCommand(ID_APP_EXIT);
    // A command given once the exit has been asked for must not start: the upload stays current,
    // and the log check at the end finds no new search.
    frame.OnCommand(ID_CMD_FIND);
    EXPECT_EQ(frame.Runner().CurrentCode(), CC_UPLOAD_LIBRARY);
    for (int i = 0; i < 12000 && !frame.OnExitTimer(10); ++i) QApplication::processEvents();
    ASSERT_TRUE(frame.Closed());
    EXPECT_EQ(frame.Runner().CurrentCode(), -1);

    const std::string file = tvtest::ReadFile(frame.Log().LogFilePath(frame.Log().Now()));
    // The log is searched from the upload onwards, because the search made at start-up stands
    // before it and would confuse the last check.
    const size_t upload = file.find("Upload Library ...");
    ASSERT_NE(upload, std::string::npos) << file;
    EXPECT_NE(file.find("Exit.", upload), std::string::npos) << file;
    EXPECT_EQ(file.find("Find Tarvel-K ...", upload), std::string::npos) << file;
}

// The operator's way through: find, select a device, open a file,
// download it to both units, program and verify; then a program stopped in
// the middle, and the next command after it.
TEST_F(TarvelAppTest, SelectsOpensDownloadsAndProgramsOnTwoSimulatedUnits) {
    tvtest::SimUnit unit1(TARVEL_BIN_DIR "/tvk_sim");
    tvtest::SimUnit unit2(TARVEL_BIN_DIR "/tvk_sim", {"--address", "127.0.0.2"});
    ASSERT_TRUE(unit1.started() && unit2.started());
    SeedTwoUnits(unit1.port(), unit2.port());
    std::string data(4096, '\0');
    // The bytes run 1, 14, 27 and so on, modulo 256. As 13 is odd, each stretch of 256 bytes holds
    // every value once, so the 4096 bytes are 16 such stretches.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + 1);
    boxes.openPath = env.Path("image.bin");
    tvtest::WriteFile(boxes.openPath, data);

    CTarvelApp app(env.moduleDir());
    ASSERT_TRUE(app.InitInstance());
    CMainFrame& frame = *app.MainFrame();
    while (!frame.Runner().WaitForEnd(10)) QApplication::processEvents();

    Run(frame, CC_UPLOAD_LIBRARY);
    // The device by name, as a script selects it.
    Variant args[2] = {Variant::Bstr("MACRONIX"), Variant::Bstr("MX29LV160DB")};
    Variant selected;
    ASSERT_EQ(frame.Facade().m_TVK.control()->Invoke(124, args, 2, &selected), S_OK);
    EXPECT_EQ(selected.Describe(), "BOOL TRUE");
    // The device was selected on the control directly, past the frame, so the frame is told to
    // refresh itself before the form's device name is checked.
    frame.UpdateTitleAndStatus();

    Run(frame, CC_FILE_OPEN);
    Run(frame, CC_DATA_DOWNLOAD);
    Run(frame, CC_PROGRAM);
    const std::string pane = PaneText(frame);
    for (int code : {CC_UPLOAD_LIBRARY, CC_FILE_OPEN, CC_DATA_DOWNLOAD, CC_PROGRAM})
        EXPECT_NE(pane.find(CommandText(code, 1)), std::string::npos) << CommandText(code, 1) << "\n" << pane;
    EXPECT_EQ(unit1.WaitForRecords("#download").size(), 1u);
    EXPECT_EQ(unit2.WaitForRecords("#download").size(), 1u);
    EXPECT_EQ(frame.Form()->Value(form_id::kDeviceName).toStdString(), "MX29LV160DB");

    Run(frame, CC_VERIFY);
    EXPECT_NE(PaneText(frame).find("Verify OK."), std::string::npos) << PaneText(frame);
    EXPECT_EQ(Frames(unit1, "VERIFY"), 1u);
    EXPECT_EQ(Frames(unit2, "VERIFY"), 1u);
    // An empty list means that each site of both panels shows OK; a failure lists the odd ones as
    // "panel/site=state".
    EXPECT_EQ(LampsNotIn(frame, LampState::OK), Strings{});

    // A program the units keep running until it is stopped.
    for (tvtest::SimUnit* unit : {&unit1, &unit2}) ASSERT_TRUE(unit->Send("set script=PROGRAM=RUN,10,FFFF"));
    // The polls of the earlier commands are counted first, so that running() measures only the new
    // ones: from 10 here, say, it waits for 12.
    const size_t polls = Frames(unit2, "STATUS_REQUEST");
    ASSERT_TRUE(frame.StartCommand(CC_PROGRAM, FALSE));
    // Both units started and the second polled while running: the first is
    // polled before it in every round.
    auto running = [&] {
        // Two PROGRAM frames at each unit: one from the finished run above and one from the run
        // just started.
        return Frames(unit1, "PROGRAM") == 2 && Frames(unit2, "PROGRAM") == 2 &&
               Frames(unit2, "STATUS_REQUEST") >= polls + 2;
    };
    for (int i = 0; i < 12000 && !running(); ++i) {
        QApplication::processEvents();
        frame.Runner().WaitForEnd(5);
    }
    ASSERT_TRUE(running());
    QApplication::processEvents();
    EXPECT_EQ(frame.Runner().CurrentCode(), CC_PROGRAM);
    EXPECT_EQ(LampsNotIn(frame, LampState::Run), Strings{});
    // No BREAK has been sent so far, so the single one counted at each unit after Stop belongs to
    // the stop.
    EXPECT_EQ(Frames(unit1, "BREAK"), 0u);

    frame.Runner().Stop();
    for (int i = 0; i < 12000 && !frame.Runner().WaitForEnd(10); ++i) QApplication::processEvents();
    // The loop may also end by its count, so the end of the command is asked for once more without
    // waiting.
    ASSERT_TRUE(frame.Runner().WaitForEnd(0));
    QApplication::processEvents();
    EXPECT_EQ(frame.Runner().CurrentCode(), -1);
    EXPECT_EQ(Frames(unit1, "BREAK"), 1u);
    EXPECT_EQ(Frames(unit2, "BREAK"), 1u);
    const std::string stopped = PaneText(frame);
    // The last "Program ..." belongs to the stopped run. Searching from there leaves out the
    // result of the first, successful run, which is still in the pane.
    const size_t second = stopped.rfind("Program ...");
    ASSERT_NE(second, std::string::npos);
    EXPECT_NE(stopped.find("Program Fail.", second), std::string::npos) << stopped;
    EXPECT_EQ(stopped.find("Program OK.", second), std::string::npos) << stopped;
    // The program is still running here, so the log is flushed before its file is read from
    // outside.
    frame.Log().Flush();
    const std::string file = tvtest::ReadFile(frame.Log().LogFilePath(frame.Log().Now()));
    const size_t secondInFile = file.rfind("Program ...");
    ASSERT_NE(secondInFile, std::string::npos) << file;
    EXPECT_NE(file.find("Stop the process and USB.", secondInFile), std::string::npos) << file;
    // Every site dropped out of the running mask.
    EXPECT_EQ(LampsNotIn(frame, LampState::Error), Strings{});

    // The units take the next command.
    for (tvtest::SimUnit* unit : {&unit1, &unit2}) ASSERT_TRUE(unit->Send("set script=PROGRAM=OK,100,FFFF"));
    Run(frame, CC_PROGRAM);
    const std::string after = PaneText(frame);
    EXPECT_NE(after.find("Program OK.", after.rfind("Program ...")), std::string::npos) << after;
    // Three in all: the first run, the stopped one and this one, so the stop caused no repeat of
    // the command.
    EXPECT_EQ(Frames(unit1, "PROGRAM"), 3u);
    EXPECT_EQ(LampsNotIn(frame, LampState::OK), Strings{});

    frame.OnClose();
    while (!frame.OnExitTimer(10)) QApplication::processEvents();
}

}  // namespace
