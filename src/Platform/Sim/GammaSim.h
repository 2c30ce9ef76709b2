#pragma once
// The window server's per-display gamma transfer tables, as the simulated world keeps
// them: what each screen shows now, a log of loads and restores, and injectable
// errors. The tables live in the current world (replacing the world resets them) and
// are never saved: they die with the process, as on the real system.
#include "Platform/CoreGraphics.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace sim {
class World;
}

namespace sim::gamma {

struct Tables {
    std::vector<float> red, green, blue;
    bool operator==(const Tables&) const = default;
};

// The system's own ramp (what a screen shows before any load and after a restore).
Tables identity();

// What the screen of `display` shows now: the last tables loaded, or the system's ramp.
Tables shown(platform::cg::CGDirectDisplayID display);
// True when the display shows tables loaded by a program (not the system's ramp).
bool isAdjusted(platform::cg::CGDirectDisplayID display);

struct Event {
    enum class Kind { Load, Restore } kind;
    platform::cg::CGDirectDisplayID display = 0; // 0 for a restore
    platform::cg::CGError result = 0;
};
// The most recent events (bounded; oldest dropped first) and running totals.
std::vector<Event> events();
uint64_t loadCount();
uint64_t restoreCount();
void clearEvents();

// The window server forgets a display's tables when the display leaves the system: once
// back (plugged in again) it shows the system's ramp until a program loads tables again.
void forgetDisplay(World& world, platform::cg::CGDirectDisplayID display);

// Every later load for `display` answers `error` (nullopt removes the fault).
void injectLoadError(platform::cg::CGDirectDisplayID display, std::optional<platform::cg::CGError> error);

} // namespace sim::gamma
