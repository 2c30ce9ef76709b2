/*
 * Acts as the app's UI scheduler while it lives: scheduled work only waits in a list, and runs
 * oldest first, whatever its delay, when a test calls runNext or runAll.
 */
#include "ManualScheduler.h"

#include <algorithm>

namespace velmora::shelltest {

ManualScheduler::ManualScheduler()
{
    app::setUiScheduler(this);
}

ManualScheduler::~ManualScheduler()
{
    app::setUiScheduler(nullptr);
}

app::UiScheduler::Token ManualScheduler::schedule(std::chrono::milliseconds delay, std::function<void()> work)
{
    // Tokens count up from 1; the delay is kept for pending() but never affects order.
    tasks_.push_back(Task{++last_, int(delay.count()), std::move(work)});
    return last_;
}

void ManualScheduler::cancel(Token token)
{
    std::erase_if(tasks_, [token](const Task& t) { return t.token == token; });
}

bool ManualScheduler::runNext()
{
    if (tasks_.empty())
        return false;
    // Removed before it runs, so work that schedules or cancels tasks does not touch this entry.
    Task task = std::move(tasks_.front());
    tasks_.erase(tasks_.begin());
    task.work();
    return true;
}

int ManualScheduler::runAll(int limit)
{
    int ran = 0;
    while (ran < limit && runNext())
        ++ran;
    return ran;
}

} // namespace velmora::shelltest
