#include "platform/named_mutex.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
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

namespace {

// The display and Wayland variables of this process for a test's span.
class SessionOfTest {
public:
    SessionOfTest() {
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
            if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
        Set(nullptr, nullptr);
    }
    ~SessionOfTest() {
        Set(nullptr, nullptr);
        for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
    }
    static void Set(const char* display, const char* wayland) {
        if (display) setenv("DISPLAY", display, 1);
        else unsetenv("DISPLAY");
        if (wayland) setenv("WAYLAND_DISPLAY", wayland, 1);
        else unsetenv("WAYLAND_DISPLAY");
    }

private:
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST(DesktopSessionTest, TheDisplayWithoutItsScreen) {
    SessionOfTest session;
    struct Case {
        const char* display;
        const char* wayland;
        const char* expected;
    };
    const Case cases[] = {
        {":1", nullptr, ":1"},
        {":1.0", nullptr, ":1"},
        {"unix:1.2", nullptr, ":1"},
        {"localhost:10.0", nullptr, "localhost:10"},
        {":1", "wayland-0", "wayland wayland-0"},
        {nullptr, nullptr, ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.display ? c.display : "(none)") + " " + (c.wayland ? c.wayland : "(none)"));
        SessionOfTest::Set(c.display, c.wayland);
        EXPECT_EQ(platform::DesktopSession(), c.expected);
    }
}

// A mutex of the session scope is one per display, apart from the user's
// mutex of the same name; its holder's note is read by the others.
TEST_F(NamedMutexTest, SessionScopeIsOnePerDisplay) {
    SessionOfTest session;
    SessionOfTest::Set(":1", nullptr);
    NamedMutex first("Tarvel", platform::MutexScope::Session);
    ASSERT_TRUE(first.TryLock());
    EXPECT_TRUE(first.SetHolderNote("display :1, process 1"));
    EXPECT_FALSE(NamedMutex::IsHeld("Tarvel"));
    NamedMutex user("Tarvel");
    ASSERT_TRUE(user.TryLock());
    user.Unlock();

    SessionOfTest::Set(":2.0", nullptr);
    EXPECT_FALSE(NamedMutex::IsHeld("Tarvel", platform::MutexScope::Session));
    EXPECT_EQ(NamedMutex::HolderNote("Tarvel", platform::MutexScope::Session), "");
    NamedMutex second("Tarvel", platform::MutexScope::Session);
    std::thread([&] { EXPECT_TRUE(second.TryLock()); }).join();

    SessionOfTest::Set("unix:1.1", nullptr);
    NamedMutex again("Tarvel", platform::MutexScope::Session);
    std::thread([&] { EXPECT_FALSE(again.TryLock()); }).join();
    EXPECT_EQ(NamedMutex::HolderNote("Tarvel", platform::MutexScope::Session), "display :1, process 1");
    first.Unlock();
    EXPECT_EQ(NamedMutex::HolderNote("Tarvel", platform::MutexScope::Session), "");
}

}  // namespace
