#include "Hardware/DDCService.h"

#include "Core/AppIdentity.h"
#include "Core/DisplayManager.h"
#include "Core/PrivateAPIBridge.h"
#include "Hardware/DDCDiscovery.h"
#include "Hardware/DDCTransport.h"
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
using platform::dispatch::SerialQueue;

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

// Time bookkeeping of one channel. Touched only by work running on the channel's
// queue; shared with queued work so the channel table can go away independently.
struct ChannelTiming {
    uint64_t lastTransactionEndNs = 0;
};

void recordTransactionEnd(ChannelTiming& timing)
{
    timing.lastTransactionEndNs = platform::clock::monotonicNanos();
}

struct DisplayChannel {
    explicit DisplayChannel(uint32_t displayID)
        : queue(std::make_unique<SerialQueue>(queueLabel(QStringLiteral(".ddc.") + QString::number(displayID))))
        , timing(std::make_shared<ChannelTiming>())
    {
    }
    std::unique_ptr<SerialQueue> queue;
    std::shared_ptr<ChannelTiming> timing;
};

} // namespace

struct DDCService::Impl {
    explicit Impl(const PrivateAPIBridge& b) : bridge(b) {}

    mutable std::recursive_mutex lock;
    std::map<uint32_t, CachedServiceEntry> serviceCache;
    std::map<uint32_t, bool> probeCache;
    // Owned only here, so a queue is always torn down by the service's destructor and
    // never by work running on that queue.
    std::map<uint32_t, std::shared_ptr<DisplayChannel>> channels;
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

    // The display's channel; none once the service is shutting down.
    std::shared_ptr<DisplayChannel> channelForDisplay(uint32_t displayID)
    {
        std::lock_guard guard(lock);
        if (shutDown)
            return nullptr;
        auto& slot = channels[displayID];
        if (!slot)
            slot = std::make_shared<DisplayChannel>(displayID);
        return slot;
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

    std::vector<uint32_t> onlineDisplayIDsIncluding(uint32_t displayID) const
    {
        std::vector<uint32_t> ids;
        uint32_t count = 0;
        if (cg::CGGetOnlineDisplayList(0, nullptr, &count) == cg::kCGErrorSuccess && count > 0) {
            ids.resize(count);
            uint32_t delivered = 0;
            if (cg::CGGetOnlineDisplayList(count, ids.data(), &delivered) == cg::kCGErrorSuccess)
                ids.resize(std::min(delivered, count));
            else
                ids.clear();
        }
        if (std::find(ids.begin(), ids.end(), displayID) == ids.end())
            ids.push_back(displayID);
        return ids;
    }

    // dropNegativeAnswers: only for the refreshes the service's owners ask for. The
    // look-ups a read, write or probe of an unknown display makes keep every other
    // display's "no", or each of them would cost a silent monitor's probe time again.
    void refreshServiceCache(const std::vector<uint32_t>& displayIDs, bool dropNegativeAnswers)
    {
        std::vector<uint32_t> kept;
        for (uint32_t id : displayIDs) {
            if (!isSkipped(id))
                kept.push_back(id);
        }
        std::map<uint32_t, CachedServiceEntry> discovered = ddc::discoverServices(kept, bridge);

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
            refreshServiceCache(onlineDisplayIDsIncluding(displayID), false);
            entry = serviceEntry(displayID);
        }
        if (!entry) {
            setProbeAnswer(displayID, false);
            return false;
        }
        const std::shared_ptr<DisplayChannel> channel = channelForDisplay(displayID);
        if (!channel)
            return false;
        bool answer = false;
        // Runs inline when called from work already on this channel.
        channel->queue->sync([&] { answer = performSyncProbe(*entry, *channel->timing); });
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
    std::map<uint32_t, std::shared_ptr<DisplayChannel>> channels;
    {
        std::lock_guard guard(impl_->lock);
        impl_->shutDown = true;
        channels.swap(impl_->channels);
    }
    std::shared_ptr<Impl> impl = std::move(impl_);
    impl.reset(); // queued work now finds the service gone
    channels.clear(); // drains and joins each queue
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
        impl_->refreshServiceCache(impl_->onlineDisplayIDsIncluding(displayID), false);
        entry = impl_->serviceEntry(displayID);
    }
    if (!entry)
        return readyFuture<Result>(std::nullopt);
    const std::shared_ptr<DisplayChannel> channel = impl_->channelForDisplay(displayID);
    if (!channel)
        return readyFuture<Result>(std::nullopt);

    // The item keeps its own copy of the entry (and so the AV service object) and the
    // channel's timing, but only a weak hold on the service.
    return channel->queue->submit(
        [weak = std::weak_ptr<Impl>(impl_), timing = channel->timing, entry = *entry, displayID, code]() -> Result {
            const std::shared_ptr<Impl> self = weak.lock();
            if (!self)
                return std::nullopt;
            ddc::waitForTransactionSpacing(timing->lastTransactionEndNs);
            const ddc::ReadOutcome outcome = ddc::performRead(entry, code, 4);
            recordTransactionEnd(*timing);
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
        impl_->refreshServiceCache(impl_->onlineDisplayIDsIncluding(displayID), false);
        entry = impl_->serviceEntry(displayID);
    }
    if (!entry)
        return readyFuture(false);
    const std::shared_ptr<DisplayChannel> channel = impl_->channelForDisplay(displayID);
    if (!channel)
        return readyFuture(false);

    return channel->queue->submit(
        [weak = std::weak_ptr<Impl>(impl_), timing = channel->timing, entry = *entry, displayID, code, value]() {
            const std::shared_ptr<Impl> self = weak.lock();
            if (!self)
                return false;
            ddc::waitForTransactionSpacing(timing->lastTransactionEndNs);
            const bool ok = ddc::performWrite(entry, code, value, 3);
            recordTransactionEnd(*timing);
            if (ok)
                self->setProbeAnswer(displayID, true);
            return ok;
        });
}

void DDCService::refreshServiceCache(const std::vector<uint32_t>& displayIDs)
{
    impl_->refreshServiceCache(displayIDs, true);
}

QFuture<DDCService::ProbeDiagnostics> DDCService::probeDiagnostics(uint32_t displayID)
{
    impl_->refreshServiceCache(impl_->onlineDisplayIDsIncluding(displayID), false);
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

    const std::shared_ptr<DisplayChannel> channel = impl_->channelForDisplay(displayID);
    if (!channel)
        return readyFuture(base);

    return channel->queue->submit(
        [weak = std::weak_ptr<Impl>(impl_), timing = channel->timing, entry = *entry, displayID, base]() {
            ProbeDiagnostics result = base;
            const std::shared_ptr<Impl> self = weak.lock();
            if (!self)
                return result;
            ddc::waitForTransactionSpacing(timing->lastTransactionEndNs);
            const ddc::ReadOutcome brightness = ddc::performRead(entry, kBrightnessCode, 3);
            result.ddcResponded = brightness.responded;
            result.brightnessRead = brightness.value;
            if (!brightness.responded) {
                // The version read is a transaction of its own: the monitor gets the
                // same rest before it as any other request.
                recordTransactionEnd(*timing);
                ddc::waitForTransactionSpacing(timing->lastTransactionEndNs);
                result.ddcResponded = ddc::performRead(entry, kMCCSVersionCode, 2).responded;
            }
            recordTransactionEnd(*timing);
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
    std::lock_guard guard(impl_->lock);
    return impl_->channels.count(displayID) > 0;
}

} // namespace velmora
