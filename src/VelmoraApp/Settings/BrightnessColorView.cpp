/*
 * Builds and runs the page for brightness, XDR, software colour, ColorSync profiles and raw
 * DDC/VCP access, for the coordinator's selected display. The constructor adds five cards in a
 * fixed order, and most build methods reach their card by index in cards_, so the addCard and
 * build calls must stay paired in that order. Coordinator signals go through gate_ to refresh(),
 * which copies the selected display into shown_ and its settings into settings_, then writes them
 * into the controls. Control handlers act on shown_, writing through coordinator_.updateSettings
 * and the matching service. Service calls that finish later continue through
 * platform::dispatch::whenFinished, guarded by the page as context or by a QPointer to the
 * coordinator.
 */
#include "Settings/BrightnessColorView.h"

#include "Core/DisplayCoordinator.h"
#include "Platform/Dispatch.h"
#include "Settings/BrightnessColorLogic.h"
#include "Settings/LevelWriteChain.h"
#include "Settings/AdaptiveGridLayout.h"
#include "Settings/PageSupport.h"
#include "Theme/ElidingLabel.h"
#include "Theme/GlassComponents.h"
#include "Theme/LiquidGlassTheme.h"
#include "Theme/SymbolGlyphs.h"
#include "Theme/WrappingRowLayout.h"

#include <QCheckBox>
#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include <memory>

namespace velmora::app {

namespace {

// A 1-point line in the primary colour at 12% opacity; for a vertical divider the caller sets the
// height.
QFrame* divider(QWidget* parent, Qt::Orientation orientation = Qt::Horizontal)
{
    auto* line = new QFrame(parent);
    if (orientation == Qt::Horizontal)
        line->setFixedHeight(1);
    else
        line->setFixedWidth(1);
    QColor c = LiquidGlassTheme::color(ThemeColor::primary);
    c.setAlphaF(0.12);
    line->setStyleSheet(QStringLiteral("background:%1;border:none;").arg(LiquidGlassTheme::css(c)));
    return line;
}

// An empty icon name leaves the button with no icon.
QPushButton* glassButton(const QString& text, const QString& icon, const QString& name, QWidget* parent,
                         bool prominent = false)
{
    auto* b = new QPushButton(text, parent);
    b->setObjectName(name);
    if (!icon.isEmpty())
        b->setIcon(symbolIcon(icon, Tint(prominent ? ThemeColor::primary : ThemeColor::primary)));
    glassButtonStyle(b, prominent);
    return b;
}

// Collapses a finished future to its value: an invalid future, one with no result (such as a
// cancelled one), or one whose result() rethrows a stored exception all give nullopt, so callers
// test a single optional.
template <typename T>
std::optional<T> takeResult(QFuture<T>& f)
{
    try {
        if (f.isValid() && f.resultCount() > 0)
            return f.result();
    } catch (...) {
    }
    return std::nullopt;
}

// The tint of the software colour card's header, which has no theme colour of its own.
const QColor kPink(255, 55, 95);

} // namespace

// gate_ is parented to the page and calls refresh() whenever it is asked to.
BrightnessColorView::BrightnessColorView(DisplayCoordinator& coordinator, QWidget* parent)
    : QWidget(parent), coordinator_(coordinator), gate_(new RefreshGate([this] { refresh(); }, this))
{
    setObjectName(QStringLiteral("BrightnessColorView"));
    const PageFrame frame = makePageFrame(this);
    emptyCard_ = makePageCard(frame.content, QStringLiteral("emptyDisplaysCard"));
    emptyCard_->contentLayout()->addWidget(makePlainLabel(QStringLiteral("未检测到在线显示器。"), LiquidGlassTheme::font(TextStyle::body),
                                         Tint(ThemeColor::secondary), emptyCard_));
    frame.column->addWidget(emptyCard_);
    strip_ = new DisplaySelectorStrip(frame.content);
    strip_->setObjectName(QStringLiteral("displaySelector"));
    connect(strip_, &DisplaySelectorStrip::displaySelected, this,
            [this](uint32_t id) { coordinator_.setSelectedDisplayID(id); });
    frame.column->addWidget(strip_);

    // Each card is appended to cards_, so cards_[0] to cards_[4] are, in order, the brightness,
    // XDR, software colour, ColorSync and DDC cards that the build methods index.
    auto addCard = [&](const QString& name) {
        GlassCard* card = makePageCard(frame.content, name);
        frame.column->addWidget(card);
        cards_.push_back(card);
        return card;
    };
    auto* brightness = addCard(QStringLiteral("brightnessCard"));
    (void)brightness;
    buildBrightnessCard();
    addCard(QStringLiteral("xdrCard"));
    buildXdrCard();
    addCard(QStringLiteral("softwareColorCard"));
    buildColorCard();
    // The ColorSync card is also kept in its own member, which is how buildColorSyncCard and
    // refresh reach it instead of through an index.
    colorSyncCard_ = addCard(QStringLiteral("colorSyncCard"));
    buildColorSyncCard();
    addCard(QStringLiteral("ddcRawPanel"));
    buildDdcPanel();
    frame.column->addStretch();

    // All seven change signals only ask the gate for a refresh; none redraws the page directly.
    for (auto signal : {&DisplayCoordinator::displaysChanged, &DisplayCoordinator::selectedDisplayIDChanged,
                        &DisplayCoordinator::appConfigChanged, &DisplayCoordinator::brightnessServiceChanged,
                        &DisplayCoordinator::xdrServiceChanged, &DisplayCoordinator::colorServiceChanged,
                        &DisplayCoordinator::ddcServiceChanged})
        connect(&coordinator_, signal, gate_, &RefreshGate::request);
    // The first drawing runs at once, not through the gate, so the controls hold real values
    // before the page is shown.
    refresh();
}

std::optional<DisplayInfo> BrightnessColorView::selectedDisplay() const
{
    return pickSelectedDisplay(coordinator_.displays(), coordinator_.selectedDisplayID());
}

// Skips the gate and redraws straight away.
void BrightnessColorView::refreshNow()
{
    refresh();
}

// --- brightness card --------------------------------------------------------------------

void BrightnessColorView::buildBrightnessCard()
{
    // Index 0 is the brightness card, by the order of the addCard calls in the constructor.
    GlassCard* card = static_cast<GlassCard*>(cards_[0]);
    auto* header = new QHBoxLayout;
    brightnessHeader_ = new GlassSectionHeader(QStringLiteral("sun.max.fill"), QStringLiteral("调光模式与同步控制"),
                                               QString(), Tint(ThemeColor::yellow), card);
    brightnessHeader_->setObjectName(QStringLiteral("brightnessHeader"));
    header->addWidget(brightnessHeader_, 1);
    readBackButton_ = glassButton(QStringLiteral("读取当前值"), QStringLiteral("arrow.down.circle"),
                                  QStringLiteral("readBackButton"), card);
    connect(readBackButton_, &QPushButton::clicked, this, &BrightnessColorView::readBack);
    header->addWidget(readBackButton_);
    card->contentLayout()->addLayout(header);

    auto* modeRow = new QHBoxLayout;
    modeRow->setSpacing(16);
    auto* pickerColumn = new QVBoxLayout;
    pickerColumn->setSpacing(4);
    pickerColumn->addWidget(makePlainLabel(QStringLiteral("调光策略"), LiquidGlassTheme::font(TextStyle::caption, QFont::DemiBold),
                                           Tint(ThemeColor::secondary), card));
    modePicker_ = new PagePicker(card);
    modePicker_->setObjectName(QStringLiteral("dimmingModePicker"));
    modePicker_->setAccessibleName(QStringLiteral("调光模式"));
    modePicker_->setFixedWidth(240);
    for (BrightnessControlMode mode : allCases<BrightnessControlMode>())
        modePicker_->addItem(title(mode), rawValue(mode));
    // QComboBox::activated fires only on a user's choice, not on the setCurrentIndex in refresh.
    // An item whose data does not convert to a mode writes nothing.
    connect(modePicker_, &QComboBox::activated, this, [this](int index) {
        const auto mode = fromRawValue<BrightnessControlMode>(modePicker_->itemData(index).toString());
        if (shown_ && mode)
            coordinator_.updateSettings(*shown_, [&](PerDisplaySettings& s) { s.brightnessMode = *mode; });
    });
    pickerColumn->addWidget(modePicker_);
    modeRow->addLayout(pickerColumn);
    auto* vline = divider(card, Qt::Vertical);
    vline->setObjectName(QStringLiteral("modeSyncDivider"));
    vline->setFixedHeight(36);
    modeRow->addWidget(vline);
    globalSync_ = new QCheckBox(QStringLiteral("全局跨显示器同步亮度"), card);
    globalSync_->setObjectName(QStringLiteral("globalSyncSwitch"));
    // refresh sets this box under a QSignalBlocker, so only a user's toggle reaches the app
    // config.
    connect(globalSync_, &QCheckBox::toggled, this, [this](bool on) {
        coordinator_.updateAppConfig([on](AppConfig& c) { c.syncBrightnessAcrossDisplays = on; });
    });
    modeRow->addWidget(globalSync_);
    displaySync_ = new QCheckBox(QStringLiteral("此显示器加入同步组"), card);
    displaySync_->setObjectName(QStringLiteral("displaySyncSwitch"));
    connect(displaySync_, &QCheckBox::toggled, this, [this](bool on) {
        if (shown_)
            coordinator_.updateSettings(*shown_, [on](PerDisplaySettings& s) { s.syncBrightnessGroup = on; });
    });
    modeRow->addWidget(displaySync_);
    modeRow->addStretch();
    card->contentLayout()->addLayout(modeRow);
    QFrame* rule = divider(card);
    rule->setObjectName(QStringLiteral("modeSyncRule"));
    card->contentLayout()->addWidget(rule);

    // Brightness, contrast and volume sliders all run from 0 to 1.
    brightnessRow_ = new GlassSliderRow(QStringLiteral("sun.max.fill"), QStringLiteral("亮度"), 0, 1, std::nullopt, {},
                                        std::nullopt, Tint(ThemeColor::yellow), card);
    brightnessRow_->setObjectName(QStringLiteral("brightnessSlider"));
    // The control numbers 0, 1 and 2 are how setLevel tells brightness, contrast and volume apart.
    connect(brightnessRow_, &GlassSliderRow::valueChanged, this, [this](double v) { setLevel(0, v); });
    card->contentLayout()->addWidget(brightnessRow_);
    contrastRow_ = new GlassSliderRow(QStringLiteral("circle.lefthalf.filled"), QStringLiteral("对比度"), 0, 1,
                                      std::nullopt, {}, std::nullopt, Tint(ThemeColor::blue), card);
    contrastRow_->setObjectName(QStringLiteral("contrastSlider"));
    connect(contrastRow_, &GlassSliderRow::valueChanged, this, [this](double v) { setLevel(1, v); });
    card->contentLayout()->addWidget(contrastRow_);
    auto* volumeLine = new QHBoxLayout;
    volumeLine->setSpacing(12);
    volumeRow_ = new GlassSliderRow(QStringLiteral("speaker.wave.2.fill"), QStringLiteral("显示器音量"), 0, 1,
                                    std::nullopt, {}, std::nullopt, Tint(ThemeColor::green), card);
    volumeRow_->setObjectName(QStringLiteral("volumeSlider"));
    connect(volumeRow_, &GlassSliderRow::valueChanged, this, [this](double v) { setLevel(2, v); });
    volumeLine->addWidget(volumeRow_, 1);
    muteButton_ = glassButton(QStringLiteral("静音"), QStringLiteral("speaker.wave.2.fill"), QStringLiteral("muteButton"), card);
    connect(muteButton_, &QPushButton::clicked, this, &BrightnessColorView::toggleMute);
    volumeLine->addWidget(muteButton_);
    card->contentLayout()->addLayout(volumeLine);
}

// Stores the slider value in the settings at once, then queues the hardware write with
// LevelWriteChain under the display ID and control. The chain calls the lambda with the value it
// is writing (v), which is what reaches the service. When the coordinator or its brightness
// service is gone, the lambda returns an empty future and nothing is written.
void BrightnessColorView::setLevel(int control, double value)
{
    if (!shown_)
        return;
    const DisplayInfo display = *shown_;
    // 0 selects brightness, 1 contrast, and any other number volume.
    coordinator_.updateSettings(display, [&](PerDisplaySettings& s) {
        (control == 0 ? s.brightness : control == 1 ? s.contrast : s.volume) = value;
    });
    // A QPointer notices if the coordinator has been deleted by the time the chain runs the write.
    QPointer<DisplayCoordinator> coordinator(&coordinator_);
    const auto kind = control == 0   ? LevelWriteChain::Control::brightness
                      : control == 1 ? LevelWriteChain::Control::contrast
                                     : LevelWriteChain::Control::volume;
    LevelWriteChain::shared().submit(display.id, kind, value, [coordinator, display, control](double v) {
        if (!coordinator)
            return QFuture<void>();
        BrightnessControlling* service = coordinator->brightnessService();
        if (!service)
            return QFuture<void>();
        if (control == 0)
            return service->setBrightness(v, display, coordinator->appConfig().syncBrightnessAcrossDisplays);
        if (control == 1)
            return service->setContrast(v, display);
        return service->setVolume(v, display);
    });
}

void BrightnessColorView::readBack()
{
    BrightnessControlling* service = coordinator_.brightnessService();
    if (!service || !shown_)
        return;
    const DisplayInfo display = *shown_;
    // The results land in the store and the status line, not in the page, so they are
    // guarded by the coordinator: a page that is gone meanwhile is never touched.
    QPointer<DisplayCoordinator> coordinator(&coordinator_);
    // The three values live on the heap, shared by the nested callbacks, so they outlive this call
    // and are stored together in one updateSettings at the end.
    auto values = std::make_shared<std::array<double, 3>>();
    // Brightness, then contrast, then volume: each read starts only after the one before has
    // returned a value. Any failure or missing service stops the chain and stores nothing.
    platform::dispatch::whenFinished(service->getBrightness(display), qApp, [coordinator, display, values](QFuture<double> b) {
        const auto brightness = takeResult(b);
        // The service is fetched again from the coordinator at every step, so a step never uses
        // one the coordinator no longer returns.
        BrightnessControlling* s = coordinator ? coordinator->brightnessService() : nullptr;
        if (!brightness || !s)
            return;
        (*values)[0] = *brightness;
        platform::dispatch::whenFinished(s->getContrast(display), qApp, [coordinator, display, values](QFuture<double> c) {
            const auto contrast = takeResult(c);
            BrightnessControlling* s2 = coordinator ? coordinator->brightnessService() : nullptr;
            if (!contrast || !s2)
                return;
            (*values)[1] = *contrast;
            platform::dispatch::whenFinished(s2->getVolume(display), qApp, [coordinator, display, values](QFuture<double> v) {
                const auto volume = takeResult(v);
                if (!volume || !coordinator)
                    return;
                (*values)[2] = *volume;
                coordinator->updateSettings(display, [&](PerDisplaySettings& st) {
                    st.brightness = (*values)[0];
                    st.contrast = (*values)[1];
                    st.volume = (*values)[2];
                });
                coordinator->setStatusMessage(QStringLiteral("已从硬件同步亮度/对比度/音量"));
            });
        });
    });
}

void BrightnessColorView::toggleMute()
{
    // Without a service, only the stored flag flips. With a service, the stored flag takes the
    // state the service reports. A failed toggle changes nothing.
    if (!shown_)
        return;
    const DisplayInfo display = *shown_;
    BrightnessControlling* service = coordinator_.brightnessService();
    if (!service) {
        coordinator_.updateSettings(display, [](PerDisplaySettings& s) { s.isMuted = !s.isMuted; });
        return;
    }
    QPointer<DisplayCoordinator> coordinator(&coordinator_);
    platform::dispatch::whenFinished(service->toggleMute(display), qApp, [coordinator, display](QFuture<bool> f) {
        const auto muted = takeResult(f);
        if (muted && coordinator)
            coordinator->updateSettings(display, [&](PerDisplaySettings& s) { s.isMuted = *muted; });
    });
}

// --- XDR card -----------------------------------------------------------------------------

void BrightnessColorView::buildXdrCard()
{
    // Index 1 is the XDR card.
    GlassCard* card = static_cast<GlassCard*>(cards_[1]);
    auto* header = new QHBoxLayout;
    xdrHeader_ = new GlassSectionHeader(QStringLiteral("sparkles"), QStringLiteral("XDR 超亮增强 (Extra Brightness)"),
                                        QString(), Tint(ThemeColor::orange), card);
    xdrHeader_->setObjectName(QStringLiteral("xdrHeader"));
    header->addWidget(xdrHeader_, 1);
    xdrSwitch_ = new QCheckBox(QStringLiteral("启用 XDR 增强"), card);
    xdrSwitch_->setObjectName(QStringLiteral("xdrSwitch"));
    connect(xdrSwitch_, &QCheckBox::toggled, this, &BrightnessColorView::setXdr);
    header->addWidget(xdrSwitch_);
    card->contentLayout()->addLayout(header);
    // Intensity runs from 0.1 to 1.0.
    xdrIntensityRow_ = new GlassSliderRow(QStringLiteral("sun.max.trianglebadge.exclamationmark"),
                                          QStringLiteral("XDR 增强强度"), 0.1, 1.0, std::nullopt, {}, std::nullopt,
                                          Tint(ThemeColor::orange), card);
    xdrIntensityRow_->setObjectName(QStringLiteral("xdrIntensitySlider"));
    connect(xdrIntensityRow_, &GlassSliderRow::valueChanged, this, &BrightnessColorView::setXdrIntensity);
    card->contentLayout()->addWidget(xdrIntensityRow_);
}

// Stores the flag first and then asks the service. The intensity comes from settings_ as of the
// last refresh.
void BrightnessColorView::setXdr(bool on)
{
    if (!shown_)
        return;
    const DisplayInfo display = *shown_;
    const double intensity = settings_.xdrIntensity;
    coordinator_.updateSettings(display, [on](PerDisplaySettings& s) { s.xdrExtraBrightness = on; });
    if (XDRControlling* xdr = coordinator_.xdrService()) {
        xdr->setEnabled(on, intensity, display);
        // No screen for the display means no overlay: say so, and keep the stored flag
        // equal to what really happened.
        if (on && !xdr->isEnabled(display.id)) {
            coordinator_.updateSettings(display, [](PerDisplaySettings& s) { s.xdrExtraBrightness = false; });
            coordinator_.setStatusMessage(QStringLiteral("XDR 增强未能开启：未找到「") + display.name
                                          + QStringLiteral("」对应的屏幕。"));
        }
    }
    // Redraws so the switch matches the stored flag, which the check above may have turned back
    // off.
    gate_->request();
}

void BrightnessColorView::setXdrIntensity(double value)
{
    if (!shown_)
        return;
    const DisplayInfo display = *shown_;
    coordinator_.updateSettings(display, [value](PerDisplaySettings& s) { s.xdrIntensity = value; });
    // The service only updates the intensity; it does not turn the overlay on or off here.
    if (XDRControlling* xdr = coordinator_.xdrService())
        xdr->updateIntensity(value, display.id);
}

// --- software colour card -------------------------------------------------------------

void BrightnessColorView::buildColorCard()
{
    // Index 2 is the software colour card.
    GlassCard* card = static_cast<GlassCard*>(cards_[2]);
    auto* header = new QHBoxLayout;
    header->addWidget(new GlassSectionHeader(QStringLiteral("paintpalette.fill"), QStringLiteral("软件 Gamma、对比度与色温校准"),
                                             QStringLiteral("通过 CoreGraphics Gamma LUT 实时微调色彩平衡，无需 DDC 支持"),
                                             Tint(kPink), card),
                      1);
    auto* reset = glassButton(QStringLiteral("重置色彩"), QStringLiteral("arrow.counterclockwise"),
                              QStringLiteral("resetColorButton"), card);
    connect(reset, &QPushButton::clicked, this, &BrightnessColorView::resetColor);
    header->addWidget(reset);
    card->contentLayout()->addLayout(header);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(18);
    grid->setVerticalSpacing(12);
    // One table entry per slider. `field` is a member pointer into PerDisplaySettings, so one
    // handler and one refresh loop serve all six sliders.
    struct Row {
        const char* name;
        const char* icon;
        const char* title;
        Tint tint;
        double min, max;
        std::optional<double> step;
        GlassSliderRow::Formatter fmt;
        double PerDisplaySettings::*field;
    };
    // Only colour temperature has a step (100 K); the other sliders are continuous.
    const Row rows[] = {
        {"gammaSlider", "camera.filters", "伽马 (Gamma)", Tint(ThemeColor::purple), 0.5, 2.5, std::nullopt,
         formatTwoDecimals, &PerDisplaySettings::gamma},
        {"softwareContrastSlider", "circle.righthalf.filled", "软件对比度", Tint(ThemeColor::indigo), 0.5, 1.5,
         std::nullopt, formatTwoDecimals, &PerDisplaySettings::softwareContrast},
        {"temperatureSlider", "thermometer.medium", "色温 (Kelvin)", Tint(ThemeColor::orange), 2700, 9500, 100.0,
         formatKelvin, &PerDisplaySettings::colorTemperatureKelvin},
        {"redGainSlider", "r.circle.fill", "红色增益 (R)", Tint(ThemeColor::red), 0.2, 1.5, std::nullopt,
         formatTwoDecimals, &PerDisplaySettings::colorGainR},
        {"greenGainSlider", "g.circle.fill", "绿色增益 (G)", Tint(ThemeColor::green), 0.2, 1.5, std::nullopt,
         formatTwoDecimals, &PerDisplaySettings::colorGainG},
        {"blueGainSlider", "b.circle.fill", "蓝色增益 (B)", Tint(ThemeColor::blue), 0.2, 1.5, std::nullopt,
         formatTwoDecimals, &PerDisplaySettings::colorGainB},
    };
    int i = 0;
    for (const Row& r : rows) {
        auto* slider = new GlassSliderRow(QString::fromUtf8(r.icon), QString::fromUtf8(r.title), r.min, r.max, r.step,
                                          r.fmt, std::nullopt, r.tint, card);
        slider->setObjectName(QString::fromUtf8(r.name));
        const auto field = r.field;
        connect(slider, &GlassSliderRow::valueChanged, this, [this, field](double v) {
            if (shown_)
                setGammaValue(*shown_, field, v);
        });
        // Two columns, filled row by row: entry i = 3 goes to row 1, column 1.
        grid->addWidget(slider, i / 2, i % 2);
        // Kept so that refresh can put each field's stored value back into its slider.
        colorRows_.emplace_back(slider, field);
        ++i;
    }
    card->contentLayout()->addLayout(grid);
    // refresh shows this hint only while there is no colour service.
    colorHint_ = makePlainLabel(QStringLiteral("提示: colorService 尚未接入，数值已持久化保存，接入后将实时应用到 Gamma 表。"),
                                LiquidGlassTheme::font(TextStyle::caption2), Tint(ThemeColor::secondary), card);
    colorHint_->setObjectName(QStringLiteral("colorServiceHint"));
    card->contentLayout()->addWidget(colorHint_);
}

double BrightnessColorView::gammaValue(const DisplayInfo& display, double PerDisplaySettings::*field) const
{
    return coordinator_.settings(display).*field;
}

// After storing the one changed field, the whole settings are read back, so the service always
// receives all six values together rather than only the one that moved.
void BrightnessColorView::setGammaValue(const DisplayInfo& display, double PerDisplaySettings::*field, double value)
{
    coordinator_.updateSettings(display, [&](PerDisplaySettings& s) { s.*field = value; });
    const PerDisplaySettings fresh = coordinator_.settings(display);
    if (ColorControlling* color = coordinator_.colorService())
        color->applyGammaAdjustments(display.id, fresh);
}

// Puts gamma, software contrast and the three gains back to 1 and the temperature to 6500 K. The
// service is then told to reset its gamma table rather than to apply these values.
void BrightnessColorView::resetColor()
{
    if (!shown_)
        return;
    const DisplayInfo display = *shown_;
    coordinator_.updateSettings(display, [](PerDisplaySettings& s) {
        s.gamma = 1;
        s.softwareContrast = 1;
        s.colorGainR = 1;
        s.colorGainG = 1;
        s.colorGainB = 1;
        s.colorTemperatureKelvin = 6500;
    });
    if (ColorControlling* color = coordinator_.colorService())
        color->resetGamma(display.id);
    coordinator_.setStatusMessage(QStringLiteral("已重置「") + display.name + QStringLiteral("」软件色彩与 Gamma"));
}

// --- ColorSync card --------------------------------------------------------------------

void BrightnessColorView::buildColorSyncCard()
{
    colorSyncHeader_ = new GlassSectionHeader(QStringLiteral("eyedropper.halffull"), QStringLiteral("ColorSync 色彩配置文件"),
                                              QString(), Tint(ThemeColor::cyan), colorSyncCard_);
    colorSyncHeader_->setObjectName(QStringLiteral("colorSyncHeader"));
    colorSyncCard_->contentLayout()->addWidget(colorSyncHeader_);
    profileGrid_ = new QWidget(colorSyncCard_);
    profileGrid_->setObjectName(QStringLiteral("profileGrid"));
    // Columns of at least 220 as the card's width holds, recounted at every size.
    profileLayout_ = new AdaptiveGridLayout(profileGrid_, 220, 8, 8);
    colorSyncCard_->contentLayout()->addWidget(profileGrid_);
    noProfilesLabel_ = makePlainLabel({}, LiquidGlassTheme::font(TextStyle::caption), Tint(ThemeColor::secondary),
                                      colorSyncCard_);
    noProfilesLabel_->setObjectName(QStringLiteral("noProfilesLabel"));
    colorSyncCard_->contentLayout()->addWidget(noProfilesLabel_);
}

// The profile name is stored even when there is no colour service or applying it fails; `ok` stays
// false without a service, and the status line then reports the failure.
void BrightnessColorView::applyProfile(const ColorSyncProfileInfo& profile)
{
    if (!shown_)
        return;
    const DisplayInfo display = *shown_;
    bool ok = false;
    if (ColorControlling* color = coordinator_.colorService())
        ok = color->setColorProfile(profile, display.id);
    coordinator_.updateSettings(display, [&](PerDisplaySettings& s) { s.selectedColorProfileName = profile.name(); });
    coordinator_.setStatusMessage(ok ? QStringLiteral("已应用 ColorSync: ") + profile.name()
                                     : QStringLiteral("应用 ColorSync 失败"));
    gate_->request();
}

// --- DDC panel ----------------------------------------------------------------------------

void BrightnessColorView::buildDdcPanel()
{
    // Index 4 is the DDC card.
    GlassCard* card = static_cast<GlassCard*>(cards_[4]);
    auto* header = new QHBoxLayout;
    // The header's tint tells whether the display answered DDC/CI: one header per tint.
    ddcHeader_ = new GlassSectionHeader(QStringLiteral("cable.connector"), QStringLiteral("原始 DDC/CI VCP 读写面板"),
                                        QStringLiteral("已检测到 DDC/CI 通信通道"), Tint(ThemeColor::green), card);
    ddcHeader_->setObjectName(QStringLiteral("ddcHeader"));
    header->addWidget(ddcHeader_, 1);
    ddcHeaderUnsupported_ = new GlassSectionHeader(QStringLiteral("cable.connector"), QStringLiteral("原始 DDC/CI VCP 读写面板"),
                                                   QStringLiteral("当前显示器未报告 DDC/CI 支持 (仍可尝试手动读写测试)"),
                                                   Tint(ThemeColor::orange), card);
    ddcHeaderUnsupported_->setObjectName(QStringLiteral("ddcHeaderUnsupported"));
    header->addWidget(ddcHeaderUnsupported_, 1);
    ddcRefreshButton_ = glassButton(QStringLiteral("刷新 DDC 缓存"), {}, QStringLiteral("ddcRefreshButton"), card);
    // The cache refresh covers every display the coordinator lists, not only the one shown.
    connect(ddcRefreshButton_, &QPushButton::clicked, this, [this] {
        if (DDCControlling* ddc = coordinator_.ddcService()) {
            std::vector<uint32_t> ids;
            for (const DisplayInfo& d : coordinator_.displays())
                ids.push_back(d.id);
            ddc->refreshServiceCache(ids);
        }
    });
    header->addWidget(ddcRefreshButton_);
    card->contentLayout()->addLayout(header);

    // The panel's rows hold fixed-width controls; they wrap rather than widen the page
    // at the window's narrower sizes.
    auto* quickRow = new QWidget(card);
    quickRow->setObjectName(QStringLiteral("quickVCPRow"));
    auto* quick = new WrappingRowLayout(quickRow, 8, 8);
    quick->setContentsMargins(0, 0, 0, 0);
    // A quick button selects its code, puts that code's hex into the typed field, redraws the DDC
    // lines and, if a display is shown, reads the code at once.
    for (VCPCode code : {VCPCode::brightness, VCPCode::contrast, VCPCode::audioVolume, VCPCode::audioMute,
                         VCPCode::redGain, VCPCode::greenGain, VCPCode::blueGain}) {
        auto* b = glassButton(vcpQuickButtonText(code), {}, QStringLiteral("quickVCP_%1").arg(vcpHexText(rawValue(code))), card);
        connect(b, &QPushButton::clicked, this, [this, code] {
            selectedVCP_ = code;
            customVCPHex_ = vcpHexText(rawValue(code));
            refreshDdcLines();
            if (shown_)
                readSelectedVCP(shown_->id);
        });
        quick->addWidget(b);
        quickButtons_.push_back(b);
    }
    card->contentLayout()->addWidget(quickRow);
    card->contentLayout()->addWidget(divider(card));

    auto* inputRow = new QHBoxLayout;
    inputRow->setSpacing(12);
    inputRow->addWidget(makePlainLabel(QStringLiteral("输入源 (0x60):"), LiquidGlassTheme::font(TextStyle::caption, QFont::DemiBold),
                                       Tint(ThemeColor::primary), card));
    inputPicker_ = new PagePicker(card);
    inputPicker_->setObjectName(QStringLiteral("inputSourcePicker"));
    inputPicker_->setAccessibleName(QStringLiteral("输入源"));
    inputPicker_->setFixedWidth(210);
    for (InputSourcePreset preset : allCases<InputSourcePreset>())
        inputPicker_->addItem(inputPresetPickerText(preset), rawValue(preset));
    // The picker starts on the preset held in selectedInputPreset_.
    inputPicker_->setCurrentIndex(inputPicker_->findData(rawValue(selectedInputPreset_)));
    connect(inputPicker_, &QComboBox::activated, this, [this](int index) {
        // The item data converts back to a preset; a value that matches none leaves the current
        // choice as it is.
        if (auto p = fromRawValue<InputSourcePreset>(static_cast<uint16_t>(inputPicker_->itemData(index).toUInt())))
            selectedInputPreset_ = *p;
    });
    inputRow->addWidget(inputPicker_);
    switchInputButton_ = glassButton(QStringLiteral("切换输入源"), {}, QStringLiteral("switchInputButton"), card);
    connect(switchInputButton_, &QPushButton::clicked, this, [this] {
        // Writes the chosen preset's raw value to code 0x60.
        if (shown_)
            writeRawVCP(shown_->id, 0x60, rawValue(selectedInputPreset_));
    });
    inputRow->addWidget(switchInputButton_);
    inputRow->addStretch();
    powerMenuButton_ = new QToolButton(card);
    powerMenuButton_->setObjectName(QStringLiteral("powerMenuButton"));
    powerMenuButton_->setText(QStringLiteral("电源控制 (0xD6)"));
    powerMenuButton_->setPopupMode(QToolButton::InstantPopup);
    glassButtonStyle(powerMenuButton_, false);
    auto* powerMenu = new QMenu(powerMenuButton_);
    powerMenu->setObjectName(QStringLiteral("powerMenu"));
    const std::pair<const char*, uint16_t> entries[] = {
        {"开启显示器 (0x01)", 1}, {"待机 (0x04)", 4}, {"关闭电源 (0x05)", 5}};
    // Each menu entry writes its value to code 0xD6 of the shown display.
    for (const auto& [text, value] : entries) {
        // Copied into a plain local because a lambda cannot capture a structured binding before
        // C++20.
        const uint16_t v = value;
        connect(powerMenu->addAction(QString::fromUtf8(text)), &QAction::triggered, this, [this, v] {
            if (shown_)
                writeRawVCP(shown_->id, 0xD6, v);
        });
    }
    powerMenuButton_->setMenu(powerMenu);
    inputRow->addWidget(powerMenuButton_);
    card->contentLayout()->addLayout(inputRow);

    auto* codeRowWidget = new QWidget(card);
    codeRowWidget->setObjectName(QStringLiteral("vcpCodeRow"));
    auto* codeRow = new WrappingRowLayout(codeRowWidget, 10, 8);
    codeRow->setContentsMargins(0, 0, 0, 0);
    codeRow->addWidget(makePlainLabel(QStringLiteral("常用 VCP"), LiquidGlassTheme::font(TextStyle::caption),
                                      Tint(ThemeColor::secondary), card));
    codePicker_ = new PagePicker(card);
    codePicker_->setObjectName(QStringLiteral("vcpCodePicker"));
    codePicker_->setFixedWidth(230);
    for (VCPCode code : allCases<VCPCode>())
        codePicker_->addItem(vcpPickerText(code), rawValue(code));
    // Unlike the quick buttons, choosing a code here does not read it, and choosing the current
    // code again changes nothing.
    connect(codePicker_, &QComboBox::activated, this, [this](int index) {
        if (auto code = fromRawValue<VCPCode>(static_cast<uint8_t>(codePicker_->itemData(index).toUInt()))) {
            if (*code != selectedVCP_) {
                selectedVCP_ = *code;
                customVCPHex_ = vcpHexText(rawValue(*code));
                refreshDdcLines();
            }
        }
    });
    codeRow->addWidget(codePicker_);
    hexField_ = new QLineEdit(card);
    hexField_->setObjectName(QStringLiteral("vcpHexField"));
    hexField_->setPlaceholderText(QStringLiteral("VCP Hex (如 0x10)"));
    hexField_->setFixedWidth(110);
    // textEdited fires only on user edits, so the setText calls in refreshDdcLines do not feed
    // back into these members.
    connect(hexField_, &QLineEdit::textEdited, this, [this](const QString& t) { customVCPHex_ = t; });
    codeRow->addWidget(hexField_);
    readButton_ = glassButton(QStringLiteral("读取 VCP"), {}, QStringLiteral("readVCPButton"), card);
    connect(readButton_, &QPushButton::clicked, this, [this] {
        if (shown_)
            readSelectedVCP(shown_->id);
    });
    codeRow->addWidget(readButton_);
    valueField_ = new QLineEdit(card);
    valueField_->setObjectName(QStringLiteral("vcpValueField"));
    valueField_->setPlaceholderText(QStringLiteral("写入值 (0-65535)"));
    valueField_->setFixedWidth(110);
    // Same as the hex field: only typing updates vcpWriteValue_.
    connect(valueField_, &QLineEdit::textEdited, this, [this](const QString& t) { vcpWriteValue_ = t; });
    codeRow->addWidget(valueField_);
    writeButton_ = glassButton(QStringLiteral("写入 VCP"), {}, QStringLiteral("writeVCPButton"), card, true);
    connect(writeButton_, &QPushButton::clicked, this, &BrightnessColorView::writeTypedValue);
    codeRow->addWidget(writeButton_);
    card->contentLayout()->addWidget(codeRowWidget);

    auto* resultRow = new QHBoxLayout;
    resultRow->setSpacing(12);
    resultLabel_ = makePlainLabel({}, LiquidGlassTheme::monospacedDigits(LiquidGlassTheme::font(TextStyle::caption)),
                                  Tint(ThemeColor::secondary), card);
    resultLabel_->setObjectName(QStringLiteral("vcpResultLine"));
    resultRow->addWidget(resultLabel_);
    statusLabel_ = makePlainLabel({}, LiquidGlassTheme::font(TextStyle::caption), Tint(ThemeColor::green), card);
    statusLabel_->setObjectName(QStringLiteral("vcpStatusLine"));
    resultRow->addWidget(statusLabel_);
    resultRow->addStretch();
    card->contentLayout()->addLayout(resultRow);
}

// Copies the page's DDC state (selected code, typed hex, typed value, last read result, status)
// into the widgets. The text fields are set only when their text differs, so an unchanged field
// keeps its cursor while the user types. The status label is hidden while the status is empty.
void BrightnessColorView::refreshDdcLines()
{
    {
        QSignalBlocker b(codePicker_);
        // The signal blocker stops this programmatic change from reaching the activated handler; a
        // code missing from the list gives index -1, which clears the selection.
        codePicker_->setCurrentIndex(codePicker_->findData(rawValue(selectedVCP_)));
    }
    if (hexField_->text() != customVCPHex_)
        hexField_->setText(customVCPHex_);
    if (valueField_->text() != vcpWriteValue_)
        valueField_->setText(vcpWriteValue_);
    resultLabel_->setText(QStringLiteral("读取结果: ") + lastReadResult_);
    statusLabel_->setVisible(!ddcStatusText_.isEmpty());
    statusLabel_->setText(QStringLiteral("· ") + ddcStatusText_);
}

void BrightnessColorView::readSelectedVCP(uint32_t displayID)
{
    DDCControlling* ddc = coordinator_.ddcService();
    if (!ddc) {
        ddcStatusText_ = QStringLiteral("ddcService 尚未接入");
        refreshDdcLines();
        return;
    }
    // The typed hex is what gets read, not selectedVCP_, so a code entered by hand wins over the
    // picker.
    const auto code = parseVCPCodeHex(customVCPHex_);
    if (!code) {
        ddcStatusText_ = QStringLiteral("无效 VCP Hex");
        refreshDdcLines();
        return;
    }
    const uint8_t c = *code;
    // Continues on the main thread; a page gone meanwhile gets nothing.
    platform::dispatch::whenFinished(ddc->readVCP(displayID, c), this, [this, c](QFuture<std::optional<VCPValue>> f) {
        const auto answer = takeResult(f);
        // The outer optional is the future's result and the inner one the display's answer; either
        // being empty counts as a failed read.
        if (!answer || !*answer) {
            lastReadResult_ = vcpReadFailureText(c);
            ddcStatusText_ = QStringLiteral("读取失败");
        } else {
            const VCPValue v = **answer;
            lastReadResult_ = vcpReadResultText(c, v);
            // A successful read fills the write field with the current value, so a write straight
            // after it sends that value back unless it is edited first.
            vcpWriteValue_ = QString::number(v.current);
            ddcStatusText_ = QStringLiteral("读取成功");
        }
        refreshDdcLines();
    });
}

void BrightnessColorView::writeRawVCP(uint32_t displayID, uint8_t code, uint16_t value)
{
    DDCControlling* ddc = coordinator_.ddcService();
    if (!ddc) {
        ddcStatusText_ = QStringLiteral("ddcService 尚未接入");
        refreshDdcLines();
        return;
    }
    platform::dispatch::whenFinished(ddc->writeVCP(displayID, code, value), this, [this, code, value](QFuture<bool> f) {
        const auto ok = takeResult(f);
        // A future with no result counts as a failed write.
        ddcStatusText_ = ok.value_or(false) ? QString::asprintf("已写入 0x%02X = %u", code, unsigned(value))
                                            : QString::asprintf("写入 0x%02X 失败", code);
        // QString::asprintf takes UTF-8 for the format, so the Chinese text survives.
        refreshDdcLines();
    });
}

void BrightnessColorView::writeTypedValue()
{
    const auto code = parseVCPCodeHex(customVCPHex_);
    const auto value = parseVCPWriteValue(vcpWriteValue_);
    // Either typed field being invalid refuses the write with a single message. With no display
    // shown, nothing happens.
    if (!code || !value) {
        ddcStatusText_ = QStringLiteral("VCP 地址或数值格式无效");
        refreshDdcLines();
        return;
    }
    if (shown_)
        writeRawVCP(shown_->id, *code, *value);
}

// --- drawing ------------------------------------------------------------------------------

void BrightnessColorView::refresh()
{
    const auto& displays = coordinator_.displays();
    emptyCard_->setVisible(displays.empty());
    strip_->setVisible(!displays.empty());
    // shown_ is recomputed on every refresh, and the control handlers act on this copy.
    shown_ = selectedDisplay();
    // The cards are hidden whenever no display is selected, even when displays exist.
    for (QWidget* card : cards_)
        card->setVisible(shown_.has_value());
    if (displays.empty())
        return;
    strip_->setDisplays(displays);
    strip_->setSelectedDisplayID(shown_ ? std::optional<uint32_t>(shown_->id) : std::nullopt);
    if (!shown_)
        return;
    const DisplayInfo& d = *shown_;
    // The settings snapshot that setXdr later reads its intensity from.
    settings_ = coordinator_.settings(d);
    const PerDisplaySettings& s = settings_;

    BrightnessControlling* brightness = coordinator_.brightnessService();
    // Without a brightness service, the subtitle shows the stored mode as the effective one.
    const BrightnessControlMode effective = brightness ? brightness->effectiveBrightnessMode(d, s.brightnessMode)
                                                       : s.brightnessMode;
    brightnessHeader_->setSubtitle(QStringLiteral("当前生效模式: ") + title(effective));
    readBackButton_->setEnabled(brightness != nullptr);
    {
        // Setting these controls under blockers keeps their handlers from writing the same values
        // back to the coordinator.
        QSignalBlocker b1(modePicker_), b2(globalSync_), b3(displaySync_);
        modePicker_->setCurrentIndex(modePicker_->findData(rawValue(s.brightnessMode)));
        globalSync_->setChecked(coordinator_.appConfig().syncBrightnessAcrossDisplays);
        displaySync_->setChecked(s.syncBrightnessGroup);
    }
    brightnessRow_->setValue(s.brightness);
    contrastRow_->setValue(s.contrast);
    volumeRow_->setValue(s.volume);
    volumeRow_->setIcon(s.isMuted ? QStringLiteral("speaker.slash.fill") : QStringLiteral("speaker.wave.2.fill"));
    volumeRow_->setIconTint(Tint(s.isMuted ? ThemeColor::red : ThemeColor::green));
    muteButton_->setText(s.isMuted ? QStringLiteral("取消静音") : QStringLiteral("静音"));
    muteButton_->setIcon(symbolIcon(s.isMuted ? QStringLiteral("speaker.slash.fill") : QStringLiteral("speaker.wave.2.fill"),
                                    Tint(ThemeColor::primary)));

    XDRControlling* xdr = coordinator_.xdrService();
    // Without an XDR service, support and state come from the display's own fields and the stored
    // flag.
    const bool xdrSupported = xdr ? xdr->isSupported(d) : d.supportsEDR;
    const bool xdrEnabled = xdr ? xdr->isEnabled(d.id) : s.xdrExtraBrightness;
    xdrHeader_->setSubtitle(xdrSubtitle(xdrSupported, d.maxPotentialEDR));
    {
        QSignalBlocker b(xdrSwitch_);
        xdrSwitch_->setChecked(xdrEnabled);
    }
    // When XDR is unsupported the switch is disabled but still shows its checked state.
    xdrSwitch_->setEnabled(xdrSupported);
    xdrIntensityRow_->setValue(s.xdrIntensity);
    xdrIntensityRow_->setEnabled(xdrSupported);

    ColorControlling* color = coordinator_.colorService();
    for (auto& [row, field] : colorRows_)
        row->setValue(s.*field);
    colorHint_->setVisible(color == nullptr);

    std::vector<ColorSyncProfileInfo> profiles;
    std::optional<ColorSyncProfileInfo> current;
    if (color) {
        profiles = color->availableColorProfiles(d.id);
        current = color->currentColorProfile(d.id);
    }
    colorSyncHeader_->setSubtitle(current ? QStringLiteral("当前使用: ") + current->name()
                                          : QStringLiteral("选择并应用显示器 ICC 色彩描述文件"));
    // The tiles are made again only when the list of profiles changes; otherwise only
    // their marks change. A tile made again on every drawing would pass the keyboard
    // focus on to the next control (a click on a tile gives it the focus), and the page
    // would scroll to follow it.
    std::vector<std::pair<QString, QString>> shownProfiles;
    for (const ColorSyncProfileInfo& p : profiles)
        shownProfiles.emplace_back(p.name(), p.path());
    // Tiles are compared by their name and path pairs, in order.
    if (shownProfiles != shownProfiles_) {
        shownProfiles_ = shownProfiles;
        // Every old layout item is removed. Its widget is hidden at once so it vanishes from the
        // grid, and it is deleted later by the event loop.
        while (QLayoutItem* item = profileLayout_->takeAt(0)) {
            if (item->widget()) {
                item->widget()->hide();
                item->widget()->deleteLater();
            }
            delete item;
        }
        profileTiles_.clear();
        for (const ColorSyncProfileInfo& p : profiles) {
            auto* tile = new QPushButton(profileGrid_);
            tile->setObjectName(QStringLiteral("profileTile"));
            tile->setProperty("profilePath", p.path());
            glassButtonStyle(tile, false);
            auto* row = new QHBoxLayout(tile);
            row->setContentsMargins(8, 6, 8, 6);
            row->setSpacing(6);
            auto* icon = new SymbolView(QStringLiteral("circle"), 14, Tint(ThemeColor::secondary), tile);
            icon->setAttribute(Qt::WA_TransparentForMouseEvents);
            row->addWidget(icon);
            auto* texts = new QVBoxLayout;
            texts->setSpacing(1);
            // One line each: a long name or path elides inside the tile's column.
            auto* name = makeElidingLabel(p.name(), LiquidGlassTheme::font(TextStyle::caption, QFont::Medium),
                                          Tint(ThemeColor::primary), tile);
            auto* path = makeElidingLabel(p.path(), LiquidGlassTheme::fontOfSize(9), Tint(ThemeColor::secondary), tile);
            name->setAttribute(Qt::WA_TransparentForMouseEvents);
            path->setAttribute(Qt::WA_TransparentForMouseEvents);
            texts->addWidget(name);
            texts->addWidget(path);
            row->addLayout(texts, 1);
            // The minimum height comes from the row's size hint, so the grid cannot squeeze the
            // two text lines.
            tile->setMinimumHeight(row->sizeHint().height());
            // The profile is captured by value, so a click applies the profile as it was listed.
            connect(tile, &QPushButton::clicked, this, [this, p] { applyProfile(p); });
            profileLayout_->addWidget(tile);
            tile->show();
            profileTiles_.emplace_back(tile, icon);
        }
    }
    // profileTiles_[i] lines up with profiles[i] because the tiles are rebuilt whenever the name
    // and path list changes. The current profile is matched by path.
    for (size_t i = 0; i < profileTiles_.size(); ++i) {
        const auto& [tile, icon] = profileTiles_[i];
        const bool isCurrent = current && current->path() == profiles[i].path();
        tile->setProperty("isCurrent", isCurrent);
        icon->setSymbol(isCurrent ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("circle"));
        icon->setTint(Tint(isCurrent ? ThemeColor::green : ThemeColor::secondary));
    }
    profileGrid_->setVisible(!profiles.empty());
    noProfilesLabel_->setVisible(profiles.empty());
    noProfilesLabel_->setText(color ? QStringLiteral("未找到可用 ColorSync 配置文件。")
                                    : QStringLiteral("colorService 尚未接入，无法枚举系统 ColorSync 配置文件。"));

    DDCControlling* ddc = coordinator_.ddcService();
    // Without a DDC service, support is taken from the display's own ddcSupported field.
    const bool ddcSupported = ddc ? ddc->supportsDDC(d.id) : d.ddcSupported;
    ddcHeader_->setVisible(ddcSupported);
    ddcHeaderUnsupported_->setVisible(!ddcSupported);
    statusLabel_->setStyleSheet(QStringLiteral("color:%1;").arg(
        LiquidGlassTheme::css(LiquidGlassTheme::color(ddcSupported ? ThemeColor::green : ThemeColor::orange))));
    // These five controls are disabled without a DDC service. The quick buttons stay enabled, and
    // a read from one reports the missing service in the status line.
    for (QWidget* w : std::initializer_list<QWidget*>{ddcRefreshButton_, switchInputButton_, powerMenuButton_,
                                                      readButton_, writeButton_})
        w->setEnabled(ddc != nullptr);
    // Runs last, so the DDC lines reflect any state changed above.
    refreshDdcLines();
}

} // namespace velmora::app
