#include "Core/DisplayCoordinator.h"

#include "Core/DisplayManager.h"
#include "Core/ModeService.h"
#include "Core/PersistenceStore.h"
#include "Platform/CoreGraphics.h"
#include "Platform/Dispatch.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <iterator>

namespace velmora {

DisplayCoordinator& DisplayCoordinator::shared()
{
    static DisplayCoordinator* instance = [] {
        DisplayManager& manager = DisplayManager::shared();
        ModeService& modes = ModeService::shared();
        PersistenceStore& store = PersistenceStore::shared();
        auto* coordinator = new DisplayCoordinator(manager, modes, store);
        // It belongs to the main thread whichever thread asked first.
        if (QCoreApplication* app = QCoreApplication::instance(); app && coordinator->thread() != app->thread())
            coordinator->moveToThread(app->thread());
        return coordinator;
    }();
    return *instance;
}

DisplayCoordinator::DisplayCoordinator(DisplayManaging& displayManager, ModeManaging& modeService,
                                       PersistenceStore& persistence, QObject* parent)
    : QObject(parent), displayManager_(displayManager), modeService_(modeService), persistence_(persistence),
      anchor_(std::make_shared<Anchor>(this))
{
    // Nobody can be reading yet: assigned without notification.
    appConfig_ = persistence_.config();
    displays_ = displayManager_.displays();
    fixSelection();

    // Called on the platform's callback thread, once per event: each event gets its own
    // main-thread task, and the task does nothing once the coordinator is gone.
    std::weak_ptr<Anchor> weak = anchor_;
    auto listed = std::make_shared<ListedDisplays>();
    listed->update(displays_, 0);
    DisplayManaging* manager = &displayManager_;
    reconfigToken_ = displayManager_.registerReconfigurationEventObserver([weak, listed, manager](uint32_t displayID,
                                                                                                   uint32_t flags) {
        const uint32_t added = (flags & platform::cg::kCGDisplayAddFlag) ? displayID : 0;
        std::vector<uint32_t> arrived = listed->update(manager->displays(), added);
        platform::dispatch::postToMain([weak, arrived = std::move(arrived)] {
            if (std::shared_ptr<Anchor> anchor = weak.lock()) {
                anchor->coordinator->handleDisplayReconfiguration();
                anchor->coordinator->restoreDimmingOfArrivals(arrived);
            }
        });
    });

    // Services write the store directly, and the store takes over what another process
    // saved: the mirror follows on the main thread, one reload for any burst of changes.
    storeObserverToken_ = persistence_.addChangeObserver([weak] {
        std::shared_ptr<Anchor> anchor = weak.lock();
        if (!anchor || anchor->configReloadPending.exchange(true))
            return;
        platform::dispatch::postToMain([weak] {
            if (std::shared_ptr<Anchor> anchor = weak.lock()) {
                anchor->configReloadPending.store(false);
                anchor->coordinator->setAppConfig(anchor->coordinator->persistence_.config());
            }
        });
    });
}

DisplayCoordinator::~DisplayCoordinator()
{
    persistence_.removeChangeObserver(storeObserverToken_);
    anchor_.reset();
    if (reconfigToken_)
        displayManager_.unregisterReconfigurationObserver(*reconfigToken_);
}

// --- slots: every assignment notifies ---------------------------------------------------

#define VELMORA_SLOT_SETTER(Setter, Type, member, signal) \
    void DisplayCoordinator::Setter(Type* service)        \
    {                                                     \
        member = service;                                 \
        emit signal();                                    \
    }

VELMORA_SLOT_SETTER(setDdcService, DDCControlling, ddcService_, ddcServiceChanged)
VELMORA_SLOT_SETTER(setBrightnessService, BrightnessControlling, brightnessService_, brightnessServiceChanged)
VELMORA_SLOT_SETTER(setColorService, ColorControlling, colorService_, colorServiceChanged)
VELMORA_SLOT_SETTER(setXdrService, XDRControlling, xdrService_, xdrServiceChanged)
VELMORA_SLOT_SETTER(setVirtualDisplayService, VirtualDisplayManaging, virtualDisplayService_,
                    virtualDisplayServiceChanged)
VELMORA_SLOT_SETTER(setTopologyService, TopologyManaging, topologyService_, topologyServiceChanged)
VELMORA_SLOT_SETTER(setStreamingService, StreamingManaging, streamingService_, streamingServiceChanged)
VELMORA_SLOT_SETTER(setOverrideService, OverrideManaging, overrideService_, overrideServiceChanged)
VELMORA_SLOT_SETTER(setHotkeyOSDService, HotkeyOSDManaging, hotkeyOSDService_, hotkeyOSDServiceChanged)
VELMORA_SLOT_SETTER(setModeProtectionService, ModeProtectionManaging, modeProtectionService_,
                    modeProtectionServiceChanged)
VELMORA_SLOT_SETTER(setUrlSchemeHandler, URLSchemeHandling, urlSchemeHandler_, urlSchemeHandlerChanged)

#undef VELMORA_SLOT_SETTER

// --- values: only a real change notifies ------------------------------------------------

void DisplayCoordinator::setDisplays(std::vector<DisplayInfo> displays)
{
    const bool changed = displays != displays_;
    // An equal list (by DisplayInfo's subset equality) still replaces the stored one.
    displays_ = std::move(displays);
    if (changed)
        emit displaysChanged();
}

namespace {

bool sameLevels(const PerDisplaySettings& a, const PerDisplaySettings& b)
{
    return a.brightness == b.brightness && a.contrast == b.contrast && a.volume == b.volume &&
           a.isMuted == b.isMuted;
}

// Keys whose stored levels differ between the two configurations; a display without an
// entry has the default levels, as settings() answers for it.
std::vector<QString> keysWithChangedLevels(const AppConfig& before, const AppConfig& after)
{
    std::vector<QString> keys;
    const PerDisplaySettings defaults;
    auto levelsIn = [&](const AppConfig& config, const QString& key) -> const PerDisplaySettings& {
        const auto it = config.perDisplay.find(key);
        return it == config.perDisplay.end() ? defaults : it->second;
    };
    for (const auto& [key, settings] : after.perDisplay)
        if (!sameLevels(settings, levelsIn(before, key)))
            keys.push_back(key);
    for (const auto& [key, settings] : before.perDisplay)
        if (!after.perDisplay.count(key) && !sameLevels(settings, defaults))
            keys.push_back(key);
    return keys;
}

} // namespace

void DisplayCoordinator::setAppConfig(AppConfig config)
{
    if (config == appConfig_)
        return;
    const std::vector<QString> changedLevels = keysWithChangedLevels(appConfig_, config);
    appConfig_ = std::move(config);
    emit appConfigChanged();
    for (const QString& key : changedLevels)
        emit displayLevelsChanged(key);
}

void DisplayCoordinator::setSelectedDisplayID(std::optional<uint32_t> displayID)
{
    if (displayID == selectedDisplayID_)
        return;
    selectedDisplayID_ = displayID;
    emit selectedDisplayIDChanged();
}

void DisplayCoordinator::setStatusMessage(std::optional<QString> message)
{
    if (message == statusMessage_)
        return;
    statusMessage_ = std::move(message);
    emit statusMessageChanged();
}

// --- operations ---------------------------------------------------------------------------

void DisplayCoordinator::fixSelection()
{
    const auto listed = [&](uint32_t id) {
        return std::any_of(displays_.begin(), displays_.end(), [id](const DisplayInfo& d) { return d.id == id; });
    };
    if (selectedDisplayID_ && listed(*selectedDisplayID_))
        return;
    std::optional<uint32_t> selection;
    const auto main =
        std::find_if(displays_.begin(), displays_.end(), [](const DisplayInfo& d) { return d.isMain; });
    if (main != displays_.end())
        selection = main->id;
    else if (!displays_.empty())
        selection = displays_.front().id;
    setSelectedDisplayID(selection);
}

void DisplayCoordinator::refreshDDCCache()
{
    if (!ddcService_)
        return;
    std::vector<uint32_t> ids;
    ids.reserve(displays_.size());
    for (const DisplayInfo& d : displays_)
        ids.push_back(d.id);
    ddcService_->refreshServiceCache(ids);
}

std::vector<uint32_t> DisplayCoordinator::ListedDisplays::update(const std::vector<DisplayInfo>& displays,
                                                                  uint32_t addedByEvent)
{
    std::set<uint32_t> now;
    for (const DisplayInfo& d : displays)
        now.insert(d.id);
    std::set<uint32_t> arrived;
    {
        std::lock_guard guard(mutex);
        std::set_difference(now.begin(), now.end(), ids.begin(), ids.end(), std::inserter(arrived, arrived.end()));
        ids = std::move(now);
    }
    if (addedByEvent != 0)
        arrived.insert(addedByEvent);
    return {arrived.begin(), arrived.end()};
}

void DisplayCoordinator::applyStoredDimming(const DisplayInfo& display)
{
    if (!colorService_)
        return;
    PerDisplaySettings settings = persistence_.settings(display.persistentKey);
    // The colour service derives the factor from the mode it is given. The brightness
    // engine carried the stored level by the mode it chose for the display (`auto` stands
    // for one, and a mode the display lacks falls back to another), so that mode gives
    // the factor the screen showed: a DDC monitor held at 0 and dimmed the rest of the
    // way in its gamma table shows that level again.
    if (brightnessService_)
        settings.brightnessMode = brightnessService_->effectiveBrightnessMode(display, settings.brightnessMode);
    colorService_->applyGammaAdjustments(display.id, settings);
}

void DisplayCoordinator::restoreStoredDimming()
{
    restoresArrivals_ = true;
    // The manager's list, not the coordinator's: displays made since the last refresh
    // (virtual screens recreated at launch) are in it.
    for (const DisplayInfo& display : displayManager_.displays())
        applyStoredDimming(display);
}

void DisplayCoordinator::restoreDimmingOfArrivals(const std::vector<uint32_t>& arrived)
{
    if (!restoresArrivals_)
        return;
    for (uint32_t id : arrived) {
        // One that has left again by now gets nothing.
        const auto it =
            std::find_if(displays_.begin(), displays_.end(), [id](const DisplayInfo& d) { return d.id == id; });
        if (it != displays_.end())
            applyStoredDimming(*it);
    }
}

void DisplayCoordinator::handleDisplayReconfiguration()
{
    setDisplays(displayManager_.displays());
    refreshDDCCache();
    if (modeProtectionService_)
        modeProtectionService_->handleReconfiguration(displays_);
    fixSelection();
}

void DisplayCoordinator::refreshAll()
{
    displayManager_.refreshDisplays();
    setDisplays(displayManager_.displays());
    setAppConfig(persistence_.config());
    fixSelection();
    refreshDDCCache();
}

PerDisplaySettings DisplayCoordinator::settings(const DisplayInfo& display) const
{
    return persistence_.settings(display.persistentKey);
}

void DisplayCoordinator::updateSettings(const DisplayInfo& display,
                                        const std::function<void(PerDisplaySettings&)>& change)
{
    persistence_.updateDisplaySettings(display.persistentKey, change);
    setAppConfig(persistence_.config());
}

void DisplayCoordinator::updateAppConfig(const std::function<void(AppConfig&)>& change)
{
    persistence_.update(change);
    setAppConfig(persistence_.config());
}

std::vector<DisplayModeInfo> DisplayCoordinator::modes(const DisplayInfo& display, std::optional<bool> includeHidden)
{
    return modeService_.allModes(display.id, includeHidden.value_or(appConfig_.showHiddenResolutions));
}

bool DisplayCoordinator::applyMode(const DisplayModeInfo& mode, const DisplayInfo& display)
{
    if (!modeService_.setMode(mode, display.id))
        return false;
    if (persistence_.settings(display.persistentKey).isModeProtectionEnabled && modeProtectionService_)
        modeProtectionService_->protectMode(mode, display);
    refreshAll();
    return true;
}

void DisplayCoordinator::toggleFavoriteMode(const DisplayModeInfo& mode, const DisplayInfo& display)
{
    updateSettings(display, [&](PerDisplaySettings& s) {
        auto& favorites = s.favoriteModeNumbers;
        const auto it = std::find(favorites.begin(), favorites.end(), mode.modeNumber);
        if (it != favorites.end())
            favorites.erase(it);
        else
            favorites.push_back(mode.modeNumber);
    });
}

} // namespace velmora
