#pragma once
// The simulated GPU behind the overlay stand-ins (Metal device, command queue, drawables,
// command buffers and encoders, the Core Image multiply filter): which of them can be
// made, and a log of the frames committed. Lives in the current world.
#include <cstdint>
#include <vector>

namespace sim::metal {

struct Faults {
    bool noDevice = false;
    bool noCommandQueue = false;
    bool noDrawable = false;
    bool noCommandBuffer = false;
    bool noEncoder = false;
    bool noMultiplyFilter = false;
};
Faults faults();
void setFaults(const Faults& faults);

// One committed clear pass: the layer it presented to and its clear colour (r = g = b).
struct CommittedFrame {
    uint64_t layer = 0;
    double clearRed = 0;
    double clearGreen = 0;
    double clearBlue = 0;
    double clearAlpha = 0;
};
std::vector<CommittedFrame> committedFrames();
void recordCommit(const CommittedFrame& frame);

} // namespace sim::metal
