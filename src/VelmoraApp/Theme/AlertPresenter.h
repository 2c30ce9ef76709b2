#pragma once
// Alerts: a title, a plain-text message and one "确定" button. Views present them through
// the presenter in use; tests install their own and read what was shown.
#include <QString>

#include <functional>

class QWidget;

namespace velmora::app {

class AlertPresenter {
public:
    virtual ~AlertPresenter() = default;
    // Shows the alert without blocking (no nested event loop inside a click handler).
    // `onClosed` runs once the user closed it (the default presenter), or never.
    virtual void present(QWidget* parent, const QString& title, const QString& message,
                         std::function<void()> onClosed = {}) = 0;
};

// The presenter in use: the one installed, else a window-modal QMessageBox.
AlertPresenter& alertPresenter();
// Installs a presenter (tests); nullptr restores the default. The caller keeps ownership.
void setAlertPresenter(AlertPresenter* presenter);

} // namespace velmora::app
