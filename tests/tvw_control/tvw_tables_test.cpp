// CRC tables and library packages of the Tarvel-W control, sent to two
// simulated units: the table bytes each unit received against crcmod, the
// refusals, a stop during a table, and the package senders with their record
// chain checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>

#include "control/buffer/storage/crc_tables.h"
#include "tests/net/package_files.h"
#include "tests/support/crcmod_tables.h"
#include "tests/tvw_control/tvw_fixture.h"

namespace {

constexpr uint32_t kTableCode = 0xF002;
constexpr uint32_t kPackageCode = 0xA001;
constexpr uint32_t kTableParameter = 0x34000000;
constexpr uint32_t kSelectedParameter = 0x30500000;
constexpr uint32_t kFolderParameter = 0x34000000;
constexpr size_t kBlock = 32768;
constexpr uint8_t kFill = 0x5A;
const std::string kTableError = "UM_MESSAGE_REQUEST 0 CRC Table Download Error";
const std::string kNotFound = "UM_MESSAGE_REQUEST 1 Not find Tarvel-W.";

std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

// A package record: the magic, its length (as given, or the real one), three
// unused words, then `payload` bytes of `tag`.
std::string Record(size_t payload, char tag, std::optional<uint32_t> length = std::nullopt) {
    std::string r("LiBpAcK\0", 8);
    linktest::Put32(r, length ? *length : static_cast<uint32_t>(24 + payload));
    linktest::Put32(r, 1);
    linktest::Put32(r, 2);
    linktest::Put32(r, 3);
    return r + std::string(payload, tag);
}

// Scripted multiple-file chooser.
class FilesDesktop final : public platform::IDesktop {
public:
    std::optional<std::string> ChooseOpenFile(HWND, const platform::FileDialogRequest&) override { return {}; }
    std::optional<std::vector<std::string>> ChooseOpenFiles(HWND, const platform::FileDialogRequest& r) override {
        requests.push_back(r);
        return files;
    }
    std::optional<std::string> ChooseSaveFile(HWND, const platform::FileDialogRequest&) override { return {}; }
    std::optional<std::string> ChooseFolder(HWND, const std::string&, const std::string&, bool,
                                            const platform::FolderSelectionCheck&) override {
        return {};
    }
    int MessageBox(HWND, platform::BoxKind, const std::string&, const std::string&) override { return IDOK; }

    std::optional<std::vector<std::string>> files;
    std::vector<platform::FileDialogRequest> requests;
};

class TvwTablesTest : public tvwtest::TvwDesktopTest<FilesDesktop> {
protected:
    // One device of `pack` over `size` bytes, selected, its buffer holding
    // `image`; the run flag set as the host sets it.
    void Select(uint32_t pack, uint32_t size, const std::string& image, uint32_t at88 = 0, uint32_t at92 = 0) {
        TvwDeviceRecord r = tvwtest::Record({"MAKER", "DEV", pack, 1, 8, size});
        r.FamilyId = at88;
        r.MaxSector = at92;
        std::string bytes(reinterpret_cast<const char*>(&r), sizeof r);
        std::string trailer(tvwlib::kTrailerSize, '\0');
        trailer.replace(0, 12, "TVW-1110-18A");
        tvtest::WriteFile(LibraryPath(0), bytes + trailer);
        Call(dispid_w::InitTVW, {Variant::I2(-1), Variant::I4(0)});
        ASSERT_EQ(ctrl->Buffer().BufferSize(), size);
        ASSERT_TRUE(ctrl->Buffer().WriteData(0, image.data(), image.size()));
        ctrl->Buffer().ReadMassHeader();  // as a file load reads them
        ctrl->Buffer().ReadMangoHeader();
        Options().DefaultData = kFill;
        ctrl->RunFlag = 1;
        host.clear();
    }

    // The tables and packages a unit received with `code`.
    static std::vector<usbsim::KeptDownload> Kept(const usbsim::Unit& unit, uint32_t code) {
        std::vector<usbsim::KeptDownload> out;
        for (auto& k : unit.TablesAndPackages())
            if (k.code == code) out.push_back(k);
        return out;
    }
    static size_t Frames(const usbsim::Unit& unit, uint32_t code) {
        size_t n = 0;
        for (const auto& f : unit.Frames()) n += f.code == code && f.valid;
        return n;
    }
    // The bytes of the table, little-endian, in whole blocks of the fill.
    static std::string TableBlocks(const std::vector<uint16_t>& table) {
        std::string s;
        for (uint16_t v : table) linktest::Put16(s, v);
        s.resize((s.size() + kBlock - 1) / kBlock * kBlock, static_cast<char>(kFill));
        return s;
    }
    static std::string Text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

    std::string Dir(const std::string& name) {
        const std::string dir = env.Path(name);
        std::filesystem::create_directories(dir);
        return dir;
    }
};

// Lane tables by pack index and a page table: what both units received is
// the crcmod table in blocks of 32 KB filled with the DefaultData byte.
TEST_F(TvwTablesTest, TablesReachEveryUnitAsCrcmodBuildsThem) {
    if (!tvtest::HasCrcmod()) GTEST_SKIP() << "python3-crcmod is missing";
    struct Case {
        const char* name;
        DISPID member;
        uint32_t pack, size, at88, at92;
        tvtest::CrcmodCase table;  // over the buffer
        uint64_t entries;          // sent
        const char* lines[2];
    };
    const uint32_t mib = 1 << 20;
    const Case cases[] = {
        {"8 lanes, two blocks", dispid_w::DownloadCRCTable, 40, mib + 3000, 0, 0, {true, 0, mib + 2999, 8},
         (mib / 512 + 6) * 8, {"Calculate CRC Table 0x0 ~ 0x100BB7 ...", "Download CRC Table 0x10000(0x8060) ..."}},
        {"4 lanes for pack 42", dispid_w::DownloadCRCTable, 42, mib, 0, 0, {true, 0, mib - 1, 4}, 8192,
         {"Calculate CRC Table 0x0 ~ 0xFFFFF ...", "Download CRC Table 0x8000(0x4000) ..."}},
        {"behind a 1536-byte head", dispid_w::DownloadCRCTable, 259, 5000, 0, 0, {true, 1536, 4999, 8}, 56,
         {"Calculate CRC Table 0x600 ~ 0x1387 ...", "Download CRC Table 0x8000(0x70) ..."}},
        {"the areas of a mass header", dispid_w::DownloadCRCTable, 46, 8192, 0, 0, {true, 512, 512 + 1599, 8}, 32,
         {"Calculate CRC Table 0x200 ~ 0x83F ...", "Download CRC Table 0x8000(0x40) ..."}},
        {"pages from the record's start", dispid_w::DownloadBigNANDCRCTable, 211, 3 * 2176 + 100, 100, 2076,
         {false, 2176, 3 * 2176 + 99, 2176}, 4,
         {"Calculate CRC Table 0x880 ~ 0x19E3 ...", "Download CRC Table 0x8000(0x8) ..."}},
        // FAT images as long as their header says, from behind the header:
        // past the buffer's end the fill byte counts.
        {"a FAT image one group past the buffer", dispid_w::DownloadCRCTable, 43, 0x10100, 0, 0,
         {true, 512, 0x102FF, 8}, 129 * 8, {"Calculate CRC Table 0x200 ~ 0x102FF ...", "Download CRC Table 0x8000(0x810) ..."}},
        {"an SLC image 33 groups past the buffer", dispid_w::DownloadCRCTable, 48, 0x10100, 0, 0,
         {true, 0x4200, 0x142FF, 8}, 129 * 8,
         {"Calculate CRC Table 0x4200 ~ 0x142FF ...", "Download CRC Table 0x8000(0x810) ..."}},
    };
    auto units = FindUnits("01");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto& u : units) u->ResetRecords();
        std::string image = RandomBytes(c.size, c.pack);
        if (c.pack == 46) {  // a mass header with areas of 1000, 500, 0 and 100 bytes
            std::string head("MassImageHeader", 15);
            image.replace(0, head.size(), head);
            for (auto [i, length] : {std::pair<size_t, uint32_t>{0, 1000}, {1, 500}, {2, 0}, {3, 100}}) {
                std::string le;
                linktest::Put32(le, length);
                image.replace(16 + 16 * i, 4, le);
            }
        }
        if (c.pack == 43 || c.pack == 48) {  // a FAT header of one area: the image is the buffer
            std::string head(64, '\0');
            const std::string tag = c.pack == 43 ? "FATHEAD" : "SLCFAT";
            head.replace(0, tag.size(), tag);
            std::string le;
            linktest::Put32(le, c.size - 0x10000);
            head.replace(16, 4, le);
            image.replace(0, head.size(), head);
        }
        ASSERT_NO_FATAL_FAILURE(Select(c.pack, c.size, image, c.at88, c.at92));
        EXPECT_EQ(Call(c.member).boolVal(), true);
        std::string over = image;
        over.resize(std::max<size_t>(over.size(), c.table.last + 1), static_cast<char>(kFill));
        std::vector<uint16_t> table = tvtest::CrcmodTables(env.Path(""), over, {c.table}).at(0);
        table.resize(c.entries, 0);  // pages in front of the start count as 0 entries at the end
        const std::string expected = TableBlocks(table);
        for (auto& u : units) {
            const auto kept = Kept(*u, kTableCode);
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_EQ(kept[0].parameter, kTableParameter);
            EXPECT_TRUE(Text(kept[0].bytes) == expected);
            ASSERT_EQ(Frames(*u, kTableCode), 1u);
            EXPECT_EQ(u->Frames().back().count, expected.size() / kBlock);
        }
        EXPECT_EQ(Count("UM_MESSAGE_REQUEST 4 " + std::string(c.lines[0])), 1u);
        EXPECT_EQ(Count("UM_MESSAGE_REQUEST 4 " + std::string(c.lines[1])), 1u);
        EXPECT_EQ(Count("UM_PROGRESS_RANGE " + std::to_string(expected.size() / kBlock) + " 33"), 1u);
        EXPECT_EQ(Count("UM_PROGRESS_POS " + std::to_string(expected.size() / kBlock) + " 33"), 1u);
        EXPECT_EQ(Count(kTableError), 0u);
    }
}

// The sender asks for one block of entries at a time and sizes the table in
// 64 bits: a table of more than 4 GiB announces all its blocks.
TEST_F(TvwTablesTest, TablesAreBuiltBlockByBlockAndSizedIn64Bits) {
    auto units = FindUnits("01");
    ASSERT_NO_FATAL_FAILURE(Select(40, 4096, std::string(4096, '\0')));
    std::vector<std::pair<uint64_t, size_t>> parts;
    const auto part = [&](uint64_t entry, std::span<uint16_t> out) {
        parts.emplace_back(entry, out.size());
        for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint16_t>(entry + i);
        return TRUE;
    };
    EXPECT_TRUE(ctrl->SendCrcTable(40000, part));
    EXPECT_EQ(parts, (std::vector<std::pair<uint64_t, size_t>>{{0, 16384}, {16384, 16384}, {32768, 7232}}));
    std::vector<uint16_t> table(40000);
    for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<uint16_t>(i);
    for (auto& u : units) EXPECT_TRUE(Text(Kept(*u, kTableCode).at(0).bytes) == TableBlocks(table));

    for (auto& u : units) u->ResetRecords();
    host.clear();
    const uint64_t huge = (uint64_t{1} << 31) + 5;  // 0x10000000A bytes
    EXPECT_FALSE(ctrl->SendCrcTable(huge, [](uint64_t, std::span<uint16_t>) { return FALSE; }));
    EXPECT_EQ(Count("UM_MESSAGE_REQUEST 4 Download CRC Table 0x100008000(0x10000000A) ..."), 1u);
    for (auto& u : units) EXPECT_EQ(u->Frames().back().count, 131073u);
    EXPECT_EQ(ctrl->RunFlag.load(), 1);  // a failed part is no stop
}

// Refused before a frame goes out: unknown pack indexes, a buffer no larger
// than the head in front of the data (no wrapped length), missing headers,
// and a NAND start outside the buffer. DownloadBigNANDCRCTable reports
// nothing, DownloadCRCTable its error box.
TEST_F(TvwTablesTest, RefusalsSendNothing) {
    struct Case {
        const char* name;
        DISPID member;
        uint32_t pack, size, at88;
        bool box;
    };
    const Case cases[] = {
        {"pack without a table", dispid_w::DownloadCRCTable, 99, 4096, 0, true},
        {"buffer no larger than its head", dispid_w::DownloadCRCTable, 259, 1536, 0, true},
        {"buffer inside its head", dispid_w::DownloadCRCTable, 271, 1000, 0, true},
        {"no mass header", dispid_w::DownloadCRCTable, 46, 4096, 0, true},
        {"no mango header", dispid_w::DownloadCRCTable, 255, 4096, 0, true},
        {"no image header", dispid_w::DownloadCRCTable, 43, 65536, 0, true},
        {"NAND pack without a page size", dispid_w::DownloadBigNANDCRCTable, 212, 8192, 0, false},
        {"NAND start past the buffer", dispid_w::DownloadBigNANDCRCTable, 200, 8192, 8192, false},
    };
    auto units = FindUnits("01");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto& u : units) u->ResetRecords();
        ASSERT_NO_FATAL_FAILURE(Select(c.pack, c.size, std::string(c.size, '\x11'), c.at88));
        EXPECT_EQ(Call(c.member).boolVal(), false);
        EXPECT_EQ(Count(kTableError), c.box ? 1u : 0u);
        EXPECT_EQ(Count("UM_OPERATION_STATE 0 0"), 1u);
        for (auto& u : units) EXPECT_EQ(Frames(*u, kTableCode), 0u);
    }
}

TEST_F(TvwTablesTest, NoUnitWarnsAndNoLibraryRefuses) {
    EXPECT_EQ(Call(dispid_w::DownloadCRCTable).boolVal(), false);  // no library yet
    EXPECT_EQ(Count("UM_MESSAGE_REQUEST 4 No device library: run Upload Library first."), 1u);
    ASSERT_NO_FATAL_FAILURE(Select(40, 4096, std::string(4096, '\0')));
    for (DISPID member : {dispid_w::DownloadCRCTable, dispid_w::DownloadBigNANDCRCTable}) {
        host.clear();
        EXPECT_EQ(Call(member).boolVal(), false);
        EXPECT_EQ(Lines(), std::vector<std::string>{kNotFound});
    }
}

// A stop while the second block is built: one block went out, the units
// are searched again after 2000 ms, the run flag stays cleared and the
// table is reported failed.
TEST_F(TvwTablesTest, StopDuringTheTable) {
    auto units = FindUnits("01");
    const uint32_t size = 3 << 20;
    ASSERT_NO_FATAL_FAILURE(Select(40, size, RandomBytes(size, 3)));
    const size_t windowsPerBlock = (size_t{1} << 20) / tvbuf::kWindowSize;
    waits.clear();
    onWait = [&](size_t n) {
        if (n == windowsPerBlock + 2) ctrl->RunFlag = 0;
    };
    EXPECT_EQ(Call(dispid_w::DownloadCRCTable).boolVal(), false);
    EXPECT_EQ(ctrl->RunFlag.load(), 0);
    EXPECT_EQ(std::count(waits.begin(), waits.end(), 2000u), 1);
    EXPECT_EQ(Count(kTableError), 1u);
    EXPECT_EQ(Count("UM_MESSAGE_REQUEST 4 CRC table download stopped."), 1u);
    for (auto& u : units) {
        const auto kept = Kept(*u, kTableCode);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0].bytes.size(), kBlock);
    }
    EXPECT_EQ(ctrl->GetUSBDeviceCount(), 2);  // found again
}

// The record chain of a package: each sender refuses a chain that does not
// cover the file exactly, and sends nothing.
TEST_F(TvwTablesTest, PackageChainsAreWalkedWhole) {
    struct Case {
        const char* name;
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"two records", Record(100, 'a') + Record(40000, 'b'), true},
        {"one header-only record", Record(0, 'a'), true},
        {"length 0", Record(100, 'a') + Record(10, 'b', 0u), false},
        {"length below 24", Record(10, 'a', 23u), false},
        {"second record past the end", Record(100, 'a') + Record(10, 'b', 200u), false},
        {"bytes behind the last record", Record(100, 'a') + "tail", false},
        {"second record without the magic", Record(100, 'a') + "XiBpAcK" + std::string(30, '\0'), false},
        {"cut inside the header", std::string("LiBpAcK\0\x20\0", 10), false},
        {"empty", "", false},
    };
    auto units = FindUnits("01");
    ctrl->RunFlag = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = env.Path("package.lpf");
        tvtest::WriteFile(path, c.bytes);
        using Sender = std::function<bool()>;
        const std::pair<Sender, uint32_t> senders[] = {
            {[&] { return Call(dispid_w::DownloadSelPackageSilentMode, {Variant::Bstr(path)}).boolVal(); },
             kSelectedParameter},
            {[&] { return ctrl->SendLibraryPackageFile(path) != FALSE; }, kFolderParameter},
        };
        for (const auto& [send, parameter] : senders) {
            for (auto& u : units) u->ResetRecords();
            EXPECT_EQ(send(), c.valid);
            for (auto& u : units) {
                const auto kept = Kept(*u, kPackageCode);
                ASSERT_EQ(kept.size(), c.valid ? 1u : 0u);
                if (!c.valid) continue;
                EXPECT_EQ(kept[0].parameter, parameter);
                EXPECT_EQ(Text(kept[0].bytes).substr(0, c.bytes.size()), c.bytes);
            }
        }
    }
}

// Three chosen files, the second without the magic: the first and the third
// are sent and the folder becomes the third file's; a broken chain stops the
// choice with FALSE.
TEST_F(TvwTablesTest, SelectedPackages) {
    auto units = FindUnits("01");
    ctrl->RunFlag = 1;
    const std::string one = Dir("one") + "/a.lpf", two = Dir("two") + "/b.lpf", three = Dir("three") + "/c.lpf";
    tvtest::WriteFile(one, Record(10, '1'));
    tvtest::WriteFile(two, std::string(64, 'x'));
    tvtest::WriteFile(three, Record(20, '3'));
    desktop.files = std::vector<std::string>{one, two, three};
    std::string folder = env.Path("start");
    EXPECT_EQ(Call(dispid_w::DownloadSelPackage, {Variant::BstrRef(&folder)}).boolVal(), true);
    EXPECT_EQ(folder, env.Path("three"));
    ASSERT_EQ(desktop.requests.size(), 1u);
    EXPECT_EQ(desktop.requests[0].title, "Select Library Package File");
    EXPECT_EQ(desktop.requests[0].filter, "Library Package File(*.lpf)|*.lpf||");
    EXPECT_EQ(desktop.requests[0].initialPath, env.Path("start"));
    for (auto& u : units) {
        const auto kept = Kept(*u, kPackageCode);
        ASSERT_EQ(kept.size(), 2u);
        EXPECT_EQ(kept[0].bytes[30], '1');
        EXPECT_EQ(kept[1].bytes[30], '3');
        EXPECT_EQ(kept[1].parameter, kSelectedParameter);
        u->ResetRecords();
    }

    tvtest::WriteFile(two, Record(10, '2', 5u));
    folder = env.Path("start");
    EXPECT_EQ(Call(dispid_w::DownloadSelPackage, {Variant::BstrRef(&folder)}).boolVal(), false);
    EXPECT_EQ(folder, env.Path("one"));
    for (auto& u : units) EXPECT_EQ(Kept(*u, kPackageCode).size(), 1u);

    desktop.files.reset();  // cancelled
    EXPECT_EQ(Call(dispid_w::DownloadSelPackage, {Variant::BstrRef(&folder)}).boolVal(), false);
}

// The "*.lpf" files of a folder go in name order, whatever the case of the
// extension; others, folders and files without the magic are passed over. A
// folder holding "tvw_1.dat" sends only that file.
TEST_F(TvwTablesTest, FolderPackagesInNameOrder) {
    auto units = FindUnits("01");
    ctrl->RunFlag = 1;
    const std::string dir = Dir("pkg");
    tvtest::WriteFile(dir + "/c.lpf", Record(5, 'c'));
    tvtest::WriteFile(dir + "/a.lpf", Record(5, 'a'));
    tvtest::WriteFile(dir + "/B.LPF", Record(5, 'B'));
    tvtest::WriteFile(dir + "/d.lpf", "no package");
    tvtest::WriteFile(dir + "/e.bin", Record(5, 'e'));
    std::filesystem::create_directories(dir + "/f.lpf");
    EXPECT_TRUE(ctrl->DownloadFolderPackage(dir));
    for (auto& u : units) {
        std::string order;
        for (const auto& k : Kept(*u, kPackageCode)) {
            order += static_cast<char>(k.bytes[24]);
            EXPECT_EQ(k.parameter, kSelectedParameter);
        }
        EXPECT_EQ(order, "Bac");
        u->ResetRecords();
    }

    tvtest::WriteFile(dir + "/b.lpf", Record(5, 'b', 0u));  // a failure stops the folder
    EXPECT_FALSE(ctrl->SendFolderLpfFiles(dir));
    for (auto& u : units) {
        const auto kept = Kept(*u, kPackageCode);
        ASSERT_EQ(kept.size(), 2u);
        EXPECT_EQ(kept[1].bytes[24], 'a');
        u->ResetRecords();
    }

    tvtest::WriteFile(dir + "/TVW_1.dat", Record(5, 't'));
    EXPECT_TRUE(ctrl->DownloadFolderPackage(dir));
    for (auto& u : units) {
        const auto kept = Kept(*u, kPackageCode);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0].bytes[24], 't');
        EXPECT_EQ(kept[0].parameter, kFolderParameter);
    }
}

// The package command of the interface sends a folder's package through the
// same sender.
TEST_F(TvwTablesTest, PackageCommandSendsTheFolder) {
    auto units = FindUnits("01");
    ctrl->RunFlag = 1;
    const std::string dir = Dir("pkg");
    tvtest::WriteFile(dir + "/one.lpf", Record(5, 'o'));
    EXPECT_EQ(Call(dispid_w::DownloadPackageSilentMode, {Variant::Bstr(dir)}).boolVal(), TRUE);
    for (auto& u : units) {
        const auto kept = Kept(*u, kPackageCode);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0].bytes[24], 'o');
    }
}

// The package inside a zip file: the "tvw_1.dat" entry in any folder and
// case; a zip without one or with a broken chain sends nothing.
TEST_F(TvwTablesTest, ZipPackage) {
    auto units = FindUnits("01");
    ctrl->RunFlag = 1;
    const std::string good = Record(300, 'z') + Record(50, 'y');
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> entries;
        bool sent;
    };
    const Case cases[] = {
        {"in a sub-folder", {{"readme.txt", "x"}, {"lib/tvw_1.dat", good}}, true},
        {"upper case, backslash", {{"LIB\\TVW_1.DAT", good}}, true},
        {"first match only", {{"tvw_1.dat", good}, {"b/tvw_1.dat", Record(1, 'q')}}, true},
        {"no such entry", {{"tvw_2.dat", good}}, false},
        {"broken chain", {{"tvw_1.dat", Record(300, 'z') + Record(50, 'y', 10u)}}, false},
        {"empty entry", {{"tvw_1.dat", ""}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto& u : units) u->ResetRecords();
        const std::string zip = env.Path("package.zip");
        tvtest::WriteFile(zip, linktest::Zip(c.entries));
        EXPECT_EQ(ctrl->DownloadPackageFile(zip) != FALSE, c.sent);
        for (auto& u : units) {
            const auto kept = Kept(*u, kPackageCode);
            ASSERT_EQ(kept.size(), c.sent ? 1u : 0u);
            if (c.sent) {
                EXPECT_EQ(Text(kept[0].bytes).substr(0, good.size()), good);
            }
        }
    }
    EXPECT_FALSE(ctrl->DownloadPackageFile(env.Path("missing.zip")));
}

}  // namespace
