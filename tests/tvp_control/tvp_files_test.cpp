// File open and save of the Tarvel-P control: filter and reader of each file
// family, the size question in 64 bits, the vendor-header and FAT images, the
// header checks after loading, the moviNAND pair, the silent twins and the
// writers of each family.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "control/buffer/files/load_checks.h"
#include "control/buffer/images/movinand_files.h"
#include "platform/desktop.h"
#include "tests/tvp_control/tvp_files_fixture.h"
#include "tests/support/malformed_jedec.h"

namespace {

using namespace tvptest;

constexpr const char* kBinaryOrHexFilter =
    "Binary File(*.bin)|*.bin;|All Hex File(*.hex;*.prg;*.s19;*.tek;*.asc;*.bc)|"
    "*.hex;*.prg;*.s19;*.tek;*.asc;*.bc||";
constexpr const char* kSixFormatsFilter =
    "Binary File(*.bin)|*.bin;|Intel Hex File(*.hex)|*.hex;|Motorola Hex File(*.s19)|*.s19;|"
    "Tektronix Hex File(*.tek)|*.tek;|ASCII File(*.asc)|*.asc;|BlueCore3 Hex File(*.bc)|*.bc||";
constexpr const char* kBiggerQuestion = "UM_MESSAGE_REQUEST 3 The file size is bigger the buffer. Continues?";
constexpr const char* kVendorRefusal =
    "UM_MESSAGE_REQUEST 1 Can not open the file because the samsung header contains.";
constexpr const char* kFatRefusal =
    "UM_MESSAGE_REQUEST 1 Can not open the file because the FAT32/MBR header not contains.";
constexpr const char* kFatTooBig = "UM_MESSAGE_REQUEST 1 The file size is bigger the buffer.";
constexpr const char* kSumsDiffer =
    "UM_MESSAGE_REQUEST 1 The calculated CRC or Checksum value is different from Header information.";
constexpr const char* kDeviceDiffers = "UM_MESSAGE_REQUEST 1 The device is different from Header information.";
constexpr const char* kJedecDiffers =
    "UM_MESSAGE_REQUEST 1 The file checksum and the buffer checksum are not identically.";
constexpr const char* kSaveVendorRefusal =
    "UM_MESSAGE_REQUEST 1 Can not save the file because the samsung header contains.";
constexpr const char* kSaveFatRefusal =
    "UM_MESSAGE_REQUEST 1 Can not save the file because the FAT32/MBR header not contains.";

const std::string kHexText = ":04001000DEADBEEFB4\n:00000001FF\n";
const std::string kDecoded("\xDE\xAD\xBE\xEF", 4);

using TvpFiles = TvpFilesTest;

TEST_F(TvpFiles, MembersAreBound) {
    for (const char* name : {"FileOpen", "FileOpenSilentMode", "FileSave", "FileSaveSilentMode", "SetHeader"})
        EXPECT_TRUE(ctrl->IsBound(name)) << name;
}

// Each family shows its filter and reads with its reader: the binary entry
// takes any file byte for byte (hex text too), the hex entry and the PRG
// family decode records and skip everything else; a file in which they find
// no record is refused, the buffer left cleared. The open reports its start
// and logs "File Load ..." before loading.
TEST_F(TvpFiles, FamilyFilterAndReader) {
    const std::string raw = Noise(64, 3);
    const std::string bin = File("data.bin", raw);
    const std::string hex = File("data.hex", kHexText);
    const std::string noRecords = File("high.bin", std::string(64, '\xC3'));
    const std::string cleared(4, static_cast<char>(kDefault));
    struct Case {
        const char* name;
        Dev device;
        std::string path;
        int entry;
        std::string at16;  // buffer bytes 16 to 19 after the load
        char at0;
    } cases[] = {
        {"no bit, binary", kNoFamily, bin, 1, raw.substr(16, 4), raw[0]},
        {"no bit, hex", kNoFamily, hex, 2, kDecoded, static_cast<char>(kDefault)},
        {"hex text through the binary entry", kText, hex, 1, kHexText.substr(16, 4), ':'},
        {"bit 0 before bit 1", kTextAndJedec, hex, 2, kDecoded, static_cast<char>(kDefault)},
        {"bit 4 alone counts as bit 0", kHighBit, bin, 1, raw.substr(16, 4), raw[0]},
        {"PRG reads hex text", kPrg, hex, 1, kDecoded, static_cast<char>(kDefault)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Select(c.device);
        std::string written;
        EXPECT_EQ(Open(c.path, c.entry, &written), TRUE);
        ASSERT_EQ(desktop.openRequests.size(), 1u);
        EXPECT_EQ(desktop.openRequests[0].filter, c.device == kPrg ? "Prg File(*.prg)|*.prg||" : kBinaryOrHexFilter);
        EXPECT_EQ(desktop.openRequests[0].defaultExtension, "*.*");
        EXPECT_TRUE(desktop.openRequests[0].mustExist);
        EXPECT_EQ(written, c.path);
        EXPECT_EQ(BufferBytes(4, 16), c.at16);
        EXPECT_EQ(BufferBytes(1)[0], c.at0);
        EXPECT_TRUE(Started());
        EXPECT_TRUE(Saw("UM_MESSAGE_REQUEST 4 File Load ..."));
        EXPECT_TRUE(Requests().empty());
    }
    Select(kText);
    std::string written = "untouched";
    EXPECT_EQ(Open(noRecords, 2, &written), FALSE);
    EXPECT_EQ(written, "");
    EXPECT_EQ(BufferBytes(4, 16), cleared);
    EXPECT_TRUE(Saw("UM_MESSAGE_REQUEST 4 " + noRecords + " holds no hexadecimal records."));
    // The fuse-map families offer their own files only.
    for (const auto& [device, filter] :
         {std::pair{kJedec, "Jed File(*.jed)|*.jed||"}, std::pair{kPof, "Pof File(*.pof)|*.pof||"}}) {
        Select(device);
        desktop.opens = {std::nullopt};
        std::string path = "untouched";
        EXPECT_EQ(ctrl->FileOpen(&path), FALSE);
        ASSERT_EQ(desktop.openRequests.size(), 1u);
        EXPECT_EQ(desktop.openRequests[0].filter, filter);
        EXPECT_EQ(path, "untouched");
    }
    // The silent open takes its kind from the file type: 1 binary, else hex.
    Select(kText);
    EXPECT_EQ(ctrl->FileOpenSilentMode(hex, 1), TRUE);
    EXPECT_EQ(BufferBytes(4, 16), kHexText.substr(16, 4));
    EXPECT_EQ(ctrl->FileOpenSilentMode(hex, 3), TRUE);
    EXPECT_EQ(BufferBytes(4, 16), kDecoded);
}

// A binary file larger than the device asks first, only for a device
// without bits 1 to 3, through the binary entry and without the oversize
// option; the device bytes are taken in 64 bits.
TEST_F(TvpFiles, SizeQuestion) {
    const std::string bigData = Noise(kBytes + 16, 7);
    const std::string big = File("big.bin", bigData);
    // Larger as well, and with one record the hex reader would take.
    const std::string bigPlain =
        File("big-plain.bin", ":0400000001020304F2\n" + std::string(kBytes + 16, '\xC3'));
    const std::string small = File("small.bin", Noise(64, 8));
    const std::string before(kBytes, '\x11');
    struct Case {
        const char* name;
        Dev device;
        std::string path;
        int entry;
        int32_t overSize;
        int answer;  // 0: no question expected
        int32_t result;
    } cases[] = {
        {"No keeps the buffer", kText, big, 1, 0, IDNO, FALSE},
        {"Yes loads what fits", kText, big, 1, 0, IDYES, TRUE},
        {"bits 0 and 1 ask nothing", kTextAndJedec, big, 1, 0, 0, TRUE},
        {"the hex entry asks nothing", kNoFamily, bigPlain, 2, 0, 0, TRUE},
        {"the option asks nothing", kText, big, 1, 1, 0, TRUE},
        // 16 x 0x80000008 bits are 0x100000010 bytes; cut to 32 bits, 0x10.
        {"device bytes in 64 bits", kWide, small, 1, 0, 0, TRUE},
    };
    for (const Case& c : cases) {
        for (const bool silent : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (silent ? " (silent)" : ""));
            Select(c.device);
            Fill(before);
            Options().OverSizeFileLoad = c.overSize;
            if (c.answer) host.ScriptAnswers({c.answer});
            const int32_t ok = silent ? ctrl->FileOpenSilentMode(c.path, static_cast<int16_t>(c.entry))
                                      : Open(c.path, c.entry);
            EXPECT_EQ(ok, c.result);
            EXPECT_EQ(Requests(), c.answer ? std::vector<std::string>{kBiggerQuestion} : std::vector<std::string>{});
            if (c.answer == IDNO) {
                EXPECT_EQ(BufferBytes(), before);
            }
            if (c.answer == IDYES) {
                EXPECT_EQ(BufferBytes(), bigData.substr(0, kBytes));
            }
        }
    }
}

// Packs 40 to 50 refuse a file led by a vendor header before anything else
// is looked at; the FAT packs need their FAT header, an image that fits, and
// then hold a buffer of the image size. Pack 46 is no image of its own.
TEST_F(TvpFiles, VendorHeaderAndFatImages) {
    constexpr uint32_t kParts = 0x8000;  // four parts adding up to S
    const std::string fat45 = FatHeaderBytes("FATHEAD", 0x1000, 0x2000, 0x3000, 0x2000) + Noise(448, 9);
    const std::string vendorFat = VendorHeaderBytes("FAT45") + fat45;
    const std::string withVendor = File("vendor.bin", vendorFat);
    const std::string fat = File("fat45.bin", fat45);
    // A file of the header alone is no image.
    const std::string bare = File("bare.bin", FatHeaderBytes("FATHEAD", kParts, 0, 0, 0));
    const std::string fat32k = File("fat47.bin", FatHeaderBytes("FATHEAD32K", kParts, 0, 0, 0) + Noise(64, 16));
    const std::string mbr = File("mbr.bin", FatHeaderBytes("MBRHEAD", 0, 0, 0, kParts) + Noise(64, 17));
    const std::string slc32k = File("slc49.bin", FatHeaderBytes("SLCFAT32K", kParts, 0, 0, 0) + Noise(64, 19));
    const std::string huge = File("huge.bin", FatHeaderBytes("FATHEAD", 0x30001, 0, 0, 0) + Noise(64, 18));
    const std::string plain = File("plain.bin", Noise(512, 10));
    const std::string before(kBytes, '\x11');
    struct Case {
        const char* name;
        Dev device;
        std::string path;
        std::vector<std::string> boxes;
        uint64_t size;  // of the buffer after a load; 0: refused
    } cases[] = {
        {"vendor header before the FAT header", kFat45, withVendor, {kVendorRefusal}, 0},
        {"vendor header for pack 40", kHeader40, withVendor, {kVendorRefusal}, 0},
        {"vendor header for pack 50", kHeader50, withVendor, {kVendorRefusal}, 0},
        {"no FAT header", kFat45, plain, {kFatRefusal}, 0},
        {"the FAT header alone", kFat45, bare, {kFatRefusal}, 0},
        {"a FAT image larger than the device", kFat45, huge, {kFatTooBig}, 0},
        {"FATHEAD", kFat45, fat, {}, kParts + 0x10000},
        {"FATHEAD32K", kFat47, fat32k, {}, kParts + 0x10000},
        {"MBRHEAD for the SLC image", kSlc48, mbr, {}, kParts + 0x10000},
        {"SLCFAT32K", kSlc49, slc32k, {}, kParts + 0x10000},
        {"FATHEAD is not the tag of pack 49", kSlc49, fat, {kFatRefusal}, 0},
        {"pack 46 loads as a plain memory", kPack46, plain, {}, kBytes},
    };
    for (const Case& c : cases) {
        for (const bool silent : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (silent ? " (silent)" : ""));
            Select(c.device);
            const uint64_t oldSize = BufferSize();
            Fill(before);
            const int32_t ok = silent ? ctrl->FileOpenSilentMode(c.path, 1) : Open(c.path, 1);
            EXPECT_EQ(ok, c.size ? TRUE : FALSE);
            EXPECT_TRUE(Started());
            // The silent open refuses without a box.
            EXPECT_EQ(Requests(), silent ? std::vector<std::string>{} : c.boxes);
            if (!c.size) {
                EXPECT_EQ(BufferSize(), oldSize);
                EXPECT_EQ(BufferBytes(kBytes), before);
                continue;
            }
            EXPECT_EQ(BufferSize(), c.size);
            EXPECT_EQ(Options().BufferEnd, c.size - 1);
            const std::string loaded = tvtest::ReadFile(c.path);
            EXPECT_EQ(BufferBytes(loaded.size()), loaded);
        }
    }
}

// After a load the vendor header's sums and device name are compared with
// the buffer and the selected device; each difference warns and the load
// stands. The silent open warns with the same boxes.
TEST_F(TvpFiles, HeaderChecksAfterLoading) {
    const std::string data = Noise(2048, 11);
    // The sums of the image, whatever its header's texts.
    Select(kText);
    ASSERT_EQ(ctrl->FileOpenSilentMode(File("probe.bin", VendorHeaderBytes("TEXT") + data), 1), TRUE);
    const std::string checksum = tvbuf::SumText(ctrl->HostChecksum), crc = tvbuf::SumText(ctrl->HostCRC);
    struct Case {
        const char* name;
        std::string memory, checksum, crc;
        std::vector<std::string> boxes;
    } cases[] = {
        {"all agree", "TEXT", checksum, crc, {}},
        {"sums with a 0x prefix agree", "TEXT", "0x" + checksum, crc, {}},
        {"another device of the library", "OTHER", checksum, crc, {kDeviceDiffers}},
        {"another CRC", "TEXT", checksum, "1" + crc, {kSumsDiffer}},
        {"both", "TEXTX", "FFFFF", crc, {kSumsDiffer, kDeviceDiffers}},
    };
    for (const Case& c : cases) {
        const std::string image = VendorHeaderBytes(c.memory, c.checksum, c.crc) + data;
        const std::string path = File("image.bin", image);
        for (const bool silent : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (silent ? " (silent)" : ""));
            Select(kText);
            EXPECT_EQ(silent ? ctrl->FileOpenSilentMode(path, 1) : Open(path, 1), TRUE);
            EXPECT_EQ(Requests(), c.boxes);
            EXPECT_EQ(BufferBytes(image.size()), image);
            EXPECT_EQ(tvbuf::SumText(ctrl->HostChecksum), checksum);
            EXPECT_EQ(tvbuf::SumText(ctrl->HostCRC), crc);
        }
    }
    // A header that comes through the hex reader stands as well.
    Select(kText);
    std::string hex;
    const std::string header = VendorHeaderBytes("TEXT", checksum, crc);
    for (size_t at = 0; at < header.size(); at += 16) {
        char line[64];
        unsigned sum = 16 + (at >> 8) + (at & 0xFF);
        std::string bytes;
        for (size_t i = 0; i < 16; ++i) {
            const auto b = static_cast<uint8_t>(header[at + i]);
            sum += b;
            char two[3];
            std::snprintf(two, sizeof two, "%02X", b);
            bytes += two;
        }
        std::snprintf(line, sizeof line, ":10%04X00%s%02X\n", static_cast<unsigned>(at), bytes.c_str(),
                      (0x100 - (sum & 0xFF)) & 0xFF);
        hex += line;
    }
    EXPECT_EQ(Open(File("header.hex", hex + ":00000001FF\n"), 2), TRUE);
    EXPECT_TRUE(ctrl->Buffer().ReadVendorHeader());
    EXPECT_EQ(BufferBytes(header.size()), header);
}

// The JEDEC reader's "C" field against the buffer checksum: a box when they
// differ, in the silent open too, and the load stands.
TEST_F(TvpFiles, JedecChecksum) {
    Select(kJedec);
    Fill(Noise(BufferSize(), 21));
    const std::string saved = env.Path("fuses.jed");
    ASSERT_EQ(Save(saved, 1), TRUE);
    ASSERT_EQ(Open(saved, 1), TRUE);
    ASSERT_EQ(Save(saved, 1), TRUE);
    const std::string text = tvtest::ReadFile(saved);
    ASSERT_NE(text.find("JEDEC file generated by Tarvel-P*"), std::string::npos) << text.substr(0, 40);
    const size_t c = text.rfind("\r\nC");
    ASSERT_NE(c, std::string::npos);
    std::string other = text;
    other[c + 3] = other[c + 3] == '0' ? '1' : '0';
    const std::string wrong = File("wrong.jed", other);
    for (const bool silent : {false, true}) {
        for (const auto& [path, warned] : {std::pair{saved, false}, std::pair{wrong, true}}) {
            SCOPED_TRACE(path + (silent ? " (silent)" : ""));
            Forget();
            EXPECT_EQ(silent ? ctrl->FileOpenSilentMode(path, 1) : Open(path, 1), TRUE);
            EXPECT_EQ(Requests(), warned ? std::vector<std::string>{kJedecDiffers} : std::vector<std::string>{});
        }
    }
}

// A fuse map as a JEDEC file: fuse n set when (7n + n / 13) mod 5 < 2, in
// lines of 64 fuses, with the "C" field given.
std::string FuseMapJedec(uint32_t fuses, const std::string& checksum) {
    std::string text = "\x02\nQF" + std::to_string(fuses) + "*\nF0*\n";
    for (uint32_t n = 0; n < fuses; n += 64) {
        char number[16];
        std::snprintf(number, sizeof number, "L%05u ", n);
        text += number;
        for (uint32_t f = n; f < std::min(fuses, n + 64); ++f) text += (f * 7 + f / 13) % 5 < 2 ? '1' : '0';
        text += "*\n";
    }
    return text + "C" + checksum + "*\n\x03" + "0000";
}

// A device one bit wide selected by the control gets one byte per fuse. The
// "C" value of the file was computed by a separate script from the JEDEC
// rule (the 16-bit sum of the bytes of 8 fuses each, fuse 0 the lowest bit
// of byte 0, the last byte's missing fuses 0): the file loads without a
// warning, the host checksum over the whole map is that value, and a save
// writes it back.
TEST_F(TvpFiles, JedecChecksumOfAWholeFuseMap) {
    constexpr const char* kChecksum = "24FE";  // of the 5892 fuses of FuseMapJedec
    ctrl->RunFlag = 1;
    ASSERT_EQ(ctrl->SelectDeviceSilentMode("Amic", "JED5892"), TRUE);
    EXPECT_EQ(BufferSize(), 5892u);
    const std::string jed = File("map.jed", FuseMapJedec(5892, kChecksum));
    const std::string saved = env.Path("saved.jed");
    Forget();
    EXPECT_EQ(ctrl->FileOpenSilentMode(jed, 1), TRUE) << ::testing::PrintToString(Lines());
    EXPECT_TRUE(Requests().empty());
    EXPECT_EQ(ctrl->GetCheckSumGUI(), kChecksum);
    EXPECT_TRUE(Saw(std::string("UM_MESSAGE_REQUEST 4 Checksum : ") + kChecksum + " : 0x0 ~ 0x2E0"));
    ASSERT_EQ(ctrl->FileSaveSilentMode(saved, 1), TRUE);
    EXPECT_NE(tvtest::ReadFile(saved).find(std::string("\nC") + kChecksum + "*"), std::string::npos);
    Forget();
    EXPECT_EQ(ctrl->FileOpenSilentMode(saved, 1), TRUE);
    EXPECT_TRUE(Requests().empty());

    // Twelve fuses: byte 0 and the low 4 bits of byte 1 count.
    ASSERT_EQ(ctrl->SelectDeviceSilentMode("Amic", "FUSE12"), TRUE);
    ASSERT_EQ(BufferSize(), 12u);
    Fill(std::string(12, '\xFF'));
    ASSERT_EQ(ctrl->ChecksumCRCGUI(), TRUE);
    EXPECT_EQ(ctrl->GetCheckSumGUI(), "010E");
    EXPECT_EQ(ctrl->FileOpenSilentMode(File("twelve.jed", FuseMapJedec(12, "002E")), 1), TRUE);
    EXPECT_EQ(ctrl->GetCheckSumGUI(), "002E");
}

// A stopped open answers FALSE with its reason in the log.
TEST_F(TvpFiles, StoppedSilentOpenSaysWhy) {
    Select(kText);
    const std::string file = File("data.bin", Noise(64, 22));
    ctrl->RunFlag = 0;
    EXPECT_EQ(ctrl->FileOpenSilentMode(file, 1), FALSE);
    EXPECT_TRUE(Saw("UM_MESSAGE_REQUEST 4 " + file + " was not loaded: the load was stopped."));
}

// Pack 56 opens the moviNAND and NAND dialog (here its merge file) and hands
// back the file; a vendor header naming another device warns and stands.
// The silent open refuses the pack before it reports a start.
TEST_F(TvpFiles, MoviNandPair) {
    const std::string data = Noise(1024, 12);
    const std::string image = VendorHeaderBytes("OTHER", "1234", "5678") + data;
    const std::string merge = File("merge.bin", image);
    platform::SetModalHook([&](const std::string& name) -> std::optional<int> {
        if (name != movinand_files::kDialogName) return std::nullopt;
        movinand_files::MoviNandFiles* form = movinand_files::ShownMoviNandFiles();
        if (!form) return IDCANCEL;
        form->Mode = movinand_files::kMergeMode;
        form->MergeFilePath = merge;
        return IDOK;
    });
    Select(kMoviNand);
    std::string written;
    EXPECT_EQ(Open("unused", 1, &written), TRUE);
    EXPECT_EQ(written, merge);
    EXPECT_TRUE(Started());
    EXPECT_TRUE(desktop.openRequests.empty());
    EXPECT_EQ(BufferBytes(image.size()), image);
    EXPECT_EQ(Requests(), (std::vector<std::string>{kSumsDiffer, kDeviceDiffers}));

    Select(kMoviNand);
    EXPECT_EQ(ctrl->FileOpenSilentMode(merge, 1), FALSE);
    EXPECT_FALSE(Started());
    EXPECT_TRUE(Requests().empty());
}

// A missing file fails the silent open after its start report.
TEST_F(TvpFiles, SilentOpenOfAMissingFile) {
    Select(kText);
    EXPECT_EQ(ctrl->FileOpenSilentMode(env.Path("missing.bin"), 1), FALSE);
    EXPECT_TRUE(Started());
    EXPECT_TRUE(Requests().empty());
}

// Each family offers its writers: six formats for bit 0 or none (a vendor
// header in the buffer changes nothing), JEDEC, POF, PRG as Intel HEX, and
// the moviNAND pair as one binary file; the range is BufferStart..BufferEnd
// and the saved path is logged.
TEST_F(TvpFiles, SaveByFamily) {
    const std::string data = Noise(kBytes, 13);
    struct Case {
        const char* name;
        Dev device;
        bool vendor;  // a vendor header at the buffer start
        const char* filter;
        int entry;
        const char* starts;  // the file's first bytes; null: the saved range as binary
    } cases[] = {
        {"binary", kNoFamily, false, kSixFormatsFilter, 1, nullptr},
        {"Intel HEX", kText, false, kSixFormatsFilter, 2, ":10"},
        {"Motorola", kHighBit, false, kSixFormatsFilter, 3, "S"},
        {"behind a vendor header", kText, true, kSixFormatsFilter, 1, nullptr},
        {"PRG", kPrg, false, "Prg File(*.prg)|*.prg||", 1, ":10"},
        {"moviNAND pair", kMoviNand, false, "Merge Binary File(*.*)|*.*||", 1, nullptr},
        {"JEDEC", kJedec, false, "Jed File(*.jed)|*.jed||", 1, "\x02"},
        {"POF", kPof, false, "Pof File(*.pof)|*.pof||", 1, "POF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Select(c.device);
        Fill(c.vendor ? VendorHeaderBytes("TEXT") + data : data);
        if (BufferSize() > 64) {
            Options().BufferStart = 16;
            Options().BufferEnd = 1039;
        }
        const std::string path = env.Path(std::string("saved-") + std::to_string(c.device));
        EXPECT_EQ(Save(path, c.entry), TRUE);
        ASSERT_EQ(desktop.saveRequests.size(), 1u);
        EXPECT_EQ(desktop.saveRequests[0].filter, c.filter);
        EXPECT_TRUE(desktop.saveRequests[0].overwritePrompt);
        EXPECT_TRUE(Started());
        EXPECT_TRUE(Saw("UM_MESSAGE_REQUEST 4 " + path));
        EXPECT_TRUE(Requests().empty());
        const std::string file = tvtest::ReadFile(path);
        if (c.starts) {
            EXPECT_EQ(file.substr(0, std::string(c.starts).size()), c.starts);
        } else {
            EXPECT_EQ(file, BufferBytes(1024, 16));
        }
    }
    // PRG round trip: what was saved opens to the same bytes.
    Select(kPrg);
    Fill(data);
    const std::string prg = env.Path("round.prg");
    ASSERT_EQ(Save(prg, 1), TRUE);
    const std::string prgText = tvtest::ReadFile(prg);
    EXPECT_EQ(prgText.substr(prgText.size() - 13), ":00000001FF\r\n");
    Fill(std::string(kBytes, '\0'));
    EXPECT_EQ(Open(prg, 1), TRUE);
    EXPECT_EQ(BufferBytes(), data);
}

// Vendor-header packs save only without a header, FAT packs only with their
// FAT header: the dialog save warns, the silent one is quiet; both refuse
// before the start report.
TEST_F(TvpFiles, SaveRefusals) {
    const std::string fat = FatHeaderBytes("FATHEAD", 0x100, 0, 0, 0);
    struct Case {
        const char* name;
        Dev device;
        std::string lead;  // the buffer's first bytes
        const char* refusal;
    } cases[] = {
        {"pack 40 with a vendor header", kHeader40, VendorHeaderBytes("HDR40"), kSaveVendorRefusal},
        {"pack 40 without", kHeader40, "", nullptr},
        {"pack 45 without its FAT header", kFat45, "", kSaveFatRefusal},
        {"pack 45 behind a vendor header", kFat45, VendorHeaderBytes("FAT45") + fat, kSaveVendorRefusal},
        {"pack 45 with its FAT header", kFat45, fat, nullptr},
        {"pack 49 without its FAT header", kSlc49, fat, kSaveFatRefusal},
        {"pack 49 with its FAT header", kSlc49, FatHeaderBytes("SLCFAT32K", 0x100, 0, 0, 0), nullptr},
        {"pack 50 with a vendor header", kHeader50, VendorHeaderBytes("HDR50"), kSaveVendorRefusal},
        {"pack 50 without", kHeader50, "", nullptr},
    };
    for (const Case& c : cases) {
        for (const bool silent : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (silent ? " (silent)" : ""));
            Select(c.device);
            Fill(std::string(kBytes, '\x22'));
            Fill(c.lead);
            const std::string path = env.Path("refused.bin");
            std::filesystem::remove(path);
            const int32_t ok = silent ? ctrl->FileSaveSilentMode(path, 1) : Save(path, 1);
            EXPECT_EQ(ok, c.refusal ? FALSE : TRUE);
            EXPECT_EQ(Started(), !c.refusal);
            EXPECT_EQ(std::filesystem::exists(path), !c.refusal);
            EXPECT_EQ(Requests(), c.refusal && !silent ? std::vector<std::string>{c.refusal}
                                                       : std::vector<std::string>{});
        }
    }
}

// The silent save takes the file type in place of the entry: 1 to 6 for
// bit 0 or none, anything else fails after the start report without a file;
// the fixed writers ignore it. Nothing is logged.
TEST_F(TvpFiles, SilentSave) {
    const std::string data = Noise(kBytes, 14);
    struct Case {
        Dev device;
        int16_t type;
        const char* starts;  // null: refused
    } cases[] = {
        {kNoFamily, 1, ""}, {kNoFamily, 2, ":"},  {kNoFamily, 3, "S"}, {kNoFamily, 4, "/"},
        {kNoFamily, 5, ""}, {kNoFamily, 6, "@"},  {kNoFamily, 7, nullptr}, {kNoFamily, 0, nullptr},
        {kPrg, 9, ":"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.device) + " type " + std::to_string(c.type));
        Select(c.device);
        Fill(data);
        const std::string path = env.Path("silent-" + std::to_string(c.type));
        EXPECT_EQ(ctrl->FileSaveSilentMode(path, c.type) != FALSE, c.starts != nullptr);
        EXPECT_TRUE(Started());
        EXPECT_EQ(std::filesystem::exists(path), c.starts != nullptr);
        if (c.starts) {
            EXPECT_EQ(tvtest::ReadFile(path).rfind(c.starts, 0), 0u);
        }
        EXPECT_FALSE(Saw("UM_MESSAGE_REQUEST 4 " + path));
        EXPECT_EQ(Saw("UM_MESSAGE_REQUEST 4 File Save : file type " + std::to_string(c.type) +
                      " is not one of 1 (binary) to 6 (BlueCore)."),
                  c.starts == nullptr);
        EXPECT_TRUE(Requests().empty());
    }
    Select(kNoFamily);
    EXPECT_EQ(ctrl->FileSaveSilentMode("", 1), FALSE);
    EXPECT_TRUE(Started());
    EXPECT_TRUE(Saw("UM_MESSAGE_REQUEST 4 File Save : no file path is given."));
}

// Without library records no file command opens a dialog or reports a start.
TEST_F(TvpFiles, EmptyLibrary) {
    Select(kText);
    tvtest::WriteFile(LibraryPath(2), std::string(139, '\0'));
    EXPECT_FALSE(ctrl->Library().LoadSelectFile(1));  // shorter than a record: no records
    int dialogs = 0;
    platform::SetModalHook([&](const std::string&) -> std::optional<int> {
        ++dialogs;
        return IDOK;
    });
    const std::string file = File("data.bin", Noise(64, 15));
    std::string path = "untouched";
    desktop.opens = {file};
    desktop.saves = {env.Path("out.bin")};
    EXPECT_EQ(ctrl->FileOpen(&path), FALSE);
    EXPECT_EQ(ctrl->FileOpenSilentMode(file, 1), FALSE);
    EXPECT_EQ(ctrl->FileSave(), FALSE);
    EXPECT_EQ(ctrl->FileSaveSilentMode(env.Path("out.bin"), 1), FALSE);
    EXPECT_EQ(ctrl->SetHeader(), FALSE);
    EXPECT_EQ(path, "untouched");
    EXPECT_TRUE(desktop.openRequests.empty());
    EXPECT_TRUE(desktop.saveRequests.empty());
    EXPECT_EQ(dialogs, 0);
    EXPECT_FALSE(Started());
    EXPECT_TRUE(Requests().empty());
    EXPECT_FALSE(std::filesystem::exists(env.Path("out.bin")));
}

// A malformed JEDEC field is named in the log with the file's own text, in
// either open: a file cut short and one without a fuse field are refused, a
// number past 64 bits is left out and the load stands.
TEST_F(TvpFiles, MalformedJedecFilesAreNamed) {
    for (const tvtest::MalformedJedec& c : tvtest::MalformedJedecFiles()) {
        for (const bool silent : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (silent ? ", silent" : ", dialog"));
            Select(kJedec);
            const std::string path = File("in.jed", c.text);
            EXPECT_EQ(silent ? ctrl->FileOpenSilentMode(path, 1) : Open(path, 1), c.loads ? TRUE : FALSE);
            EXPECT_EQ(tvtest::JedecLogLines(Lines(), "UM_MESSAGE_REQUEST 4 "), c.lines);
            if (c.loads) {
                EXPECT_EQ(BufferBytes(2), std::string("\x01\x00", 2));
            }
        }
    }
}

}  // namespace
