/*
 * Implements the shared feature-page support. The system-call table is built once, on first use,
 * into a function-local static, and every page reads that same object; FeaturePagePlatformOverride
 * copies it and assigns the copy back when destroyed. Each FeatureSettingsPage builds its scroll
 * frame and connects coordinator change signals to scheduleRefresh(), which queues at most one
 * runRefresh() per event-loop turn. SectionHeaderSlot rebuilds its header only when the icon or
 * tint key changes and otherwise edits title and subtitle in place.
 */
#include "Settings/FeaturePageSupport.h"

#include "Core/DisplayCoordinator.h"
#include "Platform/Accessibility.h"
#include "Platform/ScreenCaptureKit.h"
#include "Shell/AppShell.h"
#include "Theme/AlertPresenter.h"
#include "Theme/ElidingLabel.h"
#include "Theme/SymbolGlyphs.h"
#include "Theme/ServiceObservation.h"
#include "Theme/KeyboardFocus.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace velmora::app {

namespace {

// Each member wraps the real system call; this runs only once, when the static in
// featurePagePlatform() is first initialised.
FeaturePagePlatform makeDefaultPlatform()
{
    FeaturePagePlatform p;
    p.preflightScreenCaptureAccess = [] { return platform::cg::CGPreflightScreenCaptureAccess(); };
    p.requestScreenCaptureAccess = [] { platform::cg::CGRequestScreenCaptureAccess(); };
    p.isProcessTrusted = [] { return platform::ax::AXIsProcessTrusted(); };
    p.isProcessTrustedWithPrompt = [](bool prompt) {
        using platform::cf::Value;
        // The prompt flag goes in as the only entry of a one-entry dictionary under the
        // trusted-check prompt option key; true lets the system show its prompt.
        return platform::ax::AXIsProcessTrustedWithOptions(Value::dictionary(
            {{Value::string(platform::ax::kAXTrustedCheckOptionPrompt), Value::boolean(prompt)}}));
    };
    // Goes through the app shell rather than QDesktopServices.
    p.openURL = [](const QUrl& url) { AppShell::shared().openSystemSettings(url); };
    // The file manager is asked for the folder: selecting a file is not portable here.
    p.revealFile = [](const QString& filePath) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(filePath).absolutePath()));
    };
    p.openFolder = [](const QString& folderPath) { QDesktopServices::openUrl(QUrl::fromLocalFile(folderPath)); };
    p.savePanel = [](QWidget* parent, const QString& title, const QString& suggestedName) -> std::optional<QString> {
        const QString path = QFileDialog::getSaveFileName(parent, title, suggestedName);
        // QFileDialog returns an empty string on cancel, so an empty path never reaches callers.
        if (path.isEmpty())
            return std::nullopt;
        return path;
    };
    return p;
}

} // namespace

FeaturePagePlatform& featurePagePlatform()
{
    // Initialised once, on first call, in a thread-safe way (C++11); every page and override
    // shares this object, so assigning to it changes what all pages call.
    static FeaturePagePlatform platform = makeDefaultPlatform();
    return platform;
}

// Copies the whole table before tests change members through platform().
FeaturePagePlatformOverride::FeaturePagePlatformOverride() : saved_(featurePagePlatform()) {}

FeaturePagePlatformOverride::~FeaturePagePlatformOverride()
{
    // Restores by assignment. Nested overrides restore correctly only when destroyed in reverse
    // order of construction.
    featurePagePlatform() = saved_;
}

QUrl accessibilitySettingsURL()
{
    return QUrl(QStringLiteral("x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"));
}

QString describeError(const std::exception_ptr& error)
{
    try {
        // A null pointer skips the rethrow and falls through to the fixed text; non-std exceptions
        // are swallowed by catch(...) and get the same text.
        if (error)
            std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
    }
    return QStringLiteral("未知错误");
}

FeatureSettingsPage::FeatureSettingsPage(DisplayCoordinator& coordinator, const QString& objectName, QWidget* parent)
    : QWidget(parent), coordinator_(coordinator)
{
    setObjectName(objectName);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("pageScroll"));
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    makeScrollOnly(scroll_);
    auto* content = new QWidget(scroll_);
    content->setObjectName(QStringLiteral("pageColumn"));
    content->setAutoFillBackground(false);
    column_ = new QVBoxLayout(content);
    column_->setContentsMargins(20, 20, 20, 20);
    column_->setSpacing(16);
    // Keeps the cards stacked at the top when the content is shorter than the viewport.
    column_->setAlignment(Qt::AlignTop);
    scroll_->setWidget(content);
    // Leaves the viewport unpainted so whatever is drawn behind the page shows through.
    scroll_->viewport()->setAutoFillBackground(false);
    outer->addWidget(scroll_);

    // The initializer list needs every entry to have the same member-pointer type, so each signal
    // listed must share one signature; a signal with a different one will not compile here.
    for (auto signal : {&DisplayCoordinator::displaysChanged, &DisplayCoordinator::appConfigChanged,
                        &DisplayCoordinator::selectedDisplayIDChanged, &DisplayCoordinator::ddcServiceChanged,
                        &DisplayCoordinator::brightnessServiceChanged, &DisplayCoordinator::colorServiceChanged,
                        &DisplayCoordinator::xdrServiceChanged, &DisplayCoordinator::virtualDisplayServiceChanged,
                        &DisplayCoordinator::topologyServiceChanged, &DisplayCoordinator::streamingServiceChanged,
                        &DisplayCoordinator::overrideServiceChanged, &DisplayCoordinator::hotkeyOSDServiceChanged,
                        &DisplayCoordinator::modeProtectionServiceChanged,
                        &DisplayCoordinator::urlSchemeHandlerChanged, &DisplayCoordinator::statusMessageChanged})
        connect(&coordinator_, signal, this, &FeatureSettingsPage::scheduleRefresh);
    // Queued, so the first refresh() runs after construction has finished and the derived class's
    // override is in place.
    scheduleRefresh();
}

void FeatureSettingsPage::scheduleRefresh()
{
    // Coalesces signals. For example, three signals in one turn: the first sets the flag and
    // queues a run, the other two return here, and refresh() runs once.
    if (refreshQueued_)
        return;
    refreshQueued_ = true;
    QMetaObject::invokeMethod(this, &FeatureSettingsPage::runRefresh, Qt::QueuedConnection);
}

void FeatureSettingsPage::runRefresh()
{
    // Cleared before refresh() so that signals emitted during it queue another run instead of
    // being dropped.
    refreshQueued_ = false;
    refresh();
}

GlassCard* FeatureSettingsPage::addCard(const QString& objectName)
{
    // The card's parent is the column's content widget.
    auto* card = new GlassCard(column_->parentWidget(), 20, 14);
    card->setObjectName(objectName);
    column_->addWidget(card);
    return card;
}

FeatureSettingsPage::DisplaySelection FeatureSettingsPage::addDisplaySelection()
{
    GlassCard* emptyCard = addCard(QStringLiteral("emptyCard"));
    emptyCard->contentLayout()->addWidget(
        makeTextLabel(QStringLiteral("未检测到在线显示器。"), TextStyle::body, Tint(ThemeColor::secondary), emptyCard));

    auto* strip = new DisplaySelectorStrip(this);
    strip->setObjectName(QStringLiteral("displaySelector"));
    column_->addWidget(strip);
    // The selection only goes to the coordinator; its selectedDisplayIDChanged signal, connected
    // in the constructor, then schedules the refresh.
    connect(strip, &DisplaySelectorStrip::displaySelected, this,
            [this](uint32_t id) { coordinator().setSelectedDisplayID(id); });
    return {emptyCard, strip};
}

void FeatureSettingsPage::observeService(QObject* service)
{
    observeChangeSignals(service, this, "scheduleRefresh()", observed_);
}

void FeatureSettingsPage::showEvent(QShowEvent* event)
{
    // The base handler runs first, then the page hook, on every show.
    QWidget::showEvent(event);
    pageAppeared();
}

void FeatureSettingsPage::showAlert(const QString& title, const QString& message)
{
    alertPresenter().present(this, title, message);
}

SectionHeaderSlot::SectionHeaderSlot(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
}

void SectionHeaderSlot::set(const QString& icon, const QString& title, const std::optional<QString>& subtitle,
                            const Tint& tint, const QString& tintKey)
{
    // Rebuilds when there is no header yet or when the icon or tint key differs; otherwise it
    // falls through and updates the text in place.
    if (!header_ || icon != icon_ || tintKey != tintKey_) {
        icon_ = icon;
        tintKey_ = tintKey;
        if (header_) {
            // hide() takes the old header off screen at once, because deleteLater() only deletes
            // it when control returns to the event loop.
            header_->hide();
            header_->deleteLater();
        }
        header_ = new GlassSectionHeader(icon, title, subtitle, tint, this);
        header_->setObjectName(QStringLiteral("sectionHeader"));
        layout()->addWidget(header_);
        // The new header already carries the title and subtitle.
        return;
    }
    if (header_->title() != title)
        header_->setTitle(title);
    // A nullopt subtitle compares as an empty string, so nullopt against an existing empty
    // subtitle causes no setSubtitle call.
    if (header_->subtitle() != subtitle.value_or(QString()))
        header_->setSubtitle(subtitle);
}

QLabel* makeTextLabel(const QString& text, TextStyle style, const Tint& color, QWidget* parent, QFont::Weight weight)
{
    return makeWrappingLabel(text, LiquidGlassTheme::font(style, weight), color, parent);
}

QPushButton* makeGlassButton(const QString& text, const std::optional<QString>& symbol, bool prominent,
                             const std::optional<Tint>& tint, const QString& objectName, QWidget* parent)
{
    // Texts here are fixed UI texts; "&" would turn into a mnemonic, so it is escaped.
    auto* button = new QPushButton(QString(text).replace(QLatin1Char('&'), QStringLiteral("&&")), parent);
    button->setObjectName(objectName);
    // A prominent button gets a white symbol; otherwise the symbol uses the given tint or, failing
    // that, the primary colour.
    if (symbol)
        setButtonSymbol(button, *symbol, prominent ? Tint(QColor(Qt::white)) : tint.value_or(Tint(ThemeColor::primary)));
    glassButtonStyle(button, prominent, tint);
    return button;
}

void setLabelText(QLabel* label, const QString& text)
{
    // An equal text returns without calling setText.
    if (label->text() != text)
        label->setText(text);
}

} // namespace velmora::app
