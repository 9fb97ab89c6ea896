// The TAR, MD5 and PIT package merges of the Tarvel-W control: packages made
// by GNU tar (ustar and gnu formats), md5sum and img2simg; the image compared
// with the packages' members placed as the image layout says, the expanded
// partitions with what simg2img makes of them; "Merge.txt"; the refusals and
// a stop.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "control/buffer/merges/binary_merge.h"
#include "control/buffer/merges/emmc_files.h"
#include "control/buffer/packages/tar_package.h"
#include "control/dialogs/binary_merge_dlg.h"
#include "tests/buffer/merge_fixtures.h"
#include "tests/buffer/merge_test_support.h"
#include "tests/buffer/tar_merge_fixtures.h"
#include "tests/dialogs/md5_pit_fixtures.h"
#include "tests/dialogs/scripted_desktop.h"
#include "tests/tvw_control/tvw_fixture.h"

namespace {

using namespace tvtest::merges;
namespace tf = tvtest::tarmerge;
using tvtest::Quote;
using tvtest::Shell;

constexpr const char* kDeviceName = "KLMAG2GEAC-B031";
constexpr uint8_t kDefault = 0x5A;  // the DefaultData option
constexpr char kEarlier = '\x3C';   // what the buffer held before
constexpr uint32_t kDeviceBytes = 1 << 20;

// The PIT package layout.
constexpr uint64_t kPitAt = 512, kMd5At = 0x2200, kMd5Bytes = 4'168'704, kMembersAt = 0x402200;

enum class Kind { Tar, TarTrailer, Pit, Pit32 };

// The identity: the device name, then the sums as "%04X" texts with a NUL.
Bytes Stamp(const Sums& s) { return Field(kDeviceName, 20) + s.checksum + '\0' + s.crc + '\0'; }

uint64_t Le32(const Bytes& b, uint64_t at) { return tf::GetLe(b, at, 4); }

class TvwPackageTest : public tvwtest::TvwDesktopTest<tvtest::ScriptedDesktop> {
protected:
    void SetUp() override {
        TvwDesktopTest::SetUp();
        missing = tvtest::MissingMergeTool();
        if (missing.empty() && !tvtest::HaveTool("md5sum")) missing = "md5sum";
    }

    // The only device, of `pack`; the buffer made for it holds kEarlier.
    void Device(uint32_t pack) {
        tvwtest::WriteLibrary(LibraryPath(0), {{"SAMSUNG", kDeviceName, pack, 1, 8, kDeviceBytes}});
        Options().UnitSelection = 0;
        Options().DefaultData = kDefault;
        ctrl->Buffer().OpenBufferFile(-1);
        ctrl->SelectedDevice = 0;
        ASSERT_TRUE(ctrl->ReloadLibrary());
        ASSERT_TRUE(ctrl->Buffer().FillData(0, kDeviceBytes, static_cast<uint8_t>(kEarlier)));
        ctrl->RunFlag = 1;
        ctrl->HostChecksum = ctrl->HostCRC = 0x1234;
        host.clear();
        std::filesystem::remove_all(env.moduleDir() + "/Log");
    }
    int64_t RecordEnd() { return ctrl->Buffer().DeviceRecord(0)->ChecksumEnd; }

    Bytes BufferBytes() {
        Bytes out(ctrl->Buffer().BufferSize(), '\0');
        EXPECT_TRUE(ctrl->Buffer().ReadData(0, out.data(), out.size()));
        return out;
    }
    std::string Log() {
        std::string log;
        const std::string folder = env.moduleDir() + "/Log";
        if (!std::filesystem::exists(folder)) return log;
        for (const auto& f : std::filesystem::directory_iterator(folder)) log += tvtest::ReadFile(f.path().string());
        return log;
    }

    // The dialogs answer with these paths.
    void AnswerTars(const std::vector<std::string>& tars) {
        AnswerDialog<emmc_files::TarFiles>("CeMMCFileOpen263", [tars](emmc_files::TarFiles& f) {
            std::string* rows[] = {&f.TarFilePath1, &f.TarFilePath2, &f.TarFilePath3};
            for (size_t i = 0; i < tars.size(); ++i) *rows[i] = tars[i];
            return true;
        });
    }
    void AnswerPit(const std::string& pit, const std::string& md5, const std::vector<std::string>& tars) {
        binary_merge::PathList paths{};
        paths[0] = pit;
        paths[1] = md5;
        for (size_t i = 0; i < tars.size(); ++i) paths[2 + i] = tars[i];
        AnswerMergeFiles(paths, tvbuf::Md5TableBytes{});
    }

    BOOL Run(Kind kind) {
        path = "unchanged";
        switch (kind) {
            case Kind::Tar: return ctrl->MergeTarImages(path);
            case Kind::TarTrailer: return ctrl->MergeTarImagesWithTrailer(path);
            case Kind::Pit: return ctrl->MergePitMd5(path);
            case Kind::Pit32: return ctrl->MergePitMd5Sparse32(path);
        }
        return FALSE;
    }

    // `image` before its identity: the sums of the whole buffer (the first
    // `skip` bytes counted as erased) stamped at `identityAt`; the buffer,
    // BufferEnd and the host sums agree; the record's range is not touched.
    void ExpectImage(Bytes image, uint64_t skip, uint64_t identityAt, int64_t recordEnd) {
        const Sums sums = Expected(image, skip, image.size() - 1);
        image.replace(identityAt, 30, Stamp(sums));
        EXPECT_EQ(ctrl->Buffer().BufferSize(), image.size());
        EXPECT_EQ(Options().BufferEnd, image.size() - 1);
        EXPECT_EQ(RecordEnd(), recordEnd);
        const Bytes got = BufferBytes();
        if (got != image) {
            size_t at = 0;
            while (at < got.size() && at < image.size() && got[at] == image[at]) ++at;
            ADD_FAILURE() << "first differing byte at 0x" << std::hex << at;
        }
        EXPECT_EQ(Hex4(ctrl->HostChecksum), sums.checksum);
        EXPECT_EQ(Hex4(ctrl->HostCRC), sums.crc);
    }
    void ExpectUntouched() {
        EXPECT_EQ(ctrl->Buffer().BufferSize(), kDeviceBytes);
        EXPECT_TRUE(BufferBytes() == Bytes(kDeviceBytes, kEarlier));
        EXPECT_EQ(ctrl->HostChecksum, 0x1234);
    }

    // An ext4 partition made sparse by img2simg (`name`.simg) and what
    // simg2img makes of it again (`name`.raw), in the work folder.
    struct Partition {
        std::string simg, raw;
    };
    Partition MakePartition(const std::string& name, uint32_t seed) {
        const std::string work = env.Path("work");
        Partition p{work + "/" + name + ".simg", work + "/" + name + ".raw"};
        const tvtest::FileList files = {{"notes.txt", tvtest::KnownContent(40'000, seed)},
                                        {"data.bin", tvtest::KnownContent(250'000, seed + 1)}};
        EXPECT_TRUE(tvtest::MakeExt4Image(work, p.simg, 6144, files, true));
        EXPECT_TRUE(Shell("simg2img " + Quote(p.simg) + " " + Quote(p.raw)));
        return p;
    }
    // GNU tar of `names` in the folder `from`.
    std::string Pack(const std::string& name, const std::string& format, const std::string& from,
                     const std::vector<std::string>& names) {
        const std::string tar = env.Path(name);
        std::string command = "tar --format=" + format + " -cf " + Quote(tar) + " -C " + Quote(from);
        for (const auto& n : names) command += " " + Quote(n);
        EXPECT_TRUE(Shell(command)) << command;
        return tar;
    }

    // The expanded data at `at` laid back on the runs `runs` (start, bytes)
    // gives what simg2img made of the partition.
    void ExpectRunsGive(const Bytes& image, uint64_t at, const std::vector<std::pair<uint64_t, uint64_t>>& runs,
                        const std::string& rawPath) {
        const Bytes raw = tvtest::ReadFile(rawPath);
        Bytes rebuilt(raw.size(), '\0');
        uint64_t from = at;
        for (auto [start, bytes] : runs) {
            ASSERT_LE(start + bytes, rebuilt.size());
            rebuilt.replace(start, bytes, image.substr(from, bytes));
            from += bytes;
        }
        EXPECT_TRUE(rebuilt == raw);
    }

    std::string missing;
    std::string path;
};

// ---- 263/264 and 266/267 ------------------------------------------------------------------

// Two archives of GNU tar: a sparse ext4 partition with its md5sum line and a
// raw image, then a raw image. The image is the members as the layout places
// them (slots or table in front, the stream at 8192 or 512, the identity at
// 7680 or 480), every rewritten header with its old checksum field; the expanded
// partition laid on its runs is what simg2img gives.
TEST_F(TvwPackageTest, TarMergesPlaceTheMembersAndExpandThePartitions) {
    if (!missing.empty()) GTEST_SKIP() << missing << " is not installed";
    const Partition system = MakePartition("system", 3);
    const std::string pkg = env.Path("pkg");
    std::filesystem::create_directories(pkg);
    std::filesystem::copy_file(system.simg, pkg + "/system.img");
    ASSERT_TRUE(Shell("(cd " + Quote(pkg) + " && md5sum system.img > ../line.txt && cat ../line.txt >> system.img)"));
    tvtest::WriteFile(pkg + "/boot.img", tvtest::KnownContent(3000, 5));
    tvtest::WriteFile(pkg + "/recovery.img", tvtest::KnownContent(5120, 6));
    const std::optional<tf::Expansion> x = tf::Expand(tvtest::ReadFile(system.simg));
    ASSERT_TRUE(x);
    const uint64_t r = x->data.size();
    const uint64_t line = tvtest::ReadFile(env.Path("line.txt")).size();

    struct Case {
        uint32_t pack;
        Kind kind;
        const char* format;
        bool trailer;
        uint64_t streamAt, identityAt, skip;
    } cases[] = {
        {263, Kind::Tar, "ustar", false, 8192, 7680, 8192},
        {264, Kind::Tar, "gnu", false, 8192, 7680, 8192},
        {266, Kind::TarTrailer, "ustar", true, 512, 480, 512},
        {267, Kind::TarTrailer, "gnu", true, 512, 480, 512},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pack);
        ASSERT_NO_FATAL_FAILURE(Device(c.pack));
        const int64_t recordEnd = RecordEnd();
        const std::string a = Pack("a.tar", c.format, pkg, {"system.img", "boot.img"});
        const std::string b = Pack("b.tar", c.format, pkg, {"recovery.img"});
        AnswerTars({a, b});
        ASSERT_TRUE(Run(c.kind)) << Log();
        EXPECT_EQ(path, a);

        Bytes image = tf::ExpectedTarMergeImage(c.trailer, {a, b}, kDefault, kDeviceName);
        // The identity's place as it stood before the stamp.
        image.replace(c.identityAt, 30, Bytes(30, c.trailer ? static_cast<char>(kDefault) : '\0'));
        ExpectImage(image, c.skip, c.identityAt, recordEnd);

        // The rewritten header: the expanded length and the line; the checksum
        // field as the archive had it.
        const Bytes got = BufferBytes();
        const Bytes header = got.substr(c.streamAt, 512);
        EXPECT_EQ(*tvbuf::TarSize(reinterpret_cast<const uint8_t*>(header.data())), static_cast<int64_t>(r + line));
        EXPECT_EQ(header.substr(148, 8), tvtest::ReadFile(a).substr(148, 8));
        EXPECT_FALSE(tvbuf::TarChecksumMatches(reinterpret_cast<const uint8_t*>(header.data())));
        // The runs: byte extents in slot 0, or the map behind the line's padding.
        std::vector<std::pair<uint64_t, uint64_t>> runs;
        if (!c.trailer) {
            ASSERT_EQ(Le32(got, 8), r);
            for (uint64_t at = 12; at + 8 <= 508 && Le32(got, at + 4) != 0; at += 8)
                runs.emplace_back(Le32(got, at), Le32(got, at + 4));
        } else {
            ASSERT_EQ(got.substr(0, 8), "EXTPART1");
            ASSERT_EQ(Le32(got, 8), r);
            const uint64_t map = tf::RoundUp512(c.streamAt + 512 + r + line);
            for (uint64_t i = 0; i < Le32(got, map); ++i)
                runs.emplace_back(Le32(got, map + 4 + 8 * i) * 512, Le32(got, map + 8 + 8 * i));
        }
        ASSERT_FALSE(runs.empty());
        ExpectRunsGive(got, c.streamAt + 512, runs, system.raw);
        // The md5sum line follows the expanded data.
        EXPECT_EQ(got.substr(c.streamAt + 512 + r, line), tvtest::ReadFile(env.Path("line.txt")));
        // The expansion logs the sparse file header.
        EXPECT_NE(Log().find("////// File Header[Block Size] : 0x1000"), std::string::npos);
    }
}

// ---- 273 and 279 ------------------------------------------------------------------------

// The PIT package image worked out from the files: table (entry 0 tagged from
// the start), PIT at 512, MD5 content at 0x2200, the members from 0x402200 in
// archive order ("meta-data/" ones too), the sparse one with its expanded
// length and its old checksum field, its data, padding and run trailer; the end
// block. The identity's place is left zero.
Bytes ExpectedPitImage(const std::string& pit, const std::string& md5, bool md5IsTar, const std::string& tar,
                       const std::string& sparseName, const tf::Expansion& x) {
    Bytes image(kMembersAt, '\0');
    const Bytes pitBytes = tvtest::ReadFile(pit).substr(0, 8192);
    image.replace(kPitAt, pitBytes.size(), pitBytes);
    const Bytes md5Bytes = tvtest::ReadFile(md5).substr(md5IsTar ? 512 : 0, kMd5Bytes);
    image.replace(kMd5At, md5Bytes.size(), md5Bytes);
    Bytes table(256, '\0');
    table.replace(0, 8, "EXTPART1");
    for (auto [header, data] : tf::ReadMembers(tvtest::ReadFile(tar))) {
        if (header.substr(0, sparseName.size() + 1) != sparseName + '\0') {
            image += header + data;
            image.resize(tf::RoundUp512(image.size()), '\0');
            continue;
        }
        const uint64_t r = x.data.size();
        tf::Octal(header, 124, 11, r);
        image += header + x.data;
        image.resize(tf::RoundUp512(image.size()), '\0');
        Bytes map(4 + 8 * x.sectorExtents.size(), '\0');
        tf::PutLe(map, 0, x.sectorExtents.size(), 4);
        for (size_t i = 0; i < x.sectorExtents.size(); ++i) {
            tf::PutLe(map, 4 + 8 * i, x.sectorExtents[i].first, 4);
            tf::PutLe(map, 8 + 8 * i, x.sectorExtents[i].second, 4);
        }
        map.resize(map.size() + 512 - (r + map.size()) % 512, '\0');
        image += map;
        tf::PutLe(table, 8, r, 4);
        tf::PutLe(table, 12, map.size(), 4);
    }
    image += Bytes(512, '\0');
    image.replace(0, 256, table);
    return image;
}

// PIT, MD5 package (GNU tar, or raw) and one GNU tar package of a raw image,
// a sparse ext4 partition (28/12 for 273, 32/16 for 279) and a "meta-data/"
// entry: the image as the layout places them, the partition as simg2img
// gives it, "Merge.txt" beside the PIT with CR LF lines, each member's name
// in the log, the caller's path left as it was.
TEST_F(TvwPackageTest, PitPackagesPlaceEveryMemberAndReport) {
    if (!missing.empty()) GTEST_SKIP() << missing << " is not installed";
    const Partition system = MakePartition("system", 8);
    const std::optional<tf::Expansion> x = tf::Expand(tvtest::ReadFile(system.simg));
    ASSERT_TRUE(x);
    const std::string pkg = env.Path("pkg");
    std::filesystem::create_directories(pkg + "/meta-data");
    tvtest::WriteFile(pkg + "/boot.img", tvtest::KnownContent(3000, 9));
    tvtest::WriteFile(pkg + "/meta-data/fota.zip", tvtest::KnownContent(700, 10));
    tvtest::WriteFile(pkg + "/md5.img", tvtest::KnownContent(12'000, 11));
    const std::string pit = env.Path("set/device.pit");
    tvtest::WriteFile(pit, tvtest::PitBytes({{0x50, 0, 2, 0, "PIT", "", ""},
                                             {0x53, 0x100, 0x800, 0, "SYSTEM", "system.img", ""}}));

    struct Case {
        uint32_t pack;
        Kind kind;
        const char* format;
        bool md5IsTar;
    } cases[] = {
        {273, Kind::Pit, "gnu", true},
        {279, Kind::Pit32, "ustar", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pack);
        ASSERT_NO_FATAL_FAILURE(Device(c.pack));
        const int64_t recordEnd = RecordEnd();
        std::filesystem::remove(pkg + "/system.img");
        if (c.pack == 279)
            ASSERT_TRUE(tvtest::WriteLongFormSparse(system.simg, pkg + "/system.img"));
        else
            std::filesystem::copy_file(system.simg, pkg + "/system.img");
        const std::string md5 =
            c.md5IsTar ? Pack("md5.img.tar", "ustar", pkg, {"md5.img"}) : pkg + "/md5.img";
        const std::string tar = Pack("AP.tar", c.format, pkg, {"boot.img", "system.img", "meta-data/fota.zip"});
        std::filesystem::remove(env.Path("set/Merge.txt"));
        AnswerPit(pit, md5, {tar});
        ASSERT_TRUE(Run(c.kind));
        EXPECT_EQ(path, "unchanged");

        const Bytes image = ExpectedPitImage(pit, md5, c.md5IsTar, tar, "system.img", *x);
        ExpectImage(image, 512, 480, recordEnd);
        // The sparse member follows boot.img: its data behind its header.
        const uint64_t dataAt = kMembersAt + 512 + tf::RoundUp512(3000) + 512;
        std::vector<std::pair<uint64_t, uint64_t>> runs;
        for (auto [sector, bytes] : x->sectorExtents) runs.emplace_back(sector * 512, bytes);
        ExpectRunsGive(BufferBytes(), dataAt, runs, system.raw);

        const std::string report = tvtest::ReadFile(env.Path("set/Merge.txt"));
        EXPECT_EQ(report.find("\r\r"), std::string::npos);
        const Sums sums = Expected(image, 512, image.size() - 1);
        const std::string rest = "Select Equipment : Tarvel W \r\nSelect Device : " + std::string(kDeviceName) +
                                 " \r\nChecksum : " + sums.checksum + "h / CRC : " + sums.crc + "h \r\nPIT : " + pit +
                                 " \r\nMD5 : " + md5 + " \r\nTAR1 : " + tar + " \r\n";
        EXPECT_TRUE(std::regex_match(report.substr(0, report.find('\n') + 1),
                                     std::regex(R"(Merge Time : \[\d{4}-\d\d-\d\d\] \d\d:\d\d:\d\d \r\n)")));
        EXPECT_EQ(report.substr(report.find('\n') + 1), rest);
        const std::string log = Log();
        for (const char* name : {"boot.img", "system.img", "meta-data/fota.zip"})
            EXPECT_NE(log.find(std::string("// !!!!!!!!!!!!!!!!!!Name[TAR Header] : ") + name), std::string::npos)
                << name;
    }
}

// MD5 SAVE of the merge dialog to a ".tar" target: the package's header as
// read, then the table and zeros, so the saved file merges as its package
// did and gives the same image.
TEST_F(TvwPackageTest, SavedTarMd5ImageMergesAsItsPackage) {
    if (!missing.empty()) GTEST_SKIP() << missing << " is not installed";
    const std::string pkg = env.Path("pkg");
    tvtest::WriteFile(pkg + "/boot.img", tvtest::KnownContent(3000, 16));
    // The package's image is the table alone: what a save keeps of it.
    tvtest::WriteFile(pkg + "/md5.img", tvtest::TableBytes(tvtest::Md5TableWithEop(4)));
    const std::string tar = Pack("AP.tar", "ustar", pkg, {"boot.img"});
    const std::string pit = env.Path("set/device.pit");
    tvtest::WriteFile(pit, tvtest::PitBytes({{0x50, 0, 2, 0, "PIT", "", ""}}));
    const std::string package = Pack("set/MD5_pkg.tar", "ustar", pkg, {"md5.img"});
    const std::string saved = env.Path("out/md5_saved.tar");
    std::filesystem::create_directories(env.Path("out"));
    for (auto [pack, kind] : {std::pair{273u, Kind::Pit}, std::pair{279u, Kind::Pit32}}) {
        SCOPED_TRACE(pack);
        ASSERT_NO_FATAL_FAILURE(Device(pack));
        AnswerPit(pit, package, {tar});
        ASSERT_TRUE(Run(kind)) << Log();
        const Bytes fromPackage = BufferBytes();

        // "md5.img" beside the package exists: the save asks for the target.
        tvtest::WriteFile(env.Path("set/md5.img"), Bytes(16, '\0'));
        std::filesystem::remove(saved);
        desktop.saves = {saved};
        ASSERT_NO_FATAL_FAILURE(Device(pack));
        AnswerDialog<binary_merge::MergeFiles>(binary_merge::kDialogName, [&](binary_merge::MergeFiles& f) {
            auto* dlg = dynamic_cast<CEMMCFileOpenDlg273*>(&f);
            if (!dlg) return false;
            dlg->Grid().SetPathText(binary_merge::kPitRow, QString::fromStdString(pit));
            dlg->Grid().SetPathText(binary_merge::kMd5Row, QString::fromStdString(package));
            dlg->OnMd5Save();
            f.Paths = {};
            f.Paths[0] = pit;
            f.Paths[1] = saved;
            f.Paths[2] = tar;
            return true;
        });
        ASSERT_TRUE(Run(kind)) << Log();
        const Bytes savedBytes = tvtest::ReadFile(saved);
        EXPECT_EQ(savedBytes.size(), kMd5Bytes);
        EXPECT_TRUE(savedBytes.substr(0, 512) == tvtest::ReadFile(package).substr(0, 512));
        EXPECT_TRUE(BufferBytes() == fromPackage);
    }
}

// A PIT package without a sparse member: table entry 0 carries "EXTPART1"
// with no lengths, the rest of the table is zero.
TEST_F(TvwPackageTest, PitTableEntryZeroIsTaggedWithoutSparseMembers) {
    if (!missing.empty()) GTEST_SKIP() << missing << " is not installed";
    const std::string pkg = env.Path("pkg");
    tvtest::WriteFile(pkg + "/boot.img", tvtest::KnownContent(3000, 14));
    const std::string tar = Pack("a.tar", "ustar", pkg, {"boot.img"});
    const std::string pit = env.Path("set/device.pit");
    tvtest::WriteFile(pit, tvtest::PitBytes({{0x50, 0, 2, 0, "PIT", "", ""}}));
    const std::string md5 = env.Path("set/md5.img");
    tvtest::WriteFile(md5, Bytes(9000, '\x11'));
    for (auto [pack, kind] : {std::pair{273u, Kind::Pit}, std::pair{279u, Kind::Pit32}}) {
        SCOPED_TRACE(pack);
        ASSERT_NO_FATAL_FAILURE(Device(pack));
        AnswerPit(pit, md5, {tar});
        ASSERT_TRUE(Run(kind)) << Log();
        EXPECT_EQ(BufferBytes().substr(0, 256), "EXTPART1" + Bytes(248, '\0'));
    }
}

// Members that hold no regular file (a directory, the pax headers of times
// python's tarfile in its default format and GNU tar's posix format write
// before each member) are placed by every merge like any other member, as
// their header and records: the member stream in the buffer is the
// archive's, up to its end block. So on every pack, for GNU tar in each
// format and for tarfile.
TEST_F(TvwPackageTest, EveryMemberIsPlacedWhateverItsType) {
    if (!missing.empty()) GTEST_SKIP() << missing << " is not installed";
    const std::string d = env.Path("d");
    tvtest::WriteFile(d + "/sub/a.img", tvtest::KnownContent(3000, 15));
    tvtest::WriteFile(d + "/b.img", tvtest::KnownContent(1000, 16));
    const std::string pit = env.Path("set/device.pit");
    tvtest::WriteFile(pit, tvtest::PitBytes({{0x50, 0, 2, 0, "PIT", "", ""}}));
    const std::string md5 = env.Path("set/md5.img");
    tvtest::WriteFile(md5, Bytes(9000, '\x11'));
    struct Case {
        uint32_t pack;
        Kind kind;
        uint64_t streamAt;
    } cases[] = {
        {263, Kind::Tar, 8192},          {264, Kind::Tar, 8192},         {266, Kind::TarTrailer, 512},
        {267, Kind::TarTrailer, 512},    {273, Kind::Pit, kMembersAt},   {279, Kind::Pit32, kMembersAt},
    };
    for (const std::string format : {"ustar", "gnu", "posix", "default", "python"}) {
        std::string tar;
        if (format == "python") {
            // tarfile names every pax header "././@PaxHeader": two members,
            // so that the PIT packages meet that name twice.
            tar = env.Path("p-python.tar");
            ASSERT_TRUE(Shell("cd " + Quote(d) + " && python3 -c 'import sys, tarfile\n"
                              "with tarfile.open(sys.argv[1], \"w\") as t: t.add(\"sub/a.img\"); t.add(\"b.img\")' " +
                              Quote(tar)));
        } else if (format == "default") {
            tar = env.Path("p-default.tar");
            ASSERT_TRUE(Shell("tar -cf " + Quote(tar) + " -C " + Quote(d) + " sub b.img"));
        } else {
            tar = Pack("p-" + format + ".tar", format, d, {"sub", "b.img"});
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(format + " " + std::to_string(c.pack));
            ASSERT_NO_FATAL_FAILURE(Device(c.pack));
            if (c.kind == Kind::Pit || c.kind == Kind::Pit32)
                AnswerPit(pit, md5, {tar});
            else
                AnswerTars({tar});
            ASSERT_TRUE(Run(c.kind)) << Log();
            Bytes stream;
            for (const auto& [header, data] : tf::ReadMembers(tvtest::ReadFile(tar))) {
                stream += header + data;
                stream.resize(tf::RoundUp512(stream.size()), '\0');
            }
            const Bytes got = BufferBytes();
            ASSERT_EQ(got.size(), c.streamAt + stream.size() + 512);
            EXPECT_TRUE(got.substr(c.streamAt, stream.size()) == stream);
            if (format == "ustar") {
                EXPECT_EQ(got.substr(c.streamAt, 5), Bytes("sub/\0", 5));
                EXPECT_EQ(got.substr(c.streamAt + 512, 10), Bytes("sub/a.img\0", 10));
            }
            if (format == "posix" || format == "python") {
                EXPECT_EQ(got[c.streamAt + 156], 'x');
            }
        }
    }

    // Two members of one real name stay refused in a PIT package.
    const std::string twice = env.Path("p-twice.tar");
    ASSERT_TRUE(Shell("cd " + Quote(d) + " && python3 -c 'import sys, tarfile\n"
                      "with tarfile.open(sys.argv[1], \"w\") as t: t.add(\"b.img\"); t.add(\"b.img\")' " +
                      Quote(twice)));
    for (auto [pack, kind] : {std::pair{273u, Kind::Pit}, std::pair{279u, Kind::Pit32}}) {
        SCOPED_TRACE(pack);
        ASSERT_NO_FATAL_FAILURE(Device(pack));
        AnswerPit(pit, md5, {twice});
        EXPECT_FALSE(Run(kind));
        ExpectUntouched();
        EXPECT_EQ(Count(Warning("The name has the same partition.")), 1u) << ::testing::PrintToString(Lines());
    }
}

// ---- Refusals and a stop ----------------------------------------------------------------

// Packages each merge refuses before the buffer is touched, with the reason
// in the log: a header whose checksum was left stale, a member cut short, a
// sparse member whose MD5 sum line is missing, is not one, or names more than
// a name field holds.
TEST_F(TvwPackageTest, BrokenPackagesAreRefusedBeforeTheBufferIsTouched) {
    if (!missing.empty()) GTEST_SKIP() << missing << " is not installed";
    const std::string pkg = env.Path("pkg");
    tvtest::WriteFile(pkg + "/boot.img", tvtest::KnownContent(3000, 12));
    const std::string good = Pack("good.tar", "ustar", pkg, {"boot.img"});
    Bytes staleBytes = tvtest::ReadFile(good);
    staleBytes[100] = '7';  // mode changed, checksum left
    const std::string stale = env.Path("stale.tar");
    tvtest::WriteFile(stale, staleBytes);
    const std::string cut = env.Path("cut.tar");
    tvtest::WriteFile(cut, tvtest::ReadFile(good).substr(0, 512 + 2000));

    const Bytes image = tf::SparseImage({tf::RawBlocks(2, 1), tf::Gap(3), tf::FillBlocks(1, 7)});
    auto sparseTar = [&](const std::string& name, const Bytes& tail) {
        const std::string file = env.Path(name);
        tvtest::WriteFile(file, tf::TarBytes({{"system.img", image + tail}}));
        return file;
    };
    const std::string noLine = sparseTar("noline.tar", "");
    const std::string badLine = sparseTar("badline.tar", Bytes(32, 'a') + " -system.img\n");
    const std::string longLine = sparseTar("longline.tar", Bytes(32, 'a') + "  " + Bytes(101, 'n') + "\n");

    struct Case {
        const char* name;
        uint32_t pack;
        Kind kind;
        std::string tar;
        const char* why;
    } cases[] = {
        {"stale checksum, 263", 263, Kind::Tar, stale, "bad header checksum"},
        {"stale checksum, 273", 273, Kind::Pit, stale, "bad header checksum"},
        {"member cut short, 266", 266, Kind::TarTrailer, cut, "entry data runs past the end of the file"},
        {"member cut short, 279", 279, Kind::Pit32, cut, "entry data runs past the end of the file"},
        {"no MD5 sum line", 263, Kind::Tar, noLine, "no MD5 sum line"},
        {"not an MD5 sum line", 266, Kind::TarTrailer, badLine, "no MD5 sum line"},
        {"name longer than a name field", 263, Kind::Tar, longLine, "no MD5 sum line"},
    };
    const std::string pit = env.Path("set/device.pit");
    tvtest::WriteFile(pit, tvtest::PitBytes({{0x50, 0, 2, 0, "PIT", "", ""}}));
    const std::string md5 = env.Path("set/md5.img");
    tvtest::WriteFile(md5, Bytes(9000, '\x11'));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Device(c.pack));
        if (c.kind == Kind::Tar || c.kind == Kind::TarTrailer)
            AnswerTars({c.tar});
        else
            AnswerPit(pit, md5, {c.tar});
        EXPECT_FALSE(Run(c.kind));
        ExpectUntouched();
        EXPECT_NE(Log().find(c.why), std::string::npos) << Log();
    }
}

// The same refusals through the control's file merge, told in the window:
// an entry whose size field (octal or base-256) runs past its archive, a
// sparse image with a chunk of 2^32 - 1 blocks. No tool is needed.
TEST_F(TvwPackageTest, RefusalsAreToldInTheWindow) {
    const Bytes data = tvtest::KnownContent(1000, 14);
    const std::string cut = env.Path("cut.tar");
    tvtest::WriteFile(cut, tf::UstarHeader("a.bin", 3000) + data);
    Bytes header256 = tf::UstarHeader("a.bin", 0);
    header256.replace(124, 12, 12, '\0');
    header256[124] = static_cast<char>(0x80);
    tf::PutLe(header256, 134, 0xB80B, 2);  // 3000, big-endian
    tf::HeaderChecksum(header256);
    const std::string cut256 = env.Path("cut256.tar");
    tvtest::WriteFile(cut256, header256 + data);
    const std::string cutLine = ": the entry \"a.bin\" runs past the end of the file: its size field gives 3000 "
                                "bytes, the file holds 1000 behind its header.";
    const std::string huge = env.Path("huge.tar");
    tvtest::WriteFile(huge, tf::TarBytes({{"system.img", tf::SparseImage({{0xCAC1, 0xFFFFFFFFu, ""}})}}));
    const std::string pit = env.Path("set/device.pit");
    tvtest::WriteFile(pit, tvtest::PitBytes({{0x50, 0, 2, 0, "PIT", "", ""}}));
    const std::string md5 = env.Path("set/md5.img");
    tvtest::WriteFile(md5, Bytes(9000, '\x11'));
    struct Case {
        const char* name;
        uint32_t pack;
        std::string tar;
        std::string line;
    } cases[] = {
        {"263, octal size", 263, cut, cut + cutLine},
        {"266, base-256 size", 266, cut256, cut256 + cutLine},
        {"273, octal size", 273, cut, cut + cutLine},
        {"279, base-256 size", 279, cut256, cut256 + cutLine},
        {"266, a chunk of 2^32 - 1 blocks", 266, huge,
         huge + ": the entry \"system.img\" is refused: sparse image that cannot be expanded: chunk 0 (raw, "
                "4294967295 blocks) runs past the end of the entry."},
        {"273, a chunk of 2^32 - 1 blocks", 273, huge,
         huge + ": the entry \"system.img\" is refused: sparse image that cannot be expanded: chunk 0 (raw, "
                "4294967295 blocks) runs past the end of the entry."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Device(c.pack));
        if (c.pack < 270)
            AnswerTars({c.tar});
        else
            AnswerPit(pit, md5, {c.tar});
        std::string handed = "untouched";
        EXPECT_FALSE(Call(dispid_w::FileMerge, {Variant::BstrRef(&handed)}).boolVal());
        ExpectUntouched();
        EXPECT_EQ(Count(Request(MK_LOG, "File Merge : " + c.line)), 1u) << ::testing::PrintToString(Lines());
    }
}

// A stop during the fill or the sums ends the merge with FALSE: no identity
// at its place, no sums, the stop in the log.
TEST_F(TvwPackageTest, AStopEndsTheMergeWithoutAStamp) {
    if (!missing.empty()) GTEST_SKIP() << missing << " is not installed";
    const std::string pkg = env.Path("pkg");
    tvtest::WriteFile(pkg + "/boot.img", tvtest::KnownContent(3000, 13));
    const std::string tar = Pack("a.tar", "gnu", pkg, {"boot.img"});
    const std::string pit = env.Path("set/device.pit");
    tvtest::WriteFile(pit, tvtest::PitBytes({{0x50, 0, 2, 0, "PIT", "", ""}}));
    const std::string md5 = env.Path("set/md5.img");
    tvtest::WriteFile(md5, Bytes(9000, '\x11'));
    struct Case {
        uint32_t pack;
        Kind kind;
        uint64_t identityAt;
    } cases[] = {{263, Kind::Tar, 7680}, {266, Kind::TarTrailer, 480}, {273, Kind::Pit, 480}};
    for (const auto& c : cases) {
        for (const std::string& at : {kFillStarted, kCRCStarted}) {
            SCOPED_TRACE(std::to_string(c.pack) + " " + at);
            ASSERT_NO_FATAL_FAILURE(Device(c.pack));
            if (c.kind == Kind::Pit) {
                AnswerPit(pit, md5, {tar});
                std::filesystem::remove(env.Path("set/Merge.txt"));
            } else {
                AnswerTars({tar});
            }
            host.OnMessage([this, at](const tvtest::RecordedMessage& m) -> LRESULT {
                if (tvtest::RecordingHost::Format(m) == at) ctrl->RunFlag = 0;
                return 0;
            });
            EXPECT_FALSE(Run(c.kind));
            host.OnMessage({});
            EXPECT_EQ(BufferBytes().substr(c.identityAt, 30), Bytes(30, '\0'));
            EXPECT_EQ(ctrl->Buffer().BufferChecksum(), 0);
            EXPECT_EQ(ctrl->Buffer().BufferCRC(), 0);
            EXPECT_NE(Log().find(kStopped), std::string::npos);
            EXPECT_FALSE(std::filesystem::exists(env.Path("set/Merge.txt")));
        }
    }
}

// The PIT merges place every entry here, links too, and say which hold no
// data; an entry whose name climbs out of its package's folder is passed
// over with a line. The merge stands with the good image.
TEST_F(TvwPackageTest, EntriesWithoutDataOrOutsideTheFolderAreNamed) {
    Bytes link = tf::UstarHeader("link.img", 0, '1');
    link.replace(157, 10, "system.img");
    tf::HeaderChecksum(link);
    const Bytes tar = tf::UstarHeader("system.img", 4096) + tvtest::KnownContent(4096, 5) + link +
                      tf::UstarHeader("empty.img", 0) + tf::UstarHeader("../up.img", 512) +
                      tvtest::KnownContent(512, 6) + Bytes(1024, '\0');
    const std::string package = env.Path("links.tar");
    tvtest::WriteFile(package, tar);
    const std::string pit = env.Path("set/device.pit");
    tvtest::WriteFile(pit, tvtest::PitBytes({{0x50, 0, 2, 0, "PIT", "", ""}}));
    const std::string md5 = env.Path("set/md5.img");
    tvtest::WriteFile(md5, Bytes(9000, '\x11'));
    const std::string at = "UM_MESSAGE_REQUEST 4 File Merge : " + package + ": the entry ";
    for (const auto& [pack, kind] : {std::pair{273u, Kind::Pit}, std::pair{279u, Kind::Pit32}}) {
        SCOPED_TRACE(pack);
        ASSERT_NO_FATAL_FAILURE(Device(pack));
        AnswerPit(pit, md5, {package});
        ASSERT_TRUE(Run(kind));
        std::vector<std::string> said;
        for (const auto& m : host.messages())
            if (m.msg == UM_MESSAGE_REQUEST && tvtest::RecordingHost::Format(m).rfind(at, 0) == 0)
                said.push_back(tvtest::RecordingHost::Format(m).substr(at.size()));
        EXPECT_EQ(said, (std::vector<std::string>{
                            "\"link.img\" holds no data: its header alone is placed, no partition image.",
                            "\"empty.img\" holds no data: its header alone is placed, no partition image.",
                            "\"../up.img\" was skipped: its name leads out of the package's folder."}));
    }
}

}  // namespace
