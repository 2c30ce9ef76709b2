/*
 * Implements mode protection. protectMode and clearProtection write the display's stored settings
 * and stamp or drop its in-memory time. handleReconfiguration walks the reported displays and
 * compares each current mode with the stored spec. Once the cooldown has passed, it switches a
 * drifted display to the closest available mode. The time map is guarded by lock_, while the
 * settings go through the persistence store.
 */
#include "Services/ModeProtectionService.h"

#include "Core/ModeService.h"
#include "Core/PersistenceStore.h"
#include "Platform/Clock.h"

#include <cmath>

namespace velmora {

namespace {

bool sameRate(double a, double b)
{
    // Drift needs two rates above 0; a rate that is not a number is no rate at all.
    if (!(a > 0) || !(b > 0))
        return true;
    return std::fabs(a - b) < ModeProtectionService::kRefreshRateTolerance;
}

bool sameShape(const DisplayModeInfo& mode, const ProtectedModeSpec& spec)
{
    return mode.width == spec.width && mode.height == spec.height && mode.isHiDPI == spec.isHiDPI;
}

// A display whose current mode cannot be read counts as drifted, so a restore is attempted for it.
bool hasDrifted(const std::optional<DisplayModeInfo>& current, const ProtectedModeSpec& spec)
{
    if (!current)
        return true;
    return !sameShape(*current, spec) || !sameRate(current->refreshRate, spec.refreshRate);
}

// Three passes, first hit wins: same shape at the same rate; the stored mode number
// with the same shape at any rate; the same shape at any rate.
std::optional<DisplayModeInfo> bestMatchingMode(const std::vector<DisplayModeInfo>& modes,
                                                const ProtectedModeSpec& spec)
{
    for (const DisplayModeInfo& mode : modes) {
        if (sameShape(mode, spec) && sameRate(mode.refreshRate, spec.refreshRate))
            return mode;
    }
    for (const DisplayModeInfo& mode : modes) {
        // This pass runs only when no mode of the right shape lies within the rate tolerance.
        // Example: a spec of number 12 at 60 Hz, with same-shape modes at 50 Hz (number 9) and 30
        // Hz (number 12). This pass picks the 30 Hz mode over the 50 Hz one listed first.
        if (mode.modeNumber == spec.modeNumber && sameShape(mode, spec))
            return mode;
    }
    for (const DisplayModeInfo& mode : modes) {
        if (sameShape(mode, spec))
            return mode;
    }
    return std::nullopt;
}

double clampedCooldown(double seconds)
{
    // A NaN cooldown would never stop a restore, because elapsed < NaN is false, so it is raised
    // to the minimum along with small values. For example, 1.0 becomes 2.0 and 3.0 stays.
    if (std::isnan(seconds) || seconds < ModeProtectionService::kMinimumCooldownInterval)
        return ModeProtectionService::kMinimumCooldownInterval;
    return seconds;
}

} // namespace

ModeProtectionService& ModeProtectionService::shared()
{
    static ModeProtectionService* instance =
        new ModeProtectionService(PersistenceStore::shared(), ModeService::shared(), kDefaultCooldownInterval);
    return *instance;
}

ModeProtectionService::ModeProtectionService(PersistenceStore& persistence, ModeService& modeService,
                                             double cooldownInterval)
    : persistence_(persistence), modeService_(modeService), cooldownInterval_(clampedCooldown(cooldownInterval))
{
}

void ModeProtectionService::protectMode(const DisplayModeInfo& mode, const DisplayInfo& display)
{
    const ProtectedModeSpec spec(mode);
    persistence_.updateDisplaySettings(display.persistentKey, [&spec](PerDisplaySettings& settings) {
        settings.protectedMode = spec;
        settings.isModeProtectionEnabled = true;
    });
    // Stamping the time here means a reconfiguration within the cooldown after the user's own
    // choice triggers no restore.
    const uint64_t now = platform::clock::ui().monotonicNanos();
    std::lock_guard guard(lock_);
    lastAppliedAt_[display.persistentKey] = now;
}

void ModeProtectionService::clearProtection(const QString& persistentKey)
{
    persistence_.updateDisplaySettings(persistentKey, [](PerDisplaySettings& settings) {
        settings.protectedMode.reset();
        settings.isModeProtectionEnabled = false;
    });
    std::lock_guard guard(lock_);
    // Dropping the stamp means a restore after protection is turned on again is not held back by
    // the old time.
    lastAppliedAt_.erase(persistentKey);
}

std::optional<ProtectedModeSpec> ModeProtectionService::protectedSpec(const QString& persistentKey) const
{
    const PerDisplaySettings settings = persistence_.settings(persistentKey);
    if (!settings.isModeProtectionEnabled)
        return std::nullopt;
    // The spec can be absent while the flag is on; the answer is then nullopt as well.
    return settings.protectedMode;
}

bool ModeProtectionService::claimRestore(const QString& persistentKey, uint64_t now)
{
    std::lock_guard guard(lock_);
    const auto it = lastAppliedAt_.find(persistentKey);
    if (it != lastAppliedAt_.end()) {
        // A reading earlier than the stamp counts as no time elapsed instead of wrapping the
        // unsigned difference. Example: stamp 10e9 ns, now 11.5e9 ns gives 1.5 s, which is below a
        // 2.5 s cooldown, so the answer is false.
        const double elapsed = now >= it->second ? static_cast<double>(now - it->second) / 1e9 : 0.0;
        if (elapsed < cooldownInterval_)
            return false;
    }
    lastAppliedAt_[persistentKey] = now;
    return true;
}

void ModeProtectionService::handleReconfiguration(const std::vector<DisplayInfo>& displays)
{
    // One reading serves the whole pass, so every display is measured against the same moment.
    const uint64_t now = platform::clock::ui().monotonicNanos();
    for (const DisplayInfo& display : displays) {
        if (!display.isOnline || !display.isActive || !display.isEnabled)
            continue;
        const PerDisplaySettings settings = persistence_.settings(display.persistentKey);
        if (!settings.isModeProtectionEnabled || !settings.protectedMode)
            continue;
        const ProtectedModeSpec& spec = *settings.protectedMode;

        // The mode reported with the display is preferred; the mode service is asked only when it
        // is absent.
        const std::optional<DisplayModeInfo> current =
            display.currentMode ? display.currentMode : modeService_.currentMode(display.id);
        if (!hasDrifted(current, spec))
            continue;
        // The time is taken before the attempt: a failed switch waits for a later
        // reconfiguration after the cooldown rather than retrying at once.
        if (!claimRestore(display.persistentKey, now))
            continue;

        const std::optional<DisplayModeInfo> match =
            bestMatchingMode(modeService_.allModes(display.id, true), spec);
        // With no mode of the stored shape, the stored mode number is tried directly. A negative
        // number is skipped, and the display is left as it is.
        if (match)
            modeService_.setMode(*match, display.id);
        else if (spec.modeNumber >= 0)
            modeService_.setModeByNumber(spec.modeNumber, display.id);
    }
}

} // namespace velmora
