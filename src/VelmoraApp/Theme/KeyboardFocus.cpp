#include "Theme/KeyboardFocus.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QCoreApplication>
#include <QFocusEvent>
#include <QLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <vector>

namespace velmora::app {

namespace {

constexpr const char* kKeyboardFocusProperty = "keyboardFocus";
// Room kept around a control scrolled into view, so its ring and a little of what lies
// beyond it show.
constexpr int kScrollMargin = 20;

// Whether the person's last input was a key (rather than a mouse button or a touch).
bool lastInputWasKey = false;
// Whether a control showed its ring when its window lost the focus (to an alert, a menu,
// another window): the focus that comes back with the window shows it again.
constexpr const char* kRingWhenLeftProperty = "velmoraRingWhenLeft";

bool isPress(QEvent::Type type)
{
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::NonClientAreaMouseButtonPress:
    case QEvent::NonClientAreaMouseButtonDblClick:
    case QEvent::TouchBegin:
    case QEvent::TabletPress: return true;
    default: return false;
    }
}

bool isWindowReason(Qt::FocusReason reason)
{
    return reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason;
}

// A style sheet reads the property when the widget is polished: polish it again when the
// value changes, for the sheets that draw a ring by it.
void setKeyboardFocusProperty(QWidget* widget, bool on)
{
    if (widget->property(kKeyboardFocusProperty).toBool() == on)
        return;
    widget->setProperty(kKeyboardFocusProperty, on);
    if (widget->styleSheet().contains(QLatin1String(kKeyboardFocusProperty))) {
        widget->style()->unpolish(widget);
        widget->style()->polish(widget);
    }
    widget->update();
}

void scrollIntoView(QWidget* widget)
{
    // Innermost first: the outer areas then see where the inner one put it.
    for (QWidget* parent = widget->parentWidget(); parent && !parent->isWindow(); parent = parent->parentWidget()) {
        auto* area = qobject_cast<QScrollArea*>(parent);
        if (area && area->widget() && area->widget()->isAncestorOf(widget))
            ensureSettledWidgetVisible(area, widget, kScrollMargin);
    }
}

// Scrolls again once the posted layout requests of this turn have run: a control focused
// in the turn its list was made again (a key pressed while the rows change) only then
// has its final place.
void scrollIntoViewWhenSettled(QWidget* widget)
{
    QTimer::singleShot(0, widget, [widget = QPointer<QWidget>(widget)] {
        if (widget && showsKeyboardFocus(widget))
            scrollIntoView(widget);
    });
}

// The focus reason alone does not say who moved the focus: Qt hands the focus on with
// Tab's reason when the focused control is disabled, hidden or deleted (after a click on
// it as well), and a dialog gives its first control Tab's reason as it opens. So the ring
// follows the person's last input: a key press makes the focus that follows keyboard
// focus (Tab, a shortcut, an arrow key in a list, a control made again after Space), a
// mouse press makes it not, until the next key.
class FocusWatcher : public QObject {
public:
    using QObject::QObject;

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const QEvent::Type type = event->type();
        if (type == QEvent::KeyPress && event->spontaneous()) {
            lastInputWasKey = true;
            return false;
        }
        if (isPress(type) && event->spontaneous()) {
            lastInputWasKey = false;
            return false;
        }
        if ((type != QEvent::FocusIn && type != QEvent::FocusOut) || !watched->isWidgetType())
            return false;
        auto* widget = static_cast<QWidget*>(watched);
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        if (type == QEvent::FocusOut) {
            if (isWindowReason(reason))
                widget->setProperty(kRingWhenLeftProperty, widget->property(kKeyboardFocusProperty).toBool());
            setKeyboardFocusProperty(widget, false);
            return false;
        }
        const QVariant ringWhenLeft = widget->property(kRingWhenLeftProperty);
        widget->setProperty(kRingWhenLeftProperty, QVariant());
        bool ring = lastInputWasKey;
        if (reason == Qt::MouseFocusReason)
            ring = false;
        else if (isWindowReason(reason) && ringWhenLeft.isValid())
            ring = ring && ringWhenLeft.toBool(); // as it was before the alert or the menu
        setKeyboardFocusProperty(widget, ring);
        // A control the keyboard moved to shows. Focus the program hands on (a window coming
        // back, a control made again in its place) leaves the page where the person
        // scrolled it; a click lands on what is in view.
        if (ring && (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason ||
                     reason == Qt::ShortcutFocusReason)) {
            scrollIntoView(widget);
            scrollIntoViewWhenSettled(widget);
        }
        return false;
    }
};

void startWatching()
{
    if (qobject_cast<QApplication*>(QCoreApplication::instance()))
        qApp->installEventFilter(new FocusWatcher(qApp));
}

} // namespace

// With the application, before any window: every test program and the app alike.
Q_COREAPP_STARTUP_FUNCTION(startWatching)

void ensureSettledWidgetVisible(QScrollArea* area, QWidget* widget, int margin)
{
    QWidget* content = area->widget();
    if (!content || !content->isAncestorOf(widget))
        return;
    // Where the widget will be: layouts invalidated this turn place their widgets only
    // when their posted requests run, from the inside out, one turn per level, and the
    // scroll bar's range follows the content's size. Activated from the outside in, each
    // one places the next with its final size, and the range is the final one too.
    std::vector<QWidget*> chain;
    for (QWidget* w = widget; w && w != area->viewport(); w = w->parentWidget())
        chain.push_back(w);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        if (QLayout* layout = (*it)->layout())
            layout->activate();
    if (area->widgetResizable()) {
        // The area fits its content to the viewport on its own posted request.
        const QSize viewport = area->viewport()->size();
        const int height = content->hasHeightForWidth() ? content->heightForWidth(viewport.width())
                                                       : content->minimumSizeHint().height();
        if (content->height() < height)
            content->resize(content->width(), height);
    }
    // The whole control, not QScrollArea::ensureWidgetVisible's idea of it: for a text box
    // that takes input (a preview, a field) it scrolls to the text cursor alone, so a box
    // whose first line shows stays cut by the edge. One longer than the view shows from
    // its start, as much as fits.
    const QRect shown(-content->pos(), area->viewport()->size());
    QRect wanted(widget->mapTo(content, QPoint(0, 0)), widget->size());
    if (shown.contains(wanted))
        return;
    wanted.adjust(-margin, -margin, margin, margin);
    // How far the view moves along one axis: none when the control already shows whole.
    const auto shift = [](int start, int length, int shownStart, int shownLength) {
        if (length > shownLength || start < shownStart)
            return start - shownStart;
        if (start + length > shownStart + shownLength)
            return start + length - (shownStart + shownLength);
        return 0;
    };
    QScrollBar* across = area->horizontalScrollBar();
    const int sideways = shift(wanted.left(), wanted.width(), shown.left(), shown.width());
    across->setValue(across->value() + (area->isRightToLeft() ? -sideways : sideways));
    QScrollBar* down = area->verticalScrollBar();
    down->setValue(down->value() + shift(wanted.top(), wanted.height(), shown.top(), shown.height()));
}

bool showsKeyboardFocus(const QWidget* widget)
{
    return widget && widget->hasFocus() && widget->property(kKeyboardFocusProperty).toBool();
}

void treatNextFocusAsKeyboard()
{
    lastInputWasKey = true;
}

void makeScrollOnly(QAbstractScrollArea* area)
{
    if (!area)
        return;
    area->setFocusPolicy(Qt::NoFocus);
    area->viewport()->setFocusPolicy(Qt::NoFocus);
}

namespace {

// The widgets of `layout` in its order.
std::vector<QWidget*> itemsOf(QLayout* layout)
{
    std::vector<QWidget*> items;
    for (int i = 0; layout && i < layout->count(); ++i)
        if (QWidget* widget = layout->itemAt(i)->widget())
            items.push_back(widget);
    return items;
}

bool canTakeFocus(const QWidget* widget)
{
    return (widget->focusPolicy() & Qt::TabFocus) && widget->isEnabled() && !widget->isHidden();
}

} // namespace

FocusKeeper::FocusKeeper(QLayout* layout, const char* keyProperty) : layout_(layout), keyProperty_(keyProperty)
{
    QWidget* focus = QApplication::focusWidget();
    if (!focus || !layout_)
        return;
    const std::vector<QWidget*> items = itemsOf(layout_);
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i] != focus && !items[i]->isAncestorOf(focus))
            continue;
        held_ = true;
        key_ = items[i]->property(keyProperty_.constData());
        control_ = focus->objectName();
        index_ = int(i);
        for (QWidget* w = focus->previousInFocusChain(); w && w != focus; w = w->previousInFocusChain()) {
            if (w->window() != focus->window())
                continue;
            const bool inList = std::any_of(items.begin(), items.end(),
                                            [w](QWidget* item) { return item == w || item->isAncestorOf(w); });
            if (!inList && canTakeFocus(w) && w->isVisible()) {
                before_ = w;
                break;
            }
        }
        focus->clearFocus();
        return;
    }
}

void FocusKeeper::restore()
{
    if (!held_)
        return;
    held_ = false;
    const std::vector<QWidget*> items = itemsOf(layout_);
    QWidget* item = nullptr;
    for (QWidget* candidate : items)
        if (candidate->property(keyProperty_.constData()) == key_)
            item = candidate;
    if (!item && !items.empty())
        item = items[size_t(std::min(index_, int(items.size()) - 1))];
    QWidget* target = nullptr;
    if (item) {
        // A new item waits for its layout to show it on a later turn. Until then a control
        // in it cannot take the focus of a popup, which is never the active window: Qt
        // only notes it as the popup's focus child, so keys reach it but it gets no
        // focus-in (no ring, nothing to scroll into view) and Tab starts again from the
        // popup's first stop. Show it now, as the layout would, unless it was hidden on
        // purpose.
        layout_->activate();
        if (item->isHidden() && !item->testAttribute(Qt::WA_WState_ExplicitShowHide) &&
            layout_->parentWidget()->isVisible())
            item->show();
        if (item->objectName() == control_ && canTakeFocus(item))
            target = item;
        for (QWidget* child : item->findChildren<QWidget*>(control_))
            if (!target && canTakeFocus(child))
                target = child;
        if (!target)
            for (QWidget* child : item->findChildren<QWidget*>())
                if (!target && canTakeFocus(child))
                    target = child;
    }
    if (!target)
        target = before_;
    if (target)
        target->setFocus(Qt::OtherFocusReason);
}

} // namespace velmora::app
