#pragma once
// The display card's mode lists, as plain functions of the mode list the coordinator
// gives, the display's favourites and its current mode.
#include "Models/DisplayModels.h"

#include <QString>

#include <optional>
#include <vector>

namespace velmora::app {

// "<width>x<height>-true|false": two modes with one point size and HiDPI flag share it.
QString resolutionKey(const DisplayModeInfo& mode);

// The chip list: favourites (mode-list order, one per resolution key, no limit), then
// the current mode (also when the list lacks it), then a fill of the best remaining
// sizes (HiDPI first, widest, fastest, lowest number) up to six chips in all.
std::vector<DisplayModeInfo> quickModes(const std::vector<DisplayModeInfo>& modes,
                                        const std::vector<int32_t>& favoriteModeNumbers,
                                        const std::optional<DisplayModeInfo>& currentMode);

// The modes at the current point size and HiDPI flag, one per refresh rate rounded to
// whole hertz (the first in list order), fastest first. Empty without a current mode.
std::vector<DisplayModeInfo> currentResolutionRefreshModes(const std::vector<DisplayModeInfo>& modes,
                                                           const std::optional<DisplayModeInfo>& currentMode);

// The modes whose resolution label, refresh label or "<width>x<height>" contains the
// trimmed search text (case-insensitive); all modes for an empty text.
std::vector<DisplayModeInfo> filteredAllModes(const std::vector<DisplayModeInfo>& modes, const QString& searchText);

// How many rows the all-modes panel shows at most.
inline constexpr size_t kAllModesRowLimit = 60;

} // namespace velmora::app
