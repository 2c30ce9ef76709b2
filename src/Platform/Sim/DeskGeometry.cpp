#include "Platform/Sim/DeskGeometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sim::desk {

namespace {
int64_t clampToInt32(int64_t v)
{
    return std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
}

// The two ends of a box along one axis, and its stretch across it.
struct Along {
    double lo, hi, acrossLo, acrossHi;
};

Along along(const Box& b, bool horizontal)
{
    if (horizontal)
        return {double(b.x), double(b.x) + b.w, double(b.y), double(b.y) + b.h};
    return {double(b.y), double(b.y) + b.h, double(b.x), double(b.x) + b.w};
}

// Changes the length of box `index` along one axis to `length` and carries the boxes
// touching its moving edge along.
void stretch(Desk& desk, size_t index, bool horizontal, double length, const std::set<uint32_t>& fixed)
{
    Box& r = desk[index];
    const double old = horizontal ? r.w : r.h;
    const int64_t step = std::llround(length - old);
    if (horizontal)
        r.w = length;
    else
        r.h = length;
    if (step == 0 || !r.shown)
        return;
    const Along a = along(Box{r.id, r.x, r.y, horizontal ? old : r.w, horizontal ? r.h : old, true, true},
                          horizontal);
    // Wholly before the main display: the edge toward it stays, the far one moves back.
    const bool backward = a.hi <= 0;
    std::vector<size_t> chain{index};
    std::vector<Along> reach{a};
    std::vector<bool> in(desk.size(), false);
    in[index] = true;
    for (size_t k = 0; k < chain.size(); ++k) {
        const Along m = reach[k]; // a copy: the loop below grows `reach`
        for (size_t j = 0; j < desk.size(); ++j) {
            const Box& b = desk[j];
            if (in[j] || !b.shown || fixed.count(b.id))
                continue;
            const Along o = along(b, horizontal);
            const bool touches = backward ? o.hi == m.lo : o.lo == m.hi;
            if (!touches || !(o.acrossLo < m.acrossHi && m.acrossLo < o.acrossHi))
                continue;
            in[j] = true;
            chain.push_back(j);
            reach.push_back(o);
        }
    }
    for (size_t k = 0; k < chain.size(); ++k) {
        if (chain[k] == index && !backward)
            continue; // its near edge stays
        Box& b = desk[chain[k]];
        (horizontal ? b.x : b.y) += backward ? -step : step;
    }
}

// The shown boxes a change laid over others, in the order they give way (see settle).
std::vector<uint32_t> laidOverOthers(const Desk& L, const Change& change, const std::set<uint32_t>& skip)
{
    const Desk& before = change.before;
    std::vector<size_t> order;
    const auto moved = [&](size_t i) { return L[i].x != before[i].x || L[i].y != before[i].y; };
    for (int pass = 0; pass < 3; ++pass)
        for (size_t i = 0; i < L.size(); ++i) {
            const bool placed = change.placedByChange.count(L[i].id) && moved(i);
            const bool resized = L[i].w != before[i].w || L[i].h != before[i].h;
            if ((pass == 0 && placed) || (pass == 1 && !placed && moved(i)) ||
                (pass == 2 && !placed && !moved(i) && resized))
                order.push_back(i);
        }
    std::set<uint32_t> gone = skip;
    std::vector<uint32_t> out;
    for (size_t i : order) {
        if (!L[i].shown || gone.count(L[i].id))
            continue;
        for (size_t j = 0; j < L.size(); ++j) {
            if (j == i || !L[j].shown || gone.count(L[j].id) || !overlaps(L[i], L[j]))
                continue;
            if (before[i].shown && before[j].shown && overlaps(before[i], before[j]))
                continue;
            // The main display, grown where it stands, keeps the origin: the one it
            // covers gives way instead.
            const size_t giving = (!moved(i) && L[i].x == 0 && L[i].y == 0) ? j : i;
            gone.insert(L[giving].id);
            out.push_back(L[giving].id);
            if (giving == i)
                break;
        }
    }
    return out;
}

size_t indexOf(const Desk& desk, uint32_t id)
{
    for (size_t i = 0; i < desk.size(); ++i)
        if (desk[i].id == id)
            return i;
    return desk.size();
}
} // namespace

bool overlaps(const Box& a, const Box& b)
{
    return double(a.x) < double(b.x) + b.w && double(b.x) < double(a.x) + a.w && double(a.y) < double(b.y) + b.h &&
           double(b.y) < double(a.y) + a.h;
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

void resize(Desk& desk, size_t index, double w, double h, const std::set<uint32_t>& fixed)
{
    const double dw = w - desk[index].w;
    const double dh = h - desk[index].h;
    if (dw < 0)
        stretch(desk, index, true, w, fixed);
    if (dh < 0)
        stretch(desk, index, false, h, fixed);
    if (dh > 0)
        stretch(desk, index, false, h, fixed);
    if (dw > 0)
        stretch(desk, index, true, w, fixed);
}

bool placeBeside(Desk& desk, size_t index, const std::set<uint32_t>& unsettled, const Span& was, bool keepPlace,
                 bool onlyWhereItIs)
{
    Box& e = desk[index];
    std::set<uint32_t> skip = unsettled;
    skip.erase(e.id);
    constexpr double inf = std::numeric_limits<double>::infinity();
    double minX = inf, minY = inf, maxX = -inf, maxY = -inf;
    bool clash = false;
    for (const Box& o : desk) {
        if (o.id == e.id || !o.shown || skip.count(o.id))
            continue;
        clash = clash || overlaps(e, o);
        minX = std::min(minX, double(o.x));
        minY = std::min(minY, double(o.y));
        maxX = std::max(maxX, double(o.x) + o.w);
        maxY = std::max(maxY, double(o.y) + o.h);
    }
    if (minX > maxX)
        return true; // nothing else is shown: wherever it is, it starts the desk
    const auto fits = [&] { return withinReach(span(desk, skip), was); };
    if (keepPlace && !clash && fits())
        return true;
    if (onlyWhereItIs)
        return false;
    const int64_t x = e.x, y = e.y;
    const int64_t candidates[][2] = {
        {int64_t(std::ceil(maxX)), 0},
        {0, int64_t(std::ceil(maxY))},
        {int64_t(std::floor(minX)) - int64_t(std::ceil(e.w)), 0},
        {0, int64_t(std::floor(minY)) - int64_t(std::ceil(e.h))},
    };
    for (const auto& [cx, cy] : candidates) {
        e.x = cx;
        e.y = cy;
        if (fits())
            return true;
    }
    e.x = x;
    e.y = y;
    return false;
}

Outcome settle(Desk& L, const std::set<uint32_t>& placeAnew, uint32_t previousMain, std::optional<Span> was,
               std::set<uint32_t>* takenOff, const Change* change)
{
    const Span before = was.value_or(Span{std::numeric_limits<double>::infinity(),
                                          std::numeric_limits<double>::infinity()});
    std::set<uint32_t> unsettled;
    for (uint32_t id : placeAnew)
        if (size_t i = indexOf(L, id); i < L.size() && L[i].shown)
            unsettled.insert(id);
    const std::set<uint32_t> comingBack = unsettled;
    const std::vector<uint32_t> landed = change ? laidOverOthers(L, *change, comingBack) : std::vector<uint32_t>{};
    unsettled.insert(landed.begin(), landed.end());
    for (uint32_t id : comingBack) {
        const size_t i = indexOf(L, id);
        if (!placeBeside(L, i, unsettled, before, true)) {
            if (!takenOff)
                return Outcome::outOfReach;
            L[i].online = false;
            L[i].shown = false;
            takenOff->insert(id);
        }
        unsettled.erase(id);
    }
    for (uint32_t id : landed) {
        const size_t i = indexOf(L, id);
        Box& e = L[i];
        const Box& old = change->before[i];
        const int64_t x = e.x, y = e.y;
        bool placed = placeBeside(L, i, unsettled, before, true, true);
        if (!placed) {
            e.x = old.x;
            e.y = old.y;
            placed = placeBeside(L, i, unsettled, before, true, true) || placeBeside(L, i, unsettled, before, false);
        }
        if (!placed) {
            if (!takenOff)
                return Outcome::outOfReach;
            e.x = x;
            e.y = y;
        }
        unsettled.erase(id);
    }
    if (!takenOff && !withinReach(span(L), before))
        return Outcome::outOfReach;
    const bool mainAtOrigin = std::any_of(L.begin(), L.end(), [](const Box& b) { return b.shown && b.x == 0 && b.y == 0; });
    if (!mainAtOrigin) {
        size_t anchor = indexOf(L, previousMain);
        if (anchor == L.size() || !L[anchor].shown)
            anchor = size_t(std::find_if(L.begin(), L.end(), [](const Box& b) { return b.shown; }) - L.begin());
        if (anchor < L.size()) {
            const int64_t dx = L[anchor].x;
            const int64_t dy = L[anchor].y;
            for (Box& b : L) {
                if (!b.online)
                    continue;
                b.x -= dx;
                b.y -= dy;
            }
        }
    }
    for (Box& b : L) {
        b.x = clampToInt32(b.x);
        b.y = clampToInt32(b.y);
    }
    return Outcome::settled;
}

} // namespace sim::desk
