#include "ManualScheduler.h"

namespace velmora::apptest {

ManualScheduler::ManualScheduler()
{
    app::DelayScheduler::setHook([this](int delayMs, QPointer<QObject> context, std::function<void()> work) {
        tasks_.push_back(Task{delayMs, std::move(context), std::move(work)});
    });
}

ManualScheduler::~ManualScheduler()
{
    app::DelayScheduler::setHook(nullptr);
}

bool ManualScheduler::runNext()
{
    if (tasks_.empty())
        return false;
    Task task = std::move(tasks_.front());
    tasks_.erase(tasks_.begin());
    if (task.context)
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

} // namespace velmora::apptest
