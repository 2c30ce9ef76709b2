/*
 * Implements a frameless Qt tool window that acts as an AppKit floating panel, a rounded
 * translucent background view, and symbol icons drawn from a glyph font. The panel converts AppKit
 * rectangles to Qt geometry and takes a window number at construction. While it is not closed, it
 * republishes its frame under that number after each move, resize, content-size change or
 * order-front. Level and shadow settings rebuild the Qt window flags, and a non-opaque panel takes
 * its window mask from the content view's drawn shape. Closing runs performClose once: it notifies
 * the delegate, orders the panel out and unregisters its number.
 */
#include "PlatformWidgets/AppKitPanel.h"

#include "Platform/AppKit.h"
#include "PlatformWidgets/SymbolGlyphs.h"

#include <QCloseEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <cmath>

namespace platform::appkit {

namespace {

// The offscreen platform (tests) stacks and blends nothing and says so on every call.
bool windowSystemComposes()
{
    return QGuiApplication::platformName() != QLatin1String("offscreen");
}

} // namespace

NSFloatingPanel::NSFloatingPanel(cg::CGRect contentRect, uint64_t styleMask)
    : QWidget(nullptr), styleMask_(styleMask), number_(registerWindow(QString()))
{
    // Closing must not delete the widget, so isClosed stays readable and the owner keeps control
    // of its lifetime.
    setAttribute(Qt::WA_DeleteOnClose, false);
    setGeometry(qtRectFromAppKit(contentRect));
    applyFlags();
    publishFrame();
}

NSFloatingPanel::~NSFloatingPanel()
{
    unregisterWindow(number_);
}

void NSFloatingPanel::setTitle(const QString& title)
{
    setWindowTitle(title);
}

void NSFloatingPanel::applyFlags()
{
    // Visibility is read first because setWindowFlags hides a shown widget.
    const bool wasVisible = isVisible();
    Qt::WindowFlags flags = Qt::Tool | Qt::FramelessWindowHint;
    if (level_ == NSWindowLevel::floating)
        flags |= Qt::WindowStaysOnTopHint;
    if (!hasShadow)
        flags |= Qt::NoDropShadowWindowHint;
    // An unchanged flag set skips setWindowFlags and so avoids a needless hide and show.
    if (flags != windowFlags()) {
        setWindowFlags(flags);
        // Changing a shown window's flags hides it; AppKit keeps it on screen, in its
        // level's place.
        if (wasVisible) {
            show();
            raiseInStackingOrder();
        }
    }
}

void NSFloatingPanel::updateMask()
{
    if (!windowSystemComposes())
        return;
    // An empty region means the content names no shape, so clearMask leaves the whole window
    // visible.
    const QRegion mask = opaque_ ? QRegion() : windowMaskForContent(content_, size());
    if (mask.isEmpty())
        clearMask();
    else
        setMask(mask);
}

void NSFloatingPanel::setOpaque(bool opaque)
{
    opaque_ = opaque;
    setAttribute(Qt::WA_TranslucentBackground, !opaque);
    updateMask();
}

void NSFloatingPanel::setMinSize(cg::CGSize size)
{
    minSize_ = size;
    // Rounds up, so a minimum of 200.2 by 99.5 becomes 201 by 100 and never lets the widget go
    // below the AppKit minimum.
    setMinimumSize(int(std::ceil(size.width)), int(std::ceil(size.height)));
}

void NSFloatingPanel::setLevel(NSWindowLevel level)
{
    if (level_ == level)
        return;
    level_ = level;
    applyFlags();
}

void NSFloatingPanel::setAlphaValue(double alpha)
{
    alpha_ = alpha;
    if (windowSystemComposes())
        setWindowOpacity(alpha);
}

void NSFloatingPanel::setContentSize(cg::CGSize size)
{
    const QRect g = geometry();
    // AppKit keeps the bottom-left origin; in Qt's y-down space that is the bottom edge.
    const int w = std::max(int(std::lround(size.width)), minimumWidth());
    const int h = std::max(int(std::lround(size.height)), minimumHeight());
    // Keeps the bottom edge fixed: with y 100 and height 300, bottom() is 399, and a new height of
    // 200 gives y = 399 + 1 - 200 = 200, so the bottom is still 399.
    setGeometry(g.x(), g.bottom() + 1 - h, w, h);
    publishFrame();
}

cg::CGRect NSFloatingPanel::frame() const
{
    return appKitRectFromQt(geometry());
}

void NSFloatingPanel::setContentView(QWidget* view)
{
    // deleteLater defers the old view's deletion to the event loop rather than destroying it at
    // once.
    if (content_)
        content_->deleteLater();
    content_ = view;
    // The layout is made once, with the first content view, and has no margins, so the content
    // fills the panel.
    if (!layout()) {
        auto* l = new QVBoxLayout(this);
        l->setContentsMargins(0, 0, 0, 0);
    }
    if (view)
        layout()->addWidget(view);
    updateMask();
}

void NSFloatingPanel::orderFrontRegardless()
{
    // A closed panel is never shown again.
    if (closed_)
        return;
    show();
    raiseInStackingOrder();
    setWindowOnScreen(number_, true);
    publishFrame();
}

void NSFloatingPanel::orderOut()
{
    hide();
    setWindowOnScreen(number_, false);
}

void NSFloatingPanel::close()
{
    // QWidget::close then delivers closeEvent, whose performClose call returns at once because
    // closed_ is already set.
    performClose();
    QWidget::close();
}

void NSFloatingPanel::performClose()
{
    if (closed_)
        return;
    closed_ = true;
    if (auto d = delegate_.lock())
        d->windowWillClose();
    orderOut();
    unregisterWindow(number_);
}

void NSFloatingPanel::closeEvent(QCloseEvent* event)
{
    performClose();
    event->accept();
}

void NSFloatingPanel::publishFrame()
{
    // After close the number is unregistered, so frames are no longer sent for it.
    if (!closed_)
        setWindowFrame(number_, frame());
}

void NSFloatingPanel::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    publishFrame();
}

void NSFloatingPanel::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    updateMask();
    publishFrame();
}

void NSFloatingPanel::mousePressEvent(QMouseEvent* event)
{
    if (isMovableByWindowBackground && event->button() == Qt::LeftButton) {
        dragging_ = true;
        // Example: a press at (500,300) with the frame at (400,250) stores (100,50), and a move to
        // (520,310) puts the panel at (420,260).
        dragOffset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
    }
    QWidget::mousePressEvent(event);
}

void NSFloatingPanel::mouseMoveEvent(QMouseEvent* event)
{
    // A move that arrives without the left button held ends the drag.
    if (dragging_ && (event->buttons() & Qt::LeftButton))
        move(event->globalPosition().toPoint() - dragOffset_);
    else
        dragging_ = false;
    QWidget::mouseMoveEvent(event);
}

NSGlassEffectView::NSGlassEffectView(QWidget* parent) : QWidget(parent)
{
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
}

void NSGlassEffectView::setContentView(QWidget* view)
{
    if (content_)
        content_->deleteLater();
    content_ = view;
    if (view)
        layout()->addWidget(view);
}

QPainterPath NSGlassEffectView::drawnShape(const QSizeF& size) const
{
    QPainterPath path;
    // The mask shape spans the full size, while paintEvent insets by half a pixel so its 1-pixel
    // outline falls on pixel centres.
    path.addRoundedRect(QRectF(QPointF(0, 0), size), cornerRadius_, cornerRadius_);
    return path;
}

void NSGlassEffectView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius_, cornerRadius_);
    // The panel counts as dark when the window colour's lightness is below 128 of 255.
    const bool dark = palette().color(QPalette::Window).lightness() < 128;
    // The regular style is more opaque (alpha 215) than the clear style (150).
    QColor fill = dark ? QColor(40, 40, 46, style_ == Style::regular ? 215 : 150)
                       : QColor(246, 246, 250, style_ == Style::regular ? 215 : 150);
    p.fillPath(path, fill);
    p.setPen(QPen(QColor(255, 255, 255, dark ? 50 : 140), 1));
    p.drawPath(path);
}

std::optional<QIcon> systemSymbolImage(const QString& name, const QColor& tint, int pixelSize)
{
    const auto glyph = symbols::symbolCodepoint(name);
    // Returns nothing when the name has no codepoint or the icon font at this pixel size lacks the
    // glyph.
    if (!glyph || !QFontMetrics(symbols::iconFont(pixelSize)).inFontUcs4(*glyph))
        return std::nullopt;
    QIcon icon;
    // Adds pixmaps at scales 1 and 2, so the icon has a 2x image for high-density screens.
    for (int scale : {1, 2})
        icon.addPixmap(symbols::glyphPixmap(*glyph, pixelSize, tint, scale));
    return icon;
}

} // namespace platform::appkit
