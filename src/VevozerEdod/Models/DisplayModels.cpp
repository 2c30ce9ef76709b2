/*
 * Maps the display enumerations to and from their stored text, display titles and full case lists,
 * builds identities, labels and hashes for display and mode records, parses VCP codes from user
 * text, and encodes and decodes the application configuration as JSON. Each enumeration's text
 * table is the single source for rawValue, fromRawValue and allCases, so its entry order is the
 * case order. All record hashes go through the same Hasher. Writing refuses any non-finite number
 * and can reuse earlier JSON for parts that did not change; reading is all-or-nothing, and any
 * missing or malformed field rejects the whole configuration.
 */
#include "Models/DisplayModels.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QVariant>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace velmora {

namespace {

// Order-sensitive hash accumulator: each value is mixed in turn, so the same fields
// in the same order give the same hash within a process.
class Hasher {
public:
    void combine(uint64_t v)
    {
        // Each value is shifted by a constant and by a mix of the running state before scrambling,
        // so the same values in a different order give a different state.
        state_ ^= mix(v + 0x9e3779b97f4a7c15ULL + (state_ << 6) + (state_ >> 2));
    }
    void combine(bool v) { combine(uint64_t(v ? 1 : 0)); }
    // Casting through uint32_t keeps a negative int32 to 32 bits; -1 becomes 0xFFFFFFFF rather
    // than a sign-extended 64-bit value.
    void combine(int32_t v) { combine(uint64_t(uint32_t(v))); }
    void combine(uint32_t v) { combine(uint64_t(v)); }
    void combine(int64_t v) { combine(uint64_t(v)); }
    void combine(double v)
    {
        // -0.0 compares equal to 0, so the assignment replaces it with +0.0 and values that
        // compare equal under == share their bit pattern here.
        if (v == 0)
            v = 0; // +0 and -0 hash alike
        uint64_t bits = 0;
        // memcpy reads the double's bits without a type-punning cast.
        std::memcpy(&bits, &v, sizeof bits);
        combine(bits);
    }
    void combine(const QString& s) { combine(uint64_t(::qHash(s))); }
    // The final state is scrambled once more before being narrowed to size_t.
    std::size_t finish() const { return std::size_t(mix(state_)); }

private:
    static uint64_t mix(uint64_t z)
    {
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    uint64_t state_ = 0x243f6a8885a308d3ULL;
};

// Nearest integer, halves away from zero, saturated to the 64-bit range; 0 for a
// rate that is not a number. Real mode sources never produce such rates.
int64_t roundedRate(double rate)
{
    // Casting a NaN to int64_t is undefined, so NaN is mapped to 0 first.
    if (std::isnan(rate))
        return 0;
    const double r = std::round(rate);
    // 2^63 - 1 cannot be held exactly as a double and this literal becomes 2^63, so every rounded
    // value that would overflow the cast is caught here; for example, 1e19 gives INT64_MAX.
    if (r >= 9223372036854775807.0)
        return std::numeric_limits<int64_t>::max();
    if (r <= -9223372036854775808.0)
        return std::numeric_limits<int64_t>::min();
    // For example, 59.94 rounds to 60 and -2.5 rounds to -3.
    return int64_t(r);
}

template <typename E, std::size_t N>
std::optional<E> lookupText(const std::array<std::pair<E, const char16_t*>, N>& table, const QString& raw)
{
    // A linear, case-sensitive exact match; on duplicate texts the first entry wins.
    for (const auto& [value, text] : table) {
        if (raw == QStringView(text))
            return value;
    }
    return std::nullopt;
}

template <typename E, std::size_t N>
QString textFor(const std::array<std::pair<E, const char16_t*>, N>& table, E value)
{
    for (const auto& [v, text] : table) {
        if (v == value)
            return QString::fromUtf16(text);
    }
    return {};
}

// These raw texts are what the JSON holds, so renaming one makes existing files fail readEnum and
// the whole configuration fail to decode.
const std::array<std::pair<DisplayConnectionKind, const char16_t*>, 3> kConnectionKindRaw{{
    {DisplayConnectionKind::builtIn, u"builtIn"},
    {DisplayConnectionKind::external, u"external"},
    {DisplayConnectionKind::virtual_, u"virtual"},
}};
const std::array<std::pair<DisplayConnectionKind, const char16_t*>, 3> kConnectionKindName{{
    {DisplayConnectionKind::builtIn, u"内建显示器"},
    {DisplayConnectionKind::external, u"外接显示器"},
    {DisplayConnectionKind::virtual_, u"虚拟显示器"},
}};

// Entry order here is the order allCases returns for brightness modes.
const std::array<std::pair<BrightnessControlMode, const char16_t*>, 5> kBrightnessModeRaw{{
    {BrightnessControlMode::auto_, u"auto"},
    {BrightnessControlMode::hardwareDDC, u"hardwareDDC"},
    {BrightnessControlMode::nativeApple, u"nativeApple"},
    {BrightnessControlMode::softwareGamma, u"softwareGamma"},
    {BrightnessControlMode::combined, u"combined"},
}};
const std::array<std::pair<BrightnessControlMode, const char16_t*>, 5> kBrightnessModeTitle{{
    {BrightnessControlMode::auto_, u"自动选择"},
    {BrightnessControlMode::hardwareDDC, u"硬件 DDC/CI"},
    {BrightnessControlMode::nativeApple, u"原生显示服务"},
    {BrightnessControlMode::softwareGamma, u"软件伽马调光"},
    {BrightnessControlMode::combined, u"混合调光 (硬件+软件)"},
}};

// The raw texts are stored in hotkeyBindings entries, and readEnum only accepts these exact
// spellings.
const std::array<std::pair<HotkeyAction, const char16_t*>, 9> kHotkeyActionRaw{{
    {HotkeyAction::brightnessUp, u"brightnessUp"},
    {HotkeyAction::brightnessDown, u"brightnessDown"},
    {HotkeyAction::contrastUp, u"contrastUp"},
    {HotkeyAction::contrastDown, u"contrastDown"},
    {HotkeyAction::volumeUp, u"volumeUp"},
    {HotkeyAction::volumeDown, u"volumeDown"},
    {HotkeyAction::muteToggle, u"muteToggle"},
    {HotkeyAction::toggleXDR, u"toggleXDR"},
    {HotkeyAction::toggleStreamPiP, u"toggleStreamPiP"},
}};
const std::array<std::pair<HotkeyAction, const char16_t*>, 9> kHotkeyActionTitle{{
    {HotkeyAction::brightnessUp, u"增加亮度"},
    {HotkeyAction::brightnessDown, u"降低亮度"},
    {HotkeyAction::contrastUp, u"增加对比度"},
    {HotkeyAction::contrastDown, u"降低对比度"},
    {HotkeyAction::volumeUp, u"增大音量"},
    {HotkeyAction::volumeDown, u"减小音量"},
    {HotkeyAction::muteToggle, u"静音切换"},
    {HotkeyAction::toggleXDR, u"切换 XDR 增强亮度"},
    {HotkeyAction::toggleStreamPiP, u"切换画中画串流"},
}};

// The raw text is also what label() shows for a preset.
const std::array<std::pair<VirtualDisplayPreset, const char16_t*>, 6> kPresetRaw{{
    {VirtualDisplayPreset::ratio16x9, u"16:9"},
    {VirtualDisplayPreset::ratio16x10, u"16:10"},
    {VirtualDisplayPreset::ratio21x9, u"21:9"},
    {VirtualDisplayPreset::ratio32x9, u"32:9"},
    {VirtualDisplayPreset::ratio4x3, u"4:3"},
    {VirtualDisplayPreset::custom, u"自定义"},
}};

// This table also limits which bytes fromRawValue<VCPCode> accepts: a byte with no entry here
// yields nothing.
const std::array<std::pair<VCPCode, const char16_t*>, 9> kVCPCodeName{{
    {VCPCode::brightness, u"亮度 (Brightness)"},
    {VCPCode::contrast, u"对比度 (Contrast)"},
    {VCPCode::redGain, u"红色增益 (Red Gain)"},
    {VCPCode::greenGain, u"绿色增益 (Green Gain)"},
    {VCPCode::blueGain, u"蓝色增益 (Blue Gain)"},
    {VCPCode::inputSource, u"输入源 (Input Source)"},
    {VCPCode::audioVolume, u"音量 (Volume)"},
    {VCPCode::audioMute, u"静音 (Mute)"},
    {VCPCode::powerMode, u"电源状态 (Power)"},
}};

// Only presets listed here can come back from fromRawValue<InputSourcePreset>.
const std::array<std::pair<InputSourcePreset, const char16_t*>, 7> kInputSourceLabel{{
    {InputSourcePreset::vga1, u"VGA"},
    {InputSourcePreset::dvi1, u"DVI"},
    {InputSourcePreset::displayPort1, u"DisplayPort 1"},
    {InputSourcePreset::displayPort2, u"DisplayPort 2"},
    {InputSourcePreset::hdmi1, u"HDMI 1"},
    {InputSourcePreset::hdmi2, u"HDMI 2"},
    {InputSourcePreset::usbC, u"USB-C / Thunderbolt"},
}};

template <typename E, std::size_t N>
std::vector<E> casesOf(const std::array<std::pair<E, const char16_t*>, N>& table)
{
    std::vector<E> cases;
    // N is the table size, so the vector is allocated once.
    cases.reserve(N);
    for (const auto& entry : table)
        cases.push_back(entry.first);
    return cases;
}

} // namespace

// =====================================================================================
// Enumerations
// =====================================================================================

QString rawValue(DisplayConnectionKind kind) { return textFor(kConnectionKindRaw, kind); }
QString displayName(DisplayConnectionKind kind) { return textFor(kConnectionKindName, kind); }
QString rawValue(BrightnessControlMode mode) { return textFor(kBrightnessModeRaw, mode); }
QString title(BrightnessControlMode mode) { return textFor(kBrightnessModeTitle, mode); }
QString rawValue(HotkeyAction action) { return textFor(kHotkeyActionRaw, action); }
QString title(HotkeyAction action) { return textFor(kHotkeyActionTitle, action); }
QString rawValue(VirtualDisplayPreset preset) { return textFor(kPresetRaw, preset); }
// The label is the stored raw text itself.
QString label(VirtualDisplayPreset preset) { return rawValue(preset); }
// The code byte is the enumerator's numeric value.
uint8_t rawValue(VCPCode code) { return uint8_t(code); }
QString displayName(VCPCode code) { return textFor(kVCPCodeName, code); }
uint16_t rawValue(InputSourcePreset preset) { return uint16_t(preset); }
QString label(InputSourcePreset preset) { return textFor(kInputSourceLabel, preset); }

template <>
std::optional<DisplayConnectionKind> fromRawValue<DisplayConnectionKind>(const QString& raw)
{
    return lookupText(kConnectionKindRaw, raw);
}
template <>
std::optional<BrightnessControlMode> fromRawValue<BrightnessControlMode>(const QString& raw)
{
    return lookupText(kBrightnessModeRaw, raw);
}
template <>
std::optional<HotkeyAction> fromRawValue<HotkeyAction>(const QString& raw)
{
    return lookupText(kHotkeyActionRaw, raw);
}
template <>
std::optional<VirtualDisplayPreset> fromRawValue<VirtualDisplayPreset>(const QString& raw)
{
    return lookupText(kPresetRaw, raw);
}
template <>
std::optional<VCPCode> fromRawValue<VCPCode>(const uint8_t& raw)
{
    // Each listed code is compared by its numeric value; any other byte gives std::nullopt.
    for (const auto& entry : kVCPCodeName) {
        if (uint8_t(entry.first) == raw)
            return entry.first;
    }
    return std::nullopt;
}
template <>
std::optional<InputSourcePreset> fromRawValue<InputSourcePreset>(const uint16_t& raw)
{
    // Matched by numeric value against the listed presets only.
    for (const auto& entry : kInputSourceLabel) {
        if (uint16_t(entry.first) == raw)
            return entry.first;
    }
    return std::nullopt;
}

template <>
const std::vector<DisplayConnectionKind>& allCases<DisplayConnectionKind>()
{
    // A function-local static is built once on first call, and C++ makes that initialisation
    // thread-safe; the returned reference stays valid for the program's life.
    static const std::vector<DisplayConnectionKind> cases = casesOf(kConnectionKindRaw);
    return cases;
}
template <>
const std::vector<BrightnessControlMode>& allCases<BrightnessControlMode>()
{
    static const std::vector<BrightnessControlMode> cases = casesOf(kBrightnessModeRaw);
    return cases;
}
template <>
const std::vector<HotkeyAction>& allCases<HotkeyAction>()
{
    static const std::vector<HotkeyAction> cases = casesOf(kHotkeyActionRaw);
    return cases;
}
template <>
const std::vector<VirtualDisplayPreset>& allCases<VirtualDisplayPreset>()
{
    static const std::vector<VirtualDisplayPreset> cases = casesOf(kPresetRaw);
    return cases;
}
template <>
const std::vector<VCPCode>& allCases<VCPCode>()
{
    static const std::vector<VCPCode> cases = casesOf(kVCPCodeName);
    return cases;
}
template <>
const std::vector<InputSourcePreset>& allCases<InputSourcePreset>()
{
    static const std::vector<InputSourcePreset> cases = casesOf(kInputSourceLabel);
    return cases;
}

// Each preset has its own fixed list; callers get references to statics that live for the whole
// program.
const std::vector<VirtualDisplayPresetSize>& defaultSizes(VirtualDisplayPreset preset)
{
    using S = VirtualDisplayPresetSize;
    static const std::vector<S> r16x9{{QStringLiteral("1080p (1920×1080)"), 1920, 1080},
                                      {QStringLiteral("1440p (2560×1440)"), 2560, 1440},
                                      {QStringLiteral("4K (3840×2160)"), 3840, 2160},
                                      {QStringLiteral("5K (5120×2880)"), 5120, 2880}};
    static const std::vector<S> r16x10{{QStringLiteral("1200p (1920×1200)"), 1920, 1200},
                                       {QStringLiteral("1600p (2560×1600)"), 2560, 1600},
                                       {QStringLiteral("3072×1920"), 3072, 1920},
                                       {QStringLiteral("3840×2400"), 3840, 2400}};
    static const std::vector<S> r21x9{{QStringLiteral("2560×1080"), 2560, 1080},
                                      {QStringLiteral("3440×1440"), 3440, 1440},
                                      {QStringLiteral("3840×1600"), 3840, 1600},
                                      {QStringLiteral("5120×2160"), 5120, 2160}};
    static const std::vector<S> r32x9{{QStringLiteral("3840×1080"), 3840, 1080},
                                      {QStringLiteral("5120×1440"), 5120, 1440}};
    static const std::vector<S> r4x3{{QStringLiteral("1024×768"), 1024, 768},
                                     {QStringLiteral("1600×1200"), 1600, 1200},
                                     {QStringLiteral("2048×1536"), 2048, 1536}};
    static const std::vector<S> custom{{QStringLiteral("1920×1080"), 1920, 1080}};
    // Every enumerator has a case; the return after the switch covers a value outside the
    // enumeration.
    switch (preset) {
    case VirtualDisplayPreset::ratio16x9: return r16x9;
    case VirtualDisplayPreset::ratio16x10: return r16x10;
    case VirtualDisplayPreset::ratio21x9: return r21x9;
    case VirtualDisplayPreset::ratio32x9: return r32x9;
    case VirtualDisplayPreset::ratio4x3: return r4x3;
    case VirtualDisplayPreset::custom: return custom;
    }
    return custom;
}

// =====================================================================================
// Display and mode records
// =====================================================================================

DisplayModeInfo::DisplayModeInfo()
    : id(makeId(0, 0, 0, 0, 0, 0, false))
{
}

// id is built from the parameters rather than the members, so it does not depend on member
// declaration order.
DisplayModeInfo::DisplayModeInfo(int32_t modeNumber, int64_t width, int64_t height, int64_t pixelWidth,
                                 int64_t pixelHeight, double refreshRate, int64_t bitDepth, bool isHiDPI,
                                 double scaleFactor, bool isNative, bool isCurrent, bool isHiddenPrivateMode,
                                 uint32_t flags)
    : id(makeId(modeNumber, width, height, pixelWidth, pixelHeight, refreshRate, isHiDPI)),
      modeNumber(modeNumber),
      width(width),
      height(height),
      pixelWidth(pixelWidth),
      pixelHeight(pixelHeight),
      refreshRate(refreshRate),
      bitDepth(bitDepth),
      isHiDPI(isHiDPI),
      scaleFactor(scaleFactor),
      isNative(isNative),
      isCurrent(isCurrent),
      isHiddenPrivateMode(isHiddenPrivateMode),
      flags(flags)
{
}

// Integer widths and heights come first, then pixel sizes, then the refresh rate rounded by
// roundedRate. For example, mode 7 at 1920 x 1080 with 3840 x 2160 pixels, 59.94 Hz and HiDPI
// gives "7-1920x1080-3840x2160-60-hidpi".
QString DisplayModeInfo::makeId(int32_t modeNumber, int64_t width, int64_t height, int64_t pixelWidth,
                                int64_t pixelHeight, double refreshRate, bool isHiDPI)
{
    // Formatted into one buffer and converted once: mode lists build thousands of these.
    // Six 64-bit numbers, five separators and the suffix fit in 160 characters.
    char buffer[160];
    qsizetype length = 0;
    const auto put = [&](int64_t value, char separator) {
        char digits[24];
        // to_chars writes plain digits with no locale and no terminator; 24 characters hold any
        // int64_t, whose longest form is 20 characters.
        const auto result = std::to_chars(digits, digits + sizeof digits, value);
        const auto count = qsizetype(result.ptr - digits);
        std::memcpy(buffer + length, digits, size_t(count));
        length += count;
        // A zero separator means no separator is written, which the refresh rate uses before the
        // suffix.
        if (separator)
            buffer[length++] = separator;
    };
    put(modeNumber, '-');
    put(width, 'x');
    put(height, '-');
    put(pixelWidth, 'x');
    put(pixelHeight, '-');
    put(roundedRate(refreshRate), 0);
    // Both suffixes are exactly six characters, matching the fixed copy length.
    std::memcpy(buffer + length, isHiDPI ? "-hidpi" : "-lodpi", 6);
    length += 6;
    return QString::fromLatin1(buffer, length);
}

QString DisplayModeInfo::resolutionLabel() const
{
    return QString::number(width) + QStringLiteral(" × ") + QString::number(height);
}

QString DisplayModeInfo::refreshLabel() const
{
    // The negated test also catches NaN, since every comparison with NaN is false.
    if (!(refreshRate > 0))
        return QStringLiteral("默认");
    const double n = std::round(refreshRate);
    // Within 0.05 of a whole number the rate prints without decimals: 60.02 gives "60 Hz", while
    // 59.94 gives "59.94 Hz".
    if (std::fabs(refreshRate - n) < 0.05)
        return QString::number(n, 'f', 0) + QStringLiteral(" Hz");
    // Rounded like C's "%.2f" (an exact tie such as 59.125 goes to even: 59.12), which
    // QString::number does not do; to_chars also ignores the process locale.
    char digits[400];
    // Fixed notation of the largest doubles needs over 300 digits, which the 400-character buffer
    // holds.
    const auto result = std::to_chars(digits, digits + sizeof digits, refreshRate, std::chars_format::fixed, 2);
    return QString::fromLatin1(digits, qsizetype(result.ptr - digits)) + QStringLiteral(" Hz");
}

bool DisplayModeInfo::operator==(const DisplayModeInfo& o) const
{
    // Doubles compare with ==, so a NaN refresh rate or scale makes a mode unequal to itself.
    return id == o.id && modeNumber == o.modeNumber && width == o.width && height == o.height
        && pixelWidth == o.pixelWidth && pixelHeight == o.pixelHeight && refreshRate == o.refreshRate
        && bitDepth == o.bitDepth && isHiDPI == o.isHiDPI && scaleFactor == o.scaleFactor
        && isNative == o.isNative && isCurrent == o.isCurrent && isHiddenPrivateMode == o.isHiddenPrivateMode
        && flags == o.flags;
}

std::size_t DisplayModeInfo::hashValue() const
{
    // Combines every field operator== compares, and Hasher folds -0.0 into +0.0, so modes that
    // compare equal hash alike.
    Hasher h;
    h.combine(id);
    h.combine(modeNumber);
    h.combine(width);
    h.combine(height);
    h.combine(pixelWidth);
    h.combine(pixelHeight);
    h.combine(refreshRate);
    h.combine(bitDepth);
    h.combine(isHiDPI);
    h.combine(scaleFactor);
    h.combine(isNative);
    h.combine(isCurrent);
    h.combine(isHiddenPrivateMode);
    h.combine(flags);
    return h.finish();
}

bool DisplayInfo::operator==(const DisplayInfo& o) const
{
    return id == o.id && uuid == o.uuid && name == o.name && isOnline == o.isOnline && isActive == o.isActive
        && isEnabled == o.isEnabled && isMain == o.isMain && mirrorsDisplayID == o.mirrorsDisplayID
        && bounds == o.bounds && rotationDegrees == o.rotationDegrees && currentMode == o.currentMode
        && ddcSupported == o.ddcSupported && nativeBrightnessSupported == o.nativeBrightnessSupported
        && supportsEDR == o.supportsEDR;
}

std::size_t DisplayInfo::hashValue() const
{
    Hasher h;
    h.combine(id);
    h.combine(uuid);
    h.combine(name);
    h.combine(isOnline);
    h.combine(isActive);
    h.combine(isMain);
    h.combine(bounds.origin.x);
    h.combine(bounds.origin.y);
    // Absolute sizes are hashed, so rectangles whose sizes differ only in sign hash alike.
    h.combine(std::fabs(bounds.size.width));
    h.combine(std::fabs(bounds.size.height));
    // A 1 or 0 tag goes in first so a missing mode and a present one cannot produce the same
    // sequence.
    if (currentMode) {
        h.combine(uint64_t(1));
        h.combine(uint64_t(currentMode->hashValue()));
    } else {
        h.combine(uint64_t(0));
    }
    h.combine(ddcSupported);
    return h.finish();
}

// =====================================================================================
// Configuration records
// =====================================================================================

ProtectedModeSpec::ProtectedModeSpec(int64_t width, int64_t height, double refreshRate, bool isHiDPI,
                                     int32_t modeNumber)
    : width(width), height(height), refreshRate(refreshRate), isHiDPI(isHiDPI), modeNumber(modeNumber)
{
}

// Only size, rate, HiDPI flag and mode number are kept; pixel sizes and other mode details are
// dropped.
ProtectedModeSpec::ProtectedModeSpec(const DisplayModeInfo& mode)
    : ProtectedModeSpec(mode.width, mode.height, mode.refreshRate, mode.isHiDPI, mode.modeNumber)
{
}

std::size_t ProtectedModeSpec::hashValue() const
{
    // Combines the same five fields the constructor stores, in the same order each time.
    Hasher h;
    h.combine(width);
    h.combine(height);
    h.combine(refreshRate);
    h.combine(isHiDPI);
    h.combine(modeNumber);
    return h.finish();
}

// =====================================================================================
// Shared values
// =====================================================================================

std::optional<VCPCode> vcpCodeFromString(const QString& text)
{
    // Names are matched case-insensitively and with surrounding whitespace ignored.
    QString s = text.trimmed().toLower();
    static const std::array<std::pair<const char16_t*, VCPCode>, 15> names{{
        {u"brightness", VCPCode::brightness},
        {u"contrast", VCPCode::contrast},
        {u"volume", VCPCode::audioVolume},
        {u"audiovolume", VCPCode::audioVolume},
        {u"mute", VCPCode::audioMute},
        {u"audiomute", VCPCode::audioMute},
        {u"input", VCPCode::inputSource},
        {u"inputsource", VCPCode::inputSource},
        {u"power", VCPCode::powerMode},
        {u"powermode", VCPCode::powerMode},
        {u"red", VCPCode::redGain},
        {u"redgain", VCPCode::redGain},
        {u"green", VCPCode::greenGain},
        {u"greengain", VCPCode::greenGain},
        {u"blue", VCPCode::blueGain},
    }};
    for (const auto& [name, code] : names) {
        if (s == QStringView(name))
            return code;
    }
    if (s == u"bluegain")
        return VCPCode::blueGain;

    // Any text not matching a name is read as hexadecimal, with or without the 0x prefix, so "10"
    // and "0x10" both give 16.
    if (s.startsWith(u"0x"))
        s.remove(0, 2);
    if (s.isEmpty())
        return std::nullopt;

    QStringView digits(s);
    bool negative = false;
    // A leading sign is allowed, but a minus is only accepted on zero.
    if (digits.front() == u'+' || digits.front() == u'-') {
        negative = digits.front() == u'-';
        digits = digits.mid(1);
    }
    if (digits.isEmpty())
        return std::nullopt;
    unsigned value = 0;
    for (QChar c : digits) {
        int d;
        if (c >= u'0' && c <= u'9')
            d = c.unicode() - u'0';
        else if (c >= u'a' && c <= u'f')
            d = c.unicode() - u'a' + 10;
        else
            return std::nullopt;
        value = value * 16 + unsigned(d);
        // Checked after each digit, so the value never exceeds 4095 before being rejected; "100"
        // is 256 and fails.
        if (value > 255)
            return std::nullopt;
    }
    if (negative && value != 0)
        return std::nullopt;
    // A parsed byte still yields nothing unless it matches a listed VCP code.
    return fromRawValue<VCPCode>(uint8_t(value));
}

double VCPValue::normalized() const
{
    // A zero maximum would divide by zero, so it reads as level 0.
    if (max == 0)
        return 0;
    const double v = double(current) / double(max);
    // For example, 50 of 100 gives 0.5 and 120 of 100 is capped to 1.
    return v > 1 ? 1 : (v < 0 ? 0 : v);
}

StreamOptions::StreamOptions(uint32_t displayID, bool flipHorizontal, bool flipVertical, int64_t rotationDegrees,
                             CGRect cropNormalized, bool alwaysOnTop, double opacity, int64_t fps)
    : displayID(displayID),
      flipHorizontal(flipHorizontal),
      flipVertical(flipVertical),
      rotationDegrees(rotationDegrees),
      cropNormalized(cropNormalized),
      alwaysOnTop(alwaysOnTop),
      opacity(opacity),
      fps(fps)
{
}

// path is copied into id_ before being moved into path_; members are initialised in declaration
// order, so id_ must be declared before path_.
ColorSyncProfileInfo::ColorSyncProfileInfo(QString name, QString path)
    : id_(path), name_(std::move(name)), path_(std::move(path))
{
}

// Hashes the id as well as name and path, in a fixed order.
std::size_t ColorSyncProfileInfo::hashValue() const
{
    Hasher h;
    h.combine(id_);
    h.combine(name_);
    h.combine(path_);
    return h.finish();
}

std::size_t HiDPIScaleSpec::hashValue() const
{
    Hasher h;
    h.combine(width);
    h.combine(height);
    h.combine(hiDPI);
    return h.finish();
}

// =====================================================================================
// JSON form of the configuration
// =====================================================================================

namespace {

bool finite(double v) { return std::isfinite(v); }

bool settingsAreFinite(const PerDisplaySettings& s)
{
    // Every floating field that encodeSettings writes is checked here.
    if (!(finite(s.brightness) && finite(s.contrast) && finite(s.volume) && finite(s.gamma)
          && finite(s.softwareContrast) && finite(s.colorGainR) && finite(s.colorGainG) && finite(s.colorGainB)
          && finite(s.colorTemperatureKelvin) && finite(s.xdrIntensity)))
        return false;
    // An absent protected mode has no rate to check and passes.
    return !s.protectedMode || finite(s.protectedMode->refreshRate);
}

// Upper-case text without braces; readUuid accepts either case, so written ids read back.
QString uuidText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

QJsonObject encodeProtectedMode(const ProtectedModeSpec& p)
{
    QJsonObject o;
    o.insert(QStringLiteral("width"), qint64(p.width));
    o.insert(QStringLiteral("height"), qint64(p.height));
    // The refresh rate is written as a JSON number and must be finite to be written at all.
    o.insert(QStringLiteral("refreshRate"), p.refreshRate);
    o.insert(QStringLiteral("isHiDPI"), p.isHiDPI);
    o.insert(QStringLiteral("modeNumber"), qint64(p.modeNumber));
    return o;
}

QJsonObject encodeSettings(const PerDisplaySettings& s)
{
    QJsonObject o;
    o.insert(QStringLiteral("persistentKey"), s.persistentKey);
    o.insert(QStringLiteral("brightnessMode"), rawValue(s.brightnessMode));
    o.insert(QStringLiteral("brightness"), s.brightness);
    o.insert(QStringLiteral("contrast"), s.contrast);
    o.insert(QStringLiteral("volume"), s.volume);
    o.insert(QStringLiteral("isMuted"), s.isMuted);
    o.insert(QStringLiteral("gamma"), s.gamma);
    o.insert(QStringLiteral("softwareContrast"), s.softwareContrast);
    o.insert(QStringLiteral("colorGainR"), s.colorGainR);
    o.insert(QStringLiteral("colorGainG"), s.colorGainG);
    o.insert(QStringLiteral("colorGainB"), s.colorGainB);
    o.insert(QStringLiteral("colorTemperatureKelvin"), s.colorTemperatureKelvin);
    o.insert(QStringLiteral("xdrExtraBrightness"), s.xdrExtraBrightness);
    o.insert(QStringLiteral("xdrIntensity"), s.xdrIntensity);
    QJsonArray favorites;
    // Each favourite mode number is written as a 64-bit integer; int32From checks the range on
    // reading.
    for (int32_t n : s.favoriteModeNumbers)
        favorites.append(qint64(n));
    o.insert(QStringLiteral("favoriteModeNumbers"), favorites);
    // Absent optionals are left out of the object, which decodeSettings reads back as absent.
    if (s.protectedMode)
        o.insert(QStringLiteral("protectedMode"), encodeProtectedMode(*s.protectedMode));
    o.insert(QStringLiteral("isModeProtectionEnabled"), s.isModeProtectionEnabled);
    o.insert(QStringLiteral("syncBrightnessGroup"), s.syncBrightnessGroup);
    // The profile name is written only when one is selected.
    if (s.selectedColorProfileName)
        o.insert(QStringLiteral("selectedColorProfileName"), *s.selectedColorProfileName);
    return o;
}

QJsonObject encodeVirtualDisplay(const VirtualDisplayConfig& v)
{
    QJsonObject o;
    o.insert(QStringLiteral("id"), uuidText(v.id));
    o.insert(QStringLiteral("name"), v.name);
    o.insert(QStringLiteral("width"), qint64(v.width));
    o.insert(QStringLiteral("height"), qint64(v.height));
    o.insert(QStringLiteral("refreshRate"), v.refreshRate);
    o.insert(QStringLiteral("hiDPI"), v.hiDPI);
    o.insert(QStringLiteral("aspectPreset"), rawValue(v.aspectPreset));
    o.insert(QStringLiteral("vendorID"), qint64(v.vendorID));
    o.insert(QStringLiteral("productID"), qint64(v.productID));
    o.insert(QStringLiteral("serialNum"), qint64(v.serialNum));
    o.insert(QStringLiteral("autoCreateOnLaunch"), v.autoCreateOnLaunch);
    o.insert(QStringLiteral("isConnected"), v.isConnected);
    return o;
}

QJsonObject encodeHotkey(const HotkeyBinding& b)
{
    QJsonObject o;
    o.insert(QStringLiteral("action"), rawValue(b.action));
    o.insert(QStringLiteral("keyCode"), qint64(b.keyCode));
    // Modifiers are written as a plain integer and read back with readUInt32.
    o.insert(QStringLiteral("modifiers"), qint64(b.modifiers));
    o.insert(QStringLiteral("enabled"), b.enabled);
    return o;
}

// --- strict reading --------------------------------------------------------------
// Each reader answers false on the first violation; the caller abandons the whole
// configuration then.

bool readMember(const QJsonObject& o, QLatin1StringView key, QJsonValue& out)
{
    // A missing key is a failure; no reader supplies a default.
    const auto it = o.constFind(key);
    if (it == o.constEnd())
        return false;
    out = it.value();
    return true;
}

bool readBool(const QJsonObject& o, QLatin1StringView key, bool& out)
{
    QJsonValue v;
    // Strict typing: a number or string is not accepted where a bool is required.
    if (!readMember(o, key, v) || !v.isBool())
        return false;
    out = v.toBool();
    return true;
}

bool readDouble(const QJsonObject& o, QLatin1StringView key, double& out)
{
    QJsonValue v;
    if (!readMember(o, key, v) || !v.isDouble())
        return false;
    out = v.toDouble();
    // isDouble holds for any JSON number, and non-finite results are rejected as well.
    return std::isfinite(out);
}

// A JSON number that is a whole number within the signed 64-bit range.
bool wholeNumber(const QJsonValue& v, int64_t& out)
{
    if (!v.isDouble())
        return false;
    // An integer the JSON value holds as qint64 comes back as a LongLong variant and is taken
    // exactly, without a trip through double.
    const QVariant var = v.toVariant();
    if (var.typeId() == QMetaType::LongLong) {
        out = var.toLongLong();
        return true;
    }
    const double d = v.toDouble();
    // Otherwise the number must be whole and within -2^63 inclusive to 2^63 exclusive; 3.0 gives
    // 3, while 3.5 and 1e19 fail.
    if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        return false;
    out = int64_t(d);
    return true;
}

bool readInt64(const QJsonObject& o, QLatin1StringView key, int64_t& out)
{
    QJsonValue v;
    return readMember(o, key, v) && wholeNumber(v, out);
}

bool int32From(const QJsonValue& v, int32_t& out)
{
    int64_t i = 0;
    // For example, 2147483648 is whole but fails as out of the int32 range.
    if (!wholeNumber(v, i) || i < std::numeric_limits<int32_t>::min() || i > std::numeric_limits<int32_t>::max())
        return false;
    out = int32_t(i);
    return true;
}

bool readInt32(const QJsonObject& o, QLatin1StringView key, int32_t& out)
{
    QJsonValue v;
    return readMember(o, key, v) && int32From(v, out);
}

bool readUInt32(const QJsonObject& o, QLatin1StringView key, uint32_t& out)
{
    int64_t i = 0;
    // Negative numbers and anything above 4294967295 are rejected.
    if (!readInt64(o, key, i) || i < 0 || i > int64_t(std::numeric_limits<uint32_t>::max()))
        return false;
    out = uint32_t(i);
    return true;
}

bool readString(const QJsonObject& o, QLatin1StringView key, QString& out)
{
    QJsonValue v;
    if (!readMember(o, key, v) || !v.isString())
        return false;
    out = v.toString();
    return true;
}

template <typename E>
bool readEnum(const QJsonObject& o, QLatin1StringView key, E& out)
{
    QString raw;
    // The stored text must be one of the enumeration's raw texts exactly; an unknown one fails.
    if (!readString(o, key, raw))
        return false;
    const auto value = fromRawValue<E>(raw);
    if (!value)
        return false;
    out = *value;
    return true;
}

// Strictly 8-4-4-4-12 hexadecimal digits, either case (no braces, no other forms).
bool readUuid(const QJsonObject& o, QLatin1StringView key, QUuid& out)
{
    QString text;
    // The 36-character length is checked first, so the position checks cannot run past the text.
    if (!readString(o, key, text) || text.size() != 36)
        return false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // Positions 8, 13, 18 and 23 must hold the hyphens.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != u'-')
                return false;
        } else if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'))) {
            return false;
        }
    }
    out = QUuid::fromString(text);
    return !out.isNull() || text == QStringLiteral("00000000-0000-0000-0000-000000000000");
}

bool readArray(const QJsonObject& o, QLatin1StringView key, QJsonArray& out)
{
    QJsonValue v;
    // A non-array value fails, even an empty object.
    if (!readMember(o, key, v) || !v.isArray())
        return false;
    out = v.toArray();
    return true;
}

bool readObject(const QJsonObject& o, QLatin1StringView key, QJsonObject& out)
{
    QJsonValue v;
    if (!readMember(o, key, v) || !v.isObject())
        return false;
    out = v.toObject();
    return true;
}

bool decodeProtectedMode(const QJsonObject& o, ProtectedModeSpec& p)
{
    // The reads short-circuit, so on failure p may be partly filled; callers discard it.
    return readInt64(o, QLatin1StringView("width"), p.width) && readInt64(o, QLatin1StringView("height"), p.height)
        && readDouble(o, QLatin1StringView("refreshRate"), p.refreshRate)
        && readBool(o, QLatin1StringView("isHiDPI"), p.isHiDPI)
        && readInt32(o, QLatin1StringView("modeNumber"), p.modeNumber);
}

bool decodeSettings(const QJsonObject& o, PerDisplaySettings& s)
{
    using L = QLatin1StringView;
    // All of these keys are required; the first missing or mistyped one stops decoding.
    if (!(readString(o, L("persistentKey"), s.persistentKey)
          && readEnum(o, L("brightnessMode"), s.brightnessMode) && readDouble(o, L("brightness"), s.brightness)
          && readDouble(o, L("contrast"), s.contrast) && readDouble(o, L("volume"), s.volume)
          && readBool(o, L("isMuted"), s.isMuted) && readDouble(o, L("gamma"), s.gamma)
          && readDouble(o, L("softwareContrast"), s.softwareContrast)
          && readDouble(o, L("colorGainR"), s.colorGainR) && readDouble(o, L("colorGainG"), s.colorGainG)
          && readDouble(o, L("colorGainB"), s.colorGainB)
          && readDouble(o, L("colorTemperatureKelvin"), s.colorTemperatureKelvin)
          && readBool(o, L("xdrExtraBrightness"), s.xdrExtraBrightness)
          && readDouble(o, L("xdrIntensity"), s.xdrIntensity)
          && readBool(o, L("isModeProtectionEnabled"), s.isModeProtectionEnabled)
          && readBool(o, L("syncBrightnessGroup"), s.syncBrightnessGroup)))
        return false;

    QJsonArray favorites;
    if (!readArray(o, L("favoriteModeNumbers"), favorites))
        return false;
    // Cleared first so decoding into a used record replaces its favourites rather than appending
    // to them.
    s.favoriteModeNumbers.clear();
    s.favoriteModeNumbers.reserve(std::size_t(favorites.size()));
    for (const QJsonValue& v : favorites) {
        int32_t n = 0;
        // A single invalid entry rejects the whole settings record.
        if (!int32From(v, n))
            return false;
        s.favoriteModeNumbers.push_back(n);
    }

    const QJsonValue protectedMode = o.value(L("protectedMode"));
    // A missing key and an explicit null both mean no protected mode; any other non-object fails.
    if (protectedMode.isUndefined() || protectedMode.isNull()) {
        s.protectedMode.reset();
    } else {
        if (!protectedMode.isObject())
            return false;
        ProtectedModeSpec p;
        if (!decodeProtectedMode(protectedMode.toObject(), p))
            return false;
        s.protectedMode = p;
    }

    const QJsonValue profile = o.value(L("selectedColorProfileName"));
    // Missing or null means no profile name; a non-string value fails.
    if (profile.isUndefined() || profile.isNull()) {
        s.selectedColorProfileName.reset();
    } else {
        if (!profile.isString())
            return false;
        s.selectedColorProfileName = profile.toString();
    }
    return true;
}

bool decodeVirtualDisplay(const QJsonObject& o, VirtualDisplayConfig& v)
{
    using L = QLatin1StringView;
    // Every key is required, and the id must pass readUuid's strict shape check.
    return readUuid(o, L("id"), v.id) && readString(o, L("name"), v.name) && readInt64(o, L("width"), v.width)
        && readInt64(o, L("height"), v.height) && readDouble(o, L("refreshRate"), v.refreshRate)
        && readBool(o, L("hiDPI"), v.hiDPI) && readEnum(o, L("aspectPreset"), v.aspectPreset)
        && readUInt32(o, L("vendorID"), v.vendorID) && readUInt32(o, L("productID"), v.productID)
        && readUInt32(o, L("serialNum"), v.serialNum) && readBool(o, L("autoCreateOnLaunch"), v.autoCreateOnLaunch)
        && readBool(o, L("isConnected"), v.isConnected);
}

bool decodeHotkey(const QJsonObject& o, HotkeyBinding& b)
{
    using L = QLatin1StringView;
    // The action must be a known raw text, and key code and modifiers must fit in 32 unsigned
    // bits.
    return readEnum(o, L("action"), b.action) && readUInt32(o, L("keyCode"), b.keyCode)
        && readUInt32(o, L("modifiers"), b.modifiers) && readBool(o, L("enabled"), b.enabled);
}

bool decodeRoot(const QJsonObject& root, AppConfig& c)
{
    using L = QLatin1StringView;
    // Root flags and the OSD duration are all required.
    if (!(readBool(root, L("launchAtLogin"), c.launchAtLogin)
          && readBool(root, L("syncBrightnessAcrossDisplays"), c.syncBrightnessAcrossDisplays)
          && readBool(root, L("showHiddenResolutions"), c.showHiddenResolutions)
          && readBool(root, L("showOSD"), c.showOSD)
          && readBool(root, L("routeMediaKeysToCursorDisplay"), c.routeMediaKeysToCursorDisplay)
          && readBool(root, L("mediaKeysEnabled"), c.mediaKeysEnabled)
          && readDouble(root, L("osdDurationSeconds"), c.osdDurationSeconds)))
        return false;

    QJsonObject perDisplay;
    if (!readObject(root, L("perDisplay"), perDisplay))
        return false;
    // perDisplay is an object keyed by each display's persistent key; a non-object value rejects
    // the configuration.
    for (auto it = perDisplay.constBegin(); it != perDisplay.constEnd(); ++it) {
        if (!it.value().isObject())
            return false;
        PerDisplaySettings s;
        if (!decodeSettings(it.value().toObject(), s))
            return false;
        // insert_or_assign replaces any entry already held under the same key.
        c.perDisplay.insert_or_assign(it.key(), std::move(s));
    }

    QJsonArray virtualDisplays;
    if (!readArray(root, L("virtualDisplays"), virtualDisplays))
        return false;
    // Entries are appended in file order, and any non-object element fails.
    for (const QJsonValue& v : virtualDisplays) {
        VirtualDisplayConfig config;
        if (!v.isObject() || !decodeVirtualDisplay(v.toObject(), config))
            return false;
        c.virtualDisplays.push_back(std::move(config));
    }

    QJsonArray hotkeys;
    if (!readArray(root, L("hotkeyBindings"), hotkeys))
        return false;
    // Bindings are appended in file order, and one bad entry rejects all of them.
    for (const QJsonValue& v : hotkeys) {
        HotkeyBinding binding;
        if (!v.isObject() || !decodeHotkey(v.toObject(), binding))
            return false;
        c.hotkeyBindings.push_back(binding);
    }
    return true;
}

} // namespace

bool containsNonFiniteNumber(const AppConfig& config)
{
    // Covers every floating value the encoders write: the OSD duration, each display's settings
    // and each virtual display's refresh rate.
    if (!finite(config.osdDurationSeconds))
        return true;
    for (const auto& [key, settings] : config.perDisplay) {
        if (!settingsAreFinite(settings))
            return true;
    }
    for (const auto& v : config.virtualDisplays) {
        if (!finite(v.refreshRate))
            return true;
    }
    return false;
}

std::optional<QByteArray> encodeAppConfig(const AppConfig& config)
{
    const std::optional<QJsonObject> root = appConfigObject(config);
    // A configuration with any non-finite number gives no bytes at all.
    return root ? std::optional(encodeAppConfig(*root)) : std::nullopt;
}

QByteArray encodeAppConfig(const QJsonObject& root)
{
    // QJsonObject keeps its members in ascending key order, so the indented output
    // is sorted at every level.
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

std::optional<QJsonObject> appConfigObject(const AppConfig& config)
{
    // With no earlier JSON every part is encoded afresh.
    return appConfigObject(config, AppConfig(), std::nullopt);
}

std::optional<QJsonObject> appConfigObject(const AppConfig& config, const AppConfig& earlierConfig,
                                           const std::optional<QJsonObject>& earlier)
{
    // JSON has no NaN or infinity; refusing here keeps the writer from putting a
    // stand-in (null) into the file that would make it undecodable.
    if (containsNonFiniteNumber(config))
        return std::nullopt;

    QJsonObject root;
    root.insert(QStringLiteral("launchAtLogin"), config.launchAtLogin);
    root.insert(QStringLiteral("syncBrightnessAcrossDisplays"), config.syncBrightnessAcrossDisplays);
    root.insert(QStringLiteral("showHiddenResolutions"), config.showHiddenResolutions);
    root.insert(QStringLiteral("showOSD"), config.showOSD);
    root.insert(QStringLiteral("routeMediaKeysToCursorDisplay"), config.routeMediaKeysToCursorDisplay);
    root.insert(QStringLiteral("mediaKeysEnabled"), config.mediaKeysEnabled);
    root.insert(QStringLiteral("osdDurationSeconds"), config.osdDurationSeconds);

    // A record or list that is as it was keeps its form (shared, not copied).
    QJsonObject perDisplay;
    if (earlier) {
        // earlier is expected to be the object built from earlierConfig: its per-display members
        // are kept, and only keys present in earlierConfig but gone from config are removed, so a
        // key in earlier that earlierConfig lacks stays.
        perDisplay = earlier->value(QStringLiteral("perDisplay")).toObject();
        for (const auto& [key, settings] : earlierConfig.perDisplay)
            if (!config.perDisplay.contains(key))
                perDisplay.remove(key);
    }
    for (const auto& [key, settings] : config.perDisplay) {
        // Without earlier JSON the lookup is forced to end(), so every display's settings are
        // encoded.
        const auto was = earlier ? earlierConfig.perDisplay.find(key) : earlierConfig.perDisplay.end();
        // Only new or changed settings are re-encoded; an equal record keeps its earlier JSON
        // member.
        if (was == earlierConfig.perDisplay.end() || !(was->second == settings))
            perDisplay.insert(key, encodeSettings(settings));
    }
    root.insert(QStringLiteral("perDisplay"), perDisplay);

    QJsonArray virtualDisplays;
    // Lists are reused only as a whole: a change to any one virtual display re-encodes the entire
    // list.
    if (earlier && earlierConfig.virtualDisplays == config.virtualDisplays)
        virtualDisplays = earlier->value(QStringLiteral("virtualDisplays")).toArray();
    else
        for (const auto& v : config.virtualDisplays)
            virtualDisplays.append(encodeVirtualDisplay(v));
    root.insert(QStringLiteral("virtualDisplays"), virtualDisplays);

    QJsonArray hotkeys;
    // Same whole-list rule as for virtual displays: equal bindings keep the earlier array.
    if (earlier && earlierConfig.hotkeyBindings == config.hotkeyBindings)
        hotkeys = earlier->value(QStringLiteral("hotkeyBindings")).toArray();
    else
        for (const auto& b : config.hotkeyBindings)
            hotkeys.append(encodeHotkey(b));
    root.insert(QStringLiteral("hotkeyBindings"), hotkeys);
    return root;
}

std::optional<AppConfig> decodeAppConfig(const QByteArray& json)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    // A parse error, or a document whose top level is an array, gives no configuration.
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    AppConfig config;
    // Decoding is all-or-nothing: the first missing or malformed field discards the whole
    // configuration.
    if (!decodeRoot(doc.object(), config))
        return std::nullopt;
    return config;
}

} // namespace velmora
