// Display enumeration and hidden-mode listing on a crowded simulated system.
// Targets: refreshDisplays() with 8 displays and a 3,000-entry registry under 2 ms;
// allModes(includeHidden: true) on a 1,500-entry private table under 0.5 ms.
#include "Core/DisplayManager.h"
#include "Core/ModeService.h"
#include "Platform/Sim/World.h"

#include <benchmark/benchmark.h>

namespace {

using namespace velmora;

// Display 1 is the built-in panel (serial 0, brightness supported, EDR potential 16, no AV service
// proxy); every other id is external with serial 7000 + id. Each display gets two public and two
// hidden modes, and x sets its horizontal origin.
sim::DisplaySpec benchDisplay(uint32_t id, int32_t x)
{
    sim::DisplaySpec spec;
    spec.id = id;
    spec.name = QStringLiteral("Bench Monitor %1").arg(id);
    spec.builtIn = id == 1;
    spec.vendor = id == 1 ? 0x0610 : 0x10AC;
    // Distinct per display: id 3 gives 0xA003.
    spec.model = 0xA000 + id;
    spec.serial = id == 1 ? 0 : 7000 + id;
    spec.uuid = QUuid::createUuid();
    spec.x = x;
    spec.widthMM = 600;
    spec.heightMM = 340;
    spec.modes = {sim::publicMode(2560, 1440, 1.0f, 60), sim::publicMode(1920, 1080, 1.0f, 60),
                  sim::hiddenMode(1280, 720, 2.0f, 60), sim::hiddenMode(2560, 1440, 1.0f, 144)};
    spec.brightness.supported = id == 1;
    spec.screen.edrPotential = id == 1 ? 16.0 : 1.0;
    spec.connection.framebuffer =
        id == 1 ? sim::FramebufferKind::IOMobileFramebufferShim : sim::FramebufferKind::AppleCLCD2;
    spec.connection.avServiceProxy = id != 1;
    return spec;
}

// Eight displays, then unrelated registry entries (buses, devices and their
// children, a few of them EDID holders) until the registry holds 3,000 entries.
std::shared_ptr<sim::World> crowdedWorld()
{
    auto world = sim::World::createEmpty();
    for (uint32_t id = 1; id <= 8; ++id)
        world->addDisplay(benchDisplay(id, int32_t(id - 1) * 2560));
    namespace cf = platform::cf;
    int bus = 0;
    // Each pass adds one bus node under the root and up to nine children. Both loops check the
    // count, so filling stops at exactly 3,000 nodes, whatever number the displays themselves
    // added.
    while (world->registryNodeCount() < 3000) {
        const sim::RegistryNodeId parent = world->addRegistryNode(
            world->registryRoot(), QStringLiteral("AppleT8112PCIe"),
            {{QStringLiteral("IOClass"), cf::Value::string(QStringLiteral("AppleT8112PCIe"))},
             {QStringLiteral("bus"), cf::Value::integer(bus)}},
            QString::number(bus));
        for (int child = 0; child < 9 && world->registryNodeCount() < 3000; ++child) {
            std::vector<std::pair<QString, cf::Value>> props = {
                {QStringLiteral("IOClass"), cf::Value::string(QStringLiteral("IOPCIDevice"))},
                {QStringLiteral("vendor-id"), cf::Value::integer(0x106B)},
            };
            // The fifth child of each bus carries a 128-byte EDID property filled with one
            // repeated byte, so enumeration meets EDID holders that belong to no display.
            if (child == 4)
                props.push_back({QStringLiteral("EDID"), cf::Value::data(QByteArray(128, '\x01'))});
            world->addRegistryNode(parent, QStringLiteral("pci-bridge%1").arg(child), std::move(props),
                                   QString::number(child));
        }
        ++bus;
    }
    return world;
}

void BM_RefreshDisplays8Displays3000Registry(benchmark::State& state)
{
    auto world = crowdedWorld();
    sim::World::install(world);
    ModeService modes;
    DisplayManager manager(modes);
    // On a wrong display count the run is marked skipped, and the timed loop does not run.
    if (manager.displays().size() != 8)
        state.SkipWithError("world did not enumerate 8 displays");
    for (auto _ : state) {
        manager.refreshDisplays();
        benchmark::ClobberMemory();
    }
    // Total registry nodes, which the filling loop stops at 3,000.
    state.counters["registryEntries"] = world->registryNodeCount();
}
BENCHMARK(BM_RefreshDisplays8Displays3000Registry)->Unit(benchmark::kMicrosecond);

void BM_AllModesIncludingHidden1500Entries(benchmark::State& state)
{
    auto world = sim::World::createEmpty();
    sim::DisplaySpec spec = benchDisplay(2, 0);
    spec.modes.clear();
    // 1,500 entries: every fifth one public, the rest hidden HiDPI and high-refresh modes.
    const uint32_t widths[] = {3840, 3008, 2560, 2304, 2048, 1920, 1680, 1600, 1440, 1280};
    const double rates[] = {60, 59.94, 50, 75, 100, 120, 144, 165, 30, 24};
    for (int i = 0; i < 1500; ++i) {
        // Width drops 8 for every hundred entries. For example, i = 250 takes 3840 - 2 * 8 = 3824,
        // height 3824 * 9 / 16 = 2151, and rate rates[25 % 10] = 120; since 250 % 5 == 0, it is
        // public.
        const uint32_t w = widths[i % 10] - uint32_t(i / 100) * 8;
        const uint32_t h = w * 9 / 16;
        const double rate = rates[(i / 10) % 10];
        // Hidden entries use scale 2 for odd i and 1 for even, and the last argument is 8 unless i
        // is a multiple of 3, when it is 10. Only 300 of the 1,500 are public.
        spec.modes.push_back(i % 5 == 0 ? sim::publicMode(w, h, 1.0f, rate)
                                        : sim::hiddenMode(w, h, (i % 2) ? 2.0f : 1.0f, rate, (i % 3) ? 8 : 10));
    }
    // Entry 0, a public 3840x2160 60 Hz mode.
    spec.currentMode = 0;
    world->addDisplay(spec);
    sim::World::install(world);

    ModeService modes;
    // The hidden-inclusive list must return all 1,500 entries, or the run is skipped.
    if (modes.allModes(2, true).size() != 1500)
        state.SkipWithError("private table did not list 1,500 modes");
    for (auto _ : state) {
        auto list = modes.allModes(2, true);
        benchmark::DoNotOptimize(list);
    }
}
BENCHMARK(BM_AllModesIncludingHidden1500Entries)->Unit(benchmark::kMicrosecond);

} // namespace
