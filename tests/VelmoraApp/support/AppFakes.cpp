/*
 * Builds test displays and holds the out-of-line parts of the fakes. Lookups search the list the
 * test writes, and the coordinator is wired to the fakes and to a store in its own temporary
 * folder. Virtual displays join and leave the shared fake display list, and stream starts return
 * futures that are already finished.
 */
#include "AppFakes.h"

#include <QPromise>

#include <stdexcept>

namespace velmora::shelltest {

DisplayInfo makeDisplay(uint32_t id, bool isMain, DisplayConnectionKind kind)
{
    DisplayInfo d;
    d.id = id;
    d.uuid = QStringLiteral("UUID-%1").arg(id);
    d.persistentKey = QStringLiteral("key-%1").arg(id);
    d.name = QStringLiteral("Display %1").arg(id);
    d.connectionKind = kind;
    d.isOnline = d.isActive = d.isEnabled = true;
    d.isMain = isMain;
    // Each display is placed by its id along x, so screens never overlap: id 1 starts at x 2000
    // and id 2 at x 4000, leaving 80 units between displays 1920 wide.
    d.bounds = CGRect{{double(id) * 2000, 0}, {1920, 1080}};
    return d;
}

std::optional<DisplayInfo> FakeDisplayManager::display(uint32_t displayID) const
{
    for (const DisplayInfo& d : list)
        if (d.id == displayID)
            return d;
    return std::nullopt;
}

std::optional<DisplayInfo> FakeDisplayManager::displayForPersistentKey(const QString& key) const
{
    for (const DisplayInfo& d : list)
        if (d.persistentKey == key)
            return d;
    return std::nullopt;
}

TestCoordinator::TestCoordinator()
{
    // The store must exist before the coordinator, which takes it by reference; folder is declared
    // first, so its path is ready here.
    store = std::make_unique<PersistenceStore>(folder.path());
    coordinator = std::make_unique<DisplayCoordinator>(displays, modes, *store);
}

std::optional<uint32_t> FakeVirtualDisplays::createVirtualDisplay(const VirtualDisplayConfig& config)
{
    created.push_back(config);
    // The config is recorded even when creation fails, but no display or active entry is added.
    if (failCreation)
        return std::nullopt;
    // Ids start at 100, so virtual displays stand apart from the small ids tests give makeDisplay.
    const uint32_t id = nextID_++;
    displays_.list.push_back(makeDisplay(id, false, DisplayConnectionKind::virtual_));
    active[config.id] = id;
    emit activeDisplayIDsChanged();
    return id;
}

bool FakeVirtualDisplays::destroyVirtualDisplay(const QUuid& id)
{
    destroyed.push_back(id);
    const auto it = active.find(id);
    // An unknown id is still recorded in destroyed; the answer depends only on failRemovalSave.
    if (it == active.end())
        return !failRemovalSave;
    // With removeOnDestroy false the display leaves active but stays in the display list.
    if (removeOnDestroy) {
        const uint32_t displayID = it->second;
        std::erase_if(displays_.list, [displayID](const DisplayInfo& d) { return d.id == displayID; });
    }
    active.erase(it);
    emit activeDisplayIDsChanged();
    return !failRemovalSave;
}

QFuture<void> FakeStreaming::startPiPStream(const StreamOptions& options)
{
    starts.push_back(options);
    QPromise<void> promise;
    promise.start();
    // A stream is registered only for capturable displays; otherwise the future carries the
    // exception instead.
    if (std::find(capturable.begin(), capturable.end(), options.displayID) != capturable.end())
        streams[options.displayID] = options;
    else
        promise.setException(std::make_exception_ptr(std::runtime_error("display not found")));
    // The future is finished before it is returned, so callers never wait on it.
    promise.finish();
    return promise.future();
}

} // namespace velmora::shelltest
