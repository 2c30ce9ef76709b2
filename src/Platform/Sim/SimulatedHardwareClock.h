#pragma once
// The clock of the programs that run on the simulated display world. Its displays and
// monitors answer at once, so the pauses the library keeps for real hardware (DDC/CI
// spacing and reply delays, settle polls) need not cost wall time: a sleep moves this
// clock forward immediately. Between sleeps it runs with the system clock, so it stays
// monotonic and every wait still sees its full interval pass.
#include "Platform/Clock.h"

#include <atomic>
#include <cstdint>

namespace sim {

class SimulatedHardwareClock final : public platform::clock::Clock {
public:
    uint64_t monotonicNanos() override { return system_.monotonicNanos() + skipped_.load(); }
    double wallSeconds() override { return system_.wallSeconds() + double(skipped_.load()) / 1e9; }
    void sleepNanos(uint64_t nanos) override { skipped_.fetch_add(nanos); }

private:
    platform::clock::SystemClock system_;
    std::atomic<uint64_t> skipped_{0};
};

} // namespace sim
