// Drives the Tarvel-K control module through tvdriver, as a separate process.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/server.h"
#include "tests/support/test_env.h"

// Runs tvdriver as a child process and judges the control by the lines it prints and the status it
// exits with. RunDriver starts the child, feeds its stdin and collects both output streams into a
// RunResult. The fixture's Drive puts the test's own registry store and module folder in front of
// the arguments, and DriveCalls adds registration and creation on top of that. The store outlives
// a single run, so within one test an earlier --register decides what later runs can create. The
// tests expect exit status 0 for success, 1 for a failed call, script, creation or registration,
// and 2 for bad usage.
extern char** environ;

namespace {

constexpr const char* kDriver = TARVEL_BIN_DIR "/tvdriver";
constexpr const char* kModule = TARVEL_BIN_DIR "/TarvelKActiveXA.so";
constexpr const char* kProgId = "TarvelKActiveXA.TarvelKActiveXACtrl.1";
// Only a guard against a hung child; a run takes a fraction of it.
constexpr int kRunTimeoutMs = 20000;

struct RunResult {
    int exitCode = -1;  // -1: killed by a signal or timed out
    std::string out;
    std::string err;

    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        std::istringstream s(out);
        // getline drops the newline and still yields a last line that lacks one. A carriage return
        // would stay in the text.
        for (std::string l; std::getline(s, l);) lines.push_back(l);
        return lines;
    }
    bool HasLine(const std::string& prefix) const {
        for (const auto& l : Lines())
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }
    // The lines that start with "result:" or "error:", in order.
    std::vector<std::string> Outcomes() const {
        std::vector<std::string> v;
        for (const auto& l : Lines())
            if (l.rfind("result:", 0) == 0 || l.rfind("error:", 0) == 0) v.push_back(l);
        return v;
    }
};

// Runs tvdriver with `args`, feeding `input` on stdin, in folder `cwd` when
// not empty.
RunResult RunDriver(const std::vector<std::string>& args, const std::string& input = "",
                    const std::string& cwd = "") {
    // exitCode is still -1 on the early returns below, so a run that never started cannot pass for
    // one that exited.
    RunResult r;
    int inPipe[2], outPipe[2], errPipe[2];
    if (pipe(inPipe) || pipe(outPipe) || pipe(errPipe)) {
        ADD_FAILURE() << "pipe failed";
        return r;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child carries out these actions in the order they were added: the pipe ends must be
    // copied onto 0, 1 and 2 before the originals are closed.
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
    // The child must not keep its copy of inPipe[1]: while it holds a write end of its own stdin
    // pipe, it would never see end of input.
    for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
        posix_spawn_file_actions_addclose(&fa, fd);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());

    std::vector<std::string> all{kDriver};
    all.insert(all.end(), args.begin(), args.end());
    // argv points into the strings held by `all`, so `all` must stay unchanged and alive until
    // posix_spawn returns. The closing null ends the list.
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawn returns the error number itself, hence the test against 0 and not against -1.
    int rc = posix_spawn(&pid, kDriver, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent gives up the child's ends. If it kept outPipe[1] or errPipe[1], read would not
    // report end of file after the child exits and the loop would run to the deadline.
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    if (rc != 0) {
        close(inPipe[1]);
        close(outPipe[0]);
        close(errPipe[0]);
        ADD_FAILURE() << "cannot start " << kDriver;
        return r;
    }
    // A child that exits without reading its stdin would otherwise end the whole test process with
    // SIGPIPE. With the signal ignored, write fails and is reported. The setting holds for the
    // process from here on.
    signal(SIGPIPE, SIG_IGN);
    if (!input.empty() && write(inPipe[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        ADD_FAILURE() << "cannot feed stdin";
    // Closing the write end is what tells the child that its input is complete, as needed when a
    // script is read from stdin.
    close(inPipe[1]);

    // One deadline covers the whole run. Each poll gets only the time that is left, so a child
    // that keeps printing cannot extend it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRunTimeoutMs);
    // Both streams are watched together, so the child cannot block on a full stderr pipe while the
    // parent waits on stdout alone.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open = 2;
    bool timedOut = false;
    while (open > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        if (poll(fds, 2, static_cast<int>(left.count())) < 0) break;
        for (int i = 0; i < 2; ++i) {
            // At end of file poll may report POLLHUP without POLLIN, so that also leads to a read,
            // which then returns 0.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                // End of file or a read error retires the stream. poll skips negative descriptors,
                // and the loop ends when both streams are retired.
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    if (timedOut) {
        // The kill has to come before waitpid, which would otherwise wait for a hung child without
        // limit.
        kill(pid, SIGKILL);
        ADD_FAILURE() << "tvdriver did not finish; output so far:\n" << r.out;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    r.exitCode = !timedOut && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

class DriverTest : public tvtest::IsolatedTest {
protected:
    // Runs tvdriver on this test's own registry store and module folder.
    RunResult Drive(std::vector<std::string> args, const std::string& input = "", const std::string& cwd = "") {
        // The test's own options go first, followed by the caller's arguments in their order.
        std::vector<std::string> all{"--registry", env.registryPath(), "--module-dir", env.moduleDir()};
        all.insert(all.end(), args.begin(), args.end());
        return RunDriver(all, input, cwd);
    }

    // Register, create by ProgID with modal dialogs answered, then `calls`.
    RunResult DriveCalls(const std::vector<std::string>& calls) {
        // Each call is passed as one argument, member name and values together, and tvdriver
        // splits it: "AboutBox i2:abc" follows its --call as a single string.
        std::vector<std::string> args{"--register", kModule, "--progid", kProgId, "--auto-modal"};
        for (const auto& c : calls) {
            args.push_back("--call");
            args.push_back(c);
        }
        return Drive(args);
    }
};

TEST_F(DriverTest, CallsMembersByName) {
    struct Case {
        const char* call;
        const char* outcome;  // prefix of its result or error line
    };
    // The numeric rows sit just outside their ranges: i2 ends at 32767 and i4 at 2147483647, and
    // ui2 has no negative values. The last row shows that letter case and surrounding spaces do
    // not matter in a member name.
    const Case cases[] = {
        {"AboutBox", "result: EMPTY"},
        {"SetUFSHeader i4:7 str:\"a b\" refstr:x", "error: 0x8002000E DISP_E_BADPARAMCOUNT"},
        {"NoSuchMember", "error: 0x80020006 DISP_E_UNKNOWNNAME"},
        // Bad argument syntax is refused before the control is called.
        {"AboutBox i2:abc", "error: bad argument 'i2:abc'"},
        {"AboutBox i2:32768", "error: bad argument 'i2:32768'"},
        {"AboutBox ui2:-1", "error: bad argument 'ui2:-1'"},
        {"AboutBox i4:2147483648", "error: bad argument"},
        {"AboutBox bool:2", "error: bad argument"},
        {"AboutBox refi2:", "error: bad argument"},
        {"AboutBox 5", "error: bad argument '5'"},
        {"AboutBox blob:1", "error: bad argument 'blob:1'"},
        {"AboutBox str:\"open", "error: unterminated quote"},
        {"  aboutBOX  ", "result: EMPTY"},
    };
    // One run goes on after each failed call and fails as a whole.
    std::vector<std::string> calls;
    for (const Case& c : cases) calls.push_back(c.call);
    RunResult r = DriveCalls(calls);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_TRUE(r.HasLine(std::string("register ") + kModule + ": 0x00000000")) << r.out;
    auto outcomes = r.Outcomes();
    // This has to be fatal, because the loop below pairs outcome i with case i.
    ASSERT_EQ(outcomes.size(), std::size(cases)) << r.out;
    for (size_t i = 0; i < outcomes.size(); ++i)
        EXPECT_EQ(outcomes[i].rfind(cases[i].outcome, 0), 0u) << cases[i].call << " -> " << outcomes[i];
    // Only the two About box calls reached the dialog, through the modal hook.
    auto lines = r.Lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("modal: ", 0) == 0; }),
              2)
        << r.out;

    // Only the first and last rows, both of which succeed: status 0 here shows that the 1 above
    // came from the failing calls.
    RunResult good = DriveCalls({cases[0].call, cases[std::size(cases) - 1].call});
    EXPECT_EQ(good.exitCode, 0) << good.out << good.err;
    EXPECT_EQ(good.Outcomes(), (std::vector<std::string>{"result: EMPTY", "result: EMPTY"})) << good.out;
}

TEST_F(DriverTest, RunsScriptLinesInOrderAndGoesOnAfterAFailure) {
    const std::string script = "# a comment\n\n   \nAboutBox\r\nSetUFSHeader i4:1\n  # indented comment\nAboutBox\n";
    // These are compared as whole lines, not prefixes, so the member name after the error code
    // counts too. Of the script's seven lines only three are calls; comments, blank lines and the
    // carriage return leave no outcome.
    const std::vector<std::string> expected{"result: EMPTY", "error: 0x8002000E DISP_E_BADPARAMCOUNT: SetUFSHeader",
                                            "result: EMPTY"};
    tvtest::WriteFile(env.Path("calls.txt"), script);
    struct Case {
        const char* name;
        std::string scriptArg;
        std::string input;
    };
    // The same text goes in once as a file and once through stdin, where the script name is "-",
    // and must give the same outcomes.
    const Case cases[] = {{"file", env.Path("calls.txt"), ""}, {"stdin", "-", script}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = Drive({"--register", kModule, "--progid", kProgId, "--auto-modal", "--script", c.scriptArg},
                            c.input);
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_EQ(r.Outcomes(), expected) << r.out;
    }

    RunResult missing = Drive({"--progid", kProgId, "--script", env.Path("absent.txt")});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_TRUE(missing.HasLine("error: cannot read script")) << missing.out;
}

TEST_F(DriverTest, CreatesByClsidOrProgIdWithOrWithoutWindow) {
    // Registration is kept in the store between runs; a relative module path
    // is taken against the current folder.
    RunResult reg = Drive({"--register", "TarvelKActiveXA.so"}, "", TARVEL_BIN_DIR);
    ASSERT_EQ(reg.exitCode, 0) << reg.out << reg.err;
    // The whole output is compared: the relative name given above is printed back as the full
    // module path.
    EXPECT_EQ(reg.out, std::string("register ") + kModule + ": 0x00000000\n");

    // Read in the test process from the store the child has just written, so the --clsid case uses
    // the class id that was registered.
    auto clsid = platform::ClsidFromProgId(platform::Registry(env.registryPath()), kProgId);
    ASSERT_TRUE(clsid.has_value());
    const std::vector<std::vector<std::string>> cases{
        {"--progid", kProgId},
        {"--clsid", clsid->ToString()},
        {"--progid", kProgId, "--no-window"},
    };
    // Taken by value because each round appends its own call to the arguments.
    for (auto args : cases) {
        SCOPED_TRACE(args[1]);
        args.insert(args.end(), {"--auto-modal", "--call", "AboutBox"});
        RunResult r = Drive(args);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(r.Outcomes(), std::vector<std::string>{"result: EMPTY"}) << r.out;
    }
}

TEST_F(DriverTest, CreationFailsWithoutRegistration) {
    const std::vector<std::string> create{"--progid", kProgId, "--auto-modal", "--call", "AboutBox"};
    // ASSERT_EQ in a lambda leaves only the lambda, so it guards outcomes[0] here but does not
    // stop the test.
    auto expectNotCreated = [](const RunResult& r) {
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        auto outcomes = r.Outcomes();
        ASSERT_EQ(outcomes.size(), 1u) << r.out;
        EXPECT_NE(outcomes[0].find(std::string("cannot create ") + kProgId), std::string::npos) << outcomes[0];
    };
    {
        SCOPED_TRACE("never registered");
        expectNotCreated(Drive(create));
    }

    ASSERT_EQ(Drive({"--register", kModule}).exitCode, 0);
    // The same arguments succeed once the module is registered, so the second refusal below can
    // only come from unregistering it.
    ASSERT_EQ(Drive(create).exitCode, 0);
    RunResult unreg = Drive({"--unregister", kModule});
    EXPECT_EQ(unreg.exitCode, 0) << unreg.out;
    EXPECT_EQ(unreg.out, std::string("unregister ") + kModule + ": 0x00000000\n");
    {
        SCOPED_TRACE("unregistered");
        expectNotCreated(Drive(create));
    }
    EXPECT_FALSE(platform::ClsidFromProgId(platform::Registry(env.registryPath()), kProgId).has_value());
}

TEST_F(DriverTest, ReportsAModuleThatCannotBeRegistered) {
    const std::string bogus = env.Path("not-a-module.so");
    tvtest::WriteFile(bogus, "not an ELF file");
    for (const std::string& path : {bogus, env.Path("absent.so")}) {
        SCOPED_TRACE(path);
        RunResult r = Drive({"--register", path});
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        // A leading 8 means the failure bit of the HRESULT is set. The rest of the code is left
        // open, since the two paths may fail differently.
        EXPECT_EQ(r.out.rfind("register " + path + ": 0x8", 0), 0u) << r.out;
    }
}

TEST_F(DriverTest, RefusesBadUsage) {
    const std::vector<std::vector<std::string>> cases{
        {},
        {"--bogus"},
        {"--call", "AboutBox"},
        {"--progid"},
        {"--progid", kProgId, "--answer", "maybe"},
        {"--clsid", "not-a-guid"},
        {"--progid", kProgId, "--clsid", "{00000000-0000-0000-0000-000000000001}"},
    };
    for (const auto& args : cases) {
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        SCOPED_TRACE(shown);
        // Calls RunDriver and not Drive, which would add its own options, so the first case really
        // runs with no arguments at all.
        RunResult r = RunDriver(args);
        EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
        EXPECT_NE(r.err.find("usage: tvdriver"), std::string::npos) << r.err;
        // Empty stdout shows that the refusal came before any outcome was printed; the usage text
        // goes to stderr.
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
