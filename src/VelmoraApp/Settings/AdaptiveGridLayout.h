#pragma once
// A grid whose column count follows its width: as many equal columns as fit at the
// minimum column width (never fewer than one), filled row by row in insertion order,
// laid out again at every size. A column is never narrower than its widest item's
// minimum, so a one-line label is never cut.
#include "Theme/ItemListLayout.h"

namespace velmora::app {

class AdaptiveGridLayout : public ItemListLayout {
public:
    AdaptiveGridLayout(QWidget* parent, int minimumColumnWidth, int horizontalSpacing, int verticalSpacing);

    QSize sizeHint() const override;
    QSize minimumSize() const override;

    // The columns used at `width` (the layout's full width, margins included).
    int columnCount(int width) const;

private:
    int columnFloor() const;
    int arrange(const QRect& rect, bool apply) const override;

    int minimumColumnWidth_;
    int hSpacing_;
    int vSpacing_;
};

} // namespace velmora::app
