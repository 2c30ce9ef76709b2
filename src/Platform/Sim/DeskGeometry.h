#pragma once
// Where the simulated system puts its displays. The system keeps the ARRANGEMENT the
// person made (each display's rectangle as the last change of place left it) and
// derives the desk it shows from it by one pure function of the arrangement, the
// displays' sizes now and which of them draw. A mode change, a turn, switching off and
// on, mirroring, an unplug leave the arrangement alone, so a change and its reverse give
// back the same desk, and every process derives the same desk from the same file.
// Plain functions over plain data in the global display space (points, y down), so the
// rule is seen and tested apart from the world.
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace sim::desk {

// One display's place. `shown`: it draws a box of its own (online, switched on, not a
// mirror). `online`: it belongs to the desk at all.
struct Box {
    uint32_t id = 0;
    int64_t x = 0;
    int64_t y = 0;
    double w = 0;
    double h = 0;
    bool shown = true;
    bool online = true;
};
using Desk = std::vector<Box>;

// The widest and the tallest, in points, that the shown displays may span together.
// Past it the pointer no longer reaches every display, and shifting the desk to a new
// main display could carry origins out of the 32-bit space.
inline constexpr double kMaxSpan = 32768;

struct Span {
    double width = 0;
    double height = 0;
};

bool overlaps(const Box& a, const Box& b);
// Whether two shown boxes, leaving out those in `skip`, cover a common area.
bool anyOverlap(const Desk& desk, const std::set<uint32_t>& skip = {});
// Whether two boxes share an edge over a positive length.
bool touches(const Box& a, const Box& b);
// The span of the shown boxes, leaving out those in `skip`.
Span span(const Desk& desk, const std::set<uint32_t>& skip = {});
// A desk `now` is in reach when it spans no more than kMaxSpan each way, or no more
// than it did (`was`), so a desk stored wider can still be tidied up.
bool withinReach(const Span& now, const Span& was);

struct Rect {
    int64_t x = 0;
    int64_t y = 0;
    int64_t w = 0;
    int64_t h = 0;
    bool operator==(const Rect&) const = default;
};

// One display as the desk is derived for it.
struct Item {
    uint32_t id = 0;
    Rect arranged;     // where the last change of place put it, with its size then
    int64_t w = 0;     // its size now (after its mode and turn; a mirror set: its source's)
    int64_t h = 0;
    bool draws = true; // it draws a box of its own now
};

// The desk the arrangement gives (one box per item, in item order). The main item is the
// drawing item arranged at the origin (`mainHint` among several), else `mainHint` when
// it draws, else the first drawing item; it lies at the origin. The desk is laid out from
// the root, the drawing item with the lowest ID, whichever item is main, and then moved
// as a whole to put the main item at the origin: two arrangements that differ by a shift
// give desks that differ by a shift, whichever item each makes main. The others are laid
// outward from the root along the arrangement's edges (two items are neighbours when their
// arranged rectangles share an edge over a positive length), nearest first, where a path
// through displays that draw is nearer than any through one that does not: each against
// its nearest neighbour, on the side it was arranged, keeping its offset along the edge
// while it shares at least as much of it as it did (or the whole of the shorter one).
// A drawing item that then lies over one laid before it, or touches no drawing one laid
// before it, moves the least distance to a place over none of them and flush against one,
// sharing at least half the shorter of the two edges. Items that draw
// nothing keep the size they were arranged with, are placed the same way and never give
// way. Items the arrangement does not link to the root keep their offset from it and are
// joined the same way.
Desk derive(const std::vector<Item>& items, uint32_t mainHint);

// A change of place: the desk as derived now, with the items of `placed` at their given
// origins and their sizes now, derived once more. Returns the new arrangement, rect for
// item (the boxes of that second desk; items that draw nothing keep their arranged size).
// An item placed at the origin becomes the main item. Where the placements shift the
// whole desk as shown (another item made main), `shift` gets the vector the arrangement
// moved by.
struct Placement {
    uint32_t id = 0;
    int64_t x = 0;
    int64_t y = 0;
};
std::vector<Rect> rearrange(const std::vector<Item>& items, const std::vector<Placement>& placed, uint32_t mainHint,
                            std::optional<std::pair<int64_t, int64_t>>* shift = nullptr);

// A display of the world as the rule for displays without a place in the arrangement
// sees it: where the world puts it (its main display at the origin) with its size there,
// and its recorded place if it has one.
struct WorldDisplay {
    uint32_t id = 0;
    Rect world;
    std::optional<Rect> recorded;
};

// The arrangement's place of every display (item for item): a recorded one keeps its
// own; one without is placed beside the display of the world it touches there (or, else,
// lies nearest to), on the same side and at the same offset along that edge, from where
// the arrangement has put that display and with the size it was arranged with, so the
// desk derived from it keeps it against that edge whatever size the display has now. It
// takes the size the world gives it, as a recorded place keeps the size it was arranged
// with. One that touches only displays without a place follows them, placed after them.
// Ties: a display touching one along an edge or over an area before one that does not,
// nearer before farther, beside a recorded display before one placed by this rule, along
// the longer common stretch, then the lower ID (of the display placed, then of the one
// it is placed beside). Where none has a place, the world's places stand. `order` gets
// the indices of those placed, in the order they were placed.
std::vector<Rect> placeUnrecorded(const std::vector<WorldDisplay>& displays, std::vector<size_t>* order = nullptr);

// A place for a new box of size w × h beside the shown boxes of `desk`, flush against one
// of them along at least half the shorter edge and overlapping none: right of them, else below, left,
// above them, whichever first keeps the desk in reach of `was`. None when none does.
std::optional<Placement> placeBeside(const Desk& desk, int64_t w, int64_t h, const Span& was);
// Every such place, in that order.
std::vector<Placement> placesBeside(const Desk& desk, int64_t w, int64_t h, const Span& was);

} // namespace sim::desk
