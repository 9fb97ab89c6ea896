// Files opened silently through tvdriver: two simulated units on 127.0.0.1
// and 127.0.0.2 give the library; a device of each plain image kind is
// selected and a file of its kind opened.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/sim_unit.h"
#include "tests/support/test_env.h"

namespace {

constexpr const char* kDriver = TARVEL_BIN_DIR "/tvdriver";
constexpr const char* kModule = TARVEL_BIN_DIR "/TarvelKActiveXA.so";
constexpr const char* kSim = TARVEL_BIN_DIR "/tvk_sim";

class DriverFileOpenTest : public tvtest::IsolatedTest {
protected:
    std::vector<std::string> Drive(const std::string& script) {
        const std::string path = env.Path("run.txt");
        std::ofstream(path) << script;
        const std::string command = std::string(kDriver) + " --registry " + env.registryPath() + " --module-dir " +
                                    env.moduleDir() + " --register " + kModule +
                                    " --progid TarvelKActiveXA.TarvelKActiveXACtrl.1 --auto-modal --script " + path +
                                    " 2>/dev/null";
        std::vector<std::string> lines;
        FILE* out = popen(command.c_str(), "r");
        if (!out) return lines;
        char buf[1024];
        while (std::fgets(buf, sizeof buf, out)) {
            std::string line(buf);
            if (!line.empty() && line.back() == '\n') line.pop_back();
            lines.push_back(line);
        }
        pclose(out);
        return lines;
    }
    std::string Write(const std::string& name, const std::string& bytes) {
        const std::string path = env.Path(name);
        tvtest::WriteFile(path, bytes);
        return path;
    }
};

TEST_F(DriverFileOpenTest, EachPlainKindOpensSilently) {
    tvtest::SimUnit unit1(kSim, {});
    tvtest::SimUnit unit2(kSim, {"--address", "127.0.0.2"});
    ASSERT_TRUE(unit1.started() && unit2.started());

    std::string binary(0x10000, '\0');
    for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7 + 1);
    const std::string bin = Write("image.bin", binary);
    const std::string hex = Write("image.hex", ":0400000001020304F2\n:00000001FF\n");
    const std::string jed = Write("fuses.jed", "\x02*QF2194*F0*L0 1010000011110000*\r\nC0014*\r\n\x03");
    const std::string text = Write("notes.txt", "no records here\n");

    const std::string script = "SetNetIP i4:1 str:127.0.0.1\n"
                               "SetNetPort i4:1 i4:" + std::to_string(unit1.port()) + "\n"
                               "SetNetPW i4:1 str:1A2B3C4D\n"
                               "SetNetIP i4:2 str:127.0.0.2\n"
                               "SetNetPort i4:2 i4:" + std::to_string(unit2.port()) + "\n"
                               "SetNetPW i4:2 str:1A2B3C4D\n"
                               "SaveSerialNO i2:-1\n"
                               "FindTVK\n"
                               "InitTVK i2:-1 i4:0\n"
                               "UploadLibrary\n"
                               "SetBreak bool:1\n"
                               "SelectDeviceSilentMode str:MACRONIX str:MX25L6433F\n"
                               "FileOpenSilentMode str:" + bin + " i2:1\n"
                               "FileOpenSilentMode str:" + hex + " i2:2\n"
                               "FileOpenSilentMode str:" + text + " i2:2\n"
                               "SelectDeviceSilentMode str:MACRONIX str:MX29LV160DB\n"
                               "FileOpenSilentMode str:" + bin + " i2:1\n"
                               "SelectDeviceSilentMode str:ATMEL str:ATF16V8B\n"
                               "FileOpenSilentMode str:" + jed + " i2:1\n";
    const std::vector<std::string> lines = Drive(script);

    std::vector<std::string> results;
    for (const auto& l : lines)
        if (l.rfind("result: ", 0) == 0 || l.rfind("error: ", 0) == 0) results.push_back(l);
    ASSERT_EQ(results.size(), 19u);
    const std::vector<std::string> opens(results.begin() + 11, results.end());
    const std::vector<std::string> expected = {
        "result: BOOL TRUE",   // MX25L6433F selected
        "result: BOOL TRUE",   // binary file
        "result: BOOL TRUE",   // Intel hex text
        "result: BOOL FALSE",  // text that is no hex: refused
        "result: BOOL TRUE",   // MX29LV160DB selected
        "result: BOOL TRUE",   // binary file into 16-bit words
        "result: BOOL TRUE",   // ATF16V8B selected
        "result: BOOL TRUE",   // JEDEC fuse file
    };
    EXPECT_EQ(opens, expected);

    // Each successful open computed the sums of its buffer, as the host logs them.
    size_t loads = 0, sums = 0;
    for (const auto& l : lines) {
        loads += l.find("File Load ...") != std::string::npos;
        sums += l.find("UM_MESSAGE_REQUEST 5 0xFFFF0010") != std::string::npos;
    }
    EXPECT_EQ(loads, 4u);
    EXPECT_EQ(sums, 4u);
}

}  // namespace
