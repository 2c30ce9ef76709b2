// Decoding and encoding the configuration of a user with 50 displays (each with a
// protected mode and favourites), plus the store's full update path (encode and
// atomic write). Target: under 2 ms for each of decode and encode.
#include "../tests/Models/ConfigSamples.h"

#include "Core/PersistenceStore.h"
#include "Models/DisplayModels.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

using namespace velmora;

const AppConfig& fiftyDisplays()
{
    static const AppConfig config = [] {
        AppConfig c = velmora::testing::sampleConfig(50);
        for (auto& [key, settings] : c.perDisplay) {
            settings.protectedMode = ProtectedModeSpec(2560, 1440, 59.94, true, 42);
            settings.selectedColorProfileName = QStringLiteral("Display P3");
        }
        return c;
    }();
    return config;
}

void BM_DecodeConfig50Displays(benchmark::State& state)
{
    const QByteArray json = encodeAppConfig(fiftyDisplays()).value();
    for (auto _ : state) {
        auto decoded = decodeAppConfig(json);
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * json.size());
}
BENCHMARK(BM_DecodeConfig50Displays)->Unit(benchmark::kMicrosecond);

void BM_EncodeConfig50Displays(benchmark::State& state)
{
    const AppConfig& config = fiftyDisplays();
    for (auto _ : state) {
        auto json = encodeAppConfig(config);
        benchmark::DoNotOptimize(json);
    }
}
BENCHMARK(BM_EncodeConfig50Displays)->Unit(benchmark::kMicrosecond);

void BM_StoreUpdateConfig50Displays(benchmark::State& state)
{
    QTemporaryDir dir;
    PersistenceStore store(dir.path());
    store.update([](AppConfig& c) { c = fiftyDisplays(); });
    const QString key = fiftyDisplays().perDisplay.begin()->first;
    double level = 0;
    for (auto _ : state) {
        level = level > 0.9 ? 0 : level + 0.01;
        store.updateDisplaySettings(key, [level](PerDisplaySettings& s) { s.brightness = level; });
    }
}
BENCHMARK(BM_StoreUpdateConfig50Displays)->Unit(benchmark::kMicrosecond);

} // namespace
