#pragma once
// Keeps a display in the mode the user chose: after a display reconfiguration, a
// display with protection on that runs another mode is switched back. The protected
// mode and the flag live in the display's stored settings; when each display was last
// protected or restored lives only in memory and spaces restores a cooldown apart.
#include "Models/DisplayModels.h"
#include "Models/ServiceProtocols.h"

#include <QString>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace velmora {

class ModeService;
class PersistenceStore;

class ModeProtectionService final : public ModeProtectionManaging {
public:
    static constexpr double kDefaultCooldownInterval = 2.5; // seconds, the shared instance's
    static constexpr double kMinimumCooldownInterval = 2.0; // seconds
    // Rates closer than this count as the same rate; a rate of 0 or less matches any.
    static constexpr double kRefreshRateTolerance = 0.6; // Hz

    // With PersistenceStore::shared(), ModeService::shared() and a 2.5 s cooldown.
    static ModeProtectionService& shared();

    // The cooldown is raised to at least 2 s (NaN becomes 2 s).
    ModeProtectionService(PersistenceStore& persistence, ModeService& modeService,
                          double cooldownInterval = kDefaultCooldownInterval);

    double cooldownInterval() const { return cooldownInterval_; }

    void protectMode(const DisplayModeInfo& mode, const DisplayInfo& display) override;
    void clearProtection(const QString& persistentKey) override;
    void handleReconfiguration(const std::vector<DisplayInfo>& displays) override;

    // The stored protected mode while protection is on for the display, else nullopt.
    std::optional<ProtectedModeSpec> protectedSpec(const QString& persistentKey) const;

private:
    // Records `now` for the key unless the key's last time lies less than the
    // cooldown before it; answers whether it recorded.
    bool claimRestore(const QString& persistentKey, uint64_t now);

    PersistenceStore& persistence_;
    ModeService& modeService_;
    const double cooldownInterval_;
    std::mutex lock_;
    // Monotonic nanoseconds on the UI clock: the cooldown is a span of the user's time
    // after their own switch, so neither a wall-clock change nor the hardware clock
    // running ahead by skipped DDC pauses may shorten or stretch it.
    std::map<QString, uint64_t> lastAppliedAt_;
};

} // namespace velmora
