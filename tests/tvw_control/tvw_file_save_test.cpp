// The file save, its silent twin and the file merge of the Tarvel-W control:
// one table of pack index, file family, header at the buffer start and the
// format chosen, each row run through both saves and every file read back
// through the shared readers; the header refusals; the silent save's edges;
// the merge chosen per pack and a merged image saved whole.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "control/buffer/merges/binary_merge.h"
#include "control/buffer/merges/emmc_files.h"
#include "control/buffer/formats/fuse_files.h"
#include "control/buffer/formats/hex_formats.h"
#include "control/buffer/formats/vendor_header.h"
#include "tests/buffer/merge_test_support.h"
#include "tests/buffer/smd_image_fixtures.h"
#include "tests/tvw_control/tvw_image_fixture.h"

namespace {

using namespace tvtest::merges;
using Texts = std::vector<std::string>;

constexpr uint32_t kDeviceBytes = 4096;
constexpr uint64_t kStart = 0x10;
constexpr uint64_t kEnd = 0x4F;
const std::string kStarted = "UM_OPERATION_STATE 0 0";

// The filters with the control's default masks.
using tvwtest::kMerge;
using tvwtest::kSix;
constexpr const char* kBinary = "Binary File(*.*)|*.*||";
constexpr const char* kJed = "Jed File(*.jed)|*.jed||";
constexpr const char* kPof = "Pof File(*.pof)|*.pof||";
constexpr const char* kPrg = "Prg File(*.prg)|*.prg||";

// VendorMbr: a vendor header with an MBR image behind it.
enum class Head { None, Vendor, Smd, Fat, Mass, VendorMbr };

// What a saved file holds: the save range as binary or in one of the text
// formats, the whole buffer as binary, or the fuse map.
enum class Saved { Range, Whole, Intel, Motorola, Tektronix, Ascii, BlueCore, Jedec, Pof };

const char* NameOf(Saved s) {
    static const char* const kNames[] = {"range", "whole", "intel", "motorola", "tektronix",
                                         "ascii", "bluecore", "jedec", "pof"};
    return kNames[static_cast<int>(s)];
}

class TvwFileSaveTest : public tvwtest::TvwImageTest {
protected:
    // The only device, of `pack` and file family `family`, its buffer a
    // pattern with `head` at its start; the save range kStart..kEnd.
    void Device(uint32_t pack, uint8_t family, Head head = Head::None) {
        const std::string library = LibraryPath(0);
        tvwtest::WriteLibrary(library, {{"SAMSUNG", tvwtest::kImageDeviceName, pack, 1, 8, kDeviceBytes}});
        Bytes records = tvtest::ReadFile(library);
        records[offsetof(TvwDeviceRecord, FileFamily)] = static_cast<char>(family);
        tvtest::WriteFile(library, records);
        Options().UnitSelection = 0;
        ctrl->Buffer().OpenBufferFile(-1);
        ctrl->SelectedDevice = 0;
        ASSERT_TRUE(ctrl->ReloadLibrary());
        ctrl->RunFlag = 1;
        Bytes bytes(kDeviceBytes, '\0');
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
        switch (head) {
            case Head::Vendor:
            case Head::VendorMbr: {
                tvbuf::VendorHeaderFields fields{};
                tvbuf::SetFieldText(fields, tvbuf::VendorField::Model, "MODEL-W");
                const auto header = tvbuf::EncodeVendorHeader(fields);
                bytes.replace(0, header.size(), reinterpret_cast<const char*>(header.data()), header.size());
                if (head == Head::VendorMbr) bytes.replace(header.size(), 16, Field("MBRHEAD", 16));
                break;
            }
            case Head::Smd: bytes.replace(0, 8, "SMDHEADA"); break;
            case Head::Fat: bytes.replace(0, 16, Field("FATHEAD", 16)); break;
            case Head::Mass: bytes.replace(0, 15, "MassImageHeader"); break;
            case Head::None: break;
        }
        ASSERT_TRUE(ctrl->Buffer().WriteData(0, bytes.data(), bytes.size()));
        before = bytes;
        Options().BufferStart = kStart;
        Options().BufferEnd = kEnd;
        host.clear();
    }

    int32_t Save(std::optional<std::string> file, int entry) {
        desktop.saves = {std::move(file)};
        desktop.filterEntries = {entry};
        desktop.saveRequests.clear();
        return Call(dispid_w::FileSave).boolVal() ? TRUE : FALSE;
    }
    int32_t SaveSilently(const std::string& file, int16_t type) {
        return Call(dispid_w::FileSaveSilentMode, {Variant::Bstr(file), Variant::I2(type)}).boolVal() ? TRUE : FALSE;
    }

    // The file holds what `saved` says of the buffer as it was saved: binary
    // files compared as they are, every other format read back into a
    // cleared buffer by its reader. The buffer is put back afterwards.
    void ExpectSaved(const std::string& file, Saved saved) {
        SCOPED_TRACE(NameOf(saved));
        const Bytes content = tvtest::ReadFile(file);
        const Bytes range = before.substr(kStart, kEnd - kStart + 1);
        if (saved == Saved::Range || saved == Saved::Whole) {
            EXPECT_TRUE(content == (saved == Saved::Range ? range : before));
            return;
        }

        static const char* const kPrefixes[] = {"", "", ":10", "S3", "/", "\x02\r\n$", "@",
                                                "\x02\r\nJEDEC file generated by Tarvel-W", "POF"};
        const std::string prefix = kPrefixes[static_cast<int>(saved)];
        EXPECT_EQ(content.substr(0, prefix.size()), prefix);
        // ASCII hex bytes are separated by single blanks, none behind the last.
        if (saved == Saved::Ascii) {
            EXPECT_EQ(content.find(" \r\n"), Bytes::npos);
        }
        CMemoryMapFile& buf = ctrl->Buffer();
        ASSERT_TRUE(buf.FillData(0, kDeviceBytes, 0));
        uint64_t from = kStart, to = kEnd + 1;
        if (saved == Saved::Jedec) {
            uint32_t sum = 0, set = 0;
            EXPECT_TRUE(tvbuf::LoadJedecFile(buf, file, &sum, &set, &ctrl->RunFlag));
            from = 0, to = kDeviceBytes / 8;  // one fuse per data unit
        } else if (saved == Saved::Pof) {
            EXPECT_TRUE(tvbuf::LoadPofFile(buf, file, &ctrl->RunFlag));
            from = 0, to = kDeviceBytes;
        } else {
            EXPECT_TRUE(tvbuf::LoadHexFile(buf, file, 0, 0, FALSE, &ctrl->RunFlag));
        }
        const Bytes back = BufferBytes();
        EXPECT_TRUE(back.substr(from, to - from) == before.substr(from, to - from));
        ASSERT_TRUE(buf.WriteData(0, before.data(), before.size()));
    }

    // What the host was told, without the progress.
    Texts Reports() const {
        Texts out;
        for (const std::string& line : Lines())
            if (line.rfind("UM_PROGRESS_", 0) != 0) out.push_back(line);
        return out;
    }

    std::string Dir() { return env.Path("saved"); }
    std::string Out(const std::string& name) {
        mkdir(Dir().c_str(), 0755);
        return Dir() + "/" + name;
    }
    std::vector<std::string> Files() {
        std::vector<std::string> names;
        if (DIR* d = opendir(Dir().c_str())) {
            while (dirent* e = readdir(d))
                if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    void RemoveFiles() {
        for (const std::string& name : Files()) unlink((Dir() + "/" + name).c_str());
    }

    Bytes before;  // the buffer as the save finds it
};

// ---- The decision table ------------------------------------------------------

TEST_F(TvwFileSaveTest, OneTableChoosesFilterAndWriterForBothSaves) {
    struct Row {
        const char* name;
        uint32_t pack;
        uint8_t family;
        Head head;
        int entry;           // the dialog's filter entry
        const char* filter;  // what the dialog offers
        Saved dialog;        // what the dialog save writes
        int16_t type;        // the silent save's file type
        Saved silent;        // what it writes
    };
    const Row rows[] = {
        {"binary family, first entry", 1, 1, Head::None, 1, kSix, Saved::Range, 1, Saved::Range},
        {"binary family, second entry", 1, 1, Head::None, 2, kSix, Saved::Intel, 2, Saved::Intel},
        {"binary family, third entry", 1, 1, Head::None, 3, kSix, Saved::Motorola, 3, Saved::Motorola},
        {"binary family, fourth entry", 1, 1, Head::None, 4, kSix, Saved::Tektronix, 4, Saved::Tektronix},
        {"binary family, fifth entry", 1, 1, Head::None, 5, kSix, Saved::Ascii, 5, Saved::Ascii},
        {"binary family, sixth entry", 1, 1, Head::None, 6, kSix, Saved::BlueCore, 6, Saved::BlueCore},
        {"no family bit: as the binary family", 1, 0, Head::None, 2, kSix, Saved::Intel, 3, Saved::Motorola},
        {"bits 0 and 1: bit 0 decides", 1, 3, Head::None, 4, kSix, Saved::Tektronix, 4, Saved::Tektronix},
        {"JEDEC family", 1, 2, Head::None, 1, kJed, Saved::Jedec, 1, Saved::Jedec},
        {"bits 1 and 2: bit 1 decides", 1, 6, Head::None, 1, kJed, Saved::Jedec, 2, Saved::Jedec},
        {"POF family", 1, 4, Head::None, 1, kPof, Saved::Pof, 1, Saved::Pof},
        {"PRG family: Intel HEX", 1, 8, Head::None, 1, kPrg, Saved::Intel, 1, Saved::Intel},
        {"SMD header, binary family: only the binary file", 1, 1, Head::Smd, 1, kBinary, Saved::Range, 4,
         Saved::Tektronix},
        {"vendor header, JEDEC family: binary, header included", 1, 2, Head::Vendor, 1, kBinary, Saved::Range, 1,
         Saved::Range},
        {"vendor header, PRG family: binary", 1, 8, Head::Vendor, 1, kBinary, Saved::Range, 1, Saved::Range},
        {"pack 41 without a vendor header", 41, 1, Head::None, 2, kSix, Saved::Intel, 2, Saved::Intel},
        {"pack 45 with its FAT header", 45, 1, Head::Fat, 3, kSix, Saved::Motorola, 3, Saved::Motorola},
        {"pack 46 with its mass header", 46, 4, Head::Mass, 1, kPof, Saved::Pof, 1, Saved::Pof},
        {"vendor header before the MBR header of pack 250", 250, 2, Head::VendorMbr, 1, kBinary, Saved::Range, 1,
         Saved::Range},
        {"merged image 259: whole", 259, 1, Head::None, 2, kMerge, Saved::Whole, 2, Saved::Whole},
        {"moviNAND 56: whole", 56, 2, Head::None, 1, kMerge, Saved::Whole, 1, Saved::Whole},
        {"merged image 280 with an SMD header: binary file, whole", 280, 1, Head::Smd, 1, kBinary, Saved::Whole, 3,
         Saved::Whole},
        {"pack 275: binary from the dialog, by the format silently", 275, 1, Head::None, 1, kMerge, Saved::Range, 2,
         Saved::Intel},
        {"pack 275 of the JEDEC family", 275, 2, Head::None, 1, kMerge, Saved::Range, 1, Saved::Jedec},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Device(row.pack, row.family, row.head);
        if (HasFatalFailure()) return;
        const std::string dialogPath = Out("dialog.out");
        EXPECT_EQ(Save(dialogPath, row.entry), TRUE);
        ASSERT_EQ(desktop.saveRequests.size(), 1u);
        EXPECT_EQ(desktop.saveRequests[0].filter, row.filter);
        EXPECT_TRUE(desktop.saveRequests[0].overwritePrompt);
        ExpectSaved(dialogPath, row.dialog);
        EXPECT_EQ(Reports(), (Texts{kStarted, Request(MK_LOG, dialogPath)}));

        host.clear();
        const std::string silentPath = Out("silent.out");
        EXPECT_EQ(SaveSilently(silentPath, row.type), TRUE);
        ExpectSaved(silentPath, row.silent);
        EXPECT_EQ(Reports(), Texts{kStarted});  // no log line after a silent save
        EXPECT_EQ(Files(), (Texts{"dialog.out", "silent.out"}));
        RemoveFiles();
    }
}

// ---- Refusals ----------------------------------------------------------------

TEST_F(TvwFileSaveTest, ImagesWithoutTheirHeaderAreRefusedByBoth) {
    const std::string samsung = "Can not save the file because the samsung header contains.";
    const std::string fat = "Can not save the file because the FAT32/MBR header not contains.";
    struct Row {
        uint32_t pack;
        Head head;
        std::string text;  // the dialog save's warning
    };
    const Row rows[] = {
        {40, Head::Vendor, samsung},
        {50, Head::Vendor, samsung},
        {45, Head::Vendor, samsung},  // the vendor row comes before the FAT row
        {46, Head::Vendor, samsung},
        {43, Head::None, fat},
        {47, Head::Smd, fat},
        {49, Head::None, fat},
        {252, Head::None, fat},
        {251, Head::None, "Can not save the file because the GPTEXTFAT header not contains."},
        {256, Head::None, "Can not save the file because the GPTEXTFAT header not contains."},
        {253, Head::None, "Can not save the file because the EMMCBOOTGPT header not contains."},
        {270, Head::None, "Can not save the file because the EMMCBOOTGPT header not contains."},
        {254, Head::None, "Can not save the file because the EMMCNVIDIA header not contains."},
        {258, Head::None, "Can not save the file because the EMMCNVIDIA header not contains."},
        {46, Head::None, "Can not save the file because the mass header not contains."},
        {255, Head::None, "Can not save the file because the mango header not contains."},
        {261, Head::None, "Can not save the file because the Q8x60M2K_EMMCSMD header not contains."},
        {265, Head::None, "Can not save the file because the Q8x60M2K_EMMCSMD header not contains."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.pack));
        Device(row.pack, 1, row.head);
        if (HasFatalFailure()) return;
        const std::string path = Out("refused.out");
        EXPECT_EQ(Save(path, 1), FALSE);
        EXPECT_EQ(Reports(), Texts{Request(MK_WARNING, row.text)});
        EXPECT_TRUE(desktop.saveRequests.empty());
        host.clear();
        EXPECT_EQ(SaveSilently(path, 1), FALSE);
        EXPECT_TRUE(Reports().empty());
        EXPECT_TRUE(Files().empty());
    }
    // The refusal read the vendor header into its copy.
    Device(44, 1, Head::Vendor);
    EXPECT_EQ(SaveSilently(Out("refused.out"), 1), FALSE);
    EXPECT_EQ(Call(dispid_w::GetSHModel).bstrVal(), "MODEL-W");
}

TEST_F(TvwFileSaveTest, SavesThatEndWithoutAFile) {
    struct Case {
        const char* name;
        uint8_t family;
        std::string path;  // of the silent save
        int16_t type;
        const char* why;  // the log line of the refusal; null: none
    };
    const char* kNoPath = "UM_MESSAGE_REQUEST 4 File Save : no file path is given.";
    const Case cases[] = {
        {"empty path", 1, "", 1, kNoPath},
        {"empty path, JEDEC family", 2, "", 1, kNoPath},
        {"file type 7", 1, "out.bin", 7,
         "UM_MESSAGE_REQUEST 4 File Save : file type 7 is not one of 1 (binary) to 6 (BlueCore)."},
        {"file type 0", 0, "out.bin", 0,
         "UM_MESSAGE_REQUEST 4 File Save : file type 0 is not one of 1 (binary) to 6 (BlueCore)."},
        {"a folder that is not there", 1, "no/such/out.bin", 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Device(1, c.family);
        if (HasFatalFailure()) return;
        const std::string path = c.path.empty() ? c.path : Out(c.path);
        EXPECT_EQ(SaveSilently(path, c.type), FALSE);
        Texts expected = c.why ? Texts{kStarted, c.why} : Texts{kStarted};
        // A file that could not be written says why.
        if (c.path.find('/') != std::string::npos)
            expected.push_back(Request(MK_LOG, "File Save Fail : " + path + " (No such file or directory)."));
        EXPECT_EQ(Reports(), expected);
        EXPECT_TRUE(Files().empty());
    }

    // The file type matters only where the family leaves the format open.
    Device(1, 2);
    EXPECT_EQ(SaveSilently(Out("fuses.jed"), 7), TRUE);
    ExpectSaved(Out("fuses.jed"), Saved::Jedec);
    RemoveFiles();

    // The dialog cancelled.
    Device(1, 1);
    EXPECT_EQ(Save(std::nullopt, 1), FALSE);
    EXPECT_EQ(Reports(), Texts{kStarted});
}

// Without a library each member answers FALSE with the reason alone.
TEST_F(TvwFileSaveTest, NoLibraryIsTheReason) {
    std::string path;
    EXPECT_EQ(Save(Out("x.bin"), 1), FALSE);
    EXPECT_EQ(SaveSilently(Out("x.bin"), 1), FALSE);
    EXPECT_FALSE(Call(dispid_w::FileMerge, {Variant::BstrRef(&path)}).boolVal());
    EXPECT_EQ(Reports(), Texts(3, Request(MK_LOG, kNoLibraryText)));
    EXPECT_TRUE(desktop.saveRequests.empty());
    EXPECT_TRUE(Files().empty());
}

// A save the run flag stops leaves the old file as it was and no other file,
// whichever writer the row chose.
TEST_F(TvwFileSaveTest, StoppedSaveLeavesTheOldFile) {
    struct Case {
        uint32_t pack;
        uint8_t family;
        int type;
    };
    const Case cases[] = {{259, 1, 1}, {1, 8, 1}, {1, 2, 1}, {1, 4, 1}, {1, 1, 6}};
    for (const Case& c : cases) {
        for (bool silent : {false, true}) {
            SCOPED_TRACE(std::to_string(c.pack) + "/" + std::to_string(c.family) + (silent ? " silent" : " dialog"));
            Device(c.pack, c.family);
            if (HasFatalFailure()) return;
            const std::string path = Out("kept.bin");
            tvtest::WriteFile(path, "old contents");
            // Message 1 starts the operation, message 2 is the writer's first.
            host.ClearRunFlagAt(2, &ctrl->RunFlag);
            EXPECT_EQ(silent ? SaveSilently(path, static_cast<int16_t>(c.type)) : Save(path, c.type), FALSE);
            host.ClearRunFlagAt(0, nullptr);
            ctrl->RunFlag = 1;
            EXPECT_EQ(tvtest::ReadFile(path), "old contents");
            EXPECT_EQ(Files(), Texts{"kept.bin"});
            RemoveFiles();
        }
    }
}

// ---- File merge ----------------------------------------------------------------

// Each pack index runs its own merge: the dialog it shows tells which (the
// dialog is cancelled, so the merge and the command fail).
TEST_F(TvwFileSaveTest, MergeOfThePackIndexRuns) {
    struct Row {
        uint32_t pack;
        std::string dialog;  // the dialog's name and what the merge set in it
    };
    const std::string twoFiles = "CeMMCFileOpen", threeFiles = "CeMMCFileOpen262", tar = "CeMMCFileOpen263";
    const std::string pit = binary_merge::kDialogName;
    const Row rows[] = {
        {208, "CWIFIFileOpenDlg"},
        {259, twoFiles},
        {262, threeFiles + " type 0, " + emmc_files::ModemLabelFor(262)},
        {263, tar},
        {264, tar},
        {266, tar},
        {267, tar},
        {268, twoFiles},
        {271, threeFiles + " type 0, " + emmc_files::ModemLabelFor(271)},
        {272, twoFiles},
        {273, pit},
        {274, threeFiles + " type 274, " + emmc_files::kModemLabelSomeModels},
        {277, twoFiles + " WP8"},
        {279, pit},
        {280, twoFiles + " WP8"},
    };
    std::vector<std::string> shown;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pack);
        Device(row.pack, 1);
        if (HasFatalFailure()) return;
        shown.clear();
        tvwtest::CancelMergeDialogs(shown);
        std::string path = "unchanged";
        EXPECT_FALSE(Call(dispid_w::FileMerge, {Variant::BstrRef(&path)}).boolVal());
        EXPECT_EQ(shown, Texts{row.dialog});
        EXPECT_EQ(path, "unchanged");
        const Texts lines = Reports();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), kStarted);
    }
}

TEST_F(TvwFileSaveTest, PackWithoutMergeAnswersFalse) {
    for (const uint32_t pack : {1u, 56u, 260u, 275u, 276u}) {
        SCOPED_TRACE(pack);
        Device(pack, 1);
        if (HasFatalFailure()) return;
        platform::SetModalHook([](const std::string& name) -> std::optional<int> {
            ADD_FAILURE() << name;
            return IDCANCEL;
        });
        std::string path = "unchanged";
        EXPECT_FALSE(Call(dispid_w::FileMerge, {Variant::BstrRef(&path)}).boolVal());
        EXPECT_EQ(path, "unchanged");
        EXPECT_EQ(Reports(), (Texts{kStarted, Request(MK_LOG, "The selected device has no file merge.")}));
        EXPECT_TRUE(BufferBytes() == before);
    }
}

// A merge hands back its first file and answers TRUE as all bits set; the
// image it built is saved whole, whatever the save range, and reads back as
// the buffer.
TEST_F(TvwFileSaveTest, MergedImageIsSavedWhole) {
    Device(259, 1);
    const Bytes main = SmdImage({{1, 4096, "boot"}, {0x21, 6000, "cache"}, {9, 333, "data"}}, 11);
    const std::string mainPath = Written("main.smd", main);
    AnswerTwo(std::pair(mainPath, Written("cache.smd", CacheImage(0x21, "CSC", 512, Random(6000, 12)))));
    std::string path;
    const Variant merged = Call(dispid_w::FileMerge, {Variant::BstrRef(&path)});
    EXPECT_EQ(merged.vt(), VT_BOOL);
    EXPECT_TRUE(merged.boolVal());
    EXPECT_EQ(path, mainPath);
    const Bytes image = BufferBytes();
    ASSERT_EQ(image.size(), main.size());

    Options().BufferStart = 0x600;
    Options().BufferEnd = 0x7FF;
    for (bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "silent" : "dialog");
        const std::string file = Out("merged.bin");
        EXPECT_EQ(silent ? SaveSilently(file, 1) : Save(file, 1), TRUE);
        EXPECT_TRUE(tvtest::ReadFile(file) == image);
        unlink(file.c_str());
    }
}

}  // namespace
