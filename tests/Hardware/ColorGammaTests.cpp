// What the screens show after the colour service loads, reloads and resets tables.
#include "ColorTestSupport.h"

#include "Hardware/ColorService.h"
#include "Platform/CoreGraphics.h"
#include "Platform/Sim/GammaSim.h"

#include <algorithm>
#include <thread>

using velmora::BrightnessControlMode;
using velmora::ColorService;
using velmora::PerDisplaySettings;

namespace {

// Checks the gamma tables the simulated system shows after ColorService loads, replaces and resets
// them, with the service's own computeGammaTables as the expected output. Each test adds displays
// to the simulated world, applies settings or a software brightness factor, and compares the sim's
// shown tables, restore count, adjusted flags and load events. Settings from tinted use
// software-gamma control at level 0.5, which the tests expect to become factor 0.575.
class ColorGammaTest : public colortest::WorldTest {
protected:
    // Settings for software-gamma control at brightness 0.5, varied only by gamma and colour
    // temperature.
    static PerDisplaySettings tinted(double gamma, double kelvin)
    {
        PerDisplaySettings s(QStringLiteral("k"));
        s.gamma = gamma;
        s.colorTemperatureKelvin = kelvin;
        s.brightnessMode = BrightnessControlMode::softwareGamma;
        s.brightness = 0.5;
        return s;
    }
    // Copies the three channels into the sim's table type so they compare directly with what it
    // shows.
    static sim::gamma::Tables asShown(const ColorService::GammaTables& t) { return {t.red, t.green, t.blue}; }

    ColorService service;
};

} // namespace

TEST_F(ColorGammaTest, ScreenShowsTheTablesBuiltFromTheSettings)
{
    addDisplay(1);
    const PerDisplaySettings s = tinted(2.2, 4000);
    // Applying settings derives the factor from their brightness, so 0.5 gives 0.575.
    service.applyGammaAdjustments(1, s);
    EXPECT_EQ(sim::gamma::shown(1), asShown(ColorService::computeGammaTables(s, 0.575)));
    EXPECT_DOUBLE_EQ(service.currentSoftwareBrightnessFactor(1), 0.575);

    // Setting a factor reloads the tables from the same settings at that factor.
    service.setSoftwareBrightnessFactor(0.3, 1, s);
    EXPECT_EQ(sim::gamma::shown(1), asShown(ColorService::computeGammaTables(s, 0.3)));
}

// The system's restore call resets every screen; the other displays get their tables back.
TEST_F(ColorGammaTest, ResetOfOneDisplayLeavesTheOthersAsTheyWere)
{
    addDisplay(1);
    addDisplay(2);
    addDisplay(3);
    const PerDisplaySettings s1 = tinted(2.2, 4000), s2 = tinted(0.8, 8000);
    service.applyGammaAdjustments(1, s1);
    service.applyGammaAdjustments(2, s2);
    service.setSoftwareBrightnessFactor(0.4, 2, s2);

    // One system restore happens; display 1 returns to identity with factor 1.0 while display 2
    // keeps its tables and factor 0.4.
    service.resetGamma(1);
    EXPECT_EQ(sim::gamma::restoreCount(), 1u);
    EXPECT_FALSE(sim::gamma::isAdjusted(1));
    EXPECT_EQ(sim::gamma::shown(1), sim::gamma::identity());
    EXPECT_EQ(service.currentSoftwareBrightnessFactor(1), 1.0);
    EXPECT_EQ(sim::gamma::shown(2), asShown(ColorService::computeGammaTables(s2, 0.4)));
    EXPECT_EQ(service.currentSoftwareBrightnessFactor(2), 0.4);
    EXPECT_FALSE(sim::gamma::isAdjusted(3));

    // Resetting a display the service never touched keeps the others too.
    service.resetGamma(3);
    EXPECT_EQ(sim::gamma::shown(2), asShown(ColorService::computeGammaTables(s2, 0.4)));
    service.resetGamma(2);
    EXPECT_FALSE(sim::gamma::isAdjusted(2));
}

TEST_F(ColorGammaTest, RefusedLoadStillStoresTheFactor)
{
    addDisplay(1);
    // The next table load on display 1 fails with this code.
    sim::gamma::injectLoadError(1, 1001);
    service.applyGammaAdjustments(1, tinted(1, 6500));
    service.applyGammaAdjustments(42, tinted(1, 6500)); // no such display
    EXPECT_FALSE(sim::gamma::isAdjusted(1));
    // The factor is kept although no table reached the screen, for the real display and for the
    // missing one.
    EXPECT_DOUBLE_EQ(service.currentSoftwareBrightnessFactor(1), 0.575);
    EXPECT_DOUBLE_EQ(service.currentSoftwareBrightnessFactor(42), 0.575);
    const auto events = sim::gamma::events();
    // One load event per attempt: the injected error first, then a failure for the unknown
    // display.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].result, 1001);
    EXPECT_NE(events[1].result, 0);
}

// Loads and resets from several threads: afterwards every screen shows the tables of the
// factor the service holds for it.
TEST_F(ColorGammaTest, ScreensMatchTheServiceAfterConcurrentLoadsAndResets)
{
    for (uint32_t id : {1u, 2u, 3u})
        addDisplay(id);
    const PerDisplaySettings s = tinted(1.8, 5000);
    std::vector<std::thread> threads;
    for (uint32_t id : {1u, 2u}) {
        // Two threads set changing factors on displays 1 and 2 while a third loads and resets
        // display 3; whichever write lands last, the shown table and the held factor must agree.
        threads.emplace_back([&, id] {
            for (int i = 0; i < 200; ++i)
                service.setSoftwareBrightnessFactor(double((i * 7 + id) % 100) / 100.0, id, s);
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 100; ++i) {
            service.applyGammaAdjustments(3, s);
            service.resetGamma(3);
        }
    });
    for (auto& t : threads)
        t.join();
    for (uint32_t id : {1u, 2u})
        EXPECT_EQ(sim::gamma::shown(id),
                  asShown(ColorService::computeGammaTables(s, service.currentSoftwareBrightnessFactor(id))))
            << id;
    // The last call on display 3 was a reset.
    EXPECT_FALSE(sim::gamma::isAdjusted(3));
}

TEST_F(ColorGammaTest, TablesReadBackThroughTheSystemCall)
{
    namespace cg = platform::cg;
    addDisplay(1);
    std::vector<float> r(300), g(300), b(300);
    uint32_t count = 99;
    // An unknown display fails and reports a count of 0, overwriting the 99 set beforehand.
    EXPECT_NE(cg::CGGetDisplayTransferByTable(42, 300, r.data(), g.data(), b.data(), &count), cg::kCGErrorSuccess);
    EXPECT_EQ(count, 0u);

    const PerDisplaySettings s = tinted(2.0, 3000);
    service.applyGammaAdjustments(1, s);
    ASSERT_EQ(cg::CGGetDisplayTransferByTable(1, 300, r.data(), g.data(), b.data(), &count), cg::kCGErrorSuccess);
    // The call fills 256 entries though room for 300 was offered.
    ASSERT_EQ(count, 256u);
    const auto expected = ColorService::computeGammaTables(s, 0.575);
    EXPECT_TRUE(std::equal(expected.blue.begin(), expected.blue.end(), b.begin()));

    // After the system restore the tables read back as identity, cut to the 16 entries asked for:
    // entry 15 is 15 / 255.
    cg::CGDisplayRestoreColorSyncSettings();
    ASSERT_EQ(cg::CGGetDisplayTransferByTable(1, 16, r.data(), g.data(), b.data(), &count), cg::kCGErrorSuccess);
    EXPECT_EQ(count, 16u);
    EXPECT_EQ(r[15], float(15 / 255.0));
}
