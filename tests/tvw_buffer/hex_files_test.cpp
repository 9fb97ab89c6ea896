// Hex text files of the Tarvel-W buffer: the writers' lines, loads with
// offsets and questions, refusals, failed writes, and srec_cat reading what
// we write and writing what we read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <random>

#include "control/buffer/storage/buffer_tools.h"
#include "control/buffer/formats/hex_formats.h"
#include "control/buffer/base/messages.h"
#include "tests/tvw_buffer/format_fixture.h"

namespace {

using tvtest::RandomBytes;
using tvtest::ReadFile;
using tvtest::WriteFile;
using tvwtest::Bytes;

Bytes Ramp(size_t n) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i);
    return out;
}

// Writer kinds: 1 to 3 the hex types, then these two.
constexpr int kAscii = 4, kBlueCore = 5;

int32_t Save(CMemoryMapFile& buf, const std::string& path, int kind, uint64_t start, uint64_t end,
             const tvbuf::RunFlag* run) {
    if (kind == kAscii) return tvbuf::SaveAsciiHexFile(buf, path, start, end, run);
    if (kind == kBlueCore) return tvbuf::SaveBlueCoreFile(buf, path, start, end, run);
    return tvbuf::SaveHexFile(buf, path, start, end, kind, run);
}

// The lines of a text split at CR LF.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
        size_t e = text.find("\r\n", at);
        if (e == std::string::npos) e = text.size();
        out.push_back(text.substr(at, e - at));
        at = e + 2;
    }
    return out;
}

using HexFiles = tvwtest::TvwFormatTest;

// Whole files of a short range (the last line shorter) in every layout, and
// the progress of each, also over a range of one byte at address 0.
TEST_F(HexFiles, WritersProduceTheseFiles) {
    struct Case {
        const char* name;
        int kind;
        uint64_t start, end;
        std::string text;
        uint64_t range;  // progress range: lines, or 100 (percent)
    } cases[] = {
        {"intel", tvbuf::kHexIntel, 0, 0x12,
         ":10000000000102030405060708090A0B0C0D0E0F78\r\n:03001000101112BA\r\n:00000001FF\r\n",
         2},
        {"motorola", tvbuf::kHexMotorola, 0, 0x12,
         "S31500000000000102030405060708090A0B0C0D0E0F72\r\nS30800000010101112B4\r\n",
         2},
        {"tektronix", tvbuf::kHexTektronix, 0, 0x12,
         "/00001001000102030405060708090A0B0C0D0E0F78\r\n/0010030410111206\r\n",
         2},
        {"ascii hex", kAscii, 0, 0x12,
         "\x02\r\n$000000,00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\r\n$000010,10 11 12\r\n"
         "\x03\r\n$S00AB,\r\n",
         100},
        {"bluecore: carriage returns alone; the odd end's word takes the next byte", kBlueCore, 0x0C, 0x12,
         "@000006 0C0D\r@000007 0E0F\r@000008 1011\r@000009 1213\r",
         100},
        {"ascii hex of one byte at 0", kAscii, 0, 0, "\x02\r\n$000000,00\r\n\x03\r\n$S0000,\r\n",
         100},
        {"bluecore of one byte at 0", kBlueCore, 0, 0, "@000000 0001\r",
         100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Make(0x20);
        Put(0, Ramp(0x20));
        const std::string path = env.Path("out.txt");
        EXPECT_EQ(Save(buf, path, c.kind, c.start, c.end, &run), 1);
        EXPECT_EQ(ReadFile(path), c.text);
        // From the range to a last position at its end, none beyond it.
        const std::vector<std::string> progress = Progress(CC_FILE_SAVE);
        ASSERT_GE(progress.size(), 2u);
        EXPECT_EQ(progress.front(), "UM_PROGRESS_RANGE " + std::to_string(c.range) + " 11");
        EXPECT_EQ(progress.back(), "UM_PROGRESS_POS " + std::to_string(c.range) + " 11");
        for (const auto& m : host.messages())
            if (m.msg == UM_PROGRESS_POS) {
                EXPECT_LE(m.wParam, c.range);
            }
        buf.ReleaseFile();
    }
}

// The Intel address records: none before address 0, a segment record at
// each 64 KiB page below 1 MiB, a linear record from 1 MiB on, and one in
// front of a first record that lies above 64 KiB off a page boundary.
TEST_F(HexFiles, IntelAddressRecordsComeBeforeTheirPages) {
    struct Case {
        const char* name;
        uint64_t start, end;
        // Each address record with the data record that follows it.
        std::vector<std::pair<std::string, std::string>> records;
    } cases[] = {
        {"0 to 1FFFF", 0, 0x1FFFF, {{":020000021000EC", ":10000000"}}},
        {"F0000 to 10000F", 0xFFFF0, 0x10000F,
         {{":02000002F0000C", ":10FFF000"}, {":020000040010EA", ":10000000"}}},
        {"a start above 64 KiB, off a page boundary", 0x10008, 0x10017, {{":020000021000EC", ":10000800"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Make(0x110000);
        const std::string path = env.Path("out.hex");
        ASSERT_EQ(tvbuf::SaveHexFile(buf, path, c.start, c.end, tvbuf::kHexIntel, &run), 1);
        const std::vector<std::string> lines = Lines(ReadFile(path));
        if (c.start == 0) {
            EXPECT_EQ(lines[0].substr(0, 9), ":10000000");
        }
        std::vector<std::pair<std::string, std::string>> found;
        for (size_t i = 0; i + 1 < lines.size(); ++i)
            if (lines[i].compare(0, 7, ":020000") == 0) found.emplace_back(lines[i], lines[i + 1].substr(0, 9));
        EXPECT_EQ(found, c.records);
        buf.ReleaseFile();
    }
}

TEST_F(HexFiles, AsciiHexChecksumKeepsEveryDigit) {
    Make(0x200);
    Put(0, Bytes(300, 0xFF));
    const std::string path = env.Path("out.asc");
    ASSERT_EQ(tvbuf::SaveAsciiHexFile(buf, path, 0, 299, &run), 1);
    const std::vector<std::string> lines = Lines(ReadFile(path));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 2], "\x03");
    EXPECT_EQ(lines.back(), "$S12AD4,");
}

// Each case: file text, offsets, answers, and what the buffer (0x200 bytes
// of 0x11) holds afterwards.
TEST_F(HexFiles, LoaderCases) {
    const std::string full = [] {
        std::string s = ":FF000000";
        unsigned sum = 0xFF;
        char hex[3];
        for (int i = 0; i < 255; ++i) {
            std::snprintf(hex, sizeof hex, "%02X", i);
            s += hex;
            sum += static_cast<unsigned>(i);
        }
        std::snprintf(hex, sizeof hex, "%02X", (0x100 - sum % 0x100) & 0xFF);
        return s + hex + "\r\n";
    }();
    struct Case {
        const char* name;
        std::string text;
        uint64_t fileOffset, bufferOffset;
        std::deque<int> answers;
        BOOL result;
        uint64_t at;
        Bytes expect;
        size_t questions;
        std::vector<std::string> warnings;
    } cases[] = {
        {"a record of 255 bytes is one line", full, 0, 0, {}, 1, 0, Ramp(255), 0, {}},
        {"an STX line, then records", "\x02\r\n:0200100055AAEF\r\n:0200120066BBCB\r\n", 0, 0, {}, 1, 0x10,
         {0x55, 0xAA, 0x66, 0xBB}, 0, {}},
        {"two lines that are not records", "header\r\nnot hex\r\n:0200100055AAEF\r\n", 0, 0, {}, FALSE, 0x10,
         {0x11, 0x11}, 0, {}},
        {"bluecore lines ended by a carriage return alone", "@000008 A1B2\r@000009 C3D4\r", 0, 0, {}, 1, 0x10,
         {0xA1, 0xB2, 0xC3, 0xD4}, 0, {}},
        {"a record cut short takes nothing from the next line and stops the load", "S1\r\n:02\r\n:0200100055AAEF\r\n",
         0, 0, {}, FALSE, 0x10, {0x11, 0x11}, 0,
         {"Line 1 holds a record cut short: its byte count runs past the end of the line; the file is not loaded."}},
        {"a bad checksum is reported, the record kept", ":0200100055AAEE\r\n", 0, 0, {}, 1, 0x10, {0x55, 0xAA}, 0,
         {"Checksum error in line 1."}},
        // Records at 0x0F8 (eight bytes, four below the file offset 0x0FC) and
        // at 0x040: only the bytes from 0x0FC on are stored, at 0x80 on.
        {"bytes below the file offset are not stored", ":0800F8000102030405060708DC\r\n:010040009926\r\n", 0xFC, 0x80,
         {}, 1, 0x40, [] {
             Bytes b(0x48, 0x11);
             for (int i = 0; i < 4; ++i) b[0x40 + i] = static_cast<uint8_t>(5 + i);
             return b;
         }(), 0, {}},
        {"the oversize question answered No", ":0201FE00A1B2AC\r\n:020200001122C9\r\n", 0, 0, {IDNO}, FALSE,
         0x1FE, {0xA1, 0xB2}, 1, {}},
        {"the oversize question answered Yes", ":0201FF00A1B2AB\r\n:020200001122C9\r\n", 0, 0, {IDYES}, 1, 0x1FE,
         {0x11, 0xA1}, 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Make(0x200);
        Put(0, Bytes(0x200, 0x11));
        host.clear();
        host.ScriptAnswers(c.answers);
        const std::string path = env.Path("in.hex");
        WriteFile(path, c.text);
        EXPECT_EQ(tvbuf::LoadHexFile(buf, path, c.fileOffset, c.bufferOffset, TRUE, &run), c.result);
        EXPECT_EQ(Get(c.at, c.expect.size()), c.expect);
        EXPECT_EQ(Texts(MK_QUESTION).size(), c.questions);
        EXPECT_EQ(Texts(MK_WARNING), c.warnings);
        buf.ReleaseFile();
    }
}

// Every writer's file loads back to the range at its own addresses.
TEST_F(HexFiles, EveryWriterReloadsToTheSameBytes) {
    const uint64_t size = 0x30000, start = 0xFFF3, end = 0x2000A;
    const Bytes data = RandomBytes(size, 11);
    for (int kind = 1; kind <= kBlueCore; ++kind) {
        SCOPED_TRACE(kind);
        Make(size);
        Put(0, data);
        const std::string path = env.Path("round.txt");
        const uint64_t e = kind == tvbuf::kHexTektronix ? 0xFFFF : end;
        ASSERT_EQ(Save(buf, path, kind, start, e, &run), 1);
        tvbuf::RunFlag go{1};
        ASSERT_TRUE(tvbuf::FillRange(buf, 0, size - 1, 0x00, &go));
        host.clear();
        ASSERT_EQ(tvbuf::LoadHexFile(buf, path, 0, 0, TRUE, &run), 1);
        EXPECT_TRUE(Texts(MK_WARNING).empty());
        EXPECT_EQ(Get(start, e - start + 1), Bytes(data.begin() + start, data.begin() + e + 1));
        // BlueCore saves whole words: the byte before an odd start comes along.
        EXPECT_EQ(Get(0, start - 1), Bytes(start - 1, 0));
        buf.ReleaseFile();
    }
}

// Addresses a layout cannot hold refuse the save with an error, no file.
TEST_F(HexFiles, WritersRefuseAddressesTheirLayoutCannotHold) {
    CMemoryMapFile::SetReserveHookForTest([](int fd, uint64_t size) {
        return ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : errno;
    });
    Make(0x100000010ull);  // sparse, just over 4 GiB
    CMemoryMapFile::SetReserveHookForTest({});
    struct Case {
        const char* name;
        int type;
        uint64_t start, end;
        int32_t result;
    } cases[] = {
        {"tektronix to FFFF", tvbuf::kHexTektronix, 0xFFF0, 0xFFFF, 1},
        {"tektronix past 16 address bits", tvbuf::kHexTektronix, 0xFFF0, 0x10000, 0},
        {"s3 to the last 32-bit address", tvbuf::kHexMotorola, 0xFFFFFFF0ull, 0xFFFFFFFFull, 1},
        {"s3 past 4 GiB", tvbuf::kHexMotorola, 0xFFFFFFF0ull, 0x100000000ull, 0},
        {"intel to the last 32-bit address", tvbuf::kHexIntel, 0xFFFFFFF0ull, 0xFFFFFFFFull, 1},
        {"intel linear past 32 bits", tvbuf::kHexIntel, 0xFFFFFFF0ull, 0x100000000ull, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.clear();
        const std::string path = env.Path(c.result ? "kept.hex" : "refused.hex");
        EXPECT_EQ(tvbuf::SaveHexFile(buf, path, c.start, c.end, c.type, &run), c.result);
        EXPECT_EQ(access(path.c_str(), F_OK) == 0, c.result == 1);
        EXPECT_EQ(Texts(MK_ERROR).size(), c.result ? 0u : 1u);
    }
}

// A write that fails (the disk full) or a stop ends every writer with 0 and
// leaves the earlier file as it was, with no partial file beside it.
TEST_F(HexFiles, FailedOrStoppedSaveLeavesNoPartialFile) {
    Make(0x40000);
    Put(0, RandomBytes(0x40000, 5));
    for (int kind = 1; kind <= kBlueCore; ++kind) {
        for (const bool stop : {false, true}) {
            SCOPED_TRACE(testing::Message() << "kind " << kind << (stop ? " stopped" : " write fails"));
            const std::string path = env.Path("target.txt");
            WriteFile(path, "previous contents");
            const uint64_t end = kind == tvbuf::kHexTektronix ? 0xFFFF : 0x3FFFF;
            tvbuf::RunFlag flag{1};
            host.clear();
            if (stop) host.ClearRunFlagAt(2, &flag);
            const int32_t result = stop ? Save(buf, path, kind, 0, end, &flag)
                                        : WithFileSizeLimit(4096, [&] { return Save(buf, path, kind, 0, end, &flag); });
            host.ClearRunFlagAt(0, nullptr);
            EXPECT_EQ(result, 0);
            EXPECT_EQ(ReadFile(path), "previous contents");
            EXPECT_EQ(FolderFiles(), (std::vector<std::string>{"target.txt"}));
            EXPECT_EQ(buf.ViewBase(), nullptr);
        }
    }
}

class HexFilesSrecCat : public tvwtest::TvwFormatTest {
protected:
    void SetUp() override {
        srecCat = tvtest::Tool("srec_cat");
        if (srecCat.empty()) GTEST_SKIP() << "srec_cat (package srecord) is not on PATH";
    }
    bool SrecCat(const std::string& args) {
        const std::string cmd = srecCat + " " + args + " 2>" + env.Path("srec_cat.err");
        const int rc = std::system(cmd.c_str());
        EXPECT_EQ(rc, 0) << cmd << "\n" << ReadFile(env.Path("srec_cat.err"));
        return rc == 0;
    }
    std::string srecCat;
};

// srec_cat checks every record's checksum of the files we save and turns
// them back into the saved range.
TEST_F(HexFilesSrecCat, ReadsWhatWeSave) {
    struct Case {
        int type;
        const char* format;
        uint64_t start, end;
    } cases[] = {
        {tvbuf::kHexIntel, "-intel", 0x0, 0x1FFFF},
        {tvbuf::kHexIntel, "-intel", 0xFFFF3, 0x110004},
        {tvbuf::kHexIntel, "-intel", 0x10008, 0x1000F},
        {tvbuf::kHexMotorola, "-motorola", 0x1FFF5, 0x3000F},
        {tvbuf::kHexTektronix, "-tektronix", 0x7, 0xFFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.format << " from " << c.start);
        Make(0x120000);
        const Bytes data = RandomBytes(0x120000, static_cast<uint32_t>(c.start));
        Put(0, data);
        const std::string text = env.Path("saved.txt"), bin = env.Path("back.bin");
        ASSERT_EQ(tvbuf::SaveHexFile(buf, text, c.start, c.end, c.type, &run), 1);
        char args[512];
        std::snprintf(args, sizeof args, "%s %s -offset -0x%llX -o %s -binary", text.c_str(), c.format,
                      static_cast<unsigned long long>(c.start), bin.c_str());
        if (!SrecCat(args)) continue;
        const std::string back = ReadFile(bin);
        EXPECT_TRUE(back == std::string(data.begin() + static_cast<long>(c.start),
                                         data.begin() + static_cast<long>(c.end) + 1));
        buf.ReleaseFile();
    }
}

// What srec_cat writes loads through a file offset; bytes below it stay out.
TEST_F(HexFilesSrecCat, WeLoadWhatItWrites) {
    struct Case {
        const char* format;
        uint64_t at, length, fileOffset, bufferOffset;
    } cases[] = {
        {"-intel", 0x1FFF0, 0x20000, 0x10000, 0},
        {"-motorola -address-length=4", 0x100010, 0x8000, 0x100000, 0x100},
        {"-tektronix", 0x13, 0x8000, 0x20, 0x20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        Make(0x40000);
        const Bytes image = RandomBytes(c.length, static_cast<uint32_t>(c.at));
        WriteFile(env.Path("image.bin"), std::string(image.begin(), image.end()));
        char args[256];
        std::snprintf(args, sizeof args, "%s -binary -offset 0x%llX -o %s %s", env.Path("image.bin").c_str(),
                      static_cast<unsigned long long>(c.at), env.Path("image.txt").c_str(), c.format);
        if (!SrecCat(args)) continue;
        host.clear();
        EXPECT_EQ(tvbuf::LoadHexFile(buf, env.Path("image.txt"), c.fileOffset, c.bufferOffset, TRUE, &run), 1);
        EXPECT_TRUE(Texts(MK_QUESTION).empty());
        EXPECT_TRUE(Texts(MK_WARNING).empty());
        // The image from the file offset on, at the buffer offset.
        const uint64_t skipped = c.fileOffset > c.at ? c.fileOffset - c.at : 0;
        const uint64_t landing = c.at + skipped - c.fileOffset + c.bufferOffset;
        EXPECT_EQ(Get(landing, c.length - skipped), Bytes(image.begin() + static_cast<long>(skipped), image.end()));
        EXPECT_EQ(Get(0, landing), Bytes(landing, 0));
        buf.ReleaseFile();
    }
}

}  // namespace
