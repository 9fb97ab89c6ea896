/*
 * Runs the simulator program as a child process, steers it with lines on its standard input and
 * reads its answers from its standard output. The usual constructor makes a record file, reserves
 * a port, starts the program and waits for its "listening" line; Stop closes the input and
 * collects the exit status. What the unit writes to the record file is read back by ReceivedFrames
 * and WaitForRecords. A shared set of the record paths lets UnitWentQuiet and UnitStoppedTaking,
 * which get just a socket, find the unit's lines about that connection by its local address and
 * port.
 */
#include "tests/support/sim_unit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

extern char** environ;

namespace tvtest {

namespace {

// Bounds of waits on the unit's own lines, far above what a loaded machine takes.
constexpr int kStartMs = 30000;
constexpr int kAnswerMs = 30000;

// Turns \x41 into "A" and a backslash before another character into that character. A lone
// backslash at the end stays, and \x with fewer than two characters after it gives a plain "x".
std::string Unescape(const std::string& line) {
    std::string out;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '\\' || i + 1 >= line.size()) {
            out += line[i];
        } else if (line[i + 1] == 'x' && i + 3 < line.size()) {
            out += static_cast<char>(std::stoi(line.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += line[++i];
        }
    }
    return out;
}

// The record files of the units running now.
std::mutex recordsMutex;
// Callers hold recordsMutex while they use the set.
std::set<std::string>& Records() {
    static std::set<std::string> records;
    return records;
}

// The space before the key keeps "read" from matching inside a longer key such as "unread". In "
// read=120" the number starts 4 + 2 characters after the match. A missing key gives UINT64_MAX,
// which matches no real byte count.
uint64_t Field(const std::string& line, const std::string& key) {
    const size_t at = line.find(" " + key + "=");
    return at == std::string::npos ? UINT64_MAX : std::strtoull(line.c_str() + at + key.size() + 2, nullptr, 10);
}

}  // namespace

// fd is the test's end of the connection. The answer is true when the kernel's byte counts for it
// agree with the unit's latest #quiet line, so nothing is still under way in either direction; a
// failed query counts as not quiet.
bool UnitWentQuiet(int fd) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    tcp_info info{};
    socklen_t infoLen = sizeof info;
    int unsent = 0, unread = 0;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
        ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &infoLen) != 0 || ::ioctl(fd, SIOCOUTQ, &unsent) != 0 ||
        ::ioctl(fd, FIONREAD, &unread) != 0)
        return false;
    // Bytes on the way either side: not quiet yet. An opened connection's
    // acknowledged bytes count its SYN.
    if (unsent != 0 || unread != 0 || info.tcpi_bytes_acked == 0) return false;
    // With 101 bytes acknowledged, 100 were data. What this side sent is compared below with what
    // the unit read, and the other way round.
    const uint64_t sent = info.tcpi_bytes_acked - 1, received = info.tcpi_bytes_received;
    char address[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &local.sin_addr, address, sizeof address);
    // The closing space keeps port 5000 from matching a line for port 50001.
    const std::string mark = "#quiet peer=" + std::string(address) + ":" + std::to_string(ntohs(local.sin_port)) + " ";

    std::lock_guard lock(recordsMutex);
    for (const std::string& path : Records()) {
        std::ifstream in(path, std::ios::binary);
        std::string last;
        for (std::string line; std::getline(in, line);)
            if (line.rfind(mark, 0) == 0) last = line;
        if (!last.empty() && Field(last, "read") == sent && Field(last, "sent") == received) return true;
    }
    return false;
}

// Replays the unit's #stalled and #moving lines for this connection; the later of the two decides.
bool UnitStoppedTaking(int fd) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
    char address[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &local.sin_addr, address, sizeof address);
    const std::string peer = "peer=" + std::string(address) + ":" + std::to_string(ntohs(local.sin_port)) + " ";

    std::lock_guard lock(recordsMutex);
    for (const std::string& path : Records()) {
        std::ifstream in(path, std::ios::binary);
        bool stalled = false;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("#stalled " + peer, 0) == 0) stalled = true;
            if (line.rfind("#moving " + peer, 0) == 0) stalled = false;
        }
        if (stalled) return true;
    }
    return false;
}

SimUnit::SimUnit(const std::string& simPath, const std::vector<std::string>& args) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tvk-sim-record-XXXXXX").string();
    const int recordFd = mkstemp(tmpl.data());
    if (recordFd < 0) return;
    ::close(recordFd);
    // mkstemp has put the unique name into tmpl. The path is registered before the start, so the
    // unit's lines can be found from its first connection on.
    recordPath_ = tmpl;
    {
        std::lock_guard lock(recordsMutex);
        Records().insert(recordPath_);
    }

    std::vector<std::string> argv = {simPath, "--address", "127.0.0.1", "--port", "0", "--record", recordPath_};
    // The caller's arguments come last and so win over the defaults before them.
    argv.insert(argv.end(), args.begin(), args.end());
    // Must come before Start, as it may replace the port in argv.
    HoldPort(argv);
    Start(simPath, argv);
}

// Expects --address and --port with values in argv, as the usual constructor puts them there.
// Where it returns early, argv is unchanged and no port is held.
void SimUnit::HoldPort(std::vector<std::string>& argv) {
    // The program takes the last of each option.
    size_t addressAt = 0, portAt = 0;
    for (size_t i = 1; i + 1 < argv.size(); ++i) {
        if (argv[i] == "--address") addressAt = i + 1;
        if (argv[i] == "--port") portAt = i + 1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    char* end = nullptr;
    const unsigned long port = std::strtoul(argv[portAt].c_str(), &end, 10);
    if (argv[portAt].empty() || *end || port > 65535 || ::inet_pton(AF_INET, argv[addressAt].c_str(), &addr.sin_addr) != 1)
        return;  // the program says what is wrong with them
    if ((ntohl(addr.sin_addr.s_addr) >> 24) != 127) return;  // refused by the program
    addr.sin_port = htons(static_cast<uint16_t>(port));

    // Bound and never listening: connections to the port are refused unless
    // the program listens there, and the kernel hands the port to no other
    // socket. Both sides allow the address to be shared, so the program can
    // bind and listen beside it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    const int one = 1;
    socklen_t len = sizeof addr;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);  // taken: the program reports it
        return;
    }
    held_ = fd;
    // A requested port 0 has become the number the kernel chose, so the program binds the very
    // port held here. The socket stays open until the destructor, which keeps the port reserved
    // after Stop as well.
    argv[portAt] = std::to_string(ntohs(addr.sin_port));
}

// Passes the arguments as given, with no record file and no held port.
SimUnit::SimUnit(const std::string& simPath, const std::vector<std::string>& args, ExactArgs) {
    std::vector<std::string> argv = {simPath};
    argv.insert(argv.end(), args.begin(), args.end());
    Start(simPath, argv);
}

// argv is a copy, and cargv points into its strings, so it must not change before the spawn.
void SimUnit::Start(const std::string& simPath, std::vector<std::string> argv) {
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    int inPipe[2], outPipe[2];
    if (pipe2(inPipe, O_CLOEXEC) != 0) return;
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        ::close(inPipe[0]);
        ::close(inPipe[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // no test sockets leak into the unit
    const int rc = posix_spawn(&pid_, simPath.c_str(), &actions, nullptr, cargv.data(), environ);
    // The unit's pipe ends are closed in this process, or reading out_ would not see the end of
    // file when the unit exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    in_ = inPipe[1];
    out_ = outPipe[0];
    if (rc != 0) {
        // Tells Stop that there is no process to wait for; the pipe ends are still closed by Stop
        // and the destructor.
        pid_ = -1;
        return;
    }

    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartMs);
    // One deadline covers the whole start, so other lines printed first do not extend it.
    while (ReadLine(line, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              deadline - std::chrono::steady_clock::now())
                                              .count()))) {
        if (line.rfind("listening ", 0) == 0) {
            listening_ = line.substr(10);
            // atoi stops at the first character that is no digit, so text after the port does no
            // harm.
            port_ = std::atoi(listening_.c_str());
            break;
        }
    }
}

SimUnit::~SimUnit() {
    // The unit is stopped before out_ is closed, so what it prints while ending still has a
    // reader.
    Stop();
    if (out_ >= 0) ::close(out_);
    if (held_ >= 0) ::close(held_);
    if (!recordPath_.empty()) {
        {
            std::lock_guard lock(recordsMutex);
            Records().erase(recordPath_);
        }
        std::error_code ec;
        std::filesystem::remove(recordPath_, ec);
    }
}

bool SimUnit::ReadLine(std::string& line, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Looked at before the deadline, so a line already buffered is returned even with a
        // timeout of 0. When one read brings two lines, the second waits here for the next call.
        if (const size_t nl = pending_.find('\n'); nl != std::string::npos) {
            line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (out_ < 0 || left.count() <= 0) return false;
        pollfd p{out_, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        // A signal cut the wait short; the next round polls for the time that is left.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char buf[512];
        const ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) return false;
        pending_.append(buf, static_cast<size_t>(n));
    }
}

bool SimUnit::Send(const std::string& controlLine) {
    if (in_ < 0) return false;
    const std::string data = controlLine + "\n";
    if (::write(in_, data.data(), data.size()) != static_cast<ssize_t>(data.size())) return false;
    std::string line;
    // Lines other than the echo or an error are dropped, and the time limit starts anew with each
    // line.
    while (ReadLine(line, kAnswerMs)) {
        if (line == "ok " + controlLine) return true;
        if (line.rfind("error ", 0) == 0) return false;
    }
    return false;
}

std::vector<std::string> SimUnit::ReceivedFrames() const {
    std::vector<std::string> frames;
    std::ifstream in(recordPath_, std::ios::binary);
    // Unescaped after the split into lines, so a line break written as \x0a inside a frame does
    // not cut it in two.
    for (std::string line; std::getline(in, line);) frames.push_back(Unescape(line));
    return frames;
}

// Reads the whole file again in each round and at least once, even with a timeout of 0. The result
// may hold more than count lines, or fewer when time ran out.
std::vector<std::string> SimUnit::WaitForRecords(const std::string& prefix, size_t count, int timeoutMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        std::vector<std::string> lines;
        for (auto& frame : ReceivedFrames())
            if (frame.rfind(prefix, 0) == 0) lines.push_back(std::move(frame));
        if (lines.size() >= count || std::chrono::steady_clock::now() >= deadline) return lines;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// The closed input is the unit's signal to end. A second call finds no process and returns the
// stored status.
int SimUnit::Stop(int graceMs) {
    if (in_ >= 0) {
        ::close(in_);
        in_ = -1;
    }
    if (pid_ <= 0) return status_;
    int wstatus = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
    pid_t done = 0;
    while ((done = ::waitpid(pid_, &wstatus, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Still running after the grace time: it is killed, then waited for so that no zombie stays
    // behind.
    if (done == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &wstatus, 0);
        status_ = -1;
    } else {
        // An exit with code 3 gives 3; death by a signal or a failed wait gives -1.
        status_ = done > 0 && WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    }
    pid_ = -1;
    return status_;
}

}  // namespace tvtest
