#pragma once
// The clocks as the programs set them up, for tests of what a person meets in wall
// time. sim::initializeProcessWorld() gives the simulated hardware a fast clock (its
// sleeps pass at once, so it runs ahead by every DDC pause) and leaves the UI clock on
// the system clock. Tests usually install one virtual clock as both, which hides any
// delay put on the wrong one; these helpers keep the two apart, and drive the DDC
// traffic that pulls them apart.
#include "Core/PrivateAPIBridge.h"
#include "Hardware/DDCService.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/Sim/SimulatedTime.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace simtest {

using WallClock = std::chrono::steady_clock;

inline double secondsSince(WallClock::time_point start)
{
    return std::chrono::duration<double>(WallClock::now() - start).count();
}

// The programs' clocks for the scope: the simulated hardware's fast clock, and the
// system clock for the UI (whatever either was before).
class ProgramClocks {
public:
    ProgramClocks()
        : realTime_(qgetenv("VELMORA_SIM_REAL_TIME")), previous_(&platform::clock::current()),
          previousUi_(&platform::clock::ui())
    {
        qunsetenv("VELMORA_SIM_REAL_TIME");
        platform::clock::installUi(nullptr);
        sim::installSimulatedHardwareClock();
    }
    ~ProgramClocks()
    {
        platform::clock::install(previous_);
        platform::clock::installUi(previousUi_);
        if (!realTime_.isNull())
            qputenv("VELMORA_SIM_REAL_TIME", realTime_);
    }
    ProgramClocks(const ProgramClocks&) = delete;
    ProgramClocks& operator=(const ProgramClocks&) = delete;

    // How far the hardware clock has run since `since` (one of its readings), in seconds.
    static double hardwareSecondsSince(uint64_t since)
    {
        return double(platform::clock::monotonicNanos() - since) / 1e9;
    }

private:
    QByteArray realTime_;
    platform::clock::Clock* previous_;
    platform::clock::Clock* previousUi_;
};

// Serves the main thread (its queue and Qt's events) in real time until `done`, for
// at most `timeoutSeconds` of wall time; whether `done` answered true.
inline bool serveMainUntil(const std::function<bool()>& done, double timeoutSeconds)
{
    const auto deadline = WallClock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (!done()) {
        if (WallClock::now() >= deadline)
            return false;
        platform::dispatch::drainMainQueue();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Brightness writes to DDC monitors on a thread of its own for the object's lifetime,
// one every `period` of wall time (none: back to back), as a held key or a dragged
// slider sends them. Every write moves the programs' hardware clock on by its pauses.
class DdcTraffic {
public:
    DdcTraffic(velmora::DDCService& ddc, std::vector<uint32_t> displays, std::chrono::milliseconds period)
    {
        thread_ = std::thread([this, &ddc, displays = std::move(displays), period] {
            for (uint16_t v = 0; !stop_.load(); v = uint16_t((v + 7) % 100)) {
                for (uint32_t d : displays)
                    if (ddc.writeVCP(d, 0x10, v).result())
                        ++writes_;
                if (period.count() > 0)
                    std::this_thread::sleep_for(period);
            }
        });
    }
    ~DdcTraffic()
    {
        stop_ = true;
        thread_.join();
    }
    DdcTraffic(const DdcTraffic&) = delete;
    DdcTraffic& operator=(const DdcTraffic&) = delete;

    int writes() const { return writes_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> writes_{0};
    std::thread thread_;
};

} // namespace simtest
