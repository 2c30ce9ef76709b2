#pragma once
// Moving through a window by keyboard, as a person without a mouse does: Tab from stop
// to stop, and a check that the stops come in the order a person reads the window.
#include <QApplication>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QWidget>

#include <vector>

namespace velmora::apptest {

// Presses Tab from the present focus until the focus comes back to where it started (or
// after `limit` presses) and lists the focused widgets in order, starting with the first
// one after the start.
inline std::vector<QWidget*> tabRound(int limit = 300)
{
    std::vector<QWidget*> visited;
    QWidget* start = QApplication::focusWidget();
    for (int i = 0; i < limit && start; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* now = QApplication::focusWidget();
        if (!now || now == start || (!visited.empty() && now == visited.back()))
            break; // round done, or a control that keeps the Tab
        visited.push_back(now);
    }
    return visited;
}

inline QString describe(const QWidget* widget)
{
    const QString name =
        widget->objectName().isEmpty() ? QString::fromLatin1(widget->metaObject()->className()) : widget->objectName();
    const QPoint at = widget->mapTo(widget->window(), QPoint(0, 0));
    return QStringLiteral("%1 (%2,%3)").arg(name).arg(at.x()).arg(at.y());
}

// Whether Tab going from `a` to `b` goes back against the reading order. Groups are
// read whole (a card, a tile, a scrolled list): the step is judged by the two children
// of the innermost widget holding both, the one that holds `a` and the one that holds
// `b`, in that widget's own coordinates (so scrolling changes nothing). A group's
// stop comes before what it holds. `b` goes back when its branch lies in a row above,
// or leftwards within one row (two branches share a row when one's middle lies within
// the other's height).
inline bool goesBack(QWidget* a, QWidget* b)
{
    if (a->isAncestorOf(b))
        return false;
    if (b->isAncestorOf(a))
        return true;
    QWidget* branchA = a;
    while (branchA->parentWidget() && !branchA->parentWidget()->isAncestorOf(b))
        branchA = branchA->parentWidget();
    QWidget* branchB = b;
    while (branchB->parentWidget() != branchA->parentWidget())
        branchB = branchB->parentWidget();
    const QRect ra = branchA->geometry();
    const QRect rb = branchB->geometry();
    const bool sameRow = (rb.center().y() >= ra.top() && rb.center().y() <= ra.bottom()) ||
                         (ra.center().y() >= rb.top() && ra.center().y() <= rb.bottom());
    return sameRow ? rb.left() < ra.left() : rb.top() < ra.top();
}

// The steps of a Tab round (`stops` in the order Tab visits them, the last followed by
// the first again) that go back against the reading order, counting only the stops
// under `within`. A round in reading order has exactly one: the step from the last stop
// back up to the first.
inline QStringList stepsBack(const std::vector<QWidget*>& stops, QWidget* within)
{
    std::vector<QWidget*> inside;
    for (QWidget* stop : stops)
        if (within->isAncestorOf(stop))
            inside.push_back(stop);
    QStringList back;
    for (size_t i = 0; inside.size() > 1 && i < inside.size(); ++i) {
        QWidget* a = inside[i];
        QWidget* b = inside[(i + 1) % inside.size()];
        if (goesBack(a, b))
            back << describe(a) + QStringLiteral(" -> ") + describe(b);
    }
    return back;
}

} // namespace velmora::apptest
