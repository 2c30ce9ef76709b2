#pragma once
// Arrangement, main display, mirroring, enabled state and rotation of the displays.
// Every change but rotation is one display-configuration transaction; switching a
// display on or off goes through the private configure-enabled call and rotation
// through the MonitorPanel display class, both found by the bridge at run time.
#include "Models/DisplayModels.h"
#include "Models/ServiceProtocols.h"

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace velmora {

class PrivateAPIBridge;

class TopologyService final : public TopologyManaging {
public:
    // Returns the display list the disable guard judges; called on the caller's
    // thread, so it must be safe from any thread.
    using DisplaysProvider = std::function<std::vector<DisplayInfo>()>;

    // The platform's permanent configure option, used to complete every transaction.
    static constexpr uint32_t kPermanentConfigureOption = 2;
    // Our own configurationFailed codes.
    static constexpr int32_t kErrorNoTransaction = 1000;   // begin succeeded without a transaction
    static constexpr int32_t kErrorIllegalRequest = 1001;  // a role the display cannot take, or an unusable point
    static constexpr int32_t kErrorEnableUnavailable = 1006; // no private configure-enabled function
    // The platform's range-check code: it refuses any change that would leave a display
    // out of reach of the others (ArrangementReach.h), at the transaction's completion.
    static constexpr int32_t kErrorOutOfReach = 1007;
    static constexpr double kRotationPollInterval = 0.05;  // seconds
    static constexpr double kRotationTimeout = 5.0;        // seconds

    // With PrivateAPIBridge::shared() and the default provider.
    static TopologyService& shared();

    // Without a provider the service re-enumerates DisplayManager::shared() on every
    // call and judges its fresh list.
    explicit TopologyService(const PrivateAPIBridge& bridge, DisplaysProvider displaysProvider = {});

    void setMainDisplay(uint32_t displayID) override;
    void setMirror(uint32_t secondaryDisplayID, uint32_t primaryDisplayID) override;
    void stopMirroring(uint32_t displayID) override;
    void setOrigin(CGPoint origin, uint32_t displayID) override;
    void applyLayout(const std::map<uint32_t, CGPoint>& layout) override;
    void setEnabled(bool enabled, uint32_t displayID) override;
    bool isRotationSupported(uint32_t displayID) override;
    // Throws rotationUnsupported also when the angle has not taken effect once the
    // poll gives up, so a caller never mistakes a silent no-op for success; when the
    // turn reshapes the display so that the desk could spread out of reach (the system
    // ignores such a turn), rotationOutOfReach instead.
    void setRotation(int64_t degrees, uint32_t displayID) override;

    // Whether switching `displayID` off still leaves another working physical display
    // (not virtual, online, enabled or active) in `displays`. False for an unknown ID.
    static bool canDisableDisplay(uint32_t displayID, const std::vector<DisplayInfo>& displays);

private:
    const PrivateAPIBridge& bridge_;
    const DisplaysProvider displaysProvider_;
};

} // namespace velmora
