#pragma once
// The menu-bar window's control card for one display: identity header, brightness,
// contrast and volume sliders with mute, quick resolutions, and the action pills.
//
// The card reads everything it shows from the coordinator when it refreshes and changes
// displays only through the coordinator and its service slots. Its own state (slider
// values, mute, the all-modes panel, the alert) lives as long as the window keeps the
// card, that is while a display with its ID is listed.
//
// Hardware work goes through CardHardwareQueue, which outlives the card: delayed slider
// writes still happen after the card is gone, and one display's writes, reads and mute
// toggles reach the brightness service one after another in the order they were made.
// Results of asynchronous work reach the card only while it exists.
#include "Core/DisplayCoordinator.h"
#include "Models/DisplayModels.h"

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <vector>

class QGridLayout;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QMenu;
class QPropertyAnimation;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace velmora::app {

class ActionListKeys;
class ContentButton;
class ElidedLabel;
class GlassSliderRow;
class SymbolView;
class TechBadge;

class DisplayCardView : public QWidget {
    Q_OBJECT
public:
    DisplayCardView(const DisplayInfo& display, DisplayCoordinator& coordinator, std::vector<DisplayInfo> allDisplays,
                    QWidget* parent = nullptr);
    ~DisplayCardView() override;

    // The window's next drawing of this card: the same display ID, fresh snapshots.
    void setInputs(const DisplayInfo& display, std::vector<DisplayInfo> allDisplays);
    const DisplayInfo& display() const { return display_; }
    const std::vector<DisplayInfo>& allDisplays() const { return allDisplays_; }

    // Re-reads what the card shows from the coordinator (slot, settings, modes).
    void refreshView();
    // The same on a later turn of the event loop, once however often it is asked.
    void scheduleRefresh();

    // --- card state ---------------------------------------------------------------------
    double brightness() const { return brightness_; }
    double contrast() const { return contrast_; }
    double volume() const { return volume_; }
    bool isMuted() const { return isMuted_; }
    bool showAllModes() const { return showAllModes_; }
    QString modeSearchText() const { return modeSearchText_; }
    QString alertTitle() const { return alertTitle_; }
    QString alertMessage() const { return alertMessage_; }
    bool showingAlert() const { return showingAlert_; }

    // --- frame and hardware load --------------------------------------------------------
    // Sliders from the stored settings, then (with a brightness service) from the
    // hardware. Starts by itself each time the card is shown (each opening of the popup).
    // A slider the user moves while a load runs keeps the user's value.
    //
    // Between loads the sliders and mute follow the stored levels: whatever stores a new
    // level for this display (hotkeys, media keys, URLs, the settings pages, a level
    // synced from another display) moves the card without asking the hardware. A control
    // whose own write is still waiting or running keeps the user's value; the store is
    // read again once the display's writes are done.
    void loadHardwareValues();
    void showAlert(const QString& title, const QString& message);

    // --- sliders ------------------------------------------------------------------------
    // What a user's slider move does: store now, write to the hardware after the rest.
    void scheduleBrightnessUpdate(double value);
    void scheduleContrastUpdate(double value);
    void scheduleVolumeUpdate(double value);
    void toggleMute();
    // The brightness row's badge: the effective (or, without a service, stored) mode title.
    QString brightnessModeTitle() const;

    // --- quick resolutions --------------------------------------------------------------
    std::vector<DisplayModeInfo> modeList() const;
    std::vector<DisplayModeInfo> quickModes() const;
    std::vector<DisplayModeInfo> currentResolutionRefreshModes() const;
    std::vector<DisplayModeInfo> filteredAllModes() const;
    void applyMode(const DisplayModeInfo& mode);
    void toggleFavorite(const DisplayModeInfo& mode);
    void setShowAllModes(bool show);
    void setModeSearchText(const QString& text);

    // --- actions ------------------------------------------------------------------------
    std::vector<DisplayInfo> mirrorTargets() const;
    bool isXDROn() const;
    bool isStreaming() const;
    void setAsMainDisplay();
    void mirrorTo(const DisplayInfo& target);
    void stopMirroring();
    void toggleDisplayConnection();
    void toggleXDR();
    void toggleStreaming();

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    struct SliderGenerations {
        uint64_t brightness = 0;
        uint64_t contrast = 0;
        uint64_t volume = 0;
    };

    void buildHeader(QVBoxLayout* column);
    void buildSliders(QVBoxLayout* column);
    void buildQuickResolutions(QVBoxLayout* column);
    void buildActionPills(QVBoxLayout* column);

    void refreshHeader(const PerDisplaySettings& settings);
    void refreshSliders(const PerDisplaySettings& settings);
    void refreshQuickResolutions(const PerDisplaySettings& settings);
    void refreshActionPills(const PerDisplaySettings& settings);
    void rebuildChips(const std::vector<DisplayModeInfo>& chips, const std::vector<int32_t>& favorites);
    void rebuildAllModeRows(const std::vector<DisplayModeInfo>& rows, const std::vector<int32_t>& favorites);
    void showSliderValues();
    void setMutedState(bool muted);
    void applyLoadResults(const SliderGenerations& atStart, std::optional<double> brightness,
                          std::optional<double> contrast, std::optional<double> volume);
    void reportMissingTopology();
    void scheduleLevelSync();
    void syncStoredLevels();
    // Opens or closes the all-modes panel in an ease-in-out animation (at once while the
    // card is not on screen).
    void animateAllModesPanel(bool open);

    DisplayInfo display_;
    DisplayCoordinator& coordinator_;
    std::vector<DisplayInfo> allDisplays_;

    double brightness_ = 0.75;
    double contrast_ = 0.75;
    double volume_ = 0.5;
    bool isMuted_ = false;
    bool showAllModes_ = false;
    QString modeSearchText_;
    QString alertTitle_;
    QString alertMessage_;
    bool showingAlert_ = false;

    // The stored levels the card last showed or stored itself: a stored level that
    // differs from these was changed by someone else.
    struct StoredLevels {
        double brightness = 0.75;
        double contrast = 0.75;
        double volume = 0.5;
        bool isMuted = false;
    };

    SliderGenerations generations_;
    StoredLevels knownStored_;
    bool levelSyncQueued_ = false;
    bool refreshQueued_ = false;
    bool paintedAsMain_ = false;
    bool panelOpen_ = false;
    QPointer<QPropertyAnimation> panelAnimation_;
    QString chipSignature_;
    QString rowSignature_;
    QString refreshMenuSignature_;
    QString mirrorMenuSignature_;

    // header
    SymbolView* kindTile_ = nullptr;
    ElidedLabel* nameLabel_ = nullptr;
    TechBadge* kindBadge_ = nullptr;
    TechBadge* mainBadge_ = nullptr;
    TechBadge* mirrorBadge_ = nullptr;
    QLabel* modeLabel_ = nullptr;
    TechBadge* refreshBadge_ = nullptr;
    TechBadge* dpiBadge_ = nullptr;
    TechBadge* ddcBadge_ = nullptr;
    TechBadge* nativeBadge_ = nullptr;
    TechBadge* xdrBadge_ = nullptr;
    TechBadge* protectionBadge_ = nullptr;
    TechBadge* disconnectedBadge_ = nullptr;
    QLabel* idLabel_ = nullptr;
    // sliders
    GlassSliderRow* brightnessRow_ = nullptr;
    GlassSliderRow* contrastRow_ = nullptr;
    GlassSliderRow* volumeRow_ = nullptr;
    QPushButton* muteButton_ = nullptr;
    // quick resolutions
    QToolButton* refreshMenuButton_ = nullptr;
    QMenu* refreshMenu_ = nullptr;
    QPushButton* allModesButton_ = nullptr;
    QWidget* chipGrid_ = nullptr;
    QGridLayout* chipLayout_ = nullptr;
    QLabel* noModesLabel_ = nullptr;
    QWidget* allModesPanel_ = nullptr;
    QLineEdit* searchField_ = nullptr;
    QScrollArea* allModesScroll_ = nullptr;
    QWidget* allModesRows_ = nullptr;
    QVBoxLayout* allModesLayout_ = nullptr;
    ActionListKeys* allModesKeys_ = nullptr;
    // action pills
    QPushButton* mainButton_ = nullptr;
    QPushButton* stopMirrorButton_ = nullptr;
    QToolButton* mirrorMenuButton_ = nullptr;
    QMenu* mirrorMenu_ = nullptr;
    QPushButton* enableButton_ = nullptr;
    QPushButton* xdrButton_ = nullptr;
    QPushButton* pipButton_ = nullptr;
};

} // namespace velmora::app
