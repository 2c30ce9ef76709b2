/*
 * Looks up optional display functions in system frameworks at runtime, so the rest of the program
 * can check which exist before calling them. The shared instance opens five frameworks once, and
 * its constructor fills each function pointer through resolve, searching CoreGraphics before
 * SkyLight where a function has a CGS and an SLS name. capabilities folds those pointers into
 * feature flags. createDisplayInfoDictionary calls the CoreDisplay function only when it resolved,
 * and passes its result on only as a dictionary with string keys.
 */
#include "Core/PrivateAPIBridge.h"

#include <initializer_list>

namespace velmora {

namespace dl = platform::dl;
namespace priv = platform::priv;

namespace {

// Libraries in order, null handles skipped; names in order within each library; the
// first address found wins. A symbol is never searched outside the given libraries.
template <typename Fn>
Fn resolve(std::initializer_list<dl::Handle> libraries, std::initializer_list<const char*> names)
{
    // Libraries form the outer loop: with {coreGraphics, skyLight} and {"CGS…", "SLS…"}, both
    // names are tried in CoreGraphics before SkyLight is searched, so an SLS name found in
    // CoreGraphics beats a CGS name in SkyLight.
    for (dl::Handle library : libraries) {
        if (!library)
            continue;
        for (const char* name : names) {
            if (void* address = dl::dlsym(library, name))
                return reinterpret_cast<Fn>(address);
        }
    }
    // A null result marks the feature as absent; capabilities and createDisplayInfoDictionary test
    // the pointer before relying on it.
    return nullptr;
}

} // namespace

PrivateAPIBridge& PrivateAPIBridge::shared()
{
    // Allocated on first use and never deleted. The function-local static makes that first
    // initialization thread-safe, and the instance stays usable during static destruction.
    static PrivateAPIBridge* const instance = new PrivateAPIBridge();
    return *instance;
}

// Each framework is opened on its own, so one that fails leaves only its own functions unresolved.
PrivateAPIBridge::Frameworks PrivateAPIBridge::openFrameworks()
{
    Frameworks f;
    f.coreGraphics = dl::dlopen("/System/Library/Frameworks/CoreGraphics.framework/CoreGraphics", dl::RTLD_LAZY);
    f.skyLight = dl::dlopen("/System/Library/PrivateFrameworks/SkyLight.framework/SkyLight", dl::RTLD_LAZY);
    f.displayServices =
        dl::dlopen("/System/Library/PrivateFrameworks/DisplayServices.framework/DisplayServices", dl::RTLD_LAZY);
    f.coreDisplay = dl::dlopen("/System/Library/Frameworks/CoreDisplay.framework/CoreDisplay", dl::RTLD_LAZY);
    f.monitorPanel =
        dl::dlopen("/System/Library/PrivateFrameworks/MonitorPanel.framework/MonitorPanel", dl::RTLD_LAZY);
    return f;
}

// Delegating lets the resolving constructor also take a Frameworks value built elsewhere.
PrivateAPIBridge::PrivateAPIBridge() : PrivateAPIBridge(openFrameworks()) {}

// The CGS/SLS functions are searched in two frameworks under two names each. The others come from
// one framework under a single name.
PrivateAPIBridge::PrivateAPIBridge(const Frameworks& f)
    : cgsGetCurrentDisplayMode(resolve<priv::CGSGetCurrentDisplayModeFn>(
          {f.coreGraphics, f.skyLight}, {"CGSGetCurrentDisplayMode", "SLSGetCurrentDisplayMode"}))
    , cgsGetNumberOfDisplayModes(resolve<priv::CGSGetNumberOfDisplayModesFn>(
          {f.coreGraphics, f.skyLight}, {"CGSGetNumberOfDisplayModes", "SLSGetNumberOfDisplayModes"}))
    , cgsGetDisplayModeDescriptionOfLength(resolve<priv::CGSGetDisplayModeDescriptionOfLengthFn>(
          {f.coreGraphics, f.skyLight},
          {"CGSGetDisplayModeDescriptionOfLength", "SLSGetDisplayModeDescriptionOfLength"}))
    , cgsConfigureDisplayMode(resolve<priv::CGSConfigureDisplayModeFn>(
          {f.coreGraphics, f.skyLight}, {"CGSConfigureDisplayMode", "SLSConfigureDisplayMode"}))
    , cgsConfigureDisplayEnabled(resolve<priv::CGSConfigureDisplayEnabledFn>(
          {f.coreGraphics, f.skyLight}, {"CGSConfigureDisplayEnabled", "SLSConfigureDisplayEnabled"}))
    , cgsServiceForDisplayNumber(resolve<priv::CGSServiceForDisplayNumberFn>(
          {f.coreGraphics, f.skyLight}, {"CGSServiceForDisplayNumber", "SLSServiceForDisplayNumber"}))
    , displayServicesGetBrightness(
          resolve<priv::DisplayServicesGetBrightnessFn>({f.displayServices}, {"DisplayServicesGetBrightness"}))
    , displayServicesSetBrightness(
          resolve<priv::DisplayServicesSetBrightnessFn>({f.displayServices}, {"DisplayServicesSetBrightness"}))
    , displayServicesCanChangeBrightness(resolve<priv::DisplayServicesCanChangeBrightnessFn>(
          {f.displayServices}, {"DisplayServicesCanChangeBrightness"}))
    , displayServicesIsBuiltInDisplay(resolve<priv::DisplayServicesIsBuiltInDisplayFn>(
          {f.displayServices}, {"DisplayServicesIsBuiltInDisplay"}))
    , coreDisplayCreateInfoDictionary(resolve<priv::CoreDisplayCreateInfoDictionaryFn>(
          {f.coreDisplay}, {"CoreDisplay_DisplayCreateInfoDictionary"}))
    , monitorPanelLoaded(f.monitorPanel != nullptr)
    // The class is found whenever some loaded image defines it, whether or not
    // MonitorPanel itself opened.
    , mpDisplayClass(platform::objc::NSClassFromString(QStringLiteral("MPDisplay")))
{
}

PrivateAPIBridge::CapabilityReport PrivateAPIBridge::capabilities() const
{
    CapabilityReport report;
    // Listing modes needs all three functions together, so one missing pointer turns the flag off
    // even when the other two resolved.
    report.cgsModesAvailable =
        cgsGetCurrentDisplayMode && cgsGetNumberOfDisplayModes && cgsGetDisplayModeDescriptionOfLength;
    report.cgsConfigureModeAvailable = cgsConfigureDisplayMode != nullptr;
    report.cgsConfigureEnabledAvailable = cgsConfigureDisplayEnabled != nullptr;
    report.displayServicesAvailable = displayServicesGetBrightness && displayServicesSetBrightness;
    report.coreDisplayInfoAvailable = coreDisplayCreateInfoDictionary != nullptr;
    // Rotation follows the class lookup, not monitorPanelLoaded, so it can be reported while the
    // MonitorPanel framework itself failed to open.
    report.monitorPanelRotationAvailable = mpDisplayClass != nullptr;
    return report;
}

std::optional<platform::cf::Value> PrivateAPIBridge::createDisplayInfoDictionary(uint32_t display) const
{
    if (!coreDisplayCreateInfoDictionary)
        return std::nullopt;
    // The returned reference is ours; it is released when `info` goes out of scope
    // on every path.
    platform::cf::Value info = coreDisplayCreateInfoDictionary(display);
    const platform::cf::Value::Dictionary* entries = info.asDictionary();
    // A result that is not a dictionary yields nullopt, like a missing function.
    if (!entries)
        return std::nullopt;
    // One non-string key rejects the whole dictionary, so callers may assume every key is a
    // string. An empty dictionary passes.
    for (const auto& entry : *entries) {
        if (!entry.first.isString())
            return std::nullopt;
    }
    return info;
}

} // namespace velmora
