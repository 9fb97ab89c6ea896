// What simulated USB units stored from a data download, read back through
// the simulator's "stored I PATH" control line.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "tests/support/sim_unit.h"
#include "tests/support/test_env.h"

namespace tvtest {

// The data of unit `unit`'s last data download, through a file at `path`.
inline std::string StoredDownload(SimUnit& sim, int unit, const std::string& path) {
    std::filesystem::remove(path);
    EXPECT_TRUE(sim.Send("stored " + std::to_string(unit) + " " + path)) << unit;
    return ReadFile(path);
}

// Units 0 and 1 hold `image` and `fill` up to the end of its last block of
// `block` bytes; `pathPrefix` names the files the simulator writes.
inline void ExpectUnitsHold(SimUnit& sim, const std::string& pathPrefix, const std::string& image, size_t block,
                            char fill) {
    const std::string blocks = image + std::string((block - image.size() % block) % block, fill);
    for (int unit : {0, 1}) {
        const std::string stored = StoredDownload(sim, unit, pathPrefix + std::to_string(unit) + ".bin");
        EXPECT_EQ(stored.size(), blocks.size()) << unit;
        const size_t n = std::min(stored.size(), blocks.size());
        const size_t at =
            static_cast<size_t>(std::mismatch(stored.begin(), stored.begin() + n, blocks.begin()).first - stored.begin());
        EXPECT_TRUE(stored == blocks) << "unit " << unit << " stored other bytes from " << at;
    }
}

}  // namespace tvtest
