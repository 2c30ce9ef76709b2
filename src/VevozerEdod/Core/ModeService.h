#pragma once
// Lists a display's modes (the public CoreGraphics list and the private mode table
// with its hidden HiDPI and high-refresh modes), finds the current mode and switches
// modes. Keeps no state: every call asks the system again, so it may be used from
// any thread.
#include "Core/PrivateAPIBridge.h"
#include "Models/DisplayModels.h"
#include "Models/ServiceProtocols.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace velmora {

class ModeService : public ModeManaging {
public:
    static ModeService& shared();

    // Uses the shared bridge.
    ModeService();
    // Uses the given bridge, which must outlive the service (tests that take private
    // functions away).
    explicit ModeService(const PrivateAPIBridge& bridge);

    // With includeHidden, the private table alone (hidden modes flagged), falling back
    // to the public list whenever the table cannot be read.
    std::vector<DisplayModeInfo> allModes(uint32_t displayID, bool includeHidden) override;
    std::vector<DisplayModeInfo> publicModes(uint32_t displayID) override;
    std::optional<DisplayModeInfo> currentMode(uint32_t displayID) override;
    // Matches the target against the public list (size, HiDPI, rate; then its number),
    // and falls back to switching by number.
    bool setMode(const DisplayModeInfo& mode, uint32_t displayID) override;
    // Tries the number as a public IODisplayModeID, then through the private call.
    bool setModeByNumber(int32_t modeNumber, uint32_t displayID) override;

    const PrivateAPIBridge& bridge() const { return *bridge_; }

    // The order every mode list is returned in: larger width, larger height, HiDPI
    // first, higher rate (when more than 0.1 Hz apart), larger bit depth; stable.
    static void sortModes(std::vector<DisplayModeInfo>& modes);

private:
    const PrivateAPIBridge* bridge_;
};

} // namespace velmora
