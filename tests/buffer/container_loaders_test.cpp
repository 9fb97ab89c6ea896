/*
 * Drives the container loaders from container file to buffer image and checks the bytes, the log
 * lines and the progress messages they leave. A ContainerSpec lists partitions; the fixture
 * builder turns it into a container file plus the buffer image expected from it, and a loader then
 * fills the mapped buffer from that file. Buffer, recording host, run flag and log folder are
 * shared within a test, so loops over several cases empty the log, and mostly refill the buffer
 * and clear the messages, before each load. Ranges in the expected logs are inclusive at both
 * ends. The ext4 images come from external tools, so their content is compared with simg2img's
 * output and not with fixed bytes.
 */
#include "control/buffer/images/container_loaders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "control/buffer/images/emmc_containers.h"
#include "control/buffer/formats/hex_formats.h"
#include "control/buffer/base/messages.h"
#include "tests/buffer/buffer_fixture.h"
#include "tests/buffer/container_fixtures.h"
#include "tests/support/recording_host.h"
#include "tests/support/test_env.h"
#include "tests/support/outside_tools.h"

namespace {

using tvtest::ContainerFixture;
using tvtest::ContainerSpec;
using tvtest::Ext4Part;
using tvtest::FixturePart;
using tvtest::RawPart;
using tvtest::SparseChunk;
using tvtest::Quote;
using tvtest::Shell;
using tvtest::Tool;

// LoaderLog compares whole lines with this text, so it has to match the loaders' separator
// character for character. It needs that comparison because it starts with "////" and would fail
// the "// " prefix test.
const char* const kSeparator = "//////////////////////////////////////////////////////////////////////////";
constexpr uint64_t kExt4Bytes = 1 << 20;  // the file system images the tests make
constexpr char kTail = '\xC3';              // buffer bytes behind the image

// A raw chunk, a gap and a fill chunk (8,260 bytes in the file, 12,288 of
// data, a 512-byte extent map); and a fill, a raw chunk and a trailing gap
// (4,164 bytes, 8,192 of data, a 512-byte map).
std::vector<SparseChunk> ChunksA() {
    // In the file this is a 28-byte header, three 12-byte chunk headers, 8,192 raw bytes and a
    // 4-byte fill value: 28 + 36 + 8,192 + 4 = 8,260, or 0x2044. In the buffer the three-block gap
    // takes no room, so two raw blocks and one fill block give 3 * 4,096 = 12,288 bytes, or
    // 0x3000. The expected logs are built on these two lengths.
    return {{SparseChunk::Raw, 2, 1}, {SparseChunk::DontCare, 3}, {SparseChunk::Fill, 1, 0xA5A5A5A5}};
}
std::vector<SparseChunk> ChunksB() {
    // Here the fill comes first and the gap last. The file form is 28 + 36 + 4 + 4,096 = 4,164
    // bytes (0x1044), and the data is one fill block plus one raw block, 8,192 bytes (0x2000).
    return {{SparseChunk::Fill, 1, 0x11223344}, {SparseChunk::Raw, 1, 2}, {SparseChunk::DontCare, 2}};
}
// An EXT4 entry of size zero. It adds nothing to the container or to the buffer data but still
// uses up a part header, so the next EXT4 partition gets the header slot after it.
FixturePart EmptyExt4() { return {"CEXT4", ""}; }

// Adds to the owned buffer what the loader tests share: building containers, preparing a buffer
// with a marked tail, and reading back contents, log and progress. Several helpers report with
// EXPECT and carry on, so a failed step can show up again as later mismatches.
class ContainerLoadersTest : public tvtest::OwnedBufferTest {
protected:
    // A 1 MiB ext4 file system with a few files (mkfs.ext4 -d), its sparse
    // form (img2simg) and that form expanded again by simg2img.
    struct Ext4Image {
        std::string sparse;
        std::string raw;
    };
    // Builds the image with outside tools and returns its sparse and expanded forms. Files are
    // named after `stem` inside the test's own folder, so two images in one test need different
    // stems. Tool failures are recorded but do not stop the function.
    Ext4Image MakeExt4(const std::string& stem) {
        const std::string dir = env.Path(stem + "_src");
        std::filesystem::create_directories(dir);
        std::string text;
        // The multiplier makes the numbers look shuffled while every run yields the same text: i =
        // 1 gives 7919, i = 2 gives 15838 % 10007 = 5831. The largest product, 2999 * 7919, is
        // about 23.7 million and fits an int.
        for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i * 7919 % 10007) + "\n";
        tvtest::WriteFile(dir + "/notes.txt", text);
        // One long run of equal bytes followed by varied text, so the file system holds both
        // uniform and mixed blocks. The text is well over 9,000 bytes long, so substr takes the
        // full count.
        tvtest::WriteFile(dir + "/sub/data.bin", std::string(40000, '\x5A') + text.substr(0, 9000));
        const std::string img = env.Path(stem + ".img"), simg = env.Path(stem + ".simg"),
                          back = env.Path(stem + ".back");
        // Leaving out the journal and asking for few inodes keeps the file system's own structures
        // small enough for the files to fit in 1 MiB.
        EXPECT_TRUE(tvtest::MakeExt4(dir, img, "1M", "-N 32 -O ^has_journal"));
        EXPECT_TRUE(Shell(Quote(Tool("img2simg")) + " " + Quote(img) + " " + Quote(simg)));
        EXPECT_TRUE(Shell(Quote(Tool("simg2img")) + " " + Quote(simg) + " " + Quote(back)));
        Ext4Image out{tvtest::ReadFile(simg), tvtest::ReadFile(back)};
        EXPECT_EQ(out.raw.size(), kExt4Bytes);
        // The round trip through the sparse form has to be lossless; otherwise out.raw would be no
        // valid reference for what a loader should produce.
        EXPECT_EQ(out.raw, tvtest::ReadFile(img));
        return out;
    }

    // A buffer larger than the image, zero up to the image's size and kTail
    // behind it.
    void MakeFor(uint64_t imageSize, uint64_t extra = 3 * tvbuf::kWindowSize + 123) {
        ASSERT_NO_FATAL_FAILURE(Make(imageSize + extra));
        ASSERT_TRUE(buf.FillData(0, imageSize, 0));
        ASSERT_TRUE(buf.FillData(imageSize, extra, static_cast<uint8_t>(kTail)));
        // Drops whatever creating and filling the buffer posted, so that Progress() and message
        // counts start with the load itself.
        host.clear();
    }
    // Reads through the buffer's own access method. A failed read is recorded and the string is
    // still returned at full length, so the callers' size and content comparisons remain valid to
    // run.
    std::string Contents(uint64_t offset, uint64_t length) {
        std::string out(length, '\0');
        EXPECT_TRUE(buf.ReadData(offset, out.data(), length));
        return out;
    }

    // The lines of the daily log; `all` false keeps the loaders' own: the
    // separators and the lines that begin "// " (not the expansions' "////").
    std::vector<std::string> LoaderLog(bool all = false) {
        std::vector<std::string> out;
        const std::string folder = env.moduleDir() + "/Log";
        if (!std::filesystem::exists(folder)) return out;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);) {
                // Cuts off what stands before the first tab. Without a tab, find returns npos and
                // npos + 1 wraps to 0, so the whole line is kept.
                std::string text = line.substr(line.find('\t') + 1);
                if (all || text == kSeparator || text.rfind("// ", 0) == 0) out.push_back(text);
            }
        }
        return out;
    }
    bool LogHas(const std::string& text) {
        for (const auto& line : LoaderLog())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    // The progress messages as "R<range>" and "<position>", every one with the
    // file-load code.
    std::string Progress() {
        std::string out;
        for (const auto& m : host.messages()) {
            if (m.msg != UM_PROGRESS_RANGE && m.msg != UM_PROGRESS_POS) continue;
            EXPECT_EQ(m.lParam, CC_FILE_OPEN);
            if (!out.empty()) out += ' ';
            out += (m.msg == UM_PROGRESS_RANGE ? "R" : "") + std::to_string(m.wParam);
        }
        return out;
    }

    // Builds the container and the expected image from the spec and writes them under the test's
    // folder. The stem separates the files of several containers in one test.
    ContainerFixture Write(const ContainerSpec& spec, const std::string& stem) {
        ContainerFixture fx = tvtest::BuildContainer(spec);
        tvtest::WriteFixture(fx, env.root(), stem);
        return fx;
    }
};

// Lines `want` appear in `log` in this order (others may stand between).
void ExpectInOrder(const std::vector<std::string>& log, const std::vector<std::string>& want) {
    size_t at = 0;
    for (const auto& line : want) {
        auto it = std::find(log.begin() + static_cast<std::ptrdiff_t>(at), log.end(), line);
        ASSERT_NE(it, log.end()) << "missing or out of order: " << line;
        at = static_cast<size_t>(it - log.begin()) + 1;
    }
}

// Positions(1, 3) gives "1 2 3", without a leading or trailing space, so it can be joined into an
// expected progress string. If first is greater than last the result is empty.
std::string Positions(int first, int last) {
    std::string out;
    for (int i = first; i <= last; ++i) out += (out.empty() ? "" : " ") + std::to_string(i);
    return out;
}

// One container kind with its loader, its two checks and what a load should log and post.
// fileCheck is expected to answer 0 for a container file and 1 for a saved buffer image.
struct KindCase {
    uint16_t algorithm;
    tvbuf::ContainerLoader loader;
    BOOL (*imageCheck)(CMemoryMapFile&);
    int (*fileCheck)(CMemoryMapFile&, const std::string&);
    // The parts before a real ext4 partition that closes every container.
    std::function<ContainerSpec()> spec;
    std::string progress;
    std::vector<std::string> log;  // in this order
};

// The expected ranges are written out as literals rather than computed from the layout, so a
// change to a layout constant shows up here. For the closing ext4 partition the file range is left
// out of the lists, since its length is whatever img2simg produced; its buffer range is fixed by
// the 1 MiB size.
std::vector<KindCase> KindCases() {
    // Returns a function that makes a new spec on each call, so a test can append partitions
    // without altering the table. The same partitions serve the 512-byte and the 16-byte
    // part-header kind, which makes their buffer ranges directly comparable.
    auto gptExtFat = [](uint16_t alg) {
        // The NONE entry takes no file bytes; entry 7 (zero) is passed over.
        return [alg] {
            return ContainerSpec{alg,
                                 {RawPart("RFS", 0x3000, 3), Ext4Part(ChunksA()), RawPart("NONE", 0x800, 9),
                                  EmptyExt4(), Ext4Part(ChunksB())}};
        };
    };
    // Here the NONE entry does carry file bytes, 0x1000 of them, and they are copied into the
    // buffer between the RFS and the EXT4 data. The boot area of 0x1000 bytes is part of the fixed
    // area that precedes the first partition.
    auto bootGpt = [](uint16_t alg) {
        return [alg] {
            ContainerSpec s{alg,
                            {Ext4Part(ChunksA()), RawPart("RFS", 0x2000, 5), RawPart("NONE", 0x1000, 6), EmptyExt4(),
                             Ext4Part(ChunksB())}};
            s.bootBytes = 0x1000;
            return s;
        };
    };
    // This kind has no fixed area: the first partition follows the 0x200-byte header directly in
    // the file. Types other than CEXT4 are copied as raw data here, where EMMCBOOTGPT would end
    // its walk at an unknown one.
    auto nvidia = [](uint16_t alg) {
        // Type texts named in the log as they stand, eight bytes at most.
        return [alg] {
            return ContainerSpec{alg,
                                 {Ext4Part(ChunksA()), RawPart("BOOTLOAD", 0x1000, 7), RawPart("RFSv2", 0x800, 8),
                                  RawPart("NONE", 0x200, 9), EmptyExt4(), Ext4Part(ChunksB())}};
        };
    };
    // The raw partition has an empty type text, and the log calls it "NOT EXT4" instead of naming
    // a type.
    auto q8 = [](uint16_t alg) {
        return [alg] {
            return ContainerSpec{alg, {Ext4Part(ChunksA()), RawPart("", 0x1000, 10), EmptyExt4(), Ext4Part(ChunksB())}};
        };
    };
    const std::string sep = kSeparator;
    // To read the ranges, take kind 251: part headers fill 0x200 to 0xFFF, 512 bytes each, and
    // data starts at 0x1000. Part2 is ChunksA, so 0x2044 file bytes become 0x3000 buffer bytes,
    // 0x108200 to 0x10B1FF. In kind 256 the part headers take 16 bytes and each non-empty EXT4
    // partition is followed by a 512-byte extent map: Part2 ends at 0x10A5FF, the map runs to
    // 0x10A7FF, and Part5 starts at 0x10A800.
    return {
        {251, tvbuf::LoadGptExtFatImage, tvbuf::CheckGptExtFatImage, tvbuf::CheckGptExtFatFile, gptExtFat(251),
         "R9 1 2 3 4 5 6 7 8 9",
         {sep, "// File[Image Header] : 0x0 ~ 0x1FF", "// Buffer[Image Header] : 0x0 ~ 0x1FF", sep,
          "// File[MBR ~ Second GPT Header] : 0x200 ~ 0x1043FF",
          "// Buffer[MBR ~ Second GPT Header] : 0x1000 ~ 0x1051FF", sep,
          "// File[Part1 RFS Data] : 0x104400 ~ 0x1073FF", "// Buffer[Part1 RFS Data] : 0x105200 ~ 0x1081FF", sep,
          "// File[Part2 EXT4 Data] : 0x107400 ~ 0x109443", "// Buffer[Part2 EXT4 Data] : 0x108200 ~ 0x10B1FF",
          "// Buffer[Part2 EXT4 Header] : 0x200 ~ 0x3FF", sep, "// File[Part4 EXT4 Data] : Empty",
          "// Buffer[Part4 EXT4 Data] : Empty", "// Buffer[Part4 EXT4 Header] : 0x400 ~ 0x5FF", sep,
          "// File[Part5 EXT4 Data] : 0x109444 ~ 0x10A487", "// Buffer[Part5 EXT4 Data] : 0x10B200 ~ 0x10D1FF",
          "// Buffer[Part5 EXT4 Header] : 0x600 ~ 0x7FF", sep, "// Buffer[Part6 EXT4 Data] : 0x10D200 ~ 0x20D1FF",
          "// Buffer[Part6 EXT4 Header] : 0x800 ~ 0x9FF"}},
        {256, tvbuf::LoadGptExtFatVarImage, tvbuf::CheckGptExtFatVarImage, tvbuf::CheckGptExtFatVarFile,
         gptExtFat(256), "R9 1 2 3 4 5 6 7 8 9",
         {"// File[MBR ~ Second GPT Header] : 0x200 ~ 0x1043FF",
          "// Buffer[MBR ~ Second GPT Header] : 0x400 ~ 0x1045FF", "// File[Part1 RFS Data] : 0x104400 ~ 0x1073FF",
          "// Buffer[Part1 RFS Data] : 0x104600 ~ 0x1075FF", "// Buffer[Part2 EXT4 Data] : 0x107600 ~ 0x10A5FF",
          "// Buffer[Part2 EXT4 Header] : 0x200 ~ 0x20F", "// Buffer[Part4 EXT4 Header] : 0x210 ~ 0x21F",
          "// Buffer[Part5 EXT4 Data] : 0x10A800 ~ 0x10C7FF", "// Buffer[Part5 EXT4 Header] : 0x220 ~ 0x22F",
          "// Buffer[Part6 EXT4 Data] : 0x10CA00 ~ 0x20C9FF", "// Buffer[Part6 EXT4 Header] : 0x230 ~ 0x23F"}},
        // The NONE copy keeps the owner window: its own range and positions
        // come between the loader's.
        {253, tvbuf::LoadEmmcBootGptImage, tvbuf::CheckEmmcBootGptImage, tvbuf::CheckEmmcBootGptFile, bootGpt(253),
         "R22 1 2 3 4 R1 1 1 5 6 7 8 22",
         {sep, "// File[Image Header] : 0x0 ~ 0x1FF", "// Buffer[Image Header] : 0x0 ~ 0x1FF", sep,
          "// File[BOOT ~ Second GPT Header] : 0x200 ~ 0x4053FF",
          "// Buffer[BOOT ~ Second GPT Header] : 0x2000 ~ 0x4071FF", sep,
          "// File[Part1 EXT4 Data] : 0x405400 ~ 0x407443", "// Buffer[Part1 EXT4 Data] : 0x407200 ~ 0x40A1FF",
          "// Buffer[Part1 EXT4 Header] : 0x200 ~ 0x3FF", sep, "// File[Part2 RFS Data] : 0x407444 ~ 0x409443",
          "// Buffer[Part2 RFS Data] : 0x40A200 ~ 0x40C1FF", sep, "// File[Part3 NONE Data] : 0x409444 ~ 0x40A443",
          "// Buffer[Part3 NONE Data] : 0x40C200 ~ 0x40D1FF", sep, "// File[Part4 EXT4 Data] : Empty",
          "// Buffer[Part4 EXT4 Data] : Empty", "// Buffer[Part4 EXT4 Header] : 0x400 ~ 0x5FF", sep,
          "// File[Part5 EXT4 Data] : 0x40A444 ~ 0x40B487", "// Buffer[Part5 EXT4 Data] : 0x40D200 ~ 0x40F1FF",
          "// Buffer[Part5 EXT4 Header] : 0x600 ~ 0x7FF", sep, "// Buffer[Part6 EXT4 Data] : 0x40F200 ~ 0x50F1FF",
          "// Buffer[Part6 EXT4 Header] : 0x800 ~ 0x9FF"}},
        {257, tvbuf::LoadEmmcBootGptVarImage, tvbuf::CheckEmmcBootGptVarImage, tvbuf::CheckEmmcBootGptVarFile,
         bootGpt(257), "R22 1 2 3 4 R1 1 1 5 6 7 8 22",
         {"// Buffer[BOOT ~ Second GPT Header] : 0x400 ~ 0x4055FF",
          "// Buffer[Part1 EXT4 Data] : 0x405600 ~ 0x4085FF", "// Buffer[Part1 EXT4 Header] : 0x200 ~ 0x20F",
          "// Buffer[Part2 RFS Data] : 0x408800 ~ 0x40A7FF", "// Buffer[Part3 NONE Data] : 0x40A800 ~ 0x40B7FF",
          "// Buffer[Part4 EXT4 Header] : 0x210 ~ 0x21F", "// Buffer[Part5 EXT4 Data] : 0x40B800 ~ 0x40D7FF",
          "// Buffer[Part5 EXT4 Header] : 0x220 ~ 0x22F", "// Buffer[Part6 EXT4 Data] : 0x40DA00 ~ 0x50D9FF",
          "// Buffer[Part6 EXT4 Header] : 0x230 ~ 0x23F"}},
        {254, tvbuf::LoadEmmcNvidiaImage, tvbuf::CheckEmmcNvidiaImage, tvbuf::CheckEmmcNvidiaFile, nvidia(254),
         "R21 1 2 3 4 5 6 7 8 21",
         {sep, "// File[Image Header] : 0x0 ~ 0x1FF", "// Buffer[Image Header] : 0x0 ~ 0x1FF", sep,
          "// File[Part1 EXT4 Data] : 0x200 ~ 0x2243", "// Buffer[Part1 EXT4 Data] : 0x2000 ~ 0x4FFF",
          "// Buffer[Part1 EXT4 Header] : 0x200 ~ 0x3FF", sep, "// File[Part2 BOOTLOAD Data] : 0x2244 ~ 0x3243",
          "// Buffer[Part2 BOOTLOAD Data] : 0x5000 ~ 0x5FFF", sep, "// File[Part3 RFSv2 Data] : 0x3244 ~ 0x3A43",
          "// Buffer[Part3 RFSv2 Data] : 0x6000 ~ 0x67FF", sep, "// File[Part4 NONE Data] : 0x3A44 ~ 0x3C43",
          "// Buffer[Part4 NONE Data] : 0x6800 ~ 0x69FF", sep, "// File[Part5 EXT4 Data] : Empty",
          "// Buffer[Part5 EXT4 Data] : Empty", "// Buffer[Part5 EXT4 Header] : 0x400 ~ 0x5FF", sep,
          "// File[Part6 EXT4 Data] : 0x3C44 ~ 0x4C87", "// Buffer[Part6 EXT4 Data] : 0x6A00 ~ 0x89FF",
          "// Buffer[Part6 EXT4 Header] : 0x600 ~ 0x7FF", sep, "// Buffer[Part7 EXT4 Data] : 0x8A00 ~ 0x1089FF",
          "// Buffer[Part7 EXT4 Header] : 0x800 ~ 0x9FF"}},
        {258, tvbuf::LoadEmmcNvidiaVarImage, tvbuf::CheckEmmcNvidiaVarImage, tvbuf::CheckEmmcNvidiaVarFile,
         nvidia(258), "R21 1 2 3 4 5 6 7 8 21",
         {"// Buffer[Part1 EXT4 Data] : 0x400 ~ 0x33FF", "// Buffer[Part1 EXT4 Header] : 0x200 ~ 0x20F",
          "// Buffer[Part2 BOOTLOAD Data] : 0x3600 ~ 0x45FF", "// Buffer[Part3 RFSv2 Data] : 0x4600 ~ 0x4DFF",
          "// Buffer[Part4 NONE Data] : 0x4E00 ~ 0x4FFF", "// Buffer[Part5 EXT4 Header] : 0x210 ~ 0x21F",
          "// Buffer[Part6 EXT4 Data] : 0x5000 ~ 0x6FFF", "// Buffer[Part6 EXT4 Header] : 0x220 ~ 0x22F",
          "// Buffer[Part7 EXT4 Data] : 0x7200 ~ 0x1071FF", "// Buffer[Part7 EXT4 Header] : 0x230 ~ 0x23F"}},
        // Every one of the 28 entries is handled; the zero ones are empty raw
        // partitions.
        {261, tvbuf::LoadQ8x60M2KImage, tvbuf::CheckQ8x60M2KImage, tvbuf::CheckQ8x60M2KFile, q8(261),
         "R29 " + Positions(1, 29),
         {sep, "// File[Image Header] : 0x0 ~ 0x9FF", "// Buffer[Image Header] : 0x0 ~ 0x9FF", sep,
          "// File[Part1 EXT4 Data] : 0xA00 ~ 0x2A43", "// Buffer[Part1 EXT4 Data] : 0x2000 ~ 0x4FFF",
          "// Buffer[Part1 EXT4 Header] : 0xA00 ~ 0xBFF", sep, "// File[Part2 NOT EXT4 Data] : 0x2A44 ~ 0x3A43",
          "// Buffer[Part2 NOT EXT4 Data] : 0x5000 ~ 0x5FFF", sep, "// File[Part3 EXT4 Data] : Empty",
          "// Buffer[Part3 EXT4 Data] : Empty", "// Buffer[Part3 EXT4 Header] : 0xC00 ~ 0xDFF", sep,
          "// File[Part4 EXT4 Data] : 0x3A44 ~ 0x4A87", "// Buffer[Part4 EXT4 Data] : 0x6000 ~ 0x7FFF",
          "// Buffer[Part4 EXT4 Header] : 0xE00 ~ 0xFFF", sep, "// Buffer[Part5 EXT4 Data] : 0x8000 ~ 0x107FFF",
          "// Buffer[Part5 EXT4 Header] : 0x1000 ~ 0x11FF", sep, "// File[Part6 NOT EXT4 Data] : Empty",
          "// Buffer[Part6 NOT EXT4 Data] : Empty", "// Buffer[Part28 NOT EXT4 Data] : Empty"}},
        {265, tvbuf::LoadQ8x60M2KVarImage, tvbuf::CheckQ8x60M2KVarImage, tvbuf::CheckQ8x60M2KVarFile, q8(265),
         "R29 " + Positions(1, 29),
         {"// Buffer[Part1 EXT4 Data] : 0xC00 ~ 0x3BFF", "// Buffer[Part1 EXT4 Header] : 0xA00 ~ 0xA0F",
          "// Buffer[Part2 NOT EXT4 Data] : 0x3E00 ~ 0x4DFF", "// Buffer[Part3 EXT4 Header] : 0xA10 ~ 0xA1F",
          "// Buffer[Part4 EXT4 Data] : 0x4E00 ~ 0x6DFF", "// Buffer[Part4 EXT4 Header] : 0xA20 ~ 0xA2F",
          "// Buffer[Part5 EXT4 Data] : 0x7000 ~ 0x106FFF", "// Buffer[Part5 EXT4 Header] : 0xA30 ~ 0xA3F"}},
        {270, tvbuf::LoadEmmcBootSGptImage, tvbuf::CheckEmmcBootSGptVarImage, tvbuf::CheckEmmcBootSGptFile,
         [] {
             ContainerSpec s{270,
                             {Ext4Part(ChunksA()), RawPart("RFS", 0x1000, 11), RawPart("NONE", 0x600, 12),
                              EmptyExt4(), Ext4Part(ChunksB())}};
             // The three areas add up to 0xE00 bytes and are copied and logged as one block: 0x400
             // to 0x11FF in the file, 0x800 to 0x15FF in the buffer. The 0x400 bytes between the
             // header and that block hold the 16-byte part headers.
             s.areaBytes = {0x400, 0x800, 0x200};
             return s;
         },
         "R22 1 2 3 4 5 6 7 8 22",
         {sep, "// File[Image Header] : 0x0 ~ 0x3FF", "// Buffer[Image Header] : 0x0 ~ 0x3FF", sep,
          "// File[BOOT ~ Second GPT Header] : 0x400 ~ 0x11FF", "// Buffer[BOOT ~ Second GPT Header] : 0x800 ~ 0x15FF",
          sep, "// File[Part1 EXT4 Data] : 0x1200 ~ 0x3243", "// Buffer[Part1 EXT4 Data] : 0x1600 ~ 0x45FF",
          "// Buffer[Part1 EXT4 Header] : 0x400 ~ 0x40F", sep, "// File[Part2 RFS Data] : 0x3244 ~ 0x4243",
          "// Buffer[Part2 RFS Data] : 0x4800 ~ 0x57FF", sep, "// File[Part3 NONE Data] : 0x4244 ~ 0x4843",
          "// Buffer[Part3 NONE Data] : 0x5800 ~ 0x5DFF", sep, "// File[Part4 EXT4 Data] : Empty",
          "// Buffer[Part4 EXT4 Data] : Empty", "// Buffer[Part4 EXT4 Header] : 0x410 ~ 0x41F", sep,
          "// File[Part5 EXT4 Data] : 0x4844 ~ 0x5887", "// Buffer[Part5 EXT4 Data] : 0x5E00 ~ 0x7DFF",
          "// Buffer[Part5 EXT4 Header] : 0x420 ~ 0x42F", sep, "// Buffer[Part6 EXT4 Data] : 0x8000 ~ 0x107FFF",
          "// Buffer[Part6 EXT4 Header] : 0x430 ~ 0x43F"}},
    };
}

// Each kind: a container with raw partitions, sparse partitions with raw,
// fill and don't-care chunks, an empty one and a real ext4 file system is
// assembled into exactly the buffer image of its layout; the kind's checks
// recognise the result with the loader's size; the ext4 data equals what
// simg2img makes of the same sparse image.
TEST_F(ContainerLoadersTest, EveryKindAssemblesItsBufferImage) {
    const Ext4Image ext4 = MakeExt4("fs");
    for (const KindCase& c : KindCases()) {
        SCOPED_TRACE(c.algorithm);
        ContainerSpec spec = c.spec();
        // The real file system goes last so that its position can later be worked out backwards
        // from the image size, whatever partitions stand before it.
        spec.parts.push_back({"CEXT4", ext4.sparse});
        ContainerFixture fx = Write(spec, "kind" + std::to_string(c.algorithm));
        // Without this the lines of the previous kind would still be in the log, and ExpectInOrder
        // could match them instead of the current ones.
        std::filesystem::remove_all(env.moduleDir() + "/Log");
        ASSERT_NO_FATAL_FAILURE(MakeFor(fx.imageSize));
        ASSERT_EQ(c.fileCheck(buf, fx.containerPath), 0);
        EXPECT_EQ(tvbuf::ContainerLoaderFor(c.algorithm), c.loader);

        EXPECT_EQ(c.loader(buf, fx.containerPath, &run), TRUE);
        // The buffer has to come back with the owner window it had before the load, even if the
        // loader changes it for the nested copies.
        EXPECT_EQ(buf.OwnerWindow(), host.hwnd());
        EXPECT_EQ(Progress(), c.progress);
        ExpectInOrder(LoaderLog(), c.log);

        const std::string image = Contents(0, fx.imageSize);
        ASSERT_EQ(image.size(), fx.image.size());
        // Stops at the first differing byte and prints its offset with 16 bytes from each side.
        // Comparing the strings with EXPECT_EQ would print images of a megabyte and more.
        for (size_t i = 0; i < image.size(); ++i)
            if (image[i] != fx.image[i]) {
                ADD_FAILURE() << "first difference at 0x" << std::hex << i << " got "
                              << ::testing::PrintToString(image.substr(i, 16)) << " want "
                              << ::testing::PrintToString(fx.image.substr(i, 16));
                break;
            }
        // The bytes behind the image must still hold the tail value, which shows that the loader
        // wrote nothing past the image size.
        EXPECT_EQ(Contents(fx.imageSize, buf.BufferSize() - fx.imageSize),
                  std::string(buf.BufferSize() - fx.imageSize, kTail));
        // The file system closes the image, in the _Var kinds followed by
        // its one-record extent map.
        const bool var = c.algorithm == 256 || c.algorithm == 257 || c.algorithm == 258 || c.algorithm == 265 ||
                         c.algorithm == 270;
        const uint64_t mapBytes = var ? 512 : 0;
        // For kind 256 the image is 0x20CC00 bytes, so 0x20CC00 - 0x200 - 0x100000 = 0x10CA00, the
        // start logged for Part6. The comparison relies on the data covering the full 1 MiB; a
        // don't-care gap would be dropped from the buffer, as with ChunksA, and shift what
        // follows.
        EXPECT_TRUE(Contents(fx.imageSize - mapBytes - kExt4Bytes, kExt4Bytes) == ext4.raw);

        EXPECT_EQ(c.imageCheck(buf), TRUE);
        EXPECT_EQ(buf.ImageSize(), fx.imageSize);
        // Saved, the image loads back unchanged.
        tvtest::WriteFile(fx.imagePath, image);
        // The file check tells the two file types apart: the container gave 0 above, the saved
        // buffer image gives 1.
        EXPECT_EQ(c.fileCheck(buf, fx.imagePath), 1);
        EXPECT_EQ(buf.ImageSize(), fx.imageSize);
    }
    // Numbers without a container loader have to yield a null pointer, so a caller can test the
    // result before calling it.
    EXPECT_EQ(tvbuf::ContainerLoaderFor(252), nullptr);
    EXPECT_EQ(tvbuf::ContainerLoaderFor(0), nullptr);
}

// An EMMCBOOTGPT container with a 1 MiB boot area and no partitions: the
// header and fixed-area lines, then the walk ends at the first entry.
TEST_F(ContainerLoadersTest, BootAreaOfOneMiBIsLoggedWithItsRanges) {
    ContainerSpec spec{253, {}};
    spec.bootBytes = 1 << 20;
    ContainerFixture fx = Write(spec, "boot");
    ASSERT_NO_FATAL_FAILURE(MakeFor(fx.imageSize));
    EXPECT_EQ(tvbuf::LoadEmmcBootGptImage(buf, fx.containerPath, &run), TRUE);
    const std::vector<std::string> want = {kSeparator,
                                           "// File[Image Header] : 0x0 ~ 0x1FF",
                                           "// Buffer[Image Header] : 0x0 ~ 0x1FF",
                                           kSeparator,
                                           "// File[BOOT ~ Second GPT Header] : 0x200 ~ 0x5043FF",
                                           "// Buffer[BOOT ~ Second GPT Header] : 0x2000 ~ 0x5061FF"};
    // Compared for equality and not just for order, so a stray partition line or a closing
    // separator would fail as well.
    EXPECT_EQ(LoaderLog(), want);
    // Position 1 follows the header and 2 the fixed area. With no entries to count, the final
    // message jumps straight to the end of the range.
    EXPECT_EQ(Progress(), "R22 1 2 22");
    EXPECT_TRUE(Contents(0, fx.imageSize) == fx.image);
    EXPECT_EQ(tvbuf::CheckEmmcBootGptImage(buf), TRUE);
    // Header, fifteen part headers of 512 bytes (7,680), boot area and the fixed-size rest:
    // 5,267,968 bytes, or 0x506200, one more than the last buffer offset logged above.
    EXPECT_EQ(buf.ImageSize(), 512 + 7680 + (1u << 20) + 4211200u);
}

// A type text other than CEXT4, RFS and NONE ends the walk of EMMCBOOTGPT:
// the entries behind it are not looked at; GPTEXTFAT passes it over.
TEST_F(ContainerLoadersTest, UnknownEntryTypeEndsTheWalkOrIsPassedOver) {
    struct Case {
        uint16_t algorithm;
        tvbuf::ContainerLoader loader;
        std::string progress;
        bool copiedLast;
    } cases[] = {
        {253, tvbuf::LoadEmmcBootGptImage, "R22 1 2 3 4 R1 1 1 5 22", false},
        {251, tvbuf::LoadGptExtFatImage, "R9 1 2 3 4 5 6 7 8 9", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.algorithm);
        ContainerSpec spec{c.algorithm,
                           {Ext4Part(ChunksA()), RawPart("RFS", 0x2000, 5), RawPart("NONE", 0x1000, 6),
                            RawPart("XYZ", 0x100, 7), RawPart("RFS", 0x100, 8)}};
        ContainerFixture fx = Write(spec, "other" + std::to_string(c.algorithm));
        std::filesystem::remove_all(env.moduleDir() + "/Log");
        ASSERT_NO_FATAL_FAILURE(MakeFor(fx.imageSize));
        EXPECT_EQ(c.loader(buf, fx.containerPath, &run), TRUE);
        EXPECT_EQ(Progress(), c.progress);
        EXPECT_TRUE(Contents(0, fx.imageSize) == fx.image);
        EXPECT_FALSE(LogHas("Part4"));
        // The skipped entry must not appear in the log for either kind. The fifth entry tells them
        // apart: it is copied when the unknown type is passed over and absent when it ends the
        // walk.
        EXPECT_EQ(LogHas("// Buffer[Part5 RFS Data]"), c.copiedLast);
        host.clear();
    }
}

// Raw partitions are copied as bytes whatever the container's first lines
// look like: here a type text "RFS\n@0AB" makes them read as hex text.
TEST_F(ContainerLoadersTest, ContainerThatLooksLikeHexTextStillLoads) {
    ContainerSpec spec{253, {RawPart("RFS\n@0AB", 0x800, 1), Ext4Part(ChunksA())}};
    ContainerFixture fx = Write(spec, "hexlike");
    // Guards the premise of the test: if the probe took this file for binary, the load below would
    // not exercise the case it is meant for.
    ASSERT_EQ(tvbuf::FileLooksBinary(fx.containerPath), FALSE);  // the data-file probe refuses it
    ASSERT_NO_FATAL_FAILURE(MakeFor(fx.imageSize));
    EXPECT_EQ(tvbuf::LoadEmmcBootGptImage(buf, fx.containerPath, &run), TRUE);
    EXPECT_TRUE(Contents(0, fx.imageSize) == fx.image);
}

// The part-header maximum: the 512-byte forms refuse the EXT4 entry past it
// even when empty; the 16-byte forms only when it has data (an empty one
// still gets its entry). The part headers written before stay.
TEST_F(ContainerLoadersTest, TooManyExt4PartitionsAreRefusedAtTheMaximum) {
    struct Case {
        uint16_t algorithm;
        tvbuf::ContainerLoader loader;
        uint32_t ext4;    // EXT4 entries, all empty but perhaps the last
        bool lastHasData;
        int32_t result;
        const char* error;  // nullptr: no error line
    } cases[] = {
        {253, tvbuf::LoadEmmcBootGptImage, 16, false, FALSE, "// Error, Too many EXT4 partitions(MAX 15)."},
        {253, tvbuf::LoadEmmcBootGptImage, 16, true, FALSE, "// Error, Too many EXT4 partitions(MAX 15)."},
        {257, tvbuf::LoadEmmcBootGptVarImage, 16, false, TRUE, nullptr},
        {257, tvbuf::LoadEmmcBootGptVarImage, 16, true, FALSE, "// Error, Too many EXT4 partitions(MAX 15)."},
        {254, tvbuf::LoadEmmcNvidiaImage, 16, false, FALSE, "// Error, Too many EXT4 partitions(MAX 15)."},
        {261, tvbuf::LoadQ8x60M2KImage, 12, false, FALSE, "// Error, Too many EXT4 partitions(MAX 11)."},
        {265, tvbuf::LoadQ8x60M2KVarImage, 12, false, TRUE, nullptr},
        {265, tvbuf::LoadQ8x60M2KVarImage, 12, true, FALSE, "// Error, Too many EXT4 partitions(MAX 11)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.algorithm << (c.lastHasData ? " data" : " empty"));
        // Offsets, entry form and maximum are taken from the layout, so the same code can write
        // headers for all the kinds in the table.
        const tvbuf::ContainerLayout& layout = *tvbuf::LayoutForAlgorithm(c.algorithm);
        // Written by hand: the fixture builder keeps to the maximum.
        std::string header(layout.headerBytes, '\0');
        const tvbuf::ImageTagSlot& tag = tvbuf::ImageTag(layout.fileTag);
        std::memcpy(&header[0], tag.bytes.data(), 16);
        const std::string sparse = tvtest::SparseImage(ChunksA());
        for (uint32_t i = 0; i < c.ext4; ++i) {
            const uint32_t size = (c.lastHasData && i + 1 == c.ext4) ? static_cast<uint32_t>(sparse.size()) : 0;
            // Entry i starts at firstEntry plus i times the entry length, 64 or 20 bytes. The two
            // forms also differ in where they keep type and size: a type byte at offset 11 and the
            // size at 0, or a type text at 0 and the size at 8.
            const size_t at = layout.firstEntry + i * (layout.form == tvbuf::EntryForm::Bytes64 ? 64 : 20);
            if (layout.form == tvbuf::EntryForm::Bytes64) {
                header[at + 11] = '\x83';
            } else {
                std::memcpy(&header[at], "CEXT4", 5);
            }
            std::memcpy(&header[at + (layout.form == tvbuf::EntryForm::Bytes64 ? 0 : 8)], &size, 4);
        }
        const std::string fixed(layout.headTail, '\0');  // boot area of 0 bytes
        const std::string path = env.Path("many" + std::to_string(c.algorithm));
        // At most the last entry has a size, so its sparse data can follow the fixed bytes
        // directly without any other partition in between.
        tvtest::WriteFile(path, header + fixed + (c.lastHasData ? sparse : ""));
        std::filesystem::remove_all(env.moduleDir() + "/Log");
        ASSERT_NO_FATAL_FAILURE(Make(8 << 20));

        EXPECT_EQ(c.loader(buf, path, &run), c.result);
        const auto log = LoaderLog();
        if (c.error) {
            ASSERT_FALSE(log.empty());
            EXPECT_EQ(log.back(), c.error);
        } else {
            EXPECT_EQ(std::count(log.begin(), log.end(), std::string("// Error, Too many EXT4 partitions(MAX 15).")),
                      0);
        }
        // The part headers before the refused one carry EXTPART1, 2, ... '?'.
        const uint32_t bytes = layout.varForm ? 16 : 512;
        // After a refusal, the headers up to the maximum must still be there; after a success, one
        // for each entry, which can be more than the maximum for the 16-byte forms.
        const uint32_t written = c.result ? c.ext4 : layout.maxPartHeaders;
        for (uint32_t k = 0; k < written; ++k) {
            char want[9];
            // The digit simply counts on through the ASCII table: k = 8 gives '9', k = 9 gives
            // ':', k = 14 gives '?' and k = 15 gives '@'.
            std::snprintf(want, sizeof want, "EXTPART%c", static_cast<char>('1' + k));
            EXPECT_EQ(Contents(layout.partHeaderAt + k * bytes, 8), want) << k;
        }
        if (c.result && c.algorithm == 257) {
            // 512 + 15 * 16 = 752. This header ends at 768, still below 0x400 where the buffer
            // data of this kind begins.
            EXPECT_EQ(Contents(752, 8), "EXTPART@");  // the sixteenth, past the maximum
            EXPECT_EQ(tvbuf::CheckEmmcBootGptVarImage(buf), TRUE);
        }
        host.clear();
    }
}

// Progress positions of EMMCBOOTSGPT (i + 2 for up to 60 entries) stay within
// its range of 22.
TEST_F(ContainerLoadersTest, ProgressNeverRunsPastTheRange) {
    ContainerSpec spec{270, {}};
    spec.areaBytes = {0x200, 0x200, 0x200};
    // Raw partitions of 16 bytes, alternating NONE and RFS, so 25 entries exceed the range while
    // the container stays small. The running seed gives each one its own content, so swapped
    // partitions would show in the image comparison.
    for (int i = 0; i < 25; ++i) spec.parts.push_back(RawPart(i % 2 ? "RFS" : "NONE", 0x10, static_cast<uint8_t>(i)));
    ContainerFixture fx = Write(spec, "many");
    ASSERT_NO_FATAL_FAILURE(MakeFor(fx.imageSize));
    EXPECT_EQ(tvbuf::LoadEmmcBootSGptImage(buf, fx.containerPath, &run), TRUE);
    // Entry n posts n + 2, so entry 20 reaches 22. Entries 21 to 25 would post 23 to 27 and are
    // held at 22, which gives five repeats, and the closing message is the sixth.
    EXPECT_EQ(Progress(), "R22 " + Positions(1, 22) + " 22 22 22 22 22 22");
    EXPECT_TRUE(Contents(0, fx.imageSize) == fx.image);
    EXPECT_EQ(tvbuf::CheckEmmcBootSGptVarImage(buf), TRUE);
    EXPECT_EQ(buf.ImageSize(), fx.imageSize);
}

// Stopping the command ends the load with FALSE: between entries, inside a
// nested copy, and after the last entry was walked.
TEST_F(ContainerLoadersTest, StopEndsTheLoadWithFalse) {
    // R22 1 2 3 4 R1 1 1 5 6 7 22 (messages 1 to 12)
    struct Case {
        size_t message;
        const char* lastLine;  // the last loader line logged
    } cases[] = {
        {3, "// Buffer[BOOT ~ Second GPT Header] : 0x2000 ~ 0x4071FF"},
        {6, "// File[Part3 NONE Data] : 0x409444 ~ 0x40A443"},
        {12, "// Buffer[Part5 EXT4 Header] : 0x600 ~ 0x7FF"},
    };
    ContainerSpec spec{253,
                       {Ext4Part(ChunksA()), RawPart("RFS", 0x2000, 5), RawPart("NONE", 0x1000, 6), EmptyExt4(),
                        Ext4Part(ChunksB())}};
    spec.bootBytes = 0x1000;
    ContainerFixture fx = Write(spec, "stop");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::filesystem::remove_all(env.moduleDir() + "/Log");
        ASSERT_NO_FATAL_FAILURE(MakeFor(fx.imageSize));
        // The previous case left the flag cleared, so it has to be set again or the next load
        // would begin already stopped. The trigger is armed after MakeFor, so that messages from
        // preparing the buffer are not the ones that set it off.
        run = 1;
        host.ClearRunFlagAt(c.message, &run);
        EXPECT_EQ(tvbuf::LoadEmmcBootGptImage(buf, fx.containerPath, &run), FALSE);
        EXPECT_EQ(LoaderLog().back(), c.lastLine);
        EXPECT_EQ(buf.OwnerWindow(), host.hwnd());
        // Disarms the trigger, so that it cannot clear the flag while the next case prepares its
        // buffer.
        host.ClearRunFlagAt(0, nullptr);
    }
}

// Bad input fails the load and never reports success: no buffer, a missing
// or short file, a container cut inside a fixed area or a raw partition, a
// GPTEXTFAT RFS entry of size 0, a broken sparse image, a buffer too small
// for the image.
TEST_F(ContainerLoadersTest, BadInputFailsTheLoad) {
    // In the file: header 0x200, EXT4 data 0x2044, RFS data 0x800, so Part2 lies at 0x2244 to
    // 0x2A43. In the buffer the image is 0x2000 + 0x3000 + 0x800 = 0x5800 bytes. The cut and
    // short-buffer cases below are derived from these sizes.
    ContainerSpec spec{254, {Ext4Part(ChunksA()), RawPart("RFS", 0x800, 8)}};
    ContainerFixture nvidia = Write(spec, "nvidia");
    ContainerSpec bootSpec{253, {RawPart("RFS", 0x800, 8)}};
    bootSpec.bootBytes = 0x1000;
    ContainerFixture boot = Write(bootSpec, "boot");
    ContainerFixture zeroRfs = Write(ContainerSpec{251, {RawPart("RFS", 0, 1)}}, "zerorfs");
    // Written by hand: the fixture builder does not expand CRC chunks.
    const std::string crcSparse = tvtest::SparseImage(
        {{SparseChunk::Raw, 1, 1}, {SparseChunk::Crc32, 0, 7}, {SparseChunk::Fill, 1, 5}});
    std::string crc(512, '\0');
    std::memcpy(&crc[0], "EMMCNVIDIA", 10);
    // The first entry starts at offset 16: type text there, size 8 bytes further at 24. The rest
    // of the 512-byte header stays zero, so no other partition follows.
    std::memcpy(&crc[16], "CEXT4", 5);
    const uint32_t crcSize = static_cast<uint32_t>(crcSparse.size());
    std::memcpy(&crc[24], &crcSize, 4);
    tvtest::WriteFile(env.Path("crc"), crc + crcSparse);

    // Writes the first `bytes` bytes of a container under a new name and returns the path, leaving
    // the fixture's own file whole for the other cases.
    auto cut = [&](const ContainerFixture& fx, uint64_t bytes, const std::string& name) {
        tvtest::WriteFile(env.Path(name), fx.container.substr(0, bytes));
        return env.Path(name);
    };
    struct Case {
        const char* name;
        tvbuf::ContainerLoader loader;
        std::string path;
        uint64_t bufferSize;
        bool mapped;
        std::string lastLog;  // the last log line: where the load stopped
    } cases[] = {
        {"no mapping", tvbuf::LoadEmmcNvidiaImage, nvidia.containerPath, 0, false, ""},
        {"missing file", tvbuf::LoadEmmcNvidiaImage, env.Path("absent"), nvidia.imageSize, true, ""},
        {"short header", tvbuf::LoadEmmcNvidiaImage, cut(nvidia, 300, "short"), nvidia.imageSize, true, ""},
        {"cut in the boot area", tvbuf::LoadEmmcBootGptImage, cut(boot, 0x800, "cutboot"), boot.imageSize, true,
         "// Buffer[Image Header] : 0x0 ~ 0x1FF"},
        {"cut in a raw partition", tvbuf::LoadEmmcNvidiaImage, cut(nvidia, nvidia.container.size() - 1, "cutraw"),
         nvidia.imageSize, true, "// File[Part2 RFS Data] : 0x2244 ~ 0x2A43"},
        {"RFS entry of size 0", tvbuf::LoadGptExtFatImage, zeroRfs.containerPath, zeroRfs.imageSize + 4096, true,
         "// File[Part1 RFS Data] : 0x104400 ~ 0x1043FF"},
        {"CRC chunk", tvbuf::LoadEmmcNvidiaVarImage, env.Path("crc"), 1 << 20, true,
         "//// Unknown Chunk Type Error!"},
        {"buffer one byte short", tvbuf::LoadEmmcNvidiaImage, nvidia.containerPath, nvidia.imageSize - 1, true,
         "// File[Part2 RFS Data] : 0x2244 ~ 0x2A43"},
        {"buffer short of the fixed area", tvbuf::LoadEmmcBootGptImage, boot.containerPath, 0x3000, true,
         "// Buffer[Image Header] : 0x0 ~ 0x1FF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(env.moduleDir() + "/Log");
        // Each case gets its own buffer object, because the sizes differ and the first case needs
        // one that was never mapped.
        CMemoryMapFile fresh;
        fresh.SetOwnerWindow(host.hwnd());
        if (c.mapped) {
            fresh.OpenBufferFile(-1);
            ASSERT_TRUE(fresh.CreateMapping(c.bufferSize));
        }
        host.clear();
        EXPECT_EQ(c.loader(fresh, c.path, &run), FALSE);
        EXPECT_EQ(fresh.OwnerWindow(), host.hwnd());
        // The full log is needed here, since the chunk error begins with "////" and the default
        // filter would drop it.
        const auto log = LoaderLog(true);
        EXPECT_EQ(log.empty() ? "" : log.back(), c.lastLog);
        if (c.mapped) {
            // A failed load must not resize the buffer, not even when the image did not fit.
            EXPECT_EQ(fresh.BufferSize(), c.bufferSize);
        } else {
            // Without a mapping the load has to give up before it posts anything, the progress
            // range included.
            EXPECT_EQ(host.count(), 0u);
        }
    }
}

}  // namespace
