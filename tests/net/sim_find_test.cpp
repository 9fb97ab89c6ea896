// Unit search against two simulated units (tvk_sim child processes) on
// 127.0.0.1 and 127.0.0.2.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "control/buffer/base/config_options.h"
#include "control/net/net_library.h"
#include "control/core/model_values.h"
#include "loopback_server.h"
#include "models/tarvel_k/tarvel_k_values.h"
#include "tests/support/recording_host.h"
#include "tests/support/test_env.h"

// The environment of the test process, handed to posix_spawn so that the child runs with the same
// one.
extern char** environ;

namespace {

// One tvk_sim child; it leaves when its stdin closes.
class SimUnit {
public:
    // args empty: no unit at all (a closed port on the address).
    SimUnit(const char* address, std::vector<std::string> args, bool up) : address_(address) {
        // The port is non-zero here too, so the test's port checks pass and the search has a real
        // port number to fail on.
        if (!up) {
            port_ = linktest::ClosedPort();
            return;
        }
        int in[2], out[2];
        // O_CLOEXEC keeps these four descriptors out of the child; only the dup2 copies on 0 and 1
        // stay open in it. Otherwise the child would hold the write end of its own stdin and would
        // not see it close.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        // Port 0 leaves the choice to the child, which names the port in its first line of output.
        std::vector<std::string> argv = {TARVEL_BIN_DIR "/tvk_sim", "--address", address, "--port", "0"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        // raw points into the strings of argv, so it is filled after the last insert, and argv
        // must stay unchanged until the spawn returns.
        for (auto& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        if (posix_spawn(&pid_, raw[0], &fa, nullptr, raw.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        // The child's pipe ends are closed in this process by now. With out[1] still open here,
        // fgets below would not return if the child died before printing.
        stdin_ = in[1];
        out_ = fdopen(out[0], "r");
        char line[64] = {};
        // Blocks until the child prints a line: "listening 40123" sets port_ to 40123. Otherwise
        // port_ stays 0, which the test takes as a failed start.
        if (pid_ > 0 && out_ && fgets(line, sizeof line, out_)) std::sscanf(line, "listening %d", &port_);
    }
    ~SimUnit() {
        // Closing stdin comes first because it makes the child leave; waitpid before it would not
        // return. Without a child, stdin_ and pid_ are -1 and these steps are skipped.
        if (stdin_ >= 0) ::close(stdin_);
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        if (out_) fclose(out_);
    }
    int port() const { return port_; }
    const char* address() const { return address_; }

private:
    // Kept as a pointer, so the text must outlive the unit; the test passes string literals.
    const char* address_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    FILE* out_ = nullptr;
    int port_ = 0;
};

struct SimCase {
    const char* what;
    // In the rows, 0 searches both units, and 1 or 2 just that one.
    int32_t selection;
    bool up1;
    std::vector<std::string> args1;
    bool up2;
    std::vector<std::string> args2;
    std::vector<int32_t> units;
    std::vector<std::string> messages;  // $P1: unit 1's port
};

class SimFindTest : public tvtest::IsolatedTest {};

TEST_F(SimFindTest, FindOverSimulatedUnits) {
    const std::string v1 = "--version", v2 = v1;
    const SimCase cases[] = {
        {"both", 0, true, {v1, "TVK-1007-22A"}, true, {v2, "TVK-2001-03B"}, {1, 2},
         {"UM_FIRMWARE_VERSION TVK-1007-22A", "UM_FIRMWARE_VERSION TVK-2001-03B"}},
        {"unit 1 only, down", 1, false, {}, true, {}, {},
         {"UM_MESSAGE_REQUEST 4 Connect Fail, Please check IP(127.0.0.1) & Port($P1)."}},
        {"both, unit 1 down", 0, false, {}, true, {v2, "TVK-2001-03B"}, {2},
         {"UM_MESSAGE_REQUEST 4 Connect Fail, Please check IP(127.0.0.1) & Port($P1).",
          "UM_FIRMWARE_VERSION TVK-2001-03B"}},
        {"wrong password on unit 1", 0, true, {"--password", "FFFFFFFF"}, true, {v2, "TVK-2001-03B"}, {2},
         {"UM_MESSAGE_REQUEST 4 Authentication Fail, Please check password.", "UM_FIRMWARE_VERSION TVK-2001-03B"}},
        {"unit 2 without protocol request", 2, true, {}, true, {v2, "TVK-2001-03B", "--protocol", "none"}, {2},
         {"UM_FIRMWARE_VERSION TVK-2001-03B"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SimUnit u1("127.0.0.1", c.args1, c.up1);
        SimUnit u2("127.0.0.2", c.args2, c.up2);
        ASSERT_NE(u1.port(), 0);
        ASSERT_NE(u2.port(), 0);

        tvtest::RecordingHost host;
        LinkTimings timings;
        timings.sendTimeoutMs = timings.receiveTimeoutMs = timings.connectTimeoutMs = 500;
        timings.closeWaitMs = 1;
        CNETLibrary link(TarvelKValues(), timings);
        link.NotifyWindow = host.hwnd();
        // Every ping is answered without using the network, so a unit that is down shows itself by
        // its closed port.
        link.SetPingForTest([](const std::string&, int) { return platform::PingResult::Reply; });
        ConfigOptions options;
        options.UnitSelection = c.selection;
        // Both units get the default password. The wrong-password row starts unit 1 with a
        // different one, so that unit is reachable but must not be listed.
        options.Unit1 = {u1.address(), u1.port(), config_defaults::kPassword};
        options.Unit2 = {u2.address(), u2.port(), config_defaults::kPassword};

        EXPECT_EQ(link.Find(options), static_cast<int32_t>(c.units.size()));
        std::vector<int32_t> numbers;
        for (const auto& u : link.Units) numbers.push_back(u->UnitNumber);
        EXPECT_EQ(numbers, c.units);
        // The expected protocol version hangs on the row's what text, so renaming that row changes
        // what is checked.
        for (const auto& u : link.Units)
            EXPECT_EQ(u->ProtocolVersion, c.what == std::string("unit 2 without protocol request") ? "" : "PVer-1.1");

        std::vector<std::string> lines;
        for (const auto& m : host.messages()) lines.push_back(tvtest::RecordingHost::Format(m));
        std::vector<std::string> expected;
        for (std::string m : c.messages) {
            // The port is known only at run time, so the table writes $P1 for it; 3 is the length
            // of that mark.
            size_t at = m.find("$P1");
            if (at != std::string::npos) m.replace(at, 3, std::to_string(u1.port()));
            expected.push_back(m);
        }
        EXPECT_EQ(lines, expected);
        link.DisconnectAll();
    }
}

}  // namespace
