// The keyboard's brightness, volume and mute keys, taken from an event tap, and the
// accessibility trust the tap needs.
#include "Input/HotkeyOSDService.h"

#include "Core/PersistenceStore.h"

#include "Platform/Accessibility.h"
#include "Platform/Dispatch.h"

namespace velmora {

namespace cg = platform::cg;
namespace cf = platform::cf;

namespace {

// Values compared against the NSEvent built from each tapped event. Only these five key codes are
// handled; every other event passes through.
constexpr uint32_t kSystemDefinedType = 14;
constexpr int16_t kAuxControlButtonsSubtype = 8;
constexpr int kKeyStatePressed = 0x0A;
constexpr int kKeyStateReleased = 0x0B;
constexpr int kSoundUp = 0;
constexpr int kSoundDown = 1;
constexpr int kBrightnessUp = 2;
constexpr int kBrightnessDown = 3;
constexpr int kMute = 7;

// Bits tested against the event's modifierFlags to choose the fine step and contrast mode.
constexpr uint64_t kShift = 0x20000;
constexpr uint64_t kControl = 0x40000;
constexpr uint64_t kOption = 0x80000;
constexpr uint64_t kCommand = 0x100000;

} // namespace

bool HotkeyOSDService::isAccessibilityTrusted() const
{
    return platform::ax::AXIsProcessTrusted();
}

bool HotkeyOSDService::checkAccessibility(bool prompt)
{
    // With prompt true the system may ask the user to grant accessibility access. Either way the
    // call returns the current trust, which startMediaKeyTap requires before creating the tap.
    return platform::ax::AXIsProcessTrustedWithOptions(
        cf::makeDictionary({{platform::ax::kAXTrustedCheckOptionPrompt, cf::Value::boolean(prompt)}}));
}

bool HotkeyOSDService::isMediaKeyTapRunning() const
{
    // Counts as running only if the port exists, is still valid and is enabled; a tap the system
    // has disabled reads as not running.
    return machPort_ && cg::CFMachPortIsValid(machPort_) && cg::CGEventTapIsEnabled(machPort_);
}

bool HotkeyOSDService::startMediaKeyTap()
{
    if (isMediaKeyTapRunning())
        return true;
    // A tap that is invalid or disabled is torn down before a new one is made, so at most one tap
    // is installed.
    stopMediaKeyTap();
    if (!checkAccessibility(false))
        return false;
    // An active tap at the head of the session, so the callback can swallow events. It listens for
    // event type 14 only, the same value as kSystemDefinedType, and gets `this` as user info.
    cg::CFMachPortRef port = cg::CGEventTapCreate(cg::kCGSessionEventTap, cg::kCGHeadInsertEventTap,
                                                  cg::kCGEventTapOptionDefault, cg::CGEventMask(1) << 14,
                                                  &mediaKeyEventTapCallback, this);
    if (!port)
        return false;
    cg::CFRunLoopSourceRef source = cg::CFMachPortCreateRunLoopSource(cg::kCFAllocatorDefault, port, 0);
    // On failure the port is invalidated and the fields stay null, so isMediaKeyTapRunning stays
    // false.
    if (!source) {
        cg::CFMachPortInvalidate(port);
        return false;
    }
    machPort_ = port;
    runLoopSource_ = source;
    cg::CFRunLoopAddSource(cg::CFRunLoopGetMain(), source, cg::kCFRunLoopCommonModes);
    cg::CGEventTapEnable(port, true);
    // Reports whether the tap actually ended up enabled.
    return isMediaKeyTapRunning();
}

void HotkeyOSDService::stopMediaKeyTap()
{
    if (machPort_) {
        cg::CGEventTapEnable(machPort_, false);
        if (runLoopSource_)
            cg::CFRunLoopRemoveSource(cg::CFRunLoopGetMain(), runLoopSource_, cg::kCFRunLoopCommonModes);
        cg::CFMachPortInvalidate(machPort_);
    }
    // The fields are cleared even when no tap existed, so a second call does nothing.
    machPort_ = nullptr;
    runLoopSource_ = nullptr;
}

cg::CGEventRef mediaKeyEventTapCallback(cg::CGEventTapProxy, cg::CGEventType type, cg::CGEventRef event,
                                        void* userInfo)
{
    if (!userInfo || !platform::dispatch::isMainThread())
        return event;
    auto* service = static_cast<HotkeyOSDService*>(userInfo);
    // The system disables a tap after a timeout or on user input. This turns it back on and passes
    // the notification through.
    if (type == cg::kCGEventTapDisabledByTimeout || type == cg::kCGEventTapDisabledByUserInput) {
        if (service->machPort_)
            cg::CGEventTapEnable(service->machPort_, true);
        return event;
    }
    // Returning null drops the key event so the system does not act on it; otherwise the event
    // goes on unchanged.
    return service->handleSystemDefinedCGEvent(event) ? nullptr : event;
}

bool HotkeyOSDService::handleSystemDefinedCGEvent(cg::CGEventRef event)
{
    // With media keys off in the config, every event passes through untouched.
    if (!persistence_.config().mediaKeysEnabled)
        return false;
    const auto nsEvent = platform::appkit::NSEvent_eventWithCGEvent(event);
    if (!nsEvent || nsEvent->type != kSystemDefinedType || nsEvent->subtype != kAuxControlButtonsSubtype)
        return false;
    // Key code in bits 16–31, key state in bits 8–15, repeat flag in bit 0. For example, data1
    // 0x00030A00 is key 3 (kBrightnessDown), pressed, not a repeat.
    const uint32_t data1 = uint32_t(uint64_t(nsEvent->data1) & 0xFFFFFFFFu);
    const int keyType = int((data1 >> 16) & 0xFFFF);
    const int keyState = int((data1 >> 8) & 0xFF);
    const bool repeat = (data1 & 1) != 0;
    if (keyState != kKeyStatePressed && keyState != kKeyStateReleased)
        return false;
    if (keyType != kSoundUp && keyType != kSoundDown && keyType != kBrightnessUp && keyType != kBrightnessDown &&
        keyType != kMute)
        return false;

    const auto display = resolveTargetDisplay();
    const uint64_t flags = nsEvent->modifierFlags;
    const bool option = flags & kOption;
    // Option+Shift picks the 1/64 step, otherwise 1/16. Option+Control+Command turns the
    // brightness keys into contrast keys.
    const double step = (option && (flags & kShift)) ? kFineStep : kHotkeyStep;
    const bool contrastMode = option && (flags & kControl) && (flags & kCommand);
    const bool pressed = keyState == kKeyStatePressed;

    if (keyType == kBrightnessUp || keyType == kBrightnessDown) {
        if (!display)
            return false;
        if (pressed) {
            HotkeyAction action;
            if (keyType == kBrightnessUp)
                action = contrastMode ? HotkeyAction::contrastUp : HotkeyAction::brightnessUp;
            else
                action = contrastMode ? HotkeyAction::contrastDown : HotkeyAction::brightnessDown;
            performAction(action, step, display);
        }
        // With a target display, brightness presses and releases are both swallowed, but only
        // presses act.
        return true;
    }
    // Volume and mute act only on a DDC display; otherwise the keys pass through to the system.
    if (!display || !display->ddcSupported)
        return false;
    if (!pressed)
        return true;
    if (keyType == kSoundUp)
        performAction(HotkeyAction::volumeUp, step, display);
    else if (keyType == kSoundDown)
        performAction(HotkeyAction::volumeDown, step, display);
    else if (!repeat)
        performAction(HotkeyAction::muteToggle, step, display);
    return true;
}

} // namespace velmora
