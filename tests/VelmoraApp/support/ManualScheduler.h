#pragma once
// Installs itself as the app's delay scheduler for its lifetime: delayed work waits in a
// list until the test runs it, so no test sleeps.
#include "Shell/DelayScheduler.h"

#include <QPointer>

#include <functional>
#include <vector>

namespace velmora::apptest {

class ManualScheduler {
public:
    struct Task {
        int delayMs;
        QPointer<QObject> context;
        std::function<void()> work;
    };

    ManualScheduler();
    ~ManualScheduler();
    ManualScheduler(const ManualScheduler&) = delete;
    ManualScheduler& operator=(const ManualScheduler&) = delete;

    const std::vector<Task>& pending() const { return tasks_; }
    // Runs the oldest task (dropped when its context is gone); false when none waits.
    bool runNext();
    // Runs tasks, including those they schedule, until none waits; returns how many ran.
    int runAll(int limit = 1000);

private:
    std::vector<Task> tasks_;
};

} // namespace velmora::apptest
