#pragma once
// The one place the library reaches display functions the operating system does not
// publish. Every entry is optional: a missing framework or symbol leaves it null, and
// each caller checks the entry before calling it and takes its own fallback.
#include "Platform/CoreFoundation.h"
#include "Platform/DynamicLoader.h"
#include "Platform/PrivateDisplay.h"

#include <cstdint>
#include <optional>

namespace velmora {

class PrivateAPIBridge final {
public:
    struct CapabilityReport {
        bool cgsModesAvailable = false;
        bool cgsConfigureModeAvailable = false;
        bool cgsConfigureEnabledAvailable = false;
        bool displayServicesAvailable = false;
        bool coreDisplayInfoAvailable = false;
        bool monitorPanelRotationAvailable = false;

        bool operator==(const CapabilityReport&) const = default;
    };

    // The process-wide bridge, resolved on first use and kept until the process ends.
    static PrivateAPIBridge& shared();

    // Resolves every entry afresh against what the frameworks export right now. The
    // programs only ever use shared(); a separate bridge lets a test see the effect
    // of frameworks or symbols that it removed from the system.
    PrivateAPIBridge();
    PrivateAPIBridge(const PrivateAPIBridge&) = delete;
    PrivateAPIBridge& operator=(const PrivateAPIBridge&) = delete;

    // Entries, null when not found. Set once at creation and never changed, so any
    // thread may read them.
    const platform::priv::CGSGetCurrentDisplayModeFn cgsGetCurrentDisplayMode;
    const platform::priv::CGSGetNumberOfDisplayModesFn cgsGetNumberOfDisplayModes;
    const platform::priv::CGSGetDisplayModeDescriptionOfLengthFn cgsGetDisplayModeDescriptionOfLength;
    const platform::priv::CGSConfigureDisplayModeFn cgsConfigureDisplayMode;
    const platform::priv::CGSConfigureDisplayEnabledFn cgsConfigureDisplayEnabled;
    const platform::priv::CGSServiceForDisplayNumberFn cgsServiceForDisplayNumber;
    const platform::priv::DisplayServicesGetBrightnessFn displayServicesGetBrightness;
    const platform::priv::DisplayServicesSetBrightnessFn displayServicesSetBrightness;
    const platform::priv::DisplayServicesCanChangeBrightnessFn displayServicesCanChangeBrightness;
    const platform::priv::DisplayServicesIsBuiltInDisplayFn displayServicesIsBuiltInDisplay;
    const platform::priv::CoreDisplayCreateInfoDictionaryFn coreDisplayCreateInfoDictionary;
    const bool monitorPanelLoaded;
    const platform::objc::Class mpDisplayClass;

    // Which groups of entries were found; computed on every read.
    CapabilityReport capabilities() const;

    // The CoreDisplay information dictionary of a display: a dictionary Value whose
    // keys are all strings. None when the entry is missing, answers null, answers
    // something other than a dictionary, or uses a key that is not a string.
    std::optional<platform::cf::Value> createDisplayInfoDictionary(uint32_t display) const;

private:
    struct Frameworks {
        platform::dl::Handle coreGraphics = nullptr;
        platform::dl::Handle skyLight = nullptr;
        platform::dl::Handle displayServices = nullptr;
        platform::dl::Handle coreDisplay = nullptr;
        platform::dl::Handle monitorPanel = nullptr;
    };
    static Frameworks openFrameworks();
    explicit PrivateAPIBridge(const Frameworks& frameworks);
};

} // namespace velmora
