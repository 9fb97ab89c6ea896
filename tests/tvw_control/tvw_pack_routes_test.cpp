// Every pack index the file commands know, through the control in one table:
// whether the silent open refuses it at once, where a merge image carries
// its identity (a stamped image opens, one with other sums does not), the
// merge the pack runs, and the filter the save offers a buffer without a
// header.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "control/buffer/merges/binary_merge.h"
#include "control/buffer/merges/emmc_files.h"
#include "platform/desktop.h"
#include "tests/buffer/merge_test_support.h"
#include "tests/tvw_control/tvw_image_fixture.h"

namespace {

using namespace tvtest::merges;
using Bytes = std::string;

constexpr uint32_t kDeviceBytes = 0x10000;
constexpr size_t kImageBytes = 0x4000;

using tvwtest::kMerge;
using tvwtest::kSix;
constexpr const char* kFat = "1 Can not save the file because the FAT32/MBR header not contains.";
constexpr const char* kGpt = "1 Can not save the file because the GPTEXTFAT header not contains.";
constexpr const char* kBoot = "1 Can not save the file because the EMMCBOOTGPT header not contains.";
constexpr const char* kNvidia = "1 Can not save the file because the EMMCNVIDIA header not contains.";
constexpr const char* kQ8 = "1 Can not save the file because the Q8x60M2K_EMMCSMD header not contains.";
constexpr const char* kMass = "1 Can not save the file because the mass header not contains.";
constexpr const char* kMango = "1 Can not save the file because the mango header not contains.";

const std::string kTwo = "CeMMCFileOpen", kThree = "CeMMCFileOpen262", kTar = "CeMMCFileOpen263";

// Where an image kind keeps its identity: the device name, and the two sum
// texts (without NULs in between for 269).
struct Identity {
    uint64_t name = 0, checksum = 0, crc = 0;
    explicit operator bool() const { return name || checksum; }
};
constexpr Identity kNone{};
constexpr Identity At(uint64_t name) { return {name, name + 20, name + 25}; }

struct Row {
    uint32_t pack;
    bool silentRefused;  // the silent open ends before it starts
    Identity identity;   // of the merge image the open verifies
    std::string merge;   // the dialog the merge shows; empty: no merge
    std::string save;    // the filter offered, or the refusal ("1 ..."); empty: not asked here
};

void Put32(Bytes& b, size_t at, uint64_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
void Put64(Bytes& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// A merge image of `pack` that passes the checks before loading: its tag,
// the size its header gives, and the selected device with the sums "0000"
// as its identity.
Bytes MergeImage(uint32_t pack, const Identity& id) {
    Bytes b = Random(kImageBytes, pack);
    std::memset(b.data(), 0, 3072);
    switch (pack) {
        case 259:
            b.replace(0, 10, "EMMCSMDIMG");
            Put32(b, 16, kImageBytes - 1536);
            break;
        case 262: b.replace(0, 8, "EMMCQCOM"); break;
        case 268: case 272: case 274: Put32(b, 40, kImageBytes); break;
        case 269:
            b.replace(0, 12, "EMMCQCOMBADA");
            Put64(b, 64, kImageBytes);
            break;
        case 271: b.replace(0, 12, "QCOMMSM7X27A"); break;
        case 277: case 280: Put64(b, 32, kImageBytes); break;
        default: break;
    }
    b.replace(id.name, 20, Field(tvwtest::kImageDeviceName, 20));
    b.replace(id.checksum, 4, "0000");
    b.replace(id.crc, 4, "0000");
    return b;
}

// The two files of a unified CSC merge (268, 272): an 8 KiB image of one
// partition "CSC" at 2048, a CSC file with 1 KiB for it.
std::pair<Bytes, Bytes> UnifiedPair() {
    Bytes main = Random(0x2000, 1), csc = Random(0xC00, 2);
    for (Bytes* h : {&main, &csc}) {
        std::memset(h->data(), 0, 2048);
        h->replace(20, 7, "MODEL-A");
        h->replace(516, 3, "CSC");
        Put32(*h, 516 + 24, 2048);
        Put32(*h, 516 + 28, 1024);
    }
    Put32(main, 44, 0x2000);
    Put32(main, 52, 0x1000);  // the second header copy of 268
    return {main, csc};
}

class TvwPackRoutesTest : public tvwtest::TvwImageTest {
protected:
    int Count(const std::string& line) const {
        int n = 0;
        for (const auto& m : host.messages()) n += tvtest::RecordingHost::Format(m) == line;
        return n;
    }
    BOOL Open(const std::string& file) {
        desktop.opens = {file};
        desktop.filterEntries = {1};
        std::string handed;
        return Call(dispid_w::FileOpen, {Variant::BstrRef(&handed)}).boolVal() ? TRUE : FALSE;
    }
    std::string Last() const {
        const Texts all = Requests();
        return all.empty() ? std::string() : all.back().substr(std::strlen("UM_MESSAGE_REQUEST "));
    }

    void SilentOpen(const Row& row) {
        Device(row.pack, kDeviceBytes);
        const BOOL ok =
            Call(dispid_w::FileOpenSilentMode, {Variant::Bstr(Written("plain.bin", Random(100, 3))), Variant::I2(1)})
                .boolVal();
        if (row.silentRefused) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(Count("UM_OPERATION_STATE 0 0"), 0);
            ExpectUntouched(kDeviceBytes);
        } else {
            EXPECT_EQ(Count("UM_OPERATION_STATE 0 0"), 1);
        }
    }

    // Other sums refuse the image; the sums of its own load let it in.
    void StampedImageOpens(const Row& row) {
        Bytes image = MergeImage(row.pack, row.identity);
        Device(row.pack, kDeviceBytes);
        EXPECT_FALSE(Open(Written("image.bin", image)));
        EXPECT_EQ(Last(), "1 The calculated Checksum/CRC value is different from Header information.");
        image.replace(row.identity.checksum, 4, Hex4(ctrl->HostChecksum));
        image.replace(row.identity.crc, 4, Hex4(ctrl->HostCRC));
        Device(row.pack, kDeviceBytes);
        EXPECT_TRUE(Open(Written("stamped.bin", image))) << Last();
        EXPECT_EQ(ctrl->Buffer().BufferSize(), kImageBytes);
    }

    void MergeRoute(const Row& row) {
        Device(row.pack, kDeviceBytes);
        std::vector<std::string> shown;
        tvwtest::CancelMergeDialogs(shown);
        std::string path = "unchanged";
        EXPECT_FALSE(Call(dispid_w::FileMerge, {Variant::BstrRef(&path)}).boolVal());
        platform::SetModalHook({});
        EXPECT_EQ(shown, row.merge.empty() ? Texts{} : Texts{row.merge});
        if (row.merge.empty()) {
            EXPECT_EQ(Last(), "4 The selected device has no file merge.");
        }
    }

    // The unified merges differ only in the header they write back: 272
    // marks it "AND" and writes it once, 268 writes it again at its word 52.
    void UnifiedMerge(const Row& row) {
        Device(row.pack, kDeviceBytes);
        const auto [main, csc] = UnifiedPair();
        AnswerTwo(std::pair{Written("main.smd", main), Written("csc.smd", csc)});
        std::string path;
        ASSERT_TRUE(Call(dispid_w::FileMerge, {Variant::BstrRef(&path)}).boolVal()) << Last();
        const Bytes image = BufferBytes();
        ASSERT_EQ(image.size(), 0x2000u);
        EXPECT_EQ(image.substr(12, 3), row.pack == 272 ? Bytes("AND") : Bytes(3, '\0'));
        EXPECT_EQ(image.substr(0x1000, 32) == image.substr(0, 32), row.pack == 268);
        EXPECT_TRUE(image.substr(2048, 1024) == csc.substr(2048, 1024));
    }

    void SaveFilter(const Row& row) {
        Device(row.pack, kDeviceBytes);
        desktop.saves = {std::nullopt};
        desktop.saveRequests.clear();
        EXPECT_FALSE(Call(dispid_w::FileSave).boolVal());
        if (row.save.rfind("1 ", 0) == 0) {
            EXPECT_TRUE(desktop.saveRequests.empty());
            EXPECT_EQ(Last(), row.save);
        } else {
            ASSERT_EQ(desktop.saveRequests.size(), 1u);
            EXPECT_EQ(desktop.saveRequests[0].filter, row.save);
        }
    }
};

TEST_F(TvwPackRoutesTest, EveryPackIndexOpensMergesAndSavesByItsKind) {
    const std::string pit = binary_merge::kDialogName;
    const std::string modem262 = kThree + " type 0, " + emmc_files::ModemLabelFor(262);
    const std::string modem271 = kThree + " type 0, " + emmc_files::ModemLabelFor(271);
    const std::string wp7 = kThree + " type 274, " + emmc_files::kModemLabelSomeModels;
    const Row rows[] = {
        {40, false, kNone, "", kSix},
        {41, false, kNone, "", kSix},
        {42, false, kNone, "", kSix},
        {43, false, kNone, "", kFat},
        {44, false, kNone, "", kFat},
        {45, false, kNone, "", kFat},
        {46, false, kNone, "", kMass},
        {47, false, kNone, "", kFat},
        {48, false, kNone, "", kFat},
        {49, false, kNone, "", kFat},
        {50, false, kNone, "", kSix},
        {53, false, kNone, "", kSix},
        {56, true, kNone, "", kMerge},
        {208, false, kNone, "CWIFIFileOpenDlg", kSix},
        {250, false, kNone, "", kFat},
        {251, false, kNone, "", kGpt},
        {252, false, kNone, "", kFat},
        {253, false, kNone, "", kBoot},
        {254, false, kNone, "", kNvidia},
        {255, false, kNone, "", kMango},
        {256, false, kNone, "", kGpt},
        {257, false, kNone, "", kBoot},
        {258, false, kNone, "", kNvidia},
        {259, true, At(1072), kTwo, kMerge},
        {260, false, kNone, "", kMerge},
        {261, false, kNone, "", kQ8},
        {262, true, At(2096), modem262, kMerge},
        {263, true, At(7680), kTar, kMerge},
        {264, true, At(7680), kTar, kMerge},
        {265, false, kNone, "", kQ8},
        {266, true, At(480), kTar, kMerge},
        {267, true, At(480), kTar, kMerge},
        {268, true, At(480), kTwo, kMerge},
        {269, false, {88, 108, 112}, "", kSix},
        {270, false, kNone, "", kBoot},
        {271, false, At(2530), modem271, kMerge},
        {272, true, At(480), kTwo, kMerge},
        {273, true, At(480), pit, kMerge},
        {274, true, At(480), wp7, kMerge},
        {275, false, kNone, "", ""},
        {276, false, kNone, "", kMerge},
        {277, true, At(480), kTwo + " WP8", kMerge},
        {278, false, kNone, "", kSix},
        {279, true, At(480), pit, kMerge},
        {280, true, At(480), kTwo + " WP8", kMerge},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pack);
        {
            SCOPED_TRACE("silent open");
            SilentOpen(row);
        }
        if (row.identity) {
            SCOPED_TRACE("identity");
            StampedImageOpens(row);
        }
        {
            SCOPED_TRACE("merge");
            MergeRoute(row);
            if (row.pack == 268 || row.pack == 272) UnifiedMerge(row);
        }
        if (!row.save.empty()) {
            SCOPED_TRACE("save");
            SaveFilter(row);
        }
        if (HasFatalFailure()) return;
    }
}

}  // namespace
