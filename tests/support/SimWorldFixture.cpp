/*
 * Provides a scoped simulated world for tests and ready-made display specs. ScopedSimWorld
 * installs a world, and a virtual clock if asked, for its lifetime; when it ends it waits for
 * pending reconfiguration rounds, installs a fresh default world, then drops the clock. The spec
 * builders fill sim::DisplaySpec values for tests to add to a world, and ddcDisplay starts from
 * externalDisplay. SimWorldTest holds one ScopedSimWorld per test and clears the main dispatch
 * queue around it.
 */
#include "SimWorldFixture.h"

#include "Platform/Dispatch.h"
#include "Platform/Sim/DdcMonitor.h"

namespace simtest {

ScopedSimWorld::ScopedSimWorld(std::shared_ptr<sim::World> world, bool virtualTime) : world_(std::move(world))
{
    // A null world falls back to a fresh default one, so world() never dereferences null.
    if (!world_)
        world_ = sim::World::createDefault();
    if (virtualTime)
        clock_.emplace();
    sim::World::install(world_);
}

ScopedSimWorld::~ScopedSimWorld()
{
    // Waits up to 10 s for rounds queued by this world before another world replaces it; the clock
    // is released only after that replacement.
    sim::World::waitForReconfigurationDelivery(10.0);
    sim::World::install(sim::World::createDefault());
    clock_.reset();
}

void ScopedSimWorld::use(std::shared_ptr<sim::World> world)
{
    // Same wait as the destructor, so rounds the old world queued are delivered before the new one
    // is installed.
    sim::World::waitForReconfigurationDelivery(10.0);
    world_ = std::move(world);
    sim::World::install(world_);
}

platform::clock::VirtualClock& ScopedSimWorld::clock()
{
    if (!clock_) {
        // On a real-time scope this records a test failure but still emplaces a virtual clock, so
        // the caller gets a reference to a live object.
        ADD_FAILURE() << "this simulated world runs on real time";
        clock_.emplace();
    }
    return clock_->clock();
}

sim::DisplaySpec externalDisplay(uint32_t id, int32_t x, int32_t y)
{
    sim::DisplaySpec s;
    s.id = id;
    s.name = QStringLiteral("Test Monitor %1").arg(id);
    s.vendor = sim::vendorFromPnp(QStringLiteral("TST"));
    // Model and serial come from the id, e.g. id 5 gives model 0x1005 and serial 10005, so
    // displays with different ids differ in both.
    s.model = 0x1000 + id;
    s.serial = 10000 + id;
    s.x = x;
    s.y = y;
    s.widthMM = 527;
    s.heightMM = 296;
    s.canRotate = true;
    s.modes = {
        sim::publicMode(1920, 1080, 1, 60),    // 0
        sim::publicMode(1920, 1080, 1, 59.94), // 1
        sim::publicMode(1280, 720, 1, 60),     // 2
        sim::publicMode(960, 540, 2, 60),      // 3
        sim::hiddenMode(1920, 1080, 1, 120),   // 4
        sim::hiddenMode(1280, 720, 2, 60),     // 5
    };
    s.currentMode = 0;
    s.connection.framebuffer = sim::FramebufferKind::IOMobileFramebufferShim;
    return s;
}

sim::DisplaySpec builtInDisplay(uint32_t id, int32_t x, int32_t y)
{
    sim::DisplaySpec s;
    s.id = id;
    s.name = QStringLiteral("Test Built-in Panel");
    s.builtIn = true;
    s.vendor = sim::vendorFromPnp(QStringLiteral("TBI"));
    s.model = 0xB000 + id;
    s.serial = 0;
    s.x = x;
    s.y = y;
    s.widthMM = 302;
    s.heightMM = 196;
    s.modes = {
        sim::publicMode(1512, 982, 2, 120), // 0
        sim::publicMode(1512, 982, 2, 60),  // 1
        sim::publicMode(1147, 745, 2, 120), // 2
        sim::hiddenMode(3024, 1964, 1, 120), // 3
    };
    s.currentMode = 0;
    s.brightness.supported = true;
    s.brightness.level = 0.5f;
    s.screen.edrPotential = 16.0;
    s.screen.edrCurrent = 1.6;
    s.screen.menuBarHeight = 38;
    s.connection.framebuffer = sim::FramebufferKind::AppleCLCD2;
    return s;
}

sim::DisplaySpec ddcDisplay(uint32_t id, int32_t x, uint8_t chipAddress)
{
    sim::DisplaySpec s = externalDisplay(id, x);
    s.connection.avServiceProxy = true;
    // Only chip address 0xB7 puts the display behind a converter; the default 0x37 does not.
    s.connection.converter = chipAddress == 0xB7;
    auto m = std::make_shared<sim::DdcMonitor>(chipAddress);
    m->setFeature(0x10, {0, 100, 50});
    m->setFeature(0x12, {0, 100, 70});
    m->setFeature(0x62, {0, 100, 20});
    m->setFeature(0x8D, {0, 2, 2});
    m->setFeature(0x60, {0, 0x12, 0x0F});
    m->setFeature(0xD6, {0, 5, 1});
    m->setFeature(0xDF, {0, 0xFFFF, 0x0202});
    s.ddc = m;
    return s;
}

::testing::AssertionResult reconfigurationDelivered(double timeoutSeconds)
{
    // An AssertionResult lets the caller's ASSERT or EXPECT print the timeout in its failure
    // message.
    if (sim::World::waitForReconfigurationDelivery(timeoutSeconds))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "reconfiguration rounds still undelivered after " << timeoutSeconds << " s";
}

} // namespace simtest

void SimWorldTest::SetUp()
{
    // Drops main-queue work left over from an earlier test before this test's world is installed.
    platform::dispatch::discardMainQueue();
    scope_ = std::make_unique<simtest::ScopedSimWorld>();
}

void SimWorldTest::TearDown()
{
    // The scope goes first, so its wait and world reset finish before the queue is discarded, and
    // work this test queued never runs in the next.
    scope_.reset();
    platform::dispatch::discardMainQueue();
}
