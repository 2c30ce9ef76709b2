#pragma once
// The observable hub the desktop application reaches the display library through: the
// current display list, a mirror of the configuration, the selected display and a
// status text, plus the display manager, the mode service, the store and eleven
// optional service slots that the application's bootstrap fills.
//
// Main thread only. Each observed property has a change signal. Setters of the value
// properties signal only when the new value differs (the display list by DisplayInfo's
// own equality); assigning a service slot signals every time, even with the same service.
#include "Models/DisplayModels.h"
#include "Models/ServiceProtocols.h"

#include <QObject>
#include <QString>
#include <QUuid>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace velmora {

class PersistenceStore;

// What a status message says is in force now: a display's brightness at a percentage, a
// display running a size, or a saved virtual screen. The coordinator keeps it beside the
// message and takes the message down once the system's state no longer holds it (another
// process's later change taken over, the screen deleted), so the banner never reports
// as done what has since given way.
struct StatusClaim {
    enum class Kind { brightness, mode, virtualScreen };
    Kind kind = Kind::brightness;
    QString displayKey;     // brightness: the display's settings key
    uint32_t displayID = 0; // mode
    long percent = 0;       // brightness, as the message rounds it
    int64_t width = 0;      // mode, in points
    int64_t height = 0;
    QUuid configID;         // virtual screen

    // `level` from 0 to 1; the message's percentage is its rounding.
    static StatusClaim brightness(const DisplayInfo& display, double level);
    static StatusClaim mode(const DisplayInfo& display, int64_t width, int64_t height);
    static StatusClaim virtualScreen(const QUuid& configID);
};

class DisplayCoordinator : public QObject {
    Q_OBJECT

public:
    // Created on first use from DisplayManager::shared(), ModeService::shared() and
    // PersistenceStore::shared(); never destroyed.
    static DisplayCoordinator& shared();

    // Takes the manager's current list (no new enumeration), the store's configuration,
    // selects the main display (else the first) and starts following reconfigurations.
    // The collaborators must outlive the coordinator.
    DisplayCoordinator(DisplayManaging& displayManager, ModeManaging& modeService, PersistenceStore& persistence,
                       QObject* parent = nullptr);
    ~DisplayCoordinator() override;

    DisplayManaging& displayManager() const { return displayManager_; }
    ModeManaging& modeService() const { return modeService_; }
    PersistenceStore& persistence() const { return persistence_; }

    // --- service slots (non-owning; nullptr = not wired) -----------------------------
    DDCControlling* ddcService() const { return ddcService_; }
    BrightnessControlling* brightnessService() const { return brightnessService_; }
    ColorControlling* colorService() const { return colorService_; }
    XDRControlling* xdrService() const { return xdrService_; }
    VirtualDisplayManaging* virtualDisplayService() const { return virtualDisplayService_; }
    TopologyManaging* topologyService() const { return topologyService_; }
    StreamingManaging* streamingService() const { return streamingService_; }
    OverrideManaging* overrideService() const { return overrideService_; }
    HotkeyOSDManaging* hotkeyOSDService() const { return hotkeyOSDService_; }
    ModeProtectionManaging* modeProtectionService() const { return modeProtectionService_; }
    URLSchemeHandling* urlSchemeHandler() const { return urlSchemeHandler_; }

    void setDdcService(DDCControlling* service);
    void setBrightnessService(BrightnessControlling* service);
    void setColorService(ColorControlling* service);
    void setXdrService(XDRControlling* service);
    void setVirtualDisplayService(VirtualDisplayManaging* service);
    void setTopologyService(TopologyManaging* service);
    void setStreamingService(StreamingManaging* service);
    void setOverrideService(OverrideManaging* service);
    void setHotkeyOSDService(HotkeyOSDManaging* service);
    void setModeProtectionService(ModeProtectionManaging* service);
    void setUrlSchemeHandler(URLSchemeHandling* handler);

    // --- observed values ---------------------------------------------------------------
    const std::vector<DisplayInfo>& displays() const { return displays_; }
    void setDisplays(std::vector<DisplayInfo> displays);
    // A mirror of the store's configuration, reloaded after each change the coordinator
    // makes, by refreshAll(), and on the main thread after any other change the store
    // reports (a service's own write, another process's saved file).
    const AppConfig& appConfig() const { return appConfig_; }
    // Also announces, per display settings key, a change of the stored brightness,
    // contrast, volume or mute (displayLevelsChanged), whoever stored it.
    void setAppConfig(AppConfig config);
    std::optional<uint32_t> selectedDisplayID() const { return selectedDisplayID_; }
    void setSelectedDisplayID(std::optional<uint32_t> displayID);
    // A one-line message for the user; set by views and the URL handler, and by the
    // coordinator when the store could not keep a change: "设置无法保存：" with what was
    // lost and why (unless the status was set after the refusal, by the caller telling
    // it in its own words). The mirror is then reloaded and each display whose settings
    // were lost announced (displayLevelsChanged), so the window shows what is stored.
    // A message that reports a setting or a screen as in force carries a claim: the
    // message goes once a change of the display list, of the configuration mirror or a
    // refresh shows that the claim no longer holds. A brightness claim is judged once its
    // level has been stored (the write the message announces may still be on its way),
    // by each later change of the stored level; the others whenever the list or the
    // mirror changes.
    const std::optional<QString>& statusMessage() const { return statusMessage_; }
    void setStatusMessage(std::optional<QString> message, std::optional<StatusClaim> claim = std::nullopt);

    // --- operations --------------------------------------------------------------------
    // Re-enumerates, reloads the list and the configuration mirror, repairs the
    // selection and refreshes the DDC service's cache.
    void refreshAll();
    // The display's stored settings (or the defaults), read from the store every time.
    PerDisplaySettings settings(const DisplayInfo& display) const;
    void updateSettings(const DisplayInfo& display, const std::function<void(PerDisplaySettings&)>& change);
    void updateAppConfig(const std::function<void(AppConfig&)>& change);
    // All modes of the display; without a flag, the configuration's showHiddenResolutions decides.
    std::vector<DisplayModeInfo> modes(const DisplayInfo& display, std::optional<bool> includeHidden = std::nullopt);
    // True when the display now runs the mode. On success the mode becomes the protected
    // one (when the display's protection is on) and everything is refreshed.
    bool applyMode(const DisplayModeInfo& mode, const DisplayInfo& display);
    // Removes the mode's number from the display's favourites (first occurrence) or
    // appends it.
    void toggleFavoriteMode(const DisplayModeInfo& mode, const DisplayInfo& display);

    // What a reconfiguration event triggers once it reaches the main thread: take the
    // manager's refreshed list, refresh the DDC cache, restore protected modes, repair
    // the selection.
    void handleDisplayReconfiguration();
    // Loads every listed display's stored dimming and colour tables (the software factor
    // the brightness engine would give its stored level, in the mode it would carry it
    // by), and from now on those of each display that arrives: plugged in, woken or made
    // again, it shows what its stored level says rather than the system's full ramp.
    // Without a colour service nothing is loaded.
    void restoreStoredDimming();

signals:
    void ddcServiceChanged();
    void brightnessServiceChanged();
    void colorServiceChanged();
    void xdrServiceChanged();
    void virtualDisplayServiceChanged();
    void topologyServiceChanged();
    void streamingServiceChanged();
    void overrideServiceChanged();
    void hotkeyOSDServiceChanged();
    void modeProtectionServiceChanged();
    void urlSchemeHandlerChanged();
    void displaysChanged();
    void appConfigChanged();
    // The stored brightness, contrast, volume or mute of the displays with this settings
    // key changed: a slider, a hotkey, a media key, a URL, a settings page or a level
    // synced from another display. Emitted after appConfigChanged, on the main thread.
    void displayLevelsChanged(const QString& persistentKey);
    void selectedDisplayIDChanged();
    void statusMessageChanged();

private:
    void fixSelection();
    void refreshDDCCache();
    void applyStoredDimming(const DisplayInfo& display);
    void restoreDimmingOfArrivals(const std::vector<uint32_t>& arrived);
    void reportUnsavedChange(const std::optional<QString>& message, const std::vector<QString>& displayKeys);
    // Takes the status message down when its claim no longer holds; `configBefore` is the
    // mirror before a change of it (only then is a brightness claim judged).
    void reviewStatusClaim(const AppConfig* configBefore);

    DisplayManaging& displayManager_;
    ModeManaging& modeService_;
    PersistenceStore& persistence_;

    DDCControlling* ddcService_ = nullptr;
    BrightnessControlling* brightnessService_ = nullptr;
    ColorControlling* colorService_ = nullptr;
    XDRControlling* xdrService_ = nullptr;
    VirtualDisplayManaging* virtualDisplayService_ = nullptr;
    TopologyManaging* topologyService_ = nullptr;
    StreamingManaging* streamingService_ = nullptr;
    OverrideManaging* overrideService_ = nullptr;
    HotkeyOSDManaging* hotkeyOSDService_ = nullptr;
    ModeProtectionManaging* modeProtectionService_ = nullptr;
    URLSchemeHandling* urlSchemeHandler_ = nullptr;

    std::vector<DisplayInfo> displays_;
    AppConfig appConfig_;
    std::optional<uint32_t> selectedDisplayID_;
    std::optional<QString> statusMessage_;
    std::optional<StatusClaim> statusClaim_;
    // A brightness claim's level has been stored since the message was set.
    bool claimedLevelStored_ = false;
    std::optional<QUuid> reconfigToken_;
    bool restoresArrivals_ = false;

    // Reconfiguration tasks reach the coordinator through this; it dies with the
    // coordinator, so tasks still queued then find nothing to do.
    struct Anchor {
        DisplayCoordinator* coordinator;
        std::atomic<bool> configReloadPending{false};
        // Counts setStatusMessage calls, so a refusal's report can tell whether the
        // caller has told the user itself since.
        std::atomic<unsigned> statusesSet{0};
    };
    // The displays the reconfiguration observer saw listed last. Arrivals are told on the
    // callback thread, event by event: a display the event reports as added, and one listed
    // that was not before. The event's own flag is what counts for a display unplugged and
    // plugged back before the unplug's event came (a cable that flaps): every list read
    // since shows it, so only the plug's event tells it arrived. The list catches a display
    // that comes without an add of its own.
    struct ListedDisplays {
        std::mutex mutex;
        std::set<uint32_t> ids;
        // Takes the new list and the display the event added (0: none) in; answers the
        // arrivals, each once.
        std::vector<uint32_t> update(const std::vector<DisplayInfo>& displays, uint32_t addedByEvent);
    };
    std::shared_ptr<Anchor> anchor_;
    int storeObserverToken_ = 0;
    int storeRefusalToken_ = 0;
};

} // namespace velmora
