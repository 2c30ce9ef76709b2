/*
 * Runs hardware work one display at a time. scheduleWrite keeps at most one delayed operation per
 * display and control as a scheduler token in pending_. When its timer fires, the operation moves
 * into that display's lane in lanes_; enqueue adds to the lane at once. pump starts the lane's
 * operations in order and waits for each future, and a watcher calls it again when that future
 * ends. Once a lane is empty it is removed and laneIdle is emitted.
 */
#include "MenuBar/CardHardwareQueue.h"

#include <QCoreApplication>
#include <QFutureWatcher>
#include <QPointer>

namespace velmora::app {

namespace {
// Created by shared() on first use as a child of the application object; the QPointer becomes null
// if that parent deletes it, and the next shared() call makes a new one.
QPointer<CardHardwareQueue> sharedQueue;
QPointer<CardHardwareQueue> installedQueue;
} // namespace

void CardHardwareQueue::setShared(CardHardwareQueue* queue)
{
    installedQueue = queue;
}

CardHardwareQueue& CardHardwareQueue::shared()
{
    if (installedQueue)
        return *installedQueue;
    if (!sharedQueue)
        sharedQueue = new CardHardwareQueue(QCoreApplication::instance());
    return *sharedQueue;
}

CardHardwareQueue::CardHardwareQueue(QObject* parent) : QObject(parent) {}

CardHardwareQueue::~CardHardwareQueue()
{
    // Cancelling every waiting timer keeps a delayed write from joining a lane of a destroyed
    // queue.
    for (const auto& [key, token] : pending_)
        uiScheduler().cancel(token);
}

void CardHardwareQueue::scheduleWrite(uint32_t displayID, CardControl control, std::chrono::milliseconds delay,
                                      Operation operation)
{
    const auto key = std::make_pair(displayID, control);
    // A drag that sends 0.3, 0.4 and 0.5 within the delay leaves only the 0.5 write, which joins
    // the lane when its own delay ends.
    if (const auto it = pending_.find(key); it != pending_.end()) {
        uiScheduler().cancel(it->second);
        pending_.erase(it);
    }
    QPointer<CardHardwareQueue> self(this);
    pending_[key] = uiScheduler().schedule(delay, [self, key, operation = std::move(operation)]() mutable {
        if (!self)
            return;
        self->pending_.erase(key);
        self->enqueue(key.first, std::move(operation));
    });
}

void CardHardwareQueue::enqueue(uint32_t displayID, Operation operation)
{
    lanes_[displayID].queued.push_back(std::move(operation));
    pump(displayID);
}

void CardHardwareQueue::pump(uint32_t displayID)
{
    for (;;) {
        // An empty lane is erased, so the mere presence of a lane is what isLaneBusy and isIdle
        // read as "queued or running".
        if (lanes_.find(displayID) == lanes_.end())
            return;
        if (lanes_[displayID].running)
            return;
        if (lanes_[displayID].queued.empty()) {
            lanes_.erase(displayID);
            emit laneIdle(displayID);
            return;
        }
        Operation operation = std::move(lanes_[displayID].queued.front());
        lanes_[displayID].queued.pop_front();
        // Marked running while the operation starts, so work it enqueues itself waits.
        lanes_[displayID].running = true;
        std::optional<QFuture<void>> future = operation ? operation() : std::nullopt;
        // A null operation, nullopt or an already finished future needs no watcher: the loop
        // clears running and takes the next operation at once.
        if (!future || future->isFinished()) {
            lanes_[displayID].running = false;
            continue;
        }
        // A watcher reports the end whatever it was (result, exception or cancellation).
        auto* watcher = new QFutureWatcher<void>(this);
        connect(watcher, &QFutureWatcher<void>::finished, this, [this, watcher, displayID] {
            watcher->deleteLater();
            lanes_[displayID].running = false;
            pump(displayID);
        });
        watcher->setFuture(*future);
        return;
    }
}

bool CardHardwareQueue::hasPendingWrite(uint32_t displayID, CardControl control) const
{
    return pending_.count({displayID, control}) > 0;
}

bool CardHardwareQueue::isLaneBusy(uint32_t displayID) const
{
    return lanes_.count(displayID) > 0;
}

bool CardHardwareQueue::isIdle() const
{
    return pending_.empty() && lanes_.empty();
}

} // namespace velmora::app
