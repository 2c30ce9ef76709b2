// CoreGraphics display calls, answered by the simulated world. (The gamma
// transfer-table calls live with the simulated colour pipeline.)
#include "Platform/CoreGraphics.h"

#include "Platform/Sim/World.h"

namespace platform::cg {

namespace {
// The world is fetched anew on every call and dereferenced without a check, so one must be current
// whenever any function here runs.
std::shared_ptr<sim::World> world()
{
    return sim::World::current();
}
} // namespace

// Online and active lists share one world query; the flag picks active displays only. Count-only
// use with a null buffer is left to the world.
CGError CGGetOnlineDisplayList(uint32_t maxDisplays, CGDirectDisplayID* displays, uint32_t* displayCount)
{
    return world()->cgGetDisplayList(false, maxDisplays, displays, displayCount);
}

CGError CGGetActiveDisplayList(uint32_t maxDisplays, CGDirectDisplayID* displays, uint32_t* displayCount)
{
    return world()->cgGetDisplayList(true, maxDisplays, displays, displayCount);
}

// Each of these forwards the ID unchanged; the world decides what an unknown display returns.
uint32_t CGDisplayVendorNumber(CGDirectDisplayID display) { return world()->cgVendorNumber(display); }
uint32_t CGDisplayModelNumber(CGDirectDisplayID display) { return world()->cgModelNumber(display); }
uint32_t CGDisplaySerialNumber(CGDirectDisplayID display) { return world()->cgSerialNumber(display); }

// An empty answer from the world becomes a null Value, so callers test `isNull()` rather than an
// optional.
cf::Value CGDisplayCreateUUIDFromDisplayID(CGDirectDisplayID display)
{
    if (auto u = world()->cgUuid(display))
        return cf::Value::uuid(*u);
    return {};
}

// Any Value that is not of kind Uuid, including null, gives a null Value. QUuid's brace-free text
// is lower-case hex, so `toUpper` makes it upper-case.
cf::Value CFUUIDCreateString(const cf::Value& uuid)
{
    auto u = uuid.asUuid();
    if (!u)
        return {};
    return cf::Value::string(u->toString(QUuid::WithoutBraces).toUpper());
}

bool CGDisplayIsBuiltin(CGDirectDisplayID display) { return world()->cgIsBuiltin(display); }
bool CGDisplayIsOnline(CGDirectDisplayID display) { return world()->cgIsOnline(display); }
bool CGDisplayIsActive(CGDirectDisplayID display) { return world()->cgIsActive(display); }
bool CGDisplayIsInMirrorSet(CGDirectDisplayID display) { return world()->cgIsInMirrorSet(display); }
bool CGDisplayIsMain(CGDirectDisplayID display) { return world()->cgIsMain(display); }
CGDirectDisplayID CGDisplayMirrorsDisplay(CGDirectDisplayID display) { return world()->cgMirrorsDisplay(display); }
CGDirectDisplayID CGMainDisplayID() { return world()->cgMainDisplayID(); }
CGRect CGDisplayBounds(CGDirectDisplayID display) { return world()->cgBounds(display); }
CGSize CGDisplayScreenSize(CGDirectDisplayID display) { return world()->cgScreenSize(display); }
double CGDisplayRotation(CGDirectDisplayID display) { return world()->cgRotation(display); }

// The options are ignored, and the world's answer is passed back unchanged, so it need not be an
// array of modes.
cf::Value CGDisplayCopyAllDisplayModes(CGDirectDisplayID display, const cf::Value& /*options*/)
{
    return world()->cgCopyAllDisplayModes(display);
}

CGDisplayModeRef CGDisplayCopyDisplayMode(CGDirectDisplayID display)
{
    return world()->cgCopyDisplayMode(display);
}

// These getters return zero for a null mode instead of dereferencing it.
int32_t CGDisplayModeGetIODisplayModeID(const CGDisplayModeRef& mode) { return mode ? mode->ioDisplayModeID() : 0; }
size_t CGDisplayModeGetWidth(const CGDisplayModeRef& mode) { return mode ? mode->width() : 0; }
size_t CGDisplayModeGetHeight(const CGDisplayModeRef& mode) { return mode ? mode->height() : 0; }
size_t CGDisplayModeGetPixelWidth(const CGDisplayModeRef& mode) { return mode ? mode->pixelWidth() : 0; }
size_t CGDisplayModeGetPixelHeight(const CGDisplayModeRef& mode) { return mode ? mode->pixelHeight() : 0; }
double CGDisplayModeGetRefreshRate(const CGDisplayModeRef& mode) { return mode ? mode->refreshRate() : 0.0; }

// The world fills in the transaction handle; the configure, complete and cancel calls below take
// that handle back.
CGError CGBeginDisplayConfiguration(CGDisplayConfigRef* config)
{
    return world()->cgBeginConfiguration(config);
}

// The options are ignored; only the display and mode reach the world.
CGError CGConfigureDisplayWithDisplayMode(CGDisplayConfigRef config, CGDirectDisplayID display,
                                          const CGDisplayModeRef& mode, const cf::Value& /*options*/)
{
    return world()->cgConfigureMode(config, display, mode);
}

CGError CGConfigureDisplayOrigin(CGDisplayConfigRef config, CGDirectDisplayID display, int32_t x, int32_t y)
{
    return world()->cgConfigureOrigin(config, display, x, y);
}

CGError CGConfigureDisplayMirrorOfDisplay(CGDisplayConfigRef config, CGDirectDisplayID display,
                                          CGDirectDisplayID master)
{
    return world()->cgConfigureMirror(config, display, master);
}

// The configure option is passed through; what it changes is up to the world.
CGError CGCompleteDisplayConfiguration(CGDisplayConfigRef config, CGConfigureOption option)
{
    return world()->cgComplete(config, option);
}

CGError CGCancelDisplayConfiguration(CGDisplayConfigRef config)
{
    return world()->cgCancel(config);
}

// Registering and removing both pass the callback and userInfo pair to the world; matching the
// pair on removal is left to it.
CGError CGDisplayRegisterReconfigurationCallback(CGDisplayReconfigurationCallBack callback, void* userInfo)
{
    return world()->cgRegisterCallback(callback, userInfo);
}

CGError CGDisplayRemoveReconfigurationCallback(CGDisplayReconfigurationCallBack callback, void* userInfo)
{
    return world()->cgRemoveCallback(callback, userInfo);
}

} // namespace platform::cg
