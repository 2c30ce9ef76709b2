#pragma once
// The one source of time for the library. Nothing outside the platform layer reads
// std::chrono clocks or sleeps directly, so tests can swap in virtual time and a
// 5 s poll or a 55 ms DDC spacing costs no real time.
//
// There are two clocks, and each wait picks the one it is about:
// - the hardware clock (current(), and the shorthands below) times what the system and
//   its hardware need: DDC spacing and reply pauses, settle and rotation polls, the
//   simulated world's own delays. The programs run it ahead of real time when the
//   hardware is simulated (its sleeps pass at once).
// - the UI clock (ui()) times what a person sees or does: the HUD's hold and fades,
//   window animations, the pace of captured frames, the cooldown after a person's own
//   mode switch, input a person gives. It stays the system clock in the programs, so
//   hardware pauses never cut short what is on screen.
// Tests install one virtual clock as both, so neither costs them real time.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace platform::clock {

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic uptime in nanoseconds (never jumps; stands still while the machine
    // sleeps).
    virtual uint64_t monotonicNanos() = 0;
    // Time since boot in nanoseconds, the time asleep included (never jumps, never
    // stands still): one line of time that neither a setting of the wall clock nor a
    // suspend moves.
    virtual uint64_t bootNanos() = 0;
    // Wall-clock time in seconds since the Unix epoch (may jump).
    virtual double wallSeconds() = 0;
    // Names the boot whose line of time bootNanos() reads: every process of one boot of
    // the machine shares it, so two readings with the same name compare on that line.
    // Empty when it cannot be told (then no reading is known to share it).
    virtual std::string bootId() = 0;
    // Blocks the calling thread for the given time.
    virtual void sleepNanos(uint64_t nanos) = 0;
};

// The real clock (steady_clock / CLOCK_BOOTTIME / system_clock / this_thread::sleep_for).
class SystemClock final : public Clock {
public:
    uint64_t monotonicNanos() override;
    uint64_t bootNanos() override;
    double wallSeconds() override;
    // The kernel's boot ID, read once.
    std::string bootId() override;
    void sleepNanos(uint64_t nanos) override;
};

// Virtual time for tests. A sleep advances the clock by its length at once and
// returns; advance() moves it by hand. Listeners (the main-thread executor's timer
// list) are told after every change so delayed work can become due.
class VirtualClock final : public Clock {
public:
    explicit VirtualClock(uint64_t startMonotonicNanos = 1'000'000'000ull, double startWall = 1'800'000'000.0);
    uint64_t monotonicNanos() override;
    uint64_t bootNanos() override;
    double wallSeconds() override;
    // Each instance is a boot of its own, shared with no other clock or process.
    std::string bootId() override;
    void sleepNanos(uint64_t nanos) override;
    void advanceNanos(uint64_t nanos);
    void advanceSeconds(double seconds);
    // Moves only the wall clock (a user or NTP changing the time).
    void jumpWallSeconds(double delta);
    // The machine sleeps for `seconds`: the wall and boot clocks run on, the monotonic
    // one stands still.
    void suspendSeconds(double seconds);

private:
    std::mutex mutex_;
    uint64_t mono_;
    uint64_t boot_;
    double wall_;
    const std::string bootId_;
};

// The installed hardware clock; the system clock unless another was installed.
Clock& current();
// Installs the hardware clock (nullptr restores the system clock). Not owned.
void install(Clock* clock);
// The installed UI clock; the system clock unless a test installed another.
Clock& ui();
// Installs the UI clock (nullptr restores the system clock). Not owned.
void installUi(Clock* clock);

// Which of the two clocks a wait runs on.
enum class Timeline { hardware, ui };
Clock& of(Timeline timeline);

// Shorthands over the hardware clock, current().
uint64_t monotonicNanos();
double monotonicSeconds();
double wallSeconds();
void sleepNanos(uint64_t nanos);
void sleepMicros(uint64_t micros);
void sleepSeconds(double seconds);

// RAII: installs a VirtualClock as both clocks for the lifetime of the guard.
class ScopedVirtualClock {
public:
    ScopedVirtualClock();
    ~ScopedVirtualClock();
    VirtualClock& clock() { return clock_; }
    VirtualClock* operator->() { return &clock_; }

private:
    VirtualClock clock_;
    Clock* previous_;
    Clock* previousUi_;
};

} // namespace platform::clock
