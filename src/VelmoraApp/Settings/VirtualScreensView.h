#pragma once
// The virtual screens page: a gallery of aspect presets with size chips, the creation
// form, and the saved virtual-display configurations with connect, remove, rebuild and
// destroy-all.
#include "Settings/VirtualScreensLogic.h"

#include <QWidget>

#include <random>
#include <vector>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace velmora {
class DisplayCoordinator;
}

namespace velmora::app {

class GlassCard;
class PresetTile;
class RefreshGate;
class ServiceStatusNotice;

class VirtualScreensView : public QWidget {
    Q_OBJECT
public:
    explicit VirtualScreensView(DisplayCoordinator& coordinator, QWidget* parent = nullptr);
    // A focused size field loses the focus while the base class tears the children
    // down; its handler must not run on the page's destroyed form.
    ~VirtualScreensView() override;

    const VirtualForm& form() const { return form_; }
    std::vector<VirtualDisplayConfig> configs() const;

    void selectTile(VirtualDisplayPreset preset);
    void selectChip(VirtualDisplayPreset preset, const VirtualDisplayPresetSize& size);
    void createVirtualDisplay();
    void refreshNow();

private:
    void refresh();
    void followService();
    void updateForm();
    void rebuildList();

    DisplayCoordinator& coordinator_;
    RefreshGate* gate_;
    VirtualForm form_;
    std::mt19937 random_;
    QObject* followed_ = nullptr;
    // The size field being typed in: its text is left as the user types it.
    QLineEdit* typing_ = nullptr;

    ServiceStatusNotice* notice_;
    std::vector<PresetTile*> tiles_;
    QLineEdit* nameField_;
    QComboBox* presetPicker_;
    QLineEdit* widthField_;
    QLineEdit* heightField_;
    QButtonGroup* rateGroup_;
    QCheckBox* hiDPISwitch_;
    QCheckBox* autoCreateSwitch_;
    QPushButton* createButton_;
    QPushButton* rebuildButton_;
    QPushButton* destroyAllButton_;
    QLabel* emptyListLabel_;
    QWidget* listWidget_;
    QVBoxLayout* listLayout_;
};

} // namespace velmora::app
