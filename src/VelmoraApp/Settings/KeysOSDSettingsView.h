#pragma once
// The keys and HUD settings page: accessibility trust, media-key capture and routing,
// the HUD's settings and test, and one recorder row per hotkey action. Shortcuts are
// recorded through an application-wide key filter installed while a row records.
#include "Settings/FeaturePageSupport.h"
#include "Settings/KeysOSDPageLogic.h"

#include <map>

class QCheckBox;
class QLabel;
class QPushButton;

namespace velmora::app {

class KeysOSDSettingsView : public FeatureSettingsPage {
    Q_OBJECT
public:
    KeysOSDSettingsView(DisplayCoordinator& coordinator, QWidget* parent = nullptr);
    ~KeysOSDSettingsView() override;

    std::optional<HotkeyAction> recordingAction() const { return recordingAction_; }
    bool isKeyFilterInstalled() const { return keyFilter_ != nullptr; }
    bool isTrusted() const { return isTrusted_; }

    void startRecording(HotkeyAction action);
    void stopRecording();

protected:
    void refresh() override;
    void pageAppeared() override;
    void hideEvent(QHideEvent* event) override;

private:
    class KeyFilter;
    friend class KeyFilter;
    struct Row {
        GlassCard* background = nullptr;
        QCheckBox* enabled = nullptr;
        TechBadge* badge = nullptr;
        QLabel* unset = nullptr;
        QPushButton* record = nullptr;
        QPushButton* clear = nullptr;
    };

    bool shownTrust() const;
    void refreshTrust();
    void checkAndAuthorise();
    // Stores the change to the bindings, then brings the registered hotkeys up to date.
    void changeBindings(const std::function<void(std::vector<HotkeyBinding>&)>& change);
    // The recorder's verdict on a key press; true when the press is consumed.
    void handleRecordedKey(const RecordedKey& key);
    void buildRow(HotkeyAction action, QWidget* parent);

    bool isTrusted_ = false;
    std::optional<HotkeyAction> recordingAction_;
    KeyFilter* keyFilter_ = nullptr;

    SectionHeaderSlot* accessibilityHeader_ = nullptr;
    QPushButton* authoriseButton_ = nullptr;
    TechBadge* tapBadge_ = nullptr;
    QCheckBox* mediaKeys_ = nullptr;
    QCheckBox* routing_ = nullptr;
    QCheckBox* showOSD_ = nullptr;
    GlassSliderRow* duration_ = nullptr;
    std::map<HotkeyAction, Row> rows_;
};

} // namespace velmora::app
