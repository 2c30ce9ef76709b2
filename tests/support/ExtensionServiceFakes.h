#pragma once
// In-memory stand-ins for the mode, virtual-display, brightness, XDR and streaming
// services, for tests of code that reaches them through the coordinator's slots. Each
// fake appends one line per changing call to a shared log, so a test can compare the
// whole sequence of calls with what it expects.
#include "Models/DisplayModels.h"
#include "Models/ServiceProtocols.h"
#include "ColourServiceFakes.h"

#include <QFuture>
#include <QPromise>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

namespace servicefakes {

inline QString uuidText(const QUuid& id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

// A display manager whose refreshes show in the log as "refresh".
class LoggingDisplays : public FakeDisplays {
public:
    explicit LoggingDisplays(QStringList& log) : log_(log) {}
    void refreshDisplays() override
    {
        FakeDisplays::refreshDisplays();
        log_.append(QStringLiteral("refresh"));
    }

private:
    QStringList& log_;
};

// Modes per display; setMode logs "setMode <number> on <display>" and answers `setModeResult`.
class FakeModes : public velmora::ModeManaging {
public:
    explicit FakeModes(QStringList& log) : log_(log) {}
    std::map<uint32_t, std::vector<velmora::DisplayModeInfo>> modes;
    bool setModeResult = true;

    std::vector<velmora::DisplayModeInfo> allModes(uint32_t displayID, bool) override { return modes[displayID]; }
    std::vector<velmora::DisplayModeInfo> publicModes(uint32_t displayID) override { return modes[displayID]; }
    std::optional<velmora::DisplayModeInfo> currentMode(uint32_t) override { return std::nullopt; }
    bool setMode(const velmora::DisplayModeInfo& mode, uint32_t displayID) override
    {
        log_.append(QStringLiteral("setMode %1 on %2").arg(mode.modeNumber).arg(displayID));
        return setModeResult;
    }
    bool setModeByNumber(int32_t, uint32_t) override { return false; }

private:
    QStringList& log_;
};

// Saved configurations and live displays in memory. create logs
// "create <name> <w>x<h>@<hz> hidpi=<0|1> <preset>" and hands out IDs from `nextDisplayID`
// (none while `failCreation`); destroy logs "destroy <UUID>" and, while
// `failRemovalSave`, keeps the saved entry and answers false, as on a full disk.
class FakeVirtualDisplays : public velmora::VirtualDisplayManaging {
public:
    explicit FakeVirtualDisplays(QStringList& log) : log_(log) {}
    std::vector<velmora::VirtualDisplayConfig> saved;
    std::map<QUuid, uint32_t> active;
    std::vector<velmora::VirtualDisplayConfig> created; // every configuration asked for
    uint32_t nextDisplayID = 100;
    bool failCreation = false;
    bool failCreationSave = false; // the screen is made, its entry not saved: ended again
    bool failRemovalSave = false;

    std::vector<velmora::VirtualDisplayConfig> configs() const override { return saved; }
    std::map<QUuid, uint32_t> activeDisplayIDs() const override { return active; }
    std::optional<uint32_t> createVirtualDisplay(const velmora::VirtualDisplayConfig& config) override
    {
        created.push_back(config);
        // Composed in one pass, so a name holding "%2" stays as it is.
        log_.append(QStringLiteral("create %1 %2x%3@%4 hidpi=%5 %6")
                        .arg(config.name, QString::number(config.width), QString::number(config.height),
                             QString::number(config.refreshRate), QString::number(config.hiDPI ? 1 : 0),
                             velmora::rawValue(config.aspectPreset)));
        notSaved_ = failCreationSave;
        if (failCreation || failCreationSave)
            return std::nullopt;
        saved.push_back(config);
        active[config.id] = nextDisplayID;
        return nextDisplayID++;
    }
    bool destroyVirtualDisplay(const QUuid& id) override
    {
        log_.append(QStringLiteral("destroy %1").arg(uuidText(id)));
        active.erase(id);
        const bool held = std::any_of(saved.begin(), saved.end(), [&](const auto& c) { return c.id == id; });
        if (failRemovalSave)
            return !held;
        std::erase_if(saved, [&](const velmora::VirtualDisplayConfig& c) { return c.id == id; });
        return true;
    }
    bool creationNotSaved() const override { return notSaved_; }
    bool setConnected(bool, const QUuid&) override { return true; }
    void recreateSavedDisplays() override {}
    void destroyAllVirtualDisplays() override { active.clear(); }

private:
    bool notSaved_ = false;
    QStringList& log_;
};

// setBrightness logs "brightness <level> on <display> sync=<0|1>"; its future finishes at
// once unless `holdWrites` is set, in which case the test finishes it through `pending`.
class FakeBrightness : public velmora::BrightnessControlling {
public:
    explicit FakeBrightness(QStringList& log) : log_(log) {}
    bool holdWrites = false;
    std::vector<std::shared_ptr<QPromise<void>>> pending;
    std::vector<double> levels; // every level asked for

    velmora::BrightnessControlMode effectiveBrightnessMode(const velmora::DisplayInfo&,
                                                           velmora::BrightnessControlMode preferred) override
    {
        return preferred;
    }
    QFuture<double> getBrightness(const velmora::DisplayInfo&) override { return QtFuture::makeReadyFuture(0.5); }
    QFuture<void> setBrightness(double value, const velmora::DisplayInfo& display, bool syncSiblings) override
    {
        levels.push_back(value);
        log_.append(QStringLiteral("brightness %1 on %2 sync=%3").arg(value).arg(display.id).arg(syncSiblings ? 1 : 0));
        if (!holdWrites)
            return QtFuture::makeReadyFuture();
        auto promise = std::make_shared<QPromise<void>>();
        promise->start();
        pending.push_back(promise);
        return promise->future();
    }
    QFuture<void> stepBrightness(double, const velmora::DisplayInfo&, bool) override
    {
        return QtFuture::makeReadyFuture();
    }
    QFuture<double> getContrast(const velmora::DisplayInfo&) override { return QtFuture::makeReadyFuture(0.5); }
    QFuture<void> setContrast(double, const velmora::DisplayInfo&) override { return QtFuture::makeReadyFuture(); }
    QFuture<double> getVolume(const velmora::DisplayInfo&) override { return QtFuture::makeReadyFuture(0.5); }
    QFuture<void> setVolume(double, const velmora::DisplayInfo&) override { return QtFuture::makeReadyFuture(); }
    QFuture<bool> toggleMute(const velmora::DisplayInfo&) override { return QtFuture::makeReadyFuture(false); }

private:
    QStringList& log_;
};

// XDR on the displays in `supported`; setEnabled logs "xdr <0|1> intensity=<x> on <display>".
class FakeXDR : public velmora::XDRControlling {
public:
    explicit FakeXDR(QStringList& log) : log_(log) {}
    std::set<uint32_t> supported;
    std::set<uint32_t> enabled;

    bool isSupported(const velmora::DisplayInfo& display) override { return supported.count(display.id) > 0; }
    bool isEnabled(uint32_t displayID) override { return enabled.count(displayID) > 0; }
    void setEnabled(bool on, double intensity, const velmora::DisplayInfo& display) override
    {
        log_.append(QStringLiteral("xdr %1 intensity=%2 on %3").arg(on ? 1 : 0).arg(intensity).arg(display.id));
        if (on)
            enabled.insert(display.id);
        else
            enabled.erase(display.id);
    }
    void updateIntensity(double, uint32_t) override {}
    void teardownAll() override { enabled.clear(); }

private:
    QStringList& log_;
};

// Streams in `active`; start logs "start <display>" and succeeds, fails (with an
// exception in the future, as a refused screen-recording permission does) or is held
// until the test finishes it; stop logs "stop <display>".
class FakeStreaming : public velmora::StreamingManaging {
public:
    enum class Start { succeed, fail, hold };
    explicit FakeStreaming(QStringList& log) : log_(log) {}
    std::map<uint32_t, velmora::StreamOptions> active;
    Start startOutcome = Start::succeed;
    std::vector<std::shared_ptr<QPromise<void>>> pending;
    std::vector<velmora::StreamOptions> started;

    std::map<uint32_t, velmora::StreamOptions> activeStreams() const override { return active; }
    QFuture<void> startPiPStream(const velmora::StreamOptions& options) override
    {
        started.push_back(options);
        log_.append(QStringLiteral("start %1").arg(options.displayID));
        auto promise = std::make_shared<QPromise<void>>();
        promise->start();
        QFuture<void> future = promise->future();
        switch (startOutcome) {
        case Start::succeed:
            active[options.displayID] = options;
            promise->finish();
            break;
        case Start::fail:
            promise->setException(std::make_exception_ptr(std::runtime_error("screen recording refused")));
            promise->finish();
            break;
        case Start::hold:
            pending.push_back(promise);
            break;
        }
        return future;
    }
    void stopPiPStream(uint32_t displayID) override
    {
        log_.append(QStringLiteral("stop %1").arg(displayID));
        active.erase(displayID);
    }
    void updateStreamOptions(const velmora::StreamOptions&) override {}
    void stopAllStreams() override { active.clear(); }

private:
    QStringList& log_;
};

} // namespace servicefakes
