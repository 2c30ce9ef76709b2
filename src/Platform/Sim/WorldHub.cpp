// Process-wide parts of the simulated system: the registered reconfiguration
// callbacks with the thread that delivers their rounds, and the screen-parameters
// observers. They outlive any one world, as the registrations of a real process
// survive whatever happens to its displays (a test that installs a fresh world
// keeps a display manager's registration).
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/Sim/WorldImpl.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>
#include <utility>

namespace sim {

using namespace platform;

namespace {

struct Registration {
    cg::CGDisplayReconfigurationCallBack fn = nullptr;
    void* userInfo = nullptr;
    uint64_t serial = 0;
};

struct Hub {
    std::mutex mutex;
    std::condition_variable work;
    std::condition_variable idle;
    std::vector<Registration> callbacks;
    uint64_t nextSerial = 1;
    struct Round {
        uint64_t number = 0;
        uint64_t dueNanos = 0; // platform time; 0 = at once
        const clock::Clock* clock = nullptr; // the clock the delay runs on
        RoundCalls calls;
        bool beginAnnounced = false; // the begin phase went out before the change
    };
    std::deque<Round> rounds;
    bool delivering = false;
    uint64_t queued = 0;
    uint64_t delivered = 0;
    // Registrations being called, with the thread calling them (the delivery thread, or
    // a thread announcing a begin phase).
    std::vector<std::pair<uint64_t, std::thread::id>> inflight;
    bool started = false;
    std::thread::id deliveryThread;
    // Set as the process ends: no round is taken and no callback starts any more.
    std::atomic<bool> closed{false};
    std::vector<DeliveredCallback> deliveredLog;

    std::map<uint64_t, std::function<void()>> observers;
    uint64_t nextToken = 1;

    void run();
    void deliver(uint64_t round, uint32_t display, uint32_t flags);
};

Hub& theHub()
{
    static Hub* h = new Hub; // never destroyed: the delivery thread may outlive static destruction
    return *h;
}

constexpr size_t kDeliveredLogCap = 100000;

void Hub::deliver(uint64_t round, uint32_t display, uint32_t flags)
{
    std::vector<Registration> snapshot;
    {
        std::lock_guard lock(mutex);
        snapshot = callbacks;
        if (deliveredLog.size() >= kDeliveredLogCap)
            deliveredLog.erase(deliveredLog.begin(), deliveredLog.begin() + kDeliveredLogCap / 2);
        deliveredLog.push_back({display, flags, round});
    }
    for (const Registration& r : snapshot) {
        {
            std::lock_guard lock(mutex);
            if (closed.load())
                return;
            // Skip registrations removed since the snapshot was taken.
            const bool still = std::any_of(callbacks.begin(), callbacks.end(),
                                           [&](const Registration& c) { return c.serial == r.serial; });
            if (!still)
                continue;
            inflight.emplace_back(r.serial, std::this_thread::get_id());
        }
        r.fn(display, flags, r.userInfo);
        {
            std::lock_guard lock(mutex);
            const auto mine = std::find(inflight.begin(), inflight.end(),
                                        std::make_pair(r.serial, std::this_thread::get_id()));
            if (mine != inflight.end())
                inflight.erase(mine);
        }
        idle.notify_all();
    }
}

void Hub::run()
{
    for (;;) {
        Round next;
        {
            std::unique_lock lock(mutex);
            work.wait(lock, [this] { return !rounds.empty(); });
            next = std::move(rounds.front());
            rounds.pop_front();
            delivering = true;
        }
        // An injected delivery delay runs on the platform clock; with virtual time it
        // ends when the test advances the clock far enough.
        // A replaced clock (the test that injected the delay is over) ends the wait.
        while (next.dueNanos && !closed.load() && &clock::current() == next.clock &&
               clock::monotonicNanos() < next.dueNanos)
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        // The begin phase for every affected display, then each display's change.
        if (!next.beginAnnounced)
            for (const auto& [display, flags] : next.calls)
                deliver(next.number, display, cg::kCGDisplayBeginConfigurationFlag);
        for (const auto& [display, flags] : next.calls)
            deliver(next.number, display, flags & ~cg::kCGDisplayBeginConfigurationFlag);
        {
            std::lock_guard lock(mutex);
            delivering = false;
            ++delivered;
        }
        idle.notify_all();
    }
}

} // namespace

namespace hub {

void announceBeginPhase(const std::vector<uint32_t>& displays)
{
    if (displays.empty())
        return;
    Hub& h = theHub();
    uint64_t number = 0;
    {
        std::lock_guard lock(h.mutex);
        number = h.queued + 1; // the round that will carry the change
    }
    for (uint32_t display : displays)
        h.deliver(number, display, cg::kCGDisplayBeginConfigurationFlag);
}

void queueRound(const RoundCalls& calls, double delaySeconds, bool beginAnnounced)
{
    if (calls.empty())
        return;
    uint64_t due = 0;
    if (std::isfinite(delaySeconds) && delaySeconds > 0)
        due = clock::monotonicNanos() + uint64_t(std::llround(delaySeconds * 1e9));
    Hub& h = theHub();
    {
        std::lock_guard lock(h.mutex);
        if (h.closed.load())
            return; // the process is ending: nobody is left to hear about it
        ++h.queued;
        h.rounds.push_back({h.queued, due, &clock::current(), calls, beginAnnounced});
        if (!h.started) {
            h.started = true;
            std::thread t([&h] { h.run(); });
            h.deliveryThread = t.get_id();
            t.detach();
        }
    }
    h.work.notify_one();
}

cg::CGError registerCallback(cg::CGDisplayReconfigurationCallBack callback, void* userInfo)
{
    if (!callback)
        return cg::kCGErrorIllegalArgument;
    Hub& h = theHub();
    std::lock_guard lock(h.mutex);
    for (const auto& r : h.callbacks)
        if (r.fn == callback && r.userInfo == userInfo)
            return cg::kCGErrorSuccess;
    h.callbacks.push_back({callback, userInfo, h.nextSerial++});
    return cg::kCGErrorSuccess;
}

cg::CGError removeCallback(cg::CGDisplayReconfigurationCallBack callback, void* userInfo)
{
    Hub& h = theHub();
    std::unique_lock lock(h.mutex);
    auto it = std::find_if(h.callbacks.begin(), h.callbacks.end(),
                           [&](const Registration& r) { return r.fn == callback && r.userInfo == userInfo; });
    if (it == h.callbacks.end())
        return cg::kCGErrorIllegalArgument;
    const uint64_t serial = it->serial;
    h.callbacks.erase(it);
    // Once removal returns the callback is never running: its owner may be gone next
    // (a callback removing itself is not waited for).
    const std::thread::id self = std::this_thread::get_id();
    h.idle.wait(lock, [&] {
        return std::none_of(h.inflight.begin(), h.inflight.end(),
                            [&](const auto& call) { return call.first == serial && call.second != self; });
    });
    return cg::kCGErrorSuccess;
}

bool close(std::chrono::milliseconds bound)
{
    Hub& h = theHub();
    const std::thread::id self = std::this_thread::get_id();
    const bool onMain = dispatch::isMainThread();
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::unique_lock lock(h.mutex);
    h.closed.store(true);
    h.rounds.clear();
    // Called from a callback (an exit inside one): that delivery cannot finish first.
    if (h.started && self == h.deliveryThread)
        return false;
    auto quiet = [&] {
        return !h.delivering && std::none_of(h.inflight.begin(), h.inflight.end(),
                                             [&](const auto& call) { return call.second != self; });
    };
    while (!quiet()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        if (onMain) {
            // A callback in flight may be waiting for the main thread (a hop to it and
            // back); serving its queue here lets that callback finish.
            lock.unlock();
            dispatch::drainMainQueue();
            lock.lock();
            h.idle.wait_for(lock, std::chrono::milliseconds(2));
        } else {
            h.idle.wait_until(lock, deadline);
        }
    }
    return true;
}

void notifyScreenParametersChanged()
{
    Hub& h = theHub();
    std::vector<uint64_t> tokens;
    {
        std::lock_guard lock(h.mutex);
        for (const auto& [token, fn] : h.observers)
            tokens.push_back(token);
    }
    for (uint64_t token : tokens) {
        dispatch::postToMain([token] {
            std::function<void()> fn;
            {
                Hub& hh = theHub();
                std::lock_guard lock(hh.mutex);
                auto it = hh.observers.find(token);
                if (it == hh.observers.end())
                    return;
                fn = it->second;
            }
            fn();
        });
    }
}

uint64_t addScreenObserver(std::function<void()> observer)
{
    Hub& h = theHub();
    std::lock_guard lock(h.mutex);
    const uint64_t token = h.nextToken++;
    h.observers.emplace(token, std::move(observer));
    return token;
}

void removeScreenObserver(uint64_t token)
{
    Hub& h = theHub();
    std::lock_guard lock(h.mutex);
    h.observers.erase(token);
}

} // namespace hub

// ---------------------------------------------------------------- process exit

void prepareProcessExit()
{
    // A few seconds: a callback refreshes the display list, which takes milliseconds
    // even under a sanitizer; one that never returns must not keep the process alive.
    constexpr std::chrono::seconds kBound{5};
    static std::atomic<bool> done{false};
    if (done.exchange(true))
        return;
    if (!hub::close(kBound))
        std::fputs("sim: a display reconfiguration callback was still running as the process ended\n", stderr);
    dispatch::stopWakingEventLoop();
}

// ---------------------------------------------------------------- World statics

bool World::waitForReconfigurationDelivery(double timeoutSeconds)
{
    Hub& h = theHub();
    std::unique_lock lock(h.mutex);
    if (h.started && std::this_thread::get_id() == h.deliveryThread)
        return false;
    const auto timeout = std::chrono::duration<double>(std::max(0.0, timeoutSeconds));
    return h.idle.wait_for(lock, std::chrono::duration_cast<std::chrono::nanoseconds>(timeout),
                           [&] { return h.rounds.empty() && !h.delivering; });
}

uint64_t World::reconfigurationRoundsQueued()
{
    Hub& h = theHub();
    std::lock_guard lock(h.mutex);
    return h.queued;
}

uint64_t World::reconfigurationRoundsDelivered()
{
    Hub& h = theHub();
    std::lock_guard lock(h.mutex);
    return h.delivered;
}

std::vector<DeliveredCallback> World::deliveredCallbacks()
{
    Hub& h = theHub();
    std::lock_guard lock(h.mutex);
    return h.deliveredLog;
}

void World::clearDeliveredCallbacks()
{
    Hub& h = theHub();
    std::lock_guard lock(h.mutex);
    h.deliveredLog.clear();
}

int World::registeredReconfigurationCallbacks()
{
    Hub& h = theHub();
    std::lock_guard lock(h.mutex);
    return int(h.callbacks.size());
}

cg::CGError World::cgRegisterCallback(cg::CGDisplayReconfigurationCallBack callback, void* userInfo)
{
    cg::CGError injected = 0;
    {
        std::lock_guard lock(d_->mutex);
        d_->logCall(QStringLiteral("CGDisplayRegisterReconfigurationCallback"), {});
        injected = d_->faults.registerCallbackError;
    }
    if (injected)
        return injected;
    return hub::registerCallback(callback, userInfo);
}

cg::CGError World::cgRemoveCallback(cg::CGDisplayReconfigurationCallBack callback, void* userInfo)
{
    {
        std::lock_guard lock(d_->mutex);
        d_->logCall(QStringLiteral("CGDisplayRemoveReconfigurationCallback"), {});
    }
    return hub::removeCallback(callback, userInfo);
}

} // namespace sim
