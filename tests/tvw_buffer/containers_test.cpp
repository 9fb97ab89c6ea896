// Container checks of the Tarvel-W buffer: the file answers of the kinds that
// look for a GPT or an empty part-header area, and part headers bounded by
// their slots.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "control/buffer/images/emmc_containers.h"
#include "control/buffer/storage/memory_map_file.h"
#include "models/tarvel_w/tvw_buffer_model.h"
#include "tests/support/test_env.h"
#include "tests/tvw_buffer/pack_fixtures.h"

using namespace tvbuf;

namespace {

void Put32(std::string& s, size_t at, uint32_t v) { PutLe32(reinterpret_cast<uint8_t*>(&s[at]), v); }

class TvwContainerTest : public tvtest::IsolatedTest {
protected:
    std::unique_ptr<CMemoryMapFile> Make(const std::string& bytes) {
        auto b = std::make_unique<CMemoryMapFile>();
        b->SetModel(TarvelWBufferModel());
        b->OpenBufferFile(-1);
        EXPECT_TRUE(b->CreateMapping(bytes.size()));
        EXPECT_TRUE(b->WriteData(0, bytes.data(), bytes.size()));
        return b;
    }
    std::string File(const std::string& bytes) {
        std::string path = env.Path("file" + std::to_string(files_++) + ".bin");
        tvtest::WriteFile(path, bytes);
        return path;
    }
    int files_ = 0;
};

// A Q8x60M2K header with `ext4` EXT4 entries of size 0, and the part headers
// behind it: one per slot, the first `written` of them; then the data.
std::string Q8x60Image(bool var, uint32_t ext4, uint32_t written) {
    std::string image(var ? 3072 + 512 : 8192 + 512, '\0');
    std::memcpy(&image[0], var ? "Q8x60M2K_EMMC_Va" : "Q8x60M2K_EMMCSMD", 16);
    for (uint32_t i = 0; i < ext4; ++i) image[16 + 64 * i + 11] = static_cast<char>(0x83);
    const size_t step = var ? 16 : 512;
    for (uint32_t i = 0; i < written; ++i) {
        std::memcpy(&image[2560 + step * i], "EXTPART", 7);
        image[2560 + step * i + 7] = static_cast<char>('1' + i);
    }
    return image;
}

// The answers where a file check looks at more than the tag.
TEST_F(TvwContainerTest, FileAnswersByWhatFollowsTheHeader) {
    const tvtest::PackFixture& boot = tvtest::PackRow("253 EMMCBOOTGPT");
    const uint64_t B = 0x1000;  // the fixture's boot area
    std::string bootNoGpt = boot.image;
    std::memset(&bootNoGpt[B + 8704], 0, 8);

    // EMMCNVIDIA without EXT4 entries: one RFS partition of 0x200 bytes.
    std::string nvHeader(512, '\0');
    std::memcpy(&nvHeader[0], "EMMCNVIDIA", 10);
    std::memcpy(&nvHeader[16], "RFS", 3);
    Put32(nvHeader, 24, 0x200);
    const std::string nvImage = nvHeader + std::string(7680, '\0') + std::string(0x200, 'r');
    const std::string nvContainer = nvHeader + std::string(0x200, 'r') + std::string(7680, '\0');

    struct Case {
        const char* name;
        uint16_t pack;
        std::string file;
        int answer;
        uint64_t imageSize;
    };
    for (const Case& c : {
             Case{"boot GPT at B + 1024", 253, boot.container, 0, 0},
             Case{"boot GPT at B + 8704", 253, boot.image, 1, boot.imageSize},
             Case{"boot GPT at neither", 253, bootNoGpt, -1, 0},
             Case{"NVIDIA raw partitions, empty part-header area", 254, nvImage, 1, 8192 + 0x200},
             Case{"NVIDIA raw partitions right behind the header", 254, nvContainer, 0, 0},
             Case{"Q8x60M2K with 11 part headers", 261, Q8x60Image(false, 11, 11), 1, 8192},
             Case{"Q8x60M2K with 12 EXT4 entries for 11 slots", 261, Q8x60Image(false, 12, 12), -1, 0},
             // The 16-byte records of empty partitions may run past the eleventh.
             Case{"Q8x60M2K_EMMC_Va with 12 records", 265, Q8x60Image(true, 12, 12), 1, 3072},
         }) {
        SCOPED_TRACE(c.name);
        const ContainerLayout* layout = LayoutForAlgorithm(c.pack);
        ASSERT_NE(layout, nullptr);
        auto b = Make(std::string(16, '\0'));
        EXPECT_EQ(CheckContainerFile(*b, *layout, File(c.file)), c.answer);
        EXPECT_EQ(b->ImageSize(), c.imageSize);
        b->ReleaseFile();
    }
}

// A twelfth EXT4 entry of a Q8x60M2K image has no part-header slot: what
// stands behind the eleventh slot is data, even when it reads like a part
// header, and the image is refused.
TEST_F(TvwContainerTest, PartHeadersOnlyInTheirSlots) {
    std::string image = Q8x60Image(false, 12, 11);
    std::memcpy(&image[8192], "EXTPART<", 8);  // the twelfth tag
    Put32(image, 8192 + 8, 0x10);
    auto b = Make(image);
    EXPECT_FALSE(CheckQ8x60M2KImage(*b));
    EXPECT_EQ(b->ImageSize(), 0u);
    uint64_t start = 1, length = 1;
    EXPECT_FALSE(ContainerDataRange(*b, *LayoutForAlgorithm(261), start, length));
    EXPECT_EQ(start + length, 0u);
    // Eleven EXT4 entries fill the slots exactly.
    image[16 + 64 * 11 + 11] = 0;
    ASSERT_TRUE(b->WriteData(0, image.data(), 2560));
    EXPECT_TRUE(CheckQ8x60M2KImage(*b));
    EXPECT_EQ(b->ImageSize(), 8192u);
    b->ReleaseFile();
}

}  // namespace
