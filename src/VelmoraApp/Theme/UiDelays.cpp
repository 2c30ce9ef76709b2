/*
 * Supplies uiScheduler(). It returns the installed scheduler if there is one; otherwise it returns
 * a QTimer-based default owned by the application object, or a do-nothing scheduler when no
 * application object exists. The default keeps one single-shot timer per token so that cancel()
 * can stop and delete it.
 */
#include "Theme/UiDelays.h"

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <map>

namespace velmora::app {

namespace {

// Owned by the application object, so its timers never outlive it.
class TimerScheduler final : public QObject, public UiScheduler {
public:
    explicit TimerScheduler(QObject* parent) : QObject(parent) {}

    Token schedule(std::chrono::milliseconds delay, std::function<void()> work) override
    {
        // Pre-incrementing makes the first token 1, so 0 is never handed out.
        const Token token = ++lastToken_;
        auto* timer = new QTimer(this);
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        connect(timer, &QTimer::timeout, this, [this, token, timer, work = std::move(work)] {
            // The token is erased before the work runs, so a cancel() of it from inside the work
            // finds nothing and returns.
            timers_.erase(token);
            timer->deleteLater();
            work();
        });
        timers_[token] = timer;
        // A negative delay is clamped to 0; even a zero-delay timer fires from the event loop, not
        // inside schedule().
        timer->start(std::max<std::chrono::milliseconds::rep>(0, delay.count()));
        return token;
    }

    void cancel(Token token) override
    {
        const auto it = timers_.find(token);
        if (it == timers_.end())
            return;
        it->second->stop();
        it->second->deleteLater();
        timers_.erase(it);
    }

private:
    Token lastToken_ = 0;
    std::map<Token, QTimer*> timers_;
};

UiScheduler* installed = nullptr;
// The QPointer becomes null once the application object deletes the scheduler, so uiScheduler()
// then makes a new one or falls back to NullScheduler.
QPointer<TimerScheduler> defaultScheduler;

// A scheduler for the time after the application object is gone: nothing runs then.
class NullScheduler final : public UiScheduler {
public:
    Token schedule(std::chrono::milliseconds, std::function<void()>) override { return ++lastToken_; }
    void cancel(Token) override {}

private:
    Token lastToken_ = 0;
};

} // namespace

UiScheduler& uiScheduler()
{
    if (installed)
        return *installed;
    if (!defaultScheduler) {
        if (!QCoreApplication::instance()) {
            // With no application object, work is dropped, but each call still gets a fresh
            // nonzero token.
            static NullScheduler none;
            return none;
        }
        defaultScheduler = new TimerScheduler(QCoreApplication::instance());
    }
    return *defaultScheduler;
}

void setUiScheduler(UiScheduler* scheduler)
{
    installed = scheduler;
}

} // namespace velmora::app
