/*
 * Pure rules behind the mode browser: rounding refresh rates, building each mode's search texts,
 * testing a mode against a filter and query, and composing badge, subtitle and failure texts.
 * makeSearchEntry turns numbers into strings once, and isModeVisible then only compares them.
 * visibleModeIndexes applies that test across parallel lists of modes and entries.
 */
#include "Settings/ModeBrowserLogic.h"

#include "Theme/Formatters.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace velmora::app {

std::optional<int> roundedRefreshHz(double refreshRate)
{
    if (!std::isfinite(refreshRate))
        return std::nullopt;
    const double r = std::round(refreshRate);
    // The range check comes before the cast, because converting an out-of-range double to int is
    // undefined; a rate of 1e12 gives nullopt.
    if (r < static_cast<double>(INT_MIN) || r > static_cast<double>(INT_MAX))
        return std::nullopt;
    return static_cast<int>(r);
}

std::vector<int> refreshRateOptions(const std::vector<DisplayModeInfo>& modes)
{
    std::vector<int> rates;
    for (const DisplayModeInfo& m : modes) {
        const auto hz = roundedRefreshHz(m.refreshRate);
        // Zero, negative and unrepresentable rates give no option. Such a mode can never match a
        // rate picked from these options.
        if (hz && *hz > 0)
            rates.push_back(*hz);
    }
    std::sort(rates.begin(), rates.end(), std::greater<int>());
    // unique drops only adjacent repeats, so it relies on the sort above; {60, 120, 60} becomes
    // {120, 60}.
    rates.erase(std::unique(rates.begin(), rates.end()), rates.end());
    return rates;
}

QString dpiBadgeText(const DisplayModeInfo& mode)
{
    if (!mode.isHiDPI)
        return QStringLiteral("LoDPI");
    // Non-finite or huge scale factors get a fixed placeholder instead of being formatted with
    // %.1f.
    if (!std::isfinite(mode.scaleFactor) || std::fabs(mode.scaleFactor) >= 1e6)
        return QStringLiteral("HiDPI --x");
    return QStringLiteral("HiDPI ") + QString::asprintf("%.1fx", mode.scaleFactor);
}

QStringList modeBadgeTexts(const DisplayModeInfo& mode)
{
    QStringList texts{dpiBadgeText(mode)};
    if (mode.isHiddenPrivateMode)
        texts << QStringLiteral("私有隐藏");
    if (mode.isCurrent)
        texts << QStringLiteral("当前");
    return texts;
}

ModeSearchEntry makeSearchEntry(const DisplayModeInfo& mode)
{
    ModeSearchEntry e;
    e.resolutionLabel = mode.resolutionLabel();
    e.logicalXY = QString::number(mode.width) + QLatin1Char('x') + QString::number(mode.height);
    e.pixelXY = QString::number(mode.pixelWidth) + QLatin1Char('x') + QString::number(mode.pixelHeight);
    e.modeNumber = QString::number(mode.modeNumber);
    e.refreshLabel = mode.refreshLabel();
    e.dpiBadge = dpiBadgeText(mode);
    return e;
}

bool isModeVisible(const DisplayModeInfo& mode, const ModeSearchEntry& e, const ModeFilter& filter,
                   const QString& q, const std::set<int32_t>& favourites)
{
    // The flag tests run first and reject a mode before any string is compared. All set flags must
    // pass before the query matters.
    if (filter.hiDPIOnly && !mode.isHiDPI)
        return false;
    if (filter.favoritesOnly && !favourites.count(mode.modeNumber))
        return false;
    if (filter.selectedRefreshHz) {
        // With a rate selected, a mode whose rate cannot be rounded to an int is rejected.
        const auto hz = roundedRefreshHz(mode.refreshRate);
        if (!hz || *hz != *filter.selectedRefreshHz)
            return false;
    }
    if (q.isEmpty())
        return true;
    const auto ci = Qt::CaseInsensitive;
    // An empty trimmed query keeps every mode that passed the flags; otherwise one matching text
    // is enough. The hidden and current badge words count only when the mode carries that badge.
    return e.resolutionLabel.contains(q, ci) || e.logicalXY.contains(q, ci) || e.pixelXY.contains(q, ci)
        || e.modeNumber.contains(q, Qt::CaseSensitive) || e.refreshLabel.contains(q, ci)
        // The placeholder offers "HiDPI" as an example, so the badge texts are searched too.
        || e.dpiBadge.contains(q, ci) || (mode.isHiddenPrivateMode && QStringLiteral("私有隐藏").contains(q, ci))
        || (mode.isCurrent && QStringLiteral("当前").contains(q, ci));
}

bool isModeVisible(const DisplayModeInfo& mode, const ModeFilter& filter, const std::set<int32_t>& favourites)
{
    // Builds the entry and trims the query on every call. For a whole list, visibleModeIndexes
    // with prebuilt entries avoids that repeated work.
    return isModeVisible(mode, makeSearchEntry(mode), filter, filter.searchText.trimmed(), favourites);
}

std::vector<int> visibleModeIndexes(const std::vector<DisplayModeInfo>& modes,
                                    const std::vector<ModeSearchEntry>& entries, const ModeFilter& filter,
                                    const std::set<int32_t>& favourites)
{
    std::vector<int> out;
    out.reserve(modes.size());
    const QString q = filter.searchText.trimmed();
    // Stops at the shorter list, so a mode without an entry is never shown. The indexes are
    // positions in modes.
    for (std::size_t i = 0; i < modes.size() && i < entries.size(); ++i)
        if (isModeVisible(modes[i], entries[i], filter, q, favourites))
            out.push_back(static_cast<int>(i));
    return out;
}

int hiddenModeCount(const std::vector<DisplayModeInfo>& modes)
{
    return static_cast<int>(
        std::count_if(modes.begin(), modes.end(), [](const DisplayModeInfo& m) { return m.isHiddenPrivateMode; }));
}

QString modeBrowserSubtitle(int visible, int all, int hidden)
{
    return QStringLiteral("共 %1 / %2 个模式 · 其中隐藏私有模式 %3 个").arg(visible).arg(all).arg(hidden);
}

QString modeSwitchFailureMessage(const DisplayModeInfo& mode, const QString& cause)
{
    const QString named = QStringLiteral("模式 #") + QString::number(mode.modeNumber) + QStringLiteral(" (") +
                          mode.resolutionLabel() + QStringLiteral(")");
    // A non-empty cause selects the message saying the mode stayed unchanged; an empty one reports
    // a refusal by the system.
    if (!cause.isEmpty())
        return QStringLiteral("未切换到") + named + QStringLiteral("：") + cause + QStringLiteral("，模式保持不变。");
    return QStringLiteral("系统拒绝了") + named + QStringLiteral("。");
}

QString modeNumberText(const DisplayModeInfo& mode)
{
    return QStringLiteral("#") + QString::number(mode.modeNumber);
}

QString pixelSizeText(const DisplayModeInfo& mode)
{
    return QString::number(mode.pixelWidth) + QStringLiteral("×") + QString::number(mode.pixelHeight);
}

} // namespace velmora::app
