// A test whose buffer file is owned by a recording host window, for the
// operations that run over the whole buffer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "control/buffer/storage/buffer_conventions.h"
#include "control/buffer/storage/memory_map_file.h"
#include "tests/support/recording_host.h"
#include "tests/support/test_env.h"

namespace tvtest {

class OwnedBufferTest : public IsolatedTest {
protected:
    // A fresh buffer of `size` bytes without flushing; no messages recorded yet.
    void Make(uint64_t size) {
        buf.SetOwnerWindow(host.hwnd());
        buf.SetFlushMMF(FALSE);
        buf.OpenBufferFile(-1);
        ASSERT_TRUE(buf.CreateMapping(size));
        host.clear();
    }
    std::vector<uint8_t> Get(uint64_t offset, uint64_t length) {
        std::vector<uint8_t> out(length);
        EXPECT_TRUE(buf.ReadData(offset, out.data(), length));
        return out;
    }

    RecordingHost host;
    CMemoryMapFile buf;
    tvbuf::RunFlag run{1};
};

}  // namespace tvtest
