/*
 * Maps a settings tab to a newly created page widget, passing each page the shared coordinator and
 * the parent it should live under. Every tab constant has its own page class; the caller owns
 * whatever comes back.
 */
#include "Settings/SettingsPageFactory.h"

#include "Settings/AboutLicensesView.h"
#include "Settings/ArrangementCanvasView.h"
#include "Settings/BrightnessColorView.h"
#include "Settings/DisplaysSettingsView.h"
#include "Settings/GeneralSettingsView.h"
#include "Settings/KeysOSDSettingsView.h"
#include "Settings/OverridesEDIDView.h"
#include "Settings/SettingsPlaceholderPage.h"
#include "Settings/StreamingSettingsView.h"
#include "Settings/VirtualScreensView.h"

namespace velmora::app {

// One line per tab; a page that is not built yet shows its title.
QWidget* makeSettingsPage(SettingsTab tab, DisplayCoordinator& coordinator, QWidget* parent)
{
    // The switch has no `default`, so compilers can warn when a new tab constant is added without
    // a case here.
    switch (tab) {
    case SettingsTab::displays: return new DisplaysSettingsView(coordinator, parent);
    case SettingsTab::virtualScreens: return new VirtualScreensView(coordinator, parent);
    case SettingsTab::brightnessColor: return new BrightnessColorView(coordinator, parent);
    case SettingsTab::keysOSD: return new KeysOSDSettingsView(coordinator, parent);
    case SettingsTab::streaming: return new StreamingSettingsView(coordinator, parent);
    case SettingsTab::arrangement: return new ArrangementCanvasView(coordinator, parent);
    case SettingsTab::overridesEDID: return new OverridesEDIDView(coordinator, parent);
    case SettingsTab::general: return new GeneralSettingsView(coordinator, parent);
    case SettingsTab::about: return new AboutLicensesView(coordinator, parent);
    }
    // Reached only when `tab` holds a value that none of the cases names; that value still gets a
    // titled page instead of a null pointer.
    return new SettingsPlaceholderPage(tab, parent);
}

} // namespace velmora::app
