#pragma once
// Window-side AppKit stand-ins: the shared application object, windows and panels
// (top-level Qt widgets that keep AppKit's frame, level, collection behaviour, mouse,
// opacity and alpha settings), AppKit-to-Qt coordinates and the animation group that
// fades a window's alpha on the platform clock.
#include "Platform/CoreGraphics.h"

#include <QPainterPath>
#include <QPointer>
#include <QRegion>
#include <QWidget>
#include <QWindow>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QVariantAnimation;

namespace platform::appkit {

// NSApplication.shared: makes sure a GUI application object exists (creating one when
// the process has none). False when windows cannot be made (a non-GUI application
// object already exists).
bool NSApplication_shared();

// AppKit coordinates (origin at the bottom-left of the primary screen, y up) to Qt's
// global coordinates (origin at the top-left of the primary screen, y down), and back.
QRect qtRectFromAppKit(const cg::CGRect& rect);
cg::CGRect appKitRectFromQt(const QRect& rect);
// A pixel of Qt's global space to the AppKit point that NSMouseInRect finds inside exactly
// the screen whose window area (qtRectFromAppKit of its frame) holds that pixel.
cg::CGPoint appKitPointFromQt(const QPoint& point);

constexpr uint64_t NSWindowStyleMaskBorderless = 0;
constexpr uint64_t NSWindowStyleMaskNonactivatingPanel = 1 << 7;
constexpr int NSBackingStoreBuffered = 2;
constexpr int NSWindowAnimationBehaviorNone = 2;
constexpr int NSWindowSharingNone = 0;
constexpr int NSStatusWindowLevel = 25;
// NSWindowCollectionBehavior flags.
constexpr uint64_t NSWindowCollectionBehaviorCanJoinAllSpaces = 1;
constexpr uint64_t NSWindowCollectionBehaviorStationary = 16;
constexpr uint64_t NSWindowCollectionBehaviorIgnoresCycle = 64;
constexpr uint64_t NSWindowCollectionBehaviorFullScreenAuxiliary = 256;
// NSView autoresizing: width and height sizable.
constexpr uint64_t NSViewWidthSizable = 2;
constexpr uint64_t NSViewHeightSizable = 16;

// A content view that leaves part of its window clear names the part it draws, so a
// clear window can take that shape as its window mask: an X server without a
// compositor shows the clear part of a translucent window as black, not as what lies
// beneath it.
class ShapedContent {
public:
    virtual ~ShapedContent() = default;
    // What the view draws when it is `size` large, in its own coordinates.
    virtual QPainterPath drawnShape(const QSizeF& size) const = 0;
};

// The mask of a clear window of `size` whose content view is `content`: the pixels the
// content's shape covers. Empty when the content names no shape (no mask needed).
QRegion windowMaskForContent(const QWidget* content, const QSize& size);

// How the program's own windows stack on X11, which knows no window levels: a window
// brought forward raises itself and then every visible window of the program that
// belongs above it. A window that paints a picture of the desktop (the XDR overlay's
// stand-in for a blend) hides whatever lies under it, so every other window of the
// program stacks above such windows whatever its level; among the rest the level
// decides, then the order in which they were last brought forward. Windows that keep
// to the bottom (Qt::WindowStaysOnBottomHint, desktop windows) take no part: they are
// the desktop. Ordinary Qt windows take part with the level their kind implies; they
// are watched, so one shown or raised by any means lets the windows above it rise again.
class StackedWindow {
public:
    StackedWindow();
    virtual ~StackedWindow();
    StackedWindow(const StackedWindow&) = delete;
    StackedWindow& operator=(const StackedWindow&) = delete;

    virtual QWidget* stackedWidget() const = 0;
    virtual int stackingLevel() const = 0;
    virtual bool paintsDesktopPicture() const { return false; }

    // Raises this window, then the visible windows that belong above it.
    void raiseInStackingOrder();
};

// The program's windows (all but those that paint a desktop picture or keep to the
// bottom) that are on screen and overlap `area` (Qt's global coordinates), see-through
// until the returned guard goes: a picture of the desktop taken meanwhile holds none of
// them. They are given an empty window shape, not hidden: they stay mapped, in their
// place and order, with their focus, and a dialog or menu that runs its own event loop
// goes on running it (hiding it would end that loop). Their own shapes come back after.
class SeeThroughProgramWindows {
public:
    explicit SeeThroughProgramWindows(const QRect& area);
    ~SeeThroughProgramWindows();
    SeeThroughProgramWindows(const SeeThroughProgramWindows&) = delete;
    SeeThroughProgramWindows& operator=(const SeeThroughProgramWindows&) = delete;
    bool empty() const { return windows_.empty(); }

private:
    struct Shaped {
        QPointer<QWindow> window;
        QRegion mask;
    };
    std::vector<Shaped> windows_;
};

class NSWindow : public StackedWindow {
public:
    NSWindow(cg::CGRect contentRect, uint64_t styleMask, int backing, bool defer);
    virtual ~NSWindow();
    NSWindow(const NSWindow&) = delete;
    NSWindow& operator=(const NSWindow&) = delete;

    uint64_t styleMask() const { return styleMask_; }
    int backingType() const { return backing_; }
    void setReleasedWhenClosed(bool released) { releasedWhenClosed_ = released; }
    bool isReleasedWhenClosed() const { return releasedWhenClosed_; }
    void setLevel(int level);
    int level() const { return level_; }
    void setCollectionBehavior(uint64_t behavior) { collectionBehavior_ = behavior; }
    uint64_t collectionBehavior() const { return collectionBehavior_; }
    void setIgnoresMouseEvents(bool ignores);
    bool ignoresMouseEvents() const { return ignoresMouseEvents_; }
    void setOpaque(bool opaque);
    bool isOpaque() const { return opaque_; }
    // backgroundColor = .clear
    void setBackgroundColorClear();
    bool hasClearBackground() const { return clearBackground_; }
    void setHasShadow(bool shadow) { hasShadow_ = shadow; }
    bool hasShadow() const { return hasShadow_; }
    void setAnimationBehavior(int behavior) { animationBehavior_ = behavior; }
    int animationBehavior() const { return animationBehavior_; }
    void setSharingType(int sharing) { sharingType_ = sharing; }
    int sharingType() const { return sharingType_; }

    cg::CGRect frame() const { return frame_; }
    void setFrame(cg::CGRect frame, bool display);
    void setFrameOrigin(cg::CGPoint origin);

    double alphaValue() const { return alpha_; }
    void setAlphaValue(double alpha);

    void orderFrontRegardless();
    void orderOut();
    bool isVisible() const { return visible_; }
    // Takes ownership of the view (none removes and deletes the current one).
    void setContentView(QWidget* view);
    QWidget* contentView() const { return content_; }
    void close();
    bool isClosed() const { return closed_; }

    // The Qt window standing in for this one.
    QWidget* widget() const { return host_.get(); }
    // The animation group that currently drives the alpha (see below).
    uint64_t alphaAnimationToken() const { return alphaAnimationToken_; }
    void setAlphaAnimationToken(uint64_t token) { alphaAnimationToken_ = token; }

    QWidget* stackedWidget() const override { return host_.get(); }
    int stackingLevel() const override { return level_; }
    bool paintsDesktopPicture() const override;

protected:
    void applyFlags();
    void updateMask();

private:
    std::unique_ptr<QWidget> host_;
    QPointer<QWidget> content_;
    uint64_t styleMask_;
    int backing_;
    bool releasedWhenClosed_ = true;
    int level_ = 0;
    uint64_t collectionBehavior_ = 0;
    bool ignoresMouseEvents_ = false;
    bool opaque_ = true;
    bool clearBackground_ = false;
    bool hasShadow_ = true;
    int animationBehavior_ = 0;
    int sharingType_ = 1;
    cg::CGRect frame_;
    double alpha_ = 1.0;
    bool visible_ = false;
    bool closed_ = false;
    uint64_t alphaAnimationToken_ = 0;
};

class NSPanel : public NSWindow {
public:
    using NSWindow::NSWindow;
    void setFloatingPanel(bool floating) { floating_ = floating; }
    bool isFloatingPanel() const { return floating_; }
    void setBecomesKeyOnlyIfNeeded(bool onlyIfNeeded) { becomesKeyOnlyIfNeeded_ = onlyIfNeeded; }
    bool becomesKeyOnlyIfNeeded() const { return becomesKeyOnlyIfNeeded_; }

private:
    bool floating_ = false;
    bool becomesKeyOnlyIfNeeded_ = false;
};

// NSAnimationContext.runAnimationGroup animating one window's alpha: a Qt animation
// stepped on the main thread by the platform clock (so tests run it in virtual time).
// The completion runs on the main thread once the duration has passed, also when a
// later animation of the same window took the alpha over (as AppKit does).
void NSAnimationContext_runAnimationGroup(double duration, NSWindow& window, double targetAlpha,
                                          std::function<void()> completion);

} // namespace platform::appkit
