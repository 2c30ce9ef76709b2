/*
 * Carries out the app's launch steps and incoming URLs for VelmoraApp. Each entry point calls
 * AppBootstrap::configure before its own work, whatever order they come in. Did-finish either
 * starts the self-test and nothing else, or starts the services. For a --show-settings launch it
 * also schedules a check that brings a settings window forward, building a fallback when none
 * shows. The self-test object is made on first need, so a quit signal can reach it before it has
 * started.
 */
#include "VelmoraAppDelegate.h"

#include "AppBootstrap.h"
#include "Core/DisplayCoordinator.h"
#include "Settings/SettingsWindow.h"
#include "Shell/AppShell.h"
#include "Theme/UiDelays.h"

#include <QPointer>

namespace velmora::app {

VelmoraAppDelegate::VelmoraAppDelegate(DisplayCoordinator& coordinator, QStringList arguments, QObject* parent)
    : QObject(parent), coordinator_(coordinator), arguments_(std::move(arguments))
{
}

bool VelmoraAppDelegate::hasArgument(const char* argument) const
{
    return arguments_.contains(QString::fromLatin1(argument));
}

void VelmoraAppDelegate::applicationWillFinishLaunching()
{
    AppBootstrap::configure(coordinator_);
    if (hasArgument(kShowSettingsArgument))
        AppShell::shared().setActivationPolicy(ActivationPolicy::regular);
}

void VelmoraAppDelegate::applicationDidFinishLaunching()
{
    AppBootstrap::configure(coordinator_);
    // A self-test run never starts the services.
    if (hasArgument(kSelfTestArgument)) {
        runVirtualSelfTest();
        return;
    }
    AppBootstrap::startServicesAfterBootstrap(coordinator_, false);
    if (hasArgument(kShowSettingsArgument)) {
        AppShell& shell = AppShell::shared();
        shell.setActivationPolicy(ActivationPolicy::regular);
        shell.activateIgnoringOtherApps();
        // Bound to this delegate: gone with it, the check never runs.
        uiScheduler().schedule(delays::showSettingsAtLaunch, [weak = QPointer<VelmoraAppDelegate>(this)] {
            if (weak)
                weak->ensureSettingsWindowFront();
        });
    }
}

void VelmoraAppDelegate::openURLs(const QList<QUrl>& urls)
{
    AppBootstrap::configure(coordinator_);
    for (const QUrl& url : urls) {
        // Read afresh for every URL: a handler may change the slots.
        if (URLSchemeHandling* handler = coordinator_.urlSchemeHandler())
            (void)handler->handleURL(url);
    }
}

void VelmoraAppDelegate::ensureSettingsWindowFront()
{
    AppShell& shell = AppShell::shared();
    shell.setActivationPolicy(ActivationPolicy::regular);

    for (const WindowRecord& window : shell.windows()) {
        // The first visible window other than the status bar's is taken if its title names the app
        // or its identifier contains "settings"; the windows after it are not looked at.
        if (!window.isVisible || window.className == QLatin1String(AppShell::kStatusBarWindowClass))
            continue;
        const bool matches = window.title.contains(QLatin1String("Velmora")) ||
                             (!window.identifier.isEmpty() && window.identifier.contains(QLatin1String("settings")));
        if (!matches)
            continue;
        AppShell::makeKeyAndOrderFront(window.window);
        shell.activateIgnoringOtherApps();
        return;
    }

    // Made with an empty identifier, unlike the window VelmoraApp::openWindow makes.
    auto* window = new SettingsWindow(coordinator_, QString());
    window->centreOnScreen();
    if (fallbackSettingsWindow_) // not visible, or it would have matched
        fallbackSettingsWindow_->deleteLater();
    fallbackSettingsWindow_ = window;
    AppShell::makeKeyAndOrderFront(window);
    shell.activateIgnoringOtherApps();
}

void VelmoraAppDelegate::quitOnSignal(int signal)
{
    if (!hasArgument(kSelfTestArgument)) {
        AppShell::shared().terminate(0);
        return;
    }
    // The signal may come before did-finish has begun the test: it then never begins.
    virtualSelfTest().interrupt(signal);
}

VirtualSelfTest& VelmoraAppDelegate::virtualSelfTest()
{
    if (!virtualSelfTest_) {
        // Parented to the delegate; if the test is destroyed, the QPointer resets and the next
        // call builds a fresh one.
        virtualSelfTest_ = new VirtualSelfTest(
            coordinator_, selfTestOutput_, [](int status) { AppShell::shared().terminate(status); }, this);
    }
    return *virtualSelfTest_;
}

void VelmoraAppDelegate::runVirtualSelfTest()
{
    virtualSelfTest().start();
}

} // namespace velmora::app
