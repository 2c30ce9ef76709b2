/*
 * Builds the display settings page: an empty-state card, a selector strip, a summary card and a
 * mode browser table with search, HiDPI, hidden-mode, favourite and refresh-rate filters. Five
 * coordinator signals request refreshes through a RefreshGate, whose callback is refresh(). That
 * method stores the selected display in shown_, then redraws the summary and rebuilds the mode
 * list. Button handlers act on shown_ and call the topology or mode-protection service. On an
 * exception they show an alert; on success they either ask the coordinator to refresh everything
 * or request a gated redraw. The hidden-mode flag is read from the app config once, on the first
 * show.
 */
#include "Settings/DisplaysSettingsView.h"

#include "AppBootstrap.h"

#include "Core/DisplayCoordinator.h"
#include "Settings/DisplaySummaryLogic.h"
#include "Settings/ModeBrowserModel.h"
#include "Settings/PageSupport.h"
#include "Theme/ElidingLabel.h"
#include "Theme/GlassComponents.h"
#include "Theme/LiquidGlassTheme.h"
#include "Theme/SymbolGlyphs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace velmora::app {

namespace {

// The alpha scales linearly with opacity: an opacity of 0.35 gives 0.12 * 0.35 / 0.3 = 0.14.
QFrame* makeDivider(QWidget* parent, qreal opacity)
{
    auto* line = new QFrame(parent);
    line->setFixedHeight(1);
    QColor c = LiquidGlassTheme::color(ThemeColor::primary);
    c.setAlphaF(0.12 * opacity / 0.3);
    line->setStyleSheet(QStringLiteral("background:%1;border:none;").arg(LiquidGlassTheme::css(c)));
    return line;
}

// A TopologyError supplies its own description; any other exception falls back to its what() text,
// decoded as UTF-8.
QString errorText(const std::exception& e)
{
    if (const auto* t = dynamic_cast<const TopologyError*>(&e))
        return t->errorDescription();
    return QString::fromUtf8(e.what());
}

// setMain and toggleEnabled use these texts when no topology service is attached. rotate refreshes
// without an alert in that case.
const QString kServiceMissingTitle = QStringLiteral("服务未就绪");
const QString kTopologyMissing = QStringLiteral("显示拓扑服务 (topologyService) 尚未接入。");

} // namespace

// The gate is created in the initializer list with a lambda that calls refresh(), so it exists
// before any signal connection below can reach it.
DisplaysSettingsView::DisplaysSettingsView(DisplayCoordinator& coordinator, QWidget* parent)
    : QWidget(parent), coordinator_(coordinator), gate_(new RefreshGate([this] { refresh(); }, this))
{
    setObjectName(QStringLiteral("DisplaysSettingsView"));
    const PageFrame frame = makePageFrame(this);

    emptyCard_ = makePageCard(frame.content, QStringLiteral("emptyDisplaysCard"));
    {
        auto* row = new QHBoxLayout;
        row->addWidget(new SymbolView(QStringLiteral("display.trianglebadge.exclamationmark"), 18,
                                      Tint(ThemeColor::secondary), emptyCard_));
        row->addWidget(makePlainLabel(QStringLiteral("未检测到在线显示器，请点击右上角刷新。"),
                                      LiquidGlassTheme::font(TextStyle::body), Tint(ThemeColor::secondary), emptyCard_));
        row->addStretch();
        emptyCard_->contentLayout()->addLayout(row);
    }
    frame.column->addWidget(emptyCard_);

    strip_ = new DisplaySelectorStrip(frame.content);
    strip_->setObjectName(QStringLiteral("displaySelector"));
    // Picking a display only informs the coordinator. The page redraws when the coordinator's
    // selectedDisplayIDChanged signal reaches the gate.
    connect(strip_, &DisplaySelectorStrip::displaySelected, this,
            [this](uint32_t id) { coordinator_.setSelectedDisplayID(id); });
    frame.column->addWidget(strip_);

    summaryCard_ = makePageCard(frame.content, QStringLiteral("summaryCard"));
    buildSummaryCard();
    frame.column->addWidget(summaryCard_);
    modeCard_ = makePageCard(frame.content, QStringLiteral("modeBrowserCard"));
    buildModeBrowserCard();
    frame.column->addWidget(modeCard_);
    frame.column->addStretch();

    // All five signals go to the gate's request slot rather than to refresh() directly, so each
    // redraw runs through the gate's callback.
    for (auto signal : {&DisplayCoordinator::displaysChanged, &DisplayCoordinator::selectedDisplayIDChanged,
                        &DisplayCoordinator::appConfigChanged, &DisplayCoordinator::topologyServiceChanged,
                        &DisplayCoordinator::modeProtectionServiceChanged})
        connect(&coordinator_, signal, gate_, &RefreshGate::request);
    // Draws once at construction. includeHiddenModes_ still holds its initial value here, until
    // showEvent reads the config.
    refresh();
}

// The result is empty when the coordinator's selected ID matches none of its displays, or when the
// list is empty.
std::optional<DisplayInfo> DisplaysSettingsView::selectedDisplay() const
{
    return pickSelectedDisplay(coordinator_.displays(), coordinator_.selectedDisplayID());
}

void DisplaysSettingsView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Runs only on the first show. Afterwards the hidden-mode toggle owns includeHiddenModes_, so
    // later config changes do not reset it.
    if (!initializedHiddenFlag_) {
        includeHiddenModes_ = coordinator_.appConfig().showHiddenResolutions;
        initializedHiddenFlag_ = true;
        refresh();
    }
}

void DisplaysSettingsView::refreshNow()
{
    refresh();
}

void DisplaysSettingsView::buildSummaryCard()
{
    auto* header = new QHBoxLayout;
    header->setSpacing(14);
    header->setAlignment(Qt::AlignTop);
    kindIcon_ = new SymbolView(QStringLiteral("display"), 26, Tint(ThemeColor::blue), summaryCard_);
    kindIcon_->setFixedSize(48, 48);
    kindIcon_->setObjectName(QStringLiteral("kindIcon"));
    header->addWidget(kindIcon_, 0, Qt::AlignTop);

    auto* lines = new QVBoxLayout;
    lines->setSpacing(6);
    auto* line1 = new QHBoxLayout;
    line1->setSpacing(8);
    // A long name elides and the identity line wraps: the card never grows wider than the page.
    nameLabel_ = makeElidingLabel({}, LiquidGlassTheme::font(TextStyle::title3, QFont::DemiBold),
                                  Tint(ThemeColor::primary), summaryCard_, 80);
    nameLabel_->setObjectName(QStringLiteral("displayNameLabel"));
    line1->addWidget(nameLabel_);
    badgeRow_ = new QHBoxLayout;
    badgeRow_->setSpacing(6);
    line1->addLayout(badgeRow_);
    line1->addStretch();
    lines->addLayout(line1);
    identityLabel_ = makeWrappingLabel({}, LiquidGlassTheme::font(TextStyle::caption), Tint(ThemeColor::secondary),
                                       summaryCard_);
    identityLabel_->setObjectName(QStringLiteral("identityLine"));
    lines->addWidget(identityLabel_);
    keyLabel_ = makeWrappingLabel({}, LiquidGlassTheme::monospacedDigits(LiquidGlassTheme::font(TextStyle::caption2)),
                                  Tint(ThemeColor::tertiary), summaryCard_);
    keyLabel_->setObjectName(QStringLiteral("keyLine"));
    lines->addWidget(keyLabel_);
    header->addLayout(lines, 1);
    summaryCard_->contentLayout()->addLayout(header);
    summaryCard_->contentLayout()->addWidget(makeDivider(summaryCard_, 0.35));

    auto* controls = new QHBoxLayout;
    controls->setSpacing(12);
    auto* switchColumn = new QVBoxLayout;
    switchColumn->setSpacing(2);
    protectionSwitch_ = new QCheckBox(QStringLiteral("分辨率/刷新率模式保护"), summaryCard_);
    protectionSwitch_->setObjectName(QStringLiteral("modeProtectionSwitch"));
    protectionSwitch_->setFont(LiquidGlassTheme::font(TextStyle::subheadline, QFont::Medium));
    // Toggles made while no display is shown are ignored. updateSummary sets the check state with
    // signals blocked, so only user clicks arrive here.
    connect(protectionSwitch_, &QCheckBox::toggled, this, [this](bool on) {
        if (shown_)
            setModeProtection(*shown_, on);
    });
    switchColumn->addWidget(protectionSwitch_);
    switchColumn->addWidget(makePlainLabel(QStringLiteral("热插拔或系统重配置后自动恢复受保护的显示模式"),
                                           LiquidGlassTheme::font(TextStyle::caption2), Tint(ThemeColor::secondary),
                                           summaryCard_));
    controls->addLayout(switchColumn);
    controls->addStretch();

    rotationButton_ = new QToolButton(summaryCard_);
    rotationButton_->setObjectName(QStringLiteral("rotationMenuButton"));
    rotationButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    rotationButton_->setPopupMode(QToolButton::InstantPopup);
    rotationButton_->setIcon(symbolIcon(QStringLiteral("rotate.right"), Tint(ThemeColor::primary)));
    glassButtonStyle(rotationButton_, false);
    rotationMenu_ = new QMenu(rotationButton_);
    rotationMenu_->setObjectName(QStringLiteral("rotationMenu"));
    // Each action stores its angle as data, so updateSummary can mark the current rotation with a
    // checkmark.
    for (int angle : {0, 90, 180, 270}) {
        QAction* action = rotationMenu_->addAction(QString::number(angle) + QStringLiteral("°"));
        action->setData(angle);
        connect(action, &QAction::triggered, this, [this, angle] {
            if (shown_)
                rotate(*shown_, angle);
        });
    }
    rotationButton_->setMenu(rotationMenu_);
    controls->addWidget(rotationButton_);

    setMainButton_ = new QPushButton(summaryCard_);
    setMainButton_->setObjectName(QStringLiteral("setMainButton"));
    setMainButton_->setIcon(symbolIcon(QStringLiteral("star"), Tint(ThemeColor::primary)));
    glassButtonStyle(setMainButton_, false);
    connect(setMainButton_, &QPushButton::clicked, this, [this] {
        if (shown_)
            setMain(*shown_);
    });
    controls->addWidget(setMainButton_);

    // The text, icon and style are left empty here; updateSummary sets them according to whether
    // the display is enabled.
    toggleEnabledButton_ = new QPushButton(summaryCard_);
    toggleEnabledButton_->setObjectName(QStringLiteral("toggleEnabledButton"));
    connect(toggleEnabledButton_, &QPushButton::clicked, this, [this] {
        if (shown_)
            toggleEnabled(*shown_);
    });
    controls->addWidget(toggleEnabledButton_);
    summaryCard_->contentLayout()->addLayout(controls);
}

void DisplaysSettingsView::buildModeBrowserCard()
{
    modeHeader_ = new GlassSectionHeader(QStringLiteral("list.bullet.rectangle"), QStringLiteral("全量显示模式列表"),
                                         QString(), Tint(ThemeColor::accent), modeCard_);
    modeHeader_->setObjectName(QStringLiteral("modeBrowserHeader"));
    modeCard_->contentLayout()->addWidget(modeHeader_);

    auto* filters = new QHBoxLayout;
    filters->setSpacing(10);
    searchField_ = new QLineEdit(modeCard_);
    searchField_->setObjectName(QStringLiteral("modeSearchField"));
    searchField_->setPlaceholderText(QStringLiteral("搜索分辨率、像素或模式号 (如 2560x1440 / HiDPI)..."));
    searchField_->setMaximumWidth(280);
    searchField_->setClearButtonEnabled(true);
    // Every change to the text, including the clear button, refilters and rebuilds the list at
    // once.
    connect(searchField_, &QLineEdit::textChanged, this, [this](const QString& text) {
        filter_.searchText = text;
        rebuildModes();
    });
    filters->addWidget(searchField_, 1);
    // Each toggle restyles itself, passes its new state to its setter and then rebuilds the list.
    // The initial check state only sets the style; the setter is not called until the first
    // toggle.
    auto makeToggle = [this, filters](const QString& text, const QString& name, bool on, auto apply) {
        auto* b = new QPushButton(text, modeCard_);
        b->setObjectName(name);
        b->setCheckable(true);
        b->setChecked(on);
        glassButtonStyle(b, on);
        connect(b, &QPushButton::toggled, this, [this, b, apply](bool value) {
            glassButtonStyle(b, value);
            apply(value);
            rebuildModes();
        });
        filters->addWidget(b);
        return b;
    };
    hiDPIButton_ = makeToggle(QStringLiteral("仅 HiDPI"), QStringLiteral("hiDPIOnlyButton"), false,
                              [this](bool v) { filter_.hiDPIOnly = v; });
    // The hidden toggle starts checked, but rebuildModes resets it to includeHiddenModes_ with
    // signals blocked.
    hiddenButton_ = makeToggle(QStringLiteral("隐藏模式"), QStringLiteral("hiddenModesButton"), true,
                               [this](bool v) { includeHiddenModes_ = v; });
    favoritesButton_ = makeToggle(QStringLiteral("仅收藏"), QStringLiteral("favoritesOnlyButton"), false,
                                  [this](bool v) { filter_.favoritesOnly = v; });
    refreshPicker_ = new PagePicker(modeCard_);
    refreshPicker_->setObjectName(QStringLiteral("refreshRatePicker"));
    refreshPicker_->setAccessibleName(QStringLiteral("刷新率"));
    refreshPicker_->setFixedWidth(120);
    // The first entry, "全部 Hz", has no data, so its invalid QVariant clears the rate filter.
    // activated fires only on user choice, so the picker's own rebuilds do not re-enter here.
    connect(refreshPicker_, &QComboBox::activated, this, [this](int index) {
        const QVariant v = refreshPicker_->itemData(index);
        filter_.selectedRefreshHz = v.isValid() ? std::optional<int>(v.toInt()) : std::nullopt;
        rebuildModes();
    });
    filters->addWidget(refreshPicker_);
    filters->addStretch();
    modeCard_->contentLayout()->addLayout(filters);

    model_ = new ModeBrowserModel(this);
    delegate_ = new ModeRowDelegate(this);
    table_ = new ModeTableView(modeCard_);
    table_->setObjectName(QStringLiteral("modeTable"));
    table_->setModel(model_);
    table_->setItemDelegate(delegate_);
    table_->verticalHeader()->hide();
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table_->verticalHeader()->setDefaultSectionSize(38);
    table_->setShowGrid(false);
    table_->setSelectionMode(QAbstractItemView::NoSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setMouseTracking(true);
    table_->setFrameShape(QFrame::NoFrame);
    table_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    table_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    table_->setAttribute(Qt::WA_TranslucentBackground);
    table_->viewport()->setAutoFillBackground(false);
    table_->setStyleSheet(QStringLiteral("QTableView{background:transparent;}"));
    auto* head = table_->horizontalHeader();
    head->setFont(LiquidGlassTheme::font(TextStyle::caption, QFont::DemiBold));
    head->setHighlightSections(false);
    head->setSectionResizeMode(QHeaderView::Fixed);
    // A zero entry skips setColumnWidth, and the badges column stretches below. The array must
    // hold at least ColumnCount entries.
    const int widths[] = {55 + 10, 120 + 10, 120 + 10, 80 + 10, 0, 110};
    for (int c = 0; c < ModeBrowserModel::ColumnCount; ++c)
        if (widths[c] > 0)
            table_->setColumnWidth(c, widths[c]);
    head->setSectionResizeMode(ModeBrowserModel::BadgesColumn, QHeaderView::Stretch);
    // The heads sit over the rows' cells, inside the rows' 10-point padding on both ends,
    // so the trailing "操作" stays clear of the scroll bar.
    head->setStyleSheet(QStringLiteral("QHeaderView::section{background:transparent;border:none;color:%1;"
                                       "padding-left:10px;padding-right:10px;}")
                            .arg(LiquidGlassTheme::css(LiquidGlassTheme::color(ThemeColor::secondary))));
    table_->setMinimumHeight(360);
    // Mouse clicks in the delegate and keyboard requests from the table both reach the same two
    // row handlers.
    connect(delegate_, &ModeRowDelegate::applyClicked, this, &DisplaysSettingsView::applyModeAtRow);
    connect(delegate_, &ModeRowDelegate::favoriteClicked, this, &DisplaysSettingsView::toggleFavoriteAtRow);
    connect(table_, &ModeTableView::applyRequested, this, &DisplaysSettingsView::applyModeAtRow);
    connect(table_, &ModeTableView::favoriteRequested, this, &DisplaysSettingsView::toggleFavoriteAtRow);
    modeCard_->contentLayout()->addWidget(table_);

    // Shown instead of the table when the current filters leave no rows.
    noModesLabel_ = makePlainLabel(QStringLiteral("没有符合当前筛选条件的显示模式。"),
                                   LiquidGlassTheme::font(TextStyle::subheadline), Tint(ThemeColor::secondary), modeCard_);
    noModesLabel_->setObjectName(QStringLiteral("noModesLabel"));
    noModesLabel_->setAlignment(Qt::AlignCenter);
    modeCard_->contentLayout()->addWidget(noModesLabel_);
}

// Visibility is set before the early returns. With no displays only the empty card is visible;
// with displays but no selection the strip stays visible while both cards are hidden.
void DisplaysSettingsView::refresh()
{
    const auto& displays = coordinator_.displays();
    emptyCard_->setVisible(displays.empty());
    strip_->setVisible(!displays.empty());
    shown_ = selectedDisplay();
    summaryCard_->setVisible(shown_.has_value());
    modeCard_->setVisible(shown_.has_value());
    if (displays.empty())
        return;
    strip_->setDisplays(displays);
    // The strip receives the list first and then the selection, with no selected ID when shown_ is
    // empty.
    strip_->setSelectedDisplayID(shown_ ? std::optional<uint32_t>(shown_->id) : std::nullopt);
    if (!shown_)
        return;
    updateSummary(*shown_);
    rebuildModes();
}

void DisplaysSettingsView::updateSummary(const DisplayInfo& d)
{
    const ThemeColor kindColor = connectionKindColor(d.connectionKind);
    kindIcon_->setSymbol(connectionKindSymbol(d.connectionKind));
    kindIcon_->setTint(Tint(kindColor));
    kindIcon_->setBackground(Tint(kindColor, 0.14), 12);
    nameLabel_->setText(d.name);

    // Old badges are hidden at once, so they vanish before their deferred deletion, and their
    // layout items are deleted directly.
    while (QLayoutItem* item = badgeRow_->takeAt(0)) {
        if (item->widget()) {
            item->widget()->hide();
            item->widget()->deleteLater();
        }
        delete item;
    }
    // Badges are added to a row that is already on screen, so each needs an explicit show().
    auto addBadge = [this](const QString& text, const std::optional<QString>& icon, ThemeColor tint) {
        auto* badge = new TechBadge(text, icon, Tint(tint), true, summaryCard_);
        badge->setObjectName(QStringLiteral("summaryBadge"));
        badgeRow_->addWidget(badge);
        badge->show();
    };
    addBadge(displayName(d.connectionKind), std::nullopt, kindColor);
    if (d.isMain)
        addBadge(QStringLiteral("主显示器"), QStringLiteral("star.fill"), ThemeColor::yellow);
    if (d.ddcSupported)
        addBadge(QStringLiteral("DDC/CI"), std::nullopt, ThemeColor::green);
    if (d.nativeBrightnessSupported)
        addBadge(QStringLiteral("Native"), std::nullopt, ThemeColor::cyan);
    if (d.supportsEDR)
        addBadge(edrBadgeText(d.maxPotentialEDR), std::nullopt, ThemeColor::orange);

    identityLabel_->setText(displayIdentityLine(d));
    keyLabel_->setText(displayKeyLine(d));

    const bool protectedOn = coordinator_.settings(d).isModeProtectionEnabled;
    {
        // Blocking signals keeps this programmatic setChecked from reaching the toggled handler
        // and writing the setting back.
        QSignalBlocker block(protectionSwitch_);
        protectionSwitch_->setChecked(protectedOn);
    }
    // Switching on needs a current mode to protect; switching off is always possible.
    protectionSwitch_->setEnabled(protectedOn || d.currentMode.has_value());

    // Without a topology service, rotation counts as unsupported and the button is disabled.
    TopologyManaging* topology = coordinator_.topologyService();
    const bool rotationSupported = topology && topology->isRotationSupported(d.id);
    rotationButton_->setText(QStringLiteral("旋转 ") + QString::number(d.rotationDegrees) + QStringLiteral("°"));
    rotationButton_->setEnabled(rotationSupported);
    rotationButton_->setToolTip(rotationSupported ? QStringLiteral("设置屏幕旋转角度")
                                                  : QStringLiteral("当前硬件或驱动不支持程序化旋转"));
    // The action whose stored angle equals rotationDegrees gets the checkmark, and every other
    // action loses its icon. For example, at 90 degrees only "90°" is marked.
    for (QAction* action : rotationMenu_->actions())
        action->setIcon(action->data().toLongLong() == d.rotationDegrees
                            ? symbolIcon(QStringLiteral("checkmark"), Tint(ThemeColor::primary))
                            : QIcon());

    setMainButton_->setText(d.isMain ? QStringLiteral("已是主屏") : QStringLiteral("设为主屏"));
    setMainButton_->setEnabled(!d.isMain);
    toggleEnabledButton_->setText(d.isEnabled ? QStringLiteral("断开连接") : QStringLiteral("启用显示"));
    // An enabled display offers a red disconnect button; a disabled one offers a green enable
    // button.
    const Tint tint(d.isEnabled ? ThemeColor::red : ThemeColor::green);
    toggleEnabledButton_->setIcon(symbolIcon(d.isEnabled ? QStringLiteral("bolt.slash") : QStringLiteral("bolt.fill"), tint));
    glassButtonStyle(toggleEnabledButton_, false, tint);
}

// The mode list is fetched with the hidden-mode flag, and the rate picker is built from this
// unfiltered list. The hidden button is synced with signals blocked, and the model is reset with
// the filter and the favourite mode numbers as a set.
void DisplaysSettingsView::rebuildModes()
{
    if (!shown_)
        return;
    const DisplayInfo& d = *shown_;
    const PerDisplaySettings settings = coordinator_.settings(d);
    std::vector<DisplayModeInfo> all = coordinator_.modes(d, includeHiddenModes_);
    rebuildRefreshPicker(refreshRateOptions(all));
    {
        QSignalBlocker block(hiddenButton_);
        hiddenButton_->setChecked(includeHiddenModes_);
        glassButtonStyle(hiddenButton_, includeHiddenModes_);
    }
    // Taken before the list is moved into the model, because the subtitle needs the full count.
    const int allCount = static_cast<int>(all.size());
    // The model is reset below: the focused row stays on its mode (applied or starred by
    // keyboard, the list fetched again), or on the row now at its place when the mode is
    // filtered out.
    const int focusedRow = table_->focusedRow();
    // The mode's ID is read before setContent resets the model, because the row index alone may
    // point to another mode afterwards.
    const QString focusedMode = focusedRow >= 0 ? model_->modeAt(focusedRow).id : QString();
    model_->setContent(std::move(all), filter_,
                       std::set<int32_t>(settings.favoriteModeNumbers.begin(), settings.favoriteModeNumbers.end()));
    modeHeader_->setSubtitle(modeBrowserSubtitle(model_->visibleCount(), allCount, model_->hiddenCount()));
    if (focusedRow >= 0) {
        // Example: with row 7 focused and 5 rows left, the fallback is row 4. If the same mode now
        // sits at row 2, focus moves to row 2. With no rows, min gives -1.
        int row = std::min(focusedRow, model_->rowCount() - 1);
        for (int r = 0; r < model_->rowCount(); ++r)
            if (model_->modeAt(r).id == focusedMode) {
                row = r;
                break;
            }
        table_->setFocusedRow(row);
    }
    const bool empty = model_->visibleCount() == 0;
    table_->setVisible(!empty);
    noModesLabel_->setVisible(empty);
}

void DisplaysSettingsView::rebuildRefreshPicker(const std::vector<int>& rates)
{
    // Blocking signals keeps clear, addItem and setCurrentIndex from emitting picker signals
    // during the rebuild.
    QSignalBlocker block(refreshPicker_);
    refreshPicker_->clear();
    refreshPicker_->addItem(QStringLiteral("全部 Hz"));
    bool offered = false;
    for (int hz : rates) {
        refreshPicker_->addItem(QString::number(hz) + QStringLiteral(" Hz"), hz);
        offered = offered || (filter_.selectedRefreshHz && *filter_.selectedRefreshHz == hz);
    }
    // A rate chosen for another display stays chosen (the list is then empty); it keeps
    // an entry so the picker shows what filters the list.
    if (filter_.selectedRefreshHz && !offered)
        refreshPicker_->addItem(QString::number(*filter_.selectedRefreshHz) + QStringLiteral(" Hz"),
                                *filter_.selectedRefreshHz);
    // Example: with rates {60, 120} and 144 chosen, the items are All, 60, 120 and 144, and index
    // 3 is selected. With no rate chosen, index 0 ("全部 Hz") is selected.
    const int index = filter_.selectedRefreshHz ? refreshPicker_->findData(*filter_.selectedRefreshHz) : 0;
    refreshPicker_->setCurrentIndex(index < 0 ? 0 : index);
}

void DisplaysSettingsView::alert(const QString& title, const QString& message)
{
    showPageAlert(this, title, message);
}

// The stored setting is written first, then the service is told to protect the current mode or to
// clear protection by persistent key. When no service is attached, only the setting changes.
void DisplaysSettingsView::setModeProtection(const DisplayInfo& display, bool enabled)
{
    // A display without a current mode has nothing to protect: switching on there would
    // only keep (and later restore) a stale stored mode.
    if (enabled && !display.currentMode) {
        // The setting is left unchanged, and the requested redraw puts the switch back to its
        // stored state.
        gate_->request();
        return;
    }
    coordinator_.updateSettings(display, [&](PerDisplaySettings& s) {
        s.isModeProtectionEnabled = enabled;
        if (!enabled)
            s.protectedMode.reset();
        else if (display.currentMode)
            s.protectedMode = ProtectedModeSpec(*display.currentMode);
    });
    if (ModeProtectionManaging* service = coordinator_.modeProtectionService()) {
        if (enabled && display.currentMode)
            service->protectMode(*display.currentMode, display);
        else
            service->clearProtection(display.persistentKey);
    }
    gate_->request();
}

void DisplaysSettingsView::rotate(const DisplayInfo& display, int64_t degrees)
{
    // With no topology service, rotate only refreshes and shows no alert, unlike setMain and
    // toggleEnabled.
    TopologyManaging* topology = coordinator_.topologyService();
    if (!topology) {
        coordinator_.refreshAll();
        return;
    }
    try {
        topology->setRotation(degrees, display.id);
    } catch (const std::exception& e) {
        alert(QStringLiteral("旋转失败"), errorText(e));
        return;
    }
    coordinator_.refreshAll();
}

void DisplaysSettingsView::setMain(const DisplayInfo& display)
{
    TopologyManaging* topology = coordinator_.topologyService();
    if (!topology) {
        alert(kServiceMissingTitle, kTopologyMissing);
        return;
    }
    try {
        topology->setMainDisplay(display.id);
    } catch (const std::exception& e) {
        alert(QStringLiteral("设为主屏失败"), errorText(e));
        return;
    }
    coordinator_.refreshAll();
}

void DisplaysSettingsView::toggleEnabled(const DisplayInfo& display)
{
    // The last-display guard runs before the service check, so the refusal appears even when no
    // topology service is attached. Example: with two enabled physical displays the switch-off
    // proceeds; with one left, it is refused.
    if (isLastPhysicalDisplayGuarded(display, coordinator_.displays())) {
        alert(QStringLiteral("安全保护"), TopologyError::cannotDisableLastPhysicalDisplay().errorDescription());
        return;
    }
    TopologyManaging* topology = coordinator_.topologyService();
    if (!topology) {
        alert(kServiceMissingTitle, kTopologyMissing);
        return;
    }
    try {
        // The requested state is the opposite of the shown display's current isEnabled flag.
        topology->setEnabled(!display.isEnabled, display.id);
    } catch (const std::exception& e) {
        alert(QStringLiteral("连接切换失败"), errorText(e));
        return;
    }
    coordinator_.refreshAll();
}

void DisplaysSettingsView::applyModeAtRow(int row)
{
    // Rows outside the model's current range are ignored, as are requests while no display is
    // shown.
    if (!shown_ || row < 0 || row >= model_->rowCount())
        return;
    // Mode and display are copied by value, so the call does not read model_ or shown_ while
    // applyMode runs.
    const DisplayModeInfo mode = model_->modeAt(row);
    const DisplayInfo display = *shown_;
    // A false return shows an alert whose message is built from the mode and the bootstrap's cause
    // text.
    if (!coordinator_.applyMode(mode, display))
        alert(QStringLiteral("模式切换失败"),
              modeSwitchFailureMessage(mode, AppBootstrap::systemSettingsNotWrittenCause()));
}

void DisplaysSettingsView::toggleFavoriteAtRow(int row)
{
    if (!shown_ || row < 0 || row >= model_->rowCount())
        return;
    const DisplayModeInfo mode = model_->modeAt(row);
    coordinator_.toggleFavoriteMode(mode, *shown_);
    // A gated redraw follows, so the star and the favourites filter reflect the new state.
    gate_->request();
}

} // namespace velmora::app
