/*
 * Turns the display list and the draft origins into the arrangement page's geometry and texts:
 * which displays are active, the scale and centre that fit them on the canvas, one box per mirror
 * set grown to a minimum size, edge snapping during a drag, and the fitting and placing of the
 * text lines inside a box. Functions that take drafts read each position through effectiveOrigin,
 * so an unapplied edit wins over the display's own bounds. Origins leave rounded and clamped to
 * the 32-bit range. The applied-arrangement text compares requested and resulting origins after
 * undoing the shift the main display caused.
 */
#include "Settings/ArrangementLogic.h"

#include "Models/DisplayText.h"
#include "Theme/Formatters.h"

#include <QFontMetricsF>

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmora::app {

namespace {
constexpr double kInt32Min = static_cast<double>(std::numeric_limits<int32_t>::min());
constexpr double kInt32Max = static_cast<double>(std::numeric_limits<int32_t>::max());

// NaN or infinity becomes the fallback, so one bad bound cannot poison the min/max extents or the
// scale.
double finiteOr(double v, double fallback)
{
    return std::isfinite(v) ? v : fallback;
}
} // namespace

std::vector<DisplayInfo> activeDisplaysOf(const std::vector<DisplayInfo>& displays)
{
    std::vector<DisplayInfo> out;
    for (const DisplayInfo& d : displays)
        if (d.isOnline && d.isEnabled)
            out.push_back(d);
    return out;
}

// Map assignment: when an ID repeats, the later display's origin wins.
DraftOrigins draftsFromDisplays(const std::vector<DisplayInfo>& displays)
{
    DraftOrigins drafts;
    for (const DisplayInfo& d : displays)
        drafts[d.id] = d.bounds.origin;
    return drafts;
}

CGPoint effectiveOrigin(const DisplayInfo& display, const DraftOrigins& drafts)
{
    auto it = drafts.find(display.id);
    return it != drafts.end() ? it->second : display.bounds.origin;
}

// Non-finite sizes count as 0 and negative ones by their magnitude, so every box has a
// non-negative width and height.
CGSize displaySize(const DisplayInfo& display)
{
    const double w = finiteOr(display.bounds.size.width, 0);
    const double h = finiteOr(display.bounds.size.height, 0);
    return CGSize{std::fabs(w), std::fabs(h)};
}

CanvasLayout computeCanvasMetrics(const std::vector<DisplayInfo>& active, const DraftOrigins& drafts, double width,
                                  double height)
{
    CanvasLayout layout;
    layout.canvasWidth = width;
    layout.canvasHeight = height;
    // With no active displays the layout carries only the canvas size.
    if (active.empty())
        return layout;
    double minX = std::numeric_limits<double>::infinity(), minY = minX;
    double maxX = -minX, maxY = -minX;
    for (const DisplayInfo& d : active) {
        const CGPoint o = effectiveOrigin(d, drafts);
        const CGSize s = displaySize(d);
        const double x = finiteOr(o.x, 0), y = finiteOr(o.y, 0);
        minX = std::min(minX, x);
        minY = std::min(minY, y);
        maxX = std::max(maxX, x + s.width);
        maxY = std::max(maxY, y + s.height);
    }
    // The 1.45 and 1.65 factors leave space around the desk; the 1600 and 1000 floors keep a small
    // desk from zooming in. Example: a 640×360 canvas and one 1920×1080 display give scaleX =
    // 580/2784 ≈ 0.208 and scaleY = 300/1782 ≈ 0.168, clamped to 0.16.
    const double scaleX = (width - 60) / std::max((maxX - minX) * 1.45, 1600.0);
    const double scaleY = (height - 60) / std::max((maxY - minY) * 1.65, 1000.0);
    double scale = std::min(scaleX, scaleY);
    // Only a NaN or infinite canvas size gets here, since each divisor is at least 1000.
    if (!std::isfinite(scale))
        scale = 0.035;
    scale = std::clamp(scale, 0.035, 0.16);
    // Every box, at least 72 × 50, keeps a 30-point margin inside the canvas: a desk
    // wider than the lower limit shows shrunk rather than leaving displays off the canvas
    // where they could not be dragged back.
    const double inView = std::min((width - 60 - 72) / (maxX - minX), (height - 60 - 50) / (maxY - minY));
    // In that example inView = min(508/1920, 250/1080) ≈ 0.231 is not below 0.16, so 0.16 stays; a
    // zero extent (infinite) or a canvas too small (negative) is ignored.
    if (std::isfinite(inView) && inView > 0 && inView < scale)
        scale = inView;
    layout.scale = scale;
    layout.worldCenterX = (minX + maxX) / 2;
    layout.worldCenterY = (minY + maxY) / 2;
    return layout;
}

namespace {
constexpr double kMinBoxWidth = 72;
constexpr double kMinBoxHeight = 50;
// Boxes of adjacent displays meet within rounding; closer than this they touch.
constexpr double kTouching = 1e-6;

// The display's world rectangle on the canvas, not yet grown to the minimum size.
QRectF scaledDisplayRect(const DisplayInfo& display, const DraftOrigins& drafts, const CanvasLayout& layout)
{
    const CGPoint o = effectiveOrigin(display, drafts);
    const CGSize s = displaySize(display);
    const double w = s.width * layout.scale;
    const double h = s.height * layout.scale;
    // The rectangle is placed by its mapped centre, then sized by the scale.
    const double cx = layout.canvasX(finiteOr(o.x, 0) + s.width / 2);
    const double cy = layout.canvasY(finiteOr(o.y, 0) + s.height / 2);
    return QRectF(cx - w / 2, cy - h / 2, w, h);
}

// Widens the span [lo, hi] to `wanted`: evenly about its centre as far as the room on
// each side allows, then into what is left on the other side.
void growSpan(double& lo, double& hi, double wanted, double roomBefore, double roomAfter)
{
    // Example: a 40-wide span grown to 72 has extra 32; with roomBefore 5 and roomAfter 100 the
    // first pass gives 5 and 16, and the second hands the unused 11 to the other side, giving 5
    // and 27. With too little room on both sides the span stays below `wanted`.
    const double extra = wanted - (hi - lo);
    // Written negated so a NaN extra also returns unchanged.
    if (!(extra > 0))
        return;
    double before = std::min(extra / 2, roomBefore);
    double after = std::min(extra / 2, roomAfter);
    before = std::min(extra - after, roomBefore);
    after = std::min(extra - before, roomAfter);
    lo -= before;
    hi += after;
}

// Grows every box to `wanted` along one axis (x when `horizontal`) into the room the
// other boxes, as they stand, and the canvas leave it.
void growBoxes(std::vector<CanvasBox>& boxes, bool horizontal, double wanted, const CanvasLayout& layout)
{
    const auto lo = [&](const QRectF& r) { return horizontal ? r.left() : r.top(); };
    const auto hi = [&](const QRectF& r) { return horizontal ? r.right() : r.bottom(); };
    const auto acrossLo = [&](const QRectF& r) { return horizontal ? r.top() : r.left(); };
    const auto acrossHi = [&](const QRectF& r) { return horizontal ? r.bottom() : r.right(); };
    const double end = horizontal ? layout.canvasWidth : layout.canvasHeight;
    for (CanvasBox& b : boxes) {
        double start = lo(b.rect), stop = hi(b.rect);
        // A box already past a canvas edge gets no room on that side.
        double roomBefore = std::max(0.0, start), roomAfter = std::max(0.0, end - stop);
        // Boxes are grown in place in vector order, so a later box measures its room against the
        // earlier boxes' grown rectangles.
        for (const CanvasBox& o : boxes) {
            if (&o == &b)
                continue;
            // Only a box beside this one along the axis can be run into.
            if (std::min(acrossHi(b.rect), acrossHi(o.rect)) - std::max(acrossLo(b.rect), acrossLo(o.rect)) <= kTouching)
                continue;
            // A box overlapping this one along the axis is neither before nor after it and limits
            // neither side.
            if (hi(o.rect) <= start + kTouching)
                roomBefore = std::min(roomBefore, std::max(0.0, start - hi(o.rect)));
            else if (lo(o.rect) >= stop - kTouching)
                roomAfter = std::min(roomAfter, std::max(0.0, lo(o.rect) - stop));
        }
        growSpan(start, stop, wanted, roomBefore, roomAfter);
        if (horizontal)
            b.rect = QRectF(start, b.rect.top(), stop - start, b.rect.height());
        else
            b.rect = QRectF(b.rect.left(), start, b.rect.width(), stop - start);
    }
}
} // namespace

// Follows mirrorsDisplayID while the display is in a mirror set. Example: A mirrors B, B mirrors
// C, all active: A resolves to C. A target missing from `active` ends the walk at the last display
// found.
uint32_t mirrorSetSource(const DisplayInfo& display, const std::vector<DisplayInfo>& active)
{
    // Followed through a mirror of a mirror. A loop (a list caught mid-change) has no
    // source: each of its displays stands for itself.
    std::vector<uint32_t> seen{display.id};
    const DisplayInfo* at = &display;
    while (at->isInMirrorSet && at->mirrorsDisplayID) {
        const uint32_t next = *at->mirrorsDisplayID;
        const auto it = std::find_if(active.begin(), active.end(), [&](const DisplayInfo& d) { return d.id == next; });
        if (it == active.end())
            break;
        if (std::find(seen.begin(), seen.end(), next) != seen.end())
            return display.id;
        seen.push_back(next);
        at = &*it;
    }
    return at->id;
}

std::vector<CanvasBox> canvasBoxes(const std::vector<DisplayInfo>& active, const DraftOrigins& drafts,
                                   const CanvasLayout& layout)
{
    std::vector<CanvasBox> boxes;
    for (const DisplayInfo& d : active) {
        // Only a set's source makes a box; the displays mirroring it become its members.
        if (mirrorSetSource(d, active) != d.id)
            continue;
        if (std::any_of(boxes.begin(), boxes.end(), [&](const CanvasBox& b) { return b.displayID == d.id; }))
            continue; // a repeated ID draws once
        CanvasBox box{d.id, {d.id}, scaledDisplayRect(d, drafts, layout)};
        // Collects every display whose chain ends here, mirrors of mirrors included.
        for (const DisplayInfo& m : active)
            if (m.id != d.id && mirrorSetSource(m, active) == d.id)
                box.members.push_back(m.id);
        boxes.push_back(std::move(box));
    }
    // Width first, so the height pass measures its room against the widened boxes.
    growBoxes(boxes, true, kMinBoxWidth, layout);
    growBoxes(boxes, false, kMinBoxHeight, layout);
    return boxes;
}

double roundCoordinate(double value)
{
    if (std::isnan(value))
        return 0;
    // Infinities clamp to the limits; halves round away from zero.
    return std::clamp(std::round(value), kInt32Min, kInt32Max);
}

int64_t clampTypedCoordinate(int64_t value)
{
    const auto limit = static_cast<int64_t>(kMaxArrangementSpan);
    // Typed values are held to plus or minus kMaxArrangementSpan.
    return std::clamp<int64_t>(value, -limit, limit);
}

std::optional<uint32_t> draftDisplayOutOfReach(const std::vector<DisplayInfo>& active, const DraftOrigins& drafts)
{
    // Each active display appears in both lists with the same size: current bounds before, draft
    // origin after, so displayPutOutOfReach judges the move alone.
    std::vector<PlacedDisplay> before, after;
    for (const DisplayInfo& d : active) {
        before.push_back({d.id, d.bounds});
        after.push_back({d.id, CGRect{effectiveOrigin(d, drafts), d.bounds.size}});
    }
    return displayPutOutOfReach(before, after);
}

QString outOfReachMessage(const QString& displayName)
{
    return QStringLiteral("应用排列失败: 「%1」离其他显示器太远%2。").arg(oneLineText(displayName), reachLimitText());
}

QString appliedArrangementMessage(const std::vector<DisplayInfo>& before, const DraftOrigins& requested,
                                  const std::vector<DisplayInfo>& after)
{
    QString message = QStringLiteral("已应用新的显示器拓扑排列");
    const auto find = [](const std::vector<DisplayInfo>& list, uint32_t id) -> const DisplayInfo* {
        const auto it = std::find_if(list.begin(), list.end(), [&](const DisplayInfo& d) { return d.id == id; });
        return it != list.end() ? &*it : nullptr;
    };
    // The system keeps the main display at the origin by shifting the whole desk: the
    // places are judged relative to where the main display went.
    double shiftX = 0, shiftY = 0;
    const auto main = std::find_if(before.begin(), before.end(), [](const DisplayInfo& d) { return d.isMain; });
    // Without a main display before, or without a request for it, the shift stays zero.
    if (main != before.end() && requested.count(main->id))
        if (const DisplayInfo* now = find(after, main->id)) {
            shiftX = now->bounds.origin.x - requested.at(main->id).x;
            shiftY = now->bounds.origin.y - requested.at(main->id).y;
        }
    const std::vector<DisplayInfo> active = activeDisplaysOf(after);
    for (const DisplayInfo& d : active) {
        // A mirror shows its source's desktop wherever that went.
        if (mirrorSetSource(d, active) != d.id || !requested.count(d.id))
            continue;
        const DisplayInfo* was = find(before, d.id);
        // Displays that were offline or disabled before had no place the user saw, so a move of
        // theirs is not reported.
        if (!was || !was->isOnline || !was->isEnabled)
            continue;
        const CGPoint wanted = requested.at(d.id);
        const CGPoint put = d.bounds.origin;
        // Compared after rounding so sub-point differences are not reported as moves.
        if (roundCoordinate(wanted.x + shiftX) == roundCoordinate(put.x)
            && roundCoordinate(wanted.y + shiftY) == roundCoordinate(put.y))
            continue;
        message += QStringLiteral("；「%1」已被系统移至 %2").arg(oneLineText(d.name), boxOriginText(put));
    }
    return message;
}

SnapResult snapOrigin(CGPoint p, const DisplayInfo& moving, double scale, const std::vector<DisplayInfo>& active,
                      const DraftOrigins& drafts)
{
    // The threshold is 16 canvas points expressed in world units; at scale 0.16 it is 100. The
    // 0.04 floor caps it at 400 world units when the scale is at its 0.035 minimum.
    const double threshold = 16.0 / std::max(scale, 0.04);
    double bestX = threshold, bestY = threshold;
    double snappedX = p.x, snappedY = p.y;
    std::optional<double> guideX, guideY;
    const CGSize m = displaySize(moving);
    for (const DisplayInfo& other : active) {
        if (other.id == moving.id)
            continue;
        const CGPoint o = effectiveOrigin(other, drafts);
        const CGSize s = displaySize(other);
        // Candidate left edges for the moving display: aligned with the other's left, butted to
        // its right, its right edge butted to the other's left, right edges aligned. The guide is
        // the other display's edge the alignment uses.
        const std::pair<double, double> xs[] = {
            {o.x, o.x}, {o.x + s.width, o.x + s.width}, {o.x - m.width, o.x}, {o.x + s.width - m.width, o.x + s.width}};
        for (const auto& [candidate, guide] : xs) {
            const double d = std::fabs(p.x - candidate);
            // Strictly closer only, so a tie keeps the earlier candidate; each axis snaps on its
            // own, and with nothing in range p stays and the guide stays empty.
            if (d < bestX) {
                bestX = d;
                snappedX = candidate;
                guideX = guide;
            }
        }
        const std::pair<double, double> ys[] = {{o.y, o.y},
                                                {o.y + s.height, o.y + s.height},
                                                {o.y - m.height, o.y},
                                                {o.y + s.height - m.height, o.y + s.height}};
        for (const auto& [candidate, guide] : ys) {
            const double d = std::fabs(p.y - candidate);
            if (d < bestY) {
                bestY = d;
                snappedY = candidate;
                guideY = guide;
            }
        }
    }
    return SnapResult{CGPoint{roundCoordinate(snappedX), roundCoordinate(snappedY)}, guideX, guideY};
}

QString boxSizeText(const DisplayInfo& display)
{
    return formatSize(display.bounds.size.width, display.bounds.size.height);
}

QString boxOriginText(CGPoint origin)
{
    return QStringLiteral("(") + formatTruncatedInteger(origin.x) + QStringLiteral(", ")
        + formatTruncatedInteger(origin.y) + QStringLiteral(")");
}

QString inspectorLine(const DisplayInfo& display, CGPoint origin)
{
    return QStringLiteral("当前实时坐标: (") + formatTruncatedInteger(origin.x) + QStringLiteral(", ")
        + formatTruncatedInteger(origin.y) + QStringLiteral(") · 尺寸: ") + boxSizeText(display);
}

// Returns the text unchanged when it fits; otherwise shrinks the font one unit at a time down to
// kMinBoxLinePixelSize, and if nothing fits, elides at the smallest size tried and marks the line
// cut. A font already at the minimum is elided at its own size.
FittedBoxLine fitBoxLine(const QString& whole, const QFont& font, double width)
{
    FittedBoxLine line{whole, font, false};
    const auto fits = [&](const QFont& f, const QString& text) {
        return QFontMetricsF(f).horizontalAdvance(text) <= width;
    };
    if (fits(font, whole))
        return line;
    // Pixel-sized fonts (the theme's) shrink a pixel at a time, others by points.
    const bool pixels = font.pixelSize() > 0;
    // Qt reports pixelSize() as -1 for a point-sized font, which picks the point branch.
    const double start = pixels ? font.pixelSize() : font.pointSizeF();
    for (double size = start - 1; size >= kMinBoxLinePixelSize; size -= 1) {
        if (pixels)
            line.font.setPixelSize(int(size));
        else
            line.font.setPointSizeF(size);
        if (fits(line.font, whole))
            return line;
    }
    // A negative width is held at zero for the elision.
    line.text = QFontMetricsF(line.font).elidedText(whole, Qt::ElideRight, std::max(0.0, width));
    line.cut = true;
    return line;
}

QRectF boxLineRoom(const QRectF& box, double stripHeight, double borderWidth)
{
    // The lines start below the strip or the border, whichever is taller, and leave kBoxPadding on
    // each side; a box too small yields zero width or height, never negative.
    const double top = box.top() + std::max(stripHeight, borderWidth);
    const double bottom = std::max(top, box.bottom() - borderWidth);
    return QRectF(box.left() + kBoxPadding, top, std::max(0.0, box.width() - 2 * kBoxPadding), bottom - top);
}

std::vector<QRectF> placeBoxLines(const QRectF& box, double stripHeight, double borderWidth,
                                  const std::vector<double>& heights)
{
    const QRectF room = boxLineRoom(box, stripHeight, borderWidth);
    std::vector<double> kept;
    double total = 0;
    // Lines are taken in order while they fit with spacing; the first that does not fit drops it
    // and all after it, even shorter ones. A NaN height also stops here.
    for (double h : heights) {
        const double next = total + (kept.empty() ? 0 : kBoxLineSpacing) + h;
        if (!(next <= room.height()))
            break;
        total = next;
        kept.push_back(h);
    }
    const double contentTop = box.top() + stripHeight + kBoxPadding;
    const double contentBottom = box.bottom() - kBoxPadding;
    // Centred in the padded area below the strip, then clamped into the room; total never exceeds
    // the room's height, so the clamp bounds stay ordered.
    const double centred = (contentTop + contentBottom) / 2 - total / 2;
    double y = std::clamp(centred, room.top(), room.bottom() - total);
    std::vector<QRectF> rects;
    for (double h : kept) {
        rects.emplace_back(room.left(), y, room.width(), h);
        y += h + kBoxLineSpacing;
    }
    return rects;
}

} // namespace velmora::app
