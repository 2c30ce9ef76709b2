/*
 * Implements the menu-bar rig's fakes. The brightness fake logs each call, then completes its
 * future at once or, in manual mode, queues the completion until a release; completions write into
 * the real PersistenceStore, so the store changes only when a call finishes. The virtual-display
 * fake saves its list into that same store. CoordinatorRig builds the store, installs a shared
 * CardHardwareQueue and creates the coordinator; on teardown it drains the brightness queue and
 * removes the hardware queue first.
 */
#include "MenuBarTestRig.h"

#include "MenuBar/CardHardwareQueue.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>

#include <algorithm>
#include <type_traits>

namespace velmora::apptest {

// --- displays and modes ---------------------------------------------------------------------

std::vector<DisplayModeInfo> FakeModeService::allModes(uint32_t id, bool includeHidden)
{
    std::vector<DisplayModeInfo> result;
    // modes[id] inserts an empty table for an unknown display, so such an id answers an empty list
    // rather than failing.
    for (const auto& mode : modes[id])
        if (includeHidden || !mode.isHiddenPrivateMode)
            result.push_back(mode);
    return result;
}

std::optional<DisplayModeInfo> FakeModeService::currentMode(uint32_t id)
{
    for (const auto& mode : modes[id])
        if (mode.isCurrent)
            return mode;
    return std::nullopt;
}

DisplayInfo makeDisplay(uint32_t id, DisplayConnectionKind kind, const QString& name, bool isMain)
{
    // Every display gets 1920x1080 bounds and a current mode numbered 1 at 60 Hz; id 3 gives
    // "UUID-3" and key "1-2-3".
    DisplayInfo d;
    d.id = id;
    d.uuid = QStringLiteral("UUID-%1").arg(id);
    d.persistentKey = QStringLiteral("1-2-%1").arg(id);
    d.name = name;
    d.connectionKind = kind;
    d.isOnline = true;
    d.isActive = true;
    d.isEnabled = true;
    d.isMain = isMain;
    d.bounds = CGRect{{0, 0}, {1920, 1080}};
    d.currentMode = makeMode(1, 1920, 1080, 60, false, true);
    return d;
}

DisplayModeInfo makeMode(int32_t number, int64_t width, int64_t height, double hz, bool hiDPI, bool current,
                         bool hidden)
{
    // The second pair of sizes is the first times the scale: a hiDPI 1440x900 mode passes
    // 2880x1800 and scale 2.
    const int scale = hiDPI ? 2 : 1;
    return DisplayModeInfo(number, width, height, width * scale, height * scale, hz, 8, hiDPI, scale, false, current,
                           hidden, 0);
}

// --- FakeBrightness ---------------------------------------------------------------------

// Completes at once, or when the test releases it (manual).
template <typename T>
QFuture<T> FakeBrightness::respond(std::function<T()> complete)
{
    auto promise = std::make_shared<QPromise<T>>();
    promise->start();
    QFuture<T> future = promise->future();
    auto finish = [promise, complete] {
        if constexpr (std::is_void_v<T>)
            complete();
        else
            promise->addResult(complete());
        promise->finish();
    };
    if (manual)
        pending_.push_back(finish);
    else
        finish();
    return future;
}

QFuture<void> FakeBrightness::respondVoid(std::function<void()> complete)
{
    return respond<void>(std::move(complete));
}

void FakeBrightness::releaseNext()
{
    if (pending_.empty())
        return;
    // Taken off before it runs; a call made by the completion joins the back of the queue and
    // waits for a later release.
    auto next = std::move(pending_.front());
    pending_.pop_front();
    next();
}

std::vector<QString> FakeBrightness::ops() const
{
    std::vector<QString> result;
    for (const auto& call : calls)
        result.push_back(call.op + QLatin1Char(' ') + QString::number(call.value));
    return result;
}

// Reads answer what the test set as the hardware's value (read when the call completes)
// and store it, as the real service does; writes store what was written.
QFuture<double> FakeBrightness::readLevel(const QString& op, const DisplayInfo& d, double PerDisplaySettings::*field,
                                          double FakeBrightness::*hardware)
{
    // Reads log value 0 and sync false; the key is copied because the completion may run after d
    // is gone.
    calls.push_back({op, 0, d.id, false});
    const QString key = d.persistentKey;
    return respond<double>([this, key, field, hardware] {
        // Read at completion, so a test may change the hardware value between call and release,
        // and the new value is answered and stored.
        const double value = this->*hardware;
        store_.updateDisplaySettings(key, [field, value](PerDisplaySettings& s) { s.*field = value; });
        return value;
    });
}

QFuture<void> FakeBrightness::writeLevel(const QString& op, double value, const DisplayInfo& d, bool sync,
                                         double PerDisplaySettings::*field)
{
    calls.push_back({op, value, d.id, sync});
    const QString key = d.persistentKey;
    // The store takes the written value only on completion: in manual mode it keeps the old value
    // until release.
    return respondVoid([this, key, field, value] {
        store_.updateDisplaySettings(key, [field, value](PerDisplaySettings& s) { s.*field = value; });
    });
}

QFuture<double> FakeBrightness::getBrightness(const DisplayInfo& d)
{
    return readLevel(QStringLiteral("getBrightness"), d, &PerDisplaySettings::brightness,
                     &FakeBrightness::hardwareBrightness);
}

QFuture<void> FakeBrightness::setBrightness(double value, const DisplayInfo& d, bool sync)
{
    return writeLevel(QStringLiteral("setBrightness"), value, d, sync, &PerDisplaySettings::brightness);
}

QFuture<void> FakeBrightness::stepBrightness(double, const DisplayInfo&, bool)
{
    // Logs nothing and changes nothing, yet still goes through respond, so in manual mode it
    // occupies a queue slot that must be released.
    return respondVoid([] {});
}

QFuture<double> FakeBrightness::getContrast(const DisplayInfo& d)
{
    return readLevel(QStringLiteral("getContrast"), d, &PerDisplaySettings::contrast, &FakeBrightness::hardwareContrast);
}

QFuture<void> FakeBrightness::setContrast(double value, const DisplayInfo& d)
{
    return writeLevel(QStringLiteral("setContrast"), value, d, false, &PerDisplaySettings::contrast);
}

QFuture<double> FakeBrightness::getVolume(const DisplayInfo& d)
{
    return readLevel(QStringLiteral("getVolume"), d, &PerDisplaySettings::volume, &FakeBrightness::hardwareVolume);
}

QFuture<void> FakeBrightness::setVolume(double value, const DisplayInfo& d)
{
    return writeLevel(QStringLiteral("setVolume"), value, d, false, &PerDisplaySettings::volume);
}

QFuture<bool> FakeBrightness::toggleMute(const DisplayInfo& d)
{
    calls.push_back({QStringLiteral("toggleMute"), 0, d.id, false});
    const QString key = d.persistentKey;
    // Two toggles before a release both read the same stored state, so with isMuted false both
    // answer and store true.
    const bool next = !store_.settings(key).isMuted; // read when called, like the service's worker
    return respond<bool>([this, key, next] {
        store_.updateDisplaySettings(key, [next](PerDisplaySettings& s) { s.isMuted = next; });
        return next;
    });
}

// --- FakeStreaming ---------------------------------------------------------------------------

QFuture<void> FakeStreaming::startPiPStream(const StreamOptions& options)
{
    started.push_back(options);
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> future = promise->future();
    // The future finishes with a StreamFailure; streams stays unchanged and no signal is sent.
    if (failStartWith) {
        promise->setException(std::make_exception_ptr(StreamFailure(*failStartWith)));
        promise->finish();
        return future;
    }
    if (holdStarts) {
        // The stream is not added and no signal is sent; a later held start replaces the earlier
        // promise here.
        held = promise;
        return future;
    }
    streams[options.displayID] = options;
    promise->finish();
    emit activeStreamsChanged();
    return future;
}

// --- FakeVirtualDisplays -----------------------------------------------------------------------

std::optional<uint32_t> FakeVirtualDisplays::createVirtualDisplay(const VirtualDisplayConfig& config)
{
    calls.push_back(QStringLiteral("create ") + config.name);
    if (failCreate)
        return std::nullopt;
    // Creating with an id already saved replaces that entry, so saved holds one config per id.
    auto it = std::find_if(saved.begin(), saved.end(), [&](const auto& c) { return c.id == config.id; });
    if (it != saved.end())
        *it = config;
    else
        saved.push_back(config);
    live[config.id] = nextID;
    save();
    emit configsChanged();
    emit activeDisplayIDsChanged();
    return nextID++;
}

bool FakeVirtualDisplays::destroyVirtualDisplay(const QUuid& id)
{
    calls.push_back(QStringLiteral("destroy ") + id.toString());
    // The live display goes even when the save is refused; only the saved list is restored.
    live.erase(id);
    const std::vector<VirtualDisplayConfig> previous = saved;
    saved.erase(std::remove_if(saved.begin(), saved.end(), [&](const auto& c) { return c.id == id; }), saved.end());
    const bool kept = save();
    if (!kept)
        saved = previous;
    emit configsChanged();
    return kept;
}

bool FakeVirtualDisplays::setConnected(bool connected, const QUuid& id)
{
    calls.push_back(QStringLiteral("connect %1 ").arg(connected ? "true" : "false") + id.toString());
    for (auto& config : saved)
        if (config.id == id)
            config.isConnected = connected;
    if (connected)
        live[id] = nextID++;
    else
        live.erase(id);
    const bool kept = save();
    emit configsChanged();
    return kept;
}

bool FakeVirtualDisplays::save()
{
    // Writes the whole list into the configuration's virtualDisplays and answers whatever update
    // answers.
    return store_.update([this](AppConfig& config) { config.virtualDisplays = saved; });
}

// --- the rig ---------------------------------------------------------------------------------

CoordinatorRig::CoordinatorRig() : CoordinatorRig(QString()) {}

// Members build in declaration order: folder exists before store takes its path, and brightness
// and virtualDisplays, declared after store, bind to the store built here.
CoordinatorRig::CoordinatorRig(const QString& storeFolder)
    : queue(std::make_unique<app::CardHardwareQueue>()),
      store(std::make_unique<PersistenceStore>(storeFolder.isEmpty() ? folder.path() : storeFolder))
{
    app::CardHardwareQueue::setShared(queue.get());
    coordinator = std::make_unique<DisplayCoordinator>(manager, modeService, *store);
}

CoordinatorRig::~CoordinatorRig()
{
    // The queue goes first: nothing it holds may run against the fakes afterwards.
    brightness.manual = false;
    // manual is cleared first, so any call a released completion makes finishes at once instead of
    // queueing again.
    brightness.releaseAll();
    QCoreApplication::processEvents();
    app::CardHardwareQueue::setShared(nullptr);
    queue.reset();
}

void CoordinatorRig::setDisplays(std::vector<DisplayInfo> displays)
{
    // The fake's list is replaced first, so the manager and the coordinator hold the same
    // displays.
    manager.list = std::move(displays);
    coordinator->setDisplays(manager.list);
}

bool waitForHardwareQueue(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // Polls the shared queue, letting events run for up to 10 ms per round; true at once when it
    // is already idle, false once the time-out passes while busy.
    while (!app::CardHardwareQueue::shared().isIdle()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

} // namespace velmora::apptest
