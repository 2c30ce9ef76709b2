/*
 * Brightens a display beyond its SDR range by covering it with a borderless, click-through,
 * full-screen window. The window hosts an EDR Metal layer that is cleared to one uniform gray
 * level and composited with a multiply blend. overlays_ maps each display ID to its OverlayState.
 * setEnabled creates, updates or removes an overlay, and renderFrame redraws it whenever its
 * intensity or size changes. A screen-parameters observer posts reconcileOverlaysWithScreens to
 * the main queue, which refits overlays to their screens or drops those whose screen is gone.
 */
#include "Hardware/XDRService.h"

#include "Platform/Dispatch.h"
#include "PlatformWidgets/AppKitWindows.h"
#include "PlatformWidgets/Metal.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace velmora {

namespace appkit = platform::appkit;
namespace metal = platform::metal;
namespace quartz = platform::quartz;

namespace {

constexpr int kOverlayWindowLevel = 1000;
// The window appears on every Space, stays put during Space switches, is skipped by window
// cycling, and may sit alongside full-screen windows.
constexpr uint64_t kOverlayCollectionBehavior = appkit::NSWindowCollectionBehaviorCanJoinAllSpaces |
                                                appkit::NSWindowCollectionBehaviorStationary |
                                                appkit::NSWindowCollectionBehaviorIgnoresCycle |
                                                appkit::NSWindowCollectionBehaviorFullScreenAuxiliary; // 337
// Lets the view and its layer follow the window's size.
constexpr uint64_t kSizable = appkit::NSViewWidthSizable | appkit::NSViewHeightSizable;            // 18

double clampedIntensity(double intensity)
{
    if (std::isnan(intensity) || intensity < 0)
        return 0;
    return std::min(intensity, 1.0);
}

} // namespace

// Held through shared_ptr so removeOverlay and reconcileOverlaysWithScreens can keep a state alive
// after erasing it from overlays_.
class XDRService::OverlayState {
public:
    uint32_t displayID = 0;
    double maxPotentialEDR = 1;
    double intensity = 0;
    // Sole owner of the window; the window is freed when the state is destroyed.
    std::unique_ptr<appkit::NSWindow> window;
    appkit::NSView* view = nullptr; // owned by the window
    std::shared_ptr<quartz::CAMetalLayer> metalLayer;
    std::shared_ptr<metal::MTLCommandQueue> commandQueue;
};

XDRService& XDRService::shared()
{
    // Allocated once and never deleted, so the observer and overlays last for the whole process.
    static XDRService* service = new XDRService();
    return *service;
}

// The observer gets only a weak copy of self_, so a reconcile posted after destruction finds
// nothing to lock and does nothing.
XDRService::XDRService() : self_(std::make_shared<XDRService*>(this))
{
    std::weak_ptr<XDRService*> weak = self_;
    screenObserver_ = appkit::addScreenParametersObserver([weak] {
        platform::dispatch::postToMain([weak] {
            if (auto self = weak.lock())
                (*self)->reconcileOverlaysWithScreens();
        });
    });
}

// The observer is removed before teardown, so no new reconcile is queued while overlays are being
// closed.
XDRService::~XDRService()
{
    if (screenObserver_)
        appkit::removeScreenParametersObserver(*screenObserver_);
    teardownAll();
}

bool XDRService::isSupported(const DisplayInfo& display)
{
    // EDR support alone is not enough; without headroom above 1, the multiplier could not rise
    // above 1.
    return display.supportsEDR && display.maxPotentialEDR > 1;
}

bool XDRService::isEnabled(uint32_t displayID)
{
    return overlays_.count(displayID) > 0;
}

double XDRService::computeEDRMultiplier(double intensity, double maxPotentialEDR)
{
    const double i = clampedIntensity(intensity);
    // Headroom is capped at 4, and values below 1 or NaN count as 1. Example: intensity 0.5 with
    // headroom 3 gives 1 + 0.5 × 2 = 2; intensity 1 with headroom 6 gives 4; any intensity with
    // headroom 0.8 gives 1.
    const double e = maxPotentialEDR >= 1 ? std::min(maxPotentialEDR, 4.0) : 1.0;
    return 1 + i * (e - 1);
}

void XDRService::setEnabled(bool enabled, double intensity, const DisplayInfo& display)
{
    const double i = clampedIntensity(intensity);
    // Disabling, or asking for an unsupported display, removes any existing overlay instead of
    // failing.
    if (!enabled || !isSupported(display)) {
        removeOverlay(display.id);
        return;
    }
    // Without a GUI application object there is nothing to cover the screen with.
    if (!appkit::NSApplication_shared())
        return;
    // An existing overlay keeps the maxPotentialEDR it was created with; only its intensity, frame
    // and frame contents are updated here.
    if (auto it = overlays_.find(display.id); it != overlays_.end()) {
        OverlayState& overlay = *it->second;
        overlay.intensity = i;
        if (auto screen = screenForDisplay(display.id))
            fitToScreen(overlay, *screen);
        renderFrame(overlay);
        overlay.window->orderFrontRegardless();
        return;
    }
    const auto screen = screenForDisplay(display.id);
    if (!screen)
        return;
    // Null when no Metal device exists, in which case the display stays uncovered.
    auto overlay = createOverlay(display.id, display.maxPotentialEDR, i, *screen);
    if (!overlay)
        return;
    overlays_[display.id] = overlay;
    renderFrame(*overlay);
    overlay->window->orderFrontRegardless();
}

void XDRService::updateIntensity(double intensity, uint32_t displayID)
{
    auto it = overlays_.find(displayID);
    if (it == overlays_.end())
        return;
    it->second->intensity = clampedIntensity(intensity);
    renderFrame(*it->second);
}

void XDRService::removeOverlay(uint32_t displayID)
{
    auto it = overlays_.find(displayID);
    if (it == overlays_.end())
        return;
    // The copy keeps the state alive through the calls below, since erasing the map entry could
    // otherwise destroy it.
    std::shared_ptr<OverlayState> overlay = it->second;
    overlays_.erase(it);
    overlay->window->orderOut();
    // The window owns the view, so the pointer is cleared before the content view is detached and
    // may be freed.
    overlay->view = nullptr;
    overlay->window->setContentView(nullptr);
    // Because setReleasedWhenClosed(false) was set at creation, close does not free the window;
    // the unique_ptr does so when the last holder drops the state.
    overlay->window->close();
}

void XDRService::teardownAll()
{
    // IDs are collected first because removeOverlay erases from overlays_ while iterating it.
    std::vector<uint32_t> ids;
    for (const auto& [id, overlay] : overlays_)
        ids.push_back(id);
    for (uint32_t id : ids)
        removeOverlay(id);
}

std::optional<appkit::NSScreen> XDRService::screenForDisplay(uint32_t displayID)
{
    for (const auto& screen : appkit::NSScreen_screens()) {
        // An NSScreen's NSScreenNumber entry holds the CoreGraphics display ID, which is what
        // overlays_ is keyed by.
        const auto number = screen.deviceDescription[QStringLiteral("NSScreenNumber")];
        if (number.isNumber() && number.asUInt32Bits() == displayID)
            return screen;
    }
    return std::nullopt;
}

void XDRService::fitToScreen(OverlayState& overlay, const appkit::NSScreen& screen)
{
    // The window, layer and view are resized together; the view's size is rounded to whole points,
    // e.g. 1512.4 × 982.6 becomes 1512 × 983.
    overlay.window->setFrame(screen.frame, false);
    overlay.metalLayer->frame = {{0, 0}, screen.frame.size};
    if (overlay.view)
        overlay.view->setGeometry(0, 0, int(std::lround(screen.frame.size.width)),
                                  int(std::lround(screen.frame.size.height)));
}

std::shared_ptr<XDRService::OverlayState> XDRService::createOverlay(uint32_t displayID, double maxPotentialEDR,
                                                                     double intensity, const appkit::NSScreen& screen)
{
    auto device = metal::MTLCreateSystemDefaultDevice();
    if (!device)
        return nullptr;

    auto window = std::make_unique<appkit::NSWindow>(screen.frame, appkit::NSWindowStyleMaskBorderless,
                                                     appkit::NSBackingStoreBuffered, false);
    window->setReleasedWhenClosed(false);
    window->setLevel(kOverlayWindowLevel);
    window->setCollectionBehavior(kOverlayCollectionBehavior);
    window->setIgnoresMouseEvents(true);
    window->setOpaque(false);
    window->setBackgroundColorClear();
    window->setHasShadow(false);
    window->setAnimationBehavior(appkit::NSWindowAnimationBehaviorNone);
    // Excludes the overlay window from other processes' screen capture.
    window->setSharingType(appkit::NSWindowSharingNone);

    auto layer = quartz::CAMetalLayer::make();
    layer->device = device;
    // A half-float format in extended linear sRGB can hold clear values above 1, which the
    // multiplier needs.
    layer->pixelFormat = metal::MTLPixelFormat::rgba16Float;
    layer->wantsExtendedDynamicRangeContent = true;
    layer->colorspace = quartz::kCGColorSpaceExtendedLinearSRGB;
    layer->opaque = false;
    layer->framebufferOnly = true;
    layer->contentsGravity = quartz::kCAGravityResize;
    // A tiny drawable is enough: the frame is one uniform clear color, and resize gravity
    // stretches it over the layer.
    layer->drawableSize = {4, 4};
    layer->frame = {{0, 0}, screen.frame.size};
    layer->autoresizingMask = kSizable;
    // Falls back to the filter's name string when the Core Image filter cannot be created.
    if (auto filter = platform::coreimage::CIFilter_filterWithName(QStringLiteral("CIMultiplyBlendMode")))
        layer->compositingFilter = filter;
    else
        layer->compositingFilter = QStringLiteral("multiplyBlendMode");

    auto* view = new appkit::NSView({{0, 0}, screen.frame.size});
    view->setLayer(layer); // the layer first, then layer backing: a layer-hosting view
    view->setWantsLayer(true);
    view->setLayerUsesCoreImageFilters(true);
    view->setAutoresizingMask(kSizable);
    window->setContentView(view);

    auto overlay = std::make_shared<OverlayState>();
    overlay->displayID = displayID;
    overlay->maxPotentialEDR = maxPotentialEDR;
    overlay->intensity = intensity;
    overlay->window = std::move(window);
    overlay->view = view;
    overlay->metalLayer = layer;
    // May be null; renderFrame then draws nothing, and overlayInfo reports the queue as missing.
    overlay->commandQueue = device->makeCommandQueue();
    return overlay;
}

void XDRService::renderFrame(OverlayState& overlay)
{
    if (!overlay.commandQueue)
        return;
    // With no drawable available, this frame is skipped and the layer keeps its previous contents.
    auto drawable = overlay.metalLayer->nextDrawable();
    if (!drawable)
        return;
    const double m = computeEDRMultiplier(overlay.intensity, overlay.maxPotentialEDR);
    metal::MTLRenderPassDescriptor pass;
    pass.colorAttachments[0].texture = drawable->texture();
    pass.colorAttachments[0].loadAction = metal::MTLLoadAction::clear;
    pass.colorAttachments[0].storeAction = metal::MTLStoreAction::store;
    // Every channel gets the multiplier; for example, m = 2 clears to (2, 2, 2, 1), doubling what
    // lies beneath under the multiply blend.
    pass.colorAttachments[0].clearColor = metal::MTLClearColorMake(m, m, m, 1);
    auto buffer = overlay.commandQueue->makeCommandBuffer();
    if (!buffer)
        return;
    auto encoder = buffer->makeRenderCommandEncoder(pass);
    if (!encoder)
        return;
    encoder->endEncoding(); // the clear is the whole drawing
    buffer->present(drawable);
    buffer->commit();
}

void XDRService::reconcileOverlaysWithScreens()
{
    std::vector<uint32_t> ids;
    for (const auto& [id, overlay] : overlays_)
        ids.push_back(id);
    for (uint32_t id : ids) {
        // Each entry is looked up again because removeOverlay has changed the map during this
        // loop.
        auto it = overlays_.find(id);
        if (it == overlays_.end())
            continue;
        if (auto screen = screenForDisplay(id)) {
            std::shared_ptr<OverlayState> overlay = it->second;
            fitToScreen(*overlay, *screen);
            renderFrame(*overlay);
        } else {
            removeOverlay(id);
        }
    }
}

std::optional<XDRService::OverlayInfo> XDRService::overlayInfo(uint32_t displayID) const
{
    auto it = overlays_.find(displayID);
    if (it == overlays_.end())
        return std::nullopt;
    const OverlayState& o = *it->second;
    // Exposes raw window and view pointers that are valid only while the overlay exists; the last
    // field tells whether a command queue was created.
    return OverlayInfo{o.window.get(), o.view, o.metalLayer, o.intensity, o.maxPotentialEDR, o.commandQueue != nullptr};
}

} // namespace velmora
