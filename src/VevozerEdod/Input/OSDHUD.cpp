/*
 * Holds a HUD's symbol, title and optional level in a QObject that signals each change, and paints
 * them into a 280 x 64 capsule centred in the widget. The view keeps a pointer to the state,
 * repaints on any of its three signals and reads the state only while painting. A symbol sits on
 * the left; the title fills the right, and when a level is present a right-aligned percentage
 * shares the title row and a bar is drawn beneath it.
 */
#include "Input/OSDHUD.h"

#include "PlatformWidgets/SymbolGlyphs.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace velmora {

OSDHUDState::OSDHUDState(QObject* parent) : QObject(parent) {}

void OSDHUDState::setSymbol(const QString& symbol)
{
    if (symbol_ == symbol)
        return;
    symbol_ = symbol;
    emit symbolChanged();
}

void OSDHUDState::setTitle(const QString& title)
{
    if (title_ == title)
        return;
    title_ = title;
    emit titleChanged();
}

// std::optional compares the held doubles, so going between empty and a value counts as a change,
// and a NaN never equals itself, so setting NaN again emits every time.
void OSDHUDState::setValue(std::optional<double> value)
{
    if (value_ == value)
        return;
    value_ = value;
    emit valueChanged();
}

OSDHUDView::OSDHUDView(OSDHUDState* state, QWidget* parent) : QWidget(parent), state_(state)
{
    // The capsule is sized by kWidth and kHeight; if the widget is later made larger, capsuleIn
    // keeps the capsule centred rather than stretched.
    resize(kWidth, kHeight);
    // Clicks pass through the HUD to whatever lies beneath it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // qOverload<> selects the argument-less update(), so each state change only schedules a
    // repaint.
    connect(state_, &OSDHUDState::symbolChanged, this, qOverload<>(&QWidget::update));
    connect(state_, &OSDHUDState::titleChanged, this, qOverload<>(&QWidget::update));
    connect(state_, &OSDHUDState::valueChanged, this, qOverload<>(&QWidget::update));
}

QString OSDHUDView::percentText(double level)
{
    // For example, 0.456 gives round(45.6) = 46 and 1.5 is capped to 100.
    const double v = std::round(std::min(level, 1.0) * 100.0);
    // A NaN level survives std::min and round as NaN, fails the v > 0 test and prints "0%".
    return QStringLiteral("%1%").arg(v > 0 ? int64_t(v) : 0);
}

double OSDHUDView::fillWidth(double level, double availableWidth)
{
    const double l = std::isnan(level) ? 0.0 : std::clamp(level, 0.0, 1.0);
    // For example, 0.5 of 200 gives 100, while 0 or NaN gives the 4-point floor.
    return std::max(4.0, l * availableWidth);
}

namespace {

// The capsule, framed to 280 x 64 and centred.
QRectF capsuleIn(const QSizeF& size)
{
    // A 300 x 80 widget gives a capsule at (10, 8) of 280 x 64; a 200 x 50 widget gives one at (0,
    // 0) of 200 x 50.
    return QRectF(std::max(0.0, (size.width() - OSDHUDView::kWidth) / 2.0),
                  std::max(0.0, (size.height() - OSDHUDView::kHeight) / 2.0),
                  std::min<double>(OSDHUDView::kWidth, size.width()), std::min<double>(OSDHUDView::kHeight, size.height()));
}

} // namespace

QPainterPath OSDHUDView::drawnShape(const QSizeF& size) const
{
    const QRectF capsule = capsuleIn(size);
    QPainterPath shape;
    // A corner radius of half the height turns both short ends into semicircles.
    shape.addRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);
    return shape;
}

void OSDHUDView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);

    // The capsule on a dark glass.
    const QRectF capsule = capsuleIn(QSizeF(size()));
    const QPainterPath shape = drawnShape(QSizeF(size()));
    p.fillPath(shape, QColor(28, 28, 32, 214));
    p.setPen(QPen(QColor(255, 255, 255, 40), 1));
    // The 1-point outline is stroked after the fill so it sits on the capsule's edge.
    p.drawPath(shape);

    const QColor primary(255, 255, 255);
    // For the full 280 x 64 capsule this leaves a 244 x 40 content area.
    const QRectF content = capsule.adjusted(18, 12, -18, -12);

    // Left part: the symbol, 18 points semibold, in a 24 x 24 frame.
    const QRectF symbolFrame(content.left(), content.center().y() - 12, 24, 24);
    // The glyph supplies its own font and text; only the weight is overridden here.
    const auto glyph = platform::symbols::glyphForSymbol(state_->symbol(), 18);
    QFont symbolFont = glyph.font;
    symbolFont.setWeight(QFont::DemiBold);
    p.setFont(symbolFont);
    p.setPen(primary);
    p.drawText(symbolFrame, Qt::AlignCenter, glyph.text);

    // Right part: title row, then the bar, 5 points apart, centred as a block.
    const double left = symbolFrame.right() + 12;
    // With the full capsule this is 244 - 24 - 12 = 208 points.
    const double rowWidth = content.right() - left;
    QFont titleFont;
    titleFont.setPixelSize(12);
    titleFont.setWeight(QFont::Medium);
    const QFontMetricsF titleMetrics(titleFont);
    const double rowHeight = titleMetrics.height();
    const auto value = state_->value();
    // With a level the block is the title row, a 5-point gap and the 5-point bar, so it is centred
    // as one unit.
    const double blockHeight = value ? rowHeight + 5 + 5 : rowHeight;
    const double top = content.center().y() - blockHeight / 2;

    double titleWidth = rowWidth;
    if (value) {
        QFont percentFont;
        percentFont.setPixelSize(11);
        percentFont.setWeight(QFont::DemiBold);
        const QString percent = percentText(*value);
        const double percentWidth = QFontMetricsF(percentFont).horizontalAdvance(percent);
        // The title gives up the percentage's width plus an 8-point gap, never going below zero,
        // so the two texts cannot overlap.
        titleWidth = std::max(0.0, rowWidth - percentWidth - 8);
        p.setFont(percentFont);
        p.setPen(QColor(255, 255, 255, 150));
        // The percentage is right-aligned across the whole row, so it ends at the same edge as the
        // bar.
        p.drawText(QRectF(left, top, rowWidth, rowHeight), Qt::AlignRight | Qt::AlignVCenter, percent);
    }
    p.setFont(titleFont);
    p.setPen(primary);
    // A title wider than its space is cut at the right with an ellipsis.
    p.drawText(QRectF(left, top, titleWidth, rowHeight), Qt::AlignLeft | Qt::AlignVCenter,
               titleMetrics.elidedText(state_->title(), Qt::ElideRight, titleWidth));

    if (value) {
        const QRectF track(left, top + rowHeight + 5, rowWidth, 5);
        QPainterPath trackPath;
        trackPath.addRoundedRect(track, 2.5, 2.5);
        QColor trackColour = primary;
        trackColour.setAlphaF(0.16f);
        p.fillPath(trackPath, trackColour);
        QPainterPath fillPath;
        // The fill is drawn after the track so it covers it; fillWidth keeps at least a 4-point
        // stub visible at zero.
        fillPath.addRoundedRect(QRectF(track.left(), track.top(), fillWidth(*value, rowWidth), 5), 2.5, 2.5);
        QColor fillColour = primary;
        fillColour.setAlphaF(0.88f);
        p.fillPath(fillPath, fillColour);
    }
}

} // namespace velmora
