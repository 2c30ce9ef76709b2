/*
 * Holds an editable arrangement of the active displays as a map of draft origins, kept apart from
 * the system layout until the user applies it. The canvas paints one box per display or mirror set
 * from those drafts. Its presses, drags and arrow keys call back into the page through tapDisplay,
 * dragChanged and dragEnded, and the page then repaints the canvas and updates the inspector. The
 * inspector's X/Y fields, mirror picker and main-display button act on the selected display.
 * Applying, mirroring and changing the main display go through the coordinator's topology service,
 * and each success is followed by refreshAll. Refresh requests pass through gate_, which calls
 * refresh().
 */
#include "Settings/ArrangementCanvasView.h"

#include "Core/DisplayCoordinator.h"
#include "Models/DisplayText.h"
#include "Settings/PageSupport.h"
#include "Theme/AlertPresenter.h"
#include "Theme/ElidingLabel.h"
#include "Theme/GlassComponents.h"
#include "Theme/KeyboardFocus.h"
#include "Theme/LiquidGlassTheme.h"
#include "Theme/SymbolGlyphs.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace velmora::app {

namespace {

// This is the narrowest an origin field gets. showOriginText widens a field beyond it when the
// number needs more room.
constexpr int kOriginFieldWidth = 72;

// A TopologyError supplies its own description; any other exception falls back to its what() text,
// read as UTF-8.
QString errorText(const std::exception& e)
{
    if (const auto* t = dynamic_cast<const TopologyError*>(&e))
        return t->errorDescription();
    return QString::fromUtf8(e.what());
}

// The value is rounded by roundCoordinate, then written as a whole number in the current locale,
// so group separators may appear. parseTypedNumber reads this format back first.
QString typedNumberText(double value)
{
    const double r = roundCoordinate(value);
    return QLocale().toString(static_cast<qlonglong>(r));
}

// An origin field shows its whole number: it widens for a long one (a desk stored far
// out) rather than scrolling its first digits out of sight.
void showOriginText(QLineEdit* field, double value)
{
    field->setText(typedNumberText(value));
    // The cursor goes to the start so that, if the text still overflows, the leading digits stay
    // visible.
    field->setCursorPosition(0);
    QStyleOptionFrame option;
    option.initFrom(field);
    // The text advance plus 8 px of padding is run through the style's line-edit sizing, which
    // adds the frame. The result never drops below kOriginFieldWidth.
    const int textWidth = field->fontMetrics().horizontalAdvance(field->text()) + 2 * 4;
    const QSize needed = field->style()->sizeFromContents(QStyle::CT_LineEdit, &option, QSize(textWidth, 0), field);
    field->setFixedWidth(std::max(kOriginFieldWidth, needed.width()));
}

// The current locale is tried first, so text written by typedNumberText parses back. The C locale
// is the fallback for plain digits. Both attempts trim whitespace. Empty or non-numeric text gives
// nullopt, which leaves that axis unchanged.
std::optional<int64_t> parseTypedNumber(const QString& text)
{
    bool ok = false;
    const qlonglong v = QLocale().toLongLong(text.trimmed(), &ok);
    if (ok)
        return v;
    const qlonglong c = QLocale::c().toLongLong(text.trimmed(), &ok);
    if (ok)
        return c;
    return std::nullopt;
}

} // namespace

// Paints a faint rounded fill, then a grid of 0.5 px lines every 24 px, starting at the rect's
// left and top edges. The lines are stroked over the whole rect rather than clipped to the rounded
// corners.
void paintCanvasGridBackground(QPainter& painter, const QRectF& rect)
{
    const GlassPalette pal = LiquidGlassTheme::palette();
    QColor fill = pal.primary;
    fill.setAlphaF(0.035);
    QPainterPath shape;
    shape.addRoundedRect(rect, 14, 14);
    painter.fillPath(shape, fill);
    QPainterPath path;
    for (double x = 0; x <= rect.width(); x += 24) {
        path.moveTo(rect.left() + x, rect.top());
        path.lineTo(rect.left() + x, rect.top() + rect.height());
    }
    for (double y = 0; y <= rect.height(); y += 24) {
        path.moveTo(rect.left(), rect.top() + y);
        path.lineTo(rect.left() + rect.width(), rect.top() + y);
    }
    QColor line = pal.primary;
    line.setAlphaF(0.05);
    painter.strokePath(path, QPen(line, 0.5));
}

// --- canvas ------------------------------------------------------------------------------

ArrangementCanvas::ArrangementCanvas(ArrangementCanvasView& page, QWidget* parent) : QWidget(parent), page_(page)
{
    setObjectName(QStringLiteral("arrangementCanvas"));
    // A fixed height; currentLayout fits the displays into this height and the widget's current
    // width.
    setFixedHeight(360);
    setMouseTracking(false);
    // One Tab stop: the arrow keys pick the display the inspector edits (a click takes
    // the focus too, so the arrows go on from the box clicked).
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(QStringLiteral("显示器排列画布"));
    // The canvas paints its own backdrop, so a drag repaints the canvas alone rather than
    // the card and page behind it.
    setAttribute(Qt::WA_OpaquePaintEvent, true);
}

// While a press holds a layout, that layout is returned unchanged. Otherwise the scale and
// placement are fitted afresh from the active displays and their drafts at the widget's current
// size.
CanvasLayout ArrangementCanvas::currentLayout() const
{
    if (heldLayout_)
        return *heldLayout_;
    return computeCanvasMetrics(page_.activeDisplays(), page_.draftOrigins_, width(), height());
}

// The backdrop colour is the window colour blended toward the glass fill by the glass alpha.
// Because the widget is opaque-painted, this pixmap must cover every pixel.
const QPixmap& ArrangementCanvas::backdrop()
{
    const GlassPalette pal = LiquidGlassTheme::palette();
    QColor backdrop = palette().color(QPalette::Window);
    const QColor glass = pal.glassFill;
    const qreal a = glass.alphaF();
    backdrop.setRgbF(backdrop.redF() * (1 - a) + glass.redF() * a, backdrop.greenF() * (1 - a) + glass.greenF() * a,
                     backdrop.blueF() * (1 - a) + glass.blueF() * a);
    const QRgb key = backdrop.rgb() ^ pal.primary.rgb();
    // The cached pixmap is rebuilt only when the widget size changes or when the key, combined
    // from the blended colour and the primary colour, changes. A drag therefore reuses it.
    if (backdrop_.size() != size() || backdropKey_ != key) {
        backdrop_ = QPixmap(size());
        backdrop_.fill(backdrop);
        QPainter p(&backdrop_);
        p.setRenderHint(QPainter::Antialiasing);
        paintCanvasGridBackground(p, QRectF(rect()));
        backdropKey_ = key;
    }
    return backdrop_;
}

// Glyph pixmaps are cached per symbol and colour and are never evicted.
const QPixmap& ArrangementCanvas::kindPixmap(const QString& symbol, const QColor& color)
{
    const auto key = std::make_pair(symbol, color.rgba());
    auto it = kindPixmaps_.find(key);
    if (it == kindPixmaps_.end())
        it = kindPixmaps_.emplace(key, symbolPixmap(symbol, 11, color)).first;
    return it->second;
}

void ArrangementCanvas::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const GlassPalette pal = LiquidGlassTheme::palette();
    const std::vector<DisplayInfo> active = page_.activeDisplays();
    const CanvasLayout layout = currentLayout();
    // Painting records the scale in use. dragChanged divides pointer movement by this value to
    // turn pixels into display coordinates.
    page_.lastScale_ = layout.scale;

    p.drawPixmap(0, 0, backdrop());

    QColor guide = pal.cyan;
    guide.setAlphaF(0.75);
    QPen guidePen(guide, 1.5, Qt::CustomDashLine, Qt::FlatCap, Qt::MiterJoin);
    // Dash lengths are in pen-width units. Dividing by the 1.5 width gives 5 px dashes with 4 px
    // gaps.
    guidePen.setDashPattern({5 / 1.5, 4 / 1.5});
    guidePen.setMiterLimit(10);
    p.setPen(guidePen);
    // Snap guides are drawn before the boxes, so the boxes cover them where they cross.
    if (page_.activeSnapX_) {
        const double x = layout.canvasX(*page_.activeSnapX_);
        p.drawLine(QPointF(x, 0), QPointF(x, height()));
    }
    if (page_.activeSnapY_) {
        const double y = layout.canvasY(*page_.activeSnapY_);
        p.drawLine(QPointF(0, y), QPointF(width(), y));
    }

    const auto selected = page_.selectedDisplay();
    drawn_.clear();
    const QFont nameFont = LiquidGlassTheme::font(TextStyle::caption, QFont::DemiBold);
    const QFont sizeFont = LiquidGlassTheme::monospacedDigits(LiquidGlassTheme::font(TextStyle::caption2));
    const QFont originFont = LiquidGlassTheme::monospacedDigits(LiquidGlassTheme::fontOfSize(10));
    // One box may stand for several mirrored displays. Every member id must be among the active
    // displays, because its find_if result is dereferenced. The first member supplies the strip,
    // size and origin shown.
    for (const CanvasBox& canvasBox : canvasBoxes(active, page_.draftOrigins_, layout)) {
        std::vector<const DisplayInfo*> members;
        for (uint32_t id : canvasBox.members)
            members.push_back(&*std::find_if(active.begin(), active.end(), [&](const DisplayInfo& d) { return d.id == id; }));
        const DisplayInfo& d = *members.front();
        const bool isSelected = selected && std::find(canvasBox.members.begin(), canvasBox.members.end(), selected->id)
                                                != canvasBox.members.end();
        const QRectF& box = canvasBox.rect;
        QPainterPath shape;
        shape.addRoundedRect(box, 12, 12);
        // Shadow, then glass, then border.
        QColor shadow(0, 0, 0);
        shadow.setAlphaF(isSelected ? 0.22 : 0.1);
        QPainterPath shadowPath;
        shadowPath.addRoundedRect(box.translated(0, 2).adjusted(-1, -1, 1, 1), 13, 13);
        p.fillPath(shadowPath, shadow);
        LiquidGlassTheme::paintGlass(p, box, 12, isSelected ? std::optional<Tint>(Tint(ThemeColor::accent, 0.28)) : std::nullopt,
                                     isSelected ? std::optional<Tint>(Tint(ThemeColor::accent)) : Tint(ThemeColor::primary, 0.25),
                                     isSelected ? 2 : 1);
        // Only the main display gets the 7 px white strip with a dot, clipped to the box's rounded
        // shape. The lines below start under it.
        const double stripHeight = d.isMain ? 7 : 0;
        if (d.isMain) {
            p.save();
            p.setClipPath(shape);
            QColor strip(255, 255, 255);
            strip.setAlphaF(0.92);
            p.fillRect(QRectF(box.left(), box.top(), box.width(), stripHeight), strip);
            QColor dot(0, 0, 0);
            dot.setAlphaF(0.35);
            p.setPen(Qt::NoPen);
            p.setBrush(dot);
            p.drawEllipse(QRectF(box.left() + 5, box.top() + 2, 3, 3));
            p.restore();
        }
        // A box lower than its lines draws those that fit whole, from the top: a line cut
        // across by the border reads as other digits (a comma as a dot). A mirror set's
        // box names each member on a line of its own; on top, the names go last.
        const QFontMetricsF nameMetrics(nameFont);
        // The heights are listed in drawing order: one name line per member, then size, origin,
        // and a 16 px mirror badge when the display is in a mirror set. placeBoxLines returns
        // rects only for the lines that fit, so `lines` may be shorter than `heights`.
        std::vector<double> heights(members.size(), nameMetrics.height());
        heights.push_back(QFontMetricsF(sizeFont).height());
        heights.push_back(QFontMetricsF(originFont).height());
        if (d.isInMirrorSet)
            heights.push_back(16);
        const double borderWidth = isSelected ? 2 : 1;
        DrawnBox drawn;
        drawn.displayID = d.id;
        drawn.members = canvasBox.members;
        drawn.box = box;
        drawn.room = boxLineRoom(box, stripHeight, borderWidth);
        // linesOffered keeps the requested count, so a reader of drawn_ can tell how many lines
        // were dropped.
        drawn.linesOffered = int(heights.size());
        drawn.lines = placeBoxLines(box, stripHeight, borderWidth, heights);
        const std::vector<QRectF>& lines = drawn.lines;
        const std::size_t nameCount = members.size();
        // Every placed line shares one width; when none fit, the width is 0 and no name is drawn.
        const double contentWidth = lines.empty() ? 0 : lines.front().width();
        drawn.size.whole = boxSizeText(d);
        drawn.origin.whole = boxOriginText(effectiveOrigin(d, page_.draftOrigins_));
        p.setPen(pal.primary);
        p.setFont(nameFont);
        for (std::size_t i = 0; i < nameCount; ++i) {
            // Title row: kind icon and name.
            DrawnLine name;
            name.whole = oneLineText(members[i]->name);
            name.shown.font = nameFont;
            if (i < lines.size()) {
                const QRectF& r = lines[i];
                // 15 px is kept for the 11 px kind icon and its gap, and the name gets at least 10
                // px. A shortened name is flagged as cut so its tooltip shows it whole.
                name.shown.text = nameMetrics.elidedText(name.whole, Qt::ElideRight, std::max(10.0, contentWidth - 15));
                name.shown.cut = name.shown.text != name.whole;
                name.rect = r;
                name.drawn = true;
                // The icon and name are centred together as one unit within the line.
                const double nameWidth = nameMetrics.horizontalAdvance(name.shown.text) + 15;
                const double nx = r.center().x() - nameWidth / 2;
                p.drawPixmap(QPointF(nx, r.top() + (r.height() - 11) / 2),
                             kindPixmap(connectionKindSymbol(members[i]->connectionKind), pal.primary));
                p.drawText(QRectF(nx + 15, r.top(), nameWidth, r.height()), Qt::AlignLeft | Qt::AlignVCenter,
                           name.shown.text);
            }
            // Names are recorded even when not drawn, in member order. toolTipAt relies on this to
            // list them, and mousePressEvent relies on the index matching `members`.
            drawn.names.push_back(std::move(name));
        }
        // The size and origin lines are numbers: drawn smaller, or cut at their end, when
        // the box is too narrow, since a line clipped at both ends reads as another number.
        const auto drawLine = [&](DrawnLine& line, const QFont& font, const QRectF& rect) {
            line.shown = fitBoxLine(line.whole, font, rect.width());
            line.rect = rect;
            line.drawn = true;
            p.setFont(line.shown.font);
            p.drawText(line.rect, Qt::AlignCenter, line.shown.text);
        };
        // Line indices follow the heights order. For example, with two members, lines[2] is the
        // size, lines[3] the origin and lines[4] the badge.
        if (lines.size() > nameCount) {
            p.setPen(pal.secondary);
            drawLine(drawn.size, sizeFont, lines[nameCount]);
        }
        if (lines.size() > nameCount + 1) {
            // The origin line takes the accent colour on the selected box, matching its border.
            p.setPen(isSelected ? pal.accent : pal.secondary);
            drawLine(drawn.origin, originFont, lines[nameCount + 1]);
        }
        if (lines.size() > nameCount + 2) {
            const QRectF& r = lines[nameCount + 2];
            const QFont badgeFont = LiquidGlassTheme::fontOfSize(10, QFont::DemiBold);
            p.setFont(badgeFont);
            const double w = QFontMetricsF(badgeFont).horizontalAdvance(QStringLiteral("镜像")) + 14;
            const QRectF capsule(r.center().x() - w / 2, r.top(), w, r.height());
            QPainterPath cap;
            cap.addRoundedRect(capsule, 8, 8);
            QColor bg = pal.indigo;
            bg.setAlphaF(0.22);
            p.fillPath(cap, bg);
            p.setPen(pal.indigo);
            p.drawText(capsule, Qt::AlignCenter, QStringLiteral("镜像"));
        }
        // drawn_ is rebuilt on every paint; tooltips and name hit-testing read what was last
        // drawn.
        drawn_.push_back(std::move(drawn));
    }

    // The keyboard's place: a ring around the selected box, outside its border.
    if (showsKeyboardFocus(this))
        for (const DrawnBox& b : drawn_)
            if (selected && std::find(b.members.begin(), b.members.end(), selected->id) != b.members.end())
                LiquidGlassTheme::paintFocusRing(p, b.box.adjusted(-5, -5, 5, 5), 17);
}

// Boxes are ordered left to right by their draft origin's x, and top to bottom when x ties. The
// stable sort keeps canvasBoxes' order for identical origins. Each box is keyed by its displayID
// display.
std::vector<CanvasBox> ArrangementCanvas::boxesInKeyOrder() const
{
    const std::vector<DisplayInfo> active = page_.activeDisplays();
    std::vector<CanvasBox> boxes = canvasBoxes(active, page_.draftOrigins_, currentLayout());
    const auto originOf = [&](const CanvasBox& b) {
        const auto d = std::find_if(active.begin(), active.end(), [&](const DisplayInfo& a) { return a.id == b.displayID; });
        return effectiveOrigin(*d, page_.draftOrigins_);
    };
    std::stable_sort(boxes.begin(), boxes.end(), [&](const CanvasBox& a, const CanvasBox& b) {
        const CGPoint oa = originOf(a), ob = originOf(b);
        return oa.x != ob.x ? oa.x < ob.x : oa.y < ob.y;
    });
    return boxes;
}

void ArrangementCanvas::keyPressEvent(QKeyEvent* event)
{
    const std::vector<CanvasBox> boxes = boxesInKeyOrder();
    // Keys with any modifier other than the keypad flag go to the base class, as does every key
    // when there are no boxes.
    if (boxes.empty() || (event->modifiers() & ~Qt::KeypadModifier)) {
        QWidget::keyPressEvent(event);
        return;
    }
    const auto selected = page_.selectedDisplay();
    const auto at = std::find_if(boxes.begin(), boxes.end(), [&](const CanvasBox& b) {
        return selected && std::find(b.members.begin(), b.members.end(), selected->id) != b.members.end();
    });
    const int count = int(boxes.size());
    const int current = at == boxes.end() ? -1 : int(at - boxes.begin());
    int next = current;
    switch (event->key()) {
    case Qt::Key_Left:
    // With nothing selected, both directions land on the first box: Left/Up by the guard,
    // Right/Down because current + 1 is 0. At either end the index is clamped; for example, count
    // 3 with current 2 and Right stays at 2, so no tap happens.
    case Qt::Key_Up: next = current < 0 ? 0 : std::max(0, current - 1); break;
    case Qt::Key_Right:
    case Qt::Key_Down: next = std::min(count - 1, current + 1); break;
    case Qt::Key_Home: next = 0; break;
    case Qt::Key_End: next = count - 1; break;
    default: QWidget::keyPressEvent(event); return;
    }
    // An arrow is accepted even when it does not move, so it never propagates to the page's scroll
    // area.
    event->accept();
    // Staying on a mirror set keeps the member chosen; arriving at one picks its source.
    if (next != current)
        page_.tapDisplay(boxes[std::size_t(next)].displayID);
}

void ArrangementCanvas::focusInEvent(QFocusEvent* event)
{
    QWidget::focusInEvent(event);
    update();
}

void ArrangementCanvas::focusOutEvent(QFocusEvent* event)
{
    QWidget::focusOutEvent(event);
    update();
}

// Returns the full text of every line of the box under the point that was either not drawn or was
// shortened, one per line. The result is empty when everything fit or the point is outside every
// box.
QString ArrangementCanvas::toolTipAt(QPointF pos) const
{
    // The box drawn last lies on top.
    for (auto it = drawn_.rbegin(); it != drawn_.rend(); ++it) {
        if (!it->box.contains(pos))
            continue;
        QStringList cut;
        std::vector<const DrawnLine*> lines;
        for (const DrawnLine& name : it->names)
            lines.push_back(&name);
        lines.push_back(&it->size);
        lines.push_back(&it->origin);
        for (const DrawnLine* line : lines)
            if (!line->drawn || line->shown.cut)
                cut << line->whole;
        return cut.join(u'\n');
    }
    return {};
}

bool ArrangementCanvas::event(QEvent* event)
{
    // The event is reported handled in both branches. With empty text, any tooltip already showing
    // is hidden.
    if (event->type() != QEvent::ToolTip)
        return QWidget::event(event);
    const auto* help = static_cast<QHelpEvent*>(event);
    const QString text = toolTipAt(help->pos());
    if (text.isEmpty()) {
        QToolTip::hideText();
        event->ignore();
    } else {
        QToolTip::showText(help->globalPos(), text, this);
    }
    return true;
}

void ArrangementCanvas::mousePressEvent(QMouseEvent* event)
{
    // Each press clears the previous press, drag and held layout. A non-left button leaves nothing
    // pressed, so later moves and releases do nothing.
    pressed_.reset();
    dragging_ = false;
    heldLayout_.reset();
    if (event->button() != Qt::LeftButton)
        return;
    const std::vector<DisplayInfo> active = page_.activeDisplays();
    const CanvasLayout layout = currentLayout();
    const std::vector<CanvasBox> boxes = canvasBoxes(active, page_.draftOrigins_, layout);
    // The box drawn last lies on top.
    for (auto it = boxes.rbegin(); it != boxes.rend(); ++it) {
        if (!it->rect.contains(event->position()))
            continue;
        pressed_ = it->displayID;
        pressPos_ = event->position();
        // Until the button is let go the canvas keeps this scale and centre: fitted to
        // the drafts as they move, the box would run away from the pointer, and the
        // pointer's way would mean another distance at every step.
        heldLayout_ = layout;
        // A mirror set's box selects the member named where it was clicked, else keeps a
        // member already selected; its drag moves the source.
        const auto selected = page_.selectedDisplay();
        const auto& members = it->members;
        tapped_ = selected && std::find(members.begin(), members.end(), selected->id) != members.end() ? selected->id
                                                                                                    : it->displayID;
        // Name rects are trusted only when the drawn box has the same members and the same rect as
        // now, meaning the last paint used this layout. Otherwise the default chosen above stands.
        const auto drawn = std::find_if(drawn_.begin(), drawn_.end(), [&](const DrawnBox& b) { return b.members == members; });
        if (drawn != drawn_.end() && drawn->box == it->rect)
            for (std::size_t i = 0; i < drawn->names.size(); ++i)
                if (drawn->names[i].drawn && drawn->names[i].rect.contains(event->position()))
                    tapped_ = members[i];
        break;
    }
}

void ArrangementCanvas::mouseMoveEvent(QMouseEvent* event)
{
    if (!pressed_)
        return;
    const QPointF translation = event->position() - pressPos_;
    // The pointer must travel 10 px before a drag starts, and a release below that counts as a
    // tap. Once dragging, any movement is passed on.
    if (!dragging_ && std::hypot(translation.x(), translation.y()) < 10)
        return;
    dragging_ = true;
    // The translation is the total movement since the press, not a step. dragChanged adds it to
    // the origin captured at the drag's start, so rounding does not build up.
    page_.dragChanged(*pressed_, translation);
}

void ArrangementCanvas::mouseReleaseEvent(QMouseEvent* event)
{
    if (!pressed_ || event->button() != Qt::LeftButton)
        return;
    const uint32_t id = *pressed_;
    pressed_.reset();
    heldLayout_.reset();
    if (dragging_) {
        dragging_ = false;
        // Only a drag ends through dragEnded, which clears the snap guides and the recorded start
        // origin.
        page_.dragEnded(id);
    } else {
        // A tap selects the member found at press time, not necessarily the box's own displayID.
        page_.tapDisplay(tapped_);
    }
}

// --- page --------------------------------------------------------------------------------

ArrangementCanvasView::ArrangementCanvasView(DisplayCoordinator& coordinator, QWidget* parent)
    : QWidget(parent), coordinator_(coordinator), gate_(new RefreshGate([this] { refresh(); }, this))
{
    setObjectName(QStringLiteral("ArrangementCanvasView"));
    const PageFrame frame = makePageFrame(this);

    GlassCard* header = makePageCard(frame.content, QStringLiteral("arrangementHeaderCard"));
    auto* row = new QHBoxLayout;
    row->addWidget(new GlassSectionHeader(QStringLiteral("rectangle.3.group"), QStringLiteral("交互式显示器拓扑排列"),
                                          QStringLiteral("拖动显示器框体调整相对位置（自动吸附对齐边缘），主显示器顶部显示白色菜单栏指示条"),
                                          Tint(ThemeColor::blue), header),
                   1);
    auto* reset = new QPushButton(QStringLiteral("重置"), header);
    reset->setObjectName(QStringLiteral("resetDraftsButton"));
    reset->setIcon(symbolIcon(QStringLiteral("arrow.counterclockwise"), Tint(ThemeColor::primary)));
    glassButtonStyle(reset, false);
    // Every draft is discarded and re-read from the coordinator's current displays, then a refresh
    // is requested.
    connect(reset, &QPushButton::clicked, this, [this] {
        resetDraftsFromDisplays();
        gate_->request();
    });
    row->addWidget(reset);
    applyButton_ = new QPushButton(QStringLiteral("应用排列"), header);
    applyButton_->setObjectName(QStringLiteral("applyArrangementButton"));
    applyButton_->setIcon(symbolIcon(QStringLiteral("checkmark.circle.fill"), Tint(QColor(Qt::white))));
    glassButtonStyle(applyButton_, true);
    connect(applyButton_, &QPushButton::clicked, this, &ArrangementCanvasView::applyArrangement);
    row->addWidget(applyButton_);
    header->contentLayout()->addLayout(row);
    notice_ = new ServiceStatusNotice(QStringLiteral("rectangle.3.group"), QStringLiteral("显示拓扑服务尚未接入"),
                                      QStringLiteral("topologyService 当前为 nil。您可以先在画布中拖拽预览坐标，接入服务后即可一键写入系统布局。"),
                                      Tint(ThemeColor::orange), header);
    notice_->setObjectName(QStringLiteral("topologyNotice"));
    header->contentLayout()->addWidget(notice_);
    frame.column->addWidget(header);

    GlassCard* canvasCard = makePageCard(frame.content, QStringLiteral("canvasCard"));
    canvas_ = new ArrangementCanvas(*this, canvasCard);
    canvasCard->contentLayout()->addWidget(canvas_);
    frame.column->addWidget(canvasCard);

    inspectorCard_ = makePageCard(frame.content, QStringLiteral("inspectorCard"));
    auto* irow = new QHBoxLayout;
    irow->setSpacing(16);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    // The row's controls keep their sizes; the name and the coordinate line give way
    // (the name elides, the line wraps) so that a long name never pushes the picker and
    // the main-display button out of the window.
    inspectorName_ = makeElidingLabel({}, LiquidGlassTheme::font(TextStyle::subheadline, QFont::DemiBold),
                                     Tint(ThemeColor::primary), inspectorCard_, 80);
    inspectorName_->setObjectName(QStringLiteral("inspectorName"));
    inspectorLine_ = makePlainLabel({}, LiquidGlassTheme::monospacedDigits(LiquidGlassTheme::font(TextStyle::caption)),
                                    Tint(ThemeColor::secondary), inspectorCard_);
    inspectorLine_->setObjectName(QStringLiteral("inspectorLine"));
    inspectorLine_->setWordWrap(true);
    texts->addWidget(inspectorName_);
    texts->addWidget(inspectorLine_);
    irow->addLayout(texts, 1);
    auto* fields = new QHBoxLayout;
    fields->setSpacing(8);
    auto makeField = [&](const QString& label, const QString& name) {
        fields->addWidget(makePlainLabel(label, LiquidGlassTheme::font(TextStyle::caption, QFont::Medium),
                                         Tint(ThemeColor::primary), inspectorCard_));
        auto* f = new QLineEdit(inspectorCard_);
        f->setObjectName(name);
        // The placeholder is the label's first character.
        f->setPlaceholderText(label.left(1));
        f->setFixedWidth(kOriginFieldWidth);
        fields->addWidget(f);
        return f;
    };
    xField_ = makeField(QStringLiteral("X:"), QStringLiteral("originXField"));
    yField_ = makeField(QStringLiteral("Y:"), QStringLiteral("originYField"));
    // When editing ends the field shows the origin in use: a limited value as limited, and
    // text that was not a number gives way to the number it left unchanged.
    const auto showOrigin = [this] {
        const auto d = selectedDisplay();
        if (!d)
            return;
        const CGPoint origin = effectiveOrigin(*d, draftOrigins_);
        const QSignalBlocker bx(xField_), by(yField_);
        showOriginText(xField_, origin.x);
        showOriginText(yField_, origin.y);
    };
    connect(xField_, &QLineEdit::editingFinished, this, [this, showOrigin] {
        if (inspected_)
            commitTypedOrigin(*inspected_, parseTypedNumber(xField_->text()), std::nullopt);
        showOrigin();
    });
    connect(yField_, &QLineEdit::editingFinished, this, [this, showOrigin] {
        if (inspected_)
            commitTypedOrigin(*inspected_, std::nullopt, parseTypedNumber(yField_->text()));
        showOrigin();
    });
    irow->addLayout(fields);
    mirrorPicker_ = new PagePicker(inspectorCard_);
    mirrorPicker_->setObjectName(QStringLiteral("mirrorPicker"));
    mirrorPicker_->setAccessibleName(QStringLiteral("镜像模式"));
    mirrorPicker_->setFixedWidth(210);
    // activated fires only on a user choice. The item data is the target display id, and 0 means
    // stop mirroring.
    connect(mirrorPicker_, &QComboBox::activated, this, [this](int index) {
        const auto d = selectedDisplay();
        if (d)
            applyMirror(*d, mirrorPicker_->itemData(index).toUInt());
    });
    irow->addWidget(mirrorPicker_);
    mainButton_ = new QPushButton(inspectorCard_);
    mainButton_->setObjectName(QStringLiteral("inspectorMainButton"));
    mainButton_->setIcon(symbolIcon(QStringLiteral("star.fill"), Tint(ThemeColor::yellow)));
    glassButtonStyle(mainButton_, false);
    connect(mainButton_, &QPushButton::clicked, this, [this] {
        if (const auto d = selectedDisplay())
            setMain(*d);
    });
    irow->addWidget(mainButton_);
    inspectorCard_->contentLayout()->addLayout(irow);
    frame.column->addWidget(inspectorCard_);
    frame.column->addStretch();

    // This snapshot is what onDisplaysChanged compares against to decide whether the drafts are
    // stale.
    lastDisplays_ = coordinator_.displays();
    resetDraftsFromDisplays();
    connect(&coordinator_, &DisplayCoordinator::displaysChanged, this, &ArrangementCanvasView::onDisplaysChanged);
    // Selection and service changes only request a refresh through the gate; display-list changes
    // go through onDisplaysChanged first.
    for (auto signal : {&DisplayCoordinator::selectedDisplayIDChanged, &DisplayCoordinator::topologyServiceChanged})
        connect(&coordinator_, signal, gate_, &RefreshGate::request);
    refresh();
}

ArrangementCanvasView::~ArrangementCanvasView()
{
    // The fields' connections to the page are cut first, so an editingFinished emitted while the
    // child fields are destroyed (a focused field losing focus) does not run a lambda on a page
    // already being torn down.
    xField_->disconnect(this);
    yField_->disconnect(this);
}

std::vector<DisplayInfo> ArrangementCanvasView::activeDisplays() const
{
    return activeDisplaysOf(coordinator_.displays());
}

std::optional<DisplayInfo> ArrangementCanvasView::selectedDisplay() const
{
    return pickSelectedDisplay(activeDisplays(), coordinator_.selectedDisplayID());
}

void ArrangementCanvasView::refreshNow()
{
    refresh();
}

void ArrangementCanvasView::resetDraftsFromDisplays()
{
    // Every draft is replaced, including those of displays that have not moved.
    draftOrigins_ = draftsFromDisplays(coordinator_.displays());
    canvas_->update();
}

void ArrangementCanvasView::onDisplaysChanged()
{
    // Unapplied moves are dropped only when the list really differs from what the
    // drafts were made from; a refresh that finds the same displays keeps them.
    const auto& now = coordinator_.displays();
    if (now != lastDisplays_) {
        lastDisplays_ = now;
        resetDraftsFromDisplays();
    }
    gate_->request();
}

void ArrangementCanvasView::tapDisplay(uint32_t displayID)
{
    coordinator_.setSelectedDisplayID(displayID);
    // The inspector follows at once: the next key may already go to its fields.
    canvas_->update();
    // The inspector is updated immediately rather than at the gate's refresh, so the next
    // keystroke reaches fields that already show this display.
    updateInspector();
    gate_->request();
}

void ArrangementCanvasView::dragChanged(uint32_t displayID, QPointF translation)
{
    coordinator_.setSelectedDisplayID(displayID);
    const std::vector<DisplayInfo> active = activeDisplays();
    const auto it = std::find_if(active.begin(), active.end(), [&](const DisplayInfo& d) { return d.id == displayID; });
    if (it == active.end())
        return;
    // The start origin is captured on a drag's first move and erased in dragEnded. Later moves all
    // measure from it.
    if (!dragStartOrigin_.count(displayID))
        dragStartOrigin_[displayID] = effectiveOrigin(*it, draftOrigins_);
    const CGPoint start = dragStartOrigin_[displayID];
    // The fallback scale of 0.1 applies before any paint has recorded one.
    const double s = lastScale_ > 0 ? lastScale_ : 0.1;
    // For example, at scale 0.1 a 50 px move to the right from x = 1920 proposes x = 1920 + 500 =
    // 2420, before snapping.
    const CGPoint proposed{roundCoordinate(start.x + translation.x() / s), roundCoordinate(start.y + translation.y() / s)};
    // The display's mirrors show its desktop wherever it goes: nothing to snap to.
    std::vector<DisplayInfo> targets;
    // The dragged display is kept in the targets. Displays whose mirror source is the dragged
    // display are left out.
    for (const DisplayInfo& d : active)
        if (d.id == displayID || mirrorSetSource(d, active) != displayID)
            targets.push_back(d);
    const SnapResult snapped = snapOrigin(proposed, *it, s, targets, draftOrigins_);
    // The snapped point becomes the draft. Each guide is set to the edge snapped to, or cleared
    // when no snap happened on that axis.
    draftOrigins_[displayID] = snapped.point;
    activeSnapX_ = snapped.guideX;
    activeSnapY_ = snapped.guideY;
    canvas_->update();
    updateInspector();
}

void ArrangementCanvasView::dragEnded(uint32_t displayID)
{
    dragStartOrigin_.erase(displayID);
    activeSnapX_.reset();
    activeSnapY_.reset();
    canvas_->update();
    updateInspector();
}

void ArrangementCanvasView::commitTypedOrigin(uint32_t displayID, std::optional<int64_t> x, std::optional<int64_t> y)
{
    const auto& displays = coordinator_.displays();
    // The lookup covers all displays, not only the active ones. An id that is no longer present is
    // ignored.
    const auto it = std::find_if(displays.begin(), displays.end(), [&](const DisplayInfo& d) { return d.id == displayID; });
    if (it == displays.end())
        return;
    CGPoint origin = effectiveOrigin(*it, draftOrigins_);
    if (x)
        origin.x = static_cast<double>(clampTypedCoordinate(*x));
    if (y)
        origin.y = static_cast<double>(clampTypedCoordinate(*y));
    draftOrigins_[displayID] = origin;
    canvas_->update();
    updateInspector();
}

void ArrangementCanvasView::showAlert(const QString& message)
{
    // alertMessage_ holds the message until the alert is dismissed. The QPointer keeps the
    // dismissal callback from touching a page destroyed while the alert was open.
    alertMessage_ = message;
    QPointer<ArrangementCanvasView> self(this);
    alertPresenter().present(this, QStringLiteral("显示器排列提示"), message, [self] {
        if (self)
            self->alertMessage_.reset();
    });
}

void ArrangementCanvasView::applyArrangement()
{
    TopologyManaging* topology = coordinator_.topologyService();
    if (!topology) {
        showAlert(QStringLiteral("显示拓扑服务 (topologyService) 尚未接入。"));
        return;
    }
    const std::vector<DisplayInfo> active = activeDisplays();
    // Nothing is sent while any draft lies beyond reach. The alert names that display.
    if (const auto far = draftDisplayOutOfReach(active, draftOrigins_)) {
        const auto it = std::find_if(active.begin(), active.end(), [&](const DisplayInfo& d) { return d.id == *far; });
        showAlert(outOfReachMessage(it->name));
        return;
    }
    const std::vector<DisplayInfo> before = coordinator_.displays();
    // The drafts are copied so the status message can compare this request with the layout before
    // and after, even if the drafts are reset below.
    const DraftOrigins requested = draftOrigins_;
    try {
        topology->applyLayout(requested);
    } catch (const std::exception& e) {
        showAlert(QStringLiteral("应用排列失败: ") + errorText(e));
        return;
    }
    coordinator_.refreshAll();
    // The system may have settled the layout back to the list the drafts were made from
    // (a display laid over another goes back or beside the others), which the refresh
    // alone does not count as a change: whenever a layout was really applied, the drafts
    // become where the system put the displays.
    if (activeDisplays().size() >= 2) {
        lastDisplays_ = coordinator_.displays();
        resetDraftsFromDisplays();
        gate_->request();
    }
    // A display the system put elsewhere (off another it would lie over) is named with
    // its place, so the line never reports as taken a place that was not.
    coordinator_.setStatusMessage(appliedArrangementMessage(before, requested, coordinator_.displays()));
}

void ArrangementCanvasView::applyMirror(const DisplayInfo& display, uint32_t targetID)
{
    TopologyManaging* topology = coordinator_.topologyService();
    if (!topology)
        return;
    try {
        // A target of 0 is the picker's first item and stops mirroring; any other id mirrors to
        // that display.
        if (targetID != 0)
            topology->setMirror(display.id, targetID);
        else
            topology->stopMirroring(display.id);
    } catch (const std::exception& e) {
        showAlert(QStringLiteral("镜像设置失败: ") + errorText(e));
        // The picker already shows the user's failed choice. The refresh rebuilds it from the
        // display's actual mirror target.
        gate_->request();
        return;
    }
    coordinator_.refreshAll();
    gate_->request();
}

void ArrangementCanvasView::setMain(const DisplayInfo& display)
{
    TopologyManaging* topology = coordinator_.topologyService();
    if (!topology)
        return;
    try {
        topology->setMainDisplay(display.id);
    } catch (const std::exception& e) {
        showAlert(QStringLiteral("设为主屏失败: ") + errorText(e));
        return;
    }
    coordinator_.refreshAll();
}

void ArrangementCanvasView::refresh()
{
    const bool hasService = coordinator_.topologyService() != nullptr;
    const std::vector<DisplayInfo> active = activeDisplays();
    // Apply is enabled only with a topology service and at least one active display. The notice is
    // shown only without a service.
    applyButton_->setEnabled(!active.empty() && hasService);
    notice_->setVisible(!hasService);
    // Refreshing the scale here lets a drag that starts before the next paint use the current
    // layout's scale.
    lastScale_ = canvas_->currentLayout().scale;
    canvas_->update();
    updateInspector();
}

void ArrangementCanvasView::updateInspector()
{
    const auto d = selectedDisplay();
    // With no selection the inspector is hidden and inspected_ is cleared, so pending field edits
    // have nothing to commit to.
    inspectorCard_->setVisible(d.has_value());
    if (!d) {
        inspected_.reset();
        return;
    }
    inspected_ = d->id;
    const CGPoint origin = effectiveOrigin(*d, draftOrigins_);
    inspectorName_->setText(QStringLiteral("选中显示器: ") + d->name);
    inspectorLine_->setText(inspectorLine(*d, origin));
    // A field with keyboard focus is left alone, so a drag or refresh does not overwrite what the
    // user is typing.
    if (!xField_->hasFocus())
        showOriginText(xField_, origin.x);
    if (!yField_->hasFocus())
        showOriginText(yField_, origin.y);

    const bool hasService = coordinator_.topologyService() != nullptr;
    {
        // Signals are blocked while the items are cleared and re-added, so the rebuild is not
        // mistaken for a user change.
        QSignalBlocker block(mirrorPicker_);
        mirrorPicker_->clear();
        mirrorPicker_->addItem(QStringLiteral("独立扩展 (无镜像)"), 0u);
        int targets = 0;
        for (const DisplayInfo& t : activeDisplays()) {
            if (t.id == d->id)
                continue;
            mirrorPicker_->addItem(QStringLiteral("镜像到: ") + oneLineText(t.name), t.id);
            ++targets;
        }
        // The current mirror target is selected, or 0 for none. A target not in the list gives -1,
        // which falls back to the first item.
        const int index = mirrorPicker_->findData(d->mirrorsDisplayID.value_or(0u));
        mirrorPicker_->setCurrentIndex(index < 0 ? 0 : index);
        // The picker needs both a service and at least one other active display to mirror to.
        mirrorPicker_->setEnabled(hasService && targets > 0);
    }
    mainButton_->setText(d->isMain ? QStringLiteral("当前主屏") : QStringLiteral("设为主屏"));
    // The button is disabled on the current main display and whenever no service is connected.
    mainButton_->setEnabled(!d->isMain && hasService);
}

} // namespace velmora::app
