// Checksum and CRC of the Tarvel-W buffer: the skips and erased bytes by pack
// index, fuse devices, refused ranges, the status of a failure and the CRC
// kind of a library record. Expected values are sums, zlib CRC-32s and the
// signature register over the bytes each rule names.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "control/buffer/storage/checksum.h"
#include "models/tarvel_w/tvw_library.h"
#include "tests/tvw_buffer/pack_fixtures.h"
#include "tests/tvw_buffer/sum_fixture.h"

namespace {

using tvbuf::SumStatus;
using tvwsumtest::Bytes;
using tvwsumtest::Random;
constexpr uint64_t W = tvbuf::kWindowSize;

uint32_t SumOf(const Bytes& fed) {
    uint32_t s = 0;
    for (uint8_t b : fed) s += b;
    return s;
}

// CRC-32 from register 0, complemented at the end: zlib's crc32 chained from
// the complement of 0.
uint32_t Crc32Of(const Bytes& fed) { return static_cast<uint32_t>(crc32_z(0xFFFFFFFFul, fed.data(), fed.size())); }

// The signature register, bit by bit from its definition.
uint32_t OldCrcOf(const Bytes& fed) {
    static const int kTarget[8] = {0, 3, 5, 8, 10, 13, 16, 18};
    uint32_t reg = 0;
    for (uint8_t b : fed) {
        uint32_t spread = 0;
        for (int i = 0; i < 8; ++i)
            if (b >> i & 1) spread |= 1u << kTarget[i];
        reg = (reg << 1) ^ spread ^ ((reg >> 31) ? 0x400007u : 0);
    }
    return reg;
}

// Bytes [lo, hi] of an image followed by `erased` bytes of 0xFF.
Bytes Fed(const Bytes& image, uint64_t lo, uint64_t hi, uint64_t erased = 0) {
    Bytes out(image.begin() + static_cast<long>(lo), image.begin() + static_cast<long>(hi) + 1);
    out.insert(out.end(), erased, 0xFF);
    return out;
}

void Put(Bytes& image, size_t at, const char* text, size_t n) { std::memcpy(image.data() + at, text, n); }
void Put32(Bytes& image, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) image[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutTag(Bytes& image, size_t at, const char* tag) {
    std::memset(image.data() + at, 0, 16);
    std::memcpy(image.data() + at, tag, std::strlen(tag));
}

void NoHeader(Bytes& b) { b[0] = 0; }
void Vendor(Bytes& b) { Put(b, 0, "\x7F\xAA\xAF\x7E", 4); }
void Smd(Bytes& b) { Put(b, 0, "SMDHEADC", 8); }
// A FAT-family header that every FAT-family pack index accepts, at the
// buffer start or behind a vendor header.
void Fat(Bytes& b) { PutTag(b, 0, "MBRHEAD"); }
void VendorFat(Bytes& b) {
    Vendor(b);
    PutTag(b, 1024, "MBRHEAD");
}
std::function<void(Bytes&)> Mango(uint32_t first) {
    return [first](Bytes& b) {
        PutTag(b, 0, "eMMCEFS");
        Put32(b, 40, 2), Put32(b, 56, first), Put32(b, 72, 500);
    };
}
void Mass(Bytes& b) {
    Put(b, 0, "MassImageHeader", 15);
    Put32(b, 16, 1000), Put32(b, 32, 24), Put32(b, 48, 0), Put32(b, 64, 7);
}

DeviceView Device(uint16_t pack, bool oldCrc = false, uint8_t width = 8) {
    DeviceView d{};
    d.Algorithm = pack;
    d.CrcVariant = oldCrc;
    d.Width = width;
    return d;
}

std::string Line(const char* format, uint32_t value, uint64_t lo, uint64_t hi) {
    char line[96];
    std::snprintf(line, sizeof line, format, value & 0xFFFF, static_cast<unsigned long long>(lo),
                  static_cast<unsigned long long>(hi));
    return line;
}

std::string Refused(const char* sum, uint64_t lo, uint64_t hi) {
    char line[96];
    std::snprintf(line, sizeof line, "%s : nothing to sum in 0x%llX ~ 0x%llX", sum, static_cast<unsigned long long>(lo),
                  static_cast<unsigned long long>(hi));
    return line;
}

struct SumCase {
    std::string name;
    uint16_t pack;
    std::function<void(Bytes&)> header;
    uint64_t start;
    SumStatus status;
    uint64_t lo, hi;     // the bytes summed
    uint32_t erasedSum;  // the checksum's start value
    uint64_t erasedCrc;  // 0xFF bytes fed to the CRC after the data
};

class TvwSums : public tvwsumtest::TvwSumTest {
protected:
    static constexpr uint64_t kSize = 3 * W + 77;

    void Check(const SumCase& c) {
        SCOPED_TRACE(c.name);
        Bytes image = Random(kSize, 23);
        c.header(image);
        ASSERT_NO_FATAL_FAILURE(Load(image));
        const bool ok = c.status == SumStatus::Ok;
        const uint32_t sum = ok ? c.erasedSum + SumOf(Fed(image, c.lo, c.hi)) : 0;
        SumStatus status = SumStatus::NoBuffer;
        buf.SetBufferChecksum(1);
        EXPECT_EQ(tvbuf::CalcChecksum(buf, c.start, kSize - 1, Device(c.pack), &run, &status), sum);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(buf.BufferChecksum(), sum & 0xFFFF);
        if (ok) {
            EXPECT_EQ(LastLogLine(), Line("Checksum : %04X : 0x%llX ~ 0x%llX", sum, c.lo, c.hi));
        }
        for (bool old : {false, true}) {
            const Bytes fed = ok ? Fed(image, c.lo, c.hi, c.erasedCrc) : Bytes{};
            const uint32_t crc = !ok ? 0 : old ? OldCrcOf(fed) : Crc32Of(fed);
            status = SumStatus::NoBuffer;
            EXPECT_EQ(tvbuf::CalcCRC(buf, c.start, kSize - 1, Device(c.pack, old), &run, &status), crc) << old;
            EXPECT_EQ(status, c.status);
            EXPECT_EQ(buf.BufferCRC(), crc & 0xFFFF);
            if (ok) {
                EXPECT_EQ(LastLogLine(),
                          Line(old ? "CRC Old : %04X : 0x%llX ~ 0x%llX" : "CRC New : %04X : 0x%llX ~ 0x%llX", crc,
                               c.lo, c.hi));
            }
        }
        if (!ok) {
            EXPECT_TRUE(host.messages().empty());  // refused before any progress
        }
    }
};

// Every pack index that moves the start: by itself and behind a vendor
// header, from 0 and from 100; the FAT-family ones fail without their header.
TEST_F(TvwSums, PackIndicesThatSkip) {
    struct Skip {
        std::vector<uint16_t> packs;
        uint32_t skip;
        bool fat;     // needs a FAT-family header
        bool erased;  // the skipped bytes count as erased without a header
    };
    const Skip skips[] = {
        {{40, 41}, 1536, false, false},
        {{43, 44}, 2048, true, false},
        {{45}, 10240, true, false},
        {{56}, 10240, false, false},
        {{47, 250, 252}, 0x8800, true, false},
        {{48}, 0x6800, true, false},
        {{49}, 51200, true, false},
        {{259, 260}, 1536, false, true},
        {{261, 263, 264}, 8192, false, true},
        {{262, 276}, 2560, false, true},
        {{265, 271}, 3072, false, true},
        {{266, 267, 268, 269, 272, 273, 274, 277, 279, 280}, 512, false, true},
    };
    const uint64_t last = kSize - 1;
    for (const Skip& s : skips) {
        for (uint16_t pack : s.packs) {
            for (uint64_t start : {0ull, 100ull}) {
                const std::string name = std::to_string(pack) + " from " + std::to_string(start);
                const uint64_t lo = start + s.skip;
                const uint32_t counted = s.erased ? 255 * s.skip : 0;
                Check({name, pack, s.fat ? Fat : NoHeader, start, SumStatus::Ok, lo, last, counted,
                       s.erased ? lo : 0});
                Check({name + ", vendor header", pack, s.fat ? VendorFat : Vendor, start, SumStatus::Ok, lo + 1024,
                       last, 1024 * 255 + counted, lo + 1024});
                if (s.fat)
                    Check({name + ", no FAT header", pack, NoHeader, start, SumStatus::HeaderCheck, 0, 0, 0, 0});
            }
        }
    }
}

// The pack indices without a skip, the mango and mass images, and the Tarvel-K
// rules the Tarvel-W row does not have (200, 201, 203: summed as they are).
// A data range that cannot be given says why in the log.
TEST_F(TvwSums, DataRangeRefusalsAreLogged) {
    struct Case {
        uint16_t pack;
        const char* line;
    } const cases[] = {
        {0, "Pack index 0 has no image data range."},
        {251, "The container header of pack index 251 is missing or incomplete."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pack);
        Load(Bytes(4096, 0xFF));
        uint64_t length = 1, start = 1;
        EXPECT_FALSE(buf.GetImageDataRange(length, start, Device(c.pack)));
        EXPECT_EQ(length, 0u);
        EXPECT_EQ(LastLogLine(), c.line);
        buf.ReleaseFile();
    }
}

TEST_F(TvwSums, OtherPackIndices) {
    const uint64_t last = kSize - 1;
    const SumCase cases[] = {
        {"plain", 0, NoHeader, 100, SumStatus::Ok, 100, last, 0, 0},
        {"four lanes", 42, NoHeader, 100, SumStatus::Ok, 100, last, 0, 0},
        {"disk image rule of another model", 200, NoHeader, 100, SumStatus::Ok, 100, last, 0, 0},
        {"FAT rule of another model", 201, NoHeader, 100, SumStatus::Ok, 100, last, 0, 0},
        {"RFS rule of another model", 203, NoHeader, 100, SumStatus::Ok, 100, last, 0, 0},
        {"SMD header", 7, Smd, 100, SumStatus::Ok, 260, last, 160 * 255, 260},
        {"headerless image without a row", 300, NoHeader, 100, SumStatus::Ok, 100, last, 0, 100},
        {"headerless image without a row, SMD header", 300, Smd, 100, SumStatus::Ok, 260, last, 160 * 255, 260},
        {"SMD header, 260", 260, Smd, 100, SumStatus::Ok, 1796, last, (160 + 1536) * 255, 1796},
        {"mass header", 46, Mass, 0, SumStatus::Ok, 512, 512 + 1031 - 1, 512 * 255, 512},
        {"mango", 255, Mango(1000), 100, SumStatus::Ok, 100, 511 + 1500, 0, 0},
        {"mango ending at the buffer end", 255, Mango(static_cast<uint32_t>(kSize - 1012)), 0, SumStatus::Ok, 0,
         last, 0, 0},
        {"mango beyond the buffer", 255, Mango(static_cast<uint32_t>(kSize - 1011)), 0, SumStatus::HeaderCheck, 0,
         0, 0, 0},
        {"mango without its header", 255, NoHeader, 0, SumStatus::HeaderCheck, 0, 0, 0, 0},
    };
    for (const SumCase& c : cases) Check(c);
}

// A fuse device of 12 fuses: the checksum takes byte 0 and the low 4 bits of
// byte 1, the CRC both bytes whole.
TEST_F(TvwSums, FuseDevice) {
    Bytes image = Random(12, 3);
    image[0] = 0x5A;
    image[1] = 0xB7;
    ASSERT_NO_FATAL_FAILURE(Load(image));
    EXPECT_EQ(tvbuf::CalcChecksum(buf, 0, 11, Device(0, false, 1), &run), 0x5Au + 0x7u);
    EXPECT_EQ(tvbuf::CalcCRC(buf, 0, 11, Device(0, false, 1), &run), Crc32Of({0x5A, 0xB7}));
    EXPECT_EQ(tvbuf::CalcCRC(buf, 0, 11, Device(0, true, 1), &run), OldCrcOf({0x5A, 0xB7}));
}

// A skip that leaves no byte of the buffer is refused, in the Tarvel-W row
// and in the plain one; one byte left is summed.
TEST_F(TvwSums, SkipBeyondTheBufferIsRefused) {
    struct Case {
        const char* name;
        bool plainRow;
        uint16_t pack;
        uint64_t size, start;
        std::function<void(Bytes&)> header;
        uint64_t lo;  // the adjusted start
    };
    const Case cases[] = {
        {"261 over 5000 bytes", false, 261, 5000, 0, NoHeader, 8192},
        {"259 over 1536 bytes", false, 259, 1536, 0, NoHeader, 1536},
        {"vendor header and nothing else", false, 0, 1024, 0, Vendor, 1024},
        {"plain row, vendor header and nothing else", true, 0, 1024, 0, Vendor, 1024},
        {"plain row, start beyond the end", true, 300, 1000, 2000, NoHeader, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.plainRow) buf.SetModel(tvbuf::BufferModel{});
        Bytes image = Random(c.size, 9);
        c.header(image);
        ASSERT_NO_FATAL_FAILURE(Load(image));
        SumStatus status = SumStatus::Ok;
        buf.SetBufferChecksum(1);
        EXPECT_EQ(tvbuf::CalcChecksum(buf, c.start, c.size - 1, Device(c.pack), &run, &status), 0u);
        EXPECT_EQ(status, SumStatus::EmptyRange);
        EXPECT_EQ(buf.BufferChecksum(), 0);
        EXPECT_EQ(LastLogLine(), Refused("Checksum", c.lo, c.size - 1));
        status = SumStatus::Ok;
        EXPECT_EQ(tvbuf::CalcCRC(buf, c.start, c.size - 1, Device(c.pack), &run, &status), 0u);
        EXPECT_EQ(status, SumStatus::EmptyRange);
        EXPECT_EQ(LastLogLine(), Refused("CRC", c.lo, c.size - 1));
        buf.SetModel(TarvelWBufferModel());
    }
    // One byte behind the skip.
    Bytes image = Random(1537, 9);
    ASSERT_NO_FATAL_FAILURE(Load(image));
    SumStatus status = SumStatus::NoBuffer;
    EXPECT_EQ(tvbuf::CalcChecksum(buf, 0, 1536, Device(259), &run, &status), 1536u * 255 + image[1536]);
    EXPECT_EQ(status, SumStatus::Ok);
    EXPECT_EQ(tvbuf::CalcCRC(buf, 0, 1536, Device(259), &run, &status), Crc32Of(Fed(image, 1536, 1536, 1536)));
    EXPECT_EQ(status, SumStatus::Ok);
}

// A sum of 0 is a value; each failure has its own status and leaves 0.
TEST_F(TvwSums, StatusTellsFailuresFromSumsOf0) {
    SumStatus status = SumStatus::Ok;
    EXPECT_EQ(tvbuf::CalcChecksum(buf, 0, 99, Device(0), &run, &status), 0u);
    EXPECT_EQ(status, SumStatus::NoBuffer);
    EXPECT_EQ(tvbuf::CalcCRC(buf, 0, 99, Device(0), &run, &status), 0u);
    EXPECT_EQ(status, SumStatus::NoBuffer);

    ASSERT_NO_FATAL_FAILURE(Load(Bytes(4096, 0)));
    EXPECT_EQ(tvbuf::CalcChecksum(buf, 0, 4095, Device(0), &run, &status), 0u);
    EXPECT_EQ(status, SumStatus::Ok);
    EXPECT_EQ(tvbuf::CalcCRC(buf, 0, 4095, Device(0, true), &run, &status), 0u);
    EXPECT_EQ(status, SumStatus::Ok);
    EXPECT_EQ(tvbuf::CalcChecksum(buf, 0, 4095, 0, &run, &status), 0u);  // no library
    EXPECT_EQ(status, SumStatus::NoDevice);
    EXPECT_EQ(tvbuf::CalcCRC(buf, 0, 4095, Device(43), &run, &status), 0u);
    EXPECT_EQ(status, SumStatus::HeaderCheck);
    tvbuf::RunFlag stopped{0};
    EXPECT_EQ(tvbuf::CalcChecksum(buf, 0, 4095, Device(0), &stopped, &status), 0u);
    EXPECT_EQ(status, SumStatus::Stopped);
    EXPECT_EQ(tvbuf::CalcCRC(buf, 0, 4095, Device(0), &stopped, &status), 0u);
    EXPECT_EQ(status, SumStatus::Stopped);

    ASSERT_EQ(ftruncate(buf.FileDescriptor(), 1024), 0);
    EXPECT_EQ(tvbuf::CalcChecksum(buf, 0, 4095, Device(0), &run, &status), 0u);
    EXPECT_EQ(status, SumStatus::ReadFailed);
    EXPECT_EQ(tvbuf::CalcCRC(buf, 0, 4095, Device(0), &run, &status), 0u);
    EXPECT_EQ(status, SumStatus::ReadFailed);
}

// Records of the Tarvel-W library: the CRC kind byte 1 selects the signature
// register, any other value CRC-32; the pack index selects the row's rule,
// by record index and in the combined walk of both sums.
TEST_F(TvwSums, LibraryRecordsChooseTheRules) {
    const uint64_t size = 2 * W + 5;
    auto record = [size](uint32_t pack, uint8_t crcKind) {
        TvwDeviceRecord r{};
        std::memcpy(r.Tag, "VER2", 4);
        std::memcpy(r.Manufacturer, "Maker", 5);
        std::memcpy(r.Name, "Part", 4);
        r.Size = static_cast<uint32_t>(size);
        r.Width = 8;
        r.CrcKind = crcKind;
        r.PackIndex = pack;
        return std::string(reinterpret_cast<const char*>(&r), sizeof r);
    };
    CTVWLibrary lib;
    tvtest::WriteFile(lib.CacheFilePath(-1), record(259, 1) + record(40, 0) + record(300, 2));
    ASSERT_TRUE(lib.LoadSelectFile(-1)) << lib.LastError();
    buf.SetLibrary(&lib);
    const Bytes image = Random(size, 77);
    ASSERT_NO_FATAL_FAILURE(Load(image));
    const uint64_t last = size - 1;
    struct Expect {
        uint32_t sum, crc;
    };
    const Expect expected[] = {
        {1536 * 255 + SumOf(Fed(image, 1536, last)), OldCrcOf(Fed(image, 1536, last, 1536))},
        {SumOf(Fed(image, 1536, last)), Crc32Of(Fed(image, 1536, last))},
        {SumOf(image), Crc32Of(image)},
    };
    for (int32_t index = 0; index < 3; ++index) {
        SCOPED_TRACE(index);
        const Expect& e = expected[index];
        EXPECT_EQ(tvbuf::CalcChecksum(buf, 0, last, index, &run), e.sum);
        EXPECT_EQ(tvbuf::CalcCRC(buf, 0, last, index, &run), e.crc);
        buf.SetBufferChecksum(0);
        buf.SetBufferCRC(0);
        EXPECT_TRUE(tvbuf::NotifyAndCalcSums(buf, 0, last, index, &run));
        EXPECT_EQ(buf.BufferChecksum(), e.sum & 0xFFFF);
        EXPECT_EQ(buf.BufferCRC(), e.crc & 0xFFFF);
    }
    buf.SetLibrary(nullptr);
}

// One image per kind of the pack-index table, by record of a device list:
// the bytes the sums take follow from the image's leading header (vendor
// 1024, SMD 160, mass 512 bytes), the fixture's table skip, the mass and
// mango partition ends, and pack indices from 259 on, which count what they
// skip as erased.
TEST_F(TvwSums, PackFixtures) {
    const auto& fixtures = tvtest::PackFixtures();
    std::vector<uint32_t> packs;
    for (const auto& f : fixtures) packs.push_back(f.pack);
    CTVWLibrary lib;
    ASSERT_TRUE(tvtest::LoadPackLibrary(lib, packs));
    buf.SetLibrary(&lib);
    for (size_t i = 0; i < fixtures.size(); ++i) {
        const tvtest::PackFixture& f = fixtures[i];
        SCOPED_TRACE(f.name);
        const Bytes image(f.image.begin(), f.image.end());
        ASSERT_NO_FATAL_FAILURE(Load(image));
        const uint64_t header = f.vendorHeader                      ? 1024
                                : f.lead == tvtest::PackLead::Smd  ? 160
                                : f.lead == tvtest::PackLead::Mass ? 512
                                                                    : 0;
        const bool headerless = f.pack >= 259;
        const uint64_t lo = header + f.sumSkip;
        uint64_t hi = image.size() - 1;
        if (f.lead == tvtest::PackLead::Mass) hi = std::min(hi, lo + (f.imageSize - 512) - 1);
        if (f.lead == tvtest::PackLead::Mango) hi = f.imageSize - 1;
        const uint32_t sum = static_cast<uint32_t>(255 * (header + (headerless ? f.sumSkip : 0))) +
                             SumOf(Fed(image, lo, hi));
        const Bytes fed = Fed(image, lo, hi, header || headerless ? lo : 0);
        const int32_t index = static_cast<int32_t>(i);
        SumStatus status = SumStatus::NoBuffer;
        EXPECT_EQ(tvbuf::CalcChecksum(buf, 0, image.size() - 1, index, &run, &status), sum);
        EXPECT_EQ(status, SumStatus::Ok);
        EXPECT_EQ(tvbuf::CalcCRC(buf, 0, image.size() - 1, index, &run, &status), Crc32Of(fed));
        EXPECT_EQ(status, SumStatus::Ok);
        DeviceView old = *lib.View(index);
        old.CrcVariant = true;
        EXPECT_EQ(tvbuf::CalcCRC(buf, 0, image.size() - 1, old, &run), OldCrcOf(fed));
    }
    buf.SetLibrary(nullptr);
}

}  // namespace
