/*
 * Builds the top-level settings window, which wraps one SettingsRootView with no margins,
 * registers it with the app shell under its identifier and can centre it on its screen.
 */
#include "Settings/SettingsWindow.h"

#include "Settings/SettingsRootView.h"
#include "Shell/AppShell.h"

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

namespace velmora::app {

SettingsWindow::SettingsWindow(DisplayCoordinator& coordinator, const QString& identifier, QWidget* parent)
    : QWidget(parent, Qt::Window)
{
    setAttribute(Qt::WA_DeleteOnClose);
    // An empty identifier still gets a non-empty object name.
    setObjectName(identifier.isEmpty() ? QStringLiteral("fallbackSettingsWindow") : identifier);
    AppShell::setWindowIdentifier(this, identifier);
    AppShell::registerOwnWindow(this);
    setWindowTitle(QString::fromUtf8(kTitle));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    root_ = new SettingsRootView(coordinator, this);
    layout->addWidget(root_);
    resize(kDefaultWidth, kDefaultHeight);
}

void SettingsWindow::centreOnScreen()
{
    // Falls back to the primary screen while the window has none yet; with no screen at all the
    // window stays where it is.
    QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    QRect frame = geometry();
    // Keeps the size and centres within the available area, which leaves out taskbars and docks.
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
}

} // namespace velmora::app
