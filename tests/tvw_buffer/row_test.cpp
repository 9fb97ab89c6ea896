#include <gtest/gtest.h>

#include "control/buffer/storage/memory_map_file.h"
#include "models/tarvel_w/tarvel_w_values.h"
#include "models/tarvel_w/tvw_buffer_model.h"

// The control's values carry the same buffer row the buffer tests use.
TEST(TvwBufferRow, ControlValuesCarryTheRow) {
    EXPECT_EQ(TarvelWValues().traits.buffer.package, TarvelWBufferModel().package);
    CMemoryMapFile buf;
    buf.SetModel(TarvelWValues().traits.buffer);
    EXPECT_EQ(buf.Variant(), TarvelWBufferModel().package);
}
