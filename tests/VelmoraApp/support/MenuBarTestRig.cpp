#include "MenuBarTestRig.h"

#include "MenuBar/CardHardwareQueue.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>

#include <algorithm>

namespace velmora::apptest {

// --- ManualScheduler ---------------------------------------------------------------------

app::UiScheduler::Token ManualScheduler::schedule(std::chrono::milliseconds delay, std::function<void()> work)
{
    entries_.push_back({now_ + std::max(delay, std::chrono::milliseconds(0)), ++last_, std::move(work)});
    return last_;
}

void ManualScheduler::cancel(Token token)
{
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [token](const Entry& e) { return e.token == token; }),
                   entries_.end());
}

void ManualScheduler::advance(std::chrono::milliseconds by)
{
    const auto until = now_ + by;
    for (;;) {
        auto next = std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
            return a.due != b.due ? a.due < b.due : a.token < b.token;
        });
        if (next == entries_.end() || next->due > until)
            break;
        now_ = next->due;
        auto work = std::move(next->work);
        entries_.erase(next);
        work();
    }
    now_ = until;
}

// --- displays and modes ---------------------------------------------------------------------

std::optional<DisplayInfo> FakeDisplayManager::display(uint32_t id) const
{
    for (const auto& d : list)
        if (d.id == id)
            return d;
    return std::nullopt;
}

std::optional<DisplayInfo> FakeDisplayManager::displayForPersistentKey(const QString& key) const
{
    for (const auto& d : list)
        if (d.persistentKey == key)
            return d;
    return std::nullopt;
}

std::vector<DisplayModeInfo> FakeModeService::allModes(uint32_t id, bool includeHidden)
{
    std::vector<DisplayModeInfo> result;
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
    const int scale = hiDPI ? 2 : 1;
    return DisplayModeInfo(number, width, height, width * scale, height * scale, hz, 8, hiDPI, scale, false, current,
                           hidden, 0);
}

// --- FakeBrightness ---------------------------------------------------------------------

template <typename T>
QFuture<T> FakeBrightness::respond(std::function<T()> complete)
{
    auto promise = std::make_shared<QPromise<T>>();
    promise->start();
    QFuture<T> future = promise->future();
    auto finish = [promise, complete] {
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
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> future = promise->future();
    auto finish = [promise, complete] {
        complete();
        promise->finish();
    };
    if (manual)
        pending_.push_back(finish);
    else
        finish();
    return future;
}

void FakeBrightness::releaseNext()
{
    if (pending_.empty())
        return;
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

QFuture<double> FakeBrightness::getBrightness(const DisplayInfo& d)
{
    calls.push_back({QStringLiteral("getBrightness"), 0, d.id, false});
    const QString key = d.persistentKey;
    return respond<double>([this, key] {
        store_.updateDisplaySettings(key, [this](PerDisplaySettings& s) { s.brightness = hardwareBrightness; });
        return hardwareBrightness;
    });
}

QFuture<void> FakeBrightness::setBrightness(double value, const DisplayInfo& d, bool sync)
{
    calls.push_back({QStringLiteral("setBrightness"), value, d.id, sync});
    const QString key = d.persistentKey;
    return respondVoid([this, key, value] {
        store_.updateDisplaySettings(key, [value](PerDisplaySettings& s) { s.brightness = value; });
    });
}

QFuture<void> FakeBrightness::stepBrightness(double, const DisplayInfo&, bool)
{
    return respondVoid([] {});
}

QFuture<double> FakeBrightness::getContrast(const DisplayInfo& d)
{
    calls.push_back({QStringLiteral("getContrast"), 0, d.id, false});
    const QString key = d.persistentKey;
    return respond<double>([this, key] {
        store_.updateDisplaySettings(key, [this](PerDisplaySettings& s) { s.contrast = hardwareContrast; });
        return hardwareContrast;
    });
}

QFuture<void> FakeBrightness::setContrast(double value, const DisplayInfo& d)
{
    calls.push_back({QStringLiteral("setContrast"), value, d.id, false});
    const QString key = d.persistentKey;
    return respondVoid([this, key, value] {
        store_.updateDisplaySettings(key, [value](PerDisplaySettings& s) { s.contrast = value; });
    });
}

QFuture<double> FakeBrightness::getVolume(const DisplayInfo& d)
{
    calls.push_back({QStringLiteral("getVolume"), 0, d.id, false});
    const QString key = d.persistentKey;
    return respond<double>([this, key] {
        store_.updateDisplaySettings(key, [this](PerDisplaySettings& s) { s.volume = hardwareVolume; });
        return hardwareVolume;
    });
}

QFuture<void> FakeBrightness::setVolume(double value, const DisplayInfo& d)
{
    calls.push_back({QStringLiteral("setVolume"), value, d.id, false});
    const QString key = d.persistentKey;
    return respondVoid([this, key, value] {
        store_.updateDisplaySettings(key, [value](PerDisplaySettings& s) { s.volume = value; });
    });
}

QFuture<bool> FakeBrightness::toggleMute(const DisplayInfo& d)
{
    calls.push_back({QStringLiteral("toggleMute"), 0, d.id, false});
    const QString key = d.persistentKey;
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
    if (failStartWith) {
        promise->setException(std::make_exception_ptr(StreamFailure(*failStartWith)));
        promise->finish();
        return future;
    }
    if (holdStarts) {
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

void FakeVirtualDisplays::destroyVirtualDisplay(const QUuid& id)
{
    calls.push_back(QStringLiteral("destroy ") + id.toString());
    live.erase(id);
    saved.erase(std::remove_if(saved.begin(), saved.end(), [&](const auto& c) { return c.id == id; }), saved.end());
    save();
    emit configsChanged();
}

void FakeVirtualDisplays::setConnected(bool connected, const QUuid& id)
{
    calls.push_back(QStringLiteral("connect %1 ").arg(connected ? "true" : "false") + id.toString());
    for (auto& config : saved)
        if (config.id == id)
            config.isConnected = connected;
    if (connected)
        live[id] = nextID++;
    else
        live.erase(id);
    save();
    emit configsChanged();
}

void FakeVirtualDisplays::save()
{
    store_.update([this](AppConfig& config) { config.virtualDisplays = saved; });
}

// --- the rig ---------------------------------------------------------------------------------

CoordinatorRig::CoordinatorRig()
    : queue(std::make_unique<app::CardHardwareQueue>()), store(std::make_unique<PersistenceStore>(folder.path()))
{
    app::CardHardwareQueue::setShared(queue.get());
    coordinator = std::make_unique<DisplayCoordinator>(manager, modeService, *store);
}

CoordinatorRig::~CoordinatorRig()
{
    // The queue goes first: nothing it holds may run against the fakes afterwards.
    brightness.manual = false;
    brightness.releaseAll();
    QCoreApplication::processEvents();
    app::CardHardwareQueue::setShared(nullptr);
    queue.reset();
}

void CoordinatorRig::setDisplays(std::vector<DisplayInfo> displays)
{
    manager.list = std::move(displays);
    coordinator->setDisplays(manager.list);
}

bool waitForHardwareQueue(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!app::CardHardwareQueue::shared().isIdle()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

} // namespace velmora::apptest
