/*
 * Tests for the topology service, run against a simulated world of displays that keeps a log of
 * the platform calls made to it. The static guard canDisableDisplay is checked on plain
 * DisplayInfo lists. The fixture then installs an empty world for each test, adds panels, and
 * builds the service lazily over that world. It counts transactions, cancels and configure calls
 * in the log to show which requests reach the platform. Errors are compared as TopologyError
 * values caught by errorOf, and faults injected into the world show that a failed step cancels its
 * transaction and moves nothing. Rotation tests time the service's polling on a clock that only
 * the test thread moves.
 */
#include "OwnThreadVirtualClock.h"

#include "Core/PrivateAPIBridge.h"
#include "Platform/Clock.h"
#include "Platform/CoreGraphics.h"
#include "Platform/Sim/World.h"
#include "Topology/TopologyService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <vector>

using namespace velmora;

namespace {

// ---------------------------------------------------------------- the guard

DisplayInfo guardDisplay(uint32_t id, DisplayConnectionKind kind, bool online = true, bool active = true,
                         bool enabled = true)
{
    // Only the fields the guard reads are set. With the defaults, a bare call gives an online,
    // active and enabled display.
    DisplayInfo d;
    d.id = id;
    d.connectionKind = kind;
    d.isOnline = online;
    d.isActive = active;
    d.isEnabled = enabled;
    return d;
}

TEST(TopologyGuard, KeepsTheLastWorkingPhysicalDisplayOn)
{
    const auto builtIn = guardDisplay(1, DisplayConnectionKind::builtIn);
    const auto external = guardDisplay(2, DisplayConnectionKind::external);
    const auto virtualScreen = guardDisplay(3, DisplayConnectionKind::virtual_);
    const auto externalOff = guardDisplay(2, DisplayConnectionKind::external, true, false, false);
    const auto externalOnlyEnabled = guardDisplay(2, DisplayConnectionKind::external, true, false, true);
    const auto externalOnlyActive = guardDisplay(2, DisplayConnectionKind::external, true, true, false);
    const auto externalOffline = guardDisplay(2, DisplayConnectionKind::external, false, true, true);

    // target is the ID asked to be switched off, and allowed is the answer the guard must give for
    // that list.
    struct Case {
        const char* what;
        uint32_t target;
        std::vector<DisplayInfo> list;
        bool allowed;
    };
    // A physical display counts as working when it is online and either active or enabled. A
    // virtual one never counts, and an entry with the target's own ID is not another display.
    const Case cases[] = {
        {"sole physical display", 1, {builtIn}, false},
        {"sole physical display beside a virtual one", 1, {builtIn, virtualScreen}, false},
        {"virtual display while a physical one works", 3, {builtIn, virtualScreen}, true},
        {"virtual display alone", 3, {virtualScreen}, false},
        {"one of two working physical displays", 1, {builtIn, external}, true},
        {"the other of two", 2, {builtIn, external}, true},
        {"the other physical display is switched off", 1, {builtIn, externalOff}, false},
        {"the other is enabled though not active", 1, {builtIn, externalOnlyEnabled}, true},
        {"the other is active though not enabled", 1, {builtIn, externalOnlyActive}, true},
        {"the other is offline", 1, {builtIn, externalOffline}, false},
        {"an ID the list does not hold", 9, {builtIn, external}, false},
        {"an entry with the same ID does not count as another display", 1,
         {builtIn, guardDisplay(1, DisplayConnectionKind::external)}, false},
        {"empty list", 1, {}, false},
    };
    // The case text is streamed into the failure message, so a failing row names itself.
    for (const Case& c : cases)
        EXPECT_EQ(TopologyService::canDisableDisplay(c.target, c.list), c.allowed) << c.what;
}

// ---------------------------------------------------------------- the world

sim::DisplaySpec panel(uint32_t id, int32_t x, int32_t y, uint32_t width = 2560, uint32_t height = 1440)
{
    // Only ID 1 is built in. Every panel has a single 60 Hz mode selected as mode 0, and a fresh
    // random UUID on each call.
    sim::DisplaySpec s;
    s.id = id;
    s.name = QStringLiteral("Panel %1").arg(id);
    s.builtIn = id == 1;
    s.vendor = 0x10AC;
    s.model = 0x4000 + id;
    s.serial = 1000 + id;
    s.uuid = QUuid::createUuid();
    s.x = x;
    s.y = y;
    s.widthMM = 600;
    s.heightMM = 340;
    s.modes = {sim::publicMode(width, height, 1.0f, 60.0)};
    s.currentMode = 0;
    return s;
}

class TopologyServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every test starts from an empty world, so only the panels it adds exist.
        world = sim::World::createEmpty();
        sim::World::install(world);
    }
    void TearDown() override
    {
        // Rounds still being delivered refresh displays on the world's thread, which
        // reads this fixture's clock; let them finish before the clock goes.
        sim::World::waitForReconfigurationDelivery(5.0);
        // A default world is put back, so code that runs after this fixture does not keep this
        // test's displays or faults.
        sim::World::install(sim::World::createDefault());
    }

    // A service over the current world's frameworks (build it after changing them).
    TopologyService& service()
    {
        // The service is created on first use and then kept, so a world swapped in later is served
        // by the same service object.
        if (!service_) {
            bridge_ = std::make_unique<PrivateAPIBridge>();
            service_ = std::make_unique<TopologyService>(*bridge_);
        }
        return *service_;
    }

    void addPanels(const std::vector<sim::DisplaySpec>& specs)
    {
        for (const auto& s : specs)
            world->addDisplay(s);
        // The log is cleared after the panels are added, so counts and searches see only the
        // service's own calls.
        world->clearCallLog();
    }

    // This is read through the platform layer from whichever world is installed, not from the spec
    // that was passed in.
    CGPoint origin(uint32_t id) const { return platform::cg::CGDisplayBounds(id).origin; }
    int transactionsBegun() const { return world->callCount(QStringLiteral("CGBeginDisplayConfiguration")); }
    int cancels() const { return world->callCount(QStringLiteral("CGCancelDisplayConfiguration")); }

    // It runs the call and returns the TopologyError it throws, or nullopt if it returns normally.
    // Any other exception type passes through to the test.
    template <typename F>
    static std::optional<TopologyError> errorOf(F&& call)
    {
        try {
            call();
        } catch (const TopologyError& e) {
            return e;
        }
        return std::nullopt;
    }

    // Only this thread moves the time, so the rotation polls measure exactly their own sleeps.
    topologytest::OwnThreadVirtualClock clock;
    // This is a shared handle to the installed world, used to add displays, change specs, set
    // faults and read the call log.
    std::shared_ptr<sim::World> world;

private:
    // Declared before service_, so it is destroyed after the service that holds a reference to it.
    std::unique_ptr<PrivateAPIBridge> bridge_;
    std::unique_ptr<TopologyService> service_;
};

// These expected errors are built once and compared by value with what errorOf returns.
const auto kNotFound = TopologyError::displayNotFound();
const auto kIllegal = TopologyError::configurationFailed(1001);

TEST_F(TopologyServiceTest, MainDisplayShiftsTheWholeDesktop)
{
    // Making 2 main shifts every display by -2560. So 1 goes from 0 to -2560, 3 goes from -1920 to
    // -4480, and 3 keeps y 200.
    addPanels({panel(1, 0, 0), panel(2, 2560, 0), panel(3, -1920, 200, 1920, 1080)});
    service().setMainDisplay(2);

    EXPECT_EQ(origin(2), (CGPoint{0, 0}));
    EXPECT_EQ(origin(1), (CGPoint{-2560, 0}));
    EXPECT_EQ(origin(3), (CGPoint{-4480, 200}));
    EXPECT_TRUE(platform::cg::CGDisplayIsMain(2));
    // All three origin moves share one transaction, with one origin call per display including the
    // new main one.
    EXPECT_EQ(transactionsBegun(), 1);
    EXPECT_EQ(world->callCount(QStringLiteral("CGConfigureDisplayOrigin")), 3);
}

TEST_F(TopologyServiceTest, MainDisplayRequestsThatChangeNothingMakeNoTransaction)
{
    addPanels({panel(1, 0, 0), panel(2, 2560, 0)});
    // Display 1 is already main at (0, 0), so nothing is sent.
    service().setMainDisplay(1);
    EXPECT_EQ(transactionsBegun(), 0) << "already main at the origin";

    // Display 2 stays online but becomes inactive, which is refused as illegal rather than not
    // found.
    world->updateDisplay(2, [](sim::DisplaySpec& s) { s.enabled = false; });
    EXPECT_EQ(errorOf([&] { service().setMainDisplay(2); }), kIllegal) << "online but not active";

    world->updateDisplay(2, [](sim::DisplaySpec& s) { s.mirrorOf = 0; s.online = false; });
    // Display 1 is moved off the origin. With only one active display, asking for it as main still
    // makes no transaction.
    world->updateDisplay(1, [](sim::DisplaySpec& s) { s.x = 100; });
    service().setMainDisplay(1);
    EXPECT_EQ(transactionsBegun(), 0) << "only one active display";

    // ID 0, an offline display and an ID that was never added are all reported as not found.
    EXPECT_EQ(errorOf([&] { service().setMainDisplay(0); }), kNotFound);
    EXPECT_EQ(errorOf([&] { service().setMainDisplay(2); }), kNotFound) << "offline";
    EXPECT_EQ(errorOf([&] { service().setMainDisplay(77); }), kNotFound);
    EXPECT_EQ(transactionsBegun(), 0);
}

TEST_F(TopologyServiceTest, MainDisplayShiftThatLeavesTheCoordinateRangeIsRefusedUpFront)
{
    // Making 2 main shifts 3 by -kFar, and -2560 - (2147483647 - 1000) = -2147485207, which is
    // below the int32 minimum. The whole request is refused.
    constexpr int32_t kFar = std::numeric_limits<int32_t>::max() - 1000;
    addPanels({panel(1, 0, 0), panel(2, kFar, 0), panel(3, -2560, 0)});
    EXPECT_EQ(errorOf([&] { service().setMainDisplay(2); }), kIllegal);
    EXPECT_EQ(transactionsBegun(), 0);
    // Origins are unchanged, which shows the refusal came before any display was moved.
    EXPECT_EQ(origin(2), (CGPoint{double(kFar), 0}));
    EXPECT_EQ(origin(3), (CGPoint{-2560, 0}));
}

TEST_F(TopologyServiceTest, OriginIsRoundedHalfAwayFromZero)
{
    addPanels({panel(1, 0, 0), panel(2, 2560, 0)});
    // 2560.4 rounds to 2560 and -0.4 rounds to 0, the display's current place, so no transaction
    // is begun.
    service().setOrigin(CGPoint{2560.4, -0.4}, 2);
    EXPECT_EQ(transactionsBegun(), 0) << "rounds to where the display already is";

    // Halves go away from zero: 2559.5 becomes 2560 and -100.5 becomes -101.
    service().setOrigin(CGPoint{2559.5, -100.5}, 2);
    EXPECT_EQ(origin(2), (CGPoint{2560, -101}));
    EXPECT_EQ(transactionsBegun(), 1);
}

TEST_F(TopologyServiceTest, OriginOfTheOnlyActiveDisplayNeverChanges)
{
    addPanels({panel(1, 0, 0)});
    // For a lone active display, neither call starts a transaction, whatever origin is asked.
    service().setOrigin(CGPoint{500, 500}, 1);
    service().applyLayout({{1, CGPoint{500, 500}}});
    EXPECT_EQ(transactionsBegun(), 0);
    EXPECT_EQ(errorOf([&] { service().setOrigin(CGPoint{1, 1}, 0); }), kNotFound);
}

TEST_F(TopologyServiceTest, PointsThePlatformCannotTakeAreRefusedBeforeAnyTransaction)
{
    addPanels({panel(1, 0, 0), panel(2, 2560, 0)});
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // NaN and infinities have no whole value. 2147483647.5 rounds to 2147483648 and -2147483648.5
    // rounds to -2147483649, each one past the int32 range, and 1e300 is far beyond it.
    const CGPoint bad[] = {
        {kNaN, 0}, {0, kNaN}, {kInf, 0}, {0, -kInf}, {2147483647.5, 0}, {0, -2147483648.5}, {1e300, 1e300},
    };
    for (const CGPoint& p : bad) {
        SCOPED_TRACE(testing::Message() << p.x << "," << p.y);
        EXPECT_EQ(errorOf([&] { service().setOrigin(p, 2); }), kIllegal);
        // The same point is refused inside a layout, even beside a valid entry for display 1.
        EXPECT_EQ(errorOf([&] { service().applyLayout({{1, CGPoint{-2560, 0}}, {2, p}}); }), kIllegal);
    }
    EXPECT_EQ(transactionsBegun(), 0);
    EXPECT_EQ(origin(1), (CGPoint{0, 0}));

    // Rounded points are passed on as the platform's whole numbers.
    service().setOrigin(CGPoint{-2559.6, 1439.5}, 2);
    EXPECT_EQ(world->callLog().back().name, QStringLiteral("CGCompleteDisplayConfiguration"));
    const auto originCalls = world->callLog();
    const auto call = std::find_if(originCalls.begin(), originCalls.end(), [](const sim::CallRecord& r) {
        return r.name == QStringLiteral("CGConfigureDisplayOrigin");
    });
    ASSERT_NE(call, originCalls.end());
    // The first argument is compared with itself, so only the display ID and the rounded
    // coordinates (-2559.6 to -2560, 1439.5 to 1440) are checked.
    EXPECT_EQ(call->args, (std::vector<double>{call->args[0], 2, -2560.0, 1440.0}));
}

// A display sent far beyond the others could be neither reached nor dragged back, and
// the desk's shift to a new main display would carry the others out of the 32-bit
// space: the system refuses such a move, by both calls that move, and nothing moves.
TEST_F(TopologyServiceTest, MovesThatPutADisplayOutOfReachAreRefused)
{
    // Each refused move here must fail with this code, not with the illegal-point code.
    const auto kOutOfReach = TopologyError::configurationFailed(1007);
    addPanels({panel(1, 0, 0), panel(2, 2560, 0), panel(3, 5120, 0, 1920, 1080)});
    struct Case {
        const char* what;
        std::map<uint32_t, CGPoint> layout;
        bool refused;
    };
    // The tests set the reach at 32768 across the desk. Placing the 1920-wide display 3 at 30848
    // puts its right edge at exactly 32768 and is allowed, while one pixel more is refused. Moving
    // all three displays by the same amount keeps the span at 7040 and is allowed.
    const Case cases[] = {
        {"the main display to the 32-bit end", {{1, CGPoint{2147483647, 0}}}, true},
        {"far below", {{3, CGPoint{0, 40000}}}, true},
        {"far to the left", {{2, CGPoint{-40000, 0}}, {3, CGPoint{-35000, 0}}}, true},
        {"just past the span", {{3, CGPoint{32768 - 1920 + 1, 0}}}, true},
        {"the widest span allowed", {{3, CGPoint{32768 - 1920, 0}}}, false},
        {"the whole desk far away together", {{1, CGPoint{50000, 0}}, {2, CGPoint{52560, 0}}, {3, CGPoint{55120, 0}}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The log is cleared before each case, so every case starts with an empty call history.
        world->clearCallLog();
        const auto error = errorOf([&] { service().applyLayout(c.layout); });
        EXPECT_EQ(error, c.refused ? std::optional<TopologyError>(kOutOfReach) : std::nullopt);
        if (c.refused) {
            // After a refusal, all three displays must still sit at 0, 2560 and 5120.
            for (uint32_t id = 1; id <= 3; ++id)
                EXPECT_EQ(origin(id), (CGPoint{double(id - 1) * 2560, 0})) << id;
        }
        // Every case, accepted or refused, is followed by a reset to the starting row, so the next
        // case measures from the same desk.
        for (uint32_t id = 1; id <= 3; ++id)
            world->updateDisplay(id, [id](sim::DisplaySpec& s) { s.x = int32_t(id - 1) * 2560; s.y = 0; });
    }
    // The single-display move path applies the same reach check as applyLayout.
    EXPECT_EQ(errorOf([&] { service().setOrigin(CGPoint{2147483647, 0}, 1); }), kOutOfReach);
    EXPECT_EQ(errorOf([&] { service().setOrigin(CGPoint{0, -40000}, 3); }), kOutOfReach);
    EXPECT_EQ(origin(1), (CGPoint{0, 0}));
    EXPECT_EQ(origin(3), (CGPoint{5120, 0}));
    // The description carries the platform code in its text.
    EXPECT_EQ(TopologyError::configurationFailed(1007).errorDescription(), QStringLiteral("显示器配置失败 (CGError: 1007)。"));
}

// A desk stored wider than the span (as an earlier version could leave it) is not locked:
// moves that do not widen it go through, so its displays can be brought back.
TEST_F(TopologyServiceTest, ADeskAlreadyOutOfReachCanBeBroughtBack)
{
    // Display 3 starts about 2^31 pixels to the left, so the desk is already far wider than the
    // reach.
    addPanels({panel(1, 0, 0), panel(2, 2560, 0), panel(3, -2147480215, 0, 1920, 1080)});
    // Moving 2 down widens only the height, from 1440 to 2880, and the already-wide horizontal
    // span does not grow, so the move is accepted.
    service().applyLayout({{2, CGPoint{0, 1440}}});
    EXPECT_EQ(origin(2), (CGPoint{0, 1440}));
    // Sending 2 about 2^31 pixels up would widen the height past the reach, so it is refused.
    EXPECT_EQ(errorOf([&] { service().applyLayout({{2, CGPoint{0, -2147483000}}}); }),
              TopologyError::configurationFailed(1007))
        << "out of reach the other way too";
    // A layout that narrows the desk back into reach is accepted.
    service().applyLayout({{1, CGPoint{0, 0}}, {2, CGPoint{2560, 0}}, {3, CGPoint{5120, 0}}});
    EXPECT_EQ(origin(3), (CGPoint{5120, 0}));
}

TEST_F(TopologyServiceTest, LayoutMovesSeveralDisplaysInOneTransaction)
{
    addPanels({panel(1, 0, 0), panel(2, 2560, 0), panel(3, 5120, 0, 1920, 1080)});
    // Two displays move, and both moves go into a single transaction.
    service().applyLayout({{2, CGPoint{0, 1440}}, {3, CGPoint{-1920, 0}}});
    EXPECT_EQ(origin(2), (CGPoint{0, 1440}));
    EXPECT_EQ(origin(3), (CGPoint{-1920, 0}));
    EXPECT_EQ(transactionsBegun(), 1);

    world->clearCallLog();
    // (0.3, 1439.6) rounds to (0, 1440), where 2 already is, and 3 is already at -1920. This
    // layout and the empty one both make no transaction.
    service().applyLayout({{2, CGPoint{0.3, 1439.6}}, {3, CGPoint{-1920, 0}}});
    service().applyLayout({});
    EXPECT_EQ(transactionsBegun(), 0) << "nothing would move";
}

TEST_F(TopologyServiceTest, EveryChangeIsCompletedPermanently)
{
    // Seven requests follow, each changing something, so each must end in its own completion.
    addPanels({panel(1, 0, 0), panel(2, 2560, 0), panel(3, 5120, 0)});
    service().setOrigin(CGPoint{2560, 100}, 2);
    service().applyLayout({{3, CGPoint{-1920, 0}}});
    service().setMainDisplay(2);
    service().setMirror(3, 1);
    service().stopMirroring(3);
    service().setEnabled(false, 3);
    service().setEnabled(true, 3);
    int completions = 0;
    for (const sim::CallRecord& call : world->callLog()) {
        if (call.name != QLatin1String("CGCompleteDisplayConfiguration"))
            continue;
        ++completions;
        ASSERT_EQ(call.args.size(), 2u);
        // The second completion argument must be the permanent option for every one of the seven.
        EXPECT_EQ(call.args[1], double(platform::cg::kCGConfigurePermanently)) << call.toString().toStdString();
    }
    EXPECT_EQ(completions, 7);
}

TEST_F(TopologyServiceTest, LayoutWithAnUnknownDisplayChangesNothing)
{
    addPanels({panel(1, 0, 0), panel(2, 2560, 0)});
    // Display 2 goes offline, so a layout that names it is invalid as a whole.
    world->updateDisplay(2, [](sim::DisplaySpec& s) { s.online = false; });
    EXPECT_EQ(errorOf([&] { service().applyLayout({{1, CGPoint{-100, 0}}, {2, CGPoint{0, 0}}}); }), kNotFound);
    // ID 0 is refused as well, and the valid entry for 1 beside it is not applied.
    EXPECT_EQ(errorOf([&] { service().applyLayout({{0, CGPoint{0, 0}}, {1, CGPoint{-100, 0}}}); }), kNotFound);
    EXPECT_EQ(transactionsBegun(), 0);
    EXPECT_EQ(origin(1), (CGPoint{0, 0}));
}

TEST_F(TopologyServiceTest, MirroringStartsAndStopsFromEitherSide)
{
    addPanels({panel(1, 0, 0), panel(2, 2560, 0), panel(3, 5120, 0)});
    service().setMirror(2, 1);
    service().setMirror(3, 1);
    // Both 2 and 3 now mirror 1, which leaves 1 as the source in a mirror set.
    EXPECT_EQ(platform::cg::CGDisplayMirrorsDisplay(2), 1u);
    EXPECT_EQ(platform::cg::CGDisplayMirrorsDisplay(3), 1u);
    EXPECT_TRUE(platform::cg::CGDisplayIsInMirrorSet(1));

    // A member leaves on its own.
    service().stopMirroring(3);
    EXPECT_FALSE(platform::cg::CGDisplayIsInMirrorSet(3));
    EXPECT_EQ(platform::cg::CGDisplayMirrorsDisplay(2), 1u);

    // Stopping the source releases every display that mirrors it.
    service().setMirror(3, 1);
    world->clearCallLog();
    service().stopMirroring(1);
    for (uint32_t id : {1u, 2u, 3u})
        EXPECT_FALSE(platform::cg::CGDisplayIsInMirrorSet(id)) << id;
    EXPECT_EQ(transactionsBegun(), 1);
    // Releasing the source takes one transaction, with one mirror call for each member, 2 and 3.
    EXPECT_EQ(world->callCount(QStringLiteral("CGConfigureDisplayMirrorOfDisplay")), 2);

    world->clearCallLog();
    // Display 2 is no longer mirrored, so stopping it changes nothing.
    service().stopMirroring(2);
    EXPECT_EQ(transactionsBegun(), 0) << "not mirrored";
}

TEST_F(TopologyServiceTest, MirrorRequestsAreCheckedBeforeAnyTransaction)
{
    addPanels({panel(1, 0, 0), panel(2, 2560, 0)});
    // A display cannot mirror itself, which is illegal. Unknown IDs on either side are not found.
    EXPECT_EQ(errorOf([&] { service().setMirror(2, 2); }), kIllegal);
    EXPECT_EQ(errorOf([&] { service().setMirror(0, 1); }), kNotFound);
    EXPECT_EQ(errorOf([&] { service().setMirror(2, 9); }), kNotFound);
    EXPECT_EQ(errorOf([&] { service().stopMirroring(0); }), kNotFound);
    EXPECT_EQ(errorOf([&] { service().stopMirroring(9); }), kNotFound);
    EXPECT_EQ(transactionsBegun(), 0);
}

TEST_F(TopologyServiceTest, DisplaysSwitchOffAndOnWhileStayingOnline)
{
    addPanels({panel(1, 0, 0), panel(2, 2560, 0)});
    // Switching off leaves the display online and only makes it inactive.
    service().setEnabled(false, 2);
    EXPECT_TRUE(platform::cg::CGDisplayIsOnline(2));
    EXPECT_FALSE(platform::cg::CGDisplayIsActive(2));
    const auto calls = world->callLog();
    const auto enable = std::find_if(calls.begin(), calls.end(), [](const sim::CallRecord& r) {
        return r.name == QStringLiteral("CGSConfigureDisplayEnabled");
    });
    ASSERT_NE(enable, calls.end());
    // In the recorded enable call, args[1] is the display ID and args[2] is 0 for switching off.
    EXPECT_EQ(enable->args[1], 2.0);
    EXPECT_EQ(enable->args[2], 0.0);

    world->clearCallLog();
    service().setEnabled(false, 2);
    EXPECT_EQ(transactionsBegun(), 0) << "already off";

    service().setEnabled(true, 2);
    EXPECT_TRUE(platform::cg::CGDisplayIsActive(2));
    world->clearCallLog();
    service().setEnabled(true, 2);
    EXPECT_EQ(transactionsBegun(), 0) << "already on";
}

TEST_F(TopologyServiceTest, AMirroredDisplayCountsAsSwitchedOn)
{
    addPanels({panel(1, 0, 0), panel(2, 2560, 0)});
    // A mirroring display is inactive, yet it counts as on, so asking to switch it on sends
    // nothing.
    service().setMirror(2, 1);
    world->clearCallLog();
    ASSERT_FALSE(platform::cg::CGDisplayIsActive(2));
    service().setEnabled(true, 2);
    EXPECT_EQ(transactionsBegun(), 0);
}

TEST_F(TopologyServiceTest, TheLastWorkingPhysicalDisplayIsNeverSwitchedOff)
{
    addPanels({panel(1, 0, 0), panel(2, 2560, 0)});
    // With 2 disabled, display 1 is the only working physical display left.
    world->updateDisplay(2, [](sim::DisplaySpec& s) { s.enabled = false; });
    world->clearCallLog();
    // The guard refuses this before any transaction, and display 1 stays active.
    EXPECT_EQ(errorOf([&] { service().setEnabled(false, 1); }), TopologyError::cannotDisableLastPhysicalDisplay());
    EXPECT_EQ(transactionsBegun(), 0);
    EXPECT_TRUE(platform::cg::CGDisplayIsActive(1));

    EXPECT_EQ(errorOf([&] { service().setEnabled(false, 0); }), kNotFound);
    EXPECT_EQ(errorOf([&] { service().setEnabled(false, 9); }), kNotFound);
    EXPECT_EQ(errorOf([&] { service().setEnabled(true, 0); }), kNotFound);
    EXPECT_EQ(errorOf([&] { service().setEnabled(true, 9); }), kNotFound);
}

TEST_F(TopologyServiceTest, TheGuardJudgesTheProvidersList)
{
    addPanels({panel(1, 0, 0), panel(2, 2560, 0)});
    // The second constructor argument supplies the display list the guard judges, in place of the
    // world's own list.
    PrivateAPIBridge bridge;
    DisplayInfo only = guardDisplay(1, DisplayConnectionKind::builtIn);
    TopologyService fixtureService(bridge, [only] { return std::vector<DisplayInfo>{only}; });
    EXPECT_EQ(errorOf([&] { fixtureService.setEnabled(false, 1); }),
              TopologyError::cannotDisableLastPhysicalDisplay());
    // Display 2 exists in the world but not in the supplied list, so it is reported as not found.
    EXPECT_EQ(errorOf([&] { fixtureService.setEnabled(false, 2); }), kNotFound) << "not in the provider's list";
    EXPECT_EQ(transactionsBegun(), 0);
}

TEST_F(TopologyServiceTest, SwitchingNeedsThePrivateEnableFunction)
{
    addPanels({panel(1, 0, 0), panel(2, 2560, 0)});
    // Both private enable names are hidden from both frameworks, so no enable function can be
    // found.
    for (auto framework : {sim::Framework::CoreGraphics, sim::Framework::SkyLight})
        for (const char* name : {"CGSConfigureDisplayEnabled", "SLSConfigureDisplayEnabled"})
            world->setSymbolExported(framework, QLatin1String(name), false);
    // The missing function is reported as a configuration failure before any transaction, and
    // display 2 stays active.
    EXPECT_EQ(errorOf([&] { service().setEnabled(false, 2); }), TopologyError::configurationFailed(1006));
    EXPECT_EQ(transactionsBegun(), 0);
    EXPECT_TRUE(platform::cg::CGDisplayIsActive(2));
}

TEST_F(TopologyServiceTest, TransactionFailuresReportTheCodeAndLeaveTheArrangement)
{
    addPanels({panel(1, 0, 0), panel(2, 2560, 0), panel(3, 5120, 0)});
    struct Case {
        const char* what;
        std::function<void(sim::Faults&)> fault;
        int32_t code;
        int cancels;
    };
    // cancels is the number of cancel calls each fault should cause. Only a failure inside an open
    // transaction is cancelled; a failed begin or a failed completion leads to no cancel.
    const Case cases[] = {
        {"begin fails", [](sim::Faults& f) { f.transactions.beginError = 1010; }, 1010, 0},
        {"begin without a configuration", [](sim::Faults& f) { f.transactions.beginWithoutConfiguration = true; },
         1000, 0},
        {"second origin call fails",
         [](sim::Faults& f) {
             f.transactions.configureErrorOnCall = 2;
             f.transactions.configureErrorKind = sim::ConfigureKind::Origin;
             f.transactions.configureErrorCode = 1007;
         },
         1007, 1},
        {"completion fails", [](sim::Faults& f) { f.transactions.completeError = 1004; }, 1004, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Faults are reset before each case, so one case's fault does not leak into the next.
        world->setFaults([&](sim::Faults& f) {
            f = sim::Faults();
            c.fault(f);
        });
        world->clearCallLog();
        // Making 2 main needs three origin calls, so a fault on the second call fails after one
        // move has already been configured.
        EXPECT_EQ(errorOf([&] { service().setMainDisplay(2); }), TopologyError::configurationFailed(c.code));
        EXPECT_EQ(cancels(), c.cancels);
        EXPECT_EQ(origin(1), (CGPoint{0, 0}));
        EXPECT_EQ(origin(2), (CGPoint{2560, 0}));
        EXPECT_EQ(origin(3), (CGPoint{5120, 0}));
    }
}

TEST_F(TopologyServiceTest, EveryFailedConfigureStepCancelsItsTransaction)
{
    addPanels({panel(1, 0, 0), panel(2, 2560, 0)});
    // Each request is paired with the kind of configure step it makes, so the fault can hit its
    // first step.
    const std::pair<sim::ConfigureKind, std::function<void()>> steps[] = {
        {sim::ConfigureKind::Origin, [&] { service().setOrigin(CGPoint{0, 1440}, 2); }},
        {sim::ConfigureKind::Origin, [&] { service().applyLayout({{2, CGPoint{0, 1440}}}); }},
        {sim::ConfigureKind::Mirror, [&] { service().setMirror(2, 1); }},
        {sim::ConfigureKind::PrivateEnabled, [&] { service().setEnabled(false, 2); }},
    };
    for (const auto& [kind, call] : steps) {
        world->setFaults([kind](sim::Faults& f) {
            f = sim::Faults();
            // The fault hits the first configure call of the given kind, with a code distinct from
            // the others.
            f.transactions.configureErrorOnCall = 1;
            f.transactions.configureErrorKind = kind;
            f.transactions.configureErrorCode = 1011;
        });
        world->clearCallLog();
        EXPECT_EQ(errorOf(call), TopologyError::configurationFailed(1011));
        // Each failed step cancels once and is never completed.
        EXPECT_EQ(cancels(), 1);
        EXPECT_EQ(world->callCount(QStringLiteral("CGCompleteDisplayConfiguration")), 0);
    }
    EXPECT_EQ(origin(2), (CGPoint{2560, 0}));
    EXPECT_TRUE(platform::cg::CGDisplayIsActive(2));
    EXPECT_FALSE(platform::cg::CGDisplayIsInMirrorSet(2));
}

// ---------------------------------------------------------------- rotation

TEST_F(TopologyServiceTest, RotationWaitsForTheNewAngle)
{
    auto s = panel(1, 0, 0);
    s.canRotate = true;
    // The new angle shows one second of virtual time after it is set.
    s.rotationDelaySeconds = 1.0;
    addPanels({s, panel(2, 2560, 0)});
    EXPECT_TRUE(service().isRotationSupported(1));
    EXPECT_FALSE(service().isRotationSupported(2));

    // Time is read from the installed clock, which only moves on this thread's sleeps and
    // advances.
    const uint64_t start = platform::clock::monotonicNanos();
    service().setRotation(90, 1);
    const uint64_t waited = platform::clock::monotonicNanos() - start;
    EXPECT_EQ(std::lround(platform::cg::CGDisplayRotation(1)), 90);
    // The wait covers the 1 s delay and at most a few 50 ms polls more.
    EXPECT_GE(waited, 1'000'000'000u);
    EXPECT_LT(waited, 1'200'000'000u);
}

TEST_F(TopologyServiceTest, RotationIsPolledEvery50ms)
{
    // The angle shows after the delay; the service sees it at the first poll at or after it.
    const std::pair<double, uint64_t> cases[] = {{0.05, 50'000'000u}, {0.12, 150'000'000u}, {0.2, 200'000'000u}};
    int64_t angle = 0;
    for (const auto& [delay, expectedWait] : cases) {
        SCOPED_TRACE(delay);
        auto s = panel(1, 0, 0);
        s.canRotate = true;
        s.rotationDelaySeconds = delay;
        // A fresh world is installed for each delay, so every panel starts from its own spec and
        // delay.
        world = sim::World::createEmpty();
        sim::World::install(world);
        addPanels({s});
        // The requested angle is 90, then 180, then 270.
        angle += 90;
        const uint64_t start = platform::clock::monotonicNanos();
        service().setRotation(angle, 1);
        EXPECT_EQ(platform::clock::monotonicNanos() - start, expectedWait);
    }
}

// Upright or upside down: a small desk has room for either, so a turn that never shows
// is the display's, not the desk's reach.
TEST_F(TopologyServiceTest, RotationThatNeverTakesEffectIsReported)
{
    auto s = panel(1, 0, 0);
    s.canRotate = true;
    s.rotationDelaySeconds = -1; // never
    addPanels({s});
    // Both a quarter turn and a half turn are tried, so the timeout applies to either kind of
    // turn.
    for (int64_t angle : {180, 90}) {
        const uint64_t start = platform::clock::monotonicNanos();
        EXPECT_EQ(errorOf([&] { service().setRotation(angle, 1); }), TopologyError::rotationUnsupported()) << angle;
        const uint64_t waited = platform::clock::monotonicNanos() - start;
        // The service gives up after about five seconds of polling and reports the turn as
        // unsupported.
        EXPECT_GE(waited, 5'000'000'000u);
        EXPECT_LT(waited, 5'200'000'000u);
    }
}

TEST_F(TopologyServiceTest, RotationToTheCurrentAngleCallsNoSetter)
{
    auto s = panel(1, 0, 0);
    s.canRotate = true;
    // The panel already reports 270, so the request ends without calling the setter.
    s.rotation = 270;
    addPanels({s});
    service().setRotation(270, 1);
    EXPECT_EQ(world->callCount(QStringLiteral("MPDisplay.setOrientation:")), 0);
}

TEST_F(TopologyServiceTest, RotationRefusals)
{
    auto s = panel(1, 0, 0);
    s.canRotate = true;
    addPanels({s, panel(2, 2560, 0)});
    const auto unsupported = TopologyError::rotationUnsupported();
    // 45 and 1 are not quarter turns, and -90 and 360 are refused as well, so only the angles the
    // service accepts pass.
    for (int64_t angle : {45, -90, 360, 1})
        EXPECT_EQ(errorOf([&] { service().setRotation(angle, 1); }), unsupported) << angle;
    EXPECT_EQ(errorOf([&] { service().setRotation(90, 2); }), unsupported) << "cannot change orientation";
    EXPECT_EQ(errorOf([&] { service().setRotation(90, 0); }), kNotFound);
    EXPECT_EQ(errorOf([&] { service().setRotation(90, 9); }), kNotFound);
    // Unknown IDs report no support instead of throwing.
    EXPECT_FALSE(service().isRotationSupported(0));
    EXPECT_FALSE(service().isRotationSupported(9));
    EXPECT_EQ(world->callCount(QStringLiteral("MPDisplay.setOrientation:")), 0);
}

TEST_F(TopologyServiceTest, RotationWithoutTheClassOrItsMethods)
{
    auto s = panel(1, 0, 0);
    s.canRotate = true;
    addPanels({s});
    struct Case {
        const char* what;
        std::function<void()> remove;
        bool supported;
    };
    // supported is what isRotationSupported should say. Without setOrientation:, support is still
    // reported, yet every turn fails.
    const Case cases[] = {
        {"no class", [&] { world->setMPDisplayClassPresent(false); }, false},
        {"no alloc", [&] { world->setMPDisplaySelectorPresent(QStringLiteral("alloc"), false); }, false},
        {"no init", [&] { world->setMPDisplaySelectorPresent(QStringLiteral("initWithCGSDisplayID:"), false); },
         false},
        {"no canChangeOrientation",
         [&] { world->setMPDisplaySelectorPresent(QStringLiteral("canChangeOrientation"), false); }, false},
        {"no setOrientation:", [&] { world->setMPDisplaySelectorPresent(QStringLiteral("setOrientation:"), false); },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own world and its own bridge and service, so the missing class or
        // selector is looked up afresh.
        world = sim::World::createEmpty();
        sim::World::install(world);
        world->addDisplay(s);
        c.remove();
        PrivateAPIBridge bridge;
        TopologyService fresh(bridge);
        // Only the support answer differs between cases; every angle is refused in all of them.
        EXPECT_EQ(fresh.isRotationSupported(1), c.supported);
        for (int64_t angle : {90, 180, 270})
            EXPECT_EQ(errorOf([&] { fresh.setRotation(angle, 1); }), TopologyError::rotationUnsupported());
    }
}

} // namespace
