#pragma once
// One picture-in-picture stream: its floating panel, toolbar, video view, capture
// queue, frame path and one-shot teardown. Created and driven by StreamingService;
// it reports toolbar changes and close requests through two callbacks and never
// touches the service's tables.
#include "Models/DisplayModels.h"
#include "Platform/CoreImage.h"
#include "Platform/Dispatch.h"
#include "Platform/ScreenCaptureKit.h"
#include "PlatformWidgets/AppKitPanel.h"
#include "Streaming/PiPViews.h"

#include <QImage>
#include <QPointer>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace velmora {

// Options and the last frame, shared between the main thread and the capture queue.
struct PiPRenderState {
    std::mutex lock;
    StreamOptions options;
    platform::cm::CVPixelBufferRef latestPixelBuffer;
    // The video view's size in device pixels: frames are scaled down to it right after the crop.
    QSize targetPixelSize;
};

class PiPStreamOutputHandler : public platform::sck::SCStreamOutput {
public:
    PiPStreamOutputHandler(std::shared_ptr<PiPRenderState> renderState, std::function<void(const QImage&)> onFrameReady);

    void stream(const platform::sck::SCStream* stream, const platform::cm::CMSampleBufferRef& sampleBuffer,
                platform::sck::SCStreamOutputType type) override;
    void renderPixelBuffer(const platform::cm::CVPixelBufferRef& pixelBuffer);
    // After teardown frames still queued are dropped.
    void detach() { detached_.store(true); }
    bool isDetached() const { return detached_.load(); }

    const std::shared_ptr<PiPRenderState> renderState;
    const platform::ci::CIContext ciContext{false};

private:
    std::function<void(const QImage&)> onFrameReady_;
    std::atomic<bool> detached_{false};
};

class PiPStreamDelegateHandler : public platform::sck::SCStreamDelegate {
public:
    PiPStreamDelegateHandler() = default;
    void streamDidStopWithError(const platform::sck::SCStream* stream, const platform::sck::NSError& error) override;
    void setOnUnexpectedStop(std::function<void()> callback);

private:
    std::mutex lock_;
    std::function<void()> onUnexpectedStop_;
};

class PiPStreamSession : public platform::appkit::NSWindowDelegate,
                         public std::enable_shared_from_this<PiPStreamSession> {
public:
    using OptionsChanged = std::function<void(const StreamOptions&)>;
    using CloseRequested = std::function<void(uint32_t)>;

    // Builds the panel (hidden), the views, the frame path and the capture queue; no stream. Main thread.
    static std::shared_ptr<PiPStreamSession> make(const platform::sck::SCDisplay& display, const StreamOptions& options,
                                                  int staggerIndex, OptionsChanged onOptionsChanged,
                                                  CloseRequested onCloseRequested);
    ~PiPStreamSession() override;
    PiPStreamSession(const PiPStreamSession&) = delete;
    PiPStreamSession& operator=(const PiPStreamSession&) = delete;

    void applyOptions(const StreamOptions& options);
    void handleToolbarAction(const PiPToolbarAction& action);
    void teardown(bool stopCapture);
    void windowWillClose() override;

    static platform::cg::CGSize initialPanelSize(const platform::sck::SCDisplay& display, int64_t rotationDegrees);
    static platform::cg::CGPoint initialPanelOrigin(platform::cg::CGSize size, int64_t staggerIndex);

    const platform::sck::SCDisplay scDisplay;
    std::shared_ptr<platform::dispatch::SerialQueue> captureQueue;
    QPointer<platform::appkit::NSFloatingPanel> panel;
    std::shared_ptr<PiPStreamOutputHandler> streamOutput;
    std::shared_ptr<PiPStreamDelegateHandler> streamDelegate;
    StreamOptions currentOptions;
    std::shared_ptr<platform::sck::SCStream> stream;
    std::shared_ptr<PiPRenderState> renderState;
    QPointer<PiPVideoCanvasView> videoView;
    QPointer<PiPToolbarView> toolbarView;
    QPointer<PiPHoverContainerView> containerView;
    bool isTearingDown = false;

    // The service's bookkeeping of capture reconfigurations (one in flight, the latest waiting).
    bool configurationInFlight = false;
    std::optional<platform::sck::SCStreamConfiguration> pendingConfiguration;

private:
    PiPStreamSession(const platform::sck::SCDisplay& display, const StreamOptions& options, OptionsChanged onOptionsChanged,
                     CloseRequested onCloseRequested);
    void build(int staggerIndex);

    OptionsChanged onOptionsChanged_;
    CloseRequested onCloseRequested_;
    // Finished frames waiting for the main thread: at most one per session.
    struct PendingFrame {
        std::mutex mutex;
        std::optional<QImage> image;
        bool posted = false;
        bool closed = false;
        QPointer<PiPVideoCanvasView> view; // read on the main thread only
    };
    std::shared_ptr<PendingFrame> pending_;
};

} // namespace velmora
