#pragma once
// Fakes of the library's services and a coordinator over them, for the app's tests:
// a display list the test controls, a configuration store in a temporary folder, and
// services that record what they were asked.
#include "Core/DisplayCoordinator.h"
#include "Core/PersistenceStore.h"
#include "Models/ServiceProtocols.h"

#include <QFuture>
#include <QObject>
#include <QTemporaryDir>
#include <QUrl>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace velmora::shelltest {

DisplayInfo makeDisplay(uint32_t id, bool isMain = false, DisplayConnectionKind kind = DisplayConnectionKind::external);

// The display list the test writes; a refresh counts and may change the list.
class FakeDisplayManager : public DisplayManaging {
public:
    std::vector<DisplayInfo> list;
    std::function<void(std::vector<DisplayInfo>&)> onRefresh;
    int refreshes = 0;

    std::vector<DisplayInfo> displays() const override { return list; }
    void refreshDisplays() override
    {
        ++refreshes;
        if (onRefresh)
            onRefresh(list);
    }
    std::optional<DisplayInfo> display(uint32_t displayID) const override;
    std::optional<DisplayInfo> displayForPersistentKey(const QString& key) const override;
    QUuid registerReconfigurationObserver(std::function<void()>) override { return QUuid::createUuid(); }
    void unregisterReconfigurationObserver(const QUuid&) override {}
};

class FakeModes : public ModeManaging {
public:
    std::vector<DisplayModeInfo> allModes(uint32_t, bool) override { return {}; }
    std::vector<DisplayModeInfo> publicModes(uint32_t) override { return {}; }
    std::optional<DisplayModeInfo> currentMode(uint32_t) override { return std::nullopt; }
    bool setMode(const DisplayModeInfo&, uint32_t) override { return false; }
    bool setModeByNumber(int32_t, uint32_t) override { return false; }
};

// A coordinator over the fakes and a store in its own temporary folder.
struct TestCoordinator {
    TestCoordinator();
    QTemporaryDir folder;
    FakeDisplayManager displays;
    FakeModes modes;
    std::unique_ptr<PersistenceStore> store;
    std::unique_ptr<DisplayCoordinator> coordinator;
};

// Virtual displays that appear in and leave a fake display list. Observable like the
// real service (a change signal for the active displays).
class FakeVirtualDisplays : public QObject, public VirtualDisplayManaging {
    Q_OBJECT
public:
    explicit FakeVirtualDisplays(FakeDisplayManager& displays) : displays_(displays) {}

    bool failCreation = false;
    bool removeOnDestroy = true;
    // The removal's save fails: destroy answers false (the display still goes).
    bool failRemovalSave = false;
    std::vector<VirtualDisplayConfig> created;
    std::vector<QUuid> destroyed;
    int recreations = 0;
    std::map<QUuid, uint32_t> active;

    std::vector<VirtualDisplayConfig> configs() const override { return created; }
    std::map<QUuid, uint32_t> activeDisplayIDs() const override { return active; }
    std::optional<uint32_t> createVirtualDisplay(const VirtualDisplayConfig& config) override;
    bool destroyVirtualDisplay(const QUuid& id) override;
    bool setConnected(bool, const QUuid&) override { return true; }
    void recreateSavedDisplays() override { ++recreations; }
    void destroyAllVirtualDisplays() override {}

    // Marks a display live without the display list (footer counts).
    void setActive(std::map<QUuid, uint32_t> ids)
    {
        active = std::move(ids);
        emit activeDisplayIDsChanged();
    }

signals:
    void activeDisplayIDsChanged();

private:
    FakeDisplayManager& displays_;
    uint32_t nextID_ = 100;
};

class FakeURLHandler : public URLSchemeHandling {
public:
    std::vector<QUrl> urls;
    // Runs at every URL (to look at the app's state when the URL arrives).
    std::function<void(const QUrl&)> onURL;
    bool handleURL(const QUrl& url) override
    {
        urls.push_back(url);
        if (onURL)
            onURL(url);
        return true;
    }
};

class FakeColor : public ColorControlling {
public:
    std::vector<std::pair<uint32_t, PerDisplaySettings>> applied;
    void applyGammaAdjustments(uint32_t id, const PerDisplaySettings& settings) override { applied.emplace_back(id, settings); }
    void resetGamma(uint32_t) override {}
    std::vector<ColorSyncProfileInfo> availableColorProfiles(uint32_t) override { return {}; }
    std::optional<ColorSyncProfileInfo> currentColorProfile(uint32_t) override { return std::nullopt; }
    bool setColorProfile(const ColorSyncProfileInfo&, uint32_t) override { return false; }
};

class FakeHotkeys : public HotkeyOSDManaging {
public:
    bool trusted = true;
    std::vector<std::vector<HotkeyBinding>> registrations;
    int tapStarts = 0;
    int prompts = 0;
    bool isAccessibilityTrusted() const override { return trusted; }
    bool isMediaKeyTapRunning() const override { return tapStarts > 0; }
    bool checkAccessibility(bool prompt) override
    {
        prompts += prompt ? 1 : 0;
        return trusted;
    }
    bool startMediaKeyTap() override
    {
        ++tapStarts;
        return trusted;
    }
    void stopMediaKeyTap() override {}
    void registerHotkeys(const std::vector<HotkeyBinding>& bindings) override { registrations.push_back(bindings); }
    void unregisterAllHotkeys() override {}
    void showOSD(const QString&, const QString&, std::optional<double>, std::optional<uint32_t>, double) override {}
};

// Streams that start only for listed displays; a start registers the stream.
class FakeStreaming : public StreamingManaging {
public:
    std::vector<uint32_t> capturable;
    std::vector<StreamOptions> starts;
    std::vector<uint32_t> stops;
    std::map<uint32_t, StreamOptions> streams;

    std::map<uint32_t, StreamOptions> activeStreams() const override { return streams; }
    QFuture<void> startPiPStream(const StreamOptions& options) override;
    void stopPiPStream(uint32_t id) override
    {
        stops.push_back(id);
        streams.erase(id);
    }
    void updateStreamOptions(const StreamOptions& options) override { streams[options.displayID] = options; }
    void stopAllStreams() override { streams.clear(); }
};

} // namespace velmora::shelltest
