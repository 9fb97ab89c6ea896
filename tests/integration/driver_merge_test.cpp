// The file merge end to end through tvdriver: two simulated units on
// 127.0.0.1 and 127.0.0.2 give the library; a device of each merge type is
// selected, FileMerge runs with its dialog filled by --form, and the sums
// read back are those of the image the merge must build.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/buffer/merge_fixtures.h"
#include "tests/buffer/smd_merge_fixtures.h"
#include "tests/buffer/smd_table_merge_fixtures.h"
#include "tests/buffer/tar_merge_fixtures.h"
#include "tests/integration/driver_script.h"
#include "tests/support/sim_unit.h"
#include "tests/support/test_env.h"

namespace {

constexpr const char* kSim = tvtest::kSimPath;
constexpr uint8_t kFill = 0xFF;  // the DefaultData option

// The unit's sums of an image: the byte sum and the reflected CRC-32 whose
// register starts at 0, both cut to 16 bits as "%04X".
std::pair<std::string, std::string> Sums(const std::string& image) {
    uint32_t sum = 0, crc = 0;
    for (unsigned char c : image) {
        sum += c;
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    char a[8], b[8];
    std::snprintf(a, sizeof a, "%04X", static_cast<unsigned>(sum & 0xFFFF));
    std::snprintf(b, sizeof b, "%04X", static_cast<unsigned>(~crc & 0xFFFF));
    return {a, b};
}

void Put32(std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
std::string Pattern(size_t n, uint8_t seed) {
    std::string b(n, '\0');
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>(i * 31 + seed);
    return b;
}

// What a run hands the dialog and what it must read back.
struct MergeRun {
    std::string form;                // the dialog's hook name
    std::vector<std::string> paths;  // its file rows
    std::string summed;              // the image the sums cover
    std::string handedBack;          // the path FileMerge reports
};

class DriverMergeTest : public tvtest::DriverScriptTest {
protected:
    std::string Write(const std::string& name, const std::string& bytes) {
        const std::string path = env.Path(name);
        tvtest::WriteFile(path, bytes);
        return path;
    }

    // The output lines of tvdriver running `script` with the dialog `form`
    // filled with `paths`.
    std::vector<std::string> DriveMerge(const std::string& script, const std::string& form,
                                        const std::vector<std::string>& paths) {
        std::string rows;
        for (size_t i = 0; i < paths.size(); ++i) rows += (i ? "|" : "") + paths[i];
        return Drive(script, "--form " + tvtest::Quote(form + "=" + rows));
    }

    // Type 119: a configuration and a dump of the whole device; the buffer
    // keeps the device's size and the data is cut at its end.
    MergeRun Nand() {
        const std::string conf = Write("nand/image.conf",
                                       "nand:page_size:0x800\nnand:oob_size:64\nnand:capacity:1024\n"
                                       "partition:boot:0x0:0x20000:1:0x0\npartition:system:0x20000:0x80000::0x1F\n");
        const std::string data = Pattern(0x100000, 7);
        std::string header(1024, '\xFF');
        std::memcpy(header.data(), "CAVHEAD0", 8);
        Put32(header, 8, 0x800);
        Put32(header, 12, 64);
        Put32(header, 24, 1024);
        Put32(header, 28, 2);
        const uint32_t entries[8] = {0, 0x20000, 1, 0, 0x20000, 0x80000, 0, 0x1F};
        for (size_t i = 0; i < 8; ++i) Put32(header, 32 + 4 * i, entries[i]);
        const std::string image = header + data.substr(0, 0x100000 - 1024);
        return {"CWIFIFileOpenDlg", {conf, Write("nand/image_data.bin", data)}, image, ""};
    }

    // Type 259: a main SMD image of two partitions and a cache image for the
    // second; the sums are taken before the header is stamped.
    MergeRun Cache() {
        std::string main(1536, '\0');
        std::memcpy(main.data(), "EMMCSMDIMG", 10);
        Put32(main, 16, 4096), Put32(main, 20, 1536), Put32(main, 28, 1);
        Put32(main, 80, 8192), Put32(main, 84, 1536 + 4096), Put32(main, 92, 5);
        main += Pattern(4096 + 8192, 1);
        std::string cache(512, '\0');
        std::memcpy(cache.data(), "CSCSMDIMG", 9);
        Put32(cache, 20, 512), Put32(cache, 28, 5);
        const std::string cacheData = Pattern(8192, 2);
        cache += cacheData;
        std::string image = main;
        image.replace(1536 + 4096, 8192, cacheData);
        const std::string mainPath = Write("smd/main.smd", main);
        return {"CEMMCFileOpenDlg", {mainPath, Write("smd/cache.smd", cache)}, image, mainPath};
    }

    MergeRun SmdTable(int type) {
        const std::string folder = env.Path("table");
        std::filesystem::create_directories(folder);
        const tvtest::SmdTableMergeSet set =
            type == 262 ? tvtest::WriteMainCacheModemSmdSet(folder) : tvtest::WriteMsm7x27aSmdSet(folder);
        return {"CEMMCFileOpenDlg262", set.paths, set.image, set.paths[0]};
    }

    MergeRun Tar(int type, const std::string& device) {
        const std::string folder = env.Path("tar");
        std::filesystem::create_directories(folder);
        const tvtest::tarmerge::TarMergeSet set = tvtest::tarmerge::WriteTarMergeSet(type, folder, device, kFill);
        // The sums were taken before the identity was written.
        const bool compact = type == 266 || type == 267;
        std::string summed = set.image;
        summed.replace(compact ? 480 : 7680, 30, std::string(30, compact ? static_cast<char>(kFill) : '\0'));
        return {"CEMMCFileOpenDlg263", set.paths, summed, set.paths[0]};
    }

    MergeRun Smd(int type, const std::string& device) {
        const std::string folder = env.Path("smd" + std::to_string(type));
        const tvtest::SmdMergeSet set = tvtest::WriteSmdMergeSet(type, folder, device, kFill);
        const std::string form = type == 274 ? "CEMMCFileOpenDlg262" : "CEMMCFileOpenDlg";
        return {form, set.paths, tvtest::ExpectedSmdImage(tvtest::SmdMergeSpecFor(type), kFill), ""};
    }

    // Types 273, 279, 290 and 400: packages made with the real tools and the
    // image of the independent assembler; nothing when a tool is missing.
    std::optional<MergeRun> Pit(int type, const std::string& device) {
        if (!tvtest::MissingMergeTool().empty()) return std::nullopt;
        tvtest::MergeSetSpec spec;
        spec.type = type;
        spec.tars = 2;
        std::string error;
        const std::string folder = env.Path("pit" + std::to_string(type));
        const tvtest::MergeSet set = tvtest::BuildMergeSet(folder, spec, error);
        EXPECT_EQ(error, "");
        const auto said = tvtest::AssembleExpected(set, type, device, folder + "/expected.img", error);
        EXPECT_TRUE(said) << error;
        if (!said) return std::nullopt;
        std::string expected = tvtest::ReadFile(folder + "/expected.img");
        MergeRun run{"CEMMCFileOpenDlg273", {set.pit, set.md5}, {}, ""};
        run.paths.insert(run.paths.end(), set.tars.begin(), set.tars.end());
        // The UFS image carries no identity; the others' sums count zeros there.
        if (type != 400) expected.replace(480, 30, std::string(30, '\0'));
        run.summed = expected;
        return run;
    }
};

TEST_F(DriverMergeTest, EachMergeTypeBuildsItsImageOnASimulatedUnit) {
    tvtest::SimUnit unit1(kSim, {});
    tvtest::SimUnit unit2(kSim, {"--address", "127.0.0.2"});
    ASSERT_TRUE(unit1.started() && unit2.started());

    const struct Device {
        int type;
        const char* maker;
        const char* name;
    } devices[] = {
        {119, "SAMSUNG", "NAND 1M"},
        {259, "SAMSUNG", "KLM SMD 4M"},
        {262, "SAMSUNG", "KLM SMD CM 4M"},
        {263, "SAMSUNG", "KLM TAR 16M"},
        {266, "SAMSUNG", "KLM TAR C 16M"},
        {268, "SAMSUNG", "KLM CSC 4M"},
        {271, "SAMSUNG", "KLM MSM 4M"},
        {272, "SAMSUNG", "KLM CSC2 4M"},
        {273, "SAMSUNG", "KLM PIT 256M"},
        {274, "SAMSUNG", "KLM WP7 4M"},
        {277, "SAMSUNG", "KLM WP8 4M"},
        {279, "SAMSUNG", "KLM PIT32 256M"},
        {280, "SAMSUNG", "KLM FACTORY 4M"},
        {290, "COMMON TAR2", "TAR2 EMMC 256M"},
        {400, "SAMSUNG", "KLUDG4UHDB-B2D1"},
    };
    for (const Device& d : devices) {
        SCOPED_TRACE(d.type);
        std::optional<MergeRun> run;
        switch (d.type) {
            case 119: run = Nand(); break;
            case 259: run = Cache(); break;
            case 262:
            case 271: run = SmdTable(d.type); break;
            case 263:
            case 266: run = Tar(d.type, d.name); break;
            case 273:
            case 279:
            case 290:
            case 400: run = Pit(d.type, d.name); break;
            default: run = Smd(d.type, d.name); break;
        }
        if (!run) {
            std::printf("type %d left out: %s is not installed\n", d.type, tvtest::MissingMergeTool().c_str());
            continue;
        }
        const std::string script = tvtest::FindUnitsScript(unit1.port(), unit2.port()) +
                                   "InitTVK i2:-1 i4:0\n"
                                   "UploadLibrary\n"
                                   "SetBreak bool:1\n"
                                   "SelectDeviceSilentMode str:\"" + std::string(d.maker) + "\" str:\"" + d.name +
                                   "\"\n"
                                   "FileMerge refstr:untouched\n"
                                   "GetCheckSumGUI\nGetCRCSumGUI\nGetBufferSize\n";
        const std::vector<std::string> lines = DriveMerge(script, run->form, run->paths);

        std::vector<std::string> results;
        bool filled = false;
        for (const auto& l : lines) {
            if (l.rfind("result: ", 0) == 0 || l.rfind("out[0]: ", 0) == 0 || l.rfind("error: ", 0) == 0)
                results.push_back(l);
            filled = filled || l == "modal: " + run->form + " (form)";
        }
        EXPECT_TRUE(filled);
        ASSERT_GE(results.size(), 5u);
        const std::vector<std::string> tail(results.end() - 5, results.end());
        EXPECT_EQ(tail[0], "result: BOOL TRUE");  // FileMerge
        EXPECT_EQ(tail[1], "out[0]: " + run->handedBack);
        ASSERT_EQ(tail[4].rfind("result: CY ", 0), 0u) << tail[4];
        const uint64_t size = std::stoull(tail[4].substr(11));
        const std::string& summed = run->summed;
        EXPECT_EQ(size, summed.size());
        const auto [checksum, crc] = Sums(summed);
        EXPECT_EQ(tail[2], "result: BSTR " + checksum);
        EXPECT_EQ(tail[3], "result: BSTR " + crc);
    }
}

}  // namespace
