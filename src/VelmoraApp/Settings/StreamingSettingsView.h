#pragma once
// The streaming settings page: per-display picture-in-picture options (flips, rotation,
// frame rate, opacity, always-on-top, crop), starting and stopping a display's stream,
// the running streams, and the screen-recording permission. All capture work belongs
// to the streaming service in the coordinator's slot; the page only builds options.
#include "Settings/FeaturePageSupport.h"
#include "Settings/StreamingPageLogic.h"

#include <map>
#include <set>

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QLabel;
class QPushButton;

namespace velmora::app {

class CropPreviewBox;

class StreamingSettingsView : public FeatureSettingsPage {
    Q_OBJECT
public:
    StreamingSettingsView(DisplayCoordinator& coordinator, QWidget* parent = nullptr);

    bool hasScreenAccess() const { return hasScreenAccess_; }
    const StreamDrafts& drafts() const { return drafts_; }
    // The display whose card is shown.
    std::optional<DisplayInfo> selectedDisplay() const;
    // Displays whose start is still running (their start button is disabled).
    const std::set<uint32_t>& pendingStarts() const { return pendingStarts_; }

protected:
    void refresh() override;
    void pageAppeared() override;

private:
    std::optional<std::map<uint32_t, StreamOptions>> liveStreams() const;
    StreamOptions currentOptions(uint32_t displayID) const;
    void updateOptions(uint32_t displayID, const std::function<void(StreamOptions&)>& change);
    void setCrop(CropComponent component, double value);
    void toggleStream(const DisplayInfo& display);
    void syncDraftOptions();
    void buildHeaderCard();
    void buildControlCard();
    void refreshSummary(const std::map<uint32_t, StreamOptions>& streams);

    StreamDrafts drafts_;
    bool hasScreenAccess_ = false;
    std::set<uint32_t> pendingStarts_;

    // header
    TechBadge* permissionBadge_ = nullptr;
    QPushButton* requestButton_ = nullptr;
    QPushButton* stopAllButton_ = nullptr;
    ServiceStatusNotice* serviceNotice_ = nullptr;
    // empty state, selector
    GlassCard* emptyCard_ = nullptr;
    DisplaySelectorStrip* strip_ = nullptr;
    // control card
    GlassCard* controlCard_ = nullptr;
    SectionHeaderSlot* controlHeader_ = nullptr;
    QPushButton* toggleButton_ = nullptr;
    QCheckBox* flipH_ = nullptr;
    QCheckBox* flipV_ = nullptr;
    QCheckBox* onTop_ = nullptr;
    QButtonGroup* rotation_ = nullptr;
    QButtonGroup* fps_ = nullptr;
    GlassSliderRow* opacity_ = nullptr;
    std::map<CropComponent, GlassSliderRow*> cropRows_;
    CropPreviewBox* preview_ = nullptr;
    QLabel* previewCaption_ = nullptr;
    uint32_t shownDisplayID_ = 0;
    // summary card
    GlassCard* summaryCard_ = nullptr;
    GlassSectionHeader* summaryHeader_ = nullptr;
    QWidget* summaryRows_ = nullptr;
    std::vector<StreamOptions> shownRows_;
    std::vector<QString> shownRowNames_;
};

// The crop preview: the display's aspect as a box with the crop rectangle drawn in it.
class CropPreviewBox : public QWidget {
    Q_OBJECT
public:
    explicit CropPreviewBox(QWidget* parent = nullptr);
    void setCrop(const CGRect& crop, const CGRect& displayBounds);
    QRectF cropRect() const;
    double boxHeight() const { return height_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    CGRect crop_{{0, 0}, {1, 1}};
    double height_ = 112.5;
};

} // namespace velmora::app
