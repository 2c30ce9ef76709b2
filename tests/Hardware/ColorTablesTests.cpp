// Gamma, contrast, gain, temperature and dimming tables, and the dimming factors kept
// per display.
#include "Hardware/ColorService.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <algorithm>
#include <vector>

using velmora::BrightnessControlMode;
using velmora::ColorService;
using velmora::PerDisplaySettings;

namespace {

// Non-finite inputs, fed both to every adjustment field and to the dimming factor in the bad-input
// tests below.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Settings left at their constructor defaults. At factor 1 they produce exactly the identity ramp,
// which several tests use as the reference table.
PerDisplaySettings defaults() { return PerDisplaySettings(QStringLiteral("1-2-3")); }

// Identity entry i/255, computed in double and then narrowed to float, so exact EXPECT_EQ
// comparisons match the tables bit for bit; for example ramp(102) is 0.4f.
float ramp(int i) { return float(double(i) / 255.0); }

} // namespace

TEST(ColorTables, DefaultSettingsAtFullFactorGiveTheIdentityRamp)
{
    // Each channel holds 256 entries, one per 8-bit input level. With no adjustment, each entry
    // equals its level divided by 255.
    const auto t = ColorService::computeGammaTables(defaults(), 1.0);
    ASSERT_EQ(t.red.size(), 256u);
    ASSERT_EQ(t.green.size(), 256u);
    ASSERT_EQ(t.blue.size(), 256u);
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(t.red[i], ramp(i)) << i;
        EXPECT_EQ(t.green[i], ramp(i)) << i;
        EXPECT_EQ(t.blue[i], ramp(i)) << i;
    }
}

TEST(ColorTables, FactorScalesEveryEntryAndZeroBlacksOut)
{
    // The dimming factor multiplies every entry after the other steps, so a factor of 0 leaves
    // nothing but zeros in all three channels.
    const auto black = ColorService::computeGammaTables(defaults(), 0.0);
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(black.red[i], 0.f);
        EXPECT_EQ(black.green[i], 0.f);
        EXPECT_EQ(black.blue[i], 0.f);
    }
    // At 0.5, entry 255 becomes 0.5 and entry 102 becomes 0.5 × 102/255 = 0.5 × 0.4 = 0.2.
    const auto half = ColorService::computeGammaTables(defaults(), 0.5);
    EXPECT_FLOAT_EQ(half.red[255], 0.5f);
    EXPECT_FLOAT_EQ(half.green[102], float(0.5 * 102 / 255.0));
}

TEST(ColorTables, GammaKeepsTheEndsAndBendsTheMiddle)
{
    auto s = defaults();
    // Each level is raised to the power 1/gamma, so 0 and 1 stay put while the middle rises. Entry
    // 64 is 64/255 ≈ 0.251, and 0.251^(1/2.2) ≈ 0.533.
    s.gamma = 2.2;
    const auto t = ColorService::computeGammaTables(s, 1.0);
    EXPECT_EQ(t.red[0], 0.f);
    EXPECT_EQ(t.red[255], 1.f);
    EXPECT_FLOAT_EQ(t.red[64], float(std::pow(64 / 255.0, 1 / 2.2)));
    EXPECT_GT(t.red[64], ramp(64));

    s.gamma = 1.00005; // within the tolerance: no power applied
    EXPECT_EQ(ColorService::computeGammaTables(s, 1.0), ColorService::computeGammaTables(defaults(), 1.0));
}

TEST(ColorTables, ContrastPivotsOnMidGreyAndClipsBothEnds)
{
    auto s = defaults();
    // Contrast maps x to c·(x − 0.5) + 0.5 and clips to 0...1. With c = 2 that is 2x − 0.5, which
    // is 0 up to x = 0.25 (entries 0–63, since 64/255 ≈ 0.251) and 1 from x = 0.75 (entries
    // 192–255, since 191/255 ≈ 0.749).
    s.softwareContrast = 2.0;
    const auto t = ColorService::computeGammaTables(s, 1.0);
    for (int i = 0; i <= 63; ++i)
        EXPECT_EQ(t.green[i], 0.f) << i;
    for (int i = 192; i <= 255; ++i)
        EXPECT_EQ(t.green[i], 1.f) << i;
    // For example, 100/255 ≈ 0.392 gives 2 × (0.392 − 0.5) + 0.5 ≈ 0.284.
    EXPECT_FLOAT_EQ(t.green[100], float(2.0 * (100 / 255.0 - 0.5) + 0.5));

    // A contrast 5e-5 below 1 counts as 1, just as the near-1 gamma did, so the tables equal the
    // defaults.
    s.softwareContrast = 0.99995;
    EXPECT_EQ(ColorService::computeGammaTables(s, 1.0), ColorService::computeGammaTables(defaults(), 1.0));
}

TEST(ColorTables, GainAboveTheRangeIsCappedAndEntriesNeverExceedOne)
{
    auto s = defaults();
    s.colorGainB = 2.0; // read as 1.5
    // Blue entry 100 becomes 1.5 × 0.392 ≈ 0.588, while entry 255 would be 1.5 and is clamped to
    // 1. Red keeps its identity ramp because only blue's gain changed.
    const auto t = ColorService::computeGammaTables(s, 1.0);
    EXPECT_EQ(t.blue[255], 1.f);
    EXPECT_FLOAT_EQ(t.blue[100], float(1.5 * 100 / 255.0));
    EXPECT_EQ(t.red[100], ramp(100));
}

TEST(ColorTables, KelvinMultipliersFollowTheBlackBodyFit)
{
    struct Case {
        double kelvin, r, g, b;
    };
    // The fit is clamped to 2700...9500 K: 100 K, −∞ and NaN all give the 2700 K multipliers, and
    // 20000 K and +∞ give the 9500 K ones. Below neutral red stays at 1; above it blue does. The
    // 5e-7 tolerance matches values given to six decimal places.
    const Case cases[] = {
        {2700, 1, 0.656093, 0.349563},     {5000, 1, 0.897298, 0.823584}, {6000, 1, 0.968667, 0.9472},
        {7000, 0.95142, 0.952884, 1},      {9500, 0.805193, 0.866871, 1}, {20000, 0.805193, 0.866871, 1},
        {100, 1, 0.656093, 0.349563},      {kNaN, 1, 0.656093, 0.349563}, {kInf, 0.805193, 0.866871, 1},
        {-kInf, 1, 0.656093, 0.349563},
    };
    for (const Case& c : cases) {
        const auto m = ColorService::kelvinMultipliers(c.kelvin);
        EXPECT_NEAR(m.r, c.r, 5e-7) << c.kelvin;
        EXPECT_NEAR(m.g, c.g, 5e-7) << c.kelvin;
        EXPECT_NEAR(m.b, c.b, 5e-7) << c.kelvin;
    }
}

TEST(ColorTables, KelvinNearNeutralIsExactlyWhiteButOneKelvinAwayUsesTheFit)
{
    // At 6500.9 K, still under one kelvin from 6500, the fit is skipped and the multipliers are
    // exactly 1.0, leaving the tables untouched.
    const auto neutral = ColorService::kelvinMultipliers(6500.9);
    EXPECT_EQ(neutral.r, 1.0);
    EXPECT_EQ(neutral.g, 1.0);
    EXPECT_EQ(neutral.b, 1.0);
    // At 6501 the fit's green and blue come out above the 6500 K white and are capped.
    const auto above = ColorService::kelvinMultipliers(6501);
    EXPECT_EQ(above.r, 1.0);
    EXPECT_EQ(above.g, 1.0);
    EXPECT_EQ(above.b, 1.0);
    // Slightly warm, the fit is used and green and blue fall below 1.
    const auto below = ColorService::kelvinMultipliers(6450);
    EXPECT_LT(below.g, 1.0);
    EXPECT_LT(below.b, 1.0);
}

TEST(ColorTables, WarmTemperatureTintsTheChannelsOfTheTable)
{
    auto s = defaults();
    // With factor 1 and unit gains, entry 255 carries the temperature multipliers themselves: red
    // 1, green 0.656093 and blue 0.349563 at 2700 K.
    s.colorTemperatureKelvin = 2700;
    const auto t = ColorService::computeGammaTables(s, 1.0);
    EXPECT_EQ(t.red[255], 1.f);
    EXPECT_NEAR(t.green[255], 0.656093, 1e-6);
    EXPECT_NEAR(t.blue[255], 0.349563, 1e-6);
}

// Whatever lands in the settings (hand-edited files are not range-checked), every table
// entry stays a number within 0...1, and a value that is not a number reads as its
// range's lower bound.
TEST(ColorTables, BadInputNeverYieldsNonFiniteOrOutOfRangeEntries)
{
    // Signed zeros sit alongside NaN, the infinities and huge magnitudes. Each value is tried in
    // every adjustment field on its own and also as the dimming factor.
    const double bad[] = {kNaN, kInf, -kInf, -1e300, 1e300, -0.0, 0.0};
    auto check = [](const PerDisplaySettings& s, double factor) {
        const auto t = ColorService::computeGammaTables(s, factor);
        // An ASSERT inside the lambda ends only this call, at the first bad entry, so one broken
        // table does not report 256 failures.
        for (const auto* channel : {&t.red, &t.green, &t.blue}) {
            ASSERT_EQ(channel->size(), 256u);
            for (float v : *channel) {
                ASSERT_TRUE(std::isfinite(v));
                ASSERT_GE(v, 0.f);
                ASSERT_LE(v, 1.f);
            }
        }
    };
    for (double v : bad) {
        SCOPED_TRACE(v);
        // Member pointers let one loop set each field in turn to the bad value while every other
        // field stays at its default.
        for (auto field : {&PerDisplaySettings::gamma, &PerDisplaySettings::softwareContrast,
                           &PerDisplaySettings::colorGainR, &PerDisplaySettings::colorGainG,
                           &PerDisplaySettings::colorGainB, &PerDisplaySettings::colorTemperatureKelvin}) {
            auto s = defaults();
            s.*field = v;
            check(s, 1.0);
        }
        check(defaults(), v);
    }

    auto nanGamma = defaults();
    nanGamma.gamma = kNaN;
    auto lowGamma = defaults();
    lowGamma.gamma = 0.4;
    // A NaN gamma gives the same tables as gamma 0.4, which shows that 0.4 is the lower bound of
    // the gamma range.
    EXPECT_EQ(ColorService::computeGammaTables(nanGamma, 1), ColorService::computeGammaTables(lowGamma, 1));

    auto nanContrast = defaults();
    nanContrast.softwareContrast = kNaN;
    auto lowContrast = defaults();
    lowContrast.softwareContrast = 0.2;
    // Likewise, a NaN contrast reads as the contrast lower bound of 0.2.
    EXPECT_EQ(ColorService::computeGammaTables(nanContrast, 1), ColorService::computeGammaTables(lowContrast, 1));

    auto nanGain = defaults();
    nanGain.colorGainG = kNaN;
    const auto t = ColorService::computeGammaTables(nanGain, 1);
    // A NaN gain reads as 0 and blacks out green alone; red still reaches 1.
    EXPECT_EQ(t.green[255], 0.f);
    EXPECT_EQ(t.red[255], 1.f);
}

// The dimming factor a display ends up with for each brightness mode and level.
TEST(ColorTables, FactorFollowsTheBrightnessMode)
{
    struct Case {
        BrightnessControlMode mode;
        double brightness;
        double factor;
    };
    // In softwareGamma mode the factor runs linearly from 0.15 at brightness 0 to 1 at brightness
    // 1 (0.5 gives 0.15 + 0.85 × 0.5 = 0.575), with brightness clamped to 0...1 and NaN read as 0.
    // In combined mode it runs from 0.2 at 0 to 1 at 0.25 (0.1 gives 0.2 + 0.8 × 0.1/0.25 = 0.52)
    // and stays 1 above that. The other modes listed give 1.
    const Case cases[] = {
        {BrightnessControlMode::softwareGamma, 0, 0.15},    {BrightnessControlMode::softwareGamma, 1.7, 1.0},
        {BrightnessControlMode::softwareGamma, 0.5, 0.575}, {BrightnessControlMode::softwareGamma, kNaN, 0.15},
        {BrightnessControlMode::softwareGamma, -1, 0.15},   {BrightnessControlMode::combined, 0.1, 0.52},
        {BrightnessControlMode::combined, 0.25, 1.0},       {BrightnessControlMode::combined, 0.26, 1.0},
        {BrightnessControlMode::combined, 0, 0.2},          {BrightnessControlMode::combined, kNaN, 0.2},
        {BrightnessControlMode::combined, -0.5, 0.2},       {BrightnessControlMode::hardwareDDC, 0.1, 1.0},
        {BrightnessControlMode::nativeApple, 0.1, 1.0},     {BrightnessControlMode::auto_, 0.1, 1.0},
    };
    for (const Case& c : cases) {
        // A fresh service per case, so a factor stored for display 77 by an earlier case cannot
        // leak into the next.
        ColorService service;
        auto s = defaults();
        s.brightnessMode = c.mode;
        s.brightness = c.brightness;
        service.applyGammaAdjustments(77, s);
        EXPECT_NEAR(service.currentSoftwareBrightnessFactor(77), c.factor, 1e-12)
            << velmora::rawValue(c.mode).toStdString() << " " << c.brightness;
    }
}

TEST(ColorTables, AutoModeKeepsTheFactorTheBrightnessEngineStored)
{
    ColorService service;
    // A display that was never given a factor reads as 1.0.
    EXPECT_EQ(service.currentSoftwareBrightnessFactor(5), 1.0);
    service.setSoftwareBrightnessFactor(0.4, 5, defaults());
    service.applyGammaAdjustments(5, defaults()); // auto
    EXPECT_EQ(service.currentSoftwareBrightnessFactor(5), 0.4);
}

TEST(ColorTables, DimmingFactorIsClampedOnEntry)
{
    ColorService service;
    // Each call replaces the previous value for display 9. The factor is clamped to 0...1, and NaN
    // is stored as 0.
    for (auto [given, stored] : {std::pair{-0.3, 0.0}, {kNaN, 0.0}, {1.5, 1.0}, {kInf, 1.0}, {0.35, 0.35}}) {
        service.setSoftwareBrightnessFactor(given, 9, defaults());
        EXPECT_EQ(service.currentSoftwareBrightnessFactor(9), stored) << given;
    }
}

// Every adjustment at once, against values worked out here from the formulas (gamma,
// then contrast around mid-grey with clipping, then gain × dimming × temperature per
// channel, clamped) and the published temperature multipliers.
TEST(ColorTables, EveryAdjustmentAtOnceMatchesIndependentlyComputedTables)
{
    struct Case {
        const char* what;
        double gamma, contrast, gainR, gainG, gainB, kelvin, factor;
        // The temperature multipliers published for the kelvin value (six places).
        double kR, kG, kB;
        // The values actually used after clamping.
        double g, c, gR, gG, gB, f;
    };
    // The out-of-range case shows the bounds the tables use: NaN gamma reads as 0.4, contrast 3 as
    // 2.0, gain −1 as 0, gain 2 as 1.5, and 100 K as the 2700 K multipliers.
    const Case cases[] = {
        {"warm, steep, dimmed", 2.2, 1.3, 1.2, 0.9, 0.5, 5000, 0.6, 1, 0.897298, 0.823584, 2.2, 1.3, 1.2, 0.9, 0.5, 0.6},
        {"cold, flat, lifted", 0.7, 0.6, 1.5, 1.0, 1.4, 9500, 1.0, 0.805193, 0.866871, 1, 0.7, 0.6, 1.5, 1.0, 1.4, 1.0},
        {"everything out of range", kNaN, 3.0, -1.0, 2.0, 1.0, 100, 0.3, 1, 0.656093, 0.349563, 0.4, 2.0, 0.0, 1.5, 1.0, 0.3},
        {"just warm", 1.0, 1.0, 1.0, 1.0, 1.0, 6000, 1.0, 1, 0.968667, 0.9472, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PerDisplaySettings s = defaults();
        s.gamma = c.gamma;
        s.softwareContrast = c.contrast;
        s.colorGainR = c.gainR;
        s.colorGainG = c.gainG;
        s.colorGainB = c.gainB;
        s.colorTemperatureKelvin = c.kelvin;
        const auto t = ColorService::computeGammaTables(s, c.factor);
        ASSERT_EQ(t.red.size(), 256u);
        // Gain, dimming and temperature combine into one multiplier per channel. In the first case
        // red gets 1.2 × 0.6 × 1 = 0.72 and blue 0.5 × 0.6 × 0.823584 ≈ 0.247.
        const double scale[3] = {c.gR * c.f * c.kR, c.gG * c.f * c.kG, c.gB * c.f * c.kB};
        const std::vector<float>* channels[3] = {&t.red, &t.green, &t.blue};
        for (int i = 0; i < 256; ++i) {
            double x = i / 255.0;
            // The reference skips a step only when its value is exactly 1. No case uses a value
            // just off 1, where the tested code's tolerance would make the two differ.
            if (c.g != 1.0)
                x = std::pow(x, 1.0 / c.g);
            if (c.c != 1.0)
                x = std::min(1.0, std::max(0.0, c.c * (x - 0.5) + 0.5));
            for (int ch = 0; ch < 3; ++ch) {
                const double expected = std::min(1.0, std::max(0.0, scale[ch] * x));
                // The 2e-6 tolerance covers the float rounding of table entries against this
                // double reference.
                ASSERT_NEAR((*channels[ch])[i], expected, 2e-6) << "entry " << i << " channel " << ch;
            }
        }
    }
}
