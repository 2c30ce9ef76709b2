#pragma once
// The general settings page: launch at login and the hidden-modes default, where the
// configuration file lives, the automation URL examples (copy and test), and which of
// the coordinator's service slots are filled.
#include "Settings/FeaturePageSupport.h"
#include "Settings/GeneralPageLogic.h"

class QCheckBox;
class QGridLayout;
class QLabel;
class QPushButton;

namespace velmora::app {

class GeneralSettingsView : public FeatureSettingsPage {
    Q_OBJECT
public:
    GeneralSettingsView(DisplayCoordinator& coordinator, QWidget* parent = nullptr);

    QString loginStatusMessage() const { return loginStatusMessage_; }
    void applyLaunchAtLogin(bool enabled);

protected:
    void refresh() override;
    void pageAppeared() override;
    bool event(QEvent* event) override;

private:
    void revealConfigFile();
    void readLoginItem();

    QString loginStatusMessage_;
    // What the launch-at-login switch shows: the system's login item as last looked at
    // (each time the page is shown or its window comes to the front, as the person may
    // have removed or switched off the entry meanwhile), or the person's last choice.
    bool loginItemOn_ = false;
    QCheckBox* launchAtLogin_ = nullptr;
    QLabel* loginStatus_ = nullptr;
    QCheckBox* hiddenModes_ = nullptr;
    QLabel* path_ = nullptr;
    std::vector<QPushButton*> testButtons_;
    std::vector<QWidget*> dots_;
};

} // namespace velmora::app
