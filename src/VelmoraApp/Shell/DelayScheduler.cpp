/*
 * Hands delayed work to the installed hook when one is set, else to a single-shot timer bound to
 * the context or the application object.
 */
#include "Shell/DelayScheduler.h"

#include <QCoreApplication>
#include <QTimer>

namespace velmora::app {

namespace {
DelayScheduler::Hook& hook()
{
    static DelayScheduler::Hook instance;
    return instance;
}
} // namespace

void DelayScheduler::after(int delayMs, QObject* context, std::function<void()> work)
{
    QObject* bound = context ? context : QCoreApplication::instance();
    if (hook()) {
        hook()(delayMs, QPointer<QObject>(bound), std::move(work));
        return;
    }
    // With no context and no application object, the work is dropped.
    if (!bound)
        return;
    QTimer::singleShot(delayMs, bound, std::move(work));
}

void DelayScheduler::setHook(Hook newHook)
{
    hook() = std::move(newHook);
}

} // namespace velmora::app
