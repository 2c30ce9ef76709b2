/*
 * Turns the virtual screens form's values into what creation uses (clamped sizes, the name, a new
 * configuration) and into the page's texts: the create button label, a configuration's detail line
 * and the status lines for unsaved or failed changes. None of it touches a widget, so the page
 * calls these functions with its form state and shows whatever they return.
 */
#include "Settings/VirtualScreensLogic.h"

#include "Models/DisplayText.h"
#include "Settings/ArrangementLogic.h"
#include "Theme/Formatters.h"
#include "Topology/ArrangementReach.h"
#include "Virtual/VirtualDisplayService.h"

#include <algorithm>

namespace velmora::app {

// The value is clamped rather than rejected, so 100 becomes 320 and 9000 becomes 7680.
int64_t creationWidth(int64_t width)
{
    return std::clamp<int64_t>(width, 320, 7680);
}

int64_t creationHeight(int64_t height)
{
    return std::clamp<int64_t>(height, 240, 4320);
}

QString createButtonText(int64_t width, int64_t height)
{
    return QStringLiteral("创建虚拟屏幕 (") + QString::number(creationWidth(width)) + QStringLiteral("×")
        + QString::number(creationHeight(height)) + QStringLiteral(")");
}

// Only the lower bounds are checked, on the raw values. A form width of 9000 still enables the
// button, and creation then uses 7680.
bool canCreate(int64_t width, int64_t height)
{
    return width >= 320 && height >= 240;
}

QString nameAfterChip(const QString& name, VirtualDisplayPreset preset, int64_t width, int64_t height)
{
    // A name the user chose themselves survives a chip press. The default name, or one this rule
    // made earlier, is replaced: "Virtual 4:3 1024×768" becomes "Virtual 16:9 3840×2160".
    if (name == QLatin1String(kDefaultVirtualName) || name.startsWith(QStringLiteral("Virtual ")))
        return QStringLiteral("Virtual ") + label(preset) + QLatin1Char(' ') + QString::number(width)
            + QStringLiteral("×") + QString::number(height);
    return name;
}

QString creationName(const QString& typed)
{
    // A name of only spaces counts as blank, but a non-blank name is returned untrimmed.
    return typed.trimmed().isEmpty() ? QString::fromLatin1(kDefaultVirtualName) : typed;
}

QString configDetailLine(const VirtualDisplayConfig& c)
{
    return QString::number(c.width) + QStringLiteral(" × ") + QString::number(c.height) + QStringLiteral(" @ ")
        + formatTruncatedInteger(c.refreshRate) + QStringLiteral(" Hz · Serial ") + QString::number(c.serialNum);
}

VirtualDisplayConfig makeVirtualConfig(const VirtualForm& form, std::mt19937& random)
{
    VirtualDisplayConfig c;
    c.id = QUuid::createUuid();
    c.name = creationName(form.name);
    c.width = creationWidth(form.width);
    c.height = creationHeight(form.height);
    c.refreshRate = form.refreshRate;
    c.hiDPI = form.hiDPI;
    c.aspectPreset = form.selectedPreset;
    c.vendorID = 0x564C;
    c.productID = 0x1001;
    // The distribution's bounds are inclusive, so the serial spans 1000 + 0 = 1000 up to 1000 +
    // 998999 = 999999.
    c.serialNum = 1000 + std::uniform_int_distribution<uint32_t>(0, 998999)(random);
    c.autoCreateOnLaunch = form.autoCreateOnLaunch;
    c.isConnected = true;
    return c;
}

QString removalNotSavedMessage(const QString& name)
{
    return QStringLiteral("虚拟屏幕「") + name + QStringLiteral("」已关闭，但配置文件无法写入，该配置仍保留在列表中。");
}

QString creationNotSavedMessage(const QString& name)
{
    return QStringLiteral("虚拟屏幕「") + name + QStringLiteral("」未创建：配置文件无法写入，该配置无法保存。");
}

QString connectionNotSavedMessage(const QString& name, bool connect)
{
    return connect ? QStringLiteral("虚拟屏幕「") + name + QStringLiteral("」未连接：配置文件无法写入，该屏幕保持断开。")
                   : QStringLiteral("虚拟屏幕「") + name + QStringLiteral("」未断开：配置文件无法写入，该屏幕保持连接。");
}

QString creationFailedMessage(const VirtualDisplayConfig& config, const std::vector<DisplayInfo>& displays)
{
    // Only online, enabled displays that mirror nothing count as desk space for the reach check.
    std::vector<PlacedDisplay> desk;
    for (const DisplayInfo& d : displays)
        if (d.isOnline && d.isEnabled && !d.mirrorsDisplayID)
            desk.push_back({d.id, d.bounds});
    // When the check still finds room, the failure has some other cause, so the general text is
    // returned.
    if (!roomBesideWithinReach(desk, VirtualDisplayService::screenSize(config)))
        return QStringLiteral("虚拟屏幕「%1」创建失败: 其他显示器旁已没有能放下它的位置%2。")
            .arg(oneLineText(config.name), reachLimitText());
    return QStringLiteral("虚拟屏幕创建返回 nil，请确认系统支持 CGVirtualDisplay。");
}

} // namespace velmora::app
