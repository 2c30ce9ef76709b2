#include "Theme/TabOrder.h"

#include <QApplication>
#include <QChildEvent>
#include <QFormLayout>
#include <QGridLayout>
#include <QLayout>
#include <QPointer>
#include <QVariant>
#include <QSet>
#include <QWidget>

#include <algorithm>
#include <tuple>

namespace velmora::app {

namespace {

// Every control that can take the focus has its place in the chain, also one that takes
// it only by a click now: a list of actions (ActionListKeys) makes whichever of its
// buttons the person last focused its Tab stop, and that button then takes Tab at its own
// place in the layout, between the controls before and after the list, with no chain made
// again.
bool isInChain(const QWidget* widget)
{
    return widget->focusPolicy() != Qt::NoFocus && !widget->focusProxy();
}

class LayoutWalker {
public:
    std::vector<QWidget*> stops;

    void visitChildren(QWidget* widget)
    {
        if (QLayout* layout = widget->layout())
            visitLayout(layout);
        // Children outside any layout (a scroll area's content, a floating panel).
        for (QObject* child : widget->children())
            if (child->isWidgetType())
                visit(static_cast<QWidget*>(child));
    }

private:
    QSet<QWidget*> seen_;

    void visit(QWidget* widget)
    {
        if (widget->isWindow() || seen_.contains(widget))
            return;
        seen_.insert(widget);
        if (isInChain(widget))
            stops.push_back(widget);
        visitChildren(widget);
    }

    void visitItem(QLayoutItem* item)
    {
        if (!item)
            return;
        if (QWidget* widget = item->widget())
            visit(widget);
        else if (QLayout* layout = item->layout())
            visitLayout(layout);
    }

    void visitLayout(QLayout* layout)
    {
        // Grids and forms hold their items in the order they were added; their cells say
        // where each one is.
        std::vector<std::tuple<int, int, int>> cells; // row, column, index
        const int count = layout->count();
        if (auto* grid = qobject_cast<QGridLayout*>(layout)) {
            for (int i = 0; i < count; ++i) {
                int row = 0, column = 0, rowSpan = 0, columnSpan = 0;
                grid->getItemPosition(i, &row, &column, &rowSpan, &columnSpan);
                cells.emplace_back(row, column, i);
            }
        } else if (auto* form = qobject_cast<QFormLayout*>(layout)) {
            for (int i = 0; i < count; ++i) {
                int row = 0;
                QFormLayout::ItemRole role = QFormLayout::LabelRole;
                form->getItemPosition(i, &row, &role);
                cells.emplace_back(row, int(role), i);
            }
        } else {
            for (int i = 0; i < count; ++i)
                cells.emplace_back(0, 0, i);
        }
        std::stable_sort(cells.begin(), cells.end());
        for (const auto& [row, column, index] : cells)
            visitItem(layout->itemAt(index));
    }
};

// Chains `stops` in their order, starting where `root` sits in its window's chain, so
// what comes before and after the root stays there. setTabOrder takes only widgets that
// accept focus: a root that does not is let accept it while its stops are chained.
void chainAfter(QWidget* root, const std::vector<QWidget*>& stops)
{
    if (stops.empty())
        return;
    const Qt::FocusPolicy policy = root->focusPolicy();
    const bool anchor = !root->isWindow();
    if (anchor && policy == Qt::NoFocus)
        root->setFocusPolicy(Qt::TabFocus);
    QWidget* previous = anchor ? root : stops.front();
    for (QWidget* stop : stops) {
        if (stop != previous)
            QWidget::setTabOrder(previous, stop);
        previous = stop;
    }
    if (anchor && policy == Qt::NoFocus)
        root->setFocusPolicy(policy);
}

// One per kept root; it watches the application's events for changes under the root
// and puts the chain in order once per turn of the event loop.
class TabOrderKeeper : public QObject {
public:
    explicit TabOrderKeeper(QWidget* root) : QObject(root), root_(root) { qApp->installEventFilter(this); }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::ChildAdded:
        case QEvent::ChildRemoved:
            if (!static_cast<QChildEvent*>(event)->child()->isWidgetType())
                return false;
            break;
        case QEvent::LayoutRequest: break;
        default: return false;
        }
        if (pending_ || !watched->isWidgetType())
            return false;
        auto* widget = static_cast<QWidget*>(watched);
        if (widget == root_ || root_->isAncestorOf(widget)) {
            pending_ = true;
            QMetaObject::invokeMethod(this, &TabOrderKeeper::reorder, Qt::QueuedConnection);
        }
        return false;
    }

private:
    void reorder()
    {
        pending_ = false;
        const std::vector<QWidget*> stops = tabStopsInLayoutOrder(root_);
        const std::vector<QPointer<QWidget>> now(stops.begin(), stops.end());
        if (now == last_)
            return;
        last_ = now;
        chainAfter(root_, stops);
    }

    QWidget* root_;
    bool pending_ = false;
    std::vector<QPointer<QWidget>> last_;
};

} // namespace

std::vector<QWidget*> tabStopsInLayoutOrder(QWidget* root)
{
    LayoutWalker walker;
    if (root)
        walker.visitChildren(root);
    return std::move(walker.stops);
}

void orderTabChain(QWidget* root)
{
    if (root)
        chainAfter(root, tabStopsInLayoutOrder(root));
}

void keepTabOrderInLayoutOrder(QWidget* root)
{
    static const char* const kKept = "velmoraTabOrderKept";
    if (!root || root->property(kKept).toBool())
        return;
    root->setProperty(kKept, true);
    new TabOrderKeeper(root);
    orderTabChain(root);
}

} // namespace velmora::app
