#pragma once
// Stand-in for CoreGraphics' event taps and the CoreFoundation mach port and run-loop
// source a tap is scheduled with. A tap's callback runs on the main thread (its source
// is added to the main run loop).
#include <cstdint>

namespace platform::cg {

using CGEventType = uint32_t;
using CGEventMask = uint64_t;
using CGEventFlags = uint64_t;
using CGEventTapLocation = uint32_t;
using CGEventTapPlacement = uint32_t;
using CGEventTapOptions = uint32_t;

constexpr CGEventTapLocation kCGSessionEventTap = 1;
constexpr CGEventTapPlacement kCGHeadInsertEventTap = 0;
constexpr CGEventTapOptions kCGEventTapOptionDefault = 0;
constexpr CGEventType kCGEventTapDisabledByTimeout = 0xFFFFFFFEu;
constexpr CGEventType kCGEventTapDisabledByUserInput = 0xFFFFFFFFu;
// NSEventTypeSystemDefined.
constexpr CGEventType kCGEventSystemDefined = 14;

// A tapped event. Opaque to the library: it reads one only through
// platform::appkit::NSEvent_eventWithCGEvent.
struct CGEvent;
using CGEventRef = CGEvent*;
struct CGEventTapProxyOpaque;
using CGEventTapProxy = CGEventTapProxyOpaque*;

using CGEventTapCallBack = CGEventRef (*)(CGEventTapProxy proxy, CGEventType type, CGEventRef event, void* userInfo);

struct CFMachPortOpaque;
using CFMachPortRef = CFMachPortOpaque*;
struct CFRunLoopSourceOpaque;
using CFRunLoopSourceRef = CFRunLoopSourceOpaque*;
struct CFRunLoopOpaque;
using CFRunLoopRef = CFRunLoopOpaque*;
using CFAllocatorRef = const void*;
constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;
// kCFRunLoopCommonModes.
constexpr const char* kCFRunLoopCommonModes = "kCFRunLoopCommonModes";

// Null when the tap cannot be created (for instance without accessibility trust).
CFMachPortRef CGEventTapCreate(CGEventTapLocation tap, CGEventTapPlacement place, CGEventTapOptions options,
                               CGEventMask eventsOfInterest, CGEventTapCallBack callback, void* userInfo);
void CGEventTapEnable(CFMachPortRef tap, bool enable);
bool CGEventTapIsEnabled(CFMachPortRef tap);
CFRunLoopSourceRef CFMachPortCreateRunLoopSource(CFAllocatorRef allocator, CFMachPortRef port, long order);
bool CFMachPortIsValid(CFMachPortRef port);
void CFMachPortInvalidate(CFMachPortRef port);
CFRunLoopRef CFRunLoopGetMain();
void CFRunLoopAddSource(CFRunLoopRef loop, CFRunLoopSourceRef source, const char* mode);
void CFRunLoopRemoveSource(CFRunLoopRef loop, CFRunLoopSourceRef source, const char* mode);

} // namespace platform::cg
