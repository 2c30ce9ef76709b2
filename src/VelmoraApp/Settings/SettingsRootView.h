#pragma once
// The settings window's content: a sidebar of the nine pages with a status footer, and
// a detail pane with the coordinator's status banner above the selected page. While it
// is shown the app is a regular (taskbar) app; once it goes away and no other Velmora
// window is visible, the app returns to the tray alone.
#include "Settings/SettingsTab.h"

#include <QPointer>
#include <QUrl>
#include <QWidget>

class QLabel;
class QListWidget;
class QPushButton;
class QVBoxLayout;

namespace velmora {
class DisplayCoordinator;
}

namespace velmora::app {

class SettingsStatusBanner;
class StatusDot;

class SettingsRootView : public QWidget {
    Q_OBJECT

public:
    explicit SettingsRootView(DisplayCoordinator& coordinator, QWidget* parent = nullptr);

    SettingsTab selection() const { return selection_; }
    void setSelection(SettingsTab tab);
    QWidget* currentPage() const { return page_; }

    // The toolbar's refresh: re-enumerate, then report the count.
    void refreshDisplays();
    // A "velmora" URL opened while this view is shown.
    void openURL(const QUrl& url);

    static constexpr int kMinimumWidth = 960;
    static constexpr int kMinimumHeight = 640;
    static constexpr int kSidebarMinimumWidth = 205;
    static constexpr int kSidebarIdealWidth = 225;
    static constexpr int kSidebarMaximumWidth = 260;

private slots:
    void markDirtyFromService() { markDirty(); }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void buildPage();
    void markDirty();
    void refresh();
    void observeVirtualDisplayService();

    DisplayCoordinator& coordinator_;
    SettingsTab selection_ = SettingsTab::displays;

    QListWidget* sidebarList_ = nullptr;
    StatusDot* footerDot_ = nullptr;
    QLabel* footerDisplayCount_ = nullptr;
    QLabel* footerVirtualCount_ = nullptr;
    QLabel* navigationTitle_ = nullptr;
    QPushButton* refreshButton_ = nullptr;
    SettingsStatusBanner* banner_ = nullptr;
    QVBoxLayout* pageHost_ = nullptr;
    QPointer<QWidget> page_;
    QPointer<QObject> observedVirtualService_;
    bool refreshQueued_ = false;
};

// Walks the window list after the settings view went away: the app stays regular only
// while another visible normal window titled with "Velmora" remains (not the menu-bar
// extra's window).
void checkActivationPolicyAfterSettingsClosed();

} // namespace velmora::app
