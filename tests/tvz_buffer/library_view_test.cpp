// The Tarvel-Z buffer fed by a device of a library image: the fuse map's
// checksum and JEDEC file from what the library reads of its record.
#include <gtest/gtest.h>

#include "control/buffer/storage/checksum.h"
#include "control/buffer/formats/fuse_files.h"
#include "models/tarvel_z/tvz_library.h"
#include "tests/support/test_env.h"
#include "tests/tvz_buffer/tvz_fixture.h"
#include "tests/support/tvz_library_image.h"

namespace {

using tvztest::Bytes;

class TvzLibraryBuffer : public tvztest::TvzBufferTest {};

// A fuse map of 100 fuses, 40 a line, with 8 user fuses from fuse 16, on
// a 4-pin package, behind a plain device.
TEST_F(TvzLibraryBuffer, FuseMapOfALibraryImage) {
    tvzimage::Library image;
    image.Maker("Altera");
    image.Adapter("AD-PLCC");
    image.AddPackage({"DIP", "D2", 24, "D3", "D4"});
    image.AddPackage({"PLCC", "P2", 4, "P3", "P4"});
    image.Device(0, tvzimage::Entry(0, "EPROM", tvzimage::Record({})));
    image.Device(1, tvzimage::Entry(0, "EPM22", tvzimage::Record({.package = 1, .size = 100, .width = 1,
                                                                   .algorithm = tvz::kAlgUserFuses, .userFuses = 8,
                                                                   .lineLength = 40, .userFuseAddress = 0x10})));
    const std::string bytes = image.Image();
    CTVZLibrary lib;
    ASSERT_TRUE(lib.LoadImage(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) << lib.LastError();
    buf.SetLibrary(&lib);
    const DeviceView* device = lib.View(1);
    ASSERT_NE(device, nullptr);

    ASSERT_TRUE(device->BufferSize());
    const uint64_t size = *device->BufferSize();
    Bytes map(size);
    for (size_t i = 0; i < size; ++i) map[i] = static_cast<uint8_t>(i * 37 + 11);
    Fresh(size, 0);
    Put(0, map);

    // Bytes 0 to 11 and the low 4 bits of byte 12.
    uint32_t sum = map[12] & 0x0Fu;
    for (size_t i = 0; i < 12; ++i) sum += map[i];
    EXPECT_EQ(tvbuf::CalcChecksum(buf, static_cast<uint64_t>(device->ChecksumStart),
                                  static_cast<uint64_t>(device->ChecksumEnd), *device, &run) & 0xFFFF,
              sum & 0xFFFF);

    auto fuses = [&](uint64_t first, uint64_t count) {
        std::string bits;
        for (uint64_t f = first; f < first + count; ++f) bits.push_back(f < 100 && (map[f / 8] >> (f % 8) & 1) ? '1' : '0');
        return bits;
    };
    const std::string path = env.Path("lib.jed");
    ASSERT_EQ(tvbuf::SaveJedecFile(buf, path, 1, &run), 1);
    const std::string jed = tvtest::ReadFile(path);
    for (const std::string& part :
         {std::string("DM Altera*\r\nDD EPM22*\r\nQP4*\r\nQF100*\r\nQV0*\r\n"),
          "L00000 " + fuses(0, 40) + "*\r\nL00040 " + fuses(40, 40) + "*\r\nL00080 " + fuses(80, 20) + "*\r\n",
          "U" + fuses(0x10, 32) + "*\r\n"})
        EXPECT_NE(jed.find(part), std::string::npos) << part << "\nin\n" << jed;
}

}  // namespace
