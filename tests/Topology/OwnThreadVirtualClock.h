#pragma once
// Virtual time that only the test's own thread moves.
//
// The plain virtual clock is process-wide and moves on a sleep from any thread, so a
// reconfiguration delivery or a display refresh that sleeps on another thread while
// the test measures a poll or a cooldown would shorten or stretch it. Here a sleep on
// any other thread leaves the time alone (it only yields for a moment of real time);
// the creating thread's sleeps and the test's own advances move it. It is installed
// as both clocks, so the hardware's pauses and a person's spans (a cooldown) both run
// on it.
#include "Platform/Clock.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace topologytest {

class OwnThreadVirtualClock final : public platform::clock::Clock {
public:
    OwnThreadVirtualClock()
        : owner_(std::this_thread::get_id()), previous_(&platform::clock::current()), previousUi_(&platform::clock::ui())
    {
        platform::clock::install(this);
        platform::clock::installUi(this);
    }
    ~OwnThreadVirtualClock() override
    {
        platform::clock::installUi(previousUi_);
        platform::clock::install(previous_);
    }
    OwnThreadVirtualClock(const OwnThreadVirtualClock&) = delete;
    OwnThreadVirtualClock& operator=(const OwnThreadVirtualClock&) = delete;

    uint64_t monotonicNanos() override { return time_.monotonicNanos(); }
    uint64_t bootNanos() override { return time_.bootNanos(); }
    double wallSeconds() override { return time_.wallSeconds(); }
    std::string bootId() override { return time_.bootId(); }
    void sleepNanos(uint64_t nanos) override
    {
        if (std::this_thread::get_id() == owner_)
            time_.sleepNanos(nanos);
        else
            std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<uint64_t>(nanos, 1'000'000)));
    }

    // For moving the time by hand: advanceSeconds, jumpWallSeconds.
    platform::clock::VirtualClock* operator->() { return &time_; }

private:
    const std::thread::id owner_;
    platform::clock::Clock* const previous_;
    platform::clock::Clock* const previousUi_;
    platform::clock::VirtualClock time_;
};

} // namespace topologytest
