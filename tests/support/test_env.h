// Per-test folders: every test process gets its own registry store, module
// folder, configuration and runtime folders, so suites run in parallel.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tvtest {

class TempEnv {
public:
    TempEnv();   // creates the folders and redirects the platform to them
    ~TempEnv();  // restores the redirections and removes the folders
    TempEnv(const TempEnv&) = delete;
    TempEnv& operator=(const TempEnv&) = delete;

    const std::string& root() const { return root_; }
    std::string registryPath() const { return root_ + "/config/tarvel/registry"; }
    std::string moduleDir() const { return root_ + "/module"; }
    std::string runtimeDir() const { return root_ + "/run"; }
    std::string configDir() const { return root_ + "/config"; }
    // A path under root() for the test's own files.
    std::string Path(const std::string& name) const { return root_ + "/" + name; }

private:
    std::string root_;
};

class IsolatedTest : public ::testing::Test {
protected:
    TempEnv env;
};

// Writes bytes to a file, creating folders as needed.
void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);

// n bytes of the pseudo-random sequence of a seed (the same on every run).
std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed);

}  // namespace tvtest
