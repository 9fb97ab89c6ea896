/*
 * Gives each test a private folder tree and small file and data helpers. The TempEnv constructor
 * points the platform at that tree through environment variables and in-process overrides; the
 * destructor clears the overrides before deleting the tree.
 */
#include "tests/support/test_env.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/module.h"
#include "platform/registry.h"

namespace fs = std::filesystem;

namespace tvtest {

TempEnv::TempEnv() {
    std::string tmpl = (fs::temp_directory_path() / "tarvel-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs the string's writable buffer.
    char* made = mkdtemp(tmpl.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    root_ = made;
    // The paths derive from root_, so it must be set first; the registry file lies in
    // config/tarvel.
    for (const auto& d : {moduleDir(), runtimeDir(), configDir() + "/tarvel"}) fs::create_directories(d);
    setenv("TARVEL_REGISTRY", registryPath().c_str(), 1);
    setenv("TARVEL_MODULE_DIR", moduleDir().c_str(), 1);
    setenv("TARVEL_RUNTIME_DIR", runtimeDir().c_str(), 1);
    setenv("XDG_CONFIG_HOME", configDir().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtimeDir().c_str(), 1);
    platform::Registry::SetPathOverride(registryPath());
    platform::SetModuleFolderOverride(moduleDir());
}

TempEnv::~TempEnv() {
    platform::Registry::SetPathOverride("");
    platform::SetModuleFolderOverride("");
    for (const char* v : {"TARVEL_REGISTRY", "TARVEL_MODULE_DIR", "TARVEL_RUNTIME_DIR"}) unsetenv(v);
    // With an error_code, remove_all reports failure without throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
}

void WriteFile(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that can't be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> out(n);
    // Keeps the low 8 bits of each output; the standard fixes mt19937's sequence.
    for (auto& b : out) b = static_cast<uint8_t>(gen());
    return out;
}

}  // namespace tvtest
