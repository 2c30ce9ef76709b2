/*
 * Tests the service that raises a display's output above its standard level. It covers the screen
 * with a click-through overlay window whose extended-range layer is cleared to a multiplier and
 * blended by multiplication. Frames go to a simulated Metal layer, and lastFrame reads back the
 * last clear value committed for a display's layer, so tests see the multiplier that was drawn.
 * The tests cover the multiplier formula, the support check, window and layer settings, screen and
 * GPU faults, screen changes and teardown.
 */
#include "InputTestSupport.h"

#include "PlatformWidgets/AppKitWindows.h"
#include "PlatformWidgets/Metal.h"

#include <cmath>
#include <limits>

using namespace inputtest;
using velmora::XDRService;

namespace {

class XDRTest : public InputTest {
protected:
    // The clear value of the last frame presented to the display's overlay layer.
    std::optional<double> lastFrame(uint32_t displayID) const
    {
        // Returns nullopt when the display has no overlay or its layer has no committed frame.
        // Frames from other layers are skipped, and each later match overwrites the earlier one.
        auto info = xdr->overlayInfo(displayID);
        if (!info)
            return std::nullopt;
        std::optional<double> m;
        for (const auto& f : sim::metal::committedFrames())
            if (f.layer == info->layer->identifier())
                m = f.clearRed;
        return m;
    }
    const velmora::DisplayInfo& builtIn() const { return displays.list[0]; }
};

TEST(XDRMultiplier, FollowsIntensityAndCappedHeadroom)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double intensity, headroom, expected;
    } cases[] = {
        {0.5, 2.0, 1.5}, {1.0, 16.0, 4.0}, {1.0, 1.6, 1.6}, {1.0, 0.8, 1.0}, {1.0, nan, 1.0},
        {-1.0, 4.0, 1.0}, {nan, 4.0, 1.0}, {3.0, 2.0, 2.0}, {0.0, 16.0, 1.0},
    };
    // The cases fit m = 1 + i × (h − 1), with intensity i clamped to [0, 1] (NaN counting as 0)
    // and headroom h clamped to [1, 4] (NaN counting as 1). For example, 0.5 with 2 gives 1.5, and
    // 1 with 16 gives 4.
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(XDRService::computeEDRMultiplier(c.intensity, c.headroom), c.expected)
            << c.intensity << " / " << c.headroom;
}

TEST_F(XDRTest, SupportNeedsEDRAndHeadroomAboveOne)
{
    auto d = builtIn();
    // Support needs supportsEDR and a maxPotentialEDR above 1; both 1.0 and NaN fail.
    EXPECT_TRUE(xdr->isSupported(d));
    d.maxPotentialEDR = 1.0;
    EXPECT_FALSE(xdr->isSupported(d));
    d.maxPotentialEDR = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(xdr->isSupported(d));
    d.maxPotentialEDR = 4;
    d.supportsEDR = false;
    EXPECT_FALSE(xdr->isSupported(d));
}

TEST_F(XDRTest, EnablingCoversTheScreenWithAClickThroughMultiplyOverlay)
{
    xdr->setEnabled(true, 0.5, builtIn());
    ASSERT_TRUE(xdr->isEnabled(1));
    const auto info = *xdr->overlayInfo(1);
    const auto screen = screenOf(1);
    const auto* w = info.window;
    // The window takes the screen's whole frame, not its visible frame. The layer fills that size
    // while drawing into only a 4×4 drawable.
    EXPECT_EQ(w->frame(), screen.frame);
    EXPECT_EQ(w->styleMask(), 0u);
    EXPECT_EQ(w->level(), 1000);
    EXPECT_EQ(w->collectionBehavior(), 337u);
    EXPECT_TRUE(w->ignoresMouseEvents());
    EXPECT_FALSE(w->isOpaque());
    EXPECT_TRUE(w->hasClearBackground());
    EXPECT_FALSE(w->hasShadow());
    EXPECT_FALSE(w->isReleasedWhenClosed());
    EXPECT_EQ(w->sharingType(), 0);
    EXPECT_TRUE(w->isVisible());
    EXPECT_TRUE(w->widget()->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_TRUE(w->widget()->windowFlags() & Qt::WindowTransparentForInput);
    EXPECT_TRUE(w->widget()->windowFlags() & Qt::WindowDoesNotAcceptFocus);

    const auto& layer = *info.layer;
    EXPECT_EQ(layer.pixelFormat, platform::metal::MTLPixelFormat::rgba16Float);
    EXPECT_TRUE(layer.wantsExtendedDynamicRangeContent);
    EXPECT_EQ(layer.colorspace, platform::quartz::kCGColorSpaceExtendedLinearSRGB);
    EXPECT_EQ(layer.drawableSize, (platform::cg::CGSize{4, 4}));
    EXPECT_EQ(layer.frame, (platform::cg::CGRect{{0, 0}, screen.frame.size}));
    EXPECT_EQ(layer.autoresizingMask, 18u);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<platform::coreimage::CIFilter>>(layer.compositingFilter));
    EXPECT_TRUE(info.view->layerUsesCoreImageFilters());
    // Headroom 16 is capped at 4: m = 1 + 0.5 * 3.
    EXPECT_EQ(lastFrame(1), 2.5);
}

TEST_F(XDRTest, EnablingTwiceKeepsOneWindowAndUpdatesIt)
{
    xdr->setEnabled(true, 0.2, builtIn());
    const auto* first = xdr->overlayInfo(1)->window;
    xdr->setEnabled(true, 1.0, builtIn());
    // A second enable keeps the window and redraws at the new intensity: 1.0 at headroom 16 gives
    // 4.0. A NaN intensity then draws 1.0 and leaves the overlay enabled.
    EXPECT_EQ(xdr->overlayInfo(1)->window, first);
    EXPECT_EQ(lastFrame(1), 4.0);
    xdr->updateIntensity(std::numeric_limits<double>::quiet_NaN(), 1);
    EXPECT_EQ(lastFrame(1), 1.0);
    EXPECT_TRUE(xdr->isEnabled(1));
}

TEST_F(XDRTest, DisablingOrUpdatingWithoutAnOverlayDoesNothing)
{
    // Disabling or updating with no overlay neither creates one nor commits a frame.
    xdr->setEnabled(false, 1, builtIn());
    xdr->updateIntensity(0.5, 1);
    EXPECT_FALSE(xdr->isEnabled(1));
    EXPECT_TRUE(sim::metal::committedFrames().empty());
}

TEST_F(XDRTest, UnsupportedDisplayLosesItsOverlay)
{
    xdr->setEnabled(true, 1, builtIn());
    auto flat = builtIn();
    flat.maxPotentialEDR = 1.0;
    // Enabling again with a display that no longer qualifies removes the existing overlay.
    xdr->setEnabled(true, 1, flat);
    EXPECT_FALSE(xdr->isEnabled(1));
}

TEST_F(XDRTest, NoScreenOrNoDeviceMakesNoOverlay)
{
    // A screen without a usable number gives no overlay. Restoring the number but removing the
    // Metal device fails in the same way.
    world().updateDisplay(1, [](sim::DisplaySpec& s) { s.screen.screenNumber = sim::ScreenNumberKind::NotANumber; });
    xdr->setEnabled(true, 1, builtIn());
    EXPECT_FALSE(xdr->isEnabled(1));
    world().updateDisplay(1, [](sim::DisplaySpec& s) { s.screen.screenNumber = sim::ScreenNumberKind::Number; });
    sim::metal::setFaults({.noDevice = true});
    xdr->setEnabled(true, 1, builtIn());
    EXPECT_FALSE(xdr->isEnabled(1));
}

TEST_F(XDRTest, GpuFaultsLeaveTheOverlayButDrawNothing)
{
    struct Case {
        const char* name;
        sim::metal::Faults faults;
    } cases[] = {{"queue", {.noCommandQueue = true}},
                 {"drawable", {.noDrawable = true}},
                 {"buffer", {.noCommandBuffer = true}},
                 {"encoder", {.noEncoder = true}}};
    // Each fault stops drawing at a different step, yet the overlay stays enabled. teardownAll
    // clears it so each case starts with no overlay.
    for (const auto& c : cases) {
        sim::metal::setFaults(c.faults);
        xdr->setEnabled(true, 1, builtIn());
        EXPECT_TRUE(xdr->isEnabled(1)) << c.name;
        EXPECT_EQ(lastFrame(1), std::nullopt) << c.name;
        xdr->teardownAll();
    }
}

TEST_F(XDRTest, WithoutTheMultiplyFilterTheLayerNamesTheBlendMode)
{
    sim::metal::setFaults({.noMultiplyFilter = true});
    xdr->setEnabled(true, 1, builtIn());
    const auto& filter = xdr->overlayInfo(1)->layer->compositingFilter;
    // When the multiply filter cannot be made, compositingFilter holds the blend mode's name in
    // place of a filter object.
    ASSERT_TRUE(std::holds_alternative<QString>(filter));
    EXPECT_EQ(std::get<QString>(filter), QStringLiteral("multiplyBlendMode"));
}

TEST_F(XDRTest, ScreenChangesRefitOrDropOverlays)
{
    // Display 9 sits 1200 points left of display 1 and is made external; its DisplayInfo gives it
    // a headroom of 2.0.
    world().addDisplay(simtest::builtInDisplay(9, -1200, 0));
    world().updateDisplay(9, [](sim::DisplaySpec& s) { s.builtIn = false; });
    auto second = displayInfo(9, QStringLiteral("Second"), false, false, 2.0);
    xdr->setEnabled(true, 1, builtIn());
    xdr->setEnabled(true, 1, second);
    const auto framesBefore = sim::metal::committedFrames().size();

    // Unplugging the main display moves display 9 in AppKit's space (the primary
    // screen changes) and takes display 1's screen away.
    const auto before = screenOf(9).frame;
    // After display 1 is unplugged, its overlay is dropped, while display 9's window is refit to
    // the moved frame and drawn again, as the higher frame count shows.
    world().unplugDisplay(1);
    waitForReconfiguration();
    drain();
    drain();
    EXPECT_FALSE(xdr->isEnabled(1));
    ASSERT_TRUE(xdr->isEnabled(9));
    EXPECT_NE(screenOf(9).frame, before);
    EXPECT_EQ(xdr->overlayInfo(9)->window->frame(), screenOf(9).frame);
    EXPECT_GT(sim::metal::committedFrames().size(), framesBefore);

    // Plugging the display back does not bring its overlay back.
    world().plugDisplay(simtest::builtInDisplay(1));
    waitForReconfiguration();
    drain();
    drain();
    EXPECT_FALSE(xdr->isEnabled(1));
}

TEST_F(XDRTest, DestroyingTheServiceClosesItsOverlays)
{
    xdr->setEnabled(true, 1, builtIn());
    // The QPointer becomes null once the widget is deleted, which shows the overlay window was
    // destroyed with the service.
    QPointer<QWidget> window = xdr->overlayInfo(1)->window->widget();
    service.reset();
    xdr.reset();
    EXPECT_TRUE(window.isNull());
    // Unplugging after the reset checks that the screen-change path runs with no service present.
    world().unplugDisplay(1); // the screen notification finds no service
    waitForReconfiguration();
    drain();
}

} // namespace
