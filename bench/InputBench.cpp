// Hotkey and media-key dispatch and the HUD: from a delivered event to the brightness
// step handed to the brightness service, and one HUD show (state, placement, fade start).
#include "Core/PersistenceStore.h"
#include "Hardware/XDRService.h"
#include "Input/HotkeyOSDService.h"

#include "Platform/Dispatch.h"
#include "Platform/Sim/InputSim.h"
#include "Platform/Sim/World.h"
#include "PlatformWidgets/AppKitWindows.h"

#include <QApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

using namespace velmora;

namespace {

void ensureApplication()
{
    // Offscreen is set only when no platform has been chosen, so an explicit QT_QPA_PLATFORM wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    platform::appkit::NSApplication_shared();
}

// Fixed-list stub. display() searches the list linearly and returns nullopt on a miss;
// persistent-key lookup always misses; observers are not kept, and registering returns a null
// QUuid.
class Displays : public DisplayManaging {
public:
    std::vector<DisplayInfo> list;
    std::vector<DisplayInfo> displays() const override { return list; }
    void refreshDisplays() override {}
    std::optional<DisplayInfo> display(uint32_t id) const override
    {
        for (const auto& d : list)
            if (d.id == id)
                return d;
        return std::nullopt;
    }
    std::optional<DisplayInfo> displayForPersistentKey(const QString&) const override { return std::nullopt; }
    QUuid registerReconfigurationObserver(std::function<void()>) override { return {}; }
    void unregisterReconfigurationObserver(const QUuid&) override {}
};

// Counts the steps it is handed and finishes each at once: what is measured is the
// path up to the brightness service, not the hardware behind it.
class CountingBrightness : public BrightnessControlling {
public:
    // Incremented by both stepBrightness and setVolume, so the end-of-run checks count either
    // path.
    int64_t steps = 0;
    BrightnessControlMode effectiveBrightnessMode(const DisplayInfo&, BrightnessControlMode m) override { return m; }
    QFuture<double> getBrightness(const DisplayInfo&) override { return QtFuture::makeReadyFuture(0.5); }
    QFuture<void> setBrightness(double, const DisplayInfo&, bool) override { return QtFuture::makeReadyFuture(); }
    QFuture<void> stepBrightness(double, const DisplayInfo&, bool) override
    {
        ++steps;
        return QtFuture::makeReadyFuture();
    }
    QFuture<double> getContrast(const DisplayInfo&) override { return QtFuture::makeReadyFuture(0.5); }
    QFuture<void> setContrast(double, const DisplayInfo&) override { return QtFuture::makeReadyFuture(); }
    QFuture<double> getVolume(const DisplayInfo&) override { return QtFuture::makeReadyFuture(0.5); }
    QFuture<void> setVolume(double, const DisplayInfo&) override
    {
        ++steps;
        return QtFuture::makeReadyFuture();
    }
    QFuture<bool> toggleMute(const DisplayInfo&) override { return QtFuture::makeReadyFuture(false); }
};

// Members are built in declaration order: dir must come before store, which takes its path, and
// service is created last, in the constructor body, once the display list is filled.
struct Rig {
    QTemporaryDir dir;
    PersistenceStore store{dir.path()};
    Displays displays;
    CountingBrightness brightness;
    XDRService xdr;
    std::unique_ptr<HotkeyOSDService> service;

    explicit Rig(bool showOSD)
    {
        // The store is updated after the default world is installed. Shows are enabled only when
        // the argument asks, and media keys are routed to the cursor's display.
        sim::World::install(sim::World::createDefault());
        store.update([showOSD](AppConfig& c) {
            c.showOSD = showOSD;
            c.routeMediaKeysToCursorDisplay = true;
        });
        // The one display: id 2, main and DDC-capable.
        DisplayInfo d;
        d.id = 2;
        d.name = QStringLiteral("Lumetra U27Q");
        d.persistentKey = QStringLiteral("bench-2");
        d.isMain = true;
        d.ddcSupported = true;
        displays.list = {d};
        service = std::make_unique<HotkeyOSDService>(displays, brightness, &xdr, store);
    }
    ~Rig()
    {
        // The service is destroyed first, and main-queue tasks it left behind are then dropped, so
        // none run after the rig is gone.
        service.reset();
        platform::dispatch::discardMainQueue();
    }
};

void BM_HotkeyPressToStepQueued(benchmark::State& state)
{
    ensureApplication();
    Rig rig(false);
    HotkeyBinding b;
    b.action = HotkeyAction::brightnessUp;
    b.keyCode = 11;
    b.modifiers = kHotkeyModifierCommand | kHotkeyModifierOption;
    b.enabled = true;
    rig.service->registerHotkeys({b});
    // The binding is registered with the app's modifier flags, but the simulated press needs the
    // Carbon form that carbonModifiers returns.
    const uint32_t mods = HotkeyOSDService::carbonModifiers(b.modifiers);
    for (auto _ : state) {
        sim::input::pressHotKey(b.keyCode, mods);
        platform::dispatch::drainMainQueue(); // the action's main-thread task hands the step over
    }
    // Each timed press must produce exactly one step; otherwise the run is marked with an error
    // after timing.
    if (rig.brightness.steps != int64_t(state.iterations()))
        state.SkipWithError("a press did not reach the brightness service");
}
BENCHMARK(BM_HotkeyPressToStepQueued);

void BM_MediaKeyToStepQueued(benchmark::State& state)
{
    ensureApplication();
    Rig rig(false);
    // Accessibility trust is set before the tap is started; if the tap still fails, the benchmark
    // returns without running its loop.
    sim::input::setAccessibilityTrusted(true);
    if (!rig.service->startMediaKeyTap()) {
        state.SkipWithError("no tap");
        return;
    }
    for (auto _ : state) {
        sim::input::postMediaKey(2, true);
        // Draining inside the timed loop includes the main-thread hand-off in each measurement.
        platform::dispatch::drainMainQueue();
    }
    if (rig.brightness.steps != int64_t(state.iterations()))
        state.SkipWithError("a key did not reach the brightness service");
}
BENCHMARK(BM_MediaKeyToStepQueued);

void BM_HUDShow(benchmark::State& state)
{
    ensureApplication();
    Rig rig(true);
    // The untimed warm-up creates the panel, so its creation is not counted in the loop.
    rig.service->showOSD(QStringLiteral("sun.max.fill"), QStringLiteral("warm-up"), 0.5, 2, 1.4); // makes the panel
    int64_t n = 0;
    for (auto _ : state) {
        // The level cycles through n % 17 / 16: 0, 0.0625 and so on up to 1.0 at n = 16, then back
        // to 0, so successive shows change the level.
        rig.service->showOSD(QStringLiteral("sun.max.fill"), QStringLiteral("Lumetra U27Q · 亮度"),
                             double(n % 17) / 16.0, 2, 1.4);
        // Every 256 shows, with timing paused, queued main tasks are dropped and events are
        // processed, so work left by earlier shows does not pile up in the timed loop.
        if (++n % 256 == 0) {
            state.PauseTiming();
            platform::dispatch::discardMainQueue();
            QCoreApplication::processEvents();
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_HUDShow);

} // namespace
