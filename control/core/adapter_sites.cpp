/*
 * Reports the adapters of one unit by logging a line per site while clearing the absent sites from
 * a full mask.
 */
#include "control/core/adapter_sites.h"

#include <cinttypes>
#include <cstdio>

namespace adapters {

uint16_t LogSites(const std::array<SiteCounts, kSites>& sites, const std::function<void(const std::string&)>& log) {
    uint16_t mask = 0xFFFF;
    char line[80];
    for (int n = 1; n <= kSites; ++n) {
        const SiteCounts& s = sites[static_cast<size_t>(n - 1)];
        if (!s.present) {
            std::snprintf(line, sizeof line, "GANG %02d  No Adapter", n);
            // Site 3 absent clears bit 2, taking 0xFFFF to 0xFFFB.
            mask = static_cast<uint16_t>(mask & ~(1u << (n - 1)));
        } else {
            std::snprintf(line, sizeof line, "GANG %02d  PASS:%05" PRId64 "  FAIL:%05" PRId64, n, s.pass, s.fail);
        }
        log(line);
    }
    return mask;
}

}  // namespace adapters
