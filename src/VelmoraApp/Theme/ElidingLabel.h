#pragma once
// Labels for data of unbounded length (display names, error texts, paths). Neither ever
// widens its layout beyond a small minimum, whatever the text holds:
// - ElidingLabel keeps one line and draws the text cut with "…" when it is given less
//   room than the text needs; hovering an elided label shows the whole text. Tabs and
//   line breaks in the data show as spaces (oneLineText), so they neither cut the text
//   nor make the label taller.
// - WrappingLabel breaks its text over as many lines as its width asks for, between
//   words where it can and anywhere inside a word (or a run of CJK characters, or a
//   name without spaces) where it must.
// text() always answers the whole text.
#include "Theme/LiquidGlassTheme.h"

#include <QLabel>

namespace velmora::app {

class ElidingLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidingLabel(QWidget* parent = nullptr, int minimumWidth = 40);

    // Where the "…" goes (the end unless set): the middle keeps a title's end in sight,
    // and tells apart names that differ only at their end, such as numbered monitors of
    // one model.
    void setElideMode(Qt::TextElideMode mode);
    Qt::TextElideMode elideMode() const { return elideMode_; }

    // The text as drawn at the current width.
    QString shownText() const;
    // Whether the width cuts the text (a hover then shows it whole).
    bool isElided() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    int minimumWidth_;
    Qt::TextElideMode elideMode_ = Qt::ElideRight;
};

class WrappingLabel : public QLabel {
    Q_OBJECT
public:
    explicit WrappingLabel(QWidget* parent = nullptr);

    // The lines as drawn at `width` (the label's own width when negative).
    QStringList linesAt(int width = -1) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A tooltip that shows data (a display's name, an error text) as typed, on one line.
// QToolTip takes a text that looks like markup for rich text, so a name such as
// "<b>Mon</b>" would show in bold: the data go out escaped inside rich text instead.
QString plainToolTip(const QString& text);

// makePlainLabel's eliding and wrapping forms.
ElidingLabel* makeElidingLabel(const QString& text, const QFont& font, const Tint& color, QWidget* parent = nullptr,
                               int minimumWidth = 40);
WrappingLabel* makeWrappingLabel(const QString& text, const QFont& font, const Tint& color, QWidget* parent = nullptr);

} // namespace velmora::app
