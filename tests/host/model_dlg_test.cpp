// The model selection dialog offscreen: its presets, the choice it returns,
// what OK does to the facade and the frame, and that Cancel changes nothing.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "host/model_dlg.h"
#include "host/model_facade.h"
#include "tests/support/test_env.h"

namespace {

// The frame side of a model choice, recorded.
struct FrameLog {
    // Steps and commands sit in separate lists, so a test can check the order within each list but
    // not whether a step came before a command.
    std::vector<std::string> steps;
    std::vector<std::pair<int, BOOL>> commands;
    ModelSelectionFrame Frame() {
        // The callbacks capture this, so the FrameLog has to outlive the frame it hands out. The
        // command callback answers TRUE, which accepts the search at once, so the refused-search
        // path is not taken through this log.
        return {[this] { steps.push_back("firmware cleared"); }, [this] { steps.push_back("title refreshed"); },
                [this](int code, BOOL queue) {
                    commands.emplace_back(code, queue);
                    return TRUE;
                }};
    }
};

// Runs the "Select Tarvel" command; `script` works the dialog while it is
// shown and ends it.
int RunScripted(CModelFacade& facade, FrameLog& log, std::function<void(CSelectModelDlg&)> script) {
    bool ran = false;
    // RunModelSelection blocks in the dialog's modal loop, so the script must be scheduled before
    // the call; the zero timer fires once that loop handles events. Capturing by reference works
    // because the locals live until the call returns.
    QTimer::singleShot(0, [&] {
        auto* dlg = dynamic_cast<CSelectModelDlg*>(QApplication::activeModalWidget());
        // If another widget or none is modal, the script is skipped and ran stays false, which the
        // expectation after the call reports.
        if (!dlg) return;
        ran = true;
        script(*dlg);
    });
    const int result = RunModelSelection(facade, log.Frame());
    EXPECT_TRUE(ran) << "the dialog was not shown";
    return result;
}

// The match is on the exact button text. Callers click the result without a check, so the text
// they pass must belong to a button of the dialog.
QPushButton* Button(CSelectModelDlg& dlg, const char* text) {
    for (QPushButton* b : dlg.findChildren<QPushButton*>())
        if (b->text() == QLatin1String(text)) return b;
    return nullptr;
}

class ModelDialog : public tvtest::IsolatedTest {};

TEST_F(ModelDialog, OffersTheModelsAndPresetsTheCurrentChoice) {
    // The radio index is not the model order: Auto Select sits at 4, ahead of Tarvel-K at 5. Auto
    // selection wins over the model code, so TVK with auto on checks 4 instead of 5. Code 7
    // belongs to no model: with auto off nothing is checked, with auto on 4 is.
    struct Case {
        int32_t model;
        int autoSelect, bufferClear;
        int radio;  // the one checked when shown; -1 none
    } cases[] = {
        {MODEL_TVZ, 0, 1, 0}, {MODEL_TVW, 0, 0, 1}, {MODEL_TVP, 0, 1, 2}, {MODEL_TVN, 0, 0, 3},
        {MODEL_TVK, 0, 1, 5}, {MODEL_TVK, 1, 0, 4}, {7, 0, 1, -1},        {7, 1, 1, 4},
    };
    // Indexed by radio, so it needs an entry for each index below kRadioCount, in the dialog's
    // order.
    const char* const texts[] = {"Tarvel-Z", "Tarvel-W", "Tarvel-P", "Tarvel-N", "Auto Select", "Tarvel-K"};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.model) + " auto " + std::to_string(c.autoSelect));
        CModelFacade facade;
        facade.SetModelCode(c.model);
        facade.SetAutoSelect(c.autoSelect);
        facade.SetBufferClear(c.bufferClear);
        FrameLog log;
        // Collecting every checked index, not just the first, makes a second checked radio fail
        // the comparison too.
        std::vector<int> checked;
        bool boxTicked = false;
        RunScripted(facade, log, [&](CSelectModelDlg& dlg) {
            EXPECT_EQ(dlg.windowTitle(), "Select Tarvel");
            for (int radio = 0; radio < CSelectModelDlg::kRadioCount; ++radio) {
                EXPECT_EQ(dlg.RadioButton(radio)->text(), texts[radio]);
                if (dlg.RadioButton(radio)->isChecked()) checked.push_back(radio);
            }
            EXPECT_EQ(dlg.BufferClearBox()->text(), "Buffer Clear");
            boxTicked = dlg.BufferClearBox()->isChecked();
            Button(dlg, "Cancel")->click();
        });
        EXPECT_EQ(checked, c.radio < 0 ? std::vector<int>{} : std::vector<int>{c.radio});
        EXPECT_EQ(boxTicked, c.bufferClear == 1);
    }
}

TEST_F(ModelDialog, OkSetsTheChosenModelAndStartsASearch) {
    // In the first row, Auto Select on TVZ becomes a fixed TVW: clicking radio 1 stores the model,
    // turns auto off, refreshes the title and sends 0 unqueued, then 26 queued because the box is
    // ticked. Choosing Auto Select (radio 4) keeps the model code and leaves the title alone. The
    // TVN row picks the model already set and still clears the firmware and searches.
    struct Case {
        int32_t model;
        int autoSelect;
        int choose;  // radio index clicked
        bool tick;   // "Buffer Clear" after the click
        int32_t modelAfter;
        int autoAfter;
        std::vector<std::string> steps;
        std::vector<std::pair<int, BOOL>> commands;
    } cases[] = {
        {MODEL_TVZ, 1, 1, true, MODEL_TVW, 0, {"firmware cleared", "title refreshed"}, {{0, FALSE}, {26, TRUE}}},
        {MODEL_TVW, 0, 5, false, MODEL_TVK, 0, {"firmware cleared", "title refreshed"}, {{0, FALSE}}},
        {MODEL_TVN, 0, 3, false, MODEL_TVN, 0, {"firmware cleared", "title refreshed"}, {{0, FALSE}}},
        {MODEL_TVK, 0, 4, true, MODEL_TVK, 1, {"firmware cleared"}, {{0, FALSE}, {26, TRUE}}},
        {MODEL_TVP, 1, 4, false, MODEL_TVP, 1, {"firmware cleared"}, {{0, FALSE}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.model) + " -> radio " + std::to_string(c.choose));
        CModelFacade facade;
        facade.SetModelCode(c.model);
        facade.SetAutoSelect(c.autoSelect);
        // The flag starts as the opposite of the value to be set, so the later check passes only
        // if OK really wrote it.
        facade.SetBufferClear(c.tick ? 0 : 1);
        FrameLog log;
        const int result = RunScripted(facade, log, [&](CSelectModelDlg& dlg) {
            dlg.RadioButton(c.choose)->click();
            dlg.BufferClearBox()->setChecked(c.tick);
            Button(dlg, "OK")->click();
        });
        EXPECT_EQ(result, IDOK);
        EXPECT_EQ(facade.GetModelCode(), c.modelAfter);
        EXPECT_EQ(facade.GetAutoSelect(), c.autoAfter);
        EXPECT_EQ(facade.GetBufferClear(), c.tick ? 1 : 0);
        EXPECT_EQ(log.steps, c.steps);
        EXPECT_EQ(log.commands, c.commands);
    }
}

// A command still running when the choice is made (the previous model's
// queued Clear Buffer) refuses the search: it is queued to run after it, and
// the Clear Buffer asked for is to follow that search, not take its slot.
TEST_F(ModelDialog, SearchRefusedWhileACommandRunsIsQueued) {
    for (const int buffer : {0, 1}) {
        SCOPED_TRACE(buffer);
        CModelFacade facade;
        facade.SetModelCode(MODEL_TVZ);
        facade.SetBufferClear(buffer);
        std::vector<std::pair<int, BOOL>> commands;
        int clearAfter = 0;
        // The firmware and title callbacks are null, so ApplyModelSelection has to manage without
        // them. The FALSE from the command callback stands for a search refused because another
        // command is running.
        const ModelSelectionFrame busy{nullptr, nullptr,
                                       [&](int code, BOOL queue) {
                                           commands.emplace_back(code, queue);
                                           return FALSE;
                                       },
                                       [&] { ++clearAfter; }};
        ApplyModelSelection(facade, busy, CSelectModelDlg::RadioOfModel(MODEL_TVZ, 0),
                            CSelectModelDlg::RadioOfModel(MODEL_TVW, 0), buffer);
        EXPECT_EQ(facade.GetModelCode(), MODEL_TVW);
        // The refused {0, FALSE} is repeated as {0, TRUE}. No 26 is sent even with buffer set; the
        // request goes through the fourth callback instead, once for buffer 1 and not at all for
        // buffer 0.
        EXPECT_EQ(commands, (std::vector<std::pair<int, BOOL>>{{0, FALSE}, {0, TRUE}}));
        EXPECT_EQ(clearAfter, buffer);
    }
}

TEST_F(ModelDialog, CancelKeepsEverything) {
    CModelFacade facade;
    facade.SetModelCode(MODEL_TVP);
    facade.SetAutoSelect(0);
    facade.SetBufferClear(0);
    FrameLog log;
    const int result = RunScripted(facade, log, [](CSelectModelDlg& dlg) {
        // Both settings are moved away from their stored values before Cancel, so a dialog that
        // wrote them early would leave auto or buffer clear at 1.
        dlg.RadioButton(CSelectModelDlg::kAuto)->click();
        dlg.BufferClearBox()->setChecked(true);
        Button(dlg, "Cancel")->click();
    });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(facade.GetModelCode(), MODEL_TVP);
    EXPECT_EQ(facade.GetAutoSelect(), 0);
    EXPECT_EQ(facade.GetBufferClear(), 0);
    EXPECT_TRUE(log.steps.empty());
    EXPECT_TRUE(log.commands.empty());
}

TEST_F(ModelDialog, OkWithNoModelChosenTakesOnlyTheCheckBox) {
    CModelFacade facade;
    facade.SetModelCode(7);
    facade.SetAutoSelect(0);
    facade.SetBufferClear(0);
    FrameLog log;
    // No radio is clicked, and code 7 with auto off presets none, so OK finds no choice. The check
    // box is still stored, but there is no firmware clear, title refresh or search.
    RunScripted(facade, log, [](CSelectModelDlg& dlg) {
        dlg.BufferClearBox()->setChecked(true);
        Button(dlg, "OK")->click();
    });
    EXPECT_EQ(facade.GetModelCode(), 7);
    EXPECT_EQ(facade.GetAutoSelect(), 0);
    EXPECT_EQ(facade.GetBufferClear(), 1);
    EXPECT_TRUE(log.steps.empty());
    EXPECT_TRUE(log.commands.empty());
}

}  // namespace
