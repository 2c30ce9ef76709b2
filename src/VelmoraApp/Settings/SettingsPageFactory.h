#pragma once
// Builds the page of a settings tab. A page is built afresh each time its tab is
// selected and gets the coordinator and its parent, nothing else.
#include "Settings/SettingsTab.h"

#include <QWidget>

namespace velmora {
class DisplayCoordinator;
}

namespace velmora::app {

QWidget* makeSettingsPage(SettingsTab tab, DisplayCoordinator& coordinator, QWidget* parent);

} // namespace velmora::app
