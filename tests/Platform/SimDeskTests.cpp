// Where the simulated system puts its displays. The rule first, as plain functions, on
// generated desks: four to six displays, each touching another along an edge, none over
// another, some turned, a mirror set and one switched off, each taken through every mode
// change, turn, switch off and on, mirroring and its end, and the reverse of each. Then
// the same through the world and its state file, and the desks people met the rule on.
#include "Platform/CoreGraphics.h"
#include "Platform/Foundation.h"
#include "Platform/Sim/DdcMonitor.h"
#include "Platform/Sim/DeskGeometry.h"
#include "Platform/Sim/World.h"

#include "SimWorldFixture.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUuid>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace cg = platform::cg;

namespace {

using sim::desk::Item;
using sim::desk::Rect;

struct Size {
    int64_t w, h;
};

// A display of a generated desk: its modes, which is current, and how it stands.
struct Display {
    uint32_t id = 0;
    std::vector<Size> modes;
    size_t mode = 0;
    bool turned = false;
    bool on = true;
    uint32_t mirrorOf = 0;
    Rect arranged;
    Size size() const { return turned ? Size{modes[mode].h, modes[mode].w} : modes[mode]; }
};

struct GeneratedDesk {
    uint32_t seed = 0;
    std::vector<Display> displays;
};

int64_t common(int64_t a0, int64_t a1, int64_t b0, int64_t b1)
{
    return std::min(a1, b1) - std::max(a0, b0);
}

bool over(const Rect& a, const Rect& b)
{
    return common(a.x, a.x + a.w, b.x, b.x + b.w) > 0 && common(a.y, a.y + a.h, b.y, b.y + b.h) > 0;
}

bool touching(const Rect& a, const Rect& b)
{
    const bool side = (a.x + a.w == b.x || b.x + b.w == a.x) && common(a.y, a.y + a.h, b.y, b.y + b.h) > 0;
    const bool topBottom = (a.y + a.h == b.y || b.y + b.h == a.y) && common(a.x, a.x + a.w, b.x, b.x + b.w) > 0;
    return side || topBottom;
}

GeneratedDesk generate(uint32_t seed)
{
    static const Size pool[] = {{1920, 1080}, {2560, 1440}, {1440, 900}, {1680, 1050}, {1280, 800},
                                {1920, 1200}, {3840, 2160}, {1280, 720}, {1600, 900},  {3008, 1692}};
    std::mt19937 rng(seed);
    const auto pick = [&](int64_t n) { return int64_t(rng() % uint32_t(n)); };
    GeneratedDesk g;
    g.seed = seed;
    const int count = 4 + int(pick(3));
    Display laptop;
    laptop.id = 1;
    laptop.modes = {{1512, 982}, {1800, 1169}, {1280, 831}};
    laptop.arranged = {0, 0, 1512, 982};
    g.displays.push_back(laptop);
    while (int(g.displays.size()) < count) {
        Display d;
        d.id = uint32_t(g.displays.size() + 1);
        const int modes = 2 + int(pick(2));
        for (int m = 0; m < modes; ++m)
            d.modes.push_back(pool[pick(std::size(pool))]);
        d.turned = pick(4) == 0;
        const Size s = d.size();
        for (int attempt = 0; attempt < 200; ++attempt) {
            const Rect& b = g.displays[size_t(pick(int64_t(g.displays.size())))].arranged;
            const int side = int(pick(4));
            const bool beside = side < 2;
            const int64_t len = beside ? s.h : s.w;
            const int64_t lo = beside ? b.y : b.x, blen = beside ? b.h : b.w;
            // Aligned at either end or the middle as often as anywhere along the edge.
            int64_t along = 0;
            switch (pick(4)) {
            case 0: along = lo; break;
            case 1: along = lo + blen - len; break;
            case 2: along = lo + (blen - len) / 2; break;
            default: along = lo - len + 1 + pick(blen + len - 1); break;
            }
            Rect r{0, 0, s.w, s.h};
            if (beside) {
                r.x = side == 0 ? b.x + b.w : b.x - s.w;
                r.y = along;
            } else {
                r.y = side == 2 ? b.y + b.h : b.y - s.h;
                r.x = along;
            }
            if (std::none_of(g.displays.begin(), g.displays.end(), [&](const Display& o) { return over(o.arranged, r); })) {
                d.arranged = r;
                g.displays.push_back(d);
                break;
            }
        }
    }
    // One display mirrors another, and one other is switched off.
    const size_t mirror = 1 + size_t(pick(int64_t(g.displays.size()) - 1));
    size_t source = size_t(pick(int64_t(g.displays.size())));
    if (source == mirror)
        source = 0;
    g.displays[mirror].mirrorOf = g.displays[source].id;
    for (size_t off = 1; off < g.displays.size(); ++off)
        if (off != mirror && off != source) {
            g.displays[off].on = false;
            break;
        }
    return g;
}

std::vector<Item> itemsOf(const std::vector<Display>& displays)
{
    std::vector<Item> items;
    for (const Display& d : displays) {
        Size s = d.size();
        if (d.mirrorOf)
            for (const Display& m : displays)
                if (m.id == d.mirrorOf)
                    s = m.size();
        items.push_back({d.id, d.arranged, s.w, s.h, d.on && d.mirrorOf == 0});
    }
    return items;
}

std::string describe(const GeneratedDesk& g, const sim::desk::Desk& desk)
{
    std::string out = "seed " + std::to_string(g.seed) + ":";
    for (size_t i = 0; i < desk.size(); ++i) {
        const Display& d = g.displays[i];
        out += " " + std::to_string(d.id) + (desk[i].shown ? "" : "(off)") + "@" + std::to_string(desk[i].x) + "," +
               std::to_string(desk[i].y) + " " + std::to_string(int64_t(desk[i].w)) + "x" +
               std::to_string(int64_t(desk[i].h)) + " arranged " + std::to_string(d.arranged.x) + "," +
               std::to_string(d.arranged.y) + ";";
    }
    return out;
}

Rect rectOf(const sim::desk::Box& b)
{
    return {b.x, b.y, int64_t(b.w), int64_t(b.h)};
}

// What every desk the rule gives holds: no two drawing displays over each other, every
// drawing display reaching the main one at the origin through edges of positive length,
// and the desk as its own arrangement gives itself back (so a change of place shows what
// was placed).
void expectSound(const std::vector<Display>& displays, const sim::desk::Desk& desk, const std::string& what)
{
    std::vector<size_t> drawing;
    for (size_t i = 0; i < desk.size(); ++i)
        if (desk[i].shown)
            drawing.push_back(i);
    ASSERT_FALSE(drawing.empty()) << what;
    size_t main = desk.size();
    for (size_t i : drawing)
        if (desk[i].x == 0 && desk[i].y == 0)
            main = i;
    ASSERT_LT(main, desk.size()) << "no display at the origin; " << what;
    for (size_t a = 0; a < drawing.size(); ++a)
        for (size_t b = a + 1; b < drawing.size(); ++b)
            EXPECT_FALSE(over(rectOf(desk[drawing[a]]), rectOf(desk[drawing[b]])))
                << desk[drawing[a]].id << " over " << desk[drawing[b]].id << "; " << what;
    std::set<size_t> reached{main};
    for (bool grew = true; grew;) {
        grew = false;
        for (size_t i : drawing)
            if (!reached.count(i))
                for (size_t j : reached)
                    if (touching(rectOf(desk[i]), rectOf(desk[j]))) {
                        reached.insert(i);
                        grew = true;
                        break;
                    }
    }
    EXPECT_EQ(reached.size(), drawing.size()) << "a display touches no path to the main one; " << what;
    std::vector<Item> again = itemsOf(displays);
    for (size_t i = 0; i < again.size(); ++i)
        again[i].arranged = rectOf(desk[i]);
    const sim::desk::Desk same = sim::desk::derive(again, 0);
    for (size_t i = 0; i < desk.size(); ++i)
        EXPECT_TRUE(same[i].x == desk[i].x && same[i].y == desk[i].y)
            << desk[i].id << " moves when its place is arranged; " << what;
}

// Displays that moved with a change of `changed` are carried by it: each is linked to it
// through displays that moved too, in the arrangement, on the desk before or after, or by
// lying where one of them went.
void expectOnlyCarriedMove(const std::vector<Display>& displays, const sim::desk::Desk& was,
                           const sim::desk::Desk& now, uint32_t changed, const std::string& what)
{
    const size_t n = now.size();
    std::set<size_t> moved;
    size_t origin = n;
    for (size_t i = 0; i < n; ++i) {
        if (now[i].id == changed)
            origin = i;
        else if (now[i].x != was[i].x || now[i].y != was[i].y)
            moved.insert(i);
    }
    if (moved.empty())
        return;
    // A new main display shifts the whole desk; that is the change's own doing.
    const bool mainChanged = !(was[0].shown == now[0].shown);
    if (mainChanged)
        return;
    const auto linked = [&](size_t a, size_t b) {
        return touching(displays[a].arranged, displays[b].arranged) || touching(rectOf(was[a]), rectOf(was[b])) ||
               touching(rectOf(now[a]), rectOf(now[b])) || over(rectOf(was[a]), rectOf(now[b])) ||
               over(rectOf(was[b]), rectOf(now[a]));
    };
    std::set<size_t> reached{origin};
    for (bool grew = true; grew;) {
        grew = false;
        for (size_t i : moved)
            if (!reached.count(i))
                for (size_t j : reached)
                    if (linked(i, j)) {
                        reached.insert(i);
                        grew = true;
                        break;
                    }
    }
    for (size_t i : moved)
        EXPECT_TRUE(reached.count(i)) << now[i].id << " moved, carried by nothing that changed; " << what;
}

struct Step {
    std::string what;
    uint32_t display;
    std::function<void(std::vector<Display>&)> change;
};

// Every change a person can make to one display of the desk, each with its reverse
// being the desk as it was.
std::vector<Step> stepsFor(const std::vector<Display>& displays)
{
    std::vector<Step> steps;
    for (size_t i = 0; i < displays.size(); ++i) {
        const Display& d = displays[i];
        const std::string name = "display " + std::to_string(d.id);
        for (size_t m = 0; m < d.modes.size(); ++m)
            if (m != d.mode)
                steps.push_back({name + " to mode " + std::to_string(m), d.id, [i, m](auto& ds) { ds[i].mode = m; }});
        if (i != 0)
            steps.push_back({name + " turned", d.id, [i](auto& ds) { ds[i].turned = !ds[i].turned; }});
        steps.push_back({name + (d.on ? " switched off" : " switched on"), d.id, [i](auto& ds) { ds[i].on = !ds[i].on; }});
        if (d.mirrorOf)
            steps.push_back({name + " mirrors no more", d.id, [i](auto& ds) { ds[i].mirrorOf = 0; }});
        else
            for (const Display& s : displays)
                if (s.id != d.id && s.on && !s.mirrorOf && d.on) {
                    const uint32_t source = s.id;
                    steps.push_back({name + " mirrors " + std::to_string(source), d.id, [i, source](auto& ds) {
                                         for (auto& o : ds)
                                             if (o.mirrorOf == ds[i].id)
                                                 o.mirrorOf = source;
                                         ds[i].mirrorOf = source;
                                     }});
                    break;
                }
    }
    return steps;
}

} // namespace

TEST(DeskRule, GeneratedDesksStayWholeThroughEveryChangeAndItsReverse)
{
    for (uint32_t seed = 1; seed <= 400; ++seed) {
        const GeneratedDesk g = generate(seed);
        const sim::desk::Desk first = sim::desk::derive(itemsOf(g.displays), 0);
        expectSound(g.displays, first, describe(g, first));
        for (const Step& step : stepsFor(g.displays)) {
            std::vector<Display> changed = g.displays;
            step.change(changed);
            if (std::none_of(changed.begin(), changed.end(), [](const Display& d) { return d.on && !d.mirrorOf; }))
                continue; // the system refuses to switch off the last drawing display
            const sim::desk::Desk now = sim::desk::derive(itemsOf(changed), 0);
            const std::string what = step.what + "; " + describe(g, now);
            expectSound(changed, now, what);
            expectOnlyCarriedMove(changed, first, now, step.display, what);
            // The arrangement is what the change left alone: the reverse is the first desk.
            const sim::desk::Desk back = sim::desk::derive(itemsOf(g.displays), 0);
            for (size_t i = 0; i < first.size(); ++i)
                EXPECT_TRUE(back[i].x == first[i].x && back[i].y == first[i].y) << what;
            if (::testing::Test::HasFailure())
                return;
        }
    }
}

// Making a display main is a shift of the desk as it is shown, also when displays changed
// size since they were arranged (a mode, a turn): each drawing display made main in turn,
// as the topology service does (every drawing display given its place less the new main
// one's), moves every display by one vector, whatever draws nothing with them; making the
// former main display main again gives the arrangement back, and so does undoing the size
// changes give the first desk back, shifted.
TEST(DeskRule, MakingADisplayMainShiftsTheDeskAsShownWhateverChangedSinceItWasArranged)
{
    for (uint32_t seed = 1; seed <= 300; ++seed) {
        const GeneratedDesk g = generate(seed);
        std::mt19937 rng(seed * 7919u);
        std::vector<Display> resized = g.displays;
        for (Display& d : resized) {
            if (rng() % 3 != 0)
                d.mode = 1 + rng() % (d.modes.size() - 1);
            if (d.id != 1 && rng() % 4 == 0)
                d.turned = !d.turned;
        }
        const std::vector<Item> items = itemsOf(resized);
        const sim::desk::Desk first = sim::desk::derive(items, 0);
        const std::string was = describe(g, first);
        expectSound(resized, first, was);
        const auto mainOf = [](const sim::desk::Desk& desk) {
            for (const auto& b : desk)
                if (b.shown && b.x == 0 && b.y == 0)
                    return b.id;
            return 0u;
        };
        const auto makeMain = [](const std::vector<Item>& at, const sim::desk::Desk& desk, size_t m, uint32_t main) {
            std::vector<sim::desk::Placement> placed;
            for (size_t i = 0; i < desk.size(); ++i)
                if (desk[i].shown)
                    placed.push_back({desk[i].id, desk[i].x - desk[m].x, desk[i].y - desk[m].y});
            std::vector<Item> out = at;
            const std::vector<Rect> arranged = sim::desk::rearrange(at, placed, main);
            for (size_t i = 0; i < out.size(); ++i)
                out[i].arranged = arranged[i];
            return out;
        };
        const uint32_t formerMain = mainOf(first);
        const sim::desk::Desk arrangedDesk = sim::desk::derive(itemsOf(g.displays), 0);
        for (size_t m = 0; m < first.size(); ++m) {
            if (!first[m].shown || first[m].id == formerMain)
                continue;
            const std::string what = "display " + std::to_string(first[m].id) + " made main; " + was;
            const std::vector<Item> moved = makeMain(items, first, m, formerMain);
            const sim::desk::Desk now = sim::desk::derive(moved, 0);
            EXPECT_EQ(mainOf(now), first[m].id) << what;
            for (size_t i = 0; i < now.size(); ++i)
                EXPECT_TRUE(now[i].x == first[i].x - first[m].x && now[i].y == first[i].y - first[m].y)
                    << now[i].id << " at " << now[i].x << "," << now[i].y << " does not move with the desk; " << what;
            // The sizes as they were arranged: the first arrangement's desk, shifted.
            std::vector<Item> unresized = itemsOf(g.displays);
            for (size_t i = 0; i < unresized.size(); ++i)
                unresized[i].arranged = moved[i].arranged;
            const sim::desk::Desk undone = sim::desk::derive(unresized, 0);
            for (size_t i = 0; i < undone.size(); ++i)
                EXPECT_TRUE(undone[i].x - undone[m].x == arrangedDesk[i].x - arrangedDesk[m].x &&
                            undone[i].y - undone[m].y == arrangedDesk[i].y - arrangedDesk[m].y)
                    << now[i].id << " out of place once the sizes are back; " << what;
            size_t back = 0;
            while (now[back].id != formerMain)
                ++back;
            const std::vector<Item> again = makeMain(moved, now, back, first[m].id);
            for (size_t i = 0; i < again.size(); ++i)
                EXPECT_EQ(again[i].arranged, items[i].arranged) << again[i].id << "; the former main made main again; " << what;
            if (::testing::Test::HasFailure())
                return;
        }
    }
}

// Displays without a place in the arrangement, placed from the world and the places of
// those that have one: each row the world's displays (place and size there, a recorded
// place or none) and where the ones without a place go.
TEST(DeskRule, ADisplayWithoutAPlaceLiesBesideTheOneItTouchesInTheWorld)
{
    using sim::desk::WorldDisplay;
    const Rect laptop{0, 0, 1512, 982};
    const struct {
        const char* what;
        std::vector<WorldDisplay> world;
        std::map<uint32_t, Rect> expected;
    } rows[] = {
        {"above the laptop, 524 left of its left edge, wherever the laptop was put",
         {{1, laptop, Rect{-1800, -100, 1800, 1169}}, {5, {-524, -1440, 2560, 1440}, {}}},
         {{5, {-2324, -1540, 2560, 1440}}}},
        {"right of the laptop: against its right edge as arranged",
         {{1, laptop, Rect{100, 50, 1800, 1169}}, {2, {1512, 200, 1920, 1080}, {}}},
         {{2, {1900, 250, 1920, 1080}}}},
        {"left of and below, gaps kept",
         {{2, {1512, 0, 1920, 1080}, Rect{0, 0, 1920, 1080}}, {1, {-10, 0, 1512, 982}, {}},
          {3, {1600, 1100, 1920, 1200}, {}}},
         {{1, {-1522, 0, 1512, 982}}, {3, {88, 1100, 1920, 1200}}}},
        {"one touching only one without a place follows it",
         {{1, laptop, Rect{-3000, 0, 1512, 982}}, {2, {1512, 0, 1920, 1080}, {}}, {3, {3432, -100, 1080, 1920}, {}}},
         {{2, {-1488, 0, 1920, 1080}}, {3, {432, -100, 1080, 1920}}}},
        {"beside a recorded display before one placed by the rule, the longer stretch first",
         {{1, laptop, Rect{0, 0, 1512, 982}}, {2, {1512, 0, 1920, 1080}, Rect{5000, 0, 1920, 1080}},
          {3, {0, -1080, 1920, 1080}, {}}, {4, {1512, -1080, 1000, 1080}, {}}},
         {{3, {0, -1080, 1920, 1080}}, {4, {5000, -1080, 1000, 1080}}}},
        {"touching none: beside the nearest, the gap kept",
         {{1, laptop, Rect{10, 10, 1512, 982}}, {2, {1600, 1100, 800, 600}, {}}, {3, {9000, 0, 800, 600}, {}}},
         {{2, {1610, 1110, 800, 600}}, {3, {9010, 10, 800, 600}}}},
        {"none recorded: the world's places",
         {{1, laptop, {}}, {2, {1512, 0, 1920, 1080}, {}}},
         {{1, laptop}, {2, {1512, 0, 1920, 1080}}}},
    };
    for (const auto& row : rows) {
        const std::vector<Rect> placed = sim::desk::placeUnrecorded(row.world);
        for (size_t i = 0; i < row.world.size(); ++i) {
            const WorldDisplay& d = row.world[i];
            const Rect want = row.expected.count(d.id) ? row.expected.at(d.id) : *d.recorded;
            EXPECT_EQ(placed[i], want) << row.what << ": display " << d.id << " at " << placed[i].x << "," << placed[i].y;
        }
    }
    // The laptop grown since it was arranged: the desk keeps the monitor right of it
    // against its right edge, and the one above it 524 left of its left edge.
    const std::vector<WorldDisplay> world = {{1, laptop, Rect{0, 0, 1512, 982}},
                                             {2, {1512, 0, 1920, 1080}, {}},
                                             {5, {-524, -1440, 2560, 1440}, {}}};
    const std::vector<Rect> arranged = sim::desk::placeUnrecorded(world);
    const sim::desk::Desk desk = sim::desk::derive(
        {{1, arranged[0], 1800, 1169, true}, {2, arranged[1], 1920, 1080, true}, {5, arranged[2], 2560, 1440, true}}, 0);
    EXPECT_EQ(std::pair(desk[1].x, desk[1].y), std::pair(int64_t(1800), int64_t(0)));
    EXPECT_EQ(std::pair(desk[2].x, desk[2].y), std::pair(int64_t(-524), int64_t(-1440)));
}

// ---------------------------------------------------------------- through the world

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

bool permanently(sim::World& w, const std::function<cg::CGError(cg::CGDisplayConfigRef)>& configure)
{
    cg::CGDisplayConfigRef cfg = 0;
    if (w.cgBeginConfiguration(&cfg) != 0)
        return false;
    if (configure(cfg) != 0) {
        w.cgCancel(cfg);
        return false;
    }
    return w.cgComplete(cfg, cg::kCGConfigurePermanently) == 0;
}

// The desk the world shows, as the rule's boxes: a mirror and a display switched off
// draw none of their own.
sim::desk::Desk shownDesk(sim::World& w)
{
    sim::desk::Desk out;
    for (uint32_t id : w.displayIDs()) {
        const auto s = w.display(id);
        const sim::ModeRecord& m = s->modes[size_t(s->currentMode)];
        const bool turned = int(std::lround(s->rotation / 90)) % 2 != 0;
        out.push_back({id, s->x, s->y, double(turned ? m.height : m.width), double(turned ? m.width : m.height),
                       s->online && s->enabled && s->mirrorOf == 0, s->online});
    }
    return out;
}

// No two drawing displays over each other, and every one reaching the main one at the
// origin through edges shared over a positive length.
void expectWhole(const sim::desk::Desk& desk, const std::string& what)
{
    std::vector<size_t> drawing;
    size_t main = desk.size();
    for (size_t i = 0; i < desk.size(); ++i)
        if (desk[i].shown) {
            drawing.push_back(i);
            if (desk[i].x == 0 && desk[i].y == 0)
                main = i;
        }
    ASSERT_LT(main, desk.size()) << "no display at the origin; " << what;
    for (size_t a = 0; a < drawing.size(); ++a)
        for (size_t b = a + 1; b < drawing.size(); ++b)
            EXPECT_FALSE(sim::desk::overlaps(desk[drawing[a]], desk[drawing[b]]))
                << desk[drawing[a]].id << " over " << desk[drawing[b]].id << "; " << what;
    std::set<size_t> reached{main};
    for (bool grew = true; grew;) {
        grew = false;
        for (size_t i : drawing)
            if (!reached.count(i))
                for (size_t j : reached)
                    if (sim::desk::touches(desk[i], desk[j])) {
                        reached.insert(i);
                        grew = true;
                        break;
                    }
    }
    EXPECT_EQ(reached.size(), drawing.size()) << "a display is cut off from the main one; " << what;
}

std::string describe(const sim::desk::Desk& desk)
{
    std::string out;
    for (const auto& b : desk)
        out += std::to_string(b.id) + (b.shown ? "" : "(no box)") + "@" + std::to_string(b.x) + "," +
               std::to_string(b.y) + " " + std::to_string(int64_t(b.w)) + "x" + std::to_string(int64_t(b.h)) + "; ";
    return out;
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

    // The next process, started on the given displays, as it has read the state file.
    std::shared_ptr<sim::World> nextProcess(const std::vector<sim::DisplaySpec>& displays)
    {
        auto next = sim::World::createEmpty();
        for (const auto& d : displays)
            next->addDisplay(d);
        EXPECT_FALSE(next->enablePersistence(statePath()).has_value());
        return next;
    }
    Desk nextProcessReads(const std::vector<sim::DisplaySpec>& displays) { return deskOf(*nextProcess(displays)); }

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


// The last display of a generated desk after the first that neither mirrors nor is
// mirrored (a monitor to unplug), or 0 when there is none.
size_t unmirroredMonitor(const GeneratedDesk& g)
{
    for (size_t i = g.displays.size(); i-- > 1;)
        if (!g.displays[i].mirrorOf && std::none_of(g.displays.begin(), g.displays.end(),
                                                    [&](const Display& o) { return o.mirrorOf == g.displays[i].id; }))
            return i;
    return 0;
}

// A generated desk as a world's displays.
std::vector<sim::DisplaySpec> specsOf(const GeneratedDesk& g)
{
    std::vector<sim::DisplaySpec> out;
    for (const Display& d : g.displays) {
        std::vector<std::pair<uint32_t, uint32_t>> sizes;
        for (const Size& s : d.modes)
            sizes.emplace_back(uint32_t(s.w), uint32_t(s.h));
        sim::DisplaySpec s = display(d.id, int32_t(d.arranged.x), int32_t(d.arranged.y), sizes, d.turned ? 90 : 0,
                                     d.mirrorOf);
        s.enabled = d.on;
        out.push_back(s);
    }
    return out;
}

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
// is joined to the desk the shortest way.
TEST_F(SimDesk, AnArrivalKeepsAFreePlaceElseIsJoinedToTheDesk)
{
    const struct {
        const char* what;
        int32_t x;
        cg::CGPoint placed;
    } cases[] = {
        {"right of the laptop, free", 1512, {1512, 0}},
        {"over the laptop", 100, {100, 982}}, // below the laptop, nearer than beside it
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

TEST_F(SimDesk, GeneratedDesksThroughTheWorldAndItsStateFile)
{
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        const GeneratedDesk g = generate(seed);
        const std::vector<sim::DisplaySpec> specs = specsOf(g);
        build(specs);
        const Desk first = deskOf(world());
        expectWhole(shownDesk(world()), "seed " + std::to_string(seed) + " as read");
        for (size_t i = 0; i < g.displays.size(); ++i) {
            const Display& d = g.displays[i];
            const std::string name = "seed " + std::to_string(seed) + ": display " + std::to_string(d.id);
            std::vector<std::tuple<std::string, std::function<bool()>, std::function<bool()>>> steps;
            for (size_t m = 1; m < d.modes.size(); ++m)
                steps.emplace_back(name + " to mode " + std::to_string(m), [&, m] { return setMode(d.id, int32_t(m)); },
                                   [&] { return setMode(d.id, 0); });
            if (d.id != 1 && d.on && !d.mirrorOf) {
                const auto turn = [&](int angle) {
                    return [&, angle] {
                        world().mpSetOrientation(d.id, angle);
                        return cg::CGDisplayRotation(d.id) == angle;
                    };
                };
                steps.emplace_back(name + " turned", turn(d.turned ? 0 : 90), turn(d.turned ? 90 : 0));
            }
            const auto enable = [&](bool on) {
                return [&, on] {
                    return permanently(world(), [&](cg::CGDisplayConfigRef c) {
                        return world().cgsConfigureEnabled(c, d.id, on, QStringLiteral("test"));
                    });
                };
            };
            // Switching off a mirror's source ends the mirroring, which switching it on does
            // not bring back: that is no change with its reverse.
            const bool mirrored = std::any_of(g.displays.begin(), g.displays.end(),
                                              [&](const Display& o) { return o.mirrorOf == d.id; });
            if (!d.mirrorOf && !mirrored)
                steps.emplace_back(name + (d.on ? " switched off" : " switched on"), enable(!d.on), enable(d.on));
            const auto mirror = [&](uint32_t source) {
                return [&, source] {
                    return permanently(world(), [&](cg::CGDisplayConfigRef c) { return world().cgConfigureMirror(c, d.id, source); });
                };
            };
            if (d.mirrorOf)
                steps.emplace_back(name + " mirrors no more", mirror(0), mirror(d.mirrorOf));
            for (const Display& s : g.displays)
                if (!d.mirrorOf && d.on && s.id != d.id && s.on && !s.mirrorOf &&
                    std::none_of(g.displays.begin(), g.displays.end(), [&](const Display& o) { return o.mirrorOf == d.id; })) {
                    steps.emplace_back(name + " mirrors " + std::to_string(s.id), mirror(s.id), mirror(0));
                    break;
                }
            for (const auto& [what, change, reverse] : steps) {
                SCOPED_TRACE(what);
                ASSERT_TRUE(change());
                waitForReconfiguration();
                expectWhole(shownDesk(world()), describe(shownDesk(world())));
                EXPECT_EQ(nextProcessReads(specs), deskOf(world()));
                ASSERT_TRUE(reverse());
                waitForReconfiguration();
                EXPECT_EQ(deskOf(world()), first) << "after: " << describe(deskOf(world())) << " first: " << describe(first);
                EXPECT_EQ(nextProcessReads(specs), first);
                if (HasFailure())
                    return;
            }
        }
    }
}

namespace {
// Each display's `arranged` as the state file holds it, by record.
std::map<std::string, std::string> storedArrangement(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    std::map<std::string, std::string> out;
    const QJsonObject displays = QJsonDocument::fromJson(f.readAll()).object().value(QStringLiteral("displays")).toObject();
    for (const QString& key : displays.keys()) {
        const QJsonObject record = displays.value(key).toObject();
        if (record.value(QStringLiteral("arranged")).isNull())
            continue; // no place of its own: the rule places it beside the others
        out[std::to_string(record.value(QStringLiteral("id")).toInt())] =
            QJsonDocument(record.value(QStringLiteral("arranged")).toArray()).toJson(QJsonDocument::Compact).toStdString();
    }
    return out;
}

} // namespace

// Two processes on one state file, each with the displays it has: one holds a virtual
// screen (which the other lists while it lives), the other unplugs a monitor for a
// while. Modes changed and back, a brightness and a monitor value written in between:
// the arrangement the file holds never changes (nothing was placed), a process starting
// with the displays one has derives its desk, every reverse gives the first desk back in
// both, and so does the monitor plugged back and the screen gone.
TEST_F(SimDesk, GeneratedDesksStayOneDeskAcrossProcessesThatHoldDifferentDisplays)
{
    for (uint32_t seed = 1; seed <= 10; ++seed) {
        const GeneratedDesk g = generate(seed);
        std::vector<sim::DisplaySpec> specs = specsOf(g);
        specs[0].brightness.supported = true;
        const auto withMonitor = [](std::vector<sim::DisplaySpec> s) {
            s[1].ddc = std::make_shared<sim::DdcMonitor>();
            s[1].ddc->setFeature(0x10, {0, 100, 50});
            return s;
        };
        build(withMonitor(specs));
        auto other = sim::World::createEmpty();
        for (const auto& d : withMonitor(specs))
            other->addDisplay(d);
        ASSERT_FALSE(other->enablePersistence(statePath()).has_value());
        const Desk first = deskOf(world());
        ASSERT_EQ(deskOf(*other), first);
        // A display switched off draws nothing: where it would go is no part of the desk
        // the screen's presence may change.
        const auto drawn = [&](Desk d) {
            d.erase(40);
            for (const Display& o : g.displays)
                if (!o.on)
                    d.erase(o.id);
            return d;
        };

        sim::DisplaySpec screen = display(40, 0, 0, {{1280, 720}});
        screen.isVirtual = true;
        screen.uuid = QUuid(QStringLiteral("{6a1f0000-0000-4000-8000-%1}").arg(seed, 12, 10, QLatin1Char('0')));
        ASSERT_TRUE(world().plugDisplayBesideOthers(screen));
        waitForReconfiguration();
        ASSERT_EQ(drawn(deskOf(world())), drawn(first)) << describe(deskOf(world()));
        // What the person arranged: the generated places, and the screen's where it went.
        std::map<std::string, std::string> arranged;
        for (const Display& d : g.displays)
            arranged[std::to_string(d.id)] = "[" + std::to_string(d.arranged.x) + "," + std::to_string(d.arranged.y) + "," +
                                             std::to_string(d.arranged.w) + "," + std::to_string(d.arranged.h) + "]";
        const cg::CGRect placed = world().cgBounds(40);
        arranged["40"] = "[" + std::to_string(int64_t(placed.origin.x)) + "," + std::to_string(int64_t(placed.origin.y)) +
                         ",1280,720]";
        const auto expectArranged = [&] {
            for (const auto& [id, rect] : storedArrangement(statePath()))
                EXPECT_EQ(rect, arranged[id]) << "display " << id << "'s arrangement changed without a change of place";
        };

        const auto modeOf = [&](sim::World& w, uint32_t id, int32_t mode) {
            return permanently(w, [&](cg::CGDisplayConfigRef c) { return w.cgsConfigureMode(c, id, mode, QStringLiteral("test")); });
        };
        const auto bothAgree = [&](const std::string& what) {
            SCOPED_TRACE(what);
            ASSERT_TRUE(world().finishPendingSaves(std::chrono::seconds(10)));
            ASSERT_TRUE(other->finishPendingSaves(std::chrono::seconds(10)));
            world().syncFromStateFile();
            other->syncFromStateFile();
            waitForReconfiguration();
            expectArranged();
            // A process starting now with the displays the other one has derives its desk.
            auto reader = sim::World::createEmpty();
            for (const auto& d : withMonitor(specs))
                if (other->hasDisplay(d.id))
                    reader->addDisplay(d);
            ASSERT_FALSE(reader->enablePersistence(statePath()).has_value());
            EXPECT_EQ(deskOf(*reader), deskOf(*other)) << describe(deskOf(*other));
        };
        // A mode of each display in turn, set in one process and set back in the other.
        for (const Display& d : g.displays) {
            if (d.modes.size() < 2 || !d.on)
                continue;
            ASSERT_TRUE(modeOf(*other, d.id, 1));
            bothAgree("seed " + std::to_string(seed) + ": display " + std::to_string(d.id) + " to mode 1 there");
            ASSERT_EQ(world().dsSetBrightness(1, 0.25f), 0);
            ASSERT_TRUE(modeOf(world(), d.id, 0));
            bothAgree("and back here");
            EXPECT_EQ(drawn(deskOf(world())), drawn(first)) << describe(deskOf(world()));
            EXPECT_EQ(drawn(deskOf(*other)), drawn(first)) << describe(deskOf(*other));
            EXPECT_EQ(deskOf(*other), deskOf(world())) << describe(deskOf(*other));
        }
        // Each monitor unplugged in the other process, a mode changed and back there and
        // a monitor value set here while it is away, then plugged back.
        for (size_t i = 1; i < specs.size(); ++i) {
            // Unplugging a mirror's source ends the mirroring, which plugging it back
            // does not bring back: no change with its reverse.
            if (std::any_of(g.displays.begin(), g.displays.end(),
                            [&](const Display& o) { return o.mirrorOf == specs[i].id || (o.id == specs[i].id && o.mirrorOf); }))
                continue;
            const std::string what = "seed " + std::to_string(seed) + ": display " + std::to_string(specs[i].id) + " away";
            other->unplugDisplay(specs[i].id);
            const uint32_t changed = specs[i].id == 2 ? 3 : 2;
            ASSERT_TRUE(modeOf(*other, 1, 1));
            bothAgree(what + ", the laptop's mode changed");
            const uint8_t set[6] = {0x84, 0x03, 0x10, 0x00, uint8_t(30 + i), uint8_t(0x10 ^ (30 + i) ^ 0xB8)};
            if (auto monitor = world().ddcMonitor(2))
                monitor->handleWrite(0x37, 0x51, set, 6);
            ASSERT_TRUE(modeOf(*other, 1, 0));
            if (other->display(changed) && other->display(changed)->enabled && !other->display(changed)->mirrorOf &&
                modeOf(*other, changed, 1)) {
                ASSERT_TRUE(modeOf(*other, changed, 0));
            }
            bothAgree(what + ", the modes back");
            other->plugDisplay(withMonitor(specs)[i]);
            bothAgree(what + ", plugged back");
            EXPECT_EQ(deskOf(*other), deskOf(world())) << what << ": " << describe(deskOf(*other));
            EXPECT_EQ(drawn(deskOf(world())), drawn(first)) << what << ": " << describe(deskOf(world()));
            if (HasFailure())
                return;
        }
        world().unplugDisplay(40);
        waitForReconfiguration();
        EXPECT_EQ(deskOf(world()), first);
        EXPECT_EQ(nextProcessReads(specs), first);
    }
}

namespace {
const std::vector<std::pair<uint32_t, uint32_t>> kWide = {{1920, 1080}, {2560, 1440}};
const std::vector<std::pair<uint32_t, uint32_t>> kTurnable = {{1920, 1200}, {1280, 800}};

struct FaultRow {
    const char* name;
    std::vector<sim::DisplaySpec> displays;
    uint32_t display;
    int32_t mode;
    std::map<uint32_t, cg::CGPoint> expected; // places after the change
};
} // namespace

// The desks people found the rule tearing apart: a mode change and its reverse, each
// leaving a whole desk, the named displays where a person expects them, and the reverse
// giving back the first desk.
TEST_F(SimDesk, TheDesksThatFellApartStayWholeAndComeBack)
{
    const auto laptop = [](std::vector<std::pair<uint32_t, uint32_t>> modes = kLaptop) { return display(1, 0, 0, modes); };
    const std::vector<sim::DisplaySpec> belowTheLaptop = {
        laptop(), display(2, 0, -1080, kWide), display(3, 0, 982, {{1440, 900}, {1280, 800}, {1680, 1050}}),
        display(4, -1920, 0, kWide), display(5, 1512, 0, kWide)};
    const FaultRow rows[] = {
        // Monitor 3 grows into monitor 5, which moves out of its way; 3 stays below the laptop.
        {"a monitor below the laptop grows", belowTheLaptop, 3, 2, {{3, {0, 982}}, {5, {1680, 427}}, {2, {0, -1080}}, {4, {-1920, 0}}}},
        {"the laptop grows", belowTheLaptop, 1, 1, {{3, {0, 1169}}, {5, {1800, 0}}, {4, {-1920, 0}}}},
        {"a monitor below the laptop, in line with its right edge, shrinks",
         {laptop(), display(2, 1512, 0, kWide), display(3, 3432, 0, kTurnable, 90), display(4, -1048, 982, kMonitor)},
         4, 1, {{2, {1512, 0}}, {3, {3432, 0}}, {4, {-408, 982}}}},
        {"the laptop doubles and back, a monitor below it",
         {laptop({{1512, 982}, {1800, 1169}, {1280, 831}, {3024, 1964}}), display(2, 210, 982, kWide),
          display(3, -1200, -628, kTurnable, 90), display(4, 2130, 982, kMonitor)},
         1, 3, {{2, {210, 1964}}, {4, {2130, 1964}}, {3, {-1200, -628}}}},
        {"the laptop shrinks between two columns",
         {laptop(), display(2, -1920, 0, kWide), display(3, -1920, 1080, kWide), display(4, 1512, 0, {{1440, 900}}),
          display(5, 1512, 900, {{1440, 900}}), display(6, 0, 982, {{1440, 900}})},
         1, 2, {{4, {1280, -69}}, {5, {1440, 831}}, {6, {0, 831}}, {2, {-1920, 0}}}},
        // Its right end stays where it was over the laptop.
        {"a monitor above the laptop reaching past its left edge shrinks",
         {laptop(), display(2, -1500, -1440, {{2560, 1440}, {1280, 720}}), display(3, 1512, 0, kWide)},
         2, 1, {{2, {-220, -720}}}},
    };
    for (const FaultRow& row : rows) {
        SCOPED_TRACE(row.name);
        build(row.displays);
        const Desk first = deskOf(world());
        ASSERT_TRUE(setMode(row.display, row.mode));
        waitForReconfiguration();
        expectWhole(shownDesk(world()), describe(shownDesk(world())));
        for (const auto& [id, place] : row.expected)
            EXPECT_EQ(cg::CGDisplayBounds(id).origin, place) << "display " << id << "; " << describe(shownDesk(world()));
        EXPECT_EQ(nextProcessReads(row.displays), deskOf(world()));
        ASSERT_TRUE(setMode(row.display, 0));
        waitForReconfiguration();
        EXPECT_EQ(deskOf(world()), first) << describe(deskOf(world()));
        EXPECT_EQ(nextProcessReads(row.displays), first);
    }
}

// A person's day reduced: a virtual screen made while another display is shown away from
// its place (the laptop in a larger mode pushes the turned monitor right of it, and the
// monitor above that one with it). The screen's arrival places the screen alone; when it
// is gone and the laptop's mode is back, every monitor is where it was, here and in the
// next process.
TEST_F(SimDesk, AScreenArrivingWhileTheDeskIsPushedPlacesOnlyTheScreen)
{
    const std::vector<sim::DisplaySpec> desk = {
        display(1, 0, 0, kLaptop), display(2, 1512, 0, kTurnable, 90), display(3, 1512, -1080, kWide),
        display(4, 0, 982, kWide), display(5, -1920, 0, kWide)};
    build(desk);
    const Desk first = deskOf(world());
    ASSERT_TRUE(setMode(1, 1));
    waitForReconfiguration();
    ASSERT_NE(cg::CGDisplayBounds(3).origin, (cg::CGPoint{1512, -1080})) << "the monitor above is pushed along";
    sim::DisplaySpec screen = display(20, 0, 0, {{1280, 720}});
    screen.isVirtual = true;
    screen.uuid = QUuid::createUuid();
    ASSERT_TRUE(world().plugDisplayBesideOthers(screen));
    waitForReconfiguration();
    expectWhole(shownDesk(world()), describe(shownDesk(world())));
    const cg::CGRect placed = world().cgBounds(20);
    ASSERT_TRUE(setMode(1, 0));
    waitForReconfiguration();
    expectWhole(shownDesk(world()), describe(shownDesk(world())));
    Desk withScreen = deskOf(world());
    withScreen.erase(20);
    EXPECT_EQ(withScreen, first) << describe(withScreen);
    world().unplugDisplay(20);
    waitForReconfiguration();
    EXPECT_EQ(deskOf(world()), first) << describe(deskOf(world()));
    EXPECT_EQ(nextProcessReads(desk), first);
    // Made again under the same identity, it comes back where it was placed, the laptop
    // in the mode it had then.
    ASSERT_TRUE(setMode(1, 1));
    ASSERT_TRUE(world().plugDisplayBesideOthers(screen));
    waitForReconfiguration();
    EXPECT_EQ(world().cgBounds(20), placed);
}

// A new screen beside the default desk with Aurion lowered: flush along at least half
// the shorter edge of the display it lies against, not by a corner.
TEST_F(SimDesk, ANewScreenLiesAlongHalfAnEdge)
{
    QFile::remove(statePath());
    useWorld(sim::World::createDefault());
    ASSERT_FALSE(world().enablePersistence(statePath()).has_value());
    ASSERT_TRUE(permanently(world(), [&](cg::CGDisplayConfigRef c) { return world().cgConfigureOrigin(c, 3, 3432, 540); }));
    ASSERT_EQ(cg::CGDisplayBounds(3).origin, (cg::CGPoint{3432, 540}));
    sim::DisplaySpec pad = display(30, 0, 0, {{1280, 720}});
    pad.isVirtual = true;
    ASSERT_TRUE(world().plugDisplayBesideOthers(pad));
    waitForReconfiguration();
    const sim::desk::Desk desk = shownDesk(world());
    expectWhole(desk, describe(desk));
    const cg::CGRect placed = world().cgBounds(30);
    double longest = 0;
    for (uint32_t id : {1u, 2u, 3u}) {
        const cg::CGRect b = world().cgBounds(id);
        if (touch(placed, b)) {
            const bool sideways = placed.origin.x == b.origin.x + b.size.width || b.origin.x == placed.origin.x + placed.size.width;
            longest = std::max(longest, sideways ? common(placed.origin.y, placed.origin.y + placed.size.height, b.origin.y,
                                                          b.origin.y + b.size.height)
                                                 : common(placed.origin.x, placed.origin.x + placed.size.width, b.origin.x,
                                                          b.origin.x + b.size.width));
        }
    }
    EXPECT_GE(longest, 360) << describe(desk);
}

// A state file that arranges every display at one point (a damaged file): the built-in
// display stays main and the others are joined around it.
TEST_F(SimDesk, AStateWithEveryDisplayAtOnePointKeepsTheMainDisplay)
{
    auto byKey = sim::World::createDefault();
    QJsonObject displays;
    for (uint32_t id : byKey->displayIDs()) {
        const cg::CGRect b = byKey->cgBounds(id);
        displays.insert(byKey->display(id)->uuid->toString(QUuid::WithoutBraces).toUpper(),
                        QJsonObject{{QStringLiteral("id"), int(id)},
                                    {QStringLiteral("origin"), QJsonArray{0, 0}},
                                    {QStringLiteral("arranged"), QJsonArray{0, 0, b.size.width, b.size.height}}});
    }
    QFile f(statePath());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(QJsonDocument(QJsonObject{{QStringLiteral("format"), 1}, {QStringLiteral("displays"), displays}}).toJson());
    f.close();
    useWorld(sim::World::createDefault());
    ASSERT_FALSE(world().enablePersistence(statePath()).has_value());
    EXPECT_EQ(cg::CGMainDisplayID(), 1u);
    expectWhole(shownDesk(world()), describe(shownDesk(world())));
}

// A display that links others switched off, unplugged or gone: what it linked is joined
// to the desk the shortest way, and comes back to its place with it.
TEST_F(SimDesk, WhatALinkHeldIsJoinedToTheDeskWhileTheLinkIsAway)
{
    std::vector<sim::DisplaySpec> column = {display(1, 0, 0, kLaptop), display(2, 1512, 0, kWide),
                                            display(3, 1512, 1080, kWide), display(4, 1512, 2160, kWide)};
    column[1].online = false;
    build(column);
    expectWhole(shownDesk(world()), describe(shownDesk(world())));
    // The column keeps together, joined to the laptop the shortest way.
    const cg::CGRect three = cg::CGDisplayBounds(3);
    EXPECT_EQ(cg::CGDisplayBounds(4).origin, (cg::CGPoint{three.origin.x, three.origin.y + 1080}));

    column[1].online = true;
    build(column);
    const Desk first = deskOf(world());
    world().unplugDisplay(2);
    waitForReconfiguration();
    expectWhole(shownDesk(world()), describe(shownDesk(world())));
    world().plugDisplay(column[1]);
    waitForReconfiguration();
    EXPECT_EQ(deskOf(world()), first) << describe(deskOf(world()));

    // The default desk: Aurion placed below Lumetra, which is turned upright (Aurion
    // follows below it) and then switched off.
    QFile::remove(statePath());
    useWorld(sim::World::createDefault());
    ASSERT_FALSE(world().enablePersistence(statePath()).has_value());
    ASSERT_TRUE(permanently(world(), [&](cg::CGDisplayConfigRef c) { return world().cgConfigureOrigin(c, 3, 1512, 1080); }));
    ASSERT_EQ(cg::CGDisplayBounds(3).origin, (cg::CGPoint{1512, 1080}));
    world().mpSetOrientation(2, 90);
    clock().advanceSeconds(1);
    ASSERT_EQ(cg::CGDisplayRotation(2), 90);
    waitForReconfiguration();
    EXPECT_EQ(cg::CGDisplayBounds(3).origin, (cg::CGPoint{1512, 1920}));
    const Desk arranged = deskOf(world());
    ASSERT_TRUE(permanently(world(), [&](cg::CGDisplayConfigRef c) {
        return world().cgsConfigureEnabled(c, 2, false, QStringLiteral("test"));
    }));
    waitForReconfiguration();
    expectWhole(shownDesk(world()), describe(shownDesk(world())));
    auto next = sim::World::createDefault();
    ASSERT_FALSE(next->enablePersistence(statePath()).has_value());
    EXPECT_EQ(next->cgBounds(3), world().cgBounds(3));
    ASSERT_TRUE(permanently(world(), [&](cg::CGDisplayConfigRef c) {
        return world().cgsConfigureEnabled(c, 2, true, QStringLiteral("test"));
    }));
    waitForReconfiguration();
    EXPECT_EQ(deskOf(world()), arranged) << describe(deskOf(world()));
}

// A state file whose records hold origins only (an older build, a hand-written file):
// those are where the displays were placed, and the desk is joined around them.
TEST_F(SimDesk, OriginsArePlacesOnlyInRecordsWithoutAnArrangement)
{
    QFile::remove(statePath());
    auto byKey = sim::World::createDefault();
    QJsonObject displays;
    for (uint32_t id : byKey->displayIDs()) {
        const auto s = byKey->display(id);
        QJsonObject record{{QStringLiteral("id"), int(id)}, {QStringLiteral("mode"), s->currentMode}};
        if (id == 2)
            record.insert(QStringLiteral("origin"), QJsonArray{0, -1080});
        if (id == 3)
            record.insert(QStringLiteral("origin"), QJsonArray{500, 300});
        displays.insert(s->uuid->toString(QUuid::WithoutBraces).toUpper(), record);
    }
    QFile f(statePath());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QJsonDocument(QJsonObject{{QStringLiteral("format"), 1}, {QStringLiteral("displays"), displays}}).toJson());
    f.close();

    useWorld(sim::World::createDefault());
    ASSERT_FALSE(world().enablePersistence(statePath()).has_value());
    expectWhole(shownDesk(world()), describe(shownDesk(world())));
    EXPECT_EQ(cg::CGDisplayBounds(2).origin, (cg::CGPoint{0, -1080}));
    // Another reader of the same file sees the same desk.
    auto next = sim::World::createDefault();
    ASSERT_FALSE(next->enablePersistence(statePath()).has_value());
    for (uint32_t id : next->displayIDs())
        EXPECT_EQ(next->cgBounds(id), world().cgBounds(id)) << "display " << id;

    // The same edit in a file that holds the arrangement: there the origins are what a
    // writer derived among the displays it had, never a change of place.
    QFile::remove(statePath());
    useWorld(sim::World::createDefault());
    ASSERT_FALSE(world().enablePersistence(statePath()).has_value());
    ASSERT_TRUE(setMode(2, 3));
    ASSERT_TRUE(setMode(2, 0));
    std::map<uint32_t, cg::CGRect> before;
    for (uint32_t id : world().displayIDs())
        before[id] = world().cgBounds(id);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QJsonObject root = QJsonDocument::fromJson(f.readAll()).object();
    f.close();
    displays = root.value(QStringLiteral("displays")).toObject();
    for (const QString& key : displays.keys()) {
        QJsonObject record = displays.value(key).toObject();
        ASSERT_TRUE(record.contains(QStringLiteral("arranged"))) << key.toStdString();
        if (record.value(QStringLiteral("id")).toInt() == 2)
            record.insert(QStringLiteral("origin"), QJsonArray{0, -1080});
        if (record.value(QStringLiteral("id")).toInt() == 3)
            record.insert(QStringLiteral("origin"), QJsonArray{500, 300});
        displays.insert(key, record);
    }
    root.insert(QStringLiteral("displays"), displays);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(QJsonDocument(root).toJson());
    f.close();
    auto edited = sim::World::createDefault();
    ASSERT_FALSE(edited->enablePersistence(statePath()).has_value());
    for (uint32_t id : edited->displayIDs())
        EXPECT_EQ(edited->cgBounds(id), before.at(id)) << "display " << id;
    world().syncFromStateFile();
    for (uint32_t id : world().displayIDs())
        EXPECT_EQ(world().cgBounds(id), before.at(id)) << "display " << id;
}

// A mode change that another process's later change of the same mode supersedes leaves
// nothing of itself behind: the desk is the one the later mode gives.
TEST_F(SimDesk, AModeChangeGivenUpToALaterOneLeavesNoPushBehind)
{
    QFile::remove(statePath());
    useWorld(sim::World::createDefault());
    ASSERT_FALSE(world().enablePersistence(statePath()).has_value());
    world().setSavesWithoutWaiting(true);
    // The tool's own write does not wait for the lock; it is made once the file is free.
    qputenv("VELMORA_SIM_STATE_LOCK_WAIT_MS", "0");
    auto tool = sim::World::createDefault();
    ASSERT_FALSE(tool->enablePersistence(statePath()).has_value());
    {
        // Another process holds the state file while the app makes its change.
        const platform::foundation::ExclusiveFileLock held(statePath() + QStringLiteral(".lock"),
                                                          std::chrono::milliseconds(0));
        ASSERT_TRUE(held.held());
        ASSERT_TRUE(permanently(world(), [&](cg::CGDisplayConfigRef c) {
            return world().cgsConfigureMode(c, 2, 3, QStringLiteral("test")); // 3008 wide
        }));
        ASSERT_EQ(cg::CGDisplayBounds(3).origin, (cg::CGPoint{4520, 0}));
        // The tool's change comes later.
        ASSERT_TRUE(permanently(*tool, [&](cg::CGDisplayConfigRef c) {
            return tool->cgsConfigureMode(c, 2, 11, QStringLiteral("test")); // 1920 wide
        }));
    }
    qunsetenv("VELMORA_SIM_STATE_LOCK_WAIT_MS");
    ASSERT_TRUE(world().finishPendingSaves(std::chrono::seconds(10)));
    ASSERT_TRUE(tool->syncFromStateFile());
    world().syncFromStateFile();
    EXPECT_EQ(world().display(2)->currentMode, 11);
    EXPECT_EQ(cg::CGDisplayBounds(3).origin, (cg::CGPoint{3432, 0}));
    auto next = sim::World::createDefault();
    ASSERT_FALSE(next->enablePersistence(statePath()).has_value());
    EXPECT_EQ(next->cgBounds(3).origin, (cg::CGPoint{3432, 0}));
    EXPECT_EQ(tool->cgBounds(3).origin, (cg::CGPoint{3432, 0}));
}

namespace {
// Makes `id` the main display as the topology service does: one transaction that puts it
// at the origin and every other active display at its place less the display's.
bool makeMain(sim::World& w, uint32_t id)
{
    uint32_t ids[64] = {};
    uint32_t count = 0;
    if (w.cgGetDisplayList(true, 64, ids, &count) != 0)
        return false;
    const cg::CGPoint at = w.cgBounds(id).origin;
    return permanently(w, [&](cg::CGDisplayConfigRef c) {
        cg::CGError error = w.cgConfigureOrigin(c, id, 0, 0);
        for (uint32_t i = 0; i < count && !error; ++i)
            if (ids[i] != id) {
                const cg::CGPoint p = w.cgBounds(ids[i]).origin;
                error = w.cgConfigureOrigin(c, ids[i], int32_t(p.x - at.x), int32_t(p.y - at.y));
            }
        return error;
    });
}

// `desk` with every place moved so that display `id` lies at the origin.
Desk shiftedTo(Desk desk, uint32_t id)
{
    const auto [x, y, mode, turn, mirror] = desk.at(id);
    for (auto& [other, place] : desk) {
        std::get<0>(place) -= x;
        std::get<1>(place) -= y;
    }
    return desk;
}
} // namespace

// The desks a person met making a display main after a display changed size since it was
// arranged: a laptop grown to 1800×1169 with a monitor right of it, one above it and one
// right of that; and undocked, with a screen right of the grown laptop and one placed
// under it, docked again after the screen right of it was made main. Each makes the whole
// desk move by one vector, here and in the next process, and the reverse gives it back.
TEST_F(SimDesk, MakingADisplayMainAfterASizeChangeShiftsTheDeskAsShown)
{
    const std::vector<sim::DisplaySpec> docked = {display(1, 0, 0, kLaptop), display(2, 1512, 0, {{1920, 1080}}),
                                                  display(3, 0, -1440, {{2560, 1440}}), display(4, 3432, 0, {{1920, 1080}})};
    build(docked);
    const Desk arranged = deskOf(world());
    ASSERT_TRUE(setMode(1, 1));
    waitForReconfiguration();
    const Desk grown = deskOf(world());
    const std::map<uint32_t, cg::CGPoint> asShown = {{1, {0, 0}}, {2, {1800, 0}}, {3, {0, -1440}}, {4, {3720, 0}}};
    for (const auto& [id, place] : asShown)
        ASSERT_EQ(cg::CGDisplayBounds(id).origin, place) << "display " << id << "; " << describe(grown);
    ASSERT_TRUE(makeMain(world(), 2));
    waitForReconfiguration();
    EXPECT_EQ(deskOf(world()), shiftedTo(grown, 2)) << describe(deskOf(world()));
    EXPECT_EQ(nextProcessReads(docked), deskOf(world()));
    ASSERT_TRUE(makeMain(world(), 1));
    waitForReconfiguration();
    EXPECT_EQ(deskOf(world()), grown) << describe(deskOf(world()));
    // The grown laptop back to its size with another display main: the desk as arranged.
    ASSERT_TRUE(makeMain(world(), 4));
    ASSERT_TRUE(setMode(1, 0));
    waitForReconfiguration();
    EXPECT_EQ(deskOf(world()), shiftedTo(arranged, 4)) << describe(deskOf(world()));
    EXPECT_EQ(nextProcessReads(docked), deskOf(world()));

    // Undocked: the monitors unplugged, a screen right of the grown laptop and one placed
    // under it; then docked. Made main or not, the screen right of the laptop leaves one
    // desk but for the shift, before docking and after.
    const auto undockedDay = [&](bool padMain) {
        build(docked);
        EXPECT_TRUE(setMode(1, 1));
        for (uint32_t id : {2u, 3u, 4u})
            world().unplugDisplay(id);
        waitForReconfiguration();
        sim::DisplaySpec pad = display(40, 0, 0, {{1920, 1200}});
        pad.isVirtual = true;
        pad.uuid = QUuid(QStringLiteral("{6a1f0000-0000-4000-8000-000000000040}"));
        sim::DisplaySpec tmp = display(41, 0, 0, {{1280, 720}});
        tmp.isVirtual = true;
        tmp.uuid = QUuid(QStringLiteral("{6a1f0000-0000-4000-8000-000000000041}"));
        EXPECT_TRUE(world().plugDisplayBesideOthers(pad));
        EXPECT_TRUE(world().plugDisplayBesideOthers(tmp));
        EXPECT_TRUE(permanently(world(), [&](cg::CGDisplayConfigRef c) { return world().cgConfigureOrigin(c, 41, 0, 1169); }));
        waitForReconfiguration();
        EXPECT_EQ(cg::CGDisplayBounds(40).origin, (cg::CGPoint{1800, 0}));
        EXPECT_EQ(cg::CGDisplayBounds(41).origin, (cg::CGPoint{0, 1169}));
        std::vector<Desk> seen{deskOf(world())};
        if (padMain) {
            EXPECT_TRUE(makeMain(world(), 40));
            waitForReconfiguration();
            EXPECT_EQ(deskOf(world()), shiftedTo(seen[0], 40)) << describe(deskOf(world()));
        }
        for (size_t i = 1; i < docked.size(); ++i)
            world().plugDisplay(docked[i]);
        waitForReconfiguration();
        expectWhole(shownDesk(world()), describe(shownDesk(world())));
        seen.push_back(deskOf(world()));
        return seen;
    };
    const std::vector<Desk> laptopMain = undockedDay(false);
    const std::vector<Desk> padMain = undockedDay(true);
    EXPECT_EQ(shiftedTo(padMain.back(), 1), laptopMain.back())
        << "docked with the screen main: " << describe(padMain.back()) << "; with the laptop main: "
        << describe(laptopMain.back());
    EXPECT_EQ(std::get<0>(padMain.back().at(41)) - std::get<0>(padMain.back().at(1)), 0) << describe(padMain.back());
}

// The rule through the world: generated desks whose displays changed size since they were
// arranged, with a display switched off, a mirror, one unplugged and a virtual screen.
// Each drawing display made main moves every display by one vector; the process after
// derives the same; the one unplugged comes back where it would have come back had the
// main display stayed; making the former main display main again gives the desk back.
TEST_F(SimDesk, MakingEachDisplayMainMovesEveryDisplayByOneVector)
{
    for (uint32_t seed = 1; seed <= 8; ++seed) {
        const GeneratedDesk g = generate(seed);
        const std::vector<sim::DisplaySpec> specs = specsOf(g);
        const size_t away = unmirroredMonitor(g);
        ASSERT_GT(away, 0u);
        std::vector<sim::DisplaySpec> here;
        for (size_t i = 0; i < specs.size(); ++i)
            if (i != away)
                here.push_back(specs[i]);
        const auto setUp = [&] {
            build(specs);
            std::mt19937 rng(seed);
            for (const Display& d : g.displays)
                if (d.on && !d.mirrorOf && rng() % 2)
                    setMode(d.id, int32_t(1 + rng() % (d.modes.size() - 1)));
            world().unplugDisplay(specs[away].id);
            sim::DisplaySpec screen = display(40, 0, 0, {{1280, 720}});
            screen.isVirtual = true;
            screen.uuid = QUuid(QStringLiteral("{6a1f0000-0000-4000-8000-%1}").arg(seed, 12, 10, QLatin1Char('0')));
            EXPECT_TRUE(world().plugDisplayBesideOthers(screen));
            waitForReconfiguration();
        };
        setUp();
        const Desk first = deskOf(world());
        const std::string was = "seed " + std::to_string(seed) + ": " + describe(first);
        world().plugDisplay(specs[away]);
        waitForReconfiguration();
        const Desk docked = deskOf(world());
        uint32_t ids[64] = {};
        uint32_t count = 0;
        ASSERT_EQ(world().cgGetDisplayList(true, 64, ids, &count), 0);
        for (uint32_t k = 0; k < count; ++k) {
            const uint32_t id = ids[k];
            if (id == world().cgMainDisplayID() || id == specs[away].id)
                continue;
            SCOPED_TRACE("display " + std::to_string(id) + " made main; " + was);
            setUp();
            const uint32_t formerMain = world().cgMainDisplayID();
            ASSERT_TRUE(makeMain(world(), id));
            waitForReconfiguration();
            EXPECT_EQ(deskOf(world()), shiftedTo(first, id)) << describe(deskOf(world()));
            EXPECT_EQ(nextProcessReads(here), deskOf(world()));
            // A process that has the unplugged display finds it moved with the rest.
            EXPECT_EQ(nextProcessReads(specs), shiftedTo(docked, id)) << "the next process, docked";
            world().plugDisplay(specs[away]);
            waitForReconfiguration();
            EXPECT_EQ(deskOf(world()), shiftedTo(docked, id)) << "docked: " << describe(deskOf(world()));
            world().unplugDisplay(specs[away].id);
            ASSERT_TRUE(makeMain(world(), formerMain));
            waitForReconfiguration();
            EXPECT_EQ(deskOf(world()), first) << "the former main display made main again: " << describe(deskOf(world()));
            if (HasFailure())
                return;
        }
    }
}

// A monitor switched to another mode and unplugged before the change reached the state
// file (another process held the file meanwhile): once the file is free the change is
// written to the monitor's record, so it comes back with it here and in the next process.
TEST_F(SimDesk, AChangeOfADisplayUnpluggedBeforeItWasWrittenIsKept)
{
    const std::vector<sim::DisplaySpec> specs = {display(1, 0, 0, kLaptop), display(2, 1512, 0, kMonitor)};
    build(specs);
    world().setSavesWithoutWaiting(true);
    const int held = ::open(QFile::encodeName(statePath() + QStringLiteral(".lock")).constData(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    ASSERT_TRUE(setMode(2, 1));
    world().unplugDisplay(2);
    waitForReconfiguration();
    ::flock(held, LOCK_UN);
    ::close(held);
    ASSERT_TRUE(world().finishPendingSaves(std::chrono::seconds(10)));
    EXPECT_EQ(std::get<2>(nextProcessReads(specs).at(2)), 1);
    world().plugDisplay(specs[1]);
    waitForReconfiguration();
    EXPECT_EQ(world().display(2)->currentMode, 1);
}

// Changes mixed in every order on generated desks: modes, turns, a display switched off,
// one unplugged, another made main, one after another as a random walk chooses them,
// each leaving a whole desk that the next process (with the displays this one has)
// derives alike; undone in reverse order, they give back the first desk (shifted, where
// undoing a change of main left another display main).
TEST_F(SimDesk, ChangesInAnyOrderAndTheirReversesGiveTheFirstDeskBack)
{
    for (uint32_t seed = 1; seed <= 30; ++seed) {
        const GeneratedDesk g = generate(seed);
        const std::vector<sim::DisplaySpec> specs = specsOf(g);
        build(specs);
        const Desk first = deskOf(world());
        // The displays no mirroring involves: each step takes one of them.
        std::vector<size_t> free;
        for (size_t i = 0; i < g.displays.size(); ++i)
            if (!g.displays[i].mirrorOf && std::none_of(g.displays.begin(), g.displays.end(), [&](const Display& o) {
                    return o.mirrorOf == g.displays[i].id;
                }))
                free.push_back(i);
        std::mt19937 rng(seed * 31u);
        std::vector<std::pair<std::string, std::function<bool()>>> undo;
        std::string walk = "seed " + std::to_string(seed) + ":";
        const auto drawing = [&](uint32_t id) {
            return world().hasDisplay(id) && world().display(id)->enabled && !world().display(id)->mirrorOf;
        };
        for (int step = 0; step < 12; ++step) {
            const size_t i = free[rng() % free.size()];
            const uint32_t id = g.displays[i].id;
            const sim::DisplaySpec& spec = specs[i];
            std::string what;
            std::function<bool()> back;
            switch (rng() % 5) {
            case 0: // another mode
                if (drawing(id)) {
                    const int32_t was = world().display(id)->currentMode;
                    const int32_t to = int32_t((was + 1 + rng() % (spec.modes.size() - 1)) % spec.modes.size());
                    if (setMode(id, to)) {
                        what = std::to_string(id) + " to mode " + std::to_string(to);
                        back = [id, was] { return setMode(id, was); };
                    }
                }
                break;
            case 1: // a turn
                if (drawing(id) && id != 1) {
                    const int was = int(world().cgRotation(id));
                    world().mpSetOrientation(id, was == 0 ? 90 : 0);
                    if (int(cg::CGDisplayRotation(id)) != was) {
                        what = std::to_string(id) + " turned";
                        back = [this, id, was] {
                            world().mpSetOrientation(id, was);
                            return int(cg::CGDisplayRotation(id)) == was;
                        };
                    }
                }
                break;
            case 2: // switched off or on
                if (world().hasDisplay(id) && world().display(id)->online) {
                    const bool on = world().display(id)->enabled;
                    const auto enable = [this, id](bool to) {
                        return permanently(world(), [&](cg::CGDisplayConfigRef c) {
                            return world().cgsConfigureEnabled(c, id, to, QStringLiteral("test"));
                        });
                    };
                    if (enable(!on)) {
                        what = std::to_string(id) + (on ? " switched off" : " switched on");
                        back = [enable, on] { return enable(on); };
                    }
                }
                break;
            case 3: // unplugged
                if (id != 1 && world().hasDisplay(id)) {
                    world().unplugDisplay(id);
                    what = std::to_string(id) + " unplugged";
                    back = [this, spec] {
                        world().plugDisplay(spec);
                        return true;
                    };
                }
                break;
            default: // made main
                if (drawing(id) && world().cgMainDisplayID() != id) {
                    const uint32_t was = world().cgMainDisplayID();
                    if (makeMain(world(), id)) {
                        what = std::to_string(id) + " made main";
                        back = [this, was] { return makeMain(world(), was); };
                    }
                }
                break;
            }
            if (!back)
                continue;
            waitForReconfiguration();
            walk += " " + what + ";";
            undo.emplace_back(what, back);
            SCOPED_TRACE(walk);
            expectWhole(shownDesk(world()), describe(shownDesk(world())));
            std::vector<sim::DisplaySpec> here;
            for (const auto& s : specs)
                if (world().hasDisplay(s.id))
                    here.push_back(s);
            EXPECT_EQ(nextProcessReads(here), deskOf(world())) << describe(deskOf(world()));
            if (HasFailure())
                return;
        }
        while (!undo.empty()) {
            SCOPED_TRACE(walk + " undoing " + undo.back().first);
            ASSERT_TRUE(undo.back().second());
            waitForReconfiguration();
            undo.pop_back();
        }
        // Made main again while the first main display was switched off, another display
        // may stay main once that one is back: the desk is the first one, shifted.
        EXPECT_EQ(shiftedTo(deskOf(world()), 1), shiftedTo(first, 1))
            << walk << " undone: " << describe(deskOf(world())) << " first: " << describe(first);
        EXPECT_EQ(nextProcessReads(specs), deskOf(world())) << walk;
        if (HasFailure())
            return;
    }
}

// ---------------------------------------------------------------- displays never recorded

namespace {
// A display's rectangle as its world puts it, at the size of its mode there.
Rect worldRect(const sim::DisplaySpec& s)
{
    const sim::ModeRecord& m = s.modes[size_t(s.currentMode)];
    const bool turned = int(std::lround(s.rotation / 90)) % 2 != 0;
    return {s.x, s.y, int64_t(turned ? m.height : m.width), int64_t(turned ? m.width : m.height)};
}

// The places in the arrangement the state file records, by display.
std::map<uint32_t, Rect> recordedPlaces(const QString& path)
{
    QFile f(path);
    std::map<uint32_t, Rect> out;
    if (!f.open(QIODevice::ReadOnly))
        return out;
    const QJsonObject displays = QJsonDocument::fromJson(f.readAll()).object().value(QStringLiteral("displays")).toObject();
    for (const QString& key : displays.keys()) {
        const QJsonObject record = displays.value(key).toObject();
        const QJsonArray a = record.value(QStringLiteral("arranged")).toArray();
        if (a.size() == 4)
            out[uint32_t(record.value(QStringLiteral("id")).toInt())] = {a[0].toInteger(), a[1].toInteger(),
                                                                          a[2].toInteger(), a[3].toInteger()};
    }
    return out;
}

void editState(const QString& path, const std::function<void(QJsonObject&)>& edit)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QJsonObject root = QJsonDocument::fromJson(f.readAll()).object();
    f.close();
    edit(root);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(QJsonDocument(root).toJson());
}

std::vector<sim::DisplaySpec> without(std::vector<sim::DisplaySpec> specs, const std::vector<uint32_t>& ids)
{
    std::erase_if(specs, [&](const sim::DisplaySpec& s) { return std::find(ids.begin(), ids.end(), s.id) != ids.end(); });
    return specs;
}

const sim::desk::Box* boxIn(const sim::desk::Desk& desk, uint32_t id)
{
    for (const auto& b : desk)
        if (b.id == id)
            return &b;
    return nullptr;
}

// Where `m` goes beside `n`'s box on the desk, at its size `size`: on the side of `n` the
// world puts it, at the offset along that edge the world gives it. Whether that side is
// left or right of `n` in `beside`.
std::optional<Rect> besideAsInWorld(const sim::DisplaySpec& m, const sim::DisplaySpec& n, const Rect& at, Size size,
                                    bool* beside)
{
    const Rect wm = worldRect(m), wn = worldRect(n);
    if (!touching(wm, wn))
        return std::nullopt;
    *beside = wm.x == wn.x + wn.w || wm.x + wm.w == wn.x;
    if (*beside)
        return Rect{wm.x == wn.x + wn.w ? at.x + at.w : at.x - size.w, at.y + (wm.y - wn.y), size.w, size.h};
    return Rect{at.x + (wm.x - wn.x), wm.y == wn.y + wn.h ? at.y + at.h : at.y - size.h, size.w, size.h};
}

// Whether the rectangles touch each other into one piece.
bool onePiece(std::vector<Rect> rects)
{
    size_t reached = rects.empty() ? 0 : 1;
    for (bool grew = true; grew;) {
        grew = false;
        for (size_t i = reached; i < rects.size(); ++i)
            if (std::any_of(rects.begin(), rects.begin() + std::ptrdiff_t(reached),
                            [&](const Rect& r) { return touching(r, rects[i]); })) {
                std::swap(rects[i], rects[reached++]);
                grew = true;
            }
    }
    return reached == rects.size();
}

// Each of the displays `arrived` (not recorded) on the desk `after`, the desk being `before`
// without them: against a display it touches in the world (a recorded one when it touches
// any, else one that is not), on the same side at the same offset along that edge as there,
// at the sizes both have now, where that overlaps nothing and leaves them sharing as much
// of the edge as their places in the arrangement do (else the desk moves it on). An arrival
// that overlaps nothing moves no other display where each display has the size it was
// arranged with and none hangs on an arrival for its link to the rest in the world.
void expectPlacedAsInWorld(const std::vector<sim::DisplaySpec>& world, const std::vector<uint32_t>& arrived,
                           const sim::desk::Desk& before, const sim::desk::Desk& after, const std::string& what,
                           const QString& statePath)
{
    const std::map<uint32_t, Rect> recorded = recordedPlaces(statePath);
    const auto arrival = [&](uint32_t id) { return std::find(arrived.begin(), arrived.end(), id) != arrived.end(); };
    const auto specOf = [&](uint32_t id) -> const sim::DisplaySpec& {
        return *std::find_if(world.begin(), world.end(), [&](const auto& s) { return s.id == id; });
    };
    const auto arrangedSize = [&](uint32_t id) {
        const auto r = recorded.find(id);
        const Rect w = r != recorded.end() ? r->second : worldRect(specOf(id));
        return Size{w.w, w.h};
    };
    bool allFree = true;
    std::vector<Rect> linked; // the displays shown before, as the world has them
    for (const sim::desk::Box& b : after) {
        if (b.shown && (arrangedSize(b.id).w != int64_t(b.w) || arrangedSize(b.id).h != int64_t(b.h)))
            allFree = false;
        if (b.shown && !arrival(b.id))
            linked.push_back(worldRect(specOf(b.id)));
    }
    allFree = allFree && onePiece(linked);
    for (const uint32_t id : arrived) {
        const sim::desk::Box* mine = boxIn(after, id);
        ASSERT_TRUE(mine) << id << " did not arrive; " << what;
        if (!mine->shown) { // switched off, it has no box of its own
            allFree = false;
            continue;
        }
        const sim::DisplaySpec& m = specOf(id);
        std::vector<const sim::DisplaySpec*> anchors, unrecorded;
        for (const auto& n : world)
            if (n.id != id && !n.mirrorOf && boxIn(after, n.id) && touching(worldRect(m), worldRect(n)))
                (recorded.count(n.id) ? anchors : unrecorded).push_back(&n);
        if (anchors.empty())
            anchors = unrecorded;
        // Touching none in the world, it goes where it lies nearest; beside one that draws
        // nothing, it is joined to the desk.
        if (anchors.empty() || std::any_of(anchors.begin(), anchors.end(), [&](const auto* n) {
                return !boxIn(after, n->id)->shown;
            })) {
            allFree = false;
            continue;
        }
        bool free = true, placed = false;
        std::string wanted;
        for (const sim::DisplaySpec* n : anchors) {
            bool beside = false;
            const Rect at = rectOf(*boxIn(after, n->id));
            const Rect want = *besideAsInWorld(m, *n, at, {int64_t(mine->w), int64_t(mine->h)}, &beside);
            const Size was = arrangedSize(n->id);
            const Rect arranged = *besideAsInWorld(m, *n, {0, 0, was.w, was.h}, arrangedSize(id), &beside);
            const int64_t sharedThen = beside ? common(arranged.y, arranged.y + arranged.h, 0, was.h)
                                              : common(arranged.x, arranged.x + arranged.w, 0, was.w);
            const int64_t sharedNow = beside ? common(want.y, want.y + want.h, at.y, at.y + at.h)
                                             : common(want.x, want.x + want.w, at.x, at.x + at.w);
            const int64_t shorter = beside ? std::min(want.h, at.h) : std::min(want.w, at.w);
            free = free && sharedNow > 0 && (sharedNow >= sharedThen || sharedNow == shorter);
            wanted += " " + std::to_string(want.x) + "," + std::to_string(want.y) + " by " + std::to_string(n->id);
            placed = placed || (mine->x == want.x && mine->y == want.y);
            for (const auto& b : before)
                free = free && !(b.shown && !arrival(b.id) && over(rectOf(b), want));
            for (const uint32_t other : arrived)
                free = free && (other == id || !over(rectOf(*boxIn(after, other)), want));
        }
        allFree = allFree && free;
        EXPECT_TRUE(!free || placed) << id << " at " << mine->x << "," << mine->y << ", not at" << wanted << "; " << what;
    }
    if (!allFree)
        return;
    for (const auto& b : before) {
        const sim::desk::Box* now = boxIn(after, b.id);
        EXPECT_TRUE(arrival(b.id) || !now || (now->x == b.x && now->y == b.y))
            << b.id << " moved for an arrival that overlaps nothing; " << what;
    }
}

// Origins for the active displays in one permanent configuration, as the arrangement page
// applies its drafts: `moved` where it names them, the others where they are.
bool arrange(sim::World& w, const std::map<uint32_t, std::pair<int32_t, int32_t>>& moved)
{
    uint32_t ids[64] = {};
    uint32_t count = 0;
    if (w.cgGetDisplayList(true, 64, ids, &count) != 0)
        return false;
    return permanently(w, [&](cg::CGDisplayConfigRef c) {
        cg::CGError error = 0;
        for (uint32_t i = 0; i < count && !error; ++i) {
            const cg::CGPoint p = w.cgBounds(ids[i]).origin;
            const auto to = moved.find(ids[i]);
            error = to != moved.end() ? w.cgConfigureOrigin(c, ids[i], to->second.first, to->second.second)
                                      : w.cgConfigureOrigin(c, ids[i], int32_t(p.x), int32_t(p.y));
        }
        return error;
    });
}

bool setModeOf(sim::World& w, uint32_t id, int32_t mode)
{
    return permanently(w, [&](cg::CGDisplayConfigRef c) { return w.cgsConfigureMode(c, id, mode, QStringLiteral("test")); });
}
} // namespace

// Generated desks with a monitor the state file has never recorded, the laptop in either
// mode and each drawing display made main or none: a process running without it that has
// it plugged in and one started with it put it in one place, beside the display it touches
// in the world, as it touches it there. A write of the running process then moves nothing,
// there or in the next process.
TEST_F(SimDesk, ADisplayNeverRecordedLandsInOnePlacePluggedInOrAtAStart)
{
    for (uint32_t seed = 1; seed <= 60; ++seed) {
        const GeneratedDesk g = generate(seed);
        std::vector<sim::DisplaySpec> specs = specsOf(g);
        specs[0].brightness.supported = true;
        const size_t away = unmirroredMonitor(g);
        ASSERT_GT(away, 0u);
        const std::vector<sim::DisplaySpec> here = without(specs, {specs[away].id});
        std::vector<uint32_t> mains{0};
        for (const auto& d : here)
            if (d.id != 1 && d.enabled && !d.mirrorOf)
                mains.push_back(d.id);
        for (const int32_t laptopMode : {0, 1})
            for (const uint32_t main : mains) {
                const std::string what = "seed " + std::to_string(seed) + ", the laptop in mode " +
                                         std::to_string(laptopMode) + ", " +
                                         (main ? "display " + std::to_string(main) + " made main" : "no change of main") +
                                         " while " + std::to_string(specs[away].id) + " is away";
                SCOPED_TRACE(what);
                build(here);
                ASSERT_TRUE(!laptopMode || setMode(1, laptopMode));
                ASSERT_TRUE(!main || makeMain(world(), main));
                waitForReconfiguration();
                const sim::desk::Desk before = shownDesk(world());
                const Desk started = nextProcessReads(specs);
                world().plugDisplay(specs[away]);
                waitForReconfiguration();
                const Desk plugged = deskOf(world());
                EXPECT_EQ(plugged, started) << "plugged in: " << describe(plugged) << " at a start: " << describe(started);
                expectWhole(shownDesk(world()), describe(plugged));
                expectPlacedAsInWorld(specs, {specs[away].id}, before, shownDesk(world()), describe(plugged), statePath());
                ASSERT_EQ(world().dsSetBrightness(1, 0.25f), 0);
                waitForReconfiguration();
                EXPECT_EQ(deskOf(world()), plugged) << "after a write: " << describe(deskOf(world()));
                EXPECT_EQ(nextProcessReads(specs), plugged) << "the next process, after a write";
                if (HasFailure())
                    return;
            }
    }
}

// Generated desks lacking one or two monitors the state file never recorded, the others
// moved against each other by a random walk: placed beside another display, a typed
// origin, a drag, every display back at its world place, modes, turns, changes of main.
// After each step a process started with the monitors finds each beside the display it
// touches in the world as it touches it there; plugged in at the end here they land where
// that process put them, and each display made main and back moves every display by one
// vector and gives the desk back.
TEST_F(SimDesk, DisplaysNeverRecordedFollowTheRecordedOnesWhereverTheyWereMoved)
{
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        GeneratedDesk g = generate(seed);
        for (Display& d : g.displays) {
            d.mirrorOf = 0;
            d.on = true;
        }
        const std::vector<sim::DisplaySpec> specs = specsOf(g);
        std::mt19937 rng(seed * 131u);
        std::vector<uint32_t> away{specs.back().id};
        if (specs.size() > 4)
            away.push_back(specs[1 + rng() % (specs.size() - 2)].id);
        const std::vector<sim::DisplaySpec> here = without(specs, away);
        build(here);
        std::string walk = "seed " + std::to_string(seed) + ", without";
        for (const uint32_t id : away)
            walk += " " + std::to_string(id);
        walk += ":";
        const auto rect = [this](uint32_t id) {
            const cg::CGRect b = world().cgBounds(id);
            return Rect{int64_t(b.origin.x), int64_t(b.origin.y), int64_t(b.size.width), int64_t(b.size.height)};
        };
        for (int step = 0; step < 10; ++step) {
            const sim::DisplaySpec& spec = here[rng() % here.size()];
            const uint32_t id = spec.id;
            const Rect r = rect(id);
            const auto by = [&] { return int32_t(rng() % 601) - 300; };
            std::string what;
            bool done = false;
            switch (rng() % 7) {
            case 0: { // put beside another display
                const uint32_t other = here[rng() % here.size()].id;
                if (other == id)
                    break;
                const Rect o = rect(other);
                const int side = int(rng() % 4);
                int64_t x = 0, y = 0;
                if (side < 2) {
                    x = side == 0 ? o.x + o.w : o.x - r.w;
                    y = o.y - r.h + 1 + int64_t(rng() % uint32_t(o.h + r.h - 1));
                } else {
                    y = side == 2 ? o.y + o.h : o.y - r.h;
                    x = o.x - r.w + 1 + int64_t(rng() % uint32_t(o.w + r.w - 1));
                }
                done = arrange(world(), {{id, {int32_t(x), int32_t(y)}}});
                what = std::to_string(id) + " put at " + std::to_string(x) + "," + std::to_string(y) + " by " +
                       std::to_string(other);
                break;
            }
            case 1: { // one coordinate typed
                const bool typedX = rng() % 2;
                const int32_t x = int32_t(r.x) + (typedX ? by() : 0), y = int32_t(r.y) + (typedX ? 0 : by());
                done = arrange(world(), {{id, {x, y}}});
                what = std::to_string(id) + (typedX ? " x typed " + std::to_string(x) : " y typed " + std::to_string(y));
                break;
            }
            case 2: { // dragged
                const int32_t x = int32_t(r.x) + by(), y = int32_t(r.y) + by();
                done = arrange(world(), {{id, {x, y}}});
                what = std::to_string(id) + " dragged to " + std::to_string(x) + "," + std::to_string(y);
                break;
            }
            case 3: { // every display back where the world puts it
                std::map<uint32_t, std::pair<int32_t, int32_t>> places;
                for (const auto& s : here)
                    places[s.id] = {s.x, s.y};
                done = arrange(world(), places);
                what = "world places";
                break;
            }
            case 4: { // another mode
                const int32_t was = world().display(id)->currentMode;
                const int32_t to = int32_t((was + 1 + rng() % (spec.modes.size() - 1)) % spec.modes.size());
                done = setMode(id, to);
                what = std::to_string(id) + " to mode " + std::to_string(to);
                break;
            }
            case 5: // a turn
                if (id != 1) {
                    const int was = int(world().cgRotation(id));
                    world().mpSetOrientation(id, was == 0 ? 90 : 0);
                    done = int(cg::CGDisplayRotation(id)) != was;
                    what = std::to_string(id) + " turned";
                }
                break;
            default:
                if (world().cgMainDisplayID() != id) {
                    done = makeMain(world(), id);
                    what = std::to_string(id) + " made main";
                }
                break;
            }
            if (what.empty())
                continue;
            ASSERT_TRUE(done) << walk << " " << what;
            waitForReconfiguration();
            walk += " " + what + ";";
            SCOPED_TRACE(walk);
            const sim::desk::Desk shown = shownDesk(world());
            expectWhole(shown, describe(shown));
            EXPECT_EQ(nextProcessReads(here), deskOf(world())) << describe(deskOf(world()));
            const auto next = nextProcess(specs);
            expectWhole(shownDesk(*next), describe(shownDesk(*next)));
            expectPlacedAsInWorld(specs, away, shown, shownDesk(*next), "at a start: " + describe(shownDesk(*next)),
                                  statePath());
            if (HasFailure())
                return;
        }
        SCOPED_TRACE(walk + " then plugged in");
        const sim::desk::Desk before = shownDesk(world());
        const Desk started = nextProcessReads(specs);
        for (const uint32_t id : away)
            world().plugDisplay(*std::find_if(specs.begin(), specs.end(), [&](const auto& s) { return s.id == id; }));
        waitForReconfiguration();
        const Desk arrived = deskOf(world());
        EXPECT_EQ(arrived, started) << "plugged in: " << describe(arrived) << " at a start: " << describe(started);
        expectWhole(shownDesk(world()), describe(shownDesk(world())));
        expectPlacedAsInWorld(specs, away, before, shownDesk(world()), describe(shownDesk(world())), statePath());
        const uint32_t formerMain = world().cgMainDisplayID();
        for (const auto& s : specs) {
            if (s.id == formerMain)
                continue;
            SCOPED_TRACE("display " + std::to_string(s.id) + " made main and back");
            ASSERT_TRUE(makeMain(world(), s.id));
            waitForReconfiguration();
            EXPECT_EQ(deskOf(world()), shiftedTo(arrived, s.id)) << describe(deskOf(world()));
            EXPECT_EQ(nextProcessReads(specs), deskOf(world()));
            ASSERT_TRUE(makeMain(world(), formerMain));
            waitForReconfiguration();
            EXPECT_EQ(deskOf(world()), arrived) << describe(deskOf(world()));
            if (HasFailure())
                return;
        }
    }
}

// A monitor never recorded that arrives where the person has put a recorded one, which
// gives way to it: making the monitor main moves every display by one vector, here and in
// the next process, and the laptop made main again gives the desk back.
TEST_F(SimDesk, MakingMainAMonitorAnotherGaveWayToMovesEveryDisplayByOneVector)
{
    // The world has 2 right of the laptop and 5 right of 2; without 2, 5 was put right of
    // the laptop.
    const std::vector<sim::DisplaySpec> specs = {display(1, 0, 0, kLaptop), display(2, 1512, 82, {{1440, 900}}),
                                                 display(5, 2952, 82, {{3008, 1692}})};
    build(without(specs, {2}));
    ASSERT_TRUE(arrange(world(), {{5, {1512, 82}}}));
    world().plugDisplay(specs[1]);
    waitForReconfiguration();
    const Desk plugged = deskOf(world());
    ASSERT_EQ(nextProcessReads(specs), plugged);
    ASSERT_TRUE(makeMain(world(), 2));
    waitForReconfiguration();
    EXPECT_EQ(deskOf(world()), shiftedTo(plugged, 2)) << describe(deskOf(world())) << " was " << describe(plugged);
    EXPECT_EQ(nextProcessReads(specs), shiftedTo(plugged, 2)) << "the next process";
    ASSERT_TRUE(makeMain(world(), 1));
    waitForReconfiguration();
    EXPECT_EQ(deskOf(world()), plugged) << describe(deskOf(world()));
    EXPECT_EQ(nextProcessReads(specs), plugged) << "the next process";
}

namespace {
// The desk a person met a monitor left behind on: Wide above the laptop, Side right of
// Wide reaching above it.
std::vector<sim::DisplaySpec> wideAndSide()
{
    return {display(1, 0, 0, kLaptop), display(2, 0, -1440, {{3440, 1440}, {2560, 1080}}),
            display(3, 3440, -1692, {{3008, 1692}, {1920, 1080}})};
}
} // namespace

// Two processes on one state file, one of them without a monitor the file never recorded:
// one makes a display main, the other writes its laptop's mode as it is, the second's write
// landing between the first's read and its write. A process starting with the monitor, the
// one with it running and the one without it once it is plugged in there find the whole
// desk moved by the one vector that made that display main.
TEST_F(SimDesk, AChangeOfMainMeetingAnotherProcesssWriteMovesTheDisplayNeverRecordedToo)
{
    std::vector<std::pair<std::string, std::vector<sim::DisplaySpec>>> desks{{"Wide and Side", wideAndSide()}};
    for (uint32_t seed = 1; seed <= 12; ++seed)
        desks.emplace_back("seed " + std::to_string(seed), specsOf(generate(seed)));
    for (const auto& [name, specs] : desks) {
        uint32_t away = specs.back().id;
        for (size_t i = specs.size(); i-- > 1;)
            if (!specs[i].mirrorOf && std::none_of(specs.begin(), specs.end(), [&](const auto& o) { return o.mirrorOf == specs[i].id; })) {
                away = specs[i].id;
                break;
            }
        const std::vector<sim::DisplaySpec> here = without(specs, {away});
        QFile::remove(statePath());
        const Desk whole = nextProcessReads(specs);
        for (const auto& d : here) {
            if (d.id == 1 || !d.enabled || d.mirrorOf)
                continue;
            for (const bool mainWithout : {true, false})
                for (const bool mainFirst : {false, true}) {
                    SCOPED_TRACE(name + ": display " + std::to_string(d.id) + " made main by the process " +
                                 (mainWithout ? "without " : "with ") + std::to_string(away) + ", " +
                                 (mainFirst ? "before" : "after") + " the other's write");
                    build(here);
                    const auto other = nextProcess(specs);
                    sim::World& maker = mainWithout ? world() : *other;
                    sim::World& writer = mainWithout ? *other : world();
                    ASSERT_TRUE(!mainFirst || makeMain(maker, d.id));
                    ASSERT_TRUE(setModeOf(writer, 1, 0));
                    ASSERT_TRUE(mainFirst || makeMain(maker, d.id));
                    waitForReconfiguration();
                    const Desk expected = shiftedTo(whole, d.id);
                    EXPECT_EQ(nextProcessReads(specs), expected) << "at a start";
                    other->syncFromStateFile();
                    world().syncFromStateFile();
                    waitForReconfiguration();
                    EXPECT_EQ(deskOf(*other), expected) << "the process with it: " << describe(deskOf(*other));
                    world().plugDisplay(*std::find_if(specs.begin(), specs.end(), [&](const auto& s) { return s.id == away; }));
                    waitForReconfiguration();
                    EXPECT_EQ(deskOf(world()), expected) << "plugged in: " << describe(deskOf(world()));
                    if (HasFailure())
                        return;
                }
        }
    }
}

// One state file used in turn by this build and by the build before, which moved every
// record's place at a change of main and kept the arrangement's frame as it was: each
// reading of this build finds Side, which no process ever had, beside Wide as the world
// has it, round after round, whatever frame the file holds.
TEST_F(SimDesk, AFileTheBuildBeforeWritesInTurnNeverMovesADisplayItNeverRecorded)
{
    const std::vector<sim::DisplaySpec> specs = wideAndSide();
    const std::vector<sim::DisplaySpec> here = without(specs, {3});
    QFile::remove(statePath());
    const Desk whole = nextProcessReads(specs);
    const auto uuidOf = [&](uint32_t id) {
        auto w = sim::World::createEmpty();
        w->addDisplay(specs[id - 1]);
        return w->display(id)->uuid->toString(QUuid::WithoutBraces).toUpper();
    };
    // The build before making `id` main: every record moved by the vector that brings it
    // to the origin, the frame left alone, or put there when the file has none.
    const auto madeMainByTheBuildBefore = [&](uint32_t id, const QJsonArray& frameIfNone) {
        editState(statePath(), [&](QJsonObject& root) {
            QJsonObject displays = root.value(QStringLiteral("displays")).toObject();
            QJsonArray at;
            for (const QString& key : displays.keys())
                if (displays.value(key).toObject().value(QStringLiteral("id")).toInt() == int(id))
                    at = displays.value(key).toObject().value(QStringLiteral("origin")).toArray();
            if (at.isEmpty())
                at = QJsonArray{specs[id - 1].x, specs[id - 1].y};
            const int dx = -at[0].toInt(), dy = -at[1].toInt();
            for (const QString& key : displays.keys()) {
                QJsonObject record = displays.value(key).toObject();
                for (const QString& member : {QStringLiteral("origin"), QStringLiteral("arranged")}) {
                    QJsonArray place = record.value(member).toArray();
                    if (place.size() < 2)
                        continue;
                    place[0] = place[0].toInt() + dx;
                    place[1] = place[1].toInt() + dy;
                    record.insert(member, place);
                }
                displays.insert(key, record);
            }
            // It reads a display of its own with no place in the arrangement at its origin,
            // or at its world place without a record, and writes the place it moved it to.
            for (const auto& s : here) {
                QJsonObject record = displays.value(uuidOf(s.id)).toObject();
                const QJsonArray origin = record.value(QStringLiteral("origin")).toArray();
                const Rect w = worldRect(s);
                const int x = origin.size() == 2 ? origin[0].toInt() : s.x + dx;
                const int y = origin.size() == 2 ? origin[1].toInt() : s.y + dy;
                if (record.value(QStringLiteral("arranged")).isArray())
                    continue;
                record.insert(QStringLiteral("id"), int(s.id));
                record.insert(QStringLiteral("origin"), QJsonArray{x, y});
                record.insert(QStringLiteral("arranged"), QJsonArray{x, y, int(w.w), int(w.h)});
                displays.insert(uuidOf(s.id), record);
            }
            root.insert(QStringLiteral("displays"), displays);
            if (!root.contains(QStringLiteral("arrangementFrame")))
                root.insert(QStringLiteral("arrangementFrame"), frameIfNone);
        });
    };
    const struct {
        const char* name;
        QJsonArray frame;
        std::vector<std::pair<bool, uint32_t>> turns; // made main by the build before?, which display (0: a mode as it is)
    } cases[] = {
        {"Wide made main here, the laptop by the build before", QJsonArray{0, 0},
         {{false, 2}, {true, 1}, {false, 2}, {true, 1}, {false, 2}, {true, 1}}},
        {"the laptop made main here, Wide by the build before", QJsonArray{0, 0},
         {{false, 0}, {true, 2}, {false, 1}, {true, 2}, {false, 1}, {true, 2}}},
        {"a stale frame", QJsonArray{0, 2880}, {{false, 2}, {true, 1}, {false, 2}, {true, 1}}},
    };
    for (const auto& c : cases) {
        QFile::remove(statePath());
        std::string done = c.name;
        uint32_t main = 1;
        // A process with Side that runs all along takes each write over.
        const auto running = nextProcess(specs);
        for (const auto& [before, id] : c.turns) {
            if (before) {
                madeMainByTheBuildBefore(id, c.frame);
            } else {
                const auto process = nextProcess(here);
                ASSERT_TRUE(id ? makeMain(*process, id) : setModeOf(*process, 1, 0));
            }
            main = id ? id : main;
            done += std::string("; ") + (id ? std::to_string(id) + " made main" : "a mode") +
                    (before ? " by the build before" : " here");
            SCOPED_TRACE(done);
            EXPECT_EQ(nextProcessReads(specs), shiftedTo(whole, main)) << describe(nextProcessReads(specs));
            running->syncFromStateFile();
            waitForReconfiguration();
            EXPECT_EQ(deskOf(*running), shiftedTo(whole, main)) << "running: " << describe(deskOf(*running));
            if (HasFailure())
                return;
        }
    }

    // A file the build before left, with its frame: the displays it records stay where it
    // records them, and Side, which it does not, goes beside Wide.
    const auto record = [](int id, int x, int y, int w, int h) {
        return QJsonObject{{QStringLiteral("id"), id},
                           {QStringLiteral("origin"), QJsonArray{x, y}},
                           {QStringLiteral("arranged"), QJsonArray{x, y, w, h}}};
    };
    for (const QJsonArray& frame : {QJsonArray{0, 0}, QJsonArray{0, 1440}, QJsonArray{0, 2880}, QJsonArray{-700, 33}})
        for (const bool sideRecorded : {false, true}) {
            SCOPED_TRACE("the frame " + QJsonDocument(frame).toJson(QJsonDocument::Compact).toStdString() +
                         (sideRecorded ? ", Side recorded left of Wide" : ""));
            QJsonObject displays{{uuidOf(1), record(1, 0, 1440, 1512, 982)}, {uuidOf(2), record(2, 0, 0, 3440, 1440)}};
            if (sideRecorded)
                displays.insert(uuidOf(3), record(3, -3008, 0, 3008, 1692));
            QFile f(statePath());
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(QJsonDocument(QJsonObject{{QStringLiteral("format"), 1},
                                              {QStringLiteral("displays"), displays},
                                              {QStringLiteral("arrangementFrame"), frame}})
                        .toJson());
            f.close();
            const Desk read = nextProcessReads(specs);
            EXPECT_EQ(std::get<0>(read.at(1)), 0);
            EXPECT_EQ(std::get<1>(read.at(1)), 1440);
            EXPECT_EQ(std::get<0>(read.at(2)), 0);
            EXPECT_EQ(std::get<1>(read.at(2)), 0);
            EXPECT_EQ(std::get<0>(read.at(3)), sideRecorded ? -3008 : 3440) << describe(read);
            EXPECT_EQ(std::get<1>(read.at(3)), sideRecorded ? 0 : -252) << describe(read);
        }
}

