#pragma once
// Installs itself as the app's scheduler for its lifetime: delayed work waits in a list
// until the test runs it, so no test sleeps.
#include "Theme/UiDelays.h"

#include <chrono>
#include <functional>
#include <vector>

namespace velmora::shelltest {

class ManualScheduler final : public app::UiScheduler {
public:
    struct Task {
        Token token;
        int delayMs;
        std::function<void()> work;
    };

    ManualScheduler();
    ~ManualScheduler() override;
    ManualScheduler(const ManualScheduler&) = delete;
    ManualScheduler& operator=(const ManualScheduler&) = delete;

    Token schedule(std::chrono::milliseconds delay, std::function<void()> work) override;
    void cancel(Token token) override;

    const std::vector<Task>& pending() const { return tasks_; }
    // Runs the oldest task; false when none waits.
    bool runNext();
    // Runs tasks, including those they schedule, until none waits; returns how many ran.
    int runAll(int limit = 1000);

private:
    std::vector<Task> tasks_;
    Token last_ = 0;
};

} // namespace velmora::shelltest
