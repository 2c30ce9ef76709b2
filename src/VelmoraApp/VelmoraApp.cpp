/*
 * Ties the app together. The constructor registers openWindow with AppShell as its window opener,
 * and the destructor removes it. launch runs the delegate's will-finish step and installs the
 * menu-bar extra, whose popup content makeMenuBarContent builds. It then opens the settings window
 * when the arguments asked for it, passes the launch URLs to the delegate and queues did-finish.
 * Only the "settings" identifier opens a window, and at most one settings window exists at a time;
 * it is rebuilt once the last one is gone. Later launches reach handleLaunchRequest.
 */
#include "VelmoraApp.h"

#include "Core/DisplayCoordinator.h"
#include "MenuBar/MenuBarContentView.h"
#include "Settings/SettingsWindow.h"
#include "Shell/AppShell.h"
#include "Shell/MenuBarExtraHost.h"
#include "Theme/SymbolGlyphs.h"
#include "VelmoraAppDelegate.h"

#include <QIcon>

// Resources of a static library are linked only when something names them.
static void initAppResources()
{
    Q_INIT_RESOURCE(AppResources);
}

namespace velmora::app {

namespace {
// Builds the popup's content and wires its three requests; each connection has the app as its
// context, so none of them fires once the app is gone.
QWidget* makeMenuBarContent(DisplayCoordinator& coordinator, QWidget* parent, VelmoraApp& app)
{
    auto* content = new MenuBarContentView(coordinator, parent);
    QObject::connect(content, &MenuBarContentView::openSettingsRequested, &app, [&app] {
        AppShell& shell = AppShell::shared();
        shell.setActivationPolicy(ActivationPolicy::regular);
        if (app.menuBarExtra() && app.menuBarExtra()->usesTray())
            app.menuBarExtra()->hidePopup(); // the menu-bar window closes as another window comes forward
        shell.openWindow(QString::fromLatin1(SettingsWindow::kIdentifier));
        shell.activateIgnoringOtherApps();
    });
    QObject::connect(content, &MenuBarContentView::quitRequested, &app, [] { AppShell::shared().terminate(0); });
    QObject::connect(content, &MenuBarContentView::contentSizeChanged, &app, [&app] {
        if (app.menuBarExtra())
            app.menuBarExtra()->fitToContent();
    });
    return content;
}
} // namespace

QIcon VelmoraApp::appIcon()
{
    initAppResources();
    return QIcon(QStringLiteral(":/velmora/AppIcon.png"));
}

// showSettingsOnLaunch_ and delegate_ both read arguments_, which is declared before them and so
// already holds the moved-in list; declaring either above it would hand it a moved-from list.
VelmoraApp::VelmoraApp(QStringList arguments, DisplayCoordinator& coordinator, QObject* parent)
    : QObject(parent), arguments_(std::move(arguments)), coordinator_(coordinator),
      showSettingsOnLaunch_(arguments_.contains(QString::fromLatin1(VelmoraAppDelegate::kShowSettingsArgument))),
      delegate_(std::make_unique<VelmoraAppDelegate>(coordinator, arguments_))
{
    AppShell::shared().setWindowOpener([this](const QString& identifier) { return openWindow(identifier); });
}

VelmoraApp::~VelmoraApp()
{
    // The opener captures this, so it is cleared first and the shell never calls into a destroyed
    // app.
    AppShell::shared().setWindowOpener(nullptr);
    delete settingsWindow_.data();
}

void VelmoraApp::launch(const QList<QUrl>& launchURLs)
{
    delegate_->applicationWillFinishLaunching();

    // Scene 1: the menu-bar extra.
    menuBarExtra_ = std::make_unique<MenuBarExtraHost>(
        [this](QWidget* parent) { return makeMenuBarContent(coordinator_, parent, *this); },
        symbolIcon(QStringLiteral("display.2"), Tint(ThemeColor::accent), 22));
    menuBarExtra_->install();
    // Scene 2: the settings window, presented at launch only when asked for.
    if (showSettingsOnLaunch_)
        openWindow(QString::fromLatin1(SettingsWindow::kIdentifier));

    if (!launchURLs.isEmpty())
        delegate_->openURLs(launchURLs);

    // Queued with this app as context: it runs on the loop's first turns, and it is dropped if the
    // app is destroyed before then.
    QMetaObject::invokeMethod(this, [this] { delegate_->applicationDidFinishLaunching(); }, Qt::QueuedConnection);
}

SettingsWindow* VelmoraApp::settingsWindow() const
{
    return settingsWindow_.data();
}

bool VelmoraApp::openWindow(const QString& identifier)
{
    if (identifier != QLatin1String(SettingsWindow::kIdentifier))
        return false;
    // The QPointer is null before the first open and again once the window is deleted, so either
    // case builds a new window; otherwise the same window is only brought forward.
    if (!settingsWindow_)
        settingsWindow_ = new SettingsWindow(coordinator_, identifier);
    AppShell::makeKeyAndOrderFront(settingsWindow_);
    return true;
}

void VelmoraApp::handleLaunchRequest(const LaunchRequest& request)
{
    if (!request.urls.isEmpty())
        delegate_->openURLs(request.urls);
    if (request.showSettings) {
        AppShell& shell = AppShell::shared();
        shell.setActivationPolicy(ActivationPolicy::regular);
        openWindow(QString::fromLatin1(SettingsWindow::kIdentifier));
        shell.activateIgnoringOtherApps();
    } else if (request.urls.isEmpty() && menuBarExtra_) {
        // A plain relaunch (the application menu's entry) is the way in for a person at
        // the keyboard, whom a tray icon may never let in: it opens the popup ready for keys.
        menuBarExtra_->openForKeyboard();
    }
}

} // namespace velmora::app
