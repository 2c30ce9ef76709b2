/*
 * Shows the HUD through the service and checks its stored level, its text helpers, the panel's
 * window settings, its placement on screens and the fade timeline driven by pump. show() always
 * passes the same symbol and title, so only value, display and duration vary between calls.
 * expectedOrigin restates the placement rule, so each placement check is made against the screen's
 * current visible frame.
 */
#include "InputTestSupport.h"

#include "PlatformWidgets/AppKitWindows.h"


#include <cmath>
#include <limits>

using namespace inputtest;
using velmora::OSDHUDView;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

class OSDTest : public InputTest {
protected:
    // display defaults to 2 and duration to 1 s; a nullopt display asks for the cursor's screen.
    void show(std::optional<double> value, std::optional<uint32_t> display = 2, double duration = 1.0)
    {
        service->showOSD(QStringLiteral("sun.max.fill"), QStringLiteral("Lumetra U27Q · 亮度"), value, display, duration);
    }
    const platform::appkit::NSPanel& panel() const { return *service->osdPanel(); }
    bool visible() const { return service->osdPanel() && service->osdPanel()->isVisible(); }
    // The origin the HUD takes on a display's screen.
    platform::cg::CGPoint expectedOrigin(uint32_t display)
    {
        const auto v = screenOf(display).visibleFrame;
        // Centres a 280-wide panel horizontally and places it 88 points above the bottom of the
        // visible frame, both rounded. For example, a visible frame at x 0 with width 1440 gives x
        // = 580.
        return {std::round(v.origin.x + (v.size.width - 280) * 0.5), std::round(v.origin.y + 88)};
    }
};

TEST_F(OSDTest, LevelsAreStoredWithinZeroToOne)
{
    const struct {
        std::optional<double> in, stored;
    } cases[] = {{1.5, 1.0}, {-0.2, 0.0}, {kNaN, 0.0}, {kInf, 1.0}, {-kInf, 0.0}, {0.3, 0.3}, {std::nullopt, std::nullopt}};
    for (const auto& c : cases) {
        show(c.in);
        EXPECT_EQ(service->osdState().value(), c.stored);
    }
}

TEST(OSDHUDViewText, PercentAndFill)
{
    // 12.5 % is shown as 13%. fillWidth keeps a 4-point minimum at zero and caps at the track
    // width, so a level of 2 gives 208.
    EXPECT_EQ(OSDHUDView::percentText(0.125), QStringLiteral("13%"));
    EXPECT_EQ(OSDHUDView::percentText(0), QStringLiteral("0%"));
    EXPECT_EQ(OSDHUDView::percentText(1), QStringLiteral("100%"));
    EXPECT_EQ(OSDHUDView::percentText(-0.3), QStringLiteral("0%"));
    EXPECT_DOUBLE_EQ(OSDHUDView::fillWidth(0, 208), 4);
    EXPECT_DOUBLE_EQ(OSDHUDView::fillWidth(0.5, 208), 104);
    EXPECT_DOUBLE_EQ(OSDHUDView::fillWidth(2, 208), 208);
}

TEST_F(OSDTest, UnchangedValuesNotifyNobody)
{
    show(0.5);
    const auto& state = service->osdState();
    int symbol = 0, title = 0, value = 0;
    // Only changed properties signal: repeating 0.5 fires nothing, and 0.6 fires valueChanged once
    // without touching the title.
    QObject::connect(&state, &velmora::OSDHUDState::symbolChanged, [&] { ++symbol; });
    QObject::connect(&state, &velmora::OSDHUDState::titleChanged, [&] { ++title; });
    QObject::connect(&state, &velmora::OSDHUDState::valueChanged, [&] { ++value; });
    show(0.5);
    EXPECT_EQ(symbol + title + value, 0);
    show(0.6);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(title, 0);
}

TEST_F(OSDTest, PanelIsANonActivatingClickThroughStatusPanel)
{
    show(0.5);
    const auto& p = panel();
    EXPECT_EQ(p.frame().size, (platform::cg::CGSize{280, 64}));
    EXPECT_EQ(p.styleMask(), 128u);
    EXPECT_EQ(p.level(), 25);
    EXPECT_EQ(p.collectionBehavior(), 337u);
    EXPECT_TRUE(p.isFloatingPanel());
    EXPECT_TRUE(p.becomesKeyOnlyIfNeeded());
    EXPECT_TRUE(p.ignoresMouseEvents());
    EXPECT_FALSE(p.isOpaque());
    EXPECT_FALSE(p.hasShadow());
    EXPECT_TRUE(p.widget()->windowFlags() & Qt::WindowDoesNotAcceptFocus);
    EXPECT_TRUE(p.widget()->windowFlags() & Qt::WindowTransparentForInput);
    EXPECT_EQ(p.widget()->geometry(), platform::appkit::qtRectFromAppKit(p.frame()));
    // A later show reuses the same panel object rather than making a new one.
    const auto* first = service->osdPanel();
    show(0.6);
    EXPECT_EQ(service->osdPanel(), first);
}

TEST_F(OSDTest, Placement)
{
    show(0.5, 2);
    EXPECT_EQ(panel().frame().origin, expectedOrigin(2));
    show(0.5, 1);
    EXPECT_EQ(panel().frame().origin, expectedOrigin(1));
    // Two fallbacks go to display 1's screen, the main one here: an unknown display number and a
    // cursor that lies off every screen. With no screens at all, the frame keeps its last origin.
    show(0.5, 77); // no screen carries that number: the main screen
    EXPECT_EQ(panel().frame().origin, expectedOrigin(1));
    pointAt(3);
    show(0.5, std::nullopt);
    EXPECT_EQ(panel().frame().origin, expectedOrigin(3));
    world().setMouseLocation({-9000, -9000});
    show(0.5, std::nullopt);
    EXPECT_EQ(panel().frame().origin, expectedOrigin(1));
    // Without any screen the panel stays where it was.
    const auto where = panel().frame().origin;
    world().setFaults([](sim::Faults& f) { f.noScreens = true; });
    show(0.5, 2);
    EXPECT_EQ(panel().frame().origin, where);
}

TEST_F(OSDTest, FadesInHoldsAndFadesOut)
{
    // Timeline: alpha starts at 0, is partial at 0.06 s and full by 0.14 s. It starts fading after
    // the 1 s hold, and the panel closes between 1.24 s and 1.29 s.
    show(0.5, 2, 1.0);
    EXPECT_TRUE(visible());
    EXPECT_EQ(panel().alphaValue(), 0.0);
    pump(0.06);
    EXPECT_GT(panel().alphaValue(), 0.0);
    EXPECT_LT(panel().alphaValue(), 1.0);
    pump(0.08);
    EXPECT_EQ(panel().alphaValue(), 1.0);
    pump(0.9); // t = 1.04: fading out
    EXPECT_TRUE(visible());
    EXPECT_LT(panel().alphaValue(), 1.0);
    pump(0.2); // t = 1.24
    EXPECT_TRUE(visible());
    pump(0.05);
    EXPECT_FALSE(visible());
}

TEST_F(OSDTest, ShortOrNonsenseDurationsHoldAtLeastAFifth)
{
    // Zero, negative and NaN durations all get a hold of at least 0.2 s. The panel is fully opaque
    // at 0.19 s and hidden by 0.49 s.
    for (double duration : {0.0, -3.0, kNaN}) {
        show(0.5, 2, duration);
        pump(0.19);
        EXPECT_EQ(panel().alphaValue(), 1.0) << duration;
        pump(0.3);
        EXPECT_FALSE(visible()) << duration;
    }
}

TEST_F(OSDTest, LongHoldsAreKeptAndEndlessOnesLastUntilTheNextShow)
{
    show(0.5, 2, 120.0);
    pump(119.9);
    EXPECT_EQ(panel().alphaValue(), 1.0);
    pump(0.4);
    EXPECT_FALSE(visible());
    // Too long for the clock: held as long as it can count, so the next show ends it.
    for (double endless : {kInf, 1e300}) {
        show(0.5, 2, endless);
        pump(180);
        EXPECT_EQ(panel().alphaValue(), 1.0) << endless;
        show(0.5, 2, 1.0);
        pump(1.3);
        EXPECT_FALSE(visible()) << endless;
    }
}

TEST_F(OSDTest, ANewerShowOutlivesTheOlderHide)
{
    show(0.5, 2, 1.0);
    pump(0.1);
    // The hide scheduled by the first show does not close the panel, and osdGeneration has counted
    // both shows.
    show(0.6, 2, 1.0); // counted from here
    pump(1.05);        // the first show's hide time has passed
    EXPECT_TRUE(visible());
    EXPECT_EQ(service->osdGeneration(), 2u);
    pump(0.3);
    EXPECT_FALSE(visible());
}

TEST_F(OSDTest, AShowDuringTheFadeOutKeepsThePanel)
{
    show(0.5, 2, 0.2);
    pump(0.3); // fading out
    ASSERT_TRUE(visible());
    ASSERT_LT(panel().alphaValue(), 1.0);
    // A show during the fade-out restarts the fade-in from alpha 0, and the old fade-out's
    // completion then leaves the panel shown.
    show(0.7, 2, 1.0);
    EXPECT_EQ(panel().alphaValue(), 0.0);
    pump(0.3); // the old fade-out's completion has run
    EXPECT_TRUE(visible());
    EXPECT_EQ(panel().alphaValue(), 1.0);
    EXPECT_EQ(service->osdState().value(), 0.7);
}

TEST_F(OSDTest, HideAfterTheServiceIsGoneDoesNothing)
{
    show(0.5, 2, 0.2);
    // The hide scheduled for 0.2 s comes due after the service is destroyed; the test only checks
    // that this runs without failing.
    service.reset();
    pump(0.6);
    SUCCEED();
}

} // namespace
