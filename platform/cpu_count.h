// How many processors this process may run on.
#pragma once

namespace platform {

// The CPUs in this process's affinity mask (so `taskset -c 0,1` gives 2);
// at least 1.
unsigned UsableCpuCount();

}  // namespace platform
