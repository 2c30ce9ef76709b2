#pragma once
// The simulated system's side of the private virtual-display classes
// (Platform/CGVirtualDisplay.h): which screens are live, what they were created
// with, and the faults and system events tests inject.
//
// A live virtual display is a display like any other in the world: an ID of its
// own in the online and active lists, placed beside the other displays, the
// descriptor's vendor, product and serial numbers (from which its UUID is derived, so
// a screen made again under the same identity comes back with what the state file
// keeps of it: mode, on/off state and place), no EDID, no registry nodes and no DDC,
// public modes derived from the applied settings. It joins the lists
// when its first settings are applied and leaves them when the last reference to
// its object is dropped or the system ends it; each change fires a reconfiguration
// round. Virtual displays live in the world's memory, so they die with the process;
// until then a world that persists shares them with every other process through the
// state file (SharedScreens.h).
#include "Platform/CoreGraphics.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace sim {

class World;

struct VirtualDisplayFaults {
    bool creationFails = false;       // initWithDescriptor: answers null
    bool displayIDZero = false;       // the object is made but its displayID is 0
    bool settingsRejected = false;    // applySettings: answers false
    bool terminateOnRelease = false;  // dropping the object also fires its termination handler
    // Platform time between dropping the object and the screen leaving the lists (the
    // removal then runs on the main thread's queue).
    double removalDelaySeconds = 0;
};

void setVirtualDisplayFaults(World& world, const VirtualDisplayFaults& faults);

// What a virtual display object was created with (for tests).
struct VirtualDisplayRecord {
    uint32_t displayID = 0;
    QString name;
    uint32_t maxPixelsWide = 0;
    uint32_t maxPixelsHigh = 0;
    platform::cg::CGSize sizeInMillimeters;
    uint32_t vendorID = 0;
    uint32_t productID = 0;
    uint32_t serialNum = 0;
    bool settingsApplied = false;
    uint32_t hiDPI = 0;
    struct Mode {
        uint32_t width = 0;
        uint32_t height = 0;
        double refreshRate = 0;
        bool operator==(const Mode&) const = default;
    };
    std::vector<Mode> modes;
    bool onScreen = false; // in the world's display lists
};

// The virtual display objects that exist now, oldest first.
std::vector<VirtualDisplayRecord> virtualDisplays(World& world);

// The system ends a screen on its own: it leaves the display lists at once, and its
// termination handler is queued on the descriptor's queue. False for an unknown ID.
bool endVirtualDisplay(World& world, uint32_t displayID);
// The same, but the notice is held back: the returned function queues it whenever
// the test calls it (also after the display object was released). Empty for an
// unknown ID.
std::function<void()> endVirtualDisplayWithLateNotice(World& world, uint32_t displayID);

} // namespace sim
