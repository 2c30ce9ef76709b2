// The HUD and scripted input on the programs' own clocks. In the programs the simulated
// hardware's clock runs ahead by every DDC pause, so a hold timed on it ends early
// while a monitor is being adjusted. Here the whole chain runs as in the desktop app
// (hotkey, brightness service, DDC service, simulated monitor), on the clocks the
// programs set up, and the HUD is watched in wall time.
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
#include "PlatformWidgets/AppKitWindows.h"

#include "ColourServiceFakes.h"
#include "ProgramClocks.h"
#include "SimWorldFixture.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <thread>

using namespace velmora;
namespace carbon = platform::carbon;
using simtest::ProgramClocks;
using simtest::secondsSince;
using simtest::serveMainUntil;
using simtest::WallClock;

namespace {

constexpr uint32_t kKeyB = 11;
constexpr uint8_t kBrightness = 0x10;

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
        simtest::DdcTraffic otherWrites(ddc, {3}, std::chrono::milliseconds(0));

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
        EXPECT_GT(otherWrites.writes(), 0);
        EXPECT_EQ(scope.world().ddcMonitor(2)->feature(kBrightness)->current, 100);
        service.unregisterAllHotkeys();
    }
    platform::dispatch::discardMainQueue();
}

// The world file's key presses stand in for a person's, so they come at their time in
// wall time, however far the hardware clock runs ahead meanwhile.
TEST(HudWallTime, ScriptedKeyPressesComeAtTheirWallTimeDuringDdcTraffic)
{
    simtest::ScopedSimWorld scope(sim::World::createDefault(), /*virtualTime=*/false);
    ProgramClocks clocks;
    platform::dispatch::discardMainQueue();
    {
        const double at = 1.0;
        const auto script = QJsonDocument::fromJson(
            R"({"events": [{"at": 1.0, "hotkey": {"keyCode": 11, "modifiers": ["command"]}}]})");
        ASSERT_FALSE(sim::input::applyWorldFileSection(scope.world(), script.object()));
        QTemporaryDir dir;
        PersistenceStore store(dir.path());
        store.update([](AppConfig& c) {
            c.syncBrightnessAcrossDisplays = false;
            c.routeMediaKeysToCursorDisplay = false;
        });
        store.updateDisplaySettings(QStringLiteral("key-2"), [](PerDisplaySettings& s) { s.brightness = 0.0; });
        PrivateAPIBridge bridge;
        DDCService ddc(bridge);
        ColorService color;
        servicefakes::FakeDisplays displays;
        displays.list = {ddcDisplay(2, QStringLiteral("Lumetra U27Q"))};
        BrightnessService brightness(ddc, color, displays, store, bridge);
        XDRService xdr;
        HotkeyOSDService service(displays, brightness, &xdr, store);
        simtest::DdcTraffic traffic(ddc, {3}, std::chrono::milliseconds(0));
        serveMainUntil([&] { return traffic.writes() > 0; }, 60.0);

        // The first handler starts the script.
        const auto start = WallClock::now();
        const uint64_t hardwareStart = platform::clock::monotonicNanos();
        service.registerHotkeys({{HotkeyAction::brightnessUp, kKeyB, kHotkeyModifierCommand, true}});
        ASSERT_TRUE(serveMainUntil([&] { return service.osdGeneration() > 0; }, 60.0))
            << "the wait for the scripted press ran out";
        const double pressedAfter = secondsSince(start);
        const double hardwareAfter = ProgramClocks::hardwareSecondsSince(hardwareStart);

        EXPECT_GE(pressedAfter, at);
        // The traffic ran the hardware clock well ahead: a press timed on it would have come early.
        EXPECT_GT(hardwareAfter, pressedAfter + 0.2);
        service.unregisterAllHotkeys();
    }
    platform::dispatch::discardMainQueue();
}
