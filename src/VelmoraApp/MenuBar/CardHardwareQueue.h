#pragma once
// Where the display cards' hardware work waits and runs. It belongs to the application,
// not to a card, so a delayed slider write still happens after its card went away.
//
// Each display has one lane: its operations start one after another, in the order they
// joined it, each once the previous one's future has finished (also when it failed or
// was cancelled). A delayed write waits outside the lane until its delay has passed; a
// newer value for the same display and control replaces it before then.
#include "Theme/UiDelays.h"

#include <QFuture>
#include <QObject>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <utility>

namespace velmora::app {

enum class CardControl { brightness, contrast, volume };

class CardHardwareQueue : public QObject {
    Q_OBJECT
public:
    // Starts the work and gives its future, or nullopt when there is nothing to wait for.
    using Operation = std::function<std::optional<QFuture<void>>()>;

    // The application's queue: a child of the application object (created on first use).
    static CardHardwareQueue& shared();
    // Puts `queue` in the shared one's place (tests); nullptr returns to the application's.
    static void setShared(CardHardwareQueue* queue);

    explicit CardHardwareQueue(QObject* parent = nullptr);
    ~CardHardwareQueue() override;

    // Replaces the pending write of (display, control); after `delay` the operation joins
    // the display's lane.
    void scheduleWrite(uint32_t displayID, CardControl control, std::chrono::milliseconds delay, Operation operation);
    // Joins the display's lane now.
    void enqueue(uint32_t displayID, Operation operation);

    bool hasPendingWrite(uint32_t displayID, CardControl control) const;
    // Something of the display's is queued or running in its lane.
    bool isLaneBusy(uint32_t displayID) const;
    // Nothing waiting, queued or running.
    bool isIdle() const;

signals:
    // A lane ran dry (tests wait for it).
    void laneIdle(uint32_t displayID);

private:
    void pump(uint32_t displayID);

    struct Lane {
        std::deque<Operation> queued;
        bool running = false;
    };
    std::map<uint32_t, Lane> lanes_;
    std::map<std::pair<uint32_t, CardControl>, UiScheduler::Token> pending_;
};

} // namespace velmora::app
