// DDC/CI transactions on the simulated default world with the real clock. The
// protocol's own pauses set the floor (a read waits 70 ms, a write 20 ms); what we
// add on top is thread hand-offs and bus time. Targets: a successful read within
// 3 ms of its floor, a write within 2 ms, and two monitors never waiting for each
// other (10 reads on each of two at once take at most 1.1x the time of 10 on one).
//
// Reported counters: overshoot_ms (time above the floor, worst iteration) and, for
// the two-monitor case, ratio_to_one (its time over the one-monitor time).
#include "Core/PrivateAPIBridge.h"
#include "Hardware/DDCService.h"
#include "Platform/Dispatch.h"
#include "Platform/Sim/DdcMonitor.h"
#include "Platform/Sim/World.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

// One world and service for all DDC benchmarks; monitors 2 (0x37) and 3 (0xB7).
struct DdcBenchWorld {
    DdcBenchWorld()
    {
        sim::World::install(sim::World::createDefault());
        bridge = std::make_unique<PrivateAPIBridge>();
        service = std::make_unique<DDCService>(*bridge);
        service->refreshServiceCache({1, 2, 3});
        for (uint32_t id : {2u, 3u})
            sim::World::current()->ddcMonitor(id)->setFeature(0x10, {0, 100, 50});
    }
    std::unique_ptr<PrivateAPIBridge> bridge;
    std::unique_ptr<DDCService> service;
};

DdcBenchWorld& benchWorld()
{
    static DdcBenchWorld* world = new DdcBenchWorld;
    return *world;
}

// Lets the display's 55 ms spacing run out, so a measured transaction starts at once.
void restChannel()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
}

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_DDCReadLatency(benchmark::State& state)
{
    DDCService& service = *benchWorld().service;
    double worst = 0;
    for (auto _ : state) {
        restChannel();
        const auto start = Clock::now();
        QFuture<std::optional<VCPValue>> f = service.readVCP(2, 0x10);
        platform::dispatch::waitFor(f);
        const double s = secondsSince(start);
        if (!f.result())
            state.SkipWithError("read failed");
        state.SetIterationTime(s);
        worst = std::max(worst, s);
    }
    state.counters["overshoot_ms"] = (worst - 0.070) * 1e3;
}
BENCHMARK(BM_DDCReadLatency)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_DDCWriteLatency(benchmark::State& state)
{
    DDCService& service = *benchWorld().service;
    double worst = 0;
    for (auto _ : state) {
        restChannel();
        const auto start = Clock::now();
        QFuture<bool> f = service.writeVCP(2, 0x10, 50);
        platform::dispatch::waitFor(f);
        const double s = secondsSince(start);
        if (!f.result())
            state.SkipWithError("write failed");
        state.SetIterationTime(s);
        worst = std::max(worst, s);
    }
    state.counters["overshoot_ms"] = (worst - 0.020) * 1e3;
}
BENCHMARK(BM_DDCWriteLatency)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Ten reads queued at once on each of the given displays; seconds until all are done.
double tenReadsOn(const std::vector<uint32_t>& displays)
{
    DDCService& service = *benchWorld().service;
    restChannel();
    const auto start = Clock::now();
    std::vector<QFuture<std::optional<VCPValue>>> futures;
    for (int i = 0; i < 10; ++i)
        for (uint32_t id : displays)
            futures.push_back(service.readVCP(id, 0x10));
    for (auto& f : futures)
        platform::dispatch::waitFor(f);
    return secondsSince(start);
}

double g_oneDisplaySeconds = 0;

void BM_DDCTenReadsOneMonitor(benchmark::State& state)
{
    double best = 1e9;
    for (auto _ : state) {
        const double s = tenReadsOn({2});
        state.SetIterationTime(s);
        best = std::min(best, s);
    }
    g_oneDisplaySeconds = best;
}
BENCHMARK(BM_DDCTenReadsOneMonitor)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_DDCTenReadsTwoMonitors(benchmark::State& state)
{
    double best = 1e9;
    for (auto _ : state) {
        const double s = tenReadsOn({2, 3});
        state.SetIterationTime(s);
        best = std::min(best, s);
    }
    if (g_oneDisplaySeconds > 0)
        state.counters["ratio_to_one"] = best / g_oneDisplaySeconds;
}
BENCHMARK(BM_DDCTenReadsTwoMonitors)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

} // namespace
