#pragma once
// Labels for data of unbounded length (display names, error texts, paths). Neither ever
// widens its layout beyond a small minimum, whatever the text holds:
// - ElidingLabel keeps one line and draws the text cut with "…" when it is given less
//   room than the text needs; hovering an elided label shows the whole text. Tabs and
//   line breaks in the data show as spaces (oneLineText), so they neither cut the text
//   nor make the label taller.
// - WrappingLabel breaks its text over as many lines as its width asks for, between
//   words where it can and anywhere inside a word (or a run of CJK characters, or a
//   name without spaces) where it must. Made selectable, a person selects its text with
//   the mouse as in a selectable QLabel (drag, double click for all, the context menu's
//   Copy and Select All, Ctrl+C once clicked) over the lines as it draws them; a plain
//   QLabel's own selection follows its word wrap, which cannot break such a name.
// text() always answers the whole text.
#include "Theme/LiquidGlassTheme.h"

#include <QClipboard>
#include <QElapsedTimer>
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

    void setSelectable(bool selectable);
    bool isSelectable() const { return selectable_; }
    // The selected part of the text (empty when none).
    QString selection() const;
    void selectAll();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    // The text position nearest to `point` in the lines as drawn.
    int positionAt(const QPointF& point) const;
    void copySelection(QClipboard::Mode mode) const;

    bool selectable_ = false;
    // Selection ends as text positions (anchor where the drag began); equal: none.
    int anchor_ = 0;
    int cursor_ = 0;
    // The last double click, for telling a triple click from a new press.
    QElapsedTimer sinceDoubleClick_;
    QPointF doubleClickAt_;
    bool tripleClick_ = false;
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
