// Runs a script through tvdriver against a control module (the Tarvel-K one
// unless the test names another) in the test's own registry and module
// folder, and returns what the driver prints.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/test_env.h"

namespace tvtest {

inline constexpr const char* kDriverPath = TARVEL_BIN_DIR "/tvdriver";
inline constexpr const char* kModulePath = TARVEL_BIN_DIR "/TarvelKActiveXA.so";
inline constexpr const char* kSimPath = TARVEL_BIN_DIR "/tvk_sim";

// Script lines that point unit 1 at 127.0.0.1:`port1` and unit 2 at
// 127.0.0.2:`port2`, each with the units' password.
inline std::string PointUnitsScript(int port1, int port2) {
    return "SetNetIP i4:1 str:127.0.0.1\n"
           "SetNetPort i4:1 i4:" + std::to_string(port1) + "\n"
           "SetNetPW i4:1 str:1A2B3C4D\n"
           "SetNetIP i4:2 str:127.0.0.2\n"
           "SetNetPort i4:2 i4:" + std::to_string(port2) + "\n"
           "SetNetPW i4:2 str:1A2B3C4D\n";
}

// Script lines that point both units at their simulated twins on 127.0.0.1
// and 127.0.0.2 and search for them.
inline std::string FindUnitsScript(int port1, int port2) {
    return PointUnitsScript(port1, port2) +
           "SaveSerialNO i2:-1\n"
           "FindTVK\n";
}

// The driver's answer lines ("result: ..." and "error: ..."), one per call.
inline std::vector<std::string> ResultLines(const std::vector<std::string>& lines) {
    std::vector<std::string> results;
    for (const auto& l : lines)
        if (l.rfind("result: ", 0) == 0 || l.rfind("error: ", 0) == 0) results.push_back(l);
    return results;
}

// The standard CRC-32 of `data` as eight upper-case hexadecimal digits, as a
// unit records what it received.
inline std::string Crc32Text(const std::string& data) {
    uint32_t table[256];
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char ch : data) crc = table[(crc ^ ch) & 0xFF] ^ (crc >> 8);
    char text[16];
    std::snprintf(text, sizeof text, "%08X", crc ^ 0xFFFFFFFFu);
    return text;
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
