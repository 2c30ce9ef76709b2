#pragma once
// A one-line plain-text label that never widens its layout beyond `minimumWidth`: when
// it is given less room than its text needs, it draws the text cut with "…" at the
// end. text() always answers the whole text.
#include "Theme/LiquidGlassTheme.h"

#include <QLabel>

namespace velmora::app {

class ElidingLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidingLabel(QWidget* parent = nullptr, int minimumWidth = 40);

    // The text as drawn at the current width.
    QString shownText() const;
    bool isElided() const { return shownText() != text(); }
    // Where the cut goes (the end unless set): names that differ only at their end, such
    // as numbered monitors of one model, are told apart with Qt::ElideMiddle.
    void setElideMode(Qt::TextElideMode mode);

    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int minimumWidth_;
    Qt::TextElideMode elideMode_ = Qt::ElideRight;
};

// makePlainLabel's eliding form, for names and other data of unbounded length.
ElidingLabel* makeElidingLabel(const QString& text, const QFont& font, const Tint& color, QWidget* parent = nullptr,
                             int minimumWidth = 40);

} // namespace velmora::app
