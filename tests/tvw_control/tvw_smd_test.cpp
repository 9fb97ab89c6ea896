// The eMMC SMD image loaders of the Tarvel-W control: each kind of image
// loaded from files this test writes, the buffer compared with them, the
// stamp and sums; the refusals and the edge cases of the merges.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "control/buffer/merges/emmc_files.h"
#include "control/buffer/base/messages.h"
#include "tests/buffer/merge_test_support.h"
#include "tests/buffer/smd_image_fixtures.h"
#include "tests/buffer/smd_table_merge_fixtures.h"
#include "tests/dialogs/scripted_desktop.h"
#include "tests/tvw_control/tvw_image_fixture.h"

namespace {

using namespace tvtest::merges;
using tvtest::RawPart;
using tvtest::TableFile;
using tvtest::TablePart;
using Texts = std::vector<std::string>;

constexpr const char* kDeviceName = tvwtest::kImageDeviceName;
constexpr uint8_t kDefault = tvwtest::kImageDefault;
constexpr char kEarlier = tvwtest::kImageEarlier;

const std::string kNotSmd = Warning("The selected file is not eMMC SMD image file.");
const std::string kNotCache = Warning("The selected file is not Cache SMD image file.");
const std::string kNoPartition = Warning("The partition of the Cache SMD image is not in the eMMC SMD image.");
const std::string kImageCut = Warning("The image file is shorter than the partitions its header lists.");
const std::string kNotMain = Warning("The selected file is not Main SMD image file.");
const std::string kNoCompanion = Warning("The selected file is not Cache/Modem SMD image file.");
const std::string kNotCache262 = Warning("The selected file is not Cache SMD image file.");
const std::string kNotModem = Warning("The selected file is not Modem SMD image file.");
const std::string kMainOpen = Warning("Main File Open Failed.");
const std::string kEmptyMain = Warning("Empty Main File Failed.");
const std::string kTooMany = Warning("MAX(32) Partition Error.");
const Texts kLoaded = {kFileLoad, kChecksumStarted, kCRCStarted};

enum class Kind { Smd260, Smd276, Cache259, Table262 };

// The identity a finished image carries: the device name, then the sums as
// "%04X" texts, each with its NUL.
Bytes Stamp(const Sums& s) { return Field(kDeviceName, 20) + s.checksum + '\0' + s.crc + '\0'; }

class TvwSmdTest : public tvwtest::TvwImageTest {
protected:
    int64_t RecordEnd() { return ctrl->Buffer().DeviceRecord(0)->ChecksumEnd; }

    // The file-open dialog of the single-file opens answers `path`.
    void ChooseFile(const std::optional<std::string>& path) { desktop.opens = {path}; }

    BOOL Run(Kind kind) {
        path = "unchanged";
        switch (kind) {
            case Kind::Smd260: return ctrl->OpenEmmcSmdImage(path);
            case Kind::Smd276: return ctrl->OpenEmmcSmdImage2(path);
            case Kind::Cache259: return ctrl->MergeEmmcCacheSmd(path);
            case Kind::Table262: return ctrl->MergeMainCacheModemSmd(path);
        }
        return FALSE;
    }

    // A finished image: the buffer is `image` with the identity (when
    // `identityAt`) and the sums of the whole buffer, the first `skip` bytes
    // counted as erased; the sums are the control's.
    void ExpectImage(Bytes image, uint64_t skip, std::optional<uint64_t> identityAt) {
        const Sums sums = Expected(image, skip, image.size() - 1);
        if (identityAt) image.replace(*identityAt, 30, Stamp(sums));
        EXPECT_EQ(ctrl->Buffer().BufferSize(), image.size());
        EXPECT_EQ(Options().BufferEnd, image.size() - 1);
        EXPECT_TRUE(BufferBytes() == image);
        EXPECT_EQ(Call(dispid_w::GetCheckSumGUI).bstrVal(), sums.checksum);
        EXPECT_EQ(Call(dispid_w::GetCRCSumGUI).bstrVal(), sums.crc);
        EXPECT_EQ(Hex4(ctrl->HostChecksum), sums.checksum);
        EXPECT_EQ(Hex4(ctrl->HostCRC), sums.crc);
    }

};

// ---- 260 and 276 ---------------------------------------------------------------

// The image is found by its tag alone (the record has no ID patterns), sized
// by its header, summed over the whole buffer, and may be larger than the
// device; the record's checksum range is left as it was.
TEST_F(TvwSmdTest, SingleImagesLoadWholeAndAreSummedOverTheBuffer) {
    const std::vector<Part> parts = {{1, 4096, "boot"}, {7, 10000, "system"}, {9, 333, "cache"}};
    struct Case {
        const char* name;
        Kind kind;
        uint32_t pack;
        Bytes image;
        uint32_t deviceBytes;
        uint64_t skip;  // header bytes the sums count as erased
    } cases[] = {
        {"260", Kind::Smd260, 260, SmdImage(parts, 1), 1 << 20, 1536},
        {"260 larger than the device", Kind::Smd260, 260, SmdImage(parts, 2), 8192, 1536},
        {"276", Kind::Smd276, 276, SmdImage(parts, 3, true), 1 << 20, 2560},
        {"276 larger than the device", Kind::Smd276, 276, SmdImage(parts, 4, true), 4096, 2560},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Device(c.pack, c.deviceBytes);
        const int64_t recordEnd = RecordEnd();
        const std::string file = Written("image.smd", c.image + Random(100, 9));  // trailing bytes not loaded
        ChooseFile(file);
        desktop.openRequests.clear();
        ASSERT_TRUE(Run(c.kind));
        EXPECT_EQ(path, file);
        ExpectImage(c.image, c.skip, std::nullopt);
        EXPECT_EQ(RecordEnd(), recordEnd);
        EXPECT_EQ(Requests(), kLoaded);
        ASSERT_EQ(desktop.openRequests.size(), 1u);
        EXPECT_EQ(desktop.openRequests[0].filter, "eMMC SMD Image File(*.*)|*.*||");
        EXPECT_EQ(desktop.openRequests[0].defaultExtension, "*.*");
        EXPECT_TRUE(desktop.openRequests[0].mustExist);
    }
}

TEST_F(TvwSmdTest, SingleImageRefusals) {
    const std::vector<Part> parts = {{1, 4096, "boot"}, {2, 8192, "system"}};
    const Bytes image = SmdImage(parts, 7);
    Bytes otherTag = image;
    otherTag[9] = 'X';
    const Bytes image2 = SmdImage(parts, 8, true);
    // Slot sizes whose 32-bit sum would wrap to the file's own size.
    Bytes wrapping = SmdImage({{1, 4096, "a"}}, 9);
    Put32(wrapping, 16, 0xFFFFFFFF);
    Put32(wrapping, 16 + 64, 4097);
    struct Case {
        const char* name;
        Kind kind;
        std::optional<Bytes> file;  // nothing: the dialog is cancelled
        Texts messages;
    } cases[] = {
        {"cancel", Kind::Smd260, std::nullopt, {}},
        {"cancel 276", Kind::Smd276, std::nullopt, {}},
        {"no tag", Kind::Smd260, otherTag, {kNotSmd}},
        {"no 276 tag", Kind::Smd276, image, {kNotSmd}},
        {"shorter than the header", Kind::Smd260, image.substr(0, 1535), {kFileLoad, kNotSmd}},
        {"shorter than the partitions", Kind::Smd260, image.substr(0, image.size() - 1), {kFileLoad, kImageCut}},
        {"276 shorter than the partitions", Kind::Smd276, image2.substr(0, 2560 + 4096), {kFileLoad, kImageCut}},
        {"sizes past 4 GiB", Kind::Smd260, wrapping, {kFileLoad, kImageCut}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Device(c.kind == Kind::Smd260 ? 260 : 276, 65536);
        ChooseFile(c.file ? std::optional(Written("image.smd", *c.file)) : std::nullopt);
        EXPECT_FALSE(Run(c.kind));
        EXPECT_EQ(Requests(), c.messages);
        ExpectUntouched(65536);
    }
}

// Without a device limit only the mapping bounds an image: when it cannot be
// made the error says so and the old buffer is mapped again.
TEST_F(TvwSmdTest, ImageTheBufferCannotHoldIsAnError) {
    Device(260, 65536);
    CMemoryMapFile::SetReserveHookForTest([](int, uint64_t size) { return size > 65536 ? ENOSPC : 0; });
    ChooseFile(Written("image.smd", SmdImage({{1, 70000, "system"}}, 5)));
    EXPECT_FALSE(Run(Kind::Smd260));
    CMemoryMapFile::SetReserveHookForTest({});
    const Texts got = Requests();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], kFileLoad);
    EXPECT_EQ(got[1].rfind("UM_MESSAGE_REQUEST 0 ", 0), 0u);  // the system's text
    EXPECT_EQ(got[2], Request(0, "Create buffer failed."));
    ExpectUntouched(65536);
    EXPECT_EQ(Options().BufferEnd, 65535u);
}

// ---- 259 -------------------------------------------------------------------------

TEST_F(TvwSmdTest, CacheMergePutsTheCacheDataOverItsPartition) {
    const std::vector<Part> parts = {{1, 4096, "boot"}, {0x21, 6000, "cache"}, {9, 333, "data"}};
    const Bytes main = SmdImage(parts, 11);
    const Bytes cacheData = Random(6000, 12);
    struct Case {
        const char* name;
        uint32_t dataAt;      // of the cache data in its file
        size_t cacheBytes;    // of it in the file
        uint32_t deviceBytes;
    } cases[] = {
        {"cache data right behind its header", 512, 6000, 1 << 20},
        {"cache data further on, image larger than the device", 4096, 6000, 4096},
        {"cache file shorter than the partition", 512, 5000, 1 << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Device(259, c.deviceBytes);
        const std::string mainPath = Written("main.smd", main);
        const std::string cachePath =
            Written("cache.smd", CacheImage(0x21, "CSC_NAME", c.dataAt, cacheData.substr(0, c.cacheBytes)));
        AnswerTwo(std::pair(mainPath, cachePath));
        ASSERT_TRUE(Run(Kind::Cache259));
        EXPECT_EQ(path, mainPath);

        Bytes expected = main;
        expected.replace(1536 + 4096, c.cacheBytes, cacheData.substr(0, c.cacheBytes));
        // The sums are taken before the header takes the cache name and the stamp.
        const Sums sums = Expected(expected, 1536, expected.size() - 1);
        expected.replace(16 + 64 + 32, 32, Field("CSC_NAME", 32));
        expected.replace(1072, 30, Stamp(sums));
        EXPECT_TRUE(BufferBytes() == expected);
        EXPECT_EQ(Options().BufferEnd, expected.size() - 1);
        EXPECT_EQ(Call(dispid_w::GetCheckSumGUI).bstrVal(), sums.checksum);
        EXPECT_EQ(Call(dispid_w::GetCRCSumGUI).bstrVal(), sums.crc);
        EXPECT_EQ(Hex4(ctrl->HostChecksum), sums.checksum);
        EXPECT_EQ(Requests(), kLoaded);
    }
}

// Cache data whose partition is in no slot is refused (it never goes over
// slot 0), as is a slot that reaches past the image.
TEST_F(TvwSmdTest, CacheMergeRefusals) {
    const std::vector<Part> parts = {{1, 4096, "boot"}, {0x21, 6000, "cache"}};
    const Bytes main = SmdImage(parts, 21);
    Bytes slotPastImage = main;
    Put32(slotPastImage, 16 + 64 + 4, static_cast<uint32_t>(main.size() - 100));
    Bytes notMain = main;
    notMain[0] = 'e';
    const Bytes cache = CacheImage(0x21, "CSC", 512, Random(6000, 22));
    Bytes cacheTagLonger = cache;
    cacheTagLonger[9] = 'X';  // "CSCSMDIMG" must be followed by NULs
    struct Case {
        const char* name;
        bool ok;  // the dialog answers Open
        Bytes mainBytes, cacheBytes;
        Texts messages;
    } cases[] = {
        {"cancel", false, main, cache, {}},
        {"main without its tag", true, notMain, cache, {kNotSmd}},
        {"cache tag followed by more text", true, main, cacheTagLonger, {kNotCache}},
        {"no slot of the cache partition", true, main, CacheImage(0x22, "CSC", 512, Random(6000, 23)),
         {kFileLoad, kNoPartition}},
        {"slot past the image", true, slotPastImage, cache, {kFileLoad, kNoPartition}},
        {"main shorter than its slots", true, main.substr(0, main.size() - 1), cache, {kFileLoad, kImageCut}},
        {"cache data offset at its file's end", true, main, CacheImage(0x21, "CSC", 512, ""), {kFileLoad, kNotCache}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Device(259, 65536);
        const std::string mainPath = Written("main.smd", c.mainBytes);
        const std::string cachePath = Written("cache.smd", c.cacheBytes);
        AnswerTwo(c.ok ? std::optional(std::pair(mainPath, cachePath)) : std::nullopt);
        EXPECT_FALSE(Run(Kind::Cache259));
        EXPECT_EQ(Requests(), c.messages);
        ExpectUntouched(65536);
    }
}

// ---- 262 -------------------------------------------------------------------------

struct TableCase {
    const char* name;
    TableFile main;
    std::optional<TableFile> cache, modem;
};

TEST_F(TvwSmdTest, TableMergeAppendsCacheAndModemBehindTheMain) {
    const TableFile main{"PDASMDIMG", {RawPart("boot.img", 3000, 1), RawPart("system.img", 5000, 2)}};
    const TableFile cache{"CSCSMDIMG", {RawPart("cache.img", 1200, 3), RawPart("csc.img", 800, 4)}};
    // The modem file's partition lies further on in its file and its header
    // gives it a start of its own; it is appended right behind the others.
    const TableFile modem{"MODEMSMDIMG", {RawPart("modem.bin", 700, 5)}, 6000, "trailer"};
    // Main partitions from 4096 on: the bytes between the header and them
    // take DefaultData, never what the buffer held.
    const TableFile mainWithGap{"PDASMDIMG", {RawPart("boot.img", 3000, 6)}, 4096};
    std::vector<TablePart> many;
    for (int k = 0; k < 30; ++k) many.push_back(RawPart("p" + std::to_string(k), 100 + k, 10 + k));
    const TableFile main30{"PDASMDIMG", many};
    const TableCase cases[] = {
        {"main, cache and modem", main, cache, modem},
        {"only a modem", main, std::nullopt, modem},
        {"only a cache, gap behind the header", mainWithGap, cache, std::nullopt},
        {"32 partitions in all", main30, cache, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Device(262, 4096);  // smaller than every image
        const int64_t recordEnd = RecordEnd();
        const Three paths{Written("main.smd", tvtest::SmdTableFileBytes(262, c.main)),
                          c.cache ? Written("cache.smd", tvtest::SmdTableFileBytes(262, *c.cache)) : "",
                          c.modem ? Written("modem.smd", tvtest::SmdTableFileBytes(262, *c.modem)) : ""};
        AnswerThree(paths);
        ASSERT_TRUE(Run(Kind::Table262));
        EXPECT_EQ(path, paths.main);
        EXPECT_EQ(modemLabel, "Modem SMD Image");
        EXPECT_EQ(mergeType, 0);
        const Bytes image = tvtest::ExpectedSmdTableImage(262, c.main, c.cache ? &*c.cache : nullptr,
                                                          c.modem ? &*c.modem : nullptr, kDefault);
        ExpectImage(image, 2560, 2096);
        EXPECT_EQ(RecordEnd(), recordEnd);
        EXPECT_EQ(Requests(), kLoaded);
    }
}

TEST_F(TvwSmdTest, TableMergeRefusals) {
    const TableFile main{"PDASMDIMG", {RawPart("boot.img", 3000, 1)}};
    const TableFile cache{"CSCSMDIMG", {RawPart("cache.img", 1200, 3)}};
    const TableFile modem{"MODEMSMDIMG", {RawPart("modem.bin", 700, 5)}};
    std::vector<TablePart> many;
    for (int k = 0; k < 31; ++k) many.push_back(RawPart("p" + std::to_string(k), 64, 40 + k));
    const TableFile main31{"PDASMDIMG", many};
    const TableFile twoCache{"CSCSMDIMG", {RawPart("a", 64, 80), RawPart("b", 64, 81)}};
    struct Case {
        const char* name;
        std::optional<Bytes> main, cache, modem;  // a path is given for each file
        bool ok;
        Texts messages;
    } cases[] = {
        {"cancel", tvtest::SmdTableFileBytes(262, main), std::nullopt, std::nullopt, false, {}},
        {"main tag", tvtest::SmdTableFileBytes(262, TableFile{"CSCSMDIMG", main.parts}), std::nullopt,
         tvtest::SmdTableFileBytes(262, modem), true, {kNotMain}},
        {"neither cache nor modem", tvtest::SmdTableFileBytes(262, main), std::nullopt, std::nullopt, true,
         {kNoCompanion}},
        {"cache tag", tvtest::SmdTableFileBytes(262, main), tvtest::SmdTableFileBytes(262, modem), std::nullopt,
         true, {kNotCache262}},
        {"modem tag", tvtest::SmdTableFileBytes(262, main), std::nullopt, tvtest::SmdTableFileBytes(262, cache),
         true, {kNotModem}},
        {"main header cut", tvtest::SmdTableFileBytes(262, main).substr(0, 2000), tvtest::SmdTableFileBytes(262, cache),
         std::nullopt, true, {kMainOpen}},
        {"empty main table", tvtest::SmdTableFileBytes(262, TableFile{"PDASMDIMG", {}}),
         tvtest::SmdTableFileBytes(262, cache), std::nullopt, true, {kEmptyMain}},
        {"33 partitions in all", tvtest::SmdTableFileBytes(262, main31), tvtest::SmdTableFileBytes(262, twoCache),
         std::nullopt, true, {kTooMany}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Device(262, 65536);
        const Three paths{c.main ? Written("main.smd", *c.main) : "", c.cache ? Written("cache.smd", *c.cache) : "",
                          c.modem ? Written("modem.smd", *c.modem) : ""};
        AnswerThree(c.ok ? std::optional(paths) : std::nullopt);
        EXPECT_FALSE(Run(Kind::Table262));
        EXPECT_EQ(Requests(), c.messages);
        ExpectUntouched(65536);
    }
}

// The loaders say why they do nothing without a library.
TEST_F(TvwSmdTest, NoLibraryIsLogged) {
    for (Kind kind : {Kind::Smd260, Kind::Smd276, Kind::Cache259, Kind::Table262}) {
        host.clear();
        EXPECT_FALSE(Run(kind));
        EXPECT_EQ(Requests(), Texts{Request(4, kNoLibraryText)});
        EXPECT_TRUE(desktop.openRequests.empty());
    }
}

}  // namespace
