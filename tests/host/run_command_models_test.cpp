// The program on the units the run command starts (tools/run.sh): the
// command runs on a build folder of this test whose programs are the build's
// own, except the operator program, a stand-in that reports the settings
// folder, the USB socket and the program folder the command gave it and then
// waits. The program under test takes those and the operator chooses each of
// the five models in turn.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/main_frame.h"
#include "host/model_dlg.h"
#include "host/tarvel_app.h"
#include "platform/desktop.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/usb.h"
#include "tests/host/modal_answers.h"
#include "tests/host/sim_units_fixture.h"
#include "tests/host/usb_serving_fixture.h"
#include "tests/support/box_recorder.h"
#include "tests/support/test_env.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using tvtest::kEventWaitMs;

class RunCommandModelsTest : public tvtest::ServingSteps {
protected:
    void SetUp() override {
        // The build's programs and modules, and the stand-in operator program.
        const std::string bin = env.Path("build/bin");
        fs::create_directories(bin);
        for (const fs::directory_entry& e : fs::directory_iterator(TARVEL_BIN_DIR))
            if (e.is_regular_file() && e.path().filename() != "Tarvel")
                fs::create_symlink(e.path(), fs::path(bin) / e.path().filename());
        reported_ = env.Path("reported");
        tvtest::WriteFile(bin + "/Tarvel",
                          "#!/bin/sh\n"
                          "{ echo \"socket=$TARVEL_USB_SIM_SOCKET\"; echo \"config=$XDG_CONFIG_HOME\";\n"
                          "  echo \"modules=$TARVEL_MODULE_DIR\"; } >'" + reported_ + ".part'\n"
                          "mv '" + reported_ + ".part' '" + reported_ + "'\n"
                          "exec cat >/dev/null\n");
        fs::permissions(bin + "/Tarvel", fs::perms::owner_all);

        int in[2];
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, env.Path("run.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, env.Path("run.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        // The run's own folder under this test's.
        const std::string tmp = "TMPDIR=" + env.root();
        std::vector<std::string> envText;
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("TMPDIR=", 0) != 0) envText.emplace_back(*e);
        envText.push_back(tmp);
        std::vector<char*> envp;
        for (std::string& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string bash = "/bin/bash", script = TARVEL_RUN_SCRIPT, build = env.Path("build");
        char* argv[] = {bash.data(), script.data(), build.data(), nullptr};
        const int rc = posix_spawn(&run_, bash.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        hold_ = in[1];
        ASSERT_EQ(rc, 0);

        // The command starts its simulated units before the program.
        ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(reported_); }, kEventWaitMs))
            << tvtest::ReadFile(env.Path("run.out")) << tvtest::ReadFile(env.Path("run.err"));
        std::istringstream lines(tvtest::ReadFile(reported_));
        for (std::string line; std::getline(lines, line);)
            if (const size_t eq = line.find('='); eq != std::string::npos) given_[line.substr(0, eq)] = line.substr(eq + 1);
        ASSERT_FALSE(given_["socket"].empty());
        ASSERT_FALSE(given_["config"].empty());
        // The program folder of the display the command runs on.
        ASSERT_EQ(fs::path(given_["modules"]).parent_path(), env.Path("build/sim-run"));

        // The program takes the run's settings, program folder and units.
        fs::copy_file(given_["config"] + "/tarvel/registry", env.registryPath(), fs::copy_options::overwrite_existing);
        platform::SetModuleFolderOverride(given_["modules"]);
        platform::usb::SetBackend(platform::usb::MakeSocketBackend(given_["socket"]));
    }

    void TearDown() override {
        platform::usb::SetBackend(nullptr);
        // The stand-in program sees its input end, the command stops its units.
        if (hold_ >= 0) ::close(hold_);
        if (run_ > 0) {
            int status = 0;
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEventWaitMs);
            while (::waitpid(run_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > end) {
                    ADD_FAILURE() << "the run command did not end";
                    ::kill(run_, SIGKILL);
                    ::waitpid(run_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }

    pid_t run_ = -1;
    int hold_ = -1;
    std::string reported_;
    std::map<std::string, std::string> given_;
    tvtest::BoxRecorder boxes;
};

struct ModelRow {
    int radio;
    const char* text;
    int32_t code;
    Strings found;          // the search's lines for both units
    const char* firstDevice;  // of the units' library; null: not uploaded here
};

// Tarvel-K, as the run command's settings have it, finds its two units at
// start; then the operator picks Tarvel-Z, Tarvel-W, Tarvel-P, Tarvel-N and
// Tarvel-K again in Option > Select Tarvel, and each finds its own two units;
// the USB models bring in the library their units hold.
TEST_F(RunCommandModelsTest, EachOfTheFiveModelsChosenInTurnFindsItsTwoUnits) {
    tvtest::ModalAnswers op;
    CTarvelApp app(given_["modules"]);
    ASSERT_TRUE(app.InitInstance());
    CMainFrame& frame = *app.MainFrame();
    EXPECT_EQ(frame.PresentModels(), (std::vector<int32_t>{MODEL_TVZ, MODEL_TVW, MODEL_TVP, MODEL_TVN, MODEL_TVK}))
        << tvtest::PaneText(frame);

    auto foundAll = [&](size_t mark, const Strings& lines) { return ShowsThenIdle(frame, mark, lines); };
    platform::SetDesktop(&QtDesktop());
    struct DesktopBack {
        ~DesktopBack() { platform::SetDesktop(nullptr); }
    } desktopBack;
    const std::string dataPath = env.Path("data/small.bin");
    tvtest::WriteFile(dataPath, std::string(1000, '\x5A'));
    const Strings kUnits = {"Find Tarvel-K[1] OK.", "Find Tarvel-K[2] OK."};
    ASSERT_TRUE(foundAll(0, kUnits)) << tvtest::PaneText(frame) << LogFile(frame);
    EXPECT_EQ(frame.Facade().GetModelCode(), MODEL_TVK);

    const ModelRow rows[] = {
        {CSelectModelDlg::kTVZ, "Tarvel-Z", MODEL_TVZ, {"Find Tarvel-Z[0] OK.", "Find Tarvel-Z[1] OK."}, "NOR 1M"},
        {CSelectModelDlg::kTVW, "Tarvel-W", MODEL_TVW, {"Find Tarvel-W[0] OK.", "Find Tarvel-W[1] OK."}, "NOR 1M"},
        {CSelectModelDlg::kTVP, "Tarvel-P", MODEL_TVP, {"Find Tarvel-P[0] OK.", "Find Tarvel-P[1] OK."}, "NOR 1M"},
        {CSelectModelDlg::kTVN, "Tarvel-N", MODEL_TVN, {"Find Tarvel-N[1] OK.", "Find Tarvel-N[2] OK."}, nullptr},
        {CSelectModelDlg::kTVK, "Tarvel-K", MODEL_TVK, kUnits, nullptr},
    };
    for (const ModelRow& row : rows) {
        SCOPED_TRACE(row.text);
        const size_t mark = tvtest::PaneText(frame).size();
        ChooseModel(op, frame, row.radio, row.text);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(foundAll(mark, row.found)) << Since(frame, mark) << LogFile(frame);
        if (row.firstDevice) {  // a USB model's search clears the buffer after it
            ASSERT_TRUE(Settled(frame)) << Since(frame, mark) << LogFile(frame);
        }
        EXPECT_EQ(frame.Facade().GetModelCode(), row.code);
        EXPECT_EQ(frame.Facade().GetDeviceCount(), 2);
        // The file panel shows the file in this model's buffer: none yet.
        EXPECT_EQ(frame.Form()->Value(form_id::kFileName).toStdString(), "");
        EXPECT_EQ(frame.Form()->Value(form_id::kFileSize).toStdString(), "");
        EXPECT_EQ(frame.windowTitle().toStdString().rfind(std::string(row.text) + " GUI(", 0), 0u)
            << frame.windowTitle().toStdString();
        if (row.firstDevice) {
            const std::string ran = RunEnabled(frame, ID_CMD_UPLOAD_LIBRARY);
            EXPECT_TRUE(Ended(ran, CC_UPLOAD_LIBRARY)) << ran << LogFile(frame);
            EXPECT_EQ(frame.Facade().GetDeviceName(), row.firstDevice);
            EXPECT_EQ(frame.Facade().GetManufacture(), "DEMO");
            // Device Check: the device the units have selected is one of
            // their library.
            const std::string checked = RunEnabled(frame, ID_CMD_DEVICE_CHECK);
            EXPECT_TRUE(Ended(checked, CC_READ_DEVICE)) << checked << LogFile(frame);
            EXPECT_EQ(frame.Facade().GetDeviceName(), row.firstDevice);
            // A file into this model's buffer.
            op.Then([&](QWidget* d) { tvtest::ChooseInFileDialog(d, "Binary", dataPath); });
            const std::string opened = RunEnabled(frame, ID_CMD_OPEN);
            EXPECT_TRUE(Ended(opened, CC_FILE_OPEN)) << opened << LogFile(frame);
            // (The panel follows the worker's end through the window's queue.)
            EXPECT_TRUE(QTest::qWaitFor(
                [&] { return frame.Form()->Value(form_id::kFileName).toStdString() == dataPath; }, kEventWaitMs));
            EXPECT_EQ(frame.Form()->Value(form_id::kFileSize).toStdString(), "1,000 Bytes");
        }
    }
    EXPECT_TRUE(op.AllAnswered());
    EXPECT_EQ(op.Unexpected(), Strings{});
    EXPECT_TRUE(boxes.boxes.empty()) << ::testing::PrintToString(boxes.boxes);
    Close(frame);
}

}  // namespace
