#pragma once
// The menu-bar window's last card: one-click virtual displays from six presets and the
// saved virtual displays with connect and delete buttons. It acts only through the
// coordinator's virtual-display slot.
#include "Core/DisplayCoordinator.h"
#include "Models/DisplayModels.h"

#include <QWidget>

#include <map>
#include <optional>
#include <vector>

class QGridLayout;
class QPushButton;
class QVBoxLayout;

namespace velmora::app {

class GlassCard;
class HairlineDivider;
class TechBadge;

struct QuickVirtualPreset {
    QString title;
    VirtualDisplayPreset preset;
    int64_t width;
    int64_t height;
};

// The six presets, in button order.
const std::vector<QuickVirtualPreset>& quickVirtualPresets();

// The configuration a quick creation asks for: a new UUID, "Virtual <label>", 60 Hz,
// HiDPI, the app's vendor and product IDs, a serial number from 1000 to 999 999, not
// re-created at launch, connected.
VirtualDisplayConfig makeQuickVirtualConfig(const QString& label, VirtualDisplayPreset preset, int64_t width,
                                            int64_t height);

// "W×H · R Hz[ · HiDPI]" of a saved configuration (the rate truncated; "--" when it
// cannot be shown).
QString virtualConfigDetail(const VirtualDisplayConfig& config);

class VirtualQuickCardView : public QWidget {
    Q_OBJECT
public:
    explicit VirtualQuickCardView(DisplayCoordinator& coordinator, QWidget* parent = nullptr);

    // The slot's configurations, or the saved ones of the configuration mirror when the
    // slot is empty.
    std::vector<VirtualDisplayConfig> virtualConfigs() const;
    void createQuickVirtualDisplay(const QString& label, VirtualDisplayPreset preset, int64_t width, int64_t height);
    void toggleConnection(const VirtualDisplayConfig& config);
    void deleteConfig(const VirtualDisplayConfig& config);

    void refreshView();

    TechBadge* badge() const { return badge_; }

private:
    DisplayCoordinator& coordinator_;
    GlassCard* card_;
    TechBadge* badge_;
    HairlineDivider* divider_;
    QWidget* rows_;
    QVBoxLayout* rowsLayout_;
    QString rowSignature_;
};

} // namespace velmora::app
