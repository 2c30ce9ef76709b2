/*
 * Turns the DDC panel's typed VCP code and write value into numbers, and formats the page's VCP,
 * XDR and colour-value texts. The two parsers trim their input in different ways and then hand it
 * to one digit parser. That parser rejects any character outside the base and stops as soon as the
 * running value passes the caller's maximum, so an overlong string never overflows. The two number
 * formatters print kUnavailableNumberText in place of a value that is not finite or has a
 * magnitude of 1e12 or more.
 */
#include "Settings/BrightnessColorLogic.h"

#include "Settings/DisplaySummaryLogic.h"
#include "Theme/Formatters.h"

#include <cmath>

namespace velmora::app {

namespace {

// An optional sign ("+", or "-" for zero only) and digits of `base`, at most `maximum`.
std::optional<uint32_t> parseUnsigned(const QString& text, int base, uint32_t maximum)
{
    // A copy, so the leading sign can be stripped without touching the caller's text.
    QString digits = text;
    bool negative = false;
    if (digits.startsWith(QLatin1Char('+')))
        digits.remove(0, 1);
    else if (digits.startsWith(QLatin1Char('-'))) {
        negative = true;
        digits.remove(0, 1);
    }
    // A bare sign or an empty string has no digits and yields nullopt.
    if (digits.isEmpty())
        return std::nullopt;
    // A 64-bit accumulator is checked against `maximum` after every digit, so it holds at most
    // 2^32-1 before the next multiply, and times 16 plus 15 still fits.
    uint64_t value = 0;
    for (QChar c : digits) {
        int d = -1;
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            d = c.unicode() - '0';
        else if (base == 16 && c >= QLatin1Char('a') && c <= QLatin1Char('f'))
            d = c.unicode() - 'a' + 10;
        else if (base == 16 && c >= QLatin1Char('A') && c <= QLatin1Char('F'))
            d = c.unicode() - 'A' + 10;
        // Any other character, including an inner blank, an "x" or a hex letter in base 10, leaves
        // d at -1 and rejects the whole text.
        if (d < 0 || d >= base)
            return std::nullopt;
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        // Fails early, at the digit where the limit is crossed: hex "100" with maximum 0xFF goes
        // 1, 16, 256 and stops at 256.
        if (value > maximum)
            return std::nullopt;
    }
    // "-0" gives 0; "-5" gives nullopt.
    if (negative && value != 0)
        return std::nullopt;
    return static_cast<uint32_t>(value);
}

} // namespace

std::optional<uint8_t> parseVCPCodeHex(const QString& text)
{
    // trimmed() removes every kind of whitespace, including line breaks, and lowering the case
    // lets "0X" match the prefix test; "0x" on its own leaves an empty string, which the parser
    // refuses.
    QString t = text.trimmed().toLower();
    if (t.startsWith(QStringLiteral("0x")))
        t.remove(0, 2);
    const auto v = parseUnsigned(t, 16, 0xFF);
    if (!v)
        return std::nullopt;
    return static_cast<uint8_t>(*v);
}

std::optional<uint16_t> parseVCPWriteValue(const QString& text)
{
    // Only spaces and tabs are trimmed, by hand, so "5\n" keeps its line break and fails in the
    // digit parser.
    int begin = 0;
    int end = static_cast<int>(text.size());
    auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (begin < end && blank(text[begin]))
        ++begin;
    while (end > begin && blank(text[end - 1]))
        --end;
    const auto v = parseUnsigned(text.mid(begin, end - begin), 10, 65535);
    if (!v)
        return std::nullopt;
    return static_cast<uint16_t>(*v);
}

QString vcpHexText(uint8_t code)
{
    // Always two upper-case hex digits: code 10 prints as "0x0A".
    return QString::asprintf("0x%02X", code);
}

QString vcpReadResultText(uint8_t code, const VCPValue& value)
{
    // lround rounds halves away from zero: a normalized value of 0.505 shows as 51%.
    const long percent = std::lround(value.normalized() * 100.0);
    return QString::asprintf("0x%02X -> current=%u, max=%u (%ld%%)", code, unsigned(value.current),
                             unsigned(value.max), percent);
}

QString vcpReadFailureText(uint8_t code)
{
    return vcpHexText(code) + QStringLiteral(" -> 读取失败 / 超时");
}

QString vcpQuickButtonText(VCPCode code)
{
    // A code not named in the switch keeps an empty label, leaving only the hex text and a
    // trailing space.
    QString label;
    switch (code) {
    case VCPCode::brightness: label = QStringLiteral("亮度"); break;
    case VCPCode::contrast: label = QStringLiteral("对比度"); break;
    case VCPCode::redGain: label = QStringLiteral("红增益"); break;
    case VCPCode::greenGain: label = QStringLiteral("绿增益"); break;
    case VCPCode::blueGain: label = QStringLiteral("蓝增益"); break;
    case VCPCode::inputSource: label = QStringLiteral("输入源"); break;
    case VCPCode::audioVolume: label = QStringLiteral("音量"); break;
    case VCPCode::audioMute: label = QStringLiteral("静音"); break;
    case VCPCode::powerMode: label = QStringLiteral("电源"); break;
    }
    return vcpHexText(rawValue(code)) + QLatin1Char(' ') + label;
}

QString vcpPickerText(VCPCode code)
{
    return vcpHexText(rawValue(code)) + QStringLiteral(" · ") + displayName(code);
}

QString inputPresetPickerText(InputSourcePreset preset)
{
    return label(preset) + QStringLiteral(" (") + vcpHexText(static_cast<uint8_t>(rawValue(preset))) + QStringLiteral(")");
}

QString xdrSubtitle(bool supported, double maxPotentialEDR)
{
    if (!supported)
        return QStringLiteral("当前显示器不支持 EDR / XDR 扩展");
    return QStringLiteral("当前显示器支持 EDR 峰值亮度拓展 (最高 ") + formatOneDecimal(maxPotentialEDR)
        + QStringLiteral("x)");
}

QString formatTwoDecimals(double value)
{
    // Infinity, NaN and huge magnitudes all print as kUnavailableNumberText rather than a long or
    // meaningless number.
    if (!std::isfinite(value) || std::fabs(value) >= 1e12)
        return QString::fromLatin1(kUnavailableNumberText);
    return QString::asprintf("%.2f", value);
}

QString formatKelvin(double value)
{
    if (!std::isfinite(value) || std::fabs(value) >= 1e12)
        return QString::fromLatin1(kUnavailableNumberText) + QStringLiteral(" K");
    // Rounded to whole kelvin: 6499.6 shows as "6500 K".
    return QString::number(std::llround(value)) + QStringLiteral(" K");
}

} // namespace velmora::app
