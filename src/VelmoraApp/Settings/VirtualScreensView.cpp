/*
 * Builds the virtual screens page: a gallery of preset tiles with size chips, a creation form, and
 * the list of saved configurations with connect and remove buttons. All form state lives in form_.
 * Tiles, chips, the picker, the fields and the rate buttons write into form_ and then call
 * updateForm, which pushes form_ back into every widget. Actions go through the coordinator's
 * virtual display service, followed by refreshAll and a gate_ request, and the gate later runs
 * refresh to rebuild the list. Without a service, a notice is shown, the list comes from the app
 * configuration, and the buttons that need the service are disabled.
 */
#include "Settings/VirtualScreensView.h"

#include "Core/DisplayCoordinator.h"
#include "Settings/AdaptiveGridLayout.h"
#include "Settings/PageSupport.h"
#include "Theme/ElidingLabel.h"
#include "Theme/GlassComponents.h"
#include "Theme/KeyboardFocus.h"
#include "Theme/LiquidGlassTheme.h"
#include "Theme/SymbolGlyphs.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace velmora::app {

// One preset of the gallery: its label, the "已选中" badge when selected, its size chips.
class PresetTile : public QWidget {
public:
    // The tile keeps a reference to the page and reports tile clicks and chip clicks back to it,
    // so the page must outlive its tiles.
    PresetTile(VirtualDisplayPreset preset, VirtualScreensView& page, QWidget* parent)
        : QWidget(parent), preset_(preset), page_(page)
    {
        setObjectName(QStringLiteral("presetTile_") + label(preset));
        setAttribute(Qt::WA_TranslucentBackground);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(12, 12, 12, 12);
        column->setSpacing(8);
        auto* top = new QHBoxLayout;
        top->addWidget(makePlainLabel(label(preset), LiquidGlassTheme::font(TextStyle::headline), Tint(ThemeColor::primary), this));
        top->addStretch();
        // The badge's visibility is decided by setSelected, which the page's updateForm calls for
        // every tile.
        badge_ = new TechBadge(QStringLiteral("已选中"), std::nullopt, Tint(ThemeColor::purple), true, this);
        badge_->setObjectName(QStringLiteral("selectedBadge"));
        top->addWidget(badge_);
        column->addLayout(top);
        // As many chip columns as the tile's width holds, each at least 110 wide and never
        // narrower than its label.
        auto* chips = new AdaptiveGridLayout(nullptr, 110, 6, 6);
        chips->setObjectName(QStringLiteral("sizeChipGrid"));
        for (const VirtualDisplayPresetSize& size : defaultSizes(preset)) {
            auto* chip = new QPushButton(size.label, this);
            chip->setObjectName(QStringLiteral("sizeChip"));
            chip->setFont(LiquidGlassTheme::monospacedDigits(LiquidGlassTheme::font(TextStyle::caption2)));
            glassButtonStyle(chip, false);
            // Each lambda captures its own size by value, so a chip always passes the size it was
            // built for.
            connect(chip, &QPushButton::clicked, this, [this, size] { page_.selectChip(preset_, size); });
            chips->addWidget(chip);
        }
        column->addLayout(chips);
        column->addStretch();
    }

    // update() repaints the tile, because the purple tint in paintEvent depends on selected_.
    void setSelected(bool selected)
    {
        selected_ = selected;
        badge_->setVisible(selected);
        update();
    }
    bool isSelected() const { return selected_; }
    VirtualDisplayPreset preset() const { return preset_; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The rectangle is inset by half a pixel so the antialiased outline falls inside the
        // widget. A selected tile gets the purple tint at 0.22.
        LiquidGlassTheme::paintGlass(p, QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14,
                                     selected_ ? std::optional<Tint>(Tint(ThemeColor::purple, 0.22)) : std::nullopt);
    }
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        // A press that is dragged off the tile and released outside it selects nothing. Only a
        // left-button release inside the tile counts.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            page_.selectTile(preset_);
    }

private:
    VirtualDisplayPreset preset_;
    VirtualScreensView& page_;
    TechBadge* badge_;
    bool selected_ = false;
};

namespace {

QLabel* formLabel(const QString& text, QWidget* parent)
{
    return makePlainLabel(text, LiquidGlassTheme::font(TextStyle::subheadline), Tint(ThemeColor::secondary), parent);
}

// The default locale is used, which accepts the group separators that updateForm writes back (for
// example "2,560" in a locale that groups with commas). Text that does not parse yields nullopt,
// and the caller then leaves form_ alone.
std::optional<int64_t> parseLocaleInteger(const QString& text)
{
    bool ok = false;
    const qlonglong v = QLocale().toLongLong(text.trimmed(), &ok);
    if (ok)
        return v;
    return std::nullopt;
}

} // namespace

// Cuts the width and height fields' connections to this page, so their editingFinished signals
// cannot reach updateForm once the page is being torn down.
VirtualScreensView::~VirtualScreensView()
{
    widthField_->disconnect(this);
    heightField_->disconnect(this);
}

// The gate runs refresh for every request it accepts. random_ is seeded once per page and supplies
// the serial numbers for new configurations.
VirtualScreensView::VirtualScreensView(DisplayCoordinator& coordinator, QWidget* parent)
    : QWidget(parent), coordinator_(coordinator), gate_(new RefreshGate([this] { refresh(); }, this)),
      random_(std::random_device{}())
{
    setObjectName(QStringLiteral("VirtualScreensView"));
    const PageFrame frame = makePageFrame(this);

    notice_ = new ServiceStatusNotice(QStringLiteral("rectangle.dashed"), QStringLiteral("虚拟显示服务尚未接入"),
                                      QStringLiteral("virtualDisplayService 当前为 nil。界面已就绪，整合服务后即可创建真实 CGVirtualDisplay 屏幕。"),
                                      Tint(ThemeColor::orange), frame.content);
    notice_->setObjectName(QStringLiteral("virtualServiceNotice"));
    frame.column->addWidget(notice_);

    // Preset gallery.
    GlassCard* gallery = makePageCard(frame.content, QStringLiteral("presetGalleryCard"));
    gallery->contentLayout()->addWidget(new GlassSectionHeader(QStringLiteral("aspectratio"), QStringLiteral("宽高比与常用分辨率预设"),
                                              QStringLiteral("点击预设尺寸立即填充参数，或双击下方创建按钮生成虚拟屏幕"),
                                              Tint(ThemeColor::purple), gallery));
    auto* tileGrid = new QGridLayout;
    tileGrid->setSpacing(10);
    int i = 0;
    // Tiles fill a grid three per row, so the fifth preset (index 4) lands at row 1, column 1.
    for (VirtualDisplayPreset preset : allCases<VirtualDisplayPreset>()) {
        auto* tile = new PresetTile(preset, *this, gallery);
        tiles_.push_back(tile);
        tileGrid->addWidget(tile, i / 3, i % 3);
        ++i;
    }
    for (int c = 0; c < 3; ++c)
        tileGrid->setColumnStretch(c, 1);
    gallery->contentLayout()->addLayout(tileGrid);
    frame.column->addWidget(gallery);

    // Creator form.
    GlassCard* creator = makePageCard(frame.content, QStringLiteral("creatorFormCard"));
    creator->contentLayout()->addWidget(new GlassSectionHeader(QStringLiteral("plus.rectangle.on.rectangle"), QStringLiteral("新建虚拟屏幕"),
                                              QStringLiteral("支持 HiDPI 缩放、60/120 Hz 高刷与登录自动重建"),
                                              Tint(ThemeColor::accent), creator));
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(12);
    grid->addWidget(formLabel(QStringLiteral("虚拟屏名称"), creator), 0, 0);
    nameField_ = new QLineEdit(creator);
    nameField_->setObjectName(QStringLiteral("virtualNameField"));
    nameField_->setPlaceholderText(QString::fromLatin1(kDefaultVirtualName));
    nameField_->setMaximumWidth(260);
    // A name edit only updates form_.name and does not call updateForm, so the field is never
    // rewritten while the user types in it.
    connect(nameField_, &QLineEdit::textEdited, this, [this](const QString& t) { form_.name = t; });
    grid->addWidget(nameField_, 0, 1);
    grid->addWidget(formLabel(QStringLiteral("比例预设"), creator), 0, 2);
    presetPicker_ = new PagePicker(creator);
    presetPicker_->setObjectName(QStringLiteral("presetPicker"));
    presetPicker_->setFixedWidth(140);
    for (VirtualDisplayPreset preset : allCases<VirtualDisplayPreset>())
        presetPicker_->addItem(label(preset), rawValue(preset));
    // activated fires only for user picks. Choosing a preset here changes form_.selectedPreset
    // but, unlike a tile or chip, keeps the current width and height.
    connect(presetPicker_, &QComboBox::activated, this, [this](int index) {
        if (auto p = fromRawValue<VirtualDisplayPreset>(presetPicker_->itemData(index).toString()))
            form_.selectedPreset = *p;
        updateForm();
    });
    grid->addWidget(presetPicker_, 0, 3);
    grid->addWidget(formLabel(QStringLiteral("宽度 (px)"), creator), 1, 0);
    widthField_ = new QLineEdit(creator);
    widthField_->setObjectName(QStringLiteral("virtualWidthField"));
    widthField_->setPlaceholderText(QStringLiteral("2560"));
    widthField_->setFixedWidth(130);
    // typing_ marks this field for the duration of updateForm, so the text being typed is not
    // replaced by its reformatted value mid-edit. Text that does not parse changes nothing until
    // editing finishes.
    connect(widthField_, &QLineEdit::textEdited, this, [this](const QString& t) {
        if (auto v = parseLocaleInteger(t)) {
            form_.width = *v;
            typing_ = widthField_;
            updateForm();
            typing_ = nullptr;
        }
    });
    // When editing ends, updateForm runs with typing_ unset, so the field is rewritten from form_.
    // Unparsed text is thrown away and the number is reformatted for the locale.
    connect(widthField_, &QLineEdit::editingFinished, this, &VirtualScreensView::updateForm);
    grid->addWidget(widthField_, 1, 1);
    grid->addWidget(formLabel(QStringLiteral("高度 (px)"), creator), 1, 2);
    heightField_ = new QLineEdit(creator);
    heightField_->setObjectName(QStringLiteral("virtualHeightField"));
    heightField_->setPlaceholderText(QStringLiteral("1440"));
    heightField_->setFixedWidth(130);
    connect(heightField_, &QLineEdit::textEdited, this, [this](const QString& t) {
        if (auto v = parseLocaleInteger(t)) {
            form_.height = *v;
            typing_ = heightField_;
            updateForm();
            typing_ = nullptr;
        }
    });
    connect(heightField_, &QLineEdit::editingFinished, this, &VirtualScreensView::updateForm);
    grid->addWidget(heightField_, 1, 3);
    grid->addWidget(formLabel(QStringLiteral("刷新率"), creator), 2, 0);
    auto* segments = new QWidget(creator);
    segments->setFixedWidth(240);
    auto* segRow = new QHBoxLayout(segments);
    segRow->setContentsMargins(0, 0, 0, 0);
    segRow->setSpacing(2);
    rateGroup_ = new QButtonGroup(this);
    rateGroup_->setExclusive(true);
    // Each button's id is its rate in Hz, so idClicked hands over the rate directly, and
    // updateForm checks a button by comparing its id with form_.refreshRate.
    for (int hz : {60, 75, 120, 144}) {
        auto* b = new QPushButton(QString::number(hz) + QStringLiteral(" Hz"), segments);
        b->setObjectName(QStringLiteral("rate%1").arg(hz));
        b->setCheckable(true);
        glassButtonStyle(b, false);
        rateGroup_->addButton(b, hz);
        segRow->addWidget(b);
    }
    connect(rateGroup_, &QButtonGroup::idClicked, this, [this](int hz) {
        form_.refreshRate = hz;
        updateForm();
    });
    grid->addWidget(segments, 2, 1);
    hiDPISwitch_ = new QCheckBox(QStringLiteral("HiDPI (Retina 2x)"), creator);
    hiDPISwitch_->setObjectName(QStringLiteral("hiDPISwitch"));
    // Only form_ changes here. updateForm sets this switch with its signals blocked, so setting it
    // from form_ never comes back through this lambda.
    connect(hiDPISwitch_, &QCheckBox::toggled, this, [this](bool on) { form_.hiDPI = on; });
    grid->addWidget(hiDPISwitch_, 2, 2, 1, 2);
    grid->setColumnStretch(4, 1);
    creator->contentLayout()->addLayout(grid);
    auto* createRow = new QHBoxLayout;
    createRow->setSpacing(14);
    createRow->setContentsMargins(0, 4, 0, 0);
    autoCreateSwitch_ = new QCheckBox(QStringLiteral("应用启动时自动创建"), creator);
    autoCreateSwitch_->setObjectName(QStringLiteral("autoCreateSwitch"));
    connect(autoCreateSwitch_, &QCheckBox::toggled, this, [this](bool on) { form_.autoCreateOnLaunch = on; });
    createRow->addWidget(autoCreateSwitch_);
    createRow->addStretch();
    createButton_ = new QPushButton(creator);
    createButton_->setObjectName(QStringLiteral("createVirtualButton"));
    createButton_->setIcon(symbolIcon(QStringLiteral("plus.circle.fill"), Tint(QColor(Qt::white))));
    glassButtonStyle(createButton_, true);
    connect(createButton_, &QPushButton::clicked, this, &VirtualScreensView::createVirtualDisplay);
    createRow->addWidget(createButton_);
    creator->contentLayout()->addLayout(createRow);
    frame.column->addWidget(creator);

    // Saved configurations.
    GlassCard* list = makePageCard(frame.content, QStringLiteral("createdListCard"));
    auto* head = new QHBoxLayout;
    head->addWidget(new GlassSectionHeader(QStringLiteral("list.dash.header.rectangle"), QStringLiteral("已创建的虚拟屏幕"),
                                           QStringLiteral("管理连接状态、启动自建或销毁虚拟显示器"), Tint(ThemeColor::teal), list),
                    1);
    rebuildButton_ = new QPushButton(QStringLiteral("重建自启屏幕"), list);
    rebuildButton_->setObjectName(QStringLiteral("rebuildButton"));
    rebuildButton_->setIcon(symbolIcon(QStringLiteral("arrow.triangle.2.circlepath"), Tint(ThemeColor::primary)));
    glassButtonStyle(rebuildButton_, false);
    // Without a service this click does nothing. refresh also keeps the button disabled in that
    // case.
    connect(rebuildButton_, &QPushButton::clicked, this, [this] {
        if (VirtualDisplayManaging* service = coordinator_.virtualDisplayService()) {
            service->recreateSavedDisplays();
            coordinator_.refreshAll();
            gate_->request();
        }
    });
    head->addWidget(rebuildButton_);
    destroyAllButton_ = new QPushButton(QStringLiteral("全部销毁"), list);
    destroyAllButton_->setObjectName(QStringLiteral("destroyAllButton"));
    destroyAllButton_->setIcon(symbolIcon(QStringLiteral("trash"), Tint(ThemeColor::red)));
    glassButtonStyle(destroyAllButton_, false, Tint(ThemeColor::red));
    connect(destroyAllButton_, &QPushButton::clicked, this, [this] {
        if (VirtualDisplayManaging* service = coordinator_.virtualDisplayService()) {
            service->destroyAllVirtualDisplays();
            coordinator_.refreshAll();
            gate_->request();
        }
    });
    head->addWidget(destroyAllButton_);
    list->contentLayout()->addLayout(head);
    emptyListLabel_ = makePlainLabel(QStringLiteral("尚未配置任何虚拟屏幕。请在上方选择预设或自定义分辨率后点击创建。"),
                                     LiquidGlassTheme::font(TextStyle::subheadline), Tint(ThemeColor::secondary), list);
    emptyListLabel_->setObjectName(QStringLiteral("emptyVirtualListLabel"));
    emptyListLabel_->setAlignment(Qt::AlignCenter);
    emptyListLabel_->setContentsMargins(0, 16, 0, 16);
    list->contentLayout()->addWidget(emptyListLabel_);
    listWidget_ = new QWidget(list);
    listLayout_ = new QVBoxLayout(listWidget_);
    listLayout_->setContentsMargins(0, 0, 0, 0);
    listLayout_->setSpacing(8);
    list->contentLayout()->addWidget(listWidget_);
    frame.column->addWidget(list);
    frame.column->addStretch();

    // When the coordinator switches services, followService moves the gate's subscriptions to the
    // new service before the page refreshes.
    connect(&coordinator_, &DisplayCoordinator::virtualDisplayServiceChanged, this, [this] {
        followService();
        gate_->request();
    });
    // The app configuration is the list's source when there is no service, so a change to it must
    // also refresh the page.
    connect(&coordinator_, &DisplayCoordinator::appConfigChanged, gate_, &RefreshGate::request);
    // The order of these calls matters: follow the service, fill the widgets from form_'s
    // defaults, then build the list.
    followService();
    updateForm();
    refresh();
}

void VirtualScreensView::followService()
{
    // The same service is never followed twice. The old service's connections to gate_ are cut
    // first, so its signals stop triggering refreshes.
    auto* object = dynamic_cast<QObject*>(coordinator_.virtualDisplayService());
    if (object == followed_)
        return;
    if (followed_)
        disconnect(followed_, nullptr, gate_, nullptr);
    followed_ = object;
    gate_->follow(object, {"configsChanged()", "activeDisplayIDsChanged()"});
}

std::vector<VirtualDisplayConfig> VirtualScreensView::configs() const
{
    // With a service, its list is shown. Without one, the saved app configuration is shown
    // instead.
    if (VirtualDisplayManaging* service = coordinator_.virtualDisplayService())
        return service->configs();
    return coordinator_.appConfig().virtualDisplays;
}

void VirtualScreensView::refreshNow()
{
    refresh();
}

// A tile press takes the preset's first default size but leaves the name unchanged. A preset with
// no sizes keeps the current width and height.
void VirtualScreensView::selectTile(VirtualDisplayPreset preset)
{
    form_.selectedPreset = preset;
    const auto& sizes = defaultSizes(preset);
    if (!sizes.empty()) {
        form_.width = sizes.front().width;
        form_.height = sizes.front().height;
    }
    updateForm();
}

void VirtualScreensView::selectChip(VirtualDisplayPreset preset, const VirtualDisplayPresetSize& size)
{
    form_.selectedPreset = preset;
    form_.width = size.width;
    form_.height = size.height;
    // For example, with the default name, pressing the 16:9 chip for 3840×2160 names the form
    // "Virtual 16:9 3840×2160".
    form_.name = nameAfterChip(form_.name, preset, size.width, size.height);
    updateForm();
}

// updateForm copies form_ into the widgets and never reads them. Calls to setText are skipped when
// the name already matches, so the cursor of a name being typed stays put.
void VirtualScreensView::updateForm()
{
    for (PresetTile* tile : tiles_)
        tile->setSelected(tile->preset() == form_.selectedPreset);
    if (nameField_->text() != form_.name)
        nameField_->setText(form_.name);
    {
        // The programmatic index change is blocked, so the picker emits no signals while it is
        // synced.
        QSignalBlocker b(presetPicker_);
        presetPicker_->setCurrentIndex(presetPicker_->findData(rawValue(form_.selectedPreset)));
    }
    const QLocale locale;
    // The field being typed in is skipped. Every other field is rewritten with locale grouping.
    if (typing_ != widthField_)
        widthField_->setText(locale.toString(static_cast<qlonglong>(form_.width)));
    if (typing_ != heightField_)
        heightField_->setText(locale.toString(static_cast<qlonglong>(form_.height)));
    // Exactly one button is checked when the rate is one of 60, 75, 120 or 144; otherwise none is.
    // Every button is restyled to match its state.
    for (QAbstractButton* b : rateGroup_->buttons()) {
        const bool on = rateGroup_->id(b) == form_.refreshRate;
        b->setChecked(on);
        glassButtonStyle(b, on);
    }
    {
        // Both switches' toggled signals are blocked, so syncing them does not write back into
        // form_.
        QSignalBlocker b1(hiDPISwitch_), b2(autoCreateSwitch_);
        hiDPISwitch_->setChecked(form_.hiDPI);
        autoCreateSwitch_->setChecked(form_.autoCreateOnLaunch);
    }
    // The label shows the clamped size, while the enabled state checks the raw size. A width of
    // 100 disables the button; a width of 9000 enables it, and it reads 7680.
    createButton_->setText(createButtonText(form_.width, form_.height));
    createButton_->setEnabled(canCreate(form_.width, form_.height));
}

void VirtualScreensView::createVirtualDisplay()
{
    const VirtualDisplayConfig config = makeVirtualConfig(form_, random_);
    VirtualDisplayManaging* service = coordinator_.virtualDisplayService();
    if (!service) {
        coordinator_.setStatusMessage(QStringLiteral("虚拟显示服务 (virtualDisplayService) 尚未接入。"));
        return;
    }
    // refreshAll runs before the status is chosen, so creationFailedMessage judges room against
    // the displays as they now are.
    const std::optional<uint32_t> id = service->createVirtualDisplay(config);
    coordinator_.refreshAll();
    // A creation the configuration file did not take is reported apart from a creation the system
    // refused.
    if (!id && service->creationNotSaved())
        coordinator_.setStatusMessage(creationNotSavedMessage(config.name));
    else if (!id)
        coordinator_.setStatusMessage(creationFailedMessage(config, coordinator_.displays()));
    else
        coordinator_.setStatusMessage(QStringLiteral("已创建虚拟屏幕「") + config.name + QStringLiteral("」(CGDirectDisplayID: ")
                                          + QString::number(*id) + QStringLiteral(")"),
                                      StatusClaim::virtualScreen(config.id));
    gate_->request();
}

void VirtualScreensView::refresh()
{
    VirtualDisplayManaging* service = coordinator_.virtualDisplayService();
    notice_->setVisible(service == nullptr);
    const std::vector<VirtualDisplayConfig> list = configs();
    rebuildButton_->setEnabled(service != nullptr);
    // Destroy-all needs both a service and at least one configuration.
    destroyAllButton_->setEnabled(service != nullptr && !list.empty());
    rebuildList();
}

void VirtualScreensView::rebuildList()
{
    VirtualDisplayManaging* service = coordinator_.virtualDisplayService();
    const std::vector<VirtualDisplayConfig> list = configs();
    // Without a service the live map is empty, so every row shows as disconnected.
    const std::map<QUuid, uint32_t> live = service ? service->activeDisplayIDs() : std::map<QUuid, uint32_t>{};
    // A row's own button may have changed the list: the focus stays with that button of
    // the row made again (or goes to the row now in its place).
    FocusKeeper focus(listLayout_, "configID");
    // The old rows are hidden and deleted later, not deleted at once. The click that triggered the
    // rebuild may have come from a button inside one of these rows.
    while (QLayoutItem* item = listLayout_->takeAt(0)) {
        if (item->widget()) {
            item->widget()->hide();
            item->widget()->deleteLater();
        }
        delete item;
    }
    emptyListLabel_->setVisible(list.empty());
    listWidget_->setVisible(!list.empty());
    for (const VirtualDisplayConfig& c : list) {
        auto* row = new GlassCard(listWidget_, 12, 12, Tint(ThemeColor::primary, 0.04));
        row->setObjectName(QStringLiteral("virtualRow"));
        // This property is the key the focus keeper uses to find a row's match after the rebuild.
        // It holds the UUID in upper case without braces.
        row->setProperty("configID", c.id.toString(QUuid::WithoutBraces).toUpper());
        auto* h = new QHBoxLayout;
        h->setSpacing(12);
        const auto it = live.find(c.id);
        const bool isLive = it != live.end();
        // liveID is read only when the row is live; the 0 is never shown.
        const uint32_t liveID = isLive ? it->second : 0;
        auto* icon = new SymbolView(isLive ? QStringLiteral("rectangle.inset.filled") : QStringLiteral("rectangle.dashed"), 20,
                                    Tint(isLive ? ThemeColor::purple : ThemeColor::secondary), row);
        icon->setObjectName(QStringLiteral("stateIcon"));
        h->addWidget(icon);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(3);
        auto* line1 = new QHBoxLayout;
        line1->setSpacing(6);
        // The name gives way (elides) so the badges and the buttons stay in the card.
        auto* name = makeElidingLabel(c.name, LiquidGlassTheme::font(TextStyle::subheadline, QFont::DemiBold),
                                      Tint(ThemeColor::primary), row, 60);
        name->setObjectName(QStringLiteral("virtualName"));
        line1->addWidget(name);
        auto addBadge = [&](const QString& text, ThemeColor tint, bool prominent) {
            auto* b = new TechBadge(text, std::nullopt, Tint(tint), prominent, row);
            b->setObjectName(QStringLiteral("virtualBadge"));
            line1->addWidget(b);
        };
        addBadge(label(c.aspectPreset), ThemeColor::purple, false);
        if (c.hiDPI)
            addBadge(QStringLiteral("HiDPI"), ThemeColor::teal, true);
        if (c.autoCreateOnLaunch)
            addBadge(QStringLiteral("自启动"), ThemeColor::blue, false);
        if (isLive)
            addBadge(QStringLiteral("在线 ID ") + QString::number(liveID), ThemeColor::green, true);
        else
            addBadge(QStringLiteral("已断开"), ThemeColor::secondary, false);
        line1->addStretch();
        texts->addLayout(line1);
        auto* detail = makeWrappingLabel(configDetailLine(c),
                                         LiquidGlassTheme::monospacedDigits(LiquidGlassTheme::font(TextStyle::caption)),
                                         Tint(ThemeColor::secondary), row);
        detail->setObjectName(QStringLiteral("virtualDetail"));
        texts->addWidget(detail);
        h->addLayout(texts, 1);
        // The button follows the saved isConnected flag, not whether the screen is live right now.
        auto* connectButton = new QPushButton(c.isConnected ? QStringLiteral("断开") : QStringLiteral("连接"), row);
        connectButton->setObjectName(QStringLiteral("connectButton"));
        glassButtonStyle(connectButton, false);
        connectButton->setEnabled(service != nullptr);
        const QUuid id = c.id;
        // The lambda captures the state at build time and asks for its opposite. Each click leads
        // to a rebuild, which captures the new state.
        const bool connected = c.isConnected;
        connect(connectButton, &QPushButton::clicked, this, [this, id, connected, name = c.name] {
            if (VirtualDisplayManaging* s = coordinator_.virtualDisplayService()) {
                // setConnected returns whether the configuration file took the change. When it did
                // not, the status line says the screen stays as it was.
                const bool saved = s->setConnected(!connected, id);
                coordinator_.refreshAll();
                if (!saved)
                    coordinator_.setStatusMessage(connectionNotSavedMessage(name, !connected));
                gate_->request();
            }
        });
        h->addWidget(connectButton);
        auto* removeButton = new QPushButton(row);
        removeButton->setObjectName(QStringLiteral("removeButton"));
        removeButton->setIcon(symbolIcon(QStringLiteral("trash"), Tint(ThemeColor::red)));
        removeButton->setToolTip(QStringLiteral("永久移除虚拟屏幕"));
        glassButtonStyle(removeButton, false);
        removeButton->setEnabled(service != nullptr);
        connect(removeButton, &QPushButton::clicked, this, [this, id, name = c.name] {
            if (VirtualDisplayManaging* s = coordinator_.virtualDisplayService()) {
                // A false result means the configuration could not be removed from the file, so it
                // stays in the list.
                const bool removed = s->destroyVirtualDisplay(id);
                coordinator_.refreshAll();
                if (!removed)
                    coordinator_.setStatusMessage(removalNotSavedMessage(name));
                gate_->request();
            }
        });
        h->addWidget(removeButton);
        row->contentLayout()->addLayout(h);
        listLayout_->addWidget(row);
        // The row is shown explicitly, because a child added to a list widget that is already
        // visible stays hidden until shown.
        row->show();
    }
    // The focus is restored only after every new row exists, so it can land on the matching button
    // or on the row now in that place.
    focus.restore();
}

} // namespace velmora::app
