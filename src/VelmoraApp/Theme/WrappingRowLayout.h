#pragma once
// A layout of the app's own: a row of widgets that wraps instead of growing wider.
#include "Theme/ItemListLayout.h"

namespace velmora::app {

// A row of widgets, left to right, that goes on in a new line where the next one would
// pass the right edge; hidden widgets take no place. Each line is as high as its
// tallest widget, vertically centred.
class WrappingRowLayout : public ItemListLayout {
public:
    WrappingRowLayout(QWidget* parent, int horizontalSpacing, int verticalSpacing);

    QSize minimumSize() const override;
    QSize sizeHint() const override;

private:
    int arrange(const QRect& rect, bool apply) const override;

    int horizontalSpacing_;
    int verticalSpacing_;
};

} // namespace velmora::app
