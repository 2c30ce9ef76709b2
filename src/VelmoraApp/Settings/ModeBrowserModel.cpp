/*
 * Shows a filtered list of display modes as a table and paints each row as one rounded strip with
 * badges, a star and an apply button. Clicks and keys on a row become favourite and apply
 * requests. ModeBrowserModel keeps every mode but exposes only the indexes in visible_, so a view
 * row maps through visible_ into the parallel modes_ and entries_. ModeRowDelegate draws the cells
 * and hit-tests the star and apply rectangles. ModeTableView reuses those rectangles for mouse
 * choice and focus rings, and keeps a focused row plus the action (favourite or apply) that Space
 * triggers.
 */
#include "Settings/ModeBrowserModel.h"

#include "Theme/ActionListKeys.h"
#include "Theme/LiquidGlassTheme.h"
#include "Theme/SymbolGlyphs.h"

#include <QFocusEvent>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>

namespace velmora::app {

ModeBrowserModel::ModeBrowserModel(QObject* parent) : QAbstractTableModel(parent) {}

std::size_t ModeBrowserModel::TextKeyHash::operator()(const TextKey& k) const noexcept
{
    // Folds the hash of each key field into a running value; the shifts make the result depend on
    // the order the fields are mixed.
    std::size_t h = std::hash<int64_t>()(k.modeNumber);
    for (std::size_t v : {std::hash<int64_t>()(k.width), std::hash<int64_t>()(k.height), std::hash<int64_t>()(k.pixelWidth),
                          std::hash<int64_t>()(k.pixelHeight), std::hash<double>()(k.refreshRate),
                          std::hash<double>()(k.scaleFactor), std::size_t(k.isHiDPI)})
        h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    return h;
}

void ModeBrowserModel::setContent(std::vector<DisplayModeInfo> modes, const ModeFilter& filter,
                                  std::set<int32_t> favourites)
{
    // All state is replaced between beginResetModel and endResetModel, so attached views never
    // read modes_ and visible_ out of step.
    beginResetModel();
    modes_ = std::move(modes);
    favourites_ = std::move(favourites);
    entries_.clear();
    entries_.reserve(modes_.size());
    // Texts come from the previous cache when a mode with the same key returns. The new cache
    // holds only this list's keys, so it never outgrows the current modes; for a duplicate key,
    // emplace keeps the first entry.
    std::unordered_map<TextKey, ModeSearchEntry, TextKeyHash> cache;
    cache.reserve(modes_.size());
    for (const DisplayModeInfo& m : modes_) {
        const TextKey key{m.modeNumber, m.width, m.height, m.pixelWidth, m.pixelHeight, m.refreshRate, m.scaleFactor, m.isHiDPI};
        auto it = textCache_.find(key);
        const ModeSearchEntry entry = it != textCache_.end() ? it->second : makeSearchEntry(m);
        entries_.push_back(entry);
        cache.emplace(key, entry);
    }
    textCache_ = std::move(cache);
    // visible_ is computed only here, so a filter change goes through setContent again, where the
    // cached texts spare the string building.
    visible_ = visibleModeIndexes(modes_, entries_, filter, favourites_);
    hidden_ = hiddenModeCount(modes_);
    endResetModel();
}

int ModeBrowserModel::rowCount(const QModelIndex& parent) const
{
    // A flat table: only the root has rows, and it has one per visible mode, not per mode.
    return parent.isValid() ? 0 : static_cast<int>(visible_.size());
}

int ModeBrowserModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

const DisplayModeInfo& ModeBrowserModel::modeAt(int row) const
{
    // row is a view row, mapped through visible_ to a position in modes_. There is no bounds
    // check, so callers pass rows below rowCount().
    return modes_[static_cast<std::size_t>(visible_[static_cast<std::size_t>(row)])];
}

bool ModeBrowserModel::isFavorite(int row) const
{
    return favourites_.count(modeAt(row).modeNumber) > 0;
}

QVariant ModeBrowserModel::data(const QModelIndex& index, int role) const
{
    // Rejects rows outside the visible range before modeAt indexes the vectors.
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount())
        return {};
    const int row = index.row();
    const DisplayModeInfo& m = modeAt(row);
    // Uses the same mapped index as modeAt, because entries_ is parallel to modes_.
    const ModeSearchEntry& e = entries_[static_cast<std::size_t>(visible_[static_cast<std::size_t>(row)])];
    switch (role) {
    case Qt::DisplayRole:
        switch (index.column()) {
        case NumberColumn: return modeNumberText(m);
        case ResolutionColumn: return e.resolutionLabel;
        case PixelsColumn: return pixelSizeText(m);
        case RefreshColumn: return e.refreshLabel;
        case BadgesColumn: return modeBadgeTexts(m).join(QStringLiteral(" "));
        // The delegate draws this text as the apply button's label.
        case ActionsColumn: return m.isCurrent ? QStringLiteral("当前") : QStringLiteral("应用");
        }
        return {};
    case Qt::ToolTipRole:
        // helpEvent in the delegate suppresses this tooltip everywhere in the cell except over the
        // star, so it describes the star's action.
        if (index.column() == ActionsColumn)
            return isFavorite(row) ? QStringLiteral("取消收藏") : QStringLiteral("添加到菜单栏常用分辨率");
        return {};
    // Custom roles that the delegate and view read to draw the highlight, the star and the badge
    // capsules.
    case IsCurrentRole: return m.isCurrent;
    case IsFavoriteRole: return isFavorite(row);
    case BadgesRole: return modeBadgeTexts(m);
    }
    return {};
}

QVariant ModeBrowserModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal)
        return {};
    if (role == Qt::DisplayRole) {
        static const char* const heads[] = {"模式#", "逻辑分辨率", "物理像素", "刷新率", "标识", "操作"};
        // section is range-checked before it indexes the header array, whose order follows the
        // column order.
        if (section >= 0 && section < ColumnCount)
            return QString::fromUtf8(heads[section]);
    }
    if (role == Qt::TextAlignmentRole)
        return section == ActionsColumn ? int(Qt::AlignRight | Qt::AlignVCenter) : int(Qt::AlignLeft | Qt::AlignVCenter);
    return {};
}

namespace {

struct BadgeLook {
    ThemeColor tint;
    bool prominent;
};

// Chosen by text. Any HiDPI text is teal and LoDPI is a dim secondary; the hidden-private badge is
// purple. The only other text modeBadgeTexts produces, the current badge, falls through to green.
BadgeLook badgeLook(const QString& text)
{
    if (text.startsWith(QStringLiteral("HiDPI")))
        return {ThemeColor::teal, true};
    if (text == QStringLiteral("LoDPI"))
        return {ThemeColor::secondary, false};
    if (text == QStringLiteral("私有隐藏"))
        return {ThemeColor::purple, true};
    return {ThemeColor::green, true};
}

} // namespace

QRect ModeRowDelegate::starRect(const QRect& cell)
{
    // Both controls lie in the last 110 px of the cell and are 22 px high, centred vertically. For
    // a cell whose right edge is 500, the star spans x 396 to 417 and the apply button x 424 to
    // 495.
    return QRect(cell.right() - 110 + 6, cell.top() + (cell.height() - 22) / 2, 22, 22);
}

QRect ModeRowDelegate::applyRect(const QRect& cell)
{
    return QRect(cell.right() - 110 + 34, cell.top() + (cell.height() - 22) / 2, 72, 22);
}

void ModeRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const GlassPalette pal = LiquidGlassTheme::palette();
    const bool current = index.data(ModeBrowserModel::IsCurrentRole).toBool();
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // The row's rounded background spans all cells: each cell paints its slice.
    QRectF rowRect = QRectF(option.rect).adjusted(0, 3, 0, -3);
    QPainterPath path;
    const int col = index.column();
    QColor fill = current ? pal.accent : pal.primary;
    // The current mode's row gets a stronger accent tint; other rows get a faint wash.
    fill.setAlphaF(current ? 0.14 : 0.035);
    // Only the first and last cells round their corners. The rectangle is extended 12 px past the
    // inner edge and clipped to the cell, so the rounding appears only on the outer side and the
    // join to the next cell stays square.
    if (col == 0 || col == ModeBrowserModel::ColumnCount - 1) {
        QRectF r = rowRect;
        if (col == 0)
            r.setRight(r.right() + 12);
        else
            r.setLeft(r.left() - 12);
        painter->setClipRect(option.rect);
        path.addRoundedRect(r, 10, 10);
        painter->fillPath(path, fill);
        painter->setClipping(false);
    } else {
        painter->fillRect(rowRect, fill);
    }

    // 10 px padding on both sides of the text in every cell.
    const QRect content = option.rect.adjusted(10, 0, -10, 0);
    switch (col) {
    case ModeBrowserModel::NumberColumn:
    case ModeBrowserModel::PixelsColumn:
        painter->setFont(LiquidGlassTheme::monospacedDigits(LiquidGlassTheme::font(TextStyle::caption)));
        painter->setPen(pal.secondary);
        painter->drawText(content, Qt::AlignLeft | Qt::AlignVCenter, index.data().toString());
        break;
    case ModeBrowserModel::ResolutionColumn:
        painter->setFont(LiquidGlassTheme::monospacedDigits(
            LiquidGlassTheme::font(TextStyle::subheadline, current ? QFont::Bold : QFont::Medium)));
        painter->setPen(pal.primary);
        painter->drawText(content, Qt::AlignLeft | Qt::AlignVCenter, index.data().toString());
        break;
    case ModeBrowserModel::RefreshColumn:
        painter->setFont(LiquidGlassTheme::monospacedDigits(LiquidGlassTheme::font(TextStyle::caption)));
        painter->setPen(pal.primary);
        painter->drawText(content, Qt::AlignLeft | Qt::AlignVCenter, index.data().toString());
        break;
    case ModeBrowserModel::BadgesColumn: {
        QFont f = LiquidGlassTheme::fontOfSize(10, QFont::DemiBold);
        painter->setFont(f);
        const QFontMetrics fm(f);
        int x = content.left();
        // Badges are laid out left to right with a 4 px gap. Each is its text advance plus 14 px
        // padding, plus 12 px for the current badge's checkmark; a 30 px text with the checkmark
        // gives a 56 px capsule.
        for (const QString& text : index.data(ModeBrowserModel::BadgesRole).toStringList()) {
            const BadgeLook look = badgeLook(text);
            const bool withIcon = text == QStringLiteral("当前");
            const int w = fm.horizontalAdvance(text) + 14 + (withIcon ? 12 : 0);
            const QRectF capsule(x, content.center().y() - 9, w, 18);
            QColor tint = pal.color(look.tint);
            QColor bg = tint;
            bg.setAlphaF(look.prominent ? 0.22 : 0.12);
            QPainterPath cap;
            cap.addRoundedRect(capsule, 9, 9);
            painter->fillPath(cap, bg);
            painter->setPen(tint);
            QRectF textRect = capsule.adjusted(7, 0, -7, 0);
            if (withIcon) {
                painter->drawPixmap(QPointF(textRect.left(), capsule.center().y() - 5),
                                    symbolPixmap(QStringLiteral("checkmark"), 10, tint));
                textRect.setLeft(textRect.left() + 12);
                painter->setFont(f);
            }
            painter->drawText(textRect, Qt::AlignCenter, text);
            x += w + 4;
        }
        break;
    }
    case ModeBrowserModel::ActionsColumn: {
        const bool favourite = index.data(ModeBrowserModel::IsFavoriteRole).toBool();
        const QRect star = starRect(option.rect);
        // The 16 px star is inset 3 px into its 22 px box so it sits centred.
        painter->drawPixmap(star.topLeft() + QPoint(3, 3),
                            symbolPixmap(favourite ? QStringLiteral("star.fill") : QStringLiteral("star"), 16,
                                         favourite ? pal.yellow : pal.secondary));
        const QRectF button = applyRect(option.rect);
        QPainterPath b;
        b.addRoundedRect(button, 11, 11);
        // The current row's button is filled with the accent colour and labelled in white so it
        // reads as the active mode.
        QColor bg = current ? pal.accent : pal.glassFill;
        painter->fillPath(b, bg);
        QColor border = pal.primary;
        border.setAlphaF(0.12);
        painter->setPen(QPen(border, 0.5));
        painter->drawPath(b);
        painter->setFont(LiquidGlassTheme::font(TextStyle::caption, QFont::Medium));
        painter->setPen(current ? QColor(Qt::white) : pal.primary);
        painter->drawText(button, Qt::AlignCenter, index.data().toString());
        break;
    }
    }
    painter->restore();
}

QSize ModeRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QSize s = QStyledItemDelegate::sizeHint(option, index);
    // Every row is 38 px high whatever the font; the 22 px controls centre inside it.
    s.setHeight(38);
    return s;
}

bool ModeRowDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                  const QModelIndex& index)
{
    // Handles only a left-button release in the actions cell. The star's target is widened by 3 px
    // on each side to match its focus ring, and a hit emits the view row. Returning true keeps the
    // view from treating it as an ordinary click.
    if (event->type() == QEvent::MouseButtonRelease && index.column() == ModeBrowserModel::ActionsColumn) {
        const auto* me = static_cast<QMouseEvent*>(event);
        if (me->button() == Qt::LeftButton) {
            const QPoint p = me->position().toPoint();
            if (starRect(option.rect).adjusted(-3, -3, 3, 3).contains(p)) {
                emit favoriteClicked(index.row());
                return true;
            }
            if (applyRect(option.rect).contains(p)) {
                emit applyClicked(index.row());
                return true;
            }
        }
    }
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}

bool ModeRowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                const QModelIndex& index)
{
    // Outside the widened star area the actions cell shows no tooltip at all, so the favourite
    // hint appears only over the star.
    if (event->type() == QEvent::ToolTip && index.column() == ModeBrowserModel::ActionsColumn &&
        !starRect(option.rect).adjusted(-3, -3, 3, 3).contains(event->pos())) {
        QToolTip::hideText();
        return true;
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}

ModeTableView::ModeTableView(QWidget* parent) : QTableView(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    // Tab leaves the table; the arrows move inside it.
    setTabKeyNavigation(false);
}

int ModeTableView::focusedRow() const
{
    const QModelIndex current = currentIndex();
    return current.isValid() ? current.row() : -1;
}

void ModeTableView::setFocusedRow(int row)
{
    // An out-of-range row, or no model, clears the current index. A valid row focuses its actions
    // cell, and the view scrolls only while it has focus, so a change made while unfocused leaves
    // the list where it is.
    if (!model() || row < 0 || row >= model()->rowCount()) {
        setCurrentIndex({});
        return;
    }
    const QModelIndex index = model()->index(row, ModeBrowserModel::ActionsColumn);
    setCurrentIndex(index);
    if (hasFocus())
        scrollTo(index);
    viewport()->update();
}

int ModeTableView::rowsPerPage() const
{
    // Paging uses the first row's height; with no rows, or a zero height, a page is 1 row.
    const int rowHeight = model() && model()->rowCount() > 0 ? this->rowHeight(0) : 0;
    return rowHeight > 0 ? viewport()->height() / rowHeight : 1;
}

void ModeTableView::keyPressEvent(QKeyEvent* event)
{
    // Any modifier other than the keypad flag hands the key to QTableView, so modified keys keep
    // their default behaviour.
    if ((event->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier || !model()) {
        QTableView::keyPressEvent(event);
        return;
    }
    const int row = focusedRow();
    // A non-negative result from rowAfterKey is the row to move to; otherwise the key falls
    // through to the action keys below.
    const int next = rowAfterKey(event->key(), row, model()->rowCount(), rowsPerPage());
    if (next >= 0) {
        setFocusedRow(next);
        event->accept();
        return;
    }
    switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Right:
        // The star sits left of 应用.
        action_ = event->key() == Qt::Key_Left ? Action::favorite : Action::apply;
        viewport()->update();
        event->accept();
        return;
    case Qt::Key_Space:
        // Space with no focused row is still consumed, so the base view does not act on it.
        if (row >= 0) {
            if (action_ == Action::favorite)
                emit favoriteRequested(row);
            else
                emit applyRequested(row);
        }
        event->accept();
        return;
    default:
        // Keys that isMainActionKey accepts always apply, whichever action_ is chosen.
        if (isMainActionKey(event->key())) {
            if (row >= 0)
                emit applyRequested(row);
            event->accept();
            return;
        }
    }
    QTableView::keyPressEvent(event);
}

void ModeTableView::focusInEvent(QFocusEvent* event)
{
    // Entered by keyboard without a focused row: start on the current mode's row (else the
    // first). A click picks its own row.
    if (event->reason() != Qt::MouseFocusReason && focusedRow() < 0 && model() && model()->rowCount() > 0) {
        int entry = 0;
        for (int r = 0; r < model()->rowCount(); ++r)
            if (model()->index(r, 0).data(ModeBrowserModel::IsCurrentRole).toBool()) {
                entry = r;
                break;
            }
        // Keyboard entry always starts on the apply action, whatever was chosen before.
        action_ = Action::apply;
        setCurrentIndex(model()->index(entry, ModeBrowserModel::ActionsColumn));
    }
    QTableView::focusInEvent(event);
    // Scrolling comes after the base handler so the row set above is brought into view; a focus
    // change by mouse leaves the scroll position alone.
    if (event->reason() != Qt::MouseFocusReason && currentIndex().isValid())
        scrollTo(currentIndex());
    // Repaints because the focus rings drawn in paintEvent depend on focus and on the current
    // index.
    viewport()->update();
}

void ModeTableView::focusOutEvent(QFocusEvent* event)
{
    QTableView::focusOutEvent(event);
    viewport()->update();
}

void ModeTableView::mousePressEvent(QMouseEvent* event)
{
    QTableView::mousePressEvent(event);
    const QModelIndex index = indexAt(event->position().toPoint());
    if (!index.isValid())
        return;
    // A click anywhere in a row makes that row's actions cell current. action_ changes only when
    // the click lands on the star's widened area or on the button.
    setCurrentIndex(model()->index(index.row(), ModeBrowserModel::ActionsColumn));
    if (index.column() == ModeBrowserModel::ActionsColumn) {
        const QRect cell = visualRect(index);
        const QPoint p = event->position().toPoint();
        if (ModeRowDelegate::starRect(cell).adjusted(-3, -3, 3, 3).contains(p))
            action_ = Action::favorite;
        else if (ModeRowDelegate::applyRect(cell).contains(p))
            action_ = Action::apply;
    }
    viewport()->update();
}

void ModeTableView::currentChanged(const QModelIndex& current, const QModelIndex& previous)
{
    QTableView::currentChanged(current, previous);
    viewport()->update();
}

void ModeTableView::paintEvent(QPaintEvent* event)
{
    QTableView::paintEvent(event);
    const int row = focusedRow();
    // The rings are drawn only while the table has focus and a row is current.
    if (!hasFocus() || row < 0 || !model())
        return;
    QPainter painter(viewport());
    // The whole row is outlined, then the action that Space presses.
    const QRect first = visualRect(model()->index(row, 0));
    const QRect actions = visualRect(model()->index(row, ModeBrowserModel::ActionsColumn));
    // Painted on the viewport after the cells. The row ring spans the first through the actions
    // cell with the same 3 px inset as the row's background. The target ring is widened by 3 px,
    // with radius 7 around the star and 14 around the button.
    LiquidGlassTheme::paintFocusRing(painter, QRectF(first.united(actions)).adjusted(0, 3, 0, -3), 10);
    const QRect target =
        action_ == Action::favorite ? ModeRowDelegate::starRect(actions) : ModeRowDelegate::applyRect(actions);
    LiquidGlassTheme::paintFocusRing(painter, QRectF(target).adjusted(-3, -3, 3, 3),
                                     action_ == Action::favorite ? 7 : 14);
}

} // namespace velmora::app
