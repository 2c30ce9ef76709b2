// The display coordinator: observable state, service slots, refresh, settings, modes,
// favourites and reconfiguration handling on the main thread.
#include "ColourServiceFakes.h"
#include "CoreTestSupport.h"
#include "StoreWriterProcess.h"

#include "Core/DisplayCoordinator.h"
#include "Core/DisplayManager.h"
#include "Core/ModeService.h"
#include "Core/PersistenceStore.h"
#include "Core/PrivateAPIBridge.h"
#include "Platform/Dispatch.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <memory>
#include <thread>

using namespace velmora;
using servicefakes::FakeDDC;
using servicefakes::FakeDisplays;

namespace {

// Builds an online, active and enabled record keyed "key-<id>" and named "Display <id>". Only
// isMain varies, and the tests below show the coordinator using it to pick its first selection.
DisplayInfo display(uint32_t id, bool isMain = false)
{
    DisplayInfo d;
    d.id = id;
    d.persistentKey = QStringLiteral("key-%1").arg(id);
    d.name = QStringLiteral("Display %1").arg(id);
    d.isOnline = d.isActive = d.isEnabled = true;
    d.isMain = isMain;
    return d;
}

// All arguments except the number are fixed, so the tests tell modes apart only by their number.
// FakeModes and FakeProtection record only that number.
DisplayModeInfo mode(int32_t number)
{
    return DisplayModeInfo(number, 1920, 1080, 1920, 1080, 60, 8, false, 1, false, false, false, 0);
}

// Records every setMode call as (mode number, display ID), whether or not it succeeds, and every
// includeHidden flag it is asked for. switchSucceeds decides what setMode reports, so a test can
// drive the coordinator's failure path.
class FakeModes : public ModeManaging {
public:
    bool switchSucceeds = true;
    std::vector<std::pair<int32_t, uint32_t>> switches;
    std::vector<bool> includeHiddenAsked;

    std::vector<DisplayModeInfo> allModes(uint32_t, bool includeHidden) override
    {
        includeHiddenAsked.push_back(includeHidden);
        return {mode(1)};
    }
    std::vector<DisplayModeInfo> publicModes(uint32_t) override { return {}; }
    std::optional<DisplayModeInfo> currentMode(uint32_t) override { return std::nullopt; }
    bool setMode(const DisplayModeInfo& m, uint32_t displayID) override
    {
        switches.emplace_back(m.modeNumber, displayID);
        return switchSucceeds;
    }
    bool setModeByNumber(int32_t, uint32_t) override { return false; }
};

// Records each protected mode as (mode number, display ID), and the display IDs of each
// reconfiguration passed on, in call order.
class FakeProtection : public ModeProtectionManaging {
public:
    std::vector<std::pair<int32_t, uint32_t>> protectedModes;
    std::vector<std::vector<uint32_t>> handled;

    void protectMode(const DisplayModeInfo& m, const DisplayInfo& d) override
    {
        protectedModes.emplace_back(m.modeNumber, d.id);
    }
    void clearProtection(const QString&) override {}
    void handleReconfiguration(const std::vector<DisplayInfo>& displays) override
    {
        std::vector<uint32_t> ids;
        for (const auto& d : displays)
            ids.push_back(d.id);
        handled.push_back(ids);
    }
};

// Counts the change signals of one coordinator.
struct Signals {
    std::map<std::string, int> counts;
    // WATCH stringizes the signal's member name into the key, so a count is read back with the
    // same spelling, e.g. signals_["ddcServiceChanged"]. Only signals emitted after watch() is
    // called are counted.
    void watch(DisplayCoordinator& c)
    {
#define WATCH(sig) QObject::connect(&c, &DisplayCoordinator::sig, [this] { ++counts[#sig]; })
        WATCH(ddcServiceChanged);
        WATCH(brightnessServiceChanged);
        WATCH(colorServiceChanged);
        WATCH(xdrServiceChanged);
        WATCH(virtualDisplayServiceChanged);
        WATCH(topologyServiceChanged);
        WATCH(streamingServiceChanged);
        WATCH(overrideServiceChanged);
        WATCH(hotkeyOSDServiceChanged);
        WATCH(modeProtectionServiceChanged);
        WATCH(urlSchemeHandlerChanged);
        WATCH(displaysChanged);
        WATCH(appConfigChanged);
        WATCH(selectedDisplayIDChanged);
        WATCH(statusMessageChanged);
#undef WATCH
    }
    // A name never emitted reads as 0. This const lookup never inserts into counts.
    int operator[](const std::string& name) const
    {
        auto it = counts.find(name);
        return it == counts.end() ? 0 : it->second;
    }
    // Sums all fifteen watched signals, so a test can assert that no signal fired beyond the ones
    // it names.
    int total() const
    {
        int n = 0;
        for (const auto& [name, count] : counts)
            n += count;
        return n;
    }
};

class CoordinatorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Drops main-thread tasks left queued by an earlier test, so they cannot run against this
        // test's coordinator.
        platform::dispatch::discardMainQueue();
        store = std::make_unique<PersistenceStore>(dir.path());
        // Display 2 is the main one, so a fresh coordinator selects 2 rather than the first entry.
        displays.list = {display(1), display(2, true), display(3)};
    }
    void TearDown() override { platform::dispatch::discardMainQueue(); }

    std::unique_ptr<DisplayCoordinator> make()
    {
        // watch() is connected after construction, so anything emitted while the coordinator is
        // being built is not counted.
        auto c = std::make_unique<DisplayCoordinator>(displays, modes, *store);
        signals_.watch(*c);
        return c;
    }

    // A reconfiguration event as the display manager passes it on: from another thread.
    void reconfigure()
    {
        // The event is raised from a separate thread and joined. Its effects only appear once the
        // test drains the main queue.
        std::thread([this] { displays.observer(); }).join();
    }

    // Declared first so it is destroyed last: the store built on this folder goes away before the
    // folder does.
    QTemporaryDir dir;
    FakeDisplays displays;
    FakeModes modes;
    FakeDDC ddc;
    FakeProtection protection;
    std::unique_ptr<PersistenceStore> store;
    Signals signals_;
};

} // namespace

TEST_F(CoordinatorTest, StartsFromTheManagersListAndTheStoredConfiguration)
{
    // Written before any coordinator exists, so the false value can only reach appConfig() by
    // being read from the store at construction.
    store->update([](AppConfig& c) { c.showOSD = false; });
    auto c = make();
    EXPECT_EQ(c->displays(), displays.list);
    EXPECT_FALSE(c->appConfig().showOSD);
    EXPECT_EQ(c->selectedDisplayID(), 2u); // the main display
    EXPECT_EQ(displays.refreshes, 0);      // no new enumeration
    EXPECT_TRUE(displays.observer);
    EXPECT_EQ(c->ddcService(), nullptr);
    EXPECT_EQ(c->urlSchemeHandler(), nullptr);

    // Each make() builds a further coordinator, and each picks its selection from the list as it
    // is at that moment.
    displays.list = {display(7), display(8)};
    EXPECT_EQ(make()->selectedDisplayID(), 7u); // no main: the first
    displays.list = {};
    EXPECT_EQ(make()->selectedDisplayID(), std::nullopt);
}

TEST_F(CoordinatorTest, EverySlotAssignmentNotifiesEvenWithTheSameService)
{
    auto c = make();
    c->setDdcService(&ddc);
    c->setDdcService(&ddc);
    EXPECT_EQ(signals_["ddcServiceChanged"], 2);
    EXPECT_EQ(c->ddcService(), &ddc);
    c->setModeProtectionService(&protection);
    c->setModeProtectionService(nullptr);
    EXPECT_EQ(signals_["modeProtectionServiceChanged"], 2);
    EXPECT_EQ(c->modeProtectionService(), nullptr);

    c->setBrightnessService(nullptr);
    c->setColorService(nullptr);
    c->setXdrService(nullptr);
    c->setVirtualDisplayService(nullptr);
    c->setTopologyService(nullptr);
    c->setStreamingService(nullptr);
    c->setOverrideService(nullptr);
    c->setHotkeyOSDService(nullptr);
    c->setUrlSchemeHandler(nullptr);
    for (const char* name : {"brightnessServiceChanged", "colorServiceChanged", "xdrServiceChanged",
                             "virtualDisplayServiceChanged", "topologyServiceChanged", "streamingServiceChanged",
                             "overrideServiceChanged", "hotkeyOSDServiceChanged", "urlSchemeHandlerChanged"})
        EXPECT_EQ(signals_[name], 1) << name;
    // 13 = two DDC assignments + two mode-protection assignments + one for each of the nine other
    // slots.
    EXPECT_EQ(signals_.total(), 13);
}

TEST_F(CoordinatorTest, ValuesNotifyOnlyOnRealChange)
{
    auto c = make();
    // Display 2 is already selected as the main display, the message starts empty and the config
    // is equal to itself. So none of these three calls emits anything.
    c->setSelectedDisplayID(2u);
    c->setStatusMessage(std::nullopt);
    c->setAppConfig(c->appConfig());
    EXPECT_EQ(signals_.total(), 0);

    c->setSelectedDisplayID(3u);
    c->setSelectedDisplayID(3u);
    c->setStatusMessage(QStringLiteral("已完成"));
    c->setStatusMessage(QStringLiteral("已完成"));
    AppConfig changed = c->appConfig();
    // Any change to a per-display entry makes the config unequal, so the first setAppConfig
    // notifies and the repeat does not.
    changed.perDisplay["x"].gamma = 1.2;
    c->setAppConfig(changed);
    c->setAppConfig(changed);
    EXPECT_EQ(signals_["selectedDisplayIDChanged"], 1);
    EXPECT_EQ(signals_["statusMessageChanged"], 1);
    EXPECT_EQ(signals_["appConfigChanged"], 1);
}

TEST_F(CoordinatorTest, DisplayListEqualByItsOwnEqualityIsReplacedSilently)
{
    auto c = make();
    std::vector<DisplayInfo> same = displays.list;
    same[0].maxCurrentEDR = 3.5; // not part of DisplayInfo's equality
    // The new list is stored even though no signal fires, so readers still see the fresh EDR
    // value.
    c->setDisplays(same);
    EXPECT_EQ(signals_["displaysChanged"], 0);
    EXPECT_EQ(c->displays()[0].maxCurrentEDR, 3.5);

    same[0].name = QStringLiteral("Renamed");
    c->setDisplays(same);
    EXPECT_EQ(signals_["displaysChanged"], 1);
}

TEST_F(CoordinatorTest, ReconfigurationIsHandledOnTheMainThreadOncePerEvent)
{
    auto c = make();
    c->setDdcService(&ddc);
    c->setModeProtectionService(&protection);
    c->setSelectedDisplayID(1u);

    displays.list = {display(2, true), display(3)}; // display 1 unplugged
    reconfigure();
    reconfigure();
    EXPECT_TRUE(protection.handled.empty()); // nothing runs before the main thread does
    platform::dispatch::drainMainQueue();

    // Each event hands the manager's current list to the DDC cache and to mode protection, so two
    // events give two identical calls.
    EXPECT_EQ(ddc.cacheRefreshes(), (std::vector<std::vector<uint32_t>>{{2, 3}, {2, 3}}));
    EXPECT_EQ(protection.handled, (std::vector<std::vector<uint32_t>>{{2, 3}, {2, 3}}));
    // The selected display 1 is gone, so the selection falls back to the main display 2.
    EXPECT_EQ(c->selectedDisplayID(), 2u);
    EXPECT_EQ(signals_["displaysChanged"], 1); // the second event brought an equal list
    // Reconfiguration reads the manager's existing list and never asks it to enumerate again.
    EXPECT_EQ(displays.refreshes, 0);
}

TEST_F(CoordinatorTest, SelectionSurvivesWhileTheDisplayIsListed)
{
    auto c = make();
    c->setSelectedDisplayID(3u);
    // The main display changed to 1, but 3 is still listed, so the selection is kept.
    displays.list = {display(1, true), display(2), display(3)};
    reconfigure();
    platform::dispatch::drainMainQueue();
    EXPECT_EQ(c->selectedDisplayID(), 3u);

    displays.list = {display(4), display(5)}; // no main display left
    reconfigure();
    platform::dispatch::drainMainQueue();
    EXPECT_EQ(c->selectedDisplayID(), 4u);

    displays.list = {};
    reconfigure();
    platform::dispatch::drainMainQueue();
    EXPECT_EQ(c->selectedDisplayID(), std::nullopt);
}

TEST_F(CoordinatorTest, ReleasedCoordinatorIgnoresPendingReconfigurations)
{
    auto c = make();
    c->setModeProtectionService(&protection);
    reconfigure();
    c.reset();
    // Destroying the coordinator unregisters its observer exactly once.
    EXPECT_EQ(displays.unregistered, 1);
    // The task queued by the earlier event still runs (one task drained) but finds no coordinator
    // to act on.
    EXPECT_EQ(platform::dispatch::drainMainQueue(), 1);
    EXPECT_TRUE(protection.handled.empty());
}

TEST_F(CoordinatorTest, RefreshAllReloadsEverythingButNeverRestoresModes)
{
    auto c = make();
    c->setDdcService(&ddc);
    c->setModeProtectionService(&protection);
    store->updateDisplaySettings("key-1", [](PerDisplaySettings& s) { s.brightness = 0.2; });
    EXPECT_FALSE(c->appConfig().perDisplay.count("key-1")); // the mirror lags behind direct writes
    EXPECT_EQ(c->settings(displays.list[0]).brightness, 0.2); // settings always read the store

    displays.list.push_back(display(9));
    c->refreshAll();
    // One enumeration by the manager, which picks up the newly appended display 9.
    EXPECT_EQ(displays.refreshes, 1);
    EXPECT_EQ(c->displays().size(), 4u);
    EXPECT_EQ(c->appConfig().perDisplay.at("key-1").brightness, 0.2);
    // The mirror lagged the store by the key-1 write, so reloading changes it and notifies once.
    EXPECT_EQ(signals_["appConfigChanged"], 1);
    EXPECT_EQ(ddc.cacheRefreshes(), (std::vector<std::vector<uint32_t>>{{1, 2, 3, 9}}));
    // Refreshing does not pass the list to mode protection; only a reconfiguration event does.
    EXPECT_TRUE(protection.handled.empty());

    c->setDdcService(nullptr);
    c->refreshAll(); // an empty slot is skipped
    EXPECT_EQ(ddc.cacheRefreshes().size(), 1u);
}

TEST_F(CoordinatorTest, MirrorFollowsDirectWritesAndOtherProcessesOnTheMainThread)
{
    auto c = make();
    // Another process (the command-line tool) adds a record and a binding...
    std::unique_ptr<QProcess> tool = storewriter::start(dir.path(), QStringLiteral("add"), QStringLiteral("tool"), 2);
    tool->write("go\n");
    ASSERT_TRUE(storewriter::waitForLine(*tool, "done"));
    ASSERT_TRUE(tool->waitForFinished(30000));

    // ...then a service of this process writes the store directly, from its own thread.
    std::thread([this] {
        store->updateDisplaySettings("key-1", [](PerDisplaySettings& s) { s.brightness = 0.2; });
    }).join();
    EXPECT_EQ(signals_["appConfigChanged"], 0); // only the main thread touches the mirror
    platform::dispatch::drainMainQueue();
    // After draining, the mirror equals the store, covering both the other process's write and
    // this process's thread write.
    EXPECT_EQ(c->appConfig(), store->config());
    EXPECT_EQ(c->appConfig().perDisplay.count("tool-0"), 1u);
    EXPECT_EQ(c->appConfig().perDisplay.at("key-1").brightness, 0.2);
    EXPECT_EQ(c->appConfig().hotkeyBindings.size(), 1u);
    EXPECT_EQ(signals_["appConfigChanged"], 1);

    // A burst of changes is one reload; a released coordinator hears of nothing.
    for (int i = 0; i < 5; ++i)
        store->updateDisplaySettings("key-2", [i](PerDisplaySettings& s) { s.volume = 0.1 * i; });
    // Five writes in a row leave a single reload task queued, not five.
    EXPECT_EQ(platform::dispatch::pendingMainTasks(), 1);
    platform::dispatch::drainMainQueue();
    EXPECT_EQ(c->appConfig().perDisplay.at("key-2").volume, store->settings("key-2").volume);
    EXPECT_EQ(signals_["appConfigChanged"], 2);
    c.reset();
    store->update([](AppConfig& config) { config.showOSD = false; });
    // Once the coordinator is gone, a store write queues no task at all.
    EXPECT_EQ(platform::dispatch::pendingMainTasks(), 0);
}

TEST_F(CoordinatorTest, ApplyModeProtectsAndRefreshesOnlyAfterASuccessfulSwitch)
{
    auto c = make();
    c->setModeProtectionService(&protection);
    const DisplayInfo d = displays.list[1];
    // Turns protection on for display 2 through the store, which applyMode consults on each call.
    c->updateSettings(d, [](PerDisplaySettings& s) { s.isModeProtectionEnabled = true; });

    modes.switchSucceeds = false;
    // A failed switch neither refreshes the manager nor protects the mode.
    EXPECT_FALSE(c->applyMode(mode(4), d));
    EXPECT_EQ(displays.refreshes, 0);
    EXPECT_TRUE(protection.protectedModes.empty());

    modes.switchSucceeds = true;
    EXPECT_TRUE(c->applyMode(mode(4), d));
    EXPECT_EQ(protection.protectedModes, (std::vector<std::pair<int32_t, uint32_t>>{{4, 2}}));
    EXPECT_EQ(displays.refreshes, 1);

    c->updateSettings(d, [](PerDisplaySettings& s) { s.isModeProtectionEnabled = false; });
    EXPECT_TRUE(c->applyMode(mode(5), d));
    EXPECT_EQ(protection.protectedModes.size(), 1u);
    EXPECT_EQ(displays.refreshes, 2);
    // The log includes the failed attempt with mode 4, because setMode is called on every
    // applyMode.
    EXPECT_EQ(modes.switches, (std::vector<std::pair<int32_t, uint32_t>>{{4, 2}, {4, 2}, {5, 2}}));
}

TEST_F(CoordinatorTest, FavouriteToggleRemovesTheFirstOccurrenceOrAppends)
{
    auto c = make();
    const DisplayInfo d = displays.list[0];
    // The duplicate 5 is deliberate, to show which occurrence a toggle removes.
    c->updateSettings(d, [](PerDisplaySettings& s) { s.favoriteModeNumbers = {5, 7, 5}; });
    const int notified = signals_["appConfigChanged"];

    // Only the first 5 is removed: {5, 7, 5} becomes {7, 5}.
    c->toggleFavoriteMode(mode(5), d);
    EXPECT_EQ(store->settings(d.persistentKey).favoriteModeNumbers, (std::vector<int32_t>{7, 5}));
    // 9 is absent, so it is appended at the end: {7, 5, 9}.
    c->toggleFavoriteMode(mode(9), d);
    EXPECT_EQ(store->settings(d.persistentKey).favoriteModeNumbers, (std::vector<int32_t>{7, 5, 9}));
    EXPECT_EQ(c->appConfig().perDisplay.at(d.persistentKey).favoriteModeNumbers, (std::vector<int32_t>{7, 5, 9}));
    // Each toggle writes the store and updates the mirror, so each notifies exactly once.
    EXPECT_EQ(signals_["appConfigChanged"], notified + 2);

    PersistenceStore reread(dir.path()); // the file was rewritten
    EXPECT_EQ(reread.settings(d.persistentKey).favoriteModeNumbers, (std::vector<int32_t>{7, 5, 9}));
}

TEST_F(CoordinatorTest, ModeListFollowsTheHiddenResolutionsPreference)
{
    auto c = make();
    // The default config shows hidden resolutions, so the first call asks with true. After the
    // preference is turned off the call asks with false, and an explicit true argument overrides
    // the preference.
    c->modes(displays.list[0]);
    c->updateAppConfig([](AppConfig& a) { a.showHiddenResolutions = false; });
    c->modes(displays.list[0]);
    c->modes(displays.list[0], true);
    EXPECT_EQ(modes.includeHiddenAsked, (std::vector<bool>{true, false, true}));
}

// ------------------------------------------------------------------------------ with the real manager

namespace {
// Runs against a fresh simulated world per test, with the real manager, mode service and bridge.
class CoordinatorWorldTest : public coretest::WorldTest {};
} // namespace

TEST_F(CoordinatorWorldTest, HotPlugReachesTheCoordinatorThroughTheDisplayManager)
{
    // The built-in panel exists before the coordinator is built, so it is the only display and is
    // selected at construction.
    world->addDisplay(coretest::builtInPanel(1));
    QTemporaryDir dir;
    PrivateAPIBridge bridge;
    ModeService modes(bridge);
    DisplayManager manager(modes, bridge);
    PersistenceStore store(dir.path());
    // The real chain: bridge, then ModeService, then DisplayManager, then coordinator.
    // Reconfiguration reaches the coordinator through the manager's observer.
    DisplayCoordinator c(manager, modes, store);
    ASSERT_EQ(c.displays().size(), 1u);
    EXPECT_EQ(c.selectedDisplayID(), 1u);

    // Placed at x = 1512, just right of the panel's 1512-wide mode.
    world->plugDisplay(coretest::externalMonitor(2, 1512));
    // First wait for the world's delivery thread to hand over the event. Then pump the main queue
    // until the coordinator's list has grown, giving up after 5 seconds.
    ASSERT_TRUE(sim::World::waitForReconfigurationDelivery());
    EXPECT_TRUE(platform::dispatch::pumpMainUntil([&] { return c.displays().size() == 2; }, 5.0));

    world->unplugDisplay(1);
    ASSERT_TRUE(sim::World::waitForReconfigurationDelivery());
    EXPECT_TRUE(platform::dispatch::pumpMainUntil([&] { return c.displays().size() == 1; }, 5.0));
    // The selected panel 1 was unplugged, so the selection moves to the display that remains.
    EXPECT_EQ(c.selectedDisplayID(), 2u);
    // Runs any leftover tasks while the manager and coordinator still exist.
    platform::dispatch::drainMainQueue();
}
