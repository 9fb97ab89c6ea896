// Buffers with the Tarvel-Z row and a few devices given as views.
#pragma once

#include <vector>

#include "models/tarvel_z/tvz_buffer_model.h"
#include "tests/buffer/buffer_fixture.h"
#include "tests/support/view_catalog.h"

namespace tvztest {

using Bytes = std::vector<uint8_t>;

using Catalog = tvtest::ViewCatalog;
using tvtest::Device;

// Gives each test an owned buffer that already carries the Tarvel-Z model and the catalog member
// as its library.
class TvzBufferTest : public tvtest::OwnedBufferTest {
protected:
    TvzBufferTest() {
        buf.SetModel(TarvelZBufferModel());
        buf.SetLibrary(&catalog);
    }
    void Fresh(uint64_t size, uint8_t fill) {
        // A mapping left by an earlier call is released before Make runs, so one test can call
        // Fresh repeatedly.
        if (buf.HasMapping()) buf.ReleaseFile();
        Make(size);
        Put(0, Bytes(size, fill));
    }
    void Put(uint64_t offset, const Bytes& bytes) { ASSERT_TRUE(buf.WriteData(offset, bytes.data(), bytes.size())); }

    Catalog catalog;
};

}  // namespace tvztest
