#pragma once
// Keyboard input turned into display actions: global hotkeys registered with the
// Carbon event manager, the keyboard's brightness, volume and mute keys taken from an
// event tap, one dispatcher for both, and the on-screen HUD that confirms each action.
// Everything runs on the main thread.
#include "Input/OSDHUD.h"
#include "Models/DisplayModels.h"
#include "Models/ServiceProtocols.h"

#include "Platform/AppKit.h"
#include "Platform/CGEventTap.h"
#include "Platform/Carbon.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace platform::appkit {
class NSPanel;
}

namespace velmora {

class PersistenceStore;

class HotkeyOSDService : public HotkeyOSDManaging {
public:
    // The signature of every hotkey this program registers ('VLMR').
    static constexpr platform::carbon::OSType kHotKeySignature = platform::carbon::fourCharCode("VLMR");
    static constexpr double kHotkeyStep = 1.0 / 16.0;
    static constexpr double kFineStep = 1.0 / 64.0;
    // The HUD's shortest hold, and the longest one the clock counts in nanoseconds
    // (2^64 ns; a longer or infinite request is cut to this).
    static constexpr double kMinimumHold = 0.2;
    static constexpr double kMaximumHold = 18446744073.709551616;

    // The process-wide service over the shared display manager, brightness service, XDR
    // service and store; never destroyed.
    static HotkeyOSDService& shared();

    // xdrService: none means XDRService::shared(). The collaborators must outlive the
    // service. Destroying the service unregisters its hotkeys and stops its tap first,
    // so neither ever calls into a service that is gone.
    HotkeyOSDService(DisplayManaging& displayManager, BrightnessControlling& brightnessService,
                     XDRControlling* xdrService, PersistenceStore& persistence);
    ~HotkeyOSDService() override;
    HotkeyOSDService(const HotkeyOSDService&) = delete;
    HotkeyOSDService& operator=(const HotkeyOSDService&) = delete;

    // Called first, synchronously, for every action, with the action and the target
    // display's ID (none without a display).
    std::function<void(HotkeyAction, std::optional<uint32_t>)> onHotkeyAction;

    bool isAccessibilityTrusted() const override;
    bool isMediaKeyTapRunning() const override;
    bool checkAccessibility(bool prompt) override;
    bool startMediaKeyTap() override;
    void stopMediaKeyTap() override;
    void registerHotkeys(const std::vector<HotkeyBinding>& bindings) override;
    void unregisterAllHotkeys() override;
    void showOSD(const QString& symbol, const QString& title, std::optional<double> value,
                 std::optional<uint32_t> displayID, double duration) override;

    // A look inside, for checks and diagnostics.
    const OSDHUDState& osdState() const { return *osdState_; }
    const platform::appkit::NSPanel* osdPanel() const { return osdPanel_.get(); }
    uint64_t osdGeneration() const { return osdGeneration_; }
    uint32_t nextHotKeyID() const { return nextHotKeyID_; }
    // Registered hotkey IDs with their bindings.
    std::map<uint32_t, HotkeyBinding> registeredHotKeys() const;
    bool hasHotKeyHandler() const { return hotKeyHandlerRef_ != nullptr; }

    // The Carbon modifier masks of a binding's stored modifier flags.
    static uint32_t carbonModifiers(uint32_t modifierFlags);

private:
    friend platform::carbon::OSStatus carbonHotKeyCallback(platform::carbon::EventHandlerCallRef nextHandler,
                                                           platform::carbon::EventRef event, void* userData);
    friend platform::cg::CGEventRef mediaKeyEventTapCallback(platform::cg::CGEventTapProxy proxy,
                                                             platform::cg::CGEventType type,
                                                             platform::cg::CGEventRef event, void* userInfo);

    struct Registration {
        platform::carbon::EventHotKeyRef ref = nullptr;
        HotkeyBinding binding;
    };

    std::optional<DisplayInfo> resolveTargetDisplay();
    void performAction(HotkeyAction action, double step, const std::optional<DisplayInfo>& display);
    void carryOut(HotkeyAction action, double step, const DisplayInfo& display, const AppConfig& snapshot);
    void showActionOSD(const AppConfig& snapshot, const DisplayInfo& display, const QString& symbol,
                       const QString& suffix, std::optional<double> value);
    bool handleSystemDefinedCGEvent(platform::cg::CGEventRef event);
    platform::appkit::NSPanel& ensureOSDPanel();
    void positionOSDPanel(platform::appkit::NSPanel& panel, std::optional<uint32_t> displayID);
    std::optional<platform::appkit::NSScreen> screenUnderMouse();

    DisplayManaging& displayManager_;
    BrightnessControlling& brightnessService_;
    XDRControlling& xdrService_;
    PersistenceStore& persistence_;

    platform::cg::CFMachPortRef machPort_ = nullptr;
    platform::cg::CFRunLoopSourceRef runLoopSource_ = nullptr;
    platform::carbon::EventHandlerRef hotKeyHandlerRef_ = nullptr;
    uint32_t nextHotKeyID_ = 1;
    std::map<uint32_t, Registration> registeredHotKeys_;
    std::unique_ptr<OSDHUDState> osdState_;
    std::unique_ptr<platform::appkit::NSPanel> osdPanel_;
    std::shared_ptr<bool> osdDismissTask_; // the pending hide task's cancellation flag
    uint64_t osdGeneration_ = 0;
    // Shared with queued tasks, which do nothing once the service is gone.
    std::shared_ptr<HotkeyOSDService*> self_;
};

platform::carbon::OSStatus carbonHotKeyCallback(platform::carbon::EventHandlerCallRef nextHandler,
                                                platform::carbon::EventRef event, void* userData);
platform::cg::CGEventRef mediaKeyEventTapCallback(platform::cg::CGEventTapProxy proxy, platform::cg::CGEventType type,
                                                  platform::cg::CGEventRef event, void* userInfo);

} // namespace velmora
