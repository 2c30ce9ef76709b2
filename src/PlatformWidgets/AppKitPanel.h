#pragma once
// Window-side AppKit stand-ins drawn with Qt widgets: a panel (NSFloatingPanel) placed in
// AppKit coordinates and listed in the window server's window list, a glass
// background view (NSGlassEffectView), and system symbol images mapped to glyphs
// of the Material Icons font.
#include "Platform/AppKitWindows.h"
#include "PlatformWidgets/AppKitWindows.h"
#include "Platform/CoreGraphics.h"

#include <QColor>
#include <QIcon>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

namespace platform::appkit {

class NSWindowDelegate {
public:
    virtual ~NSWindowDelegate() = default;
    virtual void windowWillClose() = 0;
};

// AppKit style-mask bits the panels use.
enum NSWindowStyleMask : uint64_t {
    NSWindowStyleMaskTitled = 1 << 0,
    NSWindowStyleMaskClosable = 1 << 1,
    NSWindowStyleMaskMiniaturizable = 1 << 2,
    NSWindowStyleMaskResizable = 1 << 3,
    NSWindowStyleMaskFullSizeContentView = 1 << 15,
};

enum class NSWindowLevel { normal = 0, floating = 3 };

class NSFloatingPanel : public QWidget, public StackedWindow {
    Q_OBJECT
public:
    NSFloatingPanel(cg::CGRect contentRect, uint64_t styleMask);
    ~NSFloatingPanel() override;

    uint64_t styleMask() const { return styleMask_; }
    NSWindowNumber windowNumber() const { return number_; }

    void setTitle(const QString& title);
    QString title() const { return windowTitle(); }
    bool titleHidden = false;
    bool titlebarAppearsTransparent = false;
    bool standardButtonsHidden = false;
    bool isFloatingPanel = false;
    bool becomesKeyOnlyIfNeeded = false;
    bool hidesOnDeactivate = true;
    bool isMovableByWindowBackground = false;
    bool hasShadow = true;
    uint64_t collectionBehavior = 0;

    void setOpaque(bool opaque);
    bool isOpaque() const { return opaque_; }
    void setMinSize(cg::CGSize size);
    cg::CGSize minSize() const { return minSize_; }
    void setLevel(NSWindowLevel level);
    NSWindowLevel level() const { return level_; }
    void setAlphaValue(double alpha);
    double alphaValue() const { return alpha_; }
    // Keeps the top-left corner where it is, as AppKit does for a resize from code.
    void setContentSize(cg::CGSize size);
    cg::CGRect frame() const;
    void setContentView(QWidget* view);
    QWidget* contentView() const { return content_; }

    QWidget* stackedWidget() const override { return const_cast<NSFloatingPanel*>(this); }
    int stackingLevel() const override { return int(level_); }
    void setDelegate(std::weak_ptr<NSWindowDelegate> delegate) { delegate_ = std::move(delegate); }
    bool hasDelegate() const { return !delegate_.expired(); }

    void orderFrontRegardless();
    void orderOut();
    // Tells the delegate, orders the panel out and ends its window for good (once).
    void close();
    bool isClosed() const { return closed_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    void applyFlags();
    void updateMask();
    void performClose();
    void publishFrame();

    uint64_t styleMask_;
    NSWindowNumber number_;
    NSWindowLevel level_ = NSWindowLevel::normal;
    double alpha_ = 1.0;
    bool opaque_ = true;
    bool closed_ = false;
    cg::CGSize minSize_{0, 0};
    QPointer<QWidget> content_;
    std::weak_ptr<NSWindowDelegate> delegate_;
    QPoint dragOffset_;
    bool dragging_ = false;
};

// A rounded, frosted background that hosts one content view filling it.
class NSGlassEffectView : public QWidget, public ShapedContent {
    Q_OBJECT
public:
    enum class Style { regular, clear };
    explicit NSGlassEffectView(QWidget* parent = nullptr);
    void setStyle(Style style) { style_ = style; update(); }
    Style style() const { return style_; }
    void setCornerRadius(double radius) { cornerRadius_ = radius; update(); }
    double cornerRadius() const { return cornerRadius_; }
    void setContentView(QWidget* view);
    QWidget* contentView() const { return content_; }
    QPainterPath drawnShape(const QSizeF& size) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Style style_ = Style::regular;
    double cornerRadius_ = 0;
    QPointer<QWidget> content_;
};

// The system symbol `name` as an icon tinted `tint`; none when the symbol has no
// glyph here (the caller falls back to a title).
std::optional<QIcon> systemSymbolImage(const QString& name, const QColor& tint, int pixelSize = 16);

} // namespace platform::appkit
