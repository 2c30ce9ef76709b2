#pragma once
// What every display settings page shares: the page frame (a scroll view around a padded
// column), the display the page works on, one coalesced refresh per event-loop turn,
// the page alert and bounded rounding for numbers read from stored or hardware values.
#include "Models/DisplayModels.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class QScrollArea;
class QVBoxLayout;
class QWidget;

namespace velmora::app {

class GlassCard;

// The display with `selectedID`, else the first of the list; nullopt for an empty list.
std::optional<DisplayInfo> pickSelectedDisplay(const std::vector<DisplayInfo>& displays,
                                               std::optional<uint32_t> selectedID);

// Nearest whole number, halves away from zero; nullopt when the value is not finite or
// the result does not fit `int64_t` limited to [minimum, maximum].
std::optional<int64_t> roundHalfAway(double value, int64_t minimum, int64_t maximum);

// A vertical scroll view filling `page`, holding a column (leading, spacing 16, padding 20).
struct PageFrame {
    QScrollArea* scroll = nullptr;
    QWidget* content = nullptr;
    QVBoxLayout* column = nullptr;
};
PageFrame makePageFrame(QWidget* page);

// A card of the page frame: radius 20, padding 14, no tint.
GlassCard* makePageCard(QWidget* parent, const QString& objectName);

// Runs `refresh` once per event-loop turn however often `request()` is called; nothing
// runs after the gate (a child of the page) is gone.
class RefreshGate : public QObject {
    Q_OBJECT
public:
    RefreshGate(std::function<void()> refresh, QObject* parent);
    bool isPending() const { return pending_; }
    // Also requests on each of these signals of `source` that it has (observable
    // services announce their changes by name).
    void follow(QObject* source, std::initializer_list<const char*> signalSignatures);

public slots:
    void request();

public:
private:
    std::function<void()> refresh_;
    bool pending_ = false;
};

// The page alert: title, plain message, one "确定" button.
void showPageAlert(QWidget* page, const QString& title, const QString& message);

} // namespace velmora::app
