/*
 * Builds the streaming settings page: a header card with the capture-permission badge and a
 * stop-all button, the display strip, a control card editing the selected display's stream
 * options, and a card listing running streams. Each option edit goes through updateOptions, which
 * stores it in the StreamDrafts, passes it to the streaming service when that display streams, and
 * schedules a refresh. refresh rereads the service and coordinator and writes every widget back
 * from the current options, blocking signals on checkboxes and pickers. Without a service the page
 * shows a notice and edits stay drafts.
 */
#include "Settings/StreamingSettingsView.h"

#include "Core/DisplayCoordinator.h"
#include "Platform/Dispatch.h"
#include "Settings/PageSupport.h"
#include "Theme/ElidingLabel.h"
#include "Theme/Formatters.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

namespace velmora::app {

namespace {

// A 1-pixel rule tinted with the secondary colour at the given opacity.
QFrame* makeDivider(QWidget* parent, qreal opacity)
{
    auto* line = new QFrame(parent);
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: %1; border: none;")
                            .arg(LiquidGlassTheme::css(Tint(ThemeColor::secondary, opacity).resolve())));
    return line;
}

QString connectionSymbol(DisplayConnectionKind kind)
{
    switch (kind) {
    case DisplayConnectionKind::builtIn: return QStringLiteral("laptopcomputer");
    case DisplayConnectionKind::external: return QStringLiteral("display");
    case DisplayConnectionKind::virtual_: return QStringLiteral("rectangle.dashed");
    }
    // Fallback for a value outside the enum.
    return QStringLiteral("display");
}

// A captioned segmented picker: checkable buttons in one exclusive group, ids = values.
QWidget* makeSegmented(const QString& caption, const QString& objectName, int width,
                       const std::vector<std::pair<QString, int>>& segments, QButtonGroup*& group, QWidget* parent)
{
    auto* box = new QWidget(parent);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    column->addWidget(makeTextLabel(caption, TextStyle::caption, Tint(ThemeColor::secondary), box, QFont::DemiBold));
    auto* row = new QWidget(box);
    row->setObjectName(objectName);
    row->setFixedWidth(width);
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->setSpacing(2);
    // Button ids are the option values themselves, so idClicked hands over degrees or FPS directly
    // and checkSegment can select by value.
    group = new QButtonGroup(row);
    group->setExclusive(true);
    for (const auto& [text, value] : segments) {
        auto* button = new QPushButton(text, row);
        // E.g. "rotationPicker_90" or "fpsPicker_120".
        button->setObjectName(objectName + QStringLiteral("_") + QString::number(value));
        button->setCheckable(true);
        glassButtonStyle(button, false);
        group->addButton(button, value);
        // Buttons appear left to right in the order of segments.
        rowLayout->addWidget(button);
    }
    column->addWidget(row);
    return box;
}

void checkSegment(QButtonGroup* group, int value)
{
    // Blocks the group's signals while the check state is set from the options, so it is not taken
    // for a user edit.
    QSignalBlocker blocker(group);
    for (QAbstractButton* button : group->buttons()) {
        const bool on = group->id(button) == value;
        // A value that matches no id, e.g. an FPS of 50, leaves every segment unchecked.
        if (button->isChecked() != on) {
            // An exclusive group refuses to uncheck its checked button directly.
            group->setExclusive(false);
            button->setChecked(on);
            group->setExclusive(true);
        }
        // Every button is restyled, since the checked one gets the indigo tint and the others lose
        // it.
        glassButtonStyle(button, on, on ? std::optional<Tint>(Tint(ThemeColor::indigo)) : std::nullopt);
    }
}

void setChecked(QCheckBox* box, bool on)
{
    // Without blocking, toggled would call updateOptions during refresh, write the draft and
    // schedule another refresh.
    QSignalBlocker blocker(box);
    box->setChecked(on);
}

} // namespace

// --- crop preview ------------------------------------------------------------------------

CropPreviewBox::CropPreviewBox(QWidget* parent) : QWidget(parent)
{
    // 112 until setCrop supplies the display's proportions.
    setFixedSize(200, 112);
}

void CropPreviewBox::setCrop(const CGRect& crop, const CGRect& displayBounds)
{
    crop_ = crop;
    height_ = cropPreviewHeight(displayBounds);
    // Rounds up so a fractional height such as 112.5 fits in 113 pixels.
    setFixedSize(200, int(std::ceil(height_)));
    // Schedules a repaint with the new crop.
    update();
}

QRectF CropPreviewBox::cropRect() const
{
    // The same 200 width as the fixed size, and the height setCrop computed.
    return cropPreviewRect(crop_, 200, height_);
}

QSize CropPreviewBox::sizeHint() const
{
    // Matches the fixed size that setCrop sets.
    return QSize(200, int(std::ceil(height_)));
}

void CropPreviewBox::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setClipRect(rect());
    // The half-pixel inset puts the 1-pixel border on pixel centres inside the widget's 200
    // pixels.
    const QRectF box(0.5, 0.5, 199, height_ - 1);
    p.setPen(QPen(Tint(ThemeColor::primary, 0.2).resolve(), 1));
    p.setBrush(Tint(ThemeColor::primary, 0.08).resolve());
    p.drawRoundedRect(box, 8, 8);
    // Inset by half the 1.5-pixel pen so the stroke stays inside the crop rectangle.
    const QRectF crop = cropRect().adjusted(0.75, 0.75, -0.75, -0.75);
    p.setPen(QPen(Tint(ThemeColor::indigo).resolve(), 1.5));
    p.setBrush(Tint(ThemeColor::indigo, 0.32).resolve());
    p.drawRoundedRect(crop, 4, 4);
}

// --- page ----------------------------------------------------------------------------------

StreamingSettingsView::StreamingSettingsView(DisplayCoordinator& coordinator, QWidget* parent)
    : FeatureSettingsPage(coordinator, QStringLiteral("settingsPage_streaming"), parent)
{
    // Access is checked here, again in pageAppeared and after the request button, each time by
    // preflight.
    hasScreenAccess_ = featurePagePlatform().preflightScreenCaptureAccess();
    buildHeaderCard();

    const DisplaySelection selection = addDisplaySelection();
    emptyCard_ = selection.emptyCard;
    strip_ = selection.strip;

    buildControlCard();

    summaryCard_ = addCard(QStringLiteral("activeStreamsCard"));
    // The "(0)" in the title is replaced with the stream count by refreshSummary.
    summaryHeader_ = new GlassSectionHeader(QStringLiteral("rectangle.stack.fill"),
                                            QStringLiteral("正在进行的画中画会话 (0)"), std::nullopt,
                                            Tint(ThemeColor::green), summaryCard_);
    summaryHeader_->setObjectName(QStringLiteral("activeStreamsHeader"));
    summaryCard_->contentLayout()->addWidget(summaryHeader_);
    summaryRows_ = new QWidget(summaryCard_);
    summaryRows_->setObjectName(QStringLiteral("activeStreamRows"));
    auto* rowsLayout = new QVBoxLayout(summaryRows_);
    rowsLayout->setContentsMargins(0, 0, 0, 0);
    rowsLayout->setSpacing(8);
    summaryCard_->contentLayout()->addWidget(summaryRows_);
    // The stretch keeps the cards at the top of the column.
    column()->addStretch(1);

    // Drafts are seeded before the first refresh, so each known display has options to show.
    syncDraftOptions();
}

void StreamingSettingsView::buildHeaderCard()
{
    GlassCard* card = addCard(QStringLiteral("headerStatusCard"));
    auto* row = new QWidget(card);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* header = new GlassSectionHeader(
        QStringLiteral("pip"), QStringLiteral("画面串流与画中画 (ScreenCaptureKit)"),
        QStringLiteral("将物理或虚拟显示器实时镜像为独立悬浮画中画窗口，支持裁剪、旋转、镜像翻转与透明度调节"),
        Tint(ThemeColor::indigo), row);
    layout->addWidget(header, 1);
    // Created blank; refresh sets its text, symbol and tint from hasScreenAccess_.
    permissionBadge_ = new TechBadge(QString(), std::nullopt, Tint(ThemeColor::green), true, row);
    permissionBadge_->setObjectName(QStringLiteral("permissionBadge"));
    layout->addWidget(permissionBadge_);
    requestButton_ = makeGlassButton(QStringLiteral("请求录制权限"), std::nullopt, false, std::nullopt,
                                     QStringLiteral("requestPermissionButton"), row);
    layout->addWidget(requestButton_);
    // The count in the label is rewritten on each refresh.
    stopAllButton_ = makeGlassButton(QStringLiteral("停止全部串流 (0)"), std::nullopt, false, Tint(ThemeColor::red),
                                     QStringLiteral("stopAllButton"), row);
    layout->addWidget(stopAllButton_);
    card->contentLayout()->addWidget(row);
    // Shown by refresh only while the coordinator has no streaming service.
    serviceNotice_ = new ServiceStatusNotice(
        QStringLiteral("pip.fill"), QStringLiteral("画中画串流服务尚未接入"),
        QStringLiteral("streamingService 当前为 nil。下方参数编辑器已就绪，整合服务后即可一键启动实时画中画。"),
        Tint(ThemeColor::orange), card);
    serviceNotice_->setObjectName(QStringLiteral("streamingServiceNotice"));
    card->contentLayout()->addWidget(serviceNotice_);

    connect(requestButton_, &QPushButton::clicked, this, [this] {
        featurePagePlatform().requestScreenCaptureAccess();
        // Re-queried after the request so the badge and the request button's visibility follow the
        // new answer.
        hasScreenAccess_ = featurePagePlatform().preflightScreenCaptureAccess();
        scheduleRefresh();
    });
    connect(stopAllButton_, &QPushButton::clicked, this, [this] {
        // Without a service only the refresh runs.
        if (StreamingManaging* service = coordinator().streamingService())
            service->stopAllStreams();
        scheduleRefresh();
    });
}

void StreamingSettingsView::buildControlCard()
{
    controlCard_ = addCard(QStringLiteral("streamControlCard"));
    QWidget* card = controlCard_;

    auto* headerRow = new QWidget(card);
    auto* headerLayout = new QHBoxLayout(headerRow);
    headerLayout->setContentsMargins(0, 0, 0, 0);
    // Left empty here; refresh fills it with the selected display's symbol, name and stream state.
    controlHeader_ = new SectionHeaderSlot(headerRow);
    controlHeader_->setObjectName(QStringLiteral("streamControlHeader"));
    headerLayout->addWidget(controlHeader_, 1);
    toggleButton_ = makeGlassButton(QStringLiteral("启动画中画串流"), QStringLiteral("play.circle.fill"), true,
                                    Tint(ThemeColor::indigo), QStringLiteral("toggleStreamButton"), headerRow);
    headerLayout->addWidget(toggleButton_);
    controlCard_->contentLayout()->addWidget(headerRow);
    controlCard_->contentLayout()->addWidget(makeDivider(card, 0.35));

    auto* toggles = new QWidget(card);
    auto* togglesLayout = new QHBoxLayout(toggles);
    togglesLayout->setContentsMargins(0, 0, 0, 0);
    togglesLayout->setSpacing(16);
    // Each checkbox writes its own bool field of StreamOptions, named by a pointer to member.
    const auto makeToggle = [&](const QString& text, const QString& name, bool StreamOptions::*field) {
        auto* box = new QCheckBox(text, toggles);
        box->setObjectName(name);
        togglesLayout->addWidget(box);
        connect(box, &QCheckBox::toggled, this, [this, field](bool on) {
            // shownDisplayID_ is read when the box is toggled, so the edit goes to the display
            // refresh last showed.
            updateOptions(shownDisplayID_, [field, on](StreamOptions& o) { o.*field = on; });
        });
        return box;
    };
    flipH_ = makeToggle(QStringLiteral("水平翻转 (Flip H)"), QStringLiteral("flipHorizontalToggle"),
                        &StreamOptions::flipHorizontal);
    flipV_ = makeToggle(QStringLiteral("垂直翻转 (Flip V)"), QStringLiteral("flipVerticalToggle"),
                        &StreamOptions::flipVertical);
    onTop_ = makeToggle(QStringLiteral("窗口置顶 (Always on Top)"), QStringLiteral("alwaysOnTopToggle"),
                        &StreamOptions::alwaysOnTop);
    togglesLayout->addStretch(1);
    controlCard_->contentLayout()->addWidget(toggles);

    auto* pickers = new QWidget(card);
    auto* pickersLayout = new QHBoxLayout(pickers);
    pickersLayout->setContentsMargins(0, 0, 0, 0);
    pickersLayout->setSpacing(24);
    pickersLayout->addWidget(makeSegmented(QStringLiteral("画面旋转"), QStringLiteral("rotationPicker"), 240,
                                           {{QStringLiteral("0°"), 0},
                                            {QStringLiteral("90°"), 90},
                                            {QStringLiteral("180°"), 180},
                                            {QStringLiteral("270°"), 270}},
                                           rotation_, pickers));
    pickersLayout->addWidget(makeSegmented(QStringLiteral("串流帧率 (FPS)"), QStringLiteral("fpsPicker"), 280,
                                           {{QStringLiteral("24 FPS"), 24},
                                            {QStringLiteral("30 FPS"), 30},
                                            {QStringLiteral("60 FPS"), 60},
                                            {QStringLiteral("120 FPS"), 120}},
                                           fps_, pickers));
    pickersLayout->addStretch(1);
    controlCard_->contentLayout()->addWidget(pickers);
    // The clicked id is the degree value itself, as the FPS picker's is the frame rate.
    connect(rotation_, &QButtonGroup::idClicked, this, [this](int value) {
        updateOptions(shownDisplayID_, [value](StreamOptions& o) { o.rotationDegrees = value; });
    });
    connect(fps_, &QButtonGroup::idClicked, this,
            [this](int value) { updateOptions(shownDisplayID_, [value](StreamOptions& o) { o.fps = value; }); });

    // Opacity can be set from 0.2 to 1.0.
    opacity_ = new GlassSliderRow(QStringLiteral("circle.dotted.circle"), QStringLiteral("画中画窗口透明度"), 0.2, 1.0,
                                  std::nullopt, {}, std::nullopt, Tint(ThemeColor::indigo), card);
    opacity_->setObjectName(QStringLiteral("opacitySlider"));
    controlCard_->contentLayout()->addWidget(opacity_);
    connect(opacity_, &GlassSliderRow::valueChanged, this,
            [this](double v) { updateOptions(shownDisplayID_, [v](StreamOptions& o) { o.opacity = v; }); });
    controlCard_->contentLayout()->addWidget(makeDivider(card, 0.30));

    auto* cropHeader = new QWidget(card);
    auto* cropHeaderLayout = new QHBoxLayout(cropHeader);
    cropHeaderLayout->setContentsMargins(0, 0, 0, 0);
    cropHeaderLayout->addWidget(makeTextLabel(QStringLiteral("区域裁剪 (归一化坐标 0.0 ~ 1.0)"),
                                              TextStyle::subheadline, Tint(ThemeColor::primary), cropHeader,
                                              QFont::DemiBold));
    cropHeaderLayout->addStretch(1);
    auto* resetCrop = makeGlassButton(QStringLiteral("重置为全屏裁剪"), std::nullopt, false, std::nullopt,
                                      QStringLiteral("resetCropButton"), cropHeader);
    cropHeaderLayout->addWidget(resetCrop);
    controlCard_->contentLayout()->addWidget(cropHeader);
    connect(resetCrop, &QPushButton::clicked, this, [this] {
        updateOptions(shownDisplayID_, [](StreamOptions& o) { o.cropNormalized = CGRect{{0, 0}, {1, 1}}; });
    });

    auto* cropRow = new QWidget(card);
    auto* cropLayout = new QHBoxLayout(cropRow);
    cropLayout->setContentsMargins(0, 0, 0, 0);
    cropLayout->setSpacing(18);
    cropLayout->setAlignment(Qt::AlignTop);
    auto* sliders = new QWidget(cropRow);
    auto* slidersLayout = new QVBoxLayout(sliders);
    slidersLayout->setContentsMargins(0, 0, 0, 0);
    slidersLayout->setSpacing(8);
    struct CropSpec {
        const char* title;
        const char* icon;
        const char* name;
        CropComponent component;
        double low, high;
    };
    // The ranges match clampedCrop's, yet a size may still be cut to 1 − origin: with X at 0.6 a
    // width of 0.7 becomes 0.4, and the next refresh moves that slider back to 0.4.
    const CropSpec specs[] = {
        {"起始 X", "arrow.left.to.line", "cropXSlider", CropComponent::x, 0, 0.9},
        {"起始 Y", "arrow.up.to.line", "cropYSlider", CropComponent::y, 0, 0.9},
        {"裁剪宽度", "arrow.left.and.right", "cropWidthSlider", CropComponent::width, 0.1, 1.0},
        {"裁剪高度", "arrow.up.and.down", "cropHeightSlider", CropComponent::height, 0.1, 1.0},
    };
    for (const CropSpec& spec : specs) {
        auto* slider = new GlassSliderRow(
            QString::fromUtf8(spec.icon), QString::fromUtf8(spec.title), spec.low, spec.high, std::nullopt,
            [](double v) { return std::isfinite(v) ? QString::number(v, 'f', 2) : QStringLiteral("--"); },
            std::nullopt, Tint(ThemeColor::primary), sliders);
        slider->setObjectName(QString::fromUtf8(spec.name));
        slidersLayout->addWidget(slider);
        // refresh walks this map to set each slider from the crop.
        cropRows_[spec.component] = slider;
        const CropComponent component = spec.component;
        // The component is copied out of spec, since specs ends with this function while the
        // handler runs later.
        connect(slider, &GlassSliderRow::valueChanged, this, [this, component](double v) { setCrop(component, v); });
    }
    cropLayout->addWidget(sliders, 1);
    auto* previewColumn = new QWidget(cropRow);
    auto* previewLayout = new QVBoxLayout(previewColumn);
    previewLayout->setContentsMargins(0, 0, 0, 0);
    previewLayout->setSpacing(4);
    previewLayout->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    preview_ = new CropPreviewBox(previewColumn);
    preview_->setObjectName(QStringLiteral("cropPreview"));
    previewLayout->addWidget(preview_, 0, Qt::AlignHCenter);
    // Monospaced digits keep the caption from shifting width as the values change.
    previewCaption_ = makePlainLabel(QString(), LiquidGlassTheme::monospacedDigits(LiquidGlassTheme::font(TextStyle::caption2)),
                                     Tint(ThemeColor::secondary), previewColumn);
    previewCaption_->setObjectName(QStringLiteral("cropPreviewCaption"));
    previewLayout->addWidget(previewCaption_, 0, Qt::AlignHCenter);
    cropLayout->addWidget(previewColumn, 0, Qt::AlignTop);
    controlCard_->contentLayout()->addWidget(cropRow);

    connect(toggleButton_, &QPushButton::clicked, this, [this] {
        // Acts on the coordinator's selected display at click time; with none selected nothing
        // happens.
        if (std::optional<DisplayInfo> display = selectedDisplay())
            toggleStream(*display);
    });
}

std::optional<DisplayInfo> StreamingSettingsView::selectedDisplay() const
{
    return pickSelectedDisplay(coordinator().displays(), coordinator().selectedDisplayID());
}

std::optional<std::map<uint32_t, StreamOptions>> StreamingSettingsView::liveStreams() const
{
    // nullopt without a service, which the drafts then treat like an empty live map.
    if (StreamingManaging* service = coordinator().streamingService())
        return service->activeStreams();
    return std::nullopt;
}

StreamOptions StreamingSettingsView::currentOptions(uint32_t displayID) const
{
    const auto live = liveStreams();
    // The copy lives in live while the drafts read it through the pointer.
    return drafts_.currentOptions(displayID, live ? &*live : nullptr);
}

void StreamingSettingsView::updateOptions(uint32_t displayID, const std::function<void(StreamOptions&)>& change)
{
    const auto live = liveStreams();
    // The draft is always written; the service receives the options only while this display
    // streams.
    const auto [options, streaming] = drafts_.update(displayID, live ? &*live : nullptr, change);
    if (streaming)
        if (StreamingManaging* service = coordinator().streamingService())
            service->updateStreamOptions(options);
    // The refresh writes the result back to the controls, e.g. a clamped crop.
    scheduleRefresh();
}

void StreamingSettingsView::setCrop(CropComponent component, double value)
{
    updateOptions(shownDisplayID_, [component, value](StreamOptions& o) {
        // Clamping starts from the display's current crop, so one slider's move can also change
        // the width or height.
        o.cropNormalized = clampedCrop(o.cropNormalized, component, value);
    });
}

void StreamingSettingsView::syncDraftOptions()
{
    std::vector<uint32_t> ids;
    for (const DisplayInfo& d : coordinator().displays())
        ids.push_back(d.id);
    const auto live = liveStreams();
    drafts_.sync(ids, live ? &*live : nullptr);
}

void StreamingSettingsView::pageAppeared()
{
    // The permission may have changed while the page was hidden, so it is queried again.
    hasScreenAccess_ = featurePagePlatform().preflightScreenCaptureAccess();
    syncDraftOptions();
    scheduleRefresh();
}

void StreamingSettingsView::toggleStream(const DisplayInfo& display)
{
    StreamingManaging* service = coordinator().streamingService();
    // Without a service the press only shows an alert.
    if (!service) {
        showAlert(QStringLiteral("串流操作提示"), QStringLiteral("画中画串流服务 (streamingService) 尚未接入。"));
        return;
    }
    const uint32_t id = display.id;
    // A running stream for this display is stopped instead of started.
    if (service->activeStreams().count(id)) {
        // The refresh then rereads activeStreams to update the button and the summary.
        service->stopPiPStream(id);
        scheduleRefresh();
        return;
    }
    // A second press while the start runs would start another capture of the same
    // display; the button is disabled meanwhile and the press is ignored here too.
    if (pendingStarts_.count(id))
        return;
    // The id stays pending until the start future finishes, and refresh keeps the toggle button
    // disabled for it meanwhile.
    pendingStarts_.insert(id);
    // The display is not live here, so this is its draft, or the defaults when no draft exists.
    const StreamOptions options = currentOptions(id);
    QFuture<void> started = service->startPiPStream(options);
    // This refresh disables the toggle button while the start runs.
    scheduleRefresh();
    platform::dispatch::whenFinished(started, this, [this, id](QFuture<void> done) {
        // Cleared before the result is checked, so the button comes back even when the start
        // failed.
        pendingStarts_.erase(id);
        scheduleRefresh();
        // A cancelled start (the service went) says nothing; a failed one says why.
        try {
            // waitForFinished rethrows an exception stored in the finished future, which is caught
            // and shown in an alert.
            done.waitForFinished();
        } catch (...) {
            showAlert(QStringLiteral("串流操作提示"),
                      QStringLiteral("启动串流失败: ") + describeError(std::current_exception()));
        }
    });
}

void StreamingSettingsView::refresh()
{
    StreamingManaging* service = coordinator().streamingService();
    // dynamic_cast gives null when there is no service or it is not a QObject.
    observeService(dynamic_cast<QObject*>(service));
    const std::map<uint32_t, StreamOptions> streams = service ? service->activeStreams()
                                                              : std::map<uint32_t, StreamOptions>{};
    // Number of running streams across all displays, shown on the stop-all button.
    const int count = int(streams.size());

    // header
    permissionBadge_->set(hasScreenAccess_ ? QStringLiteral("屏幕录制已授权") : QStringLiteral("需屏幕录制权限"),
                          hasScreenAccess_ ? QStringLiteral("checkmark.circle.fill")
                                           : QStringLiteral("exclamationmark.triangle.fill"),
                          Tint(hasScreenAccess_ ? ThemeColor::green : ThemeColor::orange), true);
    requestButton_->setVisible(!hasScreenAccess_);
    stopAllButton_->setText(QStringLiteral("停止全部串流 (%1)").arg(count));
    // Enabled only when a service exists and at least one stream runs.
    stopAllButton_->setEnabled(service && count > 0);
    serviceNotice_->setVisible(!service);

    const std::vector<DisplayInfo>& displays = coordinator().displays();
    const bool empty = displays.empty();
    // With no displays the empty card replaces the strip and the summary; the control card shows
    // only while a display is selected.
    emptyCard_->setVisible(empty);
    strip_->setVisible(!empty);
    summaryCard_->setVisible(!empty);
    const std::optional<DisplayInfo> display = selectedDisplay();
    controlCard_->setVisible(display.has_value());
    if (!empty) {
        // The strip gets the full list and the selected display's ID, or none.
        strip_->setDisplays(displays);
        strip_->setSelectedDisplayID(display ? std::optional<uint32_t>(display->id) : std::nullopt);
    }

    if (display) {
        // Remembered so the control handlers edit this display until the next refresh changes it.
        shownDisplayID_ = display->id;
        // Streaming means present in the service's activeStreams; a pending start does not count.
        const bool streaming = streams.count(display->id) > 0;
        const StreamOptions options = currentOptions(display->id);
        controlHeader_->set(connectionSymbol(display->connectionKind),
                            QStringLiteral("「") + display->name + QStringLiteral("」串流配置"),
                            resolutionSummary(*display) + QStringLiteral(" · ") +
                                (streaming ? QStringLiteral("正在串流中") : QStringLiteral("未启动")),
                            Tint(streaming ? ThemeColor::green : ThemeColor::indigo),
                            streaming ? QStringLiteral("green") : QStringLiteral("indigo"));
        // Text, symbol and red or indigo tint all switch between stop and start with the stream's
        // state.
        toggleButton_->setText(streaming ? QStringLiteral("停止画中画串流") : QStringLiteral("启动画中画串流"));
        const Tint tint(streaming ? ThemeColor::red : ThemeColor::indigo);
        setButtonSymbol(toggleButton_, streaming ? QStringLiteral("stop.circle.fill") : QStringLiteral("play.circle.fill"),
                        Tint(QColor(Qt::white)));
        glassButtonStyle(toggleButton_, true, tint);
        // Disabled while this display's start is pending, matching the guard in toggleStream.
        toggleButton_->setEnabled(!pendingStarts_.count(display->id));

        // The checkboxes and pickers are set with their signals blocked.
        setChecked(flipH_, options.flipHorizontal);
        setChecked(flipV_, options.flipVertical);
        setChecked(onTop_, options.alwaysOnTop);
        checkSegment(rotation_, int(options.rotationDegrees));
        checkSegment(fps_, int(options.fps));
        opacity_->setValue(options.opacity);
        for (auto& [component, row] : cropRows_)
            row->setValue(cropComponent(options.cropNormalized, component));
        // The preview's height follows the display's bounds and its rectangle the normalized crop.
        preview_->setCrop(options.cropNormalized, display->bounds);
        setLabelText(previewCaption_, cropPreviewCaption(options.cropNormalized));
    }

    // The summary is refreshed even when no display is selected.
    refreshSummary(streams);
}

void StreamingSettingsView::refreshSummary(const std::map<uint32_t, StreamOptions>& streams)
{
    summaryHeader_->setTitle(QStringLiteral("正在进行的画中画会话 (%1)").arg(streams.size()));
    const std::vector<StreamOptions> rows = orderedStreams(streams);
    std::vector<QString> names;
    for (const StreamOptions& o : rows) {
        // A stream whose display ID is no longer among the coordinator's displays is listed as
        // "Display <id>".
        QString name = QStringLiteral("Display ") + QString::number(o.displayID);
        for (const DisplayInfo& d : coordinator().displays())
            if (d.id == o.displayID) {
                name = d.name;
                break;
            }
        names.push_back(name);
    }
    // The rebuild is skipped when rows and names are unchanged; the child check forces the first
    // build, when the stored lists and the new ones may all be empty and equal.
    if (rows == shownRows_ && names == shownRowNames_ && !summaryRows_->findChildren<QWidget*>().isEmpty())
        return;
    shownRows_ = rows;
    shownRowNames_ = names;

    // Rows are rebuilt; the old ones go later, since a row's own button may be running.
    for (QWidget* child : summaryRows_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        // Hidden at once so the old rows vanish before their deletion.
        child->hide();
        // Names are cleared so lookups such as "streamRow_3" find only the new widgets while the
        // old ones still exist.
        child->setObjectName(QString());
        for (QObject* part : child->findChildren<QObject*>())
            part->setObjectName(QString());
        child->deleteLater();
    }
    // The constructor gave summaryRows_ a QVBoxLayout.
    QVBoxLayout* layout = static_cast<QVBoxLayout*>(summaryRows_->layout());
    // With no streams only the empty-state label is added.
    if (rows.empty()) {
        auto* text = makeTextLabel(QStringLiteral("当前没有活动中的画中画窗口。"), TextStyle::caption,
                                   Tint(ThemeColor::secondary), summaryRows_);
        text->setObjectName(QStringLiteral("noActiveStreams"));
        layout->addWidget(text);
        return;
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        const StreamOptions& o = rows[i];
        auto* row = new GlassCard(summaryRows_, 10, 10, Tint(ThemeColor::primary, 0.04));
        // Named per display, e.g. "streamRow_3".
        row->setObjectName(QStringLiteral("streamRow_%1").arg(o.displayID));
        auto* line = new QWidget(row);
        auto* lineLayout = new QHBoxLayout(line);
        lineLayout->setContentsMargins(0, 0, 0, 0);
        auto* name = makeElidingLabel(names[i], LiquidGlassTheme::font(TextStyle::subheadline, QFont::Medium),
                                      Tint(ThemeColor::primary), line);
        name->setObjectName(QStringLiteral("streamRowName"));
        lineLayout->addWidget(name, 1);
        auto* fpsBadge = new TechBadge(QString::number(o.fps) + QStringLiteral(" FPS"), std::nullopt,
                                       Tint(ThemeColor::indigo), true, line);
        fpsBadge->setObjectName(QStringLiteral("streamRowFps"));
        lineLayout->addWidget(fpsBadge);
        // A rotation badge appears only for a non-zero rotation.
        if (o.rotationDegrees != 0) {
            auto* rotationBadge = new TechBadge(QString::number(o.rotationDegrees) + QStringLiteral("°"), std::nullopt,
                                                Tint(ThemeColor::blue), false, line);
            rotationBadge->setObjectName(QStringLiteral("streamRowRotation"));
            lineLayout->addWidget(rotationBadge);
        }
        lineLayout->addStretch(1);
        auto* stop = makeGlassButton(QStringLiteral("停止"), std::nullopt, false, Tint(ThemeColor::red),
                                     QStringLiteral("streamRowStop"), line);
        lineLayout->addWidget(stop);
        // Copied so the stop handler keeps the ID after rows goes out of scope.
        const uint32_t id = o.displayID;
        // Each row stops only its own display's stream, then refreshes.
        connect(stop, &QPushButton::clicked, this, [this, id] {
            if (StreamingManaging* service = coordinator().streamingService())
                service->stopPiPStream(id);
            scheduleRefresh();
        });
        row->contentLayout()->addWidget(line);
        layout->addWidget(row);
    }
}

} // namespace velmora::app
