/*
 * Implements the AV service objects and the IOAVService I2C entry points on top of the simulated
 * world. A service made from a registry entry keeps the world weakly, along with the node it came
 * from. Each I2C call first checks that the service exists, has a monitor and is still attached;
 * only then does it hand the bytes to the monitor's handleWrite or handleRead. A process-wide
 * atomic counter goes up in both constructors and down in the destructor, and liveCount reads it.
 */
#include "Platform/Sim/AVService.h"

#include "Platform/Sim/DdcMonitor.h"
#include "Platform/Sim/World.h"

#include <atomic>

namespace platform::iokit {

namespace {
std::atomic<long> g_liveServices{0};
} // namespace

AVService::AVService(std::shared_ptr<sim::DdcMonitor> monitor) : monitor_(std::move(monitor))
{
    ++g_liveServices;
}

AVService::AVService(std::shared_ptr<sim::DdcMonitor> monitor, std::weak_ptr<sim::World> world, int proxyNode)
    : monitor_(std::move(monitor)), world_(std::move(world)), proxyNode_(proxyNode)
{
    ++g_liveServices;
}

bool AVService::attached() const
{
    // A proxy node of -1, set by the monitor-only constructor, has no registry node to outlive, so
    // such a service always counts as attached.
    if (proxyNode_ < 0)
        return true;
    const std::shared_ptr<sim::World> world = world_.lock();
    // Removed nodes (and the root, which is never a proxy) have no parent.
    return world && world->registryParent(proxyNode_) >= 0;
}

AVService::~AVService()
{
    --g_liveServices;
}

long AVService::liveCount()
{
    return g_liveServices.load();
}

IOAVServiceRef IOAVServiceCreateWithService(const void*, io_registry_entry_t service)
{
    const std::shared_ptr<sim::World> world = sim::World::current();
    // A missing world or an entry that is not an AV service gives null, not a service with nothing
    // attached.
    if (!world || !world->isAvServiceEntry(service))
        return nullptr;
    const std::optional<sim::RegistryNodeId> node = world->registryNodeForEntry(service);
    if (!node)
        return nullptr;
    // Each call makes a new object, as the system does; they share the monitor.
    return std::make_shared<AVService>(world->ddcMonitorForEntry(service), world, *node);
}

IOReturn IOAVServiceWriteI2C(const IOAVServiceRef& service, uint32_t chipAddress, uint32_t dataAddress,
                             const uint8_t* inputBuffer, uint32_t inputBufferSize)
{
    // The checks run in this order: a null service is a bad argument; a service with no monitor,
    // or whose proxy node is gone, is not responding.
    if (!service)
        return kIOReturnBadArgument;
    if (!service->monitor() || !service->attached())
        return kIOReturnNotResponding;
    return service->monitor()->handleWrite(chipAddress, dataAddress, inputBuffer, inputBufferSize);
}

IOReturn IOAVServiceReadI2C(const IOAVServiceRef& service, uint32_t chipAddress, uint32_t offset,
                            uint8_t* outputBuffer, uint32_t outputBufferSize)
{
    if (!service)
        return kIOReturnBadArgument;
    if (!service->monitor() || !service->attached())
        return kIOReturnNotResponding;
    return service->monitor()->handleRead(chipAddress, offset, outputBuffer, outputBufferSize);
}

} // namespace platform::iokit
