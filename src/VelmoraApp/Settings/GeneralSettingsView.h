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

private:
    void revealConfigFile();

    QString loginStatusMessage_;
    QCheckBox* launchAtLogin_ = nullptr;
    QLabel* loginStatus_ = nullptr;
    QCheckBox* hiddenModes_ = nullptr;
    QLabel* path_ = nullptr;
    std::vector<QPushButton*> testButtons_;
    std::vector<QWidget*> dots_;
};

} // namespace velmora::app
