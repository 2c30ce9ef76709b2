#include "PlatformWidgets/AppKitWindows.h"

#include "Platform/AppKit.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"

#include "PlatformWidgets/Metal.h"

#include <QApplication>
#include <QBitmap>
#include <QCursor>
#include <QGuiApplication>
#include <QPainter>
#include <QThread>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_map>
#include <vector>

namespace platform::appkit {

namespace {

std::vector<StackedWindow*>& stackedWindows()
{
    static std::vector<StackedWindow*> windows;
    return windows;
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

// The level an ordinary Qt window stands for: menus and tooltips are pop-up menus,
// stay-on-top windows float, the rest are normal windows.
constexpr int kNormalLevel = 0;
constexpr int kFloatingLevel = 3;
constexpr int kPopUpMenuLevel = 101;

struct StackEntry {
    QWidget* widget = nullptr;
    bool picture = false;
    int level = kNormalLevel;
    uint64_t order = 0;
};

// When each window was last brought forward; X11 shows the later one on top.
std::unordered_map<const QWidget*, uint64_t>& broughtForward()
{
    static std::unordered_map<const QWidget*, uint64_t> order;
    return order;
}
uint64_t g_lastBroughtForward = 0;
// Set while the program itself raises windows into their order.
bool g_restacking = false;

bool keepsToBottom(const QWidget* w)
{
    return w->windowType() == Qt::Desktop || w->windowFlags().testFlag(Qt::WindowStaysOnBottomHint);
}

std::optional<StackEntry> stackEntry(QWidget* w)
{
    if (!w->isWindow() || !w->isVisible() || w->testAttribute(Qt::WA_DontShowOnScreen) || keepsToBottom(w))
        return std::nullopt;
    StackEntry e;
    e.widget = w;
    if (auto it = broughtForward().find(w); it != broughtForward().end())
        e.order = it->second;
    const auto stacked = std::find_if(stackedWindows().begin(), stackedWindows().end(),
                                      [w](const StackedWindow* s) { return s->stackedWidget() == w; });
    if (stacked != stackedWindows().end()) {
        e.picture = (*stacked)->paintsDesktopPicture();
        e.level = (*stacked)->stackingLevel();
    } else if (w->windowType() == Qt::Popup || w->windowType() == Qt::ToolTip) {
        e.level = kPopUpMenuLevel;
    } else if (w->windowFlags().testFlag(Qt::WindowStaysOnTopHint)) {
        e.level = kFloatingLevel;
    }
    return e;
}

bool stacksAbove(const StackEntry& a, const StackEntry& b)
{
    if (a.picture != b.picture)
        return !a.picture;
    if (a.level != b.level)
        return a.level > b.level;
    return a.order > b.order;
}

// The program's windows on screen, lowest first.
std::vector<StackEntry> windowsOnScreen()
{
    std::vector<StackEntry> entries;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto e = stackEntry(w))
            entries.push_back(*e);
    std::sort(entries.begin(), entries.end(), [](const StackEntry& a, const StackEntry& b) { return stacksAbove(b, a); });
    return entries;
}

// `widget` has come (or, when asked, is brought) to the top: the windows that belong
// above it rise again, in their order.
void restack(QWidget* widget, bool raiseItself)
{
    if (!windowSystemStacks() || g_restacking)
        return;
    auto self = stackEntry(widget);
    if (!self)
        return;
    g_restacking = true;
    if (raiseItself)
        widget->raise();
    self->order = broughtForward()[widget] = ++g_lastBroughtForward;
    for (const StackEntry& e : windowsOnScreen())
        if (e.widget != widget && stacksAbove(e, *self))
            e.widget->raise();
    g_restacking = false;
}

// Sees every window of the program shown or raised, by whatever code: a settings
// window, a dialog or a menu that comes forward must not stay under the panels, and
// nothing but the desktop may stay under an XDR overlay.
class StackingWatcher : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const auto type = event->type();
        if (type != QEvent::Show && type != QEvent::Hide && type != QEvent::ZOrderChange)
            return false;
        if (g_restacking || !watched->isWidgetType() || !static_cast<QWidget*>(watched)->isWindow())
            return false;
        auto* w = static_cast<QWidget*>(watched);
        if (type == QEvent::Hide) {
            broughtForward().erase(w);
        } else if (type == QEvent::ZOrderChange) {
            restack(w, false);
        } else {
            // Shown windows come forward in the order they were shown, but each is
            // mapped (at the top) only after its show event.
            broughtForward()[w] = ++g_lastBroughtForward;
            QPointer<QWidget> shown(w);
            QMetaObject::invokeMethod(
                w, [shown] { if (shown) restack(shown, false); }, Qt::QueuedConnection);
        }
        return false;
    }
};

void watchStacking()
{
    if (auto* app = QCoreApplication::instance())
        app->installEventFilter(new StackingWatcher(app));
}

// The pointer as the window system has it, where the program's windows go to a real
// screen: the windows are placed through the same mapping, so the display a window
// would cover at the pointer is the display the pointer is over. The offscreen and
// minimal platforms have no pointer of their own (tests place the simulated one).
std::optional<cg::CGPoint> realPointerLocation()
{
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app || QThread::currentThread() != app->thread())
        return std::nullopt;
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal"))
        return std::nullopt;
    return appKitPointFromQt(QCursor::pos());
}

void startWindowSide()
{
    watchStacking();
    setPointerLocationSource(realPointerLocation);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(startWindowSide)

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

void StackedWindow::raiseInStackingOrder()
{
    if (QWidget* w = stackedWidget())
        restack(w, true);
}

SeeThroughProgramWindows::SeeThroughProgramWindows(const QRect& area)
{
    if (!windowSystemStacks())
        return;
    for (const StackEntry& e : windowsOnScreen()) {
        QWindow* window = e.widget->windowHandle();
        if (e.picture || !window || !e.widget->frameGeometry().intersects(area))
            continue;
        windows_.push_back({window, window->mask()});
        // A shape that lies wholly outside the window leaves nothing of it on screen
        // (an empty region would mean "no shape": the whole window).
        window->setMask(QRegion(-2, -2, 1, 1));
    }
}

SeeThroughProgramWindows::~SeeThroughProgramWindows()
{
    for (const Shaped& shaped : windows_)
        if (shaped.window)
            shaped.window->setMask(shaped.mask);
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

cg::CGPoint appKitPointFromQt(const QPoint& p)
{
    // Pixel row y lies between AppKit heights H - y - 1 and H - y; a screen holds the
    // points above its bottom edge up to and including its top edge, so the row's top
    // edge names the screen the row belongs to.
    return {double(p.x()), primaryScreenHeight() - double(p.y())};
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
    const QRect area = qtRectFromAppKit(frame_);
    if (auto* view = dynamic_cast<NSView*>(content_.data()); view && area != host_->geometry())
        view->windowWillMove(area);
    host_->setGeometry(area);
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
