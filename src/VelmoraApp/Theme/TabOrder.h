#pragma once
// The Tab order of a window's controls follows its layouts: top to bottom, and left to
// right within a row. Qt chains widgets in the order they were made, so controls that a
// view makes again later (display chips, profile tiles, cards) would come last whatever
// their place on screen.
//
// This keeper alone places controls in a kept window's chain. Whatever else decides which
// controls take Tab (a list of actions makes the button focused last its one stop) only
// changes focus policies: every control that takes the focus in any way holds its place
// in layout order already, so Tab and Shift+Tab from it reach its neighbours on screen.
#include <vector>

class QWidget;

namespace velmora::app {

// The controls under `root` that take the focus (by Tab or by click only), in layout
// order: each layout's items in order (a grid by row, then column), then children that
// no layout holds. Hidden and disabled ones are listed too (Tab skips them, and they keep
// their place for when they show).
std::vector<QWidget*> tabStopsInLayoutOrder(QWidget* root);

// Chains the stops under `root` in layout order, right after `root` itself.
void orderTabChain(QWidget* root);

// Keeps the chain of `root` in layout order from now on: after any turn of the event
// loop in which a widget under it was added, removed or laid out anew.
void keepTabOrderInLayoutOrder(QWidget* root);

} // namespace velmora::app
