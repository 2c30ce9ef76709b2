#include "VelmoraCLI.h"

#include "Platform/Clock.h"
#include "Platform/Sim/World.h"

#include <QCoreApplication>

#include <atomic>
#include <iostream>

namespace {

// The displays and monitors behind this build are simulated: they answer at once,
// so the pauses the library keeps for real hardware (DDC/CI spacing and reply
// delays, settle polls) need not cost the tool wall time. A sleep moves this clock
// forward immediately; between sleeps it runs with the system clock, so it stays
// monotonic and every wait still sees the full interval pass.
class SimulatedHardwareClock final : public platform::clock::Clock {
public:
    uint64_t monotonicNanos() override { return system_.monotonicNanos() + skipped_.load(); }
    double wallSeconds() override { return system_.wallSeconds() + double(skipped_.load()) / 1e9; }
    void sleepNanos(uint64_t nanos) override { skipped_.fetch_add(nanos); }

private:
    platform::clock::SystemClock system_;
    std::atomic<uint64_t> skipped_{0};
};

} // namespace

int main(int argc, char** argv)
{
    // The simulated display system comes first: a world file that cannot be used ends
    // the tool before anything runs or is written.
    if (const std::optional<QString> error = sim::initializeProcessWorld()) {
        std::cerr << error->toUtf8().toStdString() << '\n';
        return 1;
    }
    static SimulatedHardwareClock clock;
    platform::clock::install(&clock);

    // Taken from argv before the application object exists: QCoreApplication consumes
    // some options of its own (such as -qmljsdebugger), and every word here is ours.
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    QCoreApplication app(argc, argv);
    const int status = VelmoraCLI::run(args, std::cout, std::cerr);
    std::cout.flush();
    return status;
}
