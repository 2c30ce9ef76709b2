#include "Shell/AppShell.h"

#include <QApplication>
#include <QVariant>

namespace velmora::app {

namespace {
constexpr const char* kIdentifierProperty = "velmoraWindowIdentifier";
constexpr const char* kClassProperty = "velmoraWindowClass";
} // namespace

AppShell& AppShell::shared()
{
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

void AppShell::setActivationPolicy(ActivationPolicy policy)
{
    requests_.policies.push_back(policy);
    if (policy == policy_)
        return;
    policy_ = policy;
    applyPolicyToWindows();
    emit activationPolicyChanged();
}

void AppShell::applyPolicyToWindows()
{
    const bool tool = policy_ == ActivationPolicy::accessory;
    for (const WindowRecord& record : windows()) {
        QWidget* w = record.window;
        if (!w || !record.isVisible || record.className == QLatin1String(kStatusBarWindowClass))
            continue;
        const Qt::WindowType type = w->windowType();
        if (type == Qt::Popup || type == Qt::ToolTip || type == Qt::SplashScreen)
            continue;
        if (w->testAttribute(Qt::WA_DontShowOnScreen))
            continue;
        if ((type == Qt::Tool) == tool)
            continue;
        const QRect geometry = w->geometry();
        w->setWindowFlag(Qt::Window, !tool);
        w->setWindowFlag(Qt::Tool, tool);
        w->setGeometry(geometry);
        w->show(); // changing the type hides the window
    }
}

void AppShell::activateIgnoringOtherApps()
{
    ++requests_.activations;
    QWidget* front = nullptr;
    for (const WindowRecord& record : windows()) {
        if (record.isVisible && record.level == kNormalWindowLevel && record.window)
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
        record.className = cls.isValid() ? cls.toString() : QString::fromLatin1(w->metaObject()->className());
        record.title = w->windowTitle();
        record.identifier = w->property(kIdentifierProperty).toString();
        record.isVisible = w->isVisible();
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
    return opener_ && opener_(identifier);
}

bool AppShell::openSystemSettings(const QUrl& url)
{
    requests_.openedSystemSettings.push_back(url);
    return true;
}

void AppShell::terminate(int status)
{
    requests_.terminations.push_back(status);
    if (!terminationEnabled_)
        return;
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, [status] { QCoreApplication::exit(status); }, Qt::QueuedConnection);
}

} // namespace velmora::app
