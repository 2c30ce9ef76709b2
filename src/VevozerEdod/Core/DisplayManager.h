#pragma once
// Owns the list of online displays: enumerates them through CoreGraphics, builds one
// DisplayInfo per display from CoreGraphics, the screen list, the CoreDisplay
// information dictionary and the IOKit registry, re-enumerates after every completed
// reconfiguration and then tells the registered observers.
#include "Core/ModeService.h"
#include "Core/PrivateAPIBridge.h"
#include "Models/DisplayModels.h"
#include "Models/ServiceProtocols.h"
#include "Platform/AppKit.h"
#include "Platform/CoreFoundation.h"

#include <QByteArray>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace velmora {

class DisplayManager : public DisplayManaging {
public:
    // Answers whether a display talks DDC/CI; installed by the DDC service.
    using DDCSupportProbe = std::function<bool(uint32_t displayID)>;

    // Created on first use with ModeService::shared(); lives until the process ends.
    static DisplayManager& shared();

    // Registers the reconfiguration callback and enumerates once. The mode service
    // (and the bridge) must outlive the manager.
    explicit DisplayManager(ModeService& modeService);
    DisplayManager(ModeService& modeService, const PrivateAPIBridge& bridge);
    ~DisplayManager() override;
    DisplayManager(const DisplayManager&) = delete;
    DisplayManager& operator=(const DisplayManager&) = delete;

    std::vector<DisplayInfo> displays() const override;
    void refreshDisplays() override;
    std::optional<DisplayInfo> display(uint32_t displayID) const override;
    std::optional<DisplayInfo> displayForPersistentKey(const QString& persistentKey) const override;
    QUuid registerReconfigurationObserver(std::function<void()> observer) override;
    QUuid registerReconfigurationEventObserver(std::function<void(uint32_t displayID, uint32_t flags)> observer) override;
    void unregisterReconfigurationObserver(const QUuid& token) override;

    // The probe consulted for every external display while the list is built; empty
    // until someone installs one. Installing and reading are safe from any thread,
    // also while a refresh runs elsewhere (that refresh keeps the probe it started with).
    DDCSupportProbe ddcSupportProbe() const;
    void setDdcSupportProbe(DDCSupportProbe probe);

    bool callbackRegistered() const { return callbackRegistered_; }

    // Called by the CoreGraphics reconfiguration callback; public only so the
    // file-level callback can reach it.
    void handleReconfiguration(uint32_t displayID, uint32_t flags);

private:
    friend struct DisplayManagerTestAccess;

    // What the registry tells about one framebuffer or display-connect entry.
    struct IORegDisplayMeta {
        QString edidUUID;
        QString productName;
        QString manufacturerID;
        uint32_t legacyManufacturerID = 0;
        uint32_t productID = 0;
        uint32_t serialNumber = 0;
        QString ioDisplayLocation;
        std::optional<QByteArray> edidData;
    };

    static std::vector<IORegDisplayMeta> collectIORegistryDisplayMetadata();
    DisplayInfo buildDisplayInfo(uint32_t displayID, const std::vector<platform::appkit::NSScreen>& screens,
                                 const std::vector<IORegDisplayMeta>& ioMetadata,
                                 const DDCSupportProbe& probe) const;
    // The best-scoring record (first on ties), or null when none scores above 0.
    static const IORegDisplayMeta* bestIORegMatch(uint32_t displayID, uint32_t vendorID, uint32_t productID,
                                                  uint32_t serialNumber,
                                                  const std::optional<platform::cf::Value>& coreInfo,
                                                  const std::vector<IORegDisplayMeta>& candidates);
    // One record's score: location and IDs 15, location 10, IDs 5, + 3 for the serial
    // number, + 4 for an EDID of this vendor and model (22 at most).
    static int ioRegMatchScore(uint32_t vendorID, uint32_t productID, uint32_t serialNumber,
                               const std::optional<QString>& location, const IORegDisplayMeta& record);
    static bool edidMatches(const QByteArray& data, uint32_t vendorID, uint32_t productID);
    static QString manufacturerCode(uint32_t vendorID);

    mutable std::recursive_mutex lock_;
    const PrivateAPIBridge& bridge_;
    ModeService& modeService_;
    std::vector<DisplayInfo> displays_;
    std::map<QUuid, std::function<void(uint32_t displayID, uint32_t flags)>> observers_;
    bool callbackRegistered_ = false;

    mutable std::mutex probeMutex_;
    DDCSupportProbe ddcSupportProbe_;
};

} // namespace velmora
