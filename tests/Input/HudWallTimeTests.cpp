// The HUD on the programs' own clocks. In the programs the simulated hardware's clock
// runs ahead by every DDC pause, so a hold timed on it ends early while a monitor is
// being adjusted. Here the whole chain runs as in the desktop app (hotkey, brightness
// service, DDC service, simulated monitor), on the clocks the programs set up, and the
// HUD is watched in wall time.
#include "Core/PersistenceStore.h"
#include "Core/PrivateAPIBridge.h"
#include "Hardware/BrightnessService.h"
#include "Hardware/ColorService.h"
#include "Hardware/DDCService.h"
#include "Hardware/XDRService.h"
#include "Input/HotkeyOSDService.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/Sim/DdcMonitor.h"
#include "Platform/Sim/InputSim.h"
#include "Platform/Sim/SimulatedTime.h"
#include "PlatformWidgets/AppKitWindows.h"

#include "ColourServiceFakes.h"
#include "SimWorldFixture.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <thread>

using namespace velmora;
namespace carbon = platform::carbon;
using WallClock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kKeyB = 11;
constexpr uint8_t kBrightness = 0x10;

// The clocks as sim::initializeProcessWorld() leaves them in a program (the simulated
// hardware's fast clock, the system clock for what is seen), for the scope.
class ProgramClocks {
public:
    ProgramClocks() : realTime_(qgetenv("VELMORA_SIM_REAL_TIME"))
    {
        qunsetenv("VELMORA_SIM_REAL_TIME");
        sim::installSimulatedHardwareClock();
    }
    ~ProgramClocks()
    {
        platform::clock::install(nullptr);
        if (!realTime_.isNull())
            qputenv("VELMORA_SIM_REAL_TIME", realTime_);
    }

private:
    QByteArray realTime_;
};

// Serves the main thread (its queue and Qt's events) for real time until `done`.
bool serveMainUntil(const std::function<bool()>& done, double timeoutSeconds)
{
    const auto deadline = WallClock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (!done()) {
        if (WallClock::now() >= deadline)
            return false;
        platform::dispatch::drainMainQueue();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

double secondsSince(WallClock::time_point start)
{
    return std::chrono::duration<double>(WallClock::now() - start).count();
}

DisplayInfo ddcDisplay(uint32_t id, const QString& name)
{
    DisplayInfo d;
    d.id = id;
    d.name = name;
    d.persistentKey = QStringLiteral("key-%1").arg(id);
    d.isOnline = d.isActive = d.isEnabled = true;
    d.connectionKind = DisplayConnectionKind::external;
    d.ddcSupported = true;
    return d;
}

} // namespace

TEST(HudWallTime, AHoldOnAnAdjustedDdcMonitorLastsItsDurationInWallTime)
{
    simtest::ScopedSimWorld scope(sim::World::createDefault(), /*virtualTime=*/false);
    ProgramClocks clocks;
    platform::dispatch::discardMainQueue();
    {
        QTemporaryDir dir;
        PersistenceStore store(dir.path());
        const double hold = 1.0;
        store.update([hold](AppConfig& c) {
            c.osdDurationSeconds = hold;
            c.syncBrightnessAcrossDisplays = false;
            c.routeMediaKeysToCursorDisplay = false; // the keys act on the first display, 2
        });
        PrivateAPIBridge bridge;
        DDCService ddc(bridge);
        ColorService color;
        servicefakes::FakeDisplays displays;
        displays.list = {ddcDisplay(2, QStringLiteral("Lumetra U27Q")), ddcDisplay(3, QStringLiteral("Aurion 24F"))};
        BrightnessService brightness(ddc, color, displays, store, bridge);
        XDRService xdr;
        HotkeyOSDService service(displays, brightness, &xdr, store);
        HotkeyBinding binding;
        binding.action = HotkeyAction::brightnessUp;
        binding.keyCode = kKeyB;
        binding.modifiers = kHotkeyModifierCommand;
        binding.enabled = true;
        service.registerHotkeys({binding});
        const auto visible = [&] { return service.osdPanel() && service.osdPanel()->isVisible(); };
        store.updateDisplaySettings(QStringLiteral("key-2"), [](PerDisplaySettings& s) { s.brightness = 0.0; });

        // The other monitor is adjusted the whole time too (a second key, a slider).
        std::atomic<int> otherWrites{0};
        struct Adjusting {
            std::atomic<bool> stop{false};
            std::thread thread;
            ~Adjusting()
            {
                stop = true;
                thread.join();
            }
        } adjusting;
        adjusting.thread = std::thread([&] {
            for (uint16_t v = 0; !adjusting.stop.load(); v = uint16_t((v + 7) % 100))
                if (ddc.writeVCP(3, kBrightness, v).result())
                    ++otherWrites;
        });

        // 40 presses in about a second, as a held key repeats; each shows the HUD once
        // its step has reached the monitor.
        const int presses = 40;
        WallClock::time_point lastPress;
        for (int i = 0; i < presses; ++i) {
            lastPress = WallClock::now();
            EXPECT_EQ(sim::input::pressHotKey(kKeyB, carbon::cmdKey), carbon::noErr);
            serveMainUntil([] { return false; }, 0.025);
        }
        const bool hidden =
            serveMainUntil([&] { return service.osdGeneration() >= uint64_t(presses) && !visible(); }, 30.0);
        const double shown = secondsSince(lastPress);

        ASSERT_TRUE(hidden) << "shows: " << service.osdGeneration();
        // The last HUD came after the last press, was held its duration, then faded out
        // for 0.25 s.
        EXPECT_GE(shown, hold + 0.25);
        EXPECT_GT(otherWrites.load(), 0);
        EXPECT_EQ(scope.world().ddcMonitor(2)->feature(kBrightness)->current, 100);
        service.unregisterAllHotkeys();
    }
    platform::dispatch::discardMainQueue();
}
