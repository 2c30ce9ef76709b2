// Brightness work for one display runs in the order it was asked for, through the real
// DDC service to simulated monitors: quick steps never lose one, the last level wins on
// the monitor and in the store, quick mute toggles never overlap, and two displays that
// propagate to each other never deadlock.
#include "ColorTestSupport.h"

#include "Core/PersistenceStore.h"
#include "Core/PrivateAPIBridge.h"
#include "Hardware/BrightnessService.h"
#include "Hardware/ColorService.h"
#include "Hardware/DDCService.h"
#include "Platform/Clock.h"
#include "Platform/Sim/DdcMonitor.h"

#include <QTemporaryDir>

#include <cmath>
#include <memory>

using namespace velmora;

namespace {

constexpr uint8_t kBrightness = 0x10, kMute = 0x8D;

class BrightnessOrderTest : public EmptyWorldTest {
protected:
    void SetUp() override
    {
        EmptyWorldTest::SetUp();
        world->addDisplay(simtest::ddcDisplay(2, 0));
        world->addDisplay(simtest::ddcDisplay(3, 1920, 0xB7));
        bridge = std::make_unique<PrivateAPIBridge>();
        ddc = std::make_unique<DDCService>(*bridge);
        store = std::make_unique<PersistenceStore>(dir.path());
        displays.list = {a, b};
        service = std::make_unique<BrightnessService>(*ddc, color, displays, *store, *bridge);
    }
    void TearDown() override
    {
        service.reset();
        ddc.reset();
        EmptyWorldTest::TearDown();
    }

    static DisplayInfo external(uint32_t id)
    {
        // Left to ask the DDC service, as a fresh display record is.
        return colortest::displayInfo(id, DisplayConnectionKind::external, false);
    }
    uint16_t monitorValue(uint32_t id, uint8_t code) const { return world->ddcMonitor(id)->feature(code)->current; }
    double stored(const DisplayInfo& d) const { return store->settings(d.persistentKey).brightness; }
    // The monitor value the combined mode sends for a level above the software range.
    static uint16_t combinedValue(double level) { return uint16_t(std::lround((level - 0.25) / 0.75 * 100)); }

    platform::clock::ScopedVirtualClock clock;
    QTemporaryDir dir;
    std::unique_ptr<PrivateAPIBridge> bridge;
    std::unique_ptr<DDCService> ddc;
    colortest::FakeDisplays displays;
    ColorService color;
    std::unique_ptr<PersistenceStore> store;
    std::unique_ptr<BrightnessService> service;
    const DisplayInfo a = external(2);
    const DisplayInfo b = external(3);
};

} // namespace

TEST_F(BrightnessOrderTest, QuickRequestsForOneDisplayRunInOrder)
{
    for (int round = 0; round < 12; ++round) {
        service->setBrightness(0.5, a, false).waitForFinished();

        // Two steps asked for at once: both count.
        QFuture<void> first = service->stepBrightness(1.0 / 16, a, false);
        QFuture<void> second = service->stepBrightness(1.0 / 16, a, false);
        first.waitForFinished();
        second.waitForFinished();
        ASSERT_DOUBLE_EQ(stored(a), 0.625) << "round " << round;
        ASSERT_EQ(monitorValue(2, kBrightness), combinedValue(0.625)) << "round " << round;

        // Two levels asked for at once: the later one wins on the monitor and in the store.
        QFuture<void> low = service->setBrightness(0.1, a, false);
        QFuture<void> high = service->setBrightness(0.9, a, false);
        low.waitForFinished();
        high.waitForFinished();
        ASSERT_DOUBLE_EQ(stored(a), 0.9) << "round " << round;
        ASSERT_EQ(monitorValue(2, kBrightness), combinedValue(0.9)) << "round " << round;
        ASSERT_DOUBLE_EQ(color.currentSoftwareBrightnessFactor(2), 1.0) << "round " << round;

        // Two mute toggles at once: muted, then unmuted again.
        QFuture<bool> mute = service->toggleMute(a);
        QFuture<bool> unmute = service->toggleMute(a);
        ASSERT_TRUE(mute.result()) << "round " << round;
        ASSERT_FALSE(unmute.result()) << "round " << round;
        ASSERT_EQ(monitorValue(2, kMute), 2) << "round " << round;
        ASSERT_FALSE(store->settings(a.persistentKey).isMuted) << "round " << round;
    }
}

TEST_F(BrightnessOrderTest, DisplaysThatPropagateToEachOtherFinishAndAgreeWithTheirMonitors)
{
    for (const DisplayInfo& d : {a, b})
        store->updateDisplaySettings(d.persistentKey, [](PerDisplaySettings& s) { s.syncBrightnessGroup = true; });
    for (int round = 0; round < 8; ++round) {
        QFuture<void> fromA = service->setBrightness(0.4 + 0.05 * round, a, true);
        QFuture<void> fromB = service->setBrightness(0.9 - 0.05 * round, b, true);
        fromA.waitForFinished();
        fromB.waitForFinished();
        // Whichever request reached a display last set both its store and its monitor.
        for (const auto& [display, id] : {std::pair{a, 2u}, std::pair{b, 3u}})
            ASSERT_EQ(monitorValue(id, kBrightness), combinedValue(stored(display))) << "round " << round;
    }
    // After the last pair settled, a single synced request reaches both.
    service->setBrightness(0.7, a, true).waitForFinished();
    EXPECT_DOUBLE_EQ(stored(a), 0.7);
    EXPECT_DOUBLE_EQ(stored(b), 0.7);
    EXPECT_EQ(monitorValue(3, kBrightness), combinedValue(0.7));
}
