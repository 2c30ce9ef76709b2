// The launch as the app runs it: arguments, the settings window, URLs, fronting.
#include "AppBootstrap.h"
#include "AppFakes.h"
#include "AppTestMain.h"
#include "ManualScheduler.h"

#include "MenuBar/MenuBarContentView.h"
#include "Settings/SettingsRootView.h"
#include "Settings/SettingsWindow.h"
#include "Shell/AppShell.h"
#include "Shell/MenuBarExtraHost.h"
#include "Theme/KeyboardFocus.h"
#include "VelmoraApp.h"
#include "VelmoraAppDelegate.h"

#include <QScopeGuard>
#include <QScreen>

#include <cmath>

using namespace velmora;
using namespace velmora::shelltest;
using namespace velmora::app;

namespace {
// After closing each top-level window, deferred deletes are sent at once, so any deletion
// scheduled by the closes happens now and not during the next test.
void closeAllWindows()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        w->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Only visible windows of type SettingsWindow are counted. Other visible top-levels, such as the
// menu-bar window, do not count.
int visibleSettingsWindows()
{
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        n += (qobject_cast<SettingsWindow*>(w) && w->isVisible()) ? 1 : 0;
    return n;
}
} // namespace

class AppLaunchTest : public QObject {
    Q_OBJECT

private slots:
    // Each test starts unconfigured, with the shell's recorded requests and policy cleared.
    // Termination is turned off, so quit requests only show up in `terminations`.
    void init()
    {
        AppBootstrap::resetForTesting();
        AppShell::shared().resetRequests();
        AppShell::shared().resetPolicyForTesting();
        AppShell::shared().setTerminationEnabled(false);
    }
    // Windows left open by one test would otherwise be counted by visibleSettingsWindows in the
    // next.
    void cleanup() { closeAllWindows(); }

    void plainLaunchStartsServicesAndShowsNoSettings()
    {
        // Delayed work queued during the test is held here until the test runs it with runNext or
        // runAll.
        ManualScheduler scheduler;
        TestCoordinator t;
        t.displays.list = {makeDisplay(1, true)};
        VelmoraApp app({}, *t.coordinator);
        // Configuring happens inside launch itself, while the refresh waits for the event loop.
        app.launch();
        QVERIFY(AppBootstrap::hasConfigured());
        QVERIFY(t.coordinator->ddcService() != nullptr);
        const int refreshes = t.displays.refreshes;
        QCoreApplication::processEvents(); // did-finish runs inside the event loop
        QCOMPARE(t.displays.refreshes, refreshes + 1);
        QCOMPARE(visibleSettingsWindows(), 0);
        // A plain launch asks for no activation policy and schedules nothing.
        QVERIFY(AppShell::shared().requests().policies.empty());
        QVERIFY(scheduler.pending().empty());
        // No tray on this platform: the menu-bar content opens as a window titled "Velmora".
        QVERIFY(app.menuBarExtra() && !app.menuBarExtra()->usesTray());
        QVERIFY(app.menuBarExtra()->window()->isVisible());
        QCOMPARE(app.menuBarExtra()->window()->windowTitle(), QStringLiteral("Velmora"));
    }

    void showSettingsLaunchFrontsTheVisibleWindow()
    {
        ManualScheduler scheduler;
        TestCoordinator t;
        t.displays.list = {makeDisplay(1, true)};
        VelmoraApp app({QStringLiteral("--show-settings")}, *t.coordinator);
        QVERIFY(app.showSettingsOnLaunch());
        app.launch();
        QVERIFY(app.settingsWindow() && app.settingsWindow()->isVisible());
        QCOMPARE(app.settingsWindow()->windowTitle(), QStringLiteral("Velmora 设置"));
        QCOMPARE(app.settingsWindow()->size(), QSize(1020, 680));
        QCoreApplication::processEvents();
        // The one delayed task, queued with 200 ms, is the fronting check.
        QCOMPARE(int(scheduler.pending().size()), 1);
        QCOMPARE(scheduler.pending()[0].delayMs, 200);
        scheduler.runAll();
        // The settings window is still visible when the check runs, so no fallback window is
        // built.
        QVERIFY(app.delegate().fallbackSettingsWindow() == nullptr);
        QCOMPARE(visibleSettingsWindows(), 1);
        const auto& policies = AppShell::shared().requests().policies;
        // Every policy asked for during the launch is `regular`.
        QVERIFY(policies.size() >= 3); // will-finish, did-finish, the fronting (and the view)
        for (ActivationPolicy p : policies)
            QCOMPARE(p, ActivationPolicy::regular);
    }

    void frontingBuildsAFallbackWhenNoSettingsWindowIsVisible()
    {
        ManualScheduler scheduler;
        TestCoordinator t;
        VelmoraApp app({QStringLiteral("--show-settings")}, *t.coordinator);
        app.launch();
        QCoreApplication::processEvents();
        // The user closes the window before the check runs; the visible menu-bar window is
        // titled "Velmora" but is the status-bar window, which never matches.
        app.settingsWindow()->close();
        // The check finds no visible settings window and builds a fallback with the same title and
        // size, holding a SettingsRootView.
        scheduler.runNext();
        QWidget* fallback = app.delegate().fallbackSettingsWindow();
        QVERIFY(fallback && fallback->isVisible());
        QCOMPARE(fallback->windowTitle(), QStringLiteral("Velmora 设置"));
        QCOMPARE(fallback->size(), QSize(1020, 680));
        QVERIFY(fallback->findChild<SettingsRootView*>() != nullptr);
    }

    void bothArgumentsPresentSettingsButRunOnlyTheSelfTest()
    {
        ManualScheduler scheduler;
        TestCoordinator t;
        t.displays.list = {makeDisplay(1, true)};
        FakeVirtualDisplays virtualDisplays(t.displays);
        VelmoraApp app({QStringLiteral("--selftest-virtual"), QStringLiteral("--show-settings")}, *t.coordinator);
        QStringList lines;
        app.delegate().setSelfTestOutput([&](const QString& line) { lines << line; });
        // The launch's first step is run by hand so that configure has already filled the slots.
        // The fake set next then stays in place when launch repeats this step.
        app.delegate().applicationWillFinishLaunching(); // what launch() does first
        t.coordinator->setVirtualDisplayService(&virtualDisplays);
        // That first step asked for the `regular` policy exactly once.
        QCOMPARE(AppShell::shared().requests().policies, std::vector<ActivationPolicy>{ActivationPolicy::regular});
        app.launch();
        QVERIFY(app.settingsWindow() && app.settingsWindow()->isVisible());
        QCoreApplication::processEvents();
        scheduler.runAll();
        // The settings window appears, but with the self-test no service starts and nothing is
        // fronted. The run prints a passing line and asks to terminate with 0.
        QCOMPARE(virtualDisplays.recreations, 0);              // no service started
        QVERIFY(app.delegate().fallbackSettingsWindow() == nullptr); // nothing fronted
        QCOMPARE(lines.last(), QStringLiteral("[selftest-virtual] PASS (1 -> 2 -> 1)"));
        QCOMPARE(AppShell::shared().requests().terminations, std::vector<int>{0});
    }

    void urlsArrivingFirstFindTheSlotsFilledAndKeepTheirOrder()
    {
        TestCoordinator t;
        VelmoraAppDelegate delegate(*t.coordinator, {});
        // Opening URLs before any launch callback configures the app first.
        delegate.openURLs({QUrl(QStringLiteral("velmora://set-mode"))}); // before any launch callback
        QVERIFY(AppBootstrap::hasConfigured());
        QVERIFY(t.coordinator->ddcService() != nullptr);

        FakeURLHandler handler;
        bool slotsFilled = true;
        // For each URL the handler gets, this records whether the DDC slot was already filled at
        // that moment.
        handler.onURL = [&](const QUrl&) { slotsFilled &= t.coordinator->ddcService() != nullptr; };
        t.coordinator->setUrlSchemeHandler(&handler);
        const QList<QUrl> urls = {QUrl(QStringLiteral("velmora://a")), QUrl(QStringLiteral("velmora://b")),
                                  QUrl(QStringLiteral("other://c"))};
        delegate.openURLs(urls);
        delegate.applicationWillFinishLaunching(); // configured already: the slot stays
        QCOMPARE(t.coordinator->urlSchemeHandler(), static_cast<URLSchemeHandling*>(&handler));
        // All three URLs reach the handler in order, including the one with the other scheme.
        QCOMPARE(handler.urls, std::vector<QUrl>(urls.begin(), urls.end()));
        QVERIFY(slotsFilled);
    }

    void menuBarButtonsOpenSettingsAndQuit()
    {
        ManualScheduler scheduler;
        TestCoordinator t;
        t.displays.list = {makeDisplay(1, true)};
        VelmoraApp app({}, *t.coordinator);
        app.launch();
        QCoreApplication::processEvents();
        auto* content = qobject_cast<MenuBarContentView*>(app.menuBarExtra()->content());
        QVERIFY(content);
        // Requests from the launch are cleared so that only those made by the button are checked.
        AppShell::shared().resetRequests();
        content->openSettings();
        QVERIFY(app.settingsWindow() && app.settingsWindow()->isVisible());
        const auto& asked = AppShell::shared().requests();
        QVERIFY(!asked.policies.empty());
        QCOMPARE(asked.policies.front(), ActivationPolicy::regular);
        QCOMPARE(asked.openedWindows, std::vector<QString>{QStringLiteral("settings")});
        QVERIFY(asked.activations >= 1);
        // A second press brings the same window forward.
        QPointer<SettingsWindow> first = app.settingsWindow();
        content->openSettings();
        QCOMPARE(app.settingsWindow(), first.data());
        // Quit asks for termination with code 0.
        content->quit();
        QCOMPARE(AppShell::shared().requests().terminations, std::vector<int>{0});
    }

    void laterLaunchRequestsReachTheRunningApp()
    {
        ManualScheduler scheduler;
        TestCoordinator t;
        VelmoraApp app({}, *t.coordinator);
        app.launch();
        QCoreApplication::processEvents();
        FakeURLHandler handler;
        t.coordinator->setUrlSchemeHandler(&handler);
        LaunchRequest request;
        request.urls = {QUrl(QStringLiteral("velmora://toggle-xdr"))};
        request.showSettings = true;
        // A single request can carry both a URL and --show-settings, and both are handled.
        app.handleLaunchRequest(request);
        QCOMPARE(int(handler.urls.size()), 1);
        QVERIFY(app.settingsWindow() && app.settingsWindow()->isVisible());
        // Without a tray, a plain relaunch brings the closed menu-bar window back.
        app.menuBarExtra()->window()->close();
        app.handleLaunchRequest(LaunchRequest{});
        QWidget* window = app.menuBarExtra()->window();
        QVERIFY(window->isVisible());
        // Focus is set only after activation, so the focus check below polls.
        QVERIFY(QTest::qWaitForWindowActive(window));
        // Once the window is active, its first stop holds the focus as a Tab would give it.
        QTRY_VERIFY(showsKeyboardFocus(QApplication::focusWidget()) && window->isAncestorOf(QApplication::focusWidget()));
    }

    // With a tray whose icon the keyboard cannot reach, a plain relaunch is the way in:
    // it opens the popup (centred, the icon's place being unknown here) with the focus on
    // its first Tab stop, ringed, and keys reach it. A relaunch with URLs or
    // --show-settings opens no popup.
    void plainRelaunchOpensThePopupForTheKeyboard()
    {
        ManualScheduler scheduler;
        TestCoordinator t;
        t.displays.list = {makeDisplay(1, true), makeDisplay(2, false)};
        // A tray is forced here. The scope guard restores automatic detection even when a failed
        // check returns early.
        MenuBarExtraHost::setSystemTrayAvailable(true);
        const auto restoreTray = qScopeGuard([] { MenuBarExtraHost::setSystemTrayAvailable(std::nullopt); });
        VelmoraApp app({}, *t.coordinator);
        app.launch();
        QCoreApplication::processEvents();
        MenuBarExtraHost* extra = app.menuBarExtra();
        QVERIFY(extra->usesTray());
        QWidget* popup = extra->window();
        // With a tray, the launch leaves the popup hidden.
        QVERIFY(!popup->isVisible());

        FakeURLHandler handler;
        t.coordinator->setUrlSchemeHandler(&handler);
        LaunchRequest withURL;
        withURL.urls = {QUrl(QStringLiteral("velmora://toggle-xdr"))};
        app.handleLaunchRequest(withURL);
        QCOMPARE(int(handler.urls.size()), 1);
        LaunchRequest withSettings;
        withSettings.showSettings = true;
        app.handleLaunchRequest(withSettings);
        QVERIFY(app.settingsWindow() && app.settingsWindow()->isVisible());
        // Neither the URL request nor the settings request opens the popup.
        QVERIFY(!popup->isVisible());

        // Only an empty request opens the popup, with the focus ringed on its first stop.
        app.handleLaunchRequest(LaunchRequest{});
        QVERIFY(popup->isVisible());
        QWidget* first = QApplication::focusWidget();
        QVERIFY(first && popup->isAncestorOf(first));
        QVERIFY(showsKeyboardFocus(first));
        // The first stop: Shift+Tab from the next one comes back to it.
        QTest::keyClick(first, Qt::Key_Tab);
        QWidget* second = QApplication::focusWidget();
        QVERIFY(second && second != first && popup->isAncestorOf(second));
        QTest::keyClick(second, Qt::Key_Backtab);
        QCOMPARE(QApplication::focusWidget(), first);
        // The popup must be centred horizontally on its screen's available area within 1 pixel, to
        // allow for integer rounding. The message prints both centres.
        const QRect available = popup->screen()->availableGeometry();
        QVERIFY2(std::abs(popup->geometry().center().x() - available.center().x()) <= 1,
                 qPrintable(QStringLiteral("%1 in %2").arg(popup->geometry().center().x()).arg(available.center().x())));

        // Open already: a relaunch leaves the focus where the keys put it.
        QTest::keyClick(first, Qt::Key_Tab);
        app.handleLaunchRequest(LaunchRequest{});
        QCOMPARE(QApplication::focusWidget(), second);
        // Closed by Escape, a relaunch opens it on its first stop again.
        QTest::keyClick(second, Qt::Key_Escape);
        QVERIFY(!popup->isVisible());
        // After Escape hid the popup, a relaunch opens it with the focus back on the first stop.
        app.handleLaunchRequest(LaunchRequest{});
        QVERIFY(popup->isVisible());
        QCOMPARE(QApplication::focusWidget(), first);
        // The popup is hidden so it is not left open for the next test.
        extra->hidePopup();
    }
};

VELMORA_APP_TEST_MAIN(AppLaunchTest)
#include "AppLaunchTest.moc"
