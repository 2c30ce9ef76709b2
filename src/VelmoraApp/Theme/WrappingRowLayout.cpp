/*
 * Lays out items left to right and starts a new line when the next item's width hint would pass
 * the available width. Each line is as tall as its tallest item, and items are centred vertically
 * within it. arrange() works out the lines for a rectangle and returns the total height; with
 * `apply` set, it also places the items. Items reporting isEmpty() are skipped in every measure.
 */
#include "Theme/WrappingRowLayout.h"

#include <algorithm>

namespace velmora::app {

WrappingRowLayout::WrappingRowLayout(QWidget* parent, int horizontalSpacing, int verticalSpacing)
    : ItemListLayout(parent), horizontalSpacing_(horizontalSpacing), verticalSpacing_(verticalSpacing)
{
}

QSize WrappingRowLayout::minimumSize() const
{
    // As narrow as the widest item: everything else can wrap.
    QSize size;
    for (QLayoutItem* item : items_)
        if (!item->isEmpty())
            size = size.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize WrappingRowLayout::sizeHint() const
{
    // One line when there is room for it.
    int width = 0;
    int height = 0;
    int shown = 0;
    for (QLayoutItem* item : items_) {
        if (item->isEmpty())
            continue;
        const QSize hint = item->sizeHint();
        // Spacing goes before every item except the first: hints of 40 and 60 with spacing 8 give
        // 108.
        width += hint.width() + (shown++ > 0 ? horizontalSpacing_ : 0);
        height = std::max(height, hint.height());
    }
    const QMargins m = contentsMargins();
    return QSize(width + m.left() + m.right(), height + m.top() + m.bottom());
}

int WrappingRowLayout::arrange(const QRect& rect, bool apply) const
{
    const QRect area = rect.marginsRemoved(contentsMargins());
    const QMargins m = contentsMargins();
    // Lines first (which items, how high), then the placement.
    struct Line {
        QList<QLayoutItem*> items;
        int height = 0;
    };
    QList<Line> lines;
    int x = 0;
    for (QLayoutItem* item : items_) {
        if (item->isEmpty())
            continue;
        const QSize hint = item->sizeHint();
        // A line starts for the first item, or when the item would overflow a line that already
        // has width. The x > 0 test lets an item wider than the area sit alone on a line. Example:
        // area 100, spacing 8, two items of width 50: 50+8+50 = 108 > 100, so the second item
        // wraps.
        if (lines.isEmpty() || (x > 0 && x + horizontalSpacing_ + hint.width() > area.width())) {
            lines.append(Line{});
            x = hint.width();
        } else {
            x += (lines.last().items.isEmpty() ? 0 : horizontalSpacing_) + hint.width();
        }
        lines.last().items.append(item);
        lines.last().height = std::max(lines.last().height, hint.height());
    }
    int y = area.y();
    for (int i = 0; i < lines.size(); ++i) {
        if (i > 0)
            y += verticalSpacing_;
        if (apply) {
            int left = area.x();
            for (QLayoutItem* item : lines[i].items) {
                const QSize hint = item->sizeHint();
                // The width is cut to what is left up to the area's right edge, and never below 0.
                // The next item's position still advances by the full hint.
                const int width = std::min(hint.width(), std::max(0, area.right() + 1 - left));
                item->setGeometry(QRect(left, y + (lines[i].height - hint.height()) / 2, width, hint.height()));
                left += hint.width() + horizontalSpacing_;
            }
        }
        y += lines[i].height;
    }
    return y - area.y() + m.top() + m.bottom();
}

} // namespace velmora::app
