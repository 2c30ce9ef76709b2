/*
 * Lays out the non-empty items in rows of equal-width columns, with the column count chosen from
 * the width it is given. arrange walks the visible items row by row; it returns the total height
 * and, when apply is set, also places each item. minimumSize and sizeHint take their width from
 * columnFloor, and sizeHint gets its height from heightForWidth at that one-column width.
 */
#include "Settings/AdaptiveGridLayout.h"

#include <QWidget>

#include <algorithm>

namespace velmora::app {

AdaptiveGridLayout::AdaptiveGridLayout(QWidget* parent, int minimumColumnWidth, int horizontalSpacing,
                                       int verticalSpacing)
    : ItemListLayout(parent), minimumColumnWidth_(minimumColumnWidth), hSpacing_(horizontalSpacing),
      vSpacing_(verticalSpacing)
{
    setContentsMargins(0, 0, 0, 0);
}

// The floor is the larger of the configured minimum and the widest minimum width among visible
// items. Hidden items never widen the columns.
int AdaptiveGridLayout::columnFloor() const
{
    int floor = minimumColumnWidth_;
    for (QLayoutItem* item : items_)
        if (!item->isEmpty())
            floor = std::max(floor, item->minimumSize().width());
    return floor;
}

int AdaptiveGridLayout::columnCount(int width) const
{
    const QMargins m = contentsMargins();
    const int inner = width - m.left() - m.right();
    // Adding one spacing to the inner width lets the last column go without a trailing gap. For
    // example, width 500, no margins, spacing 10 and floor 150 give (500 + 10) / 160 = 3 columns.
    // A width narrower than one column still yields 1.
    return std::max(1, (inner + hSpacing_) / (columnFloor() + hSpacing_));
}

int AdaptiveGridLayout::arrange(const QRect& rect, bool apply) const
{
    const QRect inner = rect.marginsRemoved(contentsMargins());
    const int columns = columnCount(rect.width());
    // Continuing the example: (500 - 2 × 10) / 3 = 160 px per column. The width is clamped at 0 so
    // a tiny rect never gives items a negative width.
    const int columnWidth = std::max(0, (inner.width() - (columns - 1) * hSpacing_) / columns);
    QList<QLayoutItem*> shown;
    for (QLayoutItem* item : items_)
        if (!item->isEmpty())
            shown.append(item);
    int y = inner.top();
    // Each pass takes the next `columns` visible items as one row. The last row may be shorter.
    // Every item in a row gets the tallest height in that row.
    for (qsizetype start = 0; start < shown.size(); start += columns) {
        const qsizetype end = std::min<qsizetype>(start + columns, shown.size());
        int rowHeight = 0;
        for (qsizetype i = start; i < end; ++i) {
            QLayoutItem* item = shown.at(i);
            rowHeight = std::max(rowHeight, item->hasHeightForWidth() ? item->heightForWidth(columnWidth)
                                                                      : item->sizeHint().height());
        }
        if (apply) {
            for (qsizetype i = start; i < end; ++i) {
                const int x = inner.left() + int(i - start) * (columnWidth + hSpacing_);
                shown.at(i)->setGeometry(QRect(x, y, columnWidth, rowHeight));
            }
        }
        // Vertical spacing is added only between rows, never after the last one.
        y += rowHeight + (end < shown.size() ? vSpacing_ : 0);
    }
    // The height includes the top and bottom margins. With no visible items it is just those
    // margins.
    return y - inner.top() + contentsMargins().top() + contentsMargins().bottom();
}

QSize AdaptiveGridLayout::minimumSize() const
{
    // One column wide, one item high: the height at the width given comes from
    // heightForWidth. The height of one column would stay the page's minimum at every
    // width, and a page of many items would end in empty room below its last card.
    const QMargins m = contentsMargins();
    int height = 0;
    for (QLayoutItem* item : items_)
        if (!item->isEmpty())
            height = std::max(height, item->minimumSize().height());
    return {columnFloor() + m.left() + m.right(), height + m.top() + m.bottom()};
}

QSize AdaptiveGridLayout::sizeHint() const
{
    const QMargins m = contentsMargins();
    const int width = columnFloor() + m.left() + m.right();
    return {width, heightForWidth(width)};
}

} // namespace velmora::app
