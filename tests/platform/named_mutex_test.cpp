#include "platform/named_mutex.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/test_env.h"

namespace fs = std::filesystem;
using platform::NamedMutex;

namespace {

class NamedMutexTest : public tvtest::IsolatedTest {};

TEST_F(NamedMutexTest, RecursiveForTheOwningThread) {
    NamedMutex m("Tarvel-K NET");
    EXPECT_FALSE(NamedMutex::IsHeld("Tarvel-K NET"));
    ASSERT_TRUE(m.Lock());
    ASSERT_TRUE(m.Lock(0));
    ASSERT_TRUE(m.TryLock());
    EXPECT_TRUE(fs::exists(env.runtimeDir() + "/Tarvel-K NET.lock"));
    EXPECT_TRUE(NamedMutex::IsHeld("Tarvel-K NET"));
    EXPECT_FALSE(NamedMutex::IsHeld("tarvel-k net"));  // names are exact
    m.Unlock();
    m.Unlock();
    EXPECT_TRUE(NamedMutex::IsHeld("Tarvel-K NET"));
    m.Unlock();
    EXPECT_FALSE(NamedMutex::IsHeld("Tarvel-K NET"));
    m.Unlock();  // one too many is ignored
    ASSERT_TRUE(m.Lock(0));
    m.Unlock();
}

// The thread tid of this process is asleep (state S in its stat line).
bool Sleeping(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t end = line.rfind(')');
    return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}

TEST_F(NamedMutexTest, OtherThreadWaitsUntilRelease) {
    NamedMutex owner("Tarvel-W USB");
    NamedMutex other("Tarvel-W USB");
    ASSERT_TRUE(owner.Lock());

    // Both another object and the owner's own object are busy for another thread.
    for (NamedMutex* m : {&other, &owner}) {
        bool got = true;
        auto start = std::chrono::steady_clock::now();
        std::thread([&] { got = m->Lock(30); }).join();
        EXPECT_FALSE(got);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    }

    std::atomic<bool> acquired{false};
    std::atomic<pid_t> waiterId{0};
    std::thread waiter([&] {
        waiterId = ::gettid();
        if (other.Lock()) acquired = true;
        other.Unlock();
    });
    // Not taken once the waiter waits (or taken at once: wrong).
    while (!acquired && (waiterId == 0 || !Sleeping(waiterId))) std::this_thread::yield();
    EXPECT_FALSE(acquired);
    owner.Unlock();
    waiter.join();
    EXPECT_TRUE(acquired);
    EXPECT_FALSE(NamedMutex::IsHeld("Tarvel-W USB"));
}

TEST_F(NamedMutexTest, DeadProcessReleasesItsLock) {
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipefd[0]);
        NamedMutex m("Tarvel-Z USB1");
        char ok = m.Lock(500) ? 1 : 0;
        if (::write(pipefd[1], &ok, 1) != 1) ::_exit(1);
        for (;;) ::pause();
    }
    ::close(pipefd[1]);
    char ok = 0;
    ASSERT_EQ(::read(pipefd[0], &ok, 1), 1);
    ::close(pipefd[0]);
    ASSERT_EQ(ok, 1);

    NamedMutex m("Tarvel-Z USB1");
    EXPECT_TRUE(NamedMutex::IsHeld("Tarvel-Z USB1"));
    EXPECT_FALSE(m.Lock(20));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(NamedMutex::IsHeld("Tarvel-Z USB1"));
    EXPECT_TRUE(m.Lock(200));
    m.Unlock();
}

TEST_F(NamedMutexTest, NamesMapToDistinctFilesInsideTheRuntimeFolder) {
    const std::vector<std::string> names = {"a/b", "a_b", "a%2Fb", "../escape", "..", ".", "", "tab\there"};
    std::vector<std::unique_ptr<NamedMutex>> held;
    for (const auto& n : names) {
        EXPECT_FALSE(NamedMutex::IsHeld(n)) << n;  // no earlier name shares its file
        held.push_back(std::make_unique<NamedMutex>(n));
        ASSERT_TRUE(held.back()->Lock(0)) << n;
        EXPECT_TRUE(NamedMutex::IsHeld(n)) << n;
    }
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(env.runtimeDir())) {
        EXPECT_TRUE(e.is_regular_file()) << e.path();
        ++files;
    }
    EXPECT_EQ(files, names.size());
    EXPECT_FALSE(fs::exists(env.root() + "/escape.lock"));
    for (auto& h : held) h->Unlock();
}

TEST_F(NamedMutexTest, RuntimeFolderPrefersOwnVariableThenXdg) {
    EXPECT_EQ(platform::RuntimeFolder(), env.runtimeDir());
    unsetenv("TARVEL_RUNTIME_DIR");
    setenv("XDG_RUNTIME_DIR", env.Path("xdg").c_str(), 1);
    fs::create_directories(env.Path("xdg"));
    EXPECT_EQ(platform::RuntimeFolder(), env.Path("xdg/tarvel"));
    EXPECT_EQ(fs::status(env.Path("xdg/tarvel")).permissions() & fs::perms::all, fs::perms::owner_all);
}

// The files of the runtime folder.
std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    return names;
}

// Starts `count` child processes running `work` (with their number); each
// ends with 0 when `work` returned true.
std::vector<pid_t> Spawn(int count, const std::function<bool(int)>& work) {
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
        const pid_t child = ::fork();
        if (child == 0) ::_exit(work(i) ? 0 : 1);
        if (child > 0) children.push_back(child);
    }
    return children;
}

// Waits for the children; true when each ended by itself with 0.
bool AllSucceeded(const std::vector<pid_t>& children) {
    bool ok = true;
    for (pid_t child : children) {
        int status = 0;
        ok = ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
    }
    return ok;
}

// A lock's file is there while the lock is held, and goes with the last
// release, whichever way the holder lets go: many names taken and let go
// leave an empty folder.
TEST_F(NamedMutexTest, LockFilesGoWhenTheirLockIsLetGo) {
    const std::string file = env.runtimeDir() + "/unit.lock";
    {
        NamedMutex m("unit");
        ASSERT_TRUE(m.Lock(0));
        ASSERT_TRUE(m.Lock(0));
        m.Unlock();
        EXPECT_TRUE(fs::exists(file));  // still held once
        NamedMutex other("unit");
        EXPECT_FALSE(other.TryLock());  // a refused attempt leaves the holder's file
        EXPECT_TRUE(fs::exists(file));
        m.Unlock();
        EXPECT_FALSE(fs::exists(file));
        ASSERT_TRUE(other.TryLock());  // made anew
        EXPECT_TRUE(fs::exists(file));
    }  // destroyed while held
    EXPECT_FALSE(fs::exists(file));

    for (int i = 0; i < 300; ++i) {
        const std::string name = "Tarvel-W USB /tmp/run" + std::to_string(i) + "/usb.sock:1-" + std::to_string(i % 2);
        auto scope = i % 3 == 0 ? platform::MutexScope::Session : platform::MutexScope::User;
        NamedMutex m(name, scope);
        ASSERT_TRUE(m.TryLock()) << name;
        if (i % 2 == 0) m.Unlock();  // else the record goes while it holds the lock
    }
    // A record that locked on one thread may go on another.
    auto moved = std::make_unique<NamedMutex>("moved");
    ASSERT_TRUE(moved->Lock(0));
    std::thread([&] { moved.reset(); }).join();
    EXPECT_EQ(FilesIn(env.runtimeDir()), std::vector<std::string>{});
}

// The files that processes which died held are removed; a held one, its
// lock and its holder's note stay untouched.
TEST_F(NamedMutexTest, StaleFilesAreRemovedHeldOnesStay) {
    NamedMutex held("held");
    ASSERT_TRUE(held.Lock(0));
    ASSERT_TRUE(held.SetHolderNote("display :5, process 1"));
    struct stat before {};
    ASSERT_EQ(::stat((env.runtimeDir() + "/held.lock").c_str(), &before), 0);

    // Two processes that end without letting go (killed, or leaving at once).
    const std::vector<pid_t> dead = Spawn(2, [](int i) {
        NamedMutex m(i == 0 ? "Tarvel-Z USB /tmp/a/usb.sock:1-1" : "Tarvel-P USB /tmp/b/usb.sock:1-2");
        if (!m.Lock(0)) return false;
        if (i == 0) ::kill(::getpid(), SIGKILL);
        ::_exit(0);
    });
    ASSERT_EQ(dead.size(), 2u);
    for (pid_t child : dead) ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    tvtest::WriteFile(env.runtimeDir() + "/notes.txt", "not a lock file");
    EXPECT_EQ(FilesIn(env.runtimeDir()).size(), 4u);

    EXPECT_EQ(platform::RemoveStaleLockFiles(), 2);
    std::vector<std::string> left = FilesIn(env.runtimeDir());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"held.lock", "notes.txt"}));
    struct stat after {};
    ASSERT_EQ(::stat((env.runtimeDir() + "/held.lock").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_TRUE(NamedMutex::IsHeld("held"));
    EXPECT_EQ(NamedMutex::HolderNote("held"), "display :5, process 1");
    NamedMutex other("held");
    EXPECT_FALSE(other.TryLock());
    EXPECT_EQ(platform::RemoveStaleLockFiles(), 0);
}

// Processes that take and let go of the same names, while others look at
// them and remove stale files, are never inside together; an attempt at a
// name nobody else wants never fails because someone looked at it; a lock
// held throughout is never broken.
TEST_F(NamedMutexTest, RacingProcessesStayExclusive) {
    struct Shared {
        std::atomic<int> inside[2];
        std::atomic<int> overlaps;
        std::atomic<int> refused;
        std::atomic<int> broken;
        std::atomic<int> stop;
    };
    void* memory = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    Shared* shared = new (memory) Shared{};

    NamedMutex kept("kept");
    ASSERT_TRUE(kept.Lock(0));
    struct stat before {};
    ASSERT_EQ(::stat((env.runtimeDir() + "/kept.lock").c_str(), &before), 0);

    constexpr int kTakers = 6, kLookers = 2, kRounds = 300;
    const std::vector<pid_t> lookers = Spawn(kLookers, [&](int i) {
        for (int n = 0; shared->stop.load() == 0; ++n) {
            NamedMutex::IsHeld("shared" + std::to_string(n % 2));
            NamedMutex::IsHeld("own" + std::to_string((n + i) % kTakers));
            platform::RemoveStaleLockFiles();
            NamedMutex other("kept");
            if (other.TryLock() || !NamedMutex::IsHeld("kept")) shared->broken++;
        }
        return true;
    });
    const std::vector<pid_t> takers = Spawn(kTakers, [&](int i) {
        for (int round = 0; round < kRounds; ++round) {
            const int which = round % 2;
            NamedMutex m("shared" + std::to_string(which));
            // Waiting for good, waiting a while, or trying until it is free.
            bool got = false;
            if (i % 3 == 0) got = m.Lock();
            else if (i % 3 == 1) got = m.Lock(10000);
            else while (!(got = m.TryLock())) std::this_thread::yield();
            if (!got) return false;
            if (shared->inside[which].fetch_add(1) != 0) shared->overlaps++;
            std::this_thread::yield();
            shared->inside[which].fetch_sub(1);
            m.Unlock();

            NamedMutex own("own" + std::to_string(i));
            if (!own.TryLock()) shared->refused++;
        }
        return true;
    });
    const bool takersOk = AllSucceeded(takers);
    shared->stop = 1;
    EXPECT_TRUE(AllSucceeded(lookers));
    EXPECT_TRUE(takersOk);
    EXPECT_EQ(takers.size(), static_cast<size_t>(kTakers));
    EXPECT_EQ(shared->overlaps.load(), 0);
    EXPECT_EQ(shared->refused.load(), 0);
    EXPECT_EQ(shared->broken.load(), 0);
    struct stat after {};
    ASSERT_EQ(::stat((env.runtimeDir() + "/kept.lock").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_TRUE(NamedMutex::IsHeld("kept"));
    kept.Unlock();
    EXPECT_EQ(FilesIn(env.runtimeDir()), std::vector<std::string>{});
    ::munmap(memory, sizeof(Shared));
}

}  // namespace
