/*
 * Expands sparse disk images into a buffer by five routes and checks the bytes, extent maps, log
 * lines and progress messages that come out. An image starts as a spec, is built into bytes,
 * perhaps damaged, written to a file and handed to Expand, which leaves its result in the
 * fixture's buffer and in entry or header. Rebuild turns that packed result back into a full
 * partition for comparison with simg2img or a plain expansion. MakeBuffer has to run before an
 * expansion whose stray writes are to be noticed, because it resets the bytes to a known pattern.
 */
#include "control/buffer/images/sparse_image.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "control/buffer/images/emmc_containers.h"
#include "control/buffer/base/messages.h"
#include "platform/module.h"
#include "tests/buffer/buffer_fixture.h"
#include "tests/buffer/sparse_writer.h"
#include "tests/support/recording_host.h"
#include "tests/support/test_env.h"
#include "tests/support/outside_tools.h"

namespace {

using tvtest::DontCareChunk;
using tvtest::FillChunk;
using tvtest::RawChunk;
using tvtest::SparseChunkSpec;
using tvtest::SparseImageSpec;
using tvtest::Quote;
using tvtest::Shell;
using tvtest::Tool;

// What the size walks return when they refuse an image. Zero can't serve for that, since an image
// without chunks has a valid data size of 0.
constexpr uint64_t kError = tvbuf::kSparseSizeError;
// Not zero on purpose: expanders write zeros for map padding and zero fills, and those must be
// told apart from bytes that nobody wrote.
constexpr uint8_t kUntouched = 0xA5;

// Does no bounds check, so the caller has to make sure that four bytes exist at `at`.
uint32_t Le32At(const std::string& s, size_t at) {
    return tvbuf::Le32(reinterpret_cast<const uint8_t*>(s.data()) + at);
}

// The expanders under test. File and PartHeader are given images with 28-byte file and 12-byte
// chunk headers, File32 and Logged32 those with 32 and 16, and Load takes either form. PartHeader
// reports its extents in `header`; the others fill `entry` and write an extent map into the buffer
// behind the data.
enum class Way { File, File32, Load, PartHeader, Logged32 };

const char* Name(Way w) {
    switch (w) {
        case Way::File:
            return "ExpandSparseFile";
        case Way::File32:
            return "ExpandSparseFile32";
        case Way::Load:
            return "LoadSparseFile";
        case Way::PartHeader:
            return "ExpandSparseToPartHeader";
        case Way::Logged32:
            return "ExpandSparseFileLogged32";
    }
    return "";
}

// Holds the outputs of the latest Expand call, which Rebuild and the tests read afterwards. A test
// that runs several expanders must look at one result before it starts the next.
class SparseImageTest : public tvtest::OwnedBufferTest {
protected:
    // A buffer of `size` bytes, every byte kUntouched.
    void MakeBuffer(uint64_t size) {
        // A fatal failure inside Make only returns from Make, so it is passed on here. Tests wrap
        // MakeBuffer in the same macro for the same reason; without it they would go on with an
        // unusable buffer.
        ASSERT_NO_FATAL_FAILURE(Make(size));
        ASSERT_TRUE(buf.FillData(0, size, kUntouched));
    }
    // Returns a value, so a failed read can't be a fatal assertion here: it is recorded and the
    // string is returned anyway. A length of 0 gives an empty string without a read, which empty
    // extents and images without data rely on.
    std::string Contents(uint64_t offset, uint64_t length) {
        std::string out(length, '\0');
        if (length > 0) {
            EXPECT_TRUE(buf.ReadData(offset, out.data(), length));
        }
        return out;
    }
    bool Untouched() { return Contents(0, buf.BufferSize()) == std::string(buf.BufferSize(), char(kUntouched)); }

    // Returns the full path for use with Expand. Loops write different images under one name, so a
    // path stays good only until the next Write of that name.
    std::string Write(const std::string& name, const std::string& bytes) {
        std::string path = env.Path(name);
        tvtest::WriteFile(path, bytes);
        return path;
    }

    BOOL Expand(Way way, const std::string& path, uint64_t fileOffset, uint64_t bufferOffset,
                const tvbuf::RunFlag* run = nullptr) {
        // Both outputs are cleared first, whichever one the chosen expander fills. That is why a
        // test can expect DataBytes to be 0 after a refusal, even when the previous call
        // succeeded.
        entry = {};
        header = {};
        switch (way) {
            case Way::File:
                return tvbuf::ExpandSparseFile(buf, path, fileOffset, 0, bufferOffset, entry, run);
            case Way::File32:
                return tvbuf::ExpandSparseFile32(buf, path, fileOffset, 0, bufferOffset, entry, run);
            case Way::Load:
                return tvbuf::LoadSparseFile(buf, path, fileOffset, 0, bufferOffset, entry, run);
            case Way::PartHeader:
                return tvbuf::ExpandSparseToPartHeader(buf, path, fileOffset, 0, bufferOffset, header, run);
            case Way::Logged32:
                return tvbuf::ExpandSparseFileLogged32(buf, path, fileOffset, 0, bufferOffset, entry, run);
        }
        return FALSE;
    }

    // The partition our expansion describes: each extent's data placed at its
    // start, zeros elsewhere, `size` bytes.
    std::string Rebuild(Way way, uint64_t bufferOffset, uint64_t size) {
        std::string out(size, '\0');
        // The data lies packed in the buffer without its gaps, so `from` moves on by each extent's
        // length, while the extent's start only decides where the bytes land in `out`.
        uint64_t from = bufferOffset;
        auto place = [&](uint64_t at, uint64_t length) {
            // A failed ASSERT leaves only the lambda. `from` then stays behind, and the extent is
            // not copied into `out`, which keeps replace from writing outside the partition.
            ASSERT_LE(at + length, size);
            out.replace(at, length, Contents(from, length));
            from += length;
        };
        if (way == Way::PartHeader) {
            // Goes over the whole array, used or not: an unused extent is {0, 0} and moves no
            // bytes. Starts and lengths are both in bytes here, unlike in the map below.
            for (const auto& e : header.Extents) place(e.Start, e.Length);
            EXPECT_EQ(from - bufferOffset, header.DataBytes);
            return out;
        }
        // The map follows the data directly. It begins with a 32-bit count, then has 8 bytes per
        // record: a start and a length, both little-endian.
        const std::string map = Contents(bufferOffset + entry.DataBytes, entry.MapBytes);
        const uint32_t n = Le32At(map, 0);
        // The product is formed in 64 bits, so a wildly wrong count can't wrap around to a small
        // value and pass.
        EXPECT_LE(8ull * n + 4, map.size());
        // What follows the records has to be zero padding. With two records, 4 + 2 * 8 = 20 bytes
        // are in use, and the other 492 of a 512-byte map must be zero.
        EXPECT_EQ(map.substr(4 + 8 * n), std::string(map.size() - 4 - 8 * n, '\0'));
        EXPECT_EQ((entry.DataBytes + entry.MapBytes) % 512, 0u);
        // A record's start counts 512-byte sectors but its length counts bytes: {40, 4096} puts
        // 4096 bytes at 40 * 512 = 20480. The start is widened before multiplying, since a 32-bit
        // product would wrap for starts of 4 GiB and up.
        for (uint32_t i = 0; i < n; ++i) place(uint64_t{Le32At(map, 4 + 8 * i)} * 512, Le32At(map, 8 + 8 * i));
        EXPECT_EQ(from - bufferOffset, entry.DataBytes);
        return out;
    }

    // Gathers the lines of the files in the Log folder, each without its text up to and including
    // the first tab. A line without a tab stays whole, because npos + 1 is 0. A missing folder
    // means that nothing was logged.
    std::vector<std::string> LogLines() {
        std::vector<std::string> out;
        std::string folder = env.moduleDir() + "/Log";
        if (!std::filesystem::exists(folder)) return out;
        for (const auto& file : std::filesystem::directory_iterator(folder)) {
            std::ifstream in(file.path());
            for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find('\t') + 1));
        }
        return out;
    }
    // Gives an empty string when there is no log, so comparing it with an expected message fails
    // normally instead of reading from an empty vector.
    std::string LastLogLine() {
        auto lines = LogLines();
        return lines.empty() ? "" : lines.back();
    }
    // Removes the whole folder, which LogLines then reads as an empty log. Call it before an
    // expansion whose complete log, or lack of one, is to be checked.
    void ClearLog() { std::filesystem::remove_all(env.moduleDir() + "/Log"); }

    tvbuf::ExtPartEntry entry{};
    tvbuf::ExtPartHeader header{};
};

// ---- Against simg2img on real ext4 file systems -------------------------------

class SparseOracleTest : public SparseImageTest {
protected:
    void SetUp() override {
        img2simg = Tool("img2simg");
        simg2img = Tool("simg2img");
        if (!tvtest::HaveTool("mkfs.ext4") || img2simg.empty() || simg2img.empty())
            GTEST_SKIP() << "mkfs.ext4, img2simg or simg2img not installed";
        // A small tree: random files of several sizes (some sparse-looking),
        // text, a folder.
        const std::string tree = env.Path("tree");
        // A fixed seed gives the same file contents on each run, so a failure can be repeated.
        std::mt19937 gen(7);
        for (int i = 0; i < 6; ++i) {
            // Sizes run from 1000 to 486000 bytes. Files with an even number are random
            // throughout; in the odd ones the second half of every 8192 bytes stays zero, which
            // gives zero stretches of 4096 bytes among the data.
            std::string bytes(1000 + 97'000 * i, '\0');
            for (size_t k = 0; k < bytes.size(); ++k)
                if (i % 2 == 0 || k % 8192 < 4096) bytes[k] = static_cast<char>(gen());
            tvtest::WriteFile(tree + "/dir" + std::to_string(i % 3) + "/file" + std::to_string(i), bytes);
        }
        tvtest::WriteFile(tree + "/readme.txt", "a small text file\n");
        raw = env.Path("fs.raw");
        ASSERT_TRUE(tvtest::MakeExt4(tree, raw, "8M"));
    }

    // img2simg's image of the file system at a block size (512-byte blocks
    // split from its 1024-byte ones: it writes none smaller).
    SparseImageSpec Sparse(uint32_t blockSize) {
        // For a block size of 512 this is 1024, and SplitBlocks below halves the blocks in the
        // parsed spec. For 1024 and 4096 the image is taken as img2simg wrote it.
        const uint32_t made = std::max<uint32_t>(blockSize, 1024);
        const std::string out = env.Path("fs" + std::to_string(made) + ".simg");
        EXPECT_TRUE(Shell(Quote(img2simg) + " " + Quote(raw) + " " + Quote(out) + " " + std::to_string(made)));
        SparseImageSpec spec;
        EXPECT_TRUE(tvtest::ParseSparse(tvtest::ReadFile(out), spec));
        if (made != blockSize) tvtest::SplitBlocks(spec, blockSize);
        return spec;
    }
    // simg2img's expansion of an image file.
    std::string Oracle(const std::string& path) {
        const std::string out = path + ".raw";
        EXPECT_TRUE(Shell(Quote(simg2img) + " " + Quote(path) + " " + Quote(out)));
        return tvtest::ReadFile(out);
    }

    std::string img2simg, simg2img, raw;
};

// Runs the same file system through combinations of block size, header form and gap style. For
// each image it takes the sizes from the layout walk, makes a buffer with guard bytes on both
// sides, expands, and compares the rebuilt partition with simg2img's. Block sizes below 4096 go to
// Logged32 alone, as the other expanders refuse them.
TEST_F(SparseOracleTest, ExpansionsMatchSimg2img) {
    struct Case {
        uint32_t blockSize;
        bool longForm;
        bool dontCare;  // zero fills written as don't-care chunks
        std::vector<Way> ways;
    } cases[] = {
        {4096, false, false, {Way::File, Way::Load, Way::PartHeader}},
        {4096, false, true, {Way::File, Way::Load, Way::PartHeader}},
        {4096, true, true, {Way::File32, Way::Load, Way::Logged32}},
        {4096, true, false, {Way::File32, Way::Logged32}},
        {1024, true, true, {Way::Logged32}},
        {512, true, true, {Way::Logged32}},
    };
    const std::string fs = tvtest::ReadFile(raw);
    for (const auto& c : cases) {
        SparseImageSpec spec = Sparse(c.blockSize);
        spec.longForm = c.longForm;
        if (c.dontCare) tvtest::ZeroFillsToDontCare(spec);
        // Behind a few bytes of something else in the file.
        const std::string image = std::string(300, 'x') + tvtest::BuildSparse(spec);
        const std::string path = Write("image.simg", image);
        // simg2img gets the image without the 300 leading bytes, since it isn't told an offset;
        // our calls read the longer file at offset 300.
        const std::string oracle = Oracle(Write("plain.simg", image.substr(300)));
        // Makes sure that the spec still describes the original file system after splitting blocks
        // and turning fills into gaps. The strings are compared with == inside a boolean check so
        // that a mismatch doesn't print megabytes of data.
        ASSERT_TRUE(oracle == fs);
        uint32_t mapBytes = 0;
        const uint64_t data = tvbuf::GetSparseLayoutSizeAny(path, 300, mapBytes);
        ASSERT_NE(data, kError);
        EXPECT_EQ(tvbuf::GetSparseDataSizeAny(path, 300), data);
        for (Way way : c.ways) {
            SCOPED_TRACE(std::string(Name(way)) + " block size " + std::to_string(c.blockSize) +
                         (c.longForm ? " 32/16" : " 28/12") + (c.dontCare ? " don't care" : " fills"));
            const uint64_t at = 4099;  // not on any boundary
            // PartHeader hands its extents back in `header` and writes no map, so its room is the
            // data alone. The 333 bytes added behind the room then show whether any expander
            // writes past it.
            const uint64_t room = data + (way == Way::PartHeader ? 0 : mapBytes);
            ASSERT_NO_FATAL_FAILURE(MakeBuffer(at + room + 333));
            ASSERT_TRUE(Expand(way, path, 300, at));
            if (way != Way::PartHeader) {
                EXPECT_EQ(entry.DataBytes, data);
                EXPECT_EQ(entry.MapBytes, mapBytes);
            }
            EXPECT_EQ(Rebuild(way, at, fs.size()) == oracle, true);
            // The guard bytes before and behind the result must still hold the fill pattern.
            // Rebuild can't notice such damage, because it reads only the data and the map.
            EXPECT_EQ(Contents(0, at), std::string(at, char(kUntouched)));
            EXPECT_EQ(Contents(at + room, 333), std::string(333, char(kUntouched)));
        }
    }
}

TEST_F(SparseOracleTest, CrcChunkExpandsInSimg2imgAndIsRefusedHere) {
    SparseImageSpec spec = Sparse(4096);
    tvtest::ZeroFillsToDontCare(spec);
    // The checksum is worked out before push_back adds the chunk, so it covers the chunks in front
    // and not itself. The gaps have to be converted earlier still, as the sum is taken over the
    // finished list.
    spec.chunks.push_back(tvtest::CrcChunk(tvtest::SparseCrc(spec)));
    for (bool longForm : {false, true}) {
        spec.longForm = longForm;
        const std::string path = Write("crc.simg", tvtest::BuildSparse(spec));
        // Shows that the image is a valid one: simg2img expands it to the original file system.
        // The refusals below are therefore due to the chunk type and not to a badly built image.
        ASSERT_TRUE(Oracle(path) == tvtest::ReadFile(raw));
        EXPECT_EQ(tvbuf::GetSparseDataSizeAny(path, 0), kError);
        ASSERT_NO_FATAL_FAILURE(MakeBuffer(1 << 20));
        for (Way way : longForm ? std::vector<Way>{Way::File32, Way::Logged32, Way::Load}
                                : std::vector<Way>{Way::File, Way::PartHeader, Way::Load}) {
            SCOPED_TRACE(Name(way));
            EXPECT_FALSE(Expand(way, path, 0, 0));
            EXPECT_EQ(LastLogLine(), "//// Unknown Chunk Type Error!");
            EXPECT_TRUE(Untouched());
        }
    }
}

// ---- Sizes, extents and maps --------------------------------------------------

SparseImageSpec Image(std::vector<SparseChunkSpec> chunks, bool longForm = false, uint32_t blockSize = 4096) {
    // Sets only the form, the block size and the chunks. Header fields that must disagree with the
    // chunks are changed afterwards by the test that needs them.
    SparseImageSpec spec;
    spec.longForm = longForm;
    spec.blockSize = blockSize;
    spec.chunks = std::move(chunks);
    return spec;
}

// The bytes of the raw and fill chunks back to back.
std::string DataOf(SparseImageSpec spec) {
    // Works on a copy, so the caller's spec keeps its gaps. With the don't-care chunks gone, a
    // plain expansion yields the packed bytes that an expander should put into the buffer.
    std::erase_if(spec.chunks, [](const SparseChunkSpec& c) { return c.type == tvbuf::kChunkDontCare; });
    return tvtest::ExpandPlain(spec);
}

// raw 2 blocks, don't care 3 blocks, fill 1 block.
SparseImageSpec Example(bool longForm = false) {
    // Six blocks, three of them with data: 3 * 4096 = 12288 bytes. The fill begins at block 5,
    // which is byte 20480 or sector 40, and these numbers return in the expected maps and extents.
    return Image({RawChunk(2, 4096, 1), DontCareChunk(3), FillChunk(1, 0x11223344)}, longForm);
}

// Checks small images with results worked out by hand, first through the size walks of both header
// forms and then through the four expanders that write a map. Data chunks that touch share one
// record, so 700 fill blocks and a raw block give {0, 701 * 4096}. A gap at the end adds no
// record, while a leading one leaves {0, 0} in front, and an image without chunks still has one
// empty record.
TEST_F(SparseImageTest, SizeWalksAndMapsOfTheExamples) {
    struct Case {
        const char* name;
        SparseImageSpec spec;
        uint64_t data;
        // Start in 512-byte sectors, length in bytes.
        std::vector<std::pair<uint32_t, uint32_t>> map;  // records of ExpandSparseFile
        uint32_t mapBytes;
        // In these examples it is the data size plus 8 for each don't-care chunk, a trailing one
        // included: two gaps give 12288 + 16.
        uint64_t bufferSize32;  // GetSparseBufferSize32 of the 32/16 form
    } cases[] = {
        {"raw, don't care, fill", Example(), 12288, {{0, 8192}, {40, 4096}}, 512, 12288 + 8},
        {"trailing don't care",
         Image({RawChunk(2, 4096, 1), DontCareChunk(3), FillChunk(1, 0x11223344), DontCareChunk(5)}),
         12288,
         {{0, 8192}, {40, 4096}},
         512,
         12288 + 16},
        {"one raw block", Image({RawChunk(1, 4096, 2)}), 4096, {{0, 4096}}, 512, 4096},
        {"no chunks", Image({}), 0, {{0, 0}}, 512, 0},
        {"zero-block raw and fill chunks",
         Image({RawChunk(0, 4096, 3), FillChunk(0, 7), RawChunk(1, 4096, 4), FillChunk(0, 9)}),
         4096,
         {{0, 4096}},
         512,
         4096},
        {"leading don't care",
         Image({DontCareChunk(1), RawChunk(1, 4096, 5)}),
         4096,
         {{0, 0}, {8, 4096}},
         512,
         4096 + 8},
        {"fill larger than the pattern block",
         Image({FillChunk(700, 0xA1B2C3D4), RawChunk(1, 4096, 6)}),
         701 * 4096,
         {{0, 701 * 4096}},
         512,
         701 * 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Write("a.simg", tvtest::BuildSparse(c.spec));
        SparseImageSpec longSpec = c.spec;
        longSpec.longForm = true;
        const std::string path32 = Write("b.simg", tvtest::BuildSparse(longSpec));
        uint32_t mapBytes = 0, mapBytes32 = 0, mapBytesAny = 0;
        EXPECT_EQ(tvbuf::GetSparseDataSize(path, 0), c.data);
        EXPECT_EQ(tvbuf::GetSparseDataSize32(path32, 0), c.data);
        EXPECT_EQ(tvbuf::GetSparseDataSizeAny(path32, 0), c.data);
        EXPECT_EQ(tvbuf::GetSparseLayoutSize(path, 0, mapBytes), c.data);
        EXPECT_EQ(tvbuf::GetSparseLayoutSize32(path32, 0, mapBytes32), c.data);
        EXPECT_EQ(tvbuf::GetSparseLayoutSizeAny(path, 0, mapBytesAny), c.data);
        EXPECT_EQ(mapBytes, c.mapBytes);
        EXPECT_EQ(mapBytes32, c.mapBytes);
        EXPECT_EQ(mapBytesAny, c.mapBytes);
        EXPECT_EQ(tvbuf::GetSparseBufferSize32(path32, 0), c.bufferSize32);

        // The map the expanders write, exactly where the buffer ends.
        tvbuf::SparseExtentMap expected;
        for (auto [start, length] : c.map) expected.records.push_back({start, length});
        // The data size is needed because data and map together must end on a 512-byte boundary.
        // The expanders' output is later compared with these bytes, padding included.
        const std::vector<uint8_t> mapBytesExpected = expected.Bytes(c.data);
        ASSERT_EQ(mapBytesExpected.size(), c.mapBytes);
        for (Way way : {Way::File, Way::File32, Way::Load, Way::Logged32}) {
            SCOPED_TRACE(Name(way));
            // Ten bytes in front, then exactly the data and the map. An expander that needs even
            // one byte more than the size walks announced would not fit.
            ASSERT_NO_FATAL_FAILURE(MakeBuffer(10 + c.data + c.mapBytes));
            ASSERT_TRUE(Expand(way, way == Way::File || way == Way::Load ? path : path32, 0, 10));
            EXPECT_EQ(entry.DataBytes, c.data);
            EXPECT_EQ(entry.MapBytes, c.mapBytes);
            EXPECT_TRUE(Contents(10, c.data) == DataOf(c.spec));
            EXPECT_EQ(Contents(10 + c.data, c.mapBytes), std::string(mapBytesExpected.begin(), mapBytesExpected.end()));
        }
    }
}

// Extents for the part header hold byte offsets: after two raw blocks and a gap of three, the fill
// starts at 5 * 4096 = 20480 and not at sector 40. Two gaps in a row leave an empty extent between
// them, {8192, 0}, because the second gap begins at block 2 and no data precedes it.
TEST_F(SparseImageTest, PartHeaderKeepsByteExtentsAndATrailingEmptyOne) {
    struct Case {
        const char* name;
        SparseImageSpec spec;
        std::vector<std::pair<uint32_t, uint32_t>> records;
    } cases[] = {
        {"raw, don't care, fill", Example(), {{0, 8192}, {20480, 4096}}},
        {"trailing don't care",
         Image({RawChunk(2, 4096, 1), DontCareChunk(3), FillChunk(1, 5), DontCareChunk(5)}),
         {{0, 8192}, {20480, 4096}, {0, 0}}},
        // A trailing gap past 4 GiB is kept as {0, 0}, so it fits.
        {"trailing gap past 4 GiB", Image({RawChunk(1, 4096, 1), DontCareChunk(0x200000)}), {{0, 4096}, {0, 0}}},
        {"two gaps in a row",
         Image({RawChunk(1, 4096, 1), DontCareChunk(1), DontCareChunk(2), RawChunk(1, 4096, 2)}),
         {{0, 4096}, {8192, 0}, {16384, 4096}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Write("a.simg", tvtest::BuildSparse(c.spec));
        const uint64_t data = tvbuf::GetSparseDataSize(path, 0);
        ASSERT_NO_FATAL_FAILURE(MakeBuffer(data + 1));
        ASSERT_TRUE(Expand(Way::PartHeader, path, 0, 0));
        EXPECT_EQ(header.DataBytes, data);
        for (size_t i = 0; i < tvbuf::ExtPartHeader::kExtents; ++i) {
            // Slots behind the listed records must be {0, 0}. A trailing empty extent therefore
            // looks the same as an unused slot.
            auto want = i < c.records.size() ? c.records[i] : std::pair<uint32_t, uint32_t>{0, 0};
            EXPECT_EQ(header.Extents[i].Start, want.first) << i;
            EXPECT_EQ(header.Extents[i].Length, want.second) << i;
        }
        EXPECT_EQ(Contents(data, 1), std::string(1, char(kUntouched)));  // nothing behind the data
    }
}

TEST_F(SparseImageTest, PartHeaderHoldsSixtyTwoExtents) {
    // Raw blocks and gaps alternate and a raw block ends the image, so 61 gaps make 62 extents,
    // which just fit, and 62 gaps make 63, one too many.
    for (int gaps : {61, 62}) {
        SparseImageSpec spec;
        for (int i = 0; i < gaps; ++i) {
            spec.chunks.push_back(RawChunk(1, 4096, i));
            spec.chunks.push_back(DontCareChunk(1));
        }
        spec.chunks.push_back(RawChunk(1, 4096, 99));
        const std::string path = Write("a.simg", tvtest::BuildSparse(spec));
        ASSERT_NO_FATAL_FAILURE(MakeBuffer((gaps + 1) * 4096));
        ClearLog();
        if (gaps == 61) {
            ASSERT_TRUE(Expand(Way::PartHeader, path, 0, 0));
            // Each raw block with its gap covers 8192 bytes, so the last of the 62 extents starts
            // at 61 * 8192.
            EXPECT_EQ(header.Extents[61].Start, 61u * 8192);
            EXPECT_EQ(header.Extents[61].Length, 4096u);
        } else {
            EXPECT_FALSE(Expand(Way::PartHeader, path, 0, 0));
            // The file header is logged, 62 * 2 + 1 = 125 = 0x7D chunks, and then the error, with
            // no chunk line between. The extents are thus counted before the first chunk is
            // expanded.
            EXPECT_EQ(LogLines(), std::vector<std::string>(
                                      {"//// File[File Header] : 0x0 ~ 0x1B", "////// File Header[Block Size] : 0x1000",
                                       "////// File Header[Total Chunks] : 0x7D", "//// MAX Chunk Partition Error!"}));
            EXPECT_TRUE(Untouched());
        }
    }
}

TEST_F(SparseImageTest, BlockSizesOtherThan4096OnlyForTheLoggedExpander) {
    const SparseImageSpec spec = Image({RawChunk(3, 1024, 1), DontCareChunk(2), FillChunk(1, 0xCAFEF00D)}, false, 1024);
    SparseImageSpec longSpec = spec;
    longSpec.longForm = true;
    const std::string path = Write("a.simg", tvtest::BuildSparse(spec));
    const std::string path32 = Write("b.simg", tvtest::BuildSparse(longSpec));
    // The size walks do accept blocks of 1024 bytes: three raw and one fill block give 4 * 1024 =
    // 4096. Only the expanders tested below insist on 4096.
    EXPECT_EQ(tvbuf::GetSparseDataSize(path, 0), 4096u);
    EXPECT_EQ(tvbuf::GetSparseDataSize32(path32, 0), 4096u);
    ASSERT_NO_FATAL_FAILURE(MakeBuffer(8192));
    for (auto [way, file] : {std::pair{Way::File, path}, std::pair{Way::Load, path}, std::pair{Way::PartHeader, path},
                             std::pair{Way::File32, path32}, std::pair{Way::Load, path32}}) {
        SCOPED_TRACE(Name(way));
        EXPECT_FALSE(Expand(way, file, 0, 0));
        EXPECT_EQ(LastLogLine(), "//// File Header Error!");
        EXPECT_TRUE(Untouched());
    }
    ASSERT_TRUE(Expand(Way::Logged32, path32, 0, 0));
    // The gap counts here, so the partition has 6 blocks. The fill starts at block 5, byte 5120,
    // which the map holds as sector 10.
    EXPECT_EQ(Rebuild(Way::Logged32, 0, 6 * 1024), tvtest::ExpandPlain(longSpec));
}

TEST_F(SparseImageTest, HeaderSizesChooseTheForm) {
    SparseImageSpec odd = Example();
    odd.chunkHeaderSize = 16;  // 28 with 16
    const std::string path = Write("a.simg", tvtest::BuildSparse(odd));
    // Any value other than a plausible size will do. It must come back unchanged, since a failed
    // layout walk leaves the caller's variable alone.
    uint32_t mapBytes = 77;
    EXPECT_EQ(tvbuf::GetSparseDataSizeAny(path, 0), kError);
    EXPECT_EQ(tvbuf::GetSparseLayoutSizeAny(path, 0, mapBytes), kError);
    EXPECT_EQ(mapBytes, 77u);
    ASSERT_NO_FATAL_FAILURE(MakeBuffer(20000));
    EXPECT_FALSE(Expand(Way::Load, path, 0, 0));
    EXPECT_EQ(LastLogLine(), "//// File Header Error!");
    EXPECT_TRUE(Untouched());
}

TEST_F(SparseImageTest, SameBytesWhereTheBufferFileSystemCannotCopyOrZero) {
    // A memory file system copies no file ranges from a disk file system and
    // records no zeroed ranges: every move goes through memory there.
    struct ShmFolder {
        std::string path = "/dev/shm/tarvel-sparse-XXXXXX";
        // mkdtemp replaces the X characters inside `path` itself, so `path` must be declared, and
        // thus initialised, before `made`. If /dev/shm can't be written to, mkdtemp isn't called
        // and the destructor has nothing to remove.
        bool made = access("/dev/shm", W_OK) == 0 && mkdtemp(path.data());
        ~ShmFolder() {
            if (made) std::filesystem::remove_all(path);
        }
    } folder;
    if (!folder.made) GTEST_SKIP() << "no /dev/shm";
    const SparseImageSpec spec = Image({RawChunk(300, 4096, 1), FillChunk(400, 0), DontCareChunk(2),
                                        FillChunk(3, 0x01020304), RawChunk(1, 4096, 2), FillChunk(2, 0)});
    const std::string path = Write("a.simg", tvtest::BuildSparse(spec));
    // The override is in force only while the buffer opens its file, so that the file lands in the
    // memory file system. `folder` was declared before `shm` and is destroyed after it, so the
    // folder goes only once the buffer object is gone.
    platform::SetModuleFolderOverride(folder.path);
    CMemoryMapFile shm;
    shm.OpenBufferFile(-1);
    platform::SetModuleFolderOverride(env.moduleDir());
    // The data chunks have 300 + 400 + 3 + 1 + 2 = 706 blocks; the gap of 2 takes no room. The
    // last 512 bytes are for the map.
    ASSERT_TRUE(shm.CreateMapping(706 * 4096 + 512));
    ASSERT_TRUE(shm.FillData(0, shm.BufferSize(), kUntouched));
    // Called directly because Expand works on the fixture's own buffer, which is not in the memory
    // file system.
    ASSERT_TRUE(tvbuf::ExpandSparseFile(shm, path, 0, 0, 0, entry));
    std::string data(706 * 4096, '\0');
    ASSERT_TRUE(shm.ReadData(0, data.data(), data.size()));
    EXPECT_TRUE(data == DataOf(spec));
    EXPECT_EQ(entry.MapBytes, 512u);
}

// ---- Log lines and progress ------------------------------------------------

TEST_F(SparseImageTest, PartHeaderExpansionLogsEveryStep) {
    // The 100 leading bytes move each file position by 0x64. Logged ranges include their last
    // byte: the 28-byte header covers 0x64 to 0x7F and the first 12-byte chunk header 0x80 to
    // 0x8B. A gap has no bytes and shows one position twice, and the buffer position stays at
    // 0x3000 across it.
    const std::string path = Write("a.simg", std::string(100, 'x') + tvtest::BuildSparse(Example()));
    // Exactly the 0x1000 bytes in front and 0x3000 bytes of data, since no map is written this
    // way.
    ASSERT_NO_FATAL_FAILURE(MakeBuffer(0x4000));
    ASSERT_TRUE(Expand(Way::PartHeader, path, 100, 0x1000));
    EXPECT_EQ(LogLines(), std::vector<std::string>({
                              "//// File[File Header] : 0x64 ~ 0x7F",
                              "////// File Header[Block Size] : 0x1000",
                              "////// File Header[Total Chunks] : 0x3",
                              "//// File[Chunk0 Header] : 0x80 ~ 0x8B",
                              "////// Chunk0 Header[Chunk Type] : 0xCAC1",
                              "////// Chunk0 Header[Chunk Size] : 0x2",
                              "//// File[Chunk0 Data(RAW)] : 0x8C ~ 0x208B",
                              "//// Buffer[Chunk0 Data(RAW)] : 0x1000 ~ 0x2FFF",
                              "//// File[Chunk1 Header] : 0x208C ~ 0x2097",
                              "////// Chunk1 Header[Chunk Type] : 0xCAC3",
                              "////// Chunk1 Header[Chunk Size] : 0x3",
                              "//// File[Chunk1 Data(NONE)] : 0x2098 ~ 0x2098",
                              "//// Buffer[Chunk1 Data(NONE)] : 0x3000 ~ 0x3000",
                              "//// File[Chunk2 Header] : 0x2098 ~ 0x20A3",
                              "////// Chunk2 Header[Chunk Type] : 0xCAC2",
                              "////// Chunk2 Header[Chunk Size] : 0x1",
                              "//// File[Chunk2 Data(FILL)] : 0x20A4 ~ 0x20A7",
                              "//// Buffer[Chunk2 Data(FILL)] : 0x3000 ~ 0x3FFF",
                          }));
    EXPECT_TRUE(host.messages().empty());  // no progress of its own
}

TEST_F(SparseImageTest, LoggedExpanderSendsProgressByChunk) {
    const std::string path = Write("a.simg", tvtest::BuildSparse(Example(true)));
    ASSERT_NO_FATAL_FAILURE(MakeBuffer(12288 + 512));
    ASSERT_TRUE(Expand(Way::Logged32, path, 0, 0));
    std::vector<std::string> progress;
    for (const auto& m : host.messages()) progress.push_back(tvtest::RecordingHost::Format(m));
    // The range is the number of chunks. Position 0 comes before the first chunk and one more
    // follows for each chunk, the gap included, so three chunks give five messages.
    EXPECT_EQ(progress,
              std::vector<std::string>({"UM_PROGRESS_RANGE 3 10", "UM_PROGRESS_POS 0 10", "UM_PROGRESS_POS 1 10",
                                        "UM_PROGRESS_POS 2 10", "UM_PROGRESS_POS 3 10"}));
    const auto lines = LogLines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "//// File[File Header] : 0x0 ~ 0x1F");
    EXPECT_EQ(lines[3], "//// File[Chunk0 Header] : 0x20 ~ 0x2F");

    // The unlogged expanders send nothing and write no line.
    host.clear();
    ClearLog();
    ASSERT_TRUE(Expand(Way::File32, path, 0, 0));
    EXPECT_TRUE(host.messages().empty());
    EXPECT_TRUE(LogLines().empty());
}

// ---- Stop --------------------------------------------------------------------

TEST_F(SparseImageTest, StopEndsTheExpansionBetweenChunksWithFailure) {
    const std::string path32 = Write("a.simg", tvtest::BuildSparse(Example(true)));
    ASSERT_NO_FATAL_FAILURE(MakeBuffer(12288 + 512));
    // Cleared at the position after the first chunk: its data stays, the rest
    // is not written.
    host.ClearRunFlagAt(2, &run);
    EXPECT_FALSE(Expand(Way::Logged32, path32, 0, 0, &run));
    // Takes the hook off again so that it doesn't act on later messages.
    host.ClearRunFlagAt(0, nullptr);
    // A stopped run still reports what it wrote: the two raw blocks, 8192 bytes. The map is
    // written after the data, so its size stays 0 and the caller must not look for one.
    EXPECT_EQ(entry.DataBytes, 8192u);
    EXPECT_EQ(entry.MapBytes, 0u);
    EXPECT_EQ(Contents(8192, 4096 + 512), std::string(4096 + 512, char(kUntouched)));
    // A full run over these three chunks sends five messages; this one ends after two.
    EXPECT_EQ(host.messages().size(), 2u);

    // Cleared before the start: every expander fails and writes nothing.
    const std::string path = Write("b.simg", tvtest::BuildSparse(Example()));
    // Fills a new buffer with the pattern, because the stopped run left its first chunk in the old
    // one and Untouched would fail on it.
    ASSERT_NO_FATAL_FAILURE(MakeBuffer(12288 + 512));
    // Zero means stop. A null pointer, Expand's default, is different: the expansion then runs
    // without a flag to watch.
    tvbuf::RunFlag stopped{0};
    for (auto [way, file] : {std::pair{Way::File, path}, std::pair{Way::PartHeader, path}, std::pair{Way::Load, path},
                             std::pair{Way::File32, path32}, std::pair{Way::Logged32, path32}}) {
        SCOPED_TRACE(Name(way));
        EXPECT_FALSE(Expand(way, file, 0, 0, &stopped));
        EXPECT_TRUE(Untouched());
    }
}

// ---- Refusals ----------------------------------------------------------------

TEST_F(SparseImageTest, BadImagesAreRefusedBeforeAnythingIsWritten) {
    struct Case {
        const char* name;
        SparseImageSpec spec;
        int64_t trim;  // bytes cut off the end of the file; negative: bytes kept
        const char* line;
        // False where the chunks themselves are sound and only an expander objects: to the
        // version, the block size, the room in the buffer or a value too large for 32 bits. The
        // size walks still give a size for those.
        bool sizeWalkFails;
        // The buffer size case uses 12288 + 511 here, one byte less than the data and its 512-byte
        // map need.
        uint64_t buffer = 64 << 10;
        // Needed where the limit depends on the unit. A gap of 0x20000000 blocks ends at sector
        // 2^32, too far for a map record. One of 0x100000 blocks ends at byte 2^32, too far for
        // the part header, yet only at sector 0x800000, which a map record can hold.
        std::vector<Way> only = {};  // all expanders of the form when empty
    };
    // The example has 3 chunks and 6 blocks. Claiming 4 chunks makes the reader look for a header
    // past the file end, and claiming 5 blocks makes the last chunk overrun the count.
    SparseImageSpec badMagic = Example(), badMajor = Example(), moreChunks = Example(), fewerBlocks = Example();
    SparseImageSpec badBlock = Image({RawChunk(2, 2048, 1), DontCareChunk(3), FillChunk(1, 7)}, false, 2048);
    badMagic.magic = 0xED26FF3B;
    badMajor.majorVersion = 2;
    moreChunks.totalChunks = 4;
    fewerBlocks.totalBlocks = 5;
    // The header's count of blocks, and each chunk's total size, are the
    // chunks' own: simg2img refuses an image that breaks either.
    SparseImageSpec moreBlocks = Image({RawChunk(1, 4096, 1)});
    moreBlocks.totalBlocks = 0xFFFFFFFFu;
    SparseImageSpec rawTotal0 = Image({RawChunk(1, 4096, 1)}), fillTotal12 = Example(), gapTotal20 = Example();
    rawTotal0.chunkTotalSizes[0] = 0;
    // 12 bytes is the short chunk header alone, without the 4-byte fill value. The 20 bytes given
    // to the gap below fit neither form, as a gap consists of its header only, 12 or 16 bytes.
    fillTotal12.chunkTotalSizes[2] = 12;
    gapTotal20.chunkTotalSizes[1] = 20;
    Case cases[] = {
        {"CRC32 chunk", Image({RawChunk(1, 4096, 1), tvtest::CrcChunk(0)}), 0, "//// Unknown Chunk Type Error!", true},
        {"unknown chunk type", Image({RawChunk(1, 4096, 1), {0x1234, 1, {}}}), 0, "//// Unknown Chunk Type Error!",
         true},
        {"raw data past the file end", Image({FillChunk(1, 3), RawChunk(3, 4096, 1)}), 1,
         "//// Raw Data Read/Write Error!", true},
        {"fill value past the file end", Image({RawChunk(1, 4096, 1), FillChunk(1, 3)}), 2,
         "//// Fill Data Read Error!", true},
        {"chunk header past the file end", moreChunks, 0, "//// Chunk Header Read Error!", true},
        {"chunks overrun the block count", fewerBlocks, 0, "//// Total Blocks Error!", true},
        {"chunks short of the block count", moreBlocks, 0, "//// Total Blocks Error!", true},
        {"raw chunk of total size 0", rawTotal0, 0, "//// Chunk Size Error!", true},
        {"fill chunk sized without its value", fillTotal12, 0, "//// Chunk Size Error!", true},
        {"don't-care chunk sized with data", gapTotal20, 0, "//// Chunk Size Error!", true},
        {"bad magic", badMagic, 0, "//// File Header Error!", true},
        {"major version 2", badMajor, 0, "//// File Header Error!", false},
        {"block size 2048", badBlock, 0, "//// File Header Error!", false},
        {"file shorter than its header", Example(), -20, "//// File Header Read Error!", true},
        {"more data than the buffer holds", Example(), 0, "//// Buffer Size Error!", false, 12288 + 511},
        {"data beyond 32 bits", Image({FillChunk(0x100000, 1)}), 0, "//// Partition Size Error!", false},
        {"extent start beyond 32-bit sectors",
         Image({DontCareChunk(0x20000000), RawChunk(1, 4096, 1)}),
         0,
         "//// Partition Size Error!",
         false,
         64 << 10,
         {Way::File, Way::File32, Way::Load, Way::Logged32}},
        {"extent start beyond 32-bit bytes",
         Image({DontCareChunk(0x100000), RawChunk(1, 4096, 1)}),
         0,
         "//// Partition Size Error!",
         false,
         64 << 10,
         {Way::PartHeader}},
    };
    for (const auto& c : cases) {
        for (bool longForm : {false, true}) {
            SparseImageSpec spec = c.spec;
            spec.longForm = longForm;
            std::string bytes = tvtest::BuildSparse(spec);
            // A trim of -20 keeps 20 bytes, too few for a header of 28 or 32. A positive trim cuts
            // the end, so 2 leaves half of a 4-byte fill value.
            bytes.resize(c.trim < 0 ? size_t(-c.trim) : bytes.size() - size_t(c.trim));
            const std::string path = Write("bad.simg", bytes);
            uint32_t mapBytes = 0;
            const uint64_t size = longForm ? tvbuf::GetSparseLayoutSize32(path, 0, mapBytes)
                                           : tvbuf::GetSparseLayoutSize(path, 0, mapBytes);
            EXPECT_EQ(size == kError, c.sizeWalkFails) << c.name;
            ASSERT_NO_FATAL_FAILURE(MakeBuffer(c.buffer));
            std::vector<Way> ways = longForm ? std::vector<Way>{Way::File32, Way::Logged32, Way::Load}
                                             : std::vector<Way>{Way::File, Way::PartHeader, Way::Load};
            for (Way way : ways) {
                if (!c.only.empty() && std::find(c.only.begin(), c.only.end(), way) == c.only.end()) continue;
                // PartHeader needs no room for a map, so the 12288 + 511 bytes are enough for it
                // and the expansion would succeed.
                if (way == Way::PartHeader && std::string(c.line) == "//// Buffer Size Error!") continue;
                SCOPED_TRACE(std::string(c.name) + ", " + Name(way));
                // Makes sure that the last line comes from this expander and not from the one
                // before, which should have logged the same text.
                ClearLog();
                EXPECT_FALSE(Expand(way, path, 0, 0));
                EXPECT_EQ(LastLogLine(), c.line);
                EXPECT_TRUE(Untouched());
                EXPECT_EQ(entry.DataBytes, 0u);
                EXPECT_EQ(header.DataBytes, 0u);
            }
        }
    }
}

TEST_F(SparseImageTest, MissingFileAndOffsetsBeyondIt) {
    const std::string path = Write("a.simg", tvtest::BuildSparse(Example()));
    uint32_t mapBytes = 0;
    EXPECT_EQ(tvbuf::GetSparseDataSize(env.Path("none.simg"), 0), kError);
    EXPECT_EQ(tvbuf::GetSparseLayoutSize(path, UINT64_MAX - 3, mapBytes), kError);
    ASSERT_NO_FATAL_FAILURE(MakeBuffer(20000));
    // Covers a missing file, an offset so close to the 64-bit limit that adding a header's length
    // would wrap around, and an offset of 5, where enough bytes can be read but the magic number
    // is not in place.
    for (auto [file, offset] : {std::pair{env.Path("none.simg"), uint64_t{0}}, std::pair{path, UINT64_MAX - 3},
                                std::pair{path, uint64_t{5}}}) {
        for (Way way : {Way::File, Way::PartHeader, Way::Load}) {
            ClearLog();
            EXPECT_FALSE(Expand(way, file, offset, 0));
            // Either message will do, because the header can't be read in some of these cases and
            // is read but wrong in others.
            EXPECT_TRUE(LastLogLine() == "//// File Header Read Error!" || LastLogLine() == "//// File Header Error!")
                << Name(way) << " " << LastLogLine();
        }
    }
    // A buffer offset past the buffer's end.
    EXPECT_FALSE(Expand(Way::File, path, 0, 20001));
    // 20001 lies one byte past the end of the 20000-byte buffer, so the offset alone rules the
    // expansion out, whatever the size of the data.
    EXPECT_EQ(LastLogLine(), "//// Buffer Size Error!");
    EXPECT_TRUE(Untouched());
}

}  // namespace
