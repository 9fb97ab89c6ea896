/*
 * Exercises a registry kept in a file: values written through one Registry object must come back
 * through another, and the file must survive damage, concurrent writers and a link in place of its
 * lock. The tests write through Registry and then check the outcome through its getters, by
 * reading the files directly or by listing the folder that holds them. Keys are
 * backslash-separated paths whose letter case does not matter in lookups. Most tests use the
 * default path, which the fixture's environment determines; others pass a path of their own.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tests/support/test_env.h"

namespace fs = std::filesystem;
using platform::RegBinary;
using platform::Registry;
using platform::RegValue;

namespace {

class RegistryTest : public tvtest::IsolatedTest {};

// Returns the names in sorted order, because directory iteration has no defined order. Comparing
// the complete list also reveals files that should not have been left behind.
std::vector<std::string> FolderEntries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(RegistryTest, ValuesRoundTripThroughTheFileWithCaseInsensitiveNames) {
    struct Case {
        std::string key, name;
        RegValue value;
        std::string lookupKey, lookupName;
    };
    // The contents are ones a text file could easily spoil: a line break, zero bytes, non-ASCII
    // bytes, and "%41", which must not come back as "A". Empty text and an empty blob must be
    // found as values, not reported as missing, and the empty name is a value name like the
    // others. The lookup keys differ in case and also carry leading, trailing or doubled
    // backslashes.
    const std::vector<Case> cases = {
        {"Software\\Tarvel\\Main", "Count", DWORD{0xDEADBEEF}, "SOFTWARE\\tarvel\\MAIN", "count"},
        {"Software\\Tarvel\\Main", "", std::string("a b\n%41 \\ \xC3\xBC =x"), "software\\TARVEL\\main", ""},
        {"Software\\Tarvel\\Main", "Empty Text", std::string(), "Software\\Tarvel\\Main", "EMPTY TEXT"},
        {"Software\\Tarvel\\Config", "Blob", RegBinary{0, 1, 0, 0xFF, '\n', '%', ' ', 0}, "software\\tarvel\\config",
         "BLOB"},
        {"Software\\Tarvel\\Config", "Nothing", RegBinary{}, "\\Software\\Tarvel\\Config\\", "nothing"},
        {"Software\\Tarvel\\Config", "Zero", DWORD{0}, "Software\\\\Tarvel\\Config", "zero"},
    };
    {
        Registry writer;
        for (const auto& c : cases) ASSERT_TRUE(writer.SetValue(c.key, c.name, c.value)) << c.name;
    }
    Registry reader;  // a fresh object reads the file
    EXPECT_EQ(reader.path(), env.registryPath());
    for (const auto& c : cases) {
        auto v = reader.GetValue(c.lookupKey, c.lookupName);
        ASSERT_TRUE(v) << c.name;
        EXPECT_EQ(*v, c.value) << c.name;
    }
    // Typed getters refuse another type.
    EXPECT_FALSE(reader.GetString("Software\\Tarvel\\Main", "Count"));
    // A blob is not converted to a number, nor text to a blob. A wrong type, a missing name and a
    // missing key all give an empty result.
    EXPECT_FALSE(reader.GetDword("Software\\Tarvel\\Config", "Blob"));
    EXPECT_FALSE(reader.GetBinary("Software\\Tarvel\\Main", ""));
    EXPECT_FALSE(reader.GetDword("Software\\Tarvel\\Main", "Missing"));
    EXPECT_FALSE(reader.GetDword("Software\\Other", "Count"));

    // Writing under another spelling replaces the value and keeps the stored spelling.
    ASSERT_TRUE(reader.SetDword("SOFTWARE\\TARVEL\\MAIN", "COUNT", 7));
    EXPECT_EQ(reader.GetDword("Software\\Tarvel\\Main", "Count"), 7u);
    // Main appears once and in its first spelling, although the last write said MAIN. The list is
    // sorted: Main was written before Config.
    EXPECT_EQ(reader.SubKeys("software\\TARVEL"), (std::vector<std::string>{"Config", "Main"}));
    EXPECT_EQ(reader.SubKeys(""), (std::vector<std::string>{"Software"}));

    ASSERT_TRUE(reader.DeleteValue("software\\tarvel\\main", "COUNT"));
    EXPECT_FALSE(reader.GetValue("Software\\Tarvel\\Main", "Count"));
    // Deleting Count leaves the unnamed value of the same key in place.
    EXPECT_TRUE(reader.GetValue("Software\\Tarvel\\Main", ""));
}

TEST_F(RegistryTest, DeleteKeyRemovesTheWholeSubtreeOnly) {
    Registry reg;
    ASSERT_TRUE(reg.SetDword("A\\B", "v", 1));
    ASSERT_TRUE(reg.SetString("A\\B\\C\\D", "v", "deep"));
    // A key without values has to be stored in its own right, as no value path implies it. It must
    // be listed, and must go with the subtree.
    ASSERT_TRUE(reg.CreateKey("A\\B\\Empty"));
    ASSERT_TRUE(reg.SetDword("A\\BC", "v", 2));  // shares a prefix, not a child
    ASSERT_TRUE(reg.SetDword("A\\B2", "v", 3));
    EXPECT_TRUE(reg.KeyExists("a\\b\\c"));  // parents exist implicitly
    EXPECT_EQ(reg.SubKeys("A\\B"), (std::vector<std::string>{"C", "Empty"}));

    ASSERT_TRUE(reg.DeleteKey("a\\B"));
    for (const char* gone : {"A\\B", "A\\B\\C", "A\\B\\C\\D", "A\\B\\Empty"}) EXPECT_FALSE(reg.KeyExists(gone)) << gone;
    EXPECT_FALSE(reg.GetString("A\\B\\C\\D", "v"));
    EXPECT_EQ(reg.GetDword("A\\BC", "v"), 2u);
    EXPECT_EQ(reg.GetDword("A\\B2", "v"), 3u);
    // A plain text match on "A\B" would have taken these two keys as well. B2 comes first because
    // the digit sorts before the letter.
    EXPECT_EQ(reg.SubKeys("A"), (std::vector<std::string>{"B2", "BC"}));

    EXPECT_TRUE(reg.DeleteKey("A\\B"));   // absent is fine
    EXPECT_FALSE(reg.DeleteKey(""));      // never the whole store
    // A lone backslash names no key part, so it counts as the empty key and is refused too.
    EXPECT_FALSE(reg.DeleteKey("\\"));
    EXPECT_TRUE(reg.KeyExists("A"));
}

TEST_F(RegistryTest, StoreFileIsPrivateInACreatedFolder) {
    const std::string path = env.Path("fresh/sub/registry");
    Registry reg(path);
    EXPECT_FALSE(reg.GetDword("K", "v"));  // reading creates nothing
    EXPECT_FALSE(fs::exists(env.Path("fresh")));
    // The first write creates both missing folders and then the file.
    ASSERT_TRUE(reg.SetDword("K", "v", 1));
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner
    // only, and 0700 for the folder below.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(env.Path("fresh/sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(RegistryTest, PlantedLockFileLinkIsRefused) {
    const std::string path = env.Path("store/registry");
    fs::create_directories(env.Path("store"));
    const std::string victim = env.Path("victim");
    // With no victim file the link dangles, and following it would create the target; with one,
    // following it could change the contents. Both reads and writes must fail in either case and
    // leave the target as it was.
    for (bool victimExists : {false, true}) {
        SCOPED_TRACE(victimExists);
        fs::remove(victim);
        if (victimExists) tvtest::WriteFile(victim, "keep me");
        // Removes the link of the previous round, not its target, so that symlink() does not fail
        // because the name exists.
        fs::remove(path + ".lock");
        ASSERT_EQ(::symlink(victim.c_str(), (path + ".lock").c_str()), 0);
        Registry reg(path);
        EXPECT_FALSE(reg.SetDword("K", "v", 1));
        EXPECT_FALSE(reg.GetDword("K", "v"));
        EXPECT_EQ(fs::exists(victim), victimExists);
        if (victimExists) {
            EXPECT_EQ(tvtest::ReadFile(victim), "keep me");
        }
    }
    fs::remove(path + ".lock");
    // The same path works once the link is gone, which shows that the link alone caused the
    // refusals.
    EXPECT_TRUE(Registry(path).SetDword("K", "v", 1));
}

TEST_F(RegistryTest, DefaultPathFollowsOverrideThenEnvironment) {
    struct Case {
        const char* override_;
        const char* tarvelRegistry;
        const char* xdgConfig;
        std::string expected;
    };
    // Each row removes the source that won in the row before, so the next in line has to supply
    // the path. The last row falls back to the home folder.
    const std::vector<Case> cases = {
        {"/o/reg", "/t/reg", "/x", "/o/reg"},
        {"", "/t/reg", "/x", "/t/reg"},
        {"", nullptr, "/x", "/x/tarvel/registry"},
        {"", nullptr, nullptr, std::string(std::getenv("HOME") ? std::getenv("HOME") : "") + "/.config/tarvel/registry"},
    };
    for (const auto& c : cases) {
        // The empty string in the second row must also clear the "/o/reg" set by the first, or the
        // override would still win.
        Registry::SetPathOverride(c.override_);
        c.tarvelRegistry ? setenv("TARVEL_REGISTRY", c.tarvelRegistry, 1) : unsetenv("TARVEL_REGISTRY");
        c.xdgConfig ? setenv("XDG_CONFIG_HOME", c.xdgConfig, 1) : unsetenv("XDG_CONFIG_HOME");
        // Without HOME the fallback has no defined start, so that row is skipped.
        if (!c.xdgConfig && !std::getenv("HOME")) continue;
        EXPECT_EQ(Registry().path(), c.expected) << c.expected;
    }
}

TEST_F(RegistryTest, DamagedFileReadsEmptyAndIsKeptAsCorruptOnWrite) {
    const std::string path = env.registryPath();
    {
        Registry reg;
        ASSERT_TRUE(reg.SetString("Software\\Tarvel", "Name", "value"));
        ASSERT_TRUE(reg.SetBinary("Software\\Tarvel", "Blob", RegBinary(40, 0xAB)));
    }
    const std::string good = tvtest::ReadFile(path);
    // Makes sure the file is long enough for the cuts below to leave real content behind.
    ASSERT_GT(good.size(), 20u);
    // Damage anywhere must discard the whole file. Several rows hold a valid key A before the
    // faulty record, and the loop expects A to be absent, so nothing read before the error may be
    // kept. The binary row gives its length of 12 because its first byte is zero and would
    // otherwise end the string.
    const std::vector<std::string> damaged = {
        "not a registry at all",
        std::string("\0\1\2\377 binary\n", 12),
        good.substr(0, good.size() - 2),  // end marker cut
        good.substr(0, good.size() / 2),  // cut mid-record
        "tarvel-registry 1\nK =A\nB =x =0g\nend\n",
        "tarvel-registry 1\nK =A\nS =x =%4\nend\n",
        "tarvel-registry 1\nD =x =00000001\nend\n",  // value before any key
        "tarvel-registry 1\nK =A\nend\nK =B\nend\n",
        "tarvel-registry 9\nend\n",
    };
    for (const auto& bad : damaged) {
        // Clears the copy from the previous round, so the comparison below can only match the
        // bytes saved in this one.
        fs::remove(path + ".corrupt");
        tvtest::WriteFile(path, bad);
        Registry reg;
        EXPECT_FALSE(reg.GetString("Software\\Tarvel", "Name"));
        EXPECT_FALSE(reg.KeyExists("A"));
        EXPECT_TRUE(reg.SubKeys("").empty());
        // Reading leaves the damaged file where it is; this write moves its bytes to the
        // ".corrupt" file and starts a new store.
        ASSERT_TRUE(reg.SetDword("New", "v", 5));
        EXPECT_EQ(reg.GetDword("New", "v"), 5u);
        EXPECT_EQ(tvtest::ReadFile(path + ".corrupt"), bad);
    }
    EXPECT_EQ(FolderEntries(fs::path(path).parent_path().string()),
              (std::vector<std::string>{"registry", "registry.corrupt", "registry.lock"}));
}

TEST_F(RegistryTest, ConcurrentWritersAllSurviveAndLeaveNoTemporaries) {
    constexpr int kThreads = 8, kValues = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Each thread has its own object, so the writers meet only at the file. A writer that
            // saved from an outdated read would drop values another thread had just stored, and
            // some of the 80 expected values would be missing.
            Registry reg;
            for (int i = 0; i < kValues; ++i)
                reg.SetDword("Software\\Shared\\T" + std::to_string(t), "v" + std::to_string(i), DWORD(t * 100 + i));
        });
    }
    for (auto& th : threads) th.join();
    Registry reg;
    // Eight keys, one for each thread. The value t * 100 + i tells the writes apart: thread 3
    // stores 307 as its v7.
    EXPECT_EQ(reg.SubKeys("Software\\Shared").size(), size_t(kThreads));
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kValues; ++i)
            EXPECT_EQ(reg.GetDword("Software\\Shared\\T" + std::to_string(t), "v" + std::to_string(i)),
                      DWORD(t * 100 + i));
    // Only the store and its lock file may remain, so a temporary file left by a writer fails the
    // test.
    EXPECT_EQ(FolderEntries(fs::path(env.registryPath()).parent_path().string()),
              (std::vector<std::string>{"registry", "registry.lock"}));
}

}  // namespace
