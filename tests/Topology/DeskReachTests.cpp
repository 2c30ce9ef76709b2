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
#include "Platform/Sim/DeskGeometry.h"
#include "Topology/ArrangementReach.h"
#include "Topology/TopologyService.h"
#include "Virtual/VirtualDisplayService.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <random>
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

// A display of one mode of w x h points, for desks that reach near the span.
sim::DisplaySpec sized(uint32_t id, int32_t x, int32_t y, int32_t w, int32_t h)
{
    return panel(id, x, y, {sim::publicMode(w, h, 1.0f, 60.0)});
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
    // The desks are whole (every display touches another along an edge), as the system
    // keeps them: a wide desk is a row of displays edge to edge. Display 2 (2560 wide)
    // grows by 12800 points with its mode 1 and pushes the row out to its left.
    const Case cases[] = {
        {"a mode that widens a row past the span",
         {panel(1, 0, 0), growingPanel(-2560), sized(3, 2560, 0, 15360, 1440)}, setMode(2, 1), false,
         std::pair{2u, cg::CGPoint{-2560, 0}}},
        {"the same mode beside the main display", {panel(1, 0, 0), growingPanel(-2560)}, setMode(2, 1), true, {}},
        {"a mode that grows the row to exactly the span",
         {panel(1, 0, 0), growingPanel(-2560), sized(3, 2560, 0, 32768 - 2560 - 15360, 1440)}, setMode(2, 1), true,
         std::pair{2u, cg::CGPoint{-15360, 0}}},
        {"a mode one point past it",
         {panel(1, 0, 0), growingPanel(-2560), sized(3, 2560, 0, 32768 - 2560 - 15360 + 1, 1440)}, setMode(2, 1),
         false, std::pair{2u, cg::CGPoint{-2560, 0}}},
        {"a mode that shrinks a row already too wide",
         {panel(1, 0, 0),
          panel(2, 2560, 0, {sim::publicMode(15360, 8640, 1.0f, 60.0), sim::publicMode(2560, 1440, 1.0f, 60.0)}),
          sized(3, 2560 + 15360, 0, 15360, 1440)},
         setMode(2, 1), true, std::pair{3u, cg::CGPoint{5120, 0}}},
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
        // A display switched on is joined to the desk the shortest way from its place.
        {"switching on a display stored far below a row as wide as the span",
         {panel(1, 0, 0), sized(2, 2560, 0, 32768 - 2560, 1440), disabledAt(3, 0, 900000)},
         topology([](TopologyService& s) { s.setEnabled(true, 3); }, std::nullopt), true,
         std::pair{3u, cg::CGPoint{0, 1440}}},
        {"switching on one stored far right of that row is refused",
         {panel(1, 0, 0), sized(2, 2560, 0, 32768 - 2560, 1440), disabledAt(3, 900000, 0)},
         topology([](TopologyService& s) { s.setEnabled(true, 3); }, kOutOfReach), false, {}},
        // A desk as wide and as tall as the span, covered whole.
        {"switching on where no side has room is refused",
         {panel(1, 0, 0), sized(2, 2560, 0, 32768 - 2560, 32768), sized(4, 0, 1440, 2560, 32768 - 1440),
          disabledAt(3, 0, 900000)},
         topology([](TopologyService& s) { s.setEnabled(true, 3); }, kOutOfReach), false, {}},
        {"ending a mirror of a display stored far away", {panel(1, 0, 0), panel(2, 2560, 0), mirrorAt(3, -900000)},
         topology([](TopologyService& s) { s.stopMirroring(3); }, std::nullopt), true,
         std::pair{3u, cg::CGPoint{-2560, 0}}},
        {"ending a mirror from its source", {panel(1, 0, 0), mirrorAt(3, -900000)},
         topology([](TopologyService& s) { s.stopMirroring(1); }, std::nullopt), true,
         std::pair{3u, cg::CGPoint{-2560, 0}}},
        // Display 2 turned is 6720 points taller, and pushes 3 below it down.
        {"turning a display so the desk grows past the span",
         {panel(1, 0, 0), panel(2, 2560, 0, {sim::publicMode(15360, 8640, 1.0f, 60.0)}),
          sized(3, 2560, 8640, 15360, 32768 - 15360 + 1)},
         topology([](TopologyService& s) { s.setRotation(90, 2); }, TopologyError::rotationOutOfReach()), false,
         {}},
        {"turning it where the desk stays within the span",
         {panel(1, 0, 0), panel(2, 2560, 0, {sim::publicMode(15360, 8640, 1.0f, 60.0)}),
          sized(3, 2560, 8640, 15360, 32768 - 15360)},
         topology([](TopologyService& s) { s.setRotation(90, 2); }, std::nullopt), true, {}},
        {"moving a display far away", {panel(1, 0, 0), panel(2, 2560, 0)},
         topology([](TopologyService& s) { s.setOrigin(cg::CGPoint{40000, 0}, 2); }, kOutOfReach), false,
         std::pair{2u, cg::CGPoint{2560, 0}}},
        {"moving a display to the end of a row, past the span",
         {panel(1, 0, 0), sized(2, 2560, 0, 29000, 1440), panel(3, 0, 1440)},
         topology([](TopologyService& s) { s.setOrigin(cg::CGPoint{2560 + 29000, 0}, 3); }, kOutOfReach), false,
         std::pair{3u, cg::CGPoint{0, 1440}}},
        {"moving it to the end of a row that stays within the span",
         {panel(1, 0, 0), sized(2, 2560, 0, 32768 - 5120, 1440), panel(3, 0, 1440)},
         topology([](TopologyService& s) { s.setOrigin(cg::CGPoint{32768 - 2560, 0}, 3); }, std::nullopt), true,
         std::pair{3u, cg::CGPoint{32768 - 2560, 0}}},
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
    // Whole desks beside panel 1 (2560 x 1440) at (0, 0): rows and blocks that reach
    // near the span, the ones as wide and tall as it covered but for a notch or not at all.
    const auto block = [](int32_t width, int32_t height) {
        return std::vector<sim::DisplaySpec>{sized(2, 2560, 0, width - 2560, height),
                                             sized(3, 0, 1440, 2560, height - 1440)};
    };
    struct Case {
        const char* what;
        std::vector<sim::DisplaySpec> beside; // the displays beside panel 1
        VirtualDisplayConfig config;
        bool room;
        std::optional<cg::CGPoint> placed;
    };
    const Case cases[] = {
        {"a small desk", {panel(2, 2560, 0)}, screen(2560, 1440, false), true, cg::CGPoint{5120, 0}},
        {"a row as wide as the span: below it", {sized(2, 2560, 0, 32768 - 2560, 1440)}, screen(2560, 1440, false),
         true, cg::CGPoint{0, 1440}},
        {"a desk as wide and as tall as the span", block(32768, 32768), screen(320, 240, false), false, {}},
        {"room for a small screen", block(30000, 31000), screen(2560, 1440, false), true, cg::CGPoint{30000, 0}},
        {"but not for a larger one", block(30000, 31000), screen(3840, 2160, false), false, {}},
        {"a HiDPI screen takes half its pixels", block(29000, 30000), screen(5120, 2880, true), true, {}},
        {"the same size without HiDPI", block(29000, 30000), screen(5120, 2880, false), false, {}},
        // Right of the desk at its top edge touches no display: the screen is moved the
        // least distance to lie along one, half into the notch above the wide one, which
        // keeps the desk in reach where right of it would not.
        {"a notch at the top right of a desk as tall as the span",
         {sized(2, 0, 1440, 32000, 32768 - 1440)}, screen(1000, 1440, false), true, cg::CGPoint{32000 - 500, 0}},
        {"a notch too small for the screen", {sized(2, 0, 1440, 32000, 32768 - 1440)}, screen(3840, 2160, false),
         false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        useEmptyWorld();
        world().addDisplay(panel(1, 0, 0));
        std::vector<PlacedDisplay> desk{{1, cg::CGDisplayBounds(1)}};
        for (const sim::DisplaySpec& d : c.beside) {
            world().addDisplay(d);
            desk.push_back({d.id, cg::CGDisplayBounds(d.id)});
            EXPECT_EQ(desk.back().frame.origin, (cg::CGPoint{double(d.x), double(d.y)})) << "a whole desk stays";
        }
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
            if (c.placed) {
                EXPECT_EQ(cg::CGDisplayBounds(*id).origin, *c.placed);
            }
        }
        service.destroyAllVirtualDisplays();
    }
    EXPECT_TRUE(roomBesideWithinReach({}, cg::CGSize{7680, 4320}));
}

// The library cannot ask the system where a screen would go, so it follows the system's
// placement rule itself: on generated whole desks (each display flush against one laid
// before, some reaching near the span) it finds room exactly when the system does.
TEST(DeskReach, RoomIsJudgedAlikeOnGeneratedDesks)
{
    std::mt19937 rng(20240611);
    const auto uniform = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
    const auto extent = [&] { return uniform(0, 2) == 0 ? uniform(8000, 24000) : uniform(400, 4000); };
    int rooms = 0, none = 0;
    for (int n = 0; n < 600; ++n) {
        sim::desk::Desk boxes{{1, 0, 0, double(extent()), double(extent()), true, true}};
        const int count = int(uniform(2, 6));
        for (int tries = 0; int(boxes.size()) < count && tries < 50; ++tries) {
            const sim::desk::Box& at = boxes[size_t(uniform(0, int64_t(boxes.size()) - 1))];
            const int64_t w = extent(), h = extent(), aw = int64_t(at.w), ah = int64_t(at.h);
            sim::desk::Box b{uint32_t(boxes.size() + 1), 0, 0, double(w), double(h), true, true};
            switch (uniform(0, 3)) {
            case 0: b.x = at.x + aw, b.y = at.y + uniform(1 - h, ah - 1); break;
            case 1: b.x = at.x - w, b.y = at.y + uniform(1 - h, ah - 1); break;
            case 2: b.y = at.y + ah, b.x = at.x + uniform(1 - w, aw - 1); break;
            default: b.y = at.y - h, b.x = at.x + uniform(1 - w, aw - 1); break;
            }
            if (std::none_of(boxes.begin(), boxes.end(), [&](const sim::desk::Box& o) { return overlaps(o, b); }))
                boxes.push_back(b);
        }
        std::vector<PlacedDisplay> desk;
        for (const sim::desk::Box& b : boxes)
            desk.push_back({b.id, cg::CGRect{{double(b.x), double(b.y)}, {b.w, b.h}}});
        const int64_t w = extent(), h = extent();
        const bool system = sim::desk::placeBeside(boxes, w, h, sim::desk::span(boxes)).has_value();
        EXPECT_EQ(roomBesideWithinReach(desk, cg::CGSize{double(w), double(h)}), system) << "desk " << n;
        (system ? rooms : none) += 1;
    }
    EXPECT_GT(rooms, 100);
    EXPECT_GT(none, 50);
}
