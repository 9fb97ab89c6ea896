/*
 * Checks a programmer unit's device library from its cache file to its download: older records
 * turned into the 344-byte form, cache files written, read and refused, lookups, and the lists
 * fetched over a connection. The file tests build their input byte by byte, put it where
 * CTVKLibrary looks for it and compare what LoadSelectFile makes of it. The download tests run
 * CNETLibrary against a scripted loopback server, whose replies, pauses and closes are set for
 * each request name, and at the end against the simulated unit program. GetLibrary leaves its
 * result in the cache file, so those tests load that file to see the records.
 */
#include "control/core/tvk_library.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <signal.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <thread>

#include "control/dialogs/logic/device_filter.h"
#include "control/net/library_download.h"
#include "control/core/model_values.h"
#include "control/net/net_library.h"
#include "loopback_server.h"
#include "models/tarvel_k/tarvel_k_values.h"
#include "tests/support/recording_host.h"
#include "tests/support/sim_unit.h"
#include "tests/support/test_env.h"

namespace {

// Little-endian stores into a byte string.
void Put(std::string& b, size_t at, uint64_t v, size_t n) {
    // The shift binds tighter than the mask, so step i takes byte i of v: 0x0123 with n = 2 stores
    // 23, then 01. The string is not grown, so at + n must lie inside it.
    for (size_t i = 0; i < n; ++i) b[at + i] = static_cast<char>(v >> (8 * i) & 0xFF);
}
// The result is zero-extended whatever the field means: four bytes FF come back as 4294967295, and
// a caller that wants a signed value has to cast it to the field's own width first.
uint64_t Get(const uint8_t* p, size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[at + i]) << (8 * i);
    return v;
}

// A cache file starts with these 32 bytes: the version text padded with NULs to 12, then the
// counts of devices, manufacturers, adapters, packages and pin records, four bytes each. The
// counts are signed so that a test can plant a negative one. A version longer than 12 bytes would
// be overwritten by the device count.
std::string Header(const char* version, int32_t d, int32_t m, int32_t a, int32_t p, int32_t i) {
    std::string h(32, '\0');
    std::memcpy(h.data(), version, std::strlen(version));
    Put(h, 12, static_cast<uint32_t>(d), 4);
    Put(h, 16, static_cast<uint32_t>(m), 4);
    Put(h, 20, static_cast<uint32_t>(a), 4);
    Put(h, 24, static_cast<uint32_t>(p), 4);
    Put(h, 28, static_cast<uint32_t>(i), 4);
    return h;
}

// Pads with NULs or cuts. A text exactly as long as the field gets no terminator, which is a valid
// field in these files: "TSOP" in 8 bytes has four NULs after it, 40 letters in 40 bytes have
// none.
std::string Field(const std::string& text, size_t size) {
    std::string f(size, '\0');
    std::memcpy(f.data(), text.data(), std::min(text.size(), size));
    return f;
}

// A VER1.0 (128) or VER2.0 (136) record: a byte pattern with a name and a text.
std::string OldRecord(size_t size, uint8_t manufacturer, uint16_t flags) {
    std::string r(size, '\0');
    // 37 is odd, so the pattern does not repeat within 256 bytes and no two bytes of a record are
    // alike at this point (11, 48, 85 and so on). A field copied from a wrong offset therefore
    // shows up as a wrong value.
    for (size_t i = 0; i < size; ++i) r[i] = static_cast<char>((i * 37 + 11) & 0xFF);
    r[8] = static_cast<char>(manufacturer);
    Put(r, 50, flags, 2);
    // The text field takes the last 14 bytes in both formats: 128 - 114 and 136 - 122.
    const size_t text = size == 128 ? 114 : 122;
    // The counts 12 and 4 include the NUL of each literal. Without it the pattern bytes that
    // follow would be read as part of the name or the text.
    std::memcpy(r.data() + 9, "DEVICE-NAME", 12);
    std::memcpy(r.data() + text, "TXT", 4);
    return r;
}

// A VER3.0 record.
std::string Record(uint8_t manufacturer, const std::string& name, int64_t size = 0x1000, uint8_t width = 8) {
    std::string r(344, '\0');
    r[6] = static_cast<char>(manufacturer);
    // The name field is bytes 7 to 37. A name of 31 letters fills it and has no NUL behind it.
    std::memcpy(r.data() + 7, name.data(), std::min<size_t>(name.size(), 31));
    // -1 in the buffer end here and in the checksum end at 104 means not given. Loading computes
    // both from the size at 272 and the width at 280, so a record made here comes back from a load
    // with other ends than it was written with.
    Put(r, 88, static_cast<uint64_t>(-1), 8);
    Put(r, 104, static_cast<uint64_t>(-1), 8);
    Put(r, 272, static_cast<uint64_t>(size), 8);
    r[280] = static_cast<char>(width);
    Put(r, 316, 7, 4);
    return r;
}

// The whole record as bytes, so a comparison also covers the bytes that no named field stands for.
std::string Bytes(const TVKDeviceRecord& d) { return std::string(reinterpret_cast<const char*>(&d), sizeof d); }

class LibraryTest : public tvtest::IsolatedTest {
protected:
    std::string CachePath(const char* name = "select_tvk.dat") { return env.moduleDir() + "/" + name; }

    // A valid one-device VER3.0 file so that refusals can be seen emptying it.
    void LoadGood() {
        // One device, one 27-byte manufacturer name and no version text after it: a file may end
        // there and still load.
        tvtest::WriteFile(CachePath(), Header("VER3.0", 1, 1, 0, 0, 0) + Record(0, "GOOD") + Field("Maker", 27));
        ASSERT_TRUE(lib.LoadSelectFile(1)) << lib.LastError();
        ASSERT_FALSE(lib.IsEmpty());
    }

    CTVKLibrary lib{TarvelKValues()};
};

// Every destination field of an older record, by the conversion table.
TEST_F(LibraryTest, OlderRecordsConvertFieldByField) {
    // dest is an offset in the 344-byte record, v1 and v2 are offsets in the 128-byte and 136-byte
    // ones. {48, 2, 76, 80} says that two bytes land at 48, taken from 76 in the one format and
    // from 80 in the other.
    struct Row {
        size_t dest, size, v1, v2;  // v1/v2 == 0xFFFF: zero in that format
    };
    constexpr size_t none = 0xFFFF;
    // The older formats agree up to offset 64. The size there has four bytes in the 128-byte
    // record and eight in the 136-byte one, so the fields after it sit four bytes further on (68
    // and 72). Past the words at 92 and 94, which only the larger record has, the distance is
    // eight (88 and 96).
    const Row copies[] = {
        {2, 2, 0, 0},     {4, 2, 2, 2},     {6, 1, 8, 8},     {38, 2, 40, 40},    {40, 1, 42, 42},
        {42, 2, 44, 44},  {44, 2, 46, 46},  {46, 2, 48, 48},  {48, 2, 76, 80},    {50, 2, 104, 112},
        {52, 2, 112, 120}, {256, 2, 54, 54}, {260, 1, 56, 56}, {261, 1, 57, 57},  {264, 1, 58, 58},
        {266, 2, 60, 60}, {280, 1, 68, 72}, {282, 2, 70, 74}, {284, 2, 72, 76},   {286, 2, 74, 78},
        {288, 1, 88, 96}, {290, 2, 84, 88}, {292, 2, 86, 90}, {294, 2, none, 92}, {296, 2, none, 94},
        {304, 4, 96, 104}, {308, 4, 100, 108}, {312, 4, 4, 4},
    };
    for (size_t size : {size_t{128}, size_t{136}}) {
        SCOPED_TRACE(size);
        const bool v1 = size == 128;
        std::string src = OldRecord(size, 51, 0x0007);
        // The size starts at 64 in both formats, so its top byte is 67 when it has four bytes and
        // 71 when it has eight.
        src[v1 ? 67 : 71] = static_cast<char>(0xF0);  // a negative size
        std::vector<TVKDeviceRecord> out(2);
        // Filled with 0xEE beforehand, so a byte that the conversion does not write is told apart
        // from one that it sets to zero.
        std::memset(static_cast<void*>(out.data()), 0xEE, sizeof(TVKDeviceRecord) * 2);
        std::string two = src + src;
        if (v1) ConvertV1Devices(reinterpret_cast<const uint8_t*>(two.data()), out.data(), 2);
        else ConvertV2Devices(reinterpret_cast<const uint8_t*>(two.data()), out.data(), 2);
        const auto* s = reinterpret_cast<const uint8_t*>(src.data());
        // The second of the two records is the one checked: a wrong step in the source or in the
        // output would spoil it while the first still looked right.
        const auto* d = reinterpret_cast<const uint8_t*>(&out[1]);
        std::vector<bool> covered(344, false);
        auto cover = [&](size_t at, size_t n) {
            for (size_t i = 0; i < n; ++i) covered[at + i] = true;
        };
        for (const Row& row : copies) {
            SCOPED_TRACE(row.dest);
            const size_t from = v1 ? row.v1 : row.v2;
            // For these two fields a single source byte fills a two-byte word. Reading both bytes
            // back and comparing with the one byte also requires the upper byte to be zero.
            const size_t destSize = (row.dest == 264 || row.dest == 288) ? 2 : row.size;  // byte into a word
            if (from != none) {
                EXPECT_EQ(Get(d, row.dest, destSize), Get(s, from, row.size));
            }
            cover(row.dest, destSize);
        }
        EXPECT_EQ(d[0], 3);
        // The source flags 0x0007 keep their bits and gain 0x0F00.
        EXPECT_EQ(Get(d, 54, 2), 0x0F07u);
        EXPECT_EQ(out[1].BufferEnd, -1);
        EXPECT_EQ(out[1].ChecksumEnd, -1);
        // The four-byte size must be sign-extended. With 0xF0 in its top byte it is negative as a
        // 32-bit value; widened without the sign it would turn into a large positive size and fail
        // the next check.
        EXPECT_EQ(out[1].Size, v1 ? static_cast<int64_t>(static_cast<int32_t>(Get(s, 64, 4)))
                                  : static_cast<int64_t>(Get(s, 64, 8)));
        EXPECT_LT(out[1].Size, 0);
        EXPECT_STREQ(out[1].Name, "DEVICE-NAME");
        EXPECT_STREQ(out[1].Text, "TXT");
        // Fields with checks of their own are marked too. For name and text this leaves the bytes
        // after the NUL open, since they may hold what followed the text in the source.
        cover(0, 1), cover(54, 2), cover(88, 8), cover(104, 8), cover(272, 8), cover(7, 31), cover(324, 20);
        for (size_t i = 0; i < 344; ++i)
            if (!covered[i]) {
                // Bytes that neither the table nor the line above accounts for have no source in
                // the older formats and must come out as zero, not as the 0xEE fill.
                EXPECT_EQ(d[i], 0) << "byte " << i;
            }
        EXPECT_EQ(Bytes(out[0]), Bytes(out[1]));
    }
}

TEST_F(LibraryTest, OlderRecordEdges) {
    std::string src = OldRecord(128, 1, 0);
    // A 6 in this word comes out as 0, although the test above finds the same word copied
    // unchanged when it holds the pattern value 0xD6B1.
    Put(src, 46, 6, 2);
    std::memset(src.data() + 9, 'N', 31);  // no NUL before the next field
    std::memset(src.data() + 114, 'T', 14);
    TVKDeviceRecord d;
    ConvertV1Devices(reinterpret_cast<const uint8_t*>(src.data()), &d, 1);
    EXPECT_EQ(d.u044, 0);
    EXPECT_EQ(d.NameView(), std::string(31, 'N'));  // fills the field
    // The 14 letters fill the old text field but not the new one, which has 20 bytes.
    EXPECT_EQ(d.TextView(), std::string(14, 'T'));
}

TEST_F(LibraryTest, MenuStyleOfLoadedOlderFiles) {
    // Loading adds 0x0F00 to the flags of an older record, and 0x1000 as well for manufacturer 100
    // in these cases: 0x2002 becomes 0x3F02, while manufacturer 5 without flags gives 0x0F00.
    struct Case {
        const char* version;
        size_t size;
        uint8_t manufacturer;
        uint16_t flags;
        uint16_t expected;
    } cases[] = {
        {"VER1.0", 128, 100, 0x0001, 0x1F01},
        {"VER1.0", 128, 5, 0x0001, 0x0F01},
        {"VER2.0", 136, 100, 0x2002, 0x3F02},
        {"VER2.0", 136, 5, 0x0000, 0x0F00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version + std::to_string(c.manufacturer));
        // The header counts no manufacturers at all, yet the record names one by number: a number
        // outside the table does not make a file unreadable.
        tvtest::WriteFile(CachePath(), Header(c.version, 1, 0, 0, 0, 0) + OldRecord(c.size, c.manufacturer, c.flags));
        ASSERT_TRUE(lib.LoadSelectFile(1)) << lib.LastError();
        EXPECT_EQ(lib.Device(0)->MenuStyle, c.expected);
        EXPECT_STREQ(lib.Device(0)->Name, "DEVICE-NAME");
    }
}

TEST_F(LibraryTest, ComputedEndsWhenLoaded) {
    // An end of -1 becomes the byte size less one less the start. 0x100000 units of 16 bits are
    // 0x200000 bytes, so start 0 gives 0x1FFFFF and start 0x100 gives 0x1FFEFF. The buffer range
    // and the checksum range are worked out separately, each from its own start.
    struct Case {
        int64_t size;
        uint8_t width;
        int64_t start, end, sumStart, sumEnd;
        int64_t expectedEnd, expectedSumEnd;
    } cases[] = {
        {0x100000, 16, 0, -1, 0, -1, 0x1FFFFF, 0x1FFFFF},
        {0x100000, 16, 0x100, -1, 0x10, -1, 0x1FFEFF, 0x1FFFEF},
        {0x100000, 12, 0, -1, 0, -1, 0xFFFFF, 0xFFFFF},  // 12 / 8 is 1
        {0x100000, 8, 0, 0x1234, 0, 0x55, 0x1234, 0x55},  // given ends stay
        {int64_t{1} << 40, 32, 0, -1, 0, -1, (int64_t{1} << 42) - 1, (int64_t{1} << 42) - 1},
        {int64_t{1} << 62, 64, 0, -1, 0, -1, -1, -1},  // no usable size: nothing computed
        {-8, 8, 0, -1, 0, -1, -1, -1},
    };
    std::string records;
    for (const Case& c : cases) {
        std::string r = Record(0, "D", c.size, c.width);
        Put(r, 80, static_cast<uint64_t>(c.start), 8);
        Put(r, 88, static_cast<uint64_t>(c.end), 8);
        Put(r, 96, static_cast<uint64_t>(c.sumStart), 8);
        Put(r, 104, static_cast<uint64_t>(c.sumEnd), 8);
        records += r;
    }
    const int32_t n = static_cast<int32_t>(std::size(cases));
    // All the cases go into one file, so the records with an overflowing and a negative size also
    // show that a bad size leaves the ends at -1 without the file being refused.
    tvtest::WriteFile(CachePath(), Header("VER3.0", n, 1, 0, 0, 0) + records + Field("M", 27));
    ASSERT_TRUE(lib.LoadSelectFile(1)) << lib.LastError();
    for (int32_t i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lib.Device(i)->BufferEnd, cases[i].expectedEnd);
        EXPECT_EQ(lib.Device(i)->ChecksumEnd, cases[i].expectedSumEnd);
    }
}

// Sizes in unsigned 64-bit arithmetic: a product beyond the largest buffer,
// or one that would overflow, gives no size instead of a wrapped one.
TEST(DeviceSizeTest, ByteAndBufferSizes) {
    // The limit is 2^48 bytes, as the case of width 64 shows: 2^45 units of eight bytes reach it
    // exactly and are accepted, one unit more is refused.
    constexpr uint64_t kMax = kMaxDeviceBytes;
    struct Case {
        uint8_t width;
        int64_t size;
        // bytes is the size times the whole bytes in the width, so width 1 gives 0; buffer is what
        // has to be allocated, where width 1 counts one byte for each fuse. No value means that
        // the size cannot be used, which is not the same as the 0 that an empty device gives for
        // bytes.
        std::optional<uint64_t> bytes, buffer;
    } cases[] = {
        {8, 0x1000, 0x1000, 0x1000},
        {16, 0x800, 0x1000, 0x1000},
        {12, 0x800, 0x800, 0x800},          // 12 / 8 is 1
        {1, 2194, 0, 2194},                 // one buffer byte per fuse
        {0, 0x1000, 0, std::nullopt},
        {8, 0, 0, std::nullopt},
        {8, -1, std::nullopt, std::nullopt},
        {1, -1, std::nullopt, std::nullopt},
        {64, int64_t{1} << 45, kMax, kMax},  // the largest buffer
        {64, (int64_t{1} << 45) + 1, std::nullopt, std::nullopt},
        {64, int64_t{1} << 62, std::nullopt, std::nullopt},  // 2^65: overflows 64 bits
        {255, INT64_MAX, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.size));
        TVKDeviceRecord r{};
        std::memcpy(r.Name, "DEV", 3);
        r.Width = c.width;
        r.Size = c.size;
        EXPECT_EQ(r.ByteSize(), c.bytes);
        EXPECT_EQ(tvlib::BufferSizeOf(r), c.buffer);
        // The problem text and the buffer size must agree: a device has a text exactly when it has
        // no buffer size, so a caller may test either.
        EXPECT_EQ(tvlib::DeviceSizeProblem(r).empty(), c.buffer.has_value());
    }
    TVKDeviceRecord huge{};
    // The message has to take the name by the width of its field. Reading on to a NUL would run
    // into the fields behind it.
    std::memset(huge.Name, 'H', sizeof huge.Name);  // a full-width name, no NUL
    huge.Width = 64;
    huge.Size = int64_t{1} << 62;
    EXPECT_EQ(tvlib::DeviceSizeProblem(huge), "Device " + std::string(31, 'H') +
                                                   " refused: size 4611686018427387904 of width 64 gives no usable "
                                                   "buffer.");
}

TEST_F(LibraryTest, WriteAndLoadRoundTrip) {
    TVKLibraryTables t;
    for (int i = 0; i < 3; ++i) {
        TVKDeviceRecord d{};
        std::string r = Record(static_cast<uint8_t>(i), "DEV" + std::to_string(i), 0x2000 + i, 16);
        // Each record gets its own value here (0xA0, 0xA1, 0xA2), so a writer that drops these
        // bytes or mixes up the records fails the comparison below.
        for (size_t at : {1, 3, 41, 58, 63, 262, 268, 300, 303, 311}) r[at] = static_cast<char>(0xA0 + i);  // unit bytes
        Put(r, 88, 0x77, 8);  // a given end is written as it is
        std::memcpy(&d, r.data(), sizeof d);
        t.Devices.push_back(d);
    }
    t.Manufacturers = {{"Alpha"}, {"Beta"}, {"Gamma"}};
    t.Adapters = {{"ADP-1"}, {""}};
    t.Packages = {{"TSOP"}};
    PinInfoRecord pin{};
    pin.Package = 0;
    pin.PinCount = 48;
    pin.u000[0] = 0x5A;
    // The same pin record twice: entry 1 can be read back only if the second one was written and
    // counted.
    t.PinInfos = {pin, pin};

    struct Case {
        std::string version;
        size_t trailer;
    } cases[] = {{"TVK-1007-22A", 20}, {"", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        ASSERT_TRUE(lib.WriteSelectFile(1, t, c.version)) << lib.LastError();
        const std::string file = tvtest::ReadFile(CachePath());
        // Header, three devices, three maker names, two adapters, one package and two pin records
        // make 32 + 1032 + 81 + 80 + 8 + 48 = 1281 bytes; the version text raises that to 1301.
        ASSERT_EQ(file.size(), 32 + 3 * 344 + 3 * 27 + 2 * 40 + 8 + 2 * 24 + c.trailer);
        EXPECT_EQ(file.substr(0, 32), Header("VER3.0", 3, 3, 2, 1, 2));
        if (c.trailer) {
            EXPECT_EQ(file.substr(file.size() - 20), Field(c.version, 20));
        }

        ASSERT_TRUE(lib.LoadSelectFile(1)) << lib.LastError();
        ASSERT_EQ(lib.DeviceCount(), 3);
        for (int i = 0; i < 3; ++i) {
            TVKDeviceRecord expected = t.Devices[static_cast<size_t>(i)];
            // The file holds the records as they were handed in, with -1 for an end not given, and
            // the ends are computed by the load. The expected record therefore goes through the
            // same step before the bytes are compared.
            ApplyComputedDefaults(expected);
            EXPECT_EQ(Bytes(*lib.Device(i)), Bytes(expected));
        }
        // 0x2000 units of 16 bits are 0x4000 bytes, so the checksum range ends at 0x3FFF. The
        // buffer end stays at the given 0x77.
        EXPECT_EQ(lib.Device(0)->ChecksumEnd, 2 * 0x2000 - 1);
        EXPECT_STREQ(lib.GetManufacturerName(2), "Gamma");
        EXPECT_STREQ(lib.GetAdapterName(1), "");
        EXPECT_STREQ(lib.GetPackageName(0), "TSOP");
        EXPECT_EQ(lib.GetPinInfo(1)->PinCount, 48);
        EXPECT_EQ(lib.GetPinInfo(1)->u000[0], 0x5A);
        EXPECT_STREQ(lib.LibraryVersion, c.version.c_str());
    }
}

TEST_F(LibraryTest, CacheFileNames) {
    // The number in the name is the selection less one: 1 gives select0, 2 gives select1, and 0
    // gives select-1. Without per-unit files the selection has no effect on the name.
    struct Case {
        BOOL perUnit;
        int32_t selection;
        const char* name;
    } cases[] = {{FALSE, 2, "select_tvk.dat"}, {TRUE, 1, "select0_tvk.dat"}, {TRUE, 2, "select1_tvk.dat"},
                 {TRUE, 0, "select-1_tvk.dat"}};
    for (const Case& c : cases) {
        lib.PerUnitFiles = c.perUnit;
        EXPECT_EQ(lib.CacheFilePath(c.selection), CachePath(c.name));
    }
    lib.PerUnitFiles = TRUE;
    // Only the second unit's file exists. Selection 1 must fail rather than fall back to a file
    // that belongs to the other unit.
    tvtest::WriteFile(CachePath("select1_tvk.dat"), Header("VER3.0", 1, 1, 0, 0, 0) + Record(0, "U2") + Field("M", 27));
    EXPECT_FALSE(lib.LoadSelectFile(1));
    EXPECT_TRUE(lib.LoadSelectFile(2));
}

TEST_F(LibraryTest, DamagedFilesLeaveTheLibraryEmpty) {
    const std::string one = Record(0, "D");
    const std::string m = Field("M", 27);
    // In most cases a valid file is changed in one place. 0x7FFFFFFF devices of 344 bytes exceed
    // 32 bits, so the length check must not be done in 32-bit arithmetic. The version text may be
    // absent or 20 bytes long; a rest of five bytes is refused. A file that fits its own counts
    // but has no device is refused too.
    struct Case {
        const char* what;
        std::string bytes;  // nothing at all when "-"
    } cases[] = {
        {"missing", "-"},
        {"unknown version", Header("VER4.0", 1, 1, 0, 0, 0) + one + m},
        {"version without NUL padding", Header("VER3.0X", 1, 1, 0, 0, 0) + one + m},
        {"header cut", Header("VER3.0", 1, 1, 0, 0, 0).substr(0, 20)},
        {"negative device count", Header("VER3.0", -1, 1, 0, 0, 0) + one + m},
        {"negative adapter count", Header("VER3.0", 1, 1, -5, 0, 0) + one + m},
        {"devices beyond the file", Header("VER3.0", 2, 1, 0, 0, 0) + one + m},
        {"names beyond the file", Header("VER3.0", 1, 2, 0, 0, 0) + one + m},
        {"pin records beyond the file", Header("VER1.0", 1, 0, 0, 0, 1) + OldRecord(128, 0, 0) + "short"},
        {"huge count", Header("VER3.0", 0x7FFFFFFF, 1, 0, 0, 0) + one + m},
        {"version text cut", Header("VER3.0", 1, 1, 0, 0, 0) + one + m + "TVK-1"},
        {"no device", Header("VER3.0", 0, 1, 0, 0, 0) + m},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Loaded anew for each case, as the case before has left the library empty and the checks
        // below would pass without the file being looked at.
        LoadGood();
        if (std::string(c.bytes) == "-") ::unlink(CachePath().c_str());
        else tvtest::WriteFile(CachePath(), c.bytes);
        EXPECT_FALSE(lib.LoadSelectFile(1));
        EXPECT_TRUE(lib.IsEmpty());
        EXPECT_EQ(lib.ManufacturerCount(), 0);
        EXPECT_EQ(lib.Device(0), nullptr);
        EXPECT_FALSE(lib.LastError().empty());
    }
}

// Names that fill their fields load whole, end at their field (the bytes
// after them are not read as part of them) and are written back unchanged.
TEST_F(LibraryTest, FullWidthNamesStayWholeThroughTheCache) {
    std::string r = Record(1, std::string(31, 'N'), 0x1000, 8);
    // Byte 38 lies directly behind the name field, so a reader that runs past the 31 letters would
    // pick up the x.
    r[38] = 'x';  // the field after the name
    std::memset(r.data() + 324, 'T', 20);
    std::string m2 = std::string(27, 'K');
    const std::string file = Header("VER3.0", 1, 2, 1, 1, 0) + r + std::string(27, 'M') + m2 +
                             std::string(40, 'A') + std::string(8, 'P') + std::string(20, 'V');
    tvtest::WriteFile(CachePath(), file);
    ASSERT_TRUE(lib.LoadSelectFile(1)) << lib.LastError();
    EXPECT_EQ(lib.Device(0)->NameView(), std::string(31, 'N'));
    EXPECT_EQ(lib.Device(0)->TextView(), std::string(20, 'T'));
    // These lookups hand out C strings, so the library must keep a NUL behind the 27 letters,
    // which the field in the file has no room for. The same holds for the adapter, the package and
    // the version text.
    EXPECT_EQ(std::string(lib.GetManufacturerName(0)), std::string(27, 'M'));
    EXPECT_EQ(std::string(lib.GetManufacturerName(1)), m2);
    EXPECT_EQ(std::string(lib.GetAdapterName(0)), std::string(40, 'A'));
    EXPECT_EQ(std::string(lib.GetPackageName(0)), std::string(8, 'P'));
    EXPECT_EQ(std::string(lib.LibraryVersion), std::string(20, 'V'));
    EXPECT_EQ(lib.FindDevice(m2, std::string(31, 'N')), 0);
    // One letter fewer must not match: names are compared over their full length, not as prefixes.
    EXPECT_EQ(lib.FindDevice(m2.substr(0, 26), std::string(31, 'N')), -1);
    EXPECT_EQ(lib.FindDevice(m2, std::string(30, 'N')), -1);

    // Written back, the file is the one read (the ends were given, so the
    // record is unchanged by the load).
    TVKLibraryTables copy = lib.Tables();
    // The load has put 0xFFF into both ends, from 0x1000 units of 8 bits. WriteSelectFile stores
    // the ends as it gets them, so they go back to -1 here for the file to come out byte for byte.
    copy.Devices[0].BufferEnd = -1;
    copy.Devices[0].ChecksumEnd = -1;
    ASSERT_TRUE(lib.WriteSelectFile(1, copy, lib.LibraryVersion)) << lib.LastError();
    EXPECT_EQ(tvtest::ReadFile(CachePath()), file);
}

TEST_F(LibraryTest, FindDeviceAndLookups) {
    // Record 0 names a manufacturer outside the table.
    tvtest::WriteFile(CachePath(), Header("VER3.0", 4, 2, 1, 1, 1) + Record(9, "X28") + Record(0, "X28") +
                                       Record(1, "Y16") + Record(1, "X28") + Field("Alpha", 27) + Field("Beta", 27) +
                                       Field("ADP", 40) + Field("SOP", 8) + std::string(24, '\0'));
    ASSERT_TRUE(lib.LoadSelectFile(1)) << lib.LastError();
    // Maker and device must both match, with the same case and over their whole length. Record 0
    // carries the wanted device name but maker number 9 of a table of two, so it is passed over
    // and "Alpha" finds index 1.
    struct Case {
        const char* maker;
        const char* device;
        int32_t index;
    } cases[] = {{"Alpha", "X28", 1}, {"Beta", "X28", 3}, {"Beta", "Y16", 2}, {"Alpha", "Y16", -1},
                 {"alpha", "X28", -1}, {"Alpha", "X2", -1}, {"", "", -1}};
    for (const Case& c : cases) EXPECT_EQ(lib.FindDevice(c.maker, c.device), c.index) << c.maker << " " << c.device;

    EXPECT_STREQ(lib.GetManufacturerName(1), "Beta");
    // An index outside a table, the negative one included, gives a null pointer and no empty text;
    // callers have to test for it.
    EXPECT_EQ(lib.GetManufacturerName(2), nullptr);
    EXPECT_EQ(lib.GetManufacturerName(-1), nullptr);
    EXPECT_EQ(lib.GetAdapterName(1), nullptr);
    EXPECT_EQ(lib.GetPackageName(1), nullptr);
    EXPECT_EQ(lib.GetPinInfo(1), nullptr);
    EXPECT_EQ(lib.Device(4), nullptr);
    lib.Clear();
    EXPECT_EQ(lib.GetManufacturerName(0), nullptr);
    EXPECT_EQ(lib.FindDevice("Alpha", "X28"), -1);
}

TEST_F(LibraryTest, ViewsFollowTheRecords) {
    TVKLibraryTables t;
    TVKDeviceRecord a{};
    std::strncpy(a.Name, "W25Q64", sizeof a.Name - 1);
    a.Manufacturer = 1;
    a.Algorithm = 276;
    a.MenuStyle = MS_READ | MS_CRC_VARIANT;
    a.FileFamily = 2;
    a.Size = 0x800000;
    a.Width = 8;
    a.ChecksumStart = 16;
    a.ChecksumEnd = 0x7FFFFF;
    a.Id[1].Count = 2;
    a.Id[1].Bytes[0] = 0xEF;
    a.FamilyId = 3;
    a.Adapter = 0;
    a.PinInfo = 0;
    // The second device starts as a copy of the first, so only what is set below differs, and the
    // checksum range 16 to 0x7FFFFF is the same in both.
    TVKDeviceRecord b = a;
    std::strncpy(b.Name, "GAL16V8", sizeof b.Name - 1);
    b.MenuStyle = MS_READ;
    b.Width = 1;
    b.Size = 2194;
    // Neither number leads to an entry: 5 is past the single adapter and -1 names no pin record.
    // The selection list below must show both as empty.
    b.Adapter = 5;    // outside the table
    b.PinInfo = -1;
    t.Devices = {a, b};
    t.Manufacturers.resize(2);
    std::strcpy(t.Manufacturers[1].Name, "Winbond");
    t.Adapters.resize(1);
    std::strcpy(t.Adapters[0].Name, "ADP-SOP8");
    t.Packages.resize(1);
    std::strcpy(t.Packages[0].Name, "SOP");
    t.PinInfos.resize(1);
    t.PinInfos[0].PinCount = 8;
    // The tables are moved into the library, so t must not be used after this; the records and
    // views are read through lib from here on.
    lib.SetTables(std::move(t));

    const DeviceCatalog& catalog = lib;
    ASSERT_EQ(catalog.DeviceCount(), 2);
    const DeviceView* va = catalog.View(0);
    const DeviceView* vb = catalog.View(1);
    ASSERT_TRUE(va && vb);
    EXPECT_EQ(catalog.View(2), nullptr);
    EXPECT_EQ(catalog.View(-1), nullptr);
    EXPECT_EQ(va->NameView(), "W25Q64");
    EXPECT_EQ(va->Algorithm, 276);
    EXPECT_EQ(va->FileFamily, 2);
    EXPECT_EQ(va->ChecksumStart, 16);
    EXPECT_EQ(va->Id[1].Bytes[0], 0xEF);
    EXPECT_EQ(va->FamilyId, 3);
    EXPECT_EQ(va->BufferSize(), std::optional<uint64_t>(0x800000));
    EXPECT_EQ(vb->BufferSize(), std::optional<uint64_t>(2194));  // one byte a fuse
    EXPECT_TRUE(va->CrcVariant);
    EXPECT_FALSE(vb->CrcVariant);
    EXPECT_STREQ(catalog.ManufacturerName(va->Manufacturer), "Winbond");

    // The selection lists read the same view.
    const devsel::DeviceCatalog entries = devsel::EntriesOf(catalog);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].manufacturer, "Winbond");
    EXPECT_EQ(entries[0].adapter, "ADP-SOP8");
    // The package text is made of two tables: the name "SOP" and the pin count 8 from the device's
    // pin record.
    EXPECT_EQ(entries[0].package, "SOP8");
    EXPECT_EQ(entries[0].byteSize, 0x800000u);
    EXPECT_EQ(entries[1].device, "GAL16V8");
    EXPECT_EQ(entries[1].adapter, "");
    EXPECT_EQ(entries[1].package, "");

    // A new checksum end reaches the record and its view; nothing outside.
    lib.SetChecksumEnd(0, 0xFFF);
    // Index 2 is one past the last device and -1 is below the first. Both calls must change
    // nothing, which the unchanged end of the second device shows.
    lib.SetChecksumEnd(2, 1);
    lib.SetChecksumEnd(-1, 1);
    EXPECT_EQ(lib.Device(0)->ChecksumEnd, 0xFFF);
    // va was fetched before the change, so the view is updated in place and the pointer stays good
    // until Clear below empties the catalog.
    EXPECT_EQ(va->ChecksumEnd, 0xFFF);
    EXPECT_EQ(vb->ChecksumEnd, 0x7FFFFF);

    lib.Clear();
    EXPECT_TRUE(catalog.IsEmpty());
    EXPECT_EQ(catalog.View(0), nullptr);
}

// Names starting with a dot are skipped, "." and ".." among them. The order is that of the folder
// and a folder that cannot be opened gives an empty list, which is enough for the tests here that
// expect a single file.
std::vector<std::string> FolderEntries(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        ::closedir(d);
    }
    return names;
}

TEST_F(LibraryTest, ShortWriteKeepsTheOldCache) {
    TVKLibraryTables small;
    small.Devices.resize(1);
    small.Manufacturers.resize(1);
    ASSERT_TRUE(lib.WriteSelectFile(1, small, "OLD"));
    const std::string before = tvtest::ReadFile(CachePath());

    TVKLibraryTables big;
    // Fifty records are 17200 bytes, well above the 4096-byte limit set below, so the write breaks
    // off part-way.
    big.Devices.resize(50);
    // Writes beyond 4 KiB fail with EFBIG for the time of this block.
    ::signal(SIGXFSZ, SIG_IGN);
    // The limit holds for the whole process, so the old one is kept and put back right after the
    // write, before anything else writes a file. The signal is ignored because its default action
    // would end the process instead of letting the write return an error.
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit limited = old;
    limited.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const BOOL written = lib.WriteSelectFile(1, big, "NEW");
    ::setrlimit(RLIMIT_FSIZE, &old);

    EXPECT_FALSE(written);
    EXPECT_NE(lib.LastError().find("select_tvk.dat"), std::string::npos) << lib.LastError();
    EXPECT_EQ(tvtest::ReadFile(CachePath()), before);
    // No half-written or temporary file may stay beside the old cache.
    EXPECT_EQ(FolderEntries(env.moduleDir()), std::vector<std::string>{"select_tvk.dat"});
}

// ---- Download from a unit ----

// How a fake unit answers one request: the reply text (none: close the
// connection), the bytes after it and how they come.
struct Answer {
    std::string reply;
    // Sent raw behind the framed reply. Nothing ties its length to the count in the reply, so a
    // test can announce more than it sends.
    std::string data;
    int stalls = 0;      // pauses before the first `stalls` 64 KiB pieces, each until a receive timed out
    bool hang = false;   // after the reply: silence until the client closes
    bool close = false;  // close instead of replying
    int trickleMs = 0;   // > 0: the bytes one at a time, this far apart
    std::function<void(size_t sent)> afterByte;  // called after each trickled byte
};

// Serves a scripted library to one connection at a time in these tests. Serve runs on the server's
// side while the test calls the other methods, so the pause, the idle mark, the counters and the
// requests are guarded by mu_. The answers are not changed after construction and need no lock.
// Quiet and Idle are called with the control's own socket and let a receive end by what the unit
// does instead of by the clock.
class FakeLibraryUnit {
public:
    explicit FakeLibraryUnit(std::map<std::string, Answer> answers) : answers_(std::move(answers)) {
        // Made in the body, when the other members exist: Serve uses them and may be called as
        // soon as the server listens.
        server_ = std::make_unique<linktest::LoopbackServer>([this](int fd) { Serve(fd); });
    }
    int port() const { return server_->port(); }
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            // Set under the lock and announced before the server is taken down; otherwise a Serve
            // that waits in a pause would not wake. A second call, from the destructor after a
            // test has stopped the fake, finds no server and does nothing more.
            stopping_ = true;
        }
        resumed_.notify_all();
        server_.reset();
    }
    ~FakeLibraryUnit() { Stop(); }
    // The socket's quiet sign: true once, when a paused piece waits and the
    // control has read all that came; the piece goes then.
    bool Quiet(int fd) {
        std::lock_guard<std::mutex> lock(mu_);
        // unread counts what has reached the control but was not taken, unsent what the fake wrote
        // and the control's side has not acknowledged. With both at zero nothing is on its way.
        int unread = 0, unsent = 0;
        if (pausedFd_ < 0 || ::ioctl(fd, FIONREAD, &unread) != 0 || ::ioctl(pausedFd_, SIOCOUTQ, &unsent) != 0 ||
            unread != 0 || unsent != 0)
            return false;
        // Ends the pause and with it this sign, so one pause ends exactly one receive. Serve sees
        // the -1 in its wait and sends the piece.
        pausedFd_ = -1;
        resumed_.notify_all();
        return true;
    }
    // The quiet sign of a unit that sends nothing more until it is asked
    // again (after an answer, or silent after its reply): true when the
    // control (on fd) has read all the unit sent and the unit all the
    // control sent. Counts the waits it ended.
    bool Idle(int fd) {
        tcp_info info{};
        socklen_t infoLen = sizeof info;
        // Empty queues alone are not enough, since the fake may have read a request and not yet
        // answered. So the control's own byte counts are compared with the mark that Serve leaves
        // when it has nothing more to send. A count of zero acknowledged bytes is turned away
        // first, as one is subtracted from it below.
        int unread = 0, unsent = 0;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &infoLen) != 0 || ::ioctl(fd, SIOCOUTQ, &unsent) != 0 ||
            ::ioctl(fd, FIONREAD, &unread) != 0 || unsent != 0 || unread != 0 || info.tcpi_bytes_acked == 0)
            return false;
        std::lock_guard<std::mutex> lock(mu_);
        // The acknowledged bytes of an opened connection count its SYN.
        if (!idle_ || idle_->taken != info.tcpi_bytes_acked - 1 || idle_->sent != info.tcpi_bytes_received)
            return false;
        // Lets a test check how many receives ended by silence, and so how many time-outs the
        // download bore before it gave up.
        ++idleWaits_;
        return true;
    }
    size_t idleWaits() {
        std::lock_guard<std::mutex> lock(mu_);
        return idleWaits_;
    }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }

private:
    // Bytes read and sent on the connection when the unit fell idle.
    struct IdleMark {
        uint64_t taken = 0;
        uint64_t sent = 0;
    };

    void Serve(int fd) {
        std::string text;
        uint64_t taken = 0, sent = 0;
        // Counts what goes out so that the idle mark can be matched with the control's count.
        // Trickled bytes are written past this counter, so Idle cannot be used with a trickled
        // list.
        auto write = [&](const std::string& bytes) {
            if (!linktest::WriteAll(fd, bytes)) return false;
            sent += bytes.size();
            return true;
        };
        auto idle = [&] {
            std::lock_guard<std::mutex> lock(mu_);
            idle_ = IdleMark{taken, sent};
        };
        // The mark is set in the loop's step, so it is reached after a full answer and also
        // through the continue statements below, but not before the first request has been
        // answered.
        for (;; idle()) {
            if (!linktest::ReadFrame(fd, text)) return;
            // A frame is five bytes longer than its text, and the mark counts whole frames.
            taken += 5 + text.size();
            std::string name = text.substr(text.find("&COM:") + 5);
            {
                std::lock_guard<std::mutex> lock(mu_);
                // Noted before the answer is looked up, so a request that is met by a close or by
                // silence is in the list as well.
                requests_.push_back(name);
            }
            auto it = answers_.find(name);
            if (it == answers_.end()) {
                // A request without an entry is refused and the connection goes on. Leaving out an
                // entry is how a test plays a unit that does not know the command.
                if (!write(linktest::Framed("TV-KAPA&RES:FAIL&COM:UNK_COMMAND"))) return;
                continue;
            }
            const Answer& a = it->second;
            if (a.close) return;
            if (!write(linktest::Framed(a.reply))) return;
            if (a.hang) {
                // Silent: reads what comes until the control closes.
                char buf[256];
                for (;;) {
                    // Repeated in each round, so the mark includes the bytes read in the round
                    // before. It takes the lock itself and must stay ahead of the lock below, as
                    // the mutex cannot be taken twice by one thread.
                    idle();
                    pollfd p{fd, POLLIN, 0};
                    // The wait is cut into 100 ms steps so that a stop is noticed, and it runs
                    // without the lock so that Idle and requests() are not held up.
                    const int rc = ::poll(&p, 1, 100);
                    std::lock_guard<std::mutex> lock(mu_);
                    if (stopping_) return;
                    if (rc <= 0) continue;
                    // What is read here is counted but not noted as requests. The requests that
                    // follow a hanging answer are therefore missing from the list that a test
                    // compares.
                    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                    if (n <= 0) return;
                    taken += static_cast<uint64_t>(n);
                }
            }
            if (a.trickleMs > 0) {
                for (size_t at = 0; at < a.data.size(); ++at) {
                    // A failed write means that the control has closed the connection, which is
                    // the normal end when a stop or the deadline cuts the list short.
                    if (!linktest::WriteAll(fd, a.data.substr(at, 1))) return;
                    if (a.afterByte) a.afterByte(at + 1);
                    std::this_thread::sleep_for(std::chrono::milliseconds(a.trickleMs));
                }
                continue;
            }
            for (size_t at = 0, piece = 0; at < a.data.size(); at += 65536, ++piece) {
                if (static_cast<int>(piece) < a.stalls) {
                    std::unique_lock<std::mutex> lock(mu_);
                    pausedFd_ = fd;
                    // Waits until Quiet has cleared the descriptor, that is until one receive of
                    // the control has run out, or until the fake is stopped. With stalls = 2 this
                    // happens before the first and the second piece.
                    resumed_.wait(lock, [&] { return pausedFd_ < 0 || stopping_; });
                    pausedFd_ = -1;
                }
                if (!write(a.data.substr(at, 65536))) return;
            }
        }
    }

    std::map<std::string, Answer> answers_;
    std::mutex mu_;
    std::condition_variable resumed_;
    int pausedFd_ = -1;  // the connection a paused piece waits on
    bool stopping_ = false;
    // Empty until the first answer is complete; Idle gives no sign before that.
    std::optional<IdleMark> idle_;
    size_t idleWaits_ = 0;
    std::vector<std::string> requests_;
    // Declared last, as its handler uses the members above; Stop takes it down before they are
    // destroyed.
    std::unique_ptr<linktest::LoopbackServer> server_;
};

Answer Reply(std::string text) {
    Answer a;
    a.reply = std::move(text);
    return a;
}
Answer Closing() {
    Answer a;
    a.close = true;
    return a;
}
Answer Hanging(std::string text) {
    Answer a = Reply(std::move(text));
    a.hang = true;
    return a;
}

// count goes into the reply as given and is not checked against data: a count of 3 with two
// records plays a unit that promises more than it sends.
Answer List(const char* command, const char* key, int count, std::string data) {
    Answer a = Reply(std::string("TV-KAPA&RES:OK&COM:") + command + "&" + key + ":" + std::to_string(count));
    a.data = std::move(data);
    return a;
}

// A unit's whole library in the given format.
std::map<std::string, Answer> Library(const char* libver, const std::string& devices, int deviceCount) {
    std::map<std::string, Answer> a;
    // Without libver the entry is left out, and the fake answers that request with UNK_COMMAND, as
    // a unit without the command does.
    if (libver) a["LIBVER_REQUEST"] = Reply(std::string("TV-KAPA&RES:OK&COM:LIBVER_REQUEST&VERSION:") + libver);
    a["DEVICE_LIST_REQUEST"] = List("DEVICE_LIST_REQUEST", "DEVICES", deviceCount, devices);
    a["MANUFACTURER_LIST_REQUEST"] =
        List("MANUFACTURER_LIST_REQUEST", "MANUFACTURERS", 2, Field("Alpha", 27) + Field("Beta", 27));
    a["ADAPTER_LIST_REQUEST"] = List("ADAPTER_LIST_REQUEST", "ADAPTERS", 1, std::string(40, 'A'));
    a["PACKAGE_LIST_REQUEST"] = List("PACKAGE_LIST_REQUEST", "PACKAGES", 1, Field("TSOP", 8));
    a["PININFO_LIST_REQUEST"] = List("PININFO_LIST_REQUEST", "PININFOS", 0, "");
    return a;
}

LinkTimings Fast() {
    // Short limits, so that a wait for an unanswering unit does not hold up the tests. The receive
    // limit for a connection made by Attach is the one passed there.
    LinkTimings t;
    t.sendTimeoutMs = t.receiveTimeoutMs = t.connectTimeoutMs = 300;
    t.pingTimeoutMs = 50;
    t.closeWaitMs = 1;
    return t;
}

// For the simulated unit: time-outs far above any wait of a loaded machine;
// a silent unit ends a receive by saying so.
LinkTimings SimTimings() {
    LinkTimings t = Fast();
    t.sendTimeoutMs = t.receiveTimeoutMs = t.connectTimeoutMs = 600000;
    t.unitQuiet = tvtest::UnitWentQuiet;
    return t;
}

// The receive time-out for a fake that answers every request: far above any
// wait of a loaded machine, so only an answer ends a receive.
constexpr int kAnswersMs = 600000;

class DownloadTest : public LibraryTest {
protected:
    DownloadTest() : link(TarvelKValues(), Fast()), simLink(TarvelKValues(), SimTimings()) {
        for (CNETLibrary* l : {&link, &simLink}) {
            l->NotifyWindow = host.hwnd();
            // lib belongs to the base class, which is built before the links and destroyed after
            // them, so the pointer holds for their whole life. The host is declared ahead of the
            // links for the same reason.
            l->Library = &lib;
        }
        simLink.SetPingForTest([](const std::string&, int) { return platform::PingResult::Reply; });
    }

    // A unit connected to the fake (no log-in: the fake needs none). It must
    // go before the fake does.
    static std::unique_ptr<CNETDevice> Attach(FakeLibraryUnit& fake, int receiveMs) {
        auto u = std::make_unique<CNETDevice>();
        // EXPECT, since ASSERT cannot be used in a function that returns a value. A failed
        // connection is reported here, and the unit is returned all the same.
        EXPECT_TRUE(u->Socket.Create());
        u->Socket.SetTimeouts(300, receiveMs);
        EXPECT_TRUE(u->Socket.Connect("127.0.0.1", fake.port(), 300));
        // Set by hand because no log-in has filled it in; GetLibrary writes it to the cache file
        // as the library version and reports it to the window.
        u->FirmwareVersion = "TVK-1007-22A";
        return u;
    }

    std::vector<std::string> Lines() {
        std::vector<std::string> lines;
        for (const auto& m : host.messages()) lines.push_back(tvtest::RecordingHost::Format(m));
        return lines;
    }

    tvtest::RecordingHost host;
    CNETLibrary link;
    CNETLibrary simLink;  // for the simulated unit
};

const std::vector<std::string> kAllRequests = {"LIBVER_REQUEST",       "DEVICE_LIST_REQUEST",  "MANUFACTURER_LIST_REQUEST",
                                               "ADAPTER_LIST_REQUEST", "PACKAGE_LIST_REQUEST", "PININFO_LIST_REQUEST"};

TEST_F(DownloadTest, LibraryOfEachFormatIsWrittenAndLoads) {
    struct Case {
        const char* what;
        const char* libver;  // null: the unit answers UNK_COMMAND
        std::string devices;
        uint16_t menuStyle;
        int64_t size;
    };
    std::string v3 = Record(1, "V3DEV", 0x4000, 16);
    Put(v3, 54, 0x0123, 2);
    std::string v2 = OldRecord(136, 100, 0x0001);
    // 2^32 needs more than four bytes, so this size is kept only if all eight bytes of the VER2.0
    // field are read.
    Put(v2, 64, 0x100000000ull, 8);
    std::string v1 = OldRecord(128, 5, 0x0004);
    Put(v1, 64, 0x800, 4);
    const Case cases[] = {
        {"VER3.0", "VER3.0", v3 + v3, 0x0123, 0x4000},
        {"VER2.0", "VER2.0", v2 + v2, 0x1F01, 0x100000000},
        {"VER1.0", "VER1.0", v1 + v1, 0x0F04, 0x800},
        {"no LIBVER_REQUEST", nullptr, v1 + v1, 0x0F04, 0x800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host.clear();
        FakeLibraryUnit fake(Library(c.libver, c.devices, 2));
        std::unique_ptr<CNETDevice> hold = Attach(fake, kAnswersMs);
        ASSERT_TRUE(link.GetLibrary(1, hold.get()));
        EXPECT_STREQ(lib.LibraryVersion, "TVK-1007-22A");
        EXPECT_EQ(Lines(), std::vector<std::string>{"UM_FIRMWARE_VERSION TVK-1007-22A"});
        hold.reset();
        EXPECT_EQ(fake.requests(), kAllRequests);

        // GetLibrary has already set the version in memory. It is wiped here so that the check
        // after the load can pass only with the text from the file.
        std::memset(lib.LibraryVersion, 0, sizeof lib.LibraryVersion);
        ASSERT_TRUE(lib.LoadSelectFile(1)) << lib.LastError();
        ASSERT_EQ(lib.DeviceCount(), 2);
        // The VER3.0 record keeps its 0x0123 as it is; the older ones get the added bits, 0x1F01
        // for manufacturer 100 and 0x0F04 for manufacturer 5. The unit without LIBVER_REQUEST is
        // read as VER1.0.
        EXPECT_EQ(lib.Device(1)->MenuStyle, c.menuStyle);
        EXPECT_EQ(lib.Device(1)->Size, c.size);
        EXPECT_STREQ(lib.GetManufacturerName(1), "Beta");
        EXPECT_EQ(std::string(lib.GetAdapterName(0)), std::string(40, 'A'));  // fills its field
        EXPECT_EQ(lib.PinInfoCount(), 0);
        EXPECT_STREQ(lib.LibraryVersion, "TVK-1007-22A");
    }
}

TEST_F(DownloadTest, PerUnitFileOfTheSelection) {
    FakeLibraryUnit fake(Library("VER3.0", Record(0, "A"), 1));
    auto u = Attach(fake, kAnswersMs);
    link.PerUnitFiles = TRUE;
    // Without a firmware version there is no message for the window and no version text in the
    // file, which then has 32 + 344 + 54 + 40 + 8 = 478 bytes.
    u->FirmwareVersion.clear();
    ASSERT_TRUE(link.GetLibrary(2, u.get()));
    u.reset();
    EXPECT_EQ(FolderEntries(env.moduleDir()), std::vector<std::string>{"select1_tvk.dat"});
    EXPECT_EQ(tvtest::ReadFile(CachePath("select1_tvk.dat")).size(), 32 + 344 + 2 * 27 + 40 + 8u);
    EXPECT_TRUE(Lines().empty());
}

// A unit silent where it should answer ends a receive by its quiet sign, one
// receive for each silence; the receive time-out is far above any wait of a
// loaded machine.
TEST_F(DownloadTest, FailuresKeepTheOldCache) {
    const std::string dev = Record(0, "A");
    struct Case {
        const char* what;
        std::map<std::string, Answer> changes;
        std::vector<std::string> requests;
        std::vector<std::string> lines;
        // Receives the unit's silence ends: a list bears two time-outs, the
        // third fails it; a reply fails at its first.
        size_t silences = 0;
    };
    const std::vector<std::string> upToDevices = {"LIBVER_REQUEST", "DEVICE_LIST_REQUEST"};
    // The unit of these tests has no address.
    const std::string kNoVersion = "UM_MESSAGE_REQUEST 4 Tarvel-K () gave no library version (LIBVER_REQUEST).";
    // A failed version or device list ends the download at once. After a failed name list the
    // remaining ones are still asked for, but the download counts as failed and writes no file.
    // Two records of 344 bytes where three were counted give the 688 of 1032 bytes.
    const Case cases[] = {
        {"LIBVER exchange breaks", {{"LIBVER_REQUEST", Closing()}}, {"LIBVER_REQUEST"}, {kNoVersion}},
        {"LIBVER refused", {{"LIBVER_REQUEST", Reply("TV-KAPA&RES:FAIL&COM:LIBVER_REQUEST&VERSION:")}},
         {"LIBVER_REQUEST"}, {kNoVersion}},
        {"LIBVER answered with another command", {{"LIBVER_REQUEST", Reply("TV-KAPA&RES:OK&COM:IDCHECK")}},
         {"LIBVER_REQUEST"}, {kNoVersion}},
        {"device list unknown", {{"DEVICE_LIST_REQUEST", Reply("TV-KAPA&RES:FAIL&COM:UNK_COMMAND")}}, upToDevices,
         {"UM_MESSAGE_REQUEST 4 Tarvel-K is not the network mode."}},
        {"device list busy", {{"DEVICE_LIST_REQUEST", Reply("TV-KAPA&RES:BUSY&COM:DEVICE_LIST_REQUEST&DEVICES:1")}},
         upToDevices, {"UM_MESSAGE_REQUEST 4 Tarvel-K is not the network mode."}},
        {"device list failed", {{"DEVICE_LIST_REQUEST", Reply("TV-KAPA&RES:FAIL&COM:DEVICE_LIST_REQUEST&DEVICES:1")}},
         upToDevices, {"UM_MESSAGE_REQUEST 4 Tarvel-K () refused DEVICE_LIST_REQUEST (FAIL)."}},
        {"fewer records than counted",
         {{"DEVICE_LIST_REQUEST", List("DEVICE_LIST_REQUEST", "DEVICES", 3, dev + dev)}},
         upToDevices,
         {"UM_MESSAGE_REQUEST 4 Library transfer incomplete: 688 of 1032 bytes received."},
         3},
        {"count beyond any library",
         {{"DEVICE_LIST_REQUEST", List("DEVICE_LIST_REQUEST", "DEVICES", 999999999, dev)}},
         upToDevices,
         {"UM_MESSAGE_REQUEST 4 Library list refused: 999999999 records of 344 bytes are more than a library holds."}},
        {"stalled name list",
         {{"ADAPTER_LIST_REQUEST", Hanging("TV-KAPA&RES:OK&COM:ADAPTER_LIST_REQUEST&ADAPTERS:1")}},
         // the later requests find the unit still silent
         {"LIBVER_REQUEST", "DEVICE_LIST_REQUEST", "MANUFACTURER_LIST_REQUEST", "ADAPTER_LIST_REQUEST"},
         {"UM_MESSAGE_REQUEST 4 Library transfer incomplete: 0 of 40 bytes received.",
          "UM_MESSAGE_REQUEST 4 Tarvel-K () did not answer PACKAGE_LIST_REQUEST.",
          "UM_MESSAGE_REQUEST 4 Tarvel-K () did not answer PININFO_LIST_REQUEST."},
         3 + 1 + 1},
        {"name list refused",
         {{"MANUFACTURER_LIST_REQUEST", Reply("TV-KAPA&RES:FAIL&COM:MANUFACTURER_LIST_REQUEST&MANUFACTURERS:0")}},
         kAllRequests, {"UM_MESSAGE_REQUEST 4 Tarvel-K () refused MANUFACTURER_LIST_REQUEST (FAIL)."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host.clear();
        // Not a valid library on purpose: only the bytes matter, and any write to the file would
        // show.
        tvtest::WriteFile(CachePath(), "old cache");
        auto answers = Library("VER3.0", dev, 1);
        for (const auto& [name, answer] : c.changes) answers[name] = answer;
        FakeLibraryUnit fake(answers);
        auto u = Attach(fake, 600000);
        u->Socket.SetQuietSign([&fake](int fd) { return fake.Idle(fd); });

        EXPECT_FALSE(link.GetLibrary(1, u.get()));
        u.reset();
        // For the stalled name list this is five: three silent receives until the list is given
        // up, then one for each of the two replies that do not come.
        EXPECT_EQ(fake.idleWaits(), c.silences);
        EXPECT_EQ(fake.requests(), c.requests);
        EXPECT_EQ(Lines(), c.lines);
        EXPECT_EQ(tvtest::ReadFile(CachePath()), "old cache");
        EXPECT_EQ(FolderEntries(env.moduleDir()), std::vector<std::string>{"select_tvk.dat"});
    }
}

// 600 records come in four 64 KiB pieces; each pause before a piece costs one
// receive time-out (the unit's quiet sign; the clock's is out of reach). Two
// are borne, the third fails the list.
TEST_F(DownloadTest, DeviceListBearsTwoTimeOuts) {
    std::string devices;
    // 600 records of 344 bytes are 206400 bytes: three full pieces of 65536 and a rest of 9792.
    for (int i = 0; i < 600; ++i) devices += Record(0, "D" + std::to_string(i));
    for (int stalls : {2, 3}) {
        SCOPED_TRACE(stalls);
        host.clear();
        auto answers = Library("VER3.0", devices, 600);
        answers["DEVICE_LIST_REQUEST"].stalls = stalls;
        FakeLibraryUnit fake(answers);
        auto u = Attach(fake, 60000);
        u->Socket.SetQuietSign([&fake](int fd) { return fake.Quiet(fd); });

        std::vector<TVKDeviceRecord> records;
        // Called without GetLibrary around it, so the test sees the records themselves. On failure
        // none are handed out, not even the complete ones among the 131072 bytes, which are the
        // two pieces sent before the third pause.
        const bool ok = ReceiveDeviceList(link, *u, records);
        u.reset();
        if (stalls == 2) {
            ASSERT_TRUE(ok);
            ASSERT_EQ(records.size(), 600u);
            EXPECT_STREQ(records[599].Name, "D599");
            EXPECT_TRUE(Lines().empty());
        } else {
            EXPECT_FALSE(ok);
            EXPECT_TRUE(records.empty());
            EXPECT_EQ(Lines(),
                      std::vector<std::string>{"UM_MESSAGE_REQUEST 4 Library transfer incomplete: 131072 of 206400 bytes received."});
        }
    }
}

// A list's deadline: a floor plus the announced bytes at the minimum rate.
TEST(BulkDeadlineTest, FloorPlusBytesAtTheMinimumRate) {
    // The default is 60 seconds plus one second for each 4096 bytes, so 2^20 bytes add 256
    // seconds. With a rate of 1000000 bytes a second, 688 bytes come to less than a millisecond
    // and add nothing. A rate of 0 must not be divided by.
    struct Case {
        size_t length;
        tvlib::BulkLimits limits;
        uint64_t ms;
    } cases[] = {
        {0, {}, 60000},
        {4096, {}, 61000},
        {size_t{1} << 20, {}, 60000 + 256000},
        {tvlib::kMaxListBytes, {}, 60000 + 16384000},
        {688, {nullptr, 40, 1000000, 5}, 40},
        {688, {nullptr, 40, 0, 5}, 40},  // no rate: the floor alone
    };
    for (const Case& c : cases) EXPECT_EQ(tvlib::BulkDeadlineMs(c.length, c.limits), c.ms) << c.length;
    const LinkTimings defaults;
    // The same defaults are kept in two types, and these checks hold them together: a change in
    // one has to be made in the other.
    EXPECT_EQ(defaults.bulkFloorMs, tvlib::BulkLimits{}.floorMs);
    EXPECT_EQ(defaults.bulkMinBytesPerSecond, tvlib::BulkLimits{}.minBytesPerSecond);
}

// A unit that trickles its list a byte at a time never reaches a receive
// time-out; a stop ends the download at once and the deadline ends it in any
// case. The later lists are not asked for after a stop.
TEST_F(DownloadTest, TricklingUnitIsEndedByStopAndByTheDeadline) {
    const std::string dev = Record(0, "A");
    std::atomic<int32_t> runFlag{1};
    struct Case {
        const char* what;
        std::string list;  // the request whose records trickle
        size_t stopAfter;  // clear the run flag after this many bytes; 0: never
        std::vector<std::string> requests;
        std::string line;  // the report, up to the byte count
        std::string lineEnd;
    };
    const Case cases[] = {
        {"stop in the device list", "DEVICE_LIST_REQUEST", 3, {"LIBVER_REQUEST", "DEVICE_LIST_REQUEST"},
         "UM_MESSAGE_REQUEST 4 Library transfer stopped: ", " of 688 bytes received."},
        {"stop in a name list", "ADAPTER_LIST_REQUEST", 3,
         {"LIBVER_REQUEST", "DEVICE_LIST_REQUEST", "MANUFACTURER_LIST_REQUEST", "ADAPTER_LIST_REQUEST"},
         "UM_MESSAGE_REQUEST 4 Library transfer stopped: ", " of 40 bytes received."},
        {"deadline", "DEVICE_LIST_REQUEST", 0, {"LIBVER_REQUEST", "DEVICE_LIST_REQUEST"},
         "UM_MESSAGE_REQUEST 4 Library transfer overdue: ", " of 688 bytes received in 300 ms."},
    };
    LinkTimings timings = Fast();
    // 688 bytes at 5 ms apart take at least 3.4 seconds, so the 300 ms limit is sure to end the
    // list before it is complete.
    timings.bulkFloorMs = 300;
    timings.bulkMinBytesPerSecond = 1000000;  // 688 bytes add nothing
    timings.bulkPollMs = 5;
    CNETLibrary trickleLink(TarvelKValues(), timings);
    trickleLink.NotifyWindow = host.hwnd();
    trickleLink.Library = &lib;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host.clear();
        runFlag = 1;
        tvtest::WriteFile(CachePath(), "old cache");
        auto answers = Library("VER3.0", dev + dev, 2);
        answers["ADAPTER_LIST_REQUEST"].data = std::string(40, 'A');
        Answer& slow = answers[c.list];
        slow.trickleMs = 5;  // the receive time-out below only bounds the waits
        const size_t stopAfter = c.stopAfter;
        // Runs in the fake's Serve, not in the test's own code, which is why the run flag is
        // atomic. sent starts at 1, so a stopAfter of 0 never clears the flag.
        slow.afterByte = [&runFlag, stopAfter](size_t sent) {
            if (sent == stopAfter) runFlag = 0;
        };
        FakeLibraryUnit fake(answers);
        // Far above any gap between two bytes, however loaded the machine.
        auto u = Attach(fake, 30000);

        EXPECT_FALSE(trickleLink.GetLibrary(1, u.get(), &runFlag));
        u.reset();
        fake.Stop();
        EXPECT_EQ(fake.requests(), c.requests);
        const std::vector<std::string> lines = Lines();
        ASSERT_EQ(lines.size(), 1u);
        // How many bytes had come when the transfer ended depends on timing, so the line is
        // compared up to that number and after it. The size test below comes first because the
        // unsigned subtraction would wrap for a shorter line.
        EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
        EXPECT_TRUE(lines[0].size() > c.lineEnd.size() &&
                    lines[0].compare(lines[0].size() - c.lineEnd.size(), c.lineEnd.size(), c.lineEnd) == 0)
            << lines[0];
        EXPECT_EQ(tvtest::ReadFile(CachePath()), "old cache");
        EXPECT_EQ(FolderEntries(env.moduleDir()), std::vector<std::string>{"select_tvk.dat"});
    }

    // A flag already clear asks nothing.
    runFlag = 0;
    FakeLibraryUnit fake(Library("VER3.0", dev, 1));
    auto u = Attach(fake, 300);
    EXPECT_FALSE(trickleLink.GetLibrary(1, u.get(), &runFlag));
    u.reset();
    fake.Stop();
    // Not even the library version is asked for, so the flag is looked at before the first
    // request.
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(DownloadTest, LibraryVersionAnswers) {
    struct Case {
        const char* what;
        Answer answer;
        tvlib::LibraryFormat format;
        // A version counts only in a reply with RES:OK: the busy unit names VER3.0 and still gives
        // an empty text. UnknownCommand is kept apart from Failed, as a unit that does not know
        // the command can still be downloaded, while a failed answer ends the download.
        std::string version;
    } cases[] = {
        {"ok", Reply("TV-KAPA&RES:OK&COM:LIBVER_REQUEST&VERSION:VER2.0"), tvlib::LibraryFormat::Known, "VER2.0"},
        {"unknown", Reply("TV-KAPA&RES:FAIL&COM:UNK_COMMAND"), tvlib::LibraryFormat::UnknownCommand, ""},
        {"busy", Reply("TV-KAPA&RES:BUSY&COM:LIBVER_REQUEST&VERSION:VER3.0"), tvlib::LibraryFormat::Failed, ""},
        {"closed", Closing(), tvlib::LibraryFormat::Failed, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeLibraryUnit fake({{"LIBVER_REQUEST", c.answer}});
        auto u = Attach(fake, kAnswersMs);
        tvlib::LibraryVersionAnswer a = tvlib::QueryLibraryVersion(link, *u);
        EXPECT_EQ(a.format, c.format);
        EXPECT_EQ(a.version, c.version);
        // Asks a second time on the same connection. This form returns just the text, so an
        // unknown command and a failed answer look alike to its caller.
        EXPECT_EQ(GetLibraryVersion(link, *u), c.format == tvlib::LibraryFormat::Known ? c.version : "");
    }
}

}  // namespace

namespace {

// The simulated unit's library in each format downloads, loads and keeps its
// device names.
TEST_F(DownloadTest, SimulatedUnitInEachLibraryFormat) {
    std::vector<std::string> firstNames;
    for (const char* format : {"3", "2", "1", "unk"}) {
        SCOPED_TRACE(format);
        tvtest::SimUnit sim(TARVEL_BIN_DIR "/tvk_sim", {"--libver", format});
        ASSERT_TRUE(sim.started());
        std::unique_ptr<CNETDevice> u = simLink.Connect("127.0.0.1", sim.port(), "1A2B3C4D");
        ASSERT_TRUE(u);
        ASSERT_TRUE(simLink.GetLibrary(1, u.get()));
        simLink.Disconnect(*u);
        ASSERT_TRUE(lib.LoadSelectFile(1)) << lib.LastError();
        ASSERT_GT(lib.DeviceCount(), 0);
        std::vector<std::string> names;
        for (int32_t i = 0; i < lib.DeviceCount(); ++i) {
            const TVKDeviceRecord* d = lib.Device(i);
            names.emplace_back(d->NameView());
            EXPECT_LE(names.back().size(), 31u);
            const char* maker = lib.GetManufacturerName(d->Manufacturer);
            // A record may name a maker outside the table; it has no name to search by and is left
            // out of the lookup.
            if (maker) {
                const int32_t found = lib.FindDevice(maker, names.back());
                EXPECT_GE(found, 0);
                // The search gives the first match, so when two records share maker and name the
                // later one finds the earlier index, not its own.
                EXPECT_LE(found, i);
            }
        }
        // The first format in the list sets the names that the other three runs must repeat in the
        // same order.
        if (firstNames.empty()) firstNames = names;
        EXPECT_EQ(names, firstNames);
        // The unit's names that fill their fields arrive whole in every format.
        EXPECT_EQ(lib.FindDevice("NORTHWIND SEMICONDUCTOR LTD", "NW25Q128JVSIQ-EXTENDED-TEMP-RNG"), 7);
        EXPECT_STREQ(lib.LibraryVersion, u->FirmwareVersion.c_str());
    }
}


// A list that arrives in small pieces still downloads; one that stalls or
// announces more records than it sends fails within the receive time-out and
// leaves no cache file.
TEST_F(DownloadTest, SimulatedUnitDribblingOrStallingItsList) {
    struct Case {
        const char* fault;
        bool ok;
    };
    for (const Case& c : {Case{"DEVICE_LIST_REQUEST=dribble", true}, Case{"MANUFACTURER_LIST_REQUEST=dribble", true},
                          Case{"DEVICE_LIST_REQUEST=stall", false}, Case{"PININFO_LIST_REQUEST=stall", false},
                          Case{"DEVICE_LIST_REQUEST=overcount", false}}) {
        SCOPED_TRACE(c.fault);
        // A file left by the case before would make a failed download look as if it had written
        // one.
        std::filesystem::remove(lib.CacheFilePath(1));
        tvtest::SimUnit sim(TARVEL_BIN_DIR "/tvk_sim", {"--fault", c.fault});
        ASSERT_TRUE(sim.started());
        std::unique_ptr<CNETDevice> u = simLink.Connect("127.0.0.1", sim.port(), "1A2B3C4D");
        ASSERT_TRUE(u);
        EXPECT_EQ(simLink.GetLibrary(1, u.get()) != FALSE, c.ok);
        // The file must be absent even when only the pin list, the last one asked for, stalls:
        // nothing is written until the lists are complete.
        EXPECT_EQ(std::filesystem::exists(lib.CacheFilePath(1)), c.ok);
        if (c.ok) {
            EXPECT_TRUE(lib.LoadSelectFile(1)) << lib.LastError();
            EXPECT_GT(lib.DeviceCount(), 0);
        }
        simLink.Disconnect(*u);
    }
}

}  // namespace
