#pragma once
// Stand-in for the AppKit screen list (NSScreen), the pointer location and the
// screen-parameters notification. Coordinates are AppKit's: origin at the bottom-left
// of the primary screen, y up.
#include "Platform/CoreFoundation.h"
#include "Platform/CoreGraphics.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace platform::appkit {

struct NSScreen {
    // Holds "NSScreenNumber" (normally the display ID as a number; may be absent or not a number).
    cf::Value deviceDescription;
    QString localizedName;
    double maximumPotentialExtendedDynamicRangeColorComponentValue = 1.0;
    double maximumExtendedDynamicRangeColorComponentValue = 1.0;
    cg::CGRect frame;
    cg::CGRect visibleFrame;
};

// The screens in the system's order, read afresh on every call.
std::vector<NSScreen> NSScreen_screens();
std::optional<NSScreen> NSScreen_main();
// The pointer: where the world's fixture placed it when a test did; otherwise where the
// installed pointer source says it really is; otherwise the world's default.
cg::CGPoint NSEvent_mouseLocation();
// Where the pointer really is, in AppKit coordinates, for a program whose windows go to a
// real screen; none when it cannot tell (then the simulated pointer answers). The window
// side installs it; an empty function removes it.
using PointerLocationSource = std::function<std::optional<cg::CGPoint>()>;
void setPointerLocationSource(PointerLocationSource source);
// x ≥ minX, x < maxX, y > minY, y ≤ maxY (unflipped).
bool NSMouseInRect(cg::CGPoint point, cg::CGRect rect, bool flipped = false);

// Screen-parameters change notification; observers run on the main thread.
using ObserverToken = uint64_t;
ObserverToken addScreenParametersObserver(std::function<void()> observer);
void removeScreenParametersObserver(ObserverToken token);

} // namespace platform::appkit

// ---------------------------------------------------------------- events
#include "Platform/CGEventTap.h"

namespace platform::appkit {

// The application-event view of a tapped event (NSEvent(cgEvent:)).
struct NSEvent {
    uint32_t type = 0;           // 14: system-defined
    int16_t subtype = 0;         // 8: auxiliary control buttons
    int64_t data1 = 0;
    uint64_t modifierFlags = 0;  // device-independent: shift 0x20000, control 0x40000, option 0x80000, command 0x100000
};
// None when the event cannot be converted.
std::optional<NSEvent> NSEvent_eventWithCGEvent(cg::CGEventRef event);

} // namespace platform::appkit
