#pragma once
// The stand-in for a settings page that is not built yet: its title and nothing else.
#include "Settings/SettingsTab.h"

#include <QWidget>

namespace velmora::app {

class SettingsPlaceholderPage : public QWidget {
    Q_OBJECT

public:
    SettingsPlaceholderPage(SettingsTab tab, QWidget* parent = nullptr);
};

} // namespace velmora::app
