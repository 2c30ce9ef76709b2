#pragma once
// The mode browser's table: a model over the visible modes (reset whole per filter
// change) and a delegate that paints the badges, the favourite star and the apply
// button, so a list of thousands of modes costs no widget per row.
#include "Settings/ModeBrowserLogic.h"

#include <QAbstractTableModel>
#include <QStyledItemDelegate>
#include <QTableView>

#include <set>
#include <unordered_map>
#include <vector>

namespace velmora::app {

class ModeBrowserModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { NumberColumn, ResolutionColumn, PixelsColumn, RefreshColumn, BadgesColumn, ActionsColumn, ColumnCount };
    enum Role { ModeRole = Qt::UserRole + 1, IsCurrentRole, IsFavoriteRole, BadgesRole };

    explicit ModeBrowserModel(QObject* parent = nullptr);

    // Takes a freshly fetched list and filters it (one model reset).
    void setContent(std::vector<DisplayModeInfo> modes, const ModeFilter& filter, std::set<int32_t> favourites);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    const DisplayModeInfo& modeAt(int row) const;
    bool isFavorite(int row) const;
    const std::vector<DisplayModeInfo>& allModes() const { return modes_; }
    int visibleCount() const { return static_cast<int>(visible_.size()); }
    int hiddenCount() const { return hidden_; }

private:
    std::vector<DisplayModeInfo> modes_;
    std::vector<ModeSearchEntry> entries_;
    // The texts of a mode depend only on the fields in its key, so a fresh fetch reuses
    // them instead of formatting them again.
    struct TextKey {
        int32_t modeNumber;
        int64_t width, height, pixelWidth, pixelHeight;
        double refreshRate, scaleFactor;
        bool isHiDPI;
        bool operator==(const TextKey&) const = default;
    };
    struct TextKeyHash {
        std::size_t operator()(const TextKey& k) const noexcept;
    };
    std::unordered_map<TextKey, ModeSearchEntry, TextKeyHash> textCache_;
    std::vector<int> visible_;
    std::set<int32_t> favourites_;
    int hidden_ = 0;
};

// Paints the rows and turns clicks on the star and the apply button into signals.
class ModeRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
    // The favourite tooltip belongs to the star alone, not to the whole actions cell.
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

    // Where the two actions sit inside the actions cell.
    static QRect starRect(const QRect& cell);
    static QRect applyRect(const QRect& cell);

signals:
    void favoriteClicked(int row);
    void applyClicked(int row);
};

// The mode table as one keyboard stop (Tab or a click on a row puts the focus in it),
// with the keys of every action list (Theme/ActionListKeys.h): the focused row and the
// focused action in it (the star or 应用) are outlined while the table has the focus.
class ModeTableView : public QTableView {
    Q_OBJECT
public:
    enum class Action { favorite, apply };

    explicit ModeTableView(QWidget* parent = nullptr);

    // The row the keys act on (-1 when none) and its focused action.
    int focusedRow() const;
    Action focusedAction() const { return action_; }
    // Puts the focused row on `row` (kept on screen while the table has the focus).
    void setFocusedRow(int row);

signals:
    void applyRequested(int row);
    void favoriteRequested(int row);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;

private:
    int rowsPerPage() const;
    Action action_ = Action::apply;
};

} // namespace velmora::app
