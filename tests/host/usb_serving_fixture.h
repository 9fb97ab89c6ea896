// The program serving a USB model's control: simulated units of that model
// behind a socket of the test, the control's module beside the program, and
// what a test waits for and reads back of the running program.
#pragma once

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTabWidget>
#include <QToolBar>
#include <QToolButton>
#include <QLineEdit>
#include <QTest>
#include <QTreeWidget>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host/command_runner.h"
#include "host/form_view.h"
#include "host/host_models.h"
#include "host/host_settings.h"
#include "host/main_frame.h"
#include "host/model_dlg.h"
#include "platform/module.h"
#include "platform/usb.h"
#include "tests/host/modal_answers.h"
#include "tests/host/sim_units_fixture.h"
#include "tests/support/sim_unit.h"
#include "tests/support/event_wait.h"
#include "tests/support/test_env.h"

namespace tvtest {

// How often `text` stands in `in`.
inline size_t CountOf(const std::string& in, const std::string& text) {
    size_t n = 0;
    for (size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + text.size())) ++n;
    return n;
}

// The steps a test takes in the running program, as an operator takes them.
class ServingSteps : public IsolatedTest {
protected:
    // The model record: `model`, automatic choice on or off, no buffer clear
    // after a model change.
    static void SeedMain(int32_t model, int32_t autoSelect) {
        CSettingsRecord main;
        main.Main = {model, autoSelect, 0};
        ASSERT_TRUE(main.SaveSection(host_settings::kRegistryKey, "Tarvel", "Tarvel", "Main"));
    }

    // Waits until no command runs and none waits to start, and the window has
    // caught up. Every search here is one of a USB model, which queues a
    // Clear Buffer: settled once the one after the last search has ended too.
    static bool Settled(CMainFrame& frame) {
        // (A control that clears its buffer inside another command, as a file
        // load does, reports only the clear's start.)
        auto clearsEnded = [&] {
            const std::string pane = PaneText(frame);
            const std::string clear = CommandText(CC_CLEAR_BUFFER, -1);
            size_t lastSearch = 0;
            for (size_t at = pane.find("Find Tarvel"); at != std::string::npos; at = pane.find("Find Tarvel", at + 1))
                if (pane.compare(pane.find('\n', at) - 4, 4, " ...") == 0) lastSearch = at;
            if (lastSearch == 0)
                return CountOf(pane, clear) == CountOf(pane, CommandText(CC_CLEAR_BUFFER, 1)) +
                                                   CountOf(pane, CommandText(CC_CLEAR_BUFFER, 0));
            const size_t cleared = pane.find(clear, lastSearch);
            return cleared != std::string::npos &&
                   (pane.find(CommandText(CC_CLEAR_BUFFER, 1), cleared) != std::string::npos ||
                    pane.find(CommandText(CC_CLEAR_BUFFER, 0), cleared) != std::string::npos);
        };
        const bool settled = QTest::qWaitFor(
            [&] {
                QApplication::processEvents();
                return frame.Runner().WaitForEnd(0) && !frame.Runner().HasPending() && clearsEnded();
            },
            kEventWaitMs);
        QApplication::processEvents();
        return settled && frame.Runner().WaitForEnd(0) && !frame.Runner().HasPending();
    }

    // Option > Select Tarvel: the model of `radio` (`text` on its button)
    // clicked as an operator clicks it, then OK.
    static void ChooseModel(ModalAnswers& op, CMainFrame& frame, int radio, const std::string& text) {
        op.Then([radio, text](QWidget* d) {
            auto* dlg = dynamic_cast<CSelectModelDlg*>(d);
            ASSERT_NE(dlg, nullptr);
            QRadioButton* button = dlg->RadioButton(radio);
            ASSERT_TRUE(button && button->isEnabled());
            EXPECT_EQ(button->text().toStdString(), text);
            // On the button's own click area: the layout makes it wider.
            QStyleOptionButton option;
            option.initFrom(button);
            QTest::mouseClick(
                button, Qt::LeftButton, {},
                button->style()->subElementRect(QStyle::SE_RadioButtonClickRect, &option, button).center());
            EXPECT_TRUE(button->isChecked());
            for (QPushButton* b : d->findChildren<QPushButton*>())
                if (b->text() == "OK") QTest::mouseClick(b, Qt::LeftButton);
        });
        QAction* select = frame.Action(ID_CMD_SELECT_TARVEL);
        ASSERT_NE(select, nullptr);
        // A disabled item does nothing when triggered: the operator waits
        // until no command runs and the menu follows.
        ASSERT_TRUE(QTest::qWaitFor([&] { return select->isEnabled(); }, kEventWaitMs));
        select->trigger();
    }

    static std::string LogFile(CMainFrame& frame) {
        frame.Log().Flush();
        return ReadFile(frame.Log().LogFilePath(frame.Log().Now()));
    }

    // Menu item `id`, enabled, run to its end; the pane's text since.
    static std::string RunEnabled(CMainFrame& frame, UINT id) {
        const size_t mark = PaneText(frame).size();
        QAction* action = frame.Action(id);
        if (!action) {
            ADD_FAILURE() << "no menu item " << id;
            return {};
        }
        EXPECT_TRUE(action->isEnabled()) << action->text().toStdString();
        action->trigger();
        // A load's clearing logs no end of its own: wait for the command's.
        EXPECT_TRUE(QTest::qWaitFor([&] { return frame.Runner().WaitForEnd(0); }, kEventWaitMs))
            << PaneText(frame) << LogFile(frame);
        QApplication::processEvents();
        return Since(frame, mark);
    }
    // The toolbar button of `id`, enabled, clicked with the left button while
    // `keys` are held, run to its end; the pane's text since.
    static std::string ClickEnabled(CMainFrame& frame, UINT id, Qt::KeyboardModifiers keys) {
        const size_t mark = PaneText(frame).size();
        QToolButton* button = nullptr;
        for (QToolBar* bar : frame.findChildren<QToolBar*>())
            for (QToolButton* b : bar->findChildren<QToolButton*>())
                if (b->defaultAction() && b->defaultAction() == frame.Action(id) && b->isVisible()) button = b;
        if (!button) {
            ADD_FAILURE() << "no toolbar button " << id;
            return {};
        }
        EXPECT_TRUE(button->isEnabled()) << button->text().toStdString();
        QTest::mouseClick(button, Qt::LeftButton, keys);
        EXPECT_TRUE(QTest::qWaitFor([&] { return frame.Runner().WaitForEnd(0); }, kEventWaitMs))
            << PaneText(frame) << LogFile(frame);
        QApplication::processEvents();
        return Since(frame, mark);
    }
    static bool Ended(const std::string& ran, int code) { return ran.find(CommandText(code, 1)) != std::string::npos; }

    // The device selection dialog that shows next: the device found by its
    // name, then OK.
    static void AnswerDeviceByName(ModalAnswers& op, const std::string& device) {
        op.Then([device](QWidget* d) {
            QLineEdit* find = d->findChild<QLineEdit*>();
            ASSERT_NE(find, nullptr);
            find->selectAll();  // the find text of the last selection
            QTest::keyClicks(find, QString::fromStdString(device));
            auto* devices = d->findChild<QTreeWidget*>();
            ASSERT_NE(devices, nullptr);
            const QList<QTreeWidgetItem*> rows =
                devices->findItems(QString::fromStdString(device), Qt::MatchExactly, 0);
            ASSERT_EQ(rows.size(), 1);
            devices->scrollToItem(rows.front());
            QTest::mouseClick(devices->viewport(), Qt::LeftButton, {}, devices->visualItemRect(rows.front()).center());
            for (QPushButton* b : d->findChildren<QPushButton*>())
                if (b->text() == "OK") QTest::mouseClick(b, Qt::LeftButton);
        });
    }

    // Device > Select Device, the device found by its name.
    static void SelectDeviceByName(ModalAnswers& op, CMainFrame& frame, const std::string& device) {
        AnswerDeviceByName(op, device);
        const std::string ran = RunEnabled(frame, ID_CMD_SELECT_DEVICE);
        EXPECT_TRUE(Ended(ran, CC_SELECT_DEVICE)) << ran;
        EXPECT_EQ(frame.Form()->Value(form_id::kDeviceName).toStdString(), device);
    }

    // Waits until no command runs and the pane shows each of `lines` after
    // what it held at `mark`.
    static bool ShowsThenIdle(CMainFrame& frame, size_t mark, const std::vector<std::string>& lines) {
        return QTest::qWaitFor(
            [&] {
                QApplication::processEvents();
                const std::string since = Since(frame, mark);
                for (const std::string& l : lines)
                    if (since.find(l) == std::string::npos) return false;
                // (A Clear Buffer queued behind a search waits too: the menu
                // is the operator's again only after it.)
                return frame.Runner().WaitForEnd(0) && !frame.Runner().HasPending();
            },
            kEventWaitMs);
    }

    // Option > General Config, USB page: the unit target `target`, then OK.
    static void ChooseUnitTarget(ModalAnswers& op, CMainFrame& frame, const std::string& target) {
        op.Then([target](QWidget* d) {
            auto* tabs = d->findChild<QTabWidget*>();
            ASSERT_NE(tabs, nullptr);
            for (int i = 0; i < tabs->count(); ++i)
                if (tabs->tabText(i) == "USB") tabs->setCurrentIndex(i);
            auto* units = tabs->currentWidget()->findChild<QComboBox*>();
            ASSERT_NE(units, nullptr);
            ASSERT_TRUE(units->isEnabled());
            units->setCurrentIndex(units->findText(QString::fromStdString(target)));
            ASSERT_EQ(units->currentText().toStdString(), target);
            for (QPushButton* b : d->findChildren<QPushButton*>())
                if (b->text() == "OK") QTest::mouseClick(b, Qt::LeftButton);
        });
        frame.Action(ID_CMD_GENERAL_CONFIG)->trigger();
    }

    // The pane's text after what it held at `mark`.
    static std::string Since(CMainFrame& frame, size_t mark) { return PaneText(frame).substr(mark); }

    // File > Exit, run to the program's end.
    static void Close(CMainFrame& frame) {
        frame.OnClose();
        while (!frame.OnExitTimer(10)) QApplication::processEvents();
    }
};

class UsbServingTest : public ServingSteps {
protected:
    // Two units of `sim` ("w", "z", "p") numbered 0 and 1, the module of
    // `model` and the interface chip image `chipImage` (any image runs a
    // simulated unit) in the program's folder.
    UsbServingTest(const char* sim, const HostModel& model, const char* chipImage)
        : simModel_(sim), model_(model), chipImage_(chipImage) {}

    void SetUp() override {
        std::vector<std::string> args{"--socket", socket_, "--units", "2", "--model", simModel_,
                                      "--digit",  "0=0",   "--digit", "1=1"};
        args.insert(args.end(), simArgs_.begin(), simArgs_.end());
        sim_ = std::make_unique<SimUnit>(TARVEL_BIN_DIR "/tvusb_sim", args, SimUnit::ExactArgs{});
        ASSERT_EQ(sim_->listening(), socket_);
        platform::usb::SetBackend(platform::usb::MakeSocketBackend(socket_));
        AddModule(model_);
        WriteFile(platform::JoinPath(env.moduleDir(), chipImage_), std::string(512, '\0'));
    }
    void TearDown() override { platform::usb::SetBackend(nullptr); }

    void AddModule(const HostModel& model) {
        std::filesystem::copy_file(platform::JoinPath(TARVEL_BIN_DIR, model.moduleFile),
                                   platform::JoinPath(env.moduleDir(), model.moduleFile));
    }

    std::string socket_ = env.Path("usb.sock");
    std::vector<std::string> simArgs_;  // more options of the simulated units
    std::unique_ptr<SimUnit> sim_;

private:
    const char* simModel_;
    const HostModel& model_;
    const char* chipImage_;
};

}  // namespace tvtest
