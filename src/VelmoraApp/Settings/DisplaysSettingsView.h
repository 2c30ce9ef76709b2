/*
 * Declares the displays page as a QWidget that works against a DisplayCoordinator held by
 * reference. The page keeps its own mode-browser state (filter_, the hidden-modes flags and the
 * display it last showed) next to the widgets it builds. The public action methods take the
 * DisplayInfo or table row to act on. Refreshes go through a RefreshGate; refreshNow() runs a
 * pending one at once, and showEvent is overridden.
 */
#pragma once
// The displays page: a selector strip, the summary card of the selected display (identity,
// mode protection, rotation, main display, connect) and the mode browser.
#include "Settings/ModeBrowserLogic.h"

#include <QWidget>

#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QToolButton;
class QHBoxLayout;

namespace velmora {
class DisplayCoordinator;
}

namespace velmora::app {

class DisplaySelectorStrip;
class GlassCard;
class GlassSectionHeader;
class ModeBrowserModel;
class ModeRowDelegate;
class ModeTableView;
class RefreshGate;
class SymbolView;

class DisplaysSettingsView : public QWidget {
    Q_OBJECT
public:
    explicit DisplaysSettingsView(DisplayCoordinator& coordinator, QWidget* parent = nullptr);

    std::optional<DisplayInfo> selectedDisplay() const;
    // The page's filter state (the mode browser's fields).
    const ModeFilter& filter() const { return filter_; }
    bool includeHiddenModes() const { return includeHiddenModes_; }
    ModeBrowserModel* modeModel() const { return model_; }

    void setMain(const DisplayInfo& display);
    void toggleEnabled(const DisplayInfo& display);
    void setModeProtection(const DisplayInfo& display, bool enabled);
    void rotate(const DisplayInfo& display, int64_t degrees);
    void applyModeAtRow(int row);
    void toggleFavoriteAtRow(int row);

    // Runs the pending refresh now (tests, and the first show).
    void refreshNow();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void buildSummaryCard();
    void buildModeBrowserCard();
    void refresh();
    void updateSummary(const DisplayInfo& display);
    void rebuildModes();
    void rebuildRefreshPicker(const std::vector<int>& rates);
    void alert(const QString& title, const QString& message);

    // Held by reference, so the coordinator must outlive the page.
    DisplayCoordinator& coordinator_;
    RefreshGate* gate_;

    // Mode browser filters (page state).
    ModeFilter filter_;
    // Hidden modes are included until this is changed.
    bool includeHiddenModes_ = true;
    // Starts false and is kept apart from includeHiddenModes_, so the page can tell whether the
    // flag has been set up yet rather than only reading its default.
    bool initializedHiddenFlag_ = false;
    // Optional so that "no display shown" has its own state, distinct from any DisplayInfo.
    std::optional<DisplayInfo> shown_;

    GlassCard* emptyCard_;
    DisplaySelectorStrip* strip_;
    GlassCard* summaryCard_;
    GlassCard* modeCard_;

    SymbolView* kindIcon_;
    QLabel* nameLabel_;
    QHBoxLayout* badgeRow_;
    QLabel* identityLabel_;
    QLabel* keyLabel_;
    QCheckBox* protectionSwitch_;
    QToolButton* rotationButton_;
    QMenu* rotationMenu_;
    QPushButton* setMainButton_;
    QPushButton* toggleEnabledButton_;

    GlassSectionHeader* modeHeader_;
    QLineEdit* searchField_;
    QPushButton* hiDPIButton_;
    QPushButton* hiddenButton_;
    QPushButton* favoritesButton_;
    QComboBox* refreshPicker_;
    ModeTableView* table_;
    QLabel* noModesLabel_;
    ModeBrowserModel* model_;
    ModeRowDelegate* delegate_;
};

} // namespace velmora::app
