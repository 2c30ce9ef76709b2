#pragma once
// One serial queue per display, made on first use and ended when the display has gone.
//
// Virtual displays never get an ID back and monitors come and go, so a queue kept for
// every display ever seen would leave an idle worker thread behind for each of them.
// The owner tells which displays are still there (`keepOnly`); every other display's
// queue is retired:
// - idle, it ends at once;
// - busy, it ends from its own last work item, once nothing of it is queued or running,
//   and its thread then finishes by itself (a queue is never joined from its own thread).
// Work that arrives for a retired display before its queue has ended still joins that
// queue, so one display's work keeps its order and never runs on two threads at once;
// work that arrives after it has ended gets a fresh queue, which ends again after that
// work unless the display is back.
//
// Each queue carries a `State` (say, the time of its last transaction), touched only by
// work running on that queue; it ends with the queue.
#include "Core/AppIdentity.h"
#include "Platform/Dispatch.h"

#include <QFuture>
#include <QPromise>
#include <QString>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

namespace velmora {

struct NoQueueState {};

template <typename State = NoQueueState>
class DisplayQueues {
public:
    // Queue labels are the application identifier, `infix` and the display ID.
    // `isPresent` tells whether a display is there when a queue is made for it; without
    // it every display counts as there until `keepOnly` says otherwise.
    explicit DisplayQueues(QString infix, std::function<bool(uint32_t)> isPresent = {})
        : infix_(std::move(infix)), isPresent_(std::move(isPresent))
    {
    }
    ~DisplayQueues() { drain(); }
    DisplayQueues(const DisplayQueues&) = delete;
    DisplayQueues& operator=(const DisplayQueues&) = delete;

    // Runs `work` (taking the queue's State&, or nothing) on the display's queue, behind
    // everything queued there.
    template <typename F>
    void async(uint32_t displayID, F work)
    {
        const std::shared_ptr<Lane> lane = enter(displayID);
        lane->queue->async([this, displayID, lane, work = std::move(work)]() mutable {
            {
                // Released before the queue may end, so what the work holds goes with it.
                F running = std::move(work);
                invoke(running, lane->state);
            }
            leave(displayID, lane);
        });
    }

    // Runs `work` on the display's queue and waits for it; inline when called from
    // work already running on that queue.
    template <typename F>
    void sync(uint32_t displayID, F&& work)
    {
        const std::shared_ptr<Lane> lane = enter(displayID);
        lane->queue->sync([&] {
            invoke(work, lane->state);
            leave(displayID, lane);
        });
    }

    // `async` with the work's result handed back through a future that finishes
    // without any event loop.
    template <typename F>
    auto submit(uint32_t displayID, F work)
    {
        using R = decltype(invoke(work, std::declval<State&>()));
        auto promise = std::make_shared<QPromise<R>>();
        QFuture<R> future = promise->future();
        promise->start();
        async(displayID, [promise, work = std::move(work)](State& state) mutable {
            if constexpr (std::is_void_v<R>) {
                invoke(work, state);
            } else {
                promise->addResult(invoke(work, state));
            }
            promise->finish();
        });
        return future;
    }

    // The displays still there: every other display's queue is retired. A display
    // listed again before its busy queue has ended keeps that queue. Safe from any
    // thread, the retired queue's own included.
    void keepOnly(const std::vector<uint32_t>& present)
    {
        std::vector<std::unique_ptr<platform::dispatch::SerialQueue>> ending;
        {
            std::lock_guard lock(mutex_);
            for (auto it = lanes_.begin(); it != lanes_.end();) {
                Lane& lane = *it->second;
                const bool listed = std::find(present.begin(), present.end(), it->first) != present.end();
                lane.retiring = !listed;
                if (!listed && lane.pending == 0) {
                    ending.push_back(std::move(lane.queue));
                    it = lanes_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // Idle queues: their threads wait for work only, so joining them is immediate.
        ending.clear();
    }

    // Waits for every queued and running piece of work, including work that work queues
    // meanwhile, and ends every queue. Not from work running on one of these queues.
    void drain()
    {
        std::unique_lock lock(mutex_);
        while (!lanes_.empty()) {
            auto idle = std::find_if(lanes_.begin(), lanes_.end(),
                                     [](const auto& entry) { return entry.second->pending == 0; });
            if (idle == lanes_.end()) {
                idleCv_.wait(lock);
                continue;
            }
            std::unique_ptr<platform::dispatch::SerialQueue> queue = std::move(idle->second->queue);
            lanes_.erase(idle);
            lock.unlock();
            queue.reset();
            lock.lock();
        }
    }

    // Waits until no work is queued or running on any queue, work that work queues
    // meanwhile included, for at most `bound` of real time (the process is ending, or a
    // test is); whether they went idle. The queues stay. Not from work running on one of
    // these queues.
    bool waitUntilIdle(std::chrono::milliseconds bound)
    {
        std::unique_lock lock(mutex_);
        return idleCv_.wait_for(lock, bound, [&] {
            return std::all_of(lanes_.begin(), lanes_.end(), [](const auto& entry) { return entry.second->pending == 0; });
        });
    }

    bool hasQueue(uint32_t displayID) const
    {
        std::lock_guard lock(mutex_);
        return lanes_.count(displayID) > 0;
    }

private:
    struct Lane {
        std::unique_ptr<platform::dispatch::SerialQueue> queue;
        State state{};
        int pending = 0;       // work queued or running; guarded by mutex_
        bool retiring = false; // the display has gone; guarded by mutex_
    };

    template <typename F>
    static decltype(auto) invoke(F& work, State& state)
    {
        if constexpr (std::is_invocable_v<F&, State&>)
            return work(state);
        else
            return work();
    }

    // The display's queue with this work counted on it, so it cannot end before the
    // work has run.
    std::shared_ptr<Lane> enter(uint32_t displayID)
    {
        {
            std::lock_guard lock(mutex_);
            if (auto it = lanes_.find(displayID); it != lanes_.end()) {
                ++it->second->pending;
                return it->second;
            }
        }
        // Asked without the lock held: the answer comes from the system or the display
        // manager. Work for a display that has already gone gets a queue that ends after it.
        const bool gone = isPresent_ && !isPresent_(displayID);
        std::lock_guard lock(mutex_);
        std::shared_ptr<Lane>& slot = lanes_[displayID];
        if (!slot) {
            slot = std::make_shared<Lane>();
            slot->queue = std::make_unique<platform::dispatch::SerialQueue>(
                queueLabel(infix_ + QString::number(displayID)));
            slot->retiring = gone;
        }
        ++slot->pending;
        return slot;
    }

    // Runs on the lane's own thread, as the last thing its work does.
    void leave(uint32_t displayID, const std::shared_ptr<Lane>& lane)
    {
        std::unique_ptr<platform::dispatch::SerialQueue> ending;
        {
            std::lock_guard lock(mutex_);
            if (--lane->pending != 0)
                return;
            if (lane->retiring) {
                if (auto it = lanes_.find(displayID); it != lanes_.end() && it->second == lane)
                    lanes_.erase(it);
                ending = std::move(lane->queue);
            }
            idleCv_.notify_all();
        }
        // Released on its own thread: the queue stops taking work and its thread ends
        // once this item returns.
        ending.reset();
    }

    const QString infix_;
    mutable std::mutex mutex_;
    std::condition_variable idleCv_;
    std::map<uint32_t, std::shared_ptr<Lane>> lanes_;
    const std::function<bool(uint32_t)> isPresent_;
};

} // namespace velmora
