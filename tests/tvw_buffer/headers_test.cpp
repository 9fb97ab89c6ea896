// Image headers and recognisers of the Tarvel-W buffer, by pack index, over
// the table of pack fixtures.
#include <gtest/gtest.h>

#include <set>

#include "control/buffer/memory_map_file.h"
#include "models/tarvel_w/tvw_buffer_model.h"
#include "models/tarvel_w/tvw_library.h"
#include "tests/support/test_env.h"
#include "tests/tvw_buffer/pack_fixtures.h"

namespace {

using tvtest::PackFixture;
using tvtest::PackFixtures;

class TvwHeaderTest : public tvtest::IsolatedTest {};

// The fixture table: one device record per row, each pack index on its row.
TEST_F(TvwHeaderTest, FixtureTableLoadsAsDeviceRecords) {
    std::vector<uint32_t> packs;
    std::set<std::string> names;
    for (const PackFixture& f : PackFixtures()) {
        packs.push_back(f.pack);
        EXPECT_TRUE(names.insert(f.name).second) << f.name;
        EXPECT_EQ(f.image.size(), f.imageSize + (f.vendorHeader ? 1024u : 0u)) << f.name;
    }
    CTVWLibrary lib;
    ASSERT_TRUE(tvtest::LoadPackLibrary(lib, packs)) << lib.LastError();
    ASSERT_EQ(lib.DeviceCount(), static_cast<int32_t>(packs.size()));
    for (size_t i = 0; i < packs.size(); ++i) EXPECT_EQ(lib.View(static_cast<int32_t>(i))->Algorithm, packs[i]);
}

}  // namespace
