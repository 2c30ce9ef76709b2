#pragma once
// The nine entries of the settings sidebar, in their order, with titles and icons.
#include <QString>

#include <array>
#include <optional>

namespace velmora::app {

enum class SettingsTab {
    displays,
    virtualScreens,
    brightnessColor,
    keysOSD,
    streaming,
    arrangement,
    overridesEDID,
    general,
    about,
};

inline constexpr std::array<SettingsTab, 9> kAllSettingsTabs = {
    SettingsTab::displays, SettingsTab::virtualScreens, SettingsTab::brightnessColor,
    SettingsTab::keysOSD,  SettingsTab::streaming,      SettingsTab::arrangement,
    SettingsTab::overridesEDID, SettingsTab::general,   SettingsTab::about,
};

QString rawValue(SettingsTab tab); // the case name
// None for a raw value that names no tab.
std::optional<SettingsTab> settingsTabFromRawValue(const QString& raw);
QString title(SettingsTab tab);
QString icon(SettingsTab tab); // symbol name

} // namespace velmora::app
