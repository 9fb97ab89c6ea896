#include "platform/named_mutex.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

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
    std::thread waiter([&] {
        if (other.Lock()) acquired = true;
        other.Unlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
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

}  // namespace
