// The one entry point of the benchmark program; suites only register.
#include <benchmark/benchmark.h>

BENCHMARK_MAIN();
