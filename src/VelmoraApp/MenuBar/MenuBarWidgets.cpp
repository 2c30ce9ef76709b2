/*
 * Small widgets and helpers shared by the menu-bar cards. ElidedLabel splits its text into one
 * line or up to maxLines wrapped lines, eliding what does not fit, and uses that same split both
 * for painting and for heightForWidth. ContentButton's face is made of child widgets; it paints a
 * glass or pressed background and a focus ring behind them. HairlineDivider and InsetPanel paint a
 * faint line and a rounded shade. runOnceLater merges repeated requests into one queued call, and
 * releaseLater and releaseLayoutItems take widgets out of layouts and delete them on a later turn.
 */
#include "MenuBar/MenuBarWidgets.h"

#include "Models/DisplayText.h"
#include "Theme/KeyboardFocus.h"

#include <QFontMetrics>
#include <QLayout>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <optional>

namespace velmora::app {

ElidedLabel::ElidedLabel(const QString& text, const QFont& font, const Tint& color, int maxLines, QWidget* parent)
    : QWidget(parent), text_(text), color_(color), maxLines_(std::max(1, maxLines))
{
    setFont(font);
    // Takes its text's width when there is room, and shrinks (eliding) when there is not.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // A multi-line label takes its width from the layout rather than from its text, and its height
    // then follows heightForWidth.
    if (maxLines_ > 1) {
        QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
    setAttribute(Qt::WA_TranslucentBackground);
}

void ElidedLabel::setText(const QString& text)
{
    // Setting the same text again skips the geometry update and the repaint.
    if (text == text_)
        return;
    text_ = text;
    updateGeometry();
    update();
}

void ElidedLabel::setColor(const Tint& color)
{
    color_ = color;
    update();
}

QStringList ElidedLabel::linesFor(int width) const
{
    QStringList lines;
    const QFontMetrics metrics(font());
    // Clamped so that an unlaid-out label with width 0 still gets wrapped and elided lines.
    width = std::max(width, 1);
    if (maxLines_ == 1) {
        // One-line mode flattens the text with oneLineText before eliding it on the right.
        lines << metrics.elidedText(oneLineText(text_), Qt::ElideRight, width);
        return lines;
    }
    QTextLayout layout(text_, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        // Example with maxLines 2: the first line wraps normally, and the second takes all the
        // remaining text from its start, with newlines turned into spaces, elided to the width.
        if (lines.size() == maxLines_ - 1) {
            // The last allowed line takes the rest, elided.
            QString rest = text_.mid(line.textStart());
            rest.replace(QLatin1Char('\n'), QLatin1Char(' '));
            lines << metrics.elidedText(rest, Qt::ElideRight, width);
            break;
        }
        // Trimmed so the space at a wrap point does not show at either end of a line.
        lines << text_.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    // Empty text produces no layout lines; one empty line keeps the label one line high.
    if (lines.isEmpty())
        lines << QString();
    return lines;
}

QStringList ElidedLabel::visibleLines() const
{
    return linesFor(width());
}

QSize ElidedLabel::sizeHint() const
{
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(maxLines_ == 1 ? oneLineText(text_) : text_) + 2, metrics.height()};
}

QSize ElidedLabel::minimumSizeHint() const
{
    return {10, QFontMetrics(font()).height()};
}

int ElidedLabel::heightForWidth(int width) const
{
    // Uses the same split as painting, so the height always matches the lines drawn: text needing
    // three lines at maxLines 2 is 2 × lineSpacing high.
    return int(linesFor(width).size()) * QFontMetrics(font()).lineSpacing();
}

void ElidedLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setPen(color_.resolve());
    painter.setFont(font());
    const QFontMetrics metrics(font());
    const QStringList lines = linesFor(width());
    // A single line is centred vertically; wrapped lines start at the top and step down by
    // lineSpacing.
    int y = maxLines_ == 1 ? (height() - metrics.height()) / 2 : 0;
    for (const QString& line : lines) {
        painter.drawText(QRect(0, y, width(), metrics.height()), Qt::AlignLeft | Qt::AlignVCenter, line);
        y += metrics.lineSpacing();
    }
}

ContentButton::ContentButton(QWidget* parent) : QAbstractButton(parent)
{
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_TranslucentBackground);
}

void ContentButton::finishFace()
{
    // Must run after the face's children are added: it makes those children ignore the mouse so
    // that clicks and hover reach the button, and children added later would still catch them.
    for (QWidget* child : findChildren<QWidget*>())
        child->setAttribute(Qt::WA_TransparentForMouseEvents);
}

void ContentButton::setGlass(bool glass)
{
    glass_ = glass;
    update();
}

void ContentButton::enterEvent(QEnterEvent* event)
{
    QAbstractButton::enterEvent(event);
    // Repaints on enter and leave so the hover tint appears and disappears.
    update();
}

void ContentButton::leaveEvent(QEvent* event)
{
    QAbstractButton::leaveEvent(event);
    update();
}

void ContentButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    if (glass_) {
        std::optional<Tint> tint;
        // Pressed (0.14) takes precedence over hover (0.08); with neither, the glass is painted
        // without a tint.
        if (isDown())
            tint = Tint(ThemeColor::primary, 0.14);
        else if (underMouse())
            tint = Tint(ThemeColor::primary, 0.08);
        LiquidGlassTheme::paintGlass(painter, QRectF(rect()), 8, tint, Tint(ThemeColor::primary, 0.12), 0.5);
    } else if (isDown()) {
        painter.setRenderHint(QPainter::Antialiasing);
        QColor shade = LiquidGlassTheme::color(ThemeColor::primary);
        shade.setAlphaF(0.06);
        painter.setPen(Qt::NoPen);
        painter.setBrush(shade);
        painter.drawRoundedRect(QRectF(rect()), 6, 6);
    }
    // The ring uses the same radius as the background: 8 for glass and 6 for the pressed shade.
    if (showsKeyboardFocus(this))
        LiquidGlassTheme::paintFocusRing(painter, QRectF(rect()), glass_ ? 8 : 6);
}

HairlineDivider::HairlineDivider(qreal opacity, QWidget* parent) : QWidget(parent), opacity_(opacity)
{
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void HairlineDivider::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    QColor line = LiquidGlassTheme::color(ThemeColor::primary);
    // At opacity 1 the line is the primary colour at alpha 0.25.
    line.setAlphaF(0.25 * opacity_);
    painter.fillRect(rect(), line);
}

void runOnceLater(QObject* owner, bool& queued, std::function<void()> work)
{
    // While a call is pending, further requests return here. queued is captured by reference, so
    // it must live as long as owner, as a member of owner does; it is cleared before work runs, so
    // work may queue again.
    if (queued)
        return;
    queued = true;
    QMetaObject::invokeMethod(
        owner,
        [&queued, work = std::move(work)] {
            queued = false;
            work();
        },
        Qt::QueuedConnection);
}

void InsetPanel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Tint(ThemeColor::primary, 0.04).resolve());
    painter.drawRoundedRect(QRectF(rect()), 10, 10);
}

void releaseLater(QWidget* widget)
{
    if (!widget)
        return;
    // Removed from its parent's layout so it stops taking space at once rather than when it is
    // deleted.
    if (QWidget* parent = widget->parentWidget(); parent && parent->layout())
        parent->layout()->removeWidget(widget);
    widget->hide();
    widget->deleteLater();
}

void releaseLayoutItems(QLayout* layout)
{
    if (!layout)
        return;
    // Takes items from the front until the layout is empty, recursing into nested layouts; widgets
    // are hidden and deleted later, and every layout item is deleted now.
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        } else if (QLayout* child = item->layout()) {
            releaseLayoutItems(child);
        }
        delete item;
    }
}

QString escapeMnemonic(const QString& text)
{
    QString escaped = text;
    // Doubling each ampersand makes a button or menu show it literally instead of using it as a
    // shortcut marker: "A&B" becomes "A&&B".
    escaped.replace(QLatin1Char('&'), QStringLiteral("&&"));
    return escaped;
}


} // namespace velmora::app
