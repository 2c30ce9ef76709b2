#pragma once
// Where the simulated system puts its displays: one rule for every path that changes a
// display's size or place (a configuration transaction, a turn, an arrival, the reading
// of a state file). Plain functions over a list of rectangles in the global display
// space (points, y down), so the rule is seen and tested apart from the world.
//
// The desk is kept the way a person arranges it: a display that grows or shrinks keeps
// touching what it touched, and only the displays touching the edge that moved (and
// those touching them, along that edge) follow it; everything else stays. The main
// display stays at the origin, so a display wholly left of it grows to the left and one
// wholly above it grows upward. No two drawing displays are left over each other. A
// mirror set is one box on the desk: its source's.
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace sim::desk {

// One display's place. `shown`: it draws a box of its own (online, switched on, not a
// mirror). `online`: it belongs to the desk at all (its stored place moves with the
// desk when the desk is shifted to a new main display).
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
// The span of the shown boxes, leaving out those in `skip`.
Span span(const Desk& desk, const std::set<uint32_t>& skip = {});
// A desk `now` is in reach when it spans no more than kMaxSpan each way, or no more
// than it did (`was`), so a desk stored wider can still be tidied up.
bool withinReach(const Span& now, const Span& was);

// Gives box `index` the size w × h. The edge toward the main display stays (the left
// edge, unless the box lies wholly left of x = 0; the top edge, unless it lies wholly
// above y = 0); the shown boxes touching the edge that moves, along a common stretch of
// positive length, follow it, and so do those touching them in the same direction.
// Boxes in `fixed` never follow. Shrinking steps come first, width before height, then
// growing ones, height before width, so a change and its reverse give back the desk.
void resize(Desk& desk, size_t index, double w, double h, const std::set<uint32_t>& fixed = {});

// Places shown box `index` among the settled shown boxes (all but `unsettled`): where it
// is, when `keepPlace` and it overlaps none of them there and the desk stays in reach of
// `was`; else (unless `onlyWhereItIs`) at the first place beside them that does: right
// of them (top edge 0), below them (left edge 0), left of them, above them. False, with
// the box where it was, when no place does.
bool placeBeside(Desk& desk, size_t index, const std::set<uint32_t>& unsettled, const Span& was, bool keepPlace,
                 bool onlyWhereItIs = false);

// What a change did: the desk before it, box for box, and the boxes it placed itself
// (an explicit origin, or a place the state file gave).
struct Change {
    const Desk& before;
    const std::set<uint32_t>& placedByChange;
};

enum class Outcome {
    settled,
    outOfReach, // no place in reach remains, or the desk was left out of reach
};

// Settles a desk after a change:
// - the boxes of `placeAnew` (switched on, released from a mirror, a process's own
//   screen the state file never knew) keep their place when it overlaps nothing and
//   keeps the desk in reach of `was`, else go beside the others;
// - with `change`, no box is left over another: of each pair the change laid over each
//   other, the one it placed gives way first, then one it moved along, then one it
//   resized (the main display never: the other one of the pair does). The one giving
//   way keeps its new place once the other has, else goes back where it was, else
//   beside the others. A pair that overlapped before the change is not the change's
//   doing and stays;
// - the main display ends at the origin: when no shown box is there, the desk shifts
//   so `previousMain` (else the first shown box) is.
// Without `was` nothing is out of reach. With `takenOff` the change was made elsewhere
// and cannot be refused: a box of `placeAnew` without a place leaves the desk (it
// becomes offline and is listed), one laid over others without a place stays, and a
// desk left wider stands.
Outcome settle(Desk& desk, const std::set<uint32_t>& placeAnew, uint32_t previousMain,
               std::optional<Span> was = std::nullopt, std::set<uint32_t>* takenOff = nullptr,
               const Change* change = nullptr);

} // namespace sim::desk
