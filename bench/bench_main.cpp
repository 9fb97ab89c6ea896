// The one entry point of the benchmark program; suites only register.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "bench/bench_support.h"

int main(int argc, char** argv) {
    // The lock files of the units and links the suites open go into a folder
    // of this run's own (unless TARVEL_RUNTIME_DIR names one): its simulated
    // units are no one else's, and a program running beside it keeps its own.
    std::unique_ptr<tvbench::ScratchFolder> runtime;
    if (const char* d = std::getenv("TARVEL_RUNTIME_DIR"); !d || !*d) {
        runtime = std::make_unique<tvbench::ScratchFolder>("tarvel-bench-run");
        setenv("TARVEL_RUNTIME_DIR", runtime->path.c_str(), 1);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
