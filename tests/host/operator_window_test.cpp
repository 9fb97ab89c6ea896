// The operator's window end to end: the real frame, command runner, worker
// thread and Tarvel-K control against simulated units on loopback addresses,
// with every control module beside the program, as the run command has them.
// The test works the menus and answers each dialog as it shows, as an
// operator would, and checks what the window then shows.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "control/net/control_ctrl.h"
#include "host/tarvel_app.h"
#include "platform/desktop.h"
#include "platform/usb.h"
#include "tests/host/modal_answers.h"
#include "tests/host/sim_units_fixture.h"
#include "tests/support/event_wait.h"

namespace {

using Strings = std::vector<std::string>;

constexpr int kWaitMs = tvtest::kEventWaitMs;
// A Program runs for three polls, as on a unit at work, so its progress shows.
constexpr const char* kProgramPolls = "PROGRAM=RUN,25,FFFF;RUN,50,FFFF;RUN,75,FFFF;OK,100,FFFF";

QPushButton* ButtonOf(QWidget* dialog, const QString& text) {
    for (QPushButton* b : dialog->findChildren<QPushButton*>())
        if (b->text().remove('&') == text && b->isVisible()) return b;
    return nullptr;
}

void Click(QWidget* dialog, const QString& text) {
    QPushButton* b = ButtonOf(dialog, text);
    ASSERT_NE(b, nullptr) << text.toStdString() << " in " << dialog->windowTitle().toStdString();
    QTest::mouseClick(b, Qt::LeftButton);
}

// The line edit of `dialog` that shows `text`.
QLineEdit* EditShowing(QWidget* dialog, const std::string& text) {
    for (QLineEdit* e : dialog->findChildren<QLineEdit*>())
        if (e->text().toStdString() == text) return e;
    return nullptr;
}

// The lines of the log pane's text without their "hh:mm:ss " times.
Strings Lines(const std::string& text) {
    Strings out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (line.size() >= 9 && line[2] == ':' && line[5] == ':' && line[8] == ' ') line.erase(0, 9);
        out.push_back(line);
        at = end + 1;
    }
    return out;
}

// "CheckSum : 1234h, CRCSum : ABCDh" with the form's two panels.
std::string SumsLine(CMainFrame& frame) {
    return "CheckSum : " + frame.Form()->Value(form_id::kCheckSum).toStdString() +
           "h, CRCSum : " + frame.Form()->Value(form_id::kCRCSum).toStdString() + "h";
}

// An Intel HEX text of `data` from address 0, 128 bytes a record (few
// records: the load reports its progress by record).
std::string IntelHex(const std::string& data) {
    constexpr size_t kRecord = 128;
    std::string out;
    char line[64];
    for (size_t at = 0; at < data.size(); at += kRecord) {
        const size_t n = std::min<size_t>(kRecord, data.size() - at);
        unsigned sum = static_cast<unsigned>(n + (at >> 8) + (at & 0xFF));
        std::snprintf(line, sizeof line, ":%02X%04X00", static_cast<unsigned>(n), static_cast<unsigned>(at));
        out += line;
        for (size_t i = 0; i < n; ++i) {
            const auto b = static_cast<unsigned char>(data[at + i]);
            std::snprintf(line, sizeof line, "%02X", b);
            out += line;
            sum += b;
        }
        std::snprintf(line, sizeof line, "%02X\r\n", (0x100 - (sum & 0xFF)) & 0xFF);
        out += line;
    }
    return out + ":00000001FF\r\n";
}

class OperatorWindowTest : public tvtest::IsolatedTest {
protected:
    void SetUp() override {
        platform::SetDesktop(&QtDesktop());
        std::string data(4096, '\0');
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + 1);
        std::string other(4096, '\0');
        for (size_t i = 0; i < other.size(); ++i) other[i] = static_cast<char>(255 - i * 7);
        binary_ = env.Path("data/image.bin");
        hex_ = env.Path("data/image.hex");
        sendFile_ = env.Path("data/other.bin");
        tvtest::WriteFile(binary_, data);
        tvtest::WriteFile(hex_, IntelHex(data));
        tvtest::WriteFile(sendFile_, other);
        // The USB controls find no unit: their socket has no simulator.
        platform::usb::SetBackend(platform::usb::MakeSocketBackend(env.Path("no-usb.sock")));
    }
    void TearDown() override {
        platform::usb::SetBackend(nullptr);
        platform::SetDesktop(nullptr);
    }

    // Waits until no command runs and the window has caught up.
    static bool Idle(CMainFrame& frame) {
        const bool ended = QTest::qWaitFor([&] { return frame.Runner().WaitForEnd(0); }, kWaitMs);
        QApplication::processEvents();
        return ended;
    }

    // The operator picks menu item `id` (it must be enabled); the lines the
    // log pane gained by the time the command ended.
    static Strings Pick(CMainFrame& frame, UINT id) {
        const std::string before = tvtest::PaneText(frame);
        QAction* action = frame.Action(id);
        if (!action) {
            ADD_FAILURE() << "no menu item " << id;
            return {};
        }
        EXPECT_TRUE(action->isEnabled()) << action->text().toStdString();
        action->trigger();
        EXPECT_TRUE(Idle(frame)) << action->text().toStdString();
        return Added(before, tvtest::PaneText(frame));
    }

    // The operator presses `key` with `keys` held in the window; the lines
    // the log pane gained by the time the command it gave ended.
    static Strings Press(CMainFrame& frame, Qt::Key key, Qt::KeyboardModifiers keys) {
        const std::string before = tvtest::PaneText(frame);
        frame.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&frame));
        QTest::keyClick(frame.windowHandle(), key, keys);
        EXPECT_TRUE(Idle(frame));
        return Added(before, tvtest::PaneText(frame));
    }

    // The lines of `after` beyond `before`.
    static Strings Added(const std::string& before, const std::string& after) {
        if (after.compare(0, before.size(), before) != 0) return Lines(after);
        std::string added = after.substr(before.size());
        if (!added.empty() && added.front() == '\n') added.erase(0, 1);
        return Lines(added);
    }

    // One whole session of the operator, from start to exit; with
    // `loadOptions` the buffer is cleared before and summed after each file
    // load.
    void Session(tvtest::SimUnit& unit1, tvtest::SimUnit& unit2, tvtest::SimUnit& unit3, bool loadOptions) {
        tvtest::SeedTwoUnits(env, unit1.port(), unit2.port(), loadOptions);
        tvtest::AddAllModules(env);
        tvtest::ModalAnswers op;
        CTarvelApp app(env.moduleDir());
        ASSERT_TRUE(app.InitInstance());
        CMainFrame& frame = *app.MainFrame();
        ASSERT_EQ(frame.PresentModels().size(), HostModels().size());
        // The progress and percent panes, in the frame's status bar.
        QProgressBar* progress = frame.Form()->ProgressBar();
        QLabel* percent = frame.Form()->PercentLabel();
        ASSERT_TRUE(progress && percent);
        EXPECT_EQ(progress->parentWidget(), frame.statusBar());
        EXPECT_EQ(percent->parentWidget(), frame.statusBar());
        // The bar's positions during a command, each with the percent pane's
        // text of the position before it (the pane follows the bar).
        Strings percents;
        QObject::connect(progress, &QProgressBar::valueChanged, percent, [&percents, percent](int value) {
            percents.push_back(std::to_string(value) + ":" + percent->text().toStdString());
        });
        // The units answer their polls at once; the control's pauses between
        // polls are shortened as in the control's own tests.
        auto* control = static_cast<CTarvelKActiveXACtrl*>(frame.Facade().m_TVK.control());
        ASSERT_NE(control, nullptr);
        control->Link().PollIntervalMs = 5;
        control->DownloadTimings.pollSleepMs = 5;
        ASSERT_TRUE(Idle(frame));
        const std::string found = tvtest::PaneText(frame);
        ASSERT_NE(found.find("Find Tarvel-K[1] OK."), std::string::npos) << found;
        ASSERT_NE(found.find("Find Tarvel-K[2] OK."), std::string::npos) << found;
        const size_t downloads1 = unit1.WaitForRecords("#download", 0, 0).size();
        const size_t downloads2 = unit2.WaitForRecords("#download", 0, 0).size();

        EXPECT_EQ(Pick(frame, ID_CMD_UPLOAD_LIBRARY), (Strings{"Upload Library ...", "Upload Library OK.", ""}));

        // Select Device: cancelled, then a device found by name.
        op.Then([](QWidget* d) { Click(d, "Cancel"); });
        EXPECT_EQ(Pick(frame, ID_CMD_SELECT_DEVICE), (Strings{"Select Device ...", "Select Device Fail.", ""}));
        op.Then([](QWidget* d) {
            QLineEdit* find = d->findChild<QLineEdit*>();
            ASSERT_NE(find, nullptr);
            QTest::keyClicks(find, "MX29LV160DB");
            auto* devices = d->findChild<QTreeWidget*>();
            ASSERT_NE(devices, nullptr);
            const QList<QTreeWidgetItem*> rows = devices->findItems("MX29LV160DB", Qt::MatchExactly, 0);
            ASSERT_EQ(rows.size(), 1);
            devices->scrollToItem(rows.front());
            QTest::mouseClick(devices->viewport(), Qt::LeftButton, {}, devices->visualItemRect(rows.front()).center());
            Click(d, "OK");
        });
        EXPECT_EQ(Pick(frame, ID_CMD_SELECT_DEVICE), (Strings{"Select Device ...", "Select Device OK.", ""}));
        EXPECT_EQ(frame.Form()->Value(form_id::kDeviceName).toStdString(), "MX29LV160DB");
        EXPECT_EQ(frame.Form()->Value(form_id::kManufacture).toStdString(), "MACRONIX");
        EXPECT_EQ(frame.Form()->Value(form_id::kDeviceSize).toStdString(), "0x0000200000 (2097152)");
        const std::string emptySums = SumsLine(frame);

        // File > Open: cancelled, then the binary file, then the same data as
        // Intel HEX, which gives the same sums.
        op.Then(tvtest::CancelFileDialog);
        EXPECT_EQ(Pick(frame, ID_CMD_OPEN), (Strings{"File Open ...", "File Open Fail.", ""}));
        EXPECT_EQ(SumsLine(frame), emptySums);
        op.Then([this](QWidget* d) { tvtest::ChooseInFileDialog(d, "Binary", binary_); });
        const Strings opened = Pick(frame, ID_CMD_OPEN);
        const std::string sums = SumsLine(frame);
        const Strings loaded =
            loadOptions ? Strings{"File Open ...", "Clear Buffer ...", "File Load ...", "Checksum ...",
                                  "CRCSum ...",    sums,               "File Open OK.", ""}
                        : Strings{"File Open ...", "File Load ...", "File Open OK.", ""};
        EXPECT_EQ(opened, loaded);
        EXPECT_EQ(sums != emptySums, loadOptions) << sums;
        EXPECT_EQ(frame.Form()->Value(form_id::kFileName).toStdString(), binary_);
        EXPECT_EQ(frame.Form()->Value(form_id::kFileSize).toStdString(), "4,096 Bytes");
        op.Then([this](QWidget* d) { tvtest::ChooseInFileDialog(d, "All Hex", hex_); });
        EXPECT_EQ(Pick(frame, ID_CMD_OPEN), loaded);
        EXPECT_EQ(SumsLine(frame), sums);
        EXPECT_EQ(frame.Form()->Value(form_id::kFileName).toStdString(), hex_);

        // Download, Program, Verify on both units.
        EXPECT_EQ(Pick(frame, ID_CMD_DOWNLOAD_DATA), (Strings{"Download Data ...", "Download Data OK.", ""}));
        const Strings sent1 = unit1.WaitForRecords("#download", downloads1 + 1);
        const Strings sent2 = unit2.WaitForRecords("#download", downloads2 + 1);
        ASSERT_EQ(sent1.size(), downloads1 + 1);
        ASSERT_EQ(sent2.size(), downloads2 + 1);
        EXPECT_EQ(sent1.back(), sent2.back());
        percents.clear();
        EXPECT_EQ(Pick(frame, ID_CMD_PROGRAM), (Strings{"Program ...", "Program OK.", ""}));
        QApplication::processEvents();
        EXPECT_EQ(tvtest::LampsNotIn(frame, LampState::OK), Strings{});
        // Last the units' polls at 25, 50 and 75 %, then the end.
        const Strings polls{"25:0 %", "50:25 %", "75:50 %", "100:75 %"};
        EXPECT_TRUE(percents.size() >= polls.size() &&
                    std::equal(polls.begin(), polls.end(), percents.end() - polls.size()))
            << ::testing::PrintToString(percents);
        EXPECT_EQ(percent->text().toStdString(), "100 %");
        EXPECT_EQ(progress->value(), progress->maximum());
        EXPECT_EQ(Pick(frame, ID_CMD_VERIFY), (Strings{"Verify ...", "Verify OK.", ""}));
        EXPECT_EQ(tvtest::LampsNotIn(frame, LampState::OK), Strings{});

        // General Config: cancelled, then unit 2 moved to the third unit.
        const std::string port2 = std::to_string(unit2.port()), port3 = std::to_string(unit3.port());
        op.Then([](QWidget* d) { Click(d, "Cancel"); });
        EXPECT_EQ(Pick(frame, ID_CMD_GENERAL_CONFIG), (Strings{"Config ...", "Config OK.", ""}));
        EXPECT_EQ(frame.Facade().m_TVK.GetNetIP(2), "127.0.0.2");
        op.Then([&](QWidget* d) {
            QLineEdit* address = EditShowing(d, "127.0.0.2");
            QLineEdit* port = EditShowing(d, port2);
            ASSERT_TRUE(address && port);
            auto* tabs = d->findChild<QTabWidget*>();
            ASSERT_NE(tabs, nullptr);
            for (int i = 0; i < tabs->count(); ++i)
                if (tabs->widget(i)->isAncestorOf(address)) tabs->setCurrentIndex(i);
            ASSERT_TRUE(address->isVisible());
            address->selectAll();
            QTest::keyClicks(address, "127.0.0.3");
            port->selectAll();
            QTest::keyClicks(port, QString::fromStdString(port3));
            Click(d, "OK");
        });
        EXPECT_EQ(Pick(frame, ID_CMD_GENERAL_CONFIG), (Strings{"Config ...", "Config OK.", ""}));
        EXPECT_EQ(frame.Facade().m_TVK.GetNetIP(2), "127.0.0.3");
        const Strings refound = Pick(frame, ID_CMD_FIND);
        EXPECT_EQ(refound, (Strings{"Find Tarvel-K ...", refound.at(1), refound.at(2), ""}));
        EXPECT_EQ(refound.at(1).rfind("Find Tarvel-K[1] OK.", 0), 0u);
        EXPECT_EQ(refound.at(2).rfind("Find Tarvel-K[2] OK.", 0), 0u);
        const size_t downloads3 = unit3.WaitForRecords("#download", 0, 0).size();

        // Ctrl+W sends a file, not the buffer: cancelled, then a file chosen;
        // the units receive it.
        op.Then(tvtest::CancelFileDialog);
        EXPECT_EQ(Press(frame, Qt::Key_W, Qt::ControlModifier),
                  (Strings{"Download Data ...", "Download File : no file was chosen.", "Download Data Fail.", ""}));
        op.Then([this](QWidget* d) { tvtest::ChooseInFileDialog(d, "Binary", sendFile_); });
        EXPECT_EQ(Press(frame, Qt::Key_W, Qt::ControlModifier),
                  (Strings{"Download Data ...", "Download Data OK.", ""}));
        const Strings file1 = unit1.WaitForRecords("#download", downloads1 + 2);
        const Strings file3 = unit3.WaitForRecords("#download", downloads3 + 1);
        ASSERT_EQ(file1.size(), downloads1 + 2);
        ASSERT_EQ(file3.size(), downloads3 + 1);
        EXPECT_EQ(file1.back(), file3.back());
        EXPECT_NE(file1.back(), sent1.back());
        EXPECT_EQ(unit2.WaitForRecords("#download", 0, 0).size(), downloads2 + 1);

        EXPECT_TRUE(op.AllAnswered());
        EXPECT_EQ(op.Unexpected(), Strings{});
        frame.OnClose();
        EXPECT_TRUE(QTest::qWaitFor([&] { return frame.OnExitTimer(0); }, kWaitMs));
    }

    std::string binary_, hex_, sendFile_;
};

TEST_F(OperatorWindowTest, TheOperatorWorksEveryDialogCommandOnTwoUnits) {
    tvtest::SimUnit unit1(TARVEL_BIN_DIR "/tvk_sim", {"--script", kProgramPolls});
    tvtest::SimUnit unit2(TARVEL_BIN_DIR "/tvk_sim", {"--address", "127.0.0.2", "--script", kProgramPolls});
    tvtest::SimUnit unit3(TARVEL_BIN_DIR "/tvk_sim", {"--address", "127.0.0.3"});
    ASSERT_TRUE(unit1.started() && unit2.started() && unit3.started());
    Session(unit1, unit2, unit3, true);

    // The changed address was kept.
    CSettingsRecord back;
    ASSERT_TRUE(back.LoadSection(host_settings::kRegistryKey, "Tarvel-K", "Tarvel-K", "TVKNet"));
    EXPECT_EQ(host_settings::FieldText(back.Net.Unit[1].IPAddress), "127.0.0.3");
    EXPECT_EQ(back.Net.Unit[1].Port, unit3.port());
}

// The dialogs once opened on the worker's behalf crashed the window now and
// then: the whole session again and again in one run.
TEST_F(OperatorWindowTest, TwentySessionsInOneRun) {
    tvtest::SimUnit unit1(TARVEL_BIN_DIR "/tvk_sim", {"--script", kProgramPolls});
    tvtest::SimUnit unit2(TARVEL_BIN_DIR "/tvk_sim", {"--address", "127.0.0.2", "--script", kProgramPolls});
    tvtest::SimUnit unit3(TARVEL_BIN_DIR "/tvk_sim", {"--address", "127.0.0.3"});
    ASSERT_TRUE(unit1.started() && unit2.started() && unit3.started());
    // The clearing and the sums around a load, whose time grows with the
    // device, are left out.
    for (int round = 1; round <= 20 && !HasFailure(); ++round) {
        SCOPED_TRACE(round);
        Session(unit1, unit2, unit3, false);
    }
}

}  // namespace
