/*
 * The settings window root is a splitter with the tab sidebar and its status footer on the left,
 * and the detail pane on the right holding the title, refresh button, status banner and the
 * current page. Choosing a sidebar row makes `buildPage` replace the hosted page using the
 * factory. Changes from the coordinator and from the virtual-display service go through
 * `markDirty`, which queues one `refresh` per event-loop turn to update the footer counts and the
 * banner. Showing the window from code makes the app a regular, active app; hiding it schedules a
 * check that may switch it back to accessory.
 */
#include "Settings/SettingsRootView.h"

#include "Core/DisplayCoordinator.h"
#include "Models/DisplayText.h"
#include "Settings/SettingsPageFactory.h"
#include "Shell/AppShell.h"
#include "Theme/ElidingLabel.h"
#include "Theme/KeyboardFocus.h"
#include "Theme/LiquidGlassTheme.h"
#include "Theme/SymbolGlyphs.h"
#include "Theme/TabOrder.h"
#include "Theme/UiDelays.h"

#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QListWidget>
#include <QMetaMethod>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QShowEvent>
#include <QSplitter>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QVBoxLayout>

namespace velmora::app {

// --- small pieces of the frame ----------------------------------------------------------

class StatusDot : public QWidget {
public:
    explicit StatusDot(QWidget* parent) : QWidget(parent) { setFixedSize(7, 7); }
    void setColor(const QColor& color)
    {
        // Setting the same colour again triggers no repaint.
        if (color == color_)
            return;
        color_ = color;
        update();
    }
    QColor color() const { return color_; }

protected:
    // An antialiased, borderless disc filling the 7×7 widget.
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(color_);
        p.drawEllipse(rect());
    }

private:
    QColor color_;
};

// The sidebar's rows as the style sheet draws them, and the focus ring on the current
// row while the keyboard has the list: otherwise the focused row looks like one that is
// merely selected, and Up and Down seem to act on nothing.
class SidebarRowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        // The style-sheet row is painted first and the ring goes on top; its radius of 7 matches
        // the items' 7px `border-radius`.
        QStyledItemDelegate::paint(painter, option, index);
        if ((option.state & QStyle::State_HasFocus) && showsKeyboardFocus(option.widget))
            LiquidGlassTheme::paintFocusRing(*painter, QRectF(option.rect), 7);
    }
};

class SettingsStatusBanner : public QWidget {
public:
    // Icon, message and close button in a row. The message takes the spare width, so the close
    // button sits at the right edge.
    explicit SettingsStatusBanner(QWidget* parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("statusBanner"));
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(14, 8, 14, 8);
        row->setSpacing(8);
        icon_ = new SymbolView(QStringLiteral("info.circle.fill"), 13, Tint(ThemeColor::accent), this);
        icon_->setObjectName(QStringLiteral("statusBannerIcon"));
        // Messages quote display names of any length: the text wraps, anywhere if it must.
        text_ = new WrappingLabel(this);
        text_->setObjectName(QStringLiteral("statusBannerText"));
        text_->setFont(LiquidGlassTheme::font(TextStyle::caption));
        close_ = new QToolButton(this);
        close_->setObjectName(QStringLiteral("statusBannerClose"));
        plainButtonStyle(close_);
        setButtonSymbol(close_, QStringLiteral("xmark"), Tint(ThemeColor::secondary), 11);
        close_->setCursor(Qt::PointingHandCursor);
        row->addWidget(icon_);
        row->addWidget(text_, 1);
        row->addWidget(close_);
    }
    // The status line quotes names (display names, names from URLs): one line, as typed.
    void setMessage(const QString& message) { text_->setText(oneLineText(message)); }
    // Exposed so the root view can link a click to clearing the coordinator's status message.
    QToolButton* closeButton() const { return close_; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The banner paints its own rounded glass with a faint (15%) accent tint behind its
        // children.
        LiquidGlassTheme::paintGlass(p, QRectF(rect()), 12, Tint(ThemeColor::accent).opacity(0.15));
    }

private:
    SymbolView* icon_ = nullptr;
    QLabel* text_ = nullptr;
    QToolButton* close_ = nullptr;
};

// --- the view ---------------------------------------------------------------------------

SettingsRootView::SettingsRootView(DisplayCoordinator& coordinator, QWidget* parent)
    : QWidget(parent), coordinator_(coordinator)
{
    setObjectName(QStringLiteral("SettingsRootView"));
    setMinimumSize(kMinimumWidth, kMinimumHeight);

    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* split = new QSplitter(Qt::Horizontal, this);
    split->setObjectName(QStringLiteral("splitView"));
    // Neither pane can be dragged down to zero width; the sidebar also keeps to its minimum and
    // maximum widths.
    split->setChildrenCollapsible(false);
    outer->addWidget(split);

    // Sidebar: the nine pages, then the footer.
    auto* sidebar = new QWidget(split);
    sidebar->setObjectName(QStringLiteral("sidebar"));
    sidebar->setMinimumWidth(kSidebarMinimumWidth);
    sidebar->setMaximumWidth(kSidebarMaximumWidth);
    auto* sidebarColumn = new QVBoxLayout(sidebar);
    sidebarColumn->setContentsMargins(0, 0, 0, 0);
    sidebarColumn->setSpacing(0);
    sidebarList_ = new QListWidget(sidebar);
    sidebarList_->setObjectName(QStringLiteral("sidebarList"));
    sidebarList_->setFrameShape(QFrame::NoFrame);
    sidebarList_->setIconSize(QSize(16, 16));
    sidebarList_->setSpacing(1);
    // The delegate is a child of the list, so the two are deleted together.
    sidebarList_->setItemDelegate(new SidebarRowDelegate(sidebarList_));
    // A plain `QWidget` paints a style-sheet background only with this attribute set.
    sidebar->setAttribute(Qt::WA_StyledBackground);
    // Selected rows keep the normal text colour and differ only in the accent fill. `outline: 0`
    // removes the default dotted focus frame, whose job the delegate's ring takes over.
    sidebar->setStyleSheet(
        QStringLiteral("QWidget#sidebar { background: %1; }"
                       "QListWidget#sidebarList { background: transparent; border: none; padding: 6px; outline: 0; }"
                       "QListWidget#sidebarList::item { padding: 3px 6px; border-radius: 7px; color: %2; }"
                       "QListWidget#sidebarList::item:selected { background: %3; color: %2; }")
            .arg(LiquidGlassTheme::css(Tint(ThemeColor::primary).opacity(0.04).resolve()),
                 LiquidGlassTheme::css(LiquidGlassTheme::color(ThemeColor::primary)),
                 LiquidGlassTheme::css(Tint(ThemeColor::accent).opacity(0.22).resolve())));
    // One row per tab, in the order of `kAllSettingsTabs`. A row number is therefore an index into
    // that array, which the row-change handler and `setSelection` both depend on.
    for (SettingsTab tab : kAllSettingsTabs) {
        auto* item = new QListWidgetItem(symbolIcon(icon(tab), Tint(ThemeColor::accent), 16), title(tab), sidebarList_);
        item->setData(Qt::UserRole, rawValue(tab));
        item->setToolTip(title(tab));
        item->setSizeHint(QSize(0, 30));
    }
    // The list takes all spare height, which pushes the footer to the bottom of the sidebar.
    sidebarColumn->addWidget(sidebarList_, 1);

    auto* footer = new QWidget(sidebar);
    footer->setObjectName(QStringLiteral("sidebarFooter"));
    auto* footerColumn = new QVBoxLayout(footer);
    footerColumn->setContentsMargins(14, 10, 14, 10);
    footerColumn->setSpacing(6);
    auto* divider = new QFrame(footer);
    divider->setFrameShape(QFrame::HLine);
    divider->setFixedHeight(1);
    divider->setStyleSheet(QStringLiteral("background-color: %1; border: none;")
                               .arg(LiquidGlassTheme::css(Tint(ThemeColor::tertiary).opacity(0.35).resolve())));
    footerColumn->addWidget(divider);
    auto* countRow = new QHBoxLayout;
    countRow->setSpacing(6);
    // The dot and both counts are left empty here; `refresh` fills them.
    footerDot_ = new StatusDot(footer);
    footerDot_->setObjectName(QStringLiteral("footerDot"));
    footerDisplayCount_ = new QLabel(footer);
    footerDisplayCount_->setObjectName(QStringLiteral("footerDisplayCount"));
    footerDisplayCount_->setTextFormat(Qt::PlainText);
    footerDisplayCount_->setFont(LiquidGlassTheme::font(TextStyle::caption, QFont::Medium));
    countRow->addWidget(footerDot_, 0, Qt::AlignVCenter);
    countRow->addWidget(footerDisplayCount_);
    countRow->addStretch(1);
    footerColumn->addLayout(countRow);
    footerVirtualCount_ = new QLabel(footer);
    footerVirtualCount_->setObjectName(QStringLiteral("footerVirtualCount"));
    footerVirtualCount_->setTextFormat(Qt::PlainText);
    footerVirtualCount_->setFont(LiquidGlassTheme::font(TextStyle::caption2));
    footerVirtualCount_->setStyleSheet(
        QStringLiteral("color: %1;").arg(LiquidGlassTheme::css(LiquidGlassTheme::color(ThemeColor::secondary))));
    footerColumn->addWidget(footerVirtualCount_);
    sidebarColumn->addWidget(footer);

    // Detail: toolbar row (the page's title and the refresh button), banner, page.
    auto* detail = new QWidget(split);
    detail->setObjectName(QStringLiteral("detailPane"));
    auto* detailColumn = new QVBoxLayout(detail);
    detailColumn->setContentsMargins(0, 0, 0, 0);
    detailColumn->setSpacing(0);
    auto* toolbar = new QHBoxLayout;
    toolbar->setContentsMargins(18, 10, 14, 6);
    navigationTitle_ = new QLabel(detail);
    navigationTitle_->setObjectName(QStringLiteral("navigationTitle"));
    navigationTitle_->setTextFormat(Qt::PlainText);
    navigationTitle_->setFont(LiquidGlassTheme::font(TextStyle::title3, QFont::DemiBold));
    refreshButton_ = new QPushButton(QStringLiteral("刷新显示器"), detail);
    refreshButton_->setObjectName(QStringLiteral("refreshButton"));
    refreshButton_->setToolTip(QStringLiteral("重新枚举系统显示器与 DDC/CI 服务"));
    setButtonSymbol(refreshButton_, QStringLiteral("arrow.clockwise"), Tint(ThemeColor::primary));
    glassButtonStyle(refreshButton_, false);
    toolbar->addWidget(navigationTitle_);
    toolbar->addStretch(1);
    toolbar->addWidget(refreshButton_);
    detailColumn->addLayout(toolbar);

    auto* bannerRow = new QHBoxLayout;
    bannerRow->setContentsMargins(18, 10, 18, 0);
    banner_ = new SettingsStatusBanner(detail);
    bannerRow->addWidget(banner_);
    detailColumn->addLayout(bannerRow);
    // It holds one page at a time and takes all height left below the toolbar and banner.
    pageHost_ = new QVBoxLayout;
    pageHost_->setContentsMargins(0, 0, 0, 0);
    detailColumn->addLayout(pageHost_, 1);

    split->addWidget(sidebar);
    split->addWidget(detail);
    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 1);
    // The two sizes add up to 1020; the splitter scales them in proportion to the real width.
    split->setSizes({kSidebarIdealWidth, 1020 - kSidebarIdealWidth});

    connect(sidebarList_, &QListWidget::currentRowChanged, this, [this](int row) {
        // Row -1, meaning no current row, and any row past the tab list are ignored.
        if (row < 0 || row >= int(kAllSettingsTabs.size()))
            return;
        const SettingsTab tab = kAllSettingsTabs[size_t(row)];
        // Choosing the tab that is already shown does not rebuild its page.
        if (tab == selection_ && page_)
            return;
        selection_ = tab;
        buildPage();
    });
    connect(refreshButton_, &QPushButton::clicked, this, &SettingsRootView::refreshDisplays);
    connect(banner_->closeButton(), &QToolButton::clicked, this,
            [this] { coordinator_.setStatusMessage(std::nullopt); });

    connect(&coordinator_, &DisplayCoordinator::displaysChanged, this, &SettingsRootView::markDirty);
    connect(&coordinator_, &DisplayCoordinator::statusMessageChanged, this, &SettingsRootView::markDirty);
    // A replacement service must have its signals rewired before the next refresh counts its
    // displays.
    connect(&coordinator_, &DisplayCoordinator::virtualDisplayServiceChanged, this, [this] {
        observeVirtualDisplayService();
        markDirty();
    });
    observeVirtualDisplayService();

    // This normally builds the first page through the row-change handler; if row 0 was already
    // current, no signal fires and the check below builds it.
    sidebarList_->setCurrentRow(0);
    if (!page_)
        buildPage();
    // The focus starts on the sidebar, so Up and Down switch tabs straight away.
    sidebarList_->setFocus();
    // The footer and banner are filled now, without waiting for a change signal.
    refresh();
    // Pages, chips, tiles and cards are made again while the window is open.
    keepTabOrderInLayoutOrder(this);
}

void SettingsRootView::setSelection(SettingsTab tab)
{
    // The row moves through the sidebar, so the same handler builds the page and the list's
    // highlight stays in step.
    const auto it = std::find(kAllSettingsTabs.begin(), kAllSettingsTabs.end(), tab);
    sidebarList_->setCurrentRow(int(it - kAllSettingsTabs.begin()));
}

void SettingsRootView::buildPage()
{
    // The old page may be the sender of what led here: it goes once control is back in
    // the event loop, never from inside its own handler.
    if (page_) {
        // Deletion waits for the event loop, so hiding the page takes it off screen at once.
        page_->hide();
        pageHost_->removeWidget(page_);
        page_->deleteLater();
    }
    QWidget* page = makeSettingsPage(selection_, coordinator_, this);
    pageHost_->addWidget(page, 1);
    page->show();
    page_ = page;
    // The toolbar title follows the selection only once the new page is in place.
    navigationTitle_->setText(title(selection_));
}

void SettingsRootView::observeVirtualDisplayService()
{
    // Connections from the previous service to this view are cut, so a replaced service stops
    // marking the view dirty.
    if (observedVirtualService_)
        disconnect(observedVirtualService_, nullptr, this, nullptr);
    // If the new service is not a `QObject`, nothing stays observed.
    observedVirtualService_ = nullptr;
    // The service is observable when it is a QObject: every change signal it has
    // (configs, active displays) only marks this view dirty.
    auto* object = dynamic_cast<QObject*>(coordinator_.virtualDisplayService());
    if (!object)
        return;
    observedVirtualService_ = object;
    const QMetaObject* meta = object->metaObject();
    const QMetaMethod slot = metaObject()->method(metaObject()->indexOfMethod("markDirtyFromService()"));
    // Starting after `QObject`'s own methods skips its `destroyed` and `objectNameChanged`
    // signals; the latter ends in "Changed" and would otherwise match.
    for (int i = QObject::staticMetaObject.methodCount(); i < meta->methodCount(); ++i) {
        const QMetaMethod signal = meta->method(i);
        // Only signals whose names end in "Changed" count; a signal with any other name is left
        // unconnected.
        if (signal.methodType() == QMetaMethod::Signal && signal.name().endsWith("Changed"))
            connect(object, signal, this, slot);
    }
}

void SettingsRootView::markDirty()
{
    // Several changes in one handler, such as a display change plus a status message, lead to a
    // single refresh.
    if (refreshQueued_)
        return;
    refreshQueued_ = true;
    // The flag is cleared before `refresh` runs. With `this` as the context, the call is dropped
    // if the view is destroyed first.
    QMetaObject::invokeMethod(
        this,
        [this] {
            refreshQueued_ = false;
            refresh();
        },
        Qt::QueuedConnection);
}

// Everything is re-read from the coordinator each time, so extra calls only repeat the same
// values.
void SettingsRootView::refresh()
{
    const size_t count = coordinator_.displays().size();
    // Green when at least one display is online and orange when none is; the `state` property
    // records the same choice as text.
    footerDot_->setColor(LiquidGlassTheme::color(count > 0 ? ThemeColor::green : ThemeColor::orange));
    footerDot_->setProperty("state", count > 0 ? QStringLiteral("green") : QStringLiteral("orange"));
    footerDisplayCount_->setText(QStringLiteral("在线显示器: %1 台").arg(count));

    size_t virtualCount = 0;
    if (VirtualDisplayManaging* service = coordinator_.virtualDisplayService())
        virtualCount = service->activeDisplayIDs().size();
    footerVirtualCount_->setText(QStringLiteral("活动虚拟屏: %1 台").arg(virtualCount));
    // The virtual-screen line is shown only while at least one virtual display is active.
    footerVirtualCount_->setVisible(virtualCount > 0);

    const std::optional<QString>& message = coordinator_.statusMessage();
    // An empty message is treated like no message and hides the banner.
    const bool showBanner = message && !message->isEmpty();
    if (showBanner)
        banner_->setMessage(*message);
    banner_->setVisible(showBanner);
}

void SettingsRootView::refreshDisplays()
{
    coordinator_.refreshAll();
    // The count is read after `refreshAll`, so it reports the list as just re-enumerated.
    coordinator_.setStatusMessage(
        QStringLiteral("已刷新 %1 台在线显示器").arg(coordinator_.displays().size()));
}

void SettingsRootView::openURL(const QUrl& url)
{
    // With no handler nothing happens; the handler's result is discarded.
    if (URLSchemeHandling* handler = coordinator_.urlSchemeHandler())
        (void)handler->handleURL(url);
}

void SettingsRootView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, such as restoring from minimised; only
    // a show triggered by the app activates it and re-enumerates displays.
    if (event->spontaneous())
        return; // un-minimising is not a new appearance
    AppShell& shell = AppShell::shared();
    shell.setActivationPolicy(ActivationPolicy::regular);
    shell.activateIgnoringOtherApps();
    coordinator_.refreshAll();
    refresh();
}

void SettingsRootView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    if (event->spontaneous())
        return;
    // The policy check runs after a delay rather than inside the hide event.
    uiScheduler().schedule(delays::accessoryPolicyCheck, checkActivationPolicyAfterSettingsClosed);
}

// The app goes back to the accessory policy unless a visible window at normal level, other than
// the status-bar window, has a title containing "Velmora". Finding one such window ends the scan
// and leaves the policy as it is.
void checkActivationPolicyAfterSettingsClosed()
{
    AppShell& shell = AppShell::shared();
    for (const WindowRecord& window : shell.windows()) {
        if (!window.isVisible || window.level != AppShell::kNormalWindowLevel ||
            window.className == QLatin1String(AppShell::kStatusBarWindowClass))
            continue;
        if (window.title.contains(QLatin1String("Velmora")))
            return;
    }
    shell.setActivationPolicy(ActivationPolicy::accessory);
}

} // namespace velmora::app
