#pragma once
// The content of the menu-bar window: header (title, display count, refresh, settings,
// quit), the dismissable status banner, one DisplayCardView per display in a scroll area
// at most 500 px high, and the virtual quick card last. 400 px wide.
//
// It keeps no state of its own: coordinator signals only mark it dirty, and one queued
// refresh per event-loop turn re-reads the coordinator. Cards are kept by display ID;
// removed cards are released on a later turn (a card's own button can remove it).
#include "Core/DisplayCoordinator.h"
#include "Models/DisplayModels.h"

#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <cstdint>
#include <map>
#include <vector>

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace velmora::app {

class DisplayCardView;
class ElidedLabel;
class GlassCard;
class TechBadge;
class VirtualQuickCardView;

class MenuBarContentView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 400;
    static constexpr int kMaxListHeight = 500;

    explicit MenuBarContentView(DisplayCoordinator& coordinator, QWidget* parent = nullptr);
    ~MenuBarContentView() override;

    DisplayCoordinator& coordinator() const { return coordinator_; }

    // A "velmora" URL delivered to this window: handed to the coordinator's URL handler
    // (its answer is ignored); dropped silently when the slot is empty.
    void openURL(const QUrl& url);

    // The refresh button: refreshAll(), then the status text with the new count, and the
    // levels of the cards that stay loaded again (stored, then hardware).
    void refreshDisplays();
    // The settings and quit buttons. With nothing connected to the request signals, quit
    // ends the application's event loop and settings does nothing.
    void openSettings();
    void quit();
    void dismissStatus();

    // Re-reads everything now (normally it runs queued after a coordinator signal).
    void refresh();

public slots:
    void scheduleRefresh();

public:

    // For hosts and tests.
    std::vector<DisplayCardView*> cards() const;
    DisplayCardView* card(uint32_t displayID) const;
    VirtualQuickCardView* virtualQuickCard() const { return quickCard_; }
    bool isStatusBannerShown() const;
    QStringList statusBannerLines() const;
    QString countBadgeText() const;
    bool isEmptyStateShown() const;
    QScrollArea* cardScrollArea() const { return scroll_; }

signals:
    // The settings button: the host switches to the regular policy, opens or raises the
    // settings window and activates the application.
    void openSettingsRequested();
    // The quit button: the host terminates the application.
    void quitRequested();
    // The content's height may have changed (cards came or went, a panel opened): a
    // host window resizes to sizeHint().
    void contentSizeChanged();

private:
    void buildHeader(QVBoxLayout* column);
    void buildBanner(QVBoxLayout* column);
    void observeService(QObject* service);
    void updateListHeight();
    // Cards that come, go or grow move what lies below them: the control the keyboard
    // is on is scrolled back into view.
    void keepKeyboardFocusInView();
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

    DisplayCoordinator& coordinator_;
    bool refreshQueued_ = false;

    TechBadge* countBadge_ = nullptr;
    QWidget* banner_ = nullptr;
    ElidedLabel* bannerText_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* list_ = nullptr;
    QVBoxLayout* listLayout_ = nullptr;
    GlassCard* emptyCard_ = nullptr;
    VirtualQuickCardView* quickCard_ = nullptr;
    std::map<uint32_t, DisplayCardView*> cards_;
    std::vector<uint32_t> order_;
    std::vector<QPointer<QObject>> observed_;
};

} // namespace velmora::app
