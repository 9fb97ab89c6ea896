// The FAT image headers of the Tarvel-P buffer: the 64-byte header, its tags
// by pack index, the image size and the image data range.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/buffer/base/messages.h"
#include "models/tarvel_w/tvw_buffer_model.h"
#include "tests/support/test_env.h"
#include "tests/tvp_buffer/tvp_fixture.h"

using namespace tvptest;
using tvtest::Bytes;

namespace {

class TvpHeaderTest : public TvpBufferTest {
protected:
    std::vector<std::string> LogTexts() const { return host.Texts(MK_LOG); }
};

// Each FAT pack index wants its own tag in the whole 16-byte slot, or
// "MBRHEAD"; any other pack index is compared with "FATHEAD". Only a check
// that passes sets the image size.
TEST_F(TvpHeaderTest, TagsByPackIndex) {
    struct Case {
        uint32_t pack;
        const char* tag;
        bool passes;
    };
    const Case cases[] = {
        {43, "FATHEAD", true},      {44, "FATHEAD", true},     {45, "FATHEAD", true},
        {47, "FATHEAD32K", true},   {47, "FATHEAD", false},    {48, "SLCFAT", true},
        {48, "FATHEAD", false},     {49, "SLCFAT32K", true},   {49, "SLCFAT", false},
        {43, "FATHEADX", false},    {43, "FATHEAD32K", false}, {0, "FATHEAD", true},
        {42, "FATHEAD", true},      {250, "RFSFAT", false},    {250, "FATHEAD", true},
        {43, "MBRHEAD", true},      {47, "MBRHEAD", true},     {48, "MBRHEAD", true},
        {49, "MBRHEAD", true},      {0, "MBRHEAD", true},      {43, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.pack) + " " + c.tag);
        const int32_t device = AddDevice(c.pack);
        ASSERT_NO_FATAL_FAILURE(Load(Image(FatHeader(c.tag, 1, 2, 3, 4), 4096)));
        buf.SetImageSize(77);  // a failed check keeps the size of the last one that passed
        EXPECT_EQ(buf.CheckFatHeader(device), c.passes ? TRUE : FALSE);
        EXPECT_EQ(buf.ImageSize(), c.passes ? 10u + 0x10000 : 77u);
    }
}

// Only the first 64 bytes are the header: the four sizes are summed in 64
// bits, what follows them counts for nothing (no RFS sizes), and a buffer
// or file just long enough for them holds a header.
TEST_F(TvpHeaderTest, SixtyFourByteHeaderAndItsSize) {
    const int32_t fat = AddDevice(43);
    const int32_t rfs = AddDevice(250);
    struct Case {
        const char* name;
        Bytes image;
        int32_t device;
        bool passes;
        uint64_t imageSize;
    };
    Bytes withRfs = Image(FatHeader("FATHEAD", 1, 2, 3, 4), 4096);
    tvtest::Put32(withRfs, 64, 0x1000);  // where the RFS sizes of a larger header would be
    tvtest::Put32(withRfs, 76, 0x2000);
    const Bytes big = FatHeader("FATHEAD", 0xF0000000, 0xF0000000, 0xF0000000, 0xF0000000);
    const Bytes cases_vendor = VendorHeader() + FatHeader("FATHEAD", 5, 6, 7, 8);
    const Case cases[] = {
        {"sizes past 4 GiB", Image(big, 4096), fat, true, 4 * 0xF0000000ull + 0x10000},
        {"a buffer of 64 bytes", FatHeader("FATHEAD", 1, 2, 3, 4), fat, true, 10 + 0x10000},
        {"a buffer of 63 bytes", FatHeader("FATHEAD", 1, 2, 3, 4).substr(0, 63), fat, false, 0},
        {"nothing behind the sizes counts", withRfs, rfs, true, 10 + 0x10000},
        {"behind a vendor header, 1088 bytes", cases_vendor, fat, true, 26 + 0x10000},
        {"behind a vendor header, 1087 bytes", cases_vendor.substr(0, 1087), fat, false, 0},
        {"not at 0 behind a vendor header", VendorHeader() + Bytes(64, '\0') + FatHeader("FATHEAD", 1, 1, 1, 1),
         fat, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Load(c.image));
        buf.SetImageSize(0);
        EXPECT_EQ(buf.CheckFatHeader(c.device), c.passes ? TRUE : FALSE);
        EXPECT_EQ(buf.ImageSize(), c.imageSize);

        const std::string path = env.Path("image.bin");
        tvtest::WriteFile(path, c.image);
        buf.SetImageSize(0);
        // A file of 64 bytes or less holds no header.
        const bool filePasses = c.passes && c.image.size() > 64;
        EXPECT_EQ(buf.FileHasFatHeader(path, c.device), filePasses ? TRUE : FALSE);
        EXPECT_EQ(buf.ImageSize(), filePasses ? c.imageSize : 0u);
    }

    // The Tarvel-W row reads the whole 560-byte header and refuses the short buffer.
    ASSERT_NO_FATAL_FAILURE(Load(FatHeader("FATHEAD", 1, 2, 3, 4) + Bytes(100, '\0')));
    EXPECT_TRUE(buf.CheckFatHeader(fat));
    buf.SetModel(TarvelWBufferModel());
    EXPECT_FALSE(buf.CheckFatHeader(fat));
}

// The data range of a FAT image starts behind its 512-byte header (and a
// vendor header), 0x4000 further on for the SLC images, and is as long as
// the image, in 64 bits; pack 53 takes the range of its "FATHEAD" record.
TEST_F(TvpHeaderTest, ImageDataRange) {
    Bytes record = Bytes(512, '\x11') + Bytes(24, '\0');
    tvtest::PutText(record, 512, "FATHEAD");
    tvtest::Put32(record, 528, 0x100000);
    tvtest::Put32(record, 532, 0x20000);
    const Bytes big = FatHeader("FATHEAD", 0xF0000000, 0xF0000000, 0xF0000000, 0xF0000000);
    Bytes gpt(4096, '\0');
    tvtest::PutText(gpt, 0, "GPTEXTFAT");
    struct Case {
        const char* name;
        uint32_t pack;
        Bytes image;
        bool found;
        uint64_t start, length;
        const char* log;
    };
    const uint64_t image = 10 + 0x10000;  // the image size of sizes 1, 2, 3, 4
    const Case cases[] = {
        {"43", 43, FatHeader("FATHEAD", 1, 2, 3, 4), true, 512, image, nullptr},
        {"45 MBRHEAD", 45, FatHeader("MBRHEAD", 1, 2, 3, 4), true, 512, image, nullptr},
        {"47", 47, FatHeader("FATHEAD32K", 1, 2, 3, 4), true, 512, image, nullptr},
        {"48", 48, FatHeader("SLCFAT", 1, 2, 3, 4), true, 512 + 0x4000, image, nullptr},
        {"49 behind a vendor header", 49, VendorHeader() + FatHeader("SLCFAT32K", 1, 2, 3, 4), true,
         1536 + 0x4000, image, nullptr},
        {"43 past 4 GiB", 43, big, true, 512, 4 * 0xF0000000ull + 0x10000, nullptr},
        {"43 without its tag", 43, FatHeader("SLCFAT", 1, 2, 3, 4), false, 0, 0,
         "The FATHEAD/MBRHEAD not contains."},
        {"53", 53, record, true, 0x20000, 0x100000, nullptr},
        {"53 behind a vendor header", 53, VendorHeader() + record, true, 0x20000 + 1024, 0x100000, nullptr},
        {"53 without its record", 53, Bytes(1024, '\0'), false, 0, 0, "The FATHEAD not contains."},
        {"a container pack index", 251, gpt, false, 0, 0, "Pack index 251 has no image data range."},
        {"a plain device", 0, FatHeader("FATHEAD", 1, 2, 3, 4), false, 0, 0, "Pack index 0 has no image data range."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t device = AddDevice(c.pack);
        ASSERT_NO_FATAL_FAILURE(Load(Image(c.image, 0x8000)));
        uint64_t length = 1, start = 1;
        EXPECT_EQ(buf.GetImageDataRange(length, start, device), c.found ? TRUE : FALSE);
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(length, c.length);
        if (c.found && c.pack != 53) {
            // The range is as long as the image checked by CheckFatHeader.
            ASSERT_TRUE(buf.CheckFatHeader(device));
            EXPECT_EQ(length, buf.ImageSize());
        }
        EXPECT_EQ(LogTexts(), c.log ? std::vector<std::string>{c.log} : std::vector<std::string>{});
    }
}

}  // namespace
