#include "Platform/Sim/DdcMonitor.h"

// Placeholder bus behaviour until the DDC/CI protocol model lands: the monitor
// keeps its values but does not answer on the bus.
namespace sim {

DdcMonitor::DdcMonitor(uint8_t chipAddress) : chipAddress_(chipAddress) {}
DdcMonitor::~DdcMonitor() = default;

void DdcMonitor::setFeature(uint8_t code, VcpFeature feature)
{
    std::lock_guard lock(mutex_);
    features_[code] = feature;
}

void DdcMonitor::removeFeature(uint8_t code)
{
    std::lock_guard lock(mutex_);
    features_.erase(code);
}

std::optional<VcpFeature> DdcMonitor::feature(uint8_t code) const
{
    std::lock_guard lock(mutex_);
    auto it = features_.find(code);
    if (it == features_.end())
        return std::nullopt;
    return it->second;
}

std::map<uint8_t, uint16_t> DdcMonitor::currentValues() const
{
    std::lock_guard lock(mutex_);
    std::map<uint8_t, uint16_t> out;
    for (const auto& [code, f] : features_)
        out[code] = f.current;
    return out;
}

void DdcMonitor::restoreCurrentValues(const std::map<uint8_t, uint16_t>& values)
{
    std::lock_guard lock(mutex_);
    for (const auto& [code, value] : values) {
        auto it = features_.find(code);
        if (it != features_.end())
            it->second.current = value;
    }
}

void DdcMonitor::setOnValueChanged(std::function<void()> callback)
{
    std::lock_guard lock(mutex_);
    onValueChanged_ = std::move(callback);
}

int32_t DdcMonitor::handleWrite(uint32_t, uint32_t, const uint8_t*, uint32_t)
{
    return static_cast<int32_t>(0xe00002ed); // not responding
}

int32_t DdcMonitor::handleRead(uint32_t, uint32_t, uint8_t*, uint32_t)
{
    return static_cast<int32_t>(0xe00002ed);
}

} // namespace sim
