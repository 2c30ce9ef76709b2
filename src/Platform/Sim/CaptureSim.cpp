// The simulated screen capture: permission, the application's window list, and
// streams that draw and deliver synthetic frames.
#include "Platform/Sim/CaptureSim.h"

#include "Platform/AppKit.h"
#include "Platform/AppKitWindows.h"
#include "Platform/Clock.h"
#include "Platform/Sim/World.h"

#include <QCoreApplication>
#include <QFont>
#include <QGuiApplication>
#include <QPainter>
#include <QPromise>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace sck = platform::sck;
namespace cm = platform::cm;
namespace cf = platform::cf;
using platform::cg::CGRect;

namespace sim::capture {

namespace {

// An application window as registered through the appkit calls below; a new one has an empty frame
// and is off screen. Only on-screen windows are drawn into frames, and shareable content lists the
// others only when onScreenWindowsOnly is false.
struct WindowEntry {
    QString title;
    CGRect frame{};
    bool onScreen = false;
};

// Capture state kept per world through World::extension; its mutex guards every field. The stream
// code here copies what it needs and lets go of this mutex before taking a stream's own mutex.
struct CaptureState {
    std::mutex mutex;
    CaptureFaults faults;
    // Counts updateConfiguration calls since the last setFaults. Call k (counting from 0) takes
    // its delay from faults.configurationDelays[k] while that entry exists.
    size_t configurationCalls = 0;
    // When false, the generator threads keep time but deliver nothing; frames then come only from
    // deliverFrames.
    bool automaticFrames = true;
    std::map<int64_t, WindowEntry> windows;
    // Window numbers start at 1 and only grow, so no number is handed out again after
    // unregisterWindow.
    int64_t nextWindow = 1;
    // Every stream made in this world, kept (without its frames) for tests to inspect.
    std::vector<std::shared_ptr<sck::SCStream::Impl>> streams;
    // Display removals and permission withdrawals are watched once the world has a stream.
    bool watching = false;
    platform::appkit::ObserverToken screenObserver = 0;

    ~CaptureState()
    {
        if (watching)
            platform::appkit::removeScreenParametersObserver(screenObserver);
    }
};

struct Access {
    std::shared_ptr<World> world;
    CaptureState& state;
    explicit Access(std::shared_ptr<World> w = World::current()) : world(std::move(w)), state(world->extension<CaptureState>()) {}
};

// The error for a missing screen-recording grant. startCapture and the shareable-content call
// answer with it at once, and running streams are stopped with it.
sck::NSError declinedError()
{
    return {sck::SCStreamErrorDomain, sck::SCStreamErrorUserDeclined,
            QStringLiteral("The user declined TCCs for application, window, display capture")};
}

sck::NSError displayGoneError()
{
    return {sck::SCStreamErrorDomain, -3815, QStringLiteral("The display was disconnected.")};
}

// Completes a promise now, or after the configured delay through the main-thread executor.
template <typename T, typename Fill>
QFuture<T> completion(double delaySeconds, std::optional<sck::NSError> error, Fill fill)
{
    // The promise is shared with the finish closure so it stays alive while a delayed finish
    // waits. On error the exception is set and fill never runs, so side effects placed in fill
    // happen only on success.
    auto promise = std::make_shared<QPromise<T>>();
    QFuture<T> future = promise->future();
    promise->start();
    auto finish = [promise, error, fill]() mutable {
        if (error)
            promise->setException(std::make_exception_ptr(sck::NSErrorException(*error)));
        else
            fill(*promise);
        promise->finish();
    };
    // A positive delay posts the finish to the main thread. Zero or less finishes here, so the
    // returned future is already finished.
    if (delaySeconds > 0)
        platform::dispatch::postToMainAfter(delaySeconds, std::move(finish));
    else
        finish();
    return future;
}

// The displays ScreenCaptureKit can capture: the active ones, sized in points.
std::vector<sck::SCDisplay> capturableDisplays(World& world)
{
    uint32_t ids[64];
    uint32_t count = 0;
    std::vector<sck::SCDisplay> out;
    // At most 64 displays are asked for. A nonzero answer gives an empty vector, which makes every
    // running stream's display count as gone.
    if (world.cgGetDisplayList(true, 64, ids, &count) != 0)
        return out;
    for (uint32_t i = 0; i < count; ++i) {
        const CGRect b = world.cgBounds(ids[i]);
        // Point sizes are rounded to the nearest integer; a bounds width of 1439.6 gives 1440.
        out.push_back({ids[i], int64_t(std::llround(b.size.width)), int64_t(std::llround(b.size.height))});
    }
    return out;
}

QColor displayColor(uint32_t id)
{
    // Each display id gets its own hue: id 1 gives (67 + 200) % 360 = 267, and id 3 gives 401 %
    // 360 = 41. Saturation and value stay fixed at 120 and 90.
    return QColor::fromHsv(int((id * 67 + 200) % 360), 120, 90);
}

bool canDrawText()
{
    // Text is drawn only when the running application is a QGuiApplication, since Qt's font
    // rendering needs one. Under a plain core application, frames carry shapes but no labels.
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr;
}

} // namespace

QColor orientationMarkerColor() { return QColor(255, 0, 0); }
QColor movingElementColor() { return QColor(255, 220, 0); }

} // namespace sim::capture

// ---------------------------------------------------------------- the stream

struct platform::sck::SCStream::Impl : std::enable_shared_from_this<Impl> {
    struct Output {
        std::shared_ptr<SCStreamOutput> output;
        SCStreamOutputType type;
        std::shared_ptr<dispatch::SerialQueue> queue;
    };
    // A pixel buffer of the pool and the rectangles drawn over its background.
    struct Slot {
        // Shared with clients through sample buffers. A use count of 1 means only the pool still
        // holds the buffer, so it can be drawn into again.
        std::shared_ptr<cm::CVPixelBuffer> buffer;
        // Rectangles of this buffer's image that its last frame drew over the background. They are
        // copied back from the background before the buffer is reused.
        std::vector<QRect> dirty;
    };

    std::weak_ptr<sim::World> world; // the world the stream was made in
    // The SCStream this record belongs to, passed to outputs and the delegate only as a sender
    // identity. It is not cleared when that object is destroyed.
    const SCStream* owner = nullptr;
    std::mutex mutex;
    std::condition_variable cv;
    SCContentFilter filter;
    SCStreamConfiguration configuration;
    std::weak_ptr<SCStreamDelegate> delegate;
    std::vector<Output> outputs;
    bool running = false;
    bool stopping = false; // the generator thread should end
    bool released = false;
    std::thread generator;
    // The last frame index handed out. deliverFrame increments it before the queue-full and pool
    // checks, so skipped and dropped frames are counted too.
    int64_t frames = 0;
    int configurationUpdates = 0;
    int filterUpdates = 0;
    int stopRequests = 0;
    // Samples queued to outputs but not yet handled, summed over all outputs. The counter is
    // shared so a queued closure can decrement it after this record is gone.
    std::shared_ptr<std::atomic<int>> inFlight = std::make_shared<std::atomic<int>>(0);
    // Frame art (generator side).
    std::mutex artMutex;
    QImage background;
    QSize backgroundSize;
    std::vector<Slot> pool;

    ~Impl()
    {
        // The generator thread may hold the last reference as it ends.
        if (generator.joinable()) {
            // A thread cannot join itself (the standard library throws), so it is detached
            // instead.
            if (generator.get_id() == std::this_thread::get_id())
                generator.detach();
            else
                generator.join();
        }
    }
    void startGenerator();
    void stopGenerator();
    void run();
    // Draws and sends one frame; false when the stream is not running.
    bool deliverFrame();
    std::shared_ptr<cm::CVPixelBuffer> drawFrame(int64_t index, const SCStreamConfiguration& config,
                                                 const SCContentFilter& filter);
};

namespace sim::capture {
namespace {
using Impl = platform::sck::SCStream::Impl;

// Stops, as the system does, every running stream whose display can no longer be
// captured or that lost the screen-recording permission; each delegate hears why.
void stopStreamsWithoutSource(const std::shared_ptr<World>& world)
{
    const bool granted = permissionGranted(*world);
    std::set<uint32_t> capturable;
    for (const auto& d : capturableDisplays(*world))
        capturable.insert(d.displayID);
    std::vector<std::shared_ptr<Impl>> all;
    {
        Access a(world);
        std::lock_guard g(a.state.mutex);
        // A copy, so the world's state mutex is not held while stream locks are taken and
        // delegates run.
        all = a.state.streams;
    }
    for (const auto& s : all) {
        std::shared_ptr<sck::SCStreamDelegate> delegate;
        const sck::SCStream* owner = nullptr;
        sck::NSError error;
        {
            std::lock_guard lock(s->mutex);
            if (!s->running || s->released)
                continue;
            // Permission is checked first, so a stream that lost both its display and the grant
            // reports the declined error.
            if (!granted)
                error = declinedError();
            else if (!capturable.count(s->filter.display.displayID))
                error = displayGoneError();
            else
                continue;
            // Delivery stops and the generator loop is told to end. The thread is not joined here;
            // stopCapture or the destructor joins it later.
            s->running = false;
            s->stopping = true;
            delegate = s->delegate.lock();
            owner = s->owner;
        }
        s->cv.notify_all();
        if (delegate)
            delegate->streamDidStopWithError(owner, error);
    }
}

void watchSources(const std::shared_ptr<World>& world)
{
    Access a(world);
    {
        std::lock_guard g(a.state.mutex);
        // Only the first stream made in a world installs the watchers. The flag is set before
        // installing, so a second caller returns at once.
        if (a.state.watching)
            return;
        a.state.watching = true;
    }
    std::weak_ptr<World> weak = world;
    auto check = [weak] {
        if (auto w = weak.lock())
            stopStreamsWithoutSource(w);
    };
    const platform::appkit::ObserverToken token = platform::appkit::addScreenParametersObserver(check);
    {
        std::lock_guard g(a.state.mutex);
        a.state.screenObserver = token;
    }
    // The same check runs when the grant is withdrawn; this replaces any withdrawal handler set
    // for the world before.
    setPermissionWithdrawnHandler(*world, check);
}

} // namespace
} // namespace sim::capture

namespace platform::sck {

using sim::capture::Access;

void SCStream::Impl::startGenerator()
{
    // Called under the stream mutex from the start completion. A thread that is still joinable
    // makes this a no-op, so at most one generator exists per stream.
    if (generator.joinable())
        return;
    stopping = false;
    generator = std::thread([self = shared_from_this()] { self->run(); });
}

void SCStream::Impl::stopGenerator()
{
    std::thread t;
    {
        std::lock_guard lock(mutex);
        stopping = true;
        // The thread is moved out under the lock, so two concurrent stops cannot both join it. It
        // is joined after unlocking, since run needs the mutex to see stopping.
        t = std::move(generator);
    }
    cv.notify_all();
    if (t.joinable()) {
        // A delegate called from deliverFrame on the generator thread may stop the stream. That
        // thread cannot join itself, so it is detached and ends on its own.
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else
            t.join();
    }
}

void SCStream::Impl::run()
{
    // Frames are paced as a person sees them, on the UI clock: the hardware clock runs
    // ahead by every skipped DDC pause, and frames timed on it would come that much faster.
    clock::Clock& pace = clock::ui();
    const bool realTime = dynamic_cast<clock::SystemClock*>(&pace) != nullptr;
    uint64_t due = pace.monotonicNanos();
    std::unique_lock lock(mutex);
    while (!stopping) {
        const cm::CMTime interval = configuration.minimumFrameInterval;
        // The interval is reread on every pass, so a configuration update changes the pace at
        // once. A CMTime of 1/30 gives 33,333,333 ns; an unset or zero interval gives 1e9 / 60 =
        // 16,666,666 ns.
        const uint64_t step =
            interval.timescale > 0 && interval.value > 0 ? uint64_t(1e9 * interval.seconds()) : uint64_t(1e9 / 60);
        const uint64_t now = pace.monotonicNanos();
        if (now >= due) {
            // The stream mutex is released while delivering, because deliverFrame locks it itself
            // and a delegate it calls may stop the stream.
            lock.unlock();
            bool automatic = false;
            if (auto w = world.lock()) {
                Access a(w);
                std::lock_guard g(a.state.mutex);
                automatic = a.state.automaticFrames;
            }
            if (automatic)
                deliverFrame();
            lock.lock();
            // Late frames are not made up for: the next one is due an interval later.
            due += step;
            // Example: with due at 50 ms, a step of 16.7 ms and now at 100 ms, due becomes 66.7
            // ms. That is still behind, so it is reset to 116.7 ms.
            if (due <= now)
                due = now + step;
            continue;
        }
        // Real time: wait exactly; virtual time moves only when a test advances it.
        const auto wait = realTime ? std::chrono::nanoseconds(due - now) : std::chrono::nanoseconds(1'000'000);
        cv.wait_for(lock, wait);
    }
}

std::shared_ptr<cm::CVPixelBuffer> SCStream::Impl::drawFrame(int64_t index, const SCStreamConfiguration& config,
                                                             const SCContentFilter& flt)
{
    // Each side is clamped to 1..16384 pixels; a configured width of 0 draws a frame 1 pixel wide.
    const QSize size(int(std::clamp<int64_t>(config.width, 1, 16384)), int(std::clamp<int64_t>(config.height, 1, 16384)));
    const bool text = sim::capture::canDrawText();
    std::lock_guard art(artMutex);
    // The background is redrawn only when the size changes. The pool is then emptied because its
    // buffers have the old size; buffers that clients still hold stay valid through their own
    // references.
    if (backgroundSize != size) {
        background = cm::makeFrameImage(size);
        background.fill(sim::capture::displayColor(flt.display.displayID));
        QPainter p(&background);
        // unit is a sixteenth of the shorter side. At 1920 × 1080 that is 67, so grid lines fall
        // every 134 pixels and the marker is 134 pixels square.
        const int unit = std::max(1, std::min(size.width(), size.height()) / 16);
        p.setPen(QPen(QColor(255, 255, 255, 40), std::max(1, unit / 20)));
        for (int x = 0; x < size.width(); x += unit * 2)
            p.drawLine(x, 0, x, size.height());
        for (int y = 0; y < size.height(); y += unit * 2)
            p.drawLine(0, y, size.width(), y);
        // The orientation marker: the top-left corner only.
        p.fillRect(QRect(0, 0, unit * 2, unit * 2), sim::capture::orientationMarkerColor());
        if (text) {
            QString name = QStringLiteral("Display %1").arg(flt.display.displayID);
            if (auto w = world.lock())
                if (auto spec = w->display(flt.display.displayID))
                    name = spec->name;
            QFont f;
            f.setPixelSize(std::max(6, unit));
            f.setBold(true);
            p.setFont(f);
            p.setPen(Qt::white);
            const QRect centre(0, size.height() / 2 - unit * 2, size.width(), unit * 2);
            p.drawText(centre, Qt::AlignCenter, name);
            f.setPixelSize(std::max(5, unit * 2 / 3));
            p.setFont(f);
            p.drawText(QRect(0, size.height() / 2, size.width(), unit * 2), Qt::AlignCenter,
                       QStringLiteral("%1 × %2").arg(size.width()).arg(size.height()));
        }
        p.end();
        backgroundSize = size;
        pool.clear();
    }

    // A buffer no one else holds any more, or a new one while the pool has room.
    Slot* slot = nullptr;
    for (Slot& s : pool)
        if (s.buffer.use_count() == 1) {
            slot = &s;
            break;
        }
    if (!slot) {
        // A queueDepth of 8 allows 9 buffers; a depth of 0 or 1 still allows 2.
        if (int(pool.size()) >= std::max(2, config.queueDepth + 1))
            return nullptr; // the client holds every buffer: the frame is dropped
        pool.push_back({std::make_shared<cm::CVPixelBuffer>(cm::CVPixelBuffer{cm::copyToFrameImage(background)}), {}});
        slot = &pool.back();
    }
    QImage& img = slot->buffer->image;
    // Restore what the last frame drawn into this buffer changed.
    const qsizetype bpl = img.bytesPerLine();
    // Only the dirty rectangles are copied back, row by row at 4 bytes a pixel. A rectangle at x =
    // 10 that is 20 wide copies bytes 40 to 119 of each row.
    for (const QRect& r : slot->dirty) {
        const QRect c = r.intersected(img.rect());
        for (int y = c.top(); y <= c.bottom(); ++y)
            std::memcpy(img.scanLine(y) + c.left() * 4, background.constScanLine(y) + c.left() * 4, size_t(c.width()) * 4);
    }
    slot->dirty.clear();
    (void)bpl;

    QPainter p(&img);
    const int unit = std::max(1, std::min(size.width(), size.height()) / 16);
    // The application's windows this stream does not exclude.
    std::vector<sim::capture::WindowRecord> wins;
    CGRect displayFrame{};
    if (auto w = world.lock()) {
        {
            Access a(w);
            std::lock_guard g(a.state.mutex);
            for (const auto& [number, win] : a.state.windows)
                if (win.onScreen)
                    wins.push_back({number, win.title, win.frame, true});
        }
        for (const auto& s : w->screens())
            if (s.display == flt.display.displayID)
                displayFrame = s.frame;
    }
    if (displayFrame.size.width > 0 && displayFrame.size.height > 0) {
        // Display points map to frame pixels on each axis; a 1440-point-wide display in a
        // 1920-pixel frame gives sx = 1.333.
        const double sx = size.width() / displayFrame.size.width, sy = size.height() / displayFrame.size.height;
        for (const auto& w : wins) {
            if (std::any_of(flt.excludedWindows.begin(), flt.excludedWindows.end(),
                            [&](const SCWindow& e) { return e.windowID == w.number; }))
                continue;
            // The window's y is flipped from the display's bottom-up points to the image's
            // top-down rows. With display y 0 and height 900, a window at y 100 with height 200
            // has its top 600 points down.
            const QRect r(int((w.frame.origin.x - displayFrame.origin.x) * sx),
                          int((displayFrame.origin.y + displayFrame.size.height - w.frame.origin.y - w.frame.size.height) * sy),
                          int(w.frame.size.width * sx), int(w.frame.size.height * sy));
            const QRect c = r.intersected(img.rect());
            if (c.isEmpty())
                continue;
            const int pen = std::max(1, unit / 10);
            p.fillRect(c, QColor(40, 40, 40));
            p.setPen(QPen(Qt::white, pen));
            p.drawRect(c.adjusted(0, 0, -1, -1));
            if (text)
                p.drawText(c, Qt::AlignCenter, QStringLiteral("window %1").arg(w.number));
            // The pen reaches half its width past the box.
            slot->dirty.push_back(c.adjusted(-pen, -pen, pen, pen));
        }
    }
    // The moving disc.
    const int disc = unit * 2;
    const int track = std::max(1, size.width() - disc);
    // The disc moves unit/4 pixels a frame and wraps. At 1920 × 1080, unit is 67, the step 16 and
    // the track 1786, so frame 200 puts it at 3200 % 1786 = 1414.
    const int dx = int((index * std::max(1, unit / 4)) % track);
    const QRect discRect(dx, size.height() * 3 / 4 - disc / 2, disc, disc);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(Qt::NoPen);
    p.setBrush(sim::capture::movingElementColor());
    p.drawEllipse(discRect);
    // Antialiasing is off so the disc's pixels stay within its rectangle, which, with a one-pixel
    // margin, is what gets restored next time.
    slot->dirty.push_back(discRect.adjusted(-1, -1, 1, 1));
    // The frame counter.
    const QRect counter(unit / 2, size.height() - unit * 2, unit * 6, unit + unit / 2);
    p.fillRect(counter, Qt::black);
    if (text) {
        QFont f;
        f.setPixelSize(std::max(5, unit));
        p.setFont(f);
        p.setPen(Qt::white);
        p.drawText(counter, Qt::AlignCenter, QStringLiteral("#%1").arg(index));
    }
    slot->dirty.push_back(counter);
    p.end();
    return slot->buffer;
}

bool SCStream::Impl::deliverFrame()
{
    SCStreamConfiguration config;
    SCContentFilter flt;
    std::vector<Output> targets;
    int64_t index;
    {
        std::lock_guard lock(mutex);
        if (!running || released)
            return false;
        config = configuration;
        flt = filter;
        for (const auto& o : outputs)
            if (o.type == SCStreamOutputType::screen)
                targets.push_back(o);
        index = ++frames;
    }
    sim::capture::CaptureFaults faults;
    if (auto w = world.lock()) {
        Access a(w);
        std::lock_guard g(a.state.mutex);
        faults = a.state.faults;
    }
    // The client's queue is full: the frame is skipped, as the framework does.
    if (inFlight->load() >= std::max(1, config.queueDepth))
        return true;
    std::shared_ptr<cm::CVPixelBuffer> buffer = drawFrame(index, config, flt);
    // No free buffer, so the frame is dropped. Like the skip above, this returns true because the
    // stream is still running, and deliverFrames counts it as sent.
    if (!buffer)
        return true;
    auto sample = std::make_shared<cm::CMSampleBuffer>();
    sample->valid = !faults.invalidSampleBuffers;
    if (!faults.noImageBuffer)
        sample->imageBuffer = buffer;
    if (!faults.noAttachments) {
        int64_t status = int64_t(SCFrameStatus::complete);
        // The status script is indexed by frame: entry 0 sets frame 1's status, and frames past
        // its end are complete. A negative entry leaves the status key out but keeps the
        // dictionary.
        if (size_t(index - 1) < faults.statusScript.size())
            status = faults.statusScript[size_t(index - 1)];
        cf::Value::Dictionary info;
        if (status >= 0)
            info.emplace_back(cf::Value::string(SCStreamFrameInfoStatus), cf::Value::integer(status));
        sample->sampleAttachments = cf::Value::array({cf::Value::dictionary(std::move(info))});
    }
    cm::CMSampleBufferRef shared = sample;
    for (const auto& o : targets) {
        inFlight->fetch_add(1);
        // Each closure keeps the output, the shared sample and the counter alive; the sender may
        // already be gone when it runs.
        o.queue->async([output = o.output, shared, counter = inFlight, sender = owner] {
            output->stream(sender, shared, SCStreamOutputType::screen);
            counter->fetch_sub(1);
        });
    }
    // Once frame N is sent, the stream stops on whatever thread delivered it, and the delegate
    // hears stopError. Frame N's samples are already queued by then.
    if (faults.stopAfterFrames > 0 && index == faults.stopAfterFrames) {
        std::shared_ptr<SCStreamDelegate> d;
        {
            std::lock_guard lock(mutex);
            running = false;
            stopping = true;
            d = delegate.lock();
        }
        cv.notify_all();
        if (d)
            d->streamDidStopWithError(owner, faults.stopError);
    }
    return true;
}

SCStream::SCStream(SCContentFilter filter, SCStreamConfiguration configuration, std::weak_ptr<SCStreamDelegate> delegate)
    : d_(std::make_shared<Impl>())
{
    d_->owner = this;
    d_->filter = std::move(filter);
    d_->configuration = configuration;
    d_->delegate = std::move(delegate);
    Access a;
    d_->world = a.world;
    {
        std::lock_guard g(a.state.mutex);
        a.state.streams.push_back(d_);
    }
    sim::capture::watchSources(a.world);
}

SCStream::~SCStream()
{
    {
        std::lock_guard lock(d_->mutex);
        d_->running = false;
        // released is set under the lock before the generator is stopped. A later deliverFrame, a
        // pending start completion or a source check then sees it and does nothing.
        d_->released = true;
        d_->outputs.clear();
    }
    // Joins the generator unless called on it. The record stays in the world's stream list; only
    // the frame art is dropped afterwards.
    d_->stopGenerator();
    {
        // Keep the record for tests, without the frames.
        std::lock_guard art(d_->artMutex);
        d_->pool.clear();
        d_->background = QImage();
        d_->backgroundSize = QSize();
    }
}

std::optional<NSError> SCStream::addStreamOutput(std::shared_ptr<SCStreamOutput> output, SCStreamOutputType type,
                                                 std::shared_ptr<dispatch::SerialQueue> queue)
{
    {
        Access a;
        std::lock_guard g(a.state.mutex);
        if (a.state.faults.addOutputError)
            return a.state.faults.addOutputError;
    }
    if (!output || !queue)
        return NSError{SCStreamErrorDomain, -3802, QStringLiteral("The stream output or its queue is missing.")};
    std::lock_guard lock(d_->mutex);
    // There is no duplicate check; adding the same output twice sends each frame to it twice.
    d_->outputs.push_back({std::move(output), type, std::move(queue)});
    return std::nullopt;
}

std::optional<NSError> SCStream::removeStreamOutput(const std::shared_ptr<SCStreamOutput>& output, SCStreamOutputType type)
{
    {
        Access a;
        std::lock_guard g(a.state.mutex);
        if (a.state.faults.removeOutputError)
            return a.state.faults.removeOutputError;
    }
    std::lock_guard lock(d_->mutex);
    // Only the first entry matching both the output and the type is removed.
    auto it = std::find_if(d_->outputs.begin(), d_->outputs.end(),
                           [&](const Impl::Output& o) { return o.output == output && o.type == type; });
    if (it == d_->outputs.end())
        return NSError{SCStreamErrorDomain, -3812, QStringLiteral("The stream output was not found.")};
    d_->outputs.erase(it);
    return std::nullopt;
}

QFuture<void> SCStream::startCapture()
{
    std::optional<NSError> error;
    double delay;
    {
        Access a;
        std::lock_guard g(a.state.mutex);
        // The injected error and the permission are both decided now, at call time. An injected
        // start error takes precedence over the permission check.
        error = a.state.faults.startError;
        if (!error && !sim::capture::permissionGranted(*a.world))
            error = sim::capture::declinedError();
        delay = a.state.faults.completionDelaySeconds;
    }
    std::weak_ptr<Impl> weak = d_;
    // On success the stream is marked running and its generator started. A stream already running,
    // released or destroyed is left alone, and the future still finishes without error.
    return sim::capture::completion<void>(delay, error, [weak](QPromise<void>&) {
        auto d = weak.lock();
        if (!d)
            return;
        {
            std::lock_guard lock(d->mutex);
            if (d->released || d->running)
                return;
            d->running = true;
            d->startGenerator();
        }
        // The display may have gone, or the permission, while the start was under way.
        if (auto w = d->world.lock())
            sim::capture::stopStreamsWithoutSource(w);
    });
}

void SCStream::stopCapture(std::function<void(std::optional<NSError>)> completionHandler)
{
    {
        std::lock_guard lock(d_->mutex);
        // Synchronous: the request is counted even when the stream is not running, and the call
        // returns once the generator has ended (unless called on it). It then calls the handler,
        // if given, with no error.
        d_->running = false;
        ++d_->stopRequests;
    }
    d_->stopGenerator();
    if (completionHandler)
        completionHandler(std::nullopt);
}

QFuture<void> SCStream::updateContentFilter(SCContentFilter filter)
{
    std::optional<NSError> error;
    double delay;
    {
        Access a;
        std::lock_guard g(a.state.mutex);
        // The error and delay are fixed at call time, but the new filter takes effect only at
        // completion. A frame already being drawn keeps its copy of the old filter.
        error = a.state.faults.updateFilterError;
        delay = a.state.faults.completionDelaySeconds;
    }
    std::weak_ptr<Impl> weak = d_;
    return sim::capture::completion<void>(delay, error, [weak, filter](QPromise<void>&) {
        if (auto d = weak.lock()) {
            std::lock_guard lock(d->mutex);
            d->filter = filter;
            ++d->filterUpdates;
        }
    });
}

QFuture<void> SCStream::updateConfiguration(SCStreamConfiguration configuration)
{
    std::optional<NSError> error;
    double delay;
    {
        Access a;
        std::lock_guard g(a.state.mutex);
        error = a.state.faults.updateConfigurationError;
        delay = a.state.faults.completionDelaySeconds;
        // With configurationDelays {0.5, 0}, the first call finishes after 0.5 s and the second at
        // once. The second configuration is applied first and then replaced by the first; later
        // calls use completionDelaySeconds.
        const size_t call = a.state.configurationCalls++;
        if (call < a.state.faults.configurationDelays.size())
            delay = a.state.faults.configurationDelays[call];
    }
    std::weak_ptr<Impl> weak = d_;
    return sim::capture::completion<void>(delay, error, [weak, configuration](QPromise<void>&) {
        if (auto d = weak.lock()) {
            {
                std::lock_guard lock(d->mutex);
                d->configuration = configuration;
                ++d->configurationUpdates;
            }
            d->cv.notify_all();
        }
    });
}

QFuture<SCShareableContent> SCShareableContent_getExcludingDesktopWindows(bool, bool onScreenWindowsOnly)
{
    Access a;
    std::optional<NSError> error;
    double delay;
    SCShareableContent content;
    {
        std::lock_guard g(a.state.mutex);
        error = a.state.faults.contentError;
        if (!error && !sim::capture::permissionGranted(*a.world))
            error = sim::capture::declinedError();
        delay = a.state.faults.completionDelaySeconds;
        // With onScreenWindowsOnly false, every registered window is listed, on screen or not.
        for (const auto& [number, w] : a.state.windows)
            if (w.onScreen || !onScreenWindowsOnly)
                content.windows.push_back({number, w.title});
    }
    if (!error)
        content.displays = sim::capture::capturableDisplays(*a.world);
    return sim::capture::completion<SCShareableContent>(
        delay, error, [content](QPromise<SCShareableContent>& p) { p.addResult(content); });
}

} // namespace platform::sck

// ---------------------------------------------------------------- window list

namespace platform::appkit {

NSWindowNumber registerWindow(const QString& title)
{
    sim::capture::Access a;
    std::lock_guard g(a.state.mutex);
    // A new window has an empty frame and is off screen until the setters below change it; they
    // ignore unknown numbers.
    const NSWindowNumber n = a.state.nextWindow++;
    a.state.windows[n] = {title, {}, false};
    return n;
}

void setWindowFrame(NSWindowNumber window, cg::CGRect frame)
{
    sim::capture::Access a;
    std::lock_guard g(a.state.mutex);
    auto it = a.state.windows.find(window);
    if (it != a.state.windows.end())
        it->second.frame = frame;
}

void setWindowOnScreen(NSWindowNumber window, bool onScreen)
{
    sim::capture::Access a;
    std::lock_guard g(a.state.mutex);
    auto it = a.state.windows.find(window);
    if (it != a.state.windows.end())
        it->second.onScreen = onScreen;
}

void unregisterWindow(NSWindowNumber window)
{
    sim::capture::Access a;
    std::lock_guard g(a.state.mutex);
    a.state.windows.erase(window);
}

} // namespace platform::appkit

// ---------------------------------------------------------------- fixture API

namespace sim::capture {

void setFaults(const std::function<void(CaptureFaults&)>& edit)
{
    Access a;
    std::lock_guard g(a.state.mutex);
    edit(a.state.faults);
    // Each setFaults restarts the configurationDelays script from its first entry.
    a.state.configurationCalls = 0;
}

CaptureFaults faults()
{
    Access a;
    std::lock_guard g(a.state.mutex);
    return a.state.faults;
}

void setAutomaticFrames(bool automatic)
{
    Access a;
    std::lock_guard g(a.state.mutex);
    a.state.automaticFrames = automatic;
}

namespace {
std::vector<std::shared_ptr<Impl>> liveStreams()
{
    Access a;
    std::lock_guard g(a.state.mutex);
    return a.state.streams;
}
} // namespace

// Sends up to count frames to each matching stream, synchronously on the caller's thread. The
// result counts deliverFrame calls that answered true, skipped and dropped frames included; two
// running streams and a count of 3 give 6.
int deliverFrames(int count, std::optional<uint32_t> displayID)
{
    int sent = 0;
    for (const auto& s : liveStreams()) {
        {
            std::lock_guard lock(s->mutex);
            if (displayID && s->filter.display.displayID != *displayID)
                continue;
        }
        for (int i = 0; i < count; ++i)
            if (s->deliverFrame())
                ++sent;
    }
    return sent;
}

// A snapshot of every stream record. framesDelivered is the frame counter, so it includes skipped
// and dropped frames.
std::vector<StreamRecord> streams()
{
    Access a;
    std::vector<std::shared_ptr<Impl>> all;
    {
        std::lock_guard g(a.state.mutex);
        all = a.state.streams;
    }
    std::vector<StreamRecord> out;
    for (const auto& s : all) {
        std::lock_guard lock(s->mutex);
        StreamRecord r;
        r.displayID = s->filter.display.displayID;
        r.configuration = s->configuration;
        for (const auto& e : s->filter.excludedWindows)
            r.excludedWindowIDs.push_back(e.windowID);
        r.running = s->running;
        r.released = s->released;
        r.framesDelivered = int(s->frames);
        r.outputs = int(s->outputs.size());
        r.configurationUpdates = s->configurationUpdates;
        r.filterUpdates = s->filterUpdates;
        r.stopRequests = s->stopRequests;
        out.push_back(r);
    }
    return out;
}

int runningStreams()
{
    int n = 0;
    for (const auto& r : streams())
        n += r.running ? 1 : 0;
    return n;
}

// Every registered window, on screen or not, in window-number order.
std::vector<WindowRecord> windows()
{
    Access a;
    std::lock_guard g(a.state.mutex);
    std::vector<WindowRecord> out;
    for (const auto& [n, w] : a.state.windows)
        out.push_back({n, w.title, w.frame, w.onScreen});
    return out;
}

} // namespace sim::capture
