// The program with all five control modules beside it, as the run command
// starts it, and the simulated units of the three USB models on one socket: a
// unit unplugged and plugged in again, idle and while Program runs, is logged
// once and searched for once, by its own model; the units of the other models
// change nothing in the model shown, unless the search chooses the model
// (automatic choice), which any model's unit then starts.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QTest>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host/command_runner.h"
#include "host/form_view.h"
#include "host/gang_lamps.h"
#include "host/host_models.h"
#include "host/host_settings.h"
#include "host/main_frame.h"
#include "host/model_dlg.h"
#include "host/tarvel_app.h"
#include "platform/module.h"
#include "platform/usb.h"
#include "tests/host/all_models_fixture.h"
#include "tests/host/modal_answers.h"
#include "tests/host/sim_units_fixture.h"
#include "tests/support/test_env.h"

namespace {

using Strings = std::vector<std::string>;
using tvtest::CountOf;
using tvtest::kEventWaitMs;

class UsbHotplugModelsTest : public tvtest::AllModelsTest {
protected:
    // The program with all five modules, Tarvel-Z shown and its units found.
    void Start(CTarvelApp& app) {
        ASSERT_TRUE(app.InitInstance());
        CMainFrame& frame = *app.MainFrame();
        ASSERT_EQ(frame.PresentModels(), (std::vector<int32_t>{MODEL_TVZ, MODEL_TVW, MODEL_TVP, MODEL_TVN, MODEL_TVK}))
            << tvtest::PaneText(frame);
        ASSERT_TRUE(Settled(frame)) << tvtest::PaneText(frame) << LogFile(frame);
    }

    // Shows the model of `row` (Tarvel-Z is shown at start) with its two units found.
    void Show(tvtest::ModalAnswers& op, CMainFrame& frame, const tvtest::SimUnits& row) {
        if (row.code != MODEL_TVZ) {
            ChooseModel(op, frame, row.radio, row.name);
            if (HasFatalFailure()) return;
            ASSERT_TRUE(Settled(frame)) << tvtest::PaneText(frame) << LogFile(frame);
        }
        ASSERT_EQ(frame.Facade().GetModelCode(), row.code);
        ASSERT_EQ(frame.Facade().GetDeviceCount(), 2) << tvtest::PaneText(frame);
    }
};

TEST_F(UsbHotplugModelsTest, EachUnitMovedIsLoggedAndSearchedOnceByItsOwnModel) {
    tvtest::ModalAnswers op;
    CTarvelApp app(env.moduleDir());
    Start(app);
    if (HasFatalFailure()) return;
    CMainFrame& frame = *app.MainFrame();

    for (const tvtest::SimUnits& row : {kTarvelZ, kTarvelW, kTarvelP}) {
        SCOPED_TRACE(row.name);
        Show(op, frame, row);
        if (HasFatalFailure()) return;
        const std::string first = std::to_string(row.first), second = std::to_string(row.second);
        const std::string search = std::string("Find ") + row.name + " ...";
        const std::string unit1 = std::string("Find ") + row.name + "[1] OK.";

        struct Step {
            const char* what;
            bool duringProgram;
            const char* line;   // to the simulated units
            const char* event;  // in the log file
            LONG units;         // open after the search
        };
        const Step steps[] = {
            {"idle removal", false, "remove ", "Device remove complete.", 1},
            {"idle arrival", false, "plug ", "Device arrival.", 2},
            {"removal during Program", true, "remove ", "Device remove complete.", 1},
            {"arrival during Program", true, "plug ", "Device arrival.", 2},
        };
        for (const Step& step : steps) {
            SCOPED_TRACE(step.what);
            const size_t paneMark = tvtest::PaneText(frame).size();
            const size_t logMark = LogFile(frame).size();
            if (step.duringProgram) {
                // The open units stay busy until the unit moves or Stop.
                for (int i = 0; i < step.units; ++i)
                    ASSERT_TRUE(Sim("fault " + std::to_string(i == 0 ? row.first : row.second) + " busy-forever"));
                ASSERT_TRUE(frame.StartCommand(CC_PROGRAM, FALSE));
                ASSERT_TRUE(QTest::qWaitFor(
                    [&] { return Since(frame, paneMark).find(CommandText(CC_PROGRAM, -1)) != std::string::npos; },
                    kEventWaitMs))
                    << Since(frame, paneMark);
            }
            ASSERT_TRUE(Sim(step.line + second));
            if (step.duringProgram && step.units == 2) {
                // The units that were open keep the command going.
                QTest::qWait(200);
                EXPECT_EQ(frame.Runner().CurrentCode(), CC_PROGRAM);
                frame.Action(ID_CMD_STOP)->trigger();
            }
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    QApplication::processEvents();
                    return LogFile(frame).find(step.event, logMark) != std::string::npos &&
                           Since(frame, paneMark).find(search) != std::string::npos;
                },
                kEventWaitMs))
                << Since(frame, paneMark) << LogFile(frame).substr(logMark);
            ASSERT_TRUE(Settled(frame)) << Since(frame, paneMark);
            // A second report of the same unit would come at once.
            QTest::qWait(300);
            ASSERT_TRUE(Settled(frame)) << Since(frame, paneMark);

            const std::string log = LogFile(frame).substr(logMark);
            const std::string ran = Since(frame, paneMark);
            EXPECT_EQ(CountOf(log, step.event), 1u) << log;
            EXPECT_EQ(CountOf(log, "Device arrival.") + CountOf(log, "Device remove complete."), 1u) << log;
            EXPECT_EQ(CountOf(ran, "Find Tarvel"), CountOf(ran, search) + CountOf(ran, std::string("Find ") + row.name + "["))
                << ran;
            EXPECT_EQ(CountOf(ran, search), 1u) << ran;
            EXPECT_EQ(CountOf(ran, unit1), step.units == 2 ? 1u : 0u) << ran;
            EXPECT_EQ(frame.Facade().GetModelCode(), row.code);
            EXPECT_EQ(frame.Facade().GetDeviceCount(), step.units);
            if (step.duringProgram) {
                EXPECT_NE(ran.find(CommandText(CC_PROGRAM, 0)), std::string::npos) << ran;
                EXPECT_LT(ran.find(CommandText(CC_PROGRAM, 0)), ran.find(search)) << ran;
                for (const std::string& unit : {first, second}) ASSERT_TRUE(Sim("fault " + unit + " busy-forever off"));
            }
        }
    }
    EXPECT_TRUE(op.AllAnswered());
    EXPECT_EQ(op.Unexpected(), Strings{});
    Close(frame);
}

// Each USB model shown in turn with its library uploaded and a file loaded:
// both units of each other USB model pulled and plugged in again leave the
// shown model as it was: no line in the pane or the log file, no search, the
// same buffer (its sums computed again), File Information and device.
TEST_F(UsbHotplugModelsTest, UnitsOfOtherModelsChangeNothingInTheModelShown) {
    tvtest::ModalAnswers op;
    CTarvelApp app(env.moduleDir());
    Start(app);
    if (HasFatalFailure()) return;
    CMainFrame& frame = *app.MainFrame();
    const tvtest::SimUnits models[] = {kTarvelZ, kTarvelW, kTarvelP};
    boxes.boxes.clear();

    std::string data(0x10000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
    for (const tvtest::SimUnits& shown : models) {
        SCOPED_TRACE(shown.name);
        Show(op, frame, shown);
        if (HasFatalFailure()) return;
        std::string ran = RunEnabled(frame, ID_CMD_UPLOAD_LIBRARY);
        ASSERT_TRUE(Ended(ran, CC_UPLOAD_LIBRARY)) << ran << LogFile(frame);
        const std::string file = env.Path(std::string(shown.name) + ".bin");
        tvtest::WriteFile(file, data);
        boxes.openFile = file;
        ran = RunEnabled(frame, ID_CMD_OPEN);
        boxes.openFile.reset();
        ASSERT_TRUE(Ended(ran, CC_FILE_OPEN)) << ran << LogFile(frame);
        ASSERT_TRUE(Settled(frame)) << ran;

        // The buffer's sums computed again, under the run flag as a command.
        auto sums = [&] {
            frame.Facade().SetBreak(TRUE);
            EXPECT_TRUE(frame.Facade().ChecksumCRCGUI());
            frame.Facade().SetBreak(FALSE);
            return frame.Facade().GetCheckSumGUI() + "/" + frame.Facade().GetCRCSumGUI();
        };
        auto panels = [&] {
            Strings texts;
            for (int id : {form_id::kFileName, form_id::kFileSize, form_id::kDeviceName, form_id::kDeviceSize})
                texts.push_back(frame.Form()->Value(id).toStdString());
            return texts;
        };
        const std::string sumsBefore = sums();
        const Strings panelsBefore = panels();
        EXPECT_EQ(panelsBefore[0], file);
        const size_t paneMark = tvtest::PaneText(frame).size();
        const size_t logMark = LogFile(frame).size();

        for (const tvtest::SimUnits& other : models) {
            if (other.code == shown.code) continue;
            for (int unit : {other.first, other.second}) {
                ASSERT_TRUE(Sim("remove " + std::to_string(unit)));
                ASSERT_TRUE(Sim("plug " + std::to_string(unit)));
            }
        }
        // The reports of the units moved come within a second each, if at all.
        QTest::qWait(2500);
        ASSERT_TRUE(Settled(frame));

        EXPECT_EQ(Since(frame, paneMark), "");
        EXPECT_EQ(LogFile(frame).substr(logMark), "");
        EXPECT_EQ(frame.Facade().GetModelCode(), shown.code);
        EXPECT_EQ(frame.Facade().GetDeviceCount(), 2);
        EXPECT_EQ(panels(), panelsBefore);
        EXPECT_EQ(sums(), sumsBefore);
    }
    EXPECT_TRUE(op.AllAnswered());
    EXPECT_EQ(op.Unexpected(), Strings{});
    EXPECT_EQ(boxes.boxes, Strings{});
    Close(frame);
}

// Lamps of one unit's panel as letters: 'e' Empty, 'R' Run, 'O' OK, 'X' Error,
// '-' no unit.
std::string SitesOf(CMainFrame& frame, int panel) {
    std::string out;
    for (int site = 1; site <= kGangSites; ++site) {
        switch (frame.Form()->GangPanel()->SiteLamp(panel, site)) {
            case LampState::Empty: out += 'e'; break;
            case LampState::Run: out += 'R'; break;
            case LampState::OK: out += 'O'; break;
            case LampState::Error: out += 'X'; break;
            case LampState::NoUnit: out += '-'; break;
        }
    }
    return out;
}

// A unit pulled while Program drives it: the exchange fails and its error box
// is up while the operator reads it, the lamps still showing the operation as
// it stood (no verdict yet). The removal is in the log already then (the
// window thread never waits for the command), and the one search comes after
// the command has ended: it starts the lamps afresh (cream, the one unit left
// on the large lamps), and the verdict stays in the log. The unit is pulled as
// soon as Program has started (in its frames or its first poll), and once a
// poll has shown both units' sites at work.
TEST_F(UsbHotplugModelsTest, UnitPulledDuringProgramIsLoggedWhileItsErrorBoxIsUp) {
    tvtest::ModalAnswers op;
    CTarvelApp app(env.moduleDir());
    ASSERT_TRUE(app.InitInstance());
    CMainFrame& frame = *app.MainFrame();
    ASSERT_TRUE(Settled(frame)) << tvtest::PaneText(frame) << LogFile(frame);

    const struct {
        const char* what;
        bool afterPoll;
    } moments[] = {{"as Program starts", false}, {"once the sites show at work", true}};
    for (const tvtest::SimUnits& row : {kTarvelW, kTarvelP}) {
        SCOPED_TRACE(row.name);
        Show(op, frame, row);
        if (HasFatalFailure()) return;
        const std::string first = std::to_string(row.first), second = std::to_string(row.second);
        const std::string search = std::string("Find ") + row.name + " ...";
        for (const auto& moment : moments) {
            SCOPED_TRACE(moment.what);
            if (frame.Facade().GetDeviceCount() != 2) {
                // The unit pulled before is back.
                const size_t mark = tvtest::PaneText(frame).size();
                ASSERT_TRUE(Sim("plug " + second));
                const std::string found = std::string("Find ") + row.name + "[1] OK.";
                ASSERT_TRUE(QTest::qWaitFor(
                    [&] {
                        QApplication::processEvents();
                        return Since(frame, mark).find(found) != std::string::npos;
                    },
                    kEventWaitMs))
                    << Since(frame, mark);
                ASSERT_TRUE(Settled(frame)) << Since(frame, mark);
                ASSERT_EQ(frame.Facade().GetDeviceCount(), 2);
            }
            const size_t paneMark = tvtest::PaneText(frame).size();
            const size_t logMark = LogFile(frame).size();

            std::vector<std::string> seen;  // each error box, and whether the removal was logged while it was up
            Strings lampsAtBox;             // both units' lamps while the box is up
            boxes.onBox = [&](const std::string& box) {
                const bool logged = QTest::qWaitFor(
                    [&] {
                        QApplication::processEvents();
                        return LogFile(frame).find("Device remove complete.", logMark) != std::string::npos;
                    },
                    kEventWaitMs);
                seen.push_back(box + (logged ? " (removal logged)" : " (removal not logged)"));
                lampsAtBox = {SitesOf(frame, kUnit1Panel), SitesOf(frame, kUnit2Panel)};
            };
            for (const std::string& unit : {first, second}) ASSERT_TRUE(Sim("fault " + unit + " busy-forever"));
            ASSERT_TRUE(frame.StartCommand(CC_PROGRAM, FALSE));
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return Since(frame, paneMark).find(CommandText(CC_PROGRAM, -1)) != std::string::npos; },
                kEventWaitMs))
                << Since(frame, paneMark);
            Strings running;  // the lamps a poll showed before the unit was pulled
            if (moment.afterPoll) {
                ASSERT_TRUE(QTest::qWaitFor(
                    [&] {
                        running = {SitesOf(frame, kUnit1Panel), SitesOf(frame, kUnit2Panel)};
                        return running[0].find('R') != std::string::npos && running[1].find('R') != std::string::npos;
                    },
                    kEventWaitMs))
                    << ::testing::PrintToString(running);
            }
            ASSERT_TRUE(Sim("remove " + second));
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    QApplication::processEvents();
                    return !seen.empty() && Since(frame, paneMark).find(search) != std::string::npos;
                },
                kEventWaitMs))
                << Since(frame, paneMark) << LogFile(frame).substr(logMark);
            ASSERT_TRUE(Settled(frame)) << Since(frame, paneMark);
            boxes.onBox = nullptr;

            const std::string log = LogFile(frame).substr(logMark);
            const std::string ran = Since(frame, paneMark);
            ASSERT_EQ(seen.size(), 1u) << ::testing::PrintToString(seen);
            EXPECT_NE(seen[0].find(" (removal logged)"), std::string::npos) << seen[0];
            EXPECT_EQ(CountOf(log, "Device remove complete."), 1u) << log;
            EXPECT_LT(log.find("Device remove complete."), log.find("Program Fail.")) << log;
            EXPECT_EQ(CountOf(ran, search), 1u) << ran;
            EXPECT_LT(ran.find(CommandText(CC_PROGRAM, 0)), ran.find(search)) << ran;
            EXPECT_EQ(frame.Facade().GetDeviceCount(), 1);

            // No verdict on the lamps while the box was up; after the search
            // they read cream, and the log keeps the verdict.
            ASSERT_EQ(lampsAtBox.size(), 2u);
            for (const std::string& unit : lampsAtBox)
                EXPECT_EQ(unit.find_first_not_of("eR"), std::string::npos) << ::testing::PrintToString(lampsAtBox);
            if (moment.afterPoll) {
                EXPECT_EQ(lampsAtBox, running);
            }
            EXPECT_FALSE(frame.Form()->GangPanel()->IsTwoUnitLayout());
            EXPECT_EQ(SitesOf(frame, kSingleUnitPanel), "eeeeeeeeeeeeeeee");
            const size_t atWork = log.find(" still at work when the operation ended: ");
            EXPECT_NE(atWork, std::string::npos) << log;
            EXPECT_LT(atWork, log.find("Program Fail.")) << log;
            EXPECT_LT(log.find("Program Fail."), log.find(search)) << log;
            ASSERT_TRUE(Sim("fault " + first + " busy-forever off"));
        }
    }
    EXPECT_TRUE(op.AllAnswered());
    EXPECT_EQ(op.Unexpected(), Strings{});
    Close(frame);
}

// With automatic model choice on (the first start's default), a unit of any
// USB model plugged in starts the search across models, which makes the
// first model that answers current: Tarvel-Z shown without units, a Tarvel-W
// unit makes Tarvel-W current; a Tarvel-P unit then leaves Tarvel-W current
// (searched before it); a Tarvel-Z unit makes Tarvel-Z current again.
TEST_F(UsbHotplugModelsTest, WithAutomaticChoiceAUnitOfAnyModelStartsTheSearchAcrossModels) {
    SeedMain(MODEL_TVZ, 1);
    if (HasFatalFailure()) return;
    // No USB unit is plugged in at start; the networked units refuse.
    ASSERT_TRUE(UnplugAll());
    tvtest::ModalAnswers op;
    CTarvelApp app(env.moduleDir());
    ASSERT_TRUE(app.InitInstance());
    CMainFrame& frame = *app.MainFrame();
    ASSERT_TRUE(Settled(frame)) << tvtest::PaneText(frame) << LogFile(frame);
    ASSERT_EQ(frame.Facade().GetAutoSelect(), 1);
    ASSERT_EQ(frame.Facade().GetModelCode(), MODEL_TVZ);
    ASSERT_EQ(frame.Facade().GetDeviceCount(), 0);

    const struct {
        const tvtest::SimUnits& plugged;  // its first unit
        int32_t current;                  // the model after the search
        const char* found;
        LONG units;
    } steps[] = {
        {kTarvelW, MODEL_TVW, "Find Tarvel-W[0] OK.", 1},
        {kTarvelP, MODEL_TVW, "Find Tarvel-W[0] OK.", 1},
        {kTarvelZ, MODEL_TVZ, "Find Tarvel-Z[0] OK.", 1},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.plugged.name);
        const size_t paneMark = tvtest::PaneText(frame).size();
        const size_t logMark = LogFile(frame).size();
        ASSERT_TRUE(Sim("plug " + std::to_string(step.plugged.first)));
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                QApplication::processEvents();
                return LogFile(frame).find("Device arrival.", logMark) != std::string::npos &&
                       Since(frame, paneMark).find(step.found) != std::string::npos;
            },
            kEventWaitMs))
            << Since(frame, paneMark) << LogFile(frame).substr(logMark);
        ASSERT_TRUE(Settled(frame)) << Since(frame, paneMark);
        const std::string ran = Since(frame, paneMark);
        EXPECT_EQ(CountOf(LogFile(frame).substr(logMark), "Device arrival."), 1u);
        EXPECT_EQ(CountOf(ran, "Find Tarvel ..."), 1u) << ran;
        EXPECT_EQ(frame.Facade().GetModelCode(), step.current);
        EXPECT_EQ(frame.Facade().GetDeviceCount(), step.units);
    }
    EXPECT_TRUE(op.AllAnswered());
    EXPECT_EQ(op.Unexpected(), Strings{});
    Close(frame);
}

}  // namespace
