#pragma once
// The overrides-and-EDID settings page: for the selected display, the EDID hex dump with
// copy and export, an editor for custom HiDPI scale resolutions and a product name, the
// live preview of the override property list, and installing and removing it through
// the override service (which asks for the administrator's approval).
#include "Settings/FeaturePageSupport.h"
#include "Settings/OverridesEDIDPageLogic.h"

#include <map>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace velmora::app {

class OverridesEDIDView : public FeatureSettingsPage {
    Q_OBJECT
public:
    OverridesEDIDView(DisplayCoordinator& coordinator, QWidget* parent = nullptr);
    // A field that still has the focus loses it while the base class tears the children
    // down; its editing-finished handlers must not run on the page's destroyed state.
    ~OverridesEDIDView() override;

    std::optional<DisplayInfo> selectedDisplay() const;
    const std::vector<EditableScale>& editableScales() const { return editableScales_; }
    QString customName() const { return customName_; }
    QString plistPreviewText() const { return plistPreviewText_; }

    // The dump shown for a display: the service's, else the page's own.
    std::optional<QString> resolvedEDIDHex(const DisplayInfo& display) const;
    void exportEDIDBinary(const DisplayInfo& display);
    void installOverride(const DisplayInfo& display);
    void uninstallOverride(const DisplayInfo& display);
    void refreshPreview(const DisplayInfo& display);

protected:
    void refresh() override;
    void pageAppeared() override;

private:
    struct EntryRow {
        QWidget* row = nullptr;
        QLineEdit* width = nullptr;
        QLineEdit* height = nullptr;
        QCheckBox* hiDPI = nullptr;
        QLabel* pixels = nullptr;
    };
    void buildEDIDCard();
    void buildEditorCard();
    void buildInstallCard();
    void scalesChanged();
    void rebuildEntryRows();
    void updateEntryRows();
    void previewSelected();

    // page state
    QString customName_;
    std::vector<EditableScale> editableScales_;
    int64_t newScaleWidth_ = 2560;
    int64_t newScaleHeight_ = 1440;
    bool newScaleHiDPI_ = true;
    QString plistPreviewText_;
    std::optional<uint32_t> previewedDisplayID_;

    ServiceStatusNotice* notice_ = nullptr;
    GlassCard* emptyCard_ = nullptr;
    DisplaySelectorStrip* strip_ = nullptr;
    // EDID card
    GlassCard* edidCard_ = nullptr;
    GlassSectionHeader* edidHeader_ = nullptr;
    QPushButton* copyButton_ = nullptr;
    QPushButton* exportButton_ = nullptr;
    QPlainTextEdit* edidDump_ = nullptr;
    QLabel* noEDID_ = nullptr;
    // editor card
    GlassCard* editorCard_ = nullptr;
    QLineEdit* nameField_ = nullptr;
    QWidget* entries_ = nullptr;
    std::vector<QUuid> shownEntryIDs_;
    std::map<QUuid, EntryRow> entryRows_;
    QLineEdit* newWidth_ = nullptr;
    QLineEdit* newHeight_ = nullptr;
    QCheckBox* newHiDPI_ = nullptr;
    // install card
    GlassCard* installCard_ = nullptr;
    SectionHeaderSlot* installHeader_ = nullptr;
    TechBadge* installedBadge_ = nullptr;
    QPushButton* uninstallButton_ = nullptr;
    QPushButton* installButton_ = nullptr;
    QPlainTextEdit* preview_ = nullptr;
};

// Whole numbers as the page's fields show and read them: the locale's digits without
// grouping; nullopt for text that is not a whole number.
QString formatWholeNumber(int64_t value);
std::optional<int64_t> parseWholeNumber(const QString& text);

} // namespace velmora::app
