#pragma once
// Level writes in the order they were made. One chain per display and control: while a
// write is on its way, newer values wait, and only the newest of them is sent once the
// write in flight has finished. So after a fast drag both the store (which the service
// rewrites when it applies a level) and the hardware end at the last value, whatever
// order the hardware would otherwise have finished in. The chain is process-wide: a
// write outlives the page that started it.
#include <QFuture>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>

namespace velmora::app {

class LevelWriteChain {
public:
    enum class Control { brightness, contrast, volume };
    // Starts the write of `value`; an empty future when there is nothing to call.
    using Start = std::function<QFuture<void>(double value)>;

    static LevelWriteChain& shared();

    void submit(uint32_t displayID, Control control, double value, Start start);
    // Writes in flight or waiting (tests).
    bool isIdle() const { return slots_.empty(); }

private:
    using Key = std::pair<uint32_t, Control>;
    struct Slot {
        std::optional<std::pair<double, Start>> pending;
    };
    void launch(const Key& key, double value, const Start& start);
    void finished(const Key& key);

    std::map<Key, Slot> slots_;
};

} // namespace velmora::app
