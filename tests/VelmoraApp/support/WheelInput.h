#pragma once
// A mouse-wheel turn as the window system delivers it: a spontaneous event to the shown
// window, which hands it to the widget under the pointer; an ignored event then travels
// on to the parents the way a real one does.
#include <QApplication>
#include <QSpontaneKeyEvent>
#include <QWheelEvent>
#include <QWidget>
#include <QWindow>

namespace velmora::apptest {

// Turns the wheel by `notches` (negative: towards the user, so a list moves on to what
// is below) with the pointer at `pos` of `widget`, whose window must be shown;
// `horizontal` tilts the wheel instead. True when some widget took the event.
inline bool turnWheel(QWidget* widget, QPoint pos, int notches, bool horizontal = false)
{
    QWidget* top = widget->window();
    QWindow* window = top->windowHandle();
    if (!window)
        return false;
    const QPoint inWindow = widget->mapTo(top, pos);
    const QPoint delta = horizontal ? QPoint(120 * notches, 0) : QPoint(0, 120 * notches);
    QWheelEvent event(QPointF(inWindow), QPointF(top->mapToGlobal(inWindow)), QPoint(), delta, Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QSpontaneKeyEvent::setSpontaneous(&event);
    QApplication::instance()->notify(window, &event);
    return event.isAccepted();
}

} // namespace velmora::apptest
