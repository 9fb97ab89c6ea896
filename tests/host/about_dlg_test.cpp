/*
 * Checks the version lines and the modal result of the about dialog against a program folder
 * filled with small made-up modules and one real one. SetUp builds that folder for each test, and
 * the tests read the labels through Text, by id. A line is a name, a tab and the version, and
 * nothing follows the tab when no version can be read.
 */
#include "host/about_dlg.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QTimer>
#include <filesystem>

#include "host/host_models.h"
#include "platform/desktop.h"
#include "tests/host/elf_fixture.h"
#include "tests/support/test_env.h"

namespace {

class AboutDlgTest : public tvtest::IsolatedTest {
protected:
    void SetUp() override {
        // The program folder: the host, Tarvel-W with a version, the real
        // Tarvel-K module; Tarvel-Z without a version block, Tarvel-N not a
        // module at all, Tarvel-P missing.
        const std::string folder = env.moduleDir();
        // The label shows the first number, a point and the next two numbers joined, without the
        // fourth: "1, 9, 9, 0" becomes "1.99".
        tvtest::WriteFile(folder + "/Tarvel", tvtest::MakeElf(tvtest::VersionBlockOf("1, 9, 9, 0")));
        tvtest::WriteFile(folder + "/" + TarvelWModel().moduleFile,
                          tvtest::MakeElf(tvtest::VersionBlockOf("2, 0, 1, 0")));
        tvtest::WriteFile(folder + "/" + TarvelZModel().moduleFile, tvtest::MakeElf(std::nullopt));
        tvtest::WriteFile(folder + "/" + TarvelNModel().moduleFile, "not a module");
        std::filesystem::copy_file(std::string(TARVEL_BIN_DIR) + "/TarvelKActiveXA.so",
                                   folder + "/" + TarvelKModel().moduleFile);
    }
    static std::string Text(const CAboutDlg& dlg, int id) {
        QLabel* label = dlg.Label(id);
        // The placeholder makes a missing label fail the comparison instead of crashing the test.
        return label ? label->text().toStdString() : "<no label>";
    }
};

TEST_F(AboutDlgTest, ShowsTheVersionOfEveryFile) {
    CAboutDlg dlg;  // the program's folder
    dlg.show();
    EXPECT_EQ(dlg.windowTitle(), "Tarvel");
    EXPECT_FALSE(dlg.isSizeGripEnabled());
    EXPECT_EQ(Text(dlg, CAboutDlg::kProductLabel), "Tarvel");
    EXPECT_EQ(Text(dlg, CAboutDlg::kHostLabel), "Tarvel\t1.99");
    EXPECT_EQ(Text(dlg, 865), "Tarvel-Z\t");
    EXPECT_EQ(Text(dlg, 866), "Tarvel-W\t2.01");
    EXPECT_EQ(Text(dlg, 867), "Tarvel-P\t");
    EXPECT_EQ(Text(dlg, 872), "Tarvel-N\t");
    // This version comes from the built module, so the expected text has to follow that module's
    // version.
    EXPECT_EQ(Text(dlg, 873), "Tarvel-K\t1.17");
}

TEST_F(AboutDlgTest, ReadsTheGivenFolder) {
    const std::string other = env.Path("other");
    tvtest::WriteFile(other + "/Tarvel", tvtest::MakeElf(tvtest::VersionBlockOf("1, 2, 3, 4")));
    CAboutDlg dlg(other);
    dlg.show();
    EXPECT_EQ(Text(dlg, CAboutDlg::kHostLabel), "Tarvel\t1.23");
    // The folder holds no module, so each line must end at its tab. The placeholder for a missing
    // label would fail here too.
    for (int id : CAboutDlg::kModelLabels) EXPECT_EQ(Text(dlg, id).back(), '\t') << id;
}

TEST_F(AboutDlgTest, RunsModallyUntilOk) {
    CAboutDlg dlg;
    // Queued before DoModal and run by its event loop; without it the dialog would wait for an
    // operator.
    QTimer::singleShot(0, &dlg, [&dlg] {
        EXPECT_EQ(Text(dlg, 873), "Tarvel-K\t1.17");
        dlg.accept();
    });
    EXPECT_EQ(dlg.DoModal(), IDOK);

    // Nothing is queued to close the dialog this time, so the answer has to come from the hook.
    platform::SetModalHook([](const std::string& name) -> std::optional<int> {
        return name == "CAboutDlg" ? std::optional<int>(IDCANCEL) : std::nullopt;
    });
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    // The hook is not tied to this dialog, so it is removed before other tests run.
    platform::SetModalHook(nullptr);
}

}  // namespace
