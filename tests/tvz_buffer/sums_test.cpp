// Checksum and CRC of the Tarvel-Z buffer.
#include <gtest/gtest.h>
#include <zlib.h>

#include "control/buffer/storage/checksum.h"
#include "tests/tvz_buffer/tvz_fixture.h"

namespace {

using tvztest::Bytes;
using tvztest::Device;

class TvzSums : public tvztest::TvzBufferTest {};

void Vendor(Bytes& b) { b[0] = 0x7F, b[1] = 0xAA, b[2] = 0xAF, b[3] = 0x7E; }
void Smd(Bytes& b) { std::memcpy(b.data(), "SMDHEADC", 8); }
void Mass(Bytes& b) { std::memcpy(b.data(), "MassImageHeader", 15); }

uint32_t Sum(const Bytes& b, size_t from, size_t to) {
    uint32_t s = 0;
    for (size_t i = from; i <= to; ++i) s += b[i];
    return s;
}

// A skipped header counts as erased bytes: with a vendor header, an
// otherwise erased buffer sums as one without it; fuse maps sum their fuses.
TEST_F(TvzSums, ChecksumCases) {
    struct Case {
        const char* name;
        void (*header)(Bytes&);
        bool erased;  // every byte but the header's 0xFF
        DeviceView device;
        uint64_t start;
        uint32_t (*expected)(const Bytes&);
    } cases[] = {
        {"erased behind a vendor header", Vendor, true, Device("D", 4096, false), 0,
         [](const Bytes&) { return (4096u * 255) & 0xFFFF; }},
        {"SMD header: 160 bytes erased", Smd, false, Device("D", 4096, false), 0,
         [](const Bytes& b) { return 160u * 255 + Sum(b, 160, 4095); }},
        {"a range start moves behind the vendor header", Vendor, false, Device("D", 4096, false), 16,
         [](const Bytes& b) { return 1024u * 255 + Sum(b, 1040, 4095); }},
        {"no Mass header: its bytes are data", Mass, false, Device("D", 4096, false), 0,
         [](const Bytes& b) { return Sum(b, 0, 4095); }},
        {"100 fuses: bytes 0 to 11 and 4 bits of byte 12", nullptr, false, Device("F", 100, true), 0,
         [](const Bytes& b) { return Sum(b, 0, 11) + (b[12] & 0x0Fu); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t size = static_cast<uint64_t>(c.device.Size);
        Bytes image(size, 0xFF);
        if (!c.erased)
            for (size_t i = 0; i < size; ++i) image[i] = static_cast<uint8_t>(i * 7 + 3);
        if (c.header) c.header(image);
        Fresh(size, 0);
        Put(0, image);
        EXPECT_EQ(tvbuf::CalcChecksum(buf, c.start, size - 1, c.device, &run) & 0xFFFF, c.expected(image) & 0xFFFF);
    }
}

// Mode 1, 8 or 9 devices (the old variant) take the signature CRC without
// the final inversion, the others CRC-32; a header counts as its own
// erased bytes behind the range, whatever the range start.
TEST_F(TvzSums, CrcCases) {
    auto crc32 = [](const Bytes& b, size_t from, size_t erased) {
        Bytes fed(b.begin() + static_cast<long>(from), b.end());
        fed.insert(fed.end(), erased, 0xFF);
        // The register starts at 0 (zlib's form starts inverted) and is
        // inverted at the end.
        return static_cast<uint32_t>(::crc32(0xFFFFFFFFul, fed.data(), static_cast<uInt>(fed.size())));
    };
    auto old = [](const Bytes& b, size_t from, size_t erased) {
        uint32_t reg = 0;
        tvbuf::UpdateOldCRC(b.data() + from, b.size() - from, reg);
        const Bytes ff(erased, 0xFF);
        tvbuf::UpdateOldCRC(ff.data(), ff.size(), reg);
        return reg;
    };
    struct Case {
        const char* name;
        void (*header)(Bytes&);
        bool oldVariant;
        uint64_t start;
        size_t from, erased;
    } cases[] = {
        {"CRC-32, no header", nullptr, false, 0, 0, 0},
        {"CRC-32, vendor header, start 16", Vendor, false, 16, 1040, 1024},
        {"CRC-32, SMD header", Smd, false, 0, 160, 160},
        {"old CRC, vendor header", Vendor, true, 0, 1024, 1024},
        {"old CRC, SMD header, start 8", Smd, true, 8, 168, 160},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes image(4096);
        for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 13 + 5);
        if (c.header) c.header(image);
        Fresh(image.size(), 0);
        Put(0, image);
        DeviceView d = Device("D", 4096, false);
        d.CrcVariant = c.oldVariant;
        const uint32_t expected = c.oldVariant ? old(image, c.from, c.erased) : crc32(image, c.from, c.erased);
        EXPECT_EQ(tvbuf::CalcCRC(buf, c.start, 4095, d, &run) & 0xFFFF, expected & 0xFFFF);
    }
}

}  // namespace
