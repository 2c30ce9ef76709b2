#pragma once
// The application itself: the delegate, the shared coordinator and the two scenes, the
// menu-bar extra (tray icon and popup) and the single settings window ("settings").
#include "Shell/SingleInstance.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>

#include <memory>

namespace velmora {
class DisplayCoordinator;
}

namespace velmora::app {

class MenuBarExtraHost;
class SettingsWindow;
class VelmoraAppDelegate;

class VelmoraApp : public QObject {
    Q_OBJECT

public:
    // `arguments` are the process's own (Qt's options included, they match nothing here).
    VelmoraApp(QStringList arguments, DisplayCoordinator& coordinator, QObject* parent = nullptr);
    ~VelmoraApp() override;

    bool showSettingsOnLaunch() const { return showSettingsOnLaunch_; }
    VelmoraAppDelegate& delegate() const { return *delegate_; }
    DisplayCoordinator& coordinator() const { return coordinator_; }
    MenuBarExtraHost* menuBarExtra() const { return menuBarExtra_.get(); }
    SettingsWindow* settingsWindow() const;

    // The launch: will-finish, the scenes, the URLs the app was started with, then
    // did-finish once the event loop runs (so what it ends, it ends inside the loop).
    void launch(const QList<QUrl>& launchURLs = {});
    // Opens a scene's window by identifier ("settings"), or brings it forward.
    bool openWindow(const QString& identifier);
    // What a later launch handed over.
    void handleLaunchRequest(const LaunchRequest& request);

    // The app icon from the resources.
    static QIcon appIcon();

private:
    QStringList arguments_;
    DisplayCoordinator& coordinator_;
    bool showSettingsOnLaunch_ = false;
    std::unique_ptr<VelmoraAppDelegate> delegate_;
    std::unique_ptr<MenuBarExtraHost> menuBarExtra_;
    QPointer<SettingsWindow> settingsWindow_;
};

} // namespace velmora::app
