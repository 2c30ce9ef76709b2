/*
 * Builds the widgets inside a picture-in-picture panel. A hover container reports pointer entry
 * and exit. A video canvas paints the latest frame, fitted inside a rounded clip, and reports its
 * size in device pixels. A toolbar of symbol buttons and an opacity slider turns each user action
 * into a PiPToolbarAction sent through onAction, without changing options itself. sync sets tints,
 * slider and pin symbol from a StreamOptions without emitting actions, and setAlphaValue fades the
 * whole toolbar.
 */
#include "Streaming/PiPViews.h"

#include <QApplication>
#include <QEnterEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QSignalBlocker>
#include <QSlider>

#include <algorithm>
#include <cmath>

namespace velmora {

QColor accentColor()
{
    // Read from the palette at each call, so a palette change shows at the next sync.
    return QApplication::palette().color(QPalette::Highlight);
}

QColor labelColor()
{
    return QApplication::palette().color(QPalette::WindowText);
}

// ------------------------------------------------------------------ hover container

PiPHoverContainerView::PiPHoverContainerView(QWidget* parent) : QWidget(parent)
{
    // Needed for the widget to receive the enter and leave events that drive onHoverChanged.
    setAttribute(Qt::WA_Hover);
    updateTrackingAreas();
}

void PiPHoverContainerView::updateTrackingAreas()
{
    // Rebuilt from the current rectangle, here and on every resize.
    trackingArea_ = TrackingArea{rect(), kTrackingOptions};
}

void PiPHoverContainerView::mouseEntered()
{
    if (onHoverChanged)
        onHoverChanged(true);
}

void PiPHoverContainerView::mouseExited()
{
    if (onHoverChanged)
        onHoverChanged(false);
}

void PiPHoverContainerView::enterEvent(QEnterEvent* event)
{
    QWidget::enterEvent(event);
    mouseEntered();
}

void PiPHoverContainerView::leaveEvent(QEvent* event)
{
    QWidget::leaveEvent(event);
    mouseExited();
}

void PiPHoverContainerView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    updateTrackingAreas();
}

// ------------------------------------------------------------------ video canvas

PiPVideoCanvasView::PiPVideoCanvasView(QWidget* parent) : QWidget(parent)
{
    // Not opaque, because the rounded corners and the translucent backdrop leave parts of the
    // widget see-through.
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void PiPVideoCanvasView::setLayerContents(const QImage& image)
{
    // Only stores the image and schedules a repaint; drawing happens in paintEvent.
    contents_ = image;
    ++updates_;
    update();
}

void PiPVideoCanvasView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (onPixelSizeChanged)
        onPixelSizeChanged(size() * devicePixelRatioF());
}

void PiPVideoCanvasView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
    p.setClipPath(clip);
    // A 35% black backdrop (0.35 * 255 = 89.25, rounded to 89) shows in the letterbox bars and
    // before any frame arrives.
    p.fillRect(rect(), QColor(0, 0, 0, int(std::lround(0.35 * 255))));
    if (contents_.isNull())
        return;
    // Resize-aspect: the whole frame, centred, keeping its aspect ratio.
    const QSizeF img = QSizeF(contents_.size()) / contents_.devicePixelRatio();
    QSizeF fitted = img.scaled(QSizeF(size()), Qt::KeepAspectRatio);
    const QRectF target((width() - fitted.width()) / 2, (height() - fitted.height()) / 2, fitted.width(), fitted.height());
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(target, contents_);
}

// ------------------------------------------------------------------ toolbar

PiPSymbolButton::PiPSymbolButton(const QString& symbol, const QString& fallbackTitle, const QString& tooltip,
                                 QWidget* parent)
    : QToolButton(parent), fallbackTitle_(fallbackTitle), tint_(labelColor())
{
    setAutoRaise(true); // not bordered
    setToolTip(tooltip);
    setFocusPolicy(Qt::NoFocus);
    setMinimumWidth(24);
    setFixedHeight(22);
    setIconSize(QSize(16, 16));
    // Without a symbol image the button falls back to showing its text title.
    if (!setSymbol(symbol, tooltip)) {
        setToolButtonStyle(Qt::ToolButtonTextOnly);
        setText(fallbackTitle_);
    }
}

bool PiPSymbolButton::setSymbol(const QString& symbol, const QString& accessibilityDescription)
{
    // Returns false and leaves the current look when no image exists for the symbol; on success
    // the symbol is kept so tint changes can redraw it.
    auto icon = platform::appkit::systemSymbolImage(symbol, tint_, 16);
    if (!icon)
        return false;
    symbol_ = symbol;
    hasImage_ = true;
    setIcon(*icon);
    setAccessibleDescription(accessibilityDescription);
    setToolButtonStyle(Qt::ToolButtonIconOnly);
    return true;
}

void PiPSymbolButton::setContentTintColor(const QColor& color)
{
    tint_ = color;
    // Symbol buttons are tinted by re-rendering the image in the new color; text buttons by their
    // ButtonText palette color.
    if (hasImage_) {
        if (auto icon = platform::appkit::systemSymbolImage(symbol_, tint_, 16))
            setIcon(*icon);
    } else {
        QPalette pal = palette();
        pal.setColor(QPalette::ButtonText, color);
        setPalette(pal);
    }
}

PiPSymbolButton* PiPToolbarView::makeSymbolButton(const QString& symbol, const QString& fallbackTitle,
                                                  const QString& tooltip)
{
    return new PiPSymbolButton(symbol, fallbackTitle, tooltip);
}

PiPToolbarView::PiPToolbarView(const StreamOptions& options, QWidget* parent) : QWidget(parent)
{
    glassBackground = new platform::appkit::NSGlassEffectView(this);
    glassBackground->setStyle(platform::appkit::NSGlassEffectView::Style::regular);
    glassBackground->setCornerRadius(14);
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(glassBackground);

    flipHButton = makeSymbolButton(QStringLiteral("arrow.left.and.right"), QStringLiteral("H"), QStringLiteral("水平翻转"));
    flipVButton = makeSymbolButton(QStringLiteral("arrow.up.and.down"), QStringLiteral("V"), QStringLiteral("垂直翻转"));
    rotateButton = makeSymbolButton(QStringLiteral("rotate.right"), QStringLiteral("90°"), QStringLiteral("顺时针旋转 90°"));
    opacitySlider = new QSlider(Qt::Horizontal);
    // Slider value 20 to 100; didSlideOpacity divides by 100.
    opacitySlider->setRange(20, 100); // hundredths of 0.2...1.0
    opacitySlider->setTracking(true);  // continuous
    opacitySlider->setFixedWidth(70);
    opacitySlider->setToolTip(QStringLiteral("窗口透明度"));
    opacitySlider->setAttribute(Qt::WA_MacMiniSize);
    pinButton = makeSymbolButton(QStringLiteral("pin.fill"), QStringLiteral("Pin"), QStringLiteral("置顶窗口"));
    closeButton = makeSymbolButton(QStringLiteral("xmark"), QStringLiteral("×"), QStringLiteral("关闭画中画"));

    auto* stackHost = new QWidget;
    auto* stack = new QHBoxLayout(stackHost);
    stack->setSpacing(6);
    stack->setContentsMargins(10, 5, 10, 5);
    for (QWidget* w : std::initializer_list<QWidget*>{flipHButton, flipVButton, rotateButton, opacitySlider, pinButton, closeButton})
        stack->addWidget(w, 0, Qt::AlignVCenter);
    glassBackground->setContentView(stackHost);

    connect(flipHButton, &QToolButton::clicked, this, [this] { didTapFlipH(); });
    connect(flipVButton, &QToolButton::clicked, this, [this] { didTapFlipV(); });
    connect(rotateButton, &QToolButton::clicked, this, [this] { didTapRotate(); });
    // With tracking on, valueChanged fires at every step of a drag, sending one setOpacity action
    // each.
    connect(opacitySlider, &QSlider::valueChanged, this, [this] { didSlideOpacity(); });
    connect(pinButton, &QToolButton::clicked, this, [this] { didTapPin(); });
    connect(closeButton, &QToolButton::clicked, this, [this] { didTapClose(); });

    opacityEffect_ = new QGraphicsOpacityEffect(this);
    opacityEffect_->setOpacity(alpha_);
    // The effect fades the whole toolbar, starting from alpha_.
    setGraphicsEffect(opacityEffect_);
    // Called last because it needs every button and the slider.
    sync(options);
}

void PiPToolbarView::send(const PiPToolbarAction& action)
{
    if (onAction)
        onAction(action);
}

void PiPToolbarView::didTapFlipH() { send(PiPToolbarAction::toggleFlipHorizontal()); }
void PiPToolbarView::didTapFlipV() { send(PiPToolbarAction::toggleFlipVertical()); }
void PiPToolbarView::didTapRotate() { send(PiPToolbarAction::rotate90()); }
void PiPToolbarView::didSlideOpacity() { send(PiPToolbarAction::setOpacity(opacitySlider->value() / 100.0)); }
void PiPToolbarView::didTapPin() { send(PiPToolbarAction::toggleAlwaysOnTop()); }
void PiPToolbarView::didTapClose() { send(PiPToolbarAction::close()); }

void PiPToolbarView::sync(const StreamOptions& o)
{
    flipHButton->setContentTintColor(o.flipHorizontal ? accentColor() : labelColor());
    flipVButton->setContentTintColor(o.flipVertical ? accentColor() : labelColor());
    // Tinted whenever the rotation is not a whole turn; -360 % 360 is 0, so it counts as
    // unrotated.
    rotateButton->setContentTintColor(o.rotationDegrees % 360 != 0 ? accentColor() : labelColor());
    {
        // Setting the value from code is no user action.
        QSignalBlocker block(opacitySlider);
        // Same clamp as setOpacity actions: 0.55 sets the slider to 55, NaN to 20.
        const double v = std::isnan(o.opacity) ? 0.2 : std::clamp(o.opacity, 0.2, 1.0);
        opacitySlider->setValue(int(std::lround(v * 100)));
    }
    // If the symbol is unavailable, setSymbol returns false and the button keeps its previous
    // look.
    pinButton->setSymbol(o.alwaysOnTop ? QStringLiteral("pin.fill") : QStringLiteral("pin"), QStringLiteral("置顶"));
    pinButton->setContentTintColor(o.alwaysOnTop ? accentColor() : labelColor());
}

void PiPToolbarView::setAlphaValue(double alpha, double duration)
{
    alpha_ = alpha;
    // A running fade is stopped so two animations never drive the opacity at once.
    if (animation_)
        animation_->stop();
    // Zero or negative durations apply the alpha at once.
    if (duration <= 0) {
        opacityEffect_->setOpacity(alpha);
        return;
    }
    auto* anim = new QPropertyAnimation(opacityEffect_, "opacity", this);
    // Duration is in seconds: 0.18 becomes 180 milliseconds.
    anim->setDuration(int(std::lround(duration * 1000)));
    anim->setEndValue(alpha);
    animation_ = anim;
    anim->start(QAbstractAnimation::DeleteWhenStopped);
}

} // namespace velmora
