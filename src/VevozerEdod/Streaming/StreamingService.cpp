/*
 * Mirrors displays into floating picture-in-picture panels by driving one capture session per
 * display, all bookkeeping done on the main thread. startPiPStream records each call as a Start
 * holding a promise and registers it in inFlight_; after the shareable content arrives,
 * continueStart builds the session and stream, and finishStart decides whether the start becomes
 * the display's registered session or was overtaken. Overtaken starts are answered through
 * settleOvertaken and waiting_ by the outcome of newer starts, while stops cancel starts and tear
 * sessions down. Frame-rate changes are reconfigured one at a time per session, and static helpers
 * build the stream configuration, map errors and crop, scale, flip and rotate frames. Every
 * asynchronous callback holds a weak pointer to alive_ and returns early once the service is
 * destroyed.
 */
#include "Streaming/StreamingService.h"

#include "Platform/CoreGraphics.h"
#include "Platform/Dispatch.h"
#include "Streaming/PiPStreamSession.h"

#include <QCoreApplication>
#include <QPromise>

#include <algorithm>
#include <cmath>
#include <set>

namespace velmora {

namespace sck = platform::sck;
namespace ci = platform::ci;
namespace dispatch = platform::dispatch;
using platform::cg::CGRect;
using platform::cg::CGSize;

namespace {

// Runs `next` on the main thread once `future` has finished (with a result or an error).
template <typename T>
void onMainWhenDone(QFuture<T> future, std::function<void(QFuture<T>)> next)
{
    // When the future counts as plainly cancelled, `next` is never called, so a continuation that
    // must answer a promise is skipped on that path.
    dispatch::whenFinished(future, QCoreApplication::instance(), [next = std::move(next)](QFuture<T> done) {
        if (dispatch::isPlainlyCancelled(done))
            return;
        dispatch::postToMain([next, done] { next(done); });
    });
}

// Keeps the windows whose windowID is in `numbers`, in the order of `windows`; an empty set gives
// an empty result.
std::vector<sck::SCWindow> windowsAmong(const std::vector<sck::SCWindow>& windows, const std::set<int64_t>& numbers)
{
    std::vector<sck::SCWindow> out;
    for (const auto& w : windows)
        if (numbers.count(w.windowID))
            out.push_back(w);
    return out;
}

} // namespace

// The state of one startPiPStream call. Several paths (finishStart, settleOvertaken,
// answerWaiting, cancelStarts) may try to answer it, and `answered` makes sure its promise is
// finished only once.
struct StreamingService::Start {
    StreamOptions options;
    std::shared_ptr<QPromise<void>> promise;
    std::shared_ptr<PiPStreamSession> session;
    sck::SCDisplay display;
    bool captureStarted = false;
    bool superseded = false; // a newer start for the display registered first
    bool cancelled = false;  // a stop came while it was starting
    bool answered = false;

    // Does nothing after the first answer, whether that answer was a success or a failure.
    void succeed()
    {
        if (answered)
            return;
        answered = true;
        promise->finish();
    }
    void fail(const StreamingError& error)
    {
        if (answered)
            return;
        answered = true;
        promise->setException(std::make_exception_ptr(error));
        promise->finish();
    }
};

namespace {

// The failure given to every start that was cancelled, or whose display ended up with no running
// session.
StreamingError notStartedError()
{
    return StreamingError::streamFailed(QStringLiteral("the stream was stopped or replaced before it started"));
}

} // namespace

StreamingService::StreamingService(QObject* parent) : QObject(parent) {}

// Callbacks hold weak pointers to alive_; these expire when the member is destroyed after this
// body, so later completions return without touching the service.
StreamingService::~StreamingService()
{
    *alive_ = false;
    for (auto& [id, session] : sessions_)
        session->teardown(true);
}

// Created on the first call and never deleted. The quit hook is connected only if an application
// object exists at that moment.
StreamingService& StreamingService::shared()
{
    static StreamingService* instance = [] {
        auto* service = new StreamingService;
        // Quitting ends every stream while the windows and capture threads can still go cleanly.
        if (auto* app = QCoreApplication::instance())
            QObject::connect(app, &QCoreApplication::aboutToQuit, service, [service] { service->stopAllStreams(); });
        return service;
    }();
    return *instance;
}

// Compares the whole map, so a table equal to the current one emits no signal.
void StreamingService::setActiveStreams(const std::map<uint32_t, StreamOptions>& streams)
{
    if (streams == activeStreams_)
        return;
    activeStreams_ = streams;
    notifyActiveStreams();
}

// Returns null when the display has no registered session; starts still on their way do not count.
std::shared_ptr<PiPStreamSession> StreamingService::session(uint32_t displayID) const
{
    auto it = sessions_.find(displayID);
    return it == sessions_.end() ? nullptr : it->second;
}

// ------------------------------------------------------------------ start

QFuture<void> StreamingService::startPiPStream(const StreamOptions& options)
{
    auto start = std::make_shared<Start>();
    start->options = options;
    // The promise is started at once so the returned future reports running until a path answers
    // it.
    start->promise = std::make_shared<QPromise<void>>();
    QFuture<void> future = start->promise->future();
    start->promise->start();
    std::weak_ptr<bool> alive = alive_;
    auto begin = [this, alive, start] {
        if (alive.expired()) {
            start->promise->setException(std::make_exception_ptr(StreamingError::streamFailed(QStringLiteral("service gone"))));
            start->promise->finish();
            return;
        }
        // Held from its first step, so that a stop or a newer start made while the
        // content is on its way reaches it.
        inFlight_[start->options.displayID].push_back(start);
        onMainWhenDone<sck::SCShareableContent>(
            sck::SCShareableContent_getExcludingDesktopWindows(false, true),
            [this, alive, start](QFuture<sck::SCShareableContent> done) {
                if (alive.expired())
                    return;
                if (start->cancelled || start->superseded) {
                    // Stopped or overtaken before anything was built: it ends here.
                    removeFromInFlight(start);
                    settleOvertaken(start);
                    return;
                }
                // result() rethrows the content fetch's error, which finishStart maps to a
                // StreamingError.
                try {
                    const sck::SCShareableContent content = done.result();
                    continueStart(start, content);
                } catch (...) {
                    finishStart(start, std::current_exception());
                }
            });
    };
    // Run synchronously on the main thread and posted otherwise, so inFlight_ is only ever touched
    // on the main thread.
    if (dispatch::isMainThread())
        begin();
    else
        dispatch::postToMain(begin);
    return future;
}

void StreamingService::continueStart(const std::shared_ptr<Start>& start, const sck::SCShareableContent& content)
{
    const uint32_t d = start->options.displayID;
    auto found = std::find_if(content.displays.begin(), content.displays.end(),
                              [d](const sck::SCDisplay& s) { return s.displayID == d; });
    // The requested display is not among the shareable displays: the start fails with
    // displayNotFound.
    if (found == content.displays.end()) {
        finishStart(start, std::make_exception_ptr(StreamingError::displayNotFound(d)));
        return;
    }
    start->display = *found;
    // A restart replaces the display's running session instead of running two. removeSession also
    // drops its activeStreams_ entry and notifies.
    if (sessions_.count(d))
        removeSession(d);

    // The window numbers of the other sessions' panels, so the new capture does not show them.
    // Panels without a window yet (number below 1) are left out.
    std::set<int64_t> panels;
    for (const auto& [id, s] : sessions_)
        if (s->panel && s->panel->windowNumber() >= 1)
            panels.insert(s->panel->windowNumber());
    const sck::SCContentFilter filter(start->display, windowsAmong(content.windows, panels));
    const sck::SCStreamConfiguration config = makeStreamConfiguration(start->display, start->options);
    // The count of the other running sessions, e.g. 2 when two other displays are mirrored, handed
    // to the session.
    const int stagger = int(sessions_.size());

    // The callbacks act only for the session they came from, never for a newer one of the same display.
    auto self = std::make_shared<std::weak_ptr<PiPStreamSession>>();
    std::weak_ptr<bool> alive = alive_;
    auto onOptionsChanged = [this, alive, self](const StreamOptions& o) {
        if (alive.expired())
            return;
        auto it = sessions_.find(o.displayID);
        if (it != sessions_.end() && it->second == self->lock())
            updateStreamOptions(o);
    };
    auto onCloseRequested = [this, alive, self](uint32_t id) {
        if (alive.expired())
            return;
        auto it = sessions_.find(id);
        auto mine = self->lock();
        // Only the registered session may stop its display; a stale session's close never removes
        // the newer one.
        if (it != sessions_.end() && it->second == mine) {
            stopPiPStream(id);
        } else if (mine && !mine->isTearingDown) {
            // Not registered (yet or any more): end this session alone.
            mine->teardown(true);
        }
    };
    start->session = PiPStreamSession::make(start->display, start->options, stagger, onOptionsChanged, onCloseRequested);
    *self = start->session;

    auto stream = std::make_shared<sck::SCStream>(filter, config, start->session->streamDelegate);
    start->session->stream = stream;
    // A returned error means the output could not be attached: the half-built session is torn down
    // and the start fails with that error.
    if (auto error = stream->addStreamOutput(start->session->streamOutput, sck::SCStreamOutputType::screen,
                                             start->session->captureQueue)) {
        start->session->teardown(false);
        finishStart(start, std::make_exception_ptr(sck::NSErrorException(*error)));
        return;
    }
    onMainWhenDone<void>(stream->startCapture(), [this, alive, start](QFuture<void> done) {
        if (alive.expired())
            return;
        try {
            // waitForFinished rethrows a failed startCapture, which sends this start down the
            // failure path.
            done.waitForFinished();
            start->captureStarted = true;
        } catch (...) {
            start->session->teardown(false);
            finishStart(start, std::current_exception());
            return;
        }
        finishStart(start, nullptr);
    });
}

void StreamingService::finishStart(const std::shared_ptr<Start>& start, std::exception_ptr error)
{
    const uint32_t d = start->options.displayID;
    auto held = inFlight_.find(d);
    // Computed before removeFromInFlight erases the entry. It is true only for the newest start of
    // the display that has been neither superseded nor cancelled.
    const bool current = held != inFlight_.end() && !held->second.empty() && held->second.back() == start &&
                         !start->superseded && !start->cancelled;
    removeFromInFlight(start);
    // After the failure, answerWaiting runs for the older overtaken starts that depended on this
    // one; it leaves them waiting if another start is still in flight.
    if (error) {
        start->fail(mapStreamError(error));
        // Starts that were overtaken by this one may have nothing left to wait for.
        answerWaiting(d);
        return;
    }
    // closedWhileCurrent covers the panel closing itself while this start was still the newest.
    // That case fails, like a cancel. A start that was merely overtaken is settled by whatever
    // newer session runs.
    if (!current || start->session->isTearingDown) {
        // A newer start, a stop or the panel's own close came while this one waited:
        // its session ends here, leaving no panel and no stream behind.
        const bool closedWhileCurrent = current;
        start->session->teardown(true);
        if (start->cancelled || closedWhileCurrent) {
            start->fail(notStartedError());
            answerWaiting(d);
        } else {
            settleOvertaken(start);
        }
        return;
    }
    // Older starts still on their way can no longer become current.
    if (auto it = inFlight_.find(d); it != inFlight_.end()) {
        for (const auto& older : it->second)
            older->superseded = true;
        inFlight_.erase(it);
    }
    sessions_[d] = start->session;
    activeStreams_[d] = start->options;
    notifyActiveStreams();
    // Waiting starts succeed now, because the session registered just above is running.
    answerWaiting(d);
    if (start->session->panel)
        start->session->panel->orderFrontRegardless();
    std::weak_ptr<bool> alive = alive_;
    // The promise is answered only after the panel is hidden from its own capture, or after that
    // step gives up.
    excludeSelfPanelFromStream(start->session, start->display, [this, alive, start] {
        if (alive.expired()) {
            start->fail(notStartedError()); // the service and its sessions are gone
            return;
        }
        const uint32_t d = start->options.displayID;
        auto it = sessions_.find(d);
        // Succeeds only if this session is still the registered, live one for its display.
        if (it != sessions_.end() && it->second == start->session && !start->session->isTearingDown)
            start->succeed();
        else
            settleOvertaken(start); // stopped or replaced while its panel was being hidden from captures
    });
}

// Drops the map key once its list is empty. As a result, inFlight_.count(d) means that some start
// is still on its way, which settleOvertaken and answerWaiting rely on.
void StreamingService::removeFromInFlight(const std::shared_ptr<Start>& start)
{
    auto it = inFlight_.find(start->options.displayID);
    if (it == inFlight_.end())
        return;
    auto& starts = it->second;
    starts.erase(std::remove(starts.begin(), starts.end(), start), starts.end());
    if (starts.empty())
        inFlight_.erase(it);
}

// The checks run in this order: already answered, cancelled (fail), a live session for the display
// (succeed), a newer start still in flight (wait), and otherwise fail.
void StreamingService::settleOvertaken(const std::shared_ptr<Start>& start)
{
    const uint32_t d = start->options.displayID;
    if (start->answered)
        return;
    if (start->cancelled) {
        start->fail(notStartedError());
        return;
    }
    auto it = sessions_.find(d);
    if (it != sessions_.end() && !it->second->isTearingDown) {
        start->succeed();
        return;
    }
    if (inFlight_.count(d)) {
        waiting_[d].push_back(start);
        return;
    }
    start->fail(notStartedError());
}

// Leaves the waiting starts alone while there is no live session and a start is still in flight.
// Otherwise each one succeeds exactly when a session is running.
void StreamingService::answerWaiting(uint32_t displayID)
{
    auto w = waiting_.find(displayID);
    if (w == waiting_.end())
        return;
    auto s = sessions_.find(displayID);
    const bool running = s != sessions_.end() && !s->second->isTearingDown;
    if (!running && inFlight_.count(displayID))
        return; // a newer start is still on its way
    // Answered after the tables are settled: a caller's continuation may start again.
    std::vector<std::shared_ptr<Start>> starts = std::move(w->second);
    waiting_.erase(w);
    for (const auto& start : starts) {
        if (running)
            start->succeed();
        else
            start->fail(notStartedError());
    }
}

// In-flight starts are only flagged and forgotten here; each one fails when its own callback next
// checks the flag. Waiting starts fail at once.
void StreamingService::cancelStarts(uint32_t displayID)
{
    if (auto it = inFlight_.find(displayID); it != inFlight_.end()) {
        for (const auto& start : it->second)
            start->cancelled = true;
        inFlight_.erase(it);
    }
    auto w = waiting_.find(displayID);
    if (w == waiting_.end())
        return;
    std::vector<std::shared_ptr<Start>> starts = std::move(w->second);
    waiting_.erase(w);
    for (const auto& start : starts)
        start->fail(notStartedError());
}

// The content is fetched a second time because the new panel's window number may only now exist.
// On every failure inside these callbacks, `done` is still called, so the start is answered even
// when the panel stays in the capture.
void StreamingService::excludeSelfPanelFromStream(const std::shared_ptr<PiPStreamSession>& session,
                                                  const sck::SCDisplay& display, std::function<void()> done)
{
    // There is no stream, or no panel window to exclude, so there is nothing to do.
    if (!session->stream || !session->panel || session->panel->windowNumber() <= 0) {
        done();
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    std::weak_ptr<PiPStreamSession> weakSession = session;
    onMainWhenDone<sck::SCShareableContent>(
        sck::SCShareableContent_getExcludingDesktopWindows(false, true),
        [this, alive, weakSession, display, done](QFuture<sck::SCShareableContent> result) {
            auto session = weakSession.lock();
            if (alive.expired() || !session || !session->stream) {
                done();
                return;
            }
            sck::SCShareableContent content;
            try {
                content = result.result();
            } catch (...) {
                done();
                return;
            }
            std::set<int64_t> panels;
            for (const auto& [id, s] : sessions_)
                if (s->panel && s->panel->windowNumber() >= 1)
                    panels.insert(s->panel->windowNumber());
            // This session's panel is added even when it is not, or is no longer, registered under
            // its display.
            if (session->panel)
                panels.insert(session->panel->windowNumber());
            const auto excluded = windowsAmong(content.windows, panels);
            // None of the panels are shareable windows: the filter is left as it was.
            if (excluded.empty()) {
                done();
                return;
            }
            onMainWhenDone<void>(session->stream->updateContentFilter(sck::SCContentFilter(display, excluded)),
                                 [done](QFuture<void> f) {
                                     try {
                                         f.waitForFinished();
                                     } catch (...) {
                                         // The stream keeps its previous filter.
                                     }
                                     done();
                                 });
        });
}

// ------------------------------------------------------------------ stop and retune

void StreamingService::stopPiPStream(uint32_t displayID)
{
    // Starts are cancelled first, so one that is in flight cannot register after the session is
    // removed.
    cancelStarts(displayID);
    removeSession(displayID);
}

// Notifies even when the display had no session. The entry is erased before teardown, so anything
// that teardown triggers no longer finds it in sessions_.
void StreamingService::removeSession(uint32_t displayID)
{
    activeStreams_.erase(displayID);
    notifyActiveStreams();
    auto it = sessions_.find(displayID);
    if (it == sessions_.end())
        return;
    std::shared_ptr<PiPStreamSession> session = it->second;
    sessions_.erase(it);
    session->teardown(true);
}

// The options table is updated even when no session exists. Only a change of frame rate needs a
// stream reconfiguration; the session applies the other options itself.
void StreamingService::updateStreamOptions(const StreamOptions& options)
{
    const uint32_t d = options.displayID;
    activeStreams_[d] = options;
    notifyActiveStreams();
    auto it = sessions_.find(d);
    if (it == sessions_.end())
        return;
    std::shared_ptr<PiPStreamSession> session = it->second;
    const int64_t oldFps = session->currentOptions.fps;
    session->applyOptions(options);
    if (options.fps != oldFps && session->stream) {
        const sck::SCStreamConfiguration config = makeStreamConfiguration(session->scDisplay, options);
        std::weak_ptr<PiPStreamSession> weak = session;
        std::weak_ptr<bool> alive = alive_;
        // Posted with weak pointers, so a session that ends before the post runs is skipped.
        dispatch::postToMain([this, alive, weak, config] {
            auto s = weak.lock();
            if (!alive.expired() && s)
                sendConfiguration(s, config);
        });
    }
}

// One reconfiguration in flight per session; while it runs only the newest waits,
// so the capture always ends on the latest frame rate whatever order completions take.
void StreamingService::sendConfiguration(const std::shared_ptr<PiPStreamSession>& session,
                                         sck::SCStreamConfiguration config)
{
    if (session->isTearingDown || !session->stream)
        return;
    if (session->configurationInFlight) {
        session->pendingConfiguration = config;
        return;
    }
    session->configurationInFlight = true;
    std::weak_ptr<PiPStreamSession> weak = session;
    std::weak_ptr<bool> alive = alive_;
    onMainWhenDone<void>(session->stream->updateConfiguration(config), [this, alive, weak](QFuture<void> f) {
        try {
            f.waitForFinished();
        } catch (...) {
            // The capture keeps its previous configuration.
        }
        auto s = weak.lock();
        if (alive.expired() || !s)
            return;
        s->configurationInFlight = false;
        // Example: a change to 60 fps is in flight, then 30 and then 15 arrive. 15 overwrites 30
        // as the pending value and is sent once 60 completes.
        if (auto next = s->pendingConfiguration) {
            s->pendingConfiguration.reset();
            sendConfiguration(s, *next);
        }
    });
}

// The IDs are copied first because the loop erases from sessions_. Displays with starts either in
// flight or waiting are cancelled before any session is torn down.
void StreamingService::stopAllStreams()
{
    std::vector<uint32_t> ids;
    for (const auto& [id, s] : sessions_)
        ids.push_back(id);
    std::set<uint32_t> starting;
    for (const auto& [id, starts] : inFlight_)
        starting.insert(id);
    for (const auto& [id, starts] : waiting_)
        starting.insert(id);
    for (uint32_t id : starting)
        cancelStarts(id);
    for (uint32_t id : ids) {
        activeStreams_.erase(id);
        // Notifies once per removed session.
        notifyActiveStreams();
        auto it = sessions_.find(id);
        if (it == sessions_.end())
            continue;
        std::shared_ptr<PiPStreamSession> session = it->second;
        sessions_.erase(it);
        session->teardown(true);
    }
}

// ------------------------------------------------------------------ configuration and errors

sck::SCStreamConfiguration StreamingService::makeStreamConfiguration(const sck::SCDisplay& display,
                                                                     const StreamOptions& options)
{
    sck::SCStreamConfiguration c;
    // Uses the pixel size of the display's current mode when it can be read, and the shareable
    // display's size otherwise. Both dimensions are kept at least 1.
    if (auto mode = platform::cg::CGDisplayCopyDisplayMode(display.displayID)) {
        c.width = int64_t(platform::cg::CGDisplayModeGetPixelWidth(mode));
        c.height = int64_t(platform::cg::CGDisplayModeGetPixelHeight(mode));
    } else {
        c.width = display.width;
        c.height = display.height;
    }
    c.width = std::max<int64_t>(c.width, 1);
    c.height = std::max<int64_t>(c.height, 1);
    // For example, fps 0 becomes 1 frame per second and fps 240 becomes an interval of 1/120 s.
    const int64_t n = std::clamp<int64_t>(options.fps, 1, 120);
    c.minimumFrameInterval = platform::cm::CMTimeMake(1, int32_t(n));
    c.pixelFormat = platform::cm::kCVPixelFormatType_32BGRA;
    c.showsCursor = true;
    c.scalesToFit = true;
    c.preservesAspectRatio = true;
    c.queueDepth = 4;
    return c;
}

// A StreamingError passes through unchanged, and the user-declined code becomes permissionDenied.
// Any other description is searched, case-insensitively, for permission words. A null error gives
// streamFailed("unknown error").
StreamingError StreamingService::mapStreamError(const std::exception_ptr& error)
{
    QString description = QStringLiteral("unknown error");
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const StreamingError& e) {
        return e;
    } catch (const sck::NSErrorException& e) {
        if (e.error().code == sck::SCStreamErrorUserDeclined)
            return StreamingError::permissionDenied(StreamingError::permissionDeniedMessage());
        description = e.error().localizedDescription;
    } catch (const std::exception& e) {
        description = QString::fromUtf8(e.what());
    } catch (...) {
    }
    for (const char* word : {"declined", "permission", "TCC"})
        if (description.contains(QLatin1String(word), Qt::CaseInsensitive))
            return StreamingError::permissionDenied(StreamingError::permissionDeniedMessage());
    return StreamingError::streamFailed(description);
}

// ------------------------------------------------------------------ crop and transforms

CGRect StreamingService::clampedCrop(const CGRect& crop)
{
    // The origin is kept in [0, 0.95] and each size in [0.05, the remaining span]; NaN gives an
    // origin of 0.95 or the full remaining span. Example: x 0.9 with width 0.5 gives width 0.1.
    const double x = std::isnan(crop.origin.x) ? 0.95 : std::clamp(crop.origin.x, 0.0, 0.95);
    const double y = std::isnan(crop.origin.y) ? 0.95 : std::clamp(crop.origin.y, 0.0, 0.95);
    const double w = std::isnan(crop.size.width) ? 1.0 - x : std::clamp(crop.size.width, 0.05, 1.0 - x);
    const double h = std::isnan(crop.size.height) ? 1.0 - y : std::clamp(crop.size.height, 0.05, 1.0 - y);
    return {{x, y}, {w, h}};
}

ci::CIImage StreamingService::applyCropAndTransforms(const ci::CIImage& image, const StreamOptions& options,
                                                     std::optional<CGSize> fitPixels)
{
    const CGRect e = image.extent();
    // An empty or NaN extent returns the image untouched.
    if (!(e.size.width > 0) || !(e.size.height > 0))
        return image;
    const CGRect c = clampedCrop(options.cropNormalized);
    ci::CIImage out = image;
    // A crop within 0.001 of the full frame is skipped.
    if (!(c.origin.x <= 0.001 && c.origin.y <= 0.001 && c.size.width >= 0.999 && c.size.height >= 0.999)) {
        // The crop origin is top-left while the Core Image extent grows upwards, so y is flipped.
        // Example: extent 1000x500, y 0.1, h 0.5 gives y = (1 - 0.1 - 0.5) x 500 = 200 and height
        // 250.
        const CGRect r{{e.origin.x + c.origin.x * e.size.width, e.origin.y + (1 - c.origin.y - c.size.height) * e.size.height},
                       {c.size.width * e.size.width, c.size.height * e.size.height}};
        out = out.cropped(r);
        const CGRect ce = out.extent();
        out = out.transformed(ci::CGAffineTransform::translation(-ce.origin.x, -ce.origin.y));
    }
    // Normalised to 0..359 even for negative input, e.g. -90 becomes 270.
    const int64_t rotation = ((options.rotationDegrees % 360) + 360) % 360;
    if (fitPixels && fitPixels->width >= 1 && fitPixels->height >= 1) {
        // Fewer pixels through the rest of the path: the panel never shows more.
        const CGRect ce = out.extent();
        double fw = fitPixels->width, fh = fitPixels->height;
        // The fit size is given as the panel shows the frame, so quarter turns swap it. Example: a
        // 1920x1080 crop, fit 540x960, rotation 90 gives s = min(1, 960/1920, 540/1080) = 0.5.
        if (rotation == 90 || rotation == 270)
            std::swap(fw, fh);
        const double s = std::min({1.0, fw / ce.size.width, fh / ce.size.height});
        if (s < 1.0 && ce.size.width * s >= 1 && ce.size.height * s >= 1)
            out = out.transformed(ci::CGAffineTransform::scale(s, s));
    }
    // Flips are negative scales, applied before the rotation. Quarter turns use exact matrices;
    // other angles use a general rotation by the negative angle.
    ci::CGAffineTransform t = ci::CGAffineTransform::scale(options.flipHorizontal ? -1 : 1, options.flipVertical ? -1 : 1);
    ci::CGAffineTransform r;
    switch (rotation) {
    case 0:
        break;
    case 90:
        r = {0, -1, 1, 0, 0, 0};
        break;
    case 180:
        r = {-1, 0, 0, -1, 0, 0};
        break;
    case 270:
        r = {0, 1, -1, 0, 0, 0};
        break;
    default:
        r = ci::CGAffineTransform::rotation(-double(rotation) * M_PI / 180.0);
        break;
    }
    t = t.concatenating(r);
    if (t.isIdentity())
        return out;
    out = out.transformed(t);
    // Flipping or rotating moves the extent into negative coordinates; translating by its integral
    // origin puts the frame back at the origin on whole pixels.
    const CGRect integral = ci::CGRectIntegral(out.extent());
    return out.transformed(ci::CGAffineTransform::translation(-integral.origin.x, -integral.origin.y));
}

} // namespace velmora
