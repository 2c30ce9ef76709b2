#pragma once
// The mode browser's rules, apart from any widget: which modes a filter keeps, the
// refresh-rate options, the badge texts and the texts composed from numbers.
#include "Models/DisplayModels.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace velmora::app {

struct ModeFilter {
    QString searchText;
    bool hiDPIOnly = false;
    bool favoritesOnly = false;
    std::optional<int> selectedRefreshHz;
};

// The rate rounded to whole hertz (halves away from zero); nullopt when it is not
// finite or does not fit an int.
std::optional<int> roundedRefreshHz(double refreshRate);

// The positive rounded rates of the modes, without duplicates, highest first.
std::vector<int> refreshRateOptions(const std::vector<DisplayModeInfo>& modes);

// "HiDPI 2.0x" or "LoDPI"; then "私有隐藏" and "当前" when they apply.
QStringList modeBadgeTexts(const DisplayModeInfo& mode);
// The HiDPI/LoDPI badge text alone.
QString dpiBadgeText(const DisplayModeInfo& mode);

// One mode's searchable texts, computed once per fetched list so a keystroke only
// compares strings.
struct ModeSearchEntry {
    QString resolutionLabel;
    QString logicalXY;
    QString pixelXY;
    QString modeNumber;
    QString refreshLabel;
    QString dpiBadge;
};
ModeSearchEntry makeSearchEntry(const DisplayModeInfo& mode);

// Whether `mode` passes the filter. `query` is the trimmed search text.
bool isModeVisible(const DisplayModeInfo& mode, const ModeSearchEntry& entry, const ModeFilter& filter,
                   const QString& query, const std::set<int32_t>& favourites);
// The same with the entry built on the spot.
bool isModeVisible(const DisplayModeInfo& mode, const ModeFilter& filter, const std::set<int32_t>& favourites);

// Indexes of the visible modes, order kept.
std::vector<int> visibleModeIndexes(const std::vector<DisplayModeInfo>& modes,
                                    const std::vector<ModeSearchEntry>& entries, const ModeFilter& filter,
                                    const std::set<int32_t>& favourites);

int hiddenModeCount(const std::vector<DisplayModeInfo>& modes);
// "共 V / A 个模式 · 其中隐藏私有模式 H 个"
QString modeBrowserSubtitle(int visible, int all, int hidden);
// "系统拒绝了模式 #N (W × H)。"; with a `cause` outside the system's own refusal (its
// settings file could not be written), that cause: "未切换到模式 #N (W × H)：<cause>，
// 模式保持不变。"
QString modeSwitchFailureMessage(const DisplayModeInfo& mode, const QString& cause = {});
// "#N"; the physical pixels "W×H".
QString modeNumberText(const DisplayModeInfo& mode);
QString pixelSizeText(const DisplayModeInfo& mode);

} // namespace velmora::app
