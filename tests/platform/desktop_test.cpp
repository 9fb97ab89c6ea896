/*
 * Checks the replaceable desktop behind file choosers, message boxes and modal dialogs. With none
 * installed, choosers report a cancel and boxes answer at once with a fixed button. An installed
 * desktop takes the calls, from worker threads too, until SetDesktop(nullptr) puts the default
 * back. The modal hook is a separate setting that answers for a dialog by its name. Both settings
 * outlive a test, so the fixture clears them.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/desktop.h"

namespace {

using platform::BoxKind;

struct Headless : ::testing::Test {
    void SetUp() override { platform::SetDesktop(nullptr); }
    void TearDown() override {
        // A desktop local to a test body is already destroyed here, so a test that installs one
        // also takes it out itself.
        platform::SetDesktop(nullptr);
        platform::SetModalHook({});
    }
};

TEST_F(Headless, ChoosersCancelAndBoxesNeverBlock) {
    auto& d = platform::Desktop();
    platform::FileDialogRequest r{"Open", "Binary File(*.bin)|*.bin|All Files(*.*)|*.*||", "/tmp", "bin"};
    EXPECT_EQ(d.ChooseOpenFile(nullptr, r), std::nullopt);
    EXPECT_EQ(d.ChooseSaveFile(nullptr, r), std::nullopt);
    // The check accepts every path, so the empty result comes from the cancel and not from a
    // refused folder.
    EXPECT_EQ(d.ChooseFolder(nullptr, "Folder", "/tmp", true, [](const std::string&) { return true; }),
              std::nullopt);
    // A question gets IDNO, so a confirmation nobody sees counts as declined.
    const std::pair<BoxKind, int> boxes[] = {
        {BoxKind::Error, IDOK}, {BoxKind::Warning, IDOK}, {BoxKind::Information, IDOK}, {BoxKind::Question, IDNO}};
    for (auto [kind, expected] : boxes)
        EXPECT_EQ(d.MessageBox(nullptr, kind, "Tarvel", "text"), expected) << int(kind);
}

// Builds its answers from the arguments where it can, so a result also shows that they came
// through: "/data" gives "/data/image.bin".
class ScriptedDesktop : public platform::IDesktop {
public:
    std::optional<std::string> ChooseOpenFile(HWND, const platform::FileDialogRequest& r) override {
        return r.initialPath + "/image.bin";
    }
    std::optional<std::string> ChooseSaveFile(HWND, const platform::FileDialogRequest&) override {
        return "/out/save.bin";
    }
    std::optional<std::string> ChooseFolder(HWND, const std::string&, const std::string& initialPath, bool,
                                            const platform::FolderSelectionCheck& check) override {
        return check(initialPath) ? std::optional<std::string>(initialPath) : std::nullopt;
    }
    int MessageBox(HWND, BoxKind, const std::string&, const std::string& text) override {
        lastText = text;
        return IDYES;
    }
    std::string lastText;
};

TEST_F(Headless, InstalledDesktopIsUsedUntilRestored) {
    ScriptedDesktop scripted;
    platform::SetDesktop(&scripted);
    // Seen from another thread too: engine code asks from worker threads.
    std::thread([&] { EXPECT_EQ(&platform::Desktop(), &scripted); }).join();
    platform::FileDialogRequest r;
    r.initialPath = "/data";
    EXPECT_EQ(platform::Desktop().ChooseOpenFile(nullptr, r), "/data/image.bin");
    EXPECT_EQ(platform::Desktop().ChooseFolder(nullptr, "t", "/a", false, [](const std::string& p) { return p == "/a"; }),
              "/a");
    EXPECT_EQ(platform::Desktop().MessageBox(nullptr, BoxKind::Question, "c", "Erase?"), IDYES);
    EXPECT_EQ(scripted.lastText, "Erase?");

    platform::SetDesktop(nullptr);
    // scripted is still alive here, so a different address really means a different desktop.
    EXPECT_NE(&platform::Desktop(), &scripted);
    EXPECT_EQ(platform::Desktop().MessageBox(nullptr, BoxKind::Question, "c", "Erase?"), IDNO);
    EXPECT_EQ(platform::Desktop().ChooseSaveFile(nullptr, r), std::nullopt);
}

TEST_F(Headless, ModalHookAnswersByDialogName) {
    // Without a hook the answer is nullopt, which is distinct from a dialog answered with
    // IDCANCEL.
    EXPECT_EQ(platform::RunModalHook("CConfigDlg"), std::nullopt);

    platform::SetModalHook([](const std::string& name) -> std::optional<int> {
        if (name == "CConfigDlg") return IDOK;
        if (name == "CSectorDlg") return IDCANCEL;
        return std::nullopt;
    });
    const std::pair<const char*, std::optional<int>> cases[] = {
        {"CConfigDlg", IDOK}, {"CSectorDlg", IDCANCEL}, {"COtherDlg", std::nullopt}, {"", std::nullopt}};
    for (auto [name, expected] : cases) {
        EXPECT_EQ(platform::RunModalHook(name), expected) << name;
        std::optional<int> fromWorker;
        // The join puts the worker's write to fromWorker before the read below.
        std::thread([&, name = name] { fromWorker = platform::RunModalHook(name); }).join();
        EXPECT_EQ(fromWorker, expected) << name;
    }

    // A hook may remove itself while it runs.
    platform::SetModalHook([](const std::string&) -> std::optional<int> {
        // This replaces the very function that is running, so RunModalHook must keep it alive
        // until it returns, and its IDOK must still reach the caller.
        platform::SetModalHook({});
        return IDOK;
    });
    EXPECT_EQ(platform::RunModalHook("CConfigDlg"), IDOK);
    EXPECT_EQ(platform::RunModalHook("CConfigDlg"), std::nullopt);
}

}  // namespace
