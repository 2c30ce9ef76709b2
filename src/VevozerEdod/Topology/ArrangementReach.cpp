#include "Topology/ArrangementReach.h"

#include <algorithm>
#include <cmath>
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
    constexpr double inf = std::numeric_limits<double>::infinity();
    double minX = inf, minY = inf, maxX = -inf, maxY = -inf;
    for (const PlacedDisplay& d : desk) {
        const double x = finiteOr0(d.frame.origin.x), y = finiteOr0(d.frame.origin.y);
        minX = std::min(minX, x);
        minY = std::min(minY, y);
        maxX = std::max(maxX, x + std::fabs(finiteOr0(d.frame.size.width)));
        maxY = std::max(maxY, y + std::fabs(finiteOr0(d.frame.size.height)));
    }
    const double w = std::fabs(finiteOr0(size.width)), h = std::fabs(finiteOr0(size.height));
    const CGPoint places[] = {
        {std::ceil(maxX), 0},
        {0, std::ceil(maxY)},
        {std::floor(minX) - std::ceil(w), 0},
        {0, std::floor(minY) - std::ceil(h)},
    };
    std::vector<PlacedDisplay> after = desk;
    after.push_back({0, CGRect{{0, 0}, {w, h}}});
    for (const CGPoint& place : places) {
        after.back().frame.origin = place;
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
