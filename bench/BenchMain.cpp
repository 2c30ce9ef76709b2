// The one entry point of velmora_bench; the other files here only register benchmarks.
#include <benchmark/benchmark.h>

BENCHMARK_MAIN();
