#include "Topology/ArrangementReach.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace velmora {

namespace {

struct Span {
    double width = 0;
    double height = 0;
};

double finiteOr0(double v)
{
    return std::isfinite(v) ? v : 0;
}

// The span of every display but `skip` (an index; none skipped when out of range).
Span spanOf(const std::vector<PlacedDisplay>& displays, size_t skip = std::numeric_limits<size_t>::max())
{
    constexpr double inf = std::numeric_limits<double>::infinity();
    double minX = inf, minY = inf, maxX = -inf, maxY = -inf;
    for (size_t i = 0; i < displays.size(); ++i) {
        if (i == skip)
            continue;
        const CGRect& f = displays[i].frame;
        const double x = finiteOr0(f.origin.x), y = finiteOr0(f.origin.y);
        minX = std::min(minX, x);
        minY = std::min(minY, y);
        maxX = std::max(maxX, x + std::fabs(finiteOr0(f.size.width)));
        maxY = std::max(maxY, y + std::fabs(finiteOr0(f.size.height)));
    }
    if (minX > maxX)
        return {};
    return {maxX - minX, maxY - minY};
}

bool sameFrame(const CGRect& a, const CGRect& b)
{
    return a.origin.x == b.origin.x && a.origin.y == b.origin.y && a.size.width == b.size.width
        && a.size.height == b.size.height;
}

// Where the system puts a new display. The library cannot ask the system where it would
// go before making it, so the placement rule is followed here as the system states it
// (the simulated system's desk::placeBeside; a test holds the two to the same answers):
// a display's rectangle in whole points, and a new one moved the least distance from
// where it is meant to a place over no display and flush against one, sharing at least
// half the shorter of the two edges, unless where it is meant already touches one.
struct Box {
    int64_t x = 0;
    int64_t y = 0;
    int64_t w = 0;
    int64_t h = 0;
};

// Whole points, kept inside the range any desk can span, so a nonsense frame can
// neither overflow the arithmetic below nor find room.
int64_t wholePoints(double v)
{
    constexpr double limit = 1e12;
    return std::llround(std::clamp(v, -limit, limit));
}

Box boxOf(const CGRect& f)
{
    return {wholePoints(finiteOr0(f.origin.x)), wholePoints(finiteOr0(f.origin.y)),
            wholePoints(std::fabs(finiteOr0(f.size.width))), wholePoints(std::fabs(finiteOr0(f.size.height)))};
}

int64_t common(int64_t a0, int64_t a1, int64_t b0, int64_t b1)
{
    return std::min(a1, b1) - std::max(a0, b0);
}

bool overlapping(const Box& a, const Box& b)
{
    return common(a.x, a.x + a.w, b.x, b.x + b.w) > 0 && common(a.y, a.y + a.h, b.y, b.y + b.h) > 0;
}

// Whether `b` lies flush against a side of `a`, sharing a positive stretch of it.
bool flush(const Box& a, const Box& b)
{
    const bool acrossY = common(a.y, a.y + a.h, b.y, b.y + b.h) > 0;
    const bool acrossX = common(a.x, a.x + a.w, b.x, b.x + b.w) > 0;
    return (acrossY && (b.x == a.x + a.w || b.x + b.w == a.x)) || (acrossX && (b.y == a.y + a.h || b.y + b.h == a.y));
}

Box join(const Box& meant, const std::vector<Box>& laid)
{
    const auto overAny = [&](const Box& c) {
        return std::any_of(laid.begin(), laid.end(), [&](const Box& o) { return overlapping(c, o); });
    };
    // Where it is meant counts when it lies along at least half the shorter edge of a
    // display, not by a corner.
    const auto alongHalf = [&](const Box& b) {
        if (!flush(b, meant))
            return false;
        const bool sideways = meant.x == b.x + b.w || meant.x + meant.w == b.x;
        const int64_t shared = sideways ? common(b.y, b.y + b.h, meant.y, meant.y + meant.h)
                                        : common(b.x, b.x + b.w, meant.x, meant.x + meant.w);
        const int64_t shorter = sideways ? std::min(b.h, meant.h) : std::min(b.w, meant.w);
        return shared >= std::max<int64_t>(1, shorter / 2);
    };
    if (!overAny(meant) && std::any_of(laid.begin(), laid.end(), alongHalf))
        return meant;
    Box best = meant;
    double bestDistance = std::numeric_limits<double>::infinity();
    for (const Box& b : laid)
        for (int side = 0; side < 4; ++side) { // right, below, left, above
            const bool beside = side % 2 == 0;
            Box c = meant;
            if (beside)
                c.x = side == 0 ? b.x + b.w : b.x - meant.w;
            else
                c.y = side == 1 ? b.y + b.h : b.y - meant.h;
            const int64_t len = beside ? meant.h : meant.w;
            const int64_t share = std::max<int64_t>(1, std::min(len, beside ? b.h : b.w) / 2);
            const int64_t lo = (beside ? b.y : b.x) - len + share;
            const int64_t hi = (beside ? b.y + b.h : b.x + b.w) - share;
            if (lo > hi)
                continue;
            // Where it is meant, else slid along the side until it clears another display.
            std::vector<int64_t> along{beside ? meant.y : meant.x};
            for (const Box& o : laid) {
                along.push_back(beside ? o.y - len : o.x - len);
                along.push_back(beside ? o.y + o.h : o.x + o.w);
            }
            for (int64_t a : along) {
                (beside ? c.y : c.x) = std::clamp(a, lo, hi);
                if (overAny(c))
                    continue;
                const double dx = double(c.x - meant.x), dy = double(c.y - meant.y);
                const double distance = dx * dx + dy * dy;
                if (distance < bestDistance) {
                    bestDistance = distance;
                    best = c;
                }
            }
        }
    return best;
}

} // namespace

std::optional<uint32_t> displayPutOutOfReach(const std::vector<PlacedDisplay>& before,
                                             const std::vector<PlacedDisplay>& after)
{
    const Span was = spanOf(before);
    const Span now = spanOf(after);
    const bool tooWide = now.width > kMaxArrangementSpan && now.width > was.width;
    const bool tooTall = now.height > kMaxArrangementSpan && now.height > was.height;
    if (!tooWide && !tooTall)
        return std::nullopt;

    const auto moved = [&](const PlacedDisplay& d) {
        return std::none_of(before.begin(), before.end(), [&](const PlacedDisplay& b) {
            return b.displayID == d.displayID && sameFrame(b.frame, d.frame);
        });
    };
    std::optional<size_t> best;
    double bestRest = 0;
    for (size_t i = 0; i < after.size(); ++i) {
        const Span rest = spanOf(after, i);
        const double size = rest.width + rest.height;
        if (!best || size < bestRest || (size == bestRest && moved(after[i]) && !moved(after[*best]))) {
            best = i;
            bestRest = size;
        }
    }
    return after[*best].displayID;
}

bool roomBesideWithinReach(const std::vector<PlacedDisplay>& desk, CGSize size)
{
    if (desk.empty())
        return true;
    std::vector<Box> laid;
    int64_t minX = std::numeric_limits<int64_t>::max(), minY = minX;
    int64_t maxX = std::numeric_limits<int64_t>::min(), maxY = maxX;
    for (const PlacedDisplay& d : desk) {
        const Box b = boxOf(d.frame);
        laid.push_back(b);
        minX = std::min(minX, b.x);
        minY = std::min(minY, b.y);
        maxX = std::max(maxX, b.x + b.w);
        maxY = std::max(maxY, b.y + b.h);
    }
    const int64_t w = wholePoints(std::fabs(finiteOr0(size.width)));
    const int64_t h = wholePoints(std::fabs(finiteOr0(size.height)));
    const Box candidates[] = {{maxX, 0, w, h}, {0, maxY, w, h}, {minX - w, 0, w, h}, {0, minY - h, w, h}};
    std::vector<PlacedDisplay> after = desk;
    after.push_back({0, CGRect{{0, 0}, {double(w), double(h)}}});
    for (const Box& c : candidates) {
        const Box place = join(c, laid);
        after.back().frame.origin = CGPoint{double(place.x), double(place.y)};
        if (!displayPutOutOfReach(desk, after))
            return true;
    }
    return false;
}

bool growthCanLeaveReach(const std::vector<PlacedDisplay>& desk, CGSize from, CGSize to)
{
    const Span now = spanOf(desk);
    const double wider = std::fabs(finiteOr0(to.width)) - std::fabs(finiteOr0(from.width));
    const double taller = std::fabs(finiteOr0(to.height)) - std::fabs(finiteOr0(from.height));
    return (wider > 0 && now.width + wider > kMaxArrangementSpan)
        || (taller > 0 && now.height + taller > kMaxArrangementSpan);
}

QString reachLimitText()
{
    return QStringLiteral("（整个排列的宽度和高度都不能超过 %1 点）").arg(static_cast<qlonglong>(kMaxArrangementSpan));
}

} // namespace velmora
