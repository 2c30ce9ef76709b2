/*
 * Builds the keys and HUD page: an accessibility trust card, media key capture switches, HUD
 * options with a test button, and one row per HotkeyAction for recording, enabling and clearing a
 * shortcut. Controls write AppConfig through the coordinator and, where the hotkey service is
 * attached, mirror the change into it; binding edits all pass through changeBindings, which
 * registers the enabled set again. Recording installs a KeyFilter on the application that
 * classifies presses and hands them to handleRecordedKey; stopRecording removes it and is also
 * called on reset, hide and destruction. refresh() rebuilds each widget's look from AppConfig, the
 * service and recordingAction_.
 */
#include "Settings/KeysOSDSettingsView.h"

#include "Core/DisplayCoordinator.h"
#include "Theme/Formatters.h"

#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

namespace velmora::app {

// Installed on the application while a row records: sees every key press of every
// window first and keeps it from reaching the window (and its shortcuts).
class KeysOSDSettingsView::KeyFilter : public QObject {
public:
    // Parented to the page, so it is destroyed with the page if not deleted earlier, which also
    // keeps the page reference valid for the filter's whole life.
    explicit KeyFilter(KeysOSDSettingsView& page) : QObject(&page), page_(page) {}

protected:
    // While installed it consumes every key press, key release and shortcut override, returning
    // true so no widget sees them; all other events pass through untouched.
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::ShortcutOverride) {
            // Accepted here, so no shortcut fires; the key press itself follows.
            event->accept();
            return true;
        }
        // Releases are swallowed as well, so no key event of any kind reaches a window while a row
        // is recording.
        if (event->type() == QEvent::KeyRelease)
            return true;
        if (event->type() != QEvent::KeyPress)
            return false;
        auto* key = static_cast<QKeyEvent*>(event);
        const RecordedKey recorded = classifyKeyPress(key->key(), key->modifiers(), key->isAutoRepeat());
        // The page may stop recording (and delete this filter) inside; defer nothing
        // that touches `this` afterwards.
        page_.handleRecordedKey(recorded);
        // Ignored presses such as repeats and lone modifiers are still consumed, so recording
        // continues without the key doing anything else.
        return true;
    }

private:
    KeysOSDSettingsView& page_;
};

namespace {

// Shared look for the page's on/off switches: the object name is set for lookup and the theme's
// body font is applied.
QCheckBox* makeSwitch(const QString& text, const QString& objectName, QWidget* parent)
{
    auto* box = new QCheckBox(text, parent);
    box->setObjectName(objectName);
    box->setFont(LiquidGlassTheme::font(TextStyle::body));
    return box;
}

// Sets the box without emitting toggled, so refresh() never writes the shown value back into
// AppConfig or the hotkey service.
void setChecked(QCheckBox* box, bool on)
{
    QSignalBlocker blocker(box);
    box->setChecked(on);
}

// Returns the row widget and hands its layout back through the reference parameter, so the caller
// can fill the row and then add it to a card.
QWidget* headerRow(QWidget* parent, QHBoxLayout*& layout)
{
    auto* row = new QWidget(parent);
    layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    return row;
}

} // namespace

KeysOSDSettingsView::KeysOSDSettingsView(DisplayCoordinator& coordinator, QWidget* parent)
    : FeatureSettingsPage(coordinator, QStringLiteral("settingsPage_keysOSD"), parent)
{
    // The first trust value comes straight from the platform; refreshTrust on page appearance
    // later prefers the hotkey service's answer.
    isTrusted_ = featurePagePlatform().isProcessTrusted();
    QHBoxLayout* layout = nullptr;

    // accessibility
    GlassCard* access = addCard(QStringLiteral("accessibilityCard"));
    QWidget* row = headerRow(access, layout);
    accessibilityHeader_ = new SectionHeaderSlot(row);
    accessibilityHeader_->setObjectName(QStringLiteral("accessibilityHeader"));
    layout->addWidget(accessibilityHeader_, 1);
    auto* refreshButton = makeGlassButton(QStringLiteral("刷新状态"), std::nullopt, false, std::nullopt,
                                          QStringLiteral("refreshTrustButton"), row);
    layout->addWidget(refreshButton);
    authoriseButton_ = makeGlassButton(QStringLiteral("检查并授权"), QStringLiteral("lock.open.display"), true,
                                       std::nullopt, QStringLiteral("authoriseButton"), row);
    layout->addWidget(authoriseButton_);
    access->contentLayout()->addWidget(row);
    connect(refreshButton, &QPushButton::clicked, this, [this] { refreshTrust(); });
    connect(authoriseButton_, &QPushButton::clicked, this, [this] { checkAndAuthorise(); });

    // media keys
    GlassCard* media = addCard(QStringLiteral("mediaKeysCard"));
    row = headerRow(media, layout);
    layout->addWidget(new GlassSectionHeader(QStringLiteral("pianokeys"), QStringLiteral("媒体键捕获与显示器路由"),
                                             QStringLiteral("接管键盘亮度 (F1/F2) 与音量键，控制外接 DDC/Native/软件调光显示器"),
                                             Tint(ThemeColor::blue), row),
                      1);
    tapBadge_ = new TechBadge(QString(), std::nullopt, Tint(ThemeColor::secondary), false, row);
    tapBadge_->setObjectName(QStringLiteral("tapBadge"));
    layout->addWidget(tapBadge_);
    media->contentLayout()->addWidget(row);
    mediaKeys_ = makeSwitch(QStringLiteral("启用键盘亮度 / 音量媒体键捕获"), QStringLiteral("mediaKeysToggle"), media);
    routing_ = makeSwitch(QStringLiteral("自动路由到鼠标指针所在显示器 (Cursor-Display Routing)"),
                          QStringLiteral("routingToggle"), media);
    media->addWidget(mediaKeys_);
    media->addWidget(routing_);
    // The tap is started or stopped at once only when the service exists; without it only the
    // config flag changes, and the refresh updates the tap badge either way.
    connect(mediaKeys_, &QCheckBox::toggled, this, [this](bool on) {
        this->coordinator().updateAppConfig([on](AppConfig& c) { c.mediaKeysEnabled = on; });
        if (HotkeyOSDManaging* service = this->coordinator().hotkeyOSDService()) {
            if (on)
                service->startMediaKeyTap();
            else
                service->stopMediaKeyTap();
        }
        scheduleRefresh();
    });
    connect(routing_, &QCheckBox::toggled, this, [this](bool on) {
        this->coordinator().updateAppConfig([on](AppConfig& c) { c.routeMediaKeysToCursorDisplay = on; });
    });

    // HUD
    GlassCard* osd = addCard(QStringLiteral("osdCard"));
    row = headerRow(osd, layout);
    layout->addWidget(new GlassSectionHeader(QStringLiteral("rectangle.on.rectangle.angled"),
                                             QStringLiteral("玻璃态 OSD 浮窗提示 (HUD)"),
                                             QStringLiteral("调节亮度、对比度、音量或 XDR 状态时显示 Liquid Glass HUD"),
                                             Tint(ThemeColor::cyan), row),
                      1);
    auto* testButton = makeGlassButton(QStringLiteral("测试 OSD"), QStringLiteral("sparkles.tv"), true, std::nullopt,
                                       QStringLiteral("testOSDButton"), row);
    layout->addWidget(testButton);
    osd->contentLayout()->addWidget(row);
    showOSD_ = makeSwitch(QStringLiteral("调节时显示 OSD 提示浮窗"), QStringLiteral("showOSDToggle"), osd);
    osd->addWidget(showOSD_);
    // The slider runs from 0.5 to 4.0 seconds in 0.1 steps; the formatter shows "--" for a
    // non-finite value instead of a number.
    duration_ = new GlassSliderRow(
        QStringLiteral("timer"), QStringLiteral("OSD 显示时长"), 0.5, 4.0, 0.1,
        [](double v) {
            return (std::isfinite(v) ? QString::number(v, 'f', 1) : QStringLiteral("--")) + QStringLiteral(" 秒");
        },
        std::nullopt, Tint(ThemeColor::cyan), osd);
    duration_->setObjectName(QStringLiteral("osdDurationSlider"));
    osd->contentLayout()->addWidget(duration_);
    connect(showOSD_, &QCheckBox::toggled, this,
            [this](bool on) { this->coordinator().updateAppConfig([on](AppConfig& c) { c.showOSD = on; }); });
    connect(duration_, &GlassSliderRow::valueChanged, this, [this](double v) {
        this->coordinator().updateAppConfig([v](AppConfig& c) { c.osdDurationSeconds = v; });
    });
    // Without the service only a status message is shown; otherwise the test HUD goes to the
    // selected display at a fixed level of 0.78 for the stored duration.
    connect(testButton, &QPushButton::clicked, this, [this] {
        DisplayCoordinator& c = this->coordinator();
        HotkeyOSDManaging* service = c.hotkeyOSDService();
        if (!service) {
            c.setStatusMessage(QStringLiteral("hotkeyOSDService 尚未接入，无法弹出系统 OSD 浮窗。"));
            return;
        }
        service->showOSD(QStringLiteral("sun.max.fill"), QStringLiteral("Velmora 亮度测试"), 0.78,
                         c.selectedDisplayID(), c.appConfig().osdDurationSeconds);
    });

    // hotkeys
    GlassCard* keys = addCard(QStringLiteral("hotkeysCard"));
    row = headerRow(keys, layout);
    layout->addWidget(new GlassSectionHeader(QStringLiteral("command"), QStringLiteral("全局快捷键配置 (HotkeyAction)"),
                                             QStringLiteral("点击「录制快捷键」后按下组合键（按 Esc 取消录制）"),
                                             Tint(ThemeColor::indigo), row),
                      1);
    auto* resetButton = makeGlassButton(QStringLiteral("重置全部快捷键"), std::nullopt, false, std::nullopt,
                                        QStringLiteral("resetHotkeysButton"), row);
    layout->addWidget(resetButton);
    keys->contentLayout()->addWidget(row);
    // Builds one row per action that allCases returns; each row is created and stored in rows_ by
    // buildRow.
    for (HotkeyAction action : allCases<HotkeyAction>())
        buildRow(action, keys);
    // Recording stops first so that a pending capture cannot add a binding after the list is
    // cleared; the service is then told to drop every hotkey directly instead of going through
    // changeBindings.
    connect(resetButton, &QPushButton::clicked, this, [this] {
        stopRecording();
        this->coordinator().updateAppConfig([](AppConfig& c) { c.hotkeyBindings.clear(); });
        if (HotkeyOSDManaging* service = this->coordinator().hotkeyOSDService())
            service->unregisterAllHotkeys();
        scheduleRefresh();
    });
    column()->addStretch(1);
}

// Ends any recording so that the application-wide key filter is removed before the page goes away.
KeysOSDSettingsView::~KeysOSDSettingsView()
{
    stopRecording();
}

// Builds one action's row on the parent card, which must be a GlassCard because of the static_cast
// below. Each handler captures the action by value and acts on the bindings as stored when it
// runs, never on a copy taken at build time.
void KeysOSDSettingsView::buildRow(HotkeyAction action, QWidget* parent)
{
    Row r;
    r.background = new GlassCard(parent, 12, 8, Tint(ThemeColor::primary, 0.035));
    r.background->setObjectName(QStringLiteral("hotkeyRow_") + rawValue(action));
    auto* line = new QWidget(r.background);
    auto* layout = new QHBoxLayout(line);
    layout->setContentsMargins(0, 0, 0, 0);
    r.enabled = new QCheckBox(line);
    r.enabled->setObjectName(QStringLiteral("enabledToggle"));
    layout->addWidget(r.enabled);
    auto* texts = new QWidget(line);
    auto* textsLayout = new QVBoxLayout(texts);
    textsLayout->setContentsMargins(0, 0, 0, 0);
    textsLayout->setSpacing(1);
    textsLayout->addWidget(makePlainLabel(title(action), LiquidGlassTheme::font(TextStyle::subheadline, QFont::Medium),
                                          Tint(ThemeColor::primary), texts));
    textsLayout->addWidget(
        makePlainLabel(rawValue(action), LiquidGlassTheme::font(TextStyle::caption2), Tint(ThemeColor::tertiary), texts));
    layout->addWidget(texts);
    layout->addStretch(1);
    r.badge = new TechBadge(QString(), std::nullopt, Tint(ThemeColor::indigo), true, line);
    r.badge->setObjectName(QStringLiteral("shortcutBadge"));
    layout->addWidget(r.badge);
    r.unset = makePlainLabel(QStringLiteral("未设置"), LiquidGlassTheme::font(TextStyle::caption),
                             Tint(ThemeColor::tertiary), line);
    r.unset->setObjectName(QStringLiteral("unsetLabel"));
    layout->addWidget(r.unset);
    r.record = makeGlassButton(QStringLiteral("录制快捷键"), std::nullopt, false, Tint(ThemeColor::accent),
                               QStringLiteral("recordButton"), line);
    layout->addWidget(r.record);
    r.clear = new QPushButton(line);
    r.clear->setObjectName(QStringLiteral("clearButton"));
    r.clear->setToolTip(QStringLiteral("清除快捷键"));
    plainButtonStyle(r.clear);
    setButtonSymbol(r.clear, QStringLiteral("xmark.circle"), Tint(ThemeColor::secondary), 14);
    layout->addWidget(r.clear);
    r.background->contentLayout()->addWidget(line);
    static_cast<GlassCard*>(parent)->contentLayout()->addWidget(r.background);

    connect(r.enabled, &QCheckBox::toggled, this, [this, action](bool on) {
        changeBindings([action, on](std::vector<HotkeyBinding>& b) { setBindingEnabled(b, action, on); });
    });
    // The record button toggles: a click on the row already recording cancels, and a click on
    // another row moves recording to that row.
    connect(r.record, &QPushButton::clicked, this, [this, action] {
        if (recordingAction_ == action)
            stopRecording();
        else
            startRecording(action);
    });
    connect(r.clear, &QPushButton::clicked, this, [this, action] {
        changeBindings([action](std::vector<HotkeyBinding>& b) { clearBinding(b, action); });
    });
    // A Row holds only widget pointers owned by their Qt parents; this stored copy is what
    // refresh() updates on every pass.
    rows_[action] = r;
}

// Prefers the live answer of the hotkey service; the cached isTrusted_ is shown only when no
// service is attached.
bool KeysOSDSettingsView::shownTrust() const
{
    if (HotkeyOSDManaging* service = coordinator().hotkeyOSDService())
        return service->isAccessibilityTrusted();
    return isTrusted_;
}

// Checks without a system prompt; either path updates the cache and schedules a refresh.
void KeysOSDSettingsView::refreshTrust()
{
    if (HotkeyOSDManaging* service = coordinator().hotkeyOSDService())
        isTrusted_ = service->checkAccessibility(false);
    else
        isTrusted_ = featurePagePlatform().isProcessTrusted();
    scheduleRefresh();
}

// Checks with the system prompt; if still untrusted, the accessibility settings are also opened,
// but only when accessibilitySettingsURL gives a valid URL.
void KeysOSDSettingsView::checkAndAuthorise()
{
    if (HotkeyOSDManaging* service = coordinator().hotkeyOSDService())
        isTrusted_ = service->checkAccessibility(true);
    else
        isTrusted_ = featurePagePlatform().isProcessTrustedWithPrompt(true);
    if (!isTrusted_) {
        const QUrl url = accessibilitySettingsURL();
        if (url.isValid())
            featurePagePlatform().openURL(url);
    }
    scheduleRefresh();
}

// Applies the edit to the stored bindings, then registers the whole enabled set with the service,
// or unregisters everything when none is enabled, so after any edit the service holds exactly the
// enabled bindings of the config.
void KeysOSDSettingsView::changeBindings(const std::function<void(std::vector<HotkeyBinding>&)>& change)
{
    coordinator().updateAppConfig([&change](AppConfig& c) { change(c.hotkeyBindings); });
    if (HotkeyOSDManaging* service = coordinator().hotkeyOSDService()) {
        const std::vector<HotkeyBinding> on = enabledBindings(coordinator().appConfig().hotkeyBindings);
        if (on.empty())
            service->unregisterAllHotkeys();
        else
            service->registerHotkeys(on);
    }
    scheduleRefresh();
}

// Any earlier recording is stopped first, so only one filter is installed at a time and only one
// row shows the recording state.
void KeysOSDSettingsView::startRecording(HotkeyAction action)
{
    stopRecording();
    recordingAction_ = action;
    keyFilter_ = new KeyFilter(*this);
    qApp->installEventFilter(keyFilter_);
    scheduleRefresh();
}

// Does nothing when idle; a refresh is scheduled only when an action was actually being recorded.
void KeysOSDSettingsView::stopRecording()
{
    if (keyFilter_) {
        qApp->removeEventFilter(keyFilter_);
        // The filter may be on the stack (a key press ends the recording).
        keyFilter_->deleteLater();
        keyFilter_ = nullptr;
    }
    if (recordingAction_) {
        recordingAction_.reset();
        scheduleRefresh();
    }
}

// Called from inside KeyFilter::eventFilter. Ignore leaves recording running; cancel skips the
// edit but still stops; record builds an enabled binding from the key and its modifiers and
// replaces the action's first binding. stopRecording comes last because it schedules deletion of
// the very filter that is calling.
void KeysOSDSettingsView::handleRecordedKey(const RecordedKey& key)
{
    if (!recordingAction_ || key.kind == RecordedKeyKind::ignore)
        return;
    const HotkeyAction action = *recordingAction_;
    if (key.kind == RecordedKeyKind::record) {
        HotkeyBinding binding;
        binding.action = action;
        binding.keyCode = key.keyCode;
        binding.modifiers = key.modifiers;
        binding.enabled = true;
        changeBindings([binding](std::vector<HotkeyBinding>& b) { recordBinding(b, binding); });
    }
    stopRecording();
}

// Each appearance re-checks trust without a prompt, so a permission granted in the system settings
// meanwhile shows up.
void KeysOSDSettingsView::pageAppeared()
{
    refreshTrust();
}

// Leaving the page ends recording, so a hidden page never keeps capturing key presses.
void KeysOSDSettingsView::hideEvent(QHideEvent* event)
{
    FeatureSettingsPage::hideEvent(event);
    stopRecording();
}

void KeysOSDSettingsView::refresh()
{
    const AppConfig& config = coordinator().appConfig();
    HotkeyOSDManaging* service = coordinator().hotkeyOSDService();

    // The header, button text, symbol tint and button style all follow this one value, so they
    // never disagree.
    const bool trusted = shownTrust();
    accessibilityHeader_->set(
        trusted ? QStringLiteral("checkmark.shield.fill") : QStringLiteral("exclamationmark.shield.fill"),
        QStringLiteral("辅助功能权限 (Accessibility)"),
        trusted ? QStringLiteral("已授权辅助功能：媒体键事件监听 (CGEventTap) 与全局快捷键可用")
                : QStringLiteral("媒体键劫持与全局快捷键需要系统「隐私与安全性 → 辅助功能」授权"),
        Tint(trusted ? ThemeColor::green : ThemeColor::orange), trusted ? QStringLiteral("green") : QStringLiteral("orange"));
    authoriseButton_->setText(trusted ? QStringLiteral("已授权") : QStringLiteral("检查并授权"));
    setButtonSymbol(authoriseButton_, QStringLiteral("lock.open.display"),
                    trusted ? Tint(ThemeColor::primary) : Tint(QColor(Qt::white)));
    glassButtonStyle(authoriseButton_, !trusted);

    // The badge follows what the service reports about the running tap, not the config switch, so
    // a switch that is on with no service attached still shows as not listening.
    const bool tap = service && service->isMediaKeyTapRunning();
    tapBadge_->set(tap ? QStringLiteral("监听运行中") : QStringLiteral("未启动监听"),
                   tap ? QStringLiteral("waveform") : QStringLiteral("pause.circle"),
                   Tint(tap ? ThemeColor::green : ThemeColor::secondary), tap);
    setChecked(mediaKeys_, config.mediaKeysEnabled);
    setChecked(routing_, config.routeMediaKeysToCursorDisplay);
    setChecked(showOSD_, config.showOSD);
    duration_->setValue(config.osdDurationSeconds);
    // The duration slider is disabled, not hidden, while the HUD is switched off.
    duration_->setEnabled(config.showOSD);

    for (auto& [action, r] : rows_) {
        bool isSet = false;
        // isSet decides whether the row has a binding, because an unset row still receives a
        // default binding here.
        const HotkeyBinding b = rowBinding(config.hotkeyBindings, action, &isSet);
        const bool recording = recordingAction_ == action;
        r.background->setTint(recording ? Tint(ThemeColor::orange, 0.12) : Tint(ThemeColor::primary, 0.035));
        // A control about to be hidden or disabled hands the keyboard focus to its row's
        // record button: Qt would pass it on to the next control of the page, and the
        // scroll area would scroll that one into view, moving the rows under the pointer.
        if (!isSet && (r.clear->hasFocus() || r.enabled->hasFocus()))
            r.record->setFocus(Qt::OtherFocusReason);
        // Unset rows still show b.enabled from the default binding, then the box is disabled so it
        // cannot be toggled for an action without a binding.
        setChecked(r.enabled, b.enabled);
        r.enabled->setEnabled(isSet);
        r.badge->setVisible(isSet);
        r.unset->setVisible(!isSet);
        // The badge text is rebuilt only for set rows; an enabled binding gets indigo and a
        // highlighted badge, a disabled one the secondary colour.
        if (isSet)
            r.badge->set(formatKeyShortcut(b.keyCode, b.modifiers), std::nullopt,
                         Tint(b.enabled ? ThemeColor::indigo : ThemeColor::secondary), b.enabled);
        // The recording row's button doubles as the cancel control, matching the toggle in
        // buildRow.
        r.record->setText(recording ? QStringLiteral("请按下按键...") : QStringLiteral("录制快捷键"));
        glassButtonStyle(r.record, recording, Tint(recording ? ThemeColor::orange : ThemeColor::accent));
        r.clear->setVisible(isSet);
    }
}

} // namespace velmora::app
