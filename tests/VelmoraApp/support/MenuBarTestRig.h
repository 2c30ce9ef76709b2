#pragma once
// A coordinator over fakes for the menu-bar tests: a display list and mode tables the
// test writes, a real configuration store in a temporary folder, and small services for
// the slots (brightness with futures the test completes, topology, XDR, streaming,
// virtual displays, URL handler). Also a manual scheduler for delays and an alert
// recorder.
#include "Core/DisplayCoordinator.h"
#include "Core/PersistenceStore.h"
#include "Models/ServiceProtocols.h"
#include "Theme/AlertPresenter.h"
#include "MenuBar/CardHardwareQueue.h"
#include "Theme/UiDelays.h"
#include "AppFakes.h"
#include "ManualScheduler.h"

#include <QFuture>
#include <QObject>
#include <QPromise>
#include <QTemporaryDir>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace velmora::apptest {

// The display list and the URL handler are the app tests' common fakes.
using shelltest::FakeDisplayManager;
using shelltest::FakeURLHandler;

class RecordingAlerts final : public app::AlertPresenter {
public:
    RecordingAlerts() { app::setAlertPresenter(this); }
    ~RecordingAlerts() override { app::setAlertPresenter(nullptr); }
    void present(QWidget*, const QString& title, const QString& message, std::function<void()> onClosed) override
    {
        shown.push_back({title, message});
        closers.push_back(std::move(onClosed));
    }
    std::vector<std::pair<QString, QString>> shown;
    std::vector<std::function<void()>> closers;
};

class FakeModeService final : public ModeManaging {
public:
    std::map<uint32_t, std::vector<DisplayModeInfo>> modes;
    bool accept = true;
    std::vector<std::pair<QString, uint32_t>> applied; // mode id, display

    std::vector<DisplayModeInfo> allModes(uint32_t id, bool includeHidden) override;
    std::vector<DisplayModeInfo> publicModes(uint32_t id) override { return allModes(id, false); }
    std::optional<DisplayModeInfo> currentMode(uint32_t id) override;
    bool setMode(const DisplayModeInfo& mode, uint32_t id) override
    {
        applied.push_back({mode.id, id});
        return accept;
    }
    bool setModeByNumber(int32_t, uint32_t) override { return false; }
};

// Brightness service whose answers the test releases (manual) or that answers at once.
// toggleMute reads the stored state when called and stores the new state when released,
// as the real service does on its worker.
class FakeBrightness final : public BrightnessControlling {
public:
    explicit FakeBrightness(PersistenceStore& store) : store_(store) {}

    struct Call {
        QString op;
        double value = 0;
        uint32_t displayID = 0;
        bool sync = false;
    };
    std::vector<Call> calls;
    bool manual = false;
    // What the reads answer (brightness, contrast, volume); stored like the real service.
    double hardwareBrightness = 0.4, hardwareContrast = 0.6, hardwareVolume = 0.3;
    BrightnessControlMode effective = BrightnessControlMode::hardwareDDC;

    size_t pendingCount() const { return pending_.size(); }
    // Completes the oldest outstanding call.
    void releaseNext();
    void releaseAll()
    {
        while (!pending_.empty())
            releaseNext();
    }
    std::vector<QString> ops() const;

    BrightnessControlMode effectiveBrightnessMode(const DisplayInfo&, BrightnessControlMode) override
    {
        return effective;
    }
    QFuture<double> getBrightness(const DisplayInfo& d) override;
    QFuture<void> setBrightness(double value, const DisplayInfo& d, bool sync) override;
    QFuture<void> stepBrightness(double, const DisplayInfo&, bool) override;
    QFuture<double> getContrast(const DisplayInfo& d) override;
    QFuture<void> setContrast(double value, const DisplayInfo& d) override;
    QFuture<double> getVolume(const DisplayInfo& d) override;
    QFuture<void> setVolume(double value, const DisplayInfo& d) override;
    QFuture<bool> toggleMute(const DisplayInfo& d) override;

private:
    template <typename T>
    QFuture<T> respond(std::function<T()> complete);
    QFuture<void> respondVoid(std::function<void()> complete);
    QFuture<double> readLevel(const QString& op, const DisplayInfo& d, double PerDisplaySettings::*field,
                              double FakeBrightness::*hardware);
    QFuture<void> writeLevel(const QString& op, double value, const DisplayInfo& d, bool sync,
                             double PerDisplaySettings::*field);

    PersistenceStore& store_;
    std::deque<std::function<void()>> pending_;
};

class FakeTopology final : public TopologyManaging {
public:
    std::vector<QString> calls;
    std::optional<TopologyError> failWith;

    void setMainDisplay(uint32_t id) override { record(QStringLiteral("main %1").arg(id)); }
    void setMirror(uint32_t s, uint32_t p) override { record(QStringLiteral("mirror %1->%2").arg(s).arg(p)); }
    void stopMirroring(uint32_t id) override { record(QStringLiteral("unmirror %1").arg(id)); }
    void setOrigin(CGPoint, uint32_t) override {}
    void applyLayout(const std::map<uint32_t, CGPoint>&) override {}
    void setEnabled(bool on, uint32_t id) override
    {
        record(QStringLiteral("enable %1 %2").arg(on ? "true" : "false").arg(id));
    }
    bool isRotationSupported(uint32_t) override { return false; }
    void setRotation(int64_t, uint32_t) override {}

private:
    void record(const QString& call)
    {
        calls.push_back(call);
        if (failWith)
            throw *failWith;
    }
};

class FakeXDR final : public XDRControlling {
public:
    std::map<uint32_t, bool> on;
    std::vector<std::pair<bool, double>> setCalls;
    bool isSupported(const DisplayInfo& d) override { return d.supportsEDR; }
    bool isEnabled(uint32_t id) override { return on[id]; }
    void setEnabled(bool enabled, double intensity, const DisplayInfo& d) override
    {
        setCalls.push_back({enabled, intensity});
        on[d.id] = enabled;
    }
    void updateIntensity(double, uint32_t) override {}
    void teardownAll() override { on.clear(); }
};

class StreamFailure : public std::exception {
public:
    explicit StreamFailure(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

class FakeStreaming final : public QObject, public StreamingManaging {
    Q_OBJECT
public:
    std::map<uint32_t, StreamOptions> streams;
    std::optional<std::string> failStartWith;
    std::vector<StreamOptions> started;
    std::vector<uint32_t> stopped;
    // Held open until the test finishes it (nullptr: answer at once).
    std::shared_ptr<QPromise<void>> held;
    bool holdStarts = false;

    std::map<uint32_t, StreamOptions> activeStreams() const override { return streams; }
    QFuture<void> startPiPStream(const StreamOptions& options) override;
    void stopPiPStream(uint32_t id) override
    {
        stopped.push_back(id);
        streams.erase(id);
        emit activeStreamsChanged();
    }
    void updateStreamOptions(const StreamOptions& o) override { streams[o.displayID] = o; }
    void stopAllStreams() override { streams.clear(); }

signals:
    void activeStreamsChanged();
};

class FakeVirtualDisplays final : public QObject, public VirtualDisplayManaging {
    Q_OBJECT
public:
    explicit FakeVirtualDisplays(PersistenceStore& store) : store_(store) {}
    std::vector<VirtualDisplayConfig> saved;
    std::map<QUuid, uint32_t> live;
    bool failCreate = false;
    uint32_t nextID = 900;
    std::vector<QString> calls;

    std::vector<VirtualDisplayConfig> configs() const override { return saved; }
    std::map<QUuid, uint32_t> activeDisplayIDs() const override { return live; }
    std::optional<uint32_t> createVirtualDisplay(const VirtualDisplayConfig& config) override;
    // Keeps the entry and answers false when the store refuses the save.
    bool destroyVirtualDisplay(const QUuid& id) override;
    bool setConnected(bool connected, const QUuid& id) override;
    void recreateSavedDisplays() override {}
    void destroyAllVirtualDisplays() override
    {
        live.clear();
        emit activeDisplayIDsChanged();
    }

signals:
    void configsChanged();
    void activeDisplayIDsChanged();

private:
    bool save();
    PersistenceStore& store_;
};

// Displays and modes for the rig.
DisplayInfo makeDisplay(uint32_t id, DisplayConnectionKind kind, const QString& name, bool isMain = false);
DisplayModeInfo makeMode(int32_t number, int64_t width, int64_t height, double hz, bool hiDPI, bool current = false,
                         bool hidden = false);

// The coordinator over the fakes, with a store in a temporary folder. Slots start empty.
struct CoordinatorRig {
    CoordinatorRig();
    // With the store's configuration in `storeFolder` instead of a temporary folder.
    explicit CoordinatorRig(const QString& storeFolder);
    ~CoordinatorRig();

    QTemporaryDir folder;
    std::unique_ptr<app::CardHardwareQueue> queue;
    std::unique_ptr<PersistenceStore> store;
    FakeDisplayManager manager;
    FakeModeService modeService;
    std::unique_ptr<DisplayCoordinator> coordinator;
    FakeBrightness brightness{*store};
    FakeTopology topology;
    FakeXDR xdr;
    FakeStreaming streaming;
    FakeVirtualDisplays virtualDisplays{*store};
    FakeURLHandler urlHandler;

    // Replaces the display list (and the coordinator's copy).
    void setDisplays(std::vector<DisplayInfo> displays);
};

// Runs queued events until the card queue is idle (or the time-out passes).
bool waitForHardwareQueue(int timeoutMs = 5000);

} // namespace velmora::apptest
