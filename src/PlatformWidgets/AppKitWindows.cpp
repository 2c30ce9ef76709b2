#include "PlatformWidgets/AppKitWindows.h"

#include "Platform/AppKit.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"

#include "PlatformWidgets/Metal.h"

#include <QApplication>
#include <QBitmap>
#include <QGuiApplication>
#include <QPainter>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>
#include <vector>

namespace platform::appkit {

namespace {

std::vector<StackedWindow*>& stackedWindows()
{
    static std::vector<StackedWindow*> windows;
    return windows;
}

bool onScreen(const StackedWindow* w)
{
    const QWidget* widget = w->stackedWidget();
    return widget && widget->isVisible();
}

// The offscreen platform (tests) keeps no window stack and no opacity; asking it only
// fills the log with warnings.
bool windowSystemStacks()
{
    static const bool stacks = QGuiApplication::platformName() != QLatin1String("offscreen");
    return stacks;
}

double primaryScreenHeight()
{
    const auto screens = NSScreen_screens();
    return screens.empty() ? 0.0 : screens.front().frame.maxY();
}

} // namespace

QRegion windowMaskForContent(const QWidget* content, const QSize& size)
{
    const auto* shaped = dynamic_cast<const ShapedContent*>(content);
    if (!shaped || size.isEmpty())
        return {};
    // The pixels whose centres the shape covers, as the painter fills them unsmoothed.
    QBitmap bits(size);
    bits.fill(Qt::color0);
    {
        QPainter p(&bits);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::color1);
        p.drawPath(shaped->drawnShape(QSizeF(size)));
    }
    return QRegion(bits);
}

StackedWindow::StackedWindow()
{
    stackedWindows().push_back(this);
}

StackedWindow::~StackedWindow()
{
    auto& all = stackedWindows();
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
}

bool StackedWindow::stacksAbove(const StackedWindow& other) const
{
    const bool panel = !paintsDesktopPicture(), otherPanel = !other.paintsDesktopPicture();
    if (panel != otherPanel)
        return panel;
    return stackingLevel() > other.stackingLevel();
}

void StackedWindow::raiseInStackingOrder()
{
    if (!windowSystemStacks() || !onScreen(this))
        return;
    stackedWidget()->raise();
    std::vector<StackedWindow*> above;
    for (StackedWindow* w : stackedWindows())
        if (w != this && onScreen(w) && w->stacksAbove(*this))
            above.push_back(w);
    std::stable_sort(above.begin(), above.end(), [](StackedWindow* a, StackedWindow* b) { return b->stacksAbove(*a); });
    for (StackedWindow* w : above)
        w->stackedWidget()->raise();
}

HiddenPanels::HiddenPanels(const QRect& area)
{
    for (StackedWindow* w : stackedWindows()) {
        if (w->paintsDesktopPicture() || !onScreen(w))
            continue;
        QWidget* widget = w->stackedWidget();
        if (!widget->frameGeometry().intersects(area))
            continue;
        hidden_.emplace_back(widget);
        widget->hide();
    }
}

HiddenPanels::~HiddenPanels()
{
    for (const auto& widget : hidden_)
        if (widget)
            widget->show();
}

bool NSApplication_shared()
{
    if (qobject_cast<QApplication*>(QCoreApplication::instance()))
        return true;
    if (QCoreApplication::instance())
        return false;
    static int argc = 1;
    static char name[] = "velmora";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv); // lives as long as the process, as NSApp does
    return true;
}

QRect qtRectFromAppKit(const cg::CGRect& r)
{
    const double top = primaryScreenHeight() - r.maxY();
    return QRect(int(std::lround(r.origin.x)), int(std::lround(top)), int(std::lround(r.size.width)),
                 int(std::lround(r.size.height)));
}

cg::CGRect appKitRectFromQt(const QRect& r)
{
    return {{double(r.x()), primaryScreenHeight() - double(r.y()) - double(r.height())},
            {double(r.width()), double(r.height())}};
}

NSWindow::NSWindow(cg::CGRect contentRect, uint64_t styleMask, int backing, bool /*defer*/)
    : host_(std::make_unique<QWidget>()), styleMask_(styleMask), backing_(backing), frame_(contentRect)
{
    host_->setAttribute(Qt::WA_ShowWithoutActivating);
    host_->setAttribute(Qt::WA_DeleteOnClose, false);
    host_->setGeometry(qtRectFromAppKit(frame_));
    applyFlags();
}

NSWindow::~NSWindow() = default;

bool NSWindow::paintsDesktopPicture() const
{
    return dynamic_cast<const NSView*>(content_.data()) != nullptr;
}

void NSWindow::updateMask()
{
    if (!windowSystemStacks())
        return;
    const QRegion mask = !opaque_ && clearBackground_ ? windowMaskForContent(content_, host_->size()) : QRegion();
    if (mask.isEmpty())
        host_->clearMask();
    else
        host_->setMask(mask);
}

void NSWindow::applyFlags()
{
    // Borderless and non-activating windows alike: no frame, never focused, kept out of
    // the task list, placed where asked without a window manager's say.
    Qt::WindowFlags flags = Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus |
                            Qt::X11BypassWindowManagerHint | Qt::NoDropShadowWindowHint;
    if (level_ > 0)
        flags |= Qt::WindowStaysOnTopHint;
    if (ignoresMouseEvents_)
        flags |= Qt::WindowTransparentForInput;
    const bool wasVisible = host_->isVisible();
    host_->setWindowFlags(flags);
    host_->setAttribute(Qt::WA_TransparentForMouseEvents, ignoresMouseEvents_);
    host_->setAttribute(Qt::WA_TranslucentBackground, !opaque_ && clearBackground_);
    host_->setAttribute(Qt::WA_ShowWithoutActivating);
    updateMask();
    if (wasVisible) {
        host_->show();
        // New flags may re-create the window at the top of the stack.
        raiseInStackingOrder();
    }
}

void NSWindow::setLevel(int level)
{
    level_ = level;
    applyFlags();
}

void NSWindow::setIgnoresMouseEvents(bool ignores)
{
    ignoresMouseEvents_ = ignores;
    applyFlags();
}

void NSWindow::setOpaque(bool opaque)
{
    opaque_ = opaque;
    applyFlags();
}

void NSWindow::setBackgroundColorClear()
{
    clearBackground_ = true;
    applyFlags();
}

void NSWindow::setFrame(cg::CGRect frame, bool /*display*/)
{
    frame_ = frame;
    host_->setGeometry(qtRectFromAppKit(frame_));
    updateMask();
}

void NSWindow::setFrameOrigin(cg::CGPoint origin)
{
    setFrame({origin, frame_.size}, false);
}

void NSWindow::setAlphaValue(double alpha)
{
    alpha_ = std::clamp(alpha, 0.0, 1.0);
    if (windowSystemStacks())
        host_->setWindowOpacity(alpha_);
}

void NSWindow::orderFrontRegardless()
{
    if (closed_)
        return;
    visible_ = true;
    host_->setGeometry(qtRectFromAppKit(frame_));
    host_->show();
    raiseInStackingOrder();
}

void NSWindow::orderOut()
{
    visible_ = false;
    host_->hide();
}

void NSWindow::setContentView(QWidget* view)
{
    if (content_ && content_ != view)
        delete content_.data();
    content_ = view;
    if (view) {
        view->setParent(host_.get());
        view->setGeometry(host_->rect());
        view->show();
    }
    updateMask();
}

void NSWindow::close()
{
    orderOut();
    closed_ = true;
}

// ---------------------------------------------------------------- animation groups

namespace {

struct WindowAnimation {
    QPointer<QWidget> host;
    NSWindow* window = nullptr;
    std::unique_ptr<QVariantAnimation> animation;
    uint64_t startNanos = 0;
    uint64_t token = 0;
    std::function<void()> completion;
};

constexpr double kFrameSeconds = 1.0 / 60.0;

void step(const std::shared_ptr<WindowAnimation>& a)
{
    const double elapsed = double(clock::ui().monotonicNanos() - a->startNanos) / 1e9;
    const double total = a->animation->duration() / 1000.0;
    // The newest animation of a window owns its alpha; a destroyed window is left alone.
    const bool owns = a->host && a->window->alphaAnimationToken() == a->token;
    if (owns) {
        a->animation->setCurrentTime(int(std::lround(std::min(elapsed, total) * 1000.0)));
        a->window->setAlphaValue(a->animation->currentValue().toDouble());
    }
    if (elapsed + 1e-9 < total) {
        dispatch::postToMainAfter(std::min(kFrameSeconds, total - elapsed), [a] { step(a); }, clock::Timeline::ui);
        return;
    }
    if (a->completion)
        dispatch::postToMain(std::move(a->completion));
}

} // namespace

void NSAnimationContext_runAnimationGroup(double duration, NSWindow& window, double targetAlpha,
                                          std::function<void()> completion)
{
    static uint64_t nextToken = 1;
    auto a = std::make_shared<WindowAnimation>();
    a->host = window.widget();
    a->window = &window;
    a->animation = std::make_unique<QVariantAnimation>();
    a->animation->setStartValue(window.alphaValue());
    a->animation->setEndValue(std::clamp(targetAlpha, 0.0, 1.0));
    const double seconds = std::isfinite(duration) ? std::clamp(duration, 0.0, 60.0) : 0.0;
    a->animation->setDuration(int(std::lround(seconds * 1000.0)));
    a->startNanos = clock::ui().monotonicNanos(); // a fade is seen, so it runs in a person's time
    a->token = nextToken++;
    a->completion = std::move(completion);
    window.setAlphaAnimationToken(a->token);
    step(a);
}

} // namespace platform::appkit
