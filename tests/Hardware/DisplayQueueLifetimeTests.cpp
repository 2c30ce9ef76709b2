// Per-display executors and DDC channels end with their display: monitors plugged and
// unplugged and virtual screens made and removed, each touched by brightness and DDC
// work, leave no worker thread behind, also when work was still running on a display's
// queue as it went.
#include "ColorTestSupport.h"
#include "WorkGate.h"

#include "Core/DisplayCoordinator.h"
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
#include "Virtual/VirtualDisplayService.h"

#include <QDir>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

using namespace velmora;

namespace {

int threadCount()
{
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// Polls (serving the main thread's queue) until `done`; the limit only catches a hang.
bool eventually(const std::function<bool()>& done, double seconds = 60)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        platform::dispatch::drainMainQueue();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The services as the app wires them: the display manager hears the system's
// reconfigurations, the coordinator hands each new display list to the DDC service.
class DisplayQueueLifetimeTest : public EmptyWorldTest {
protected:
    void SetUp() override
    {
        EmptyWorldTest::SetUp();
        world->addDisplay(simtest::builtInDisplay(1));
        bridge = std::make_unique<PrivateAPIBridge>();
        modes = std::make_unique<ModeService>(*bridge);
        manager = std::make_unique<DisplayManager>(*modes, *bridge);
        ddc = std::make_unique<DDCService>(*bridge);
        store = std::make_unique<PersistenceStore>(dir.path());
        brightness = std::make_unique<BrightnessService>(*ddc, color, *manager, *store, *bridge);
        coordinator = std::make_unique<DisplayCoordinator>(*manager, *modes, *store);
        coordinator->setDdcService(ddc.get());
        virtuals = std::make_unique<VirtualDisplayService>(*store, *manager);
    }
    void TearDown() override
    {
        virtuals.reset();
        coordinator.reset();
        brightness.reset();
        ddc.reset();
        manager.reset();
        platform::dispatch::discardMainQueue();
        EmptyWorldTest::TearDown();
    }

    // Every reconfiguration delivered and the coordinator's tasks run.
    void settle()
    {
        ASSERT_TRUE(simtest::reconfigurationDelivered());
        platform::dispatch::drainMainQueue();
    }

    DisplayInfo listed(uint32_t id) const
    {
        const std::optional<DisplayInfo> display = manager->display(id);
        EXPECT_TRUE(display) << "display " << id << " is not listed";
        return display.value_or(DisplayInfo{});
    }

    bool anyQueueOf(uint32_t id) const { return brightness->hasExecutor(id) || ddc->hasChannel(id); }

    // A monitor is plugged in and a virtual screen made; brightness and DDC work touch
    // both; then both go. Returns the next free display ID.
    uint32_t comeAndGo(uint32_t monitorID)
    {
        world->plugDisplay(simtest::ddcDisplay(monitorID, 4000));
        VirtualDisplayConfig config;
        config.id = QUuid::createUuid();
        config.name = QStringLiteral("Screen %1").arg(monitorID);
        config.width = 1920;
        config.height = 1080;
        config.refreshRate = 60;
        const std::optional<uint32_t> screen = virtuals->createVirtualDisplay(config);
        EXPECT_TRUE(screen);
        if (!screen)
            return monitorID + 1;
        settle();

        for (const DisplayInfo& display : {listed(monitorID), listed(*screen)}) {
            brightness->setBrightness(0.4, display, false).waitForFinished();
            brightness->getContrast(display).waitForFinished();
        }
        EXPECT_EQ(ddc->readVCP(monitorID, 0x12).result(), (VCPValue{70, 100}));
        EXPECT_TRUE(brightness->hasExecutor(monitorID) && brightness->hasExecutor(*screen) &&
                    ddc->hasChannel(monitorID));

        world->unplugDisplay(monitorID);
        virtuals->destroyVirtualDisplay(config.id);
        settle();
        EXPECT_FALSE(anyQueueOf(monitorID)) << "monitor " << monitorID;
        EXPECT_FALSE(anyQueueOf(*screen)) << "screen " << *screen;
        return std::max(monitorID, *screen) + 1;
    }

    platform::clock::ScopedVirtualClock clock;
    QTemporaryDir dir;
    ColorService color;
    std::unique_ptr<PrivateAPIBridge> bridge;
    std::unique_ptr<ModeService> modes;
    std::unique_ptr<DisplayManager> manager;
    std::unique_ptr<DDCService> ddc;
    std::unique_ptr<PersistenceStore> store;
    std::unique_ptr<BrightnessService> brightness;
    std::unique_ptr<DisplayCoordinator> coordinator;
    std::unique_ptr<VirtualDisplayService> virtuals;
};

} // namespace

TEST_F(DisplayQueueLifetimeTest, DisplaysComingAndGoingLeaveNoThreadBehind)
{
    uint32_t next = 10;
    // The first rounds start what the process keeps for good (the delivery thread, ...).
    for (int i = 0; i < 2; ++i)
        next = comeAndGo(next);
    ASSERT_TRUE(eventually([&] { return !anyQueueOf(next - 1) && !anyQueueOf(next - 2); }));
    const int before = threadCount();

    for (int i = 0; i < 20; ++i)
        next = comeAndGo(next);

    // Each display took two executors and a channel while it was there.
    EXPECT_TRUE(eventually([&] { return threadCount() <= before; }))
        << threadCount() << " threads after twenty displays came and went, " << before << " before";
}

TEST_F(DisplayQueueLifetimeTest, WorkRunningAsItsDisplayGoesFinishesInOrderThenItsQueuesEnd)
{
    world->plugDisplay(simtest::ddcDisplay(10, 4000));
    settle();
    const DisplayInfo monitor = listed(10);
    const std::shared_ptr<sim::DdcMonitor> bus = world->ddcMonitor(10);
    ASSERT_TRUE(bus);
    const int before = threadCount();

    // The first level's DDC write is held on the bus; more work queues behind it.
    WorkGate gate;
    bus->setOnValueChanged([&] { gate.pass(); });
    QFuture<void> first = brightness->setBrightness(0.9, monitor, false);
    gate.waitEntered();
    QFuture<void> second = brightness->setBrightness(0.6, monitor, false);
    QFuture<std::optional<VCPValue>> read = ddc->readVCP(10, 0x10);

    world->unplugDisplay(10);
    settle();
    // Both queues are busy: they stay until their work is done.
    EXPECT_TRUE(brightness->hasExecutor(10));
    EXPECT_TRUE(ddc->hasChannel(10));

    bus->setOnValueChanged({});
    gate.release();
    first.waitForFinished();
    second.waitForFinished();
    // The read waited behind the held write on the same channel, so it ran once the
    // monitor had gone; the later level was stored after the earlier one.
    EXPECT_EQ(read.result(), std::nullopt);
    EXPECT_DOUBLE_EQ(store->settings(monitor.persistentKey).brightness, 0.6);
    EXPECT_EQ(bus->feature(0x10)->current, 87); // the first level's write reached the monitor
    EXPECT_TRUE(eventually([&] { return !anyQueueOf(10) && threadCount() <= before; }))
        << threadCount() << " threads, " << before << " before the work";

    // Work that still arrives for the gone display runs, and leaves nothing behind either.
    brightness->setBrightness(0.3, monitor, false).waitForFinished();
    EXPECT_DOUBLE_EQ(store->settings(monitor.persistentKey).brightness, 0.3);
    EXPECT_TRUE(eventually([&] { return !anyQueueOf(10) && threadCount() <= before; }))
        << threadCount() << " threads, " << before << " before the work";

    // The monitor comes back under its ID: fresh queues serve it.
    world->plugDisplay(simtest::ddcDisplay(10, 4000));
    settle();
    brightness->setBrightness(0.25, listed(10), false).waitForFinished();
    EXPECT_EQ(world->ddcMonitor(10)->feature(0x10)->current, 0);
    EXPECT_TRUE(brightness->hasExecutor(10) && ddc->hasChannel(10));
}

// As the app ends it waits, within a bound, for the display work already queued: a held
// DDC write keeps both the executor and the channel busy past a short bound; released,
// the wait returns once the level queued behind it is stored, work that work queued
// included, without anyone waiting on the futures.
TEST_F(DisplayQueueLifetimeTest, QueuedWorkIsWaitedForWithinABound)
{
    world->plugDisplay(simtest::ddcDisplay(10, 4000));
    settle();
    const DisplayInfo monitor = listed(10);
    const std::shared_ptr<sim::DdcMonitor> bus = world->ddcMonitor(10);
    ASSERT_TRUE(bus);

    WorkGate gate;
    bus->setOnValueChanged([&] { gate.pass(); });
    brightness->setBrightness(0.9, monitor, false);
    gate.waitEntered();
    brightness->setBrightness(0.6, monitor, false);
    EXPECT_FALSE(brightness->waitForQueuedWork(std::chrono::milliseconds(20)));
    EXPECT_FALSE(ddc->waitForQueuedWork(std::chrono::milliseconds(20)));

    bus->setOnValueChanged({});
    gate.release();
    EXPECT_TRUE(brightness->waitForQueuedWork(std::chrono::seconds(60)));
    EXPECT_TRUE(ddc->waitForQueuedWork(std::chrono::seconds(60)));
    EXPECT_DOUBLE_EQ(store->settings(monitor.persistentKey).brightness, 0.6);
    EXPECT_TRUE(brightness->hasExecutor(10) && ddc->hasChannel(10)); // waiting ends no queue
}
