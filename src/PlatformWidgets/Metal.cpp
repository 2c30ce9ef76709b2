#include "PlatformWidgets/Metal.h"

#include "Platform/Dispatch.h"
#include "Platform/Sim/MetalSim.h"
#include "PlatformWidgets/AppKitWindows.h"

#include <QApplication>
#include <QColorSpace>
#include <QGuiApplication>
#include <QPainter>
#include <QPixmap>
#include <QScreen>

#include <algorithm>
#include <atomic>
#include <vector>

namespace platform::coreimage {

std::shared_ptr<CIFilter> CIFilter_filterWithName(const QString& name)
{
    if (name != QLatin1String("CIMultiplyBlendMode") || sim::metal::faults().noMultiplyFilter)
        return nullptr;
    return std::make_shared<CIFilter>(name);
}

} // namespace platform::coreimage

namespace platform::metal {

std::shared_ptr<MTLDevice> MTLCreateSystemDefaultDevice()
{
    if (sim::metal::faults().noDevice)
        return nullptr;
    return std::make_shared<MTLDevice>();
}

std::shared_ptr<MTLCommandQueue> MTLDevice::makeCommandQueue()
{
    if (sim::metal::faults().noCommandQueue)
        return nullptr;
    return std::make_shared<MTLCommandQueue>();
}

std::shared_ptr<MTLCommandBuffer> MTLCommandQueue::makeCommandBuffer()
{
    if (sim::metal::faults().noCommandBuffer)
        return nullptr;
    return std::make_shared<MTLCommandBuffer>();
}

std::shared_ptr<MTLRenderCommandEncoder> MTLCommandBuffer::makeRenderCommandEncoder(const MTLRenderPassDescriptor& d)
{
    if (committed_ || sim::metal::faults().noEncoder)
        return nullptr;
    passes_.push_back(d);
    return std::make_shared<MTLRenderCommandEncoder>();
}

void MTLCommandBuffer::present(const std::shared_ptr<quartz::CAMetalDrawable>& drawable)
{
    if (drawable)
        presented_.push_back(drawable);
}

void MTLCommandBuffer::commit()
{
    if (committed_)
        return;
    committed_ = true;
    for (const auto& pass : passes_) {
        const auto& a = pass.colorAttachments[0];
        if (a.texture && a.loadAction == MTLLoadAction::clear && a.storeAction == MTLStoreAction::store)
            a.texture->contents = a.clearColor;
    }
    for (const auto& drawable : presented_) {
        auto layer = drawable->layer();
        if (!layer || !drawable->texture()->contents)
            continue;
        const MTLClearColor c = *drawable->texture()->contents;
        sim::metal::recordCommit({layer->identifier(), c.red, c.green, c.blue, c.alpha});
        layer->presentContents(c);
    }
}

} // namespace platform::metal

namespace platform::quartz {

namespace {
std::atomic<uint64_t> g_nextLayer{1};
}

CAMetalLayer::CAMetalLayer() : id_(g_nextLayer++) {}

std::shared_ptr<CAMetalLayer> CAMetalLayer::make()
{
    return std::shared_ptr<CAMetalLayer>(new CAMetalLayer());
}

std::shared_ptr<CAMetalDrawable> CAMetalLayer::nextDrawable()
{
    if (!device || sim::metal::faults().noDrawable)
        return nullptr;
    return std::make_shared<CAMetalDrawable>(weak_from_this(), std::make_shared<metal::MTLTexture>());
}

void CAMetalLayer::presentContents(const metal::MTLClearColor& colour)
{
    contents_ = colour;
    if (observer_)
        observer_();
}

} // namespace platform::quartz

namespace platform::appkit {

namespace {
// Every layer-hosting view alive, on the main thread: where one is on screen, the
// screen shows its brightened picture.
std::vector<NSView*>& liveViews()
{
    static std::vector<NSView*> views;
    return views;
}
} // namespace

NSView::NSView(cg::CGRect frame, QWidget* parent) : QWidget(parent), alive_(std::make_shared<bool>(true))
{
    resize(int(frame.size.width), int(frame.size.height));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    liveViews().push_back(this);
}

NSView::~NSView()
{
    auto& views = liveViews();
    views.erase(std::remove(views.begin(), views.end(), this), views.end());
    if (layer_)
        layer_->setContentsObserver(nullptr);
}

void NSView::setLayer(std::shared_ptr<quartz::CAMetalLayer> layer)
{
    if (layer_)
        layer_->setContentsObserver(nullptr);
    layer_ = std::move(layer);
    if (layer_) {
        std::weak_ptr<bool> alive = alive_;
        layer_->setContentsObserver([this, alive] {
            // Presents may come from any thread; the view is the main thread's.
            dispatch::runOnMainSync([this, alive] {
                if (alive.lock())
                    layerPresented();
            });
        });
    }
}

QImage NSView::multiplyInLinearLight(const QImage& beneath, double level)
{
    if (beneath.isNull())
        return {};
    QImage img = beneath.convertToFormat(QImage::Format_RGBA32FPx4);
    img.setColorSpace(QColorSpace::SRgb);
    img.convertToColorSpace(QColorSpace::SRgbLinear);
    {
        QPainter p(&img);
        p.setCompositionMode(QPainter::CompositionMode_Multiply);
        // An extended-range grey: components above 1 brighten.
        p.fillRect(img.rect(), QColor::fromRgbF(float(level), float(level), float(level), 1.0f));
    }
    img.convertToColorSpace(QColorSpace::SRgb);
    return img.convertToFormat(QImage::Format_RGB32);
}

QImage NSView::desktopPicture(const QRect& area) const
{
    QImage picture(area.size(), QImage::Format_RGB32);
    picture.fill(Qt::black);
    QScreen* screen = QGuiApplication::screenAt(area.center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const QRect onScreen = screen ? area.intersected(screen->geometry()) : QRect();
    if (onScreen.isEmpty())
        return picture;
    {
        // The program's own windows stack above the overlay and go on changing; caught
        // in the picture, the settings window or a closed popup would stay frozen in it
        // while the real one works unseen.
        SeeThroughProgramWindows seeThrough(onScreen);
        // What is left beneath them (the program's desktop windows) draws what it shows
        // now before the picture is taken, also where a window that has just gone left
        // it to redraw (the X server handles the requests in order); other programs'
        // windows redraw when they get to it.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w != window() && w->isVisible() && w->geometry().intersects(onScreen))
                w->repaint();
        const QRect local = onScreen.translated(-screen->geometry().topLeft());
        const QImage grabbed = screen->grabWindow(0, local.x(), local.y(), local.width(), local.height()).toImage();
        QPainter p(&picture);
        p.drawImage(onScreen.topLeft() - area.topLeft(), grabbed);
    }
    // Where an overlay is on screen the screen shows the desktop brightened by it; its
    // own picture holds that desktop as it is. This view's picture goes last: for its
    // own place it is the one that matters.
    QPainter p(&picture);
    const auto paintPictureOf = [&](const NSView* view) {
        const QWidget* top = view->window();
        if (view->backdrop_.isNull() || !top->isVisible())
            return;
        const QRect covered = top->geometry().intersected(view->backdropArea_).intersected(area);
        if (covered.isEmpty())
            return;
        p.setClipRect(covered.translated(-area.topLeft()));
        p.drawImage(view->backdropArea_.topLeft() - area.topLeft(), view->backdrop_);
    };
    for (const NSView* view : liveViews())
        if (view != this)
            paintPictureOf(view);
    paintPictureOf(this);
    return picture;
}

void NSView::layerPresented()
{
    const QWidget* top = window();
    const QRect area = top->geometry();
    if (area.isValid() && (!top->isVisible() || backdrop_.isNull())) {
        if (top->isVisible()) {
            backdrop_ = QImage(area.size(), QImage::Format_RGB32);
            backdrop_.fill(Qt::black);
        } else {
            backdrop_ = desktopPicture(area);
        }
        backdropArea_ = area;
    }
    recomposite();
}

void NSView::windowWillMove(const QRect& newArea)
{
    // A hidden window takes a whole new picture with its next frame.
    if (backdrop_.isNull() || !window()->isVisible() || !newArea.isValid() || newArea == backdropArea_)
        return;
    // Where this window or another overlay is now, the screen shows a brightened
    // picture: the new one takes the pictures there, the screen elsewhere.
    backdrop_ = desktopPicture(newArea);
    backdropArea_ = newArea;
    recomposite();
}

void NSView::recomposite()
{
    const auto contents = layer_ ? layer_->contents() : std::nullopt;
    composited_ = contents ? multiplyInLinearLight(backdrop_, contents->red) : backdrop_;
    update();
}

void NSView::paintEvent(QPaintEvent*)
{
    if (composited_.isNull())
        return;
    QPainter p(this);
    // The layer's resize gravity: stretched over the whole view.
    p.drawImage(rect(), composited_);
}

} // namespace platform::appkit
