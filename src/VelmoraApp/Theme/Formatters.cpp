/*
 * Turns doubles, display modes and key codes into short texts. Every numeric conversion is
 * guarded: truncated() and formatPercent's range checks turn values that are not finite or out of
 * range into a "--" text before any cast. Casting such a double to an integer is undefined
 * behaviour. The size formatters build on formatTruncatedInteger, and formatKeyShortcut builds on
 * keyName's fixed table.
 */
#include "Theme/Formatters.h"

#include <cmath>
#include <limits>
#include <map>

namespace velmora::app {

namespace {

const QChar kTimes(0x00D7);

// Truncates toward zero and answers nullopt when the result cannot be an int64_t: 3.9 gives 3,
// -3.9 gives -3, and NaN or 1e19 give nullopt.
std::optional<int64_t> truncated(double value)
{
    if (!std::isfinite(value))
        return std::nullopt;
    const double t = std::trunc(value);
    // 2^63 is exactly representable; anything at or above it does not fit.
    if (t >= 9223372036854775808.0 || t < -9223372036854775808.0)
        return std::nullopt;
    return static_cast<int64_t>(t);
}

} // namespace

QString formatPercent(double fraction)
{
    if (!std::isfinite(fraction))
        return QStringLiteral("--%");
    const double scaled = std::round(fraction * 100.0); // std::round rounds halves away from zero
    // Checks the rounded hundredfold, because the product of a finite fraction can still overflow
    // to infinity or pass int32: 1e10 gives 1e12 and shows "--%". The cast below runs only once
    // both checks pass.
    if (!std::isfinite(scaled) || scaled > std::numeric_limits<int32_t>::max() ||
        scaled < std::numeric_limits<int32_t>::min())
        return QStringLiteral("--%");
    return QString::number(static_cast<int32_t>(scaled)) + QLatin1Char('%');
}

QString formatTruncatedInteger(double value)
{
    const auto whole = truncated(value);
    return whole ? QString::number(*whole) : QString::fromLatin1(kUnavailableNumberText);
}

QString formatSize(double width, double height)
{
    return formatTruncatedInteger(width) + kTimes + formatTruncatedInteger(height);
}

QString formatSpacedSize(double width, double height)
{
    return formatTruncatedInteger(width) + QLatin1Char(' ') + kTimes + QLatin1Char(' ') +
           formatTruncatedInteger(height);
}

QString resolutionSummary(const DisplayInfo& display)
{
    // A current mode gives its exact integer size and refresh label; without one, the bounds'
    // doubles are truncated, so 1920.7 by 1080.2 prints 1920×1080.
    if (display.currentMode) {
        const DisplayModeInfo& mode = *display.currentMode;
        return QString::number(mode.width) + kTimes + QString::number(mode.height) + QStringLiteral(" @ ") +
               mode.refreshLabel();
    }
    return formatSize(display.bounds.size.width, display.bounds.size.height);
}

std::optional<QString> keyName(uint32_t keyCode)
{
    // Built once, on the first call; any code missing from the table yields nullopt.
    static const std::map<uint32_t, QString> names{
        {0, QStringLiteral("A")},        {1, QStringLiteral("S")},       {2, QStringLiteral("D")},
        {3, QStringLiteral("F")},        {4, QStringLiteral("H")},       {5, QStringLiteral("G")},
        {6, QStringLiteral("Z")},        {7, QStringLiteral("X")},       {8, QStringLiteral("C")},
        {9, QStringLiteral("V")},        {11, QStringLiteral("B")},      {12, QStringLiteral("Q")},
        {13, QStringLiteral("W")},       {14, QStringLiteral("E")},      {15, QStringLiteral("R")},
        {16, QStringLiteral("Y")},       {17, QStringLiteral("T")},      {18, QStringLiteral("1")},
        {19, QStringLiteral("2")},       {20, QStringLiteral("3")},      {21, QStringLiteral("4")},
        {22, QStringLiteral("6")},       {23, QStringLiteral("5")},      {24, QStringLiteral("=")},
        {25, QStringLiteral("9")},       {26, QStringLiteral("7")},      {27, QStringLiteral("-")},
        {28, QStringLiteral("8")},       {29, QStringLiteral("0")},      {31, QStringLiteral("O")},
        {32, QStringLiteral("U")},       {34, QStringLiteral("I")},      {35, QStringLiteral("P")},
        {36, QStringLiteral("↩")},       {37, QStringLiteral("L")},      {38, QStringLiteral("J")},
        {40, QStringLiteral("K")},       {45, QStringLiteral("N")},      {46, QStringLiteral("M")},
        {49, QStringLiteral("Space")},   {53, QStringLiteral("⎋")},      {96, QStringLiteral("F5")},
        {97, QStringLiteral("F6")},      {98, QStringLiteral("F7")},     {99, QStringLiteral("F3")},
        {100, QStringLiteral("F8")},     {101, QStringLiteral("F9")},    {103, QStringLiteral("F11")},
        {109, QStringLiteral("F10")},    {111, QStringLiteral("F12")},   {118, QStringLiteral("F4")},
        {120, QStringLiteral("F2")},     {122, QStringLiteral("F1")},    {123, QStringLiteral("←")},
        {124, QStringLiteral("→")},      {125, QStringLiteral("↓")},     {126, QStringLiteral("↑")},
    };
    const auto it = names.find(keyCode);
    if (it == names.end())
        return std::nullopt;
    return it->second;
}

QString formatKeyShortcut(uint32_t keyCode, uint32_t modifiers)
{
    QString text;
    // The bits are tested in a fixed order, so the symbols always come out as control, option,
    // shift, command, whatever the mask's bit order.
    if (modifiers & kHotkeyModifierControl)
        text += QStringLiteral("⌃");
    if (modifiers & kHotkeyModifierOption)
        text += QStringLiteral("⌥");
    if (modifiers & kHotkeyModifierShift)
        text += QStringLiteral("⇧");
    if (modifiers & kHotkeyModifierCommand)
        text += QStringLiteral("⌘");
    // A code without a name shows as its number: 10 is not in the table, so it gives "Key(10)".
    text += keyName(keyCode).value_or(QStringLiteral("Key(") + QString::number(keyCode) + QLatin1Char(')'));
    return text;
}

} // namespace velmora::app
