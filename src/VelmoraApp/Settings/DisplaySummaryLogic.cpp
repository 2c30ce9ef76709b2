/*
 * Builds the text lines shown on the display summary card and decides whether switching off a
 * display would leave no enabled physical one. The number formatter caps odd values before
 * printing, and the guard counts enabled displays that are not virtual.
 */
#include "Settings/DisplaySummaryLogic.h"

#include "Theme/Formatters.h"

#include <cmath>

namespace velmora::app {

// Values that are NaN or infinite, or whose size is 1e12 or more, print the unavailable marker
// instead of a long run of digits. For example, 2.5 becomes "2.5".
QString formatOneDecimal(double value)
{
    if (!std::isfinite(value) || std::fabs(value) >= 1e12)
        return QString::fromLatin1(kUnavailableNumberText);
    return QString::asprintf("%.1f", value);
}

// The vendor and product IDs are printed as four uppercase hex digits, so a product ID of 171
// shows as "0x00AB". The diagonal goes through formatOneDecimal.
QString displayIdentityLine(const DisplayInfo& d)
{
    return QStringLiteral("ID: ") + QString::number(d.id) + QStringLiteral(" · 厂商: ") + d.manufacturerCode
        + QStringLiteral(" (0x") + QString::asprintf("%04X", d.vendorID) + QStringLiteral(") · 型号: 0x")
        + QString::asprintf("%04X", d.productID) + QStringLiteral(" · 物理尺寸: ")
        + formatSize(d.physicalSizeMM.width, d.physicalSizeMM.height) + QStringLiteral(" mm (")
        + formatOneDecimal(d.diagonalInches) + QStringLiteral("\")");
}

QString displayKeyLine(const DisplayInfo& d)
{
    return QStringLiteral("PersistentKey: ") + d.persistentKey + QStringLiteral(" · 坐标: (")
        + formatTruncatedInteger(d.bounds.origin.x) + QStringLiteral(", ") + formatTruncatedInteger(d.bounds.origin.y)
        + QStringLiteral(") · 当前模式: ") + resolutionSummary(d);
}

QString edrBadgeText(double maxPotentialEDR)
{
    return QStringLiteral("EDR ") + formatOneDecimal(maxPotentialEDR) + QStringLiteral("x");
}

// A display counts only when it is enabled and not virtual. An empty list gives 0.
int physicalDisplayCount(const std::vector<DisplayInfo>& displays)
{
    int n = 0;
    for (const DisplayInfo& d : displays)
        if (d.connectionKind != DisplayConnectionKind::virtual_ && d.isEnabled)
            ++n;
    return n;
}

// A virtual or already disabled display is never guarded, because toggling it cannot remove the
// last enabled physical display. Using <= 1 rather than == 1 also covers a display that is missing
// from the list. Example: two enabled physical displays give a count of 2, so the toggle goes
// ahead.
bool isLastPhysicalDisplayGuarded(const DisplayInfo& display, const std::vector<DisplayInfo>& displays)
{
    return display.connectionKind != DisplayConnectionKind::virtual_ && display.isEnabled
        && physicalDisplayCount(displays) <= 1;
}

} // namespace velmora::app
