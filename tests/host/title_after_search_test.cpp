// The program with all five control modules, simulated units of every model
// but Tarvel-K: after each way a search runs (at the start, from the menu, from
// Select Tarvel, on a unit plugged in or out, after the unit target changed),
// the title shows the firmware version of the shown model's own units, or
// none while they have not told it, and never another model's.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QTest>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "host/command_runner.h"
#include "host/host_models.h"
#include "host/host_settings.h"
#include "host/main_frame.h"
#include "host/model_dlg.h"
#include "host/tarvel_app.h"
#include "platform/message.h"
#include "tests/host/all_models_fixture.h"
#include "tests/host/modal_answers.h"
#include "tests/host/sim_units_fixture.h"
#include "tests/support/sim_unit.h"
#include "tests/support/test_env.h"

namespace {

using Strings = std::vector<std::string>;
using tvtest::kEventWaitMs;

class TitleAfterSearchTest : public tvtest::AllModelsTest {
protected:
    // The Tarvel-N units answer on 127.0.0.3 and 127.0.0.4.
    void SeedTarvelN(int port1, int port2) {
        CSettingsRecord seed;
        seed.SetDefaults("Tarvel-N", "Config");
        seed.SetDefaults("Tarvel-N", "TVNNet");
        seed.Config.UnitNumber = -1;
        host_settings::SetField(seed.Net.Unit[0].IPAddress, "127.0.0.3");
        seed.Net.Unit[0].Port = port1;
        host_settings::SetField(seed.Net.Unit[1].IPAddress, "127.0.0.4");
        seed.Net.Unit[1].Port = port2;
        ASSERT_TRUE(seed.SaveSection(host_settings::kRegistryKey, "Tarvel-N", "Tarvel-N", "Config"));
        ASSERT_TRUE(seed.SaveSection(host_settings::kRegistryKey, "Tarvel-N", "Tarvel-N", "TVNNet"));
    }


    // Waits until the pane shows `line` after `mark` and the program is idle.
    static bool SearchedThenIdle(CMainFrame& frame, size_t mark, const std::string& line) {
        return QTest::qWaitFor(
                   [&] {
                       QApplication::processEvents();
                       return Since(frame, mark).find(line) != std::string::npos;
                   },
                   kEventWaitMs) &&
               Idle(frame) && (IsNetworked(frame.Facade().GetModelCode()) || Settled(frame));
    }

    static bool IsNetworked(int32_t code) { return code == MODEL_TVN || code == MODEL_TVK; }
    static std::string Title(CMainFrame& frame) { return frame.windowTitle().toStdString(); }
};

TEST_F(TitleAfterSearchTest, TheTitleShowsTheShownModelsOwnUnitsFirmware) {
    tvtest::SimUnit n1(TARVEL_BIN_DIR "/tvk_sim", {"--address", "127.0.0.3", "--token", "TV-NU"});
    tvtest::SimUnit n2(TARVEL_BIN_DIR "/tvk_sim", {"--address", "127.0.0.4", "--token", "TV-NU"});
    ASSERT_TRUE(n1.started() && n2.started());
    SeedTarvelN(n1.port(), n2.port());
    if (HasFatalFailure()) return;
    // Automatic model choice; no USB unit is plugged in at the start.
    SeedMain(MODEL_TVZ, 1);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(UnplugAll());

    tvtest::ModalAnswers op;
    CTarvelApp app(env.moduleDir());
    ASSERT_TRUE(app.InitInstance());
    CMainFrame& frame = *app.MainFrame();
    ASSERT_TRUE(Idle(frame)) << tvtest::PaneText(frame);

    auto plug = [&](const char* how, int unit) { ASSERT_TRUE(Sim(std::string(how) + " " + std::to_string(unit))); };
    const struct {
        const char* what;
        std::function<void()> act;  // empty: the search at the start
        std::string found;          // the line that ends the step
        int32_t model;              // the model shown after it
        const char* firmware;       // its units' version text, "" none told yet
    } steps[] = {
        {"start, automatic choice", nullptr, "Find Tarvel-N[1] OK.", MODEL_TVN, "TVN-1007-22A"},
        {"a Tarvel-W unit plugged in", [&] { plug("plug", kTarvelW.first); }, "Find Tarvel-W[0] OK.", MODEL_TVW, ""},
        // Not a search: a frame the units answer, whatever its result.
        {"the Tarvel-W unit answered Device Check", [&] { RunEnabled(frame, ID_CMD_DEVICE_CHECK); },
         CommandText(CC_READ_DEVICE, -1), MODEL_TVW, "TVW-1110-18A"},
        {"menu search", [&] { frame.Action(ID_CMD_FIND)->trigger(); }, "Find Tarvel-W[0] OK.", MODEL_TVW,
         "TVW-1110-18A"},
        {"the Tarvel-W unit pulled", [&] { plug("remove", kTarvelW.first); }, "Find Tarvel-N[1] OK.", MODEL_TVN,
         "TVN-1007-22A"},
        {"the Tarvel-W unit plugged in again", [&] { plug("plug", kTarvelW.first); }, "Find Tarvel-W[0] OK.",
         MODEL_TVW, "TVW-1110-18A"},
        {"a Tarvel-Z unit plugged in", [&] { plug("plug", kTarvelZ.first); }, "Find Tarvel-Z[0] OK.", MODEL_TVZ, ""},
        {"the unit target changed", [&] {
             ::SendMessage(frame.MessageWindow(), UM_DEVICE_CHANGE, 0, 0);
         }, "Find Tarvel-Z[0] OK.", MODEL_TVZ, ""},
        {"Tarvel-N chosen in Select Tarvel", [&] { ChooseModel(op, frame, CSelectModelDlg::kTVN, "Tarvel-N"); },
         "Find Tarvel-N[1] OK.", MODEL_TVN, "TVN-1007-22A"},
        {"Tarvel-W chosen in Select Tarvel", [&] { ChooseModel(op, frame, kTarvelW.radio, kTarvelW.name); },
         "Find Tarvel-W[0] OK.", MODEL_TVW, ""},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        const size_t mark = step.act ? tvtest::PaneText(frame).size() : 0;
        if (step.act) step.act();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(SearchedThenIdle(frame, mark, step.found)) << Since(frame, mark);
        ASSERT_EQ(frame.Facade().GetModelCode(), step.model) << Since(frame, mark);
        const HostModel* model = HostModelOf(step.model);
        ASSERT_NE(model, nullptr);
        const std::string title = Title(frame);
        EXPECT_EQ(title.rfind(std::string(model->modelName) + " GUI(", 0), 0u) << title;
        const std::string version = " - FW Version : ";
        if (*step.firmware)
            EXPECT_EQ(title.substr(title.size() - std::min(title.size(), version.size() + std::strlen(step.firmware))),
                      version + step.firmware)
                << title;
        else
            EXPECT_EQ(title.find(version), std::string::npos) << title;
    }
    EXPECT_TRUE(op.AllAnswered());
    EXPECT_EQ(op.Unexpected(), Strings{});
    Close(frame);
}

// A USB model whose device library is in the program's folder, automatic
// model choice on: the title after a search that made the model current (at
// the start, on a unit plugged in or pulled) is the one a menu search gives
// in the same state: the library's version text, and the firmware version of
// the model's own units once they told it.
struct ChoiceCase {
    int32_t model;                  // the model the choice settles on
    int32_t other;                  // a model made current in between
    std::vector<int> plugged;       // the units plugged in at the start
    std::string toOther, back;      // the unit changes that make `other`, then `model` current
};
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << HostModelOf(c.model)->modelName; }

class TitleAfterChoiceTest : public TitleAfterSearchTest, public ::testing::WithParamInterface<ChoiceCase> {
protected:
    // Starts a search from the menu and waits until it and its clear ended.
    static bool MenuSearch(CMainFrame& frame) {
        const size_t mark = tvtest::PaneText(frame).size();
        frame.Action(ID_CMD_FIND)->trigger();
        return SearchedThenIdle(frame, mark, "Find Tarvel");
    }
    bool UnitChange(CMainFrame& frame, const std::string& line, int32_t model) {
        const size_t mark = tvtest::PaneText(frame).size();
        if (!Sim(line)) return false;
        const std::string found = std::string("Find ") + HostModelOf(model)->modelName + "[0] OK.";
        return SearchedThenIdle(frame, mark, found) && frame.Facade().GetModelCode() == model;
    }
};

TEST_P(TitleAfterChoiceTest, TheTitleIsTheOneAMenuSearchGives) {
    const ChoiceCase& c = GetParam();
    UnplugAll();
    for (int unit : c.plugged) ASSERT_TRUE(Sim("plug " + std::to_string(unit)));
    tvtest::ModalAnswers op;

    // The library, taken from a unit while the model was chosen by hand; a
    // menu search then shows its version and the units' firmware version.
    SeedMain(c.model, 0);
    std::string byHand;
    {
        CTarvelApp app(env.moduleDir());
        ASSERT_TRUE(app.InitInstance());
        CMainFrame& frame = *app.MainFrame();
        ASSERT_TRUE(Settled(frame)) << tvtest::PaneText(frame);
        ASSERT_TRUE(Ended(RunEnabled(frame, ID_CMD_UPLOAD_LIBRARY), CC_UPLOAD_LIBRARY)) << tvtest::PaneText(frame);
        ASSERT_TRUE(MenuSearch(frame)) << tvtest::PaneText(frame);
        byHand = Title(frame);
        Close(frame);
    }

    // Another model recorded as the last one; the choice at the start settles
    // on this one.
    SeedMain(c.other, 1);
    CTarvelApp app(env.moduleDir());
    ASSERT_TRUE(app.InitInstance());
    CMainFrame& frame = *app.MainFrame();
    ASSERT_TRUE(Settled(frame)) << tvtest::PaneText(frame);
    ASSERT_EQ(frame.Facade().GetModelCode(), c.model) << tvtest::PaneText(frame);
    const std::string library = frame.Facade().GetLibVer();
    ASSERT_FALSE(library.empty());
    const std::string atStart = Title(frame);
    EXPECT_EQ(atStart, std::string(HostModelOf(c.model)->modelName) + " GUI(" + frame.HostVersion() + ") : " + library);
    ASSERT_TRUE(MenuSearch(frame)) << tvtest::PaneText(frame);
    EXPECT_EQ(atStart, Title(frame)) << "at the start";

    // The units tell their firmware version: a menu search keeps it.
    ASSERT_TRUE(Ended(RunEnabled(frame, ID_CMD_UPLOAD_LIBRARY), CC_UPLOAD_LIBRARY)) << tvtest::PaneText(frame);
    ASSERT_TRUE(MenuSearch(frame)) << tvtest::PaneText(frame);
    const std::string byMenu = Title(frame);
    EXPECT_EQ(byMenu, byHand);
    EXPECT_NE(byMenu.find(library + " - FW Version : "), std::string::npos) << byMenu;

    // The other model current, its own units telling their version; then
    // back by a unit change, and by the unit target changed.
    ASSERT_TRUE(UnitChange(frame, c.toOther, c.other)) << tvtest::PaneText(frame);
    ASSERT_TRUE(Ended(RunEnabled(frame, ID_CMD_UPLOAD_LIBRARY), CC_UPLOAD_LIBRARY)) << tvtest::PaneText(frame);
    ASSERT_TRUE(UnitChange(frame, c.back, c.model)) << tvtest::PaneText(frame);
    EXPECT_EQ(Title(frame), byMenu) << "after a unit change";
    const size_t mark = tvtest::PaneText(frame).size();
    ::SendMessage(frame.MessageWindow(), UM_DEVICE_CHANGE, 0, 0);
    ASSERT_TRUE(SearchedThenIdle(frame, mark, "Find Tarvel")) << tvtest::PaneText(frame);
    EXPECT_EQ(Title(frame), byMenu) << "after the unit target changed";
    ASSERT_TRUE(MenuSearch(frame)) << tvtest::PaneText(frame);
    EXPECT_EQ(Title(frame), byMenu) << "menu search";

    EXPECT_TRUE(op.AllAnswered());
    EXPECT_EQ(op.Unexpected(), Strings{});
    Close(frame);
}

// Searched in the order Tarvel-Z, -W, -P: Tarvel-P is chosen only while no
// unit of the other two is plugged in.
INSTANTIATE_TEST_SUITE_P(
    UsbModels, TitleAfterChoiceTest,
    ::testing::Values(ChoiceCase{MODEL_TVW, MODEL_TVP, {0, 4}, "remove 0", "plug 0"},
                      ChoiceCase{MODEL_TVZ, MODEL_TVP, {2, 4}, "remove 2", "plug 2"},
                      ChoiceCase{MODEL_TVP, MODEL_TVW, {4}, "plug 0", "remove 0"}),
    [](const ::testing::TestParamInfo<ChoiceCase>& info) {
        return std::string(HostModelOf(info.param.model)->modelName).substr(7);
    });

}  // namespace
