#pragma once
// Installs itself as the app's scheduler for its lifetime: delayed work waits in a list
// until the test runs it, so no test sleeps. A test either runs the waiting work in the
// order it was scheduled (runNext, runAll) or moves time on and runs what falls due
// (advance).
#include "Theme/UiDelays.h"

#include <chrono>
#include <functional>
#include <vector>

namespace velmora::apptest {

class ManualScheduler final : public app::UiScheduler {
public:
    struct Task {
        Token token;
        int delayMs;
        std::chrono::milliseconds due; // on this scheduler's time (see advance)
        std::function<void()> work;
    };

    ManualScheduler();
    ~ManualScheduler() override;
    ManualScheduler(const ManualScheduler&) = delete;
    ManualScheduler& operator=(const ManualScheduler&) = delete;

    Token schedule(std::chrono::milliseconds delay, std::function<void()> work) override;
    void cancel(Token token) override;

    const std::vector<Task>& pending() const { return tasks_; }
    size_t pendingCount() const { return tasks_.size(); }
    // Runs the oldest task, whatever its delay; false when none waits.
    bool runNext();
    // Runs tasks, including those they schedule, until none waits; returns how many ran.
    int runAll(int limit = 1000);

    // Moves time on, running what falls due in due order (work scheduled meanwhile too).
    void advance(std::chrono::milliseconds by);
    std::chrono::milliseconds now() const { return now_; }

private:
    std::vector<Task> tasks_;
    Token last_ = 0;
    std::chrono::milliseconds now_{0};
};

} // namespace velmora::apptest

namespace velmora::shelltest {
using apptest::ManualScheduler;
} // namespace velmora::shelltest
