// The work of `velmoractl override-preview` after start-up: one display-list refresh
// on the default world and the property list for its first display. The whole
// process is measured by bench/override_preview.sh (target: under 30 ms and 40 MB).
#include "Core/DisplayManager.h"
#include "Overrides/OverrideService.h"

#include <benchmark/benchmark.h>

namespace {

using namespace velmora;

void BM_OverridePreviewWork(benchmark::State& state)
{
    DisplayManager& manager = DisplayManager::shared();
    OverrideService& overrides = OverrideService::shared();
    for (auto _ : state) {
        manager.refreshDisplays();
        const DisplayInfo first = manager.displays().front();
        benchmark::DoNotOptimize(overrides.generateOverridePlistData(first, overrides.recommendedScales(first), std::nullopt));
    }
}
BENCHMARK(BM_OverridePreviewWork)->Unit(benchmark::kMicrosecond);

void BM_GenerateOverridePlist(benchmark::State& state)
{
    DisplayInfo display;
    display.vendorID = 0x10AC;
    display.productID = 0xA0C4;
    display.name = QStringLiteral("Studio Monitor & <Co>");
    display.bounds = {{0, 0}, {2560, 1440}};
    OverrideService overrides;
    for (auto _ : state)
        benchmark::DoNotOptimize(overrides.generateOverridePlistData(display, {}, std::nullopt));
}
BENCHMARK(BM_GenerateOverridePlist)->Unit(benchmark::kMicrosecond);

} // namespace
