/*
 * Hosts the content widget either in a frameless popup toggled from a tray icon or, when install()
 * finds no tray, in a plain window shown at once. The other calls depend on install() having run,
 * since buildWindow() creates the single window they all check for. The host filters that window's
 * events and, once the popup is shown, its native window's too: a hide starts the reopen guard,
 * the first paint emits firstPainted, and a press outside the open popup goes through
 * passOnClosingClick(). place() picks the screen and popupPosition() does the clamping.
 */
#include "Shell/MenuBarExtraHost.h"

#include "Shell/AppShell.h"
#include "Theme/KeyboardFocus.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace velmora::app {

namespace {
// Set only by setSystemTrayAvailable(); while empty, install() asks Qt whether a tray exists.
std::optional<bool> trayAvailableOverride;

// The first control of `window` that Tab reaches, as Qt walks its focus chain.
QWidget* firstTabStop(QWidget* window)
{
    // Starts after the window itself and stops once the chain comes back round to it; widgets that
    // hand their focus to a proxy are skipped.
    for (QWidget* w = window->nextInFocusChain(); w && w != window; w = w->nextInFocusChain())
        if ((w->focusPolicy() & Qt::TabFocus) && w->isEnabled() && w->isVisibleTo(window) && window->isAncestorOf(w)
            && !w->focusProxy())
            return w;
    return nullptr;
}
} // namespace

void MenuBarExtraHost::setSystemTrayAvailable(std::optional<bool> available)
{
    trayAvailableOverride = available;
}

MenuBarExtraHost::MenuBarExtraHost(ContentFactory contentFactory, QIcon icon, QObject* parent)
    : QObject(parent), contentFactory_(std::move(contentFactory)), icon_(std::move(icon))
{
}

MenuBarExtraHost::~MenuBarExtraHost()
{
    // The window is built without a parent, so the host deletes it; the QPointer reads null if it
    // is gone already.
    delete window_.data();
    delete tray_;
}

void MenuBarExtraHost::install()
{
    if (trayAvailableOverride.value_or(QSystemTrayIcon::isSystemTrayAvailable())) {
        tray_ = new QSystemTrayIcon(icon_, this);
        tray_->setToolTip(QString::fromLatin1(kTitle));
        // Only a plain click or a double-click toggles; other activation reasons, such as a
        // context-menu request, are ignored.
        connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                togglePopup();
        });
        buildWindow(true);
        tray_->show();
    } else {
        buildWindow(false);
        window_->show();
    }
}

void MenuBarExtraHost::buildWindow(bool popup)
{
    // Qt::Popup makes Qt close the window on any click outside it and hold the pointer while it is
    // open, which passOnClosingClick() works around.
    auto* window = new QWidget(nullptr, popup ? Qt::Popup | Qt::FramelessWindowHint : Qt::Window);
    window->setObjectName(popup ? QStringLiteral("menuBarPopup") : QStringLiteral("menuBarWindow"));
    window->setWindowTitle(QString::fromLatin1(kTitle));
    window->setWindowIcon(icon_);
    // The menu-bar extra's window never counts as one of the app's own windows.
    AppShell::setWindowClassName(window, QString::fromLatin1(AppShell::kStatusBarWindowClass));
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    // Without a factory an empty widget takes its place, so content_ is set once this returns.
    content_ = contentFactory_ ? contentFactory_(window) : new QWidget(window);
    content_->setFixedWidth(kPopupWidth);
    layout->addWidget(content_);
    window->installEventFilter(this);
    window_ = window;
}

bool MenuBarExtraHost::eventFilter(QObject* watched, QEvent* event)
{
    // Events of the popup's native window: only presses and releases may be consumed here, and
    // everything else passes on.
    if (watched && watched == watchedHandle_.data())
        return passOnClosingClick(event) || QObject::eventFilter(watched, event);
    if (watched == window_) {
        // The native window exists once the popup shows: its mouse events are watched
        // before the popup's own handling sees them.
        if (event->type() == QEvent::Show && tray_ && window_->windowHandle() &&
            window_->windowHandle() != watchedHandle_) {
            if (watchedHandle_)
                watchedHandle_->removeEventFilter(this);
            watchedHandle_ = window_->windowHandle();
            watchedHandle_->installEventFilter(this);
        }
        // Hide starts the timer that togglePopup() compares against kTrayReopenGuardMs.
        if (event->type() == QEvent::Hide)
            sinceHidden_.start();
        else if (event->type() == QEvent::WindowActivate && focusFirstStopOnActivation_)
            QMetaObject::invokeMethod(this, &MenuBarExtraHost::focusFirstStop, Qt::QueuedConnection);
        else if (event->type() == QEvent::Paint && !painted_) {
            // painted_ is never reset, so firstPainted is emitted at most once per host.
            painted_ = true;
            QMetaObject::invokeMethod(this, &MenuBarExtraHost::firstPainted, Qt::QueuedConnection);
        }
    }
    return QObject::eventFilter(watched, event);
}

bool MenuBarExtraHost::passOnClosingClick(QEvent* event)
{
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease)
        return false;
    auto* mouse = static_cast<QMouseEvent*>(event);
    const QPointF global = mouse->globalPosition();
    const auto deliver = [&](QWindow* target, QEvent::Type as) {
        const QPointF local = target->mapFromGlobal(global);
        QMouseEvent passed(as, local, local, global, mouse->button(), mouse->buttons(), mouse->modifiers(),
                           mouse->pointingDevice());
        QCoreApplication::sendEvent(target, &passed);
    };

    if (type == QEvent::MouseButtonRelease) {
        // The release of the closing press, when it still reaches the closed popup.
        if (!closingClickTarget_ || window_->isVisible() || mouse->button() != closingClickButton_)
            return false;
        QPointer<QWindow> target = std::exchange(closingClickTarget_, nullptr);
        deliver(target, QEvent::MouseButtonRelease);
        return true;
    }
    // A press inside the open popup belongs to the popup itself.
    if (!window_->isVisible() || window_->rect().contains(window_->mapFromGlobal(global.toPoint())))
        return false;
    hidePopup();
    closingClickTarget_ = nullptr;
    QWidget* under = QApplication::widgetAt(global.toPoint());
    QWidget* top = under ? under->window() : nullptr;
    // Nothing of this app under the pointer, or the popup itself: the press is only swallowed.
    if (!top || top == window_)
        return true;
    // A modal dialog keeps the clicks from the windows it blocks, as it would without the popup.
    if (QWidget* modal = QApplication::activeModalWidget(); modal && modal != top && !modal->isAncestorOf(top))
        return true;
    QWindow* target = top->windowHandle();
    if (!target)
        return true;
    // The window is activated first, as a real click would do, unless it is meant to show without
    // activation.
    if (!top->isActiveWindow() && !top->testAttribute(Qt::WA_ShowWithoutActivating)) {
        top->activateWindow();
        top->raise();
    }
    closingClickTarget_ = target;
    closingClickButton_ = mouse->button();
    deliver(target, QEvent::MouseButtonPress);
    return true;
}

void MenuBarExtraHost::togglePopup()
{
    if (!window_)
        return;
    // An open popup closes. A closed one reopens only if it was not hidden within
    // kTrayReopenGuardMs: hidden at 0 ms and activated at 120 ms, it stays closed.
    if (window_->isVisible()) {
        hidePopup();
        return;
    }
    // The click that closed the popup from outside also lands here.
    if (sinceHidden_.isValid() && sinceHidden_.elapsed() < kTrayReopenGuardMs)
        return;
    showPopup();
}

void MenuBarExtraHost::fitToContent()
{
    if (!window_)
        return;
    window_->adjustSize();
    if (tray_ && window_->isVisible())
        place();
}

void MenuBarExtraHost::showPopup()
{
    if (!window_)
        return;
    window_->adjustSize();
    if (tray_)
        place();
    AppShell::makeKeyAndOrderFront(window_);
}

void MenuBarExtraHost::openForKeyboard()
{
    if (!window_)
        return;
    treatNextFocusAsKeyboard();
    // This is read before the window is brought forward, which makes it visible.
    const bool wasOpen = window_->isVisible();
    window_->adjustSize();
    if (tray_)
        place(true);
    // A window that becomes active hands the focus on itself, without the keyboard's
    // reason: the first stop takes it once the window is active. A popup is never the
    // active window; it takes it at once.
    focusFirstStopOnActivation_ = !(wasOpen && window_->focusWidget()) && !tray_ && !window_->isActiveWindow();
    AppShell::makeKeyAndOrderFront(window_);
    if (wasOpen && window_->focusWidget())
        return;
    if (!focusFirstStopOnActivation_)
        focusFirstStop();
}

void MenuBarExtraHost::focusFirstStop()
{
    focusFirstStopOnActivation_ = false;
    QWidget* first = firstTabStop(window_);
    if (!first)
        return;
    // As a Tab would from nowhere: the keyboard's place shows at once.
    if (first->hasFocus())
        first->clearFocus();
    first->setFocus(Qt::TabFocusReason);
}

void MenuBarExtraHost::place(bool centreWhenUnknown)
{
    QRect icon = tray_->geometry();
    QScreen* screen = icon.isValid() ? QGuiApplication::screenAt(icon.center()) : nullptr;
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, 1920, 1080);
    if (!icon.isValid() && centreWhenUnknown) {
        const QSize size = window_->size();
        // The +1 offsets center() rounding down. For an available area of 0..1919, the centre is
        // 959, so a 400 px window gets x = 959 + 1 - 200 = 760, leaving 760 px on each side.
        const int x = available.center().x() + 1 - size.width() / 2;
        const int y = available.center().y() + 1 - size.height() / 2;
        // std::max keeps the upper bound no lower than the lower one, as std::clamp requires, so a
        // window larger than the area sits at its left or top edge.
        window_->move(std::clamp(x, available.left(), std::max(available.left(), available.right() + 1 - size.width())),
                      std::clamp(y, available.top(), std::max(available.top(), available.bottom() + 1 - size.height())));
        return;
    }
    if (!icon.isValid())
        icon = QRect(available.right() - 24, available.top(), 24, 0);
    window_->move(popupPosition(icon, window_->size(), available));
}

void MenuBarExtraHost::hidePopup()
{
    if (window_ && window_->isVisible())
        window_->hide();
}

QPoint MenuBarExtraHost::popupPosition(const QRect& iconGeometry, const QSize& popupSize, const QRect& available)
{
    // An icon in the upper half puts the popup below it with a 4 px gap, otherwise above it. For
    // an icon at (1880,0,24,24) on 0,0,1920,1080 with a 400x300 popup, x = 1891 - 200 = 1691,
    // clamped to 1520, and y = 23 + 1 + 4 = 28.
    const bool below = iconGeometry.center().y() < available.center().y();
    int x = iconGeometry.center().x() - popupSize.width() / 2;
    int y = below ? iconGeometry.bottom() + 1 + 4 : iconGeometry.top() - popupSize.height() - 4;
    x = std::clamp(x, available.left(), std::max(available.left(), available.right() + 1 - popupSize.width()));
    y = std::clamp(y, available.top(), std::max(available.top(), available.bottom() + 1 - popupSize.height()));
    return {x, y};
}

} // namespace velmora::app
