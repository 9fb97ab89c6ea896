// The desktop's choosers and boxes: Qt's own dialogs, shown on the thread of
// the owner window whichever thread asks, and the folder browser that lists
// files and enables OK by the caller's check.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTreeView>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "host/folder_browser.h"
#include "host/tarvel_app.h"
#include "platform/desktop.h"
#include "platform/message.h"
#include "platform/qt_binding.h"
#include "tests/host/modal_answers.h"
#include "tests/support/event_wait.h"
#include "tests/support/test_env.h"

namespace {

constexpr int kWaitMs = tvtest::kEventWaitMs;

class DesktopDialogsTest : public tvtest::IsolatedTest {
protected:
    void SetUp() override {
        platform::qt::BindThread();
        std::filesystem::create_directories(env.Path("fw/Pkg"));
        std::filesystem::create_directories(env.Path("fw/empty"));
        tvtest::WriteFile(env.Path("fw/update.zip"), "PK");
        tvtest::WriteFile(env.Path("fw/notes.txt"), "notes");
    }
    // Accepts a folder named "pkg" and zip files; sees the path lower-cased.
    static bool Check(const std::string& path) {
        const auto ends = [&](const std::string& tail) {
            return path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
        };
        return ends("/pkg") || ends(".zip");
    }
    // The names of the items listed under `folder` once it has been read.
    static QStringList Listed(QTreeView& tree, const QString& folder) {
        auto* model = qobject_cast<QFileSystemModel*>(tree.model());
        const QModelIndex parent = model->index(folder);
        tree.expand(parent);
        EXPECT_TRUE(QTest::qWaitFor([&] { return model->rowCount(parent) >= 2; }, kWaitMs));
        QTest::qWait(50);  // the rest of a folder read comes in one batch
        QStringList names;
        for (int row = 0; row < model->rowCount(parent); ++row) names << model->index(row, 0, parent).data().toString();
        names.sort();
        return names;
    }
};

TEST_F(DesktopDialogsTest, FolderBrowserListsFilesWhenAskedAndEnablesOkByTheCheck) {
    const QString root = QString::fromStdString(env.Path("fw"));
    for (bool listFiles : {true, false}) {
        SCOPED_TRACE(listFiles);
        CFolderBrowserDlg dlg("Package && Firmware Download.", root + "/Pkg", listFiles, Check);
        dlg.show();
        // A doubled ampersand of the title shows as one.
        EXPECT_EQ(dlg.windowTitle(), "Package & Firmware Download.");
        // The initial path is selected, and checked.
        EXPECT_EQ(dlg.SelectedPath(), root + "/Pkg");
        EXPECT_TRUE(dlg.OkButton()->isEnabled());

        const QStringList listed = Listed(*dlg.Tree(), root);
        EXPECT_EQ(listed, listFiles ? (QStringList{"Pkg", "empty", "notes.txt", "update.zip"})
                                    : (QStringList{"Pkg", "empty"}));

        // Clicking an item checks it.
        struct Row {
            const char* item;
            bool ok;
        };
        for (const Row& row : {Row{"empty", false}, Row{"update.zip", true}, Row{"notes.txt", false}, Row{"Pkg", true}}) {
            if (!listed.contains(row.item)) continue;
            auto* model = qobject_cast<QFileSystemModel*>(dlg.Tree()->model());
            const QModelIndex index = model->index(root + "/" + row.item);
            dlg.Tree()->scrollTo(index);
            const QRect place = dlg.Tree()->visualRect(index);
            ASSERT_TRUE(place.isValid()) << row.item;
            QTest::mouseClick(dlg.Tree()->viewport(), Qt::LeftButton, {}, place.center());
            EXPECT_EQ(dlg.SelectedPath(), root + "/" + row.item);
            EXPECT_EQ(dlg.OkButton()->isEnabled(), row.ok) << row.item;
        }
    }
}

// A chooser or box asked for on a worker with the window of this thread as
// owner shows here, as Qt's own dialog, while the worker waits for the answer.
TEST_F(DesktopDialogsTest, ChoosersAskedOnAWorkerShowOnTheOwnerWindowThread) {
    platform::IDesktop& desktop = QtDesktop();
    HWND owner = CreateMessageWindow([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
    const std::string file = env.Path("fw/update.zip");
    const std::string folder = env.Path("fw/Pkg");

    using Ask = std::function<std::string()>;
    using Answer = std::function<void(QWidget*)>;
    int filterIndex = 0;
    auto openRequest = [&] {
        platform::FileDialogRequest r;
        r.filter = "Binary File(*.bin)|*.bin|All Files(*.*)|*.*||";
        r.initialPath = env.Path("fw");
        r.filterIndex = &filterIndex;
        return r;
    };
    struct Row {
        const char* name;
        Ask ask;
        Answer answer;
        std::string expected;
    };
    const Row rows[] = {
        {"open, a file typed", [&] { return desktop.ChooseOpenFile(owner, openRequest()).value_or("(none)"); },
         [&](QWidget* w) {
             tvtest::ChooseInFileDialog(w, "All Files", file);
         },
         file},
        {"open, cancelled", [&] { return desktop.ChooseOpenFile(owner, openRequest()).value_or("(none)"); },
         tvtest::CancelFileDialog, "(none)"},
        {"save, a name typed",
         [&] { return desktop.ChooseSaveFile(owner, platform::FileDialogRequest{}).value_or("(none)"); },
         [&](QWidget* w) { tvtest::ChooseInFileDialog(w, "", env.Path("fw/saved.bin")); }, env.Path("fw/saved.bin")},
        {"folder chosen",
         [&] { return desktop.ChooseFolder(owner, "Firmware Download.", folder, true, Check).value_or("(none)"); },
         [&](QWidget* w) {
             auto* dlg = dynamic_cast<CFolderBrowserDlg*>(w);
             ASSERT_NE(dlg, nullptr);
             QTest::mouseClick(dlg->OkButton(), Qt::LeftButton);
         },
         folder},
        {"question answered Yes",
         [&] { return std::to_string(desktop.MessageBox(owner, platform::BoxKind::Question, "Tarvel-K Question", "Go?")); },
         [&](QWidget* w) {
             auto* box = qobject_cast<QMessageBox*>(w);
             ASSERT_NE(box, nullptr);
             EXPECT_EQ(box->text(), "Go?");
             QTest::mouseClick(box->button(QMessageBox::Yes), Qt::LeftButton);
         },
         std::to_string(IDYES)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        tvtest::ModalAnswers answers;
        answers.Then([&](QWidget* shown) {
            EXPECT_EQ(shown->thread(), QApplication::instance()->thread());
            row.answer(shown);
        });
        std::thread::id askedOn;
        auto answer = std::async(std::launch::async, [&] {
            askedOn = std::this_thread::get_id();
            return row.ask();
        });
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return answer.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }, kWaitMs));
        EXPECT_NE(askedOn, std::this_thread::get_id());
        EXPECT_EQ(answer.get(), row.expected);
        EXPECT_TRUE(answers.AllAnswered());
        EXPECT_EQ(answers.Unexpected(), std::vector<std::string>{});
    }
    EXPECT_EQ(filterIndex, 2);  // the filter the file was chosen under

    // Without an owner window a worker gets the headless answer at once, and
    // nothing is shown.
    auto headless = std::async(std::launch::async, [&] {
        return desktop.ChooseOpenFile(nullptr, openRequest()).value_or("(none)") + "," +
               std::to_string(desktop.MessageBox(nullptr, platform::BoxKind::Question, "c", "t"));
    });
    EXPECT_EQ(headless.get(), "(none)," + std::to_string(IDNO));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    DestroyWindow(owner);
}

}  // namespace
