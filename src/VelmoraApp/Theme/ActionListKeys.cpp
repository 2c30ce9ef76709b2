/*
 * Keyboard navigation for rows of buttons in a scroll area: Up, Down, PageUp, PageDown, Home and
 * End move the focus between rows while keeping its action column, Left and Right move it within a
 * row, and Return or Enter clicks the row's main action. setRows installs this object as event
 * filter on every button, and eventFilter turns key presses into calls to rowAfterKey and focusAt.
 * makeTabStop records the Tab stop by row key and action, so it outlives a new set of rows; with
 * oneTabStop only that button takes Tab focus. Calling rememberFocus before setRows brings the
 * focus back to its row after a rebuild.
 */
#include "Theme/ActionListKeys.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>

namespace velmora::app {

// Gives -1 for an empty list or for a key that does not move between rows, so the caller can try
// other keys. Otherwise the target is clamped: PageDown from row 8 with 5 page rows in 10 rows
// gives 13, clamped to 9.
int rowAfterKey(int key, int row, int rowCount, int pageRows)
{
    if (rowCount <= 0)
        return -1;
    // At least one row per page, so PageUp and PageDown still move when the viewport is shorter
    // than a row.
    const int page = std::max(1, pageRows);
    int next = -1;
    switch (key) {
    case Qt::Key_Up: next = row - 1; break;
    case Qt::Key_Down: next = row + 1; break;
    case Qt::Key_PageUp: next = row - page; break;
    case Qt::Key_PageDown: next = row + page; break;
    case Qt::Key_Home: next = 0; break;
    case Qt::Key_End: next = rowCount - 1; break;
    default: return -1;
    }
    return std::clamp(next, 0, rowCount - 1);
}

bool isMainActionKey(int key)
{
    return key == Qt::Key_Return || key == Qt::Key_Enter;
}

ActionListKeys::ActionListKeys(QScrollArea* scroll, int mainAction, bool oneTabStop, QObject* parent)
    : QObject(parent), scroll_(scroll), mainAction_(mainAction), oneTabStop_(oneTabStop)
{
}

// Linear search over every button; the default Place when the button is in no row.
ActionListKeys::Place ActionListKeys::placeOf(const QObject* button) const
{
    if (!button)
        return {};
    for (int r = 0; r < int(rows_.size()); ++r)
        for (int a = 0; a < int(rows_[r].actions.size()); ++a)
            if (rows_[r].actions[a] == button)
                return {r, a};
    return {};
}

// Call before setRows: the row key, action and row index recorded here are used by the next
// setRows once, then cleared.
void ActionListKeys::rememberFocus()
{
    const Place at = placeOf(QApplication::focusWidget());
    rememberedFocus_ = at.row >= 0;
    if (rememberedFocus_) {
        rememberedKey_ = rows_[at.row].key;
        rememberedAction_ = at.action;
        rememberedRow_ = at.row;
    }
}

void ActionListKeys::setRows(std::vector<Row> rows, const QString& entryKey)
{
    rows_ = std::move(rows);
    // Rows without buttons are dropped, so every kept row has an action 0 and the clamps in
    // makeTabStop and focusAt stay in range.
    std::erase_if(rows_, [](const Row& row) { return row.actions.empty(); });
    for (const Row& row : rows_)
        for (QAbstractButton* button : row.actions)
            button->installEventFilter(this);
    auto rowOfKey = [this](const QString& key) {
        for (int r = 0; r < int(rows_.size()); ++r)
            if (rows_[r].key == key)
                return r;
        return -1;
    };
    // The Tab stop stays on its row while that row is listed.
    int stopRow = rowOfKey(stopKey_);
    if (stopRow < 0)
        stopRow = std::max(0, rowOfKey(entryKey));
    if (!rows_.empty())
        makeTabStop(stopRow, stopRow == rowOfKey(stopKey_) ? stopAction_ : mainAction_);

    // The focus goes on with the same action of the same row, or of the row now at its
    // place when that row is gone (filtered out, the list shortened).
    if (rememberedFocus_ && !rows_.empty()) {
        int row = rowOfKey(rememberedKey_);
        if (row < 0)
            row = std::min(rememberedRow_, int(rows_.size()) - 1);
        focusAt(row, rememberedAction_);
    }
    rememberedFocus_ = false;
}

void ActionListKeys::makeTabStop(int row, int action)
{
    if (row < 0 || row >= int(rows_.size()))
        return;
    // The action is clamped to the row's buttons, so a main action index past a short row lands on
    // its last button.
    action = std::clamp(action, 0, int(rows_[row].actions.size()) - 1);
    stopKey_ = rows_[row].key;
    stopAction_ = action;
    if (!oneTabStop_)
        return;
    // Only the policies change: the window's Tab order (Theme/TabOrder) holds every button
    // at its place in the layout, so the new stop sits between the controls before and
    // after the list.
    for (int r = 0; r < int(rows_.size()); ++r)
        for (int a = 0; a < int(rows_[r].actions.size()); ++a)
            if (QAbstractButton* button = rows_[r].actions[a])
                button->setFocusPolicy(r == row && a == action ? Qt::StrongFocus : Qt::ClickFocus);
}

void ActionListKeys::focusAt(int row, int action)
{
    if (row < 0 || row >= int(rows_.size()))
        return;
    action = std::clamp(action, 0, int(rows_[row].actions.size()) - 1);
    QAbstractButton* button = rows_[row].actions[action];
    if (!button)
        return;
    makeTabStop(row, action);
    // Arrow keys move the keyboard focus: it reads as focus that came from the keyboard.
    button->setFocus(Qt::TabFocusReason);
    if (scroll_ && scroll_->widget() && scroll_->widget()->isAncestorOf(button)) {
        QWidget* rowWidget = button;
        // Climbs to the direct child of the scroll content, so the whole row, not only the button,
        // is scrolled into view.
        while (rowWidget->parentWidget() != scroll_->widget())
            rowWidget = rowWidget->parentWidget();
        scroll_->ensureWidgetVisible(rowWidget, 0, 0);
    }
}

int ActionListKeys::pageRows() const
{
    if (!scroll_ || rows_.empty() || !rows_.front().actions.front())
        return 1;
    const QWidget* first = rows_.front().actions.front()->parentWidget();
    const int rowHeight = first ? first->height() : 0;
    // The first row's height sets the page: a 300 px viewport over 40 px rows gives 7 rows.
    return rowHeight > 0 ? std::max(1, scroll_->viewport()->height() / rowHeight) : 1;
}

bool ActionListKeys::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::FocusOut) {
        if (placeOf(watched).row >= 0)
            static_cast<QWidget*>(watched)->parentWidget()->update(); // the row's outline goes
        return false;
    }
    if (event->type() == QEvent::FocusIn) {
        const Place at = placeOf(watched);
        if (at.row >= 0) {
            static_cast<QWidget*>(watched)->parentWidget()->update(); // the row draws its outline
            makeTabStop(at.row, at.action);
            if (scroll_ && scroll_->widget() && scroll_->widget()->isAncestorOf(static_cast<QWidget*>(watched)))
                scroll_->ensureWidgetVisible(static_cast<QWidget*>(watched), 0, 0);
        }
        return false;
    }
    if (event->type() != QEvent::KeyPress)
        return false;
    auto* key = static_cast<QKeyEvent*>(event);
    // Only keys without modifiers (the keypad aside) are handled; shortcuts with Ctrl, Shift or
    // Alt pass on.
    if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
        return false;
    const Place at = placeOf(watched);
    if (at.row < 0)
        return false;
    const int row = rowAfterKey(key->key(), at.row, int(rows_.size()), pageRows());
    if (row >= 0) {
        focusAt(row, at.action);
        return true;
    }
    if (key->key() == Qt::Key_Left || key->key() == Qt::Key_Right) {
        // At either end of a row the clamp in focusAt keeps the focus on the same button.
        focusAt(at.row, at.action + (key->key() == Qt::Key_Left ? -1 : 1));
        return true;
    }
    if (isMainActionKey(key->key())) {
        const auto& actions = rows_[at.row].actions;
        QAbstractButton* main = actions[std::clamp(mainAction_, 0, int(actions.size()) - 1)];
        if (main && main->isEnabled())
            main->click();
        // The key is taken even when the main action is disabled, so it does not reach the focused
        // button.
        return true;
    }
    return false;
}

} // namespace velmora::app
