/*
 * Builds the virtual-display card from two parts: a three-column grid of preset buttons, each of
 * which creates one display, and a list of saved configurations read through the coordinator's
 * virtual-display slot. Each action calls the slot when it is filled, then the coordinator's
 * refreshAll, then sets a status message when the change was not saved. refreshView compares a
 * text signature of the configurations with the last one and rebuilds the rows only when it
 * differs. Old rows are released later, so a row's own button can trigger the rebuild. With an
 * empty slot, the card lists the app configuration's saved displays with their buttons disabled.
 */
#include "MenuBar/VirtualQuickCardView.h"

#include "MenuBar/MenuBarWidgets.h"
#include "Settings/VirtualScreensLogic.h"
#include "Theme/Formatters.h"
#include "Theme/GlassComponents.h"
#include "Virtual/VirtualDisplayService.h"
#include "Theme/KeyboardFocus.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QRandomGenerator>
#include <QVBoxLayout>

namespace velmora::app {

namespace {

// The multiplication sign placed between width and height, as in 1920×1080.
const QChar kTimes(0x00D7);

QString sizeText(int64_t width, int64_t height)
{
    return QString::number(width) + kTimes + QString::number(height);
}

// One saved configuration: state icon, name and detail, connect and delete.
class ConfigRow : public InsetPanel {
public:
    // A row holds only widgets. refreshView wires its buttons and captures the configuration by
    // value.
    ConfigRow(const VirtualDisplayConfig& config, bool active, bool slotFilled, QWidget* parent) : InsetPanel(parent)
    {
        setAttribute(Qt::WA_TranslucentBackground);
        setObjectName(QStringLiteral("virtualConfigRow"));
        // This property name is the one refreshView gives its FocusKeeper. The uppercase,
        // brace-free UUID lets the keeper match a new row to the same configuration after a
        // rebuild.
        setProperty("configId", config.id.toString(QUuid::WithoutBraces).toUpper());
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(8, 6, 8, 6);
        row->setSpacing(8);
        // A filled purple icon marks a configuration the slot reports as active; otherwise the
        // icon is a dashed outline in the secondary colour.
        stateIcon = new SymbolView(active ? QStringLiteral("rectangle.inset.filled") : QStringLiteral("rectangle.dashed"),
                                   12, active ? Tint(ThemeColor::purple) : Tint(ThemeColor::secondary), this);
        stateIcon->setObjectName(QStringLiteral("stateIcon"));
        row->addWidget(stateIcon, 0, Qt::AlignVCenter);
        auto* text = new QVBoxLayout;
        text->setSpacing(1);
        name = new ElidedLabel(config.name, LiquidGlassTheme::font(TextStyle::caption, QFont::Medium),
                               Tint(ThemeColor::primary), 1, this);
        detail = makePlainLabel(virtualConfigDetail(config),
                                LiquidGlassTheme::monospacedDigits(LiquidGlassTheme::font(TextStyle::caption2)),
                                Tint(ThemeColor::secondary), this);
        detail->setObjectName(QStringLiteral("detail"));
        text->addWidget(name);
        text->addWidget(detail);
        row->addLayout(text, 1);
        // The label offers the opposite of the saved state: disconnect for a connected
        // configuration, connect otherwise.
        connectButton = new QPushButton(config.isConnected ? QStringLiteral("断开") : QStringLiteral("连接"), this);
        connectButton->setObjectName(QStringLiteral("connectButton"));
        connectButton->setFont(LiquidGlassTheme::font(TextStyle::caption2));
        glassButtonStyle(connectButton, false);
        // Both buttons are enabled only when refreshView passes a filled slot. Rows shown from the
        // app configuration alone therefore cannot be acted on.
        connectButton->setEnabled(slotFilled);
        deleteButton = new QPushButton(this);
        deleteButton->setObjectName(QStringLiteral("deleteButton"));
        glassButtonStyle(deleteButton, false, Tint(ThemeColor::red));
        setButtonSymbol(deleteButton, QStringLiteral("trash"), Tint(ThemeColor::red), 11);
        deleteButton->setToolTip(QStringLiteral("删除此虚拟屏幕"));
        deleteButton->setEnabled(slotFilled);
        row->addWidget(connectButton, 0, Qt::AlignVCenter);
        row->addWidget(deleteButton, 0, Qt::AlignVCenter);
    }

    SymbolView* stateIcon;
    ElidedLabel* name;
    QLabel* detail;
    QPushButton* connectButton;
    QPushButton* deleteButton;

};

} // namespace

const std::vector<QuickVirtualPreset>& quickVirtualPresets()
{
    // A function-local static is built on the first call and shared after that. Its order sets the
    // grid at three per row, so the six presets make two rows.
    static const std::vector<QuickVirtualPreset> presets{
        {QStringLiteral("16:9 1080p"), VirtualDisplayPreset::ratio16x9, 1920, 1080},
        {QStringLiteral("16:9 1440p"), VirtualDisplayPreset::ratio16x9, 2560, 1440},
        {QStringLiteral("16:9 4K"), VirtualDisplayPreset::ratio16x9, 3840, 2160},
        {QStringLiteral("16:10 1600p"), VirtualDisplayPreset::ratio16x10, 2560, 1600},
        {QStringLiteral("21:9 带鱼屏"), VirtualDisplayPreset::ratio21x9, 3440, 1440},
        {QStringLiteral("32:9 超宽屏"), VirtualDisplayPreset::ratio32x9, 5120, 1440},
    };
    return presets;
}

VirtualDisplayConfig makeQuickVirtualConfig(const QString& label, VirtualDisplayPreset preset, int64_t width,
                                            int64_t height)
{
    VirtualDisplayConfig config;
    // Each call draws a fresh UUID, so pressing one preset twice yields two separate
    // configurations, each named like "Virtual 16:9 4K".
    config.id = QUuid::createUuid();
    config.name = QStringLiteral("Virtual ") + label;
    config.width = width;
    config.height = height;
    config.refreshRate = 60;
    config.hiDPI = true;
    config.aspectPreset = preset;
    config.vendorID = kVirtualDisplayVendorID;
    config.productID = kVirtualDisplayProductID;
    config.serialNum = 1000 + QRandomGenerator::global()->bounded(999000u); // 1000 ... 999 999
    config.autoCreateOnLaunch = false;
    config.isConnected = true;
    return config;
}

QString virtualConfigDetail(const VirtualDisplayConfig& config)
{
    // For 2560 by 1440 at 59.94 Hz with HiDPI the result is "2560×1440 · 59 Hz · HiDPI".
    QString text = sizeText(config.width, config.height) + QStringLiteral(" · ") +
                   formatTruncatedInteger(config.refreshRate) + QStringLiteral(" Hz");
    if (config.hiDPI)
        text += QStringLiteral(" · HiDPI");
    return text;
}

VirtualQuickCardView::VirtualQuickCardView(DisplayCoordinator& coordinator, QWidget* parent)
    : QWidget(parent), coordinator_(coordinator)
{
    setObjectName(QStringLiteral("virtualQuickCard"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // The whole view is one glass card that fills the widget without margins. Every later widget
    // is parented to the card and added to its content layout.
    card_ = new GlassCard(this, 20, 14);
    outer->addWidget(card_);

    auto* header = new QHBoxLayout;
    header->setSpacing(6);
    header->addWidget(new SymbolView(QStringLiteral("rectangle.badge.plus"), 13, Tint(ThemeColor::accent), card_));
    header->addWidget(makePlainLabel(QStringLiteral("虚拟屏幕快建"),
                                     LiquidGlassTheme::font(TextStyle::subheadline, QFont::DemiBold),
                                     Tint(ThemeColor::primary), card_));
    header->addStretch(1);
    // The badge starts empty; the refreshView call at the end of the constructor gives it its
    // first text.
    badge_ = new TechBadge({}, std::nullopt, Tint(ThemeColor::orange), false, card_);
    badge_->setObjectName(QStringLiteral("virtualBadge"));
    header->addWidget(badge_);
    card_->contentLayout()->addLayout(header);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(6);
    grid->setVerticalSpacing(6);
    int index = 0;
    for (const QuickVirtualPreset& preset : quickVirtualPresets()) {
        // Each button's face is two centred labels, and finishFace must run after they exist so
        // clicks reach the button. The lambda copies the preset, so it does not depend on the loop
        // variable.
        auto* button = new ContentButton(card_);
        button->setObjectName(QStringLiteral("preset:") + preset.title);
        auto* face = new QVBoxLayout(button);
        face->setContentsMargins(2, 5, 2, 5);
        face->setSpacing(2);
        auto* title = makePlainLabel(preset.title, LiquidGlassTheme::font(TextStyle::caption2, QFont::DemiBold),
                                     Tint(ThemeColor::primary), button);
        auto* size = makePlainLabel(sizeText(preset.width, preset.height),
                                    LiquidGlassTheme::monospacedDigits(LiquidGlassTheme::fontOfSize(9)),
                                    Tint(ThemeColor::secondary), button);
        title->setAlignment(Qt::AlignCenter);
        size->setAlignment(Qt::AlignCenter);
        face->addWidget(title);
        face->addWidget(size);
        button->finishFace();
        button->setGlass(true);
        button->setToolTip(QStringLiteral("快速创建 ") + sizeText(preset.width, preset.height) +
                           QStringLiteral(" HiDPI 虚拟屏幕"));
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        // The small minimum width, together with equal column stretches, lets the three columns
        // share the card width evenly even when a label is wider than its share.
        button->setMinimumWidth(10);
        connect(button, &QAbstractButton::clicked, this,
                [this, preset] { createQuickVirtualDisplay(preset.title, preset.preset, preset.width, preset.height); });
        // The grid fills left to right, three per row; index 4 lands at row 1, column 1.
        grid->addWidget(button, index / 3, index % 3);
        ++index;
    }
    for (int c = 0; c < 3; ++c)
        grid->setColumnStretch(c, 1);
    card_->contentLayout()->addLayout(grid);

    divider_ = new HairlineDivider(0.3, card_);
    card_->contentLayout()->addWidget(divider_);
    rows_ = new QWidget(card_);
    rows_->setObjectName(QStringLiteral("virtualRows"));
    rowsLayout_ = new QVBoxLayout(rows_);
    rowsLayout_->setContentsMargins(0, 0, 0, 0);
    rowsLayout_->setSpacing(6);
    card_->contentLayout()->addWidget(rows_);
    // Running once here makes the badge, divider and rows match the slot before the card is first
    // shown.
    refreshView();
}

std::vector<VirtualDisplayConfig> VirtualQuickCardView::virtualConfigs() const
{
    // A filled slot's list wins; otherwise the app configuration's saved list is shown.
    if (VirtualDisplayManaging* service = coordinator_.virtualDisplayService())
        return service->configs();
    return coordinator_.appConfig().virtualDisplays;
}

void VirtualQuickCardView::createQuickVirtualDisplay(const QString& label, VirtualDisplayPreset preset,
                                                     int64_t width, int64_t height)
{
    const VirtualDisplayConfig config = makeQuickVirtualConfig(label, preset, width, height);
    VirtualDisplayManaging* service = coordinator_.virtualDisplayService();
    if (!service) {
        coordinator_.setStatusMessage(QStringLiteral("虚拟显示服务 (virtualDisplayService) 尚未接入，无法创建 ") +
                                      sizeText(width, height) + QStringLiteral("。"));
        return;
    }
    // The refresh runs whatever the result, and the message is then chosen from three outcomes.
    // The first is not saved, when there is no ID and creationNotSaved is set. The second is a
    // plain failure. The third is success, which reports the new ID and is passed with a
    // StatusClaim built from the configuration's UUID.
    const std::optional<uint32_t> displayID = service->createVirtualDisplay(config);
    coordinator_.refreshAll();
    if (!displayID && service->creationNotSaved())
        coordinator_.setStatusMessage(creationNotSavedMessage(config.name));
    else if (!displayID)
        coordinator_.setStatusMessage(QStringLiteral("创建虚拟屏幕失败，请检查系统权限或参数。"));
    else
        coordinator_.setStatusMessage(QStringLiteral("已创建虚拟屏幕「") + config.name + QStringLiteral("」(ID: ") +
                                          QString::number(*displayID) + QLatin1Char(')'),
                                      StatusClaim::virtualScreen(config.id));
}

void VirtualQuickCardView::toggleConnection(const VirtualDisplayConfig& config)
{
    VirtualDisplayManaging* service = coordinator_.virtualDisplayService();
    // The config is the copy captured when the row was built, so the request is the inverse of its
    // state at that time. Without a slot, saved counts as true: only the refresh runs and no
    // message appears.
    const bool saved = !service || service->setConnected(!config.isConnected, config.id);
    coordinator_.refreshAll();
    if (!saved)
        coordinator_.setStatusMessage(connectionNotSavedMessage(config.name, !config.isConnected));
}

void VirtualQuickCardView::deleteConfig(const VirtualDisplayConfig& config)
{
    VirtualDisplayManaging* service = coordinator_.virtualDisplayService();
    // As with toggling, an empty slot means no removal call and no message. A false result from
    // the slot reports that the removal was not saved.
    const bool removed = !service || service->destroyVirtualDisplay(config.id);
    coordinator_.refreshAll();
    if (!removed)
        coordinator_.setStatusMessage(removalNotSavedMessage(config.name));
}

void VirtualQuickCardView::refreshView()
{
    VirtualDisplayManaging* service = coordinator_.virtualDisplayService();
    const std::vector<VirtualDisplayConfig> configs = virtualConfigs();
    // The badge is updated on every call, even when the signature check below leaves the rows as
    // they are. With a slot it shows a purple count; without one it shows an orange waiting badge.
    if (service)
        badge_->set(QString::number(configs.size()) + QStringLiteral(" 个配置"), std::nullopt,
                    Tint(ThemeColor::purple), true);
    else
        badge_->set(QStringLiteral("等待接入"), std::nullopt, Tint(ThemeColor::orange), false);

    const std::map<QUuid, uint32_t> active = service ? service->activeDisplayIDs() : std::map<QUuid, uint32_t>{};
    // The signature covers slot presence and, for each configuration, its UUID, name, detail text,
    // connection flag and active flag, e.g. "S|{…}Virtual 16:9 4K3840×2160 · 60 Hz · HiDPIca;".
    // When it matches the last one the existing rows and their focus are left alone.
    QString signature = service ? QStringLiteral("S|") : QStringLiteral("-|");
    for (const VirtualDisplayConfig& config : configs)
        signature += config.id.toString() + config.name + virtualConfigDetail(config) +
                     (config.isConnected ? QStringLiteral("c") : QStringLiteral("d")) +
                     (active.count(config.id) ? QStringLiteral("a;") : QStringLiteral(";"));
    if (signature == rowSignature_)
        return;
    rowSignature_ = signature;
    // Rows go later: this may run because a row's own button changed the list. The focus
    // stays with the row's button (or goes to the row now in its place).
    FocusKeeper focus(rowsLayout_, "configId");
    // An empty list hides the divider and the rows container, so the card ends at the preset grid.
    divider_->setVisible(!configs.empty());
    rows_->setVisible(!configs.empty());
    releaseLayoutItems(rowsLayout_);
    for (const VirtualDisplayConfig& config : configs) {
        // A row counts as active only when a slot exists and its activeDisplayIDs map holds the
        // configuration's UUID.
        auto* row = new ConfigRow(config, service && active.count(config.id), service != nullptr, rows_);
        connect(row->connectButton, &QPushButton::clicked, this, [this, config] { toggleConnection(config); });
        connect(row->deleteButton, &QPushButton::clicked, this, [this, config] { deleteConfig(config); });
        rowsLayout_->addWidget(row);
    }
    // This must follow the loop, since before it no new row exists to receive the focus.
    focus.restore();
}

} // namespace velmora::app
