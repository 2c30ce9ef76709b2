/*
 * Runs one picture-in-picture stream. The output handler turns each usable screen sample into a
 * cropped, transformed QImage. A one-slot PendingFrame passes only the newest image to the main
 * thread, where the video view paints it. build wires the panel, glass, hover container, video
 * canvas and toolbar. Toolbar actions come back only as a new options value through
 * onOptionsChanged_; applyOptions is what changes the panel, toolbar and render state. teardown
 * runs once: it detaches the output, closes the frame slot, drops the stream and closes the panel.
 * The destructor repeats the detach and close for sessions dropped without it.
 */
#include "Streaming/PiPStreamSession.h"

#include "Core/AppIdentity.h"
#include "Platform/AppKit.h"
#include "Platform/Memory.h"
#include "Streaming/StreamingService.h"

#include <QGridLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace velmora {

namespace sck = platform::sck;
namespace cm = platform::cm;
namespace ci = platform::ci;
using platform::cg::CGPoint;
using platform::cg::CGRect;
using platform::cg::CGSize;

namespace {

// Maps any degree count, negative ones too, to its quarter turn 0–3: -90 gives ((-90 % 360) + 360)
// % 360 = 270, then 3; 450 gives 90, then 1; 100 rounds down to 1.
int64_t quarterOf(int64_t degrees)
{
    return ((degrees % 360) + 360) % 360 / 90;
}

// Keeps the panel from vanishing entirely: 0.05 becomes 0.15, and NaN counts as fully opaque.
double panelAlpha(double opacity)
{
    return std::isnan(opacity) ? 1.0 : std::clamp(opacity, 0.15, 1.0);
}

// Sessions in existence, so that the end of the last one is known.
std::atomic<int> g_liveSessions{0};

} // namespace

// ------------------------------------------------------------------ output handler

PiPStreamOutputHandler::PiPStreamOutputHandler(std::shared_ptr<PiPRenderState> state,
                                               std::function<void(const QImage&)> onFrameReady)
    : renderState(std::move(state)), onFrameReady_(std::move(onFrameReady))
{
}

void PiPStreamOutputHandler::stream(const sck::SCStream*, const cm::CMSampleBufferRef& sampleBuffer,
                                    sck::SCStreamOutputType type)
{
    // Frames delivered after detach are dropped here, so nothing reaches the view once teardown
    // has begun.
    if (detached_.load())
        return;
    if (type != sck::SCStreamOutputType::screen || !cm::CMSampleBufferIsValid(sampleBuffer))
        return;
    const platform::cf::Value attachments = cm::CMSampleBufferGetSampleAttachmentsArray(sampleBuffer, false);
    // A status that is present but neither complete nor started skips the frame, so the view keeps
    // its last image; a missing status lets the frame through.
    if (const auto* list = attachments.asArray(); list && !list->empty()) {
        const platform::cf::Value status = list->front().get(sck::SCStreamFrameInfoStatus);
        if (auto raw = status.asInt64()) {
            if (*raw != int64_t(sck::SCFrameStatus::complete) && *raw != int64_t(sck::SCFrameStatus::started))
                return;
        }
    }
    cm::CVPixelBufferRef buffer = cm::CMSampleBufferGetImageBuffer(sampleBuffer);
    if (!buffer)
        return;
    {
        // Stored before rendering so applyOptions can re-render this frame later, even when the
        // display shows nothing new.
        std::lock_guard g(renderState->lock);
        renderState->latestPixelBuffer = buffer;
    }
    renderPixelBuffer(buffer);
}

void PiPStreamOutputHandler::renderPixelBuffer(const cm::CVPixelBufferRef& pixelBuffer)
{
    // Shared by stream and applyOptions's redraw; options and target size are copied under the
    // lock and rendering happens outside it, so main-thread updates never wait on a render.
    if (detached_.load() || !pixelBuffer)
        return;
    StreamOptions options;
    QSize target;
    {
        std::lock_guard g(renderState->lock);
        options = renderState->options;
        target = renderState->targetPixelSize;
    }
    std::optional<CGSize> fit;
    // A target without a positive width and height (view not yet laid out) means no fit size, so
    // the crop is rendered at its own size.
    if (target.width() > 0 && target.height() > 0)
        fit = CGSize{double(target.width()), double(target.height())};
    const ci::CIImage image =
        StreamingService::applyCropAndTransforms(ci::CIImage(pixelBuffer), options, fit);
    const CGRect extent = image.extent();
    // Written as a negated test so that NaN extents are dropped as well as crops smaller than one
    // pixel.
    if (!(extent.size.width >= 1 && extent.size.height >= 1))
        return;
    std::optional<QImage> rendered = ciContext.createCGImage(image, extent);
    // Called on the thread that rendered; in the session this fills the pending slot.
    if (rendered && !rendered->isNull() && onFrameReady_)
        onFrameReady_(*rendered);
}

// ------------------------------------------------------------------ delegate handler

void PiPStreamDelegateHandler::streamDidStopWithError(const sck::SCStream*, const sck::NSError&)
{
    std::function<void()> callback;
    {
        std::lock_guard g(lock_);
        // Copied under the lock and called outside it, so the callback never runs while lock_ is
        // held.
        callback = onUnexpectedStop_;
    }
    if (callback)
        callback();
}

void PiPStreamDelegateHandler::setOnUnexpectedStop(std::function<void()> callback)
{
    std::lock_guard g(lock_);
    onUnexpectedStop_ = std::move(callback);
}

// ------------------------------------------------------------------ session

std::shared_ptr<PiPStreamSession> PiPStreamSession::make(const sck::SCDisplay& display, const StreamOptions& options,
                                                         int staggerIndex, OptionsChanged onOptionsChanged,
                                                         CloseRequested onCloseRequested)
{
    std::shared_ptr<PiPStreamSession> session(
        new PiPStreamSession(display, options, std::move(onOptionsChanged), std::move(onCloseRequested)));
    // build needs weak_from_this, which only works once a shared_ptr owns the object, so it cannot
    // run in the private constructor.
    session->build(staggerIndex);
    return session;
}

PiPStreamSession::PiPStreamSession(const sck::SCDisplay& display, const StreamOptions& options,
                                   OptionsChanged onOptionsChanged, CloseRequested onCloseRequested)
    : scDisplay(display), currentOptions(options), onOptionsChanged_(std::move(onOptionsChanged)),
      onCloseRequested_(std::move(onCloseRequested))
{
    // Paired with the decrement in the destructor.
    g_liveSessions.fetch_add(1);
}

PiPStreamSession::~PiPStreamSession()
{
    // Detaching first makes a frame still in delivery return early; closing the slot makes an
    // already posted main-thread block do nothing and frees the waiting image.
    if (streamOutput)
        streamOutput->detach();
    if (pending_) {
        std::lock_guard g(pending_->mutex);
        pending_->closed = true;
        pending_->image.reset();
    }
    // A session dropped without teardown still leaves no window behind.
    if (panel) {
        // The delegate is cleared before closing so windowWillClose sends no close request for a
        // session already going away.
        panel->setDelegate({});
        if (!panel->isClosed())
            panel->close();
        panel->deleteLater();
    }
    // The frames went back to the system with their last image (frame memory). What the
    // panels, the capture threads and the rarer frame paths freed on the heap would stay
    // with the process: once the last session is gone, its windows deleted and its
    // threads joined, the free heap goes back too.
    if (g_liveSessions.fetch_sub(1) == 1) {
        platform::dispatch::postToMain([] {
            if (g_liveSessions.load() == 0)
                platform::memory::returnFreeHeapToSystem();
        });
    }
}

CGSize PiPStreamSession::initialPanelSize(const sck::SCDisplay& display, int64_t rotationDegrees)
{
    // Width is fixed at 460; height follows the aspect after rotation. For 1920x1080: aspect
    // 1.778, 460 / 1.778 = 258.75, rounded to 259. At 90 degrees the aspect is 0.5625 and 817.8
    // clamps to 520; below 0.25 it is 520 directly. Zero sizes count as 1.
    const double w = double(std::max<int64_t>(display.width, 1));
    const double h = double(std::max<int64_t>(display.height, 1));
    const double aspect = quarterOf(rotationDegrees) % 2 == 0 ? w / h : h / w;
    double height = aspect < 0.25 ? 520.0 : std::clamp(460.0 / aspect, 180.0, 520.0);
    height = std::round(height); // halves away from zero
    return {460.0, height};
}

CGPoint PiPStreamSession::initialPanelOrigin(CGSize size, int64_t staggerIndex)
{
    // Without a main screen a 1440x900 area at the origin is used. For that area, size 460x259 and
    // index 0: x = 1440 - 460 - 28 = 952, y = 28.
    CGRect area{{0, 0}, {1440, 900}};
    if (auto main = platform::appkit::NSScreen_main())
        area = main->visibleFrame;
    // Each stagger step moves the panel 28 points further in, cycling every 5: index 7 gives 56.
    const double offset = double(staggerIndex % 5) * 28.0;
    const double minX = area.origin.x, minY = area.origin.y, maxX = area.origin.x + area.size.width;
    // Neither coordinate goes closer than 16 points to the area's minimum x or minimum y edge.
    const double x = std::max(maxX - size.width - 28.0 - offset, minX + 16.0);
    const double y = std::max(minY + 28.0 + offset, minY + 16.0);
    return {x, y};
}

void PiPStreamSession::build(int staggerIndex)
{
    using namespace platform::appkit;
    const uint32_t id = scDisplay.displayID;
    // Queue and render state come first because the frame handler and the pixel-size callback
    // capture them.
    captureQueue = std::make_shared<platform::dispatch::SerialQueue>(queueLabel(QStringLiteral(".pip.%1").arg(id)));
    renderState = std::make_shared<PiPRenderState>();
    renderState->options = currentOptions;

    const CGSize size = initialPanelSize(scDisplay, currentOptions.rotationDegrees);
    const CGPoint origin = initialPanelOrigin(size, staggerIndex);

    panel = new NSFloatingPanel({origin, size},
                        NSWindowStyleMaskTitled | NSWindowStyleMaskClosable | NSWindowStyleMaskResizable |
                            NSWindowStyleMaskNonactivatingPanel | NSWindowStyleMaskFullSizeContentView);
    panel->setTitle(QStringLiteral("Display %1 PiP").arg(id));
    panel->titleHidden = true;
    panel->titlebarAppearsTransparent = true;
    panel->standardButtonsHidden = true;
    panel->isFloatingPanel = true;
    panel->becomesKeyOnlyIfNeeded = true;
    panel->hidesOnDeactivate = false;
    panel->isMovableByWindowBackground = true;
    panel->setOpaque(false);
    panel->hasShadow = true;
    panel->setMinSize({260, 150});
    panel->collectionBehavior = 0x101;

    auto* glass = new NSGlassEffectView;
    glass->setStyle(NSGlassEffectView::Style::regular);
    glass->setCornerRadius(16);
    auto* container = new PiPHoverContainerView;
    auto* video = new PiPVideoCanvasView;
    auto* toolbar = new PiPToolbarView(currentOptions);
    // The video fills the container 4 points in; the toolbar floats over it, centred,
    // 12 points above the bottom edge.
    auto* grid = new QGridLayout(container);
    grid->setContentsMargins(4, 4, 4, 4);
    grid->addWidget(video, 0, 0);
    auto* toolbarRow = new QVBoxLayout;
    // Bottom margin 12 - 4 = 8, because the grid's own 4-point margin brings it to 12 from the
    // container edge.
    toolbarRow->setContentsMargins(0, 0, 0, 12 - 4);
    toolbarRow->addStretch(1);
    toolbarRow->addWidget(toolbar, 0, Qt::AlignHCenter);
    grid->addLayout(toolbarRow, 0, 0);
    // Video and toolbar share one grid cell; raising keeps the toolbar drawn over the video.
    toolbar->raise();
    glass->setContentView(container);
    panel->setContentView(glass);
    containerView = container;
    videoView = video;
    toolbarView = toolbar;
    {
        std::lock_guard g(renderState->lock);
        // The first target is the panel size less the 4-point margins on each side, in device
        // pixels; onPixelSizeChanged replaces it on every resize.
        renderState->targetPixelSize =
            QSize(int(size.width) - 8, int(size.height) - 8) * video->devicePixelRatioF();
    }
    // Weak, so the callback held by the view never keeps the render state alive.
    std::weak_ptr<PiPRenderState> weakState = renderState;
    video->onPixelSizeChanged = [weakState](QSize pixels) {
        if (auto st = weakState.lock()) {
            std::lock_guard g(st->lock);
            st->targetPixelSize = pixels;
        }
    };

    // Finished frames: the newest waits in one slot; one main-thread block takes it.
    pending_ = std::make_shared<PendingFrame>();
    pending_->view = video;
    // The frame callback holds the slot, not the session, so frames in flight never extend the
    // session's life; the closed flag is what stops them.
    std::shared_ptr<PendingFrame> pending = pending_;
    streamOutput = std::make_shared<PiPStreamOutputHandler>(renderState, [pending](const QImage& image) {
        {
            std::lock_guard g(pending->mutex);
            if (pending->closed)
                return;
            pending->image = image;
            // Each frame overwrites the slot, but only the first since the main thread last
            // emptied it posts a block: at most one block is queued however fast frames arrive,
            // and it shows the newest.
            if (pending->posted)
                return;
            pending->posted = true;
        }
        platform::dispatch::postToMain([pending] {
            std::optional<QImage> frame;
            {
                std::lock_guard g(pending->mutex);
                // Cleared before taking the image, so a frame arriving after this point posts a
                // fresh block.
                pending->posted = false;
                if (pending->closed)
                    return;
                frame = std::move(pending->image);
                pending->image.reset();
            }
            // The view is a QPointer, so a deleted video view is skipped.
            if (frame && pending->view)
                pending->view->setLayerContents(*frame);
        });
    });

    streamDelegate = std::make_shared<PiPStreamDelegateHandler>();
    std::weak_ptr<PiPStreamSession> weakSelf = weak_from_this();
    streamDelegate->setOnUnexpectedStop([weakSelf] {
        // The stop may be reported on any thread; the close request goes through the main thread
        // and is dropped if the session is gone or already tearing down.
        platform::dispatch::postToMain([weakSelf] {
            auto self = weakSelf.lock();
            if (self && !self->isTearingDown && self->onCloseRequested_)
                self->onCloseRequested_(self->scDisplay.displayID);
        });
    });
    panel->setDelegate(weakSelf);

    QPointer<PiPToolbarView> weakToolbar = toolbar;
    container->onHoverChanged = [weakToolbar](bool inside) {
        if (weakToolbar)
            weakToolbar->setAlphaValue(inside ? 1.0 : 0.22, 0.18);
    };
    toolbar->onAction = [weakSelf](const PiPToolbarAction& action) {
        if (auto self = weakSelf.lock())
            self->handleToolbarAction(action);
    };
    // Same level and alpha rules as applyOptions, taken from the initial options.
    panel->setLevel(currentOptions.alwaysOnTop ? NSWindowLevel::floating : NSWindowLevel::normal);
    panel->setAlphaValue(panelAlpha(currentOptions.opacity));
}

void PiPStreamSession::applyOptions(const StreamOptions& options)
{
    const int64_t oldRotation = currentOptions.rotationDegrees;
    currentOptions = options;
    {
        std::lock_guard g(renderState->lock);
        // Written under the lock as well as to currentOptions so the capture queue renders with
        // the new values.
        renderState->options = options;
    }
    if (panel) {
        panel->setLevel(options.alwaysOnTop ? platform::appkit::NSWindowLevel::floating
                                            : platform::appkit::NSWindowLevel::normal);
        panel->setAlphaValue(panelAlpha(options.opacity));
    }
    if (toolbarView)
        toolbarView->sync(options);
    // Only a change between even and odd quarters swaps width and height: 0 to 90 swaps, 0 to 180
    // keeps the size.
    if (panel && (quarterOf(oldRotation) & 1) != (quarterOf(options.rotationDegrees) & 1)) {
        const CGRect f = panel->frame();
        panel->setContentSize({f.size.height, f.size.width});
    }
    // Redraw the last frame at once, so a still display shows the change too.
    std::shared_ptr<PiPStreamOutputHandler> output = streamOutput;
    std::shared_ptr<PiPRenderState> state = renderState;
    // Holds copies of the output and state, so the redraw runs even if the session is gone; it
    // does nothing before the first frame or after detach.
    captureQueue->async([output, state] {
        cm::CVPixelBufferRef latest;
        {
            std::lock_guard g(state->lock);
            latest = state->latestPixelBuffer;
        }
        if (latest)
            output->renderPixelBuffer(latest);
    });
}

void PiPStreamSession::handleToolbarAction(const PiPToolbarAction& action)
{
    // Actions do not change this session: a new options value goes to onOptionsChanged_, and it
    // only shows once applyOptions receives it. close sends a close request and no options.
    StreamOptions o = currentOptions;
    switch (action.kind) {
    case PiPToolbarAction::Kind::setOpacity:
        // NaN becomes 0.2; otherwise kept in the slider's 0.2–1.0 range.
        o.opacity = std::isnan(action.value) ? 0.2 : std::clamp(action.value, 0.2, 1.0);
        break;
    case PiPToolbarAction::Kind::toggleFlipHorizontal:
        o.flipHorizontal = !o.flipHorizontal;
        break;
    case PiPToolbarAction::Kind::toggleFlipVertical:
        o.flipVertical = !o.flipVertical;
        break;
    case PiPToolbarAction::Kind::rotate90: {
        // Snapped to a quarter turn, then advanced by 90 with 270 wrapping to 0: -90 gives 270,
        // then 0; 100 gives 90, then 180.
        const int64_t r = ((o.rotationDegrees % 360) + 360) % 360 / 90 * 90;
        o.rotationDegrees = r + 90 >= 360 ? r - 270 : r + 90;
        break;
    }
    case PiPToolbarAction::Kind::toggleAlwaysOnTop:
        o.alwaysOnTop = !o.alwaysOnTop;
        break;
    case PiPToolbarAction::Kind::close:
        if (onCloseRequested_)
            onCloseRequested_(scDisplay.displayID);
        return;
    }
    if (onOptionsChanged_)
        onOptionsChanged_(o);
}

void PiPStreamSession::teardown(bool stopCapture)
{
    // A second call returns at once, so teardown happens only once.
    if (isTearingDown)
        return;
    isTearingDown = true;
    // Frames are cut off before the stream is touched, so none reaches the view while capture
    // stops.
    if (streamOutput)
        streamOutput->detach();
    {
        std::lock_guard g(pending_->mutex);
        pending_->closed = true;
        pending_->image.reset();
    }
    if (stream) {
        (void)stream->removeStreamOutput(streamOutput, sck::SCStreamOutputType::screen);
        // Capture is stopped only when asked; the stream is released either way.
        if (stopCapture)
            stream->stopCapture({});
        stream.reset();
    }
    if (panel) {
        // Cleared before closing so windowWillClose sends no close request; the panel object
        // itself is deleted only in the destructor.
        panel->setDelegate({});
        panel->orderOut();
        panel->close();
    }
}

void PiPStreamSession::windowWillClose()
{
    // A user closing the panel directly reports a close request; closes during teardown do not.
    if (!isTearingDown && onCloseRequested_)
        onCloseRequested_(scDisplay.displayID);
}

} // namespace velmora
