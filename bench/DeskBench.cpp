// What laying out a large desk costs: a stored arrangement of 200 displays, and a damaged
// one where every display is arranged at one point and each has to be joined.
#include "Platform/Sim/DeskGeometry.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

std::vector<sim::desk::Item> grid(size_t count)
{
    std::vector<sim::desk::Item> items;
    for (size_t i = 0; i < count; ++i) {
        const int64_t x = int64_t(i % 20) * 1920, y = int64_t(i / 20) * 1080;
        items.push_back({uint32_t(i + 1), {x, y, 1920, 1080}, 1920, 1080, true});
    }
    return items;
}

void BM_Derive200DisplaysAsStored(benchmark::State& state)
{
    const std::vector<sim::desk::Item> items = grid(200);
    for (auto _ : state)
        benchmark::DoNotOptimize(sim::desk::derive(items, 1));
}
BENCHMARK(BM_Derive200DisplaysAsStored)->Unit(benchmark::kMicrosecond);

void BM_Derive200DisplaysArrangedAtOnePoint(benchmark::State& state)
{
    std::vector<sim::desk::Item> items = grid(200);
    for (size_t i = 0; i < items.size(); ++i) {
        items[i].arranged.x = 0;
        items[i].arranged.y = 0;
        // Sizes that differ, so nothing lines up by chance.
        items[i].w = items[i].arranged.w = 1280 + int64_t(i % 7) * 160;
        items[i].h = items[i].arranged.h = 720 + int64_t(i % 5) * 120;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(sim::desk::derive(items, 1));
}
BENCHMARK(BM_Derive200DisplaysArrangedAtOnePoint)->Unit(benchmark::kMillisecond);

} // namespace
