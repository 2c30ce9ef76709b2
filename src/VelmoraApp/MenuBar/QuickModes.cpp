/*
 * Builds the display card's three mode lists from a mode vector, keeping no state between calls:
 * quickModes picks the chips, currentResolutionRefreshModes lists the refresh choices at the
 * current size, and filteredAllModes applies the search text. The first two treat modes as
 * duplicates through resolutionKey or a rounded rate. Their sorts compare rates through
 * sortableRate, so a mode without a usable rate sorts after every real rate.
 */
#include "MenuBar/QuickModes.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace velmora::app {

namespace {
// A rate that is not a number sorts last, so the orderings stay strict and weak.
double sortableRate(double rate)
{
    // A raw NaN makes every comparison false, which breaks the strict weak ordering
    // std::stable_sort needs. Minus infinity has a real place instead, and in the descending rate
    // comparisons below it comes after every real rate.
    return std::isnan(rate) ? -std::numeric_limits<double>::infinity() : rate;
}
} // namespace

QString resolutionKey(const DisplayModeInfo& mode)
{
    // For 2560 by 1440 with HiDPI the key is "2560x1440-true". Rate and mode number are left out,
    // so modes that differ only in those give one chip.
    return QString::number(mode.width) + QLatin1Char('x') + QString::number(mode.height) + QLatin1Char('-') +
           (mode.isHiDPI ? QStringLiteral("true") : QStringLiteral("false"));
}

std::vector<DisplayModeInfo> quickModes(const std::vector<DisplayModeInfo>& modes,
                                        const std::vector<int32_t>& favoriteModeNumbers,
                                        const std::optional<DisplayModeInfo>& currentMode)
{
    std::vector<DisplayModeInfo> result;
    std::set<QString> used;
    const std::set<int32_t> favorites(favoriteModeNumbers.begin(), favoriteModeNumbers.end());
    for (const DisplayModeInfo& mode : modes) {
        if (!favorites.count(mode.modeNumber))
            continue;
        if (used.insert(resolutionKey(mode)).second)
            result.push_back(mode);
    }
    // The current mode is added even when it is neither a favourite nor in the list. If a
    // favourite already used its key, no second chip appears.
    if (currentMode && used.insert(resolutionKey(*currentMode)).second)
        result.push_back(*currentMode);

    std::vector<DisplayModeInfo> sorted = modes;
    std::stable_sort(sorted.begin(), sorted.end(), [](const DisplayModeInfo& a, const DisplayModeInfo& b) {
        if (a.isHiDPI != b.isHiDPI)
            return a.isHiDPI;
        if (a.width != b.width)
            return a.width > b.width;
        if (sortableRate(a.refreshRate) != sortableRate(b.refreshRate))
            return sortableRate(a.refreshRate) > sortableRate(b.refreshRate);
        return a.modeNumber < b.modeNumber;
    });
    for (const DisplayModeInfo& mode : sorted) {
        // The size test comes before each insert, so the fill stops at six chips. For example,
        // four favourites plus the current mode leave room for one more. With six or more already,
        // nothing is added.
        if (result.size() > 5)
            break;
        if (used.insert(resolutionKey(mode)).second)
            result.push_back(mode);
    }
    return result;
}

std::vector<DisplayModeInfo> currentResolutionRefreshModes(const std::vector<DisplayModeInfo>& modes,
                                                           const std::optional<DisplayModeInfo>& currentMode)
{
    std::vector<DisplayModeInfo> result;
    if (!currentMode)
        return result;
    std::set<long long> rates;
    for (const DisplayModeInfo& mode : modes) {
        if (mode.width != currentMode->width || mode.height != currentMode->height ||
            mode.isHiDPI != currentMode->isHiDPI)
            continue;
        // A rate that is not finite cannot be rounded; it groups with no other.
        const double rounded = std::round(mode.refreshRate);
        // Finite rates are keyed by whole hertz, so 59.94 and 60.0 both give 60 and only the first
        // of them is kept. A non-finite rate gets 1e15 plus the current result count, which lies
        // beyond any finite key and differs for each such mode.
        const long long key = std::isfinite(rounded) && std::fabs(rounded) < 1e15 ? (long long)rounded
                                                                                   : (long long)1e15 + (long long)result.size();
        if (rates.insert(key).second)
            result.push_back(mode);
    }
    std::stable_sort(result.begin(), result.end(), [](const DisplayModeInfo& a, const DisplayModeInfo& b) {
        return sortableRate(a.refreshRate) > sortableRate(b.refreshRate);
    });
    return result;
}

std::vector<DisplayModeInfo> filteredAllModes(const std::vector<DisplayModeInfo>& modes, const QString& searchText)
{
    const QString needle = searchText.trimmed();
    // An empty or whitespace-only search returns the input unchanged.
    if (needle.isEmpty())
        return modes;
    std::vector<DisplayModeInfo> result;
    for (const DisplayModeInfo& mode : modes) {
        const QString size = QString::number(mode.width) + QLatin1Char('x') + QString::number(mode.height);
        if (mode.resolutionLabel().contains(needle, Qt::CaseInsensitive) ||
            mode.refreshLabel().contains(needle, Qt::CaseInsensitive) || size.contains(needle, Qt::CaseInsensitive))
            result.push_back(mode);
    }
    return result;
}

} // namespace velmora::app
