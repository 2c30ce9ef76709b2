#pragma once
// How far apart the displays of one desk may sit. The pointer crosses from display to
// display and the arrangement canvas fits the whole desk into view, so a display placed
// far beyond the others can be neither reached nor dragged back; the system also shifts
// the whole desk whenever the main display moves, which must never carry a coordinate
// out of the 32-bit space. The system refuses every change of the desk that breaks the
// rule below (completing it fails with the range-check code, 1007) and places the
// displays it places itself within it; the arrangement page judges its drafts by the
// same rule first, so it can name the display that would be out of reach.
#include "Models/DisplayModels.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace velmora {

// The widest and the tallest, in points, that the active displays may span together.
inline constexpr double kMaxArrangementSpan = 32768;

// A display's place in an arrangement: its origin and size in the global space.
struct PlacedDisplay {
    uint32_t displayID = 0;
    CGRect frame;
};

// The display that `after` leaves out of reach, or nullopt. `after` does so when its
// displays span more than kMaxArrangementSpan across or down, and more than `before`
// (the same displays where they are now) spans that way: a desk already stored wider
// than that can still be tidied up step by step. The display named is the one whose
// absence would shrink the span most; of equals, one that `after` moves.
std::optional<uint32_t> displayPutOutOfReach(const std::vector<PlacedDisplay>& before,
                                             const std::vector<PlacedDisplay>& after);

// Whether the system finds a place for a new display of `size` (points) beside `desk`
// (the active displays where they are now) that the rule above allows. It means it
// right of them (top edge 0), else below them (left edge 0), left of them, above them,
// each moved the least distance to a place over no display and flush against one along
// at least half the shorter edge (unless it already touches one there); a screen it has
// no such place for is not made. True for an empty desk.
bool roomBesideWithinReach(const std::vector<PlacedDisplay>& desk, CGSize size);

// Whether a display of `desk` (the active displays where they are now) growing from
// `from` to `to`, as a turn reshapes it, can spread the desk out of reach: once the desk
// has grown by all that the display grows across or down (the displays beyond an edge
// it moves are carried along), it spans more than kMaxArrangementSpan that way.
bool growthCanLeaveReach(const std::vector<PlacedDisplay>& desk, CGSize from, CGSize to);

// "（整个排列的宽度和高度都不能超过 32768 点）": the limit, as every refusal by it says.
QString reachLimitText();

} // namespace velmora
