#pragma once
// The display summary's texts and guards, apart from any widget.
#include "Models/DisplayModels.h"

#include <QString>

#include <vector>

namespace velmora::app {

// "ID: 5 · 厂商: XYZ (0x1234) · 型号: 0x00AB · 物理尺寸: 600×340 mm (27.2")"
QString displayIdentityLine(const DisplayInfo& display);
// "PersistentKey: … · 坐标: (x, y) · 当前模式: …"
QString displayKeyLine(const DisplayInfo& display);
// "EDR 2.5x" (bounded for odd values).
QString edrBadgeText(double maxPotentialEDR);
// "%.1f" of a value, "--" when it is not finite or absurdly large.
QString formatOneDecimal(double value);

// Enabled displays that are not virtual.
int physicalDisplayCount(const std::vector<DisplayInfo>& displays);
// True when switching `display` off would leave no enabled physical display: the page
// refuses that before asking any service.
bool isLastPhysicalDisplayGuarded(const DisplayInfo& display, const std::vector<DisplayInfo>& displays);

} // namespace velmora::app
