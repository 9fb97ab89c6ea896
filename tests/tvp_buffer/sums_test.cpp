// Checksum and CRC of the Tarvel-P buffer: the bytes each pack index skips,
// the vendor header counted as erased bytes, and the fuse maps.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <numeric>
#include <string>

#include "control/buffer/storage/checksum.h"
#include "control/buffer/base/messages.h"
#include "tests/tvp_buffer/tvp_fixture.h"

using namespace tvptest;
using tvtest::Bytes;

namespace {

class TvpSumTest : public TvpBufferTest {};

uint32_t ByteSum(const Bytes& b, size_t from, size_t to) {
    uint32_t sum = 0;
    for (size_t i = from; i < to; ++i) sum += static_cast<uint8_t>(b[i]);
    return sum;
}

// CRC-32 of the register started at 0: zlib's form started at all ones.
uint32_t Crc32Of(const Bytes& b, size_t from, uint64_t erased) {
    uLong z = crc32(0xFFFFFFFFul, reinterpret_cast<const Bytef*>(b.data()) + from, static_cast<uInt>(b.size() - from));
    const Bytes ff(erased, '\xFF');
    return static_cast<uint32_t>(crc32(z, reinterpret_cast<const Bytef*>(ff.data()), static_cast<uInt>(ff.size())));
}

// Over the whole buffer: the sums start where the vendor header and the pack
// index leave off, the checksum counts a vendor header as 1024 erased bytes
// and the CRC feeds 1024 bytes of 0xFF for it (nothing for the image areas).
// The Tarvel-W image kinds the Tarvel-P buffer does not know are data.
TEST_F(TvpSumTest, SkipsAndErasedBytesByPackIndex) {
    struct Case {
        const char* name;
        uint32_t pack;
        bool vendor;
        const char* tag;  // FAT header at the start (behind the vendor header)
        size_t first;     // first byte summed
        bool refused;     // the FAT check fails
    };
    const Case cases[] = {
        {"plain", 0, false, "", 0, false},
        {"plain behind a vendor header", 0, true, "", 1024, false},
        {"40", 40, false, "", 1536, false},
        {"41 behind a vendor header", 41, true, "", 1024 + 1536, false},
        {"42", 42, false, "", 0, false},
        {"43", 43, false, "FATHEAD", 2048, false},
        {"44 MBRHEAD", 44, false, "MBRHEAD", 2048, false},
        {"45", 45, false, "FATHEAD", 10240, false},
        {"47", 47, false, "FATHEAD32K", 0x8800, false},
        {"48 behind a vendor header", 48, true, "SLCFAT", 1024 + 0x6800, false},
        {"49", 49, false, "SLCFAT32K", 51200, false},
        {"56 without a header", 56, false, "", 10240, false},
        {"43 without its tag", 43, false, "SLCFAT", 0, true},
        {"47 with the tag behind no vendor header", 47, true, "", 0, true},
        {"a mango image is data", 255, false, "eMMCEFS", 0, false},
        {"an SMD header is data", 0, false, "SMDHEADA", 0, false},
        {"a Mass header is data", 0, false, "MassImageHeader", 0, false},
        {"259 is a plain device", 259, false, "", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t device = AddDevice(c.pack);
        Bytes head = c.vendor ? VendorHeader() : Bytes();
        if (*c.tag) head += FatHeader(c.tag, 1, 2, 3, 4);
        const Bytes image = Image(head, 0x18000, static_cast<uint8_t>(c.pack));
        ASSERT_NO_FATAL_FAILURE(Load(image));
        const uint32_t erased = c.vendor ? 1024 : 0;

        tvbuf::SumStatus status{};
        const uint32_t checksum = tvbuf::CalcChecksum(buf, 0, image.size() - 1, device, &run, &status);
        const uint32_t crc = tvbuf::CalcCRC(buf, 0, image.size() - 1, device, &run);
        if (c.refused) {
            EXPECT_EQ(status, tvbuf::SumStatus::HeaderCheck);
            EXPECT_EQ(checksum, 0u);
            EXPECT_EQ(crc, 0u);
            continue;
        }
        EXPECT_EQ(status, tvbuf::SumStatus::Ok);
        EXPECT_EQ(checksum, ByteSum(image, c.first, image.size()) + 255 * erased);
        EXPECT_EQ(crc, Crc32Of(image, c.first, erased));
    }
}

// The old CRC variant over the same range, the vendor header fed as 1024
// bytes of 0xFF behind the data.
TEST_F(TvpSumTest, OldCrcBehindAVendorHeader) {
    DeviceView v = tvtest::Device("TVP-OLD", 0x18000, false, 48);
    v.CrcVariant = true;
    const int32_t device = catalog.Add(v);
    const Bytes image = Image(VendorHeader() + FatHeader("SLCFAT", 1, 2, 3, 4), 0x18000);
    ASSERT_NO_FATAL_FAILURE(Load(image));
    uint32_t reg = 0;
    const size_t first = 1024 + 0x6800;
    tvbuf::UpdateOldCRC(reinterpret_cast<const uint8_t*>(image.data()) + first, image.size() - first, reg);
    const Bytes ff(1024, '\xFF');
    tvbuf::UpdateOldCRC(reinterpret_cast<const uint8_t*>(ff.data()), ff.size(), reg);
    EXPECT_EQ(tvbuf::CalcCRC(buf, 0, image.size() - 1, device, &run), reg);
}

// A fuse map of 12 fuses: the checksum counts byte 0 and the low 4 bits of
// byte 1, the CRC both bytes whole.
TEST_F(TvpSumTest, FuseMapCountsOnlyItsFuses) {
    const int32_t device = catalog.Add(tvtest::Device("TVP-FUSE", 12, true));
    const Bytes image = Image(Bytes("\xA5\xF3", 2), 12);
    ASSERT_NO_FATAL_FAILURE(Load(image));
    EXPECT_EQ(tvbuf::CalcChecksum(buf, 0, 11, device, &run), 0xA5u + 0x3u);
    EXPECT_EQ(tvbuf::CalcCRC(buf, 0, 11, device, &run), Crc32Of(image.substr(0, 2), 0, 0));
}

// The sums' lines go to the host as log reports; no log file is written.
TEST_F(TvpSumTest, LinesGoToTheHost) {
    const int32_t device = AddDevice(0);
    Bytes image(0x100, '\x01');
    ASSERT_NO_FATAL_FAILURE(Load(image));
    ASSERT_EQ(tvbuf::CalcChecksum(buf, 0, 0xFF, device, &run), 0x100u);
    const uint32_t crc = tvbuf::CalcCRC(buf, 0, 0xFF, device, &run);
    char crcLine[64];
    std::snprintf(crcLine, sizeof crcLine, "CRC New : %04X : 0x0 ~ 0xFF", crc & 0xFFFF);
    EXPECT_EQ(host.Texts(MK_LOG), (std::vector<std::string>{"Checksum : 0100 : 0x0 ~ 0xFF", crcLine}));
    EXPECT_FALSE(std::filesystem::exists(env.moduleDir() + "/Log"));
}

}  // namespace
