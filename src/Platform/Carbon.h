#pragma once
// Stand-in for the Carbon event manager's global hotkeys: the application's event
// dispatcher target, event handlers for hotkey-pressed events, hotkey registration and
// the hotkey ID carried by a pressed event. Handlers run on the main thread.
#include <cstddef>
#include <cstdint>

namespace platform::carbon {

using OSStatus = int32_t;
using OSType = uint32_t;
using UInt32 = uint32_t;

constexpr OSType fourCharCode(const char (&code)[5])
{
    return (OSType(uint8_t(code[0])) << 24) | (OSType(uint8_t(code[1])) << 16) | (OSType(uint8_t(code[2])) << 8) |
           OSType(uint8_t(code[3]));
}

constexpr OSStatus noErr = 0;
constexpr OSStatus paramErr = -50;
constexpr OSStatus eventParameterNotFoundErr = -9870;
constexpr OSStatus eventNotHandledErr = -9874;
constexpr OSStatus eventHotKeyExistsErr = -9878;
constexpr OSStatus eventHotKeyInvalidErr = -9879;

constexpr OSType kEventClassKeyboard = fourCharCode("keyb");
constexpr UInt32 kEventHotKeyPressed = 5;
constexpr UInt32 kEventHotKeyReleased = 6;
constexpr OSType kEventParamDirectObject = fourCharCode("----");
constexpr OSType typeEventHotKeyID = fourCharCode("hkid");

// Carbon modifier masks.
constexpr UInt32 cmdKey = 0x100;
constexpr UInt32 shiftKey = 0x200;
constexpr UInt32 optionKey = 0x800;
constexpr UInt32 controlKey = 0x1000;

struct EventTypeSpec {
    OSType eventClass = 0;
    UInt32 eventKind = 0;
};

struct EventHotKeyID {
    OSType signature = 0;
    UInt32 id = 0;
};
static_assert(sizeof(EventHotKeyID) == 8);

struct OpaqueEventTargetRef;
struct OpaqueEventHandlerRef;
struct OpaqueEventHotKeyRef;
struct OpaqueEventRef;
struct OpaqueEventHandlerCallRef;
using EventTargetRef = OpaqueEventTargetRef*;
using EventHandlerRef = OpaqueEventHandlerRef*;
using EventHotKeyRef = OpaqueEventHotKeyRef*;
using EventRef = OpaqueEventRef*;
using EventHandlerCallRef = OpaqueEventHandlerCallRef*;

using EventHandlerUPP = OSStatus (*)(EventHandlerCallRef nextHandler, EventRef event, void* userData);

EventTargetRef GetEventDispatcherTarget();
OSStatus InstallEventHandler(EventTargetRef target, EventHandlerUPP handler, UInt32 numTypes,
                             const EventTypeSpec* list, void* userData, EventHandlerRef* outRef);
OSStatus RemoveEventHandler(EventHandlerRef handlerRef);
// A combination already registered (by this process or another program) is refused
// with eventHotKeyExistsErr.
OSStatus RegisterEventHotKey(UInt32 hotKeyCode, UInt32 hotKeyModifiers, EventHotKeyID hotKeyID,
                             EventTargetRef target, UInt32 options, EventHotKeyRef* outRef);
OSStatus UnregisterEventHotKey(EventHotKeyRef hotKeyRef);
OSStatus GetEventParameter(EventRef event, OSType name, OSType desiredType, OSType* outActualType,
                           size_t bufferSize, size_t* outActualSize, void* outData);

} // namespace platform::carbon
