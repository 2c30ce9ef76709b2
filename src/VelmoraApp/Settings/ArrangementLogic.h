#pragma once
// The arrangement canvas's geometry, apart from any widget: fitting the world onto the
// canvas, mapping, the display boxes and edge snapping. World coordinates are the
// displays' global points (y down); canvas coordinates are the canvas widget's points.
#include "Models/DisplayModels.h"
#include "Topology/ArrangementReach.h"

#include <QFont>
#include <QRectF>
#include <QString>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace velmora::app {

struct CanvasLayout {
    double scale = 0.1;
    double worldCenterX = 0;
    double worldCenterY = 0;
    double canvasWidth = 0;
    double canvasHeight = 0;

    double canvasX(double worldX) const { return canvasWidth / 2 + (worldX - worldCenterX) * scale; }
    double canvasY(double worldY) const { return canvasHeight / 2 + (worldY - worldCenterY) * scale; }
};

using DraftOrigins = std::map<uint32_t, CGPoint>;

struct SnapResult {
    CGPoint point;
    std::optional<double> guideX;
    std::optional<double> guideY;
};

// Online and enabled displays, in list order.
std::vector<DisplayInfo> activeDisplaysOf(const std::vector<DisplayInfo>& displays);
// Every display's bounds origin by ID (a later duplicate wins).
DraftOrigins draftsFromDisplays(const std::vector<DisplayInfo>& displays);
// The draft origin, else the bounds origin.
CGPoint effectiveOrigin(const DisplayInfo& display, const DraftOrigins& drafts);
// Width and height of the bounds, never negative (NaN counts as 0).
CGSize displaySize(const DisplayInfo& display);

// Fits the displays' extent with a scale between 0.035 and 0.16; an extent too wide for
// the canvas even at 0.035 gets the smaller scale that keeps every box in view.
CanvasLayout computeCanvasMetrics(const std::vector<DisplayInfo>& active, const DraftOrigins& drafts, double width,
                                  double height);
// The display whose desktop a display shows: the active display it mirrors, else itself.
uint32_t mirrorSetSource(const DisplayInfo& display, const std::vector<DisplayInfo>& active);

// One box of the canvas. The displays of a mirror set all show their source's desktop,
// so the set is one box, at the source's place, naming every member; a drag moves the
// source, which the system keeps its mirrors on.
struct CanvasBox {
    uint32_t displayID = 0;        // the source
    std::vector<uint32_t> members; // the source, then its mirrors in list order
    QRectF rect;
};
// The boxes in canvas points, in list order of their sources. A box is the display's
// scaled world rectangle, centred where the display is, grown towards 72 × 50 only into
// room no other box and no canvas edge takes (evenly about its centre where both sides
// have room): a small or rotated display's box never covers its neighbour's, and an
// edge the desk shares stays shared on the canvas. With no room it stays smaller.
std::vector<CanvasBox> canvasBoxes(const std::vector<DisplayInfo>& active, const DraftOrigins& drafts,
                                   const CanvasLayout& layout);

// Nearest whole number, halves away from zero, limited to the 32-bit range the topology
// service works in (NaN becomes 0).
double roundCoordinate(double value);
// A typed coordinate limited to ±kMaxArrangementSpan: no display of a desk can sit
// farther from another one and still be reached.
int64_t clampTypedCoordinate(int64_t value);

// The active display that the drafts would leave out of reach of the others (the rule
// the system applies to every change of the desk), or nullopt.
std::optional<uint32_t> draftDisplayOutOfReach(const std::vector<DisplayInfo>& active, const DraftOrigins& drafts);
// The page's refusal of such drafts.
QString outOfReachMessage(const QString& displayName);

// The status line of an applied arrangement: "已应用新的显示器拓扑排列", followed, for each
// display the system put elsewhere than `requested` (the drafts applied, judged against
// `before`, the list they were made from; a shift of the whole desk that keeps the main
// display at the origin moves none), by "；「<name>」已被系统移至 (x, y)" with the place it
// took in `after`, the refreshed list.
QString appliedArrangementMessage(const std::vector<DisplayInfo>& before, const DraftOrigins& requested,
                                  const std::vector<DisplayInfo>& after);

SnapResult snapOrigin(CGPoint proposed, const DisplayInfo& moving, double scale,
                      const std::vector<DisplayInfo>& active, const DraftOrigins& drafts);

// "1920×1080", "(1920, 0)", and the inspector's coordinate line.
QString boxSizeText(const DisplayInfo& display);
QString boxOriginText(CGPoint origin);
QString inspectorLine(const DisplayInfo& display, CGPoint origin);

// A line of a display box fitted to the box's width: in its own font when it fits, else
// in a smaller one (down to kMinBoxLinePixelSize), else, at that size, cut at its end
// with "…" (the box's tooltip then holds the whole line). A number is never cut at its
// front nor shown as another number.
inline constexpr int kMinBoxLinePixelSize = 8;
struct FittedBoxLine {
    QString text;
    QFont font;
    bool cut = false;
};
FittedBoxLine fitBoxLine(const QString& whole, const QFont& font, double width);

// Where a display box draws its lines (title, size, origin, mirror badge: their heights,
// top to bottom, 3 points apart). They are centred in the box's content area, 6 points
// in from its edges and below the main display's menu-bar strip; a box too low for that
// lets them into its padding, and one too low for them all draws only the lines whose
// whole height fits between the strip and its border, dropping lines from the bottom, so
// no line is ever cut across. Returns the rectangles of the lines drawn (as wide as the
// content area), fewer than `heights` when lines were dropped.
inline constexpr double kBoxLineSpacing = 3;
inline constexpr double kBoxPadding = 6;
std::vector<QRectF> placeBoxLines(const QRectF& box, double stripHeight, double borderWidth,
                                  const std::vector<double>& heights);
// The part of a box lines may take: inside its border and below its strip.
QRectF boxLineRoom(const QRectF& box, double stripHeight, double borderWidth);

} // namespace velmora::app
