#pragma once
// A monitor that speaks DDC/CI byte by byte on an I2C bus, as seen through its AV
// service. (Skeleton by the lead; the DDC engineer owns and extends this file. The
// fixture and persistence members below are used by the world and keep their shape.)
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace sim {

struct VcpFeature {
    uint8_t type = 0;       // the VCP type byte of replies
    uint16_t maximum = 100;
    uint16_t current = 0;
};

class DdcMonitor {
public:
    explicit DdcMonitor(uint8_t chipAddress = 0x37);
    virtual ~DdcMonitor();

    uint8_t chipAddress() const { return chipAddress_; }

    // Fixture: codes the monitor supports, with their values. Unknown codes answer
    // "unsupported".
    void setFeature(uint8_t code, VcpFeature feature);
    void removeFeature(uint8_t code);
    std::optional<VcpFeature> feature(uint8_t code) const;

    // The monitor's own memory, kept across processes by the world's state file.
    std::map<uint8_t, uint16_t> currentValues() const;
    void restoreCurrentValues(const std::map<uint8_t, uint16_t>& values);
    // Called (outside the monitor's lock) after a set request changed a value.
    void setOnValueChanged(std::function<void()> callback);

    // The bus, as IOAVServiceWriteI2C / IOAVServiceReadI2C reach it. Return IOReturn codes.
    int32_t handleWrite(uint32_t chipAddress, uint32_t dataAddress, const uint8_t* bytes, uint32_t count);
    int32_t handleRead(uint32_t chipAddress, uint32_t offset, uint8_t* buffer, uint32_t count);

protected:
    mutable std::mutex mutex_;
    uint8_t chipAddress_;
    std::map<uint8_t, VcpFeature> features_;
    std::function<void()> onValueChanged_;
};

} // namespace sim
