#include "Shell/MenuBarExtraHost.h"

#include "Shell/AppShell.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

#include <algorithm>

namespace velmora::app {

MenuBarExtraHost::MenuBarExtraHost(ContentFactory contentFactory, QIcon icon, QObject* parent)
    : QObject(parent), contentFactory_(std::move(contentFactory)), icon_(std::move(icon))
{
}

MenuBarExtraHost::~MenuBarExtraHost()
{
    delete window_.data();
    delete tray_;
}

void MenuBarExtraHost::install()
{
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        tray_ = new QSystemTrayIcon(icon_, this);
        tray_->setToolTip(QString::fromLatin1(kTitle));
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
    auto* window = new QWidget(nullptr, popup ? Qt::Popup | Qt::FramelessWindowHint : Qt::Window);
    window->setObjectName(popup ? QStringLiteral("menuBarPopup") : QStringLiteral("menuBarWindow"));
    window->setWindowTitle(QString::fromLatin1(kTitle));
    window->setWindowIcon(icon_);
    // The menu-bar extra's window never counts as one of the app's own windows.
    AppShell::setWindowClassName(window, QString::fromLatin1(AppShell::kStatusBarWindowClass));
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    content_ = contentFactory_ ? contentFactory_(window) : new QWidget(window);
    content_->setFixedWidth(kPopupWidth);
    layout->addWidget(content_);
    window->installEventFilter(this);
    window_ = window;
}

bool MenuBarExtraHost::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == window_) {
        if (event->type() == QEvent::Hide)
            sinceHidden_.start();
        else if (event->type() == QEvent::Paint && !painted_) {
            painted_ = true;
            QMetaObject::invokeMethod(this, &MenuBarExtraHost::firstPainted, Qt::QueuedConnection);
        }
    }
    return QObject::eventFilter(watched, event);
}

void MenuBarExtraHost::togglePopup()
{
    if (!window_)
        return;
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

void MenuBarExtraHost::place()
{
    QRect icon = tray_->geometry();
    QScreen* screen = icon.isValid() ? QGuiApplication::screenAt(icon.center()) : nullptr;
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, 1920, 1080);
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
    const bool below = iconGeometry.center().y() < available.center().y();
    int x = iconGeometry.center().x() - popupSize.width() / 2;
    int y = below ? iconGeometry.bottom() + 1 + 4 : iconGeometry.top() - popupSize.height() - 4;
    x = std::clamp(x, available.left(), std::max(available.left(), available.right() + 1 - popupSize.width()));
    y = std::clamp(y, available.top(), std::max(available.top(), available.bottom() + 1 - popupSize.height()));
    return {x, y};
}

} // namespace velmora::app
