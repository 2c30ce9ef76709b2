/*
 * Builds the general settings page as four cards and keeps them in step with the coordinator's
 * AppConfig and the system login item. The constructor builds the widgets once and connects each
 * control to a handler that writes AppConfig through updateAppConfig or acts directly (clipboard,
 * folder reveal, URL test). refresh() later pushes state back into the widgets with signals
 * blocked, so showing a value never re-fires a handler. The launch-at-login switch shows
 * loginItemOn_, which readLoginItem() reloads from the system when the page appears or its window
 * is activated while visible. Test buttons and status dots are kept in vectors so refresh() can
 * enable and recolour them by index.
 */
#include "Settings/GeneralSettingsView.h"

#include "Core/DisplayCoordinator.h"
#include "Core/PersistenceStore.h"
#include "Platform/ServiceManagement.h"
#include "Theme/ElidingLabel.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace velmora::app {

namespace {

// Sets the box without emitting toggled, so refresh() can show stored state without writing it
// back into AppConfig or registering the login item again.
void setChecked(QCheckBox* box, bool on)
{
    QSignalBlocker blocker(box);
    box->setChecked(on);
}

// The family is requested by name and the Monospace style hint is set as well, so Qt's font
// matching falls back to a fixed-pitch face where no font of that name exists.
QFont monospaced(int pixelSize)
{
    QFont font(QStringLiteral("monospace"));
    font.setStyleHint(QFont::Monospace);
    font.setPixelSize(pixelSize);
    return font;
}

} // namespace

GeneralSettingsView::GeneralSettingsView(DisplayCoordinator& coordinator, QWidget* parent)
    : FeatureSettingsPage(coordinator, QStringLiteral("settingsPage_general"), parent)
{
    // start-up
    GlassCard* startup = addCard(QStringLiteral("startupCard"));
    startup->contentLayout()->addWidget(new GlassSectionHeader(QStringLiteral("gearshape.2.fill"), QStringLiteral("启动与默认显示行为"),
                                              QStringLiteral("管理开机自启、默认分辨率列表行为及全局偏好"),
                                              Tint(ThemeColor::accent), startup));
    launchAtLogin_ = new QCheckBox(QStringLiteral("登录时自动启动 Velmora (Launch at Login)"), startup);
    launchAtLogin_->setObjectName(QStringLiteral("launchAtLoginToggle"));
    startup->addWidget(launchAtLogin_);
    loginStatus_ = makeTextLabel(QString(), TextStyle::caption, Tint(ThemeColor::secondary), startup);
    loginStatus_->setObjectName(QStringLiteral("loginStatus"));
    startup->contentLayout()->addWidget(loginStatus_);
    hiddenModes_ = new QCheckBox(QStringLiteral("默认显示所有隐藏 / 私有分辨率模式 (CGS Private Modes)"), startup);
    hiddenModes_->setObjectName(QStringLiteral("hiddenModesToggle"));
    startup->addWidget(hiddenModes_);
    // loginItemOn_ is set before registration is tried, so the refresh that applyLaunchAtLogin
    // schedules shows the person's choice even when registration throws; the config keeps the
    // choice whatever the system answers.
    connect(launchAtLogin_, &QCheckBox::toggled, this, [this](bool on) {
        loginItemOn_ = on;
        this->coordinator().updateAppConfig([on](AppConfig& c) { c.launchAtLogin = on; });
        applyLaunchAtLogin(on);
    });
    // Only stores the preference; this page starts nothing else when it changes.
    connect(hiddenModes_, &QCheckBox::toggled, this, [this](bool on) {
        this->coordinator().updateAppConfig([on](AppConfig& c) { c.showHiddenResolutions = on; });
    });

    // configuration file
    GlassCard* configCard = addCard(QStringLiteral("configFileCard"));
    configCard->contentLayout()->addWidget(new GlassSectionHeader(
        QStringLiteral("folder.badge.gearshape"), QStringLiteral("配置文件存储"),
        QStringLiteral("所有显示器配置、收藏分辨率、快捷键与虚拟屏幕设置均实时写入 JSON"), Tint(ThemeColor::teal),
        configCard));
    auto* pathRow = new QWidget(configCard);
    auto* pathLayout = new QHBoxLayout(pathRow);
    pathLayout->setContentsMargins(0, 0, 0, 0);
    pathLayout->setSpacing(10);
    // The path is the user's data (a home or data folder may hold a name of any length):
    // it wraps anywhere within the row rather than widening the page, and stays whole and
    // selectable.
    auto* path = makeWrappingLabel(QString(), monospaced(12), Tint(ThemeColor::primary), pathRow);
    path->setSelectable(true);
    path_ = path;
    path_->setObjectName(QStringLiteral("configPath"));
    path_->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 8px; padding: 6px; }")
                             .arg(LiquidGlassTheme::css(Tint(ThemeColor::primary, 0.05).resolve())));
    pathLayout->addWidget(path_, 1);
    auto* copyPath = makeGlassButton(QStringLiteral("复制路径"), QStringLiteral("doc.on.doc"), false, std::nullopt,
                                     QStringLiteral("copyPathButton"), pathRow);
    pathLayout->addWidget(copyPath);
    auto* reveal = makeGlassButton(QStringLiteral("在 Finder 中显示"), QStringLiteral("folder"), true, std::nullopt,
                                   QStringLiteral("revealButton"), pathRow);
    pathLayout->addWidget(reveal);
    configCard->contentLayout()->addWidget(pathRow);
    // The path is fetched from the persistence store on each click instead of being captured at
    // build time, so it always matches what the store reports at that moment.
    connect(copyPath, &QPushButton::clicked, this, [this] {
        QClipboard* clipboard = QApplication::clipboard();
        clipboard->clear();
        clipboard->setText(this->coordinator().persistence().configFilePath());
        this->coordinator().setStatusMessage(QStringLiteral("已复制配置文件路径"));
    });
    connect(reveal, &QPushButton::clicked, this, [this] { revealConfigFile(); });

    // URL scheme
    GlassCard* urlCard = addCard(QStringLiteral("urlSchemeCard"));
    urlCard->contentLayout()->addWidget(new GlassSectionHeader(QStringLiteral("link"), QStringLiteral("velmora:// URL Scheme 自动化接口"),
                                              QStringLiteral("可通过快捷指令、Raycast、Alfred 或终端 open 命令控制 Velmora"),
                                              Tint(ThemeColor::indigo), urlCard));
    // Numbers the example rows for their object names; the same variable is reset and reused for
    // the service grid below.
    int index = 0;
    for (const URLExample& example : urlExamples()) {
        auto* row = new GlassCard(urlCard, 10, 8, Tint(ThemeColor::primary, 0.04));
        row->setObjectName(QStringLiteral("urlExample_%1").arg(index));
        auto* line = new QWidget(row);
        auto* layout = new QHBoxLayout(line);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(10);
        auto* texts = new QWidget(line);
        auto* textsLayout = new QVBoxLayout(texts);
        textsLayout->setContentsMargins(0, 0, 0, 0);
        textsLayout->setSpacing(2);
        textsLayout->addWidget(makePlainLabel(example.title, LiquidGlassTheme::font(TextStyle::caption, QFont::DemiBold),
                                              Tint(ThemeColor::primary), texts));
        auto* url = makePlainLabel(example.url, monospaced(11), Tint(ThemeColor::secondary), texts);
        url->setObjectName(QStringLiteral("exampleURL"));
        url->setTextInteractionFlags(Qt::TextSelectableByMouse);
        textsLayout->addWidget(url);
        layout->addWidget(texts);
        layout->addStretch(1);
        auto* copy = makeGlassButton(QStringLiteral("复制"), QStringLiteral("doc.on.doc"), false, std::nullopt,
                                     QStringLiteral("copyURLButton"), line);
        copy->setFont(LiquidGlassTheme::font(TextStyle::caption));
        layout->addWidget(copy);
        auto* test = makeGlassButton(QStringLiteral("测试"), std::nullopt, false, std::nullopt,
                                     QStringLiteral("testURLButton"), line);
        layout->addWidget(test);
        // Kept so that refresh() can enable or disable every test button at once, depending on
        // whether a URL handler is attached.
        testButtons_.push_back(test);
        row->contentLayout()->addWidget(line);
        urlCard->contentLayout()->addWidget(row);
        // Copied into a local QString so that each of the two lambdas below captures its own
        // value, tying every button to the URL of its own row.
        const QString text = example.url;
        connect(copy, &QPushButton::clicked, this, [this, text] {
            QClipboard* clipboard = QApplication::clipboard();
            clipboard->clear();
            clipboard->setText(text);
            this->coordinator().setStatusMessage(QStringLiteral("已复制 URL: ") + text);
        });
        connect(test, &QPushButton::clicked, this, [this, text] {
            // Parsed in strict mode; a URL that does not parse makes the click do nothing, without
            // even a status message.
            const QUrl target(text, QUrl::StrictMode);
            if (!target.isValid())
                return;
            // The handler is looked up on each click, so one attached after the page was built is
            // used without rebuilding the rows.
            URLSchemeHandling* handler = this->coordinator().urlSchemeHandler();
            if (!handler) {
                this->coordinator().setStatusMessage(QStringLiteral("urlSchemeHandler 尚未接入"));
                return;
            }
            // handleURL's boolean only picks the status line; the page itself schedules no refresh
            // here.
            const bool ok = handler->handleURL(target);
            this->coordinator().setStatusMessage(ok ? QStringLiteral("已执行 URL: ") + text
                                                    : QStringLiteral("URL 执行返回失败"));
        });
        ++index;
    }

    // services
    GlassCard* services = addCard(QStringLiteral("servicesDiagnosticCard"));
    services->contentLayout()->addWidget(new GlassSectionHeader(QStringLiteral("stethoscope"), QStringLiteral("核心服务模块状态"),
                                               QStringLiteral("显示 VevozerEdod 各可插拔子系统当前连接状态"),
                                               Tint(ThemeColor::green), services));
    auto* grid = new QWidget(services);
    auto* gridLayout = new QGridLayout(grid);
    gridLayout->setContentsMargins(0, 0, 0, 0);
    gridLayout->setSpacing(8);
    // Reset to zero so the cells are numbered and placed from the start of the grid.
    index = 0;
    for (const ServiceSlotDiagnostic& slot : serviceSlotDiagnostics()) {
        auto* cell = new GlassCard(grid, 8, 6, Tint(ThemeColor::primary, 0.04));
        cell->setObjectName(QStringLiteral("slotCell_%1").arg(index));
        auto* line = new QWidget(cell);
        auto* layout = new QHBoxLayout(line);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(6);
        auto* dot = new QWidget(line);
        dot->setObjectName(QStringLiteral("slotDot"));
        dot->setFixedSize(7, 7);
        layout->addWidget(dot);
        auto* label = makePlainLabel(slot.label, LiquidGlassTheme::font(TextStyle::caption2), Tint(ThemeColor::primary), line);
        label->setWordWrap(false);
        layout->addWidget(label);
        layout->addStretch(1);
        cell->contentLayout()->addWidget(line);
        // Three cells per row: index 4, for example, gives row 4 / 3 = 1 and column 4 % 3 = 1, the
        // middle cell of the second row.
        gridLayout->addWidget(cell, index / 3, index % 3);
        // dots_ is filled in table order, which refresh() relies on to pair dots_[i] with
        // serviceSlotDiagnostics()[i].
        dots_.push_back(dot);
        ++index;
    }
    // Equal stretch keeps the three columns the same width whatever the lengths of the labels.
    for (int c = 0; c < 3; ++c)
        gridLayout->setColumnStretch(c, 1);
    services->contentLayout()->addWidget(grid);
    column()->addStretch(1);
}

// Registers or unregisters the main app as a login item and leaves a message for the caption under
// the switch. Both exception branches still report the setting as saved and append the error's
// text; neither changes loginItemOn_ or the stored config. The refresh is scheduled after every
// outcome, so the caption always shows the latest message.
void GeneralSettingsView::applyLaunchAtLogin(bool enabled)
{
    platform::sm::SMAppService service = platform::sm::SMAppService::mainApp();
    try {
        if (enabled) {
            service.register_();
            loginStatusMessage_ = QStringLiteral("已向 macOS 注册登录启动项。");
        } else {
            service.unregister();
            loginStatusMessage_ = QStringLiteral("已取消注册登录启动项。");
        }
    } catch (const platform::sm::SMAppServiceError& error) {
        loginStatusMessage_ = QStringLiteral("登录启动项状态已保存（打包为签名的 .app Bundle 后系统注册将完全生效: ") +
                              error.localizedDescription() + QStringLiteral("）。");
    } catch (...) {
        loginStatusMessage_ = QStringLiteral("登录启动项状态已保存（打包为签名的 .app Bundle 后系统注册将完全生效: ") +
                              describeError(std::current_exception()) + QStringLiteral("）。");
    }
    scheduleRefresh();
}

// Replaces loginItemOn_ with the system's current status, so a login item changed outside the app
// overrides the last choice made on this page; only the enabled status counts as on.
void GeneralSettingsView::readLoginItem()
{
    loginItemOn_ = platform::sm::SMAppService::mainApp().status() == platform::sm::SMAppServiceStatus::enabled;
    scheduleRefresh();
}

// Each appearance of the page re-reads the login item before the switch is shown.
void GeneralSettingsView::pageAppeared()
{
    readLoginItem();
}

// Window activation re-reads the login item only while the page is visible; the event always
// continues to the base class, so its own handling is kept.
bool GeneralSettingsView::event(QEvent* event)
{
    if (event->type() == QEvent::WindowActivate && isVisible())
        readLoginItem();
    return FeatureSettingsPage::event(event);
}

// The folder is created first so that opening it can work on a first run, before any configuration
// file has been written. An existing file is revealed itself; otherwise only its folder is opened.
void GeneralSettingsView::revealConfigFile()
{
    const QString path = coordinator().persistence().configFilePath();
    const QString folder = QFileInfo(path).absolutePath();
    QDir().mkpath(folder); // a failure shows as the folder not opening
    if (QFileInfo::exists(path))
        featurePagePlatform().revealFile(path);
    else
        featurePagePlatform().openFolder(folder);
}

// Writes every widget from the current state; the handlers here ask for it through scheduleRefresh
// rather than calling it.
void GeneralSettingsView::refresh()
{
    const AppConfig& config = coordinator().appConfig();
    setChecked(launchAtLogin_, loginItemOn_);
    setChecked(hiddenModes_, config.showHiddenResolutions);
    setLabelText(loginStatus_, loginStatusMessage_);
    // The caption stays hidden until applyLaunchAtLogin has produced a message, that is until the
    // switch is first used in this session.
    loginStatus_->setVisible(!loginStatusMessage_.isEmpty());
    setLabelText(path_, coordinator().persistence().configFilePath());
    // Checked once per refresh and applied to every test button, so all of them follow the one
    // handler slot together.
    const bool handler = coordinator().urlSchemeHandler() != nullptr;
    for (QPushButton* test : testButtons_)
        test->setEnabled(handler);
    const auto& diagnostics = serviceSlotDiagnostics();
    // Bounded by both sizes, so a dot list shorter than the table never indexes past its end.
    for (size_t i = 0; i < diagnostics.size() && i < dots_.size(); ++i) {
        const bool filled = diagnostics[i].isFilled(coordinator());
        // The result is kept as a dynamic property as well as a colour, so the state can be read
        // back from the widget itself.
        dots_[i]->setProperty("filled", filled);
        // Filled slots are painted green and empty ones orange; a 3 px radius on the 7 px square
        // makes the dot nearly round.
        dots_[i]->setStyleSheet(QStringLiteral("background: %1; border-radius: 3px;")
                                    .arg(LiquidGlassTheme::css(
                                        LiquidGlassTheme::color(filled ? ThemeColor::green : ThemeColor::orange))));
    }
}

} // namespace velmora::app
