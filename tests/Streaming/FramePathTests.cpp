// Crop, flips, rotation and scaling of one frame, checked on the pixels.
#include "Platform/CoreImage.h"
#include "Streaming/StreamingService.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using platform::cg::CGRect;
using platform::cg::CGSize;
using velmora::StreamingService;
using velmora::StreamOptions;

namespace {

// Four distinct colours, one per quadrant, so the corners of any output show which part of the
// source ended up where.
const QRgb TL = qRgb(255, 0, 0), TR = qRgb(0, 255, 0), BL = qRgb(0, 0, 255), BR = qRgb(255, 255, 255);

// 100 x 60 frame, one colour per quadrant.
platform::cm::CVPixelBufferRef quadrants()
{
    // ARGB32 makes pixel() return exactly the QRgb values set here.
    QImage img(100, 60, QImage::Format_ARGB32);
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 100; ++x)
            img.setPixel(x, y, y < 30 ? (x < 50 ? TL : TR) : (x < 50 ? BL : BR));
    return std::make_shared<platform::cm::CVPixelBuffer>(platform::cm::CVPixelBuffer{img});
}

// Runs the service's crop and transforms, checks that the result starts at (0, 0), and renders it;
// returns a null image if rendering fails. fit is the optional size to scale down into.
QImage render(const StreamOptions& o, std::optional<CGSize> fit = std::nullopt)
{
    const auto image = StreamingService::applyCropAndTransforms(platform::ci::CIImage(quadrants()), o, fit);
    EXPECT_EQ(image.extent().origin.x, 0);
    EXPECT_EQ(image.extent().origin.y, 0);
    auto out = platform::ci::CIContext().createCGImage(image, image.extent());
    EXPECT_TRUE(out);
    return out ? *out : QImage();
}

// The crop is normalized to the frame; 1 is the display id.
StreamOptions with(CGRect crop, bool flipH = false, bool flipV = false, int64_t rotation = 0)
{
    StreamOptions o(1, flipH, flipV, rotation, crop);
    return o;
}

// The colours at the four corners: top-left, top-right, bottom-left, bottom-right.
std::array<QRgb, 4> corners(const QImage& i)
{
    // Order: top-left, top-right, bottom-left, bottom-right, which is the order the case tables
    // use.
    return {i.pixel(0, 0), i.pixel(i.width() - 1, 0), i.pixel(0, i.height() - 1), i.pixel(i.width() - 1, i.height() - 1)};
}

} // namespace

TEST(FramePath, CropsClampAndAreTakenFromTheTopLeft)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Worked cases: 0.0005 of 100 pixels is 0.05, so the frame stays 100 wide. An empty crop keeps
    // 5 % (5 x 3) taken from the top-left. A size of 0.9 from 0.5 is clamped to the remaining 0.5
    // (50 x 30 of BR). y = -3 clamps to 0 and width 7 to the remaining half (50 x 60). A NaN crop
    // also yields 5 x 3, here from the bottom-right.
    struct Case {
        const char* name;
        CGRect crop;
        QSize size;
        std::array<QRgb, 4> corners;
    } cases[] = {
        {"whole", {{0, 0}, {1, 1}}, {100, 60}, {TL, TR, BL, BR}},
        {"almost whole", {{0.0005, 0}, {0.9995, 1}}, {100, 60}, {TL, TR, BL, BR}},
        {"empty keeps 5 %", {{0, 0}, {0, 0}}, {5, 3}, {TL, TL, TL, TL}},
        {"bottom-right quarter", {{0.5, 0.5}, {0.9, 0.9}}, {50, 30}, {BR, BR, BR, BR}},
        {"top half", {{0, 0}, {1, 0.5}}, {100, 30}, {TL, TR, TL, TR}},
        {"right half", {{0.5, -3}, {7, 1}}, {50, 60}, {TR, TR, BR, BR}},
        {"not a number", {{nan, nan}, {nan, nan}}, {5, 3}, {BR, BR, BR, BR}},
    };
    for (const auto& c : cases) {
        const QImage out = render(with(c.crop));
        EXPECT_EQ(out.size(), c.size) << c.name;
        EXPECT_EQ(corners(out), c.corners) << c.name;
    }
}

TEST(FramePath, FlipsAndTurnsMovePixelsExactly)
{
    const CGRect all{{0, 0}, {1, 1}};
    // At 90 degrees clockwise the old bottom-left becomes the new top-left. With flipH before 90,
    // the flip puts BL at the bottom-right, and the turn then carries BR to the top-left.
    struct Case {
        bool flipH, flipV;
        int64_t rotation;
        QSize size;
        std::array<QRgb, 4> corners;
    } cases[] = {
        {false, false, 0, {100, 60}, {TL, TR, BL, BR}},
        {true, false, 0, {100, 60}, {TR, TL, BR, BL}},
        {false, true, 0, {100, 60}, {BL, BR, TL, TR}},
        {false, false, 90, {60, 100}, {BL, TL, BR, TR}},   // clockwise
        {false, false, 180, {100, 60}, {BR, BL, TR, TL}},
        {false, false, 270, {60, 100}, {TR, BR, TL, BL}},
        {false, false, -90, {60, 100}, {TR, BR, TL, BL}},  // counts as 270
        {true, true, 180, {100, 60}, {TL, TR, BL, BR}},    // the identity
        {true, false, 90, {60, 100}, {BR, TR, BL, TL}},    // flip first, then turn
    };
    for (const auto& c : cases) {
        const QImage out = render(with(all, c.flipH, c.flipV, c.rotation));
        EXPECT_EQ(out.size(), c.size) << c.rotation << c.flipH << c.flipV;
        EXPECT_EQ(corners(out), c.corners) << c.rotation << c.flipH << c.flipV;
    }
    // Any other angle turns clockwise about the frame and still starts at (0, 0).
    const auto tilted = StreamingService::applyCropAndTransforms(platform::ci::CIImage(quadrants()), with(all, false, false, 45));
    EXPECT_NEAR(tilted.extent().origin.x, 0, 1);
    EXPECT_NEAR(tilted.extent().origin.y, 0, 1);
    EXPECT_NEAR(tilted.extent().size.width, (100 + 60) / std::sqrt(2.0), 1.5);
}

TEST(FramePath, ScalesDownToThePanelRightAfterTheCropAndNeverUp)
{
    const CGRect all{{0, 0}, {1, 1}};
    // The scale is min(50/100, 50/60) = 0.5, giving 50 x 30; the aspect ratio is kept.
    QImage out = render(with(all), CGSize{50, 50});
    EXPECT_EQ(out.size(), QSize(50, 30));
    EXPECT_EQ(corners(out), (std::array<QRgb, 4>{TL, TR, BL, BR}));
    // A quarter turn either way fits the turned frame: 60 x 100 into a 30 x 50 view.
    const struct {
        int64_t rotation;
        std::array<QRgb, 4> corners;
    } turns[] = {{90, {BL, TL, BR, TR}}, {270, {TR, BR, TL, BL}}, {-90, {TR, BR, TL, BL}}};
    for (const auto& t : turns) {
        // The turned frame is 60 x 100, so a scale of 0.5 gives exactly 30 x 50 for all three
        // angles.
        out = render(with(all, false, false, t.rotation), CGSize{30, 50});
        EXPECT_EQ(out.size(), QSize(30, 50)) << t.rotation;
        EXPECT_EQ(corners(out), t.corners) << t.rotation;
    }
    // A fit larger than the frame leaves it at 100 x 60: frames are never scaled up.
    out = render(with(all), CGSize{1000, 1000});
    EXPECT_EQ(out.size(), QSize(100, 60));
}

TEST(FramePath, AnEmptyImageIsLeftAlone)
{
    // A default image has a zero-sized extent; crop, flips and rotation leave it empty, and
    // rendering it yields nothing.
    const platform::ci::CIImage empty;
    const auto out = StreamingService::applyCropAndTransforms(empty, with({{0.2, 0.2}, {0.5, 0.5}}, true, true, 90));
    EXPECT_EQ(out.extent().size.width, 0);
    EXPECT_FALSE(platform::ci::CIContext().createCGImage(out, out.extent()));
}
