#pragma once
// The menu-bar extra on this desktop: a tray icon whose click toggles a frameless popup
// (400 px wide) placed next to the icon and kept inside that screen's available area.
// Without a system tray the same content opens as a small normal window titled
// "Velmora", so the app stays usable. The content widget is built once and kept, so its
// cards keep their state between openings.
#include <QElapsedTimer>
#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <QWindow>

#include <functional>
#include <memory>
#include <optional>

class QSystemTrayIcon;

namespace velmora::app {

class MenuBarExtraHost : public QObject {
    Q_OBJECT

public:
    using ContentFactory = std::function<QWidget*(QWidget* parent)>;

    static constexpr int kPopupWidth = 400;
    static constexpr const char* kTitle = "Velmora";
    // A click on the icon that closes the open popup (Qt closes a popup on any click
    // outside it) also reaches the icon; an activation this soon after the popup closed
    // is that same click and must not reopen it.
    static constexpr int kTrayReopenGuardMs = 250;

    MenuBarExtraHost(ContentFactory contentFactory, QIcon icon, QObject* parent = nullptr);
    ~MenuBarExtraHost() override;

    // Shows the tray icon, or the fallback window when no tray is available.
    void install();
    bool usesTray() const { return tray_ != nullptr; }

    void togglePopup();
    void showPopup();
    // Opens the popup for a person at the keyboard (a plain relaunch, the way in for one
    // who cannot reach the tray icon): placed as a click places it, or centred on the
    // screen when the icon's place is unknown, brought forward and activated, with the
    // focus on its first Tab stop (kept where it is when the popup is open already).
    void openForKeyboard();
    void hidePopup();
    // After the content's height changed: resize the window and, when the popup is open,
    // place it again.
    void fitToContent();
    // The window that holds the content: the popup, or the fallback window.
    QWidget* window() const { return window_; }
    QWidget* content() const { return content_; }
    QSystemTrayIcon* trayIcon() const { return tray_; }

    // Where a popup of this size goes for an icon at `iconGeometry` on a screen whose
    // available area is `available`: centred under the icon (above it when the icon is in
    // the lower half), never outside the area.
    static QPoint popupPosition(const QRect& iconGeometry, const QSize& popupSize, const QRect& available);

    // Tests stand in for a desktop with (true) or without (false) a system tray; nullopt
    // asks the desktop. Read by install().
    static void setSystemTrayAvailable(std::optional<bool> available);

signals:
    // Once, when the popup (or fallback window) has painted for the first time.
    void firstPainted();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildWindow(bool popup);
    // The popup holds the pointer while it is open, so the press that closes it from
    // outside reaches the popup, not the window under the pointer: a person's first click
    // into a settings page or a picture-in-picture button would do nothing. The popup
    // closes and the press (and its release, when the release reaches the popup too) goes
    // on to the window of this app under the pointer, as if the popup had not been there.
    bool passOnClosingClick(QEvent* event);
    // `centreWhenUnknown`: without the icon's geometry the popup goes to the middle of the
    // screen rather than under the top right corner, where the icon most often is.
    void place(bool centreWhenUnknown = false);
    void focusFirstStop();

    ContentFactory contentFactory_;
    QIcon icon_;
    QSystemTrayIcon* tray_ = nullptr;
    QPointer<QWidget> window_;
    QPointer<QWidget> content_;
    QPointer<QWindow> watchedHandle_;
    // The window the closing press went on to, until its button's release follows it.
    QPointer<QWindow> closingClickTarget_;
    Qt::MouseButton closingClickButton_ = Qt::NoButton;
    QElapsedTimer sinceHidden_;
    bool painted_ = false;
    bool focusFirstStopOnActivation_ = false;
};

} // namespace velmora::app
