// The world's side of virtual screens shared between processes (SharedScreens.h):
// other processes' screens taken into the display lists, and the IDs they hold.
#include "Platform/Foundation.h"
#include "Platform/Sim/SharedScreens.h"
#include "Platform/Sim/WorldImpl.h"

#include <QJsonDocument>

#include <algorithm>
#include <set>

namespace sim {

namespace {

bool sameModes(const std::vector<ModeRecord>& a, const std::vector<ModeRecord>& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const ModeRecord& x, const ModeRecord& y) {
        return x.width == y.width && x.height == y.height && x.scale == y.scale && x.refreshRate == y.refreshRate;
    });
}

// The `virtualScreens` records of the state file as it is now (read without the lock:
// the file is only ever replaced whole).
QJsonObject recordsInFile(const QString& statePath)
{
    const platform::foundation::FileContents contents = platform::foundation::readRegularFile(statePath);
    if (contents.status != platform::foundation::FileContents::Status::ok)
        return {};
    return QJsonDocument::fromJson(contents.bytes).object().value(shared::kScreensMember).toObject();
}

} // namespace

unsigned World::Impl::ownerOnlyFields(const SimDisplay& d)
{
    return d.sharedBy.isEmpty() ? 0u : (kStateAllFields & ~kStateOrigin);
}

RoundCalls World::Impl::takeSharedScreens(const QJsonObject& root)
{
    RoundCalls calls;
    if (!persist)
        return calls;
    const QJsonObject records = root.value(shared::kScreensMember).toObject();
    const QString mine = screenOwnership ? screenOwnership->token() : QString();
    struct Live {
        DisplaySpec spec;
        QString owner;
    };
    std::map<QString, Live> live; // by display key
    std::map<uint32_t, QString> keyOfID;
    std::set<QString> ownListed;
    bool stale = false;
    for (auto it = records.begin(); it != records.end(); ++it) {
        const QJsonObject record = it.value().toObject();
        const QString owner = shared::ownerOf(record);
        if (!mine.isEmpty() && owner == mine) {
            ownListed.insert(it.key()); // this world's own, written from its displays
            continue;
        }
        std::optional<DisplaySpec> spec = shared::displayOf(it.key(), record);
        if (spec)
            highestSharedID = std::max(highestSharedID, spec->id);
        if (!spec || shared::ownerLiveness(statePath, owner) == shared::Liveness::gone) {
            stale = true; // dropped by the next write
            continue;
        }
        const QString key = displayKey(*spec);
        if (live.count(key))
            continue; // one identity written twice (an edited file): its first record
        // Two processes that made a screen at the same moment may have picked one ID: of
        // their records, the one whose key sorts first is the display of that ID in every
        // process, listed whole; the other is not listed.
        const auto [clash, fresh] = keyOfID.emplace(spec->id, key);
        if (!fresh) {
            if (clash->second < key)
                continue;
            live.erase(clash->second);
            clash->second = key;
        }
        live[key] = {std::move(*spec), owner};
    }
    // Records of this world's screens that another process dropped (it could not see
    // their lock file), or a lock file that is no longer there to show they live: the
    // next write makes the lock file again and puts the records back.
    const auto ownUnlisted = [&](const SimDisplay& d) { return d.processOnly && !ownListed.count(displayKey(d.spec)); };
    const bool ownToShareAgain =
        screenOwnership && !screenOwnership->releasedAsAtExit() &&
        (!screenOwnership->heldAtItsPath() || std::any_of(displays.begin(), displays.end(), ownUnlisted));
    if (stale || ownToShareAgain)
        sharedScreensChange = ++changeNumber;

    std::vector<uint32_t> gone;
    for (const SimDisplay& d : displays) {
        if (d.sharedBy.isEmpty())
            continue;
        const auto it = live.find(displayKey(d.spec));
        if (it == live.end() || it->second.spec.id != d.spec.id || it->second.owner != d.sharedBy)
            gone.push_back(d.spec.id);
    }
    for (const uint32_t id : gone)
        if (removeDisplay(id))
            calls.emplace_back(id, platform::cg::kCGDisplayRemoveFlag);

    for (auto& [key, screen] : live) {
        SimDisplay* d = find(screen.spec.id);
        if (!d) {
            // An identity or an ID this world already uses for a display of its own (two
            // processes that made a screen at the same moment) is not listed twice.
            const bool taken = std::any_of(displays.begin(), displays.end(),
                                           [&](const SimDisplay& o) { return displayKey(o.spec) == key; });
            if (taken)
                continue;
            const uint32_t id = screen.spec.id;
            self->addDisplayLocked(std::move(screen.spec));
            if (SimDisplay* added = find(id)) {
                added->sharedBy = screen.owner;
                worldPlaces.erase(displayKey(added->spec));
                calls.emplace_back(id, platform::cg::kCGDisplayAddFlag);
            }
            continue;
        }
        if (d->sharedBy.isEmpty())
            continue;
        uint32_t flags = 0;
        if (!sameModes(d->spec.modes, screen.spec.modes) || d->spec.currentMode != screen.spec.currentMode) {
            d->spec.modes = std::move(screen.spec.modes);
            d->spec.currentMode = screen.spec.currentMode;
            flags |= platform::cg::kCGDisplaySetModeFlag | platform::cg::kCGDisplayDesktopShapeChangedFlag;
        }
        if (d->spec.enabled != screen.spec.enabled) {
            d->spec.enabled = screen.spec.enabled;
            flags |= d->spec.enabled ? platform::cg::kCGDisplayEnabledFlag : platform::cg::kCGDisplayDisabledFlag;
        }
        d->publicListValid = false;
        if (flags)
            calls.emplace_back(d->spec.id, flags);
    }
    return calls;
}

uint32_t World::highestSharedScreenID()
{
    QString path;
    {
        std::lock_guard lock(d_->mutex);
        if (!d_->persist)
            return d_->highestSharedID;
        path = d_->statePath;
    }
    // What another process made since this world last read the file counts too.
    uint32_t highest = 0;
    const QJsonObject records = recordsInFile(path);
    for (auto it = records.begin(); it != records.end(); ++it)
        if (const std::optional<DisplaySpec> spec = shared::displayOf(it.key(), it.value().toObject()))
            highest = std::max(highest, spec->id);
    std::lock_guard lock(d_->mutex);
    for (const QJsonValue& record : d_->storedDisplays) {
        const double id = record.toObject().value(QStringLiteral("id")).toDouble(0);
        if (id >= 1 && id <= 0xFFFF'FFFF)
            highest = std::max(highest, uint32_t(id));
    }
    d_->highestSharedID = std::max(d_->highestSharedID, highest);
    return d_->highestSharedID;
}

void World::shareOwnScreens()
{
    {
        std::lock_guard lock(d_->mutex);
        d_->noteOwnScreensChanged();
    }
    saveChange(*d_);
}

bool World::listsScreensOfOtherProcesses() const
{
    std::lock_guard lock(d_->mutex);
    return std::any_of(d_->displays.begin(), d_->displays.end(),
                       [](const SimDisplay& d) { return !d.sharedBy.isEmpty(); });
}

bool World::ownerOfListedScreenGone() const
{
    QString path;
    std::set<QString> owners;
    {
        std::lock_guard lock(d_->mutex);
        path = d_->statePath;
        for (const SimDisplay& d : d_->displays)
            if (!d.sharedBy.isEmpty())
                owners.insert(d.sharedBy);
    }
    return std::any_of(owners.begin(), owners.end(),
                       [&](const QString& owner) {
                           return shared::ownerLiveness(path, owner) == shared::Liveness::gone;
                       });
}

void World::releaseScreenLivenessAsAtExit()
{
    std::lock_guard lock(d_->mutex);
    if (d_->screenOwnership)
        d_->screenOwnership->releaseAsAtExit();
}

} // namespace sim
