#include "Core/DisplayManager.h"

#include "Platform/CoreGraphics.h"

#include <algorithm>
#include <utility>

namespace velmora {

namespace cg = platform::cg;

namespace {

// Runs on whatever thread CoreGraphics delivers on.
void displayReconfigCallback(cg::CGDirectDisplayID display, cg::CGDisplayChangeSummaryFlags flags, void* userInfo)
{
    auto* manager = static_cast<DisplayManager*>(userInfo);
    if (!manager)
        return;
    manager->handleReconfiguration(display, flags);
}

} // namespace

DisplayManager& DisplayManager::shared()
{
    static DisplayManager* const instance = new DisplayManager(ModeService::shared());
    return *instance;
}

DisplayManager::DisplayManager(ModeService& modeService) : DisplayManager(modeService, PrivateAPIBridge::shared())
{
}

DisplayManager::DisplayManager(ModeService& modeService, const PrivateAPIBridge& bridge)
    : bridge_(bridge), modeService_(modeService)
{
    if (cg::CGDisplayRegisterReconfigurationCallback(&displayReconfigCallback, this) == cg::kCGErrorSuccess)
        callbackRegistered_ = true;
    // No DDC probe can be installed yet, so this first list reads every display as
    // not DDC-capable until the next refresh.
    refreshDisplays();
}

DisplayManager::~DisplayManager()
{
    if (callbackRegistered_)
        cg::CGDisplayRemoveReconfigurationCallback(&displayReconfigCallback, this);
}

std::vector<DisplayInfo> DisplayManager::displays() const
{
    std::lock_guard guard(lock_);
    return displays_;
}

void DisplayManager::refreshDisplays()
{
    uint32_t count = 0;
    if (cg::CGGetOnlineDisplayList(0, nullptr, &count) != cg::kCGErrorSuccess || count == 0) {
        std::lock_guard guard(lock_);
        displays_.clear();
        return;
    }
    std::vector<cg::CGDirectDisplayID> ids(count, 0);
    uint32_t listed = 0;
    if (cg::CGGetOnlineDisplayList(count, ids.data(), &listed) != cg::kCGErrorSuccess)
        return;
    ids.resize(std::min<size_t>(ids.size(), listed));

    // Built without the lock: concurrent refreshes may build in parallel and the last
    // one to swap its list in wins.
    const std::vector<platform::appkit::NSScreen> screens = platform::appkit::NSScreen_screens();
    const std::vector<IORegDisplayMeta> metadata = collectIORegistryDisplayMetadata();
    const DDCSupportProbe probe = ddcSupportProbe();
    std::vector<DisplayInfo> fresh;
    fresh.reserve(ids.size());
    for (cg::CGDirectDisplayID id : ids)
        fresh.push_back(buildDisplayInfo(id, screens, metadata, probe));

    std::lock_guard guard(lock_);
    displays_.swap(fresh);
}

std::optional<DisplayInfo> DisplayManager::display(uint32_t displayID) const
{
    const std::vector<DisplayInfo> list = displays();
    for (const DisplayInfo& info : list) {
        if (info.id == displayID)
            return info;
    }
    return std::nullopt;
}

std::optional<DisplayInfo> DisplayManager::displayForPersistentKey(const QString& persistentKey) const
{
    const std::vector<DisplayInfo> list = displays();
    for (const DisplayInfo& info : list) {
        if (info.persistentKey == persistentKey)
            return info;
    }
    return std::nullopt;
}

QUuid DisplayManager::registerReconfigurationObserver(std::function<void()> observer)
{
    if (!observer)
        return registerReconfigurationEventObserver({});
    return registerReconfigurationEventObserver([observer = std::move(observer)](uint32_t, uint32_t) { observer(); });
}

QUuid DisplayManager::registerReconfigurationEventObserver(std::function<void(uint32_t, uint32_t)> observer)
{
    const QUuid token = QUuid::createUuid();
    std::lock_guard guard(lock_);
    observers_[token] = std::move(observer);
    return token;
}

void DisplayManager::unregisterReconfigurationObserver(const QUuid& token)
{
    std::lock_guard guard(lock_);
    observers_.erase(token);
}

DisplayManager::DDCSupportProbe DisplayManager::ddcSupportProbe() const
{
    std::lock_guard guard(probeMutex_);
    return ddcSupportProbe_;
}

void DisplayManager::setDdcSupportProbe(DDCSupportProbe probe)
{
    DDCSupportProbe previous;
    {
        std::lock_guard guard(probeMutex_);
        previous = std::exchange(ddcSupportProbe_, std::move(probe));
    }
    // `previous` (and whatever it captured) is released outside the lock.
}

void DisplayManager::handleReconfiguration(uint32_t displayID, uint32_t flags)
{
    if (flags & cg::kCGDisplayBeginConfigurationFlag)
        return;
    // Every completed change refreshes the whole list, whichever display was named; the
    // observers hear which one it was and what changed.
    refreshDisplays();
    std::vector<std::function<void(uint32_t, uint32_t)>> toCall;
    {
        std::lock_guard guard(lock_);
        toCall.reserve(observers_.size());
        for (const auto& entry : observers_)
            toCall.push_back(entry.second);
    }
    // Outside the lock, so an observer may read, refresh, register or unregister.
    for (const auto& observer : toCall) {
        if (observer)
            observer(displayID, flags);
    }
}

} // namespace velmora
