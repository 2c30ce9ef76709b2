/*
 * Tags widgets with dynamic properties and reads them back in windows() to build the window list
 * that activation and policy changes walk. setActivationPolicy re-flags the program's own visible
 * windows between Qt::Window and Qt::Tool. Every public request is first appended to requests_, so
 * tests can inspect it even when nothing else happens. The single instance is created on the first
 * shared() call.
 */
#include "Shell/AppShell.h"

#include <QApplication>
#include <QVariant>

#include <cstdio>

namespace velmora::app {

namespace {
constexpr const char* kIdentifierProperty = "velmoraWindowIdentifier";
constexpr const char* kClassProperty = "velmoraWindowClass";
constexpr const char* kOwnWindowProperty = "velmoraOwnWindow";

// The window Qt makes for a tray icon on X11 and hands to the tray host to embed.
bool isTrayIconWindow(const QWidget* w)
{
    return w->inherits("QSystemTrayIconSys");
}
} // namespace

AppShell& AppShell::shared()
{
    // Heap-allocated and never deleted here, so no static destruction order at exit touches it.
    static AppShell* const instance = new AppShell;
    return *instance;
}

void AppShell::setWindowIdentifier(QWidget* window, const QString& identifier)
{
    if (window)
        window->setProperty(kIdentifierProperty, identifier);
}

void AppShell::setWindowClassName(QWidget* window, const QString& className)
{
    if (window)
        window->setProperty(kClassProperty, className);
}

void AppShell::registerOwnWindow(QWidget* window)
{
    if (window)
        window->setProperty(kOwnWindowProperty, true);
}

void AppShell::setActivationPolicy(ActivationPolicy policy)
{
    // Recorded before the early return, so a request for the current policy still shows up in
    // requests().policies.
    requests_.policies.push_back(policy);
    if (policy == policy_)
        return;
    policy_ = policy;
    applyPolicyToWindows();
    // Test switch: scripts driving the real app wait for this line rather than for a time.
    static const bool report = qEnvironmentVariableIntValue("VELMORA_TEST_REPORT_POLICY") == 1;
    if (report) {
        std::printf("activation-policy %s\n", policy == ActivationPolicy::accessory ? "accessory" : "regular");
        std::fflush(stdout);
    }
    emit activationPolicyChanged();
}

void AppShell::applyPolicyToWindows()
{
    const bool tool = policy_ == ActivationPolicy::accessory;
    for (const WindowRecord& record : windows()) {
        QWidget* w = record.window;
        // Changing a window's type re-creates its native window; only the program's own
        // windows can take that (a tray icon's window would leave the tray host for good).
        if (!w || !record.isOwn || !record.isVisible || w->testAttribute(Qt::WA_DontShowOnScreen))
            continue;
        const Qt::WindowType type = w->windowType();
        if (type != Qt::Window && type != Qt::Tool)
            continue;
        // Skips windows that already have the wanted type, e.g. a Tool window while the policy is
        // accessory.
        if ((type == Qt::Tool) == tool)
            continue;
        // Saved because re-creating the native window can move it; it is put back once the flags
        // change.
        const QRect geometry = w->geometry();
        // The type bits overlap (Qt::Tool includes Qt::Window's bit): set the type whole.
        w->setWindowFlags((w->windowFlags() & ~Qt::WindowType_Mask) | (tool ? Qt::Tool : Qt::Window));
        w->setGeometry(geometry);
        w->show(); // changing the type hides the window
    }
}

void AppShell::activateIgnoringOtherApps()
{
    ++requests_.activations;
    QWidget* front = nullptr;
    // Later qualifying windows overwrite earlier ones, so the last match in topLevelWidgets()
    // order wins; a visible active window then takes precedence over it.
    for (const WindowRecord& record : windows()) {
        if (record.isVisible && record.level == kNormalWindowLevel && record.window &&
            record.className != QLatin1String(kStatusBarWindowClass))
            front = record.window;
    }
    if (QWidget* active = QApplication::activeWindow(); active && active->isVisible())
        front = active;
    if (front) {
        front->raise();
        front->activateWindow();
    }
}

std::vector<WindowRecord> AppShell::windows() const
{
    std::vector<WindowRecord> list;
    const QWidgetList tops = QApplication::topLevelWidgets();
    for (QWidget* w : tops) {
        if (!w->isWindow())
            continue;
        WindowRecord record;
        record.window = w;
        const QVariant cls = w->property(kClassProperty);
        // A class name set through setWindowClassName beats both tray detection and the Qt
        // meta-class name.
        if (cls.isValid())
            record.className = cls.toString();
        else if (isTrayIconWindow(w))
            record.className = QString::fromLatin1(kStatusBarWindowClass);
        else
            record.className = QString::fromLatin1(w->metaObject()->className());
        record.isOwn = w->property(kOwnWindowProperty).toBool();
        record.title = w->windowTitle();
        record.identifier = w->property(kIdentifierProperty).toString();
        record.isVisible = w->isVisible();
        // Popups and tooltips get level 101, stay-on-top windows get 3, and everything else gets
        // 0, the level activateIgnoringOtherApps looks for.
        if (w->windowType() == Qt::Popup || w->windowType() == Qt::ToolTip)
            record.level = kPopUpMenuWindowLevel;
        else if (w->windowFlags().testFlag(Qt::WindowStaysOnTopHint))
            record.level = kFloatingWindowLevel;
        else
            record.level = kNormalWindowLevel;
        list.push_back(std::move(record));
    }
    return list;
}

void AppShell::makeKeyAndOrderFront(QWidget* window)
{
    if (!window)
        return;
    // showNormal restores a minimized window; a plain show() would leave it minimized.
    if (window->isMinimized())
        window->showNormal();
    else
        window->show();
    window->raise();
    window->activateWindow();
}

bool AppShell::openWindow(const QString& identifier)
{
    requests_.openedWindows.push_back(identifier);
    // Recorded even when no opener is installed, and answered false in that case.
    return opener_ && opener_(identifier);
}

bool AppShell::openSystemSettings(const QUrl& url)
{
    requests_.openedSystemSettings.push_back(url);
    // Nothing is opened; the answer is always true.
    return true;
}

void AppShell::terminate(int status)
{
    requests_.terminations.push_back(status);
    // The status is recorded even when termination is disabled.
    if (!terminationEnabled_)
        return;
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, [status] { QCoreApplication::exit(status); }, Qt::QueuedConnection);
}

} // namespace velmora::app
