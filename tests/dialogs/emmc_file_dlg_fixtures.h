// Shared pieces of the eMMC image file dialog tests: the fixture that
// resets the desktop, the modal hook and the form makers, the table of a
// dialog's texts, and a GUI loop that runs until a worker is done.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "control/buffer/merges/emmc_files.h"
#include "control/dialogs/emmc_file_dlg.h"
#include "platform/desktop.h"
#include "platform/message.h"
#include "tests/support/event_wait.h"

namespace tvtest {

class EmmcFileDlgTest : public ::testing::Test {
protected:
    void TearDown() override {
        platform::SetDesktop(nullptr);
        platform::SetModalHook({});
        emmc_files::SetMakers({});
    }
};

// What a dialog shows when opened: its caption and, row by row, the label,
// the edit and the Select button.
struct DialogTexts {
    const char* name;
    std::function<CEmmcFileDlg*()> make;
    const char* caption;
    std::vector<std::string> labels;
    std::vector<int> edits, buttons;
    std::vector<int> labelIds;  // 0 for a label without an id
};

inline void ExpectDialogTexts(const DialogTexts& c) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<CEmmcFileDlg> dlg(c.make());
    dlg->show();
    EXPECT_EQ(dlg->windowTitle().toStdString(), c.caption);
    for (size_t i = 0; i < c.labels.size(); ++i) {
        QLabel* label = dlg->RowLabel(i);
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text().toStdString(), c.labels[i]);
        EXPECT_EQ(label->objectName().toStdString(), c.labelIds[i] ? std::to_string(c.labelIds[i]) : "");
        ASSERT_NE(dlg->Edit(c.edits[i]), nullptr);
        EXPECT_EQ(label->buddy(), dlg->Edit(c.edits[i]));
        EXPECT_EQ(dlg->Edit(c.edits[i])->text(), "");
        ASSERT_NE(dlg->SelectButton(c.buttons[i]), nullptr);
        EXPECT_EQ(dlg->SelectButton(c.buttons[i])->text().toStdString(), "Select");
    }
    EXPECT_EQ(dlg->RowLabel(c.labels.size()), nullptr);
    EXPECT_EQ(dlg->OpenButton()->text().toStdString(), "Open");
    EXPECT_TRUE(dlg->OpenButton()->isDefault());
    EXPECT_EQ(dlg->CancelButton()->text().toStdString(), "Cancel");
    dlg->reject();
}

// Runs the GUI thread's events until `work` is done; whether it is.
template <class T>
bool RunEventsUntilReady(std::future<T>& work) {
    return QTest::qWaitFor(
        [&] { return work.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }, kEventWaitMs);
}

}  // namespace tvtest
