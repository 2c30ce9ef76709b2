#pragma once
// The Tab order of a window's controls follows its layouts: top to bottom, and left to
// right within a row. Qt chains widgets in the order they were made, so controls that a
// view makes again later (display chips, profile tiles, cards) would come last whatever
// their place on screen.
#include <vector>

class QWidget;

namespace velmora::app {

// The Tab stops under `root` in layout order: each layout's items in order (a grid by
// row, then column), then children that no layout holds. Hidden and disabled stops are
// listed too (Tab skips them, and they keep their place for when they show).
std::vector<QWidget*> tabStopsInLayoutOrder(QWidget* root);

// Chains the stops under `root` in layout order, right after `root` itself.
void orderTabChain(QWidget* root);

// Keeps the chain of `root` in layout order from now on: after any turn of the event
// loop in which a widget under it was added, removed or laid out anew.
void keepTabOrderInLayoutOrder(QWidget* root);

} // namespace velmora::app
