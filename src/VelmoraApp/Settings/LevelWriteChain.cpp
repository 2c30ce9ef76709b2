/*
 * Serialises level writes per display and control. submit starts a write when its key is idle;
 * otherwise it overwrites the key's single pending value, so values in between are dropped.
 * finished launches that pending value, or removes the slot when nothing waits. So slots_ holds
 * exactly the keys that have a write in flight.
 */
#include "Settings/LevelWriteChain.h"

#include "Platform/Dispatch.h"

#include <QCoreApplication>

namespace velmora::app {

LevelWriteChain& LevelWriteChain::shared()
{
    static LevelWriteChain* chain = new LevelWriteChain;
    return *chain;
}

void LevelWriteChain::submit(uint32_t displayID, Control control, double value, Start start)
{
    const Key key{displayID, control};
    auto it = slots_.find(key);
    if (it != slots_.end()) {
        it->second.pending = std::make_pair(value, std::move(start));
        return;
    }
    // The slot is created before launch. If the start returns no future or one already finished,
    // finished(key) runs at once, finds the empty slot and erases it.
    slots_[key];
    launch(key, value, start);
}

void LevelWriteChain::launch(const Key& key, double value, const Start& start)
{
    QFuture<void> future = start ? start(value) : QFuture<void>();
    if (!future.isValid() || future.isFinished() || !QCoreApplication::instance()) {
        finished(key);
        return;
    }
    platform::dispatch::whenFinished(future, QCoreApplication::instance(), [this, key](const QFuture<void>&) { finished(key); });
}

void LevelWriteChain::finished(const Key& key)
{
    auto it = slots_.find(key);
    if (it == slots_.end())
        return;
    if (!it->second.pending) {
        slots_.erase(it);
        return;
    }
    auto [value, start] = std::move(*it->second.pending);
    it->second.pending.reset();
    launch(key, value, start);
}

} // namespace velmora::app
