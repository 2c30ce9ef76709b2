/*
 * Keeps a main-thread mirror of the display list, the stored configuration, the selected display
 * and one status message, and signals each change to the window. Platform reconfiguration events,
 * store changes and store refusals arrive on other threads. Each one becomes a main-thread task
 * that holds only a weak reference to the Anchor, so tasks still queued after destruction do
 * nothing. Service pointers are set through setters that always notify, while value setters notify
 * only on a real change. Operations that write the store re-read its config afterwards so the
 * mirror follows. A status message may carry a StatusClaim, which reviewStatusClaim takes down
 * once the displays or the config contradict it.
 */
#include "Core/DisplayCoordinator.h"

#include "Core/DisplayManager.h"
#include "Core/ModeService.h"
#include "Core/PersistenceStore.h"
#include "Platform/CoreGraphics.h"
#include "Platform/Dispatch.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <utility>

namespace velmora {

namespace {

// What a lost setting is called in the window.
QString settingLabel(const QString& member)
{
    // Keyed by the member name in a lost path. The three colour gain members share one label, and
    // so do both brightness sync members, which is why unsavedChangeMessage deduplicates labels
    // rather than members.
    static const std::map<QString, QString> labels{
        {QStringLiteral("brightness"), QStringLiteral("亮度")},
        {QStringLiteral("contrast"), QStringLiteral("对比度")},
        {QStringLiteral("volume"), QStringLiteral("音量")},
        {QStringLiteral("isMuted"), QStringLiteral("静音")},
        {QStringLiteral("brightnessMode"), QStringLiteral("亮度控制方式")},
        {QStringLiteral("gamma"), QStringLiteral("Gamma")},
        {QStringLiteral("softwareContrast"), QStringLiteral("软件对比度")},
        {QStringLiteral("colorGainR"), QStringLiteral("色彩增益")},
        {QStringLiteral("colorGainG"), QStringLiteral("色彩增益")},
        {QStringLiteral("colorGainB"), QStringLiteral("色彩增益")},
        {QStringLiteral("colorTemperatureKelvin"), QStringLiteral("色温")},
        {QStringLiteral("xdrExtraBrightness"), QStringLiteral("XDR 增强")},
        {QStringLiteral("xdrIntensity"), QStringLiteral("XDR 强度")},
        {QStringLiteral("favoriteModeNumbers"), QStringLiteral("收藏分辨率")},
        {QStringLiteral("protectedMode"), QStringLiteral("保护的模式")},
        {QStringLiteral("isModeProtectionEnabled"), QStringLiteral("模式保护")},
        {QStringLiteral("syncBrightnessGroup"), QStringLiteral("亮度同步")},
        {QStringLiteral("selectedColorProfileName"), QStringLiteral("色彩描述文件")},
        {QStringLiteral("launchAtLogin"), QStringLiteral("登录时启动")},
        {QStringLiteral("syncBrightnessAcrossDisplays"), QStringLiteral("亮度同步")},
        {QStringLiteral("showHiddenResolutions"), QStringLiteral("显示隐藏分辨率")},
        {QStringLiteral("showOSD"), QStringLiteral("屏幕提示")},
        {QStringLiteral("osdDurationSeconds"), QStringLiteral("屏幕提示时长")},
        {QStringLiteral("routeMediaKeysToCursorDisplay"), QStringLiteral("媒体键目标显示器")},
        {QStringLiteral("mediaKeysEnabled"), QStringLiteral("媒体键")},
        {QStringLiteral("virtualDisplays"), QStringLiteral("虚拟屏幕")},
        {QStringLiteral("hotkeyBindings"), QStringLiteral("快捷键")},
    };
    const auto it = labels.find(member);
    // An unknown member yields an empty string, which each caller replaces with a generic label.
    return it != labels.end() ? it->second : QString();
}

// "设置无法保存：「Studio」的亮度、对比度（配置文件无法写入：No space left on device），
// 已恢复为已保存的设置。" The reason keeps the system's own words.
QString unsavedChangeMessage(const PersistenceStore::Refusal& refusal, const std::vector<DisplayInfo>& displays)
{
    // Labels of settings outside perDisplay, in first-seen order and without duplicates.
    QStringList parts;
    std::map<QString, QStringList> perDisplay; // settings key -> labels, in order of first loss
    std::vector<QString> displayOrder;
    // A path of the form perDisplay, key, member is grouped under its display key; any other path
    // is labelled by its first element.
    for (const QStringList& path : refusal.lost) {
        QString label;
        if (path.size() > 1 && path.front() == QLatin1String("perDisplay")) {
            const QString key = path.at(1);
            // A path that stops at the display key, or names an unknown member, falls back to the
            // generic per-display label.
            label = path.size() > 2 ? settingLabel(path.at(2)) : QString();
            if (label.isEmpty())
                label = QStringLiteral("设置");
            // displayOrder records each key once, at its first loss, because iterating the
            // std::map would put the keys in sorted order instead.
            if (!perDisplay.count(key))
                displayOrder.push_back(key);
            if (!perDisplay[key].contains(label))
                perDisplay[key] << label;
            continue;
        }
        label = path.isEmpty() ? QString() : settingLabel(path.front());
        if (label.isEmpty())
            label = QStringLiteral("通用设置");
        if (!parts.contains(label))
            parts << label;
    }
    QStringList named;
    for (const QString& key : displayOrder) {
        // A key that matches no display in the current list is shown as the raw key.
        QString name = key;
        for (const DisplayInfo& display : displays) {
            if (display.persistentKey == key) {
                name = display.name;
                break;
            }
        }
        // Example: lost paths perDisplay/K/brightness and perDisplay/K/contrast for a display
        // named Studio give one entry: the quoted name followed by both labels, joined by the list
        // separator.
        named << QStringLiteral("「") + name + QStringLiteral("」的") + perDisplay[key].join(QStringLiteral("、"));
    }
    // Per-display entries come first, then the general ones.
    named << parts;
    QString reason;
    // Both kinds of lock failure share one wording, and every reason appends the store's detail
    // text unchanged.
    switch (refusal.kind) {
    case PersistenceStore::Refusal::Kind::notWritten:
        reason = QStringLiteral("配置文件无法写入：") + refusal.detail;
        break;
    case PersistenceStore::Refusal::Kind::lockUnusable:
    case PersistenceStore::Refusal::Kind::lockBusy:
        reason = QStringLiteral("配置文件的锁无法取得：") + refusal.detail;
        break;
    case PersistenceStore::Refusal::Kind::notAFile:
        reason = QStringLiteral("配置文件的位置上不是普通文件：") + refusal.detail;
        break;
    }
    return QStringLiteral("设置无法保存：") + named.join(QStringLiteral("、")) + QStringLiteral("（") + reason +
           QStringLiteral("），已恢复为已保存的设置。");
}

} // namespace

// percent is the level clamped to 0..1, with NaN counted as 0, then rounded to a whole percent:
// 0.456 gives 46 and 1.3 gives 100.
StatusClaim StatusClaim::brightness(const DisplayInfo& display, double level)
{
    StatusClaim claim;
    claim.kind = Kind::brightness;
    claim.displayKey = display.persistentKey;
    claim.displayID = display.id;
    claim.percent = std::lround(std::clamp(std::isnan(level) ? 0.0 : level, 0.0, 1.0) * 100);
    return claim;
}

// Records the display id as well as the key, because reviewStatusClaim looks the mode up by id in
// the current display list.
StatusClaim StatusClaim::mode(const DisplayInfo& display, int64_t width, int64_t height)
{
    StatusClaim claim;
    claim.kind = Kind::mode;
    claim.displayKey = display.persistentKey;
    claim.displayID = display.id;
    claim.width = width;
    claim.height = height;
    return claim;
}

// Only the config ID is set: the claim holds while a virtual display config with that ID is still
// saved.
StatusClaim StatusClaim::virtualScreen(const QUuid& configID)
{
    StatusClaim claim;
    claim.kind = Kind::virtualScreen;
    claim.configID = configID;
    return claim;
}

DisplayCoordinator& DisplayCoordinator::shared()
{
    static DisplayCoordinator* instance = [] {
        DisplayManager& manager = DisplayManager::shared();
        ModeService& modes = ModeService::shared();
        PersistenceStore& store = PersistenceStore::shared();
        // Never deleted, so the instance lives for the rest of the process and is wired to the
        // shared manager, mode service and store.
        auto* coordinator = new DisplayCoordinator(manager, modes, store);
        // It belongs to the main thread whichever thread asked first.
        if (QCoreApplication* app = QCoreApplication::instance(); app && coordinator->thread() != app->thread())
            coordinator->moveToThread(app->thread());
        return coordinator;
    }();
    return *instance;
}

// anchor_ is the only strong owner of the Anchor, and every callback below captures it weakly.
DisplayCoordinator::DisplayCoordinator(DisplayManaging& displayManager, ModeManaging& modeService,
                                       PersistenceStore& persistence, QObject* parent)
    : QObject(parent), displayManager_(displayManager), modeService_(modeService), persistence_(persistence),
      anchor_(std::make_shared<Anchor>(this))
{
    // Nobody can be reading yet: assigned without notification.
    appConfig_ = persistence_.config();
    displays_ = displayManager_.displays();
    // Picks an initial selection from the list just read.
    fixSelection();

    // Called on the platform's callback thread, once per event: each event gets its own
    // main-thread task, and the task does nothing once the coordinator is gone.
    std::weak_ptr<Anchor> weak = anchor_;
    // Shared only with the callback. It holds the IDs seen at the last event so that each event
    // can tell which displays are new, and it is seeded with the initial list so that displays
    // present at construction do not count as arrivals.
    auto listed = std::make_shared<ListedDisplays>();
    listed->update(displays_, 0);
    DisplayManaging* manager = &displayManager_;
    reconfigToken_ = displayManager_.registerReconfigurationEventObserver([weak, listed, manager](uint32_t displayID,
                                                                                                   uint32_t flags) {
        // A display whose event carries the add flag counts as arrived even when the set
        // difference misses it because it was already in the last list.
        const uint32_t added = (flags & platform::cg::kCGDisplayAddFlag) ? displayID : 0;
        // Computed on the callback thread at event time, so the arrivals belong to this event
        // rather than to whatever the list holds when the task runs.
        std::vector<uint32_t> arrived = listed->update(manager->displays(), added);
        platform::dispatch::postToMain([weak, arrived = std::move(arrived)] {
            if (std::shared_ptr<Anchor> anchor = weak.lock()) {
                // Reconfiguration runs first so that displays_ already holds the arrivals when
                // their dimming is looked up.
                anchor->coordinator->handleDisplayReconfiguration();
                anchor->coordinator->restoreDimmingOfArrivals(arrived);
            }
        });
    });

    // Services write the store directly, and the store takes over what another process
    // saved: the mirror follows on the main thread, one reload for any burst of changes.
    storeObserverToken_ = persistence_.addChangeObserver([weak] {
        std::shared_ptr<Anchor> anchor = weak.lock();
        // exchange(true) lets only the first change of a burst post a task. The task clears the
        // flag before it reads the config, so a change that lands after that read posts another
        // task.
        if (!anchor || anchor->configReloadPending.exchange(true))
            return;
        platform::dispatch::postToMain([weak] {
            if (std::shared_ptr<Anchor> anchor = weak.lock()) {
                anchor->configReloadPending.store(false);
                anchor->coordinator->setAppConfig(anchor->coordinator->persistence_.config());
            }
        });
    });

    // A change the store could not keep, from any caller (a slider, a service's worker,
    // the store's own saving thread): told in the banner, and the window goes back to
    // what the file keeps. Worded on the main thread, where the display names are.
    // A page or card that says so itself (it sets the status after the call that was
    // refused returns) keeps its own words.
    storeRefusalToken_ = persistence_.addRefusalObserver([weak](const PersistenceStore::Refusal& refusal) {
        std::shared_ptr<Anchor> observed = weak.lock();
        if (!observed)
            return;
        // statusesSet counts setStatusMessage calls. If the count has moved by the time the task
        // runs, a caller set its own status after the refused call, and the generic message is
        // dropped.
        const unsigned statusesBefore = observed->statusesSet.load();
        platform::dispatch::postToMain([weak, refusal, statusesBefore] {
            std::shared_ptr<Anchor> anchor = weak.lock();
            if (!anchor)
                return;
            DisplayCoordinator& self = *anchor->coordinator;
            const bool toldByCaller = anchor->statusesSet.load() != statusesBefore;
            // Keys of displays that lost something, each taken once in first-loss order, so their
            // level views are told to re-read.
            std::vector<QString> keys;
            for (const QStringList& path : refusal.lost)
                if (path.size() > 1 && path.front() == QLatin1String("perDisplay") &&
                    std::find(keys.begin(), keys.end(), path.at(1)) == keys.end())
                    keys.push_back(path.at(1));
            self.reportUnsavedChange(toldByCaller ? std::nullopt
                                                  : std::optional<QString>(unsavedChangeMessage(refusal, self.displays_)),
                                     keys);
        });
    });
}

DisplayCoordinator::~DisplayCoordinator()
{
    // Once the anchor is reset, tasks already posted find their weak reference expired and return
    // without touching the coordinator.
    persistence_.removeChangeObserver(storeObserverToken_);
    persistence_.removeRefusalObserver(storeRefusalToken_);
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

// Each setter stores the pointer, even when it is unchanged or null, and emits its signal. Every
// method in this file that uses a service tests its pointer first.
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
    // Only a real change re-checks the claim. Passing nullptr leaves a brightness claim alone, so
    // only mode and virtual screen claims are checked here.
    if (changed) {
        emit displaysChanged();
        reviewStatusClaim(nullptr);
    }
}

namespace {

// Only these four levels count, so a change to any other setting does not emit
// displayLevelsChanged.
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
    // Returns a reference to defaults for a missing key; defaults lives until the function
    // returns.
    auto levelsIn = [&](const AppConfig& config, const QString& key) -> const PerDisplaySettings& {
        const auto it = config.perDisplay.find(key);
        return it == config.perDisplay.end() ? defaults : it->second;
    };
    // The first pass catches entries that were added or changed. The second catches removed
    // entries whose levels were not the defaults, since removing such an entry reverts it.
    // Example: before holds K at brightness 0.5 and after has no K, so K is reported.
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
    // An equal config returns early, so a reload that brings nothing new emits nothing.
    if (config == appConfig_)
        return;
    // Computed before the exchange, while both configs are still at hand.
    const std::vector<QString> changedLevels = keysWithChangedLevels(appConfig_, config);
    // The old config is kept so that reviewStatusClaim knows the review was caused by a config
    // change.
    AppConfig before = std::exchange(appConfig_, std::move(config));
    emit appConfigChanged();
    for (const QString& key : changedLevels)
        emit displayLevelsChanged(key);
    reviewStatusClaim(&before);
}

void DisplayCoordinator::setSelectedDisplayID(std::optional<uint32_t> displayID)
{
    // The same selection, including both being empty, emits nothing.
    if (displayID == selectedDisplayID_)
        return;
    selectedDisplayID_ = displayID;
    emit selectedDisplayIDChanged();
}

namespace {

// Stored brightness as a whole percent, rounded exactly as StatusClaim::brightness rounds, so the
// same level compares equal. A display without an entry reads the default level.
long storedPercent(const AppConfig& config, const QString& key)
{
    const auto it = config.perDisplay.find(key);
    const double level = it == config.perDisplay.end() ? PerDisplaySettings().brightness : it->second.brightness;
    return std::lround(std::clamp(std::isnan(level) ? 0.0 : level, 0.0, 1.0) * 100);
}

} // namespace

void DisplayCoordinator::setStatusMessage(std::optional<QString> message, std::optional<StatusClaim> claim)
{
    // Counted before any early return, so setting the same message again still tells a pending
    // refusal task that a caller spoke.
    anchor_->statusesSet.fetch_add(1);
    // A claim without a message is dropped.
    statusClaim_ = message ? std::move(claim) : std::nullopt;
    // If the announced level is already stored, any later different level takes the message down
    // at once.
    claimedLevelStored_ = statusClaim_ && statusClaim_->kind == StatusClaim::Kind::brightness &&
                          storedPercent(appConfig_, statusClaim_->displayKey) == statusClaim_->percent;
    if (message == statusMessage_)
        return;
    statusMessage_ = std::move(message);
    emit statusMessageChanged();
}

void DisplayCoordinator::reviewStatusClaim(const AppConfig* configBefore)
{
    if (!statusClaim_)
        return;
    const StatusClaim& claim = *statusClaim_;
    bool holds = true;
    switch (claim.kind) {
    case StatusClaim::Kind::brightness: {
        // The message is set as the write starts: until the level it announces has been
        // stored, other levels (a reading that was under way) do not tell. Once it has,
        // any other level stored means it gave way.
        if (!configBefore)
            return;
        const long now = storedPercent(appConfig_, claim.displayKey);
        if (now == claim.percent)
            claimedLevelStored_ = true;
        // Example with a claim of 40%: a stored 35% that arrives before 40% is written keeps the
        // message. Once 40% has been stored, a later 60% takes it down.
        holds = !claimedLevelStored_ || now == claim.percent;
        break;
    }
    case StatusClaim::Kind::mode: {
        const auto it = std::find_if(displays_.begin(), displays_.end(),
                                     [&](const DisplayInfo& d) { return d.id == claim.displayID; });
        // Holds only while the display is still listed and its current mode has the announced
        // width and height.
        holds = it != displays_.end() && it->currentMode && it->currentMode->width == claim.width &&
                it->currentMode->height == claim.height;
        break;
    }
    case StatusClaim::Kind::virtualScreen: {
        // The service's list is used when a service is set; otherwise the saved configuration's
        // list is used.
        const std::vector<VirtualDisplayConfig> saved =
            virtualDisplayService_ ? virtualDisplayService_->configs() : appConfig_.virtualDisplays;
        holds = std::any_of(saved.begin(), saved.end(),
                            [&](const VirtualDisplayConfig& c) { return c.id == claim.configID; });
        break;
    }
    }
    if (holds)
        return;
    // Taken down, not rewritten: the cards and pages show what is in force now.
    statusClaim_.reset();
    statusMessage_.reset();
    emit statusMessageChanged();
}

// --- operations ---------------------------------------------------------------------------

void DisplayCoordinator::fixSelection()
{
    const auto listed = [&](uint32_t id) {
        return std::any_of(displays_.begin(), displays_.end(), [id](const DisplayInfo& d) { return d.id == id; });
    };
    // A selection that is still listed is kept.
    if (selectedDisplayID_ && listed(*selectedDisplayID_))
        return;
    std::optional<uint32_t> selection;
    // Otherwise the main display is chosen, then the first listed one, and an empty list leaves no
    // selection.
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
    // Sends every listed ID, or an empty list when no displays are listed.
    std::vector<uint32_t> ids;
    ids.reserve(displays_.size());
    for (const DisplayInfo& d : displays_)
        ids.push_back(d.id);
    ddcService_->refreshServiceCache(ids);
}

// Runs on the callback thread, where the mutex guards ids against concurrent events. The result
// comes out sorted because it is built from a std::set. Example: ids {1,2}, now {2,3} and
// addedByEvent 0 give {3}, and ids becomes {2,3}.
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
    // Zero means the event added no display, as the constructor's callback passes it.
    if (addedByEvent != 0)
        arrived.insert(addedByEvent);
    return {arrived.begin(), arrived.end()};
}

void DisplayCoordinator::applyStoredDimming(const DisplayInfo& display)
{
    // Without a colour service no dimming is applied.
    if (!colorService_)
        return;
    // A copy, so substituting the mode below does not touch the store.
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
    // From now on, arrivals also get their stored dimming; before the first call they are left as
    // they come.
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

// The list is refreshed before the DDC cache and mode protection read it, and the selection is
// fixed last against the new list.
void DisplayCoordinator::handleDisplayReconfiguration()
{
    setDisplays(displayManager_.displays());
    refreshDDCCache();
    if (modeProtectionService_)
        modeProtectionService_->handleReconfiguration(displays_);
    fixSelection();
}

void DisplayCoordinator::reportUnsavedChange(const std::optional<QString>& message,
                                             const std::vector<QString>& displayKeys)
{
    // Announced even when the mirror never held the lost value (a change refused at
    // once): the slider or page that made it still shows it.
    AppConfig stored = persistence_.config();
    if (stored == appConfig_)
        emit appConfigChanged();
    else
        setAppConfig(std::move(stored));
    // Level signals go out for every affected key even when setAppConfig emitted some already,
    // because a refused value may never have reached the mirror.
    for (const QString& key : displayKeys)
        emit displayLevelsChanged(key);
    // A nullopt message leaves the caller's own status as it stands.
    if (message)
        setStatusMessage(*message);
}

void DisplayCoordinator::refreshAll()
{
    // The manager's list is refreshed first so that setDisplays reads fresh data. The config and
    // selection follow, and the DDC cache comes last against the new list.
    displayManager_.refreshDisplays();
    setDisplays(displayManager_.displays());
    setAppConfig(persistence_.config());
    fixSelection();
    refreshDDCCache();
}

PerDisplaySettings DisplayCoordinator::settings(const DisplayInfo& display) const
{
    // Reads the store rather than the mirror, so it sees writes made since the last reload.
    return persistence_.settings(display.persistentKey);
}

void DisplayCoordinator::updateSettings(const DisplayInfo& display,
                                        const std::function<void(PerDisplaySettings&)>& change)
{
    // The store is written first and then re-read, so the mirror takes whatever the store kept.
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
    // When given, includeHidden overrides the stored showHiddenResolutions preference.
    return modeService_.allModes(display.id, includeHidden.value_or(appConfig_.showHiddenResolutions));
}

bool DisplayCoordinator::applyMode(const DisplayModeInfo& mode, const DisplayInfo& display)
{
    // A failed mode switch changes nothing else.
    if (!modeService_.setMode(mode, display.id))
        return false;
    // The mode is protected only when the display's stored setting asks for it and a protection
    // service is set.
    if (persistence_.settings(display.persistentKey).isModeProtectionEnabled && modeProtectionService_)
        modeProtectionService_->protectMode(mode, display);
    // A full refresh, so that displays_ carries the new current mode that mode claims are checked
    // against.
    refreshAll();
    return true;
}

void DisplayCoordinator::toggleFavoriteMode(const DisplayModeInfo& mode, const DisplayInfo& display)
{
    // Removes the first occurrence of the mode number if present and appends it otherwise, so
    // favourites keep the order in which they were added.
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
