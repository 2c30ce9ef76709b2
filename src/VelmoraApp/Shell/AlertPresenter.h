#pragma once
// The alerts of cards and pages: a title, the message as plain text and one "确定"
// button with the cancel role. Tests install a presenter that records what would have
// been shown instead of opening a modal box.
#include <QString>
#include <QWidget>

#include <functional>

namespace velmora::app {

class AlertPresenter {
public:
    using Presenter = std::function<void(QWidget* parent, const QString& title, const QString& message)>;

    // Shows the alert (modal to `parent`'s window when one is given).
    static void present(QWidget* parent, const QString& title, const QString& message);
    // Replaces the message box (nullptr presenter restores it).
    static void setPresenter(Presenter presenter);
};

} // namespace velmora::app
