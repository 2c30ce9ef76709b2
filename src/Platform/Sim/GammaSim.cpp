// Gamma transfer tables of the simulated window server.
#include "Platform/Sim/GammaSim.h"

#include "Platform/CoreGraphics.h"
#include "Platform/Sim/World.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

namespace sim::gamma {

namespace {

constexpr uint32_t kSystemSampleCount = 256;
constexpr size_t kEventLogCapacity = 1024;

// One instance per world, found through the world's extension. `mutex` guards every field below
// it.
struct GammaState {
    std::mutex mutex;
    std::map<uint32_t, Tables> loaded; // displays showing a program's tables
    // Injected faults. A load checks these before it checks whether the display is online or
    // whether its arguments are valid.
    std::map<uint32_t, platform::cg::CGError> loadErrors;
    std::deque<Event> events;
    // These count every load and restore call, failed ones included. Only clearEvents sets them
    // back to zero.
    uint64_t loads = 0;
    uint64_t restores = 0;

    void record(Event e)
    {
        // This keeps the log at no more than kEventLogCapacity entries: once 1024 are held, each
        // new event drops the oldest one.
        if (events.size() == kEventLogCapacity)
            events.pop_front();
        events.push_back(e);
    }
};

// Keeps the world alive while its state is used, so a concurrent replacement of the
// world cannot pull the state away mid-call.
struct Access {
    // Members initialise in declaration order, so `world` is set before `state` is looked up in
    // it; swapping the two lines would read an empty pointer.
    std::shared_ptr<World> world = World::current();
    GammaState& state = world->extension<GammaState>();
};

const Tables& systemRamp()
{
    // Built once on first use and shared by every world. Sample i is i/255, so sample 0 is 0.0,
    // sample 255 is 1.0 and sample 128 is about 0.502.
    static const Tables ramp = [] {
        Tables t;
        t.red.resize(kSystemSampleCount);
        for (uint32_t i = 0; i < kSystemSampleCount; ++i)
            t.red[i] = float(double(i) / double(kSystemSampleCount - 1));
        t.green = t.red;
        t.blue = t.red;
        return t;
    }();
    return ramp;
}

} // namespace

Tables identity() { return systemRamp(); }

Tables shown(platform::cg::CGDirectDisplayID display)
{
    Access a;
    std::lock_guard lock(a.state.mutex);
    auto it = a.state.loaded.find(display);
    return it == a.state.loaded.end() ? systemRamp() : it->second;
}

bool isAdjusted(platform::cg::CGDirectDisplayID display)
{
    Access a;
    std::lock_guard lock(a.state.mutex);
    return a.state.loaded.count(display) != 0;
}

std::vector<Event> events()
{
    Access a;
    std::lock_guard lock(a.state.mutex);
    return {a.state.events.begin(), a.state.events.end()};
}

uint64_t loadCount()
{
    Access a;
    std::lock_guard lock(a.state.mutex);
    return a.state.loads;
}

uint64_t restoreCount()
{
    Access a;
    std::lock_guard lock(a.state.mutex);
    return a.state.restores;
}

void clearEvents()
{
    Access a;
    std::lock_guard lock(a.state.mutex);
    a.state.events.clear();
    a.state.loads = 0;
    a.state.restores = 0;
}

void forgetDisplay(World& world, platform::cg::CGDirectDisplayID display)
{
    // This works on the world it is given rather than on World::current(), so it takes no Access
    // and does not keep that world alive.
    GammaState& state = world.extension<GammaState>();
    std::lock_guard lock(state.mutex);
    state.loaded.erase(display);
}

void injectLoadError(platform::cg::CGDirectDisplayID display, std::optional<platform::cg::CGError> error)
{
    Access a;
    std::lock_guard lock(a.state.mutex);
    if (error)
        a.state.loadErrors[display] = *error;
    else
        a.state.loadErrors.erase(display);
}

} // namespace sim::gamma

namespace platform::cg {

using sim::gamma::Access;

// Order of outcomes: an injected error wins, then an offline display, then a table shorter than 2
// or any null table. Every call counts as a load and logs an event, whatever its result.
CGError CGSetDisplayTransferByTable(CGDirectDisplayID display, uint32_t tableSize, const CGGammaValue* redTable,
                                    const CGGammaValue* greenTable, const CGGammaValue* blueTable)
{
    // Asked before taking the gamma lock: the display list has its own.
    const bool online = CGDisplayIsOnline(display);
    Access a;
    std::lock_guard lock(a.state.mutex);
    ++a.state.loads;
    CGError result = kCGErrorSuccess;
    if (auto it = a.state.loadErrors.find(display); it != a.state.loadErrors.end())
        result = it->second;
    else if (!online)
        result = kCGErrorIllegalArgument;
    else if (tableSize < 2 || !redTable || !greenTable || !blueTable)
        result = kCGErrorIllegalArgument;
    if (result == kCGErrorSuccess) {
        // operator[] creates the entry on first load. assign replaces the whole table, so a
        // shorter load also shrinks what shown() returns.
        sim::gamma::Tables& t = a.state.loaded[display];
        t.red.assign(redTable, redTable + tableSize);
        t.green.assign(greenTable, greenTable + tableSize);
        t.blue.assign(blueTable, blueTable + tableSize);
    }
    a.state.record({sim::gamma::Event::Kind::Load, display, result});
    return result;
}

CGError CGGetDisplayTransferByTable(CGDirectDisplayID display, uint32_t capacity, CGGammaValue* redTable,
                                    CGGammaValue* greenTable, CGGammaValue* blueTable, uint32_t* sampleCount)
{
    // Cleared before any check, so every failure leaves *sampleCount at 0.
    if (sampleCount)
        *sampleCount = 0;
    if (!CGDisplayIsOnline(display))
        return kCGErrorIllegalArgument;
    if (!redTable || !greenTable || !blueTable || !sampleCount)
        return kCGErrorIllegalArgument;
    // shown() takes its own Access and lock, so no gamma lock is held in this function.
    const sim::gamma::Tables t = sim::gamma::shown(display);
    // This copies only what fits. For example, a capacity of 1024 against the system ramp gives n
    // = 256; a capacity of 0 copies nothing and still succeeds.
    const uint32_t n = std::min<uint32_t>(capacity, uint32_t(t.red.size()));
    std::copy_n(t.red.begin(), n, redTable);
    std::copy_n(t.green.begin(), n, greenTable);
    std::copy_n(t.blue.begin(), n, blueTable);
    *sampleCount = n;
    return kCGErrorSuccess;
}

void CGDisplayRestoreColorSyncSettings()
{
    Access a;
    std::lock_guard lock(a.state.mutex);
    ++a.state.restores;
    // This drops the loaded tables of every display at once, so each one shows the system ramp
    // again.
    a.state.loaded.clear();
    a.state.record({sim::gamma::Event::Kind::Restore, 0, kCGErrorSuccess});
}

} // namespace platform::cg
