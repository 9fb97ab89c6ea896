#include "control/buffer/formats/hex_formats.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <deque>
#include <random>
#include <sstream>
#include <vector>

#include "control/buffer/formats/binary_files.h"
#include "control/buffer/storage/buffer_tools.h"
#include "control/buffer/base/messages.h"
#include "tests/buffer/buffer_fixture.h"
#include "tests/support/recording_host.h"
#include "tests/support/outside_tools.h"
#include "tests/support/test_env.h"

namespace {

using Bytes = std::vector<uint8_t>;
using tvtest::RandomBytes;
using tvtest::ReadFile;
using tvtest::WriteFile;

class HexFilesTest : public tvtest::OwnedBufferTest {
protected:
    void Put(uint64_t offset, const Bytes& bytes) { ASSERT_TRUE(buf.WriteData(offset, bytes.data(), bytes.size())); }
    std::vector<std::string> Texts(MessageKind kind) { return host.Texts(kind); }
    // `text` (line 1 puts 0x55 at 0, line 2 aims at 0x10) is refused with
    // `warnings` and leaves 0x10 on as it was; `lineOneKept`: 0x55 stays at 0.
    void ExpectCutFileRefused(const std::string& text, const std::vector<std::string>& warnings, bool lineOneKept) {
        Make(0x20000);
        Put(0, Bytes(0x40, 0xEE));
        host.clear();
        const std::string path = env.Path("cut.hex");
        WriteFile(path, text);
        EXPECT_EQ(tvbuf::LoadHexFile(buf, path, 0, 0, TRUE, &run), FALSE);
        if (lineOneKept) {
            EXPECT_EQ(Get(0, 1), Bytes{0x55});
        }
        EXPECT_EQ(Get(0x10, 0x20), Bytes(0x20, 0xEE));
        EXPECT_EQ(Texts(MK_WARNING), warnings);
        buf.ReleaseFile();
    }
    // Files in the test folder other than the ones named.
    std::vector<std::string> FolderFiles() {
        std::vector<std::string> out;
        DIR* d = opendir(env.root().c_str());
        while (dirent* e = d ? readdir(d) : nullptr) {
            if (e->d_type == DT_REG) out.push_back(e->d_name);
        }
        if (d) closedir(d);
        std::sort(out.begin(), out.end());
        return out;
    }
    bool SrecCat(const std::string& args) {
        std::string cmd = srecCat + " " + args + " 2>" + env.Path("srec_cat.err");
        int rc = std::system(cmd.c_str());
        EXPECT_EQ(rc, 0) << cmd << "\n" << ReadFile(env.Path("srec_cat.err"));
        return rc == 0;
    }
    void RequireSrecCat() {
        srecCat = tvtest::Tool("srec_cat");
        if (srecCat.empty()) GTEST_SKIP() << "srec_cat (package srecord) is not on PATH";
    }

    std::string srecCat;
};

TEST_F(HexFilesTest, FileLooksBinaryCountsTheFirstThreeLines) {
    struct Case {
        const char* name;
        std::string text;
        BOOL binary;
    } cases[] = {
        {"intel", ":0300300002337A1E\n:00000001FF\n", FALSE},
        {"ascii frame", "\x02\r\n$0000,01 \r\n$0001,02 \r\n", FALSE},
        // The STX and ETX lines around a single ASCII hex data line count for
        // nothing; anywhere else they count against text as any other line.
        {"ascii frame, one data line", "\x02\r\n$000000,41 42 \r\n\x03\r\n$S0083,\r\n", FALSE},
        {"ascii frame, one data line, no end", "\x02\r\n$000000,41 \r\n", FALSE},
        {"stx before an intel record", "\x02\r\n:0100000041BE\r\n", TRUE},
        {"stx, ascii record, prose", "\x02\n$0000,41 \nplain\n", TRUE},
        {"etx lines without the stx", "$0000,41 \n\x03\n\x03\n", TRUE},
        {"stx and etx with text after them", "\x02 \n$0000,41 \n\x03\n", TRUE},
        {"at sign wins", "@000000 1234\nxx\nyy\n", FALSE},
        {"one hex line of three", ":00000001FF\nplain\ntext\n", TRUE},
        {"plain text", "hello\nworld\n", TRUE},
        {"binary", std::string("\x7F" "ELF\x02\x01\x01\0\0\0", 10), TRUE},
        {"empty", "", TRUE},
    };
    for (const auto& c : cases) {
        std::string path = env.Path(std::string(c.name) + ".txt");
        WriteFile(path, c.text);
        EXPECT_EQ(tvbuf::FileLooksBinary(path), c.binary) << c.name;
    }
    EXPECT_EQ(tvbuf::FileLooksBinary(env.Path("missing.hex")), FALSE);
}

TEST_F(HexFilesTest, LineHelpers) {
    struct Case {
        const char* line;
        int type;
        uint8_t checksum;
    } cases[] = {
        {":0300300002337A", tvbuf::kHexIntel, 0x1E},
        {":020000021000", tvbuf::kHexIntel, 0xEC},
        {"S1130000285F245F2212226A000424290008237C", tvbuf::kHexMotorola, 0x2A},
        {"/0ABC01225A", tvbuf::kHexTektronix, 0x0F},
        {"/0ABC0122FF", tvbuf::kHexTektronix, 0x1E},
    };
    for (const auto& c : cases) EXPECT_EQ(tvbuf::LineChecksum(c.line, c.type), c.checksum) << c.line;
    EXPECT_EQ(tvbuf::HexDigitsToValue("0aBc01", 4), 0x0ABCu);
    EXPECT_EQ(tvbuf::ParseHex("  1f,"), 0x1Fu);
    EXPECT_EQ(tvbuf::ParseHex("xyz"), 0u);
}

// Each case: file text, where the bytes land and what the owner is warned of.
TEST_F(HexFilesTest, LoaderDecodesRecordsAndWarnsOnceAtTheFirstBadChecksum) {
    const std::string fullIntel =
        ":FF000000" + [] {
            std::string s;
            unsigned sum = 0xFF;
            char hex[3];
            for (int i = 0; i < 255; ++i) {
                std::snprintf(hex, sizeof hex, "%02X", i);
                s += hex;
                sum += i;
            }
            std::snprintf(hex, sizeof hex, "%02X", (0x100 - sum % 0x100) & 0xFF);
            return s + hex;
        }() + "\r\n";
    Bytes ramp(255);
    for (int i = 0; i < 255; ++i) ramp[i] = static_cast<uint8_t>(i);

    struct Case {
        const char* name;
        std::string text;
        uint64_t fileOffset, bufferOffset;
        uint64_t at;
        Bytes expect;
        std::vector<std::string> warnings;
    } cases[] = {
        {"intel", ":0300300002337A1E\r\n:00000001FF\r\n", 0, 0, 0x30, {0x02, 0x33, 0x7A}, {}},
        {"intel bad sum", ":0300300002337A1F\n", 0, 0, 0x30, {0x02, 0x33, 0x7A}, {"Checksum error in line 1."}},
        {"intel lower case, offsets", ":0300300002337a1e\n", 0x20, 0x100, 0x110, {0x02, 0x33, 0x7A}, {}},
        {"intel 255-byte record", fullIntel, 0, 0, 0, ramp, {}},
        {"intel linear 0001", ":020000040001F9\n:020000001122CB\n", 0x10, 0x20, 0x10010, {0x11, 0x22}, {}},
        {"intel segment 1000", ":020000021000EC\n:020000001122CB\n", 0, 0, 0x10000, {0x11, 0x22}, {}},
        {"s1 with 16 bytes", "S1130000285F245F2212226A000424290008237C2A\n", 0, 0, 0,
         {0x28, 0x5F, 0x24, 0x5F, 0x22, 0x12, 0x22, 0x6A, 0x00, 0x04, 0x24, 0x29, 0x00, 0x08, 0x23, 0x7C}, {}},
        {"s3 bad sum on line 2 of 3", "S30900000010A1A2A3A45C\nS30900000014B1B2B3B400\nS30500000018FF\n", 0, 0,
         0x10, {0xA1, 0xA2, 0xA3, 0xA4, 0xB1, 0xB2, 0xB3, 0xB4}, {"Checksum error in line 2."}},
        {"intel record with blanks behind its checksum", ":0300300002337A1E  \n", 0, 0, 0x30, {0x02, 0x33, 0x7A}, {}},
        {"tektronix", "/0ABC01225A0F\n", 0, 0, 0x0ABC, {0x5A}, {}},
        {"tektronix bad header sum", "/0ABC01235A0F\n", 0, 0, 0x0ABC, {0x5A}, {"Checksum error in line 1."}},
        {"tektronix bad data sum", "/0ABC01225A0E\n", 0, 0, 0x0ABC, {0x5A}, {"Checksum error in line 1."}},
        {"ascii hex", "\x02\r\n$0040,01 02 03 \r\n$0043,04 \r\n\x03\r\n$S000A,\r\n", 0, 0, 0x40, {1, 2, 3, 4}, {}},
        {"bluecore, lone CR ends", "@000020 A1B2\r@000021 C3D4\r", 0, 0, 0x40, {0xA1, 0xB2, 0xC3, 0xD4}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Make(0x20000);
        host.clear();
        std::string path = env.Path("in.hex");
        WriteFile(path, c.text);
        EXPECT_EQ(tvbuf::LoadHexFile(buf, path, c.fileOffset, c.bufferOffset, TRUE, &run), 1);
        EXPECT_EQ(Get(c.at, c.expect.size()), c.expect);
        EXPECT_EQ(Texts(MK_WARNING), c.warnings);
        // Progress counts the characters of the file, operation 10.
        std::vector<tvtest::RecordedMessage> progress;
        for (const auto& m : host.messages())
            if (m.msg == UM_PROGRESS_RANGE || m.msg == UM_PROGRESS_POS) progress.push_back(m);
        ASSERT_GE(progress.size(), 2u);
        EXPECT_EQ(progress.front().msg, UM_PROGRESS_RANGE);
        EXPECT_EQ(progress.front().wParam, c.text.size());
        EXPECT_EQ(progress.front().lParam, CC_FILE_OPEN);
        EXPECT_EQ(progress.back().msg, UM_PROGRESS_POS);
        EXPECT_EQ(progress.back().wParam, c.text.size());
        EXPECT_TRUE(Texts(MK_QUESTION).empty());
        EXPECT_EQ(buf.ViewBase(), nullptr);
        buf.ReleaseFile();
    }
}

// A record with a character that is not a hex digit in its fields stops the
// load: the records before it stand, its own bytes and those of every later
// record are never stored, and the owner is told which line it was.
TEST_F(HexFilesTest, RecordWithANonHexCharacterIsNeverStored) {
    struct Case {
        const char* name;
        std::string text;  // line 1 puts 0x55 at 0; line 2 aims at 0x10
    } cases[] = {
        {"intel data", ":0100000055AA\n:02001000G1221B\n:010020007768\n"},
        {"intel type", ":0100000055AA\n:020010G0112200\n"},
        {"intel checksum", ":0100000055AA\n:0200100011220G\n"},
        {"s1 data", "S104000055A6\nS1050010G12200\n"},
        {"s1 address", "S104000055A6\nS105001G112200\n"},
        {"tektronix data", "/00000101550A\n/0010020311G20F\n"},
        {"ascii hex data", "$0000,55 \n$0010,11 G2 \n"},
        {"ascii hex address", "$0000,55 \n$00G0,11 \n"},
        {"bluecore data", "@000000 55AA\n@000008 G1B2\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Make(0x20000);
        Put(0, Bytes(0x40, 0xEE));
        host.clear();
        const std::string path = env.Path("bad.hex");
        WriteFile(path, c.text);
        EXPECT_EQ(tvbuf::LoadHexFile(buf, path, 0, 0, TRUE, &run), FALSE);
        EXPECT_EQ(Get(0, 1), Bytes{0x55});
        EXPECT_EQ(Get(0x10, 0x20), Bytes(0x20, 0xEE));
        const std::vector<std::string> warnings = {
            "Checksum error in line 2.",
            "Line 2 holds a character that is not a hexadecimal digit; the file is not loaded."};
        EXPECT_EQ(Texts(MK_WARNING), warnings);
        buf.ReleaseFile();
    }
}

// A record whose byte count runs past the end of its line stops the load as
// a record with a character that is not a hex digit does: which of its
// digits are data and which the checksum is not known. The owner is told
// the record is cut short, not that its checksum is wrong; a real checksum
// error before it is still told as one.
TEST_F(HexFilesTest, RecordCutShortIsNeverStored) {
    const std::string cutShort =
        "Line 2 holds a record cut short: its byte count runs past the end of the line; the file is not loaded.";
    struct Case {
        const char* name;
        std::string text;  // line 1 puts 0x55 at 0; line 2 aims at 0x10
        std::vector<std::string> warnings;
    } cases[] = {
        {"intel data cut", ":0100000055AA\n:0300100002\n:010020007768\n", {cutShort}},
        {"intel checksum missing", ":0100000055AA\n:03001000112233\n", {cutShort}},
        {"intel checksum half there", ":0100000055AA\n:030010001122337\n", {cutShort}},
        {"intel header cut", ":0100000055AA\n:0300\n", {cutShort}},
        {"intel cut, blanks behind", ":0100000055AA\n:0300100002   \n", {cutShort}},
        {"s1 data cut", "S104000055A6\nS1060010112\n", {cutShort}},
        {"s2 checksum missing", "S104000055A6\nS20800001011223344\n", {cutShort}},
        {"s3 record of its type alone", "S104000055A6\nS3\n", {cutShort}},
        {"tektronix data cut", "/00000101550A\n/0010020311\n", {cutShort}},
        {"tektronix header cut", "/00000101550A\n/00100\n", {cutShort}},
        {"a checksum error before it", ":0100000055AB\n:0300100002\n", {"Checksum error in line 1.", cutShort}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectCutFileRefused(c.text, c.warnings, true);
    }
}

// ASCII hex and BlueCore lines carry no checksum: a data byte cut to one
// digit is told as a cut record of its kind on its own line, never as a
// checksum error; a real checksum error before it is still told as one.
TEST_F(HexFilesTest, PairCutShortIsToldAsACutRecord) {
    const std::string blueCore =
        "Line 2 holds a BlueCore record cut short: its last data byte has one hexadecimal digit of two; the file is "
        "not loaded.";
    const std::string ascii =
        "Line 2 holds an ASCII hex record cut short: its last data byte has one hexadecimal digit of two; the file "
        "is not loaded.";
    struct Case {
        const char* name;
        std::string text;  // line 1 puts 0x55 at 0; line 2 aims at 0x10
        std::vector<std::string> warnings;
    } cases[] = {
        {"bluecore second byte cut", "@000000 55AA\n@000008 12B\n@000010 3344\n", {blueCore}},
        {"bluecore first byte cut", "@000000 55AA\n@000008 1\n", {blueCore}},
        {"bluecore cut, blanks behind", "@000000 55AA\n@000008 12B  \n", {blueCore}},
        {"ascii hex last byte cut", "$0000,55 \n$0010,11 2\n", {ascii}},
        {"a checksum error before it", ":0100000055AB\n@000008 12B\n", {"Checksum error in line 1.", blueCore}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectCutFileRefused(c.text, c.warnings, false);
    }
}

// An ASCII hex file of a single data line (16 bytes or fewer) loads back
// like a longer one; the binary loader refuses it as text.
TEST_F(HexFilesTest, AsciiHexFileOfOneLineLoadsBack) {
    struct Case {
        uint64_t start, end;
    } cases[] = {{0, 0}, {0x1E, 0x1F}, {0x12340, 0x1234F}, {0x100, 0x110}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        Make(0x20000);
        Bytes data = RandomBytes(0x20000, static_cast<uint32_t>(c.end));
        Put(0, data);
        std::string path = env.Path("one.txt");
        ASSERT_EQ(tvbuf::SaveAsciiHexFile(buf, path, c.start, c.end, &run), 1);
        Put(0, Bytes(0x20000, 0));
        EXPECT_EQ(tvbuf::FileLooksBinary(path), FALSE);
        EXPECT_EQ(tvbuf::LoadBinaryFile(buf, path, 0, 0, &run), FALSE);
        ASSERT_EQ(tvbuf::LoadHexFile(buf, path, 0, 0, TRUE, &run), 1);
        Bytes expect(0x20000, 0);
        std::copy(data.begin() + c.start, data.begin() + c.end + 1, expect.begin() + c.start);
        EXPECT_TRUE(Get(0, 0x20000) == expect);
        buf.ReleaseFile();
    }
}

// After a segment address record (type 02) the data offset wraps within the
// 64 KiB segment; after a linear one (type 04), or with none, it runs on.
// srec_cat, when installed, reads each file to the same image.
TEST_F(HexFilesTest, IntelDataWrapsWithinItsSegment) {
    srecCat = tvtest::Tool("srec_cat");
    const std::string wrapping = ":04FFFE00AABBCCDDF1\n";
    struct Piece {
        uint64_t at;
        Bytes bytes;
    };
    struct Case {
        const char* name;
        std::string text;
        std::vector<Piece> pieces;
    } cases[] = {
        {"segment 1000 wraps", ":020000021000EC\n" + wrapping, {{0x1FFFE, {0xAA, 0xBB}}, {0x10000, {0xCC, 0xDD}}}},
        {"segment 0000 wraps", ":020000020000FC\n" + wrapping, {{0xFFFE, {0xAA, 0xBB}}, {0x0000, {0xCC, 0xDD}}}},
        {"segment, record ends at FFFF", ":020000021000EC\n:02FFFE00AABB9C\n", {{0x1FFFE, {0xAA, 0xBB}}}},
        {"linear runs on", ":020000040001F9\n" + wrapping, {{0x1FFFE, {0xAA, 0xBB, 0xCC, 0xDD}}}},
        {"no address record runs on", wrapping, {{0xFFFE, {0xAA, 0xBB, 0xCC, 0xDD}}}},
        {"linear after a segment runs on", ":020000021000EC\n:020000040000FA\n" + wrapping,
         {{0xFFFE, {0xAA, 0xBB, 0xCC, 0xDD}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t size = 0x30000;
        Make(size);
        std::string path = env.Path("wrap.hex");
        WriteFile(path, c.text + ":00000001FF\n");
        Bytes expect(size, 0);
        for (const auto& p : c.pieces) std::copy(p.bytes.begin(), p.bytes.end(), expect.begin() + p.at);
        EXPECT_EQ(tvbuf::LoadHexFile(buf, path, 0, 0, TRUE, &run), 1);
        EXPECT_TRUE(Get(0, size) == expect);
        EXPECT_TRUE(Texts(MK_WARNING).empty());
        buf.ReleaseFile();
        if (srecCat.empty() || !SrecCat(path + " -intel -o " + env.Path("wrap.bin") + " -binary")) continue;
        std::string oracle = ReadFile(env.Path("wrap.bin"));
        oracle.resize(size, '\0');
        EXPECT_TRUE(oracle == std::string(expect.begin(), expect.end()));
    }
}

TEST_F(HexFilesTest, LoaderRefusesTextThatIsNotHexAndBinaryFiles) {
    Make(0x1000);
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"prose after a header line", ":00000001FF\nplain text\nmore\nstill\n"},
        {"binary", std::string("\0\x01\x02\x03\x04\n\x05\x06", 8)},
    };
    for (const auto& c : cases) {
        std::string path = env.Path("in.txt");
        WriteFile(path, c.text);
        EXPECT_EQ(tvbuf::LoadHexFile(buf, path, 0, 0, TRUE, &run), FALSE) << c.name;
    }
    EXPECT_EQ(tvbuf::LoadHexFile(buf, env.Path("missing.hex"), 0, 0, TRUE, &run), FALSE);
}

TEST_F(HexFilesTest, OversizeQuestionIsAskedOnceAndKeepsWhatFits) {
    // Three records: one fits, one straddles the end, one lies beyond it.
    const std::string text = ":020FFC00AABB8E\n:020FFF00CCDD47\n:02100000EEFF01\n";
    struct Case {
        std::deque<int> answers;
        BOOL ask;
        int32_t result;
        size_t questions;
    } cases[] = {
        {{IDYES}, TRUE, 1, 1},
        {{IDNO}, TRUE, FALSE, 1},
        {{}, FALSE, 1, 0},
    };
    for (const auto& c : cases) {
        Make(0x1000);
        host.ScriptAnswers(c.answers);
        std::string path = env.Path("in.hex");
        WriteFile(path, text);
        host.clear();
        EXPECT_EQ(tvbuf::LoadHexFile(buf, path, 0, 0, c.ask, &run), c.result);
        auto questions = Texts(MK_QUESTION);
        ASSERT_EQ(questions.size(), c.questions);
        if (c.questions) {
            EXPECT_EQ(questions[0], "The file size is bigger the buffer. Continues?");
        }
        // The bytes that fit are kept, whatever the answer.
        EXPECT_EQ(Get(0xFFC, 4), (Bytes{0xAA, 0xBB, 0x00, 0xCC}));
        buf.ReleaseFile();
    }
}

TEST_F(HexFilesTest, WritersProduceTheDocumentedLines) {
    Bytes ramp(0x20);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<uint8_t>(i);
    struct Case {
        const char* name;
        int type;  // 1..3 hex, 4 ASCII hex, 5 BlueCore
        uint64_t start, end;
        std::string text;
        uint64_t range;  // progress range: data records, or 100 (percent)
    } cases[] = {
        {"intel from 0", tvbuf::kHexIntel, 0, 0x1F,
         ":10000000000102030405060708090A0B0C0D0E0F78\r\n"
         ":10001000101112131415161718191A1B1C1D1E1F68\r\n:00000001FF\r\n",
         2},
        {"intel from 0x10000", tvbuf::kHexIntel, 0x10000, 0x10000, ":020000021000EC\r\n:0100000000FF\r\n:00000001FF\r\n",
         1},
        {"intel from 0x100000", tvbuf::kHexIntel, 0x100000, 0x100000,
         ":020000040010EA\r\n:0100000000FF\r\n:00000001FF\r\n", 1},
        {"intel across 64 KiB", tvbuf::kHexIntel, 0xFFFE, 0x10001,
         ":02FFFE00000001\r\n:020000021000EC\r\n:020000000000FE\r\n:00000001FF\r\n", 2},
        {"s3", tvbuf::kHexMotorola, 0x10, 0x12, "S30800000010101112B4\r\n", 1},
        {"tektronix", tvbuf::kHexTektronix, 0x0ABC, 0x0ABC, "/0ABC01220000\r\n", 1},
        {"ascii hex", 4, 0x1E, 0x1F, "\x02\r\n$00001E,1E 1F \r\n\x03\r\n$S003D,\r\n", 100},
        {"bluecore, odd ends", 5, 0x1F, 0x20, "@00000F 1E1F\r\n@000010 0000\r\n", 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Make(0x200000);
        Put(0, ramp);
        host.clear();
        std::string path = env.Path("out.txt");
        int32_t r = c.type <= 3   ? tvbuf::SaveHexFile(buf, path, c.start, c.end, c.type, &run)
                    : c.type == 4 ? tvbuf::SaveAsciiHexFile(buf, path, c.start, c.end, &run)
                                  : tvbuf::SaveBlueCoreFile(buf, path, c.start, c.end, &run);
        EXPECT_EQ(r, 1);
        EXPECT_EQ(ReadFile(path), c.text);
        EXPECT_EQ(buf.ViewBase(), nullptr);
        // Progress: a range first and its end last.
        auto msgs = host.messages();
        ASSERT_GE(msgs.size(), 2u);
        EXPECT_EQ(msgs.front().msg, UM_PROGRESS_RANGE);
        EXPECT_EQ(msgs.front().wParam, c.range);
        EXPECT_EQ(msgs.back().msg, UM_PROGRESS_POS);
        EXPECT_EQ(msgs.back().wParam, msgs.front().wParam);
        EXPECT_EQ(msgs.front().lParam, CC_FILE_SAVE);
        buf.ReleaseFile();
    }
}

// A file of several read blocks holding record lines of every shape the
// loader meets: Intel and S1 to S3 records of 1 to 255 data bytes, upper and
// lower case, CR LF, LF and lone CR line ends, empty lines, records of types
// that carry no data, some checksums wrong. Every record lands where its
// address says, later ones over earlier ones, and the warning names the first
// bad line. The same file with a space before each line end (which the loader
// reads the same) loads to the same image.
TEST_F(HexFilesTest, RecordLinesOfEveryShapeLoadAcrossReadBlocks) {
    const uint64_t size = 0x80000;
    std::mt19937 gen(11);
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(gen() % n); };
    auto hex = [](const Bytes& bytes) {
        std::string out;
        for (uint8_t b : bytes) {
            out += "0123456789ABCDEF"[b >> 4];
            out += "0123456789ABCDEF"[b & 15];
        }
        return out;
    };
    struct File {
        std::vector<std::string> lines;  // without their ends
        Bytes image;
        uint64_t firstBad = 0;
    };
    // A record line of lead + bytes + checksum, the checksum spoilt now and then.
    auto finish = [&](File& f, const std::string& lead, const Bytes& bytes, unsigned sum, bool motorola) {
        uint8_t cc = motorola ? static_cast<uint8_t>(~sum) : static_cast<uint8_t>(-sum);
        if (pick(60) == 0) {
            cc ^= 0x5A;
            if (!f.firstBad) f.firstBad = f.lines.size() + 1;
        }
        std::string line = lead + hex(bytes) + hex({cc});
        if (pick(4) == 0) std::transform(line.begin() + 1, line.end(), line.begin() + 1, ::tolower);
        f.lines.push_back(line);
        if (pick(40) == 0) f.lines.push_back("");
    };
    auto length = [&] {
        const uint32_t shapes[] = {16, 16, 16, 32, 11, 15, 43, 47, 48};
        return pick(5) == 0 ? 1 + pick(255) : shapes[pick(9)];
    };

    File intel{{}, Bytes(size, 0), 0};
    uint64_t base = 0;
    while (intel.lines.size() < 30000) {
        if (pick(200) == 0) {  // extended linear address
            base = static_cast<uint64_t>(pick(8)) << 16;
            Bytes page = {0, static_cast<uint8_t>(base >> 16)};
            finish(intel, ":02000004", page, 2 + 4 + page[1], false);
            continue;
        }
        if (pick(300) == 0) {  // a type that carries no data
            const uint8_t type = pick(2) ? 0x03 : 0x05;
            finish(intel, ":040000" + hex({type}), {1, 2, 3, 4}, 4 + type + 10, false);
            continue;
        }
        const uint32_t ll = length();
        const uint32_t aaaa = pick(0x10000 - ll + 1);
        const uint8_t type = pick(20) == 0 ? 0x20 : 0x00;
        Bytes data = RandomBytes(ll, gen());
        unsigned sum = ll + (aaaa >> 8) + (aaaa & 0xFF) + type;
        for (uint8_t b : data) sum += b;
        char lead[16];
        std::snprintf(lead, sizeof lead, ":%02X%04X%02X", ll, aaaa, type);
        finish(intel, lead, data, sum, false);
        std::copy(data.begin(), data.end(), intel.image.begin() + base + aaaa);
    }
    intel.lines.push_back(":00000001FF");

    File srec{{"S00F000068656C6C6F202020202000003C"}, Bytes(size, 0), 0};
    while (srec.lines.size() < 30000) {
        const int type = 1 + static_cast<int>(pick(3));
        const uint32_t ll = std::min<uint32_t>(length(), 250);
        const uint64_t top = type == 1 ? 0x10000 : size;
        const uint64_t address = pick(static_cast<uint32_t>(top - ll + 1));
        Bytes bytes = {static_cast<uint8_t>(ll + type + 2)};
        for (int i = type; i >= 0; --i) bytes.push_back(static_cast<uint8_t>(address >> (8 * i)));
        Bytes data = RandomBytes(ll, gen());
        bytes.insert(bytes.end(), data.begin(), data.end());
        unsigned sum = 0;
        for (uint8_t b : bytes) sum += b;
        finish(srec, "S" + std::to_string(type), bytes, sum, true);
        std::copy(data.begin(), data.end(), srec.image.begin() + address);
    }
    srec.lines.push_back("S70500000000FA");

    const char* ends[] = {"\r\n", "\n", "\r"};
    for (const File* f : {&intel, &srec}) {
        for (bool spaced : {false, true}) {
            SCOPED_TRACE(std::string(f == &intel ? "intel" : "s-records") + (spaced ? ", spaced" : ""));
            std::string text;
            // An empty line ends in CR LF, so that it never turns a lone CR
            // before it into a CR LF.
            for (const auto& line : f->lines)
                text += line + (spaced ? " " : "") + (line.empty() ? "\r\n" : ends[pick(3)]);
            ASSERT_GT(text.size(), 1u << 20);  // several read blocks
            Make(size);
            std::string path = env.Path("shapes.hex");
            WriteFile(path, text);
            ASSERT_EQ(tvbuf::LoadHexFile(buf, path, 0, 0, TRUE, &run), 1);
            EXPECT_TRUE(Get(0, size) == f->image);
            std::vector<std::string> warnings;
            if (f->firstBad) warnings.push_back("Checksum error in line " + std::to_string(f->firstBad) + ".");
            EXPECT_EQ(Texts(MK_WARNING), warnings);
            EXPECT_TRUE(Texts(MK_QUESTION).empty());
            buf.ReleaseFile();
        }
    }
}

// Whole records go out in runs, yet the progress of a save still marks each
// hundredth of its data records, in order, and then their number.
TEST_F(HexFilesTest, SaveProgressMarksEachHundredthOfTheRecords) {
    for (int type : {tvbuf::kHexIntel, tvbuf::kHexMotorola}) {
        SCOPED_TRACE(type);
        Make(0x50000);
        Put(0, RandomBytes(0x50000, 12));
        host.clear();
        const std::string path = env.Path("marks.hex");
        ASSERT_EQ(tvbuf::SaveHexFile(buf, path, 0x8, 0x4FFF0, type, &run), 1);
        std::stringstream text(ReadFile(path));
        uint64_t lines = 0;
        for (std::string line; std::getline(text, line);)
            lines += type == tvbuf::kHexIntel ? line.compare(7, 2, "00") == 0 : line.compare(0, 2, "S3") == 0;
        const uint64_t step = lines / 100;
        std::vector<WPARAM> expect;
        for (uint64_t at = step; at <= lines; at += step) expect.push_back(at);
        expect.push_back(lines);
        std::vector<WPARAM> got;
        for (const auto& m : host.messages())
            if (m.msg == UM_PROGRESS_POS) got.push_back(m.wParam);
        EXPECT_EQ(got, expect);
        buf.ReleaseFile();
    }
}

// Saved text read back by our loader reproduces the range at its addresses.
TEST_F(HexFilesTest, EveryWriterReloadsToTheSameBytes) {
    const uint64_t size = 0x30000, start = 0xFFF3, end = 0x2000A;
    Bytes data = RandomBytes(size, 7);
    for (int type = 1; type <= 5; ++type) {
        SCOPED_TRACE(type);
        Make(size);
        Put(0, data);
        std::string path = env.Path("round.txt");
        uint64_t e = type == tvbuf::kHexTektronix ? 0xFFFF : end;
        int32_t r = type <= 3   ? tvbuf::SaveHexFile(buf, path, start, e, type, &run)
                    : type == 4 ? tvbuf::SaveAsciiHexFile(buf, path, start, e, &run)
                                : tvbuf::SaveBlueCoreFile(buf, path, start, e, &run);
        ASSERT_EQ(r, 1);
        tvbuf::RunFlag go{1};
        ASSERT_TRUE(tvbuf::FillRange(buf, 0, size - 1, 0x00, &go));
        host.clear();
        ASSERT_EQ(tvbuf::LoadHexFile(buf, path, 0, 0, TRUE, &run), 1);
        EXPECT_TRUE(Texts(MK_WARNING).empty());
        EXPECT_EQ(Get(start, e - start + 1), Bytes(data.begin() + start, data.begin() + e + 1));
        EXPECT_EQ(Get(0, start - 1), Bytes(start - 1, 0)) << "nothing lands before the range";
        buf.ReleaseFile();
    }
}

TEST_F(HexFilesTest, WritersRefuseRangesTheyCannotAddress) {
    // A sparse buffer just over 4 GiB.
    CMemoryMapFile::SetReserveHookForTest([](int fd, uint64_t size) {
        return ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : errno;
    });
    Make(0x100000010ull);
    CMemoryMapFile::SetReserveHookForTest({});
    struct Case {
        const char* name;
        int type;
        uint64_t start, end;
        bool message;  // an error names the limit
    } cases[] = {
        {"tektronix above 64 KiB", tvbuf::kHexTektronix, 0xFFF0, 0x10000, true},
        {"intel beyond 4 GiB", tvbuf::kHexIntel, 0xFFFFFFF0ull, 0x100000000ull, true},
        {"s3 beyond 4 GiB", tvbuf::kHexMotorola, 0xFFFFFFF0ull, 0x100000000ull, true},
        {"reversed range", tvbuf::kHexIntel, 0x20, 0x10, false},
        {"end past the buffer", tvbuf::kHexIntel, 0, 0x100000010ull, false},
        {"unknown type", 4, 0, 0x10, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.clear();
        std::string path = env.Path("refused.hex");
        EXPECT_EQ(tvbuf::SaveHexFile(buf, path, c.start, c.end, c.type, &run), 0);
        EXPECT_EQ(access(path.c_str(), F_OK), -1);
        EXPECT_EQ(Texts(MK_ERROR).size(), c.message ? 1u : 0u);
    }
    // The last bytes Intel and S3 can address are still saved.
    EXPECT_EQ(tvbuf::SaveHexFile(buf, env.Path("top.hex"), 0xFFFFFFF0ull, 0xFFFFFFFFull, tvbuf::kHexIntel, &run), 1);
    EXPECT_EQ(ReadFile(env.Path("top.hex")).substr(0, 17), ":02000004FFFFFC\r\n");
}

// The owner's progress handler clears the run flag: the save stops, returns
// 0, and the file that was there before is left as it was, with no temp file.
TEST_F(HexFilesTest, StoppedSaveLeavesNoPartialFile) {
    struct Case {
        const char* name;
        std::function<int32_t(CMemoryMapFile&, const std::string&, const tvbuf::RunFlag*)> save;
    } cases[] = {
        {"intel", [](auto& b, auto& p, auto* r) { return tvbuf::SaveHexFile(b, p, 0, 0x3FFFF, 1, r); }},
        {"s3", [](auto& b, auto& p, auto* r) { return tvbuf::SaveHexFile(b, p, 0, 0x3FFFF, 2, r); }},
        {"tektronix", [](auto& b, auto& p, auto* r) { return tvbuf::SaveHexFile(b, p, 0, 0xFFFF, 3, r); }},
        {"ascii hex", [](auto& b, auto& p, auto* r) { return tvbuf::SaveAsciiHexFile(b, p, 0, 0x3FFFF, r); }},
        {"bluecore", [](auto& b, auto& p, auto* r) { return tvbuf::SaveBlueCoreFile(b, p, 0, 0x3FFFF, r); }},
        {"binary", [](auto& b, auto& p, auto* r) { return tvbuf::SaveBinaryFile(b, p, 0, 0x3FFFFF, r); }},
        {"common tar", [](auto& b, auto& p, auto* r) { return tvbuf::SaveCommonTarFile(b, p, 0, 0x3FFFFF, r); }},
    };
    Make(0x400000);
    Put(0, RandomBytes(0x400000, 3));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = env.Path("target.dat");
        WriteFile(path, "previous contents");
        host.clear();
        tvbuf::RunFlag flag{1};
        host.ClearRunFlagAt(2, &flag);  // at the first position after the range
        EXPECT_EQ(c.save(buf, path, &flag), 0);
        EXPECT_EQ(ReadFile(path), "previous contents");
        EXPECT_EQ(FolderFiles(), (std::vector<std::string>{"target.dat"}));
        EXPECT_EQ(buf.ViewBase(), nullptr);
        host.ClearRunFlagAt(0, nullptr);
    }
}

// srec_cat writes Intel, S3 and Tektronix files of a random image; our loader
// must fill the buffer with exactly that image.
TEST_F(HexFilesTest, LoadsWhatSrecCatWrites) {
    RequireSrecCat();
    if (IsSkipped()) return;
    struct Case {
        const char* format;
        uint64_t at, length;
    } cases[] = {
        {"-intel", 0x1FFF0, 0x30000},
        {"-intel -address-length=2", 0x80, 0xF000},
        {"-motorola -address-length=4", 0x1FFF0, 0x30000},
        {"-motorola -address-length=2", 0x10, 0x1000},
        {"-tektronix", 0x13, 0xFF00},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        Make(0x60000);
        Bytes image = RandomBytes(c.length, static_cast<uint32_t>(c.at));
        WriteFile(env.Path("image.bin"), std::string(image.begin(), image.end()));
        char args[256];
        std::snprintf(args, sizeof args, "%s -binary -offset 0x%llX -o %s %s", env.Path("image.bin").c_str(),
                      static_cast<unsigned long long>(c.at), env.Path("image.txt").c_str(), c.format);
        if (!SrecCat(args)) continue;
        EXPECT_EQ(tvbuf::LoadHexFile(buf, env.Path("image.txt"), 0, 0, TRUE, &run), 1);
        EXPECT_EQ(Get(c.at, c.length), image);
        EXPECT_EQ(Get(c.at - 1, 1), Bytes{0});
        EXPECT_TRUE(Texts(MK_WARNING).empty());
        buf.ReleaseFile();
    }
}

// Files we save are read by srec_cat, which checks every record's checksum,
// and converted back to binary; the result must equal the saved range.
TEST_F(HexFilesTest, SrecCatReadsWhatWeSave) {
    RequireSrecCat();
    if (IsSkipped()) return;
    struct Case {
        int type;
        const char* format;
        uint64_t start, end;
    } cases[] = {
        {tvbuf::kHexIntel, "-intel", 0xFFF9, 0x2100A},           // segment records across two pages
        {tvbuf::kHexIntel, "-intel", 0xFFFF3, 0x110004},         // segment to linear at 1 MiB
        {tvbuf::kHexMotorola, "-motorola", 0x1FFF5, 0x3000F},
        {tvbuf::kHexTektronix, "-tektronix", 0x7, 0xFFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        Make(0x120000);
        Bytes data = RandomBytes(0x120000, static_cast<uint32_t>(c.start));
        Put(0, data);
        std::string text = env.Path("saved.txt"), bin = env.Path("back.bin");
        ASSERT_EQ(tvbuf::SaveHexFile(buf, text, c.start, c.end, c.type, &run), 1);
        char args[512];
        std::snprintf(args, sizeof args, "%s %s -offset -0x%llX -o %s -binary", text.c_str(), c.format,
                      static_cast<unsigned long long>(c.start), bin.c_str());
        if (!SrecCat(args)) continue;
        std::string back = ReadFile(bin);
        EXPECT_EQ(back.size(), c.end - c.start + 1);
        EXPECT_TRUE(back == std::string(data.begin() + c.start, data.begin() + c.end + 1));
        buf.ReleaseFile();
    }
}

}  // namespace
