/*
 * Counts the processors this process may run on from its scheduling affinity mask, then the online
 * count, and at worst 1.
 */
#include "platform/cpu_count.h"

#include <sched.h>
#include <unistd.h>

namespace platform {

unsigned UsableCpuCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1u;
}

}  // namespace platform
