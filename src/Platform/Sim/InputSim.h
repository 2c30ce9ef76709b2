#pragma once
// The simulated keyboard input of the world: the Carbon hotkey registry (this
// process's registrations and combinations other programs hold) with its handler
// chain, event taps with their run-loop sources, accessibility trust and its prompt,
// and the hotkey presses and media-key events that tests and the world file deliver.
// Lives in the current world; replacing the world resets it. Trust is kept in the
// state file's "accessibility" section when the world persists its state.
#include "Platform/CGEventTap.h"
#include "Platform/Carbon.h"

#include <QJsonValue>
#include <QString>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace platform::cg {
// What a tapped event carries.
struct CGEvent {
    CGEventType type = kCGEventSystemDefined;
    int16_t subtype = 8;
    int64_t data1 = 0;
    uint64_t flags = 0;
    bool convertible = true; // false: NSEvent(cgEvent:) answers none
};
} // namespace platform::cg

namespace sim {
class World;
}

namespace sim::input {

namespace carbon = platform::carbon;

// ---- Carbon hotkeys
struct HotKeyRegistration {
    uint32_t keyCode = 0;
    uint32_t modifiers = 0; // Carbon masks
    carbon::EventHotKeyID hotKeyID;
};
// This process's live registrations, oldest first.
std::vector<HotKeyRegistration> registeredHotKeys();
int installedHandlerCount();
// Handlers installed (and, separately, removed) since the world was made.
int handlerInstalls();
// A combination another program holds (RegisterEventHotKey refuses it).
void setForeignHotKey(uint32_t keyCode, uint32_t carbonModifiers, bool taken = true);

struct CarbonFaults {
    carbon::OSStatus installHandler = carbon::noErr; // InstallEventHandler answers this
    carbon::OSStatus registerHotKey = carbon::noErr; // every RegisterEventHotKey answers this
    bool getEventParameterFails = false;
};
void setCarbonFaults(const CarbonFaults& faults);

// Presses a combination. When this process registered it, the press goes, on the main
// thread, to the installed handlers, newest first, until one answers something other
// than eventNotHandledErr; that answer is returned. eventNotHandledErr when no handler
// took it or the combination is not registered here.
carbon::OSStatus pressHotKey(uint32_t keyCode, uint32_t carbonModifiers);

// A hand-made hotkey-pressed event, for the odd cases: any signature and ID, no event
// at all, or delivery on the calling thread even when that is not the main thread.
struct RawHotKeyEvent {
    carbon::EventHotKeyID hotKeyID;
    bool noEvent = false;
    bool onCallingThread = false;
};
carbon::OSStatus deliverHotKeyEvent(const RawHotKeyEvent& event);

// ---- event taps
struct TapFaults {
    bool createFails = false;
    bool sourceFails = false;
};
void setTapFaults(const TapFaults& faults);

struct TapInfo {
    uint32_t location = 0;
    uint32_t placement = 0;
    uint32_t options = 0;
    uint64_t mask = 0;
    bool valid = false;
    bool enabled = false;
    bool sourceOnMainRunLoop = false;
};
// Taps that are still valid, oldest first.
std::vector<TapInfo> liveTaps();
int tapsCreated();

// The low 32 bits of a media key's data1: key type in bits 16-31, 0x0A pressed /
// 0x0B released in bits 8-15, the repeat flag in bit 0.
int64_t mediaKeyData1(int keyType, bool pressed, bool repeat = false);

struct SystemEvent {
    platform::cg::CGEvent event;
    bool onCallingThread = false; // deliver on the calling thread even off the main thread
};
enum class TapOutcome { NoTap, Passed, Removed };
// Hands the event to every enabled tap whose mask includes its type, newest first, on
// the main thread; Removed as soon as one removes it.
TapOutcome postSystemEvent(const SystemEvent& event);
// Shorthand: a system-defined media-key event (subtype 8).
TapOutcome postMediaKey(int keyType, bool pressed, uint64_t modifierFlags = 0, bool repeat = false);
// The system disables every enabled tap and sends its callback the matching notification.
void disableTaps(bool byTimeout);

// ---- accessibility
void setAccessibilityTrusted(bool trusted);
bool accessibilityTrusted();
// Whether the user grants access when the system shows its request (default true).
void setPromptGrantsTrust(bool grants);
int promptCount();

// ---- scripted input from the world file: delivered on the main thread, `at` seconds
// of platform time after this process first installs a hotkey handler or creates a tap.
struct ScriptedEvent {
    enum class Kind { HotKey, MediaKey, TapDisabled };
    double at = 0;
    Kind kind = Kind::HotKey;
    uint32_t keyCode = 0;
    uint32_t modifiers = 0; // Carbon masks for a hotkey, device-independent flags for a media key
    int keyType = 0;
    bool press = true;
    bool release = true;
    bool repeat = false;
    bool byTimeout = true;
};
// Reads the world file's "input" object into the world. On a problem answers
// (place in the file relative to "input", problem).
std::optional<std::pair<QString, QString>> applyWorldFileSection(World& world, const QJsonValue& section);

} // namespace sim::input
