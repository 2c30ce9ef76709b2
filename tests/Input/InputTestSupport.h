/*
 * Test fixtures in which InputTest::SetUp builds a store in a temporary folder, a three-display
 * list, a FakeBrightness over that store, an XDR service and the hotkey service wired to all of
 * them, in that order. FakeBrightness logs every setter call in `calls` and writes the new level
 * to the store, so its getters and the service's HUD read back what was just set. TearDown
 * destroys the service before the XDR service and discards queued main-thread work before the
 * simulated world goes away. drain and pump are how tests let queued hotkey work run.
 */
#pragma once
// Fixtures for the input, HUD and overlay tests: a default simulated world on virtual
// time, a store in a temporary folder, a display list taken from the world, and a
// brightness service that stores levels the way the real one does and answers at once.
#include "ColourServiceFakes.h"
#include "SimWorldFixture.h"

#include "Core/PersistenceStore.h"
#include "Hardware/XDRService.h"
#include "Input/HotkeyOSDService.h"

#include "Platform/AppKit.h"
#include "Platform/Dispatch.h"
#include "Platform/Sim/InputSim.h"
#include "Platform/Sim/MetalSim.h"

#include <QTemporaryDir>
#include <QFuture>

#include <memory>
#include <mutex>
#include <vector>

namespace inputtest {

// Getters read the stored settings, setters log a Call and then store the value, and every
// returned future is already finished, so the caller's follow-up work is not left waiting on
// hardware.
class FakeBrightness : public velmora::BrightnessControlling {
public:
    // One logged request: the operation name, the value sent, the target display ID and the sync
    // flag; defaulted equality lets tests compare whole calls.
    struct Call {
        QString op;
        double value = 0;
        uint32_t display = 0;
        bool sync = false;
        bool operator==(const Call&) const = default;
    };

    explicit FakeBrightness(velmora::PersistenceStore& store) : store_(store) {}

    // Appended in call order and never cleared by the fake itself; tests clear it between cases.
    std::vector<Call> calls;

    // Hands back the caller's preferred mode for every display.
    velmora::BrightnessControlMode effectiveBrightnessMode(const velmora::DisplayInfo&,
                                                           velmora::BrightnessControlMode preferred) override
    {
        return preferred;
    }
    QFuture<double> getBrightness(const velmora::DisplayInfo& d) override
    {
        return QtFuture::makeReadyFuture(store_.settings(d.persistentKey).brightness);
    }
    QFuture<void> setBrightness(double value, const velmora::DisplayInfo& d, bool sync) override
    {
        calls.push_back({QStringLiteral("setBrightness"), value, d.id, sync});
        store(d, [value](velmora::PerDisplaySettings& s) { s.brightness = value; });
        return QtFuture::makeReadyFuture();
    }
    QFuture<void> stepBrightness(double delta, const velmora::DisplayInfo& d, bool sync) override
    {
        calls.push_back({QStringLiteral("stepBrightness"), delta, d.id, sync});
        // Clamps to 0..1 the way stored levels are kept, so 0.5 + 0.0625 stores 0.5625 and 0.97 +
        // 0.0625 stores 1.0.
        store(d, [delta](velmora::PerDisplaySettings& s) { s.brightness = std::clamp(s.brightness + delta, 0.0, 1.0); });
        return QtFuture::makeReadyFuture();
    }
    QFuture<double> getContrast(const velmora::DisplayInfo& d) override
    {
        return QtFuture::makeReadyFuture(store_.settings(d.persistentKey).contrast);
    }
    QFuture<void> setContrast(double value, const velmora::DisplayInfo& d) override
    {
        // Contrast and volume take no sync parameter, so their calls always log sync as false.
        calls.push_back({QStringLiteral("setContrast"), value, d.id, false});
        store(d, [value](velmora::PerDisplaySettings& s) { s.contrast = value; });
        return QtFuture::makeReadyFuture();
    }
    QFuture<double> getVolume(const velmora::DisplayInfo& d) override
    {
        return QtFuture::makeReadyFuture(store_.settings(d.persistentKey).volume);
    }
    QFuture<void> setVolume(double value, const velmora::DisplayInfo& d) override
    {
        calls.push_back({QStringLiteral("setVolume"), value, d.id, false});
        store(d, [value](velmora::PerDisplaySettings& s) { s.volume = value; });
        return QtFuture::makeReadyFuture();
    }
    QFuture<bool> toggleMute(const velmora::DisplayInfo& d) override
    {
        calls.push_back({QStringLiteral("toggleMute"), 0, d.id, false});
        bool muted = false;
        // Flips the stored mute flag and returns the new state; the logged value is always 0.
        store(d, [&muted](velmora::PerDisplaySettings& s) { muted = s.isMuted = !s.isMuted; });
        return QtFuture::makeReadyFuture(muted);
    }

private:
    void store(const velmora::DisplayInfo& d, const std::function<void(velmora::PerDisplaySettings&)>& change)
    {
        // Keyed by persistentKey, which displayInfo builds as "key-<id>", the same format
        // settings() uses.
        store_.updateDisplaySettings(d.persistentKey, change);
    }
    // Referenced, not owned: in InputTest the store is declared before the fake, so it is
    // destroyed after it.
    velmora::PersistenceStore& store_;
};

// A display record for a display of the world.
inline velmora::DisplayInfo displayInfo(uint32_t id, const QString& name, bool isMain, bool ddc = false,
                                        double edr = 1.0)
{
    velmora::DisplayInfo d;
    d.id = id;
    d.name = name;
    d.persistentKey = QStringLiteral("key-%1").arg(id);
    d.isMain = isMain;
    d.isOnline = d.isActive = d.isEnabled = true;
    d.ddcSupported = ddc;
    // Only headroom above 1 counts as EDR support, so the default of 1.0 describes a display
    // without it.
    d.supportsEDR = edr > 1;
    d.maxPotentialEDR = edr;
    return d;
}

// The default world's three displays: 1 the built-in XDR panel (main, EDR 16), 2 a DDC
// monitor, 3 a DDC monitor.
class InputTest : public SimWorldTest {
protected:
    void SetUp() override
    {
        SimWorldTest::SetUp();
        // Drops main-thread work left over from earlier tests before any service is built.
        platform::dispatch::discardMainQueue();
        store = std::make_unique<velmora::PersistenceStore>(dir.path());
        displays.list = {displayInfo(1, QStringLiteral("内建显示器"), true, false, 16.0),
                         displayInfo(2, QStringLiteral("Lumetra U27Q"), false, true),
                         displayInfo(3, QStringLiteral("Aurion 24F"), false, true)};
        brightness = std::make_unique<FakeBrightness>(*store);
        xdr = std::make_unique<velmora::XDRService>();
        // Built last because it holds references to the display list, the fake and the store, and
        // a pointer to the XDR service.
        service = std::make_unique<velmora::HotkeyOSDService>(displays, *brightness, xdr.get(), *store);
    }
    void TearDown() override
    {
        // The service goes first so its hotkeys and handler are removed while the XDR service it
        // points to still exists.
        service.reset();
        xdr.reset();
        platform::dispatch::discardMainQueue();
        SimWorldTest::TearDown();
    }

    // Runs the main thread's queued work without moving the clock.
    static void drain() { platform::dispatch::drainMainQueue(); }
    // Lets `seconds` of virtual time pass while the main thread works.
    static void pump(double seconds) { platform::dispatch::pumpMain(seconds); }

    void setConfig(const std::function<void(velmora::AppConfig&)>& change) { store->update(change); }
    velmora::PerDisplaySettings settings(uint32_t id) const { return store->settings(QStringLiteral("key-%1").arg(id)); }
    // Places the pointer in the middle of a display's screen.
    void pointAt(uint32_t displayID)
    {
        // Uses the centre of the screen's frame, for example x = 1920 + 2560 / 2 = 3200. If no
        // screen has that number the pointer stays where it was, and if several match the last one
        // wins.
        for (const auto& s : platform::appkit::NSScreen_screens())
            if (s.deviceDescription[QStringLiteral("NSScreenNumber")].asUInt32Bits() == displayID)
                world().setMouseLocation({s.frame.origin.x + s.frame.size.width / 2,
                                          s.frame.origin.y + s.frame.size.height / 2});
    }
    static platform::appkit::NSScreen screenOf(uint32_t displayID)
    {
        for (const auto& s : platform::appkit::NSScreen_screens())
            if (s.deviceDescription[QStringLiteral("NSScreenNumber")].asUInt32Bits() == displayID)
                return s;
        // Records a test failure without stopping the test and returns an empty screen.
        ADD_FAILURE() << "no screen for display " << displayID;
        return {};
    }

    // Declared first so it is destroyed last, after the store that keeps its files there.
    QTemporaryDir dir;
    std::unique_ptr<velmora::PersistenceStore> store;
    servicefakes::FakeDisplays displays;
    std::unique_ptr<FakeBrightness> brightness;
    std::unique_ptr<velmora::XDRService> xdr;
    std::unique_ptr<velmora::HotkeyOSDService> service;
};

} // namespace inputtest
