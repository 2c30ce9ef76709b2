// The composition root: what it wires, in which order, once; what the launch starts;
// and the picture-in-picture hotkey's target.
#include "AppBootstrap.h"
#include "AppFakes.h"
#include "AppTestMain.h"

#include "Core/DisplayManager.h"
#include "Core/ModeService.h"
#include "Core/PersistenceStore.h"
#include "Core/PrivateAPIBridge.h"
#include "Hardware/BrightnessService.h"
#include "Hardware/ColorService.h"
#include "Hardware/DDCService.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/Sim/DdcMonitor.h"
#include "Platform/Sim/GammaSim.h"
#include "Platform/Sim/World.h"
#include "Services/ModeProtectionService.h"
#include "Services/URLSchemeHandler.h"
#include "Topology/TopologyService.h"
#include "Virtual/VirtualDisplayService.h"

#include <QSignalSpy>
#include <QTemporaryDir>

#include <memory>
#include <tuple>
#include <vector>

using namespace velmora;
using namespace velmora::shelltest;
using velmora::app::AppBootstrap;

namespace {

// One run of the app: the default simulated system keeping its state in `statePath`
// (the monitors' own values survive the run, the gamma tables do not), the
// configuration in `configFolder`, and fresh services wired into a coordinator.
struct AppRun {
    // The world is created, given its state file and installed before any service is built. The
    // services are then built in dependency order: the coordinator takes the manager, the modes
    // and the store, and the brightness service takes the DDC and color services. Each service is
    // handed to the coordinator only after it exists.
    AppRun(const QString& configFolder, const QString& statePath)
    {
        world = sim::World::createDefault();
        world->enablePersistence(statePath);
        sim::World::install(world);
        manager = std::make_unique<DisplayManager>(modes);
        store = std::make_unique<PersistenceStore>(configFolder);
        coordinator = std::make_unique<DisplayCoordinator>(*manager, modes, *store);
        ddc = std::make_unique<DDCService>(PrivateAPIBridge::shared());
        brightness = std::make_unique<BrightnessService>(*ddc, color, *manager, *store, PrivateAPIBridge::shared());
        coordinator->setDdcService(ddc.get());
        coordinator->setBrightnessService(brightness.get());
        coordinator->setColorService(&color);
    }
    ~AppRun()
    {
        // This waits, up to 5.0, for reconfiguration rounds still in flight, then runs queued
        // events. Handlers that are already posted then run while every service is still alive,
        // because members are destroyed only after this body ends.
        sim::World::waitForReconfigurationDelivery(5.0);
        QCoreApplication::processEvents();
    }
    // This is a linear search of the coordinator's current list. A missing ID gives a
    // default-constructed DisplayInfo, and the tests read its id as 0 to mean "not listed" (for
    // example while the monitor is unplugged).
    DisplayInfo display(uint32_t id) const
    {
        for (const DisplayInfo& d : coordinator->displays())
            if (d.id == id)
                return d;
        return {};
    }

    std::shared_ptr<sim::World> world;
    // This is declared before `manager`, which holds it by reference, so it is built before the
    // manager and destroyed after it.
    ModeService modes;
    std::unique_ptr<DisplayManager> manager;
    std::unique_ptr<PersistenceStore> store;
    ColorService color;
    std::unique_ptr<DDCService> ddc;
    std::unique_ptr<BrightnessService> brightness;
    // Declared last, so it is destroyed first, while the services it was given pointers to still
    // exist.
    std::unique_ptr<DisplayCoordinator> coordinator;
};

} // namespace

class AppBootstrapTest : public QObject {
    Q_OBJECT

private slots:
    // configure fills the slots only once until this reset, as the test below shows, so each test
    // starts unconfigured whatever ran before it.
    void init() { AppBootstrap::resetForTesting(); }

    void configureFillsTheSlotsInOrderOnce()
    {
        // Clearing the shared probe first lets the check below show that configure installs a
        // probe before it announces the first slot.
        DisplayManager::shared().setDdcSupportProbe(nullptr);
        TestCoordinator t;
        DisplayCoordinator& c = *t.coordinator;
        QStringList order;
        // Each slot's name is paired with its change signal, in the order configure must fill the
        // slots. `expected` is built from this same table, so the order is stated only once.
        const std::vector<std::pair<const char*, void (DisplayCoordinator::*)()>> signalsInOrder = {
            {"ddcService", &DisplayCoordinator::ddcServiceChanged},
            {"brightnessService", &DisplayCoordinator::brightnessServiceChanged},
            {"colorService", &DisplayCoordinator::colorServiceChanged},
            {"xdrService", &DisplayCoordinator::xdrServiceChanged},
            {"virtualDisplayService", &DisplayCoordinator::virtualDisplayServiceChanged},
            {"topologyService", &DisplayCoordinator::topologyServiceChanged},
            {"streamingService", &DisplayCoordinator::streamingServiceChanged},
            {"overrideService", &DisplayCoordinator::overrideServiceChanged},
            {"hotkeyOSDService", &DisplayCoordinator::hotkeyOSDServiceChanged},
            {"modeProtectionService", &DisplayCoordinator::modeProtectionServiceChanged},
            {"urlSchemeHandler", &DisplayCoordinator::urlSchemeHandlerChanged},
        };
        QStringList expected;
        for (const auto& [name, signal] : signalsInOrder) {
            expected << QString::fromLatin1(name);
            connect(&c, signal, this, [&order, name = QString::fromLatin1(name)] { order << name; });
        }
        // This is connected after the per-name handlers, on the first slot's signal. It records
        // whether a DDC probe is already set at the moment the first slot is announced.
        bool probeBeforeSlots = false;
        connect(&c, &DisplayCoordinator::ddcServiceChanged, this,
                [&] { probeBeforeSlots = bool(DisplayManager::shared().ddcSupportProbe()); });

        AppBootstrap::configure(c);
        QCOMPARE(order, expected);
        QVERIFY(probeBeforeSlots);
        QVERIFY(AppBootstrap::hasConfigured());
        // Each slot must hold the process-wide shared service. The static_cast converts the
        // concrete pointer to the interface type the accessor returns, so both sides are compared
        // at the same base-class address. Five slots (xdr, virtual display, streaming, override
        // and hotkey OSD) are checked only through their signals.
        QCOMPARE(c.ddcService(), static_cast<DDCControlling*>(&DDCService::shared()));
        QCOMPARE(c.brightnessService(), static_cast<BrightnessControlling*>(&BrightnessService::shared()));
        QCOMPARE(c.colorService(), static_cast<ColorControlling*>(&ColorService::shared()));
        QCOMPARE(c.topologyService(), static_cast<TopologyManaging*>(&TopologyService::shared()));
        QCOMPARE(c.modeProtectionService(), static_cast<ModeProtectionManaging*>(&ModeProtectionService::shared()));
        QCOMPARE(c.urlSchemeHandler(), static_cast<URLSchemeHandling*>(&URLSchemeHandler::shared()));

        // A second call, even with another coordinator, changes nothing.
        TestCoordinator other;
        // The spy watches the second coordinator. Configuring happens once per process until
        // reset, not once per coordinator, so this coordinator gets no signal and its DDC slot
        // stays empty.
        QSignalSpy spy(other.coordinator.get(), &DisplayCoordinator::ddcServiceChanged);
        order.clear();
        AppBootstrap::configure(c);
        AppBootstrap::configure(*other.coordinator);
        QVERIFY(order.isEmpty());
        QCOMPARE(spy.count(), 0);
        QVERIFY(other.coordinator->ddcService() == nullptr);
    }

    void launchStartsRefreshVirtualGammaHotkeysAndTap()
    {
        TestCoordinator t;
        DisplayCoordinator& c = *t.coordinator;
        // Display 2 comes first and display 1 is the main one. The applied gamma entries below are
        // expected in this list order, not in ID order.
        t.displays.list = {makeDisplay(2), makeDisplay(1, true)};
        FakeVirtualDisplays virtualDisplays(t.displays);
        FakeColor color;
        FakeHotkeys hotkeys;
        c.setVirtualDisplayService(&virtualDisplays);
        c.setColorService(&color);
        c.setHotkeyOSDService(&hotkeys);
        // Only display 1 (`list[1]`) gets a changed gamma, so the second applied entry must carry
        // 1.4.
        c.updateSettings(t.displays.list[1], [](PerDisplaySettings& s) { s.gamma = 1.4; });
        // The last field of each binding turns it on or off. volumeUp is off, so one registration
        // call is expected, holding brightnessUp and toggleXDR in their configured order.
        c.updateAppConfig([](AppConfig& config) {
            config.hotkeyBindings = {{HotkeyAction::brightnessUp, 1, 0x100000, true},
                                     {HotkeyAction::volumeUp, 2, 0, false},
                                     {HotkeyAction::toggleXDR, 3, 0x40000, true}};
        });
        // Refreshes are counted relative to this point, so only the ones done by the start are
        // checked.
        const int refreshesBefore = t.displays.refreshes;

        // `false` is the normal launch. The test expects one refresh, one recreation of virtual
        // displays, gamma applied to each display, enabled hotkeys registered and the tap started
        // once, with no permission prompt.
        AppBootstrap::startServicesAfterBootstrap(c, false);
        QCOMPARE(t.displays.refreshes, refreshesBefore + 1);
        QCOMPARE(virtualDisplays.recreations, 1);
        QCOMPARE(int(color.applied.size()), 2);
        QCOMPARE(color.applied[0].first, 2u);
        QCOMPARE(color.applied[1].first, 1u);
        QCOMPARE(color.applied[1].second.gamma, 1.4);
        QCOMPARE(int(hotkeys.registrations.size()), 1);
        QCOMPARE(int(hotkeys.registrations[0].size()), 2);
        QCOMPARE(hotkeys.registrations[0][0].action, HotkeyAction::brightnessUp);
        QCOMPARE(hotkeys.registrations[0][1].action, HotkeyAction::toggleXDR);
        QCOMPARE(hotkeys.tapStarts, 1);
        QCOMPARE(hotkeys.prompts, 0);
    }

    void launchSkipsWhatIsOffOrMissing()
    {
        TestCoordinator t;
        DisplayCoordinator& c = *t.coordinator;
        t.displays.list = {makeDisplay(1, true)};
        FakeHotkeys hotkeys;
        // Without trust, the tap must not start and no prompt may appear, even though media keys
        // are turned on below.
        hotkeys.trusted = false;
        c.setHotkeyOSDService(&hotkeys);
        c.updateAppConfig([](AppConfig& config) {
            config.hotkeyBindings = {{HotkeyAction::brightnessUp, 1, 0, false}};
            config.mediaKeysEnabled = true;
        });
        AppBootstrap::startServicesAfterBootstrap(c, false);
        // `empty()` means that no registration call was made at all, not a call with an empty
        // list.
        QVERIFY(hotkeys.registrations.empty()); // every binding disabled
        QCOMPARE(hotkeys.tapStarts, 0);        // not trusted: no tap, no prompt
        QCOMPARE(hotkeys.prompts, 0);

        // The self-test's start only refreshes.
        FakeVirtualDisplays virtualDisplays(t.displays);
        FakeColor color;
        hotkeys.trusted = true;
        c.setVirtualDisplayService(&virtualDisplays);
        c.setColorService(&color);
        const int refreshesBefore = t.displays.refreshes;
        AppBootstrap::startServicesAfterBootstrap(c, true);
        QCOMPARE(t.displays.refreshes, refreshesBefore + 1);
        // No recreation, no gamma and no tap: the self-test start only refreshes.
        QCOMPARE(virtualDisplays.recreations, 0);
        QVERIFY(color.applied.empty());
        QCOMPARE(hotkeys.tapStarts, 0);
    }

    void pipHotkeyTarget_data()
    {
        QTest::addColumn<QList<int>>("displays"); // IDs; a negative one is the main display
        QTest::addColumn<int>("selected");        // 0 = none
        QTest::addColumn<int>("passed");          // 0 = none
        QTest::addColumn<int>("expected");        // 0 = nothing started
        // 77 is neither a listed display nor capturable, yet it is expected as the target. The
        // passed ID wins over the selection and is used as given.
        QTest::newRow("passed ID taken unchecked") << QList<int>{1, 2} << 1 << 77 << 77;
        // With no ID passed, the selection (1) wins over the main display (2).
        QTest::newRow("selection") << QList<int>{1, -2} << 1 << 0 << 1;
        // With no selection, the main display is chosen even though it is listed second.
        QTest::newRow("main display") << QList<int>{1, -2} << 0 << 0 << 2;
        // Neither display is the main one, so the first in the list is used.
        QTest::newRow("first display") << QList<int>{3, 4} << 0 << 0 << 3;
        // With nothing to choose from, no stream is started.
        QTest::newRow("empty list") << QList<int>{} << 0 << 0 << 0;
    }

    void pipHotkeyTarget()
    {
        QFETCH(QList<int>, displays);
        QFETCH(int, selected);
        QFETCH(int, passed);
        QFETCH(int, expected);
        TestCoordinator t;
        // A negative entry becomes the main display with its absolute ID, for example -2 becomes
        // main display 2.
        for (int id : displays)
            t.displays.list.push_back(makeDisplay(uint32_t(std::abs(id)), id < 0));
        DisplayCoordinator& c = *t.coordinator;
        // This refresh makes the coordinator's list hold the displays just put in the fake before
        // the selection is set and the target is chosen.
        c.refreshAll();
        c.setSelectedDisplayID(selected ? std::optional<uint32_t>(uint32_t(selected)) : std::nullopt);
        FakeStreaming streaming;
        // Every listed ID is capturable, so the rows differ only in which target is picked.
        streaming.capturable = {1, 2, 3, 4};
        c.setStreamingService(&streaming);

        auto callback = AppBootstrap::makeHotkeyActionCallback(c);
        // Any other action must start nothing, so the single start checked below can only come
        // from the toggle.
        callback(HotkeyAction::brightnessUp, std::nullopt); // not the toggle: nothing
        callback(HotkeyAction::toggleStreamPiP, passed ? std::optional<uint32_t>(uint32_t(passed)) : std::nullopt);
        // The toggle only queues the start, so nothing is started until the events are processed.
        QVERIFY(streaming.starts.empty()); // the start runs later, on the main thread
        QCoreApplication::processEvents();
        if (expected == 0) {
            QVERIFY(streaming.starts.empty());
            return;
        }
        QCOMPARE(int(streaming.starts.size()), 1);
        const StreamOptions& options = streaming.starts[0];
        // Besides the target, a PiP start always carries these fixed options: always on top, 60
        // fps and full opacity.
        QCOMPARE(options, StreamOptions(uint32_t(expected)));
        QVERIFY(options.alwaysOnTop);
        QCOMPARE(options.fps, int64_t(60));
        QCOMPARE(options.opacity, 1.0);
    }

    void pipHotkeyTwiceStopsTheStreamAndNeedsTheCoordinator()
    {
        FakeStreaming streaming;
        streaming.capturable = {1};
        // The callback is declared outside the block so that it outlives the coordinator it was
        // made from.
        AppBootstrap::HotkeyActionCallback callback;
        {
            TestCoordinator t;
            t.displays.list = {makeDisplay(1, true)};
            t.coordinator->refreshAll();
            t.coordinator->setStreamingService(&streaming);
            callback = AppBootstrap::makeHotkeyActionCallback(*t.coordinator);
            callback(HotkeyAction::toggleStreamPiP, 1u);
            QCoreApplication::processEvents();
            QCOMPARE(int(streaming.activeStreams().count(1)), 1);
            // The second toggle for an active stream stops it at once, without processing events,
            // unlike the start.
            callback(HotkeyAction::toggleStreamPiP, 1u);
            QCOMPARE(streaming.stops, std::vector<uint32_t>{1});
            QVERIFY(streaming.activeStreams().empty());
            // Without a streaming service nothing happens.
            t.coordinator->setStreamingService(nullptr);
            callback(HotkeyAction::toggleStreamPiP, 1u);
            QCoreApplication::processEvents();
            // The count is still 1: with the slot empty, the toggle starts nothing.
            QCOMPARE(int(streaming.starts.size()), 1);
        }
        // The coordinator is gone: the callback does nothing.
        callback(HotkeyAction::toggleStreamPiP, 1u);
        QCoreApplication::processEvents();
        QCOMPARE(int(streaming.starts.size()), 1);
    }

    // Display 2 of the default system is a DDC monitor; in the default `auto` mode a
    // level below a quarter holds it at DDC 0 and dims the rest in its gamma table.
    void aDimmedAutoMonitorShowsTheSameTablesAfterARestart()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        // Both runs share this state file and the same configuration folder, which is how the
        // second run finds the first run's values.
        const QString statePath = folder.filePath(QStringLiteral("sim-state.json"));
        sim::gamma::Tables before;
        {
            AppRun run(folder.path(), statePath);
            AppBootstrap::startServicesAfterBootstrap(*run.coordinator, false);
            const DisplayInfo monitor = run.display(2);
            QCOMPARE(run.coordinator->settings(monitor).brightnessMode, BrightnessControlMode::auto_);
            // 0.12 is below a quarter, so in auto mode the monitor is held at DDC 0 and the rest
            // of the dimming goes into its gamma table. waitFor blocks until the setting has
            // finished.
            platform::dispatch::waitFor(run.brightness->setBrightness(0.12, monitor, false));
            before = sim::gamma::shown(2);
            QVERIFY(before != sim::gamma::identity());
        }
        {
            AppRun run(folder.path(), statePath);
            // Before any launch, the monitor's own DDC value has already come back from the state
            // file as 0.
            QCOMPARE(run.world->ddcMonitor(2)->currentValues().at(BrightnessService::kBrightnessCode), uint16_t(0));
            QVERIFY(sim::gamma::shown(2) == sim::gamma::identity()); // the tables died with the last run
            // The launch restores the stored auto mode and level 0.12 from the store and rebuilds
            // the same tables.
            AppBootstrap::startServicesAfterBootstrap(*run.coordinator, false);
            const PerDisplaySettings stored = run.coordinator->settings(run.display(2));
            QCOMPARE(stored.brightnessMode, BrightnessControlMode::auto_);
            QCOMPARE(stored.brightness, 0.12);
            QVERIFY(sim::gamma::shown(2) == before);
        }
        // AppRun never uninstalls its world, so a fresh default world is installed here to keep
        // this test's persistent world away from later tests.
        sim::World::install(sim::World::createDefault());
    }

    // The same monitor, dimmed to 12 % while the app runs, unplugged and plugged back: the
    // system gives it back with its own full ramp, and the app gives it the tables of its
    // stored level again, whatever mode carries that level. The monitor keeps its DDC value.
    // Without a gap (a cable that flaps) the monitor is back before the app hears of the
    // unplug, so the app never sees it missing from the list: only the plug's own event
    // tells it arrived.
    void aDimmedMonitorPluggedBackShowsItsTablesAgain_data()
    {
        QTest::addColumn<int>("modeValue"); // a BrightnessControlMode
        QTest::addColumn<bool>("dimmedInTables"); // false: the monitor itself is dimmed
        QTest::addColumn<bool>("gap"); // the unplug's events reach the app before the plug
        // Each mode is paired with whether its dimming shows in the gamma tables. Only hardwareDDC
        // dims the monitor itself, so its tables stay at identity both before and after.
        const std::vector<std::tuple<const char*, BrightnessControlMode, bool>> modes = {
            {"auto", BrightnessControlMode::auto_, true},
            {"combined", BrightnessControlMode::combined, true},
            {"softwareGamma", BrightnessControlMode::softwareGamma, true},
            // No native control on this monitor: the engine dims it in software.
            {"nativeApple", BrightnessControlMode::nativeApple, true},
            {"hardwareDDC", BrightnessControlMode::hardwareDDC, false},
        };
        for (const auto& [name, mode, dimmedInTables] : modes) {
            // Each mode runs twice: once with the unplug seen before the plug, and once with both
            // held back and delivered together.
            QTest::newRow(name) << int(mode) << dimmedInTables << true;
            QTest::addRow("%s, no gap", name) << int(mode) << dimmedInTables << false;
        }
    }

    void aDimmedMonitorPluggedBackShowsItsTablesAgain()
    {
        QFETCH(int, modeValue);
        const auto mode = BrightnessControlMode(modeValue);
        QFETCH(bool, dimmedInTables);
        QFETCH(bool, gap);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        // Platform time, so the world holds the reconfiguration events until the test lets
        // them go.
        platform::clock::ScopedVirtualClock clock;
        {
            AppRun run(folder.path(), folder.filePath(QStringLiteral("sim-state.json")));
            AppBootstrap::startServicesAfterBootstrap(*run.coordinator, false);
            const DisplayInfo monitor = run.display(2);
            // The mode is set before the level, so 0.12 is applied in this row's mode.
            run.coordinator->updateSettings(monitor, [mode](PerDisplaySettings& s) { s.brightnessMode = mode; });
            platform::dispatch::waitFor(run.brightness->setBrightness(0.12, monitor, false));
            const sim::gamma::Tables before = sim::gamma::shown(2);
            // The tables differ from identity exactly when this mode dims in software.
            QCOMPARE(before != sim::gamma::identity(), dimmedInTables);
            const auto ddcBrightness = [&run] {
                return run.world->ddcMonitor(2)->currentValues().at(BrightnessService::kBrightnessCode);
            };
            const uint16_t ddcBefore = ddcBrightness();
            // The display's spec is copied before the unplug so the same monitor can be plugged
            // back.
            const sim::DisplaySpec spec = *run.world->display(2);

            if (gap) {
                run.world->unplugDisplay(2);
                // The test polls until the app no longer lists display 2. A missing display reads
                // as id 0.
                QTRY_VERIFY(run.display(2).id == 0);
                QVERIFY(sim::gamma::shown(2) == sim::gamma::identity());
                run.world->plugDisplay(spec);
                QTRY_VERIFY(run.display(2).id == 2);
            } else {
                // Delivery is held for 60 on the virtual clock, so neither round can arrive until
                // the clock is advanced.
                constexpr double held = 60;
                // Rounds still pending are flushed first, so the baseline count below covers only
                // the unplug and the plug.
                QVERIFY(sim::World::waitForReconfigurationDelivery(5.0));
                run.world->setFaults([](sim::Faults& f) { f.callbackDeliveryDelaySeconds = held; });
                const uint64_t delivered = sim::World::reconfigurationRoundsDelivered();
                run.world->unplugDisplay(2);
                QVERIFY(sim::gamma::shown(2) == sim::gamma::identity());
                run.world->plugDisplay(spec);
                // Neither the unplug's round nor the plug's has reached the app yet.
                QCOMPARE(sim::World::reconfigurationRoundsDelivered(), delivered);
                // The delay is cleared and the clock is then moved past the held time, so both
                // held rounds become due together.
                run.world->setFaults([](sim::Faults& f) { f.callbackDeliveryDelaySeconds = 0; });
                clock->advanceSeconds(held);
            }
            QVERIFY(sim::World::waitForReconfigurationDelivery(5.0));
            // The main queue is drained so the app's handling of the plug-in has finished before
            // the tables are read.
            platform::dispatch::drainMainQueue();
            QVERIFY(sim::gamma::shown(2) == before);
            // One sample from the red table is compared directly so that a mismatch prints the two
            // values.
            QCOMPARE(sim::gamma::shown(2).red[128], before.red[128]);
            // The replug leaves the monitor's DDC value as it was, and the stored level stays at
            // 0.12.
            QCOMPARE(ddcBrightness(), ddcBefore);
            QCOMPARE(run.coordinator->settings(run.display(2)).brightness, 0.12);
        }
        sim::World::install(sim::World::createDefault());
    }

    // A virtual screen the launch makes again shows the level stored for it, as every
    // other display does.
    void aVirtualScreenMadeAgainAtLaunchShowsItsStoredLevel()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString statePath = folder.filePath(QStringLiteral("sim-state.json"));
        VirtualDisplayConfig config;
        config.id = QUuid::createUuid();
        config.name = QStringLiteral("Desk screen");
        config.width = 1280;
        config.height = 720;
        config.serialNum = 4242; // the same screen, so the same settings, at every launch
        // With this set, the second run's launch makes the screen again without any call from the
        // test.
        config.autoCreateOnLaunch = true;
        sim::gamma::Tables before;
        {
            AppRun run(folder.path(), statePath);
            // The screen service is built over this run's store and manager and is given to the
            // coordinator before the launch, so the launch can recreate screens.
            VirtualDisplayService screens(*run.store, *run.manager);
            run.coordinator->setVirtualDisplayService(&screens);
            AppBootstrap::startServicesAfterBootstrap(*run.coordinator, false);
            const std::optional<uint32_t> id = screens.createVirtualDisplay(config);
            QVERIFY(id);
            // The test polls until the coordinator lists the new screen, then dims it through its
            // current DisplayInfo.
            QTRY_VERIFY(run.display(*id).id == *id);
            platform::dispatch::waitFor(run.brightness->setBrightness(0.3, run.display(*id), false));
            before = sim::gamma::shown(*id);
            QVERIFY(before != sim::gamma::identity());
            // `screens` is declared after `run`, so it is destroyed first. The slot is cleared so
            // the coordinator holds no pointer to it while AppRun's destructor processes events.
            run.coordinator->setVirtualDisplayService(nullptr);
        }
        {
            AppRun run(folder.path(), statePath);
            VirtualDisplayService screens(*run.store, *run.manager);
            run.coordinator->setVirtualDisplayService(&screens);
            AppBootstrap::startServicesAfterBootstrap(*run.coordinator, false);
            // Exactly one screen exists, made again by the launch. Its display ID is read from the
            // service rather than reused from the first run.
            QCOMPARE(int(screens.activeDisplayIDs().size()), 1);
            const uint32_t id = screens.activeDisplayIDs().begin()->second;
            // The new screen gets the 0.3 stored for it, along with the same tables.
            QCOMPARE(run.coordinator->settings(*run.manager->display(id)).brightness, 0.3);
            QVERIFY(sim::gamma::shown(id) == before);
            run.coordinator->setVirtualDisplayService(nullptr);
        }
        sim::World::install(sim::World::createDefault());
    }
};

VELMORA_APP_TEST_MAIN(AppBootstrapTest)
#include "AppBootstrapTest.moc"
