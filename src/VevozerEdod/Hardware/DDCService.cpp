#include "Hardware/DDCService.h"

#include "Core/DisplayManager.h"
#include "Core/DisplayQueues.h"
#include "Core/PrivateAPIBridge.h"
#include "Hardware/DDCDiscovery.h"
#include "Hardware/DDCTransport.h"
#include "Platform/ChangeStamps.h"
#include "Platform/Clock.h"
#include "Platform/CoreGraphics.h"
#include "Platform/Dispatch.h"

#include <QPromise>

#include <algorithm>
#include <map>
#include <mutex>

namespace velmora {

namespace cg = platform::cg;
using ddc::CachedServiceEntry;

namespace {

constexpr uint32_t kOwnVirtualDisplayVendor = 0x564C;
constexpr uint8_t kBrightnessCode = 0x10;
constexpr uint8_t kMCCSVersionCode = 0xDF;

template <typename T>
QFuture<T> readyFuture(T value)
{
    QPromise<T> promise;
    QFuture<T> future = promise.future();
    promise.start();
    promise.addResult(std::move(value));
    promise.finish();
    return future;
}

// Time bookkeeping of one channel, touched only by work running on the channel's queue.
struct ChannelTiming {
    uint64_t lastTransactionEndNs = 0;
};

void recordTransactionEnd(ChannelTiming& timing)
{
    timing.lastTransactionEndNs = platform::clock::monotonicNanos();
}

// One channel per display: its serial queue and its timing.
using Channels = DisplayQueues<ChannelTiming>;

} // namespace

struct DDCService::Impl {
    explicit Impl(const PrivateAPIBridge& b) : bridge(b) {}

    mutable std::recursive_mutex lock;
    std::map<uint32_t, CachedServiceEntry> serviceCache;
    std::map<uint32_t, bool> probeCache;
    // A display's channel ends once a refresh no longer lists the display. Shared with
    // the service's destructor, which drains the channels after letting go of this.
    const std::shared_ptr<Channels> channels =
        std::make_shared<Channels>(QStringLiteral(".ddc."), [](uint32_t displayID) {
            const std::optional<std::vector<uint32_t>> online = onlineDisplayIDs();
            return !online || std::find(online->begin(), online->end(), displayID) != online->end();
        });
    bool shutDown = false;
    const PrivateAPIBridge& bridge;

    std::optional<CachedServiceEntry> serviceEntry(uint32_t displayID) const
    {
        std::lock_guard guard(lock);
        auto it = serviceCache.find(displayID);
        if (it == serviceCache.end())
            return std::nullopt;
        return it->second;
    }

    // Whether work may still be queued on the channels.
    bool acceptsWork() const
    {
        std::lock_guard guard(lock);
        return !shutDown;
    }

    void setProbeAnswer(uint32_t displayID, bool answer)
    {
        std::lock_guard guard(lock);
        probeCache[displayID] = answer;
    }

    static bool isSkipped(uint32_t displayID)
    {
        return cg::CGDisplayIsBuiltin(displayID) || cg::CGDisplayVendorNumber(displayID) == kOwnVirtualDisplayVendor;
    }

    // The online displays; none when the system cannot tell.
    static std::optional<std::vector<uint32_t>> onlineDisplayIDs()
    {
        uint32_t count = 0;
        if (cg::CGGetOnlineDisplayList(0, nullptr, &count) != cg::kCGErrorSuccess)
            return std::nullopt;
        std::vector<uint32_t> ids(count);
        if (count == 0)
            return ids;
        uint32_t delivered = 0;
        if (cg::CGGetOnlineDisplayList(count, ids.data(), &delivered) != cg::kCGErrorSuccess)
            return std::nullopt;
        ids.resize(std::min(delivered, count));
        return ids;
    }

    // The look-up that a read, write or probe of a display without a service entry
    // makes: the online displays and this one.
    void refreshForLookUp(uint32_t displayID)
    {
        const std::optional<std::vector<uint32_t>> online = onlineDisplayIDs();
        std::vector<uint32_t> ids = online.value_or(std::vector<uint32_t>{});
        if (std::find(ids.begin(), ids.end(), displayID) == ids.end())
            ids.push_back(displayID);
        refreshServiceCache(ids, false, online);
    }

    // dropNegativeAnswers: only for the refreshes the service's owners ask for. The
    // look-ups a read, write or probe of an unknown display makes keep every other
    // display's "no", or each of them would cost a silent monitor's probe time again.
    // present: the displays that are still there, when known; the channels of all
    // others end.
    void refreshServiceCache(const std::vector<uint32_t>& displayIDs, bool dropNegativeAnswers,
                             const std::optional<std::vector<uint32_t>>& present)
    {
        std::vector<uint32_t> kept;
        for (uint32_t id : displayIDs) {
            if (!isSkipped(id))
                kept.push_back(id);
        }
        std::map<uint32_t, CachedServiceEntry> discovered = ddc::discoverServices(kept, bridge);

        {
            std::lock_guard guard(lock);
            serviceCache = std::move(discovered);
            for (auto it = probeCache.begin(); it != probeCache.end();) {
                const bool listed = std::find(kept.begin(), kept.end(), it->first) != kept.end();
                // A "no" may have come from a monitor that was asleep or still switching
                // inputs; a refresh is the moment to ask again.
                if (!listed || (dropNegativeAnswers && !it->second))
                    it = probeCache.erase(it);
                else
                    ++it;
            }
        }
        if (present)
            channels->keepOnly(*present);
    }

    // The support probe; runs on the display's channel.
    static bool performSyncProbe(const CachedServiceEntry& entry, ChannelTiming& timing)
    {
        ddc::waitForTransactionSpacing(timing.lastTransactionEndNs);
        const ddc::ReadOutcome brightness = ddc::performRead(entry, kBrightnessCode, 2);
        recordTransactionEnd(timing);
        if (brightness.responded)
            return true;
        ddc::waitForTransactionSpacing(timing.lastTransactionEndNs);
        const ddc::ReadOutcome version = ddc::performRead(entry, kMCCSVersionCode, 1);
        recordTransactionEnd(timing);
        return version.responded;
    }

    bool supportsDDC(uint32_t displayID)
    {
        if (isSkipped(displayID))
            return false;
        {
            std::lock_guard guard(lock);
            if (auto it = probeCache.find(displayID); it != probeCache.end())
                return it->second;
        }
        std::optional<CachedServiceEntry> entry = serviceEntry(displayID);
        if (!entry) {
            refreshForLookUp(displayID);
            entry = serviceEntry(displayID);
        }
        if (!entry) {
            setProbeAnswer(displayID, false);
            return false;
        }
        if (!acceptsWork())
            return false;
        bool answer = false;
        // Runs inline when called from work already on this channel.
        channels->sync(displayID, [&](ChannelTiming& timing) { answer = performSyncProbe(*entry, timing); });
        setProbeAnswer(displayID, answer);
        return answer;
    }
};

// ------------------------------------------------------------------ DDCService

DDCService& DDCService::shared()
{
    static DDCService* const instance = new DDCService(PrivateAPIBridge::shared());
    return *instance;
}

DDCService::DDCService(const PrivateAPIBridge& bridge) : impl_(std::make_shared<Impl>(bridge)) {}

DDCService::~DDCService()
{
    {
        std::lock_guard guard(impl_->lock);
        impl_->shutDown = true;
    }
    const std::shared_ptr<Channels> channels = impl_->channels;
    impl_.reset(); // queued work now finds the service gone
    channels->drain(); // waits for that work and ends every channel
}

bool DDCService::supportsDDC(uint32_t displayID)
{
    return impl_->supportsDDC(displayID);
}

QFuture<std::optional<VCPValue>> DDCService::readVCP(uint32_t displayID, uint8_t code)
{
    using Result = std::optional<VCPValue>;
    if (cg::CGDisplayIsBuiltin(displayID))
        return readyFuture<Result>(std::nullopt);
    std::optional<CachedServiceEntry> entry = impl_->serviceEntry(displayID);
    if (!entry) {
        impl_->refreshForLookUp(displayID);
        entry = impl_->serviceEntry(displayID);
    }
    if (!entry || !impl_->acceptsWork())
        return readyFuture<Result>(std::nullopt);

    // The item keeps its own copy of the entry (and so the AV service object), but only a
    // weak hold on the service.
    return impl_->channels->submit(
        displayID, [weak = std::weak_ptr<Impl>(impl_), entry = *entry, displayID, code](ChannelTiming& timing) -> Result {
            const std::shared_ptr<Impl> self = weak.lock();
            if (!self)
                return std::nullopt;
            ddc::waitForTransactionSpacing(timing.lastTransactionEndNs);
            const ddc::ReadOutcome outcome = ddc::performRead(entry, code, 4);
            recordTransactionEnd(timing);
            if (outcome.responded)
                self->setProbeAnswer(displayID, true);
            return outcome.value;
        });
}

QFuture<bool> DDCService::writeVCP(uint32_t displayID, uint8_t code, uint16_t value)
{
    if (cg::CGDisplayIsBuiltin(displayID))
        return readyFuture(false);
    std::optional<CachedServiceEntry> entry = impl_->serviceEntry(displayID);
    if (!entry) {
        impl_->refreshForLookUp(displayID);
        entry = impl_->serviceEntry(displayID);
    }
    if (!entry || !impl_->acceptsWork())
        return readyFuture(false);

    // The change is made now; the queue, the monitor's lock wait and every attempt and
    // repeat of the request carry this date, so one made earlier never counts as later
    // than a change made while it waited.
    const int64_t madeAt = platform::changestamps::next();
    return impl_->channels->submit(displayID, [weak = std::weak_ptr<Impl>(impl_), entry = *entry, displayID, code,
                                               value, madeAt](ChannelTiming& timing) {
            const std::shared_ptr<Impl> self = weak.lock();
            if (!self)
                return false;
            ddc::waitForTransactionSpacing(timing.lastTransactionEndNs);
            const platform::changestamps::CarriedDate dated(madeAt);
            const bool ok = ddc::performWrite(entry, code, value, 3);
            recordTransactionEnd(timing);
            if (ok)
                self->setProbeAnswer(displayID, true);
            return ok;
        });
}

void DDCService::refreshServiceCache(const std::vector<uint32_t>& displayIDs)
{
    // The owners list every display there is.
    impl_->refreshServiceCache(displayIDs, true, displayIDs);
}

QFuture<DDCService::ProbeDiagnostics> DDCService::probeDiagnostics(uint32_t displayID)
{
    impl_->refreshForLookUp(displayID);
    const std::optional<CachedServiceEntry> entry = impl_->serviceEntry(displayID);
    ProbeDiagnostics base;
    base.displayID = displayID;
    if (!entry) {
        impl_->setProbeAnswer(displayID, false);
        return readyFuture(base);
    }
    base.hasMatchedAVService = true;
    base.chipAddress = entry->chipAddress;
    if (!entry->ioDisplayLocation.isEmpty())
        base.matchedLocation = entry->ioDisplayLocation;
    if (!entry->productName.isEmpty())
        base.matchedProductName = entry->productName;

    if (!impl_->acceptsWork())
        return readyFuture(base);

    return impl_->channels->submit(
        displayID, [weak = std::weak_ptr<Impl>(impl_), entry = *entry, displayID, base](ChannelTiming& timing) {
            ProbeDiagnostics result = base;
            const std::shared_ptr<Impl> self = weak.lock();
            if (!self)
                return result;
            ddc::waitForTransactionSpacing(timing.lastTransactionEndNs);
            const ddc::ReadOutcome brightness = ddc::performRead(entry, kBrightnessCode, 3);
            result.ddcResponded = brightness.responded;
            result.brightnessRead = brightness.value;
            if (!brightness.responded) {
                // The version read is a transaction of its own: the monitor gets the
                // same rest before it as any other request.
                recordTransactionEnd(timing);
                ddc::waitForTransactionSpacing(timing.lastTransactionEndNs);
                result.ddcResponded = ddc::performRead(entry, kMCCSVersionCode, 2).responded;
            }
            recordTransactionEnd(timing);
            self->setProbeAnswer(displayID, result.ddcResponded);
            return result;
        });
}

void DDCService::installDisplayManagerProbe()
{
    DisplayManager::shared().setDdcSupportProbe([weak = std::weak_ptr<Impl>(impl_)](uint32_t displayID) {
        const std::shared_ptr<Impl> self = weak.lock();
        return self ? self->supportsDDC(displayID) : false;
    });
}

std::optional<bool> DDCService::cachedProbeAnswer(uint32_t displayID) const
{
    std::lock_guard guard(impl_->lock);
    auto it = impl_->probeCache.find(displayID);
    if (it == impl_->probeCache.end())
        return std::nullopt;
    return it->second;
}

bool DDCService::hasServiceEntry(uint32_t displayID) const
{
    return impl_->serviceEntry(displayID).has_value();
}

bool DDCService::hasChannel(uint32_t displayID) const
{
    return impl_->channels->hasQueue(displayID);
}

bool DDCService::waitForQueuedWork(std::chrono::milliseconds bound)
{
    return impl_->channels->waitUntilIdle(bound);
}

} // namespace velmora
