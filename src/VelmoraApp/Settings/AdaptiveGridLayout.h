#pragma once
// A grid whose column count follows its width: as many equal columns as fit at the
// minimum column width (never fewer than one), filled row by row in insertion order,
// laid out again at every size. A column is never narrower than its widest item's
// minimum, so a one-line label is never cut.
#include <QLayout>
#include <QList>

namespace velmora::app {

class AdaptiveGridLayout : public QLayout {
public:
    AdaptiveGridLayout(QWidget* parent, int minimumColumnWidth, int horizontalSpacing, int verticalSpacing);
    ~AdaptiveGridLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override { return int(items_.size()); }
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;

    QSize sizeHint() const override;
    QSize minimumSize() const override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    void setGeometry(const QRect& rect) override;

    // The columns used at `width` (the layout's full width, margins included).
    int columnCount(int width) const;

private:
    int columnFloor() const;
    int arrange(const QRect& rect, bool apply) const;

    QList<QLayoutItem*> items_;
    int minimumColumnWidth_;
    int hSpacing_;
    int vSpacing_;
};

} // namespace velmora::app
