#include "Platform/Sim/DeskGeometry.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

namespace sim::desk {

namespace {
int64_t clampToInt32(int64_t v)
{
    return std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
}

int64_t common(int64_t a0, int64_t a1, int64_t b0, int64_t b1)
{
    return std::min(a1, b1) - std::max(a0, b0);
}

enum Side { kRight, kBelow, kLeft, kAbove, kNoSide };

// The side of `a` that `b` lies against, sharing a positive stretch of it.
Side sideOf(const Rect& a, const Rect& b)
{
    const bool acrossY = common(a.y, a.y + a.h, b.y, b.y + b.h) > 0;
    const bool acrossX = common(a.x, a.x + a.w, b.x, b.x + b.w) > 0;
    if (acrossY && b.x == a.x + a.w)
        return kRight;
    if (acrossY && b.x + b.w == a.x)
        return kLeft;
    if (acrossX && b.y == a.y + a.h)
        return kBelow;
    if (acrossX && b.y + b.h == a.y)
        return kAbove;
    return kNoSide;
}

bool overlapping(const Rect& a, const Rect& b)
{
    return common(a.x, a.x + a.w, b.x, b.x + b.w) > 0 && common(a.y, a.y + a.h, b.y, b.y + b.h) > 0;
}

// Box `v` (arranged at `va`, of size w × h now) laid against `p`, which was arranged at
// `pa` and lies at `P`, on the side it was arranged. Its offset along the edge stays
// while it shares at least as much of the edge as it did, or the whole of the shorter.
Rect layAgainst(const Rect& P, const Rect& pa, const Rect& va, int64_t w, int64_t h, Side side)
{
    Rect out{0, 0, w, h};
    const bool beside = side == kRight || side == kLeft;
    if (beside)
        out.x = side == kRight ? P.x + P.w : P.x - w;
    else
        out.y = side == kBelow ? P.y + P.h : P.y - h;
    const int64_t pLo = beside ? P.y : P.x;
    const int64_t pLen = beside ? P.h : P.w;
    const int64_t vLen = beside ? h : w;
    const int64_t arranged = beside ? common(pa.y, pa.y + pa.h, va.y, va.y + va.h)
                                    : common(pa.x, pa.x + pa.w, va.x, va.x + va.w);
    const int64_t share = std::max<int64_t>(0, std::min({arranged, vLen, pLen}));
    const int64_t meant = pLo + (beside ? va.y - pa.y : va.x - pa.x);
    (beside ? out.y : out.x) = std::clamp(meant, pLo + share - vLen, pLo + pLen - share);
    return out;
}

bool fits(const Rect& r, const std::vector<Rect>& laid)
{
    bool touching = false;
    for (const Rect& b : laid) {
        if (overlapping(r, b))
            return false;
        touching = touching || sideOf(b, r) != kNoSide;
    }
    return touching || laid.empty();
}

// The laid boxes by where they start across and down, to find those near a place without
// looking at every one (a desk of hundreds of boxes joined one by one).
struct Index {
    std::vector<std::pair<int64_t, size_t>> byX, byY;
    int64_t widest = 0, tallest = 0;
    int64_t minX = 0, minY = 0, maxRight = 0, maxBottom = 0;

    explicit Index(const std::vector<Rect>& laid)
    {
        minX = minY = std::numeric_limits<int64_t>::max();
        maxRight = maxBottom = std::numeric_limits<int64_t>::min();
        for (size_t k = 0; k < laid.size(); ++k) {
            const Rect& o = laid[k];
            byX.emplace_back(o.x, k);
            byY.emplace_back(o.y, k);
            widest = std::max(widest, o.w);
            tallest = std::max(tallest, o.h);
            minX = std::min(minX, o.x);
            minY = std::min(minY, o.y);
            maxRight = std::max(maxRight, o.x + o.w);
            maxBottom = std::max(maxBottom, o.y + o.h);
        }
        std::sort(byX.begin(), byX.end());
        std::sort(byY.begin(), byY.end());
    }

    // Calls `f` with each box that may reach into [from, to) across (or down).
    template <typename F>
    void near(bool across, int64_t from, int64_t to, const std::vector<Rect>& laid, F&& f) const
    {
        const auto& sorted = across ? byX : byY;
        const int64_t reach = across ? widest : tallest;
        auto it = std::lower_bound(sorted.begin(), sorted.end(), std::pair<int64_t, size_t>{from - reach, 0});
        for (; it != sorted.end() && it->first < to; ++it) {
            const Rect& o = laid[it->second];
            if ((across ? o.x + o.w : o.y + o.h) > from)
                f(it->second);
        }
    }
};

// The nearest place to `meant` flush against a side of a laid box, over none of them,
// sharing at least half the shorter of the two edges (a stretch the pointer crosses
// readily, not a corner). Flush beside the box reaching furthest on a side is always
// free, so there is one.
// Whether `r` lies over none of `laid` and flush against one along at least half the
// shorter of the two edges.
bool fitsAlongHalf(const Rect& r, const std::vector<Rect>& laid)
{
    bool along = laid.empty();
    for (const Rect& b : laid) {
        if (overlapping(r, b))
            return false;
        const Side side = sideOf(b, r);
        if (side == kNoSide)
            continue;
        const bool sideways = side == kRight || side == kLeft;
        const int64_t shared = sideways ? common(b.y, b.y + b.h, r.y, r.y + r.h) : common(b.x, b.x + b.w, r.x, r.x + r.w);
        const int64_t shorter = sideways ? std::min(b.h, r.h) : std::min(b.w, r.w);
        along = along || shared >= std::max<int64_t>(1, shorter / 2);
    }
    return along;
}

// `wholeHalf`: where it is meant counts only when it shares half an edge too (a new box
// the system places), not when it merely touches (a box arranged there).
Rect join(const Rect& meant, const std::vector<Rect>& laid, bool wholeHalf = false)
{
    if (wholeHalf ? fitsAlongHalf(meant, laid) : fits(meant, laid))
        return meant;
    const Index index(laid);
    // The sides nearest first, so that the first free places found leave the far sides
    // unlooked at. Of places as near, the one on the earlier laid box and side wins.
    struct Lane {
        double nearest;
        size_t box;
        int side;
    };
    const Side sides[] = {kRight, kBelow, kLeft, kAbove};
    std::vector<Lane> lanes;
    lanes.reserve(laid.size() * 4);
    const auto laneOf = [&](const Rect& b, Side side, Rect& c, int64_t& len, int64_t& lo, int64_t& hi) {
        const bool sideways = side == kRight || side == kLeft;
        c = meant;
        if (sideways)
            c.x = side == kRight ? b.x + b.w : b.x - meant.w;
        else
            c.y = side == kBelow ? b.y + b.h : b.y - meant.h;
        len = sideways ? meant.h : meant.w;
        const int64_t share = std::max<int64_t>(1, std::min(len, sideways ? b.h : b.w) / 2);
        lo = (sideways ? b.y : b.x) - len + share;
        hi = (sideways ? b.y + b.h : b.x + b.w) - share;
    };
    for (size_t k = 0; k < laid.size(); ++k)
        for (int si = 0; si < 4; ++si) {
            Rect c;
            int64_t len = 0, lo = 0, hi = 0;
            laneOf(laid[k], sides[si], c, len, lo, hi);
            if (lo > hi)
                continue;
            const bool sideways = sides[si] == kRight || sides[si] == kLeft;
            const int64_t meantAlong = sideways ? meant.y : meant.x;
            const double across = double(sideways ? c.x - meant.x : c.y - meant.y);
            const double off = double(meantAlong < lo ? lo - meantAlong : meantAlong > hi ? meantAlong - hi : 0);
            lanes.push_back({across * across + off * off, k, si});
        }
    std::sort(lanes.begin(), lanes.end(), [](const Lane& a, const Lane& b) {
        return std::tie(a.nearest, a.box, a.side) < std::tie(b.nearest, b.box, b.side);
    });
    Rect best = meant;
    double bestDistance = std::numeric_limits<double>::infinity();
    std::pair<size_t, int> bestLane{laid.size(), 0};
    std::vector<size_t> beside;
    for (const Lane& lane : lanes) {
        if (lane.nearest > bestDistance)
            break;
        const Side side = sides[lane.side];
        const bool sideways = side == kRight || side == kLeft;
        Rect c;
        int64_t len = 0, lo = 0, hi = 0;
        laneOf(laid[lane.box], side, c, len, lo, hi);
        const std::pair<size_t, int> key{lane.box, lane.side};
        // Where it is meant, else slid along the side until it clears the boxes in its
        // way: the boxes reaching into its lane block the places along it that would lie
        // over them, and the free stretches left end at their edges or the side's ends.
        // Of two places as near, the one an earlier laid box's edge gives wins, as it would
        // were every edge tried in the order the boxes were laid.
        const int64_t meantAlong = std::clamp(sideways ? meant.y : meant.x, lo, hi);
        beside.clear();
        index.near(sideways, sideways ? c.x : c.y, sideways ? c.x + meant.w : c.y + meant.h, laid,
                   [&](size_t k) { beside.push_back(k); });
        struct Block {
            int64_t from, to; // positions strictly between are over the box
            size_t box;
        };
        std::vector<Block> blocks;
        blocks.reserve(beside.size());
        for (size_t k : beside) {
            const Rect& o = laid[k];
            blocks.push_back({sideways ? o.y - len : o.x - len, sideways ? o.y + o.h : o.x + o.w, k});
        }
        const auto blockedAt = [&](int64_t a) {
            return std::any_of(blocks.begin(), blocks.end(), [a](const Block& b) { return b.from < a && a < b.to; });
        };
        // The candidates: the meant place, each block's ends, the side's ends where some
        // edge lies beyond them.
        std::vector<std::pair<int64_t, size_t>> candidates; // position, the box giving it
        candidates.emplace_back(meantAlong, 0);
        for (const Block& b : blocks) {
            if (b.from >= lo && b.from <= hi)
                candidates.emplace_back(b.from, b.box + 1);
            if (b.to >= lo && b.to <= hi)
                candidates.emplace_back(b.to, b.box + 1);
        }
        if ((sideways ? index.minY : index.minX) - len <= lo)
            candidates.emplace_back(lo, laid.size() + 1);
        if ((sideways ? index.maxBottom : index.maxRight) >= hi)
            candidates.emplace_back(hi, laid.size() + 1);
        const int64_t meantRaw = sideways ? meant.y : meant.x;
        std::sort(candidates.begin(), candidates.end(), [&](const auto& a, const auto& b) {
            const int64_t da = a.first > meantRaw ? a.first - meantRaw : meantRaw - a.first;
            const int64_t db = b.first > meantRaw ? b.first - meantRaw : meantRaw - b.first;
            return std::tie(da, a.second) < std::tie(db, b.second);
        });
        for (const auto& [a, from] : candidates) {
            (sideways ? c.y : c.x) = a;
            const double dx = double(c.x - meant.x), dy = double(c.y - meant.y);
            const double distance = dx * dx + dy * dy;
            if (distance > bestDistance || (distance == bestDistance && key >= bestLane))
                break;
            if (blockedAt(a))
                continue;
            bestDistance = distance;
            bestLane = key;
            best = c;
            break;
        }
    }
    return best;
}

Rect rectOf(const Box& b)
{
    return {b.x, b.y, std::llround(b.w), std::llround(b.h)};
}
} // namespace

bool overlaps(const Box& a, const Box& b)
{
    return double(a.x) < double(b.x) + b.w && double(b.x) < double(a.x) + a.w && double(a.y) < double(b.y) + b.h &&
           double(b.y) < double(a.y) + a.h;
}

bool touches(const Box& a, const Box& b)
{
    return sideOf(rectOf(a), rectOf(b)) != kNoSide;
}

bool anyOverlap(const Desk& desk, const std::set<uint32_t>& skip)
{
    for (size_t i = 0; i < desk.size(); ++i) {
        if (!desk[i].shown || skip.count(desk[i].id))
            continue;
        for (size_t j = i + 1; j < desk.size(); ++j)
            if (desk[j].shown && !skip.count(desk[j].id) && overlaps(desk[i], desk[j]))
                return true;
    }
    return false;
}

Span span(const Desk& desk, const std::set<uint32_t>& skip)
{
    constexpr double inf = std::numeric_limits<double>::infinity();
    double minX = inf, minY = inf, maxX = -inf, maxY = -inf;
    for (const Box& b : desk) {
        if (!b.shown || skip.count(b.id))
            continue;
        minX = std::min(minX, double(b.x));
        minY = std::min(minY, double(b.y));
        maxX = std::max(maxX, double(b.x) + b.w);
        maxY = std::max(maxY, double(b.y) + b.h);
    }
    if (minX > maxX)
        return {};
    return {maxX - minX, maxY - minY};
}

bool withinReach(const Span& now, const Span& was)
{
    return (now.width <= kMaxSpan || now.width <= was.width) && (now.height <= kMaxSpan || now.height <= was.height);
}

Desk derive(const std::vector<Item>& items, uint32_t mainHint)
{
    const size_t n = items.size();
    if (n == 0)
        return {};
    // What an item that draws nothing occupies is immaterial until it draws again: it
    // keeps its arranged size, so what was arranged against it keeps its place.
    std::vector<Rect> arranged(n);
    std::vector<int64_t> w(n), h(n);
    for (size_t i = 0; i < n; ++i) {
        arranged[i] = items[i].arranged;
        w[i] = items[i].draws ? items[i].w : arranged[i].w;
        h[i] = items[i].draws ? items[i].h : arranged[i].h;
    }
    std::vector<std::vector<size_t>> neighbours(n);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j)
            if (sideOf(arranged[i], arranged[j]) != kNoSide) {
                neighbours[i].push_back(j);
                neighbours[j].push_back(i);
            }
    size_t main = n;
    for (size_t i = 0; i < n; ++i)
        if (items[i].draws && arranged[i].x == 0 && arranged[i].y == 0 && (main == n || items[i].id == mainHint))
            main = i;
    for (size_t i = 0; i < n && main == n; ++i)
        if (items[i].draws && items[i].id == mainHint)
            main = i;
    for (size_t i = 0; i < n && main == n; ++i)
        if (items[i].draws)
            main = i;
    if (main == n)
        main = 0;
    // The desk is laid out from one display whichever is main, and only then moved to put
    // the main display at the origin: where a grown display pushes the others must not
    // depend on which of them is main, or making another one main would move displays
    // against each other rather than shift the desk. The drawing display with the lowest
    // ID is one every process picks alike, and one that no shift of the arrangement moves.
    size_t root = n;
    for (size_t i = 0; i < n; ++i)
        if (items[i].draws && (root == n || items[i].id < items[root].id))
            root = i;
    if (root == n)
        root = main;

    // A path through displays that draw is nearer than any through one that does not,
    // so what draws keeps to what draws while it can.
    constexpr uint64_t unreached = std::numeric_limits<uint64_t>::max();
    const auto cost = [&](size_t v) { return items[v].draws ? uint64_t(1) : uint64_t(n + 1); };
    std::vector<uint64_t> distance(n, unreached);
    std::vector<bool> done(n, false);
    std::vector<Rect> placed(n);
    std::vector<Rect> laid; // the drawing boxes laid so far
    const auto lay = [&](size_t v, const Rect& meant) {
        placed[v] = items[v].draws ? join(meant, laid) : meant;
        if (items[v].draws)
            laid.push_back(placed[v]);
        done[v] = true;
    };
    size_t seed = root;
    while (seed < n) {
        // Distances within the seed's part of the arrangement (the others are done).
        std::vector<size_t> part;
        distance[seed] = 0;
        std::vector<bool> settled(n, false);
        for (;;) {
            size_t next = n;
            for (size_t i = 0; i < n; ++i)
                if (!done[i] && !settled[i] && distance[i] != unreached &&
                    (next == n || distance[i] < distance[next] ||
                     (distance[i] == distance[next] && items[i].id < items[next].id)))
                    next = i;
            if (next == n)
                break;
            settled[next] = true;
            part.push_back(next);
            for (size_t j : neighbours[next])
                if (!done[j] && !settled[j])
                    distance[j] = std::min(distance[j], distance[next] + cost(j));
        }
        // Each is laid against its neighbour nearest the root (one that draws first);
        // of those as near, one flush along a longer edge first, so one that hangs on
        // by a corner gives way to one that sits along its neighbour.
        std::vector<size_t> parent(n, n);
        std::vector<int64_t> shared(n, 0);
        for (size_t v : part) {
            for (size_t u : neighbours[v]) {
                if (!settled[u] || distance[u] >= distance[v])
                    continue;
                const auto key = [&](size_t k) { return std::tuple(distance[k], !items[k].draws, items[k].id); };
                if (parent[v] == n || key(u) < key(parent[v]))
                    parent[v] = u;
            }
            if (parent[v] < n) {
                const Rect& a = arranged[parent[v]];
                const Rect& b = arranged[v];
                shared[v] = std::max(common(a.x, a.x + a.w, b.x, b.x + b.w), common(a.y, a.y + a.h, b.y, b.y + b.h));
            }
        }
        std::stable_sort(part.begin(), part.end(), [&](size_t a, size_t b) {
            return std::tuple(distance[a], -shared[a], items[a].id) < std::tuple(distance[b], -shared[b], items[b].id);
        });
        for (size_t v : part) {
            if (v == seed) {
                Rect meant{0, 0, w[v], h[v]};
                if (v != root) {
                    meant.x = placed[root].x + arranged[v].x - arranged[root].x;
                    meant.y = placed[root].y + arranged[v].y - arranged[root].y;
                }
                lay(v, meant);
                continue;
            }
            const size_t p = parent[v];
            lay(v, layAgainst(placed[p], arranged[p], arranged[v], w[v], h[v], sideOf(arranged[p], arranged[v])));
        }
        // A part the arrangement does not link to the root: the one nearest it next, a
        // drawing one first.
        seed = n;
        double nearest = std::numeric_limits<double>::infinity();
        for (size_t i = 0; i < n; ++i) {
            if (done[i])
                continue;
            const double dx = double(arranged[i].x - arranged[root].x), dy = double(arranged[i].y - arranged[root].y);
            const double d = (items[i].draws ? 0 : 1e30) + dx * dx + dy * dy;
            if (seed == n || d < nearest) {
                seed = i;
                nearest = d;
            }
        }
    }
    const int64_t shiftX = placed[main].x, shiftY = placed[main].y;
    Desk out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i)
        out.push_back({items[i].id, clampToInt32(placed[i].x - shiftX), clampToInt32(placed[i].y - shiftY),
                       double(w[i]), double(h[i]), items[i].draws, true});
    return out;
}

std::vector<Rect> rearrange(const std::vector<Item>& items, const std::vector<Placement>& placed, uint32_t mainHint,
                            std::optional<std::pair<int64_t, int64_t>>* shift)
{
    const size_t n = items.size();
    const Desk now = derive(items, mainHint);
    // The origins are given on the desk as shown, where the main display lies at the
    // origin; the arrangement keeps its own frame, `offset` away (the main display may be
    // arranged elsewhere, say while the one arranged at the origin is switched off).
    size_t oldRoot = n;
    for (size_t i = 0; i < n; ++i)
        if (now[i].shown && now[i].x == 0 && now[i].y == 0 && oldRoot == n)
            oldRoot = i;
    const int64_t offsetX = oldRoot < n ? items[oldRoot].arranged.x : 0;
    const int64_t offsetY = oldRoot < n ? items[oldRoot].arranged.y : 0;
    std::vector<const Placement*> placementOf(n, nullptr);
    for (const Placement& p : placed)
        for (size_t i = 0; i < n; ++i)
            if (items[i].id == p.id)
                placementOf[i] = &p;
    // Every drawing display given an origin, all moved by one offset and one of them to
    // the origin: the desk shifted to make that one main. That changes no one's place, so
    // the arrangement is only shifted with it, as arranged (a display shown elsewhere for
    // the moment keeps its own place).
    {
        bool shifted = true, any = false;
        int64_t dx = 0, dy = 0;
        size_t newMain = n;
        for (size_t i = 0; i < n && shifted; ++i) {
            const Placement* p = placementOf[i];
            if (!p) {
                shifted = !items[i].draws;
                continue;
            }
            if (any && (p->x - now[i].x != dx || p->y - now[i].y != dy))
                shifted = false;
            dx = p->x - now[i].x;
            dy = p->y - now[i].y;
            any = true;
            if (items[i].draws && p->x == 0 && p->y == 0)
                newMain = i;
        }
        if (shifted && any && newMain < n && (dx != 0 || dy != 0)) {
            // The arrangement is shifted as arranged (a display shown elsewhere for the
            // moment, its neighbour grown, keeps its own place). One whose place lay where
            // the new main display's does, shown elsewhere (it gave way there), keeps the
            // place it is shown at: only the main display lies at the origin of the
            // arrangement, so every process makes the same one main.
            const int64_t ax = items[newMain].arranged.x, ay = items[newMain].arranged.y;
            std::vector<Rect> out(n);
            for (size_t i = 0; i < n; ++i) {
                out[i] = items[i].arranged;
                out[i].x -= ax;
                out[i].y -= ay;
            }
            // What was arranged against it and was shown moved with it goes with it.
            const auto awayBy = [&](size_t i) {
                return std::pair(now[i].x - now[newMain].x - out[i].x, now[i].y - now[newMain].y - out[i].y);
            };
            std::vector<bool> moved(n, false);
            for (size_t i = 0; i < n; ++i) {
                if (i == newMain || !items[i].draws || moved[i] || out[i].x != 0 || out[i].y != 0)
                    continue;
                const auto [mx, my] = awayBy(i);
                std::vector<size_t> carried{i};
                moved[i] = true;
                for (size_t k = 0; k < carried.size(); ++k)
                    for (size_t j = 0; j < n; ++j)
                        if (!moved[j] && j != newMain && sideOf(items[carried[k]].arranged, items[j].arranged) != kNoSide &&
                            awayBy(j) == std::pair(mx, my)) {
                            moved[j] = true;
                            carried.push_back(j);
                        }
                for (size_t k : carried) {
                    out[k].x += mx;
                    out[k].y += my;
                }
            }
            if (shift)
                *shift = std::pair(-ax, -ay);
            return out;
        }
    }
    // Every drawing display given an origin, the main one among them: the desk shifted
    // (to make another display main), and what draws nothing (unplugged, switched off, a
    // mirror) is carried along with the main display.
    bool wholeDesk = true;
    for (size_t i = 0; i < n; ++i)
        wholeDesk = wholeDesk && (!items[i].draws || placementOf[i]);
    int64_t shiftX = 0, shiftY = 0;
    if (wholeDesk && oldRoot < n && placementOf[oldRoot]) {
        shiftX = placementOf[oldRoot]->x;
        shiftY = placementOf[oldRoot]->y;
    }
    std::vector<Item> next = items;
    for (size_t i = 0; i < n; ++i) {
        next[i].arranged = rectOf(now[i]);
        next[i].arranged.x += shiftX;
        next[i].arranged.y += shiftY;
    }
    uint32_t root = mainHint;
    bool rootPlaced = false;
    for (size_t i = 0; i < n; ++i) {
        const Placement* p = placementOf[i];
        if (!p)
            continue;
        next[i].arranged.x = p->x;
        next[i].arranged.y = p->y;
        // Placed at the origin, it is the main display now.
        if (p->x == 0 && p->y == 0 && items[i].draws && (!rootPlaced || p->id == mainHint)) {
            rootPlaced = true;
            root = p->id;
        }
    }
    const Desk after = derive(next, root);
    size_t newRoot = n;
    for (size_t i = 0; i < n; ++i)
        if (after[i].shown && after[i].x == 0 && after[i].y == 0 && newRoot == n)
            newRoot = i;
    // Only what was placed takes the place it got; everything else keeps what the person
    // arranged, so a display shown elsewhere for the moment (its link away, a neighbour
    // grown) goes back to its own place once that passes. A new main display given the
    // origin brings the arrangement's frame there; otherwise the frame stays.
    const bool frameMoves = newRoot < n && placementOf[newRoot];
    const int64_t givenX = newRoot < n ? next[newRoot].arranged.x : 0;
    const int64_t givenY = newRoot < n ? next[newRoot].arranged.y : 0;
    const int64_t toFrameX = frameMoves ? -givenX : (newRoot < n ? items[newRoot].arranged.x : 0) - givenX;
    const int64_t toFrameY = frameMoves ? -givenY : (newRoot < n ? items[newRoot].arranged.y : 0) - givenY;
    std::vector<Rect> out(n);
    for (size_t i = 0; i < n; ++i) {
        if (placementOf[i]) {
            out[i] = rectOf(after[i]);
            out[i].x += givenX + toFrameX;
            out[i].y += givenY + toFrameY;
            continue;
        }
        out[i] = items[i].arranged;
        out[i].x += shiftX - offsetX + toFrameX;
        out[i].y += shiftY - offsetY + toFrameY;
        // Only the main display lies at the origin of the arrangement: one that lay there
        // and gave way to a display placed there keeps the place it gave way to.
        if (items[i].draws && i != newRoot && out[i].x == 0 && out[i].y == 0 && newRoot < n &&
            out[newRoot].x == 0 && out[newRoot].y == 0) {
            out[i] = rectOf(after[i]);
            out[i].x += givenX + toFrameX;
            out[i].y += givenY + toFrameY;
        }
    }
    return out;
}

namespace {
// How `a` lies against `b` in the world, as the rule ranks candidates (smaller first):
// touching along an edge or over an area, the squared gap, and the common stretch.
struct Relation {
    int apart = 0;
    int64_t gap2 = 0;
    int64_t stretch = 0;
};

Relation relationOf(const Rect& a, const Rect& b)
{
    const int64_t cx = common(a.x, a.x + a.w, b.x, b.x + b.w);
    const int64_t cy = common(a.y, a.y + a.h, b.y, b.y + b.h);
    Relation r;
    const int64_t gx = std::max<int64_t>(0, -cx), gy = std::max<int64_t>(0, -cy);
    r.gap2 = gx * gx + gy * gy;
    r.apart = ((cx > 0 && cy >= 0) || (cy > 0 && cx >= 0)) ? 0 : 1;
    r.stretch = std::max<int64_t>(0, std::max(cx, cy));
    return r;
}

// `u` placed against `anchor`, which the arrangement has at `at`: on each axis on the
// side of it the world has, as far from that edge, or (where they overlap on that axis)
// as far from its near edge.
Rect placeAgainst(const WorldDisplay& u, const WorldDisplay& anchor, const Rect& at)
{
    const auto along = [](int64_t uLo, int64_t uLen, int64_t aLo, int64_t aLen, int64_t atLo, int64_t atLen) {
        if (uLo >= aLo + aLen)
            return atLo + atLen + (uLo - (aLo + aLen));
        if (uLo + uLen <= aLo)
            return atLo - (aLo - uLo);
        return atLo + (uLo - aLo);
    };
    const Rect& W = u.world;
    const Rect& A = anchor.world;
    return {along(W.x, W.w, A.x, A.w, at.x, at.w), along(W.y, W.h, A.y, A.h, at.y, at.h), W.w, W.h};
}
} // namespace

std::vector<Rect> placeUnrecorded(const std::vector<WorldDisplay>& displays, std::vector<size_t>* order)
{
    const size_t n = displays.size();
    std::vector<Rect> out(n);
    std::vector<bool> placed(n, false), recorded(n, false);
    bool anyRecorded = false;
    for (size_t i = 0; i < n; ++i)
        if (displays[i].recorded) {
            out[i] = *displays[i].recorded;
            placed[i] = recorded[i] = anyRecorded = true;
        }
    for (size_t i = 0; i < n && !anyRecorded; ++i) {
        out[i] = displays[i].world;
        if (order)
            order->push_back(i);
    }
    if (!anyRecorded)
        return out;
    for (;;) {
        using Rank = std::tuple<int, int64_t, int, int64_t, uint32_t, uint32_t>;
        std::optional<Rank> best;
        size_t bestU = 0, bestAnchor = 0;
        for (size_t u = 0; u < n; ++u) {
            if (placed[u])
                continue;
            for (size_t a = 0; a < n; ++a) {
                if (!placed[a])
                    continue;
                const Relation r = relationOf(displays[u].world, displays[a].world);
                const Rank rank{r.apart, r.gap2, recorded[a] ? 0 : 1, -r.stretch, displays[u].id, displays[a].id};
                if (!best || rank < *best) {
                    best = rank;
                    bestU = u;
                    bestAnchor = a;
                }
            }
        }
        if (!best)
            break;
        out[bestU] = placeAgainst(displays[bestU], displays[bestAnchor], out[bestAnchor]);
        placed[bestU] = true;
        if (order)
            order->push_back(bestU);
    }
    return out;
}

std::optional<Placement> placeBeside(const Desk& desk, int64_t w, int64_t h, const Span& was)
{
    const std::vector<Placement> places = placesBeside(desk, w, h, was);
    if (places.empty())
        return std::nullopt;
    return places.front();
}

std::vector<Placement> placesBeside(const Desk& desk, int64_t w, int64_t h, const Span& was)
{
    std::vector<Rect> laid;
    int64_t minX = std::numeric_limits<int64_t>::max(), minY = minX;
    int64_t maxX = std::numeric_limits<int64_t>::min(), maxY = maxX;
    for (const Box& b : desk)
        if (b.shown) {
            const Rect r = rectOf(b);
            laid.push_back(r);
            minX = std::min(minX, r.x);
            minY = std::min(minY, r.y);
            maxX = std::max(maxX, r.x + r.w);
            maxY = std::max(maxY, r.y + r.h);
        }
    if (laid.empty())
        return {Placement{0, 0, 0}};
    const Rect candidates[] = {{maxX, 0, w, h}, {0, maxY, w, h}, {minX - w, 0, w, h}, {0, minY - h, w, h}};
    std::vector<Placement> out;
    for (const Rect& c : candidates) {
        const Rect r = join(c, laid, true);
        Desk with = desk;
        with.push_back({0, r.x, r.y, double(w), double(h), true, true});
        if (withinReach(span(with), was))
            out.push_back(Placement{0, clampToInt32(r.x), clampToInt32(r.y)});
    }
    return out;
}

} // namespace sim::desk
