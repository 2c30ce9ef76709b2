#pragma once
// Delayed main-thread work for the app's own waits (AppTimings.h). The default runs the
// work from a single-shot timer; tests install a hook that queues it and run it when
// they choose, so nothing waits on the wall clock.
#include <QObject>
#include <QPointer>

#include <functional>

namespace velmora::app {

class DelayScheduler {
public:
    // `context` bounds the work's life: when it is destroyed first, the work never runs.
    // Without a context the application object is the bound.
    using Hook = std::function<void(int delayMs, QPointer<QObject> context, std::function<void()> work)>;

    static void after(int delayMs, QObject* context, std::function<void()> work);
    // Replaces the timer (nullptr hook restores it).
    static void setHook(Hook hook);
};

} // namespace velmora::app
