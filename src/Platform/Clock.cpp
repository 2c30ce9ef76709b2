/*
 * Implements the clock layer: a system clock built on steady_clock, CLOCK_BOOTTIME and
 * system_clock, a virtual clock whose counters change only under its mutex, and the process-wide
 * slots for the installed hardware and UI clocks. A lookup falls back to one shared system clock
 * when its slot holds null, and the free shorthands all read the hardware slot. ScopedVirtualClock
 * points both slots at its own clock and restores the earlier ones when destroyed, so nested
 * guards unwind correctly only innermost first.
 */
#include "Platform/Clock.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

#include <time.h>
#include <unistd.h>

namespace platform::clock {

uint64_t SystemClock::monotonicNanos()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

uint64_t SystemClock::bootNanos()
{
#ifdef CLOCK_BOOTTIME
    timespec ts{};
    if (::clock_gettime(CLOCK_BOOTTIME, &ts) == 0)
        return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
#endif
    // Taken when CLOCK_BOOTTIME is missing or the call fails; this fallback stands still during a
    // suspend, unlike a true boot clock.
    return monotonicNanos();
}

double SystemClock::wallSeconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string SystemClock::bootId()
{
    // Read once, on first call, under thread-safe static initialisation; an unreadable file yields
    // an empty ID, meaning no reading is known to share this boot.
    static const std::string id = [] {
        std::ifstream in("/proc/sys/kernel/random/boot_id");
        std::string line;
        if (!std::getline(in, line))
            return std::string();
        // Trailing newline, space or carriage return is stripped so readings of the same boot
        // compare equal.
        while (!line.empty() && (line.back() == '\n' || line.back() == ' ' || line.back() == '\r'))
            line.pop_back();
        return line;
    }();
    return id;
}

void SystemClock::sleepNanos(uint64_t nanos)
{
    if (nanos > 0)
        std::this_thread::sleep_for(std::chrono::nanoseconds(nanos));
}

namespace {
std::string newVirtualBootId()
{
    static std::atomic<uint64_t> count{0};
    // The pid plus a per-process counter gives each VirtualClock a boot of its own, distinct from
    // other instances and other processes.
    return "virtual-" + std::to_string(::getpid()) + "-" + std::to_string(++count);
}
} // namespace

VirtualClock::VirtualClock(uint64_t startMonotonicNanos, double startWall)
    : mono_(startMonotonicNanos), boot_(startMonotonicNanos), wall_(startWall), bootId_(newVirtualBootId())
{
}

std::string VirtualClock::bootId()
{
    return bootId_;
}

uint64_t VirtualClock::monotonicNanos()
{
    std::lock_guard lock(mutex_);
    return mono_;
}

double VirtualClock::wallSeconds()
{
    std::lock_guard lock(mutex_);
    return wall_;
}

uint64_t VirtualClock::bootNanos()
{
    std::lock_guard lock(mutex_);
    return boot_;
}

void VirtualClock::sleepNanos(uint64_t nanos)
{
    advanceNanos(nanos);
}

void VirtualClock::advanceNanos(uint64_t nanos)
{
    std::lock_guard lock(mutex_);
    mono_ += nanos;
    boot_ += nanos;
    // Advancing moves all three lines together, unlike a wall jump or a suspend.
    wall_ += static_cast<double>(nanos) / 1e9;
}

void VirtualClock::advanceSeconds(double seconds)
{
    // Written as !(seconds > 0) so NaN is rejected along with zero and negatives.
    if (!(seconds > 0))
        return;
    // Example: 0.055 s rounds to 55,000,000 ns.
    advanceNanos(static_cast<uint64_t>(std::llround(seconds * 1e9)));
}

void VirtualClock::jumpWallSeconds(double delta)
{
    std::lock_guard lock(mutex_);
    wall_ += delta;
}

void VirtualClock::suspendSeconds(double seconds)
{
    if (!(seconds > 0))
        return;
    std::lock_guard lock(mutex_);
    // Boot and wall time run on while mono_ stands still.
    boot_ += static_cast<uint64_t>(std::llround(seconds * 1e9));
    wall_ += seconds;
}

namespace {
SystemClock& systemClock()
{
    static SystemClock* const clock = new SystemClock; // never destroyed: read by threads to the process's end
    return *clock;
}
std::atomic<Clock*> installed{nullptr};
std::atomic<Clock*> installedUi{nullptr};
} // namespace

Clock& current()
{
    Clock* c = installed.load(std::memory_order_acquire);
    return c ? *c : systemClock();
}

void install(Clock* clock)
{
    installed.store(clock, std::memory_order_release);
}

Clock& ui()
{
    Clock* c = installedUi.load(std::memory_order_acquire);
    return c ? *c : systemClock();
}

void installUi(Clock* clock)
{
    installedUi.store(clock, std::memory_order_release);
}

Clock& of(Timeline timeline)
{
    return timeline == Timeline::ui ? ui() : current();
}

uint64_t monotonicNanos() { return current().monotonicNanos(); }
double monotonicSeconds() { return static_cast<double>(current().monotonicNanos()) / 1e9; }
double wallSeconds() { return current().wallSeconds(); }
void sleepNanos(uint64_t nanos) { current().sleepNanos(nanos); }
void sleepMicros(uint64_t micros) { current().sleepNanos(micros * 1000ull); }
void sleepSeconds(double seconds)
{
    if (seconds > 0 && std::isfinite(seconds))
        current().sleepNanos(static_cast<uint64_t>(std::llround(seconds * 1e9)));
}

// The previous slots are read before installing, so the destructor can put them back.
ScopedVirtualClock::ScopedVirtualClock() : previous_(installed.load()), previousUi_(installedUi.load())
{
    install(&clock_);
    installUi(&clock_);
}

ScopedVirtualClock::~ScopedVirtualClock()
{
    installUi(previousUi_);
    install(previous_);
}

} // namespace platform::clock
