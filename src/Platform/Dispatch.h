#pragma once
// Serial queues (one worker thread with a FIFO) and the main-thread executor.
// The main thread is the thread that started the process (the Qt main thread in
// the programs). Work posted to it runs when the Qt event loop spins, or when a
// caller pumps it explicitly (tests, the command-line tool's waits).
#include "Platform/Clock.h"

#include <QFuture>
#include <QFutureWatcher>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QPromise>
#include <QString>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

namespace platform::dispatch {

class SerialQueue {
public:
    explicit SerialQueue(QString label);
    ~SerialQueue(); // finishes queued work, then joins
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const QString& label() const { return label_; }
    void async(std::function<void()> work);
    // Runs the work on the queue behind everything already queued and waits for it.
    // Called from the queue's own thread it runs inline instead of deadlocking.
    void sync(const std::function<void()>& work);
    // True on the queue's worker thread.
    bool isCurrent() const;

    // Runs `work` on the queue and hands its result back through a future.
    template <typename F>
    auto submit(F work) -> QFuture<std::invoke_result_t<F>>;

private:
    // Shared with the worker thread, so a queue released from its own work item never
    // leaves the worker reading freed memory.
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<std::function<void()>> items;
        bool stopping = false;
    };
    static void run(const std::shared_ptr<State>& state);
    QString label_;
    std::shared_ptr<State> state_;
    std::thread worker_;
};

// Runs `work` through `start` (anything that takes a std::function<void()> and runs
// it somewhere: a queue, a thread pool) and hands its result back through a future
// that finishes without any event loop.
template <typename F, typename Start>
auto runAsFuture(F work, Start&& start) -> QFuture<std::invoke_result_t<F>>
{
    using R = std::invoke_result_t<F>;
    auto promise = std::make_shared<QPromise<R>>();
    QFuture<R> future = promise->future();
    promise->start();
    std::forward<Start>(start)(std::function<void()>([promise, work = std::move(work)]() mutable {
        if constexpr (std::is_void_v<R>) {
            work();
        } else {
            promise->addResult(work());
        }
        promise->finish();
    }));
    return future;
}

template <typename F>
auto SerialQueue::submit(F work) -> QFuture<std::invoke_result_t<F>>
{
    return runAsFuture(std::move(work), [this](std::function<void()> job) { async(std::move(job)); });
}

// Whether the future was cancelled without an error (a failed one counts as cancelled
// too in Qt): followers that only want outcomes skip those, as Qt's continuations do.
template <typename T>
bool isPlainlyCancelled(const QFuture<T>& future)
{
    if (!future.isCanceled())
        return false;
    try {
        QFuture<T>(future).waitForFinished();
    } catch (...) {
        return false;
    }
    return true;
}

// Runs `work(future)` on the context object's thread once the future has finished, with
// a result, an exception or cancelled; never when the context has gone first. Already
// finished and called on that thread, it runs at once. The one way to follow a future
// that another thread finishes: Qt's own continuations (`then`, `onCanceled`,
// `onFailed`, `QtFuture::whenAll`) are not safe for that in the Qt this builds against.
// One attached while the finishing thread is between marking the future finished and
// running its continuations runs at once and is also kept, already spent; that thread
// then runs it a second time, on a promise that has been moved away, and crashes. A
// watcher hears of the end under the future's own lock, exactly once. The end is
// delivered through the context thread's event loop (or a pump that processes Qt
// events).
template <typename T, typename F>
void whenFinished(const QFuture<T>& future, QObject* context, F work)
{
    if (!context)
        return;
    auto attach = [future, context = QPointer<QObject>(context), work = std::move(work)]() mutable {
        if (!context)
            return;
        if (future.isFinished()) {
            work(future);
            return;
        }
        auto* watcher = new QFutureWatcher<T>(context);
        QObject::connect(watcher, &QFutureWatcherBase::finished, context,
                         [watcher, work = std::move(work)]() mutable {
                             watcher->deleteLater();
                             work(watcher->future());
                         });
        watcher->setFuture(future);
    };
    if (QThread::currentThread() == context->thread())
        attach();
    else
        QMetaObject::invokeMethod(context, std::move(attach), Qt::QueuedConnection);
}

// --- main thread -----------------------------------------------------------

bool isMainThread();
// Queues work for the main thread.
void postToMain(std::function<void()> work);
// Queues work for the main thread after a delay measured on the given clock: the
// hardware clock for waits on the system and its hardware, the UI clock for what a
// person sees (see Clock.h).
void postToMainAfter(double seconds, std::function<void()> work,
                     clock::Timeline timeline = clock::Timeline::hardware);
// Runs the work on the main thread and waits for it (inline when already there).
void runOnMainSync(const std::function<void()>& work);
// Runs, on the calling (main) thread, every queued task and every delayed task that
// is due; returns how many ran. Tasks queued while draining run in the same call.
int drainMainQueue();
// Keeps the main thread's work (and Qt's events, when an application object exists)
// flowing for `seconds` of hardware-clock time.
void pumpMain(double seconds);
// Pumps until `done` answers true or `timeoutSeconds` of hardware-clock time have
// passed; returns whether `done` answered true.
bool pumpMainUntil(const std::function<bool()>& done, double timeoutSeconds);
// Number of tasks (immediate and delayed) still waiting for the main thread.
int pendingMainTasks();
// Drops every queued main-thread task (test isolation).
void discardMainQueue();
// From now on, work posted for the main thread no longer wakes the Qt event loop (it
// still runs when the queue is drained): called as the process ends, before the
// application object goes. Once it returns, no other thread is still posting to Qt.
void stopWakingEventLoop();

namespace detail {
// How many times work was posted for the main thread or a serial queue finished a work
// item (wakeMain()); sleepUntilMainWakes(seen, longest) sleeps until that count moves on
// from `seen`, a delayed main-thread job may be due, or `longest` has passed.
uint64_t mainWakes();
void wakeMain();
void sleepUntilMainWakes(uint64_t seen, std::chrono::microseconds longest);
} // namespace detail

// Waits for a future without needing the main thread's event loop; on the main
// thread it keeps draining main-thread work while it waits, so work that hops to
// main and back cannot deadlock.
template <typename T>
void waitFor(const QFuture<T>& future)
{
    if (!isMainThread()) {
        QFuture<T>(future).waitForFinished();
        return;
    }
    // Work posted for the main thread, and the end of each work item of a serial queue
    // (where futures mostly finish), wake it at once. Any other end of the future is
    // looked for again after an eighth of the time waited so far, from 0.2 ms up to
    // 250 ms: soon in a short wait, rarely in a long one (a wait for another process's
    // lock may last hours), so a long wait costs next to nothing.
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    for (;;) {
        const uint64_t seen = detail::mainWakes();
        if (future.isFinished())
            return;
        if (drainMainQueue() > 0)
            continue;
        const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
        detail::sleepUntilMainWakes(seen, std::clamp(waited / 8, std::chrono::microseconds(200),
                                                     std::chrono::microseconds(250'000)));
    }
}

} // namespace platform::dispatch
