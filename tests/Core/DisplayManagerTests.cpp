/*
 * Tests DisplayManager against the simulated display world from coretest::WorldTest. Each test
 * fills the world with displays, builds a manager over a ModeService, and checks what displays(),
 * display(), displayForPersistentKey() and the observer hooks report. The manager lists displays
 * when it is built, and lists them again on refreshDisplays() or on a reconfiguration event. That
 * event comes either from the simulator on its own delivery thread, waited for with
 * waitForReconfigurationDelivery(), or through a direct handleReconfiguration() call. Faults are
 * set on the world just before the call they are meant to hit, and each case resets them.
 */
#include "Core/DisplayManager.h"
#include "CoreTestSupport.h"

#include "Platform/CGVirtualDisplay.h"
#include "Platform/CoreGraphics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

using namespace velmora;

namespace {

// Reduces a display list to its IDs in list order, so a whole ordering can be checked with one
// EXPECT_EQ.
std::vector<uint32_t> idsOf(const std::vector<DisplayInfo>& displays)
{
    std::vector<uint32_t> ids;
    for (const DisplayInfo& d : displays)
        ids.push_back(d.id);
    return ids;
}

class DisplayManagerTest : public coretest::WorldTest {
protected:
    // Adds displays 5, 7 and 3 at x = 0, 1920 and 4480, so the order they were added in differs
    // from ID order; the test below expects that order back, not a sorted one.
    void addThree()
    {
        world->addDisplay(coretest::externalMonitor(5, 0));
        world->addDisplay(coretest::externalMonitor(7, 1920));
        world->addDisplay(coretest::externalMonitor(3, 4480));
    }

    // Handed to every manager a test builds.
    ModeService modes;
};

TEST_F(DisplayManagerTest, CreationRegistersTheCallbackAndEnumeratesInSystemOrder)
{
    addThree();
    // The registration count is static and shared across the process, so tests compare against the
    // value taken before construction rather than a fixed number.
    const int before = sim::World::registeredReconfigurationCallbacks();
    {
        DisplayManager manager(modes);
        EXPECT_TRUE(manager.callbackRegistered());
        EXPECT_EQ(sim::World::registeredReconfigurationCallbacks(), before + 1);
        EXPECT_EQ(idsOf(manager.displays()), std::vector<uint32_t>({5, 7, 3}));
    }
    // Destroying the manager at the end of the scope must drop its registration, bringing the
    // count back to where it started.
    EXPECT_EQ(sim::World::registeredReconfigurationCallbacks(), before);
}

TEST_F(DisplayManagerTest, FailedRegistrationIsSilentAndNeverRemoved)
{
    addThree();
    // With registration faulted, construction still succeeds and lists all three displays; only
    // callbackRegistered() reports the failure.
    world->setFaults([](sim::Faults& f) { f.registerCallbackError = 1000; });
    const int before = sim::World::registeredReconfigurationCallbacks();
    {
        DisplayManager manager(modes);
        EXPECT_FALSE(manager.callbackRegistered());
        EXPECT_EQ(manager.displays().size(), 3u);
        // Clearing the log here leaves the count below with only the calls the destructor makes.
        world->clearCallLog();
    }
    EXPECT_EQ(sim::World::registeredReconfigurationCallbacks(), before);
    // A manager whose registration failed makes no removal call for a callback it never added.
    EXPECT_EQ(world->callCount(QStringLiteral("CGDisplayRemoveReconfigurationCallback")), 0);
}

TEST_F(DisplayManagerTest, ListingFaults)
{
    addThree();
    struct Case {
        const char* what;
        std::function<void(sim::ListFault&)> fault;
        std::vector<uint32_t> expected;
    };
    // A failed or zero count empties the list, a failed listing call keeps the previous list,
    // fewer delivered IDs truncate it, and a count above the delivered IDs still yields only the
    // three real ones.
    const Case cases[] = {
        {"count call fails", [](sim::ListFault& f) { f.countError = 1000; }, {}},
        {"count is 0", [](sim::ListFault& f) { f.countOverride = 0; }, {}},
        {"listing call fails: previous list kept", [](sim::ListFault& f) { f.listError = 1000; }, {5, 7, 3}},
        {"fewer IDs delivered", [](sim::ListFault& f) { f.deliveredOverride = 2; }, {5, 7}},
        {"count larger than the IDs", [](sim::ListFault& f) { f.countOverride = 9; }, {5, 7, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Faults are reset before each manager is built, so its first listing sees all three
        // displays; the case's fault then applies to refreshDisplays() alone.
        world->setFaults([](sim::Faults& f) { f = {}; });
        DisplayManager manager(modes);
        ASSERT_EQ(manager.displays().size(), 3u);
        world->setFaults([&](sim::Faults& f) { c.fault(f.onlineList); });
        manager.refreshDisplays();
        EXPECT_EQ(idsOf(manager.displays()), c.expected);
    }
}

TEST_F(DisplayManagerTest, LookupsReturnTheFirstMatchInListOrder)
{
    sim::DisplaySpec twin = coretest::externalMonitor(9, 0);
    // Display 8 differs from 9 only in ID, UUID and position; the key check below shows that with
    // a nonzero serial these do not change the persistent key.
    sim::DisplaySpec first = twin;
    first.id = 8;
    first.uuid = QUuid::createUuid();
    twin.x = 1920;
    world->addDisplay(first);
    world->addDisplay(twin);
    DisplayManager manager(modes);

    ASSERT_TRUE(manager.display(9));
    EXPECT_EQ(manager.display(9)->id, 9u);
    EXPECT_FALSE(manager.display(4));

    const QString sharedKey = manager.display(9)->persistentKey;
    ASSERT_EQ(manager.display(8)->persistentKey, sharedKey);
    ASSERT_TRUE(manager.displayForPersistentKey(sharedKey));
    // Both displays share the key, and the lookup returns 8 because it was added first and so
    // comes first in the list.
    EXPECT_EQ(manager.displayForPersistentKey(sharedKey)->id, 8u);
    EXPECT_FALSE(manager.displayForPersistentKey(QStringLiteral("0-0-0")));
}

TEST_F(DisplayManagerTest, PersistentKeyLookupIsCaseSensitive)
{
    sim::DisplaySpec spec = coretest::externalMonitor(5);
    spec.serial = 0; // the key then ends in the upper-case UUID text
    world->addDisplay(spec);
    DisplayManager manager(modes);
    const QString key = manager.display(5)->persistentKey;
    // Guards the premise: if lowering changed nothing, the case-sensitivity check below would
    // prove nothing.
    ASSERT_NE(key, key.toLower());
    EXPECT_TRUE(manager.displayForPersistentKey(key));
    EXPECT_FALSE(manager.displayForPersistentKey(key.toLower()));
}

TEST_F(DisplayManagerTest, HotPlugRefreshesTheListAndNotifiesObservers)
{
    world->addDisplay(coretest::externalMonitor(5));
    DisplayManager manager(modes);
    // Atomics, because the observer runs on the simulator's delivery thread while the test thread
    // reads the values.
    std::atomic<int> calls{0};
    std::atomic<size_t> seenCount{0};
    const QUuid token = manager.registerReconfigurationObserver([&] {
        // Calling back into the manager from an observer must not deadlock.
        seenCount = manager.displays().size();
        ++calls;
    });

    world->plugDisplay(coretest::externalMonitor(6, 1920));
    ASSERT_TRUE(sim::World::waitForReconfigurationDelivery());
    EXPECT_EQ(idsOf(manager.displays()), std::vector<uint32_t>({5, 6}));
    // At least one rather than exactly one, since a single plug may be delivered as more than one
    // round.
    EXPECT_GE(calls.load(), 1);
    // Two displays seen from inside the observer shows the list is refreshed before observers are
    // called.
    EXPECT_EQ(seenCount.load(), 2u);

    manager.unregisterReconfigurationObserver(token);
    manager.unregisterReconfigurationObserver(QUuid::createUuid()); // unknown: nothing happens
    const int before = calls;
    world->unplugDisplay(6);
    ASSERT_TRUE(sim::World::waitForReconfigurationDelivery());
    EXPECT_EQ(idsOf(manager.displays()), std::vector<uint32_t>({5}));
    // The unplug still refreshes the list, but the unregistered observer is no longer called.
    EXPECT_EQ(calls.load(), before);
}

// What each event reports reaches the observers that ask for it: the display the system
// names and its flags, a plug and a new virtual screen as an add, an unplug and the end of
// a virtual screen as a remove. A display that left and came back before its events are
// handled is listed all along; only these tell what happened to it.
TEST_F(DisplayManagerTest, EventObserversHearTheDisplayAndWhatHappenedToIt)
{
    namespace cg = platform::cg;
    using Events = std::vector<std::pair<uint32_t, uint32_t>>;
    world->addDisplay(coretest::externalMonitor(5));
    DisplayManager manager(modes);
    std::mutex mutex;
    Events events;
    manager.registerReconfigurationEventObserver([&](uint32_t display, uint32_t flags) {
        std::lock_guard guard(mutex);
        events.emplace_back(display, flags);
    });
    // Waits for delivery, then takes and clears the collected events under the lock, so each check
    // sees only what arrived since the previous one.
    const auto delivered = [&] {
        EXPECT_TRUE(sim::World::waitForReconfigurationDelivery());
        std::lock_guard guard(mutex);
        return std::exchange(events, {});
    };

    world->plugDisplay(coretest::externalMonitor(6, 1920));
    EXPECT_EQ(delivered(), (Events{{6, cg::kCGDisplayAddFlag}}));
    world->unplugDisplay(6);
    EXPECT_EQ(delivered(), (Events{{6, cg::kCGDisplayRemoveFlag}}));

    cg::CGVirtualDisplayDescriptor descriptor;
    descriptor.setName(QStringLiteral("Desk screen"));
    descriptor.setMaxPixelsWide(1280);
    descriptor.setMaxPixelsHigh(720);
    descriptor.setSizeInMillimeters({300, 170});
    descriptor.setVendorID(0x564C);
    descriptor.setProductID(0x1001);
    descriptor.setSerialNum(4242);
    std::shared_ptr<cg::CGVirtualDisplay> screen = cg::CGVirtualDisplay::initWithDescriptor(descriptor);
    ASSERT_TRUE(screen);
    cg::CGVirtualDisplaySettings settings;
    settings.setModes({std::make_shared<cg::CGVirtualDisplayMode>(1280, 720, 60.0)});
    ASSERT_TRUE(screen->applySettings(settings));
    const uint32_t id = screen->displayID();
    // The system assigns the virtual screen's ID, so the expected event is built from displayID()
    // rather than a fixed number.
    EXPECT_EQ(delivered(), (Events{{id, cg::kCGDisplayAddFlag}}));
    // Dropping the last reference ends the virtual screen, which observers hear as a remove for
    // the same ID.
    screen.reset();
    EXPECT_EQ(delivered(), (Events{{id, cg::kCGDisplayRemoveFlag}}));
}

TEST_F(DisplayManagerTest, BeginPhaseIsIgnored)
{
    world->addDisplay(coretest::externalMonitor(5));
    DisplayManager manager(modes);
    int calls = 0;
    manager.registerReconfigurationObserver([&] { ++calls; });
    // addDisplay, unlike plugDisplay, raises no event, so only the direct calls below drive the
    // manager.
    world->addDisplay(coretest::externalMonitor(6, 1920)); // no round of its own

    // With the begin flag set, the call does nothing: no refresh and no observer call, even though
    // the add flag is also present.
    manager.handleReconfiguration(6, platform::cg::kCGDisplayBeginConfigurationFlag |
                                         platform::cg::kCGDisplayAddFlag);
    EXPECT_EQ(manager.displays().size(), 1u);
    EXPECT_EQ(calls, 0);

    manager.handleReconfiguration(6, platform::cg::kCGDisplayAddFlag);
    EXPECT_EQ(manager.displays().size(), 2u);
    EXPECT_EQ(calls, 1);
}

TEST_F(DisplayManagerTest, ObserverAddedDuringANotificationWaitsForTheNextRound)
{
    world->addDisplay(coretest::externalMonitor(5));
    DisplayManager manager(modes);
    int outer = 0;
    int inner = 0;
    manager.registerReconfigurationObserver([&] {
        if (outer++ == 0)
            manager.registerReconfigurationObserver([&] { ++inner; });
    });
    // Flags of 0 carry no begin flag, so this counts as a finished change and notifies observers;
    // an observer added during a round is first called in the next one.
    manager.handleReconfiguration(5, 0);
    EXPECT_EQ(outer, 1);
    EXPECT_EQ(inner, 0);
    manager.handleReconfiguration(5, 0);
    EXPECT_EQ(outer, 2);
    EXPECT_EQ(inner, 1);
}

TEST_F(DisplayManagerTest, ProbeCanBeInstalledWhileRefreshesRun)
{
    world->addDisplay(coretest::externalMonitor(5));
    DisplayManager manager(modes);
    EXPECT_FALSE(manager.ddcSupportProbe());
    EXPECT_FALSE(manager.display(5)->ddcSupported);

    std::atomic<bool> stop{false};
    // Refreshes run on a second thread and read the probe while the main thread keeps replacing
    // it.
    std::thread refresher([&] {
        while (!stop)
            manager.refreshDisplays();
    });
    for (int i = 0; i < 200; ++i) {
        // Each probe holds its answer through a shared_ptr, so the probe's state lives as long as
        // the function object does.
        auto answer = std::make_shared<bool>(i % 2 == 0);
        manager.setDdcSupportProbe([answer](uint32_t) { return *answer; });
        (void)manager.ddcSupportProbe();
    }
    // Installed before the refresher stops, so the refresh after join() is sure to use it.
    manager.setDdcSupportProbe([](uint32_t id) { return id == 5; });
    stop = true;
    refresher.join();

    manager.refreshDisplays();
    EXPECT_TRUE(manager.display(5)->ddcSupported);
    // Removing the probe makes the next refresh report no DDC support again.
    manager.setDdcSupportProbe(nullptr);
    manager.refreshDisplays();
    EXPECT_FALSE(manager.display(5)->ddcSupported);
}

} // namespace
