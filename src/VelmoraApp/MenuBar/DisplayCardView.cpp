/*
 * Builds one display's card for the menu-bar popup: identity and capability badges, three level
 * sliders with a mute button, quick-resolution chips with a refresh-rate menu and an all-modes
 * list, and a wrapping row of topology and feature pills. The constructor builds every widget
 * once, and refreshView restyles them from the coordinator's settings and display_, rebuilding
 * menus and lists only when their signature strings change. Slider moves are stored at once and
 * sent to hardware later through the display's lane in the shared CardHardwareQueue. Hardware
 * reads and mute toggles use that lane too, and generation counters and knownStored_ decide which
 * values reach the sliders.
 */
#include "MenuBar/DisplayCardView.h"

#include "AppBootstrap.h"

#include "MenuBar/CardHardwareQueue.h"
#include "MenuBar/MenuBarWidgets.h"
#include "MenuBar/QuickModes.h"
#include "Models/DisplayText.h"
#include "Platform/Dispatch.h"
#include "Theme/ActionListKeys.h"
#include "Theme/AlertPresenter.h"
#include "Theme/Formatters.h"
#include "Theme/GlassComponents.h"
#include "Theme/LiquidGlassTheme.h"
#include "Theme/SymbolGlyphs.h"
#include "Theme/UiDelays.h"
#include "Theme/KeyboardFocus.h"

#include <QApplication>
#include <QFutureWatcher>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPromise>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace velmora::app {

namespace {

// Shown by every topology action when the coordinator's topology service slot is empty.
const QString kMissingTopologyTitle = QStringLiteral("服务未就绪");
const QString kMissingTopologyMessage = QStringLiteral("显示拓扑服务 (topologyService) 尚未接入。");

// A TopologyError supplies its own readable description; any other exception falls back to its
// what() text, decoded as UTF-8.
QString describe(const std::exception& error)
{
    if (const auto* topology = dynamic_cast<const TopologyError*>(&error))
        return topology->errorDescription();
    return QString::fromUtf8(error.what());
}

// The pill only gets its font here; text, style and icon are set later by stylePill on each
// refresh.
QPushButton* makePill(QWidget* parent, const QString& objectName)
{
    auto* button = new QPushButton(parent);
    button->setObjectName(objectName);
    button->setFont(LiquidGlassTheme::font(TextStyle::caption2, QFont::Medium));
    return button;
}

// Restyles a pill only when its look changed: style sheets and icons are costly to
// apply, and the card refreshes on every stored slider value.
void stylePill(QAbstractButton* button, const QString& text, const QString& symbol, bool prominent,
               const std::optional<Tint>& tint)
{
    // For text "A", symbol "s", not prominent and no tint the signature is "A|s|n|"; a tint
    // appends its ARGB hex name, so a change of colour alone also restyles the pill.
    const QString signature = text + QLatin1Char('|') + symbol + (prominent ? QStringLiteral("|p|") : QStringLiteral("|n|")) +
                              (tint ? tint->resolve().name(QColor::HexArgb) : QString());
    if (button->property("velmoraLook").toString() == signature)
        return;
    button->setProperty("velmoraLook", signature);
    button->setText(text);
    glassButtonStyle(button, prominent, tint);
    // A prominent pill has a white icon on its filled style; otherwise the icon takes the pill's
    // tint, or the primary colour when there is none.
    const Tint iconTint = prominent ? Tint(QColor(Qt::white)) : tint.value_or(Tint(ThemeColor::primary));
    setButtonSymbol(button, symbol, iconTint, 11);
}

// Favourites are matched by modeNumber, not by the mode's string id.
bool isFavorite(const DisplayModeInfo& mode, const std::vector<int32_t>& favorites)
{
    return std::find(favorites.begin(), favorites.end(), mode.modeNumber) != favorites.end();
}

} // namespace

// =====================================================================================
// Frame
// =====================================================================================

DisplayCardView::DisplayCardView(const DisplayInfo& display, DisplayCoordinator& coordinator,
                                 std::vector<DisplayInfo> allDisplays, QWidget* parent)
    : QWidget(parent), display_(display), coordinator_(coordinator), allDisplays_(std::move(allDisplays))
{
    LiquidGlassTheme::ensureResources();
    setObjectName(QStringLiteral("displayCard-%1").arg(display_.id));
    setAttribute(Qt::WA_TranslucentBackground);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(11);
    // The build order sets the card's vertical order. The builders leave the widgets empty, so
    // showSliderValues and refreshView fill them before the card is shown.
    buildHeader(column);
    column->addWidget(new HairlineDivider(0.35, this));
    buildSliders(column);
    buildQuickResolutions(column);
    buildActionPills(column);
    showSliderValues();
    refreshView();

    // Any change to this display's stored levels, whether from this card or from elsewhere, leads
    // to a sync. Keys of other displays are ignored.
    connect(&coordinator_, &DisplayCoordinator::displayLevelsChanged, this, [this](const QString& key) {
        if (key == display_.persistentKey)
            scheduleLevelSync();
    });
    // The levels a write of this display's held back are taken once its lane is done.
    connect(&CardHardwareQueue::shared(), &CardHardwareQueue::laneIdle, this, [this](uint32_t displayID) {
        if (displayID == display_.id)
            scheduleLevelSync();
    });
}

DisplayCardView::~DisplayCardView() = default;

// Only replaces the inputs; the widgets show them on the next refreshView.
void DisplayCardView::setInputs(const DisplayInfo& display, std::vector<DisplayInfo> allDisplays)
{
    display_ = display;
    allDisplays_ = std::move(allDisplays);
}

void DisplayCardView::scheduleRefresh()
{
    runOnceLater(this, refreshQueued_, [this] { refreshView(); });
}

void DisplayCardView::refreshView()
{
    // Settings are read once and passed to each section, so all four sections show the same
    // snapshot.
    const PerDisplaySettings settings = coordinator_.settings(display_);
    refreshHeader(settings);
    refreshSliders(settings);
    refreshQuickResolutions(settings);
    refreshActionPills(settings);
    // Of everything painted, only the border depends on isMain, so a repaint is requested only
    // when that flag flips.
    if (paintedAsMain_ != display_.isMain) { // the border's colour
        paintedAsMain_ = display_.isMain;
        update();
    }
}

void DisplayCardView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const Tint border = display_.isMain ? Tint(ThemeColor::accent, 0.35) : Tint(ThemeColor::primary, 0.08);
    LiquidGlassTheme::paintGlass(painter, QRectF(rect()), 20, std::nullopt, border, 0.75);
}

void DisplayCardView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The popup lives for the whole run while URLs, hotkeys and the settings pages change
    // the levels, so every opening (and every return of the no-tray window from being
    // minimised) reads them again.
    loadHardwareValues();
}

// alertTitle_, alertMessage_ and showingAlert_ record the alert that is open. The completion
// clears the flag only if the card still exists, which the QPointer checks.
void DisplayCardView::showAlert(const QString& title, const QString& message)
{
    alertTitle_ = title;
    alertMessage_ = message;
    showingAlert_ = true;
    QPointer<DisplayCardView> self(this);
    alertPresenter().present(this, title, message, [self] {
        if (self)
            self->showingAlert_ = false;
    });
}

// --- header ------------------------------------------------------------------------------

void DisplayCardView::buildHeader(QVBoxLayout* column)
{
    // Two rows: the kind tile beside the name and mode lines, then the capability badges with the
    // ID label pushed to the right by the stretch.
    auto* header = new QVBoxLayout;
    header->setSpacing(6);
    header->setContentsMargins(0, 0, 0, 0);

    auto* row1 = new QHBoxLayout;
    row1->setSpacing(8);
    kindTile_ = new SymbolView({}, 16, Tint(ThemeColor::blue), this);
    kindTile_->setFixedSize(30, 30);
    row1->addWidget(kindTile_, 0, Qt::AlignVCenter);

    auto* lines = new QVBoxLayout;
    lines->setSpacing(2);
    auto* identity = new QHBoxLayout;
    identity->setSpacing(6);
    nameLabel_ = new ElidedLabel({}, LiquidGlassTheme::font(TextStyle::subheadline, QFont::DemiBold),
                                 Tint(ThemeColor::primary), 1, this);
    nameLabel_->setObjectName(QStringLiteral("cardName"));
    kindBadge_ = new TechBadge({}, std::nullopt, Tint(ThemeColor::blue), true, this);
    mainBadge_ = new TechBadge(QStringLiteral("主屏"), QStringLiteral("star.fill"), Tint(ThemeColor::yellow), true, this);
    mirrorBadge_ = new TechBadge(QStringLiteral("镜像"), QStringLiteral("rectangle.on.rectangle"),
                                 Tint(ThemeColor::indigo), true, this);
    kindBadge_->setObjectName(QStringLiteral("kindBadge"));
    mainBadge_->setObjectName(QStringLiteral("mainBadge"));
    mirrorBadge_->setObjectName(QStringLiteral("mirrorBadge"));
    identity->addWidget(nameLabel_);
    identity->addWidget(kindBadge_);
    identity->addWidget(mainBadge_);
    identity->addWidget(mirrorBadge_);
    identity->addStretch(1);
    lines->addLayout(identity);

    auto* modeLine = new QHBoxLayout;
    modeLine->setSpacing(5);
    modeLabel_ = makePlainLabel({}, LiquidGlassTheme::monospacedDigits(
                                        LiquidGlassTheme::font(TextStyle::caption, QFont::Medium)),
                                Tint(ThemeColor::primary), this);
    modeLabel_->setObjectName(QStringLiteral("modeLine"));
    // The refresh and DPI badges are shown only when the display reports a current mode;
    // refreshHeader hides them otherwise.
    refreshBadge_ = new TechBadge({}, std::nullopt, Tint(ThemeColor::blue), false, this);
    dpiBadge_ = new TechBadge({}, std::nullopt, Tint(ThemeColor::teal), true, this);
    refreshBadge_->setObjectName(QStringLiteral("refreshBadge"));
    dpiBadge_->setObjectName(QStringLiteral("dpiBadge"));
    modeLine->addWidget(modeLabel_);
    modeLine->addWidget(refreshBadge_);
    modeLine->addWidget(dpiBadge_);
    modeLine->addStretch(1);
    lines->addLayout(modeLine);
    row1->addLayout(lines, 1);
    header->addLayout(row1);

    auto* row2 = new QHBoxLayout;
    row2->setSpacing(5);
    ddcBadge_ = new TechBadge(QStringLiteral("DDC/CI"), QStringLiteral("cable.connector"), Tint(ThemeColor::green),
                              true, this);
    nativeBadge_ = new TechBadge(QStringLiteral("Native"), QStringLiteral("sun.max.fill"), Tint(ThemeColor::cyan),
                                 true, this);
    xdrBadge_ = new TechBadge(QStringLiteral("XDR"), QStringLiteral("sparkles"), Tint(ThemeColor::yellow), false, this);
    protectionBadge_ = new TechBadge(QStringLiteral("模式保护"), QStringLiteral("lock.fill"), Tint(ThemeColor::mint),
                                     true, this);
    disconnectedBadge_ = new TechBadge(QStringLiteral("已断开"), QStringLiteral("power"), Tint(ThemeColor::red), true,
                                       this);
    ddcBadge_->setObjectName(QStringLiteral("ddcBadge"));
    nativeBadge_->setObjectName(QStringLiteral("nativeBadge"));
    xdrBadge_->setObjectName(QStringLiteral("xdrBadge"));
    protectionBadge_->setObjectName(QStringLiteral("protectionBadge"));
    disconnectedBadge_->setObjectName(QStringLiteral("disconnectedBadge"));
    for (TechBadge* badge : {ddcBadge_, nativeBadge_, xdrBadge_, protectionBadge_, disconnectedBadge_})
        row2->addWidget(badge);
    row2->addStretch(1);
    idLabel_ = makePlainLabel({}, LiquidGlassTheme::monospacedDigits(LiquidGlassTheme::font(TextStyle::caption2)),
                              Tint(ThemeColor::tertiary), this);
    idLabel_->setObjectName(QStringLiteral("idLabel"));
    row2->addWidget(idLabel_);
    header->addLayout(row2);
    column->addLayout(header);
}

void DisplayCardView::refreshHeader(const PerDisplaySettings& settings)
{
    // The connection kind's colour drives the tile's symbol tint, its background at 0.14 opacity
    // and the kind badge together.
    const ThemeColor kindColor = connectionKindColor(display_.connectionKind);
    kindTile_->setSymbol(connectionKindSymbol(display_.connectionKind));
    kindTile_->setTint(Tint(kindColor));
    kindTile_->setBackground(Tint(kindColor, 0.14), 8);
    nameLabel_->setText(display_.name);
    kindBadge_->set(connectionKindShortLabel(display_.connectionKind), std::nullopt, Tint(kindColor), true);
    mainBadge_->setVisible(display_.isMain);
    mirrorBadge_->setVisible(display_.isInMirrorSet);

    // Without a current mode, the mode line falls back to the size of the display's bounds.
    if (display_.currentMode) {
        const DisplayModeInfo& mode = *display_.currentMode;
        modeLabel_->setText(mode.resolutionLabel());
        refreshBadge_->setText(mode.refreshLabel());
        refreshBadge_->show();
        if (mode.isHiDPI)
            dpiBadge_->set(QStringLiteral("HiDPI"), std::nullopt, Tint(ThemeColor::teal), true);
        else
            dpiBadge_->set(QStringLiteral("LoDPI"), std::nullopt, Tint(ThemeColor::secondary), false);
        dpiBadge_->show();
    } else {
        modeLabel_->setText(formatSpacedSize(display_.bounds.size.width, display_.bounds.size.height));
        refreshBadge_->hide();
        dpiBadge_->hide();
    }

    ddcBadge_->setVisible(display_.ddcSupported);
    nativeBadge_->setVisible(display_.nativeBrightnessSupported);
    // The XDR state comes from the XDR service when there is one, or else from the stored
    // preference. The badge is visible only for displays that support EDR.
    const bool xdrOn = isXDROn();
    xdrBadge_->set(xdrOn ? QStringLiteral("XDR 开启") : QStringLiteral("XDR"), QStringLiteral("sparkles"),
                   Tint(xdrOn ? ThemeColor::orange : ThemeColor::yellow), xdrOn);
    xdrBadge_->setVisible(display_.supportsEDR);
    protectionBadge_->setVisible(settings.isModeProtectionEnabled);
    disconnectedBadge_->setVisible(!display_.isEnabled);
    idLabel_->setText(QStringLiteral("ID ") + QString::number(display_.id));
}

// =====================================================================================
// Hardware load
// =====================================================================================

void DisplayCardView::loadHardwareValues()
{
    // The sliders first show the stored levels at once; hardware readings may replace them later,
    // when the lane gets to the load.
    const PerDisplaySettings settings = coordinator_.settings(display_);
    brightness_ = settings.brightness;
    contrast_ = settings.contrast;
    volume_ = settings.volume;
    // knownStored_ records what the card last saw in the store, so syncStoredLevels can tell an
    // outside change apart from the card's own write.
    knownStored_ = {settings.brightness, settings.contrast, settings.volume, settings.isMuted};
    setMutedState(settings.isMuted);
    showSliderValues();
    // Without a brightness service there is nothing to read, and the stored levels stay on the
    // sliders.
    if (!coordinator_.brightnessService())
        return;

    // The reads wait in the display's lane behind earlier writes, and later writes wait
    // behind them, so the service never stores a reading over a value written after it.
    const SliderGenerations atStart = generations_;
    QPointer<DisplayCardView> self(this);
    DisplayCoordinator* coordinator = &coordinator_;
    // The display is copied so the operation still has it when the lane reaches it, even if the
    // card is gone or setInputs has replaced display_.
    const DisplayInfo display = display_;
    CardHardwareQueue::shared().enqueue(display.id, [self, coordinator, display,
                                                     atStart]() -> std::optional<QFuture<void>> {
        if (!self)
            return std::nullopt; // the card went before its load started
        // The slot is read when the lane reaches the load, not when the load was queued, so a
        // service installed or removed meanwhile is the one used.
        BrightnessControlling* service = coordinator->brightnessService();
        if (!service)
            return std::nullopt;
        // Each read is followed on its own, all on this thread: the three values go to
        // the card together, and the lane moves on once they have.
        struct Load {
            std::optional<double> values[3];
            int pending = 3;
            QPromise<void> done;
        };
        // Shared by the three callbacks. Whichever finishes last, bringing pending to 0, delivers
        // all three values and finishes the promise the lane waits on.
        auto load = std::make_shared<Load>();
        load->done.start();
        const QFuture<double> reads[3] = {service->getBrightness(display), service->getContrast(display),
                                          service->getVolume(display)};
        for (int i = 0; i < 3; ++i) {
            // The context object is the shared queue, not the card, so the promise is still
            // finished after the card is gone; only the apply step checks self.
            platform::dispatch::whenFinished(reads[i], &CardHardwareQueue::shared(), [self, load, atStart, i](QFuture<double> read) {
                try {
                    // A read that ended without a value leaves resultCount at 0. result() rethrows
                    // an exception stored in the future, and the catch below absorbs it.
                    if (read.resultCount() > 0)
                        load->values[i] = read.result();
                } catch (...) {
                    // A failed read leaves that slider as it is.
                }
                if (--load->pending > 0)
                    return;
                // The card receives nothing once it is gone.
                if (self)
                    self->applyLoadResults(atStart, load->values[0], load->values[1], load->values[2]);
                // Finishing the promise releases the lane: the next write or read queued for this
                // display starts only now.
                load->done.finish();
            });
        }
        return load->done.future();
    });
}

void DisplayCardView::applyLoadResults(const SliderGenerations& atStart, std::optional<double> brightness,
                                       std::optional<double> contrast, std::optional<double> volume)
{
    // A slider the user moved after the load began keeps the user's value, and the store
    // gets that value back if the service stored its older reading over it.
    const PerDisplaySettings stored = coordinator_.settings(display_);
    // restore becomes true when a slider the user moved differs from the value stored now, which
    // means the service stored its reading over the user's newer value.
    bool restore = false;
    // The member pointer lets one lambda compare the matching stored field. Readings that are NaN
    // or infinite are ignored and all others are clamped, so 1.2 shows as 1.0 and -0.1 as 0.0.
    auto take = [&](std::optional<double> reading, uint64_t startGeneration, uint64_t nowGeneration, double& slider,
                    double PerDisplaySettings::*field) {
        if (nowGeneration != startGeneration) {
            restore = restore || stored.*field != slider;
            return;
        }
        if (reading && std::isfinite(*reading))
            slider = std::clamp(*reading, 0.0, 1.0);
    };
    take(brightness, atStart.brightness, generations_.brightness, brightness_, &PerDisplaySettings::brightness);
    take(contrast, atStart.contrast, generations_.contrast, contrast_, &PerDisplaySettings::contrast);
    take(volume, atStart.volume, generations_.volume, volume_, &PerDisplaySettings::volume);
    showSliderValues();
    // Only the moved controls are written back. knownStored_ is set to the same values first, so a
    // later sync does not take the written-back levels for an outside change.
    if (restore) {
        const bool b = generations_.brightness != atStart.brightness;
        const bool c = generations_.contrast != atStart.contrast;
        const bool v = generations_.volume != atStart.volume;
        const double nb = brightness_, nc = contrast_, nv = volume_;
        if (b)
            knownStored_.brightness = nb;
        if (c)
            knownStored_.contrast = nc;
        if (v)
            knownStored_.volume = nv;
        coordinator_.updateSettings(display_, [=](PerDisplaySettings& s) {
            if (b)
                s.brightness = nb;
            if (c)
                s.contrast = nc;
            if (v)
                s.volume = nv;
        });
    }
}

// =====================================================================================
// Sliders
// =====================================================================================

void DisplayCardView::buildSliders(QVBoxLayout* column)
{
    // All three sliders span 0 to 1. The volume row shares a line with the mute button, and both
    // are aligned to the bottom.
    auto* sliders = new QVBoxLayout;
    sliders->setSpacing(8);
    brightnessRow_ = new GlassSliderRow(QStringLiteral("sun.max.fill"), QStringLiteral("亮度"), 0, 1, std::nullopt, {},
                                        std::nullopt, Tint(ThemeColor::yellow), this);
    contrastRow_ = new GlassSliderRow(QStringLiteral("circle.lefthalf.filled"), QStringLiteral("对比度"), 0, 1,
                                      std::nullopt, {}, std::nullopt, Tint(ThemeColor::blue), this);
    volumeRow_ = new GlassSliderRow(QStringLiteral("speaker.wave.2.fill"), QStringLiteral("音量"), 0, 1, std::nullopt,
                                    {}, std::nullopt, Tint(ThemeColor::green), this);
    brightnessRow_->setObjectName(QStringLiteral("brightnessRow"));
    contrastRow_->setObjectName(QStringLiteral("contrastRow"));
    volumeRow_->setObjectName(QStringLiteral("volumeRow"));
    sliders->addWidget(brightnessRow_);
    sliders->addWidget(contrastRow_);

    auto* volumeLine = new QHBoxLayout;
    volumeLine->setSpacing(8);
    volumeLine->addWidget(volumeRow_, 1, Qt::AlignBottom);
    muteButton_ = new QPushButton(this);
    muteButton_->setObjectName(QStringLiteral("muteButton"));
    muteButton_->setFixedSize(26 + 12, 24);
    glassButtonStyle(muteButton_, false);
    volumeLine->addWidget(muteButton_, 0, Qt::AlignBottom);
    sliders->addLayout(volumeLine);
    column->addLayout(sliders);

    // Each move increments its own generation before the write is scheduled; that is how a load in
    // progress learns the user took over that slider.
    connect(brightnessRow_, &GlassSliderRow::valueChanged, this, [this](double value) {
        brightness_ = value;
        ++generations_.brightness;
        scheduleBrightnessUpdate(value);
    });
    connect(contrastRow_, &GlassSliderRow::valueChanged, this, [this](double value) {
        contrast_ = value;
        ++generations_.contrast;
        scheduleContrastUpdate(value);
    });
    connect(volumeRow_, &GlassSliderRow::valueChanged, this, [this](double value) {
        volume_ = value;
        ++generations_.volume;
        scheduleVolumeUpdate(value);
    });
    connect(muteButton_, &QPushButton::clicked, this, &DisplayCardView::toggleMute);
}

void DisplayCardView::showSliderValues()
{
    brightnessRow_->setValue(brightness_);
    contrastRow_->setValue(contrast_);
    volumeRow_->setValue(volume_);
}

// Sets the icon, tint and tooltip of both the volume row and the mute button; callers store the
// setting themselves.
void DisplayCardView::setMutedState(bool muted)
{
    isMuted_ = muted;
    const QString symbol = muted ? QStringLiteral("speaker.slash.fill") : QStringLiteral("speaker.wave.2.fill");
    volumeRow_->setIcon(symbol);
    volumeRow_->setIconTint(Tint(muted ? ThemeColor::red : ThemeColor::green));
    setButtonSymbol(muteButton_, symbol, Tint(muted ? ThemeColor::red : ThemeColor::primary), 11);
    muteButton_->setToolTip(muted ? QStringLiteral("取消静音") : QStringLiteral("静音"));
}

// Gives the mode the service says is in effect for the stored choice, or the stored choice itself
// when there is no service.
QString DisplayCardView::brightnessModeTitle() const
{
    const BrightnessControlMode stored = coordinator_.settings(display_).brightnessMode;
    if (BrightnessControlling* service = coordinator_.brightnessService())
        return title(service->effectiveBrightnessMode(display_, stored));
    return title(stored);
}

void DisplayCardView::refreshSliders(const PerDisplaySettings& settings)
{
    const BrightnessControlMode stored = settings.brightnessMode;
    BrightnessControlling* service = coordinator_.brightnessService();
    // The badge follows the same rule as brightnessModeTitle, using the settings snapshot passed
    // in.
    brightnessRow_->setBadgeText(title(service ? service->effectiveBrightnessMode(display_, stored) : stored));
}

namespace {

// The delayed write of one slider: stored at once by the caller, sent to the service in
// the slot when the delay ends (the slot and the sync flag are read then).
CardHardwareQueue::Operation sliderWrite(DisplayCoordinator* coordinator, const DisplayInfo& display,
                                         CardControl control, double value)
{
    return [coordinator, display, control, value]() -> std::optional<QFuture<void>> {
        // The slot is read when the lane runs the write, not when the slider moved, so a service
        // swapped in during the delay is the one used.
        BrightnessControlling* service = coordinator->brightnessService();
        if (!service)
            return std::nullopt;
        switch (control) {
        case CardControl::brightness:
            // Only brightness passes the sync-across-displays flag, and it is read from the app
            // config at run time.
            return service->setBrightness(value, display, coordinator->appConfig().syncBrightnessAcrossDisplays);
        case CardControl::contrast: return service->setContrast(value, display);
        case CardControl::volume: return service->setVolume(value, display);
        }
        // Reached only when control holds a value outside the enum; the lane then moves on at
        // once.
        return std::nullopt;
    };
}

} // namespace

void DisplayCardView::scheduleBrightnessUpdate(double value)
{
    // Stored first, sent to hardware later: the coordinator and knownStored_ hold the new value at
    // once, and scheduleWrite replaces any brightness write of this display that is still waiting.
    knownStored_.brightness = value;
    coordinator_.updateSettings(display_, [value](PerDisplaySettings& s) { s.brightness = value; });
    CardHardwareQueue::shared().scheduleWrite(display_.id, CardControl::brightness, delays::brightnessWrite,
                                              sliderWrite(&coordinator_, display_, CardControl::brightness, value));
}

void DisplayCardView::scheduleContrastUpdate(double value)
{
    // Same pattern as brightness, with its own delay and its own pending-write key, so a contrast
    // drag never cancels a waiting brightness write.
    knownStored_.contrast = value;
    coordinator_.updateSettings(display_, [value](PerDisplaySettings& s) { s.contrast = value; });
    CardHardwareQueue::shared().scheduleWrite(display_.id, CardControl::contrast, delays::contrastWrite,
                                              sliderWrite(&coordinator_, display_, CardControl::contrast, value));
}

void DisplayCardView::scheduleVolumeUpdate(double value)
{
    knownStored_.volume = value;
    coordinator_.updateSettings(display_, [value](PerDisplaySettings& s) { s.volume = value; });
    CardHardwareQueue::shared().scheduleWrite(display_.id, CardControl::volume, delays::volumeWrite,
                                              sliderWrite(&coordinator_, display_, CardControl::volume, value));
}

void DisplayCardView::toggleMute()
{
    if (!coordinator_.brightnessService()) {
        // Without a service, muting is only a stored preference: the card flips its own state,
        // records it as known and stores it.
        setMutedState(!isMuted_);
        const bool muted = isMuted_;
        knownStored_.isMuted = muted;
        coordinator_.updateSettings(display_, [muted](PerDisplaySettings& s) { s.isMuted = muted; });
        return;
    }
    // In the display's lane: a second toggle starts only after the first has stored its
    // state, so two quick presses never read the same stored state.
    QPointer<DisplayCardView> self(this);
    DisplayCoordinator* coordinator = &coordinator_;
    const DisplayInfo display = display_;
    CardHardwareQueue::shared().enqueue(display.id, [self, coordinator, display]() -> std::optional<QFuture<void>> {
        // The stored flag takes the service's answer, not a flip of the card's state, so it
        // matches what the toggle reported.
        auto finish = [self, coordinator, display](bool muted) {
            if (self) {
                self->setMutedState(muted);
                self->knownStored_.isMuted = muted;
            }
            coordinator->updateSettings(display, [muted](PerDisplaySettings& s) { s.isMuted = muted; });
        };
        BrightnessControlling* service = coordinator->brightnessService();
        if (!service) {
            // The slot was emptied while the toggle waited: flip the stored state.
            finish(!coordinator->settings(display).isMuted);
            return std::nullopt;
        }
        // The lane waits on a QFuture<void>, so this promise, finished in the callback, stands for
        // the QFuture<bool> toggle.
        auto done = std::make_shared<QPromise<void>>();
        done->start();
        platform::dispatch::whenFinished(service->toggleMute(display), &CardHardwareQueue::shared(),
                                         [finish, done](QFuture<bool> toggled) {
                                             // A toggle that failed or was dropped changed nothing.
                                             try {
                                                 if (toggled.resultCount() > 0)
                                                     finish(toggled.result());
                                             } catch (...) {
                                             }
                                             // Finished whether the toggle succeeded, failed or
                                             // gave no result, so the lane always moves on.
                                             done->finish();
                                         });
        return done->future();
    });
}

void DisplayCardView::scheduleLevelSync()
{
    runOnceLater(this, levelSyncQueued_, [this] { syncStoredLevels(); });
}

void DisplayCardView::syncStoredLevels()
{
    // While the display's lane works, the store may hold a level on its way (a reading,
    // or an earlier write of a drag the user has moved on from): the lane's end brings
    // another sync. A slider whose delayed write waits keeps the user's newer value.
    CardHardwareQueue& queue = CardHardwareQueue::shared();
    if (queue.isLaneBusy(display_.id))
        return;
    const PerDisplaySettings stored = coordinator_.settings(display_);
    bool moved = false;
    // A control follows the store only when no delayed write is waiting and the stored value
    // differs from knownStored_. For example, an outside change to 0.7 while known is 0.5 moves
    // the slider to 0.7, while the card's own write of 0.5 matches known and moves nothing.
    auto follow = [&](CardControl control, double storedValue, double& known, double& slider) {
        if (queue.hasPendingWrite(display_.id, control) || storedValue == known)
            return;
        known = storedValue;
        slider = storedValue;
        moved = true;
    };
    follow(CardControl::brightness, stored.brightness, knownStored_.brightness, brightness_);
    follow(CardControl::contrast, stored.contrast, knownStored_.contrast, contrast_);
    follow(CardControl::volume, stored.volume, knownStored_.volume, volume_);
    if (moved)
        showSliderValues();
    // Mute follows the store the same way but without a pending-write check, because toggles go
    // through the lane rather than through delayed writes.
    if (stored.isMuted != knownStored_.isMuted) {
        knownStored_.isMuted = stored.isMuted;
        setMutedState(stored.isMuted);
    }
}

// =====================================================================================
// Quick resolutions
// =====================================================================================

namespace {

// One chip: apply button (label, check, HiDPI and refresh) and favourite star.
class ModeChip : public QWidget {
public:
    // The apply face has two lines, the resolution with a check for the current mode above the
    // HiDPI and refresh labels. The star sits outside the apply button, so each control has its
    // own click.
    ModeChip(const DisplayModeInfo& mode, bool favorite, QWidget* parent) : QWidget(parent), current_(mode.isCurrent)
    {
        setAttribute(Qt::WA_TranslucentBackground);
        setObjectName(QStringLiteral("modeChip"));
        // modeId is the key FocusKeeper uses to put the focus back on the same mode after the
        // chips are rebuilt.
        setProperty("modeId", mode.id);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(4);
        apply = new ContentButton(this);
        apply->setObjectName(QStringLiteral("chipApply"));
        auto* face = new QVBoxLayout(apply);
        face->setContentsMargins(8, 6, 0, 6);
        face->setSpacing(2);
        auto* first = new QHBoxLayout;
        first->setSpacing(4);
        first->addWidget(makePlainLabel(mode.resolutionLabel(),
                                        LiquidGlassTheme::monospacedDigits(
                                            LiquidGlassTheme::font(TextStyle::caption, QFont::DemiBold)),
                                        Tint(ThemeColor::primary), apply));
        if (mode.isCurrent)
            first->addWidget(new SymbolView(QStringLiteral("checkmark.circle.fill"), 10, Tint(ThemeColor::green), apply));
        first->addStretch(1);
        auto* second = new QHBoxLayout;
        second->setSpacing(4);
        if (mode.isHiDPI)
            second->addWidget(makePlainLabel(QStringLiteral("HiDPI"), LiquidGlassTheme::fontOfSize(9, QFont::Bold),
                                             Tint(ThemeColor::teal), apply));
        second->addWidget(makePlainLabel(mode.refreshLabel(), LiquidGlassTheme::fontOfSize(9),
                                         Tint(ThemeColor::secondary), apply));
        second->addStretch(1);
        face->addLayout(first);
        face->addLayout(second);
        apply->finishFace();
        apply->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        row->addWidget(apply, 1);

        star = new QToolButton(this);
        star->setObjectName(QStringLiteral("chipFavorite"));
        plainButtonStyle(star);
        setButtonSymbol(star, favorite ? QStringLiteral("star.fill") : QStringLiteral("star"),
                        favorite ? Tint(ThemeColor::yellow) : Tint(ThemeColor::secondary), 10);
        star->setToolTip(favorite ? QStringLiteral("取消收藏模式") : QStringLiteral("收藏此分辨率"));
        star->setContentsMargins(0, 0, 8, 0);
        row->addWidget(star, 0, Qt::AlignVCenter);
        row->addSpacing(6);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

    ContentButton* apply;
    QToolButton* star;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        // The current mode's chip gets an accent fill and a stronger accent border; other chips
        // have no fill and a faint border.
        LiquidGlassTheme::paintGlass(painter, QRectF(rect()), 10,
                                     current_ ? std::optional<Tint>(Tint(ThemeColor::accent, 0.28)) : std::nullopt,
                                     current_ ? Tint(ThemeColor::accent, 0.6) : Tint(ThemeColor::primary, 0.06), 0.75);
    }

private:
    bool current_;
};

// One row of the all-modes list.
class ModeRow : public QWidget {
public:
    ModeRow(const DisplayModeInfo& mode, bool favorite, QWidget* parent) : QWidget(parent), current_(mode.isCurrent)
    {
        setAttribute(Qt::WA_TranslucentBackground);
        setObjectName(QStringLiteral("modeRow"));
        setProperty("modeId", mode.id);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 6, 0);
        row->setSpacing(6);
        apply = new ContentButton(this);
        apply->setObjectName(QStringLiteral("rowApply"));
        auto* face = new QHBoxLayout(apply);
        face->setContentsMargins(8, 4, 8, 4);
        face->setSpacing(6);
        face->addWidget(makePlainLabel(mode.resolutionLabel(),
                                       LiquidGlassTheme::monospacedDigits(LiquidGlassTheme::font(
                                           TextStyle::caption, mode.isCurrent ? QFont::Bold : QFont::Normal)),
                                       Tint(ThemeColor::primary), apply));
        if (mode.isHiDPI)
            face->addWidget(new TechBadge(QStringLiteral("HiDPI"), std::nullopt, Tint(ThemeColor::teal), true, apply));
        if (mode.isHiddenPrivateMode)
            face->addWidget(new TechBadge(QStringLiteral("隐藏"), std::nullopt, Tint(ThemeColor::purple), false, apply));
        face->addStretch(1);
        face->addWidget(makePlainLabel(mode.refreshLabel(),
                                       LiquidGlassTheme::monospacedDigits(LiquidGlassTheme::font(TextStyle::caption2)),
                                       Tint(ThemeColor::secondary), apply));
        if (mode.isCurrent)
            face->addWidget(new SymbolView(QStringLiteral("checkmark.circle.fill"), 11, Tint(ThemeColor::green), apply));
        apply->finishFace();
        row->addWidget(apply, 1);
        star = new QToolButton(this);
        star->setObjectName(QStringLiteral("rowFavorite"));
        plainButtonStyle(star);
        setButtonSymbol(star, favorite ? QStringLiteral("star.fill") : QStringLiteral("star"),
                        favorite ? Tint(ThemeColor::yellow) : Tint(ThemeColor::secondary), 10);
        row->addWidget(star, 0, Qt::AlignVCenter);
    }

    ContentButton* apply;
    QToolButton* star;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        // The current mode's row gets an accent fill at 0.14 opacity; other rows get a faint
        // primary one.
        painter.setBrush(current_ ? Tint(ThemeColor::accent, 0.14).resolve() : Tint(ThemeColor::primary, 0.04).resolve());
        painter.drawRoundedRect(QRectF(rect()), 7, 7);
        // The row holding the focus is outlined, as the displays page's table does.
        const QWidget* focus = QApplication::focusWidget();
        // isAncestorOf is true while either the apply button or the star holds the focus, so both
        // outline the whole row.
        if (focus && isAncestorOf(focus))
            LiquidGlassTheme::paintFocusRing(painter, QRectF(rect()), 7);
    }

private:
    bool current_;
};

} // namespace

void DisplayCardView::buildQuickResolutions(QVBoxLayout* column)
{
    auto* section = new QVBoxLayout;
    section->setSpacing(7);
    auto* header = new QHBoxLayout;
    header->setSpacing(6);
    header->addWidget(makePlainLabel(QStringLiteral("常用分辨率"),
                                     LiquidGlassTheme::font(TextStyle::caption, QFont::DemiBold),
                                     Tint(ThemeColor::secondary), this));
    header->addStretch(1);
    refreshMenuButton_ = new QToolButton(this);
    refreshMenuButton_->setObjectName(QStringLiteral("refreshMenuButton"));
    // InstantPopup opens the menu on any click, and the button has no action of its own.
    refreshMenuButton_->setPopupMode(QToolButton::InstantPopup);
    refreshMenuButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    refreshMenuButton_->setFont(LiquidGlassTheme::font(TextStyle::caption2, QFont::Medium));
    plainButtonStyle(refreshMenuButton_);
    setButtonSymbol(refreshMenuButton_, QStringLiteral("waveform.path"), Tint(ThemeColor::accent), 11);
    // refreshQuickResolutions fills the menu, and only when its signature changes.
    refreshMenu_ = new QMenu(refreshMenuButton_);
    refreshMenuButton_->setMenu(refreshMenu_);
    header->addWidget(refreshMenuButton_);
    allModesButton_ = new QPushButton(this);
    allModesButton_->setObjectName(QStringLiteral("allModesButton"));
    allModesButton_->setFont(LiquidGlassTheme::font(TextStyle::caption2, QFont::Medium));
    allModesButton_->setLayoutDirection(Qt::RightToLeft); // the chevron after the text
    glassButtonStyle(allModesButton_, false);
    header->addWidget(allModesButton_);
    section->addLayout(header);

    chipGrid_ = new QWidget(this);
    chipGrid_->setObjectName(QStringLiteral("chipGrid"));
    chipLayout_ = new QGridLayout(chipGrid_);
    chipLayout_->setContentsMargins(0, 0, 0, 0);
    chipLayout_->setHorizontalSpacing(6);
    chipLayout_->setVerticalSpacing(6);
    // Two equal columns; rebuildChips places chip n at row n/2, column n%2.
    chipLayout_->setColumnStretch(0, 1);
    chipLayout_->setColumnStretch(1, 1);
    section->addWidget(chipGrid_);
    noModesLabel_ = makePlainLabel(QStringLiteral("暂无可用分辨率模式"), LiquidGlassTheme::font(TextStyle::caption),
                                   Tint(ThemeColor::secondary), this);
    noModesLabel_->setObjectName(QStringLiteral("noModesLabel"));
    section->addWidget(noModesLabel_);

    allModesPanel_ = new InsetPanel(this);
    allModesPanel_->setObjectName(QStringLiteral("allModesPanel"));
    auto* panel = new QVBoxLayout(allModesPanel_);
    panel->setContentsMargins(8, 8, 8, 8);
    panel->setSpacing(6);
    searchField_ = new QLineEdit(allModesPanel_);
    searchField_->setObjectName(QStringLiteral("modeSearchField"));
    searchField_->setPlaceholderText(QStringLiteral("筛选分辨率 / Hz..."));
    searchField_->setFont(LiquidGlassTheme::font(TextStyle::caption));
    searchField_->setClearButtonEnabled(true);
    panel->addWidget(searchField_);
    allModesScroll_ = new QScrollArea(allModesPanel_);
    allModesScroll_->setObjectName(QStringLiteral("allModesScroll"));
    allModesScroll_->setFrameShape(QFrame::NoFrame);
    allModesScroll_->setWidgetResizable(true);
    allModesScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    allModesScroll_->setMaximumHeight(150);
    // It only scrolls: the focus goes to its rows, which bring themselves into view.
    allModesScroll_->setFocusPolicy(Qt::NoFocus);
    allModesScroll_->viewport()->setAutoFillBackground(false);
    allModesRows_ = new QWidget(allModesScroll_);
    allModesRows_->setAutoFillBackground(false);
    allModesLayout_ = new QVBoxLayout(allModesRows_);
    allModesLayout_->setContentsMargins(0, 0, 0, 0);
    allModesLayout_->setSpacing(4);
    // A trailing stretch keeps the rows packed at the top. rebuildAllModeRows clears it with the
    // rows and adds it again at the end.
    allModesLayout_->addStretch(1);
    allModesScroll_->setWidget(allModesRows_);
    // Up to sixty rows of two buttons: one Tab stop, walked with the arrows.
    allModesKeys_ = new ActionListKeys(allModesScroll_, 0, true, this);
    panel->addWidget(allModesScroll_);
    allModesPanel_->hide();
    section->addWidget(allModesPanel_);
    column->addLayout(section);

    connect(allModesButton_, &QPushButton::clicked, this, [this] { setShowAllModes(!showAllModes_); });
    // Typing stores the filter and refreshes; setModeSearchText goes through this same path when
    // it changes the field.
    connect(searchField_, &QLineEdit::textChanged, this, [this](const QString& text) {
        modeSearchText_ = text;
        scheduleRefresh();
    });
}

std::vector<DisplayModeInfo> DisplayCardView::modeList() const
{
    // Every mode list applies the app-wide showHiddenResolutions setting as it is at call time.
    return coordinator_.modes(display_, coordinator_.appConfig().showHiddenResolutions);
}

std::vector<DisplayModeInfo> DisplayCardView::quickModes() const
{
    return app::quickModes(modeList(), coordinator_.settings(display_).favoriteModeNumbers, display_.currentMode);
}

std::vector<DisplayModeInfo> DisplayCardView::currentResolutionRefreshModes() const
{
    return app::currentResolutionRefreshModes(modeList(), display_.currentMode);
}

std::vector<DisplayModeInfo> DisplayCardView::filteredAllModes() const
{
    return app::filteredAllModes(modeList(), modeSearchText_);
}

void DisplayCardView::setShowAllModes(bool show)
{
    showAllModes_ = show;
    scheduleRefresh();
}

void DisplayCardView::setModeSearchText(const QString& text)
{
    // When the text already matches, the field emits nothing, so the assignment and refresh below
    // cover that case.
    if (searchField_->text() != text)
        searchField_->setText(text); // the field reports it back through textChanged
    modeSearchText_ = text;
    scheduleRefresh();
}

void DisplayCardView::refreshQuickResolutions(const PerDisplaySettings& settings)
{
    const std::vector<DisplayModeInfo> modes = modeList();
    const std::vector<int32_t>& favorites = settings.favoriteModeNumbers;

    // Refresh-rate menu.
    const auto rates = app::currentResolutionRefreshModes(modes, display_.currentMode);
    // The menu is shown only when the current resolution offers at least two refresh rates.
    refreshMenuButton_->setVisible(rates.size() >= 2);
    QString menuSignature;
    // Ids are joined with ";" and the current one is marked with "*"; for example, modes a and b
    // with b current give "a;b*;". The menu is rebuilt only when this string changes.
    for (const auto& mode : rates)
        menuSignature += mode.id + (mode.isCurrent ? QStringLiteral("*;") : QStringLiteral(";"));
    // Without a current mode, the button keeps its last text.
    if (display_.currentMode)
        refreshMenuButton_->setText(display_.currentMode->refreshLabel());
    if (menuSignature != refreshMenuSignature_) {
        refreshMenuSignature_ = menuSignature;
        refreshMenu_->clear();
        for (const auto& mode : rates) {
            QAction* action = refreshMenu_->addAction(mode.refreshLabel());
            if (mode.isCurrent)
                action->setIcon(symbolIcon(QStringLiteral("checkmark"), Tint(ThemeColor::primary), 12));
            action->setProperty("modeId", mode.id);
            connect(action, &QAction::triggered, this, [this, mode] { applyMode(mode); });
        }
    }

    // All-modes button.
    const QString allModesText = showAllModes_ ? QStringLiteral("收起")
                                               : QStringLiteral("全部模式 (") + QString::number(modes.size()) +
                                                     QLatin1Char(')');
    // Comparing the text avoids setting the icon again on every refresh. The mode count is part of
    // the closed text, so a longer list also updates it.
    if (allModesButton_->text() != allModesText) {
        allModesButton_->setText(allModesText);
        setButtonSymbol(allModesButton_, showAllModes_ ? QStringLiteral("chevron.up") : QStringLiteral("chevron.down"),
                        Tint(ThemeColor::primary), 10);
    }

    // Chips.
    const auto chips = app::quickModes(modes, favorites, display_.currentMode);
    chipGrid_->setVisible(!chips.empty());
    noModesLabel_->setVisible(chips.empty());
    QString chipSignature;
    // The signature encodes each chip's id, current mark and favourite mark, for example "x*f;y;".
    // Starring a mode or switching modes therefore rebuilds the chips.
    for (const auto& mode : chips)
        chipSignature += mode.id + (mode.isCurrent ? QStringLiteral("*") : QString()) +
                         (isFavorite(mode, favorites) ? QStringLiteral("f;") : QStringLiteral(";"));
    if (chipSignature != chipSignature_) {
        chipSignature_ = chipSignature;
        rebuildChips(chips, favorites);
    }

    // All-modes panel.
    if (showAllModes_) {
        auto rows = app::filteredAllModes(modes, modeSearchText_);
        if (rows.size() > kAllModesRowLimit)
            rows.resize(kAllModesRowLimit);
        QString rowSignature;
        for (const auto& mode : rows)
            rowSignature += mode.id + (mode.isCurrent ? QStringLiteral("*") : QString()) +
                            (isFavorite(mode, favorites) ? QStringLiteral("f;") : QStringLiteral(";"));
        if (rowSignature != rowSignature_) {
            rowSignature_ = rowSignature;
            rebuildAllModeRows(rows, favorites);
        }
    }
    // panelOpen_ is the state the panel was last animated to, so a refresh that leaves
    // showAllModes_ unchanged starts no animation.
    if (showAllModes_ != panelOpen_) {
        panelOpen_ = showAllModes_;
        animateAllModesPanel(showAllModes_);
    }
}

void DisplayCardView::animateAllModesPanel(bool open)
{
    // A new toggle stops the running animation. A stopped animation does not emit finished, so
    // this new run sets the panel's final state.
    if (panelAnimation_) {
        panelAnimation_->stop();
        panelAnimation_->deleteLater();
        panelAnimation_.clear();
    }
    if (!isVisible()) { // nothing to watch: the end state at once
        allModesPanel_->setMaximumHeight(QWIDGETSIZE_MAX);
        allModesPanel_->setVisible(open);
        return;
    }
    // A close starts from the panel's current height. An open starts from 0: the maximum height is
    // clamped to 0 before the panel is shown, and sizeHint then gives the full target height.
    const int from = open ? 0 : allModesPanel_->height();
    if (open) {
        allModesPanel_->setMaximumHeight(0);
        allModesPanel_->show();
    }
    const int to = open ? allModesPanel_->sizeHint().height() : 0;
    auto* animation = new QPropertyAnimation(allModesPanel_, "maximumHeight", this);
    animation->setDuration(int(delays::allModesAnimation.count()));
    animation->setEasingCurve(QEasingCurve::InOutQuad);
    animation->setStartValue(from);
    animation->setEndValue(to);
    connect(animation, &QPropertyAnimation::finished, this, [this, animation, open] {
        // At the end the maximum height is lifted again so later rows can grow the panel, and the
        // panel is hidden after a close.
        allModesPanel_->setMaximumHeight(QWIDGETSIZE_MAX);
        allModesPanel_->setVisible(open);
        // The pointer is cleared only if no newer animation has replaced this one.
        if (panelAnimation_ == animation)
            panelAnimation_.clear();
        animation->deleteLater();
    });
    panelAnimation_ = animation;
    animation->start();
}

void DisplayCardView::rebuildChips(const std::vector<DisplayModeInfo>& chips, const std::vector<int32_t>& favorites)
{
    // A star or a chip pressed by keyboard makes the chips again (a favourite moves to the
    // front, the current mark moves): the focus goes with its mode.
    FocusKeeper focus(chipLayout_, "modeId");
    releaseLayoutItems(chipLayout_);
    int index = 0;
    for (const DisplayModeInfo& mode : chips) {
        auto* chip = new ModeChip(mode, isFavorite(mode, favorites), chipGrid_);
        connect(chip->apply, &QAbstractButton::clicked, this, [this, mode] { applyMode(mode); });
        connect(chip->star, &QAbstractButton::clicked, this, [this, mode] { toggleFavorite(mode); });
        chipLayout_->addWidget(chip, index / 2, index % 2);
        ++index;
    }
    focus.restore();
}

void DisplayCardView::rebuildAllModeRows(const std::vector<DisplayModeInfo>& rows,
                                         const std::vector<int32_t>& favorites)
{
    // Recorded before the old rows go. setRows gets the current mode's id, or an empty string when
    // there is no current mode.
    allModesKeys_->rememberFocus();
    releaseLayoutItems(allModesLayout_);
    std::vector<ActionListKeys::Row> keyRows;
    for (const DisplayModeInfo& mode : rows) {
        auto* row = new ModeRow(mode, isFavorite(mode, favorites), allModesRows_);
        connect(row->apply, &QAbstractButton::clicked, this, [this, mode] { applyMode(mode); });
        connect(row->star, &QAbstractButton::clicked, this, [this, mode] { toggleFavorite(mode); });
        allModesLayout_->addWidget(row);
        row->show(); // now, so that the focus can go on to it
        keyRows.push_back({mode.id, {row->apply, row->star}});
    }
    allModesLayout_->addStretch(1);
    allModesKeys_->setRows(std::move(keyRows), display_.currentMode ? display_.currentMode->id : QString());
    // The list is as high as its rows, up to 150 px, then scrolls.
    int height = 0;
    // Sums each row's hint plus the spacing. For example, three 28 px rows with spacing 4 give 96
    // px, while ten such rows give 320, which is clamped to 150 so the list scrolls.
    for (int i = 0; i < allModesLayout_->count(); ++i)
        if (QWidget* widget = allModesLayout_->itemAt(i)->widget())
            height += widget->sizeHint().height() + allModesLayout_->spacing();
    allModesScroll_->setFixedHeight(std::clamp(height, 0, 150));
}

void DisplayCardView::applyMode(const DisplayModeInfo& mode)
{
    // Only a failure is handled here.
    if (coordinator_.applyMode(mode, display_))
        return;
    // The cause, when it is not the system's own refusal: its settings could not be written.
    const QString cause = AppBootstrap::systemSettingsNotWrittenCause();
    // When there is a cause, it follows the mode after a full-width colon, before the final full
    // stop.
    showAlert(QStringLiteral("分辨率切换失败"), QStringLiteral("无法应用 ") + mode.resolutionLabel() +
                                                    QStringLiteral(" @ ") + mode.refreshLabel() +
                                                    (cause.isEmpty() ? QString() : QStringLiteral("：") + cause) +
                                                    QStringLiteral("。"));
}

void DisplayCardView::toggleFavorite(const DisplayModeInfo& mode)
{
    // The changed favourites become part of the chip and row signatures, so the refresh that
    // follows rebuilds them.
    coordinator_.toggleFavoriteMode(mode, display_);
    scheduleRefresh();
}

// =====================================================================================
// Actions
// =====================================================================================

void DisplayCardView::buildActionPills(QVBoxLayout* column)
{
    // At 400 px the row does not fit on one line, and a row that scrolls sideways hides
    // its last pills from everyone without a sideways wheel: the pills wrap instead.
    auto* row = new QWidget(this);
    row->setObjectName(QStringLiteral("actionPills"));
    row->setAutoFillBackground(false);
    auto* pills = new WrappingRowLayout(row, 6, 6);
    pills->setContentsMargins(0, 1, 0, 1);

    mainButton_ = makePill(row, QStringLiteral("mainDisplayPill"));
    mainButton_->setToolTip(QStringLiteral("将此显示器设为主显示器"));
    stopMirrorButton_ = makePill(row, QStringLiteral("stopMirrorPill"));
    // The mirror pill is a tool button with an instant menu, unlike the push-button pills;
    // stylePill restyles it through QAbstractButton all the same.
    mirrorMenuButton_ = new QToolButton(row);
    mirrorMenuButton_->setObjectName(QStringLiteral("mirrorMenuPill"));
    mirrorMenuButton_->setFont(LiquidGlassTheme::font(TextStyle::caption2, QFont::Medium));
    mirrorMenuButton_->setPopupMode(QToolButton::InstantPopup);
    mirrorMenuButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    mirrorMenu_ = new QMenu(mirrorMenuButton_);
    mirrorMenuButton_->setMenu(mirrorMenu_);
    enableButton_ = makePill(row, QStringLiteral("enablePill"));
    xdrButton_ = makePill(row, QStringLiteral("xdrPill"));
    xdrButton_->setToolTip(QStringLiteral("开启或关闭 XDR 超亮增强"));
    pipButton_ = makePill(row, QStringLiteral("pipPill"));
    pipButton_->setToolTip(QStringLiteral("将该显示器画面串流到画中画悬浮窗口"));
    for (QWidget* pill : std::initializer_list<QWidget*>{mainButton_, stopMirrorButton_, mirrorMenuButton_,
                                                        enableButton_, xdrButton_, pipButton_})
        pills->addWidget(pill);
    column->addWidget(row);

    connect(mainButton_, &QPushButton::clicked, this, &DisplayCardView::setAsMainDisplay);
    connect(stopMirrorButton_, &QPushButton::clicked, this, &DisplayCardView::stopMirroring);
    connect(enableButton_, &QPushButton::clicked, this, &DisplayCardView::toggleDisplayConnection);
    connect(xdrButton_, &QPushButton::clicked, this, &DisplayCardView::toggleXDR);
    connect(pipButton_, &QPushButton::clicked, this, &DisplayCardView::toggleStreaming);
}

void DisplayCardView::refreshActionPills(const PerDisplaySettings&)
{
    stylePill(mainButton_, display_.isMain ? QStringLiteral("当前主屏") : QStringLiteral("设为主屏"),
              QStringLiteral("star.circle"), false, std::nullopt);
    // Disabled on the display that is already the main one.
    mainButton_->setEnabled(!display_.isMain);

    // Exactly one of the two mirror controls is visible: "stop" while the display is mirrored, the
    // target menu otherwise.
    stopMirrorButton_->setVisible(display_.isInMirrorSet);
    mirrorMenuButton_->setVisible(!display_.isInMirrorSet);
    stylePill(stopMirrorButton_, QStringLiteral("取消镜像"), QStringLiteral("rectangle.on.rectangle.slash"), true,
              Tint(ThemeColor::indigo));
    stylePill(mirrorMenuButton_, QStringLiteral("镜像"), QStringLiteral("rectangle.on.rectangle"), false, std::nullopt);
    const auto targets = mirrorTargets();
    // Disabled when no other display is online.
    mirrorMenuButton_->setEnabled(!targets.empty());
    QString signature;
    // The signature is built from each target's id and name, so a renamed target or one that comes
    // online rebuilds the menu.
    for (const auto& target : targets)
        signature += QString::number(target.id) + QLatin1Char(':') + target.name + QLatin1Char(';');
    if (signature != mirrorMenuSignature_) {
        mirrorMenuSignature_ = signature;
        mirrorMenu_->clear();
        for (const DisplayInfo& target : targets) {
            QAction* action = mirrorMenu_->addAction(
                escapeMnemonic(QStringLiteral("镜像到「") + oneLineText(target.name) + QStringLiteral("」")));
            action->setProperty("targetID", target.id);
            connect(action, &QAction::triggered, this, [this, target] { mirrorTo(target); });
        }
    }

    const bool enabled = display_.isEnabled;
    stylePill(enableButton_, enabled ? QStringLiteral("断开连接") : QStringLiteral("重新启用"),
              enabled ? QStringLiteral("bolt.slash") : QStringLiteral("bolt.fill"), false,
              Tint(enabled ? ThemeColor::red : ThemeColor::green));
    enableButton_->setToolTip(enabled ? QStringLiteral("禁用此显示器输出") : QStringLiteral("重新启用此显示器"));

    const bool xdrOn = isXDROn();
    xdrButton_->setVisible(display_.supportsEDR);
    stylePill(xdrButton_, xdrOn ? QStringLiteral("XDR 已开启") : QStringLiteral("XDR 增强亮度"),
              QStringLiteral("sparkles"), xdrOn, Tint(ThemeColor::orange));

    const bool streaming = isStreaming();
    stylePill(pipButton_, streaming ? QStringLiteral("停止串流") : QStringLiteral("画中画串流"),
              streaming ? QStringLiteral("pip.exit") : QStringLiteral("pip.enter"), streaming,
              Tint(ThemeColor::indigo));
}

// Every other display that is online is a target, whether it is enabled or not.
std::vector<DisplayInfo> DisplayCardView::mirrorTargets() const
{
    std::vector<DisplayInfo> targets;
    for (const DisplayInfo& other : allDisplays_)
        if (other.id != display_.id && other.isOnline)
            targets.push_back(other);
    return targets;
}

bool DisplayCardView::isXDROn() const
{
    // The service's live state takes precedence; without the service, the stored preference is
    // used.
    if (XDRControlling* xdr = coordinator_.xdrService())
        return xdr->isEnabled(display_.id);
    return coordinator_.settings(display_).xdrExtraBrightness;
}

bool DisplayCardView::isStreaming() const
{
    StreamingManaging* streaming = coordinator_.streamingService();
    if (!streaming)
        return false;
    // Streaming means activeStreams has an entry for this display's id.
    return streaming->activeStreams().count(display_.id) > 0;
}

void DisplayCardView::reportMissingTopology()
{
    showAlert(kMissingTopologyTitle, kMissingTopologyMessage);
}

void DisplayCardView::setAsMainDisplay()
{
    // Each topology action follows the same steps: an alert when the slot is empty, an alert with
    // the error's description on an exception, and otherwise a full refresh so every card shows
    // the new arrangement.
    TopologyManaging* topology = coordinator_.topologyService();
    if (!topology)
        return reportMissingTopology();
    try {
        topology->setMainDisplay(display_.id);
    } catch (const std::exception& error) {
        return showAlert(QStringLiteral("设为主屏失败"), describe(error));
    }
    coordinator_.refreshAll();
}

void DisplayCardView::mirrorTo(const DisplayInfo& target)
{
    TopologyManaging* topology = coordinator_.topologyService();
    if (!topology)
        return reportMissingTopology();
    try {
        topology->setMirror(display_.id, target.id);
    } catch (const std::exception& error) {
        return showAlert(QStringLiteral("设置镜像失败"), describe(error));
    }
    coordinator_.refreshAll();
}

void DisplayCardView::stopMirroring()
{
    TopologyManaging* topology = coordinator_.topologyService();
    if (!topology)
        return reportMissingTopology();
    try {
        topology->stopMirroring(display_.id);
    } catch (const std::exception& error) {
        return showAlert(QStringLiteral("取消镜像失败"), describe(error));
    }
    coordinator_.refreshAll();
}

void DisplayCardView::toggleDisplayConnection()
{
    // Checked before the service: disabling an enabled physical display is refused when fewer than
    // two physical displays are enabled. A panel plus a virtual display counts as one, so the
    // panel cannot be switched off. Re-enabling a display and virtual displays skip the check.
    if (display_.connectionKind != DisplayConnectionKind::virtual_ && display_.isEnabled) {
        const auto enabledPhysical = std::count_if(allDisplays_.begin(), allDisplays_.end(), [](const DisplayInfo& d) {
            return d.connectionKind != DisplayConnectionKind::virtual_ && d.isEnabled;
        });
        if (enabledPhysical < 2)
            return showAlert(QStringLiteral("安全保护"), TopologyError::cannotDisableLastPhysicalDisplay().errorDescription());
    }
    TopologyManaging* topology = coordinator_.topologyService();
    if (!topology)
        return reportMissingTopology();
    try {
        topology->setEnabled(!display_.isEnabled, display_.id);
    } catch (const std::exception& error) {
        return showAlert(QStringLiteral("更改显示器连接状态失败"), describe(error));
    }
    coordinator_.refreshAll();
}

void DisplayCardView::toggleXDR()
{
    // The preference is stored before the service call, so it holds even without an XDR service;
    // the intensity passed is the stored one.
    const bool enable = !isXDROn();
    coordinator_.updateSettings(display_, [enable](PerDisplaySettings& s) { s.xdrExtraBrightness = enable; });
    if (XDRControlling* xdr = coordinator_.xdrService()) {
        xdr->setEnabled(enable, coordinator_.settings(display_).xdrIntensity, display_);
    } else {
        coordinator_.setStatusMessage(QStringLiteral("XDR 增强服务尚未接入，已保存偏好状态。"));
    }
    scheduleRefresh();
}

void DisplayCardView::toggleStreaming()
{
    StreamingManaging* streaming = coordinator_.streamingService();
    if (!streaming)
        return showAlert(QStringLiteral("服务未就绪"), QStringLiteral("画中画串流服务 (streamingService) 尚未接入。"));
    if (isStreaming()) {
        streaming->stopPiPStream(display_.id);
        scheduleRefresh();
        return;
    }
    const StreamOptions options(display_.id, false, false, 0, CGRect{{0, 0}, {1, 1}}, true, 1.0, 60);
    QFuture<void> started = streaming->startPiPStream(options);
    // The watcher belongs to the card: a result for a card that is gone is dropped.
    auto* watcher = new QFutureWatcher<void>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
        watcher->deleteLater();
        try {
            // The future has already finished, so waitForFinished returns at once or rethrows the
            // exception the start stored, which then becomes the alert.
            watcher->future().waitForFinished();
        } catch (const std::exception& error) {
            showAlert(QStringLiteral("启动画中画串流失败"), describe(error));
        } catch (...) {
            showAlert(QStringLiteral("启动画中画串流失败"), QStringLiteral("未知错误"));
        }
        // Refreshed on success and on failure alike, so the pill shows whatever activeStreams now
        // reports.
        scheduleRefresh();
    });
    watcher->setFuture(started);
}

} // namespace velmora::app
