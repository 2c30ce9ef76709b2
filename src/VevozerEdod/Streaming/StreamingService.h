#pragma once
// Mirrors displays into floating picture-in-picture panels: at most one capture
// session per display, started, retuned and stopped on the main thread.
#include "Models/ServiceProtocols.h"
#include "Models/StreamingError.h"
#include "Platform/CoreImage.h"
#include "Platform/ScreenCaptureKit.h"

#include <QObject>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QPromise>

namespace velmora {

class PiPStreamSession;

class StreamingService : public QObject, public StreamingManaging {
    Q_OBJECT
public:
    explicit StreamingService(QObject* parent = nullptr);
    ~StreamingService() override;
    static StreamingService& shared();

    // StreamingManaging
    std::map<uint32_t, StreamOptions> activeStreams() const override { return activeStreams_; }
    QFuture<void> startPiPStream(const StreamOptions& options) override;
    void stopPiPStream(uint32_t displayID) override;
    void updateStreamOptions(const StreamOptions& options) override;
    void stopAllStreams() override;

    // Replaces the whole table; readers hear of it only when it differs.
    void setActiveStreams(const std::map<uint32_t, StreamOptions>& streams);

    static platform::sck::SCStreamConfiguration makeStreamConfiguration(const platform::sck::SCDisplay& display,
                                                                        const StreamOptions& options);
    static StreamingError mapStreamError(const std::exception_ptr& error);
    // Crop, flips and rotation of one frame. With `fitPixels`, the cropped frame is
    // first scaled down (never up) to fit that size as the panel shows it.
    static platform::ci::CIImage applyCropAndTransforms(const platform::ci::CIImage& image, const StreamOptions& options,
                                                        std::optional<platform::cg::CGSize> fitPixels = std::nullopt);
    // The crop rectangle actually used (fractions, origin top-left).
    static platform::cg::CGRect clampedCrop(const platform::cg::CGRect& crop);

    // The running session of a display (tests, diagnostics).
    std::shared_ptr<PiPStreamSession> session(uint32_t displayID) const;
    int sessionCount() const { return int(sessions_.size()); }

signals:
    void activeStreamsChanged();

private:
    struct Start;
    void continueStart(const std::shared_ptr<Start>& start, const platform::sck::SCShareableContent& content);
    void finishStart(const std::shared_ptr<Start>& start, std::exception_ptr error);
    void removeFromInFlight(const std::shared_ptr<Start>& start);
    // Answers an overtaken start whose own session is gone.
    void settleOvertaken(const std::shared_ptr<Start>& start);
    void answerWaiting(uint32_t displayID);
    void cancelStarts(uint32_t displayID);
    void removeSession(uint32_t displayID);
    void excludeSelfPanelFromStream(const std::shared_ptr<PiPStreamSession>& session,
                                    const platform::sck::SCDisplay& display, std::function<void()> done);
    void sendConfiguration(const std::shared_ptr<PiPStreamSession>& session, platform::sck::SCStreamConfiguration config);
    void notifyActiveStreams() { emit activeStreamsChanged(); }

    std::map<uint32_t, StreamOptions> activeStreams_;
    std::map<uint32_t, std::shared_ptr<PiPStreamSession>> sessions_;
    // Starts of a display from their first step until they register or end, oldest call
    // first: the last one is the one that registers. When it fails, the one before it is
    // current again.
    std::map<uint32_t, std::vector<std::shared_ptr<Start>>> inFlight_;
    // Overtaken starts whose own session is gone; each is answered by the outcome of the
    // display's newer starts (success only once one of them runs).
    std::map<uint32_t, std::vector<std::shared_ptr<Start>>> waiting_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace velmora
