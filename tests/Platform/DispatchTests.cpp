#include "Platform/Clock.h"
#include "Platform/Dispatch.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QException>
#include <QFutureInterface>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace platform;

TEST(SerialQueue, RunsWorkInOrderAndSyncWaitsBehindQueuedWork)
{
    dispatch::SerialQueue q("test.queue");
    std::vector<int> seen;
    for (int i = 0; i < 50; ++i)
        q.async([&, i] { seen.push_back(i); });
    q.sync([&] { seen.push_back(50); });
    ASSERT_EQ(seen.size(), 51u);
    for (int i = 0; i <= 50; ++i)
        EXPECT_EQ(seen[i], i);
}

TEST(SerialQueue, SyncFromTheQueueItselfRunsInline)
{
    dispatch::SerialQueue q("test.reentrant");
    std::atomic<bool> inner{false};
    q.sync([&] { q.sync([&] { inner = true; }); });
    EXPECT_TRUE(inner);
}

TEST(SerialQueue, SubmitDeliversTheResultThroughAFuture)
{
    dispatch::SerialQueue q("test.submit");
    auto f = q.submit([] { return 42; });
    dispatch::waitFor(f);
    EXPECT_EQ(f.result(), 42);
}

TEST(MainExecutor, DelayedWorkRunsOnlyOnceVirtualTimeReachesIt)
{
    clock::ScopedVirtualClock vc;
    dispatch::discardMainQueue();
    int ran = 0;
    dispatch::postToMainAfter(0.5, [&] { ++ran; });
    dispatch::drainMainQueue();
    EXPECT_EQ(ran, 0);
    vc->advanceSeconds(0.49);
    dispatch::drainMainQueue();
    EXPECT_EQ(ran, 0);
    vc->advanceSeconds(0.02);
    dispatch::drainMainQueue();
    EXPECT_EQ(ran, 1);
}

TEST(MainExecutor, DelaysBeyondTheClockWaitAtItsEnd)
{
    clock::ScopedVirtualClock vc;
    dispatch::discardMainQueue();
    int ran = 0;
    dispatch::postToMainAfter(2e10, [&] { ++ran; }); // past 2^64 ns
    dispatch::postToMainAfter(9e9, [&] { ran += 10; });
    vc->advanceNanos(10'000'000'000'000'000'000ull); // 1e10 s
    dispatch::drainMainQueue();
    EXPECT_EQ(ran, 10);
    dispatch::discardMainQueue();
}

// Two clocks as in the programs: the hardware one jumps ahead by the pauses it skips,
// the UI one does not. A job is due on its own clock only, and of the due jobs the one
// furthest past its time runs first.
TEST(MainExecutor, DelayedWorkIsDueOnItsOwnClock)
{
    clock::VirtualClock hardware, ui;
    clock::install(&hardware);
    clock::installUi(&ui);
    dispatch::discardMainQueue();
    std::vector<QString> ran;
    dispatch::postToMainAfter(1.0, [&] { ran.push_back(QStringLiteral("seen")); }, clock::Timeline::ui);
    dispatch::postToMainAfter(1.0, [&] { ran.push_back(QStringLiteral("hardware")); });
    hardware.advanceSeconds(5.0);
    dispatch::drainMainQueue();
    EXPECT_EQ(ran, (std::vector<QString>{QStringLiteral("hardware")}));
    dispatch::postToMainAfter(0.5, [&] { ran.push_back(QStringLiteral("hardware, 3.5 s late")); });
    hardware.advanceSeconds(4.0);
    ui.advanceSeconds(1.2);
    dispatch::drainMainQueue();
    EXPECT_EQ(ran, (std::vector<QString>{QStringLiteral("hardware"), QStringLiteral("hardware, 3.5 s late"),
                                         QStringLiteral("seen")}));
    clock::installUi(nullptr);
    clock::install(nullptr);
}

// Qt's own timer wakes the queue; when it fires before the work is due (long timers are
// coarse), the queue must still be woken again once the work is due.
TEST(MainExecutor, ATimerThatFiresBeforeTheWorkIsDueIsSetAgain)
{
    ASSERT_TRUE(QCoreApplication::instance());
    clock::ScopedVirtualClock vc;
    dispatch::discardMainQueue();
    bool ran = false;
    dispatch::postToMainAfter(0.02, [&] { ran = true; });
    auto spin = [](const std::function<bool()>& done, int ms) {
        QElapsedTimer t;
        t.start();
        while (!done() && t.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    };
    spin([] { return false; }, 200); // the first timer fires while virtual time stands still
    EXPECT_FALSE(ran);
    vc->advanceSeconds(0.02);
    spin([&] { return ran; }, 10000);
    EXPECT_TRUE(ran);
    dispatch::discardMainQueue();
}

namespace {

// Counts the timer events the main thread delivers, to any object.
class TimerEventCounter : public QObject {
public:
    TimerEventCounter() { QCoreApplication::instance()->installEventFilter(this); }
    ~TimerEventCounter() override { QCoreApplication::instance()->removeEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        count += event->type() == QEvent::Timer ? 1 : 0;
        return false;
    }
};

// Spins Qt's event loop alone (the queue is drained only by its own wake-ups) until
// `done` or a minute; whether `done` answered true.
bool spinEventLoopUntil(const std::function<bool()>& done)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 60'000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return done();
}

} // namespace

// A job that posts itself again, run faster than real time (as a job on a clock that
// runs ahead is), must leave one wake-up behind, not one per post.
TEST(MainExecutor, AJobThatPostsItselfAgainKeepsOneWakeUp)
{
    ASSERT_TRUE(QCoreApplication::instance());
    clock::ScopedVirtualClock vc;
    dispatch::discardMainQueue();
    int runs = 0;
    std::function<void()> again = [&] {
        ++runs;
        dispatch::postToMainAfter(1.0, again, clock::Timeline::ui);
    };
    dispatch::postToMainAfter(1.0, again, clock::Timeline::ui);
    for (int i = 0; i < 300; ++i) {
        vc->advanceSeconds(1.0);
        dispatch::drainMainQueue();
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(runs, 300);
    // Every wake-up set for those posts would fire within a second and a half of real time.
    TimerEventCounter timers;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 1500)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    EXPECT_LT(timers.count, 30);
    EXPECT_EQ(runs, 300); // virtual time stood still meanwhile
    EXPECT_EQ(dispatch::pendingMainTasks(), 1);
    dispatch::discardMainQueue();
}

// The wake-up is set for the job due first, whatever the order of posting and from
// whichever thread, and set again for the next one after each run.
TEST(MainExecutor, TheWakeUpIsSetForTheEarliestJob)
{
    ASSERT_TRUE(QCoreApplication::instance());
    dispatch::discardMainQueue();
    std::vector<std::string> ran;
    dispatch::postToMainAfter(0.02, [&] { ran.push_back("first"); });
    dispatch::postToMainAfter(600, [&] { ran.push_back("ten minutes"); }, clock::Timeline::ui);
    std::thread([&] { dispatch::postToMainAfter(0.2, [&] { ran.push_back("from a worker"); }); }).join();
    dispatch::postToMainAfter(0.3, [&] { ran.push_back("last"); });
    EXPECT_TRUE(spinEventLoopUntil([&] { return ran.size() >= 3; })) << "the wait for the three short jobs ran out";
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "from a worker", "last"}));
    EXPECT_EQ(dispatch::pendingMainTasks(), 1);
    dispatch::discardMainQueue();
}

TEST(MainExecutor, RunOnMainSyncFromAWorkerCompletesWhileMainPumps)
{
    dispatch::discardMainQueue();
    dispatch::SerialQueue q("test.worker");
    std::atomic<bool> onMain{false};
    auto f = q.submit([&] {
        dispatch::runOnMainSync([&] { onMain = dispatch::isMainThread(); });
        return true;
    });
    dispatch::waitFor(f);
    EXPECT_TRUE(onMain);
}

TEST(SerialQueue, QueueReleasedByItsOwnWorkFinishesSafely)
{
    auto* q = new dispatch::SerialQueue("test.self-release");
    std::atomic<bool> queued{false};
    std::atomic<bool> later{false};
    std::atomic<bool> released{false};
    q->async([&] {
        while (!queued)
            std::this_thread::yield();
        delete q; // the last owner lets go from inside the queue's own work
        released = true;
    });
    // Work queued before the release still runs after it.
    q->async([&] { later = true; });
    queued = true;
    for (int i = 0; i < 2000 && !(released && later); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(released);
    EXPECT_TRUE(later);
}

// The moment a follower can meet: the finishing thread has marked the future finished but
// not yet run what follows it. Attached right then, the follower runs once, with the
// result, and the finishing thread's own step after it neither runs it again nor crashes.
TEST(FutureFollowers, AFollowerAttachedAsTheFutureFinishesRunsOnce)
{
    QObject context;
    QFutureInterface<int> finishing;
    finishing.reportStarted();
    finishing.reportResult(7);
    finishing.QFutureInterfaceBase::reportFinished(); // marked finished; its followers not run yet
    int runs = 0;
    int seen = 0;
    dispatch::whenFinished(finishing.future(), &context, [&](const QFuture<int>& done) {
        ++runs;
        seen = done.result();
    });
    finishing.reportFinished(); // the finishing thread goes on to run the followers
    dispatch::pumpMainUntil([&] { return runs > 0; }, 10);
    dispatch::pumpMain(0.02);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(seen, 7);
}

// Followers attached on the main thread while queues finish their futures, in every
// order the two threads happen to take, and from a worker for a main-thread context:
// each runs exactly once, on the context's thread, with its own result.
TEST(FutureFollowers, FollowersOfFuturesOtherThreadsFinishRunOnceOnTheContextsThread)
{
    QObject context;
    dispatch::SerialQueue a("test.followed-a");
    dispatch::SerialQueue b("test.followed-b");
    constexpr int kFutures = 2000;
    std::vector<int> runs(kFutures, 0);
    std::atomic<int> offMain{0};
    std::atomic<int> wrong{0};
    int done = 0;
    for (int i = 0; i < kFutures; ++i) {
        const auto follow = [&, i](const QFuture<int>& f) {
            if (!dispatch::isMainThread())
                ++offMain;
            if (f.result() != i)
                ++wrong;
            ++runs[i];
            ++done;
        };
        if (i % 4 == 3) {
            // Attached from a worker, as a service's own work would.
            b.async([&, i, follow] { dispatch::whenFinished(a.submit([i] { return i; }), &context, follow); });
        } else {
            dispatch::whenFinished(a.submit([i] { return i; }), &context, follow);
        }
    }
    ASSERT_TRUE(dispatch::pumpMainUntil([&] { return done >= kFutures; }, 60));
    dispatch::pumpMain(0.05);
    EXPECT_EQ(done, kFutures);
    EXPECT_EQ(std::count(runs.begin(), runs.end(), 1), kFutures);
    EXPECT_EQ(offMain, 0);
    EXPECT_EQ(wrong, 0);
}

// A cancelled future is followed too and told apart from a failed one; a follower whose
// context has gone is never run.
TEST(FutureFollowers, CancelledFailedAndOrphanedFollowers)
{
    QObject context;
    std::optional<bool> plainlyCancelled;
    std::optional<bool> failed;
    {
        QFutureInterface<int> dropped;
        dropped.reportStarted();
        dispatch::whenFinished(dropped.future(), &context,
                               [&](const QFuture<int>& f) { plainlyCancelled = dispatch::isPlainlyCancelled(f); });
        dropped.reportCanceled();
        dropped.reportFinished();
    }
    {
        QFutureInterface<int> throwing;
        throwing.reportStarted();
        dispatch::whenFinished(throwing.future(), &context,
                               [&](const QFuture<int>& f) { failed = !dispatch::isPlainlyCancelled(f) && f.isCanceled(); });
        throwing.reportException(QUnhandledException());
        throwing.reportFinished();
    }
    bool orphanRan = false;
    QFutureInterface<int> late;
    late.reportStarted();
    {
        QObject gone;
        dispatch::whenFinished(late.future(), &gone, [&](const QFuture<int>&) { orphanRan = true; });
    }
    late.reportResult(1);
    late.reportFinished();
    ASSERT_TRUE(dispatch::pumpMainUntil([&] { return plainlyCancelled && failed; }, 10));
    dispatch::pumpMain(0.02);
    EXPECT_TRUE(*plainlyCancelled);
    EXPECT_TRUE(*failed);
    EXPECT_FALSE(orphanRan);
}
