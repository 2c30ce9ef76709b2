/*
 * Unit tests for the display model value types: mode identifiers and labels, the field subset that
 * DisplayInfo equality and hashing use, the raw-value and label tables of each enumeration, VCP
 * code parsing, a few shared value types and the TopologyError messages. Two helpers build
 * fixtures. Most tests copy a fixture, change one field, and compare the result against the
 * original. The tests share no mutable state, so they can run in any order.
 */
#include "Models/DisplayModels.h"
#include "Models/ServiceProtocols.h"

#include <gtest/gtest.h>

#include <tuple>

#include <cmath>
#include <limits>
#include <unordered_set>

using namespace velmora;

namespace {

// Fills the remaining constructor arguments with fixed values so tests vary only the number, the
// point and pixel sizes, the rate, the density, isCurrent and flags.
DisplayModeInfo mode(int32_t number, int64_t w, int64_t h, int64_t pw, int64_t ph, double hz, bool hidpi,
                     bool current = false, uint32_t flags = 0)
{
    // hidpi drives both the density flag and the 2.0 or 1.0 argument, so fixtures never pair a
    // hidpi mode with a 1.0 value.
    return DisplayModeInfo(number, w, h, pw, ph, hz, 8, hidpi, hidpi ? 2.0 : 1.0, false, current, false, flags);
}

// Every field here holds a value that differs from what each edit in the two DisplayInfo tests
// assigns. An unchanged comparison therefore means the field is ignored, not that the edit was a
// no-op.
DisplayInfo sampleDisplay()
{
    // C++20 designated initializers must follow the struct's declaration order, so reordering
    // fields in the header breaks this list at compile time.
    return DisplayInfo{
        .id = 2,
        .uuid = QStringLiteral("A1B2C3D4-0000-1111-2222-333344445555"),
        .persistentKey = QStringLiteral("1552-41001-12345"),
        .name = QStringLiteral("Studio"),
        .vendorID = 0x610,
        .productID = 0xA029,
        .serialNumber = 12345,
        .manufacturerCode = QStringLiteral("APP"),
        .connectionKind = DisplayConnectionKind::external,
        .isOnline = true,
        .isActive = true,
        .isEnabled = true,
        .isMain = false,
        .isInMirrorSet = false,
        .mirrorsDisplayID = std::nullopt,
        .bounds = CGRect{{1512, 0}, {2560, 1440}},
        .physicalSizeMM = CGSize{597, 336},
        .diagonalInches = 27,
        .rotationDegrees = 0,
        .supportsEDR = true,
        .maxPotentialEDR = 2,
        .maxCurrentEDR = 1.5,
        .edidData = QByteArray(128, '\x01'),
        .currentMode = mode(3, 2560, 1440, 5120, 2880, 60, true, true),
        .ddcSupported = true,
        .nativeBrightnessSupported = false,
    };
}

} // namespace

// --- DisplayModeInfo ---------------------------------------------------------------

TEST(DisplayModeInfo, IdIsBuiltFromNumberSizesRoundedRateAndDensity)
{
    // The ids take the form number-points-pixels-rate-density. The rate is rounded half away from
    // zero: 59.5 and 60.4 give 60, 74.5 gives 75, and -2.5 gives -3, producing the double dash.
    // NaN gives 0, and a negative mode number keeps its sign.
    struct Case {
        DisplayModeInfo m;
        const char* id;
    } cases[] = {
        {mode(12, 1440, 900, 2880, 1800, 59.5, true), "12-1440x900-2880x1800-60-hidpi"},
        {mode(12, 1440, 900, 2880, 1800, 60.4, true), "12-1440x900-2880x1800-60-hidpi"},
        {mode(7, 1920, 1080, 1920, 1080, 0, false), "7-1920x1080-1920x1080-0-lodpi"},
        {mode(-3, 800, 600, 800, 600, 74.5, false), "-3-800x600-800x600-75-lodpi"},
        {mode(1, 640, 480, 640, 480, -2.5, false), "1-640x480-640x480--3-lodpi"},
        {mode(1, 640, 480, 640, 480, std::nan(""), false), "1-640x480-640x480-0-lodpi"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.m.id, QString::fromLatin1(c.id));

    // Fields outside the identifier leave it alone.
    EXPECT_EQ(mode(12, 1440, 900, 2880, 1800, 60, true, true, 7).id,
              mode(12, 1440, 900, 2880, 1800, 60, true, false, 0).id);
}

TEST(DisplayModeInfo, RefreshLabelShowsDefaultWholeHertzOrTwoDecimals)
{
    // Rates at or below zero and NaN fall back to the default label. The 0.001 case shows the
    // near-whole rule applies down to zero. The 59.94 case, 0.06 from 60, takes the two-decimal
    // path, which also pads 144.5 to "144.50".
    struct Case {
        double hz;
        const char* label;
    } cases[] = {
        {0, "默认"},       {-1, "默认"},        {std::nan(""), "默认"}, {60, "60 Hz"},
        {74.97, "75 Hz"},  {59.94, "59.94 Hz"}, {23.976, "24 Hz"},      {143.85, "143.85 Hz"},
        {60.04, "60 Hz"},  {144.5, "144.50 Hz"}, {0.001, "0 Hz"},
        // Within 0.05 of a whole number reads as that number, so NTSC 29.97 reads 30.
        {29.97, "30 Hz"},
        // Exact binary ties at the third decimal round to even, as C's "%.2f" does.
        {59.125, "59.12 Hz"}, {60.625, "60.62 Hz"}, {59.375, "59.38 Hz"},
    };
    // The rate is streamed so that a failing case can be identified in the output.
    for (const auto& c : cases)
        EXPECT_EQ(mode(1, 1920, 1080, 1920, 1080, c.hz, false).refreshLabel(), QString::fromUtf8(c.label))
            << c.hz;
}

// The label reads the point size, never the pixel size: 2880 by 1800 pixels still gives "1440 ×
// 900", written with a spaced multiplication sign.
TEST(DisplayModeInfo, ResolutionLabelUsesPointsNotPixels)
{
    EXPECT_EQ(mode(1, 1440, 900, 2880, 1800, 60, true).resolutionLabel(), QStringLiteral("1440 × 900"));
    EXPECT_EQ(mode(1, 1512, 982, 3024, 1964, 120, true).resolutionLabel(), QStringLiteral("1512 × 982"));
}

// isCurrent and flags leave the id unchanged (see the id test) yet still break equality, so
// operator== compares more than the id. Equal values must also hash alike.
TEST(DisplayModeInfo, EqualityCoversEveryField)
{
    const DisplayModeInfo a = mode(3, 2560, 1440, 5120, 2880, 60, true, true, 0);
    EXPECT_EQ(a, mode(3, 2560, 1440, 5120, 2880, 60, true, true, 0));
    EXPECT_EQ(a.hashValue(), mode(3, 2560, 1440, 5120, 2880, 60, true, true, 0).hashValue());
    EXPECT_NE(a, mode(3, 2560, 1440, 5120, 2880, 60, true, false, 0)); // isCurrent
    EXPECT_NE(a, mode(3, 2560, 1440, 5120, 2880, 60, true, true, 4));  // flags
    // bitDepth has no helper parameter, so the copy is edited directly.
    DisplayModeInfo depth = a;
    depth.bitDepth = 10;
    EXPECT_NE(a, depth);
}

// --- DisplayInfo equality and hash subsets ---------------------------------------------

TEST(DisplayInfo, FieldsOutsideTheComparedSubsetNeitherBreakEqualityNorHash)
{
    // Each lambda changes one field that the comparison must ignore. Both equality and hash must
    // stay the same, or sets keyed by DisplayInfo would split identical displays.
    const DisplayInfo base = sampleDisplay();
    const std::function<void(DisplayInfo&)> edits[] = {
        [](DisplayInfo& d) { d.maxCurrentEDR = 3.7; },
        [](DisplayInfo& d) { d.maxPotentialEDR = 16; },
        [](DisplayInfo& d) { d.edidData = std::nullopt; },
        [](DisplayInfo& d) { d.persistentKey = QStringLiteral("other"); },
        [](DisplayInfo& d) { d.connectionKind = DisplayConnectionKind::virtual_; },
        [](DisplayInfo& d) { d.vendorID = 1; },
        [](DisplayInfo& d) { d.productID = 2; },
        [](DisplayInfo& d) { d.serialNumber = 3; },
        [](DisplayInfo& d) { d.manufacturerCode = QStringLiteral("DEL"); },
        [](DisplayInfo& d) { d.isInMirrorSet = true; },
        [](DisplayInfo& d) { d.physicalSizeMM = CGSize{1, 1}; },
        [](DisplayInfo& d) { d.diagonalInches = 99; },
    };
    // A fresh copy per edit keeps the edits independent. The index is streamed because a lambda
    // has no readable name.
    for (std::size_t i = 0; i < std::size(edits); ++i) {
        DisplayInfo changed = base;
        edits[i](changed);
        EXPECT_EQ(changed, base) << "edit " << i;
        EXPECT_EQ(changed.hashValue(), base.hashValue()) << "edit " << i;
    }

    // Negative zero equals zero, so it must hash alike too.
    DisplayInfo atZero = base;
    atZero.bounds.origin = {0, 0};
    DisplayInfo atNegativeZero = base;
    // In IEEE arithmetic -0.0 == 0.0 is true, but the bit patterns differ, so a hash taken over
    // raw bytes would put these equal values in different buckets.
    atNegativeZero.bounds.origin = {-0.0, -0.0};
    EXPECT_EQ(atZero, atNegativeZero);
    EXPECT_EQ(atZero.hashValue(), atNegativeZero.hashValue());
}

TEST(DisplayInfo, EveryComparedFieldMakesSnapshotsDiffer)
{
    const DisplayInfo base = sampleDisplay();
    // currentMode is compared in full, including isCurrent and flags. The -> edits rely on
    // sampleDisplay having a current mode, since dereferencing an empty optional is undefined.
    // Only inequality is checked, because unequal values may share a hash.
    const std::function<void(DisplayInfo&)> edits[] = {
        [](DisplayInfo& d) { d.id = 9; },
        [](DisplayInfo& d) { d.uuid = QStringLiteral("X"); },
        [](DisplayInfo& d) { d.name = QStringLiteral("Other"); },
        [](DisplayInfo& d) { d.isOnline = false; },
        [](DisplayInfo& d) { d.isActive = false; },
        [](DisplayInfo& d) { d.isEnabled = false; },
        [](DisplayInfo& d) { d.isMain = true; },
        [](DisplayInfo& d) { d.mirrorsDisplayID = 1; },
        [](DisplayInfo& d) { d.bounds.size.width = 1920; },
        [](DisplayInfo& d) { d.rotationDegrees = 90; },
        [](DisplayInfo& d) { d.currentMode = std::nullopt; },
        [](DisplayInfo& d) { d.currentMode->isCurrent = false; },
        [](DisplayInfo& d) { d.currentMode->flags = 0x200; },
        [](DisplayInfo& d) { d.ddcSupported = false; },
        [](DisplayInfo& d) { d.nativeBrightnessSupported = true; },
        [](DisplayInfo& d) { d.supportsEDR = false; },
    };
    for (std::size_t i = 0; i < std::size(edits); ++i) {
        DisplayInfo changed = base;
        edits[i](changed);
        EXPECT_NE(changed, base) << "edit " << i;
    }
}

// Building an unordered_set needs a std::hash specialization for DisplayInfo plus operator==. b
// differs only in ignored fields, so it finds a; setting isMain then leaves the set's single entry
// unmatched.
TEST(DisplayInfo, WorksAsAHashedSetKeyBySubset)
{
    DisplayInfo a = sampleDisplay();
    DisplayInfo b = a;
    b.maxCurrentEDR = 4;
    // An empty but present array, unlike the nullopt used in the subset test, so both absent and
    // empty EDID data are covered.
    b.edidData = QByteArray();
    std::unordered_set<DisplayInfo> set{a};
    EXPECT_EQ(set.count(b), 1u);
    b.isMain = true;
    EXPECT_EQ(set.count(b), 0u);
}

// --- enumerations --------------------------------------------------------------------

TEST(Enumerations, RawValuesAreExactAndCaseSensitive)
{
    // Raw strings must match exactly: "BuiltIn" differs from "builtIn" only by case and is
    // rejected.
    EXPECT_EQ(fromRawValue<DisplayConnectionKind>(QStringLiteral("builtIn")), DisplayConnectionKind::builtIn);
    EXPECT_EQ(fromRawValue<DisplayConnectionKind>(QStringLiteral("BuiltIn")), std::nullopt);
    // The enumerator carries a trailing underscore because virtual is a keyword, but its raw
    // string has none; auto_ below follows the same rule.
    EXPECT_EQ(fromRawValue<DisplayConnectionKind>(QStringLiteral("virtual")), DisplayConnectionKind::virtual_);
    EXPECT_EQ(rawValue(DisplayConnectionKind::virtual_), QStringLiteral("virtual"));
    EXPECT_EQ(displayName(DisplayConnectionKind::builtIn), QStringLiteral("内建显示器"));
    EXPECT_EQ(displayName(DisplayConnectionKind::external), QStringLiteral("外接显示器"));
    EXPECT_EQ(displayName(DisplayConnectionKind::virtual_), QStringLiteral("虚拟显示器"));

    EXPECT_EQ(rawValue(BrightnessControlMode::auto_), QStringLiteral("auto"));
    EXPECT_EQ(fromRawValue<BrightnessControlMode>(QStringLiteral("Auto")), std::nullopt);
    EXPECT_EQ(title(BrightnessControlMode::combined), QStringLiteral("混合调光 (硬件+软件)"));
    EXPECT_EQ(title(HotkeyAction::toggleXDR), QStringLiteral("切换 XDR 增强亮度"));
    EXPECT_EQ(label(VirtualDisplayPreset::custom), QStringLiteral("自定义"));
    // Preset raw values are ratio strings such as "16:10", not enumerator names.
    EXPECT_EQ(fromRawValue<VirtualDisplayPreset>(QStringLiteral("16:10")), VirtualDisplayPreset::ratio16x10);

    // Every case round-trips through its raw value, in declaration order.
    for (auto c : allCases<HotkeyAction>())
        EXPECT_EQ(fromRawValue<HotkeyAction>(rawValue(c)), c);
    for (auto c : allCases<BrightnessControlMode>())
        EXPECT_EQ(fromRawValue<BrightnessControlMode>(rawValue(c)), c);
    // Pinning the count makes an added action fail here until its raw value and title are covered.
    EXPECT_EQ(allCases<HotkeyAction>().size(), 9u);
    EXPECT_EQ(allCases<VirtualDisplayPreset>().front(), VirtualDisplayPreset::ratio16x9);
}

// Every case of every table: declaration order, raw value (round trip) and label.
TEST(Enumerations, WholeTables)
{
    const std::vector<std::tuple<DisplayConnectionKind, const char*, const char*>> kinds = {
        {DisplayConnectionKind::builtIn, "builtIn", "内建显示器"},
        {DisplayConnectionKind::external, "external", "外接显示器"},
        {DisplayConnectionKind::virtual_, "virtual", "虚拟显示器"},
    };
    // ASSERT stops the test on a size mismatch, so allCases()[i] in the loop can never index past
    // the end.
    ASSERT_EQ(allCases<DisplayConnectionKind>().size(), kinds.size());
    for (size_t i = 0; i < kinds.size(); ++i) {
        const auto& [c, raw, name] = kinds[i];
        EXPECT_EQ(allCases<DisplayConnectionKind>()[i], c) << raw;
        EXPECT_EQ(rawValue(c), QString::fromUtf8(raw));
        EXPECT_EQ(fromRawValue<DisplayConnectionKind>(QString::fromUtf8(raw)), c);
        EXPECT_EQ(displayName(c), QString::fromUtf8(name));
    }

    const std::vector<std::tuple<BrightnessControlMode, const char*, const char*>> modes = {
        {BrightnessControlMode::auto_, "auto", "自动选择"},
        {BrightnessControlMode::hardwareDDC, "hardwareDDC", "硬件 DDC/CI"},
        {BrightnessControlMode::nativeApple, "nativeApple", "原生显示服务"},
        {BrightnessControlMode::softwareGamma, "softwareGamma", "软件伽马调光"},
        {BrightnessControlMode::combined, "combined", "混合调光 (硬件+软件)"},
    };
    ASSERT_EQ(allCases<BrightnessControlMode>().size(), modes.size());
    for (size_t i = 0; i < modes.size(); ++i) {
        const auto& [c, raw, name] = modes[i];
        EXPECT_EQ(allCases<BrightnessControlMode>()[i], c) << raw;
        EXPECT_EQ(rawValue(c), QString::fromUtf8(raw));
        EXPECT_EQ(fromRawValue<BrightnessControlMode>(QString::fromUtf8(raw)), c);
        EXPECT_EQ(title(c), QString::fromUtf8(name));
    }

    const std::vector<std::tuple<HotkeyAction, const char*, const char*>> actions = {
        {HotkeyAction::brightnessUp, "brightnessUp", "增加亮度"},
        {HotkeyAction::brightnessDown, "brightnessDown", "降低亮度"},
        {HotkeyAction::contrastUp, "contrastUp", "增加对比度"},
        {HotkeyAction::contrastDown, "contrastDown", "降低对比度"},
        {HotkeyAction::volumeUp, "volumeUp", "增大音量"},
        {HotkeyAction::volumeDown, "volumeDown", "减小音量"},
        {HotkeyAction::muteToggle, "muteToggle", "静音切换"},
        {HotkeyAction::toggleXDR, "toggleXDR", "切换 XDR 增强亮度"},
        {HotkeyAction::toggleStreamPiP, "toggleStreamPiP", "切换画中画串流"},
    };
    ASSERT_EQ(allCases<HotkeyAction>().size(), actions.size());
    for (size_t i = 0; i < actions.size(); ++i) {
        const auto& [c, raw, name] = actions[i];
        EXPECT_EQ(allCases<HotkeyAction>()[i], c) << raw;
        EXPECT_EQ(rawValue(c), QString::fromUtf8(raw));
        EXPECT_EQ(fromRawValue<HotkeyAction>(QString::fromUtf8(raw)), c);
        EXPECT_EQ(title(c), QString::fromUtf8(name));
    }

    // Pairs suffice here because a preset's raw value and label are the same string, including the
    // localized word used for custom.
    const std::vector<std::pair<VirtualDisplayPreset, const char*>> presets = {
        {VirtualDisplayPreset::ratio16x9, "16:9"},  {VirtualDisplayPreset::ratio16x10, "16:10"},
        {VirtualDisplayPreset::ratio21x9, "21:9"},  {VirtualDisplayPreset::ratio32x9, "32:9"},
        {VirtualDisplayPreset::ratio4x3, "4:3"},    {VirtualDisplayPreset::custom, "自定义"},
    };
    ASSERT_EQ(allCases<VirtualDisplayPreset>().size(), presets.size());
    for (size_t i = 0; i < presets.size(); ++i) {
        const auto& [c, raw] = presets[i];
        EXPECT_EQ(allCases<VirtualDisplayPreset>()[i], c) << raw;
        EXPECT_EQ(rawValue(c), QString::fromUtf8(raw));
        EXPECT_EQ(label(c), QString::fromUtf8(raw));
        EXPECT_EQ(fromRawValue<VirtualDisplayPreset>(QString::fromUtf8(raw)), c);
    }

    // VCP raw values are single-byte numbers rather than strings, so fromRawValue takes a uint8_t
    // here.
    const std::vector<std::tuple<VCPCode, uint8_t, const char*>> codes = {
        {VCPCode::brightness, 0x10, "亮度 (Brightness)"},     {VCPCode::contrast, 0x12, "对比度 (Contrast)"},
        {VCPCode::redGain, 0x16, "红色增益 (Red Gain)"},      {VCPCode::greenGain, 0x18, "绿色增益 (Green Gain)"},
        {VCPCode::blueGain, 0x1A, "蓝色增益 (Blue Gain)"},    {VCPCode::inputSource, 0x60, "输入源 (Input Source)"},
        {VCPCode::audioVolume, 0x62, "音量 (Volume)"},        {VCPCode::audioMute, 0x8D, "静音 (Mute)"},
        {VCPCode::powerMode, 0xD6, "电源状态 (Power)"},
    };
    ASSERT_EQ(allCases<VCPCode>().size(), codes.size());
    for (size_t i = 0; i < codes.size(); ++i) {
        const auto& [c, raw, name] = codes[i];
        // The cast makes gtest print the code as a number, because a uint8_t would otherwise
        // stream as a character.
        EXPECT_EQ(allCases<VCPCode>()[i], c) << int(raw);
        EXPECT_EQ(rawValue(c), raw);
        EXPECT_EQ(fromRawValue<VCPCode>(raw), c);
        EXPECT_EQ(displayName(c), QString::fromUtf8(name));
    }

    // The input values are not contiguous, with gaps such as 2 and 4; fromRawValue must reject the
    // gaps, as the InputSourcePreset test checks for 2.
    const std::vector<std::tuple<InputSourcePreset, uint16_t, const char*>> inputs = {
        {InputSourcePreset::vga1, 1, "VGA"},
        {InputSourcePreset::dvi1, 3, "DVI"},
        {InputSourcePreset::displayPort1, 15, "DisplayPort 1"},
        {InputSourcePreset::displayPort2, 16, "DisplayPort 2"},
        {InputSourcePreset::hdmi1, 17, "HDMI 1"},
        {InputSourcePreset::hdmi2, 18, "HDMI 2"},
        {InputSourcePreset::usbC, 27, "USB-C / Thunderbolt"},
    };
    ASSERT_EQ(allCases<InputSourcePreset>().size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        const auto& [c, raw, name] = inputs[i];
        EXPECT_EQ(allCases<InputSourcePreset>()[i], c) << raw;
        EXPECT_EQ(rawValue(c), raw);
        EXPECT_EQ(fromRawValue<InputSourcePreset>(raw), c);
        EXPECT_EQ(label(c), QString::fromUtf8(name));
    }
}

TEST(Enumerations, EveryPresetsDefaultSizes)
{
    using Size = VirtualDisplayPresetSize;
    // The whole list for each preset is compared in order, labels included.
    // VirtualDisplayPresetSize braces bind label, width and height in that order, and labels use
    // "×", not "x".
    const std::vector<std::pair<VirtualDisplayPreset, std::vector<Size>>> table = {
        {VirtualDisplayPreset::ratio16x9,
         {{"1080p (1920×1080)", 1920, 1080}, {"1440p (2560×1440)", 2560, 1440}, {"4K (3840×2160)", 3840, 2160},
          {"5K (5120×2880)", 5120, 2880}}},
        {VirtualDisplayPreset::ratio16x10,
         {{"1200p (1920×1200)", 1920, 1200}, {"1600p (2560×1600)", 2560, 1600}, {"3072×1920", 3072, 1920},
          {"3840×2400", 3840, 2400}}},
        {VirtualDisplayPreset::ratio21x9,
         {{"2560×1080", 2560, 1080}, {"3440×1440", 3440, 1440}, {"3840×1600", 3840, 1600}, {"5120×2160", 5120, 2160}}},
        {VirtualDisplayPreset::ratio32x9, {{"3840×1080", 3840, 1080}, {"5120×1440", 5120, 1440}}},
        {VirtualDisplayPreset::ratio4x3, {{"1024×768", 1024, 768}, {"1600×1200", 1600, 1200}, {"2048×1536", 2048, 1536}}},
        {VirtualDisplayPreset::custom, {{"1920×1080", 1920, 1080}}},
    };
    // The preset's raw string is streamed to name the failing row.
    for (const auto& [preset, sizes] : table)
        EXPECT_EQ(defaultSizes(preset), sizes) << rawValue(preset).toStdString();
}

TEST(Enumerations, PresetDefaultSizes)
{
    // ASSERT guards the [0] access that follows.
    ASSERT_EQ(defaultSizes(VirtualDisplayPreset::custom).size(), 1u);
    EXPECT_EQ(defaultSizes(VirtualDisplayPreset::custom)[0],
              (VirtualDisplayPresetSize{QStringLiteral("1920×1080"), 1920, 1080}));
    EXPECT_EQ(defaultSizes(VirtualDisplayPreset::ratio32x9).size(), 2u);
    EXPECT_EQ(defaultSizes(VirtualDisplayPreset::ratio16x9)[2].label, QStringLiteral("4K (3840×2160)"));
    EXPECT_EQ(defaultSizes(VirtualDisplayPreset::ratio4x3).back().width, 2048);
}

TEST(ProtectedModeSpec, TakesPointSizeFromMode)
{
    // The spec takes the point size (1440 by 900, not the pixels), the unrounded rate 59.94, the
    // hidpi flag, and the mode number, which comes last in the direct constructor.
    const ProtectedModeSpec spec(mode(42, 1440, 900, 2880, 1800, 59.94, true));
    EXPECT_EQ(spec, ProtectedModeSpec(1440, 900, 59.94, true, 42));
}

// --- DDC vocabulary and shared values -----------------------------------------------------

TEST(VCPCode, ParsesNamesAndHexNumbers)
{
    // Names ignore case and surrounding whitespace and accept short aliases such as "red",
    // "volume" and "input". Numbers are always hex, with or without 0x, so "62" means 0x62. One
    // leading plus and any leading zeros are allowed. Minus signs, values above a byte, unknown
    // codes such as 0xdf, doubled prefixes and inner spaces all fail.
    struct Case {
        const char* text;
        std::optional<VCPCode> expected;
    } cases[] = {
        {"brightness", VCPCode::brightness}, {"Brightness", VCPCode::brightness},
        {"AUDIOMUTE", VCPCode::audioMute},   {" \tred\n", VCPCode::redGain},
        {"volume", VCPCode::audioVolume},    {"input", VCPCode::inputSource},
        {"powermode", VCPCode::powerMode},   {"bluegain", VCPCode::blueGain},
        {"10", VCPCode::brightness},         {"0x10", VCPCode::brightness},
        {"0X10", VCPCode::brightness},       {"  0x010 ", VCPCode::brightness},
        {"+10", VCPCode::brightness},        {"62", VCPCode::audioVolume},
        {"0xd6", VCPCode::powerMode},        {"0x8D", VCPCode::audioMute},
        {"red gain", std::nullopt},          {"gain", std::nullopt},
        {"0xdf", std::nullopt},              {"0x", std::nullopt},
        {"0x100", std::nullopt},             {"-0", std::nullopt},
        {"-10", std::nullopt},               {"", std::nullopt},
        {"+", std::nullopt},                 {"0x+", std::nullopt},
        {"1g", std::nullopt},                {"00000000000010", VCPCode::brightness},
        {"++10", std::nullopt},              {"0x0x10", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vcpCodeFromString(QString::fromUtf8(c.text)), c.expected) << '"' << c.text << '"';
}

TEST(VCPCode, RawValuesAndLabels)
{
    // 0x11 falls between brightness 0x10 and contrast 0x12, so lookup is by exact value, not by
    // range.
    EXPECT_EQ(fromRawValue<VCPCode>(0x10), VCPCode::brightness);
    EXPECT_EQ(fromRawValue<VCPCode>(0xDF), std::nullopt);
    EXPECT_EQ(fromRawValue<VCPCode>(0x11), std::nullopt);
    EXPECT_EQ(displayName(VCPCode::brightness), QStringLiteral("亮度 (Brightness)"));
    EXPECT_EQ(displayName(VCPCode::powerMode), QStringLiteral("电源状态 (Power)"));
    EXPECT_EQ(allCases<VCPCode>().size(), 9u);
    EXPECT_EQ(allCases<VCPCode>().back(), VCPCode::powerMode);
}

// The result is value over maximum, clamped to 0 to 1: 50/100 gives 0.5, 120/100 clamps to 1.0,
// and a zero maximum gives 0.0 instead of dividing by zero.
TEST(VCPValue, NormalizedIsClampedAndSafeForZeroMaximum)
{
    EXPECT_DOUBLE_EQ((VCPValue{50, 100}).normalized(), 0.5);
    EXPECT_DOUBLE_EQ((VCPValue{120, 100}).normalized(), 1.0);
    EXPECT_DOUBLE_EQ((VCPValue{7, 0}).normalized(), 0.0);
    EXPECT_DOUBLE_EQ((VCPValue{65535, 65535}).normalized(), 1.0);
}

TEST(InputSourcePreset, RawValuesAndLabels)
{
    // 2 lies between vga1 (1) and dvi1 (3) and is rejected; 0x0F below is displayPort1's 15.
    EXPECT_EQ(fromRawValue<InputSourcePreset>(2), std::nullopt);
    EXPECT_EQ(fromRawValue<InputSourcePreset>(27), InputSourcePreset::usbC);
    EXPECT_EQ(label(InputSourcePreset::usbC), QStringLiteral("USB-C / Thunderbolt"));
    EXPECT_EQ(label(InputSourcePreset::hdmi1), QStringLiteral("HDMI 1"));
    EXPECT_EQ(rawValue(InputSourcePreset::displayPort1), 0x0F);
}

TEST(SharedValues, StreamOptionsDefaultsAndProfileIdentity)
{
    // The constructor argument becomes id(); every other field keeps its default: no flips or
    // rotation, a full unit crop, always on top, opaque, at 60 fps.
    const StreamOptions o(5);
    EXPECT_EQ(o.id(), 5u);
    EXPECT_FALSE(o.flipHorizontal);
    EXPECT_FALSE(o.flipVertical);
    EXPECT_EQ(o.rotationDegrees, 0);
    EXPECT_EQ(o.cropNormalized, (CGRect{{0, 0}, {1, 1}}));
    EXPECT_TRUE(o.alwaysOnTop);
    EXPECT_EQ(o.opacity, 1.0);
    EXPECT_EQ(o.fps, 60);

    // The id of a profile is its path, so two profiles with different names share an id yet
    // compare unequal; the id is not the equality key.
    const ColorSyncProfileInfo a(QStringLiteral("Display P3"), QStringLiteral("/p/a.icc"));
    const ColorSyncProfileInfo b(QStringLiteral("sRGB"), QStringLiteral("/p/a.icc"));
    EXPECT_EQ(a.id(), QStringLiteral("/p/a.icc"));
    EXPECT_EQ(a.id(), b.id());
    EXPECT_NE(a, b);
}

// --- TopologyError ---------------------------------------------------------------------

TEST(TopologyError, DescriptionsAreExact)
{
    // errorDescription and what() must give the same text, what() as UTF-8 bytes, since STREQ
    // compares it against the UTF-8 source literal.
    struct Case {
        TopologyError error;
        const char* text;
    } cases[] = {
        {TopologyError::configurationFailed(1001), "显示器配置失败 (CGError: 1001)。"},
        {TopologyError::configurationFailed(-5), "显示器配置失败 (CGError: -5)。"},
        {TopologyError::configurationFailed(std::numeric_limits<int32_t>::min()),
         "显示器配置失败 (CGError: -2147483648)。"},
        {TopologyError::cannotDisableLastPhysicalDisplay(), "安全保护：不能禁用或断开最后一个在线物理显示器。"},
        {TopologyError::displayNotFound(), "未找到目标显示器。"},
        {TopologyError::rotationUnsupported(), "当前系统或显示器不支持程序化旋转。"},
        {TopologyError::rotationOutOfReach(),
         "旋转后显示器排列将超出指针可及的范围（整个排列的宽度和高度都不能超过 32768 点），未旋转。"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.errorDescription(), QString::fromUtf8(c.text));
        EXPECT_STREQ(c.error.what(), c.text);
    }
    // code() holds a value only for configurationFailed; the other cases return nullopt.
    EXPECT_EQ(TopologyError::configurationFailed(1006).code(), 1006);
    EXPECT_EQ(TopologyError::displayNotFound().code(), std::nullopt);
    EXPECT_EQ(TopologyError::displayNotFound().errorCase(), TopologyError::Case::displayNotFound);
}

TEST(TopologyError, IsThrownAndCaughtAsAStandardException)
{
    // Catching by const std::exception& only works if TopologyError derives from std::exception,
    // and what() must still give the full text through the base reference.
    try {
        throw TopologyError::configurationFailed(1000);
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "显示器配置失败 (CGError: 1000)。");
    }
}
