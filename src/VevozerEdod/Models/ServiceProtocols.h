#pragma once
// The interfaces between the display services and the code that uses them. Each
// has exactly one implementing service class in the library; holders keep
// non-owning pointers to the service objects (an empty slot is nullptr).
//
// Asynchronous requirements return a QFuture that finishes when the work is done
// (QFuture<void> when there is no result). Requirements that can fail by throwing
// name the exception type in their comment; an asynchronous one that throws
// delivers the exception through its future.
#include "Models/DisplayModels.h"

#include <QFuture>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

// Implemented by DisplayManager.
class DisplayManaging {
public:
    virtual ~DisplayManaging() = default;
    virtual std::vector<DisplayInfo> displays() const = 0;
    virtual void refreshDisplays() = 0;
    virtual std::optional<DisplayInfo> display(uint32_t displayID) const = 0;
    virtual std::optional<DisplayInfo> displayForPersistentKey(const QString& persistentKey) const = 0;
    // The callback is kept by the manager and may be called from any thread.
    virtual QUuid registerReconfigurationObserver(std::function<void()> observer) = 0;
    // The same, told what the event reports: the display it names and its change flags
    // (CoreGraphics' summary flags: kCGDisplayAddFlag, kCGDisplayRemoveFlag, ...). Only
    // the flags tell a display that left and came back before the event was handled,
    // since the list shows it as if it never left. A manager that has no events to pass
    // on calls the observer with display 0 and no flags.
    virtual QUuid registerReconfigurationEventObserver(std::function<void(uint32_t displayID, uint32_t flags)> observer)
    {
        return registerReconfigurationObserver([observer = std::move(observer)] {
            if (observer)
                observer(0, 0);
        });
    }
    // Either kind of registration.
    virtual void unregisterReconfigurationObserver(const QUuid& token) = 0;
};

// Implemented by ModeService.
class ModeManaging {
public:
    virtual ~ModeManaging() = default;
    virtual std::vector<DisplayModeInfo> allModes(uint32_t displayID, bool includeHidden) = 0;
    virtual std::vector<DisplayModeInfo> publicModes(uint32_t displayID) = 0;
    virtual std::optional<DisplayModeInfo> currentMode(uint32_t displayID) = 0;
    virtual bool setMode(const DisplayModeInfo& mode, uint32_t displayID) = 0;
    virtual bool setModeByNumber(int32_t modeNumber, uint32_t displayID) = 0;
};

// Implemented by DDCService.
class DDCControlling {
public:
    virtual ~DDCControlling() = default;
    virtual bool supportsDDC(uint32_t displayID) = 0;
    // nullopt when the read failed.
    virtual QFuture<std::optional<VCPValue>> readVCP(uint32_t displayID, uint8_t code) = 0;
    virtual QFuture<bool> writeVCP(uint32_t displayID, uint8_t code, uint16_t value) = 0;
    virtual void refreshServiceCache(const std::vector<uint32_t>& displayIDs) = 0;
};

// Implemented by BrightnessService. Levels are fractions from 0 to 1.
class BrightnessControlling {
public:
    virtual ~BrightnessControlling() = default;
    virtual BrightnessControlMode effectiveBrightnessMode(const DisplayInfo& display,
                                                          BrightnessControlMode preferred) = 0;
    virtual QFuture<double> getBrightness(const DisplayInfo& display) = 0;
    virtual QFuture<void> setBrightness(double value, const DisplayInfo& display, bool syncSiblings) = 0;
    virtual QFuture<void> stepBrightness(double delta, const DisplayInfo& display, bool syncSiblings) = 0;
    virtual QFuture<double> getContrast(const DisplayInfo& display) = 0;
    virtual QFuture<void> setContrast(double value, const DisplayInfo& display) = 0;
    virtual QFuture<double> getVolume(const DisplayInfo& display) = 0;
    virtual QFuture<void> setVolume(double value, const DisplayInfo& display) = 0;
    // Resolves to the new mute state.
    virtual QFuture<bool> toggleMute(const DisplayInfo& display) = 0;
    // Another program changed these VCP codes on the display's monitor (each with the
    // date of its change): reads them back, behind the display's work already queued,
    // and stores the levels read dated with that change, not as changes of this
    // program's own. One that implements no hardware reads ignores it.
    virtual QFuture<void> readBackMonitorChange(const DisplayInfo& display,
                                                const std::map<uint8_t, int64_t>& changedAt);
};

// Implemented by ColorService.
class ColorControlling {
public:
    virtual ~ColorControlling() = default;
    virtual void applyGammaAdjustments(uint32_t displayID, const PerDisplaySettings& settings) = 0;
    virtual void resetGamma(uint32_t displayID) = 0;
    virtual std::vector<ColorSyncProfileInfo> availableColorProfiles(uint32_t displayID) = 0;
    virtual std::optional<ColorSyncProfileInfo> currentColorProfile(uint32_t displayID) = 0;
    virtual bool setColorProfile(const ColorSyncProfileInfo& profile, uint32_t displayID) = 0;
};

// Implemented by XDRService.
class XDRControlling {
public:
    virtual ~XDRControlling() = default;
    virtual bool isSupported(const DisplayInfo& display) = 0;
    virtual bool isEnabled(uint32_t displayID) = 0;
    virtual void setEnabled(bool enabled, double intensity, const DisplayInfo& display) = 0;
    virtual void updateIntensity(double intensity, uint32_t displayID) = 0;
    virtual void teardownAll() = 0;
};

// Implemented by VirtualDisplayService.
class VirtualDisplayManaging {
public:
    virtual ~VirtualDisplayManaging() = default;
    virtual std::vector<VirtualDisplayConfig> configs() const = 0;
    // Live virtual displays: configuration id -> run-time display ID.
    virtual std::map<QUuid, uint32_t> activeDisplayIDs() const = 0;
    // The new display's ID, or nullopt on failure. A screen whose configuration the file
    // cannot take (a full disk, say) is ended again: nothing is live or saved, and
    // `creationNotSaved` tells this failure from one of the system's.
    virtual std::optional<uint32_t> createVirtualDisplay(const VirtualDisplayConfig& config) = 0;
    // Whether the last createVirtualDisplay returned nullopt because its configuration
    // could not be saved.
    virtual bool creationNotSaved() const { return false; }
    // Removes the live display (if any) and the saved configuration (if any). False when
    // the configuration file still holds the entry because the change could not be
    // saved (a full disk, say): the display is gone all the same, and the entry stays in
    // `configs` as saved, not live, so the next launch may make it again. True otherwise,
    // an unknown id included.
    virtual bool destroyVirtualDisplay(const QUuid& id) = 0;
    // Connects (makes live) or disconnects a saved configuration and saves the flag.
    // False when the file did not take the flag: the entry and its screen stay as they
    // were (as the file has them). True otherwise, an unknown id included.
    virtual bool setConnected(bool connected, const QUuid& id) = 0;
    virtual void recreateSavedDisplays() = 0;
    virtual void destroyAllVirtualDisplays() = 0;
};

// Implemented by TopologyService. Every requirement but isRotationSupported throws
// TopologyError.
class TopologyManaging {
public:
    virtual ~TopologyManaging() = default;
    virtual void setMainDisplay(uint32_t displayID) = 0;
    virtual void setMirror(uint32_t secondaryDisplayID, uint32_t primaryDisplayID) = 0;
    virtual void stopMirroring(uint32_t displayID) = 0;
    virtual void setOrigin(CGPoint origin, uint32_t displayID) = 0;
    virtual void applyLayout(const std::map<uint32_t, CGPoint>& layout) = 0;
    virtual void setEnabled(bool enabled, uint32_t displayID) = 0;
    virtual bool isRotationSupported(uint32_t displayID) = 0;
    virtual void setRotation(int64_t degrees, uint32_t displayID) = 0;
};

// Implemented by StreamingService.
class StreamingManaging {
public:
    virtual ~StreamingManaging() = default;
    virtual std::map<uint32_t, StreamOptions> activeStreams() const = 0;
    // Fails with the streaming service's StreamingError, delivered through the future.
    virtual QFuture<void> startPiPStream(const StreamOptions& options) = 0;
    virtual void stopPiPStream(uint32_t displayID) = 0;
    virtual void updateStreamOptions(const StreamOptions& options) = 0;
    virtual void stopAllStreams() = 0;
};

// Implemented by OverrideService. The throwing requirements throw the override
// service's OverrideError (installation and the binary export also pass on the file
// system's error).
class OverrideManaging {
public:
    virtual ~OverrideManaging() = default;
    virtual std::optional<QString> exportEDIDHex(const DisplayInfo& display) = 0;
    virtual void exportEDIDBinary(const DisplayInfo& display, const QUrl& fileURL) = 0; // throws
    virtual QString overrideDirectoryPath(const DisplayInfo& display) = 0;
    virtual QString overridePlistPath(const DisplayInfo& display) = 0;
    virtual bool isOverrideInstalled(const DisplayInfo& display) = 0;
    virtual QByteArray generateOverridePlistData(const DisplayInfo& display,
                                                 const std::vector<HiDPIScaleSpec>& customScales,
                                                 const std::optional<QString>& customName) = 0; // throws
    virtual void installOverride(const DisplayInfo& display, const std::vector<HiDPIScaleSpec>& customScales,
                                 const std::optional<QString>& customName) = 0; // throws
    virtual void uninstallOverride(const DisplayInfo& display) = 0;                 // throws
};

// Implemented by HotkeyOSDService.
class HotkeyOSDManaging {
public:
    virtual ~HotkeyOSDManaging() = default;
    virtual bool isAccessibilityTrusted() const = 0;
    virtual bool isMediaKeyTapRunning() const = 0;
    // Answers whether the process is trusted.
    virtual bool checkAccessibility(bool prompt) = 0;
    // Answers whether the tap is running.
    virtual bool startMediaKeyTap() = 0;
    virtual void stopMediaKeyTap() = 0;
    virtual void registerHotkeys(const std::vector<HotkeyBinding>& bindings) = 0;
    virtual void unregisterAllHotkeys() = 0;
    virtual void showOSD(const QString& symbol, const QString& title, std::optional<double> value,
                         std::optional<uint32_t> displayID, double duration) = 0;
};

// Implemented by ModeProtectionService.
class ModeProtectionManaging {
public:
    virtual ~ModeProtectionManaging() = default;
    virtual void protectMode(const DisplayModeInfo& mode, const DisplayInfo& display) = 0;
    virtual void clearProtection(const QString& persistentKey) = 0;
    virtual void handleReconfiguration(const std::vector<DisplayInfo>& displays) = 0;
};

// Implemented by URLSchemeHandler.
class URLSchemeHandling {
public:
    virtual ~URLSchemeHandling() = default;
    // Answers whether the command was accepted.
    virtual bool handleURL(const QUrl& url) = 0;
};

// The error of the topology operations. configurationFailed carries the platform's
// display-configuration error code, or one of the topology service's own codes.
class TopologyError : public std::exception {
public:
    enum class Case {
        configurationFailed,
        cannotDisableLastPhysicalDisplay,
        displayNotFound,
        rotationUnsupported,
        rotationOutOfReach,
    };

    static TopologyError configurationFailed(int32_t code);
    static TopologyError cannotDisableLastPhysicalDisplay();
    static TopologyError displayNotFound();
    static TopologyError rotationUnsupported();
    // A display that can turn, whose turn the system did not take because the turned
    // display would spread the desk out of the pointer's reach (ArrangementReach.h).
    static TopologyError rotationOutOfReach();

    Case errorCase() const { return case_; }
    // The payload of configurationFailed; nullopt for the other cases.
    std::optional<int32_t> code() const { return code_; }

    // The user-facing (Chinese) description shown in alerts.
    QString errorDescription() const;
    // The same text, UTF-8.
    const char* what() const noexcept override { return what_.c_str(); }

    bool operator==(const TopologyError& other) const { return case_ == other.case_ && code_ == other.code_; }

private:
    TopologyError(Case c, std::optional<int32_t> code);
    Case case_;
    std::optional<int32_t> code_;
    std::string what_;
};

} // namespace velmora
