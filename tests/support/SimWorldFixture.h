#pragma once
// Test fixtures for the simulated display world.
//
//   class MyTest : public SimWorldTest {};         // fresh default world + virtual time per test
//   TEST_F(MyTest, Something) {
//       useEmptyWorld();                            // or useWorld(sim::World::createDefault())
//       world().addDisplay(simtest::externalDisplay(5, 1920));
//       ... exercise the library ...
//       waitForReconfiguration();                   // every queued callback round delivered
//       EXPECT_EQ(world().callCount("CGCompleteDisplayConfiguration"), 1);
//   }
//
// Outside a gtest fixture, simtest::ScopedSimWorld does the same for a scope.
#include "Platform/Clock.h"
#include "Platform/Sim/World.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace simtest {

// Installs a world (the default one unless given) and, unless asked not to, virtual
// time for the scope; afterwards waits for outstanding callback rounds and installs
// a fresh default world (so no test leaks its world into the next).
class ScopedSimWorld {
public:
    explicit ScopedSimWorld(std::shared_ptr<sim::World> world = sim::World::createDefault(), bool virtualTime = true);
    ~ScopedSimWorld();
    ScopedSimWorld(const ScopedSimWorld&) = delete;
    ScopedSimWorld& operator=(const ScopedSimWorld&) = delete;

    sim::World& world() { return *world_; }
    const std::shared_ptr<sim::World>& worldPtr() const { return world_; }
    // Replaces the installed world for the rest of the scope.
    void use(std::shared_ptr<sim::World> world);
    // The virtual clock; fails the test when the scope runs on real time.
    platform::clock::VirtualClock& clock();

private:
    std::shared_ptr<sim::World> world_;
    std::optional<platform::clock::ScopedVirtualClock> clock_;
};

// An external monitor on an IOMobileFramebufferShim port, 1920x1080 by default:
// public modes 1920x1080@60 (current), 1920x1080@59.94, 1280x720@60, 1920x1080 HiDPI
// (960x540@2x), hidden 1920x1080@120 and 1280x720@2x. No AV service unless asked.
sim::DisplaySpec externalDisplay(uint32_t id, int32_t x = 0, int32_t y = 0);
// A built-in panel with native brightness and EDR headroom (AppleCLCD2, no AV service).
sim::DisplaySpec builtInDisplay(uint32_t id, int32_t x = 0, int32_t y = 0);
// An external monitor with an AV-service proxy and a DDC monitor at the given chip
// address (0xB7 puts it behind the converter) answering brightness, contrast, volume,
// mute, input, power and the VCP version.
sim::DisplaySpec ddcDisplay(uint32_t id, int32_t x = 0, uint8_t chipAddress = 0x37);

// Waits (real time) until every queued reconfiguration round was delivered.
::testing::AssertionResult reconfigurationDelivered(double timeoutSeconds = 10.0);

} // namespace simtest

// gtest fixture: a fresh empty world for each test (no displays; the real clock).
// Tests add the displays they need; teardown waits for outstanding reconfiguration rounds.
class EmptyWorldTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        world = sim::World::createEmpty();
        sim::World::install(world);
    }
    void TearDown() override
    {
        sim::World::waitForReconfigurationDelivery(5.0);
        sim::World::install(sim::World::createEmpty());
    }

    std::shared_ptr<sim::World> world;
};

// gtest fixture: a fresh default world and virtual time for every test.
class SimWorldTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    sim::World& world() { return scope_->world(); }
    const std::shared_ptr<sim::World>& worldPtr() const { return scope_->worldPtr(); }
    platform::clock::VirtualClock& clock() { return scope_->clock(); }
    void useWorld(std::shared_ptr<sim::World> world) { scope_->use(std::move(world)); }
    void useEmptyWorld() { useWorld(sim::World::createEmpty()); }
    // Every queued reconfiguration round delivered (asserts on timeout).
    void waitForReconfiguration() { ASSERT_TRUE(simtest::reconfigurationDelivered()); }

private:
    std::unique_ptr<simtest::ScopedSimWorld> scope_;
};
