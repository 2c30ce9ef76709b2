/*
 * Holds the simulated GPU's state for each world: the injected faults and the log of committed
 * frames. Each call reaches it through the current world's extension and locks its mutex, and
 * readers get copies.
 */
#include "Platform/Sim/MetalSim.h"

#include "Platform/Sim/World.h"

#include <mutex>

namespace sim::metal {

namespace {
struct MetalState {
    std::mutex mutex;
    Faults faults;
    std::vector<CommittedFrame> frames;
};
// Looks up the current world on every call, so each accessor acts on whichever world is current
// then.
MetalState& state() { return World::current()->extension<MetalState>(); }
} // namespace

Faults faults()
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.faults;
}

void setFaults(const Faults& faults)
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.faults = faults;
}

std::vector<CommittedFrame> committedFrames()
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.frames;
}

void recordCommit(const CommittedFrame& frame)
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.frames.push_back(frame);
}

} // namespace sim::metal
