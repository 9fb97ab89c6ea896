// The adapter check report of one unit: a line per gang site and the sites
// that hold an adapter.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace adapters {

inline constexpr int kSites = 16;

struct SiteCounts {
    bool present = false;  // an adapter sits in the site
    int64_t pass = 0;
    int64_t fail = 0;
};

// Logs "GANG %02d  PASS:%05d  FAIL:%05d" or "GANG %02d  No Adapter" for sites
// 1 to 16 and returns the mask of the sites with an adapter (bit n - 1 for
// site n).
uint16_t LogSites(const std::array<SiteCounts, kSites>& sites, const std::function<void(const std::string&)>& log);

}  // namespace adapters
