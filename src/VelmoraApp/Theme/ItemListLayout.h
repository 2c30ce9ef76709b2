#pragma once
// The item bookkeeping shared by the app's own layouts: an ordered list of items the
// layout owns, a height that follows the width, and placement done by one `arrange`
// that either measures (apply false) or places.
#include <QLayout>
#include <QList>

namespace velmora::app {

class ItemListLayout : public QLayout {
public:
    using QLayout::QLayout;
    ~ItemListLayout() override
    {
        while (QLayoutItem* item = takeAt(0))
            delete item;
    }

    void addItem(QLayoutItem* item) override
    {
        items_.append(item);
        invalidate();
    }
    int count() const override { return int(items_.size()); }
    QLayoutItem* itemAt(int index) const override
    {
        return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
    }
    QLayoutItem* takeAt(int index) override
    {
        if (index < 0 || index >= items_.size())
            return nullptr;
        QLayoutItem* item = items_.takeAt(index);
        invalidate();
        return item;
    }

    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return arrange(QRect(0, 0, width, 0), false); }
    void setGeometry(const QRect& rect) override
    {
        QLayout::setGeometry(rect);
        arrange(rect, true);
    }

protected:
    // Places the items in `rect` (only measures when `apply` is false); the height used,
    // margins included.
    virtual int arrange(const QRect& rect, bool apply) const = 0;

    QList<QLayoutItem*> items_;
};

} // namespace velmora::app
