/*
 * Builds the menu-bar window's content: a glass header with the display count and refresh,
 * settings and quit buttons, a status banner hidden while there is no message, and a scroll area
 * whose list holds one DisplayCardView per display, the empty-state card and the virtual quick
 * card. Coordinator signals only queue a refresh through runOnceLater, and so do change signals of
 * the virtual display and streaming services. refresh() reads the coordinator, reuses cards by
 * display ID, releases the rest later and reorders the layout only when the ID order changes.
 * Layout and resize events of the list queue updateListHeight, which caps the scroll area, resizes
 * a top-level window and emits contentSizeChanged.
 */
#include "MenuBar/MenuBarContentView.h"

#include "MenuBar/DisplayCardView.h"
#include "MenuBar/MenuBarWidgets.h"
#include "MenuBar/VirtualQuickCardView.h"
#include "Models/DisplayText.h"
#include "Theme/GlassComponents.h"
#include "Theme/ServiceObservation.h"
#include "Theme/TabOrder.h"
#include "Theme/KeyboardFocus.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaMethod>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace velmora::app {

namespace {

// Room kept around a control scrolled back into view, as Tab keeps it.
constexpr int kFocusScrollMargin = 20;

// The header bar and the banner: glass rows.
class GlassRow : public QWidget {
public:
    // Keeps its corner radius and optional tint for paintGlass; the translucent background leaves
    // the area outside the rounded glass unfilled.
    GlassRow(qreal radius, std::optional<Tint> tint, QWidget* parent) : QWidget(parent), radius_(radius), tint_(tint)
    {
        setAttribute(Qt::WA_TranslucentBackground);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        LiquidGlassTheme::paintGlass(painter, QRectF(rect()), radius_, tint_);
    }

private:
    qreal radius_;
    std::optional<Tint> tint_;
};

// A glass-styled button with its symbol drawn at size 13 and a tooltip; the caller connects
// clicked.
QPushButton* headerButton(QWidget* parent, const QString& objectName, const QString& symbol, const Tint& tint,
                          const QString& toolTip)
{
    auto* button = new QPushButton(parent);
    button->setObjectName(objectName);
    glassButtonStyle(button, false);
    setButtonSymbol(button, symbol, tint, 13);
    button->setToolTip(toolTip);
    return button;
}

} // namespace

// Header, banner and scroll area are added in that order, so they stack top to bottom in the
// column.
MenuBarContentView::MenuBarContentView(DisplayCoordinator& coordinator, QWidget* parent)
    : QWidget(parent), coordinator_(coordinator)
{
    LiquidGlassTheme::ensureResources();
    setObjectName(QStringLiteral("menuBarContent"));
    setFixedWidth(kWidth);
    // The height follows the content; a host window sizes itself from sizeHint().
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TranslucentBackground);
    // The 12 px side margins are why updateListHeight falls back to kWidth - 24 while the viewport
    // has no width yet.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(10);
    buildHeader(column);
    buildBanner(column);

    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("cardScroll"));
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    makeScrollOnly(scroll_);
    scroll_->viewport()->setAutoFillBackground(false);
    scroll_->setAutoFillBackground(false);
    list_ = new QWidget(scroll_);
    list_->setObjectName(QStringLiteral("cardList"));
    list_->setAutoFillBackground(false);
    listLayout_ = new QVBoxLayout(list_);
    listLayout_->setContentsMargins(0, 2, 0, 2);
    listLayout_->setSpacing(12);

    // The empty-state card starts at index 0 of the list; refresh inserts display cards at indices
    // 0 to n-1, which pushes it below them, and shows it only when no display is listed.
    emptyCard_ = new GlassCard(list_, 20, 14);
    emptyCard_->setObjectName(QStringLiteral("emptyStateCard"));
    auto* emptyRow = new QHBoxLayout;
    emptyRow->setSpacing(10);
    emptyRow->addWidget(new SymbolView(QStringLiteral("display.trianglebadge.exclamationmark"), 20,
                                       Tint(ThemeColor::orange), emptyCard_));
    auto* emptyText = new QVBoxLayout;
    emptyText->setSpacing(2);
    emptyText->addWidget(makePlainLabel(QStringLiteral("未检测到在线显示器"),
                                        LiquidGlassTheme::font(TextStyle::subheadline, QFont::DemiBold),
                                        Tint(ThemeColor::primary), emptyCard_));
    auto* hint = makePlainLabel(QStringLiteral("点击右上角刷新按钮重新枚举显示设备。"),
                                LiquidGlassTheme::font(TextStyle::caption), Tint(ThemeColor::secondary), emptyCard_);
    hint->setWordWrap(true);
    emptyText->addWidget(hint);
    emptyRow->addLayout(emptyText, 1);
    emptyCard_->contentLayout()->addLayout(emptyRow);
    listLayout_->addWidget(emptyCard_);

    // Added after the empty card, so it stays last however many display cards are inserted in
    // front.
    quickCard_ = new VirtualQuickCardView(coordinator_, list_);
    listLayout_->addWidget(quickCard_);
    scroll_->setWidget(list_);
    // The list's LayoutRequest and Resize events drive updateListHeight through eventFilter.
    list_->installEventFilter(this);
    column->addWidget(scroll_);

    // Every observed change only marks the view dirty; one refresh per turn follows.
    const auto dirty = [this] { scheduleRefresh(); };
    connect(&coordinator_, &DisplayCoordinator::displaysChanged, this, dirty);
    connect(&coordinator_, &DisplayCoordinator::appConfigChanged, this, dirty);
    connect(&coordinator_, &DisplayCoordinator::statusMessageChanged, this, dirty);
    // Service slots can be replaced; refresh observes the new service objects and rebuilds the
    // views that depend on them.
    for (auto signal : {&DisplayCoordinator::brightnessServiceChanged, &DisplayCoordinator::xdrServiceChanged,
                        &DisplayCoordinator::topologyServiceChanged, &DisplayCoordinator::streamingServiceChanged,
                        &DisplayCoordinator::virtualDisplayServiceChanged, &DisplayCoordinator::urlSchemeHandlerChanged})
        connect(&coordinator_, signal, this, dirty);
    // Runs at once, so the cards exist before the constructor returns.
    refresh();
    // Cards and their rows are made again while the popup is open.
    keepTabOrderInLayoutOrder(this);
}

MenuBarContentView::~MenuBarContentView() = default;

// Fills the rounded window shape; the translucent attribute leaves the corners outside the 12 px
// radius unpainted.
void MenuBarContentView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(LiquidGlassTheme::palette().windowBackground);
    painter.drawRoundedRect(QRectF(rect()), 12, 12);
}

void MenuBarContentView::buildHeader(QVBoxLayout* column)
{
    auto* header = new GlassRow(16, std::nullopt, this);
    header->setObjectName(QStringLiteral("headerBar"));
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(10, 8, 10, 8);
    row->setSpacing(8);
    auto* title = new QHBoxLayout;
    title->setSpacing(7);
    title->addWidget(new SymbolView(QStringLiteral("display.2"), 15, Tint(ThemeColor::accent), header));
    title->addWidget(makePlainLabel(QStringLiteral("Velmora"), LiquidGlassTheme::font(TextStyle::headline),
                                    Tint(ThemeColor::primary), header));
    // refresh writes the count here as "N 台".
    countBadge_ = new TechBadge({}, std::nullopt, Tint(ThemeColor::accent), true, header);
    countBadge_->setObjectName(QStringLiteral("displayCountBadge"));
    title->addWidget(countBadge_);
    row->addLayout(title);
    row->addStretch(1);

    auto* refresh = headerButton(header, QStringLiteral("refreshButton"), QStringLiteral("arrow.clockwise"),
                                 Tint(ThemeColor::primary), QStringLiteral("刷新显示器与 DDC 状态"));
    auto* settings = headerButton(header, QStringLiteral("settingsButton"), QStringLiteral("gearshape"),
                                  Tint(ThemeColor::primary), QStringLiteral("打开 Velmora 完整设置窗口"));
    settings->setText(QStringLiteral("设置"));
    settings->setFont(LiquidGlassTheme::font(TextStyle::caption, QFont::Medium));
    auto* quitButton = headerButton(header, QStringLiteral("quitButton"), QStringLiteral("power"),
                                    Tint(ThemeColor::red), QStringLiteral("退出 Velmora"));
    row->addWidget(refresh);
    row->addWidget(settings);
    row->addWidget(quitButton);
    column->addWidget(header);

    connect(refresh, &QPushButton::clicked, this, &MenuBarContentView::refreshDisplays);
    connect(settings, &QPushButton::clicked, this, &MenuBarContentView::openSettings);
    connect(quitButton, &QPushButton::clicked, this, &MenuBarContentView::quit);
}

void MenuBarContentView::buildBanner(QVBoxLayout* column)
{
    // Hidden until refresh finds a non-empty status message; its text wraps to at most two lines
    // and is elided after that.
    banner_ = new GlassRow(12, Tint(ThemeColor::accent, 0.16), this);
    banner_->setObjectName(QStringLiteral("statusBanner"));
    auto* row = new QHBoxLayout(banner_);
    row->setContentsMargins(10, 7, 10, 7);
    row->setSpacing(8);
    row->addWidget(new SymbolView(QStringLiteral("info.circle.fill"), 12, Tint(ThemeColor::accent), banner_), 0,
                   Qt::AlignVCenter);
    bannerText_ = new ElidedLabel({}, LiquidGlassTheme::font(TextStyle::caption), Tint(ThemeColor::primary), 2, banner_);
    bannerText_->setObjectName(QStringLiteral("statusText"));
    row->addWidget(bannerText_, 1);
    auto* close = new QPushButton(banner_);
    close->setObjectName(QStringLiteral("statusCloseButton"));
    plainButtonStyle(close);
    setButtonSymbol(close, QStringLiteral("xmark"), Tint(ThemeColor::secondary), 10);
    row->addWidget(close, 0, Qt::AlignVCenter);
    banner_->hide();
    column->addWidget(banner_);
    // Close only clears the coordinator's message; the banner hides when the next refresh reads it
    // as absent.
    connect(close, &QPushButton::clicked, this, &MenuBarContentView::dismissStatus);
}

void MenuBarContentView::scheduleRefresh()
{
    // Any number of signals in one event-loop turn lead to a single refresh; refreshQueued_ is
    // cleared when that refresh runs.
    runOnceLater(this, refreshQueued_, [this] { refresh(); });
}

void MenuBarContentView::observeService(QObject* service)
{
    // The slot is named as a string, which is why scheduleRefresh is declared under public slots.
    observeChangeSignals(service, this, "scheduleRefresh()", observed_);
}

void MenuBarContentView::refresh()
{
    const std::vector<DisplayInfo> displays = coordinator_.displays();
    // Counts every listed entry, including one whose ID repeats and therefore gets no card of its
    // own.
    countBadge_->setText(QString::number(displays.size()) + QStringLiteral(" 台"));

    const std::optional<QString>& message = coordinator_.statusMessage();
    // Both a missing message and an empty one hide the banner.
    const bool showBanner = message && !message->isEmpty();
    // The status line quotes names (display names, names from URLs): one line, as typed.
    bannerText_->setText(showBanner ? oneLineText(*message) : QString());
    banner_->setVisible(showBanner);

    // Observed again on every refresh because the coordinator may hold a different service object
    // by now; an empty slot gives a null pointer here.
    observeService(dynamic_cast<QObject*>(coordinator_.virtualDisplayService()));
    observeService(dynamic_cast<QObject*>(coordinator_.streamingService()));

    // Cards by display ID: kept, created, or released later.
    std::map<uint32_t, DisplayCardView*> kept;
    std::vector<uint32_t> order;
    for (const DisplayInfo& display : displays) {
        // A repeated display ID keeps the first entry's card; later entries with that ID are
        // skipped.
        if (kept.count(display.id))
            continue;
        DisplayCardView* card = nullptr;
        if (auto it = cards_.find(display.id); it != cards_.end()) {
            card = it->second;
            // Taken out of cards_ so that after the loop cards_ holds only the cards whose
            // displays are gone.
            cards_.erase(it);
            card->setInputs(display, displays);
            card->refreshView();
        } else {
            card = new DisplayCardView(display, coordinator_, displays, list_);
        }
        kept[display.id] = card;
        order.push_back(display.id);
    }
    // Removed from the layout, hidden, and deleted on a later turn, so a card whose own button
    // caused this refresh is not destroyed while its handler is still running.
    for (auto& [id, card] : cards_)
        releaseLater(card);
    cards_ = std::move(kept);
    // Reinserts only when the ID order changed. Example: order_ {1, 2} and displays {2, 1} put
    // card 2 at index 0 and card 1 at index 1, and the empty and quick cards follow at 2 and 3.
    if (order != order_) {
        order_ = order;
        for (size_t i = 0; i < order_.size(); ++i) {
            DisplayCardView* card = cards_[order_[i]];
            listLayout_->removeWidget(card);
            listLayout_->insertWidget(int(i), card);
            // A card created while the list is already visible stays hidden until shown; a new ID
            // always changes the order, so every new card reaches this line.
            card->show();
        }
    }
    emptyCard_->setVisible(displays.empty());
    quickCard_->refreshView();
    updateListHeight();
}

bool MenuBarContentView::eventFilter(QObject* watched, QEvent* event)
{
    // Queued so that the height is measured after the layout has handled the request, not in the
    // middle of it.
    if (watched == list_ && (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Resize))
        QMetaObject::invokeMethod(this, &MenuBarContentView::updateListHeight, Qt::QueuedConnection);
    return QWidget::eventFilter(watched, event);
}

void MenuBarContentView::updateListHeight()
{
    // The list area follows its content up to 500 px, then scrolls.
    const int content = list_->layout()->totalHeightForWidth(scroll_->viewport()->width() > 0
                                                                 ? scroll_->viewport()->width()
                                                                 : kWidth - 24);
    // Example: content of 620 px gives a 500 px area that scrolls; a content height of 0 falls
    // back to the list's sizeHint.
    const int wanted = std::min(kMaxListHeight, content > 0 ? content : list_->sizeHint().height());
    // setFixedHeight sets both minimum and maximum, so it is skipped when both already match and
    // no relayout is started.
    if (scroll_->height() != wanted || scroll_->minimumHeight() != wanted)
        scroll_->setFixedHeight(wanted);
    // Only a top-level window resizes itself; an embedded host reacts to contentSizeChanged
    // instead.
    if (isWindow())
        resize(kWidth, sizeHint().height());
    emit contentSizeChanged();
    keepKeyboardFocusInView();
}

void MenuBarContentView::keepKeyboardFocusInView()
{
    QWidget* focus = QApplication::focusWidget();
    // Only a focus widget inside the card list that is visible and for which showsKeyboardFocus
    // holds is scrolled into view.
    if (focus && list_->isAncestorOf(focus) && focus->isVisible() && showsKeyboardFocus(focus))
        ensureSettledWidgetVisible(scroll_, focus, kFocusScrollMargin);
}

void MenuBarContentView::openURL(const QUrl& url)
{
    // With an empty handler slot the URL is dropped.
    if (URLSchemeHandling* handler = coordinator_.urlSchemeHandler())
        handler->handleURL(url);
}

void MenuBarContentView::refreshDisplays()
{
    // Taken before refresh so that only cards that existed before are reloaded; new cards load
    // their values when they are shown.
    std::vector<QPointer<DisplayCardView>> before;
    for (const auto& [id, card] : cards_)
        before.emplace_back(card);
    // The count in the status text is read after refreshAll, so it reflects the re-enumerated
    // displays.
    coordinator_.refreshAll();
    coordinator_.setStatusMessage(QStringLiteral("已刷新 ") + QString::number(coordinator_.displays().size()) +
                                  QStringLiteral(" 台显示器状态"));
    // The levels are read again too: the window that stands in for a missing tray never
    // closes, so no new opening would do it. Cards made by this refresh load as they show.
    refresh();
    for (const QPointer<DisplayCardView>& card : before)
        if (card && card == this->card(card->display().id))
            card->loadHardwareValues();
}

void MenuBarContentView::openSettings()
{
    emit openSettingsRequested();
}

void MenuBarContentView::quit()
{
    // Emits only if a host listens; otherwise it ends the application's event loop itself.
    if (isSignalConnected(QMetaMethod::fromSignal(&MenuBarContentView::quitRequested)))
        emit quitRequested();
    else
        QCoreApplication::quit();
}

void MenuBarContentView::dismissStatus()
{
    coordinator_.setStatusMessage(std::nullopt);
}

std::vector<DisplayCardView*> MenuBarContentView::cards() const
{
    std::vector<DisplayCardView*> result;
    // Returns cards in layout order; at() can be used because order_ and cards_ are updated
    // together and hold the same IDs.
    for (uint32_t id : order_)
        result.push_back(cards_.at(id));
    return result;
}

DisplayCardView* MenuBarContentView::card(uint32_t displayID) const
{
    const auto it = cards_.find(displayID);
    // Returns null for an unknown ID.
    return it == cards_.end() ? nullptr : it->second;
}

bool MenuBarContentView::isStatusBannerShown() const
{
    // isHidden reports the banner's own state even while the window itself is not shown, unlike
    // isVisible.
    return !banner_->isHidden();
}

QStringList MenuBarContentView::statusBannerLines() const
{
    return bannerText_->visibleLines();
}

QString MenuBarContentView::countBadgeText() const
{
    return countBadge_->text();
}

bool MenuBarContentView::isEmptyStateShown() const
{
    // Like the banner, judged by the card's own hidden flag, not by whether the window is on
    // screen.
    return !emptyCard_->isHidden();
}

} // namespace velmora::app
