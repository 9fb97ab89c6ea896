// The program with every module, driven as an operator drives it: where a
// command ends without its result, the log says what happened and nothing
// that did not.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "host/command_runner.h"
#include "host/host_settings.h"
#include "host/main_frame.h"
#include "host/model_dlg.h"
#include "host/tarvel_app.h"
#include "tests/host/all_models_fixture.h"
#include "tests/host/modal_answers.h"
#include "tests/host/sim_units_fixture.h"
#include "tests/support/test_env.h"

namespace {

using Strings = std::vector<std::string>;
using tvtest::kEventWaitMs;

class ModelsLogTextsTest : public tvtest::AllModelsTest {
protected:
    // The status polls simulated unit `unit` has taken so far.
    size_t Polls(int unit) {
        const std::string path = env.Path("frames" + std::to_string(unit));
        if (!Sim("frames " + std::to_string(unit) + " " + path)) return 0;
        std::ifstream in(path);
        size_t polls = 0;
        // One line a frame, its code first: 0xAAAA5555 for a status poll.
        for (std::string line; std::getline(in, line);) polls += line.rfind("AAAA5555 ", 0) == 0 ? 1 : 0;
        return polls;
    }

    // Device > Program on both units of `units`, which stay busy until
    // `interrupt` ends it; back when the command has ended and the window
    // has settled.
    void ProgramInterrupted(CMainFrame& frame, const tvtest::SimUnits& units, const std::function<void()>& interrupt) {
        for (int unit : {units.first, units.second})
            ASSERT_TRUE(Sim("fault " + std::to_string(unit) + " busy-forever"));
        const size_t mark = tvtest::PaneText(frame).size();
        const size_t polls = Polls(units.first);
        frame.Action(ID_CMD_PROGRAM)->trigger();
        ASSERT_TRUE(QTest::qWaitFor([&] { return Since(frame, mark).find("Program ...") != std::string::npos; },
                                    kEventWaitMs));
        // The status polls have begun.
        ASSERT_TRUE(QTest::qWaitFor([&] { return Polls(units.first) > polls; }, kEventWaitMs));
        interrupt();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                QApplication::processEvents();
                return Since(frame, mark).find(CommandText(CC_PROGRAM, 0)) != std::string::npos;
            },
            kEventWaitMs))
            << Since(frame, mark);
        for (int unit : {units.first, units.second})
            ASSERT_TRUE(Sim("fault " + std::to_string(unit) + " busy-forever off"));
    }
};

// Each row acts, then the pane since the row began holds `says` in that
// order and none of `never`.
TEST_F(ModelsLogTextsTest, ACommandEndedEarlySaysWhatHappened) {
    // The program starts on Tarvel-P, "Buffer Clear" ticked in Select Tarvel.
    CSettingsRecord main;
    main.Main = {MODEL_TVP, 0, 1};
    ASSERT_TRUE(main.SaveSection(host_settings::kRegistryKey, "Tarvel", "Tarvel", "Main"));
    tvtest::ModalAnswers op;
    CTarvelApp app(env.moduleDir());
    ASSERT_TRUE(app.InitInstance());
    CMainFrame& frame = *app.MainFrame();
    ASSERT_TRUE(Settled(frame)) << tvtest::PaneText(frame) << LogFile(frame);

    auto choose = [&](const char* name, int radio) {
        ChooseModel(op, frame, radio, name);
        ASSERT_TRUE(Settled(frame)) << tvtest::PaneText(frame);
    };
    const struct {
        const char* what;
        bool fromStart;  // the pane from the program's start
        std::function<void()> act;
        Strings says;
        Strings never;
    } rows[] = {
        {"Tarvel-P starts without a library file",
         true,
         [] {},
         {"Library file not opened: No such file or directory. (" + env.moduleDir() + "/select_tvp.dat)"},
         {"The library in use stays."}},
        {"Tarvel-W merge cancelled in its dialog",
         false,
         [&] {
             choose(kTarvelW.name, kTarvelW.radio);
             ASSERT_TRUE(Ended(RunEnabled(frame, ID_CMD_UPLOAD_LIBRARY), CC_UPLOAD_LIBRARY));
             SelectDeviceByName(op, frame, "eMMC SMD 4M");
             op.Then([](QWidget* d) {
                 auto* dialog = qobject_cast<QDialog*>(d);
                 ASSERT_NE(dialog, nullptr);
                 dialog->reject();
             });
             RunEnabled(frame, ID_CMD_MERGE);
         },
         {"File Merge : cancelled.", CommandText(CC_FILE_MERGE, 0)},
         {}},
        {"Tarvel-Z Program stopped",
         false,
         [&] {
             choose(kTarvelZ.name, kTarvelZ.radio);
             ProgramInterrupted(frame, kTarvelZ, [&] { frame.Action(ID_CMD_STOP)->trigger(); });
         },
         {"USB status poll stopped.", CommandText(CC_PROGRAM, 0)},
         {"took part"}},
        {"Tarvel-Z unit pulled during Program",
         false,
         [&] {
             ProgramInterrupted(frame, kTarvelZ, [&] { ASSERT_TRUE(Sim("remove " + std::to_string(kTarvelZ.second))); });
             ASSERT_TRUE(Settled(frame)) << tvtest::PaneText(frame);
             // Plugged in again: its search finds both units.
             const size_t plugged = tvtest::PaneText(frame).size();
             ASSERT_TRUE(Sim("plug " + std::to_string(kTarvelZ.second)));
             ASSERT_TRUE(QTest::qWaitFor(
                 [&] { return Since(frame, plugged).find("Find Tarvel-Z[1] OK.") != std::string::npos; },
                 kEventWaitMs));
         },
         {"USB unit 2, serial 1", CommandText(CC_PROGRAM, 0)},
         {"took part"}},
        {"Tarvel-N Clear Buffer without a library",
         false,
         [&] { choose("Tarvel-N", CSelectModelDlg::kTVN); },
         {CommandText(CC_CLEAR_BUFFER, -1), "No device library: run Upload Library first.",
          CommandText(CC_CLEAR_BUFFER, 0)},
         {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const size_t mark = row.fromStart ? 0 : tvtest::PaneText(frame).size();
        row.act();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(Settled(frame)) << tvtest::PaneText(frame);
        const std::string ran = Since(frame, mark);
        size_t at = 0;
        for (const std::string& said : row.says) {
            at = ran.find(said, at);
            EXPECT_NE(at, std::string::npos) << said << " in\n" << ran;
            if (at == std::string::npos) break;
        }
        for (const std::string& not_said : row.never) EXPECT_EQ(ran.find(not_said), std::string::npos) << ran;
    }
    EXPECT_TRUE(op.AllAnswered());
    EXPECT_EQ(op.Unexpected(), Strings{});
    Close(frame);
}

}  // namespace

namespace {

// At its start the program sets every model up, but only the model in use
// speaks in the log: a library file that a model not in use lacks is said
// when that model is chosen, once.
TEST_F(ModelsLogTextsTest, TheStartLogsOnlyTheModelInUse) {
    auto missing = [&](const char* file) {
        return "Library file not opened: No such file or directory. (" + env.moduleDir() + "/" + file + ")";
    };
    const struct {
        const char* start;
        int32_t code;
        Strings says;
    } rows[] = {
        {"Tarvel-K", MODEL_TVK, {}},
        {"Tarvel-N", MODEL_TVN, {}},
        {"Tarvel-Z", MODEL_TVZ, {missing("select_tvz.dat")}},
        {"Tarvel-W", MODEL_TVW, {missing("select_tvw.dat")}},
        {"Tarvel-P", MODEL_TVP, {missing("select_tvp.dat")}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.start);
        SeedMain(row.code, 0);
        CTarvelApp app(env.moduleDir());
        ASSERT_TRUE(app.InitInstance());
        CMainFrame& frame = *app.MainFrame();
        // A networked model's search queues no Clear Buffer after it.
        const bool usb = row.code != MODEL_TVK && row.code != MODEL_TVN;
        ASSERT_TRUE(usb ? Settled(frame) : QTest::qWaitFor([&] {
            QApplication::processEvents();
            return frame.Runner().WaitForEnd(0) && !frame.Runner().HasPending();
        }, tvtest::kEventWaitMs)) << tvtest::PaneText(frame);
        Strings said;
        for (const std::string& text : {tvtest::PaneText(frame), LogFile(frame)}) {
            std::istringstream lines(text);
            for (std::string line; std::getline(lines, line);)
                if (const size_t at = line.find("Library file"); at != std::string::npos) said.push_back(line.substr(at));
        }
        Strings twice = row.says;
        twice.insert(twice.end(), row.says.begin(), row.says.end());
        EXPECT_EQ(said, twice);  // the pane's line, then the log file's

        if (row.code == MODEL_TVK) {
            // Chosen later, a model says it then.
            tvtest::ModalAnswers op;
            const size_t mark = tvtest::PaneText(frame).size();
            ChooseModel(op, frame, kTarvelW.radio, kTarvelW.name);
            ASSERT_TRUE(Settled(frame)) << tvtest::PaneText(frame);
            EXPECT_EQ(tvtest::CountOf(Since(frame, mark), missing("select_tvw.dat")), 1u) << Since(frame, mark);
        }
        frame.OnClose();
        while (!frame.OnExitTimer(10)) QApplication::processEvents();
        std::filesystem::remove(frame.Log().LogFilePath(frame.Log().Now()));
    }
}

}  // namespace
