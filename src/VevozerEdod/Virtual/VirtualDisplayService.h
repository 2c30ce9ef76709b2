#pragma once
// Creates, keeps and removes virtual displays: screens that exist only in software.
// The saved configurations live in the configuration file (AppConfig.virtualDisplays);
// each live screen is held by its platform object, keyed by its configuration's id.
//
// Main thread only: every operation, getter and setter runs on the main thread; the
// system's termination notices and the delayed display-list refresh hop there too.
#include "Core/PersistenceStore.h"
#include "Models/DisplayModels.h"
#include "Models/ServiceProtocols.h"

#include <QObject>
#include <QUuid>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace platform::cg {
class CGVirtualDisplay;
}

namespace velmora {

// The maker and product codes every virtual display made here carries (the app's quick
// card, the URL handler, the command-line tool and the self-tests included), so its
// screens are told apart from real ones by their EDID.
inline constexpr uint32_t kVirtualDisplayVendorID = 0x564C;
inline constexpr uint32_t kVirtualDisplayProductID = 0x1001;

class VirtualDisplayService : public QObject, public VirtualDisplayManaging {
    Q_OBJECT
public:
    // The process-wide service over PersistenceStore::shared() and DisplayManager::shared().
    static VirtualDisplayService& shared();

    // Reads the saved configurations once; creates no screen. Both collaborators must
    // outlive the service.
    VirtualDisplayService(PersistenceStore& persistence, DisplayManaging& displayManager, QObject* parent = nullptr);
    ~VirtualDisplayService() override;

    std::vector<VirtualDisplayConfig> configs() const override;
    // Replaces the list (notifies only when it differs). Saves nothing.
    void setConfigs(const std::vector<VirtualDisplayConfig>& configs);
    std::map<QUuid, uint32_t> activeDisplayIDs() const override;

    std::optional<uint32_t> createVirtualDisplay(const VirtualDisplayConfig& config) override;
    // The size in points of the screen made from `config` (a configuration as creation
    // keeps it): its first mode, a HiDPI one at half its pixels. The system places the
    // screen beside the other displays within the desk's reach (Topology/ArrangementReach.h)
    // or makes none.
    static CGSize screenSize(const VirtualDisplayConfig& config);
    bool creationNotSaved() const override { return creationNotSaved_; }
    bool destroyVirtualDisplay(const QUuid& id) override;
    bool setConnected(bool connected, const QUuid& id) override;
    void recreateSavedDisplays() override;
    void destroyAllVirtualDisplays() override;

signals:
    void configsChanged();
    void activeDisplayIDsChanged();

private:
    friend struct VirtualDisplayServiceTestAccess;

    // One offered mode of a screen (pixels, hertz).
    struct ModeSpec {
        uint32_t width = 0;
        uint32_t height = 0;
        double refreshRate = 0;
        bool operator==(const ModeSpec& other) const
        {
            return width == other.width && height == other.height && refreshRate == other.refreshRate;
        }
        std::size_t hashValue() const;
    };

    static std::vector<std::pair<int64_t, int64_t>> standardResolutions(const VirtualDisplayConfig& config);
    static std::vector<ModeSpec> buildModeSpecs(const VirtualDisplayConfig& config);

    struct LiveDisplay {
        std::shared_ptr<platform::cg::CGVirtualDisplay> object;
        uint32_t displayID = 0;
        uint64_t generation = 0; // ties a termination notice to the screen it came from
    };

    std::optional<LiveDisplay> instantiateVirtualDisplay(const VirtualDisplayConfig& config);
    std::optional<uint32_t> activateVirtualDisplay(const VirtualDisplayConfig& config);
    void registerLive(const QUuid& id, LiveDisplay live);
    bool removeLive(const QUuid& id);
    // Whether the store saved the entry; when it did not, the list is left as it was.
    bool upsertConfig(const VirtualDisplayConfig& config);
    // The display list is read again once a removed screen has left the system.
    void scheduleRemovalRefresh();
    // Whether the store saved the change.
    bool persistConfig(const QUuid& id);
    void handleSystemTermination(const QUuid& configID, uint64_t generation);

    PersistenceStore& persistence_;
    DisplayManaging& displayManager_;
    std::vector<VirtualDisplayConfig> configs_;
    std::map<QUuid, LiveDisplay> activeDisplays_;
    uint64_t nextGeneration_ = 1;
    bool creationNotSaved_ = false;
};

} // namespace velmora
