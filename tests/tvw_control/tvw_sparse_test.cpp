// Sparse and partitioned images through the Tarvel-W names, in a buffer with
// the Tarvel-W row: expansions of real ext4 file systems against simg2img,
// the segment lists and trailers, the refusals, and the nine loaders of raw
// partitioned images.
#include "models/tarvel_w/tvw_buffer_sparse.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "control/buffer/images/emmc_containers.h"
#include "control/buffer/base/messages.h"
#include "control/buffer/images/sparse_image.h"
#include "models/tarvel_w/tvw_buffer_model.h"
#include "tests/buffer/container_fixtures.h"
#include "tests/buffer/sparse_writer.h"
#include "tests/support/test_env.h"
#include "tests/support/outside_tools.h"
#include "tests/tvw_buffer/storage_fixture.h"

namespace {

using tvtest::ContainerFixture;
using tvtest::ContainerSpec;
using tvtest::DontCareChunk;
using tvtest::FillChunk;
using tvtest::RawChunk;
using tvtest::SparseChunkSpec;
using tvtest::SparseImageSpec;
using tvtest::Quote;
using tvtest::Shell;
using tvtest::Tool;
using Segments = std::vector<std::pair<uint32_t, uint32_t>>;
using Loader = int32_t (*)(CMemoryMapFile&, const std::string&, const tvbuf::RunFlag*);

constexpr uint8_t kUntouched = 0xA5;
const char* const kSeparator = "//////////////////////////////////////////////////////////////////////////";

uint32_t Le32At(const std::string& s, size_t at) {
    return tvbuf::Le32(reinterpret_cast<const uint8_t*>(s.data()) + at);
}

SparseImageSpec Image(std::vector<SparseChunkSpec> chunks, bool longForm = false) {
    SparseImageSpec spec;
    spec.longForm = longForm;
    spec.chunks = std::move(chunks);
    return spec;
}

// The bytes of the raw and fill chunks back to back.
std::string DataOf(SparseImageSpec spec) {
    std::erase_if(spec.chunks, [](const SparseChunkSpec& c) { return c.type == tvbuf::kChunkDontCare; });
    return tvtest::ExpandPlain(spec);
}

// The segment list in a 512-byte part header, or in a trailer behind the
// data (28/12 or 32/16 file headers).
enum class Way { Part, Trailer, Trailer32 };

const char* Name(Way way) {
    switch (way) {
        case Way::Part: return "ExpandSparseToPart";
        case Way::Trailer: return "ExpandSparseWithTrailer";
        case Way::Trailer32: return "ExpandSparseWithTrailer32";
    }
    return "";
}

class TvwSparseTest : public tvwtest::TvwBufferTest {
protected:
    // A Tarvel-W buffer of `size` bytes, every byte kUntouched.
    void MakeBuffer(uint64_t size) {
        ASSERT_NO_FATAL_FAILURE(Make(size));
        ASSERT_TRUE(buf.FillData(0, size, kUntouched));
        host.clear();
    }
    std::string Contents(uint64_t offset, uint64_t length) {
        std::string out(length, '\0');
        if (length > 0) {
            EXPECT_TRUE(buf.ReadData(offset, out.data(), length));
        }
        return out;
    }
    bool Untouched() { return Contents(0, buf.BufferSize()) == std::string(buf.BufferSize(), char(kUntouched)); }

    std::string Write(const std::string& name, const std::string& bytes) {
        const std::string path = env.Path(name);
        tvtest::WriteFile(path, bytes);
        return path;
    }
    // The image in the form the way reads.
    std::string WriteFor(Way way, const std::string& name, SparseImageSpec spec, const std::string& lead = {}) {
        spec.longForm = way == Way::Trailer32;
        return Write(name, lead + tvtest::BuildSparse(spec));
    }

    BOOL Expand(Way way, const std::string& path, uint64_t fileOffset, uint64_t address,
                const tvbuf::RunFlag* flag = nullptr) {
        header = {};
        record = {};
        switch (way) {
            case Way::Part: return tvw::ExpandSparseToPart(buf, path, fileOffset, address, header, flag);
            case Way::Trailer: return tvw::ExpandSparseWithTrailer(buf, path, fileOffset, address, record, flag);
            case Way::Trailer32: return tvw::ExpandSparseWithTrailer32(buf, path, fileOffset, address, record, flag);
        }
        return FALSE;
    }
    uint32_t DataBytes(Way way) const { return way == Way::Part ? header.DataBytes : record.DataBytes; }

    // The segments as written: from the part header (records past the last
    // non-empty one left out), or read back from the trailer behind the data
    // at `address`, whose padding must be zero.
    Segments SegmentsOf(Way way, uint64_t address) {
        Segments out;
        if (way == Way::Part) {
            size_t used = 0;
            for (size_t i = 0; i < tvbuf::ExtPartHeader::kExtents; ++i)
                if (header.Extents[i].Start || header.Extents[i].Length) used = i + 1;
            for (size_t i = 0; i < used; ++i) out.emplace_back(header.Extents[i].Start, header.Extents[i].Length);
            return out;
        }
        const std::string trailer = Contents(address + record.DataBytes, record.MapBytes);
        const uint32_t n = Le32At(trailer, 0);
        EXPECT_LE(8ull * n + 4, trailer.size());
        EXPECT_EQ(trailer.substr(4 + 8 * n), std::string(trailer.size() - 4 - 8 * n, '\0'));
        EXPECT_EQ((record.DataBytes + record.MapBytes) % 512, 0u);
        for (uint32_t i = 0; i < n; ++i) out.emplace_back(Le32At(trailer, 4 + 8 * i), Le32At(trailer, 8 + 8 * i));
        return out;
    }

    // The partition the expansion describes: each segment's data placed at
    // its start (bytes, or 512-byte sectors in a trailer), zeros elsewhere.
    std::string Place(Way way, uint64_t address, uint64_t size) {
        std::string out(size, '\0');
        uint64_t from = address;
        for (auto [start, length] : SegmentsOf(way, address)) {
            const uint64_t at = way == Way::Part ? start : uint64_t{start} * 512;
            if (at + length > size) {
                ADD_FAILURE() << "segment past the partition: " << at << " + " << length;
                break;
            }
            out.replace(at, length, Contents(from, length));
            from += length;
        }
        EXPECT_EQ(from - address, DataBytes(way));
        return out;
    }

    std::vector<std::string> LogLines() {
        std::vector<std::string> out;
        const std::string folder = env.moduleDir() + "/Log";
        if (!std::filesystem::exists(folder)) return out;
        for (const auto& file : std::filesystem::directory_iterator(folder)) {
            std::ifstream in(file.path());
            for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find('\t') + 1));
        }
        return out;
    }
    std::string LastLogLine() {
        const auto lines = LogLines();
        return lines.empty() ? "" : lines.back();
    }
    bool Logged(const std::string& line) {
        const auto lines = LogLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    void ClearLog() { std::filesystem::remove_all(env.moduleDir() + "/Log"); }

    // The load progress as "R<range>" and "<position>".
    std::string ProgressText() {
        std::string out;
        for (const auto& [msg, value] : Progress(CC_FILE_OPEN))
            out += (out.empty() ? "" : " ") + std::string(msg == UM_PROGRESS_RANGE ? "R" : "") + std::to_string(value);
        return out;
    }

    // What a loader leaves in a buffer of kUntouched bytes: the fixture's
    // image, with the part-header area behind the records it clears (16-byte
    // forms) as it was.
    static std::string Loaded(const ContainerFixture& fx) {
        const tvbuf::ContainerLayout& layout = *tvbuf::LayoutForAlgorithm(fx.algorithm);
        std::string out = fx.image;
        const uint64_t from = layout.partHeaderAt + uint64_t{layout.maxPartHeaders} * (layout.varForm ? 16 : 512);
        const uint64_t to = layout.partHeaderAt + uint64_t{layout.partHeaderArea};
        if (from < to) out.replace(from, to - from, to - from, char(kUntouched));
        return out;
    }

    tvbuf::ExtPartHeader header{};
    tvbuf::ExtPartEntry record{};
};

// ---- Real ext4 file systems ---------------------------------------------------

// A 4 MiB ext4 file system made by mkfs.ext4 from a folder of a few files,
// its sparse form by img2simg, and what simg2img makes of that again.
class TvwExt4Test : public TvwSparseTest {
protected:
    void SetUp() override {
        const std::string img2simg = Tool("img2simg"), simg2img = Tool("simg2img");
        if (!tvtest::HaveTool("mkfs.ext4") || img2simg.empty() || simg2img.empty())
            GTEST_SKIP() << "mkfs.ext4, img2simg or simg2img not installed";
        const std::string tree = env.Path("tree");
        std::mt19937 gen(11);
        for (int i = 0; i < 5; ++i) {
            std::string bytes(3000 + 150'000 * i, '\0');
            for (size_t k = 0; k < bytes.size(); ++k)
                if (i % 2 == 0 || k % 16384 < 8192) bytes[k] = static_cast<char>(gen());
            tvtest::WriteFile(tree + "/d" + std::to_string(i % 2) + "/f" + std::to_string(i), bytes);
        }
        tvtest::WriteFile(tree + "/notes.txt", "a few lines\nof text\n");
        const std::string raw = env.Path("fs.img"), simg = env.Path("fs.simg"), back = env.Path("fs.back");
        ASSERT_TRUE(tvtest::MakeExt4(tree, raw, "4M"));
        ASSERT_TRUE(Shell(Quote(img2simg) + " " + Quote(raw) + " " + Quote(simg)));
        ASSERT_TRUE(Shell(Quote(simg2img) + " " + Quote(simg) + " " + Quote(back)));
        sparse = tvtest::ReadFile(simg);
        oracle = tvtest::ReadFile(back);
        ASSERT_EQ(oracle.size(), 4u << 20);
        ASSERT_TRUE(oracle == tvtest::ReadFile(raw));
        ASSERT_TRUE(tvtest::ParseSparse(sparse, spec));
        ASSERT_EQ(spec.blockSize, 4096u);
    }

    std::string sparse, oracle;
    SparseImageSpec spec;
};

// Each W expander, in both header forms, places the file system exactly as
// simg2img expands it; the trailer forms log the file header's lines and
// nothing per chunk, the part-header form a line per step.
TEST_F(TvwExt4Test, ExpansionsMatchSimg2img) {
    const struct Case {
        Way way;
        bool zeroFillsAsGaps;  // zero fills rewritten as don't-care chunks
    } cases[] = {{Way::Part, false}, {Way::Trailer, false}, {Way::Trailer32, false}, {Way::Trailer32, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(Name(c.way)) + (c.zeroFillsAsGaps ? ", zero fills as gaps" : ""));
        SparseImageSpec s = spec;
        if (c.zeroFillsAsGaps) tvtest::ZeroFillsToDontCare(s);
        const std::string path = WriteFor(c.way, "fs.w.simg", s, std::string(200, 'x'));
        uint32_t trailerBytes = 0;
        const uint64_t data = tvbuf::GetSparseLayoutSizeAny(path, 200, trailerBytes);
        ASSERT_NE(data, tvbuf::kSparseSizeError);
        const uint64_t at = 0x3003;  // on no boundary
        const uint64_t room = data + (c.way == Way::Part ? 0 : trailerBytes);
        ASSERT_NO_FATAL_FAILURE(MakeBuffer(at + room + 77));
        ClearLog();

        ASSERT_TRUE(Expand(c.way, path, 200, at));
        EXPECT_EQ(DataBytes(c.way), data);
        if (c.way != Way::Part) {
            EXPECT_EQ(record.MapBytes, trailerBytes);
        }
        EXPECT_TRUE(Place(c.way, at, oracle.size()) == oracle);
        EXPECT_EQ(Contents(0, at), std::string(at, char(kUntouched)));
        EXPECT_EQ(Contents(at + room, 77), std::string(77, char(kUntouched)));

        const auto lines = LogLines();
        char range[64], chunks[64];
        std::snprintf(range, sizeof range, "//// File[File Header] : 0xC8 ~ 0x%X", c.way == Way::Trailer32 ? 0xE7 : 0xE3);
        std::snprintf(chunks, sizeof chunks, "////// File Header[Total Chunks] : 0x%zX", s.chunks.size());
        const std::vector<std::string> headerLines = {range, "////// File Header[Block Size] : 0x1000", chunks};
        if (c.way == Way::Part) {
            ASSERT_GE(lines.size(), 3u);
            EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), headerLines);
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                    [](const std::string& l) { return l.find("Header[Chunk Type]") != l.npos; }),
                      static_cast<std::ptrdiff_t>(s.chunks.size()));
        } else {
            EXPECT_EQ(lines, headerLines);
        }
    }
}

// ---- Segment lists and trailers -------------------------------------------------

TEST_F(TvwSparseTest, SegmentsOfTheExamples) {
    std::vector<SparseChunkSpec> gaps61;
    Segments bytes61, sectors61;
    for (uint32_t i = 0; i < 62; ++i) {
        gaps61.push_back(RawChunk(1, 4096, i));
        if (i < 61) gaps61.push_back(DontCareChunk(1));
        bytes61.emplace_back(i * 8192, 4096);
        sectors61.emplace_back(i * 16, 4096);
    }
    const struct Case {
        const char* name;
        std::vector<SparseChunkSpec> chunks;
        uint32_t data;
        std::optional<Segments> inPart;  // none: the part header cannot hold it
        Segments inTrailer;
        uint32_t trailerBytes;
    } cases[] = {
        {"raw, don't care, raw",
         {RawChunk(2, 4096, 1), DontCareChunk(3), RawChunk(1, 4096, 2)},
         12288,
         Segments{{0, 8192}, {20480, 4096}},
         {{0, 8192}, {40, 4096}},
         512},
        {"a trailing don't care opens no segment",
         {RawChunk(2, 4096, 1), DontCareChunk(3), FillChunk(1, 0x11223344), DontCareChunk(5)},
         12288,
         Segments{{0, 8192}, {20480, 4096}},
         {{0, 8192}, {40, 4096}},
         512},
        {"61 gaps fill the 62 records", gaps61, 62 * 4096, bytes61, sectors61, 512},
        // The start lies past 4 GiB: held in sectors, not wrapped.
        {"a gap of 4 GiB",
         {RawChunk(1, 4096, 3), DontCareChunk(0x100000), FillChunk(1, 0xCAFEF00D)},
         8192,
         std::nullopt,
         {{0, 4096}, {8388616, 4096}},
         512},
        {"no chunks", {}, 0, Segments{}, {{0, 0}}, 512},
    };
    for (const Case& c : cases) {
        for (Way way : {Way::Part, Way::Trailer, Way::Trailer32}) {
            if (way == Way::Part && !c.inPart) continue;
            SCOPED_TRACE(std::string(c.name) + ", " + Name(way));
            const std::string path = WriteFor(way, "a.simg", Image(c.chunks));
            const uint64_t room = c.data + (way == Way::Part ? 0 : c.trailerBytes);
            ASSERT_NO_FATAL_FAILURE(MakeBuffer(10 + room + 1));
            ASSERT_TRUE(Expand(way, path, 0, 10));
            EXPECT_EQ(DataBytes(way), c.data);
            EXPECT_EQ(SegmentsOf(way, 10), way == Way::Part ? *c.inPart : c.inTrailer);
            if (way != Way::Part) {
                EXPECT_EQ(record.MapBytes, c.trailerBytes);
            }
            EXPECT_TRUE(Contents(10, c.data) == DataOf(Image(c.chunks)));
            EXPECT_EQ(Contents(10 + room, 1), std::string(1, char(kUntouched)));
        }
    }
    // Data of whole 4096-byte blocks always leaves 4 + 8m mod 512 to pad;
    // the rule itself pads 1 to 512 bytes.
    EXPECT_EQ(tvbuf::SparseExtentMap::SizeFor(1020, 1), 4u + 8u + 504u);
    EXPECT_EQ(tvbuf::SparseExtentMap::SizeFor(500, 1), 4u + 8u + 512u);
}

// Every refusal fails before a byte is written, with its reason as the last
// log line: sizes are 64-bit, so nothing wraps into something that fits.
TEST_F(TvwSparseTest, RefusalsLeaveTheBufferUntouched) {
    std::vector<SparseChunkSpec> gaps62;
    for (uint32_t i = 0; i < 63; ++i) {
        gaps62.push_back(RawChunk(1, 4096, i));
        if (i < 62) gaps62.push_back(DontCareChunk(1));
    }
    const std::vector<SparseChunkSpec> example = {RawChunk(2, 4096, 1), DontCareChunk(3), RawChunk(1, 4096, 2)};
    SparseImageSpec block1k = Image({RawChunk(4, 1024, 1)});
    block1k.blockSize = 1024;
    const std::vector<Way> all = {Way::Part, Way::Trailer, Way::Trailer32};
    const std::vector<Way> trailers = {Way::Trailer, Way::Trailer32};
    struct Case {
        const char* name;
        SparseImageSpec spec;
        std::vector<Way> ways;
        const char* line;
        uint64_t partBuffer = 64 << 10, trailerBuffer = 64 << 10;
        size_t keep = 0;  // bytes of the file kept; 0: all
        bool stopped = false;
    };
    const Case cases[] = {
        {"a 62nd gap", Image(gaps62), {Way::Part}, "//// MAX Chunk Partition Error!", 1 << 20},
        {"a CRC chunk", Image({RawChunk(1, 4096, 1), tvtest::CrcChunk(0)}), all, "//// Unknown Chunk Type Error!"},
        // 0x100001 blocks wrap to one block in 32 bits, and one is there.
        {"a raw chunk of 4 GiB and a block", Image({{tvbuf::kChunkRaw, 0x100001, std::string(4096, 'r')}}), all,
         "//// Raw Data Read/Write Error!"},
        {"a fill of 4 GiB", Image({FillChunk(0x100000, 7)}), all, "//// Partition Size Error!"},
        {"two fills of 2 GiB", Image({FillChunk(0x80000, 7), DontCareChunk(1), FillChunk(0x80000, 8)}), all,
         "//// Partition Size Error!"},
        {"a start past 4 GiB in bytes", Image({RawChunk(1, 4096, 1), DontCareChunk(0x100000), RawChunk(1, 4096, 2)}),
         {Way::Part}, "//// Partition Size Error!"},
        {"a start past 2^32 sectors", Image({DontCareChunk(0x20000000), RawChunk(1, 4096, 1)}), trailers,
         "//// Partition Size Error!"},
        {"a buffer one byte short", Image(example), all, "//// Buffer Size Error!", 12288 - 1, 12288 + 512 - 1},
        {"block size 1024", block1k, all, "//// File Header Error!"},
        {"a file shorter than its header", Image(example), all, "//// File Header Read Error!", 64 << 10, 64 << 10, 20},
        {"stopped", Image(example), all, "////// File Header[Total Chunks] : 0x3", 64 << 10, 64 << 10, 0, true},
    };
    for (const Case& c : cases) {
        for (Way way : c.ways) {
            SCOPED_TRACE(std::string(c.name) + ", " + Name(way));
            SparseImageSpec spec = c.spec;
            spec.longForm = way == Way::Trailer32;
            std::string bytes = tvtest::BuildSparse(spec);
            if (c.keep) bytes.resize(c.keep);
            const std::string path = Write("bad.simg", bytes);
            ASSERT_NO_FATAL_FAILURE(MakeBuffer(way == Way::Part ? c.partBuffer : c.trailerBuffer));
            ClearLog();
            tvbuf::RunFlag flag{c.stopped ? 0 : 1};
            EXPECT_FALSE(Expand(way, path, 0, 0, &flag));
            EXPECT_EQ(LastLogLine(), c.line);
            EXPECT_TRUE(Untouched());
            EXPECT_EQ(DataBytes(way), 0u);
            EXPECT_EQ(record.MapBytes, 0u);
        }
    }
}

// A fill chunk far larger than the memory the process may still take is
// written from one reused block: the expansion runs in a child whose address
// space leaves 32 MiB of room for a fill of 96 MiB.
TEST_F(TvwSparseTest, FillChunkIsWrittenFromOneReusedBlock) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "an address-space limit does not suit the sanitizers";
#endif
    constexpr uint32_t kBlocks = 0x6000;
    constexpr uint32_t kValue = 0x5AA55AA5;
    const std::string path = Write("fill.simg", tvtest::BuildSparse(Image({FillChunk(kBlocks, kValue)})));
    const uint64_t data = uint64_t{kBlocks} * 4096;
    auto child = [&]() -> int {
        int code = 0;
        buf.SetModel(TarvelWBufferModel());
        buf.OpenBufferFile(-1);
        if (!buf.CreateMapping(data + 512)) {
            code = 3;
        } else {
            long pages = 0;
            if (FILE* f = std::fopen("/proc/self/statm", "r")) {
                if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
                std::fclose(f);
            }
            rlimit limit{};
            getrlimit(RLIMIT_AS, &limit);
            limit.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (32 << 20);
            tvbuf::ExtPartEntry entry{};
            if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) {
                code = 4;
            } else if (!tvw::ExpandSparseWithTrailer(buf, path, 0, 0, entry)) {
                code = 1;
            } else {
                for (uint64_t at : {uint64_t{0}, data / 2 + 4, data - 4}) {
                    uint32_t v = 0;
                    if (!buf.ReadData(at, &v, 4) || v != kValue) code = 2;
                }
                if (entry.DataBytes != data) code = 2;
            }
        }
        buf.ReleaseFile();
        std::error_code ec;
        std::filesystem::remove_all(env.root(), ec);  // the child's own folders
        return code;
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(child()), ::testing::ExitedWithCode(0), "");
}

// ---- Loaders ----------------------------------------------------------------------

struct LoaderCase {
    uint16_t pack;
    Loader load;
    BOOL (*check)(CMemoryMapFile&);
    ContainerFixture (*fixture)(const std::string&);
    const char* progress;
};

// Every W loader turns its raw partitioned image into the container its
// pack index names, which the buffer's check then measures. The NONE copy of
// EMMCBOOTGPT reports its own progress; that of EMMCBOOTGPT_Var does not.
TEST_F(TvwSparseTest, EveryLoaderAssemblesItsContainer) {
    const LoaderCase cases[] = {
        {251, tvw::LoadGptExtFatImage, tvbuf::CheckGptExtFatImage, tvtest::GptExtFatFixture, "R9 1 2 3 4 5 6 7 8 9"},
        {256, tvw::LoadGptExtFatVarImage, tvbuf::CheckGptExtFatVarImage, tvtest::GptExtFatVarFixture,
         "R9 1 2 3 4 5 6 7 8 9"},
        {253, tvw::LoadEmmcBootGptImage, tvbuf::CheckEmmcBootGptImage, tvtest::EmmcBootGptFixture,
         "R22 1 2 3 4 R1 1 1 5 6 7 22"},
        {257, tvw::LoadEmmcBootGptVarImage, tvbuf::CheckEmmcBootGptVarImage, tvtest::EmmcBootGptVarFixture,
         "R22 1 2 3 4 5 6 7 22"},
        {254, tvw::LoadEmmcNvidiaImage, tvbuf::CheckEmmcNvidiaImage, tvtest::EmmcNvidiaFixture,
         "R21 1 2 3 4 5 6 21"},
        {258, tvw::LoadEmmcNvidiaVarImage, tvbuf::CheckEmmcNvidiaVarImage, tvtest::EmmcNvidiaVarFixture,
         "R21 1 2 3 4 5 6 21"},
        {261, tvw::LoadQ8x60M2KImage, tvbuf::CheckQ8x60M2KImage, tvtest::Q8x60M2KFixture,
         "R29 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29"},
        {265, tvw::LoadQ8x60M2KVarImage, tvbuf::CheckQ8x60M2KVarImage, tvtest::Q8x60M2KVarFixture,
         "R29 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29"},
        {270, tvw::LoadEmmcBootSGptVarImage, tvbuf::CheckEmmcBootSGptVarImage, tvtest::EmmcBootSGptFixture,
         "R22 1 2 3 4 5 6 22"},
    };
    for (const LoaderCase& c : cases) {
        SCOPED_TRACE(c.pack);
        const ContainerFixture fx = c.fixture(env.root());
        ASSERT_NO_FATAL_FAILURE(MakeBuffer(fx.imageSize + 1000));
        ClearLog();
        run = 1;
        EXPECT_EQ(c.load(buf, fx.containerPath, &run), 1);
        EXPECT_EQ(ProgressText(), c.progress);
        EXPECT_TRUE(Contents(0, fx.imageSize) == Loaded(fx));
        EXPECT_EQ(Contents(fx.imageSize, 1000), std::string(1000, char(kUntouched)));
        EXPECT_EQ(c.check(buf), TRUE);
        EXPECT_EQ(buf.ImageSize(), fx.imageSize);
        // The trailer forms log the sparse file headers only.
        const bool trailer = c.pack == 256 || c.pack == 257 || c.pack == 258 || c.pack == 265 || c.pack == 270;
        EXPECT_TRUE(Logged("////// File Header[Block Size] : 0x1000"));
        EXPECT_EQ(Logged("////// Chunk0 Header[Chunk Type] : 0xCAC1"), !trailer);
        EXPECT_FALSE(Logged("//// pEXT4Head[0] Start : 0x0"));
    }
}

// GPTEXTFAT with two EXT4 entries, one of them a real file system: two part
// slots or records filled, the other five cleared over what the buffer held;
// the file system placed by its segments is what simg2img makes of it.
TEST_F(TvwExt4Test, GptExtFatWithTwoExt4Entries) {
    for (uint16_t pack : {251, 256}) {
        SCOPED_TRACE(pack);
        const bool var = pack == 256;
        ContainerSpec s{pack,
                        {{"CEXT4", sparse},
                         tvtest::RawPart("RFS", 0x2000, 3),
                         tvtest::Ext4Part({{tvtest::SparseChunk::Raw, 2, 1},
                                           {tvtest::SparseChunk::DontCare, 3},
                                           {tvtest::SparseChunk::Fill, 1, 0xA5A5A5A5}})}};
        ContainerFixture fx = tvtest::BuildContainer(s);
        tvtest::WriteFixture(fx, env.root(), "two" + std::to_string(pack));
        ASSERT_NO_FATAL_FAILURE(MakeBuffer(fx.imageSize));
        run = 1;
        EXPECT_EQ((var ? tvw::LoadGptExtFatVarImage : tvw::LoadGptExtFatImage)(buf, fx.containerPath, &run), 1);
        EXPECT_TRUE(Contents(0, fx.imageSize) == Loaded(fx));

        const uint32_t slot = var ? 16 : 512;
        EXPECT_EQ(Contents(512, 8), "EXTPART1");
        EXPECT_EQ(Contents(512 + slot, 8), "EXTPART2");
        EXPECT_EQ(Contents(512 + 2 * slot, 5 * slot), std::string(5 * slot, '\0'));
        EXPECT_EQ(Contents(512 + 7 * slot, 1), var ? std::string(1, char(kUntouched)) : std::string(1, '\0'));

        // The file system from the first slot's numbers.
        const uint64_t data = var ? 1024 + 0x104200 : 4096 + 0x104200;
        if (var) {
            std::memcpy(&record, Contents(512, 16).data(), 16);
            EXPECT_TRUE(Place(Way::Trailer, data, oracle.size()) == oracle);
        } else {
            std::memcpy(&header, Contents(512, 512).data(), 512);
            EXPECT_TRUE(Place(Way::Part, data, oracle.size()) == oracle);
        }
        EXPECT_EQ((var ? tvbuf::CheckGptExtFatVarImage : tvbuf::CheckGptExtFatImage)(buf), TRUE);
        EXPECT_EQ(buf.ImageSize(), fx.imageSize);
    }
}

// The EXT4 limit counts part headers: the entry with data past fifteen stops
// the load. In the 512-byte forms an empty one past it is refused too (its
// slot would be the first of the fixed block or data, 512 + 15 × 512 = 8192);
// a 16-byte record still fits its area and is written.
TEST_F(TvwSparseTest, Ext4PartitionsPastTheLimit) {
    const struct Case {
        uint16_t pack;
        Loader load;
        bool lastHasData;
        int32_t result;
        const char* error;
    } cases[] = {
        {253, tvw::LoadEmmcBootGptImage, true, 0, "// Error, Too many EXT4 partitions(MAX 15)."},
        {253, tvw::LoadEmmcBootGptImage, false, 0, "// Error, Too many EXT4 partitions(MAX 15)."},
        {254, tvw::LoadEmmcNvidiaImage, false, 0, "// Error, Too many EXT4 partitions(MAX 15)."},
        {261, tvw::LoadQ8x60M2KImage, false, 0, "// Error, Too many EXT4 partitions(MAX 11)."},
        {257, tvw::LoadEmmcBootGptVarImage, true, 0, "// Error, Too many EXT4 partitions(MAX 15)."},
        {257, tvw::LoadEmmcBootGptVarImage, false, 1, nullptr},
        {265, tvw::LoadQ8x60M2KVarImage, true, 0, "// Error, Too many EXT4 partitions(MAX 11)."},
    };
    const std::string sparse = tvtest::SparseImage(
        {{tvtest::SparseChunk::Raw, 1, 1}, {tvtest::SparseChunk::DontCare, 1}, {tvtest::SparseChunk::Fill, 1, 9}});
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.pack << (c.lastHasData ? ", data past the limit" : ", empty past it"));
        // Written by hand: the fixture builder keeps to the limit. Every
        // entry up to the limit holds data, the one past it data or none.
        const tvbuf::ContainerLayout& layout = *tvbuf::LayoutForAlgorithm(c.pack);
        const bool q8 = layout.form == tvbuf::EntryForm::Bytes64;
        const uint32_t count = layout.maxPartHeaders + 1;
        std::string head(layout.headerBytes, '\0'), body;
        std::memcpy(&head[0], tvbuf::ImageTag(layout.fileTag).bytes.data(), 16);
        for (uint32_t i = 0; i < count; ++i) {
            const bool data = i + 1 < count || c.lastHasData;
            const uint32_t size = data ? static_cast<uint32_t>(sparse.size()) : 0;
            const size_t at = layout.firstEntry + i * (q8 ? 64 : 20);
            if (q8)
                head[at + 11] = '\x83';
            else
                std::memcpy(&head[at], "CEXT4", 5);
            std::memcpy(&head[at + (q8 ? 0 : 8)], &size, 4);
            if (data) body += sparse;
        }
        const std::string fixed = layout.headTail ? tvtest::HeadTailArea(layout.headTail) : "";
        const std::string path = Write("many" + std::to_string(c.pack), head + fixed + body);
        ASSERT_NO_FATAL_FAILURE(MakeBuffer(8 << 20));
        ClearLog();
        run = 1;

        EXPECT_EQ(c.load(buf, path, &run), c.result);
        if (c.error) {
            EXPECT_EQ(LastLogLine(), c.error);
        }
        const uint32_t slot = layout.varForm ? 16 : 512;
        for (uint32_t k = 0; k < layout.maxPartHeaders; ++k) {
            char tag[9];
            std::snprintf(tag, sizeof tag, "EXTPART%c", static_cast<char>('1' + k));
            EXPECT_EQ(Contents(layout.partHeaderAt + k * slot, 8), tag) << k;
        }
        const uint64_t past = layout.partHeaderAt + uint64_t{layout.maxPartHeaders} * slot;
        if (!layout.varForm) {
            // 8192: the first byte of the fixed block or of the data, which
            // the loader wrote before the walk or will never have written.
            ASSERT_EQ(past, 8192u);
            EXPECT_NE(Contents(past, 8), "EXTPART@");
            EXPECT_NE(Contents(past, 8), "EXTPART<");
        } else if (c.result) {
            EXPECT_EQ(Contents(past, 8), "EXTPART@");
            EXPECT_EQ(tvbuf::CheckEmmcBootGptVarImage(buf), TRUE);
        }
    }
}

// An RFS entry of size 0 in a GPTEXTFAT image is passed over like any other
// entry: nothing copied, nothing logged, and the image still measures.
TEST_F(TvwSparseTest, EmptyRfsEntryOfGptExtFatIsPassedOver) {
    const struct Case {
        uint16_t pack;
        Loader load;
        BOOL (*check)(CMemoryMapFile&);
    } cases[] = {
        {251, tvw::LoadGptExtFatImage, tvbuf::CheckGptExtFatImage},
        {256, tvw::LoadGptExtFatVarImage, tvbuf::CheckGptExtFatVarImage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pack);
        ContainerSpec s{c.pack,
                        {tvtest::RawPart("RFS", 0, 1),
                         tvtest::Ext4Part({{tvtest::SparseChunk::Raw, 1, 4}, {tvtest::SparseChunk::DontCare, 2}}),
                         tvtest::RawPart("RFS", 0x800, 2)}};
        ContainerFixture fx = tvtest::BuildContainer(s);
        tvtest::WriteFixture(fx, env.root(), "rfs0_" + std::to_string(c.pack));
        ASSERT_NO_FATAL_FAILURE(MakeBuffer(fx.imageSize));
        ClearLog();
        run = 1;
        EXPECT_EQ(c.load(buf, fx.containerPath, &run), 1);
        EXPECT_EQ(ProgressText(), "R9 1 2 3 4 5 6 7 8 9");
        EXPECT_TRUE(Contents(0, fx.imageSize) == Loaded(fx));
        EXPECT_EQ(c.check(buf), TRUE);
        EXPECT_EQ(buf.ImageSize(), fx.imageSize);
        const auto lines = LogLines();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.find("Part1") != l.npos; }),
                  0);
        EXPECT_TRUE(Logged("// File[Part3 RFS Data] : 0x105434 ~ 0x105C33"));
    }
}

// A stop between the entries of a load ends it with 0; what was written
// before stays, the next partition is not expanded.
TEST_F(TvwSparseTest, StopEndsTheLoad) {
    const ContainerFixture fx = tvtest::EmmcBootGptVarFixture(env.root());
    ASSERT_NO_FATAL_FAILURE(MakeBuffer(fx.imageSize));
    ClearLog();
    run = 1;
    // Messages: R22 1 2 3 ...; cleared at position 3, after the first entry.
    host.ClearRunFlagAt(4, &run);
    EXPECT_EQ(tvw::LoadEmmcBootGptVarImage(buf, fx.containerPath, &run), 0);
    host.ClearRunFlagAt(0, nullptr);
    EXPECT_EQ(Contents(512, 8), "EXTPART1");
    EXPECT_FALSE(Logged("// File[Part2 RFS Data] : 0x405444 ~ 0x407443"));
    EXPECT_EQ(LastLogLine(), "// Buffer[Part1 EXT4 Header] : 0x200 ~ 0x20F");
}

}  // namespace
