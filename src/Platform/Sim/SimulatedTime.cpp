#include "Platform/Sim/SimulatedTime.h"

#include "Platform/Clock.h"

#include <QByteArray>
#include <QtGlobal>

#include <atomic>

namespace sim {

namespace {

class SimulatedHardwareClock final : public platform::clock::Clock {
public:
    uint64_t monotonicNanos() override { return system_.monotonicNanos() + skipped_.load(); }
    uint64_t bootNanos() override { return system_.bootNanos() + skipped_.load(); }
    double wallSeconds() override { return system_.wallSeconds() + double(skipped_.load()) / 1e9; }
    // Its line runs ahead of the machine's by what it skipped, so it shares it with no one.
    std::string bootId() override { return {}; }
    void sleepNanos(uint64_t nanos) override { skipped_.fetch_add(nanos); }

private:
    platform::clock::SystemClock system_;
    std::atomic<uint64_t> skipped_{0};
};

} // namespace

bool realTimeRequested()
{
    const QByteArray value = qgetenv("VELMORA_SIM_REAL_TIME").trimmed();
    return !value.isEmpty() && value != "0";
}

void installSimulatedHardwareClock()
{
    if (realTimeRequested())
        return;
    // Never destroyed: threads still running as the process ends read it to the end.
    static SimulatedHardwareClock* const clock = new SimulatedHardwareClock;
    platform::clock::install(clock);
}

} // namespace sim
