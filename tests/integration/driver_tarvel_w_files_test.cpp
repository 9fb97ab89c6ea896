// Files end to end through tvdriver on the Tarvel-W control and two simulated
// Tarvel-W units served on a UNIX socket: a device selected by its names, a
// file of its kind opened silently, the buffer downloaded, programmed and
// verified, then saved; the bytes each unit stored and the saved file are
// compared with the image the kind makes of the file, and the saved file
// opened again gives the units the same bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/buffer/container_fixtures.h"
#include "tests/integration/driver_script.h"
#include "tests/support/outside_tools.h"
#include "tests/support/sim_unit.h"
#include "tests/support/test_env.h"
#include "tests/support/unit_downloads.h"
#include "tests/tvw_control/tvw_records.h"

namespace {

constexpr const char* kUsbSim = TARVEL_BIN_DIR "/tvusb_sim";
constexpr size_t kBlock = 32768;
constexpr char kFill = '\xFF';  // the DefaultData the scripts set
constexpr uint32_t kPlainBytes = 1 << 20;
constexpr uint32_t kImageBytes = 16 << 20;

std::string RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(rng());
    return out;
}

// One Intel HEX data record.
std::string HexRecord(uint16_t address, const std::string& data) {
    unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xFF);
    char head[16];
    std::snprintf(head, sizeof head, ":%02X%04X00", static_cast<unsigned>(data.size()), address);
    std::string line = head;
    for (unsigned char c : data) {
        char byte[4];
        std::snprintf(byte, sizeof byte, "%02X", c);
        line += byte;
        sum += c;
    }
    char tail[8];
    std::snprintf(tail, sizeof tail, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
    return line + tail;
}

// The text after "result: BSTR " of a driver line.
std::string Bstr(const std::string& line) {
    const std::string lead = "result: BSTR ";
    return line.rfind(lead, 0) == 0 ? line.substr(lead.size()) : std::string();
}

class DriverTarvelWFilesTest : public tvtest::DriverScriptTest {
protected:
    DriverTarvelWFilesTest() {
        modulePath = TARVEL_BIN_DIR "/TarvelWActiveX.so";
        progId = "TARVELWACTIVEX.TarvelWActiveXCtrl.1";
    }
    void SetUp() override {
        tvtest::WriteFile(env.moduleDir() + "/qlxmaster_tvw.bix", std::string(8192, '\x05'));
        tvwtest::WriteLibrary(env.moduleDir() + "/select_tvw.dat",
                              {{"SAMSUNG", "K9 PLAIN 1M", 1, 1, 8, kPlainBytes},
                               {"SAMSUNG", "KLM GPTEXTFAT 16M", 251, 2, 8, kImageBytes},
                               {"SAMSUNG", "KLM BOOTGPT 16M", 253, 3, 8, kImageBytes},
                               {"SAMSUNG", "KLM BOOTGPTV 16M", 257, 4, 8, kImageBytes},
                               {"SAMSUNG", "KLM QCOMBADA 16M", 269, 5, 8, kImageBytes}});
        // Program and verify end at the first poll with site 1 passed.
        const std::string socket = env.Path("usb.sock");
        sim_ = std::make_unique<tvtest::SimUnit>(
            kUsbSim,
            std::vector<std::string>{"--socket", socket, "--units", "2", "--sites", "10002:0:0001:0001", "--sites",
                                     "10004:0:0001:0001"},
            tvtest::SimUnit::ExactArgs{});
        ASSERT_TRUE(sim_->started());
        setenv("TARVEL_USB_SIM_SOCKET", socket.c_str(), 1);
    }
    void TearDown() override { unsetenv("TARVEL_USB_SIM_SOCKET"); }

    // The units found, stops off, the buffer cleared to kFill before a load
    // and summed after it.
    static std::string Lead() {
        return "InitTVW i2:-1 i4:0\nFindTVW\nSetBreak bool:1\nSetDefaultData i2:255\nSetClearFileLoad bool:1\n"
               "SetChecksumFileLoad bool:1\nSetCRCSumFileLoad bool:1\n";
    }
    static constexpr size_t kLeadResults = 7;

    // Both units hold `image` and the fill up to the end of its last block.
    void ExpectUnitsHold(const std::string& image) {
        tvtest::ExpectUnitsHold(*sim_, env.Path("stored"), image, kBlock, kFill);
    }

    std::string Write(const std::string& name, const std::string& bytes) {
        const std::string path = env.Path(name);
        tvtest::WriteFile(path, bytes);
        return path;
    }

    std::unique_ptr<tvtest::SimUnit> sim_;
};

// A real ext4 file system of a few files, made sparse as a producer ships it.
std::string Ext4Sparse(const tvtest::TempEnv& env) {
    const std::string tree = env.Path("tree");
    std::filesystem::create_directories(tree + "/sub");
    tvtest::WriteFile(tree + "/a.bin", RandomBytes(300000, 5));
    tvtest::WriteFile(tree + "/sub/b.txt", "second file\n");
    const std::string raw = env.Path("fs.raw"), simg = env.Path("fs.simg");
    if (!tvtest::MakeExt4(tree, raw, "4M") ||
        !tvtest::Shell("img2simg " + tvtest::Quote(raw) + " " + tvtest::Quote(simg)))
        return {};
    return tvtest::ReadFile(simg);
}

// The type-269 image: its tag, its length at 64, name and sums unset.
std::string QcomBadaImage(const std::string& data) {
    std::string image(616, '\0');
    image.replace(0, 12, "EMMCQCOMBADA");
    image += data;
    const uint64_t length = image.size();
    for (int i = 0; i < 8; ++i) image[64 + i] = static_cast<char>(length >> (8 * i));
    return image;
}

// Each kind of file the silent open takes, end to end: the units get what
// the buffer holds after the load and the saved file is that buffer.
TEST_F(DriverTarvelWFilesTest, EachKindOpensDownloadsAndRoundTrips) {
    const std::string sparse = Ext4Sparse(env);
    if (sparse.empty()) GTEST_SKIP() << "needs mkfs.ext4 and img2simg";

    const std::string plain = RandomBytes(300000, 17);
    const std::string hexData = RandomBytes(48, 23);
    const std::string hexText = HexRecord(0x0100, hexData.substr(0, 16)) + HexRecord(0x0110, hexData.substr(16, 16)) +
                                HexRecord(0x8000, hexData.substr(32)) + ":00000001FF\n";
    std::string fromHex(kPlainBytes, kFill);
    fromHex.replace(0x0100, 32, hexData.substr(0, 32));
    fromHex.replace(0x8000, 16, hexData.substr(32));

    // Containers whose EXT4 partition is the real file system, beside a raw one.
    auto container = [&](uint16_t kind, const std::string& stem) {
        tvtest::ContainerSpec spec;
        spec.algorithm = kind;
        spec.parts = {{"CEXT4", sparse}, tvtest::RawPart("RFS", 0x3000, 3)};
        spec.bootBytes = 0x2000;  // the EMMCBOOTGPT kinds' boot area
        tvtest::ContainerFixture fx = tvtest::BuildContainer(spec);
        tvtest::WriteFixture(fx, env.root(), stem);
        return fx;
    };
    const tvtest::ContainerFixture gpt = container(251, "gptextfat");
    const tvtest::ContainerFixture boot = container(253, "bootgpt");
    const tvtest::ContainerFixture bootVar = container(257, "bootgptvar");
    // The 16-byte part entries take 15 × 16 bytes of their 512-byte area; the
    // rest keeps the cleared buffer's fill.
    std::string bootVarImage = bootVar.image;
    bootVarImage.replace(512 + 15 * 16, 512 - 15 * 16, 512 - 15 * 16, kFill);
    const std::string bada = QcomBadaImage(RandomBytes(70000, 29));

    // Program and Verify run after the download of a plain and an image
    // kind; the saved buffer of the plain device and of the 269 image (whose
    // second open checks the stamp instead of writing it) is opened again.
    struct Case {
        const char* kind;
        const char* device;
        std::string path;
        int type;             // of the open: 1 binary, 2 hexadecimal text
        std::string image;    // the buffer after the load
        bool stamped;         // type 269: name and sums written at 88, 108, 112
        bool operate;         // Program and Verify after the download
        bool reopen;          // the saved file opened and downloaded again
    };
    std::vector<Case> cases = {
        {"plain binary", "K9 PLAIN 1M", Write("plain.bin", plain), 1,
         plain + std::string(kPlainBytes - plain.size(), kFill), false, true, true},
        {"Intel HEX text", "K9 PLAIN 1M", Write("plain.hex", hexText), 2, fromHex, false, false, false},
        {"251 raw partitioned image", "KLM GPTEXTFAT 16M", gpt.containerPath, 1, gpt.image, false, true, false},
        {"251 buffer image saved earlier", "KLM GPTEXTFAT 16M", gpt.imagePath, 1, gpt.image, false, false, false},
        {"253 raw partitioned image", "KLM BOOTGPT 16M", boot.containerPath, 1, boot.image, false, false, false},
        {"257 raw partitioned image", "KLM BOOTGPTV 16M", bootVar.containerPath, 1, bootVarImage, false, false, false},
        {"269 image, unstamped", "KLM QCOMBADA 16M", Write("bada.img", bada), 1, bada, true, false, true},
    };

    for (Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const std::string saved = env.Path("saved.bin");
        std::filesystem::remove(saved);
        const std::string select = std::string("SelectDeviceSilentMode str:SAMSUNG str:\"") + c.device + "\"\n";
        const std::vector<std::string> first = tvtest::ResultLines(
            Drive(Lead() + select + "FileOpenSilentMode str:" + c.path + " i2:" + std::to_string(c.type) +
                  "\nGetBufferSize\nGetCheckSumGUI\nGetCRCSumGUI\nDownloadData\n" + (c.operate ? "Program\nVerify\n" : "") +
                  "FileSaveSilentMode str:" + saved + " i2:1\n"));
        const size_t calls = c.operate ? 9 : 7;
        ASSERT_EQ(first.size(), kLeadResults + calls);
        const std::vector<std::string> results(first.begin() + kLeadResults, first.end());
        EXPECT_EQ(results[0], "result: BOOL TRUE");  // selected
        EXPECT_EQ(results[1], "result: BOOL TRUE");  // opened
        EXPECT_EQ(results[2], "result: CY " + std::to_string(c.image.size()));
        // Downloaded, programmed and verified, saved.
        for (size_t i = 5; i < calls; ++i) EXPECT_EQ(results[i], "result: BOOL TRUE") << i;
        if (c.stamped) {
            std::string name(20, '\0');
            name.replace(0, std::string(c.device).size(), c.device);
            c.image.replace(88, 20, name);
            c.image.replace(108, 4, Bstr(results[3]));
            c.image.replace(112, 4, Bstr(results[4]));
        }
        ExpectUnitsHold(c.image);
        EXPECT_TRUE(tvtest::ReadFile(saved) == c.image) << "the saved file differs from the buffer";
        if (!c.reopen) continue;

        // The saved buffer opened as it is: the same bytes go to the units.
        const std::vector<std::string> again =
            tvtest::ResultLines(Drive(Lead() + select + "FileOpenSilentMode str:" + saved + " i2:1\nDownloadData\n"));
        EXPECT_EQ(std::vector<std::string>(again.begin() + std::min(again.size(), kLeadResults), again.end()),
                  (std::vector<std::string>{"result: BOOL TRUE", "result: BOOL TRUE", "result: BOOL TRUE"}));
        ExpectUnitsHold(c.image);
    }
}

// The save formats of a plain device: the buffer saved as Intel HEX and as
// Motorola S-records opens again as hexadecimal text into the same bytes.
TEST_F(DriverTarvelWFilesTest, TextSavesOpenAgainIntoTheSameBuffer) {
    const std::string plain = RandomBytes(5000, 31);
    const std::string path = Write("plain.bin", plain);
    const std::string image = plain + std::string(kPlainBytes - plain.size(), kFill);
    for (int format : {2, 3}) {
        SCOPED_TRACE(format);
        const std::string saved = env.Path("saved" + std::to_string(format) + ".txt");
        const std::vector<std::string> results = tvtest::ResultLines(
            Drive(Lead() + "SelectDeviceSilentMode str:SAMSUNG str:\"K9 PLAIN 1M\"\nFileOpenSilentMode str:" + path +
                  " i2:1\nFileSaveSilentMode str:" + saved + " i2:" + std::to_string(format) +
                  "\nFileOpenSilentMode str:" + saved + " i2:2\nDownloadData\n"));
        EXPECT_EQ(std::vector<std::string>(results.begin() + std::min(results.size(), kLeadResults), results.end()),
                  std::vector<std::string>(5, "result: BOOL TRUE"));
        ExpectUnitsHold(image);
    }
}

}  // namespace
