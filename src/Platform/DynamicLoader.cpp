// dlopen/dlsym over the simulated system frameworks, and the by-name class lookup
// for the MonitorPanel display class. Each (framework, exported name) pair has its
// own stand-in function, so the address dlsym hands out tells which library and
// which name the caller resolved; every stand-in acts on the current world.
#include "Platform/DynamicLoader.h"

#include "Platform/PrivateDisplay.h"
#include "Platform/Sim/World.h"

#include <atomic>
#include <cstring>

namespace platform::objc {
// Class values are compared by address in every lookup below, and g_mpDisplayClass is the only
// instance created, so `name` is never consulted by that code.
struct ClassObject {
    const char* name;
};
} // namespace platform::objc

namespace {

using sim::Framework;
using sim::World;
using namespace platform;

std::shared_ptr<World> world()
{
    return World::current();
}

// Calls per stand-in, indexed by (framework, prefix) x function. Besides helping
// diagnostics, the counter keeps every instantiation's code distinct, so no two
// stand-ins are folded onto one address.
std::atomic<uint64_t> g_stubCalls[4 * 6];

// Four instantiations are made, (0,0), (0,1), (1,0) and (1,1), each with six functions. That gives
// the 24 distinct addresses that match the 4 x 6 counter array.
template <int F, int P> // F: 0 CoreGraphics, 1 SkyLight; P: 0 "CGS", 1 "SLS"
struct PrivateStubs {
    // The counter index for this instantiation's function fn. For example, F=1, P=0, fn=2 gives
    // (2+0)*6+2 = 14; the range 0..23 fits g_stubCalls.
    static constexpr int slot(int fn) { return (F * 2 + P) * 6 + fn; }
    // Names the entry point the caller resolved. For example, F=1, P=1 with "ConfigureDisplayMode"
    // gives "SkyLight:SLSConfigureDisplayMode", which is passed to the world's configure calls.
    static QString via(const char* fn)
    {
        return QLatin1String(F == 0 ? "CoreGraphics:" : "SkyLight:") + QLatin1String(P == 0 ? "CGS" : "SLS") +
               QLatin1String(fn);
    }
    static cg::CGError getCurrentDisplayMode(uint32_t display, int32_t* modeNum)
    {
        ++g_stubCalls[slot(0)];
        return world()->cgsGetCurrentDisplayMode(display, modeNum);
    }
    static cg::CGError getNumberOfDisplayModes(uint32_t display, int32_t* count)
    {
        ++g_stubCalls[slot(1)];
        return world()->cgsGetNumberOfDisplayModes(display, count);
    }
    static cg::CGError getDisplayModeDescriptionOfLength(uint32_t display, int32_t index, priv::VLModesD4* record,
                                                         int32_t length)
    {
        ++g_stubCalls[slot(2)];
        // A null record is passed on as a null byte pointer rather than dereferenced.
        return world()->cgsGetDisplayModeDescription(display, index, record ? record->bytes : nullptr, length);
    }
    static cg::CGError configureDisplayMode(cg::CGDisplayConfigRef config, uint32_t display, int32_t modeNum)
    {
        ++g_stubCalls[slot(3)];
        return world()->cgsConfigureMode(config, display, modeNum, via("ConfigureDisplayMode"));
    }
    static cg::CGError configureDisplayEnabled(cg::CGDisplayConfigRef config, uint32_t display, bool enabled)
    {
        ++g_stubCalls[slot(4)];
        return world()->cgsConfigureEnabled(config, display, enabled, via("ConfigureDisplayEnabled"));
    }
    static void serviceForDisplayNumber(uint32_t display, uint32_t* service)
    {
        ++g_stubCalls[slot(5)];
        world()->cgsServiceForDisplayNumber(display, service);
    }
};

int32_t dsGetBrightness(uint32_t display, float* level)
{
    return world()->dsGetBrightness(display, level);
}
int32_t dsSetBrightness(uint32_t display, float level)
{
    return world()->dsSetBrightness(display, level);
}
bool dsCanChangeBrightness(uint32_t display)
{
    return world()->dsCanChangeBrightness(display);
}
bool dsIsBuiltInDisplay(uint32_t display)
{
    return world()->dsIsBuiltIn(display);
}
cf::Value coreDisplayCreateInfoDictionary(uint32_t display)
{
    return world()->coreDisplayInfoDictionary(display);
}

// Turns a function pointer into the untyped address stored in the table and returned as an IMP.
// Callers cast it back to the exact function type before calling.
template <typename Fn>
void* address(Fn fn)
{
    return reinterpret_cast<void*>(fn);
}

// One exported function. `address` is what dlsym hands out, and what exportedSymbolAt maps back to
// its framework and name.
struct Symbol {
    Framework framework;
    const char* name;
    void* address;
};

// Each static_cast to a priv::...Fn type checks at compile time that the stub's signature matches
// the declared function type. A mismatch fails to build instead of producing a wrongly typed
// address.
template <int F, int P>
void addPrivate(std::vector<Symbol>& out)
{
    using S = PrivateStubs<F, P>;
    const Framework fw = F == 0 ? Framework::CoreGraphics : Framework::SkyLight;
    const bool cgs = P == 0;
    out.push_back({fw, cgs ? "CGSGetCurrentDisplayMode" : "SLSGetCurrentDisplayMode",
                   address(static_cast<priv::CGSGetCurrentDisplayModeFn>(&S::getCurrentDisplayMode))});
    out.push_back({fw, cgs ? "CGSGetNumberOfDisplayModes" : "SLSGetNumberOfDisplayModes",
                   address(static_cast<priv::CGSGetNumberOfDisplayModesFn>(&S::getNumberOfDisplayModes))});
    out.push_back({fw, cgs ? "CGSGetDisplayModeDescriptionOfLength" : "SLSGetDisplayModeDescriptionOfLength",
                   address(static_cast<priv::CGSGetDisplayModeDescriptionOfLengthFn>(
                       &S::getDisplayModeDescriptionOfLength))});
    out.push_back({fw, cgs ? "CGSConfigureDisplayMode" : "SLSConfigureDisplayMode",
                   address(static_cast<priv::CGSConfigureDisplayModeFn>(&S::configureDisplayMode))});
    out.push_back({fw, cgs ? "CGSConfigureDisplayEnabled" : "SLSConfigureDisplayEnabled",
                   address(static_cast<priv::CGSConfigureDisplayEnabledFn>(&S::configureDisplayEnabled))});
    out.push_back({fw, cgs ? "CGSServiceForDisplayNumber" : "SLSServiceForDisplayNumber",
                   address(static_cast<priv::CGSServiceForDisplayNumberFn>(&S::serviceForDisplayNumber))});
}

// Built on the first call, with thread-safe static initialisation, as 4 x 6 private rows plus 5
// DisplayServices and CoreDisplay rows, 29 in all. No row belongs to MonitorPanel.
const std::vector<Symbol>& symbolTable()
{
    // Never destroyed: a thread still running as the process ends may look a symbol up.
    static const std::vector<Symbol>& table = *[] {
        auto* t = new std::vector<Symbol>;
        addPrivate<0, 0>(*t);
        addPrivate<0, 1>(*t);
        addPrivate<1, 0>(*t);
        addPrivate<1, 1>(*t);
        t->push_back({Framework::DisplayServices, "DisplayServicesGetBrightness",
                     address(static_cast<priv::DisplayServicesGetBrightnessFn>(&dsGetBrightness))});
        t->push_back({Framework::DisplayServices, "DisplayServicesSetBrightness",
                     address(static_cast<priv::DisplayServicesSetBrightnessFn>(&dsSetBrightness))});
        t->push_back({Framework::DisplayServices, "DisplayServicesCanChangeBrightness",
                     address(static_cast<priv::DisplayServicesCanChangeBrightnessFn>(&dsCanChangeBrightness))});
        t->push_back({Framework::DisplayServices, "DisplayServicesIsBuiltInDisplay",
                     address(static_cast<priv::DisplayServicesIsBuiltInDisplayFn>(&dsIsBuiltInDisplay))});
        t->push_back({Framework::CoreDisplay, "CoreDisplay_DisplayCreateInfoDictionary",
                     address(static_cast<priv::CoreDisplayCreateInfoDictionaryFn>(&coreDisplayCreateInfoDictionary))});
        return t;
    }();
    return table;
}

// One opaque object per framework; a handle is its address.
struct FrameworkImage {
    Framework framework;
};
// dlopen returns &g_images[i] for static_cast<Framework>(i), and dlsym then trusts
// image->framework. The entries must therefore stay in the enum's order, or a handle would resolve
// another framework's names.
const FrameworkImage g_images[sim::kFrameworkCount] = {
    {Framework::CoreGraphics}, {Framework::SkyLight}, {Framework::DisplayServices},
    {Framework::CoreDisplay},  {Framework::MonitorPanel},
};

// ---- the MonitorPanel display class -------------------------------------------

const objc::ClassObject g_mpDisplayClass{"MPDisplay"};

// `display` stays 0 from alloc until initWithCGSDisplayID: succeeds.
class MPDisplayObject final : public objc::Object {
public:
    uint32_t display = 0;
};

// Only the MPDisplay class can allocate; any other Class gets nullptr. The object is not yet bound
// to a display.
objc::Id mpAlloc(objc::Class cls)
{
    if (cls != &g_mpDisplayClass)
        return nullptr;
    return std::make_shared<MPDisplayObject>();
}

// Fails with nullptr when self is not an MPDisplayObject or the world reports the display offline.
// On success it returns the same self, so the caller uses the result as the instance.
objc::Id mpInitWithCGSDisplayID(const objc::Id& self, uint32_t display)
{
    auto obj = std::dynamic_pointer_cast<MPDisplayObject>(self);
    if (!obj || !world()->cgIsOnline(display))
        return nullptr;
    obj->display = display;
    return self;
}

// False for a null or foreign object, without asking the world.
bool mpCanChangeOrientation(const objc::Id& self)
{
    auto obj = std::dynamic_pointer_cast<MPDisplayObject>(self);
    return obj && world()->mpCanChangeOrientation(obj->display);
}

// Objects of any other type are ignored silently.
void mpSetOrientation(const objc::Id& self, int64_t degrees)
{
    if (auto obj = std::dynamic_pointer_cast<MPDisplayObject>(self))
        world()->mpSetOrientation(obj->display, degrees);
}

} // namespace

namespace sim {
std::optional<std::pair<Framework, QString>> exportedSymbolAt(const void* addr)
{
    if (!addr)
        return std::nullopt;
    for (const Symbol& s : symbolTable())
        if (s.address == addr)
            return std::make_pair(s.framework, QString::fromLatin1(s.name));
    return std::nullopt;
}
} // namespace sim

namespace platform::dl {

// The path must equal a framework path exactly. A known path still yields nullptr when the world
// says that framework does not open. Repeated opens return the same handle, and the mode is
// ignored.
Handle dlopen(const char* path, int /*mode*/)
{
    if (!path)
        return nullptr;
    for (int i = 0; i < sim::kFrameworkCount; ++i) {
        const auto fw = static_cast<Framework>(i);
        if (std::strcmp(path, sim::frameworkPath(fw)) == 0)
            return world()->frameworkOpens(fw) ? &g_images[i] : nullptr;
    }
    return nullptr;
}

// The handle counts only if it is one of g_images' addresses. The world must list the name as
// exported, and then the row must match both framework and name. For example,
// "CGSGetCurrentDisplayMode" on a SkyLight handle returns SkyLight's own CGS stub, not
// CoreGraphics'. An exported name with no row yields nullptr.
void* dlsym(Handle handle, const char* name)
{
    if (!handle || !name)
        return nullptr;
    const FrameworkImage* image = nullptr;
    for (const auto& candidate : g_images)
        if (&candidate == handle)
            image = &candidate;
    if (!image)
        return nullptr;
    const QString symbol = QString::fromLatin1(name);
    if (!world()->isSymbolExported(image->framework, symbol))
        return nullptr;
    for (const Symbol& s : symbolTable())
        if (s.framework == image->framework && std::strcmp(s.name, name) == 0)
            return s.address;
    return nullptr;
}

} // namespace platform::dl

namespace platform::objc {

// Needs the exact name and the world's report that the class is present; otherwise nullptr.
Class NSClassFromString(const QString& name)
{
    if (name == QLatin1String("MPDisplay") && world()->mpDisplayClassPresent())
        return &g_mpDisplayClass;
    return nullptr;
}

// The world's presence check comes first, so a hidden "alloc" yields nullptr. Any selector other
// than "alloc" yields nullptr even when the world lists it.
IMP class_getClassMethod(Class cls, const char* selector)
{
    if (cls != &g_mpDisplayClass || !selector || !world()->mpDisplaySelectorPresent(selector))
        return nullptr;
    if (std::strcmp(selector, "alloc") == 0)
        return address(static_cast<AllocIMP>(&mpAlloc));
    return nullptr;
}

// Only three selectors have implementations here, and each must also be reported present by the
// world.
IMP class_getInstanceMethod(Class cls, const char* selector)
{
    if (cls != &g_mpDisplayClass || !selector || !world()->mpDisplaySelectorPresent(selector))
        return nullptr;
    if (std::strcmp(selector, "initWithCGSDisplayID:") == 0)
        return address(static_cast<InitWithCGSDisplayIDIMP>(&mpInitWithCGSDisplayID));
    if (std::strcmp(selector, "canChangeOrientation") == 0)
        return address(static_cast<CanChangeOrientationIMP>(&mpCanChangeOrientation));
    if (std::strcmp(selector, "setOrientation:") == 0)
        return address(static_cast<SetOrientationIMP>(&mpSetOrientation));
    return nullptr;
}

} // namespace platform::objc
