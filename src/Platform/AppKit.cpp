// The AppKit screen list, pointer location and screen-parameters notification,
// answered by the simulated world; the pointer by the real one where the window side
// can tell where that is.
#include "Platform/AppKit.h"

#include "Platform/Sim/World.h"
#include "Platform/Sim/WorldImpl.h"

#include <mutex>

namespace platform::appkit {

namespace {
// Guards g_pointerSource: setPointerLocationSource and NSEvent_mouseLocation each take this mutex
// before touching the function.
std::mutex g_pointerSourceMutex;
PointerLocationSource g_pointerSource;

// Copies one simulated screen into the AppKit shape, field by field; the world's EDR potential and
// current values become the two extended-dynamic-range maxima.
NSScreen toScreen(const sim::World::Screen& s)
{
    NSScreen out;
    out.deviceDescription = s.deviceDescription;
    out.localizedName = s.localizedName;
    out.maximumPotentialExtendedDynamicRangeColorComponentValue = s.edrPotential;
    out.maximumExtendedDynamicRangeColorComponentValue = s.edrCurrent;
    out.frame = s.frame;
    out.visibleFrame = s.visibleFrame;
    return out;
}
} // namespace

std::vector<NSScreen> NSScreen_screens()
{
    std::vector<NSScreen> out;
    for (const auto& s : sim::World::current()->screens())
        out.push_back(toScreen(s));
    return out;
}

std::optional<NSScreen> NSScreen_main()
{
    if (auto s = sim::World::current()->mainScreen())
        return toScreen(*s);
    return std::nullopt;
}

// A position placed by the world's fixture wins; otherwise the installed source answers; an empty
// source, or one returning none, falls back to the world's default.
cg::CGPoint NSEvent_mouseLocation()
{
    const auto world = sim::World::current();
    if (!world->mouseLocationPlaced()) {
        PointerLocationSource source;
        {
            std::lock_guard lock(g_pointerSourceMutex);
            // The source is copied under the lock and called after it is released, so a slow
            // source never holds the mutex while setPointerLocationSource waits.
            source = g_pointerSource;
        }
        if (source)
            if (auto real = source())
                return *real;
    }
    return world->mouseLocation();
}

void setPointerLocationSource(PointerLocationSource source)
{
    std::lock_guard lock(g_pointerSourceMutex);
    g_pointerSource = std::move(source);
}

// Flipped rects include both min edges; unflipped ones exclude minY and include maxY, so with y
// spanning 0 to 10 a point at y 10 is inside only when unflipped.
bool NSMouseInRect(cg::CGPoint point, cg::CGRect rect, bool flipped)
{
    if (flipped)
        return point.x >= rect.minX() && point.x < rect.maxX() && point.y >= rect.minY() && point.y < rect.maxY();
    return point.x >= rect.minX() && point.x < rect.maxX() && point.y > rect.minY() && point.y <= rect.maxY();
}

// The returned token is what removeScreenParametersObserver needs to unregister this observer from
// the simulation hub.
ObserverToken addScreenParametersObserver(std::function<void()> observer)
{
    return sim::hub::addScreenObserver(std::move(observer));
}

void removeScreenParametersObserver(ObserverToken token)
{
    sim::hub::removeScreenObserver(token);
}

} // namespace platform::appkit
