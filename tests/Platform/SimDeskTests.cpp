// Where the simulated system puts its displays: a table of desks, each taken through
// every mode change of every display, up and down, and every turn. The desk stays as
// the person arranged it, the reverse change gives it back, and the state file gives
// the next process the same desk.
#include "Platform/CoreGraphics.h"
#include "Platform/Sim/World.h"

#include "SimWorldFixture.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace cg = platform::cg;

namespace {

sim::DisplaySpec display(uint32_t id, int32_t x, int32_t y, std::vector<std::pair<uint32_t, uint32_t>> sizes,
                         double rotation = 0, uint32_t mirrorOf = 0)
{
    sim::DisplaySpec s;
    s.id = id;
    s.name = QStringLiteral("Display %1").arg(id);
    s.builtIn = id == 1;
    s.vendor = 0x10AC;
    s.model = 0x4000 + id;
    s.serial = 1000 + id;
    s.x = x;
    s.y = y;
    for (const auto& [w, h] : sizes)
        s.modes.push_back(sim::publicMode(w, h, 1.0f, 60.0));
    s.currentMode = 0;
    s.canRotate = id != 1;
    s.rotation = rotation;
    s.mirrorOf = mirrorOf;
    return s;
}

const std::vector<std::pair<uint32_t, uint32_t>> kLaptop = {{1512, 982}, {1800, 1169}, {1280, 831}};
const std::vector<std::pair<uint32_t, uint32_t>> kMonitor = {{2560, 1440}, {1920, 1080}, {3840, 2160}};

// Every display's place: its bounds, or none for a mirror, which draws its source's.
using Places = std::map<uint32_t, cg::CGRect>;

Places placesOf(sim::World& w)
{
    Places out;
    for (uint32_t id : w.displayIDs()) {
        const auto spec = w.display(id);
        if (!spec || spec->mirrorOf != 0)
            continue;
        const sim::ModeRecord& m = spec->modes[size_t(spec->currentMode)];
        const bool turned = int(std::lround(spec->rotation / 90)) % 2 != 0;
        out[id] = {{double(spec->x), double(spec->y)},
                   {double(turned ? m.height : m.width), double(turned ? m.width : m.height)}};
    }
    return out;
}

double common(double a0, double a1, double b0, double b1)
{
    return std::min(a1, b1) - std::max(a0, b0);
}

bool touch(const cg::CGRect& a, const cg::CGRect& b)
{
    const double ax1 = a.origin.x + a.size.width, ay1 = a.origin.y + a.size.height;
    const double bx1 = b.origin.x + b.size.width, by1 = b.origin.y + b.size.height;
    const bool side = (ax1 == b.origin.x || bx1 == a.origin.x) && common(a.origin.y, ay1, b.origin.y, by1) > 0;
    const bool topBottom = (ay1 == b.origin.y || by1 == a.origin.y) && common(a.origin.x, ax1, b.origin.x, bx1) > 0;
    return side || topBottom;
}

bool overlap(const cg::CGRect& a, const cg::CGRect& b)
{
    return common(a.origin.x, a.origin.x + a.size.width, b.origin.x, b.origin.x + b.size.width) > 0 &&
           common(a.origin.y, a.origin.y + a.size.height, b.origin.y, b.origin.y + b.size.height) > 0;
}

// Everything a person can tell of each display's place: origin, mode, turn, mirroring.
using Desk = std::map<uint32_t, std::tuple<int32_t, int32_t, int32_t, double, uint32_t>>;

Desk deskOf(sim::World& w)
{
    Desk out;
    for (uint32_t id : w.displayIDs()) {
        const auto s = w.display(id);
        out[id] = {s->x, s->y, s->currentMode, s->rotation, s->mirrorOf};
    }
    return out;
}

std::string describe(const Desk& d)
{
    std::string out;
    for (const auto& [id, v] : d)
        out += std::to_string(id) + "@" + std::to_string(std::get<0>(v)) + "," + std::to_string(std::get<1>(v)) +
               " mode " + std::to_string(std::get<2>(v)) + " turn " + std::to_string(int(std::get<3>(v))) + "; ";
    return out;
}

cg::CGDisplayModeRef publicModeWithID(uint32_t display, int32_t id)
{
    for (const auto& v : *cg::CGDisplayCopyAllDisplayModes(display, {}).asArray())
        if (auto m = v.asObjectOf<cg::CGDisplayMode>(); m && m->ioDisplayModeID() == id)
            return m;
    return nullptr;
}

bool setMode(uint32_t id, int32_t mode)
{
    cg::CGDisplayConfigRef cfg = 0;
    return cg::CGBeginDisplayConfiguration(&cfg) == 0 &&
           cg::CGConfigureDisplayWithDisplayMode(cfg, id, publicModeWithID(id, mode), {}) == 0 &&
           cg::CGCompleteDisplayConfiguration(cfg, cg::kCGConfigurePermanently) == 0;
}

struct DeskCase {
    const char* name;
    std::vector<sim::DisplaySpec> displays;
};

std::vector<DeskCase> deskTable()
{
    return {
        {"a monitor above the laptop", {display(1, 0, 0, kLaptop), display(2, 0, -1440, kMonitor)}},
        {"a monitor below the laptop", {display(1, 0, 0, kLaptop), display(2, 0, 982, kMonitor)}},
        {"a monitor left of the laptop", {display(1, 0, 0, kLaptop), display(2, -2560, 0, kMonitor)}},
        {"a monitor right of the laptop", {display(1, 0, 0, kLaptop), display(2, 1512, 0, kMonitor)}},
        {"two monitors stacked above the laptop",
         {display(1, 0, 0, kLaptop), display(2, 0, -1440, kMonitor), display(3, 0, -2880, kMonitor)}},
        {"two monitors in a row right of the laptop",
         {display(1, 0, 0, kLaptop), display(2, 1512, 0, kMonitor), display(3, 4072, 0, kMonitor)}},
        // The desk a person met the drifting monitors on: a turned monitor in a row right
        // of the laptop, and one above it.
        {"a turned monitor beside another, one above the laptop",
         {display(1, 0, 0, kLaptop), display(2, 1512, 0, {{1920, 1080}, {2560, 1440}}),
          display(3, 3432, 0, {{1920, 1200}, {1280, 800}}, 90), display(4, 0, -1440, {{2560, 1440}, {1920, 1080}})}},
        {"a mirror set right of the laptop",
         {display(1, 0, 0, kLaptop), display(2, 1512, 0, kMonitor), display(3, 1512, 0, kMonitor, 0, 2)}},
    };
}

class SimDesk : public SimWorldTest {
protected:
    QTemporaryDir dir;
    QString statePath() const { return dir.filePath(QStringLiteral("sim-state.json")); }

    void build(const std::vector<sim::DisplaySpec>& displays)
    {
        QFile::remove(statePath());
        useEmptyWorld();
        for (const auto& d : displays)
            world().addDisplay(d);
        ASSERT_FALSE(world().enablePersistence(statePath()).has_value());
    }

    // What the next process, started on the same displays, reads from the state file.
    Desk nextProcessReads(const std::vector<sim::DisplaySpec>& displays)
    {
        auto next = sim::World::createEmpty();
        for (const auto& d : displays)
            next->addDisplay(d);
        EXPECT_FALSE(next->enablePersistence(statePath()).has_value());
        return deskOf(*next);
    }

    // Checks the desk after one change of display `changed` from `was`.
    void expectKept(const Places& was, uint32_t changed)
    {
        const Places now = placesOf(world());
        EXPECT_EQ(now.at(1).origin, (cg::CGPoint{0, 0})) << "the main display left the origin";
        for (auto a = now.begin(); a != now.end(); ++a)
            for (auto b = std::next(a); b != now.end(); ++b)
                EXPECT_FALSE(overlap(a->second, b->second)) << a->first << " over " << b->first;
        // What moved (the changed display aside) touched something that moved or changed.
        std::set<uint32_t> moved{changed};
        for (const auto& [id, r] : now)
            if (was.count(id) && was.at(id) != r)
                moved.insert(id);
        for (uint32_t id : moved) {
            if (id == changed)
                continue;
            bool carried = false;
            for (uint32_t other : moved)
                carried = carried || (other != id && touch(was.at(id), was.at(other)));
            EXPECT_TRUE(carried) << id << " moved without touching anything that moved";
        }
        // Displays that touched still touch: every pair but those of the changed display
        // itself, which may have given up a side of a neighbour it no longer spans, yet
        // still touches one of its neighbours.
        bool changedHadNeighbour = false, changedHasNeighbour = false;
        for (auto a = was.begin(); a != was.end(); ++a)
            for (auto b = std::next(a); b != was.end(); ++b) {
                if (!touch(a->second, b->second) || !now.count(a->first) || !now.count(b->first))
                    continue;
                const bool stillTouch = touch(now.at(a->first), now.at(b->first));
                if (a->first == changed || b->first == changed) {
                    changedHadNeighbour = true;
                    changedHasNeighbour = changedHasNeighbour || stillTouch;
                    continue;
                }
                EXPECT_TRUE(stillTouch) << a->first << " and " << b->first << " no longer touch";
            }
        EXPECT_EQ(changedHasNeighbour, changedHadNeighbour) << changed << " lost every neighbour";
    }

    // One change and its reverse, each checked, and each read back by the next process.
    void changeAndBack(const DeskCase& c, uint32_t id, const std::function<bool()>& change,
                       const std::function<bool()>& reverse)
    {
        const Desk first = deskOf(world());
        const Places was = placesOf(world());
        ASSERT_TRUE(change());
        waitForReconfiguration();
        expectKept(was, id);
        const Desk changed = deskOf(world());
        EXPECT_EQ(nextProcessReads(c.displays), changed) << describe(changed);
        const Places mid = placesOf(world());
        ASSERT_TRUE(reverse());
        waitForReconfiguration();
        expectKept(mid, id);
        EXPECT_EQ(deskOf(world()), first) << "after: " << describe(deskOf(world())) << " first: " << describe(first);
        EXPECT_EQ(nextProcessReads(c.displays), first);
    }
};

} // namespace

TEST_F(SimDesk, EveryModeChangeUpAndDownKeepsTheDeskAsArranged)
{
    for (const DeskCase& c : deskTable()) {
        build(c.displays);
        for (const auto& d : c.displays)
            for (int32_t mode = 1; mode < int32_t(d.modes.size()); ++mode) {
                SCOPED_TRACE(std::string(c.name) + ": display " + std::to_string(d.id) + " to mode " +
                             std::to_string(mode) + " and back");
                changeAndBack(c, d.id, [&] { return setMode(d.id, mode); }, [&] { return setMode(d.id, 0); });
            }
    }
}

TEST_F(SimDesk, EveryTurnKeepsTheDeskAsArranged)
{
    for (const DeskCase& c : deskTable()) {
        build(c.displays);
        for (const auto& d : c.displays) {
            if (!d.canRotate)
                continue;
            for (int angle : {0, 90, 180, 270}) {
                if (angle == int(d.rotation))
                    continue;
                SCOPED_TRACE(std::string(c.name) + ": display " + std::to_string(d.id) + " turned to " +
                             std::to_string(angle) + " and back");
                const auto turn = [&](int a) {
                    return [&, a] {
                        world().mpSetOrientation(d.id, a);
                        return cg::CGDisplayRotation(d.id) == a;
                    };
                };
                changeAndBack(c, d.id, turn(angle), turn(int(d.rotation)));
            }
        }
    }
}

// A state file that lays displays over each other (an older build, a hand edit): the
// reader settles only those, by the same rule, keeps every other stored place, and reads
// the same desk again when it reads the file once more.
TEST_F(SimDesk, AReaderSettlesOnlyTheDisplaysAStateLaysOverEachOther)
{
    const DeskCase c = deskTable()[6];
    build(c.displays);
    // Display 4 moved where the person put it; 2 turned upright without 3 following.
    ASSERT_TRUE(setMode(4, 1));
    world().mpSetOrientation(2, 90);
    ASSERT_EQ(cg::CGDisplayBounds(3).origin, (cg::CGPoint{2592, 0}));
    waitForReconfiguration();
    // Turned back by hand in the file, 2 now lies under 3.
    QFile f(statePath());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QJsonObject root = QJsonDocument::fromJson(f.readAll()).object();
    f.close();
    QJsonObject displays = root.value(QStringLiteral("displays")).toObject();
    for (const QString& key : displays.keys()) {
        QJsonObject entry = displays.value(key).toObject();
        if (entry.value(QStringLiteral("id")).toInt() == 2)
            entry.insert(QStringLiteral("rotation"), 0);
        displays.insert(key, entry);
    }
    root.insert(QStringLiteral("displays"), displays);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(QJsonDocument(root).toJson());
    f.close();

    const Desk read = nextProcessReads(c.displays);
    EXPECT_EQ(std::get<0>(read.at(3)), 3432) << describe(read);
    EXPECT_EQ(std::get<1>(read.at(3)), 0);
    // Every place that overlaps nothing stays as stored.
    EXPECT_EQ(std::get<0>(read.at(4)), 0);
    EXPECT_EQ(std::get<1>(read.at(4)), -1080);
    EXPECT_EQ(std::get<0>(read.at(2)), 1512);
    EXPECT_EQ(nextProcessReads(c.displays), read);
}

// A display plugged in keeps the place it comes with when that overlaps nothing, else
// goes beside the others.
TEST_F(SimDesk, AnArrivalKeepsAFreePlaceElseGoesBesideTheOthers)
{
    const struct {
        const char* what;
        int32_t x;
        cg::CGPoint placed;
    } cases[] = {
        {"right of the laptop, free", 1512, {1512, 0}},
        {"over the laptop", 100, {2560, 0}}, // right of the desk, whose widest is the monitor above
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        build(deskTable()[0].displays);
        world().plugDisplay(display(3, c.x, 0, kMonitor));
        waitForReconfiguration();
        EXPECT_EQ(cg::CGDisplayBounds(3).origin, c.placed);
        EXPECT_EQ(cg::CGDisplayBounds(1).origin, (cg::CGPoint{0, 0}));
        EXPECT_EQ(cg::CGDisplayBounds(2).origin, (cg::CGPoint{0, -1440}));
    }
}
