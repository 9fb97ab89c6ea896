// Files opened silently through tvdriver: two simulated units on 127.0.0.1
// and 127.0.0.2 give the library; a device of each plain and image kind is
// selected and a file of its kind opened, and the buffer's sums are read
// back through the dispatch interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/buffer/container_fixtures.h"
#include "tests/integration/driver_script.h"
#include "tests/support/outside_tools.h"
#include "tests/support/sim_unit.h"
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

// Sums of a buffer of `size` bytes that holds `data` at 0 and `fill` after it.
Sums SumsOfImage(const std::string& data, uint64_t size, uint8_t fill = 0xFF) {
    Sums s;
    s.Add(data);
    s.Add(fill, size - data.size());
    return s;
}

std::string RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(rng());
    return out;
}

void Put32(std::string& bytes, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
}

// A disk image: an MBR whose first partition starts at 2,048 and holds a
// FAT32 boot record, random bytes elsewhere.
std::string DiskImage() {
    std::string b = RandomBytes(0x10000, 41);
    b[0] = 0;
    b[510] = '\x55', b[511] = '\xAA';
    Put32(b, 454, 4);
    const size_t at = 2048;
    b[at] = '\xEB', b[at + 2] = '\x90', b[at + 21] = '\xF8', b[at + 510] = '\x55', b[at + 511] = '\xAA';
    for (size_t f : {17, 18, 19, 20, 22, 23}) b[at + f] = 0;
    return b;
}

// The same with its partition size fields as the unit counts them: 0xFFFFFFFF.
std::string DiskImageAsSummed(std::string b) {
    for (size_t f : {458, 2048 + 32, 2048 + 3104}) Put32(b, f, 0xFFFFFFFF);
    return b;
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

    const std::vector<std::string> results = tvtest::ResultLines(lines);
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

// One device of each image kind the silent open takes, and of each it
// refuses; each accepted file leaves the sums of what the kind's reader put
// in the buffer.
TEST_F(DriverFileOpenTest, EachImageKindOpensSilentlyOrIsRefused) {
    // A small EXT4 file system made sparse, as the EXT4-compressed devices take it.
    const std::string tree = env.Path("tree");
    std::filesystem::create_directories(tree + "/sub");
    tvtest::WriteFile(tree + "/a.bin", RandomBytes(20000, 5));
    tvtest::WriteFile(tree + "/sub/b.txt", "second file\n");
    const std::string raw = env.Path("fs.raw"), ext4 = env.Path("fs.simg");
    if (!tvtest::MakeExt4(tree, raw, "4M") ||
        !tvtest::Shell("img2simg " + tvtest::Quote(raw) + " " + tvtest::Quote(ext4)))
        GTEST_SKIP() << "needs mkfs.ext4 and img2simg";

    const tvtest::ContainerFixture gpt = tvtest::GptExtFatFixture(env.Path("gpt"));
    const tvtest::ContainerFixture boot = tvtest::EmmcBootGptFixture(env.Path("boot"));
    const tvtest::ContainerFixture nvidia = tvtest::EmmcNvidiaFixture(env.Path("nvidia"));
    const std::string disk = DiskImage(), zero = RandomBytes(40000, 9);
    const std::string diskPath = Write("disk.img", disk), zeroPath = Write("zero.bin", zero);

    struct Case {
        const char* kind;
        const char* manufacturer;
        const char* device;
        std::string path;
        bool opened;
        Sums sums;  // of the buffer after an accepted open
    };
    const Case cases[] = {
        {"200 disk image", "MACRONIX", "MX DISK 1M", diskPath, true, SumsOfImage(DiskImageAsSummed(disk), 0x100000)},
        {"282 zero fill", "SAMSUNG", "KLM ZERO 1M", zeroPath, true, SumsOfImage(zero, 0x100000, 0x00)},
        {"289 EXT4-compressed, read as it is", "SAMSUNG", "KLM EXT4C 8M", ext4, true,
         SumsOfImage(tvtest::ReadFile(ext4), 0x800000)},
        {"251 container", "SAMSUNG", "KLM GPTEXTFAT 16M", gpt.containerPath, true,
         SumsOfImage(gpt.image, gpt.imageSize)},
        {"253 container", "SAMSUNG", "KLM BOOTGPT 16M", boot.containerPath, true,
         SumsOfImage(boot.image, boot.imageSize)},
        {"254 container", "SAMSUNG", "KLM NVIDIA 16M", nvidia.containerPath, true,
         SumsOfImage(nvidia.image, nvidia.imageSize)},
        {"251 buffer image saved earlier", "SAMSUNG", "KLM GPTEXTFAT 16M", gpt.imagePath, true,
         SumsOfImage(gpt.image, gpt.imageSize)},
        {"259 SMD image", "SAMSUNG", "KLM SMD 4M", zeroPath, false, {}},
        {"260 SMD image, opened by its own command", "SAMSUNG", "KLM SMD OWN 4M", zeroPath, false, {}},
        {"276 SMD image 2, opened by its own command", "SAMSUNG", "KLM SMD2 4M", zeroPath, false, {}},
        {"290 COMMON TAR2 eMMC", "COMMON TAR2", "TAR2 EMMC 4M", zeroPath, false, {}},
        {"400 COMMON TAR2 UFS", "COMMON TAR2", "TAR2 UFS 4M", zeroPath, false, {}},
        {"401 UFS image", "KIOXIA", "THG UFS 4M", zeroPath, false, {}},
    };

    tvtest::SimUnit unit1(kSim, {});
    tvtest::SimUnit unit2(kSim, {"--address", "127.0.0.2"});
    ASSERT_TRUE(unit1.started() && unit2.started());
    std::string script = tvtest::FindUnitsScript(unit1.port(), unit2.port()) +
                         "InitTVK i2:-1 i4:0\n"
                         "UploadLibrary\n"
                         "SetBreak bool:1\n";
    std::vector<std::string> expected, steps;  // each result and what it answers
    size_t accepted = 0;
    for (const Case& c : cases) {
        script += std::string("SelectDeviceSilentMode str:\"") + c.manufacturer + "\" str:\"" + c.device + "\"\n" +
                  "FileOpenSilentMode str:" + c.path + " i2:1\n";
        expected.insert(expected.end(), {"result: BOOL TRUE", c.opened ? "result: BOOL TRUE" : "result: BOOL FALSE"});
        steps.insert(steps.end(), {std::string("select, ") + c.kind, std::string("open, ") + c.kind});
        if (!c.opened) continue;
        ++accepted;
        script += "GetCheckSumGUI\nGetCRCSumGUI\n";
        for (const std::string& r : c.sums.Results()) expected.push_back(r);
        steps.insert(steps.end(), {std::string("checksum, ") + c.kind, std::string("CRC, ") + c.kind});
    }
    const std::vector<std::string> lines = Drive(script);

    const std::vector<std::string> results = tvtest::ResultLines(lines);
    const size_t lead = 11;  // unit search, InitTVK, UploadLibrary, SetBreak
    ASSERT_EQ(results.size(), lead + expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(results[lead + i], expected[i]) << steps[i];

    // Refused kinds are refused before anything is loaded.
    size_t loads = 0;
    for (const auto& l : lines) loads += l.find("File Load ...") != std::string::npos;
    EXPECT_EQ(loads, accepted);
}

}  // namespace
