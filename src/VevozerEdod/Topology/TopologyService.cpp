/*
 * Implements TopologyService against the platform's display calls. Each method first checks
 * display IDs against freshly queried online or active lists and turns requested points into
 * 32-bit origins, throwing before anything starts when either fails. It then builds a list of
 * configure steps and hands them to runTransaction, which applies them in order inside one
 * begin/complete pair. Rotation instead creates an object of the bridge's display class, calls its
 * orientation setter looked up at run time, and polls the display's angle until a deadline. The
 * only state kept is the bridge reference and the displays provider.
 */
#include "Topology/TopologyService.h"

#include "Core/DisplayManager.h"
#include "Core/PrivateAPIBridge.h"
#include "Platform/Clock.h"
#include "Platform/CoreGraphics.h"
#include "Platform/DynamicLoader.h"
#include "Topology/ArrangementReach.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace velmora {

namespace cg = platform::cg;
namespace objc = platform::objc;

namespace {

using ListCall = cg::CGError (*)(uint32_t, cg::CGDirectDisplayID*, uint32_t*);
using ConfigureStep = std::function<cg::CGError(cg::CGDisplayConfigRef)>;

// The two-call list query; any error, or no display, gives an empty list.
std::vector<uint32_t> displayList(ListCall call)
{
    uint32_t count = 0;
    // The first call passes no buffer and only asks for the count, so the second call can be given
    // a vector of exactly that size.
    if (call(0, nullptr, &count) != cg::kCGErrorSuccess || count == 0)
        return {};
    std::vector<uint32_t> ids(count, 0);
    uint32_t delivered = 0;
    if (call(count, ids.data(), &delivered) != cg::kCGErrorSuccess)
        return {};
    // The second call reports how many it actually filled; taking the smaller value keeps the
    // vector within what was allocated.
    ids.resize(std::min(delivered, count));
    return ids;
}

std::vector<uint32_t> onlineDisplays() { return displayList(&cg::CGGetOnlineDisplayList); }
std::vector<uint32_t> activeDisplays() { return displayList(&cg::CGGetActiveDisplayList); }

bool contains(const std::vector<uint32_t>& ids, uint32_t id)
{
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

bool isOnline(uint32_t displayID)
{
    // Each call queries the list again, so a display that went away since the last call is seen at
    // once.
    return displayID != cg::kCGNullDirectDisplay && contains(onlineDisplays(), displayID);
}

void requireOnline(uint32_t displayID)
{
    if (!isOnline(displayID))
        throw TopologyError::displayNotFound();
}

// A coordinate as the platform takes it: rounded half away from zero into a signed
// 32-bit value. nullopt when that is impossible (NaN, infinity, out of range).
std::optional<int32_t> toCoordinate(double value)
{
    // std::round rounds halves away from zero, so -2.5 becomes -3. The range is checked before the
    // cast because converting an out-of-range double to int32_t is undefined behaviour.
    const double rounded = std::round(value);
    if (!std::isfinite(rounded) || rounded < static_cast<double>(std::numeric_limits<int32_t>::min())
        || rounded > static_cast<double>(std::numeric_limits<int32_t>::max()))
        return std::nullopt;
    return static_cast<int32_t>(rounded);
}

std::optional<int32_t> toCoordinate(int64_t value)
{
    // Used for shifted origins, where the difference of two int32 values can leave the range:
    // 2147483000 - (-1000) is refused here.
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return static_cast<int32_t>(value);
}

struct Origin {
    int32_t x = 0;
    int32_t y = 0;
    // The defaulted equality lets an optional<Origin> be compared with an Origin; an empty
    // optional never equals one, so an unreadable current origin counts as different.
    bool operator==(const Origin&) const = default;
};

std::optional<Origin> toOrigin(CGPoint point)
{
    const auto x = toCoordinate(point.x);
    const auto y = toCoordinate(point.y);
    if (!x || !y)
        return std::nullopt;
    return Origin{*x, *y};
}

std::optional<Origin> currentOrigin(uint32_t displayID)
{
    return toOrigin(cg::CGDisplayBounds(displayID).origin);
}

// A requested point the platform cannot take is refused before anything starts.
Origin requireOrigin(CGPoint point)
{
    const auto origin = toOrigin(point);
    if (!origin)
        throw TopologyError::configurationFailed(TopologyService::kErrorIllegalRequest);
    return *origin;
}

std::optional<int64_t> roundedRotation(uint32_t displayID)
{
    const double rounded = std::round(cg::CGDisplayRotation(displayID));
    // The bound keeps the cast to int64_t defined. A reading of 89.6 becomes 90, and NaN gives
    // nullopt, which never equals a requested angle.
    if (!std::isfinite(rounded) || std::fabs(rounded) > 1e15)
        return std::nullopt;
    return static_cast<int64_t>(rounded);
}

// Begin, configure in order, complete permanently. The first failing configure
// step cancels the transaction, so nothing of it is applied.
void runTransaction(const std::vector<ConfigureStep>& steps)
{
    cg::CGDisplayConfigRef config = 0;
    const cg::CGError beginError = cg::CGBeginDisplayConfiguration(&config);
    if (beginError != cg::kCGErrorSuccess)
        throw TopologyError::configurationFailed(beginError);
    // A successful begin that still hands back no transaction gets its own code rather than being
    // used.
    if (config == 0)
        throw TopologyError::configurationFailed(TopologyService::kErrorNoTransaction);
    for (const ConfigureStep& step : steps) {
        const cg::CGError error = step(config);
        if (error != cg::kCGErrorSuccess) {
            // Cancelling before throwing discards the steps already configured, so a later failing
            // step leaves earlier ones unapplied.
            cg::CGCancelDisplayConfiguration(config);
            throw TopologyError::configurationFailed(error);
        }
    }
    const cg::CGError completeError =
        cg::CGCompleteDisplayConfiguration(config, TopologyService::kPermanentConfigureOption);
    // A completion error is thrown with the platform's own code, such as the out-of-reach refusal,
    // without a cancel call.
    if (completeError != cg::kCGErrorSuccess)
        throw TopologyError::configurationFailed(completeError);
}

ConfigureStep originStep(uint32_t displayID, Origin origin)
{
    // Captures are by value, so the step stays valid after this builder returns; it runs only
    // inside runTransaction.
    return [displayID, origin](cg::CGDisplayConfigRef config) {
        return cg::CGConfigureDisplayOrigin(config, displayID, origin.x, origin.y);
    };
}

ConfigureStep mirrorStep(uint32_t displayID, uint32_t master)
{
    // Passing kCGNullDirectDisplay as the master is how stopMirroring releases a display.
    return [displayID, master](cg::CGDisplayConfigRef config) {
        return cg::CGConfigureDisplayMirrorOfDisplay(config, displayID, master);
    };
}

// A fresh MonitorPanel display object for the display, or null.
objc::Id makeRotationObject(objc::Class cls, uint32_t displayID)
{
    if (!cls)
        return nullptr;
    // alloc and the init method are fetched as raw implementations and called through function
    // pointers; a missing method or a null result at any point gives null.
    auto alloc = reinterpret_cast<objc::AllocIMP>(objc::class_getClassMethod(cls, "alloc"));
    auto init = reinterpret_cast<objc::InitWithCGSDisplayIDIMP>(
        objc::class_getInstanceMethod(cls, "initWithCGSDisplayID:"));
    if (!alloc || !init)
        return nullptr;
    const objc::Id allocated = alloc(cls);
    if (!allocated)
        return nullptr;
    return init(allocated, displayID);
}

// Whether turning the display to `degrees` reshapes it so that the desk could spread out
// of reach: the system ignores such a turn, which then shows as one never taken.
bool turnCanLeaveReach(uint32_t displayID, int64_t degrees)
{
    const std::optional<int64_t> now = roundedRotation(displayID);
    // The angle difference in whole quarter turns decides whether width and height swap. From 0 to
    // 90: 90/90 = 1, odd, so the shape changes. From 90 to 270: 2, even, so it cannot grow and the
    // answer is false.
    if (!now || ((degrees - *now) / 90) % 2 == 0)
        return false;
    std::vector<PlacedDisplay> desk;
    // Only active displays that mirror nothing are gathered, since those are the ones taking their
    // own place in the arrangement.
    for (uint32_t id : activeDisplays())
        if (cg::CGDisplayMirrorsDisplay(id) == cg::kCGNullDirectDisplay)
            desk.push_back({id, cg::CGDisplayBounds(id)});
    const CGSize from = cg::CGDisplayBounds(displayID).size;
    // A quarter turn swaps the display's width and height, so its growth is judged from its
    // current size to the swapped one.
    return growthCanLeaveReach(desk, from, CGSize{from.height, from.width});
}

// The object, when the display can change its orientation at all.
objc::Id makeRotatableObject(objc::Class cls, uint32_t displayID)
{
    objc::Id object = makeRotationObject(cls, displayID);
    if (!object)
        return nullptr;
    auto canChange = reinterpret_cast<objc::CanChangeOrientationIMP>(
        objc::class_getInstanceMethod(cls, "canChangeOrientation"));
    if (!canChange || !canChange(object))
        return nullptr;
    return object;
}

} // namespace

TopologyService& TopologyService::shared()
{
    // Allocated once on first use and never deleted.
    static TopologyService* instance = new TopologyService(PrivateAPIBridge::shared());
    return *instance;
}

TopologyService::TopologyService(const PrivateAPIBridge& bridge, DisplaysProvider displaysProvider)
    : bridge_(bridge),
      displaysProvider_(displaysProvider ? std::move(displaysProvider) : DisplaysProvider([] {
          // The default provider refreshes the manager before reading it, so every disable check
          // sees a fresh list.
          DisplayManager& manager = DisplayManager::shared();
          manager.refreshDisplays();
          return manager.displays();
      }))
{
}

void TopologyService::setMainDisplay(uint32_t displayID)
{
    requireOnline(displayID);
    const std::vector<uint32_t> active = activeDisplays();
    if (!contains(active, displayID))
        throw TopologyError::configurationFailed(kErrorIllegalRequest);

    const auto main = currentOrigin(displayID);
    if (!main)
        throw TopologyError::configurationFailed(kErrorIllegalRequest);
    // Nothing to shift when the display is already main at (0, 0), or when only one display is
    // active.
    if ((cg::CGDisplayIsMain(displayID) && *main == Origin{}) || active.size() < 2)
        return;

    // Shift the whole desktop so the new main display lands on (0, 0) and the
    // arrangement is kept. Every shifted origin must still fit the platform's
    // 32-bit coordinates; that is settled before the transaction begins.
    std::vector<ConfigureStep> steps{originStep(displayID, Origin{})};
    // Every other display moves by the new main display's offset. With the new main at (1920, 0),
    // a display at (0, 0) goes to (-1920, 0).
    for (uint32_t other : active) {
        if (other == displayID)
            continue;
        const auto origin = currentOrigin(other);
        if (!origin)
            throw TopologyError::configurationFailed(kErrorIllegalRequest);
        // The subtraction is done in 64 bits and then range-checked, so a shift that would
        // overflow refuses the whole change before the transaction starts.
        const auto x = toCoordinate(int64_t{origin->x} - main->x);
        const auto y = toCoordinate(int64_t{origin->y} - main->y);
        if (!x || !y)
            throw TopologyError::configurationFailed(kErrorIllegalRequest);
        steps.push_back(originStep(other, Origin{*x, *y}));
    }
    runTransaction(steps);
}

void TopologyService::setMirror(uint32_t secondaryDisplayID, uint32_t primaryDisplayID)
{
    requireOnline(secondaryDisplayID);
    requireOnline(primaryDisplayID);
    // A display cannot mirror itself, so this is refused before any transaction.
    if (secondaryDisplayID == primaryDisplayID)
        throw TopologyError::configurationFailed(kErrorIllegalRequest);
    runTransaction({mirrorStep(secondaryDisplayID, primaryDisplayID)});
}

void TopologyService::stopMirroring(uint32_t displayID)
{
    const std::vector<uint32_t> online = onlineDisplays();
    if (displayID == cg::kCGNullDirectDisplay || !contains(online, displayID))
        throw TopologyError::displayNotFound();
    // A display in no mirror set has nothing to stop, so it returns without a transaction.
    if (!cg::CGDisplayIsInMirrorSet(displayID))
        return;

    std::vector<ConfigureStep> steps;
    const uint32_t source = cg::CGDisplayMirrorsDisplay(displayID);
    // A display that copies another releases only itself. Otherwise it is the source, and each
    // online display copying it is released in the same transaction.
    if (source != cg::kCGNullDirectDisplay && source != displayID) {
        steps.push_back(mirrorStep(displayID, cg::kCGNullDirectDisplay));
    } else {
        // The source of a mirror set: release every display that mirrors it.
        for (uint32_t other : online) {
            if (other != displayID && cg::CGDisplayMirrorsDisplay(other) == displayID)
                steps.push_back(mirrorStep(other, cg::kCGNullDirectDisplay));
        }
    }
    runTransaction(steps);
}

void TopologyService::setOrigin(CGPoint origin, uint32_t displayID)
{
    requireOnline(displayID);
    // Converted before the comparison, so an unusable point throws even when the display would
    // otherwise be left alone.
    const Origin target = requireOrigin(origin);
    if (currentOrigin(displayID) == target)
        return;
    // With fewer than two active displays the request returns without any change and without an
    // error.
    if (activeDisplays().size() < 2)
        return;
    runTransaction({originStep(displayID, target)});
}

void TopologyService::applyLayout(const std::map<uint32_t, CGPoint>& layout)
{
    if (layout.empty())
        return;
    const std::vector<uint32_t> online = onlineDisplays();
    // Every ID is checked and every point converted before anything is applied, so one bad entry
    // leaves the whole layout unapplied.
    for (const auto& [displayID, point] : layout) {
        if (displayID == cg::kCGNullDirectDisplay || !contains(online, displayID))
            throw TopologyError::displayNotFound();
    }
    std::vector<std::pair<uint32_t, Origin>> targets;
    for (const auto& [displayID, point] : layout)
        targets.emplace_back(displayID, requireOrigin(point));

    if (activeDisplays().size() < 2)
        return;
    // The transaction is skipped only when every target already matches its display's current
    // origin.
    const bool unchanged = std::all_of(targets.begin(), targets.end(), [](const auto& target) {
        return currentOrigin(target.first) == target.second;
    });
    if (unchanged)
        return;

    std::vector<ConfigureStep> steps;
    for (const auto& [displayID, origin] : targets)
        steps.push_back(originStep(displayID, origin));
    runTransaction(steps);
}

void TopologyService::setEnabled(bool enabled, uint32_t displayID)
{
    if (enabled) {
        requireOnline(displayID);
    } else {
        // Disabling checks the provider's list rather than the online list, and then the guard
        // that another physical display stays working.
        if (displayID == cg::kCGNullDirectDisplay)
            throw TopologyError::displayNotFound();
        const std::vector<DisplayInfo> displays = displaysProvider_();
        const bool listed = std::any_of(displays.begin(), displays.end(),
                                        [displayID](const DisplayInfo& d) { return d.id == displayID; });
        if (!listed)
            throw TopologyError::displayNotFound();
        if (!canDisableDisplay(displayID, displays))
            throw TopologyError::cannotDisableLastPhysicalDisplay();
    }

    // A display in a mirror set counts as on even when it is not active, so disabling it still
    // goes ahead.
    const bool isOn = cg::CGDisplayIsActive(displayID) || cg::CGDisplayIsInMirrorSet(displayID);
    if (isOn == enabled)
        return;

    const auto configureEnabled = bridge_.cgsConfigureDisplayEnabled;
    // The bridge may not have found the private function; that is reported with its own code.
    if (!configureEnabled)
        throw TopologyError::configurationFailed(kErrorEnableUnavailable);
    runTransaction({[configureEnabled, displayID, enabled](cg::CGDisplayConfigRef config) {
        return configureEnabled(config, displayID, enabled);
    }});
}

bool TopologyService::isRotationSupported(uint32_t displayID)
{
    if (!isOnline(displayID))
        return false;
    // A fresh object is created on each call just to ask whether the orientation can change.
    return makeRotatableObject(bridge_.mpDisplayClass, displayID) != nullptr;
}

void TopologyService::setRotation(int64_t degrees, uint32_t displayID)
{
    requireOnline(displayID);
    if (degrees != 0 && degrees != 90 && degrees != 180 && degrees != 270)
        throw TopologyError::rotationUnsupported();
    const objc::Class cls = bridge_.mpDisplayClass;
    const objc::Id object = makeRotatableObject(cls, displayID);
    if (!object)
        throw TopologyError::rotationUnsupported();
    if (roundedRotation(displayID) == degrees)
        return;
    auto setOrientation =
        reinterpret_cast<objc::SetOrientationIMP>(objc::class_getInstanceMethod(cls, "setOrientation:"));
    if (!setOrientation)
        throw TopologyError::rotationUnsupported();
    setOrientation(object, degrees);

    // The orientation setter returns before the display turns; watch for the new
    // angle, and report a display that never got there.
    const uint64_t deadline = platform::clock::monotonicNanos() + static_cast<uint64_t>(kRotationTimeout * 1e9);
    while (platform::clock::monotonicNanos() < deadline) {
        if (roundedRotation(displayID) == degrees)
            return;
        platform::clock::sleepSeconds(kRotationPollInterval);
    }
    // One last reading after the deadline catches a turn that finished during the final sleep.
    if (roundedRotation(displayID) != degrees) {
        // A turn the reach rule would refuse is reported apart from one the display simply did not
        // take.
        if (turnCanLeaveReach(displayID, degrees))
            throw TopologyError::rotationOutOfReach();
        throw TopologyError::rotationUnsupported();
    }
}

bool TopologyService::canDisableDisplay(uint32_t displayID, const std::vector<DisplayInfo>& displays)
{
    const bool known =
        std::any_of(displays.begin(), displays.end(), [displayID](const DisplayInfo& d) { return d.id == displayID; });
    if (!known)
        return false;
    // The other display must be physical, online, and enabled or active. With only a virtual
    // display besides this one, it cannot be disabled.
    return std::any_of(displays.begin(), displays.end(), [displayID](const DisplayInfo& d) {
        return d.id != displayID && d.connectionKind != DisplayConnectionKind::virtual_ && d.isOnline
               && (d.isEnabled || d.isActive);
    });
}

} // namespace velmora
