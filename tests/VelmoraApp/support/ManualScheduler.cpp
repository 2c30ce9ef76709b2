#include "ManualScheduler.h"

#include <algorithm>

namespace velmora::apptest {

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
    const auto due = now_ + std::max(delay, std::chrono::milliseconds(0));
    tasks_.push_back(Task{++last_, int(delay.count()), due, std::move(work)});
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

void ManualScheduler::advance(std::chrono::milliseconds by)
{
    const auto until = now_ + by;
    for (;;) {
        auto next = std::min_element(tasks_.begin(), tasks_.end(), [](const Task& a, const Task& b) {
            return a.due != b.due ? a.due < b.due : a.token < b.token;
        });
        if (next == tasks_.end() || next->due > until)
            break;
        now_ = next->due;
        auto work = std::move(next->work);
        tasks_.erase(next);
        work();
    }
    now_ = until;
}

} // namespace velmora::apptest
