// Files opened silently through tvdriver: two simulated units on 127.0.0.1
// and 127.0.0.2 give the library; a device of each plain image kind is
// selected and a file of its kind opened, and the buffer's sums are read
// back through the dispatch interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/sim_unit.h"
#include "tests/integration/driver_script.h"
#include "tests/support/test_env.h"

namespace {

constexpr const char* kSim = tvtest::kSimPath;

// The sums the unit computes over a buffer: a plain byte sum and the
// reflected CRC-32 whose register starts at 0, both cut to 16 bits as "%04X".
struct Sums {
    uint32_t sum = 0;
    uint32_t crc = 0;
    void Add(const std::string& bytes) {
        for (char c : bytes) Add(static_cast<uint8_t>(c), 1);
    }
    void Add(uint8_t b, uint64_t count) {
        static const std::array<uint32_t, 256> table = [] {
            std::array<uint32_t, 256> t{};
            for (uint32_t i = 0; i < 256; ++i) {
                uint32_t c = i;
                for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
                t[i] = c;
            }
            return t;
        }();
        for (uint64_t i = 0; i < count; ++i) {
            sum += b;
            crc = (crc >> 8) ^ table[(crc ^ b) & 0xFF];
        }
    }
    std::string Text(uint32_t v) const {
        char text[8];
        std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(v & 0xFFFF));
        return text;
    }
    // The two getter results as tvdriver prints them.
    std::vector<std::string> Results() const { return {"result: BSTR " + Text(sum), "result: BSTR " + Text(~crc)}; }
};

// Sums of a buffer of `size` bytes that holds `data` at 0 and 0xFF after it.
Sums SumsOfImage(const std::string& data, uint64_t size) {
    Sums s;
    s.Add(data);
    s.Add(0xFF, size - data.size());
    return s;
}

class DriverFileOpenTest : public tvtest::DriverScriptTest {
protected:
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

    const std::string script = tvtest::FindUnitsScript(unit1.port(), unit2.port()) +
                               "InitTVK i2:-1 i4:0\n"
                               "UploadLibrary\n"
                               "SetBreak bool:1\n"
                               "SelectDeviceSilentMode str:MACRONIX str:MX25L6433F\n"
                               "FileOpenSilentMode str:" + bin + " i2:1\n"
                               "GetCheckSumGUI\nGetCRCSumGUI\n"
                               "FileOpenSilentMode str:" + hex + " i2:2\n"
                               "GetCheckSumGUI\nGetCRCSumGUI\n"
                               "FileOpenSilentMode str:" + text + " i2:2\n"
                               "SelectDeviceSilentMode str:MACRONIX str:MX29LV160DB\n"
                               "FileOpenSilentMode str:" + bin + " i2:1\n"
                               "GetCheckSumGUI\nGetCRCSumGUI\n"
                               "SelectDeviceSilentMode str:ATMEL str:ATF16V8B\n"
                               "FileOpenSilentMode str:" + jed + " i2:1\n";
    const std::vector<std::string> lines = Drive(script);

    std::vector<std::string> results;
    for (const auto& l : lines)
        if (l.rfind("result: ", 0) == 0 || l.rfind("error: ", 0) == 0) results.push_back(l);
    ASSERT_EQ(results.size(), 25u);
    const std::vector<std::string> opens(results.begin() + 11, results.end());
    // The sums the unit would compute over each device's whole range.
    const std::vector<std::string> spiBin = SumsOfImage(binary, 0x800000).Results();
    const std::vector<std::string> spiHex = SumsOfImage("\x01\x02\x03\x04", 0x800000).Results();
    const std::vector<std::string> norBin = SumsOfImage(binary, 0x200000).Results();
    const std::vector<std::string> expected = {
        "result: BOOL TRUE",   // MX25L6433F selected
        "result: BOOL TRUE",   // binary file
        spiBin[0], spiBin[1],
        "result: BOOL TRUE",   // Intel hex text
        spiHex[0], spiHex[1],
        "result: BOOL FALSE",  // text that is no hex: refused
        "result: BOOL TRUE",   // MX29LV160DB selected
        "result: BOOL TRUE",   // binary file into 16-bit words
        norBin[0], norBin[1],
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
