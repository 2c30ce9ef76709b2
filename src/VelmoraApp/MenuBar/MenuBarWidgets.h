#pragma once
// Small widgets the menu-bar window and its cards share: a label that elides to a
// number of lines, a content button (a button whose label is a layout of widgets), a
// hairline divider, and the release of a widget that may still be in its own handler.
#include "Theme/LiquidGlassTheme.h"
#include "Theme/WrappingRowLayout.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLayout>
#include <QList>
#include <QWidget>

#include <functional>
#include <optional>

namespace velmora::app {

// Plain text cut to at most `maxLines` lines at the label's width, "…" at the cut.
// One line shows tabs and line breaks as spaces.
class ElidedLabel : public QWidget {
    Q_OBJECT
public:
    ElidedLabel(const QString& text, const QFont& font, const Tint& color, int maxLines = 1,
                QWidget* parent = nullptr);
    QString text() const { return text_; }
    void setText(const QString& text);
    void setColor(const Tint& color);
    // The lines as drawn at the current width.
    QStringList visibleLines() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return maxLines_ > 1; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QStringList linesFor(int width) const;

    QString text_;
    Tint color_;
    int maxLines_;
};

// A flat button whose face is laid out from child widgets (they ignore the mouse).
// It paints nothing itself except an optional glass background.
class ContentButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit ContentButton(QWidget* parent = nullptr);
    // Makes every child widget transparent to the mouse (call after building the face).
    void finishFace();
    // Draws the plain glass button look behind the face.
    void setGlass(bool glass);

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    bool glass_ = false;
};

// A one-pixel line in the primary colour at `opacity` (of the separator strength).
class HairlineDivider : public QWidget {
    Q_OBJECT
public:
    explicit HairlineDivider(qreal opacity, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qreal opacity_;
};

// A faint rounded inset (the primary colour at 4 %, 10 px corners) behind a group of
// rows inside a card.
class InsetPanel : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// Runs `work` on a later turn of the event loop, once however often this is called before
// then: `queued` (a member of `owner`) marks the pending turn; nothing runs once `owner`
// is gone.
void runOnceLater(QObject* owner, bool& queued, std::function<void()> work);

// Takes the widget out of its layout, hides it and destroys it on a later turn of the
// event loop: safe from inside the widget's own signal handlers.
void releaseLater(QWidget* widget);
// The same for every widget of a layout (its nested layouts are emptied too).
void releaseLayoutItems(QLayout* layout);

// "&" doubled, for data shown in button and menu texts (where "&" marks a shortcut).
QString escapeMnemonic(const QString& text);

} // namespace velmora::app
