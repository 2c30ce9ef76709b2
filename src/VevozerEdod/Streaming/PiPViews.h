#pragma once
// The views of a picture-in-picture panel: the hover-tracking container, the video
// canvas and the toolbar. Private to the streaming code.
#include "Models/DisplayModels.h"
#include "PlatformWidgets/AppKitPanel.h"

#include <QImage>
#include <QPointer>
#include <QToolButton>
#include <QWidget>

#include <functional>
#include <optional>

class QSlider;
class QGraphicsOpacityEffect;
class QPropertyAnimation;

namespace velmora {

struct PiPToolbarAction {
    enum class Kind { setOpacity, toggleFlipHorizontal, toggleFlipVertical, rotate90, toggleAlwaysOnTop, close };
    Kind kind = Kind::close;
    double value = 0; // setOpacity's payload

    static PiPToolbarAction setOpacity(double v) { return {Kind::setOpacity, v}; }
    static PiPToolbarAction toggleFlipHorizontal() { return {Kind::toggleFlipHorizontal, 0}; }
    static PiPToolbarAction toggleFlipVertical() { return {Kind::toggleFlipVertical, 0}; }
    static PiPToolbarAction rotate90() { return {Kind::rotate90, 0}; }
    static PiPToolbarAction toggleAlwaysOnTop() { return {Kind::toggleAlwaysOnTop, 0}; }
    static PiPToolbarAction close() { return {Kind::close, 0}; }
    bool operator==(const PiPToolbarAction&) const = default;
};

// Reports the pointer entering and leaving.
class PiPHoverContainerView : public QWidget {
    Q_OBJECT
public:
    // Mouse entered and exited, active always, in the visible rectangle.
    static constexpr uint32_t kTrackingOptions = 0x281;
    struct TrackingArea {
        QRect rect;
        uint32_t options = 0;
    };

    explicit PiPHoverContainerView(QWidget* parent = nullptr);
    std::function<void(bool)> onHoverChanged;
    const std::optional<TrackingArea>& trackingArea() const { return trackingArea_; }
    void updateTrackingAreas();
    void mouseEntered();
    void mouseExited();

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    std::optional<TrackingArea> trackingArea_;
};

// Shows the latest frame, aspect-fitted, on a translucent black rounded card.
class PiPVideoCanvasView : public QWidget {
    Q_OBJECT
public:
    static constexpr double kCornerRadius = 12;
    explicit PiPVideoCanvasView(QWidget* parent = nullptr);
    // The layer's contents (no implicit animation: the next paint shows it).
    void setLayerContents(const QImage& image);
    const QImage& layerContents() const { return contents_; }
    int contentUpdates() const { return updates_; }
    // Called with the view's size in device pixels whenever it changes.
    std::function<void(QSize)> onPixelSizeChanged;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QImage contents_;
    int updates_ = 0;
};

// A borderless symbol button whose content is tinted.
class PiPSymbolButton : public QToolButton {
    Q_OBJECT
public:
    PiPSymbolButton(const QString& symbol, const QString& fallbackTitle, const QString& tooltip, QWidget* parent = nullptr);
    // Sets the image when the symbol exists (the image is left as it was otherwise).
    bool setSymbol(const QString& symbol, const QString& accessibilityDescription);
    void setContentTintColor(const QColor& color);
    QColor contentTintColor() const { return tint_; }
    const QString& symbol() const { return symbol_; }
    bool showsImage() const { return hasImage_; }

private:
    QString symbol_;
    QString fallbackTitle_;
    QColor tint_;
    bool hasImage_ = false;
};

class PiPToolbarView : public QWidget {
    Q_OBJECT
public:
    explicit PiPToolbarView(const StreamOptions& options, QWidget* parent = nullptr);

    std::function<void(const PiPToolbarAction&)> onAction;
    void sync(const StreamOptions& options);
    static PiPSymbolButton* makeSymbolButton(const QString& symbol, const QString& fallbackTitle, const QString& tooltip);

    // The view's alpha; changes animate over `duration` seconds.
    void setAlphaValue(double alpha, double duration = 0);
    double alphaValue() const { return alpha_; }

    platform::appkit::NSGlassEffectView* glassBackground = nullptr;
    PiPSymbolButton* flipHButton = nullptr;
    PiPSymbolButton* flipVButton = nullptr;
    PiPSymbolButton* rotateButton = nullptr;
    QSlider* opacitySlider = nullptr;
    PiPSymbolButton* pinButton = nullptr;
    PiPSymbolButton* closeButton = nullptr;

    void didTapFlipH();
    void didTapFlipV();
    void didTapRotate();
    void didSlideOpacity();
    void didTapPin();
    void didTapClose();

private:
    void send(const PiPToolbarAction& action);
    double alpha_ = 0.88;
    QGraphicsOpacityEffect* opacityEffect_ = nullptr;
    QPointer<QPropertyAnimation> animation_;
};

// Colours of the toolbar's tints.
QColor accentColor();
QColor labelColor();

} // namespace velmora
