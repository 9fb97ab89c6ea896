// The WIFI Display file dialog of the NAND image merge: its texts, the paths
// it hands back, and the way engine code opens it.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control/buffer/merges/wifi_files.h"
#include "control/dialogs/wifi_file_dlg.h"
#include "platform/desktop.h"
#include "tests/dialogs/scripted_desktop.h"

namespace {

// Clears the process-wide desktop, modal hook and maker after each test, so no test sees what an
// earlier one installed.
class WifiFileTest : public ::testing::Test {
protected:
    void TearDown() override {
        // One test registers a desktop that lives on its own stack. That object is gone once the
        // test body returns, so the pointer must be dropped here.
        platform::SetDesktop(nullptr);
        platform::SetModalHook({});
        // The last test starts by expecting no installed widget dialog, so its maker must not
        // outlive it, for instance when the tests are repeated in one process.
        wifi_files::SetMaker({});
    }
};

TEST_F(WifiFileTest, TemplateShowsItsTexts) {
    CWIFIFileOpenDlg dlg;
    dlg.show();
    EXPECT_EQ(dlg.windowTitle().toStdString(), "WIFI Display File Merge");
    // Each row ties one path's label, edit and button together by control id. The same numbers, in
    // decimal, are the widgets' object names, so 229 is found as "229".
    const struct {
        int label, edit, button;
        const char* text;
    } rows[] = {{229, 231, 233, "Partition Header File Example(image.conf)"},
                {230, 232, 234, "Image Data File Example (image_data.bin)"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        // ASSERT rather than EXPECT, because the next lines dereference the pointer.
        ASSERT_NE(dlg.Label(r.label), nullptr);
        EXPECT_EQ(dlg.Label(r.label)->text().toStdString(), r.text);
        EXPECT_EQ(dlg.Label(r.label)->objectName().toStdString(), std::to_string(r.label));
        ASSERT_NE(dlg.Edit(r.edit), nullptr);
        EXPECT_EQ(dlg.Edit(r.edit)->objectName().toStdString(), std::to_string(r.edit));
        EXPECT_EQ(dlg.Edit(r.edit)->text(), "");
        ASSERT_NE(dlg.SelectButton(r.button), nullptr);
        EXPECT_EQ(dlg.SelectButton(r.button)->text().toStdString(), "Select");
    }
    EXPECT_EQ(dlg.OpenButton()->text().toStdString(), "Open");
    EXPECT_TRUE(dlg.OpenButton()->isDefault());
    EXPECT_EQ(dlg.CancelButton()->text().toStdString(), "Cancel");
    dlg.reject();
}

TEST_F(WifiFileTest, TypedPathsAreReturnedAndCancelReadsNothing) {
    CWIFIFileOpenDlg dlg;
    dlg.show();
    // The blank and the non-ASCII letter check that the path survives the trip from UTF-8 to
    // QString and back unchanged.
    dlg.Edit(231)->setText(QString::fromUtf8("/data/Ä image.conf"));
    dlg.Edit(232)->setText(QStringLiteral("/data/image_data.bin"));
    // click() runs the connected slots before it returns, so the result can be read at once
    // without an event loop.
    dlg.OpenButton()->click();
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(dlg.ConfigFilePath, "/data/Ä image.conf");
    EXPECT_EQ(dlg.ImageFilePath, "/data/image_data.bin");

    // Empty paths are not refused here.
    CWIFIFileOpenDlg empty;
    empty.show();
    empty.OpenButton()->click();
    EXPECT_EQ(empty.result(), QDialog::Accepted);
    EXPECT_EQ(empty.ConfigFilePath, "");

    CWIFIFileOpenDlg cancelled;
    cancelled.show();
    cancelled.Edit(231)->setText(QStringLiteral("/data/x.conf"));
    cancelled.CancelButton()->click();
    EXPECT_EQ(cancelled.result(), QDialog::Rejected);
    // The typed text must not reach the public path: the strings are filled on Open, not while the
    // user types.
    EXPECT_EQ(cancelled.ConfigFilePath, "");
}

TEST_F(WifiFileTest, SelectAgainReplacesOnePathTheOtherStays) {
    tvtest::ScriptedDesktop desktop;
    platform::SetDesktop(&desktop);
    CWIFIFileOpenDlg dlg;
    dlg.show();
    dlg.Edit(232)->setText(QStringLiteral("/typed/data.bin"));

    // One answer is used up per Select click, in order: two for button 233, then two for 234. The
    // nullopt plays a cancelled file dialog.
    desktop.opens = {"/a/first.conf", "/a/second.conf", std::nullopt, "/a/data.bin"};
    dlg.SelectButton(233)->click();
    EXPECT_EQ(dlg.Edit(231)->text().toStdString(), "/a/first.conf");
    dlg.SelectButton(233)->click();
    EXPECT_EQ(dlg.Edit(231)->text().toStdString(), "/a/second.conf");
    EXPECT_EQ(dlg.Edit(232)->text().toStdString(), "/typed/data.bin");
    dlg.SelectButton(234)->click();  // cancelled: the field stays
    EXPECT_EQ(dlg.Edit(232)->text().toStdString(), "/typed/data.bin");
    dlg.SelectButton(234)->click();
    EXPECT_EQ(dlg.Edit(231)->text().toStdString(), "/a/second.conf");
    EXPECT_EQ(dlg.Edit(232)->text().toStdString(), "/a/data.bin");

    ASSERT_EQ(desktop.openRequests.size(), 4u);
    for (size_t i = 0; i < desktop.openRequests.size(); ++i) {
        const platform::FileDialogRequest& r = desktop.openRequests[i];
        // Requests 0 and 1 came from button 233, 2 and 3 from 234. The cancelled one counts too,
        // hence four in all.
        const bool config = i < 2;
        EXPECT_EQ(r.filter, config ? "Partition Config File(*.conf)|*.conf|All File(*.*)|*.*||"
                                   : "Image Data File(*.bin)|*.bin|All File(*.*)|*.*||");
        EXPECT_EQ(r.defaultExtension, config ? "*.conf" : "*.bin");
        EXPECT_TRUE(r.mustExist);
    }
    dlg.OpenButton()->click();
    EXPECT_EQ(dlg.ConfigFilePath, "/a/second.conf");
    EXPECT_EQ(dlg.ImageFilePath, "/a/data.bin");
    EXPECT_TRUE(desktop.boxes.empty());
}

TEST_F(WifiFileTest, EngineOpensTheFormThroughTheHookOrTheWidgets) {
    // Nothing installed and no hook: Cancel.
    std::unique_ptr<wifi_files::WifiFiles> bare = wifi_files::MakeWifiFiles(nullptr);
    // The cast to QWidget tells the two kinds of form apart: the plain one is no widget.
    EXPECT_EQ(dynamic_cast<QWidget*>(bare.get()), nullptr);
    EXPECT_EQ(bare->DoModal(), IDCANCEL);

    // A hook fills the shown form by name, or by paths in row order.
    std::vector<std::string> asked;
    // This hook stays in place until it is replaced below, so it also answers the first DoModal of
    // the widget dialog.
    platform::SetModalHook([&](const std::string& name) -> std::optional<int> {
        asked.push_back(name);
        // Paths go in row order: the first ends up in ConfigFilePath, the second in ImageFilePath.
        if (platform::IPathForm* form = platform::ShownPathForm()) form->SetPaths({"/c.conf", "/d.bin"});
        EXPECT_NE(wifi_files::ShownWifiFiles(), nullptr);
        return IDOK;
    });
    EXPECT_EQ(bare->DoModal(), IDOK);
    // Exactly one entry: the earlier DoModal ran before the hook was set.
    EXPECT_EQ(asked, std::vector<std::string>{"CWIFIFileOpenDlg"});
    EXPECT_EQ(bare->ConfigFilePath, "/c.conf");
    EXPECT_EQ(bare->ImageFilePath, "/d.bin");
    // The form counts as shown only while DoModal runs; afterwards both lookups must give null
    // again.
    EXPECT_EQ(wifi_files::ShownWifiFiles(), nullptr);
    EXPECT_EQ(platform::ShownPathForm(), nullptr);

    // Installed: the widgets on the GUI thread, the hook still asked first.
    dialogs::InstallWifiFileDialog();
    std::unique_ptr<wifi_files::WifiFiles> widget = wifi_files::MakeWifiFiles(nullptr);
    ASSERT_NE(dynamic_cast<CWIFIFileOpenDlg*>(widget.get()), nullptr);
    // The hook's IDOK ends the call, so nobody has to click a button here.
    EXPECT_EQ(widget->DoModal(), IDOK);
    EXPECT_EQ(widget->ImageFilePath, "/d.bin");
    // With the hook left in place, the next DoModal would be answered by it and the widgets would
    // never be driven.
    platform::SetModalHook({});

    auto* dlg = dynamic_cast<CWIFIFileOpenDlg*>(widget.get());
    // DoModal blocks in its own event loop, so the clicks must be queued first. The zero timer
    // fires once that loop runs.
    QTimer::singleShot(0, dlg, [dlg] {
        ASSERT_TRUE(dlg->isVisible());
        // The path from the previous run is back in the edit. Only 231 is changed below, so the
        // result mixes a new config path with the old image path.
        EXPECT_EQ(dlg->Edit(232)->text().toStdString(), "/d.bin");
        dlg->Edit(231)->setText(QStringLiteral("/shown.conf"));
        dlg->OpenButton()->click();
    });
    EXPECT_EQ(widget->DoModal(), IDOK);
    EXPECT_EQ(widget->ConfigFilePath, "/shown.conf");
    EXPECT_EQ(widget->ImageFilePath, "/d.bin");

    // Off the GUI thread: the form without widgets.
    bool isWidget = true;
    // Qt widgets belong on the GUI thread, so the maker must fall back here. isWidget starts as
    // true so that the check fails unless the thread clears it, and join() makes the write visible
    // before it is read.
    std::thread([&] { isWidget = dynamic_cast<QWidget*>(wifi_files::MakeWifiFiles(nullptr).get()) != nullptr; })
        .join();
    EXPECT_FALSE(isWidget);
}

}  // namespace
