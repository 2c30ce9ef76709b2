/*
 * A minimal page that shows only the tab's title in bold, pinned to the top.
 */
#include "Settings/SettingsPlaceholderPage.h"

#include "Theme/LiquidGlassTheme.h"

#include <QLabel>
#include <QVBoxLayout>

namespace velmora::app {

SettingsPlaceholderPage::SettingsPlaceholderPage(SettingsTab tab, QWidget* parent) : QWidget(parent)
{
    // The object name carries the tab's raw value, so each placeholder can be told apart by name.
    setObjectName(QStringLiteral("settingsPage_") + rawValue(tab));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    auto* label = new QLabel(title(tab), this);
    label->setObjectName(QStringLiteral("placeholderTitle"));
    // Plain text keeps a title from being read as rich-text markup.
    label->setTextFormat(Qt::PlainText);
    label->setFont(LiquidGlassTheme::font(TextStyle::title2, QFont::Bold));
    layout->addWidget(label);
    // The stretch takes the spare height, keeping the title at the top edge.
    layout->addStretch(1);
}

} // namespace velmora::app
