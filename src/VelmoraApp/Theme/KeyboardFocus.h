#pragma once
// Where the keyboard focus is, for a person who moves it with the keyboard: whether a
// control shows its focus ring, and the scrolling that keeps the focused control in view.
//
// One application-wide watcher (started with the QApplication) follows the person's
// input and every focus change. Focus that moves after a key press (Tab, Backtab, a
// shortcut, an arrow key, a control made again after Space) is keyboard focus; after a
// mouse press it is not, until the next key: neither the click's own focus (a ring would
// read as "selected") nor where Qt hands the focus on when the clicked control is
// disabled, hidden or deleted. Focus that comes back with its window (an alert or a menu
// closed) shows its ring again only if it showed it before and the last input was a key.
// Wherever the keyboard moves the focus, each scroll area around the control scrolls it
// into view (nested ones too, and whatever made the Tab chain), so a container that only
// scrolls needs no focus of its own.
#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QVariant>

class QAbstractScrollArea;
class QLayout;
class QScrollArea;
class QWidget;

namespace velmora::app {

// Whether `widget` has the focus and the person moves it by keyboard: what a focus ring
// is drawn for (LiquidGlassTheme::paintFocusRing, and the style sheets' rings through
// the widget's "keyboardFocus" property).
bool showsKeyboardFocus(const QWidget* widget);

// Counts what follows as the keyboard's doing, as a key press would: for a window opened
// for a person who came by keys (a plain relaunch from the application menu), whose
// first stop must show where the keyboard is before any key reached this program.
void treatNextFocusAsKeyboard();

// Scrolls `area` so the whole of `widget` shows with `margin` around it (room for a focus
// ring), or as much as fits from its top when it is longer than the view, with the
// layouts between them settled first: a control focused in the turn its list changed is
// placed where it will be, not where it was.
void ensureSettledWidgetVisible(QScrollArea* area, QWidget* widget, int margin);

// A scroll area that only scrolls what it holds: it takes no focus (its controls are the
// stops, and focus on one scrolls it into view).
void makeScrollOnly(QAbstractScrollArea* area);

// Keeps the focus on its control while a list of items (the widgets of `layout`, each
// naming itself by its `keyProperty`) is made again: made before the items go, it notes
// which control of which item has the focus and takes the focus off it, so Qt does not
// hand it on down the window as the items are hidden; `restore()`, after the new items
// are in the layout, gives it to the same control of the item with the same key, or,
// when that item is gone, to the same control of the item now at its place (the last
// one when the list got shorter), or else to the control before the list.
class FocusKeeper {
public:
    FocusKeeper(QLayout* layout, const char* keyProperty);
    void restore();

private:
    QLayout* layout_;
    QByteArray keyProperty_;
    bool held_ = false;
    QVariant key_;
    QString control_;
    int index_ = -1;
    QPointer<QWidget> before_;
};

} // namespace velmora::app
