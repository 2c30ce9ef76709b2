#pragma once
// A display library over a simulated world for the settings pages' tests: the real
// manager, mode service, store (in a temporary folder) and coordinator, services
// switched in on demand, an alert presenter that records, and fakes for the service
// protocols whose real services are not wanted (failures, call logs).
#include "Core/DisplayCoordinator.h"
#include "Core/DisplayManager.h"
#include "Core/ModeService.h"
#include "Core/PersistenceStore.h"
#include "Platform/Sim/World.h"
#include "Theme/AlertPresenter.h"

#include <QFuture>
#include <QPromise>
#include <QSize>
#include <QTemporaryDir>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace velmora::app {
class SettingsWindow;
}

namespace velmora {
class ColorService;
class DDCService;
class BrightnessService;
class ModeProtectionService;
class TopologyService;
} // namespace velmora

namespace pagetest {

struct RecordedAlert {
    QString title;
    QString message;
};

class RecordingAlerts : public velmora::app::AlertPresenter {
public:
    void present(QWidget*, const QString& title, const QString& message, std::function<void()> onClosed) override
    {
        alerts.push_back({title, message});
        lastClose = std::move(onClosed);
    }
    std::vector<RecordedAlert> alerts;
    std::function<void()> lastClose;
};

class PageTestEnv {
public:
    // `storeFolder`: where the store keeps its file, below the temporary folder when
    // relative (the temporary folder itself when empty).
    explicit PageTestEnv(std::shared_ptr<sim::World> world = sim::World::createDefault(),
                         const QString& storeFolder = QString());
    ~PageTestEnv();

    sim::World& world() { return *world_; }
    velmora::DisplayCoordinator& coordinator() { return *coordinator_; }
    velmora::PersistenceStore& store() { return *store_; }
    RecordingAlerts& alerts() { return alerts_; }
    // The configuration file as JSON (empty when not written yet).
    QJsonObject configFile() const;
    velmora::PerDisplaySettings storedSettings(uint32_t displayID);
    // The favourite mode numbers of a display as the configuration file holds them.
    std::vector<int32_t> fileFavorites(uint32_t displayID) const;
    velmora::DisplayInfo display(uint32_t displayID) const;

    velmora::TopologyService& useTopology();
    velmora::ModeProtectionService& useModeProtection();
    velmora::DDCService& useDDC();
    velmora::ColorService& useColor();
    velmora::BrightnessService& useBrightness();
    // Waits for reconfiguration rounds and lets queued work run.
    void settle();
    // The real settings window at `size` on page `tab` (a SettingsTab), every service the
    // pages use running and display 2 (an external monitor with DDC/CI) selected; null
    // when the window never became active.
    std::unique_ptr<velmora::app::SettingsWindow> openSettingsOnPage(QSize size, int tab);

private:
    std::shared_ptr<sim::World> world_;
    QTemporaryDir dir_;
    QString storePath_;
    std::unique_ptr<velmora::ModeService> modes_;
    std::unique_ptr<velmora::DisplayManager> manager_;
    std::unique_ptr<velmora::PersistenceStore> store_;
    std::unique_ptr<velmora::DisplayCoordinator> coordinator_;
    std::unique_ptr<velmora::TopologyService> topology_;
    std::unique_ptr<velmora::ModeProtectionService> protection_;
    std::unique_ptr<velmora::DDCService> ddc_;
    std::unique_ptr<velmora::ColorService> color_;
    std::unique_ptr<velmora::BrightnessService> brightness_;
    RecordingAlerts alerts_;
};

// A topology service that records its calls and throws when told to.
class FakeTopology : public velmora::TopologyManaging {
public:
    std::vector<QString> calls;
    std::optional<velmora::TopologyError> failWith;
    bool rotationSupported = true;
    std::map<uint32_t, velmora::CGPoint> lastLayout;

    void setMainDisplay(uint32_t id) override { record(QStringLiteral("main %1").arg(id)); }
    void setMirror(uint32_t s, uint32_t p) override { record(QStringLiteral("mirror %1->%2").arg(s).arg(p)); }
    void stopMirroring(uint32_t id) override { record(QStringLiteral("stopMirror %1").arg(id)); }
    void setOrigin(velmora::CGPoint, uint32_t id) override { record(QStringLiteral("origin %1").arg(id)); }
    void applyLayout(const std::map<uint32_t, velmora::CGPoint>& layout) override
    {
        lastLayout = layout;
        record(QStringLiteral("layout %1").arg(layout.size()));
    }
    void setEnabled(bool enabled, uint32_t id) override { record(QStringLiteral("enabled %1 %2").arg(enabled).arg(id)); }
    bool isRotationSupported(uint32_t) override { return rotationSupported; }
    void setRotation(int64_t degrees, uint32_t id) override { record(QStringLiteral("rotate %1 %2").arg(degrees).arg(id)); }

private:
    void record(const QString& call)
    {
        calls.push_back(call);
        if (failWith)
            throw *failWith;
    }
};

// An XDR service without real screens: overlays exist only for the displays listed in
// `screens`.
class FakeXDR : public velmora::XDRControlling {
public:
    std::set<uint32_t> screens;
    std::set<uint32_t> enabled;
    std::vector<QString> calls;
    bool isSupported(const velmora::DisplayInfo& d) override { return d.supportsEDR && d.maxPotentialEDR > 1; }
    bool isEnabled(uint32_t id) override { return enabled.count(id) > 0; }
    void setEnabled(bool on, double intensity, const velmora::DisplayInfo& d) override
    {
        calls.push_back(QStringLiteral("set %1 %2 %3").arg(on).arg(intensity).arg(d.id));
        if (on && screens.count(d.id))
            enabled.insert(d.id);
        if (!on)
            enabled.erase(d.id);
    }
    void updateIntensity(double intensity, uint32_t id) override
    {
        calls.push_back(QStringLiteral("intensity %1 %2").arg(intensity).arg(id));
    }
    void teardownAll() override { enabled.clear(); }
};

// A brightness service whose writes finish only when the test says so, in any order.
class ManualBrightness : public velmora::BrightnessControlling {
public:
    struct Write {
        QString control;
        double value;
        std::shared_ptr<QPromise<void>> promise;
    };
    std::vector<Write> writes;
    std::vector<double> applied; // values in the order their writes were finished
    velmora::BrightnessControlMode effectiveBrightnessMode(const velmora::DisplayInfo&,
                                                           velmora::BrightnessControlMode) override
    {
        return velmora::BrightnessControlMode::hardwareDDC;
    }
    QFuture<double> getBrightness(const velmora::DisplayInfo&) override { return ready(0.3); }
    QFuture<void> setBrightness(double v, const velmora::DisplayInfo&, bool) override { return pending(QStringLiteral("b"), v); }
    QFuture<void> stepBrightness(double, const velmora::DisplayInfo&, bool) override { return ready(); }
    QFuture<double> getContrast(const velmora::DisplayInfo&) override { return ready(0.4); }
    QFuture<void> setContrast(double v, const velmora::DisplayInfo&) override { return pending(QStringLiteral("c"), v); }
    QFuture<double> getVolume(const velmora::DisplayInfo&) override { return ready(0.5); }
    QFuture<void> setVolume(double v, const velmora::DisplayInfo&) override { return pending(QStringLiteral("v"), v); }
    QFuture<bool> toggleMute(const velmora::DisplayInfo&) override
    {
        muted = !muted;
        QPromise<bool> p;
        p.start();
        p.addResult(muted);
        p.finish();
        return p.future();
    }
    void finish(std::size_t index)
    {
        applied.push_back(writes[index].value);
        writes[index].promise->finish();
    }
    bool muted = false;

private:
    static QFuture<double> ready(double v)
    {
        QPromise<double> p;
        p.start();
        p.addResult(v);
        p.finish();
        return p.future();
    }
    static QFuture<void> ready()
    {
        QPromise<void> p;
        p.start();
        p.finish();
        return p.future();
    }
    QFuture<void> pending(const QString& control, double v)
    {
        auto promise = std::make_shared<QPromise<void>>();
        promise->start();
        writes.push_back({control, v, promise});
        return promise->future();
    }
};

// A virtual-display service kept in memory: creation can be made to fail, and so can
// the save of a removal (the display goes, the saved entry stays, as on a full disk).
class FakeVirtualDisplays : public velmora::VirtualDisplayManaging {
public:
    std::vector<velmora::VirtualDisplayConfig> saved;
    std::map<QUuid, uint32_t> live;
    bool failCreate = false;
    bool failRemovalSave = false;
    uint32_t nextID = 100;
    std::vector<QString> calls;

    std::vector<velmora::VirtualDisplayConfig> configs() const override { return saved; }
    std::map<QUuid, uint32_t> activeDisplayIDs() const override { return live; }
    std::optional<uint32_t> createVirtualDisplay(const velmora::VirtualDisplayConfig& c) override
    {
        calls.push_back(QStringLiteral("create"));
        if (failCreate)
            return std::nullopt;
        saved.push_back(c);
        live[c.id] = nextID;
        return nextID++;
    }
    bool destroyVirtualDisplay(const QUuid& id) override
    {
        calls.push_back(QStringLiteral("destroy"));
        live.erase(id);
        if (failRemovalSave)
            return std::none_of(saved.begin(), saved.end(), [&](const auto& c) { return c.id == id; });
        std::erase_if(saved, [&](const velmora::VirtualDisplayConfig& c) { return c.id == id; });
        return true;
    }
    bool setConnected(bool connected, const QUuid& id) override
    {
        calls.push_back(QStringLiteral("connect %1").arg(connected));
        for (auto& c : saved)
            if (c.id == id)
                c.isConnected = connected;
        if (connected)
            live[id] = nextID++;
        else
            live.erase(id);
        return true;
    }
    void recreateSavedDisplays() override
    {
        calls.push_back(QStringLiteral("recreate"));
        for (auto& c : saved)
            if (c.autoCreateOnLaunch && c.isConnected && !live.count(c.id))
                live[c.id] = nextID++;
    }
    void destroyAllVirtualDisplays() override
    {
        calls.push_back(QStringLiteral("destroyAll"));
        live.clear();
    }
};

} // namespace pagetest

#include <QImage>
#include <QPainter>
#include <QWidget>

namespace pagetest {
// Renders a page on the window background into the build folder (looked at by a person).
inline bool savePageShot(QWidget& page, const QString& name)
{
    QImage image(page.size(), QImage::Format_ARGB32);
    image.fill(page.palette().color(QPalette::Window));
    {
        QPainter p(&image);
        page.render(&p, QPoint(), QRegion(), QWidget::DrawChildren);
    }
    return image.save(qEnvironmentVariable("VELMORA_TEST_BINARY_DIR", QStringLiteral(".")) + QLatin1Char('/') + name);
}
} // namespace pagetest
