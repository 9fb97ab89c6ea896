/*
 * Checks a buffer's checksum and its two CRCs against references worked out byte by byte or by
 * zlib. The primitive tests feed plain arrays, while the fixture tests load an in-memory image
 * into the buffer, run the sums over a range and compare them with the reference over the bytes
 * that Fed cuts from the same image. Image and buffer must therefore change together. The buffer,
 * the recorded host messages and the run flag are shared by the steps of a test, so messages are
 * cleared before they are counted, and a lowered run flag is raised before the next full walk.
 */
#include "control/buffer/storage/checksum.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "control/buffer/base/messages.h"
#include "tests/buffer/buffer_fixture.h"
#include "tests/support/recording_host.h"
#include "tests/support/sum_references.h"
#include "tests/support/test_env.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Range edges and progress positions below are counted in this unit; a size such as 4 * W + 123
// gives four whole windows and a fifth of 123 bytes.
constexpr uint64_t W = tvbuf::kWindowSize;

using tvtest::OldCrcReference;

// The new CRC: zlib's crc32 chained from the complement of register 0.
uint32_t NewCrcReference(const Bytes& fed) { return static_cast<uint32_t>(crc32_z(0xFFFFFFFFul, fed.data(), fed.size())); }

// The sum wraps modulo 2^32, as unsigned arithmetic does. The Calc functions are compared with the
// full value, the buffer's member with its low 16 bits.
uint32_t SumReference(const Bytes& fed) {
    uint32_t s = 0;
    for (uint8_t b : fed) s += b;
    return s;
}

// Bytes the process has read with read calls so far ("rchar"); UINT64_MAX
// when the system does not tell.
uint64_t BytesReadByProcess() {
    std::ifstream in("/proc/self/io");
    // The file holds pairs of a key and a number, and the key is read with its colon, hence the
    // comparison with "rchar:". If the file can't be opened, the loop body doesn't run and the
    // fallback below is returned.
    for (std::string key; in >> key;) {
        uint64_t value = 0;
        if (!(in >> value)) break;
        if (key == "rchar:") return value;
    }
    return UINT64_MAX;
}

// The generator is seeded with a fixed number, so a test sees the same bytes on each run and a
// failure can be repeated.
Bytes Random(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

// Bytes [lo, hi] of an image followed by `erased` bytes of 0xFF.
Bytes Fed(const Bytes& image, uint64_t lo, uint64_t hi, uint64_t erased = 0) {
    Bytes out;
    // Both ends are inclusive, hence the + 1: lo 0 and hi 2 give three bytes. With lo above hi
    // just the erased bytes remain. hi must lie inside the image, so callers clip it first.
    if (lo <= hi) out.assign(image.begin() + static_cast<long>(lo), image.begin() + static_cast<long>(hi) + 1);
    out.insert(out.end(), erased, 0xFF);
    return out;
}

// Copies the characters without a terminating zero, so the bytes behind the text keep what the
// image held there.
void Put(Bytes& image, size_t at, const std::string& text) { std::memcpy(image.data() + at, text.data(), text.size()); }
void Put32(Bytes& image, size_t at, uint32_t v) {
    // Lowest byte first: the value 4 is stored as 04 00 00 00.
    for (int i = 0; i < 4; ++i) image[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutTag(Bytes& image, size_t at, const char* tag) {
    // The 16 bytes are cleared first so that the tag is followed by zeros and not by random image
    // bytes. The difference matters: the header cases below accept "FATHEAD" but refuse
    // "FATHEAD32K" for the same Algorithm.
    std::memset(image.data() + at, 0, 16);
    std::memcpy(image.data() + at, tag, std::strlen(tag));
}

// The fields not set here are zero. The width of 8 keeps the one-bit rule out of play unless a
// test asks for width 1.
DeviceView Device(uint16_t algorithm, bool crcVariant = false, uint8_t width = 8) {
    DeviceView r{};
    r.Algorithm = algorithm;
    r.CrcVariant = crcVariant;
    r.Width = width;
    return r;
}

class ChecksumTest : public tvtest::OwnedBufferTest {
protected:
    void Load(const Bytes& image) {
        ASSERT_NO_FATAL_FAILURE(Make(image.size()));
        ASSERT_TRUE(buf.WriteData(0, image.data(), image.size()));
        // Drops what creating and filling the buffer may have recorded, so that message counts
        // start with the walk under test.
        host.clear();
    }
    Bytes Contents() {
        Bytes out(buf.BufferSize());
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and can't be
        // used in a function that returns one.
        EXPECT_TRUE(buf.ReadData(0, out.data(), out.size()));
        return out;
    }
    std::vector<std::string> Messages() {
        std::vector<std::string> out;
        for (const auto& m : host.messages()) out.push_back(tvtest::RecordingHost::Format(m));
        return out;
    }
    // The text of the last line of the daily log.
    std::string LastLogLine() {
        std::string last;
        for (const auto& entry : std::filesystem::directory_iterator(env.moduleDir() + "/Log")) {
            std::ifstream in(entry.path());
            // Keeps what follows the first tab. A line without a tab stays whole, since npos + 1
            // wraps to 0.
            for (std::string line; std::getline(in, line);) last = line.substr(line.find('\t') + 1);
        }
        return last;
    }
};

// The sum of the three letters is 97 + 98 + 99 = 294. UpdateCRC32 works on the bare register,
// starting at 0 here, and its complement is compared, the form in which zlib returns a CRC.
TEST(ChecksumPrimitives, ValuesOfTheDefinition) {
    const Bytes abc = {'a', 'b', 'c'};
    uint32_t sum = 0, reg = 0, old = 0;
    tvbuf::SumBytes(abc.data(), abc.size(), sum);
    tvbuf::UpdateCRC32(abc.data(), abc.size(), reg);
    tvbuf::UpdateOldCRC(abc.data(), abc.size(), old);
    EXPECT_EQ(sum, 294u);
    EXPECT_EQ(~reg, 0x359A672Fu);
    EXPECT_EQ(old, 0x7E01Du);

    // Feeding 0xFF twice, one byte per call, must carry the register from the first call to the
    // second and end at the same value as the shortcut for two erased bytes.
    const uint8_t ff[2] = {0xFF, 0xFF};
    old = 0;
    tvbuf::UpdateOldCRC(ff, 1, old);
    EXPECT_EQ(old, 0x52529u);
    tvbuf::UpdateOldCRC(ff, 1, old);
    EXPECT_EQ(old, 0xF6F7Bu);
    EXPECT_EQ(tvbuf::FeedErasedOldCRC(0, 2), 0xF6F7Bu);
}

// The byte primitives give the same over a run however it is cut, and the
// erased-byte shortcuts equal feeding the 0xFF bytes.
TEST(ChecksumPrimitives, PiecesAndErasedRunsAgreeWithWholeRuns) {
    // 4,099 is prime, so each cut except 1 leaves a shorter last piece: cuts of 64 bytes make 64
    // pieces and a rest of 3. This covers the ends of runs as well as their joins.
    const Bytes data = Random(4099, 7);
    for (size_t cut : {size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{64}, size_t{1000}}) {
        SCOPED_TRACE(cut);
        uint32_t sum = 0, reg = 0, old = 0;
        for (size_t at = 0; at < data.size(); at += cut) {
            size_t n = std::min(cut, data.size() - at);
            tvbuf::SumBytes(data.data() + at, n, sum);
            tvbuf::UpdateCRC32(data.data() + at, n, reg);
            tvbuf::UpdateOldCRC(data.data() + at, n, old);
        }
        EXPECT_EQ(sum, SumReference(data));
        EXPECT_EQ(~reg, NewCrcReference(data));
        EXPECT_EQ(old, OldCrcReference(data));
    }
    // The counts include an empty run, the lengths on both sides of 8, and one just above 65,536.
    for (uint64_t count : {0ull, 1ull, 7ull, 8ull, 9ull, 1000ull, 65537ull}) {
        SCOPED_TRACE(count);
        const Bytes ff(count, 0xFF);
        // The shortcuts must hold from registers other than 0, because the erased bytes of a CRC
        // are fed after the data, when the register already holds the data's state.
        for (uint32_t start : {0u, 0x80000001u, 0x12345678u}) {
            uint32_t reg = start, old = start;
            tvbuf::UpdateCRC32(ff.data(), ff.size(), reg);
            tvbuf::UpdateOldCRC(ff.data(), ff.size(), old);
            EXPECT_EQ(tvbuf::FeedErasedCRC32(start, count), reg);
            EXPECT_EQ(tvbuf::FeedErasedOldCRC(start, count), old);
        }
    }
}

// The CRC-32 primitive against zlib over lengths around its 64-byte and
// 256-byte steps, at every alignment and from several registers.
TEST(ChecksumPrimitives, Crc32AgreesWithZlibAtAnyLengthAndAlignment) {
    // Long enough for the longest length at the largest shift: 65,549 + 15 = 65,564 bytes.
    const Bytes data = Random(70000, 3);
    for (size_t length : {size_t{1}, size_t{63}, size_t{255}, size_t{256}, size_t{257}, size_t{319}, size_t{320},
                          size_t{511}, size_t{512}, size_t{767}, size_t{4096}, size_t{65536 + 13}}) {
        for (size_t shift : {size_t{0}, size_t{1}, size_t{7}, size_t{15}}) {
            for (uint32_t start : {0u, 0xFFFFFFFFu, 0x12345678u}) {
                SCOPED_TRACE(testing::Message() << length << " at +" << shift << " from " << start);
                uint32_t reg = start;
                tvbuf::UpdateCRC32(data.data() + shift, length, reg);
                // zlib complements its argument on entry and the register on return, so it gets
                // ~start to begin at the register start, and its result equals ~reg.
                EXPECT_EQ(~reg, static_cast<uint32_t>(crc32_z(~start, data.data() + shift, length)));
            }
        }
    }
}

// Random multi-window buffers against zlib and a plain sum, over ranges that
// start and end inside windows, on window edges and past the buffer.
TEST_F(ChecksumTest, PlainDeviceMatchesZlibOverRanges) {
    const uint64_t size = 4 * W + 123;
    Bytes image = Random(size, 11);
    // A first byte of 0 keeps the random image from beginning like the vendor header used below,
    // whose first byte is 0x7F and which would move the start of the range.
    image[0] = 0;
    Load(image);
    const DeviceView plain = Device(0), old = Device(0, true);
    // Besides the whole buffer, the ranges are one clipped at the buffer's end, two bytes on both
    // sides of a window edge, one with both ends inside windows, one exact window, and the last
    // byte with an open end.
    struct Range {
        uint64_t start, end;
    } ranges[] = {{0, size - 1}, {0, size + 1000}, {W - 1, W}, {3, 3 * W + 17}, {2 * W, 3 * W - 1}, {size - 1, ~0ull}};
    for (const auto& r : ranges) {
        SCOPED_TRACE(testing::Message() << r.start << ".." << r.end);
        // The expected bytes are clipped to the last byte of the buffer, as the sums are expected
        // to do: an end of size + 1000 must give the same as size - 1.
        const Bytes fed = Fed(image, r.start, std::min(r.end, size - 1));
        EXPECT_EQ(tvbuf::CalcChecksum(buf, r.start, r.end, plain, &run), SumReference(fed));
        EXPECT_EQ(buf.BufferChecksum(), SumReference(fed) & 0xFFFF);
        EXPECT_EQ(tvbuf::CalcCRC(buf, r.start, r.end, plain, &run), NewCrcReference(fed));
        EXPECT_EQ(buf.BufferCRC(), NewCrcReference(fed) & 0xFFFF);
        EXPECT_EQ(tvbuf::CalcCRC(buf, r.start, r.end, old, &run), OldCrcReference(fed));
        // The walks must leave no window current; UINT32_MAX can't be the index of one of the five
        // windows here.
        EXPECT_EQ(buf.CurrentWindow(), UINT32_MAX);
    }
}

// Ranges that start and end inside the blocks the sums read, on block edges,
// and in a last block that is not whole; then a stop at a block edge.
TEST_F(ChecksumTest, RangesAcrossBlocks) {
    const uint64_t B = CMemoryMapFile::kBlockSize;
    // Two whole blocks and a third that ends 77 bytes into its fourth window.
    const uint64_t size = 2 * B + 3 * W + 77;
    const Bytes image = Random(size, 21);
    Load(image);
    const DeviceView plain = Device(0), old = Device(0, true);
    // {B - 5, B + 4} takes five bytes from each side of a block edge, {B, 2 * B - 1} is exactly
    // the second block, and {B + 7, B + 7} is a single byte.
    struct Range {
        uint64_t start, end;
    } ranges[] = {{0, size - 1}, {B - 5, B + 4}, {B, 2 * B - 1}, {W + 3, 2 * B + W}, {2 * B + 1, size - 1},
                  {B + 7, B + 7}};
    for (const auto& r : ranges) {
        SCOPED_TRACE(testing::Message() << r.start << ".." << r.end);
        const Bytes fed = Fed(image, r.start, r.end);
        EXPECT_EQ(tvbuf::CalcChecksum(buf, r.start, r.end, plain, &run), SumReference(fed));
        EXPECT_EQ(tvbuf::CalcCRC(buf, r.start, r.end, plain, &run), NewCrcReference(fed));
        EXPECT_EQ(tvbuf::CalcCRC(buf, r.start, r.end, old, &run), OldCrcReference(fed));
    }
    // Cleared at the position of the first window of the second block: the
    // walk goes no further.
    const uint64_t perBlock = B / W;
    host.clear();
    // Message 1 is the range and message 2 is position 0, so message 3 + perBlock is position
    // perBlock + 1, sent when the first window of the second block is done. One closing position
    // follows the stop, which gives the 4 + perBlock messages expected below and puts the stop
    // last but one.
    host.ClearRunFlagAt(3 + perBlock, &run);  // range, first position, then one per window
    EXPECT_EQ(tvbuf::CalcChecksum(buf, 0, size - 1, plain, &run), 0u);
    host.ClearRunFlagAt(0, nullptr);
    const auto messages = Messages();
    ASSERT_EQ(messages.size(), 4 + perBlock);
    EXPECT_EQ(messages[messages.size() - 2], "UM_PROGRESS_POS " + std::to_string(perBlock + 1) + " " +
                                                 std::to_string(CC_CHECKSUM));
    EXPECT_EQ(buf.CurrentWindow(), UINT32_MAX);
}

// Header kind x Algorithm: which bytes are summed and how many count as 0xFF.
TEST_F(ChecksumTest, HeaderSkipsByKindAndAlgorithm) {
    // Each case builds a random image, writes a header into it and states the range that must
    // remain. The sum and the CRC have separate erased counts because they differ: with a vendor
    // header and a range from 100, the sum starts at 1,024 * 255 while the CRC is fed 1,124 erased
    // bytes.
    const uint64_t size = 3 * W + 77;
    struct Case {
        const char* name;
        uint16_t algorithm;
        std::function<void(Bytes&)> header;
        uint64_t start, end;      // the range asked for
        bool ok;
        uint64_t lo, hi;          // the bytes summed
        uint32_t erasedSum;       // the sum's start value
        uint64_t erasedCrc;       // 0xFF bytes fed after the data
    };
    // Clears the first byte so that the random bytes can't pass for the vendor header.
    auto none = [](Bytes& b) { b[0] = 0; };
    auto vendor = [](Bytes& b) { Put(b, 0, "\x7F\xAA\xAF\x7E"); };
    auto smd = [](Bytes& b) { Put(b, 0, "SMDHEADC"); };
    // The four numbers add up to the length of the data behind the 512 header bytes: 1000 + 24 + 0
    // + 7 = 1,031, so the last byte summed is 512 + 1,031 - 1 = 1,542. A length that runs past the
    // buffer is clipped to its end.
    auto mass = [](uint32_t a1) {
        return [a1](Bytes& b) {
            Put(b, 0, "MassImageHeader");
            Put32(b, 16, a1), Put32(b, 32, 24), Put32(b, 48, 0), Put32(b, 64, 7);
        };
    };
    // A nonzero position also puts a vendor header at 0, so that the tag is looked for behind it:
    // with the tag at 1,024 the data starts at 1,024 + 0x8800.
    auto fat = [](size_t at, const char* tag) {
        return [at, tag](Bytes& b) {
            if (at) Put(b, 0, "\x7F\xAA\xAF\x7E");
            else b[0] = 0;
            PutTag(b, at, tag);
        };
    };
    // The data ends at 512 + 1000 + 500 - 1 = 2,011 and includes the header itself. Unlike the
    // Mass lengths, a length beyond the buffer is refused and not clipped.
    auto mango = [](uint32_t first) {
        return [first](Bytes& b) {
            PutTag(b, 0, "eMMCEFS");
            Put32(b, 40, 2), Put32(b, 56, first), Put32(b, 72, 500);
        };
    };
    const uint64_t last = size - 1;
    // In the SMD case a start of 100 moves by the 160 header bytes to 260. Its sum then begins at
    // 160 * 255 + 260 * 255 = 107,100, so the header counts once by itself and once among the
    // bytes before the range, whereas its CRC takes 260 erased bytes.
    const Case cases[] = {
        {"plain", 0, none, 5, size + 100, true, 5, last, 0, 0},
        {"vendor", 0, vendor, 0, last, true, 1024, last, 1024 * 255, 1024},
        {"vendor, range from 100", 0, vendor, 100, last, true, 1124, last, 1024 * 255, 1124},
        {"SMD, Algorithm 300", 300, smd, 100, 2 * W, true, 260, 2 * W, 160 * 255 + 255 * 260, 260},
        {"Mass", 46, mass(1000), 0, last, true, 512, 512 + 1031 - 1, 512 * 255, 512},
        {"Mass beyond the buffer", 46, mass(0xFFFFFF00u), 0, last, true, 512, last, 512 * 255, 512},
        {"Algorithm 259", 259, none, 300, W, true, 300, W, 255 * 300, 300},
        {"Algorithm 259 from 0", 259, none, 0, last, true, 0, last, 0, 0},
        {"FAT 201", 201, fat(0, "FATHEAD"), 0, last, true, 10240, last, 0, 0},
        {"FAT 201, longer tag", 201, fat(0, "FATHEAD32K"), 0, last, false, 0, 0, 0, 0},
        {"FAT 203, no header", 203, none, 0, last, false, 0, 0, 0, 0},
        {"RFS 250, MBRHEAD", 250, fat(0, "MBRHEAD"), 0, last, true, 0x8800, last, 0, 0},
        {"RFS 252 behind a vendor header", 252, fat(1024, "RFSFATVer2"), 0, last, true, 1024 + 0x8800, last,
         1024 * 255, 1024 + 0x8800},
        {"mango", 255, mango(1000), 0, last, true, 0, 511 + 1500, 0, 0},
        {"mango beyond the buffer", 255, mango(static_cast<uint32_t>(size)), 0, last, false, 0, 0, 0, 0},
        {"mango, no header", 255, none, 0, last, false, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes image = Random(size, 23);
        c.header(image);
        Load(image);
        const Bytes fed = c.ok ? Fed(image, c.lo, c.hi) : Bytes{};
        const uint32_t sum = c.ok ? c.erasedSum + SumReference(fed) : 0;
        // A value that isn't the expected one is stored first, so that a refused case shows that
        // the member was set to 0 and not just left alone.
        buf.SetBufferChecksum(1);
        EXPECT_EQ(tvbuf::CalcChecksum(buf, c.start, c.end, Device(c.algorithm), &run), sum);
        EXPECT_EQ(buf.BufferChecksum(), sum & 0xFFFF);
        if (c.ok) {
            char line[80];
            std::snprintf(line, sizeof line, "Checksum : %04X : 0x%llX ~ 0x%llX", sum & 0xFFFF,
                          static_cast<unsigned long long>(c.lo), static_cast<unsigned long long>(c.hi));
            // The log names the range after the header was skipped, not the one asked for: a
            // vendor header with a start of 0 logs 0x400. The line is read before the CRC walks,
            // which log lines of their own.
            EXPECT_EQ(LastLogLine(), line);
        }
        // For a CRC the order of the bytes matters, so the erased ones are appended behind the
        // data. For the sum it doesn't, and a start value is enough.
        const Bytes crcFed = c.ok ? Fed(image, c.lo, c.hi, c.erasedCrc) : Bytes{};
        for (bool menu : {false, true}) {
            const uint32_t crc = !c.ok ? 0 : menu ? OldCrcReference(crcFed) : NewCrcReference(crcFed);
            buf.SetBufferCRC(1);
            EXPECT_EQ(tvbuf::CalcCRC(buf, c.start, c.end, Device(c.algorithm, menu), &run), crc) << menu;
            EXPECT_EQ(buf.BufferCRC(), crc & 0xFFFF);
        }
        // A header that doesn't fit the Algorithm is refused before any progress is sent, and
        // without a message to the user.
        if (!c.ok) {
            EXPECT_TRUE(Messages().empty());
        }
    }
}

// One-bit-wide devices: the checksum takes only the low BufferSize % 8 bits
// of byte BufferSize / 8; the CRC takes that byte whole.
TEST_F(ChecksumTest, OneBitWideDevice) {
    // With 20, byte 20 / 8 = 2 is masked to its low 20 % 8 = 4 bits. With 16 the mask is 0, so
    // byte 2 adds nothing to the checksum, yet the CRC still takes it, which is why three bytes
    // are fed in both cases.
    for (uint64_t size : {20ull, 16ull}) {
        SCOPED_TRACE(size);
        Bytes image = Random(size, 5);
        image[0] = 0;
        Load(image);
        const uint32_t low = image[2] & ((1u << (size % 8)) - 1);
        EXPECT_EQ(tvbuf::CalcChecksum(buf, 0, size - 1, Device(0, 0, 1), &run), image[0] + image[1] + low);
        EXPECT_EQ(tvbuf::CalcCRC(buf, 0, size - 1, Device(0, 0, 1), &run), NewCrcReference(Fed(image, 0, 2)));
    }
}

// Disk images: the partition size fields count as 0xFFFFFFFF, the buffer is
// left as it was.
TEST_F(ChecksumTest, PartitionImageSizeFieldsCountAsErased) {
    const uint64_t size = 3 * W;
    auto bootRecord = [](Bytes& b, size_t at, bool fat32) {
        b[at] = 0xEB, b[at + 2] = 0x90, b[at + 21] = 0xF8, b[at + 510] = 0x55, b[at + 511] = 0xAA;
        // Byte 21 is left out because it was just set to 0xF8. With the bytes around it zero the
        // record counts as FAT32; a nonzero byte 17 makes it FAT16, for which no backup field is
        // expected.
        for (size_t f : {17, 18, 19, 20, 22, 23}) b[at + f] = 0;
        if (!fat32) b[at + 17] = 2;
    };
    auto mbr = [&](bool fat32) {
        return [=](Bytes& b) {
            b[0] = 0, b[510] = 0x55, b[511] = 0xAA;
            // The value is a sector number: 4 * 512 = 2,048.
            Put32(b, 454, 4);  // first partition at 2,048
            bootRecord(b, 2048, fat32);
        };
    };
    // The fields are given as offsets into the image. 3,104 is 6 * 512 + 32, the same field in the
    // copy of the boot record six sectors on. A start of 460 cuts the field at 458 in half, so its
    // last two bytes must still count as 0xFF.
    struct Case {
        const char* name;
        std::function<void(Bytes&)> image;
        std::vector<uint64_t> fields;
        uint64_t start;
    } cases[] = {
        {"MBR, FAT32", mbr(true), {458, 2048 + 32, 2048 + 3104}, 0},
        {"MBR, FAT16", mbr(false), {458, 2048 + 32}, 0},
        {"MBR, range inside a field", mbr(true), {458, 2048 + 32, 2048 + 3104}, 460},
        {"boot record, FAT32", [&](Bytes& b) { bootRecord(b, 0, true); }, {32, 3104}, 0},
        {"boot record, FAT16", [&](Bytes& b) { bootRecord(b, 0, false); }, {32}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes image = Random(size, 31);
        c.image(image);
        Load(image);
        Bytes patched = image;
        // The fields are patched in a copy before the range is cut from it, so a field that lies
        // partly or wholly before the start is handled by the cut.
        for (uint64_t f : c.fields) Put32(patched, f, 0xFFFFFFFF);
        const Bytes fed = Fed(patched, c.start, size - 1);
        EXPECT_EQ(tvbuf::CalcChecksum(buf, c.start, ~0ull, Device(200), &run), SumReference(fed));
        // Never the old CRC for these devices.
        EXPECT_EQ(tvbuf::CalcCRC(buf, c.start, ~0ull, Device(200, true), &run), NewCrcReference(fed));
        EXPECT_EQ(buf.BufferCRC(), NewCrcReference(fed) & 0xFFFF);
        // The replaced fields may exist in the sums alone; the buffer must still hold the original
        // numbers.
        EXPECT_EQ(Contents(), image);
    }

    Bytes plain = Random(size, 3);
    // Breaks the 0x55 0xAA signature. Without it both sums are 0, but the checksum alone tells the
    // user; the messages are cleared in between to show that the CRC stays silent.
    plain[510] = 0;
    Load(plain);
    EXPECT_EQ(tvbuf::CalcChecksum(buf, 0, size - 1, Device(200), &run), 0u);
    EXPECT_EQ(Messages(), std::vector<std::string>{"UM_MESSAGE_REQUEST 4 The MBR/BR header not contains."});
    host.clear();
    EXPECT_EQ(tvbuf::CalcCRC(buf, 0, size - 1, Device(200), &run), 0u);
    EXPECT_TRUE(Messages().empty());
}

// The first position is the window the range starts in, and the closing one repeats the total. A
// start of W + 10 in four windows gives 1, then 2, 3, 4 as windows finish, then 4 again. With 150
// windows a position is sent at each tenth window.
TEST_F(ChecksumTest, ProgressAndStartNotices) {
    struct Case {
        uint64_t windows, start;
        std::vector<WPARAM> positions;  // after the range
    } cases[] = {
        {4, W + 10, {1, 2, 3, 4, 4}},
        {150, 0, {0}},
    };
    for (WPARAM p = 10; p <= 150; p += 10) cases[1].positions.push_back(p);
    cases[1].positions.push_back(150);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.windows);
        Load(Bytes(c.windows * W, 0x5A));
        for (bool crc : {false, true}) {
            host.clear();
            const CommandCode code = crc ? CC_CRC : CC_CHECKSUM;
            if (crc)
                tvbuf::NotifyAndCalcCRC(buf, c.start, ~0ull, Device(0), &run);
            else
                tvbuf::NotifyAndCalcChecksum(buf, c.start, ~0ull, Device(0), &run);
            // The Notify functions send this start notice before the range; the plain Calc
            // functions don't, so the message counts in the stop tests begin with the range.
            std::vector<std::string> expected = {"UM_MESSAGE_REQUEST 5 " + std::to_string(code) + " -1",
                                                 "UM_PROGRESS_RANGE " + std::to_string(c.windows) + " " +
                                                     std::to_string(code)};
            for (WPARAM p : c.positions)
                expected.push_back("UM_PROGRESS_POS " + std::to_string(p) + " " + std::to_string(code));
            EXPECT_EQ(Messages(), expected);
        }
    }
}

// Clearing the run flag during the walk stops it; both members read 0.
TEST_F(ChecksumTest, StopClearsTheResults) {
    Load(Random(6 * W, 9));
    for (bool crc : {false, true}) {
        SCOPED_TRACE(crc);
        buf.SetBufferChecksum(7);
        buf.SetBufferCRC(7);
        // The turn before left the flag at 0, and a walk that starts with it cleared wouldn't
        // reach the window where this test stops it.
        run = 1;
        host.clear();
        // The flag falls with position 2, the fourth message. The closing position, 6 for the six
        // windows, makes the fifth.
        host.ClearRunFlagAt(4, &run);  // range, first position, two windows
        const uint32_t result = crc ? tvbuf::CalcCRC(buf, 0, ~0ull, Device(0), &run)
                                    : tvbuf::CalcChecksum(buf, 0, ~0ull, Device(0), &run);
        EXPECT_EQ(result, 0u);
        EXPECT_EQ(crc ? buf.BufferCRC() : buf.BufferChecksum(), 0);
        // No window after the stop; the final position is still sent.
        const auto messages = Messages();
        ASSERT_EQ(messages.size(), 5u);
        EXPECT_EQ(messages.back(), "UM_PROGRESS_POS 6 " + std::to_string(crc ? CC_CRC : CC_CHECKSUM));
        EXPECT_EQ(buf.CurrentWindow(), UINT32_MAX);
    }
}

// Runs of a buffer the file system holds as holes or unwritten space (zero
// fills, punched pages, never written) read as zeros; bytes written through a
// view and not yet written back count as data. Every sum over any range
// equals the sum of the bytes one by one.
TEST_F(ChecksumTest, HolesAndDirtyViewsGiveTheSumsOfTheirBytes) {
    // Four seeds each run 40 random writes and zero fills on the buffer and on the image alike,
    // punch a run of pages, and then compare the sums over ranges placed around the data runs that
    // the file reports.
    const uint64_t B = CMemoryMapFile::kBlockSize;
    const uint64_t size = 2 * B + 5 * W + 123;
    const DeviceView plain = Device(0), old = Device(0, true), headerless = Device(300),
                          headerlessOld = Device(300, true);
    bool sawHoles = false;
    for (uint32_t seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(seed);
        ASSERT_NO_FATAL_FAILURE(Make(size));
        ASSERT_TRUE(buf.FillData(0, size, 0));  // the buffer keeps its bytes from the seed before
        Bytes image(size, 0);
        std::mt19937_64 rng(seed);
        auto pick = [&](uint64_t n) { return static_cast<uint64_t>(rng() % n); };
        for (int op = 0; op < 40; ++op) {
            const uint64_t at = pick(size);
            // At least 1 byte and at most size - at, so an operation can't run past the end. Fills
            // of the last kind may reach a block, the others three windows.
            const uint64_t length = 1 + pick(std::min<uint64_t>(size - at, op % 4 == 3 ? B : 3 * W));
            const Bytes data = Random(static_cast<size_t>(length), static_cast<uint32_t>(rng()));
            switch (op % 4) {
                case 0:  // written
                    ASSERT_TRUE(buf.WriteData(at, data.data(), length));
                    std::copy(data.begin(), data.end(), image.begin() + static_cast<long>(at));
                    break;
                case 1: {  // up to its window's end, under a view of it
                    // The count returned limits the write to the window just mapped, so that the
                    // bytes go in while a view of them is open.
                    const uint64_t n = std::min<uint64_t>(length, buf.MapBlockAt(at, ViewAccess::Read));
                    ASSERT_GT(n, 0u);
                    ASSERT_TRUE(buf.WriteData(at, data.data(), n));
                    std::copy(data.begin(), data.begin() + static_cast<long>(n), image.begin() + static_cast<long>(at));
                    break;
                }
                case 2:  // zero fills, short and long
                case 3:
                    ASSERT_TRUE(buf.FillData(at, length, 0));
                    std::fill(image.begin() + static_cast<long>(at), image.begin() + static_cast<long>(at + length), 0);
                    break;
            }
        }
        // A punched run behind the data, apart from the fills.
        const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
        // Rounds up to a page, as punching frees whole pages and merely zeroes parts of them. With
        // pages of 4,096 a pick of 5,000 gives 8,192. Picking below size - 4 * page leaves room
        // for the rounding and the three pages punched.
        const uint64_t punch = (pick(size - 4 * page) + page - 1) / page * page;
        // The image is zeroed only if the punch succeeds; where the file system can't do it,
        // buffer and image both keep their data.
        if (fallocate(buf.FileDescriptor(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(punch),
                      static_cast<off_t>(3 * page)) == 0)
            std::fill(image.begin() + static_cast<long>(punch), image.begin() + static_cast<long>(punch + 3 * page), 0);

        // Ranges that start and end inside holes and inside data: the edges
        // of the runs the file reports, moved by a few bytes, and random ones.
        std::vector<uint64_t> edges = {0, size - 1};
        uint64_t dataBytes = 0;
        const int fd = buf.FileDescriptor();
        for (off_t at = 0; at < static_cast<off_t>(size);) {
            const off_t data = lseek(fd, at, SEEK_DATA);
            // A negative result means that no data follows, so the rest is a hole. Otherwise
            // SEEK_HOLE finds at least the end of the file, which lies behind the data, so the
            // loop moves forward.
            if (data < 0) break;
            const off_t hole = lseek(fd, data, SEEK_HOLE);
            edges.push_back(static_cast<uint64_t>(data));
            edges.push_back(static_cast<uint64_t>(hole));
            dataBytes += static_cast<uint64_t>(std::min<off_t>(hole, static_cast<off_t>(size)) - data);
            at = hole;
        }
        // Gives a position from four bytes before an edge to four behind it: for 100, a value from
        // 96 to 104. Close to 0 it starts at 0 so as not to wrap.
        auto nearEdge = [&] {
            const uint64_t e = edges[pick(edges.size())];
            return (e >= 4 ? e - 4 : 0) + pick(9);
        };
        std::vector<std::pair<uint64_t, uint64_t>> ranges = {{0, size - 1}, {0, ~0ull}};
        for (int i = 0; i < 6; ++i) {
            // The first value stays inside the buffer and the second may pass its end by up to
            // five bytes. Since the smaller becomes the start, the start is inside the buffer in
            // either case.
            const uint64_t a = std::min(nearEdge(), size - 1);
            const uint64_t b = std::min(nearEdge(), size + 5);
            ranges.emplace_back(std::min(a, b), std::max(a, b));
            const uint64_t c = pick(size), d = pick(size);
            ranges.emplace_back(std::min(c, d), std::max(c, d));
        }
        for (const auto& [start, end] : ranges) {
            SCOPED_TRACE(testing::Message() << start << ".." << end);
            const uint64_t last = std::min(end, size - 1);
            const Bytes fed = Fed(image, start, last);
            EXPECT_EQ(tvbuf::CalcChecksum(buf, start, end, plain, &run), SumReference(fed));
            EXPECT_EQ(tvbuf::CalcCRC(buf, start, end, plain, &run), NewCrcReference(fed));
            EXPECT_EQ(tvbuf::CalcCRC(buf, start, end, old, &run), OldCrcReference(fed));
            // Devices that count the bytes before the range as erased.
            EXPECT_EQ(tvbuf::CalcChecksum(buf, start, end, headerless, &run),
                      SumReference(fed) + 255u * static_cast<uint32_t>(start));
            const Bytes erased = Fed(image, start, last, start);
            EXPECT_EQ(tvbuf::CalcCRC(buf, start, end, headerless, &run), NewCrcReference(erased));
            EXPECT_EQ(tvbuf::CalcCRC(buf, start, end, headerlessOld, &run), OldCrcReference(erased));
        }
        sawHoles |= dataBytes < size;
    }
    // Skipping ends the test here, after the sums of all seeds were compared. What follows depends
    // on holes that the file system reports.
    if (!sawHoles) GTEST_SKIP() << "the file system reports no holes";

    // A buffer that holds a few bytes is summed without reading its holes.
    ASSERT_TRUE(buf.FillData(0, size, 0));
    const Bytes data = Random(100, 6);
    ASSERT_TRUE(buf.WriteData(B + 5, data.data(), data.size()));
    Bytes image(size, 0);
    std::copy(data.begin(), data.end(), image.begin() + static_cast<long>(B + 5));
    const uint64_t before = BytesReadByProcess();
    // Zeros add nothing to a sum, so the 100 bytes are enough as its reference. A CRC depends on
    // the position of the bytes and needs the whole image.
    EXPECT_EQ(tvbuf::CalcChecksum(buf, 0, size - 1, plain, &run), SumReference(data));
    EXPECT_EQ(tvbuf::CalcCRC(buf, 0, size - 1, old, &run), OldCrcReference(image));
    const uint64_t after = BytesReadByProcess();
    if (before != UINT64_MAX && after != UINT64_MAX) {
        // The two walks would read about twice the size if they read everything. Half the size
        // leaves room for the blocks that hold data and for other reads of the process, which are
        // counted too.
        EXPECT_LT(after - before, size / 2);
    }

    // A FAT32 disk image whose partition lies behind a hole, the backup size
    // field inside one: the size fields still count as 0xFFFFFFFF.
    const uint64_t partition = B + W;
    image.assign(size, 0);
    image[510] = 0x55, image[511] = 0xAA;
    Put32(image, 454, static_cast<uint32_t>(partition / 512));
    Put32(image, 458, 12345);
    const size_t at = static_cast<size_t>(partition);
    image[at] = 0xEB, image[at + 2] = 0x90, image[at + 21] = 0xF8, image[at + 510] = 0x55, image[at + 511] = 0xAA;
    Put32(image, at + 32, 777);
    ASSERT_TRUE(buf.FillData(0, size, 0));
    // Just the two sectors with records are written. The backup field at partition + 3,104 stays
    // in the hole, so it must be replaced even though no data is stored there.
    ASSERT_TRUE(buf.WriteData(0, image.data(), 512));
    ASSERT_TRUE(buf.WriteData(partition, image.data() + at, 512));
    Bytes patched = image;
    Put32(patched, 458, 0xFFFFFFFF);
    Put32(patched, at + 32, 0xFFFFFFFF);
    Put32(patched, at + 3104, 0xFFFFFFFF);
    // From the beginning, from the middle of the field at 458, and from behind the first sector's
    // field, where just the two fields of the partition count.
    for (uint64_t start : {uint64_t{0}, uint64_t{460}, uint64_t{W}}) {
        SCOPED_TRACE(start);
        const Bytes fed = Fed(patched, start, size - 1);
        EXPECT_EQ(tvbuf::CalcChecksum(buf, start, ~0ull, Device(200), &run), SumReference(fed));
        EXPECT_EQ(tvbuf::CalcCRC(buf, start, ~0ull, Device(200), &run), NewCrcReference(fed));
    }
    EXPECT_EQ(Contents(), image);
}

// A buffer file cut short under the buffer fails the sums, holes or not.
TEST_F(ChecksumTest, BufferFileCutShortFails) {
    const uint64_t size = 4 * W;
    ASSERT_NO_FATAL_FAILURE(Make(size));
    const Bytes data = Random(100, 8);
    ASSERT_TRUE(buf.WriteData(W, data.data(), data.size()));
    // The buffer still takes itself for four windows while its file ends after three, so a walk
    // over the full range meets a window without bytes.
    ASSERT_EQ(ftruncate(buf.FileDescriptor(), static_cast<off_t>(3 * W)), 0);
    // Nonzero values show that a failed walk sets the members to 0 and doesn't leave the last
    // results standing.
    buf.SetBufferChecksum(7);
    buf.SetBufferCRC(7);
    EXPECT_EQ(tvbuf::CalcChecksum(buf, 0, size - 1, Device(0), &run), 0u);
    EXPECT_EQ(tvbuf::CalcCRC(buf, 0, size - 1, Device(0), &run), 0u);
    EXPECT_EQ(buf.BufferChecksum(), 0);
    EXPECT_EQ(buf.BufferCRC(), 0);
    // The part the file still holds sums as before.
    EXPECT_EQ(tvbuf::CalcChecksum(buf, 0, 3 * W - 1, Device(0), &run), SumReference(data));
}

// No buffer has been made at this point, so the range has nothing behind it; the sums must return
// 0 and clear both members.
TEST_F(ChecksumTest, NoBufferOrNoRecordGivesZero) {
    buf.SetBufferChecksum(7);
    buf.SetBufferCRC(7);
    EXPECT_EQ(tvbuf::CalcChecksum(buf, 0, 100, Device(0), &run), 0u);
    EXPECT_EQ(tvbuf::CalcCRC(buf, 0, 100, Device(200), &run), 0u);
    EXPECT_EQ(buf.BufferChecksum(), 0);
    EXPECT_EQ(buf.BufferCRC(), 0);
    // Now there is a buffer whose bytes would add up to 100, so a result of 0 can come only from
    // the missing device record.
    Load(Bytes(100, 1));
    buf.SetBufferChecksum(7);
    EXPECT_EQ(tvbuf::CalcChecksum(buf, 0, 99, 0, &run), 0u);  // no library
    EXPECT_EQ(buf.BufferChecksum(), 0);
    EXPECT_TRUE(Messages().empty());
}

}  // namespace
