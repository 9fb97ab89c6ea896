/*
 * Checks how a code address is traced to the file it was loaded from, and how the folder reported
 * for it can be redirected. ModuleFolder prefers the override, then the environment variable, then
 * the file's real folder, while ModulePath ignores both settings. JoinPath is tested on its own.
 */
#include "platform/module.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/test_env.h"

namespace fs = std::filesystem;

namespace {

class ModuleTest : public tvtest::IsolatedTest {};

int LocalFunction() { return 1; }

TEST_F(ModuleTest, FolderOfCodeIsWhereItsFileLies) {
    // Both redirections must be off, or ModuleFolder would not report the real folder.
    platform::SetModuleFolderOverride("");
    unsetenv("TARVEL_MODULE_DIR");
    const std::string bin = fs::canonical(TARVEL_BIN_DIR).string();
    const void* inProgram = reinterpret_cast<const void*>(&LocalFunction);
    // JoinPath lives in the shared library, so its address must lead there and not to the test
    // program.
    const void* inLibrary = reinterpret_cast<const void*>(&platform::JoinPath);

    EXPECT_EQ(platform::ModulePath(inProgram), fs::canonical("/proc/self/exe").string());
    EXPECT_EQ(platform::ModuleFolder(inProgram), bin);
    EXPECT_EQ(platform::ModulePath(inLibrary), bin + "/libtarvel_platform.so");
    EXPECT_EQ(platform::ModuleFolder(inLibrary), bin);
    EXPECT_EQ(platform::ModulePath(nullptr), "");
}

TEST_F(ModuleTest, OverrideThenEnvironmentTakePrecedence) {
    struct Case {
        const char* override_;
        const char* env;
        std::string expected;
    };
    const std::string bin = fs::canonical(TARVEL_BIN_DIR).string();
    // An empty override or variable counts as not set, so the last two rows both fall through to
    // the real folder.
    const std::vector<Case> cases = {
        {"/over", "/env", "/over"},
        {"", "/env", "/env"},
        {"", "", bin},
        {"", nullptr, bin},
    };
    const void* code = reinterpret_cast<const void*>(&LocalFunction);
    for (const auto& c : cases) {
        platform::SetModuleFolderOverride(c.override_);
        c.env ? setenv("TARVEL_MODULE_DIR", c.env, 1) : unsetenv("TARVEL_MODULE_DIR");
        EXPECT_EQ(platform::ModuleFolder(code), c.expected) << c.expected;
        // The path of the file itself never moves.
        EXPECT_EQ(platform::ModulePath(code), fs::canonical("/proc/self/exe").string());
    }
}

TEST(JoinPath, JoinsWithOneSlash) {
    struct Case {
        const char *folder, *name, *expected;
    };
    // Slashes meeting at the joint collapse into one, the root keeps its own, and an empty folder
    // adds none, so the name stays relative.
    for (const auto& c : {Case{"/a/b", "f.bin", "/a/b/f.bin"}, Case{"/a/b/", "f.bin", "/a/b/f.bin"},
                          Case{"/a/b//", "/f.bin", "/a/b/f.bin"}, Case{"/", "f", "/f"}, Case{"", "f", "f"},
                          Case{"rel", "sub/f", "rel/sub/f"}})
        EXPECT_EQ(platform::JoinPath(c.folder, c.name), c.expected) << c.folder << " + " << c.name;
}

}  // namespace
