// The file merge command: the merge chosen by the selected device's image
// type, the path it hands back, and the types without a merge.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "control/buffer/merges/wifi_files.h"
#include "control/net/control_ctrl.h"
#include "control/core/dispatch_table.h"
#include "models/tarvel_n/tarvel_n_values.h"
#include "platform/desktop.h"
#include "tests/buffer/tar_merge_fixtures.h"
#include "tests/control/control_fixture.h"
#include "tests/support/outside_tools.h"

namespace {

using Bytes = std::string;

constexpr const char* kDevice = "MERGE_DEV";
constexpr const char* kSmdTag = "EMMCSMDIMG";
const std::string kStarted = "UM_OPERATION_STATE 0 0";

void Put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n, '\0');
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>(i * 29 + seed);
    return b;
}

class FileMergeTest : public tvtest::ControlTest {
protected:
    void SetUp() override {
        ControlTest::SetUp();
        if (HasFatalFailure()) return;
        ctrl->Buffer().OpenBufferFile(-1);
        ctrl->RunFlag = 1;
    }

    void Select(uint16_t algorithm, uint64_t size = 1 << 16) {
        TVKDeviceRecord r{};
        std::strncpy(r.Name, kDevice, sizeof r.Name - 1);
        r.Algorithm = algorithm;
        r.FileFamily = 2;
        r.Size = static_cast<int64_t>(size);
        r.Width = 8;
        r.ChecksumStart = 0;
        r.ChecksumEnd = static_cast<int64_t>(size - 1);
        r.BufferEnd = static_cast<int64_t>(size - 1);
        r.PinInfo = -1;
        r.Id[0].Offset = 0;
        r.Id[0].Count = 10;
        std::memcpy(r.Id[0].Bytes, kSmdTag, 10);
        tvtest::SelectFirstDevice(*ctrl, {r});
        ASSERT_TRUE(ctrl->CreateDeviceBuffer(ctrl->DeviceSize()));
        host.clear();
    }
    // Every dialog asked is recorded; it gets `paths` in row order, or is
    // cancelled when there are none.
    void Script(const std::vector<std::string>& paths) {
        asked.clear();
        platform::SetModalHook([this, paths](const std::string& name) -> std::optional<int> {
            asked.push_back(name);
            platform::IPathForm* form = platform::ShownPathForm();
            if (paths.empty() || !form) return IDCANCEL;
            form->SetPaths(paths);
            return IDOK;
        });
    }
    int32_t InvokeMerge(std::string* path) {
        Variant arg = Variant::BstrRef(path);
        Variant result;
        EXPECT_EQ(ctrl->Invoke(dispid_k::FileMerge, &arg, 1, &result), S_OK);
        return result.boolVal() ? TRUE : FALSE;
    }
    std::string Write(const std::string& name, const Bytes& bytes) {
        const std::string path = env.Path(name);
        tvtest::WriteFile(path, bytes);
        return path;
    }

    std::vector<std::string> asked;
};

TEST_F(FileMergeTest, EachImageTypeRunsItsMerge) {
    const struct Row {
        uint16_t algorithm;
        const char* dialog;  // the dialog its merge opens; null: no merge
    } rows[] = {
        {119, "CWIFIFileOpenDlg"},    {259, "CEMMCFileOpenDlg"},    {262, "CEMMCFileOpenDlg262"},
        {263, "CEMMCFileOpenDlg263"}, {264, "CEMMCFileOpenDlg263"}, {266, "CEMMCFileOpenDlg263"},
        {267, "CEMMCFileOpenDlg263"}, {268, "CEMMCFileOpenDlg"},    {271, "CEMMCFileOpenDlg262"},
        {272, "CEMMCFileOpenDlg"},    {273, "CEMMCFileOpenDlg273"}, {274, "CEMMCFileOpenDlg262"},
        {277, "CEMMCFileOpenDlg"},    {279, "CEMMCFileOpenDlg273"}, {280, "CEMMCFileOpenDlg"},
        {290, "CEMMCFileOpenDlg273"}, {400, "CEMMCFileOpenDlg273"}, {260, nullptr},
        {276, nullptr},               {289, nullptr},               {1, nullptr},
        {999, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.algorithm);
        Select(row.algorithm);
        if (HasFatalFailure()) return;
        Script({});
        std::string path = "untouched";
        EXPECT_FALSE(InvokeMerge(&path));
        EXPECT_EQ(path, "untouched");
        EXPECT_EQ(asked, row.dialog ? std::vector<std::string>{row.dialog} : std::vector<std::string>{});
        // The cancelled merge sends nothing of its own.
        EXPECT_EQ(Lines(), std::vector<std::string>{kStarted});
    }
}

TEST_F(FileMergeTest, SuccessHandsBackTheReportedPath) {
    // 259: a main SMD image of one partition and a cache image for it.
    Bytes main(1536, '\0');
    std::memcpy(main.data(), kSmdTag, 10);
    Put32(main, 16, 4096);  // size
    Put32(main, 20, 1536);  // offset
    Put32(main, 28, 5);     // id
    main += Pattern(4096, 1);
    Bytes cache(512, '\0');
    std::memcpy(cache.data(), "CSCSMDIMG", 9);
    Put32(cache, 20, 512);
    Put32(cache, 28, 5);
    cache += Pattern(4096, 2);
    const std::string mainPath = Write("main.smd", main), cachePath = Write("cache.smd", cache);

    const std::string conf = Write("image.conf", "nand:page_size:0x800\npartition:a:0x0:0x100:1:0x0\n");
    const std::string data = Write("image_data.bin", Pattern(3000, 3));

    const struct Row {
        uint16_t algorithm;
        std::vector<std::string> paths;
        std::string handedBack;
    } rows[] = {
        {119, {conf, data}, ""},
        {259, {mainPath, cachePath}, mainPath},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.algorithm);
        Select(row.algorithm);
        if (HasFatalFailure()) return;
        Script(row.paths);
        std::string path = "untouched";
        EXPECT_TRUE(InvokeMerge(&path));
        EXPECT_EQ(path, row.handedBack);
        EXPECT_EQ(Lines().front(), kStarted);
        EXPECT_NE(ctrl->GetCheckSumGUI(), "0000");
    }

    // A merge that fails leaves the path alone.
    Select(119);
    Script({conf, env.Path("missing.bin")});
    std::string path = "untouched";
    EXPECT_FALSE(InvokeMerge(&path));
    EXPECT_EQ(path, "untouched");
}

// ---- Refusals the operator reads in the window ---------------------------------

namespace tf = tvtest::tarmerge;

// A PIT of one entry: N, M, start S and length L in 4,096-byte blocks, LU I2.
Bytes OneEntryPit(const std::string& n, const std::string& m, uint32_t s, uint32_t l, uint8_t lun) {
    Bytes b(28 + 132, '\0');
    Put32(b, 0, 0x12349876);
    Put32(b, 4, 1);
    Put32(b, 28 + 20, s);
    Put32(b, 28 + 24, l);
    b[28 + 28] = static_cast<char>(lun);
    b.replace(28 + 36, n.size(), n);
    b.replace(28 + 68, m.size(), m);
    return b;
}

// The archive of one entry of `bytes` whose header gives `size`, in octal
// digits or as a base-256 number.
Bytes OneEntryTar(const std::string& name, uint64_t size, const Bytes& bytes, bool base256) {
    Bytes header = tf::UstarHeader(name, size);
    if (base256) {
        header.replace(124, 12, 12, '\0');
        header[124] = static_cast<char>(0x80);
        for (int i = 0; i < 8; ++i) header[135 - i] = static_cast<char>(size >> (8 * i));
        tf::HeaderChecksum(header);
    }
    return header + bytes;
}

// Every refusal of a TAR, PIT or UFS merge gives the operator a line in the
// window, on both networked models: an entry whose size runs past its
// archive (octal and base-256 size fields), a sparse image with a chunk of
// 2^32 - 1 blocks, which was placed raw as if it were a partition image, a
// partition the UFS partition table cannot hold, and the packages that once
// merged under TRUE: nothing to place, a PIT of another magic number, a pax
// header, a sparse header counting more blocks than its chunks give.
TEST_F(FileMergeTest, RefusedMergesSayWhyInTheWindow) {
    const std::string cut = Write("cut.tar", OneEntryTar("a.bin", 3000, Pattern(1000, 1), false));
    const std::string cut256 = Write("cut256.tar", OneEntryTar("a.bin", 3000, Pattern(1000, 1), true));
    const std::string cutLine = ": the entry \"a.bin\" runs past the end of the file: its size field gives 3000 "
                                "bytes, the file holds 1000 behind its header.";
    const std::string huge = Write(
        "huge.tar", tf::TarBytes({{"system.img", tf::SparseImage({{0xCAC1, 0xFFFFFFFFu, ""}})}}));
    const std::string pit = Write("a.pit", OneEntryPit("BOOT", "boot.img", 0x10000000, 4, 1));
    const std::string md5 = Write("md5.img", Bytes(9000, '\x11'));
    const std::string md5Tar = Write("md5.tar", tf::TarBytes({{"md5.img", Pattern(4096, 2)}}));
    const std::string ufs = Write("ufs.tar", tf::TarBytes({{"UFS_Header.bin", Bytes(424, '\0')},
                                                          {"boot.img", Pattern(5000, 3)}}));
    // Packages every merge refuses alike: nothing to place, a PIT of another
    // magic number, a pax header, a sparse image whose header counts more
    // blocks than its chunks give.
    const std::string zero = Write("zero.tar", Bytes(1024, '\0'));
    Bytes badMagic = OneEntryPit("BOOT", "boot.img", 0x10, 4, 1);
    Put32(badMagic, 0, 0);
    const std::string otherPit = Write("other.pit", badMagic);
    Bytes paxLead = tf::UstarHeader("PaxHeaders.0/boot.img", 17, 'x') + "17 path=long.img\n";
    paxLead.resize(1024, '\0');
    const std::string pax = Write("pax.tar", paxLead + tf::TarBytes({{"boot.img", Pattern(5000, 3)}}));
    Bytes manyBlocks = tf::SparseImage({tf::RawBlocks(1, 4)});
    Put32(manyBlocks, 16, 0xFFFFFFFFu);
    const std::string blocks = Write("blocks.tar", tf::TarBytes({{"system.img", manyBlocks + tf::Md5Line("system.img")}}));
    const std::string blocksLine = ": the entry \"system.img\" is refused: sparse image that cannot be expanded: its "
                                   "chunks give 1 blocks, its header counts 4294967295.";
    const struct Case {
        const char* name;
        uint16_t algorithm;
        std::vector<std::string> paths;
        std::string line;
    } cases[] = {
        {"263, octal size past the file", 263, {cut}, cut + cutLine},
        {"263, base-256 size past the file", 263, {cut256}, cut256 + cutLine},
        {"290, octal size past the file", 290, {pit, md5, cut}, cut + cutLine},
        {"290, base-256 size past the file", 290, {pit, md5, cut256}, cut256 + cutLine},
        {"290, a chunk of 2^32 - 1 blocks", 290, {pit, md5, huge},
         huge + ": the entry \"system.img\" is refused: sparse image that cannot be expanded: chunk 0 (raw, "
                "4294967295 blocks) runs past the end of the entry."},
        {"263, a TAR of zero blocks only", 263, {zero}, "The TAR files hold no partition image."},
        {"263, sparse blocks short of the header's count", 263, {blocks}, blocks + blocksLine},
        {"290, sparse blocks short of the header's count", 290, {pit, md5, blocks}, blocks + blocksLine},
        {"290, a pax extended header", 290, {pit, md5, pax},
         pax + ": the entry \"PaxHeaders.0/boot.img\" is refused: it is a pax extended header whose record "
               "\"path\" would rename the entry behind it."},
        {"400, a PIT of another magic number", 400, {otherPit, md5Tar, ufs},
         otherPit + ": the PIT file starts with 0x00000000, not with the PIT magic number 0x12349876."},
        {"400, a partition beyond the table", 400, {pit, md5Tar, ufs},
         "PIT entry 0 (\"boot.img\") does not fit the UFS partition table: its start sector, 2147483648, passes "
         "the table's limit of 2147483647."},
    };
    for (const bool tarvelN : {false, true}) {
        if (tarvelN) {
            ctrl->Release();
            ctrl = new CTarvelKActiveXACtrl(TarvelNValues());
            ASSERT_EQ(ctrl->CreateControlWindow(host.hwnd(), nullptr, &hwnd), S_OK);
            ctrl->Buffer().OpenBufferFile(-1);
            ctrl->RunFlag = 1;
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(tarvelN ? "Tarvel-N: " : "Tarvel-K: ") + c.name);
            Select(c.algorithm, 8 << 20);
            if (HasFatalFailure()) return;
            Script(c.paths);
            std::string path = "untouched";
            EXPECT_FALSE(InvokeMerge(&path));
            const std::vector<std::string> lines = Lines();
            EXPECT_NE(std::find(lines.begin(), lines.end(), "UM_MESSAGE_REQUEST 4 File Merge : " + c.line), lines.end())
                << ::testing::PrintToString(lines);
        }
    }
}

// ---- Packages of GNU tar and python's tarfile ---------------------------------

// The archive with its pax extended headers ('x' entries) cut out.
Bytes WithoutPaxHeaders(const Bytes& archive) {
    Bytes out;
    for (auto [header, data] : tf::ReadMembers(archive)) {
        if (header[156] == 'x') continue;
        out += header + data;
        out.resize(tf::RoundUp512(out.size()), '\0');
    }
    return out + Bytes(1024, '\0');
}

// Packages made by python's tarfile in its default (pax) format, and by GNU
// tar by default and in the ustar, gnu and posix formats, on both networked
// models and every TAR, PIT and UFS merge type. The pax headers of times
// that tarfile and the posix format write before each member rename and
// resize nothing: the TAR merges copy them as members, the image every
// member gives; the PIT and UFS merges pass them over, the image of the
// same package without them.
TEST_F(FileMergeTest, PackagesOfTarAndPythonMergeOnEveryType) {
    if (!tvtest::HaveTool("tar") || !tvtest::HaveTool("python3")) GTEST_SKIP() << "needs GNU tar and python3";
    const std::string src = env.Path("src");
    Write("src/boot.img", Pattern(3000, 1));
    Write("src/modem.bin", Pattern(5120, 2));
    Write("src/UFS_Header.bin", Bytes(424, '\0'));
    const std::string pit = Write("a.pit", OneEntryPit("BOOT", "boot.img", 0x10, 4, 1));
    const std::string md5 = Write("md5.img", Bytes(9000, '\x11'));
    const std::string md5Tar = Write("md5.tar", tf::TarBytes({{"md5.img", Pattern(4096, 5)}}));
    // The package of `members` in `format` ("python": tarfile's default).
    auto pack = [&](const std::string& format, const std::string& name, const std::vector<std::string>& members) {
        const std::string tar = env.Path(format + "/" + name);
        std::filesystem::create_directories(env.Path(format));
        std::string command;
        if (format == "python") {
            command = "cd " + tvtest::Quote(src) + " && python3 -c 'import sys, tarfile\n"
                      "with tarfile.open(sys.argv[1], \"w\") as t:\n"
                      "    for m in sys.argv[2:]: t.add(m)' " + tvtest::Quote(tar);
        } else {
            command = "tar" + (format == "default" ? std::string() : " --format=" + format) + " -cf " +
                      tvtest::Quote(tar) + " -C " + tvtest::Quote(src);
        }
        for (const std::string& m : members) command += " " + m;
        EXPECT_TRUE(tvtest::Shell(command)) << command;
        return tar;
    };
    const uint8_t fill = static_cast<uint8_t>(Options().DefaultData & 0xFF);
    auto merge = [&](uint16_t algorithm, const std::vector<std::string>& paths, Bytes& image) {
        Select(algorithm, 8 << 20);
        Script(paths);
        std::string path = "untouched";
        const bool merged = InvokeMerge(&path);
        image.assign(ctrl->Buffer().BufferSize(), '\0');
        EXPECT_TRUE(ctrl->Buffer().ReadData(0, image.data(), image.size()));
        return merged;
    };

    for (const bool tarvelN : {false, true}) {
        if (tarvelN) {
            ctrl->Release();
            ctrl = new CTarvelKActiveXACtrl(TarvelNValues());
            ASSERT_EQ(ctrl->CreateControlWindow(host.hwnd(), nullptr, &hwnd), S_OK);
            ctrl->Buffer().OpenBufferFile(-1);
            ctrl->RunFlag = 1;
        }
        for (const std::string format : {"python", "default", "ustar", "gnu", "posix"}) {
            const std::string ap = pack(format, "AP.tar", {"boot.img", "modem.bin"});
            const std::string ufs = pack(format, "ufs.tar", {"UFS_Header.bin", "boot.img"});
            const bool pax = format == "python" || format == "posix";
            for (const uint16_t algorithm : {263, 264, 266, 267, 273, 279, 290, 400}) {
                SCOPED_TRACE(std::string(tarvelN ? "Tarvel-N " : "Tarvel-K ") + format + " " +
                             std::to_string(algorithm));
                const std::string tar = algorithm == 400 ? ufs : ap;
                const std::vector<std::string> paths = algorithm < 273    ? std::vector<std::string>{tar}
                                                       : algorithm == 400 ? std::vector<std::string>{pit, md5Tar, tar}
                                                                          : std::vector<std::string>{pit, md5, tar};
                Bytes image;
                ASSERT_TRUE(merge(algorithm, paths, image)) << ::testing::PrintToString(Lines());
                if (algorithm < 273) {
                    EXPECT_TRUE(image == tf::ExpectedTarMergeImage(algorithm >= 266, {tar}, fill, kDevice));
                    continue;
                }
                const std::string plain = Write(format + "/plain.tar", WithoutPaxHeaders(tvtest::ReadFile(tar)));
                std::vector<std::string> plainPaths = paths;
                plainPaths.back() = plain;
                Bytes plainImage;
                ASSERT_TRUE(merge(algorithm, plainPaths, plainImage));
                // The UFS merge sizes the image by every entry: the room of
                // the headers is left zero behind the image.
                ASSERT_GE(image.size(), plainImage.size());
                EXPECT_EQ(image.size() > plainImage.size(), algorithm == 400 && pax);
                EXPECT_TRUE(image.substr(0, plainImage.size()) == plainImage);
                EXPECT_EQ(image.find_first_not_of('\0', plainImage.size()), Bytes::npos);
            }
        }
    }
}

TEST_F(FileMergeTest, NoDeviceRecordsOnlyTheReason) {
    Script({});
    std::string path = "untouched";
    EXPECT_FALSE(InvokeMerge(&path));
    EXPECT_EQ(path, "untouched");
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(Lines(), std::vector<std::string>{"UM_MESSAGE_REQUEST 4 No device library: run Upload Library first."});
}

}  // namespace
