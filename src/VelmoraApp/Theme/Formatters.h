#pragma once
// Texts composed from numbers: locale-independent, decimal without grouping, sizes with
// "×" (U+00D7). Every formatter takes any double, including NaN, infinities and values
// far out of range (a hand-edited configuration file or an odd hardware reply can hold
// them), and prints a bounded text instead of garbage.
#include "Models/DisplayModels.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace velmora::app {

// The text shown for a number that cannot be shown (not finite, or out of range).
inline constexpr const char* kUnavailableNumberText = "--";

// The value times 100, rounded half away from zero, followed by "%" (0.125 -> "13%").
// A value that is not finite or whose hundredfold does not fit a 32-bit integer shows
// as "--%".
QString formatPercent(double fraction);

// The value truncated toward zero, in decimal; "--" when it is not finite or does not
// fit a 64-bit integer.
QString formatTruncatedInteger(double value);

// "W×H" from two values, each truncated toward zero (bounds, sizes).
QString formatSize(double width, double height);
// "W × H" (with spaces), the same truncation.
QString formatSpacedSize(double width, double height);

// With a current mode: "1512×982 @ 120 Hz" (its size in points and its refresh label);
// without: the bounds' size truncated toward zero ("1920×1080").
QString resolutionSummary(const DisplayInfo& display);

// "⌃⌥⇧⌘" for the modifier bits that are set (in that order whatever their order in the
// mask), then the key's name for a US-layout virtual key code, or "Key(<code>)".
QString formatKeyShortcut(uint32_t keyCode, uint32_t modifiers);
// The key's name alone; nullopt for a code without one.
std::optional<QString> keyName(uint32_t keyCode);

} // namespace velmora::app
