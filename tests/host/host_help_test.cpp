#include "host/host_help.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTextBrowser>

#include <optional>
#include <vector>

#include "platform/desktop.h"
#include "tests/support/test_env.h"

namespace {

class BoxRecorder final : public platform::IDesktop {
public:
    std::optional<std::string> ChooseOpenFile(HWND, const platform::FileDialogRequest&) override { return {}; }
    std::optional<std::string> ChooseSaveFile(HWND, const platform::FileDialogRequest&) override { return {}; }
    std::optional<std::string> ChooseFolder(HWND, const std::string&, const std::string&, bool,
                                            const platform::FolderSelectionCheck&) override {
        return {};
    }
    int MessageBox(HWND, platform::BoxKind kind, const std::string& caption, const std::string& text) override {
        EXPECT_EQ(kind, platform::BoxKind::Error);
        boxes.push_back(caption + ": " + text);
        return IDOK;
    }
    std::vector<std::string> boxes;
};

class HostHelpTest : public tvtest::IsolatedTest {
protected:
    void SetUp() override {
        platform::SetDesktop(&desktop);
        SetHelpOpener([this](const QUrl& url) {
            opened.push_back(url);
            return opens;
        });
    }
    void TearDown() override {
        SetHelpOpener(nullptr);
        platform::SetDesktop(nullptr);
    }

    BoxRecorder desktop;
    std::vector<QUrl> opened;
    bool opens = true;
};

TEST_F(HostHelpTest, OpensEachModelsDocumentBesideTheProgram) {
    const struct {
        const HostModel& model;
        const char* file;
    } cases[] = {
        {TarvelZModel(), "Tarvel-Z.html"}, {TarvelWModel(), "Tarvel-W.html"}, {TarvelPModel(), "Tarvel-P.html"},
        {TarvelNModel(), "Tarvel-N.html"}, {TarvelKModel(), "Tarvel-K.html"},
    };
    for (const auto& c : cases) {
        const std::string path = env.moduleDir() + "/" + c.file;
        EXPECT_EQ(HelpFilePath(c.model), path);
        tvtest::WriteFile(path, "help");
        opened.clear();
        EXPECT_TRUE(OpenModelHelp(c.model)) << c.file;
        EXPECT_EQ(opened, std::vector<QUrl>{QUrl::fromLocalFile(QString::fromStdString(path))});
    }
    EXPECT_TRUE(desktop.boxes.empty());
}

// The build puts each model's page beside the program: the Help command of
// every model finds its own.
TEST_F(HostHelpTest, TheProgramShipsAPageForEachModel) {
    for (const HostModel& model : HostModels()) {
        SCOPED_TRACE(model.modelName);
        const std::string path = HelpFilePath(model, TARVEL_BIN_DIR);
        const std::string page = tvtest::ReadFile(path);
        EXPECT_NE(page.find(std::string("<title>") + model.modelName + " Help</title>"), std::string::npos) << page;
        EXPECT_NE(page.find("Gang Status"), std::string::npos);
        opened.clear();
        EXPECT_TRUE(OpenModelHelp(model, TARVEL_BIN_DIR));
        EXPECT_EQ(opened, std::vector<QUrl>{QUrl::fromLocalFile(QString::fromStdString(path))});
    }
    EXPECT_TRUE(desktop.boxes.empty()) << ::testing::PrintToString(desktop.boxes);
}

// Without an opener of the test's, the page shows in the program's own help
// window, titled by the page.
TEST_F(HostHelpTest, ThePageShowsInTheProgramsHelpWindow) {
    SetHelpOpener(nullptr);
    EXPECT_TRUE(OpenModelHelp(TarvelZModel(), TARVEL_BIN_DIR));
    QTextBrowser* window = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "HelpWindow" && w->isVisible()) window = qobject_cast<QTextBrowser*>(w);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), "Tarvel-Z Help");
    EXPECT_TRUE(window->toPlainText().contains("Gang Status"));
    EXPECT_TRUE(OpenModelHelp(TarvelKModel(), TARVEL_BIN_DIR));
    EXPECT_EQ(window->windowTitle(), "Tarvel-K Help");
    window->close();
    EXPECT_TRUE(desktop.boxes.empty()) << ::testing::PrintToString(desktop.boxes);
}

TEST_F(HostHelpTest, MissingOrUnopenableDocumentIsReportedByName) {
    const std::string folder = env.Path("program");
    EXPECT_FALSE(OpenModelHelp(TarvelPModel(), folder));
    EXPECT_TRUE(opened.empty());
    tvtest::WriteFile(folder + "/Tarvel-W.html/index.html", "a folder, not the document");
    EXPECT_FALSE(OpenModelHelp(TarvelWModel(), folder));
    EXPECT_TRUE(opened.empty());

    tvtest::WriteFile(folder + "/Tarvel-K.html", "help");
    opens = false;  // the desktop has no handler for it
    EXPECT_FALSE(OpenModelHelp(TarvelKModel(), folder));
    EXPECT_EQ(opened.size(), 1u);

    EXPECT_EQ(desktop.boxes, (std::vector<std::string>{
                                 "Tarvel: The help file \"" + folder + "/Tarvel-P.html\" was not found.",
                                 "Tarvel: The help file \"" + folder + "/Tarvel-W.html\" was not found.",
                                 "Tarvel: The help file \"" + folder + "/Tarvel-K.html\" could not be opened.",
                             }));
}

}  // namespace
