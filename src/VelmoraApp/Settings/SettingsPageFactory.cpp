#include "Settings/SettingsPageFactory.h"

#include "Settings/SettingsPlaceholderPage.h"

namespace velmora::app {

// One line per tab; a page that is not built yet shows its title.
QWidget* makeSettingsPage(SettingsTab tab, DisplayCoordinator& coordinator, QWidget* parent)
{
    (void)coordinator;
    switch (tab) {
    case SettingsTab::displays: return new SettingsPlaceholderPage(tab, parent);
    case SettingsTab::virtualScreens: return new SettingsPlaceholderPage(tab, parent);
    case SettingsTab::brightnessColor: return new SettingsPlaceholderPage(tab, parent);
    case SettingsTab::keysOSD: return new SettingsPlaceholderPage(tab, parent);
    case SettingsTab::streaming: return new SettingsPlaceholderPage(tab, parent);
    case SettingsTab::arrangement: return new SettingsPlaceholderPage(tab, parent);
    case SettingsTab::overridesEDID: return new SettingsPlaceholderPage(tab, parent);
    case SettingsTab::general: return new SettingsPlaceholderPage(tab, parent);
    case SettingsTab::about: return new SettingsPlaceholderPage(tab, parent);
    }
    return new SettingsPlaceholderPage(tab, parent);
}

} // namespace velmora::app
