/*
 * Maps each settings tab to its raw name, sidebar title and icon symbol through one static table,
 * and maps a raw name back to its tab.
 */
#include "Settings/SettingsTab.h"

namespace velmora::app {

namespace {
struct TabText {
    const char* raw;
    const char* title;
    const char* icon;
};

const TabText& text(SettingsTab tab)
{
    // Rows are indexed by the enum's integer value, so their order must follow the enum's
    // declaration order.
    static const TabText table[] = {
        {"displays", "显示器与分辨率", "display.2"},
        {"virtualScreens", "虚拟屏幕", "rectangle.badge.plus"},
        {"brightnessColor", "亮度、DDC 与色彩", "slider.horizontal.3"},
        {"keysOSD", "按键与 OSD", "keyboard"},
        {"streaming", "画面串流 / 画中画", "pip"},
        {"arrangement", "显示器排列", "rectangle.3.group"},
        {"overridesEDID", "覆盖配置与 EDID", "doc.text.magnifyingglass"},
        {"general", "通用设置", "gearshape"},
        {"about", "关于与开源许可", "info.circle"},
    };
    return table[static_cast<int>(tab)];
}
} // namespace

QString rawValue(SettingsTab tab)
{
    return QString::fromLatin1(text(tab).raw);
}

std::optional<SettingsTab> settingsTabFromRawValue(const QString& raw)
{
    // An exact, case-sensitive match over the nine tabs; e.g. "Displays" gives nullopt.
    for (SettingsTab tab : kAllSettingsTabs) {
        if (raw == QLatin1String(text(tab).raw))
            return tab;
    }
    return std::nullopt;
}

QString title(SettingsTab tab)
{
    // Titles hold non-ASCII text, hence UTF-8 here but Latin-1 for raw names and icons.
    return QString::fromUtf8(text(tab).title);
}

QString icon(SettingsTab tab)
{
    return QString::fromLatin1(text(tab).icon);
}

} // namespace velmora::app
