// Buffers with the Tarvel-P row, devices given as views, and small images of
// the FAT kinds.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "control/buffer/formats/vendor_header.h"
#include "models/tarvel_p/tvp_buffer_model.h"
#include "tests/buffer/buffer_fixture.h"
#include "tests/support/byte_fixtures.h"
#include "tests/support/view_catalog.h"

namespace tvptest {

using tvtest::Bytes;

// The vendor header of a buffer: magic, model name, zeros to 591, 0xFF to 1023.
inline Bytes VendorHeader() {
    tvbuf::VendorHeaderFields fields{};
    tvbuf::SetFieldText(fields, tvbuf::VendorField::Model, "TVP-TEST");
    const auto header = tvbuf::EncodeVendorHeader(fields);
    return Bytes(header.begin(), header.end());
}

// A FAT header of 64 bytes: the tag, then the four area sizes at 16, 28, 40
// and 52.
inline Bytes FatHeader(const std::string& tag, uint32_t s1, uint32_t s2, uint32_t s3, uint32_t s4) {
    Bytes h(64, '\0');
    tvtest::PutText(h, 0, tag);
    tvtest::Put32(h, 16, s1);
    tvtest::Put32(h, 28, s2);
    tvtest::Put32(h, 40, s3);
    tvtest::Put32(h, 52, s4);
    return h;
}

// `size` bytes of a pattern with `head` at the start.
inline Bytes Image(const Bytes& head, size_t size, uint8_t seed = 7) {
    Bytes b = tvtest::Pattern(size, seed);
    b.replace(0, head.size(), head);
    return b;
}

class TvpBufferTest : public tvtest::OwnedBufferTest {
protected:
    TvpBufferTest() {
        buf.SetModel(TarvelPBufferModel());
        buf.SetLibrary(&catalog);
    }
    // A buffer holding `image`; no messages recorded yet.
    void Load(const Bytes& image) {
        if (buf.HasMapping()) buf.ReleaseFile();
        ASSERT_NO_FATAL_FAILURE(Make(image.size()));
        ASSERT_TRUE(buf.WriteData(0, image.data(), image.size()));
        host.clear();
    }
    // A byte device of `size` bytes with the pack index; its index.
    int32_t AddDevice(uint32_t pack, int64_t size = 0x10000) {
        return catalog.Add(tvtest::Device("TVP-DEV", size, false, pack));
    }

    tvtest::ViewCatalog catalog;
};

}  // namespace tvptest
