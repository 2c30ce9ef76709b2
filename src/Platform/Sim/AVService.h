#pragma once
// The AV service object behind IOAVServiceCreateWithService: the I2C path from the
// host to one external monitor. On the system it belongs to a "DCPAVServiceProxy"
// registry entry; here it wraps the simulated monitor that hangs off that entry.
// Handles are shared pointers (IOAVServiceRef), so a cache entry or a queued DDC work
// item that retains one keeps the object alive however the registry changes.
#include "Platform/IOKit.h"

#include <memory>

namespace sim {
class DdcMonitor;
class World;
}

namespace platform::iokit {

class AVService {
public:
    // A service whose bus reaches `monitor` (null: a proxy with nothing attached,
    // every bus call answers "not responding").
    explicit AVService(std::shared_ptr<sim::DdcMonitor> monitor);
    // A service created for registry node `proxyNode` of `world`: once that node is
    // gone (the display was unplugged, or the world replaced), its bus answers "not
    // responding", as the system's service of a terminated proxy does.
    AVService(std::shared_ptr<sim::DdcMonitor> monitor, std::weak_ptr<sim::World> world, int proxyNode);
    ~AVService();
    AVService(const AVService&) = delete;
    AVService& operator=(const AVService&) = delete;

    const std::shared_ptr<sim::DdcMonitor>& monitor() const { return monitor_; }
    // Whether the proxy this service belongs to is still attached.
    bool attached() const;

    // Number of AV service objects alive in the process (release checks in tests).
    static long liveCount();

private:
    std::shared_ptr<sim::DdcMonitor> monitor_;
    std::weak_ptr<sim::World> world_;
    int proxyNode_ = -1; // -1: not tied to a registry node
};

} // namespace platform::iokit
