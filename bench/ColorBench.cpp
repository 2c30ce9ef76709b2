// Colour tables and profile listing: one display's three gamma tables built from its
// settings and loaded, and a profile listing over 100 installed ICC files.
#include "Hardware/ColorService.h"
#include "Platform/Sim/ColorSyncSim.h"
#include "Platform/Sim/World.h"

#include <benchmark/benchmark.h>

#include <QTemporaryDir>
#include <QUuid>

namespace {

constexpr uint32_t kDisplay = 1;

// Builds an empty world with one display that offers a single public 1920x1080 60 Hz mode, and
// installs it as the current world before returning, so any ColorService constructed or called
// afterwards finds the display under kDisplay.
std::shared_ptr<sim::World> worldWithOneDisplay()
{
    auto world = sim::World::createEmpty();
    sim::DisplaySpec spec;
    spec.id = kDisplay;
    spec.name = QStringLiteral("Bench Panel");
    spec.vendor = 0x10AC;
    spec.model = 0x4001;
    spec.serial = 7;
    // A fresh UUID on each call, so each world built here gives its display a different uuid.
    spec.uuid = QUuid::createUuid();
    spec.modes = {sim::publicMode(1920, 1080, 1.0f, 60)};
    world->addDisplay(spec);
    sim::World::install(world);
    return world;
}

// Software-gamma settings in which contrast, all three unequal colour gains and the colour
// temperature are set, so every adjustment step has work to do.
velmora::PerDisplaySettings tintedSettings()
{
    velmora::PerDisplaySettings s(QStringLiteral("bench"));
    s.brightnessMode = velmora::BrightnessControlMode::softwareGamma;
    s.brightness = 0.6;
    s.gamma = 2.2;
    s.softwareContrast = 1.2;
    s.colorGainR = 1.1;
    s.colorGainG = 0.95;
    s.colorGainB = 0.9;
    s.colorTemperatureKelvin = 5000;
    return s;
}

// Gamma, contrast, gains and temperature all active: the most work a load can take.
void BM_GammaTablesBuildAndApply(benchmark::State& state)
{
    auto world = worldWithOneDisplay();
    velmora::ColorService service;
    const velmora::PerDisplaySettings settings = tintedSettings();
    for (auto _ : state)
        service.applyGammaAdjustments(kDisplay, settings);
    // Reinstalls an empty world so the next benchmark in the process does not start with this
    // display installed.
    sim::World::install(sim::World::createEmpty());
}
BENCHMARK(BM_GammaTablesBuildAndApply)->Unit(benchmark::kMicrosecond);

void BM_GammaTablesBuildOnly(benchmark::State& state)
{
    const velmora::PerDisplaySettings settings = tintedSettings();
    for (auto _ : state)
        benchmark::DoNotOptimize(velmora::ColorService::computeGammaTables(settings, 0.75));
}
BENCHMARK(BM_GammaTablesBuildOnly)->Unit(benchmark::kMicrosecond);

struct HundredProfiles {
    QTemporaryDir dir;
    HundredProfiles()
    {
        // Picked by i % 4, so the 100 files hold 50 "mntr", 25 "spac" and 25 "prtr" profiles.
        const char* classes[] = {"mntr", "mntr", "spac", "prtr"};
        for (int i = 0; i < 100; ++i) {
            // File names are zero-padded to three digits (i = 7 gives profile-007.icc), and
            // descriptions run backwards (file 000 is "Bench Profile 99"), so name order and file
            // order disagree.
            sim::colorsync::writeProfile(dir.path() + QStringLiteral("/profile-%1.icc").arg(i, 3, 10, QLatin1Char('0')),
                                         QString::fromLatin1(classes[i % 4]), QStringLiteral("RGB "),
                                         QStringLiteral("Bench Profile %1").arg(99 - i));
        }
    }
};

HundredProfiles& hundredProfiles()
{
    // Function-local static: the files are written once, on first use, and both listing benchmarks
    // share them; the temporary directory lasts until the process exits.
    static HundredProfiles profiles;
    return profiles;
}

// The usual case: ColorSync's profile cache already knows the files.
void BM_ListProfiles100Installed(benchmark::State& state)
{
    const QString folder = hundredProfiles().dir.path();
    auto world = worldWithOneDisplay();
    sim::colorsync::setProfileFolders({folder});
    velmora::ColorService service;
    // One untimed listing first, so the timed loop measures only the warm case.
    size_t listed = service.availableColorProfiles(kDisplay).size();
    for (auto _ : state) {
        auto list = service.availableColorProfiles(kDisplay);
        benchmark::DoNotOptimize(list.data());
        listed = list.size();
    }
    // Reports how many profiles the last listing returned.
    state.counters["listed"] = double(listed);
    sim::World::install(sim::World::createEmpty());
}
BENCHMARK(BM_ListProfiles100Installed)->Unit(benchmark::kMillisecond);

// The first listing of a process: every file is opened and read.
void BM_ListProfiles100InstalledCold(benchmark::State& state)
{
    const QString folder = hundredProfiles().dir.path();
    velmora::ColorService service;
    for (auto _ : state) {
        // The new world and the folder setting are rebuilt with timing paused, so only the listing
        // itself is timed; the service is created once, outside the loop.
        state.PauseTiming();
        auto world = worldWithOneDisplay();
        sim::colorsync::setProfileFolders({folder});
        state.ResumeTiming();
        benchmark::DoNotOptimize(service.availableColorProfiles(kDisplay).size());
    }
    sim::World::install(sim::World::createEmpty());
}
BENCHMARK(BM_ListProfiles100InstalledCold)->Unit(benchmark::kMillisecond);

} // namespace
