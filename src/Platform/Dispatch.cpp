#include "Platform/Dispatch.h"

#include "Platform/Clock.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>

namespace platform::dispatch {

// ---------------------------------------------------------------- SerialQueue

SerialQueue::SerialQueue(QString label) : label_(std::move(label)), state_(std::make_shared<State>())
{
    worker_ = std::thread([state = state_] { run(state); });
}

SerialQueue::~SerialQueue()
{
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->cv.notify_all();
    if (worker_.joinable()) {
        // Released by its own work: the worker finishes what is queued on its own.
        if (worker_.get_id() == std::this_thread::get_id())
            worker_.detach();
        else
            worker_.join();
    }
}

void SerialQueue::async(std::function<void()> work)
{
    {
        std::lock_guard lock(state_->mutex);
        state_->items.push_back(std::move(work));
    }
    state_->cv.notify_one();
}

void SerialQueue::sync(const std::function<void()>& work)
{
    if (isCurrent()) {
        work();
        return;
    }
    std::mutex doneMutex;
    std::condition_variable doneCv;
    bool done = false;
    async([&] {
        work();
        std::lock_guard lock(doneMutex);
        done = true;
        doneCv.notify_all();
    });
    std::unique_lock lock(doneMutex);
    doneCv.wait(lock, [&] { return done; });
}

bool SerialQueue::isCurrent() const
{
    return worker_.get_id() == std::this_thread::get_id();
}

void SerialQueue::run(const std::shared_ptr<State>& state)
{
    for (;;) {
        std::function<void()> item;
        {
            std::unique_lock lock(state->mutex);
            state->cv.wait(lock, [&] { return state->stopping || !state->items.empty(); });
            if (state->items.empty())
                return; // stopping and drained
            item = std::move(state->items.front());
            state->items.pop_front();
        }
        item();
        // The work may have finished a future the main thread waits for.
        detail::wakeMain();
    }
}

// ---------------------------------------------------------------- main thread

namespace {

// Static initialisation runs on the thread that starts the process.
const std::thread::id g_mainThread = std::this_thread::get_id();

struct Delayed {
    uint64_t due; // on its timeline's clock
    clock::Timeline timeline;
    uint64_t seq;
    std::function<void()> work;
};

// Both clocks read once, so every job of one drain step is judged at the same moment.
struct Now {
    uint64_t hardware = clock::current().monotonicNanos();
    uint64_t ui = clock::ui().monotonicNanos();
    uint64_t of(clock::Timeline t) const { return t == clock::Timeline::ui ? ui : hardware; }
};

struct MainQueue {
    std::mutex mutex;
    std::deque<std::function<void()>> immediate;
    std::vector<Delayed> delayed;
    uint64_t seq = 0;
    // Counts the work posted and the work serial queues finished, so a main thread
    // waiting for a future sleeps until one of them may have changed something.
    uint64_t wakes = 0;
    std::condition_variable woken;
};

MainQueue& mainQueue()
{
    static MainQueue* q = new MainQueue; // never destroyed: work may be posted during exit
    return *q;
}

void drainAndRearm();

// Whole milliseconds from now until a due time, as far as a Qt timer can count.
int millisUntil(uint64_t due, uint64_t now)
{
    if (due <= now)
        return 0;
    const double ms = std::ceil(double(due - now) / 1e6);
    return ms >= double(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max() : int(ms);
}

// Held while posting to the application object, so stopWakingEventLoop() can wait
// out a post in progress on another thread. Never destroyed, like the queue.
struct Waking {
    std::mutex mutex;
    bool stopped = false;
    bool rearmQueued = false; // a call to re-arm the timer waits in Qt's queue
    // The application object's destructor has begun. Its instance() is still set while
    // the destructor takes its event queues apart, and a post from another thread then
    // lands in a queue that is gone (a callback running as main returns, before the exit
    // handlers close the delivery). Posts wait for the next application object.
    bool applicationEnding = false;
};

Waking& waking()
{
    static Waking* w = new Waking;
    return *w;
}

// Called as QCoreApplication's own destructor begins (its post routines are run,
// and forgotten, before it takes anything apart), under the mutex every post holds.
void applicationEnding()
{
    Waking& w = waking();
    std::lock_guard lock(w.mutex);
    w.applicationEnding = true;
}

// Called as each application object is made (and at once where one exists).
void applicationStarting()
{
    {
        Waking& w = waking();
        std::lock_guard lock(w.mutex);
        w.applicationEnding = false;
    }
    qAddPostRoutine(&applicationEnding);
}

void watchApplicationLifetime()
{
    static std::once_flag once;
    std::call_once(once, [] { qAddPreRoutine(&applicationStarting); });
}

// The one wake-up timer of the delayed jobs, created on first use. Main thread only.
QTimer* wakeUpTimer()
{
    static QPointer<QTimer> timer;
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return nullptr;
    if (!timer) {
        timer = new QTimer(app);
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer, &QTimer::timeout, [] { drainAndRearm(); });
    }
    return timer;
}

// The shortest wait any delayed job has left, each on its own clock (due times on
// different clocks compare only as the wait each has left); none without a job.
std::optional<int> earliestWait()
{
    auto& q = mainQueue();
    std::lock_guard lock(q.mutex);
    const Now now;
    std::optional<int> next;
    for (const Delayed& d : q.delayed) {
        const int wait = millisUntil(d.due, now.of(d.timeline));
        next = next ? std::min(*next, wait) : wait;
    }
    return next;
}

// Sets the timer for the earliest job. One timer, restarted rather than added to, so a
// steady stream of delayed jobs (a job that posts itself again, say) never piles up
// wake-ups. Main thread only.
void rearmForEarliest()
{
    {
        Waking& w = waking();
        std::lock_guard lock(w.mutex);
        w.rearmQueued = false;
        if (w.stopped)
            return;
    }
    QTimer* timer = wakeUpTimer();
    if (!timer)
        return;
    if (const std::optional<int> next = earliestWait())
        timer->start(std::max(1, *next));
    else
        timer->stop();
}

// A timer may fire before the job it was set for is due (long timers are coarse by
// default, and none counts beyond INT_MAX ms), so after each timed drain the earliest
// job still waiting gets the timer again.
void drainAndRearm()
{
    drainMainQueue();
    rearmForEarliest();
}

// Wakes the main thread: to drain the queue now, or to set the wake-up timer for a
// delayed job just posted. Posts from other threads ask the main thread to re-arm, at
// most one such request waiting at a time.
void wakeQt(bool delayed)
{
    if (delayed && isMainThread()) {
        rearmForEarliest();
        return;
    }
    watchApplicationLifetime();
    Waking& w = waking();
    std::lock_guard lock(w.mutex);
    if (w.stopped || w.applicationEnding)
        return;
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    if (!delayed) {
        QMetaObject::invokeMethod(app, [] { drainMainQueue(); }, Qt::QueuedConnection);
    } else if (!w.rearmQueued) {
        w.rearmQueued = true;
        QMetaObject::invokeMethod(app, [] { rearmForEarliest(); }, Qt::QueuedConnection);
    }
}

} // namespace

bool isMainThread()
{
    return std::this_thread::get_id() == g_mainThread;
}

void postToMain(std::function<void()> work)
{
    {
        auto& q = mainQueue();
        std::lock_guard lock(q.mutex);
        q.immediate.push_back(std::move(work));
        ++q.wakes;
    }
    mainQueue().woken.notify_all();
    wakeQt(false);
}

void postToMainAfter(double seconds, std::function<void()> work, clock::Timeline timeline)
{
    if (!(seconds > 0) || !std::isfinite(seconds)) {
        postToMain(std::move(work));
        return;
    }
    const uint64_t now = clock::of(timeline).monotonicNanos();
    const double nanos = std::round(seconds * 1e9);
    // A delay beyond what the clock can count waits at its end instead of wrapping round.
    const uint64_t due =
        nanos >= static_cast<double>(std::numeric_limits<uint64_t>::max() - now) ? std::numeric_limits<uint64_t>::max()
                                                                                  : now + static_cast<uint64_t>(nanos);
    {
        auto& q = mainQueue();
        std::lock_guard lock(q.mutex);
        q.delayed.push_back({due, timeline, q.seq++, std::move(work)});
        ++q.wakes;
    }
    mainQueue().woken.notify_all();
    wakeQt(true);
}

void runOnMainSync(const std::function<void()>& work)
{
    if (isMainThread()) {
        work();
        return;
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    postToMain([&] {
        work();
        std::lock_guard lock(m);
        done = true;
        cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
}

int drainMainQueue()
{
    auto& q = mainQueue();
    int ran = 0;
    for (;;) {
        std::function<void()> next;
        {
            std::lock_guard lock(q.mutex);
            if (!q.immediate.empty()) {
                next = std::move(q.immediate.front());
                q.immediate.pop_front();
            } else if (!q.delayed.empty()) {
                // The job furthest past its due time goes first (on one clock: the
                // earliest due), equal ones in the order they were posted.
                const Now now;
                auto best = q.delayed.end();
                uint64_t bestLate = 0;
                for (auto it = q.delayed.begin(); it != q.delayed.end(); ++it) {
                    const uint64_t at = now.of(it->timeline);
                    if (it->due > at)
                        continue;
                    const uint64_t late = at - it->due;
                    if (best == q.delayed.end() || late > bestLate || (late == bestLate && it->seq < best->seq)) {
                        best = it;
                        bestLate = late;
                    }
                }
                if (best != q.delayed.end()) {
                    next = std::move(best->work);
                    q.delayed.erase(best);
                }
            }
        }
        if (!next)
            return ran;
        next();
        ++ran;
    }
}

void pumpMain(double seconds)
{
    pumpMainUntil([] { return false; }, seconds);
}

bool pumpMainUntil(const std::function<bool()>& done, double timeoutSeconds)
{
    // Counted in whole nanoseconds: a remainder that rounds to no sleep at all would
    // otherwise keep a virtual clock from ever reaching the deadline.
    const double span = std::isfinite(timeoutSeconds) ? std::clamp(timeoutSeconds, 0.0, 1e9) : 1e9;
    const uint64_t deadline = clock::monotonicNanos() + static_cast<uint64_t>(std::llround(span * 1e9));
    for (;;) {
        drainMainQueue();
        if (QCoreApplication::instance())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (done())
            return true;
        const uint64_t now = clock::monotonicNanos();
        if (now >= deadline)
            return false;
        clock::sleepNanos(std::min<uint64_t>(5'000'000, deadline - now));
    }
}

namespace detail {

uint64_t mainWakes()
{
    auto& q = mainQueue();
    std::lock_guard lock(q.mutex);
    return q.wakes;
}

void wakeMain()
{
    auto& q = mainQueue();
    {
        std::lock_guard lock(q.mutex);
        ++q.wakes;
    }
    q.woken.notify_all();
}

void sleepUntilMainWakes(uint64_t seen, std::chrono::microseconds longest)
{
    // Delayed jobs fall due by their clocks, which tell nobody: the sleep ends when the
    // earliest may be due (a clock other than the system's may jump ahead sooner, so
    // such a job is looked at again within 5 ms).
    if (const std::optional<int> due = earliestWait()) {
        const bool realClocks = dynamic_cast<clock::SystemClock*>(&clock::current()) != nullptr &&
                                dynamic_cast<clock::SystemClock*>(&clock::ui()) != nullptr;
        longest = std::min(longest, std::chrono::microseconds(int64_t(realClocks ? *due : std::min(*due, 5)) * 1000));
    }
    auto& q = mainQueue();
    std::unique_lock lock(q.mutex);
    q.woken.wait_for(lock, longest, [&] { return q.wakes != seen; });
}

} // namespace detail

int pendingMainTasks()
{
    auto& q = mainQueue();
    std::lock_guard lock(q.mutex);
    return static_cast<int>(q.immediate.size() + q.delayed.size());
}

void stopWakingEventLoop()
{
    Waking& w = waking();
    std::lock_guard lock(w.mutex);
    w.stopped = true;
}

void discardMainQueue()
{
    auto& q = mainQueue();
    std::lock_guard lock(q.mutex);
    q.immediate.clear();
    q.delayed.clear();
}

} // namespace platform::dispatch
