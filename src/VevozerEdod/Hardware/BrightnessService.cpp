/*
 * Turns requested brightness, contrast, volume and mute changes into DDC/CI reads and writes,
 * native brightness calls or software brightness factors on the colour service, and records each
 * resulting level in the persistence store. Every public operation is queued on the display's
 * serial executor in DisplayQueues, and the blocking "Now" bodies run there. Two mutex-guarded
 * tables hold the maxima that monitors report and the last DDC brightness a monitor accepted. A
 * reconfiguration observer trims the executors to the displays still listed. Sibling sync chains
 * one job per sibling display, each queued from the one before.
 */
#include "Hardware/BrightnessService.h"

#include "Core/DisplayManager.h"
#include "Core/DisplayQueues.h"
#include "Core/PersistenceStore.h"
#include "Core/PrivateAPIBridge.h"
#include "Hardware/DDCService.h"
#include "Platform/ChangeStamps.h"

#include <QPromise>

#include <algorithm>
#include <cmath>
#include <memory>
#include <type_traits>

namespace velmora {

namespace {

// NaN maps to 0 rather than passing through std::clamp; for example 1.3 gives 1.0 and -0.2 gives
// 0.0.
double clamp01(double v) { return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0); }

// level × max to the nearest whole step, halves away from zero.
uint16_t scaled(double level, uint16_t max) { return uint16_t(std::clamp(std::round(clamp01(level) * max), 0.0, 65535.0)); }

// QString::number formats in decimal, so display 5 with code 0x10 gives the key "5-16".
QString maxValueKey(uint32_t displayID, uint8_t code)
{
    return QString::number(displayID) + QLatin1Char('-') + QString::number(code);
}

} // namespace

// Allocated on first call and never deleted, so the destructor's drain never runs for the shared
// instance; the initialisation of a function-local static is thread-safe.
BrightnessService& BrightnessService::shared()
{
    static BrightnessService* instance =
        new BrightnessService(DDCService::shared(), ColorService::shared(), DisplayManager::shared(),
                              PersistenceStore::shared(), PrivateAPIBridge::shared());
    return *instance;
}

// The queue predicate answers, for a display ID, whether the manager lists that display at the
// moment of the call.
BrightnessService::BrightnessService(DDCControlling& ddcService, ColorService& colorService,
                                     DisplayManaging& displayManager, PersistenceStore& persistence,
                                     const PrivateAPIBridge& bridge)
    : ddcService_(ddcService), colorService_(colorService), displayManager_(displayManager),
      persistence_(persistence), bridge_(bridge),
      queues_(std::make_shared<DisplayQueues<NoQueueState>>(
          QStringLiteral(".brightness."),
          [manager = &displayManager](uint32_t displayID) { return manager->display(displayID).has_value(); }))
{
    // Called on the platform's callback thread after the manager has read the new list.
    // The manager outlives the service; the executors may be gone by the time a late
    // call arrives.
    std::weak_ptr<DisplayQueues<NoQueueState>> weak = queues_;
    // The observer captures the manager and a weak pointer to the queues, not `this`, so a late
    // call never touches the rest of the service.
    DisplayManaging* manager = &displayManager_;
    reconfigurationToken_ = displayManager_.registerReconfigurationObserver([weak, manager] {
        // Fails once the service has released the queues; the call then does nothing.
        const std::shared_ptr<DisplayQueues<NoQueueState>> queues = weak.lock();
        if (!queues)
            return;
        // Collects the IDs the manager lists now; keepOnly receives that list, so executors for
        // any other display end.
        std::vector<uint32_t> present;
        for (const DisplayInfo& display : manager->displays())
            present.push_back(display.id);
        queues->keepOnly(present);
    });
}

// Unregistering first stops new reconfiguration calls; draining afterwards lets queued jobs that
// use `this` finish while every member still exists.
BrightnessService::~BrightnessService()
{
    displayManager_.unregisterReconfigurationObserver(reconfigurationToken_);
    // Work finishing on one executor may still queue a sibling on another: the drain
    // waits for that too.
    queues_->drain();
}

// The future's type follows the work's return type: a lambda returning double gives
// QFuture<double>, one returning nothing gives QFuture<void>.
template <typename F>
auto BrightnessService::run(uint32_t displayID, F work) -> QFuture<decltype(work())>
{
    return queues_->submit(displayID, std::move(work));
}

bool BrightnessService::hasExecutor(uint32_t displayID) const
{
    return queues_->hasQueue(displayID);
}

bool BrightnessService::waitForQueuedWork(std::chrono::milliseconds bound)
{
    return queues_->waitUntilIdle(bound);
}

// ---------------------------------------------------------------------------------------
// Mode choice
// ---------------------------------------------------------------------------------------

bool BrightnessService::hasDDC(const DisplayInfo& display)
{
    // The flag on the display short-circuits; only when it is false is the DDC service asked, and
    // that question may block.
    return display.ddcSupported || ddcService_.supportsDDC(display.id);
}

// Examples: auto on an external display with DDC gives combined; auto on an external display
// without DDC or native support gives softwareGamma; nativeApple preferred on a display without
// native support gives softwareGamma.
BrightnessControlMode BrightnessService::effectiveBrightnessMode(const DisplayInfo& display,
                                                                 BrightnessControlMode preferred)
{
    const bool isVirtual = display.connectionKind == DisplayConnectionKind::virtual_;
    const BrightnessControlMode fallback = display.nativeBrightnessSupported && !isVirtual
        ? BrightnessControlMode::nativeApple
        : BrightnessControlMode::softwareGamma;
    // Computed before the switch, so the DDC service may be asked even when the preference is
    // softwareGamma.
    const bool ddc = hasDDC(display);
    switch (preferred) {
    case BrightnessControlMode::auto_:
        switch (display.connectionKind) {
        case DisplayConnectionKind::builtIn:
            return fallback;
        case DisplayConnectionKind::external:
            return ddc ? BrightnessControlMode::combined : fallback;
        case DisplayConnectionKind::virtual_:
            return BrightnessControlMode::softwareGamma;
        }
        // Reached only when connectionKind holds a value outside the three listed kinds.
        return fallback;
    case BrightnessControlMode::hardwareDDC:
        return ddc ? BrightnessControlMode::hardwareDDC : fallback;
    case BrightnessControlMode::nativeApple:
        return fallback;
    case BrightnessControlMode::softwareGamma:
        return BrightnessControlMode::softwareGamma;
    case BrightnessControlMode::combined:
        return ddc ? BrightnessControlMode::combined : fallback;
    }
    return fallback;
}

// ---------------------------------------------------------------------------------------
// DDC helpers and the two tables
// ---------------------------------------------------------------------------------------

std::optional<VCPValue> BrightnessService::readRaw(uint32_t displayID, uint8_t code)
{
    // Blocks the executor thread until the DDC service answers; a future that finishes without a
    // result counts as no answer.
    QFuture<std::optional<VCPValue>> f = ddcService_.readVCP(displayID, code);
    f.waitForFinished();
    if (f.resultCount() == 0)
        return std::nullopt;
    return f.result();
}

std::optional<VCPValue> BrightnessService::readUsable(uint32_t displayID, uint8_t code)
{
    const std::optional<VCPValue> value = readRaw(displayID, code);
    // A monitor that reports no maximum gives no level to compute or keep.
    if (!value || value->max == 0)
        return std::nullopt;
    return value;
}

// Succeeds only when the future carries a result and that result is true; a finished future with
// no result counts as a failed write.
bool BrightnessService::write(uint32_t displayID, uint8_t code, uint16_t value)
{
    QFuture<bool> f = ddcService_.writeVCP(displayID, code, value);
    f.waitForFinished();
    return f.resultCount() > 0 && f.result();
}

// The lock is held only for the lookup, and the value is returned by copy.
std::optional<uint16_t> BrightnessService::cachedMaxValue(const QString& key) const
{
    std::lock_guard guard(lock_);
    auto it = cachedMaxValues_.find(key);
    if (it == cachedMaxValues_.end())
        return std::nullopt;
    return it->second;
}

// A zero maximum is dropped, so the cache never holds 0; a new nonzero maximum replaces the
// earlier one for the same key.
void BrightnessService::storeMaxValue(uint16_t max, uint32_t displayID, uint8_t code)
{
    if (max == 0)
        return;
    std::lock_guard guard(lock_);
    cachedMaxValues_[maxValueKey(displayID, code)] = max;
}

uint16_t BrightnessService::resolveMaxValue(uint32_t displayID, uint8_t code)
{
    if (const std::optional<uint16_t> cached = cachedMaxValue(maxValueKey(displayID, code)); cached && *cached != 0)
        return *cached;
    if (const std::optional<VCPValue> read = readUsable(displayID, code)) {
        storeMaxValue(read->max, displayID, code);
        return read->max;
    }
    // Not cached: the next call asks the monitor again.
    return defaultMaxValue;
}

// Filled only after a write the monitor accepted, so a failed write leaves the previous value in
// place.
std::optional<uint16_t> BrightnessService::lastWrittenDDC(uint32_t displayID) const
{
    std::lock_guard guard(lock_);
    auto it = lastWrittenDDCBrightness_.find(displayID);
    if (it == lastWrittenDDCBrightness_.end())
        return std::nullopt;
    return it->second;
}

void BrightnessService::recordWrittenDDC(uint32_t displayID, uint16_t value)
{
    std::lock_guard guard(lock_);
    lastWrittenDDCBrightness_[displayID] = value;
}

// The 0.001 tolerance skips a colour-service call when the factor is already effectively 1; this
// undoes software dimming once hardware or native brightness does the dimming.
void BrightnessService::setFactorToOneIfDimmed(uint32_t displayID, const PerDisplaySettings& settings)
{
    if (std::abs(colorService_.currentSoftwareBrightnessFactor(displayID) - 1.0) > 0.001)
        colorService_.setSoftwareBrightnessFactor(1.0, displayID, settings);
}

// The member pointer lets one helper store brightness, contrast, volume or softwareContrast.
void BrightnessService::storeLevel(const DisplayInfo& display, double PerDisplaySettings::*field, double value)
{
    persistence_.updateDisplaySettings(display.persistentKey, [&](PerDisplaySettings& s) { s.*field = value; });
}

// ---------------------------------------------------------------------------------------
// Brightness
// ---------------------------------------------------------------------------------------

void BrightnessService::applyBrightness(double level, const DisplayInfo& display)
{
    // The level is stored before any hardware is touched, so the store holds the request even if
    // the write below fails.
    level = clamp01(level);
    storeLevel(display, &PerDisplaySettings::brightness, level);
    // Read after the store, so settings includes the level just stored.
    const PerDisplaySettings settings = persistence_.settings(display.persistentKey);
    const uint32_t id = display.id;

    std::optional<double> factor;
    switch (effectiveBrightnessMode(display, settings.brightnessMode)) {
    case BrightnessControlMode::auto_: // never the effective mode
    case BrightnessControlMode::softwareGamma:
        // Maps 0..1 onto 0.15..1: level 0 gives 0.15, 0.5 gives 0.575, 1 gives 1.0.
        factor = softwareOnlyMinFactor + (1.0 - softwareOnlyMinFactor) * level;
        break;
    case BrightnessControlMode::hardwareDDC: {
        // With max 100, level 0.5 writes 50; with max 255, level 0.333 writes round(84.915) = 85.
        const uint16_t value = scaled(level, resolveMaxValue(id, kBrightnessCode));
        if (write(id, kBrightnessCode, value))
            recordWrittenDDC(id, value);
        setFactorToOneIfDimmed(id, settings);
        break;
    }
    case BrightnessControlMode::combined:
        // Above 0.25 the range (0.25, 1] is stretched over the monitor's full DDC range: level
        // 0.625 gives upper 0.5, which writes 50 when the max is 100.
        if (level > combinedSplitThreshold) {
            const double upper = (level - combinedSplitThreshold) / (1.0 - combinedSplitThreshold);
            const uint16_t value = scaled(upper, resolveMaxValue(id, kBrightnessCode));
            if (write(id, kBrightnessCode, value))
                recordWrittenDDC(id, value);
            setFactorToOneIfDimmed(id, settings);
        } else {
            // The monitor sits at its lowest already when 0 was the last value it took.
            const std::optional<uint16_t> last = lastWrittenDDC(id);
            // A failed write of 0 is not recorded, so the next call tries again.
            if ((!last || *last != 0) && write(id, kBrightnessCode, 0))
                recordWrittenDDC(id, 0);
            // The 4 is 1 divided by the 0.25 threshold, mapping 0..0.25 onto 0.2..1.0: level 0
            // gives 0.2, 0.125 gives 0.6, and 0.25 gives 1.0, meeting the DDC range at the split.
            factor = level * 4 * (1.0 - combinedMinSoftwareFactor) + combinedMinSoftwareFactor;
        }
        break;
    case BrightnessControlMode::nativeApple:
        // A missing entry or a nonzero status from the native call falls back to the software-only
        // mapping; success removes any software dimming.
        if (!bridge_.displayServicesSetBrightness || bridge_.displayServicesSetBrightness(id, float(level)) != 0)
            factor = softwareOnlyMinFactor + (1.0 - softwareOnlyMinFactor) * level;
        else
            setFactorToOneIfDimmed(id, settings);
        break;
    }
    // Only the software paths set a factor; DDC and native success have already reset it to 1
    // where needed.
    if (factor)
        colorService_.setSoftwareBrightnessFactor(*factor, id, settings);
}

// Every other listed display whose own stored settings have syncBrightnessGroup set; the flag of
// the source display is not consulted.
std::vector<DisplayInfo> BrightnessService::syncedSiblings(const DisplayInfo& display)
{
    std::vector<DisplayInfo> siblings;
    for (const DisplayInfo& other : displayManager_.displays()) {
        if (other.id != display.id && persistence_.settings(other.persistentKey).syncBrightnessGroup)
            siblings.push_back(other);
    }
    return siblings;
}

void BrightnessService::continueWithSiblings(double level, std::shared_ptr<const std::vector<DisplayInfo>> siblings,
                                             size_t next, std::shared_ptr<QPromise<void>> done)
{
    // Sync off (null list) or the end of the list finishes the promise; this is the only place the
    // chain completes the future from setBrightnessInOrder.
    if (!siblings || next >= siblings->size()) {
        done->finish();
        return;
    }
    // Queued, not awaited: a sibling's executor may itself be waiting to hand work to
    // this display's, and each display keeps the order its requests were queued in.
    const DisplayInfo sibling = (*siblings)[next];
    // Each sibling's job queues the next sibling only after applying its own level, so the
    // siblings change one after another in list order.
    queues_->async(sibling.id, [this, level, sibling, siblings = std::move(siblings), next,
                                done = std::move(done)]() mutable {
        applyBrightness(level, sibling);
        // The promise moves along the chain, so only the last link finishes it.
        continueWithSiblings(level, std::move(siblings), next + 1, std::move(done));
    });
}

QFuture<void> BrightnessService::setBrightnessInOrder(const DisplayInfo& display, bool syncSiblings,
                                                      std::function<std::optional<double>()> level)
{
    // Started before queuing so the returned future is already running; it finishes only when the
    // whole sibling chain has run.
    auto done = std::make_shared<QPromise<void>>();
    QFuture<void> future = done->future();
    done->start();
    queues_->async(display.id, [this, display, syncSiblings, level = std::move(level), done]() mutable {
        // Worked out on the display's executor, so a step starts from the level every
        // earlier request for the display has stored.
        const std::optional<double> target = level();
        // No target, as from a NaN step, finishes the future without touching this display or any
        // sibling.
        if (!target) {
            done->finish();
            return;
        }
        const double clamped = clamp01(*target);
        applyBrightness(clamped, display);
        std::shared_ptr<const std::vector<DisplayInfo>> siblings;
        // The sibling list is read on the executor, after this display's level has been applied.
        if (syncSiblings)
            siblings = std::make_shared<const std::vector<DisplayInfo>>(syncedSiblings(display));
        continueWithSiblings(clamped, std::move(siblings), 0, std::move(done));
    });
    return future;
}

// Reads the level from the hardware where the mode allows, stores it and returns it; whenever the
// read fails or is unavailable, the stored level is returned unchanged.
double BrightnessService::getBrightnessNow(const DisplayInfo& display)
{
    const PerDisplaySettings settings = persistence_.settings(display.persistentKey);
    const double stored = clamp01(settings.brightness);
    const uint32_t id = display.id;

    switch (effectiveBrightnessMode(display, settings.brightnessMode)) {
    case BrightnessControlMode::auto_:
    case BrightnessControlMode::softwareGamma:
        return stored;
    case BrightnessControlMode::hardwareDDC: {
        const std::optional<VCPValue> read = readUsable(id, kBrightnessCode);
        if (!read)
            return stored;
        storeMaxValue(read->max, id, kBrightnessCode);
        // Example: current 128 with max 255 gives 0.502.
        const double level = clamp01(double(read->current) / double(read->max));
        storeLevel(display, &PerDisplaySettings::brightness, level);
        return level;
    }
    case BrightnessControlMode::combined: {
        const std::optional<VCPValue> read = readUsable(id, kBrightnessCode);
        if (!read)
            return stored;
        storeMaxValue(read->max, id, kBrightnessCode);
        double level;
        // The inverse of the combined write: current 50 of max 100 gives upper 0.5 and level
        // 0.625; the min guards against current above max.
        if (read->current != 0) {
            const double upper = std::min(double(read->current) / double(read->max), 1.0);
            level = combinedSplitThreshold + (1.0 - combinedSplitThreshold) * upper;
        } else {
            // DDC at its lowest: the level lies somewhere in the software range.
            level = std::isnan(settings.brightness) ? combinedSplitThreshold
                                                    : std::clamp(settings.brightness, 0.0, combinedSplitThreshold);
        }
        storeLevel(display, &PerDisplaySettings::brightness, level);
        return level;
    }
    case BrightnessControlMode::nativeApple: {
        float raw = 0;
        // A missing entry or a nonzero status from the native read counts as no reading.
        if (!bridge_.displayServicesGetBrightness || bridge_.displayServicesGetBrightness(id, &raw) != 0)
            return stored;
        const double level = clamp01(double(raw));
        storeLevel(display, &PerDisplaySettings::brightness, level);
        return level;
    }
    }
    return stored;
}

QFuture<double> BrightnessService::getBrightness(const DisplayInfo& display)
{
    return run(display.id, [this, display] { return getBrightnessNow(display); });
}

QFuture<void> BrightnessService::setBrightness(double value, const DisplayInfo& display, bool syncSiblings)
{
    // The value is clamped on the executor, not here.
    return setBrightnessInOrder(display, syncSiblings, [value]() -> std::optional<double> { return value; });
}

QFuture<void> BrightnessService::stepBrightness(double delta, const DisplayInfo& display, bool syncSiblings)
{
    // Read when the job runs, so a queued step starts from the level every earlier request stored:
    // stored 0.9 plus 0.2 gives 1.0.
    return setBrightnessInOrder(display, syncSiblings, [this, delta, display]() -> std::optional<double> {
        // A step of no size moves nothing: not this display, its hardware or its siblings.
        if (std::isnan(delta))
            return std::nullopt;
        // Steps start from the stored level, never from a hardware read.
        const double stored = clamp01(persistence_.settings(display.persistentKey).brightness);
        return clamp01(stored + delta);
    });
}

// ---------------------------------------------------------------------------------------
// Contrast, volume and mute
// ---------------------------------------------------------------------------------------

double BrightnessService::getLevelNow(const DisplayInfo& display, uint8_t code, double PerDisplaySettings::*field)
{
    // Shared by contrast and volume: without DDC, or when the read fails, the stored level is
    // returned; otherwise the read is converted to a level and stored.
    const PerDisplaySettings settings = persistence_.settings(display.persistentKey);
    const double stored = clamp01(settings.*field);
    if (!hasDDC(display))
        return stored;
    const std::optional<VCPValue> read = readUsable(display.id, code);
    if (!read)
        return stored;
    storeMaxValue(read->max, display.id, code);
    const double level = clamp01(double(read->current) / double(read->max));
    storeLevel(display, field, level);
    return level;
}

void BrightnessService::setContrastNow(double value, const DisplayInfo& display)
{
    value = clamp01(value);
    storeLevel(display, &PerDisplaySettings::contrast, value);
    if (hasDDC(display)) {
        // The write's result is ignored; the store already holds the new contrast.
        write(display.id, kContrastCode, scaled(value, resolveMaxValue(display.id, kContrastCode)));
        return;
    }
    // Without DDC the contrast becomes a software contrast of 0.5 to 1.5.
    PerDisplaySettings settings = persistence_.settings(display.persistentKey);
    // Example: 0 gives 0.5, 0.5 gives 1.0, and 1 gives 1.5.
    settings.softwareContrast = value + 0.5;
    storeLevel(display, &PerDisplaySettings::softwareContrast, settings.softwareContrast);
    // Receives the updated copy, so the gamma tables use the new software contrast.
    colorService_.applyGammaAdjustments(display.id, settings);
}

void BrightnessService::setVolumeNow(double value, const DisplayInfo& display)
{
    // Read before the update, because any positive volume clears isMuted in the store.
    const bool wasMuted = persistence_.settings(display.persistentKey).isMuted;
    value = clamp01(value);
    persistence_.updateDisplaySettings(display.persistentKey, [&](PerDisplaySettings& s) {
        s.volume = value;
        if (value > 0)
            s.isMuted = false;
    });
    if (!hasDDC(display))
        return;
    // Raising the volume of a muted monitor sends unmute (2) before the volume; a volume of 0
    // leaves the mute state as it was.
    if (value > 0 && wasMuted)
        write(display.id, kMuteCode, 2);
    write(display.id, kVolumeCode, scaled(value, resolveMaxValue(display.id, kVolumeCode)));
}

bool BrightnessService::toggleMuteNow(const DisplayInfo& display)
{
    const PerDisplaySettings settings = persistence_.settings(display.persistentKey);
    const auto storeMuted = [&](bool muted) {
        persistence_.updateDisplaySettings(display.persistentKey, [&](PerDisplaySettings& s) { s.isMuted = muted; });
    };

    // With DDC, the monitor's own mute reading overrides the stored flag; only a current value of
    // 1 counts as muted.
    bool wasMuted = settings.isMuted;
    if (hasDDC(display)) {
        if (const std::optional<VCPValue> read = readRaw(display.id, kMuteCode)) // a state, not a level: no maximum needed
            wasMuted = read->current == 1;
    }
    const bool newState = !wasMuted;

    // Without DDC only the stored flag flips; nothing is sent to the monitor.
    if (!hasDDC(display)) {
        storeMuted(newState);
        return newState;
    }
    // 0x8D: 1 mutes, 2 unmutes. A monitor that refuses it is muted through its volume.
    bool switched = write(display.id, kMuteCode, wasMuted ? 2 : 1);
    if (!switched) {
        // Unmuting restores the stored volume on the monitor's scale, and muting writes 0: stored
        // 0.4 with max 100 writes 40.
        const uint16_t max = resolveMaxValue(display.id, kVolumeCode);
        switched = write(display.id, kVolumeCode, wasMuted ? scaled(settings.volume, max) : 0);
    }
    if (!switched)
        return wasMuted; // nothing changed on the monitor, so nothing changes in the store
    storeMuted(newState);
    return newState;
}

QFuture<double> BrightnessService::getContrast(const DisplayInfo& display)
{
    return run(display.id,
               [this, display] { return getLevelNow(display, kContrastCode, &PerDisplaySettings::contrast); });
}

QFuture<void> BrightnessService::setContrast(double value, const DisplayInfo& display)
{
    return run(display.id, [this, value, display] { setContrastNow(value, display); });
}

QFuture<double> BrightnessService::getVolume(const DisplayInfo& display)
{
    return run(display.id, [this, display] { return getLevelNow(display, kVolumeCode, &PerDisplaySettings::volume); });
}

QFuture<void> BrightnessService::setVolume(double value, const DisplayInfo& display)
{
    return run(display.id, [this, value, display] { setVolumeNow(value, display); });
}

QFuture<bool> BrightnessService::toggleMute(const DisplayInfo& display)
{
    return run(display.id, [this, display] { return toggleMuteNow(display); });
}

QFuture<void> BrightnessService::readBackMonitorChange(const DisplayInfo& display,
                                                      const std::map<uint8_t, int64_t>& changedAt)
{
    return run(display.id, [this, display, changedAt] {
        // std::map visits the codes in ascending order: brightness, contrast, volume, then mute.
        for (const auto& [code, madeAt] : changedAt) {
            // What is read is that change, not one of this program's: stored with a later
            // date it would win over a change made after it by someone else.
            const platform::changestamps::CarriedDate dated(madeAt);
            switch (code) {
            case kBrightnessCode:
                getBrightnessNow(display);
                break;
            case kContrastCode:
                getLevelNow(display, kContrastCode, &PerDisplaySettings::contrast);
                break;
            case kVolumeCode:
                getLevelNow(display, kVolumeCode, &PerDisplaySettings::volume);
                break;
            case kMuteCode:
                // Mute is read only with DDC, through readRaw, since a state needs no maximum.
                if (hasDDC(display))
                    if (const std::optional<VCPValue> read = readRaw(display.id, kMuteCode))
                        persistence_.updateDisplaySettings(display.persistentKey, [muted = read->current == 1](
                                                                                      PerDisplaySettings& s) {
                            s.isMuted = muted;
                        });
                break;
            // Codes this service does not drive are ignored.
            default:
                break;
            }
        }
    });
}

} // namespace velmora
