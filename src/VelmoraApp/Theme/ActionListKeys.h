#pragma once
// The keys of a long list whose rows carry actions (apply a mode, star it): one scheme
// for the displays page's mode table, whose rows a delegate paints, and the popup's
// all-modes list, whose rows are real buttons.
//   Up/Down, Page Up/Page Down, Home/End   move to another row (the same action in it)
//                                          and scroll that row into view;
//   Left/Right                             move between the actions of the row;
//   Space                                  presses the focused action;
//   Return/Enter                           runs the row's main action (a mode's 应用),
//                                          whichever of its actions has the focus.
// A long list is one Tab stop (Tab enters it at the row focused last and the next Tab
// leaves it), so a list of sixty modes is not sixty Tab presses long.
#include <QAbstractButton>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <vector>

class QScrollArea;
class QWidget;

namespace velmora::app {

// The row that a row-moving key leads to from `row` in a list of `rowCount` rows of which
// `pageRows` fit in view; -1 when `key` moves no row (or the list is empty).
int rowAfterKey(int key, int row, int rowCount, int pageRows);
// Whether `key` runs a row's main action.
bool isMainActionKey(int key);

// The same keys for a list made of real buttons. The owner hands over its rows (after
// every rebuild); each row names the key it shows (a mode id) and its action buttons in
// screen order. `mainAction` is the index of the button that Return presses.
class ActionListKeys : public QObject {
    Q_OBJECT
public:
    struct Row {
        QString key;
        std::vector<QPointer<QAbstractButton>> actions;
    };

    // `scroll` (optional) is scrolled to show the focused row. With `oneTabStop` only the
    // row focused last (at first the row named by `entryKey`, else the first) takes Tab.
    ActionListKeys(QScrollArea* scroll, int mainAction, bool oneTabStop, QObject* parent);

    // A row's buttons are children of the row's widget, which is repainted whenever the
    // focus enters or leaves one of them (so it can outline itself).

    // The row key and action index holding the focus now, for `setRows` to take the focus
    // on to the same action of the rebuilt row (call before the old rows go).
    void rememberFocus();
    void setRows(std::vector<Row> rows, const QString& entryKey = {});
    const std::vector<Row>& rows() const { return rows_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Place {
        int row = -1;
        int action = -1;
    };
    Place placeOf(const QObject* button) const;
    void focusAt(int row, int action);
    void makeTabStop(int row, int action);
    int pageRows() const;

    QPointer<QScrollArea> scroll_;
    int mainAction_;
    bool oneTabStop_;
    std::vector<Row> rows_;
    QString rememberedKey_;
    int rememberedAction_ = -1;
    int rememberedRow_ = 0;
    bool rememberedFocus_ = false;
    QString stopKey_;
    int stopAction_ = 0;
};

} // namespace velmora::app
