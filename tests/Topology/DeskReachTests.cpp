// Every change that moves, resizes, switches on or releases a display from a mirror
// keeps the desk within reach: a change the user asked for is refused, a display the
// system places itself is put beside the others.
#include "SilentDisplayManager.h"
#include "SimWorldFixture.h"

#include "Core/ModeService.h"
#include "Core/PersistenceStore.h"
#include "Core/PrivateAPIBridge.h"
#include "Platform/CoreGraphics.h"
#include "Platform/Dispatch.h"
#include "Topology/ArrangementReach.h"
#include "Topology/TopologyService.h"
#include "Virtual/VirtualDisplayService.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using namespace velmora;
namespace cg = platform::cg;

namespace {

sim::DisplaySpec panel(uint32_t id, int32_t x, int32_t y, std::vector<sim::ModeRecord> modes = {})
{
    sim::DisplaySpec s;
    s.id = id;
    s.name = QStringLiteral("Panel %1").arg(id);
    s.builtIn = id == 1;
    s.vendor = 0x10AC;
    s.model = 0x4000 + id;
    s.serial = 1000 + id;
    s.x = x;
    s.y = y;
    s.modes = modes.empty() ? std::vector<sim::ModeRecord>{sim::publicMode(2560, 1440, 1.0f, 60.0)} : modes;
    s.canRotate = true;
    s.currentMode = 0;
    return s;
}

// Display 2 can grow to 15360 x 8640 points with its mode 1.
sim::DisplaySpec growingPanel(int32_t x)
{
    return panel(2, x, 0, {sim::publicMode(2560, 1440, 1.0f, 60.0), sim::publicMode(15360, 8640, 1.0f, 60.0)});
}

struct Desk {
    double width = 0;
    double height = 0;
    bool overlap = false;
};

// The active displays as the system reports them.
Desk desk()
{
    uint32_t count = 0;
    cg::CGGetActiveDisplayList(0, nullptr, &count);
    std::vector<uint32_t> ids(count);
    cg::CGGetActiveDisplayList(count, ids.data(), &count);
    std::vector<cg::CGRect> frames;
    for (uint32_t id : ids)
        frames.push_back(cg::CGDisplayBounds(id));
    constexpr double inf = std::numeric_limits<double>::infinity();
    double minX = inf, minY = inf, maxX = -inf, maxY = -inf;
    Desk out;
    for (size_t i = 0; i < frames.size(); ++i) {
        const cg::CGRect& f = frames[i];
        minX = std::min(minX, f.origin.x);
        minY = std::min(minY, f.origin.y);
        maxX = std::max(maxX, f.maxX());
        maxY = std::max(maxY, f.maxY());
        for (size_t j = 0; j < i; ++j) {
            const cg::CGRect& g = frames[j];
            out.overlap = out.overlap || (f.origin.x < g.maxX() && g.origin.x < f.maxX() && f.origin.y < g.maxY()
                                          && g.origin.y < f.maxY());
        }
    }
    out.width = maxX - minX;
    out.height = maxY - minY;
    return out;
}

class DeskReachTest : public SimWorldTest {
public:
    std::optional<TopologyError> topologyError(const std::function<void(TopologyService&)>& change)
    {
        PrivateAPIBridge bridge;
        TopologyService service(bridge, [] { return std::vector<DisplayInfo>{}; });
        try {
            change(service);
        } catch (const TopologyError& e) {
            return e;
        }
        return std::nullopt;
    }

protected:
    void SetUp() override
    {
        SimWorldTest::SetUp();
        useEmptyWorld();
    }
    void TearDown() override
    {
        platform::dispatch::discardMainQueue();
        SimWorldTest::TearDown();
    }

    cg::CGPoint origin(uint32_t id) { return cg::CGDisplayBounds(id).origin; }
};

const auto kOutOfReach = TopologyError::configurationFailed(1007);

} // namespace

// The paths by which a display is moved, resized, turned, switched on or released from
// a mirror.
TEST_F(DeskReachTest, EveryChangeKeepsTheDeskWithinReach)
{
    struct Case {
        const char* what;
        std::vector<sim::DisplaySpec> displays;
        // Makes the change; answers whether it went through.
        std::function<bool(DeskReachTest&)> change;
        bool accepted;
        // Where display 2 or 3 (the one changed) ends up, when that is known.
        std::optional<std::pair<uint32_t, cg::CGPoint>> placed;
    };
    const auto setMode = [](uint32_t display, int32_t mode) {
        return [display, mode](DeskReachTest&) { return ModeService().setModeByNumber(mode, display); };
    };
    const auto topology = [](std::function<void(TopologyService&)> change, std::optional<TopologyError> expected) {
        return [change, expected](DeskReachTest& t) {
            const auto error = t.topologyError(change);
            EXPECT_EQ(error, expected);
            return !error;
        };
    };
    const auto disabledAt = [](uint32_t id, int32_t x, int32_t y) {
        sim::DisplaySpec s = panel(id, x, y);
        s.enabled = false;
        return s;
    };
    const auto mirrorAt = [](uint32_t id, int32_t x) {
        sim::DisplaySpec s = panel(id, x, 0);
        s.mirrorOf = 1;
        return s;
    };
    const Case cases[] = {
        {"a mode that widens a far display's desk past the span",
         {panel(1, 0, 0), growingPanel(-30000)}, setMode(2, 1), false, std::pair{2u, cg::CGPoint{-30000, 0}}},
        {"the same mode beside the main display", {panel(1, 0, 0), growingPanel(-2560)}, setMode(2, 1), true, {}},
        {"a mode that grows the desk to exactly the span", {panel(1, 0, 0), growingPanel(-(32768 - 2560 - 12800))},
         setMode(2, 1), true, {}},
        {"a mode one point past it", {panel(1, 0, 0), growingPanel(-(32768 - 2560 - 12800) - 1)}, setMode(2, 1),
         false, {}},
        {"a mode that shrinks a desk already too wide",
         {panel(1, 0, 0), panel(2, -900000, 0, {sim::publicMode(15360, 8640, 1.0f, 60.0),
                                                sim::publicMode(2560, 1440, 1.0f, 60.0)})},
         setMode(2, 1), true, {}},
        // Display 1 shrinks by 640 x 360: 2, below its bottom edge, comes up with it; 3
        // touches only 2's side, not an edge that moved, so it stays, beside 2.
        {"a mode that shrinks a display, pulling one neighbour beside another",
         {panel(1, 0, 0, {sim::publicMode(2560, 1440, 1.0f, 60.0), sim::publicMode(1920, 1080, 1.0f, 60.0)}),
          panel(2, 0, 1440, {sim::publicMode(3000, 800, 1.0f, 60.0)}), panel(3, 3000, 1440)},
         setMode(1, 1), true, std::pair{2u, cg::CGPoint{0, 1080}}},
        {"switching on a display stored far away", {panel(1, 0, 0), panel(2, 2560, 0), disabledAt(3, 900000, 0)},
         topology([](TopologyService& s) { s.setEnabled(true, 3); }, std::nullopt), true,
         std::pair{3u, cg::CGPoint{5120, 0}}},
        {"switching on a display that fits where it was", {panel(1, 0, 0), disabledAt(3, 0, 1440)},
         topology([](TopologyService& s) { s.setEnabled(true, 3); }, std::nullopt), true,
         std::pair{3u, cg::CGPoint{0, 1440}}},
        {"switching on beside a desk as wide as the span goes below it",
         {panel(1, 0, 0), panel(2, 32768 - 2560, 0), disabledAt(3, 900000, 0)},
         topology([](TopologyService& s) { s.setEnabled(true, 3); }, std::nullopt), true,
         std::pair{3u, cg::CGPoint{0, 1440}}},
        {"switching on where no side has room is refused",
         {panel(1, 0, 0), panel(2, 32768 - 2560, 32768 - 1440), disabledAt(3, 900000, 0)},
         topology([](TopologyService& s) { s.setEnabled(true, 3); }, kOutOfReach), false, {}},
        {"ending a mirror of a display stored far away", {panel(1, 0, 0), panel(2, 2560, 0), mirrorAt(3, -900000)},
         topology([](TopologyService& s) { s.stopMirroring(3); }, std::nullopt), true,
         std::pair{3u, cg::CGPoint{5120, 0}}},
        {"ending a mirror from its source", {panel(1, 0, 0), mirrorAt(3, -900000)},
         topology([](TopologyService& s) { s.stopMirroring(1); }, std::nullopt), true,
         std::pair{3u, cg::CGPoint{2560, 0}}},
        {"turning a display so the desk grows past the span",
         {panel(1, 0, 0), panel(2, 2560, 20000, {sim::publicMode(15360, 8640, 1.0f, 60.0)})},
         topology([](TopologyService& s) { s.setRotation(90, 2); }, TopologyError::rotationOutOfReach()), false,
         {}},
        {"turning it where the desk stays within the span",
         {panel(1, 0, 0), panel(2, 2560, 1440, {sim::publicMode(15360, 8640, 1.0f, 60.0)})},
         topology([](TopologyService& s) { s.setRotation(90, 2); }, std::nullopt), true, {}},
        {"moving a display far away", {panel(1, 0, 0), panel(2, 2560, 0)},
         topology([](TopologyService& s) { s.setOrigin(cg::CGPoint{40000, 0}, 2); }, kOutOfReach), false,
         std::pair{2u, cg::CGPoint{2560, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        useEmptyWorld();
        for (const sim::DisplaySpec& d : c.displays)
            world().addDisplay(d);
        const Desk was = desk();
        EXPECT_EQ(c.change(*this), c.accepted);
        const Desk now = desk();
        EXPECT_FALSE(now.overlap);
        EXPECT_TRUE(now.width <= kMaxArrangementSpan || now.width <= was.width) << now.width;
        EXPECT_TRUE(now.height <= kMaxArrangementSpan || now.height <= was.height) << now.height;
        if (!c.accepted) {
            EXPECT_EQ(now.width, was.width);
            EXPECT_EQ(now.height, was.height);
        }
        if (c.placed) {
            EXPECT_EQ(origin(c.placed->first), c.placed->second);
        }
    }
}

// The platform itself refuses: a transaction that would leave the desk out of reach fails
// to complete with the range-check code and changes nothing.
TEST_F(DeskReachTest, TheSystemRefusesTheCompletionWithTheRangeCheckCode)
{
    // A row: the panel growing to 15360 would spread it to 33280 points.
    world().addDisplay(panel(1, 0, 0));
    world().addDisplay(growingPanel(2560));
    world().addDisplay(panel(3, 5120, 0, {sim::publicMode(15360, 8640, 1.0f, 60.0)}));
    cg::CGDisplayConfigRef config = 0;
    ASSERT_EQ(cg::CGBeginDisplayConfiguration(&config), cg::kCGErrorSuccess);
    ASSERT_EQ(world().cgsConfigureMode(config, 2, 1, QStringLiteral("test")), cg::kCGErrorSuccess);
    EXPECT_EQ(cg::CGCompleteDisplayConfiguration(config, cg::kCGConfigurePermanently), cg::kCGErrorRangeCheck);
    EXPECT_EQ(cg::CGCancelDisplayConfiguration(config), cg::kCGErrorSuccess);
    EXPECT_EQ(world().display(2)->currentMode, 0);
}

// Screens made one after another go beside the others while the row still fits, then
// below it; a mode that would widen the row past the span is refused.
TEST_F(DeskReachTest, VirtualScreensArePlacedWithinReachAndTheirModesKeepIt)
{
    world().addDisplay(panel(1, 0, 0));
    world().addDisplay(panel(2, 2560, 0, {sim::publicMode(19000, 1440, 1.0f, 60.0)})); // the desk spans 21560 points
    QTemporaryDir folder;
    PersistenceStore store(folder.path());
    SilentDisplayManager manager;
    VirtualDisplayService service(store, manager);

    std::vector<uint32_t> screens;
    for (int i = 0; i < 3; ++i) {
        VirtualDisplayConfig config;
        config.id = QUuid::createUuid();
        config.name = QStringLiteral("Wall %1").arg(i + 1);
        config.width = 7680;
        config.height = 4320;
        config.refreshRate = 60;
        config.hiDPI = true;
        const std::optional<uint32_t> id = service.createVirtualDisplay(config);
        ASSERT_TRUE(id) << i;
        screens.push_back(*id);
        const Desk now = desk();
        EXPECT_LE(now.width, kMaxArrangementSpan) << i;
        EXPECT_FALSE(now.overlap) << i;
    }
    EXPECT_EQ(origin(screens[0]), (cg::CGPoint{21560, 0}));
    EXPECT_EQ(origin(screens[1]), (cg::CGPoint{25400, 0}));
    EXPECT_EQ(origin(screens[2]), (cg::CGPoint{0, 1440})) << "no room left to the right: below the row";

    const auto wideMode = [](uint32_t id) {
        for (const DisplayModeInfo& m : ModeService().allModes(id, false))
            if (m.width == 7680 && !m.isHiDPI)
                return m;
        ADD_FAILURE() << "no 7680-point mode on " << id;
        return DisplayModeInfo{};
    };
    EXPECT_FALSE(ModeService().setMode(wideMode(screens[1]), screens[1])) << "the row would span 33080 points";
    EXPECT_EQ(cg::CGDisplayBounds(screens[1]).size.width, 3840);
    EXPECT_LE(desk().width, kMaxArrangementSpan);
}

// Whether a new screen finds a place within reach is judged by the rule the system places
// it by: the judgement agrees with what creation does, and the screen takes the size the
// service says (a HiDPI screen wider than 3840 points is made at 3840 x 2160).
TEST_F(DeskReachTest, RoomForANewScreenIsJudgedAsTheSystemPlacesIt)
{
    const auto screen = [](int64_t width, int64_t height, bool hiDPI) {
        VirtualDisplayConfig config;
        config.id = QUuid::createUuid();
        config.name = QStringLiteral("Wall");
        config.width = width;
        config.height = height;
        config.refreshRate = 60;
        config.hiDPI = hiDPI;
        return config;
    };
    struct Case {
        const char* what;
        cg::CGPoint second; // where panel 2 (2560 x 1440) sits beside panel 1 at (0, 0)
        VirtualDisplayConfig config;
        bool room;
    };
    const Case cases[] = {
        {"a small desk", {2560, 0}, screen(2560, 1440, false), true},
        {"a row as wide as the span: below it", {32768 - 2560, 0}, screen(2560, 1440, false), true},
        {"a desk as wide and as tall as the span", {32768 - 2560, 32768 - 1440}, screen(320, 240, false), false},
        {"room for a small screen", {30000 - 2560, 31000 - 1440}, screen(2560, 1440, false), true},
        {"but not for a larger one", {30000 - 2560, 31000 - 1440}, screen(3840, 2160, false), false},
        {"a HiDPI screen takes half its pixels", {29000 - 2560, 30000 - 1440}, screen(5120, 2880, true), true},
        {"the same size without HiDPI", {29000 - 2560, 30000 - 1440}, screen(5120, 2880, false), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        useEmptyWorld();
        world().addDisplay(panel(1, 0, 0));
        world().addDisplay(panel(2, int32_t(c.second.x), int32_t(c.second.y)));
        const std::vector<PlacedDisplay> desk{{1, cg::CGDisplayBounds(1)}, {2, cg::CGDisplayBounds(2)}};
        const cg::CGSize size = VirtualDisplayService::screenSize(c.config);
        EXPECT_EQ(roomBesideWithinReach(desk, size), c.room);

        QTemporaryDir folder;
        PersistenceStore store(folder.path());
        SilentDisplayManager manager;
        VirtualDisplayService service(store, manager);
        const std::optional<uint32_t> id = service.createVirtualDisplay(c.config);
        EXPECT_EQ(id.has_value(), c.room);
        if (id) {
            EXPECT_EQ(cg::CGDisplayBounds(*id).size.width, size.width);
            EXPECT_EQ(cg::CGDisplayBounds(*id).size.height, size.height);
        }
        service.destroyAllVirtualDisplays();
    }
    EXPECT_TRUE(roomBesideWithinReach({}, cg::CGSize{7680, 4320}));
}
