// Runs a script through tvdriver against a control module (the Tarvel-K one
// unless the test names another) in the test's own registry and module
// folder, and returns what the driver prints.
#pragma once

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/test_env.h"

namespace tvtest {

inline constexpr const char* kDriverPath = TARVEL_BIN_DIR "/tvdriver";
inline constexpr const char* kModulePath = TARVEL_BIN_DIR "/TarvelKActiveXA.so";
inline constexpr const char* kSimPath = TARVEL_BIN_DIR "/tvk_sim";

// Script lines that point both units at their simulated twins on 127.0.0.1
// and 127.0.0.2 and search for them.
inline std::string FindUnitsScript(int port1, int port2) {
    return "SetNetIP i4:1 str:127.0.0.1\n"
           "SetNetPort i4:1 i4:" + std::to_string(port1) + "\n"
           "SetNetPW i4:1 str:1A2B3C4D\n"
           "SetNetIP i4:2 str:127.0.0.2\n"
           "SetNetPort i4:2 i4:" + std::to_string(port2) + "\n"
           "SetNetPW i4:2 str:1A2B3C4D\n"
           "SaveSerialNO i2:-1\n"
           "FindTVK\n";
}

class DriverScriptTest : public IsolatedTest {
protected:
    // The control module the driver registers and the control it creates.
    std::string modulePath = kModulePath;
    std::string progId = "TarvelKActiveXA.TarvelKActiveXACtrl.1";

    // The output lines of tvdriver running `script` with `options` (standard
    // error dropped).
    std::vector<std::string> Drive(const std::string& script, const std::string& options = "--auto-modal") {
        const std::string path = env.Path("run.txt");
        std::ofstream(path) << script;
        const std::string command = std::string(kDriverPath) + " --registry " + env.registryPath() +
                                    " --module-dir " + env.moduleDir() + " --register " + modulePath +
                                    " --progid " + progId + " " + options + " --script " + path +
                                    " 2>/dev/null";
        std::vector<std::string> lines;
        FILE* out = popen(command.c_str(), "r");
        if (!out) return lines;
        char buf[4096];
        while (std::fgets(buf, sizeof buf, out)) {
            std::string line(buf);
            if (!line.empty() && line.back() == '\n') line.pop_back();
            lines.push_back(line);
        }
        pclose(out);
        return lines;
    }
};

}  // namespace tvtest
