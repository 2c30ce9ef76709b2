#include "Platform/Sim/World.h"

#include "Platform/Clock.h"
#include "Platform/Sim/DdcMonitor.h"
#include "Platform/Sim/DeskGeometry.h"
#include "Platform/Sim/GammaSim.h"
#include "Platform/Sim/WorldImpl.h"

#include <QDebug>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <tuple>

namespace sim {

using namespace platform;
using cg::CGError;

namespace {
// What configuring another process's virtual screen (its mode, switching, mirroring)
// answers: only the process that made it changes it.
constexpr CGError kOwnedElsewhere = cg::kCGErrorInvalidOperation;

// The process's world. Never destroyed: threads still running as the process ends
// (reconfiguration delivery, queue workers) may ask for it after static destruction
// has begun, and the last reference must not be dropped on one of them.
struct CurrentWorld {
    std::mutex mutex;
    std::shared_ptr<World> world;
};

CurrentWorld& currentWorld()
{
    static CurrentWorld* slot = new CurrentWorld;
    return *slot;
}

constexpr const char* kFrameworkPaths[kFrameworkCount] = {
    "/System/Library/Frameworks/CoreGraphics.framework/CoreGraphics",
    "/System/Library/PrivateFrameworks/SkyLight.framework/SkyLight",
    "/System/Library/PrivateFrameworks/DisplayServices.framework/DisplayServices",
    "/System/Library/Frameworks/CoreDisplay.framework/CoreDisplay",
    "/System/Library/PrivateFrameworks/MonitorPanel.framework/MonitorPanel",
};

const char* const kPrivateModeFunctions[] = {
    "GetCurrentDisplayMode", "GetNumberOfDisplayModes", "GetDisplayModeDescriptionOfLength",
    "ConfigureDisplayMode",  "ConfigureDisplayEnabled", "ServiceForDisplayNumber",
};

// Quarter turns of a rotation angle (0..3); NaN and infinities count as 0.
int quarterTurns(double degrees)
{
    if (!std::isfinite(degrees))
        return 0;
    long long r = std::llround(degrees) % 360;
    if (r < 0)
        r += 360;
    return static_cast<int>(r / 90) % 4;
}
} // namespace

// ---------------------------------------------------------------- small types

size_t ModeRecord::pixelWidth() const
{
    const double s = (std::isfinite(scale) && scale > 0) ? scale : 1.0;
    return static_cast<size_t>(std::llround(width * s));
}

size_t ModeRecord::pixelHeight() const
{
    const double s = (std::isfinite(scale) && scale > 0) ? scale : 1.0;
    return static_cast<size_t>(std::llround(height * s));
}

ModeRecord publicMode(uint32_t width, uint32_t height, float scale, double refresh, uint32_t depth)
{
    ModeRecord m;
    m.width = width;
    m.height = height;
    m.scale = scale;
    m.refreshRate = refresh;
    m.bitDepth = depth;
    m.isPublic = true;
    return m;
}

ModeRecord hiddenMode(uint32_t width, uint32_t height, float scale, double refresh, uint32_t depth)
{
    ModeRecord m = publicMode(width, height, scale, refresh, depth);
    m.isPublic = false;
    return m;
}

const char* frameworkPath(Framework framework)
{
    return kFrameworkPaths[static_cast<int>(framework)];
}

QString CallRecord::toString() const
{
    QStringList parts;
    for (double a : args) {
        if (std::isfinite(a) && a == std::floor(a) && std::fabs(a) < 1e15)
            parts << QString::number(static_cast<long long>(a));
        else
            parts << QString::number(a, 'g', 9);
    }
    QString s = name + QLatin1Char('(') + parts.join(QStringLiteral(", ")) + QLatin1Char(')');
    if (!note.isEmpty())
        s += QStringLiteral(" [") + note + QLatin1Char(']');
    return s;
}

// ---------------------------------------------------------------- construction

World::World() : d_(std::make_unique<Impl>())
{
    d_->self = this;
    auto& exports = d_->exports;
    for (const char* fn : kPrivateModeFunctions) {
        exports[int(Framework::CoreGraphics)].insert(QStringLiteral("CGS") + QLatin1String(fn));
        exports[int(Framework::SkyLight)].insert(QStringLiteral("SLS") + QLatin1String(fn));
    }
    for (const char* fn : {"DisplayServicesGetBrightness", "DisplayServicesSetBrightness",
                           "DisplayServicesCanChangeBrightness", "DisplayServicesIsBuiltInDisplay"})
        exports[int(Framework::DisplayServices)].insert(QLatin1String(fn));
    exports[int(Framework::CoreDisplay)].insert(QStringLiteral("CoreDisplay_DisplayCreateInfoDictionary"));
    d_->mpSelectors = {QStringLiteral("alloc"), QStringLiteral("initWithCGSDisplayID:"),
                       QStringLiteral("canChangeOrientation"), QStringLiteral("setOrientation:")};

    // The registry root and the platform skeleton the display ports hang from.
    RegNode root;
    root.name = QStringLiteral("Root");
    root.nameUtf8 = root.name.toUtf8();
    d_->nodes.push_back(std::move(root));
    const int pe = d_->addNode(0, QStringLiteral("AppleARMPE"),
                               {{QStringLiteral("IOClass"), cf::Value::string(QStringLiteral("AppleARMPE"))}}, {});
    const int armio = d_->addNode(pe, QStringLiteral("arm-io"), {}, QStringLiteral("10F00000"));
    d_->addNode(armio, QStringLiteral("AppleARMIO"),
                {{QStringLiteral("IOClass"), cf::Value::string(QStringLiteral("AppleARMIO"))}}, {});
    d_->addNode(0, QStringLiteral("IOResources"), {}, {});
}

World::~World()
{
    setSavesWithoutWaiting(false);
}

std::shared_ptr<World> World::current()
{
    CurrentWorld& slot = currentWorld();
    std::lock_guard lock(slot.mutex);
    if (!slot.world)
        slot.world = createDefault();
    return slot.world;
}

void World::install(std::shared_ptr<World> world)
{
    std::shared_ptr<World> previous;
    {
        CurrentWorld& slot = currentWorld();
        std::lock_guard lock(slot.mutex);
        previous = std::move(slot.world);
        slot.world = std::move(world);
    }
}

std::shared_ptr<World> World::createEmpty()
{
    return std::make_shared<World>();
}

// ---------------------------------------------------------------- Impl helpers

SimDisplay* World::Impl::find(uint32_t id)
{
    if (id == 0)
        return nullptr;
    for (auto& d : displays)
        if (d.spec.id == id)
            return &d;
    return nullptr;
}

const SimDisplay* World::Impl::find(uint32_t id) const
{
    return const_cast<Impl*>(this)->find(id);
}

const SimDisplay* World::Impl::findOnline(uint32_t id) const
{
    const SimDisplay* d = find(id);
    return (d && d->spec.online) ? d : nullptr;
}

bool World::Impl::isActive(const SimDisplay& d) const
{
    return d.spec.online && d.spec.enabled && d.spec.mirrorOf == 0;
}

bool World::Impl::isInMirrorSet(const SimDisplay& d) const
{
    if (!d.spec.online || !d.spec.enabled)
        return false;
    if (d.spec.mirrorOf != 0)
        return true;
    for (const auto& o : displays)
        if (o.spec.id != d.spec.id && o.spec.online && o.spec.enabled && o.spec.mirrorOf == d.spec.id)
            return true;
    return false;
}

uint32_t World::Impl::mainDisplayID() const
{
    for (const auto& d : displays)
        if (isActive(d) && d.spec.x == 0 && d.spec.y == 0)
            return d.spec.id;
    for (const auto& d : displays)
        if (isActive(d))
            return d.spec.id;
    return 0;
}

namespace {
// The size in points of the display in mode `mode` (its current one unless given).
cg::CGSize pointSizeOf(const DisplaySpec& spec, std::optional<int32_t> mode = std::nullopt)
{
    const int32_t index = mode.value_or(spec.currentMode);
    const auto& modes = spec.modes;
    if (index < 0 || size_t(index) >= modes.size())
        return {};
    const ModeRecord& m = modes[size_t(index)];
    cg::CGSize s{double(m.width), double(m.height)};
    if (quarterTurns(spec.rotation) % 2 == 1)
        std::swap(s.width, s.height);
    return s;
}
} // namespace

cg::CGSize World::Impl::pointSize(const SimDisplay& d) const
{
    return pointSizeOf(d.spec);
}

cg::CGRect World::Impl::bounds(const SimDisplay& d) const
{
    // A mirror shows its source's desktop: it occupies the source's rectangle.
    const SimDisplay* shown = &d;
    if (d.spec.mirrorOf != 0)
        if (const SimDisplay* m = find(d.spec.mirrorOf))
            shown = m;
    return {{double(shown->spec.x), double(shown->spec.y)}, pointSize(*shown)};
}

namespace {
// Lays the desk out for display `id` turned to `angle` (defined with the layout below).
bool layOutTurn(World::Impl& impl, uint32_t id, double angle, bool apply, RoundCalls* round);
} // namespace

bool World::Impl::settle(uint32_t id)
{
    SimDisplay* d = find(id);
    if (!d || !d->rotationPending || d->rotationDueNanos == UINT64_MAX)
        return false;
    if (clock::monotonicNanos() < d->rotationDueNanos)
        return false;
    d->rotationPending = false;
    const bool shapeChanged = quarterTurns(d->spec.rotation) % 2 != quarterTurns(d->pendingAngle) % 2;
    // A turn reshapes the display as a mode does, and the desk follows by the same rule;
    // one the desk has no room for by now (it changed while the turn was due) is not taken.
    RoundCalls round;
    const int32_t x = d->spec.x, y = d->spec.y;
    if (shapeChanged && !layOutTurn(*this, id, d->pendingAngle, true, &round))
        return false;
    d->spec.rotation = d->pendingAngle;
    markDirty(*d, kStateRotation);
    uint32_t flags = cg::kCGDisplaySetModeFlag;
    if (shapeChanged)
        flags |= cg::kCGDisplayDesktopShapeChangedFlag;
    if (d->spec.x != x || d->spec.y != y)
        flags |= cg::kCGDisplayMovedFlag;
    round.insert(round.begin(), {id, flags});
    hub::queueRound(round, faults.callbackDeliveryDelaySeconds);
    hub::notifyScreenParametersChanged();
    return true;
}

bool World::Impl::settleAll()
{
    bool any = false;
    for (auto& d : displays)
        if (d.rotationPending)
            any = settle(d.spec.id) || any;
    return any;
}

void World::Impl::logCall(const QString& name, std::vector<double> args, const QString& note)
{
    // Bounded, so a long-running program (a brightness slider writes often) does not grow without end.
    constexpr size_t kCap = 20000;
    if (log.size() >= kCap)
        log.erase(log.begin(), log.begin() + kCap / 2);
    log.push_back(CallRecord{name, std::move(args), note});
}

CGError World::Impl::configureFault(ConfigureKind kind)
{
    const auto& t = faults.transactions;
    if (t.configureErrorOnCall <= 0)
        return 0;
    if (t.configureErrorKind != ConfigureKind::Any && t.configureErrorKind != kind)
        return 0;
    ++configureCalls;
    return configureCalls == t.configureErrorOnCall ? t.configureErrorCode : 0;
}

// ---------------------------------------------------------------- fixture API

namespace {
QUuid derivedUuid(const DisplaySpec& s)
{
    static const QUuid ns(QStringLiteral("{6f1c1a52-8a1e-4c55-9d55-0c6ad1d2b8e3}"));
    return QUuid::createUuidV5(ns, QStringLiteral("%1-%2-%3-%4").arg(s.vendor).arg(s.model).arg(s.serial).arg(s.id));
}

EdidParams edidParamsFor(const DisplaySpec& s)
{
    EdidParams p;
    p.vendor = uint16_t(s.vendor & 0xFFFF);
    p.product = uint16_t(s.model & 0xFFFF);
    p.serial = s.serial;
    p.week = s.manufactureWeek;
    p.year = s.manufactureYear;
    p.widthCm = int(std::llround(std::max(0.0, s.widthMM))) / 10;
    p.heightCm = int(std::llround(std::max(0.0, s.heightMM))) / 10;
    p.name = s.name;
    p.size = s.edidSize == 256 ? 256 : 128;
    // The preferred timing is the panel's native size: the table's largest mode drawn
    // at 1x, at the best rate the public list offers for it. Scaled HiDPI modes render
    // into backing stores larger than the panel, so they only count when the table has
    // no 1x mode at all; the range limits announce every rate the table has for it.
    const bool haveOneX = std::any_of(s.modes.begin(), s.modes.end(),
                                      [](const ModeRecord& m) { return m.pixelWidth() == m.width; });
    auto candidate = [&](const ModeRecord& m) { return !haveOneX || m.pixelWidth() == m.width; };
    size_t best = 0;
    for (const auto& m : s.modes)
        if (candidate(m) && m.pixelWidth() * m.pixelHeight() > best) {
            best = m.pixelWidth() * m.pixelHeight();
            p.nativeWidth = uint32_t(m.pixelWidth());
            p.nativeHeight = uint32_t(m.pixelHeight());
        }
    double publicRefresh = 0, anyRefresh = 0;
    for (const auto& m : s.modes) {
        if (!candidate(m) || m.pixelWidth() != p.nativeWidth || m.pixelHeight() != p.nativeHeight ||
            !std::isfinite(m.refreshRate) || m.refreshRate <= 0)
            continue;
        anyRefresh = std::max(anyRefresh, m.refreshRate);
        if (m.isPublic)
            publicRefresh = std::max(publicRefresh, m.refreshRate);
    }
    p.nativeRefresh = std::min(publicRefresh > 0 ? publicRefresh : anyRefresh > 0 ? anyRefresh : 60.0, 120.0);
    p.maxRefresh = std::max(anyRefresh, p.nativeRefresh);
    return p;
}
} // namespace

void World::addDisplay(DisplaySpec spec)
{
    std::lock_guard lock(d_->mutex);
    addDisplayLocked(std::move(spec));
}

void World::addDisplayLocked(DisplaySpec spec)
{
    if (spec.id == 0) {
        uint32_t id = 1;
        while (d_->find(id))
            ++id;
        spec.id = id;
    }
    if (d_->find(spec.id)) {
        qWarning("sim::World::addDisplay: display %u already exists; ignored", spec.id);
        return;
    }
    if (!spec.uuid)
        spec.uuid = derivedUuid(spec);
    if (spec.manufacturerName.isEmpty())
        spec.manufacturerName = pnpCode(uint16_t(spec.vendor & 0xFFFF));
    if (spec.edid.isEmpty() && !spec.isVirtual)
        spec.edid = makeEdid(edidParamsFor(spec));
    SimDisplay d;
    d.spec = std::move(spec);
    // Where the world has it (a display plugged in comes with the world's place): what a
    // display without a place in the arrangement is placed from, here or when it is away.
    const auto [w, h] = Impl::sizeFor(d.spec, d.spec.currentMode, d.spec.rotation);
    d_->worldPlaces[Impl::displayKey(d.spec)] = {d.spec.id, {d.spec.x, d.spec.y, w, h}};
    d_->buildRegistryFor(d);
    if (d.spec.ddc) {
        // The monitor marks the code it changed; the write takes its unsaved codes.
        std::weak_ptr<World> weak = weak_from_this();
        std::weak_ptr<DdcMonitor> weakMonitor = d.spec.ddc;
        d.spec.ddc->setOnSetRequest([weak, weakMonitor](const DdcMonitor::SetRequest& request) {
            auto world = weak.lock();
            auto monitor = weakMonitor.lock();
            if (world && monitor)
                saveSetRequest(*world->d_, *monitor, request);
        });
    }
    d_->displays.push_back(std::move(d));
}

void World::plugDisplay(DisplaySpec spec)
{
    uint32_t id = spec.id;
    {
        std::lock_guard lock(d_->mutex);
        const uint32_t previousMain = d_->mainDisplayID();
        const size_t count = d_->displays.size();
        addDisplayLocked(std::move(spec));
        if (id == 0 && !d_->displays.empty())
            id = d_->displays.back().spec.id;
        // A display the system has seen before comes back as it was kept: its mode,
        // on/off state and mirroring, and its place in the arrangement; one without a
        // place takes the one the rule gives it, as it would at a start. A cable cannot
        // be refused, so the desk's reach does not hold it back.
        if (d_->displays.size() > count)
            d_->restoreStoredState(d_->displays.back());
        d_->normalizeLayout(previousMain);
    }
    plugged(id);
}

void World::plugged(uint32_t id)
{
    double delay = 0;
    {
        std::lock_guard lock(d_->mutex);
        delay = d_->faults.callbackDeliveryDelaySeconds;
        d_->logCall(QStringLiteral("sim.plugDisplay"), {double(id)});
    }
    hub::queueRound({{id, cg::kCGDisplayAddFlag}}, delay);
    hub::notifyScreenParametersChanged();
}

void World::unplugDisplay(uint32_t id)
{
    double delay = 0;
    bool sharedScreenLeft = false;
    {
        std::lock_guard lock(d_->mutex);
        delay = d_->faults.callbackDeliveryDelaySeconds;
        const uint32_t previousMain = d_->mainDisplayID();
        const SimDisplay* leaving = d_->find(id);
        sharedScreenLeft = leaving && leaving->processOnly && d_->persist;
        if (!d_->removeDisplay(id))
            return;
        d_->normalizeLayout(previousMain);
        d_->logCall(QStringLiteral("sim.unplugDisplay"), {double(id)});
    }
    gamma::forgetDisplay(*this, id);
    hub::queueRound({{id, cg::kCGDisplayRemoveFlag}}, delay);
    hub::notifyScreenParametersChanged();
    // Other processes stop listing it.
    if (sharedScreenLeft)
        saveChange(*d_);
}

bool World::hasDisplay(uint32_t id) const
{
    std::lock_guard lock(d_->mutex);
    return d_->find(id) != nullptr;
}

std::vector<uint32_t> World::displayIDs() const
{
    std::lock_guard lock(d_->mutex);
    std::vector<uint32_t> out;
    for (const auto& d : d_->displays)
        out.push_back(d.spec.id);
    return out;
}

std::optional<DisplaySpec> World::display(uint32_t id) const
{
    std::optional<DisplaySpec> out;
    bool flush = false;
    {
        std::lock_guard lock(d_->mutex);
        flush = d_->settle(id) && d_->persist;
        if (const SimDisplay* d = d_->find(id))
            out = d->spec;
    }
    if (flush)
        saveChange(*d_);
    return out;
}

bool World::updateDisplay(uint32_t id, const std::function<void(DisplaySpec&)>& edit)
{
    std::lock_guard lock(d_->mutex);
    SimDisplay* d = d_->find(id);
    if (!d)
        return false;
    const int32_t x = d->spec.x, y = d->spec.y;
    edit(d->spec);
    d->spec.id = id; // the ID is the display's identity in this world
    // Put somewhere by hand: that is its place in the arrangement now, and the others
    // keep the places they have.
    if (d->spec.x != x || d->spec.y != y) {
        const std::map<QString, desk::Rect> now = d_->arrangementNow();
        for (const auto& o : d_->displays)
            if (const QString key = Impl::displayKey(o.spec); !d_->arrangement.count(key) && now.count(key))
                d_->arrangement[key] = now.at(key);
        const auto [w, h] = Impl::sizeFor(d->spec, d->spec.currentMode, d->spec.rotation);
        d_->arrangement[Impl::displayKey(d->spec)] = {d->spec.x, d->spec.y, w, h};
    }
    d->publicListValid = false;
    return true;
}

std::shared_ptr<DdcMonitor> World::ddcMonitor(uint32_t displayID) const
{
    std::lock_guard lock(d_->mutex);
    const SimDisplay* d = d_->find(displayID);
    return d ? d->spec.ddc : nullptr;
}

Faults World::faults() const
{
    std::lock_guard lock(d_->mutex);
    return d_->faults;
}

void World::setFaults(const std::function<void(Faults&)>& edit)
{
    std::lock_guard lock(d_->mutex);
    edit(d_->faults);
    d_->configureCalls = 0;
}

void World::setFrameworkOpens(Framework framework, bool opens)
{
    std::lock_guard lock(d_->mutex);
    d_->opens[size_t(framework)] = opens;
}

void World::setSymbolExported(Framework framework, const QString& name, bool exported)
{
    std::lock_guard lock(d_->mutex);
    auto& set = d_->exports[size_t(framework)];
    if (exported)
        set.insert(name);
    else
        set.erase(name);
}

bool World::isSymbolExported(Framework framework, const QString& name) const
{
    std::lock_guard lock(d_->mutex);
    return d_->exports[size_t(framework)].count(name) > 0;
}

void World::setMPDisplayClassPresent(bool present)
{
    std::lock_guard lock(d_->mutex);
    d_->mpClass = present;
}

void World::setMPDisplaySelectorPresent(const QString& selector, bool present)
{
    std::lock_guard lock(d_->mutex);
    if (present)
        d_->mpSelectors.insert(selector);
    else
        d_->mpSelectors.erase(selector);
}

void World::setMouseLocation(cg::CGPoint point)
{
    std::lock_guard lock(d_->mutex);
    d_->mouse = point;
}

// ---------------------------------------------------------------- call log

std::vector<CallRecord> World::callLog() const
{
    std::lock_guard lock(d_->mutex);
    return d_->log;
}

QStringList World::callNames() const
{
    std::lock_guard lock(d_->mutex);
    QStringList out;
    for (const auto& r : d_->log)
        out << r.name;
    return out;
}

int World::callCount(const QString& name) const
{
    std::lock_guard lock(d_->mutex);
    return int(std::count_if(d_->log.begin(), d_->log.end(), [&](const CallRecord& r) { return r.name == name; }));
}

void World::clearCallLog()
{
    std::lock_guard lock(d_->mutex);
    d_->log.clear();
}

void World::logCall(const QString& name, std::vector<double> args, const QString& note)
{
    std::lock_guard lock(d_->mutex);
    d_->logCall(name, std::move(args), note);
}

void World::triggerReconfigurationRound(const std::vector<std::pair<uint32_t, uint32_t>>& displaysAndFlags)
{
    double delay = 0;
    {
        std::lock_guard lock(d_->mutex);
        d_->logCall(QStringLiteral("sim.triggerReconfigurationRound"), {double(displaysAndFlags.size())});
        delay = d_->faults.callbackDeliveryDelaySeconds;
    }
    hub::queueRound(displaysAndFlags, delay);
}

// ---------------------------------------------------------------- CoreGraphics queries

CGError World::cgGetDisplayList(bool active, uint32_t maxDisplays, uint32_t* displays, uint32_t* count)
{
    {
        std::lock_guard lock(d_->mutex);
        const bool hadPending = std::any_of(d_->displays.begin(), d_->displays.end(),
                                            [](const SimDisplay& d) { return d.rotationPending; });
        if (hadPending)
            d_->settleAll();
        const ListFault& f = active ? d_->faults.activeList : d_->faults.onlineList;
        if (!count)
            return cg::kCGErrorIllegalArgument;
        uint32_t n = 0;
        for (const auto& d : d_->displays)
            if (active ? d_->isActive(d) : d.spec.online)
                ++n;
        if (!displays) {
            if (f.countError)
                return f.countError;
            *count = f.countOverride.value_or(n);
        } else {
            if (f.listError)
                return f.listError;
            uint32_t limit = std::min(maxDisplays, n);
            if (f.deliveredOverride)
                limit = std::min(limit, *f.deliveredOverride);
            uint32_t i = 0;
            for (const auto& d : d_->displays) {
                if (i >= limit)
                    break;
                if (active ? d_->isActive(d) : d.spec.online)
                    displays[i++] = d.spec.id;
            }
            *count = i;
        }
        if (!d_->persist || !hadPending)
            return cg::kCGErrorSuccess;
    }
    saveChange(*d_);
    return cg::kCGErrorSuccess;
}

uint32_t World::cgVendorNumber(uint32_t id) const
{
    std::lock_guard lock(d_->mutex);
    const SimDisplay* d = d_->find(id);
    return d ? d->spec.vendor : 0;
}

uint32_t World::cgModelNumber(uint32_t id) const
{
    std::lock_guard lock(d_->mutex);
    const SimDisplay* d = d_->find(id);
    return d ? d->spec.model : 0;
}

uint32_t World::cgSerialNumber(uint32_t id) const
{
    std::lock_guard lock(d_->mutex);
    const SimDisplay* d = d_->find(id);
    return d ? d->spec.serial : 0;
}

std::optional<QUuid> World::cgUuid(uint32_t id) const
{
    std::lock_guard lock(d_->mutex);
    const SimDisplay* d = d_->find(id);
    return d ? d->spec.uuid : std::nullopt;
}

bool World::cgIsBuiltin(uint32_t id) const
{
    std::lock_guard lock(d_->mutex);
    const SimDisplay* d = d_->find(id);
    return d && d->spec.builtIn;
}

bool World::cgIsOnline(uint32_t id) const
{
    std::lock_guard lock(d_->mutex);
    return d_->findOnline(id) != nullptr;
}

bool World::cgIsActive(uint32_t id) const
{
    std::lock_guard lock(d_->mutex);
    const SimDisplay* d = d_->find(id);
    return d && d_->isActive(*d);
}

bool World::cgIsInMirrorSet(uint32_t id) const
{
    std::lock_guard lock(d_->mutex);
    const SimDisplay* d = d_->find(id);
    return d && d_->isInMirrorSet(*d);
}

bool World::cgIsMain(uint32_t id) const
{
    std::lock_guard lock(d_->mutex);
    return id != 0 && d_->mainDisplayID() == id;
}

uint32_t World::cgMirrorsDisplay(uint32_t id) const
{
    std::lock_guard lock(d_->mutex);
    const SimDisplay* d = d_->findOnline(id);
    return (d && d->spec.enabled) ? d->spec.mirrorOf : 0;
}

uint32_t World::cgMainDisplayID() const
{
    std::lock_guard lock(d_->mutex);
    return d_->mainDisplayID();
}

cg::CGRect World::cgBounds(uint32_t id) const
{
    cg::CGRect r;
    bool flush = false;
    {
        std::lock_guard lock(d_->mutex);
        // A rotation that came due is applied (and kept) by whichever query sees it first.
        flush = d_->settle(id) && d_->persist;
        if (const SimDisplay* d = d_->find(id))
            r = d_->bounds(*d);
    }
    if (flush)
        saveChange(*d_);
    return r;
}

cg::CGSize World::cgScreenSize(uint32_t id) const
{
    std::lock_guard lock(d_->mutex);
    const SimDisplay* d = d_->find(id);
    return d ? cg::CGSize{d->spec.widthMM, d->spec.heightMM} : cg::CGSize{};
}

double World::cgRotation(uint32_t id)
{
    double r = 0;
    bool flush = false;
    {
        std::lock_guard lock(d_->mutex);
        flush = d_->settle(id) && d_->persist;
        const SimDisplay* d = d_->find(id);
        r = d ? d->spec.rotation : 0;
    }
    if (flush)
        saveChange(*d_);
    return r;
}

namespace {
cg::CGDisplayModeRef modeObject(int32_t index, const ModeRecord& m)
{
    return std::make_shared<const cg::CGDisplayMode>(m.ioDisplayModeID.value_or(index), m.width, m.height,
                                                     m.pixelWidth(), m.pixelHeight(), m.refreshRate);
}
} // namespace

cf::Value World::cgCopyAllDisplayModes(uint32_t id) const
{
    std::lock_guard lock(d_->mutex);
    const SimDisplay* d = d_->find(id);
    if (!d)
        return {};
    switch (d->spec.faults.publicList) {
    case PublicListFault::Null:
        return {};
    case PublicListFault::NotAnArray:
        return cf::makeDictionary({{QStringLiteral("modes"), cf::Value::integer(int64_t(d->spec.modes.size()))}});
    case PublicListFault::Empty:
        return cf::Value::array({});
    case PublicListFault::None:
        break;
    }
    if (!d->publicListValid) {
        cf::Value::Array items;
        for (size_t i = 0; i < d->spec.modes.size(); ++i)
            if (d->spec.modes[i].isPublic)
                items.push_back(cf::Value::object(modeObject(int32_t(i), d->spec.modes[i])));
        d->publicListCache = cf::Value::array(std::move(items));
        d->publicListValid = true;
    }
    return d->publicListCache;
}

cg::CGDisplayModeRef World::cgCopyDisplayMode(uint32_t id) const
{
    std::lock_guard lock(d_->mutex);
    const SimDisplay* d = d_->find(id);
    if (!d || d->spec.faults.noCurrentPublicMode)
        return nullptr;
    const int32_t i = d->spec.currentMode;
    if (i < 0 || size_t(i) >= d->spec.modes.size())
        return nullptr;
    // A hidden mode applied through the private call is described like any other.
    return modeObject(i, d->spec.modes[size_t(i)]);
}

// ---------------------------------------------------------------- private mode table

CGError World::cgsGetCurrentDisplayMode(uint32_t id, int32_t* modeNum) const
{
    std::lock_guard lock(d_->mutex);
    const SimDisplay* d = d_->find(id);
    if (!d || !modeNum)
        return cg::kCGErrorIllegalArgument;
    if (d->spec.faults.currentModeStatus)
        return d->spec.faults.currentModeStatus;
    *modeNum = d->spec.faults.currentModeNumberOverride.value_or(d->spec.currentMode);
    return cg::kCGErrorSuccess;
}

CGError World::cgsGetNumberOfDisplayModes(uint32_t id, int32_t* count) const
{
    std::lock_guard lock(d_->mutex);
    const SimDisplay* d = d_->find(id);
    if (!d || !count)
        return cg::kCGErrorIllegalArgument;
    if (d->spec.faults.modeCountStatus)
        return d->spec.faults.modeCountStatus;
    *count = d->spec.faults.modeCountOverride.value_or(int32_t(d->spec.modes.size()));
    return cg::kCGErrorSuccess;
}

CGError World::cgsGetDisplayModeDescription(uint32_t id, int32_t index, uint8_t* record, int32_t length) const
{
    std::lock_guard lock(d_->mutex);
    const SimDisplay* d = d_->find(id);
    if (!d || !record || length <= 0)
        return cg::kCGErrorIllegalArgument;
    if (index < 0 || size_t(index) >= d->spec.modes.size())
        return cg::kCGErrorIllegalArgument;
    const ModeRecord& m = d->spec.modes[size_t(index)];
    if (d->spec.faults.allDescriptionsFail || m.descriptionFails)
        return cg::kCGErrorFailure;
    uint8_t bytes[212] = {};
    auto put32 = [&](size_t off, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes[off + size_t(i)] = uint8_t(v >> (8 * i));
    };
    put32(0, uint32_t(index));
    put32(4, m.flags);
    put32(8, m.width);
    put32(12, m.height);
    put32(16, m.bitDepth);
    put32(20, uint32_t(m.pixelWidth() * 4)); // bytes per row at 32 bits per pixel
    put32(24, uint32_t(m.pixelWidth()));
    put32(28, uint32_t(m.pixelHeight()));
    uint16_t hz = 0;
    if (m.recordRefreshOverride)
        hz = *m.recordRefreshOverride;
    else if (std::isfinite(m.refreshRate) && m.refreshRate > 0)
        hz = uint16_t(std::min<long long>(std::llround(m.refreshRate), 0xFFFF));
    bytes[190] = uint8_t(hz & 0xFF);
    bytes[191] = uint8_t(hz >> 8);
    uint32_t scaleBits;
    static_assert(sizeof(float) == 4);
    std::memcpy(&scaleBits, &m.scale, 4);
    put32(208, scaleBits);
    std::memcpy(record, bytes, size_t(std::min(length, 212)));
    return cg::kCGErrorSuccess;
}

void World::cgsServiceForDisplayNumber(uint32_t id, uint32_t* service) const
{
    std::lock_guard lock(d_->mutex);
    if (!service)
        return;
    const SimDisplay* d = d_->find(id);
    *service = (d && d->framebufferNode > 0) ? uint32_t(d->framebufferNode) : 0;
}

// ---------------------------------------------------------------- transactions

namespace {
// Why the configuration this thread began last was refused for the state file; a
// thread's own, so a caller learns about its own change only.
thread_local QString t_completionRefusedByFile;
} // namespace

QString World::whyLastCompletionWasRefusedByFile()
{
    return t_completionRefusedByFile;
}

CGError World::cgBeginConfiguration(cg::CGDisplayConfigRef* config)
{
    t_completionRefusedByFile.clear();
    std::lock_guard lock(d_->mutex);
    const auto& f = d_->faults.transactions;
    if (!config) {
        d_->logCall(QStringLiteral("CGBeginDisplayConfiguration"), {}, QStringLiteral("no out-parameter"));
        return cg::kCGErrorIllegalArgument;
    }
    if (f.beginError) {
        *config = 0;
        d_->logCall(QStringLiteral("CGBeginDisplayConfiguration"), {0}, QStringLiteral("injected error"));
        return f.beginError;
    }
    if (f.beginWithoutConfiguration) {
        *config = 0;
        d_->logCall(QStringLiteral("CGBeginDisplayConfiguration"), {0}, QStringLiteral("no configuration"));
        return cg::kCGErrorSuccess;
    }
    const uint64_t id = d_->nextConfig++;
    d_->transactions.emplace(id, Transaction{});
    *config = id;
    d_->logCall(QStringLiteral("CGBeginDisplayConfiguration"), {double(id)});
    return cg::kCGErrorSuccess;
}

CGError World::cgConfigureMode(cg::CGDisplayConfigRef config, uint32_t id, const cg::CGDisplayModeRef& mode)
{
    std::lock_guard lock(d_->mutex);
    const int32_t modeID = mode ? mode->ioDisplayModeID() : -1;
    d_->logCall(QStringLiteral("CGConfigureDisplayWithDisplayMode"), {double(config), double(id), double(modeID)});
    auto it = d_->transactions.find(config);
    if (it == d_->transactions.end())
        return cg::kCGErrorIllegalArgument;
    if (CGError e = d_->configureFault(ConfigureKind::Mode))
        return e;
    const SimDisplay* d = d_->findOnline(id);
    if (!d || !mode)
        return cg::kCGErrorIllegalArgument;
    if (!d->sharedBy.isEmpty())
        return kOwnedElsewhere;
    // The public mode with this IODisplayModeID (its table index unless it has its own).
    int32_t index = -1;
    for (size_t i = 0; i < d->spec.modes.size(); ++i) {
        const ModeRecord& candidate = d->spec.modes[i];
        if (candidate.isPublic && candidate.ioDisplayModeID.value_or(int32_t(i)) == modeID) {
            index = int32_t(i);
            break;
        }
    }
    if (index < 0)
        return cg::kCGErrorIllegalArgument;
    const ModeRecord& m = d->spec.modes[size_t(index)];
    if (m.width != mode->width() || m.height != mode->height())
        return cg::kCGErrorIllegalArgument;
    ConfigOp op;
    op.kind = ConfigureKind::Mode;
    op.display = id;
    op.modeIndex = index;
    it->second.ops.push_back(op);
    return cg::kCGErrorSuccess;
}

CGError World::cgConfigureOrigin(cg::CGDisplayConfigRef config, uint32_t id, int32_t x, int32_t y)
{
    std::lock_guard lock(d_->mutex);
    d_->logCall(QStringLiteral("CGConfigureDisplayOrigin"), {double(config), double(id), double(x), double(y)});
    auto it = d_->transactions.find(config);
    if (it == d_->transactions.end())
        return cg::kCGErrorIllegalArgument;
    if (CGError e = d_->configureFault(ConfigureKind::Origin))
        return e;
    if (!d_->findOnline(id))
        return cg::kCGErrorIllegalArgument;
    ConfigOp op;
    op.kind = ConfigureKind::Origin;
    op.display = id;
    op.x = x;
    op.y = y;
    it->second.ops.push_back(op);
    return cg::kCGErrorSuccess;
}

CGError World::cgConfigureMirror(cg::CGDisplayConfigRef config, uint32_t id, uint32_t master)
{
    std::lock_guard lock(d_->mutex);
    d_->logCall(QStringLiteral("CGConfigureDisplayMirrorOfDisplay"), {double(config), double(id), double(master)});
    auto it = d_->transactions.find(config);
    if (it == d_->transactions.end())
        return cg::kCGErrorIllegalArgument;
    if (CGError e = d_->configureFault(ConfigureKind::Mirror))
        return e;
    if (!d_->findOnline(id) || master == id || (master != 0 && !d_->findOnline(master)))
        return cg::kCGErrorIllegalArgument;
    if (!d_->findOnline(id)->sharedBy.isEmpty())
        return kOwnedElsewhere;
    // Online but switched off: nothing on it to mirror.
    if (master != 0 && !d_->findOnline(master)->spec.enabled)
        return cg::kCGErrorIllegalArgument;
    ConfigOp op;
    op.kind = ConfigureKind::Mirror;
    op.display = id;
    op.master = master;
    it->second.ops.push_back(op);
    return cg::kCGErrorSuccess;
}

CGError World::cgsConfigureMode(cg::CGDisplayConfigRef config, uint32_t id, int32_t modeNum, const QString& via)
{
    std::lock_guard lock(d_->mutex);
    d_->logCall(QStringLiteral("CGSConfigureDisplayMode"), {double(config), double(id), double(modeNum)}, via);
    auto it = d_->transactions.find(config);
    if (it == d_->transactions.end())
        return cg::kCGErrorIllegalArgument;
    if (CGError e = d_->configureFault(ConfigureKind::PrivateMode))
        return e;
    const SimDisplay* d = d_->findOnline(id);
    if (!d || modeNum < 0 || size_t(modeNum) >= d->spec.modes.size())
        return cg::kCGErrorIllegalArgument;
    if (!d->sharedBy.isEmpty())
        return kOwnedElsewhere;
    ConfigOp op;
    op.kind = ConfigureKind::PrivateMode;
    op.display = id;
    op.modeIndex = modeNum;
    it->second.ops.push_back(op);
    return cg::kCGErrorSuccess;
}

CGError World::cgsConfigureEnabled(cg::CGDisplayConfigRef config, uint32_t id, bool enabled, const QString& via)
{
    std::lock_guard lock(d_->mutex);
    d_->logCall(QStringLiteral("CGSConfigureDisplayEnabled"), {double(config), double(id), enabled ? 1.0 : 0.0}, via);
    auto it = d_->transactions.find(config);
    if (it == d_->transactions.end())
        return cg::kCGErrorIllegalArgument;
    if (CGError e = d_->configureFault(ConfigureKind::PrivateEnabled))
        return e;
    if (!d_->findOnline(id))
        return cg::kCGErrorIllegalArgument;
    if (!d_->findOnline(id)->sharedBy.isEmpty())
        return kOwnedElsewhere;
    ConfigOp op;
    op.kind = ConfigureKind::PrivateEnabled;
    op.display = id;
    op.enabled = enabled;
    it->second.ops.push_back(op);
    return cg::kCGErrorSuccess;
}

namespace {
struct LayoutEntry {
    uint32_t id = 0;
    bool online = false;
    bool enabled = false;
    uint32_t mirrorOf = 0;
    int64_t x = 0;
    int64_t y = 0;
    int32_t mode = 0;
    double w = 0;
    double h = 0;
    desk::Rect arranged;
    bool active() const { return online && enabled && mirrorOf == 0; }
};

LayoutEntry* entryFor(std::vector<LayoutEntry>& L, uint32_t id)
{
    for (auto& e : L)
        if (e.id == id)
            return &e;
    return nullptr;
}

// The desk these entries draw: mirrors share their source's box, so a mirror set is one.
desk::Desk deskOf(const std::vector<LayoutEntry>& L)
{
    desk::Desk out;
    out.reserve(L.size());
    for (const auto& e : L)
        out.push_back({e.id, e.x, e.y, e.w, e.h, e.active(), e.online});
    return out;
}

desk::Span deskSpan(const std::vector<LayoutEntry>& L)
{
    return desk::span(deskOf(L));
}

// A mirror whose source draws nothing of its own (switched off, gone, itself a mirror)
// shows its own desktop again.
void dropBrokenMirrors(std::vector<LayoutEntry>& L)
{
    for (auto& e : L) {
        if (e.mirrorOf == 0)
            continue;
        LayoutEntry* m = entryFor(L, e.mirrorOf);
        if (!m || !m->online || !m->enabled || m->mirrorOf != 0 || !e.enabled)
            e.mirrorOf = 0;
    }
}

std::vector<desk::Item> itemsOf(const std::vector<LayoutEntry>& L)
{
    std::vector<desk::Item> items;
    items.reserve(L.size());
    for (const auto& e : L)
        items.push_back({e.id, e.arranged, std::llround(e.w), std::llround(e.h), e.active()});
    return items;
}

// Lays the entries out from their arrangement, the one rule every path takes. Returns
// the error that refuses the layout (nothing would be drawn), or 0.
CGError deriveLayout(std::vector<LayoutEntry>& L)
{
    dropBrokenMirrors(L);
    if (std::none_of(L.begin(), L.end(), [](const LayoutEntry& e) { return e.active(); }))
        return cg::kCGErrorIllegalArgument;
    const desk::Desk D = desk::derive(itemsOf(L), 0);
    for (size_t i = 0; i < L.size(); ++i) {
        L[i].x = D[i].x;
        L[i].y = D[i].y;
    }
    return cg::kCGErrorSuccess;
}

// A change of place: the displays of `placed` go to the given origins, and the desk that
// gives becomes the arrangement.
void rearrangeLayout(std::vector<LayoutEntry>& L, const std::vector<desk::Placement>& placed, uint32_t previousMain,
                     std::optional<std::pair<int64_t, int64_t>>* shift = nullptr)
{
    dropBrokenMirrors(L);
    // The main display stays main unless one is placed at the origin.
    const std::vector<desk::Rect> arranged = desk::rearrange(itemsOf(L), placed, previousMain, shift);
    for (size_t i = 0; i < L.size(); ++i)
        L[i].arranged = arranged[i];
}

LayoutEntry layoutEntryOf(const World::Impl& impl, const SimDisplay& d, const std::map<QString, desk::Rect>& now)
{
    const DisplaySpec& spec = d.spec;
    const auto [w, h] = World::Impl::sizeFor(spec, spec.currentMode, spec.rotation);
    return {spec.id, spec.online, spec.enabled, spec.mirrorOf, spec.x, spec.y, spec.currentMode,
            double(w),      double(h),   impl.arrangedOf(d, now)};
}

// The displays as they are now, with their sizes in points and their arrangement.
std::vector<LayoutEntry> currentLayout(World::Impl& impl)
{
    impl.ensureArranged();
    const std::map<QString, desk::Rect> now = impl.arrangementNow();
    std::vector<LayoutEntry> L;
    for (const auto& d : impl.displays)
        L.push_back(layoutEntryOf(impl, d, now));
    return L;
}

// Takes the entries' places, mirroring and arrangement into the displays (entry for
// entry). What changed in the arrangement is a change of place, marked to be stored.
// Returns the displays that moved.
std::vector<uint32_t> takeLayout(World::Impl& impl, const std::vector<LayoutEntry>& L)
{
    std::vector<uint32_t> moved;
    std::vector<std::pair<QString, desk::Rect>> laid;
    for (size_t i = 0; i < L.size(); ++i) {
        SimDisplay& d = impl.displays[i];
        if (d.spec.x != L[i].x || d.spec.y != L[i].y)
            moved.push_back(d.spec.id);
        d.spec.x = int32_t(L[i].x);
        d.spec.y = int32_t(L[i].y);
        d.spec.mirrorOf = L[i].mirrorOf;
        laid.emplace_back(World::Impl::displayKey(d.spec), L[i].arranged);
        d.publicListValid = false;
    }
    const std::set<QString> placed = impl.storeArrangement(laid);
    for (const auto& d : impl.displays)
        if (placed.count(World::Impl::displayKey(d.spec)))
            impl.markDirty(d, kStateOrigin);
    return moved;
}

// A turn that changes a display's shape is laid out as any change of its size. False
// when that leaves the desk out of reach. With `apply`, the displays take their new
// places and `round` gets a moved call for each.
bool layOutTurn(World::Impl& impl, uint32_t id, double angle, bool apply, RoundCalls* round)
{
    const SimDisplay* turned = impl.find(id);
    if (!turned || !impl.isActive(*turned))
        return true; // draws no box of its own: nothing else moves
    const std::vector<LayoutEntry> before = currentLayout(impl);
    std::vector<LayoutEntry> L = before;
    const auto [w, h] = World::Impl::sizeFor(turned->spec, turned->spec.currentMode, angle);
    LayoutEntry* e = entryFor(L, id);
    e->w = double(w);
    e->h = double(h);
    if (deriveLayout(L) != cg::kCGErrorSuccess || !desk::withinReach(deskSpan(L), deskSpan(before)))
        return false;
    if (!apply)
        return true;
    for (uint32_t moved : takeLayout(impl, L))
        if (moved != id && round)
            round->emplace_back(moved, cg::kCGDisplayMovedFlag);
    return true;
}
} // namespace

void World::Impl::ensureArranged()
{
    for (const auto& d : displays)
        if (const QString key = displayKey(d.spec); !arrangement.count(key) && !worldPlaces.count(key))
            arrangement[key] = arrangedOf(d);
}

std::map<QString, desk::Rect> World::Impl::unrecordedPlaces(const std::map<QString, desk::Rect>& recorded,
                                                            std::vector<QString>* order) const
{
    std::vector<QString> keys;
    std::vector<desk::WorldDisplay> world;
    for (const auto& [key, place] : worldPlaces) {
        desk::WorldDisplay& w = world.emplace_back();
        w.id = place.id;
        w.world = place.rect;
        if (auto it = recorded.find(key); it != recorded.end())
            w.recorded = it->second;
        keys.push_back(key);
    }
    std::vector<size_t> placedOrder;
    const std::vector<desk::Rect> places = desk::placeUnrecorded(world, &placedOrder);
    std::map<QString, desk::Rect> out;
    for (size_t i : placedOrder) {
        out[keys[i]] = places[i];
        if (order)
            order->push_back(keys[i]);
    }
    return out;
}

std::map<QString, desk::Rect> World::Impl::arrangementNow() const
{
    std::map<QString, desk::Rect> now = unrecordedPlaces(arrangement);
    for (const auto& [key, place] : arrangement)
        now[key] = place;
    return now;
}

desk::Rect World::Impl::arrangedOf(const SimDisplay& d, const std::map<QString, desk::Rect>& now) const
{
    if (auto it = now.find(displayKey(d.spec)); it != now.end())
        return it->second;
    // No display of the world and never placed (a screen another process made, before
    // its record is read): where it is.
    const auto [w, h] = sizeFor(d.spec, d.spec.currentMode, d.spec.rotation);
    return {d.spec.x, d.spec.y, w, h};
}

desk::Rect World::Impl::arrangedOf(const SimDisplay& d) const
{
    if (auto it = arrangement.find(displayKey(d.spec)); it != arrangement.end())
        return it->second;
    return arrangedOf(d, arrangementNow());
}

std::set<QString> World::Impl::storeArrangement(const std::vector<std::pair<QString, desk::Rect>>& laid,
                                                const std::set<QString>& placed)
{
    std::set<QString> changed;
    const auto store = [&](const QString& key, const desk::Rect& place) {
        auto [it, made] = arrangement.try_emplace(key, place);
        if (made || it->second != place) {
            it->second = place;
            changed.insert(key);
        }
    };
    for (const auto& [key, place] : laid)
        if (arrangement.count(key) || placed.count(key) || !worldPlaces.count(key))
            store(key, place);
    // One placed by the rule stays so while the rule gives it the place laid; the first,
    // in the rule's order, whose place it does not give is stored, and the rest looked
    // at again (those placed after it may follow it now).
    const std::map<QString, desk::Rect> wanted(laid.begin(), laid.end());
    for (;;) {
        std::vector<QString> order;
        const std::map<QString, desk::Rect> derived = unrecordedPlaces(arrangement, &order);
        const auto differs = std::find_if(order.begin(), order.end(), [&](const QString& key) {
            const auto it = wanted.find(key);
            return it != wanted.end() && it->second != derived.at(key);
        });
        if (differs == order.end())
            break;
        store(*differs, wanted.at(*differs));
    }
    return changed;
}

std::pair<int64_t, int64_t> World::Impl::sizeFor(const DisplaySpec& spec, int32_t mode, double rotation)
{
    if (mode < 0 || size_t(mode) >= spec.modes.size())
        return {0, 0};
    const ModeRecord& m = spec.modes[size_t(mode)];
    if (quarterTurns(rotation) % 2 == 1)
        return {int64_t(m.height), int64_t(m.width)};
    return {int64_t(m.width), int64_t(m.height)};
}

std::vector<std::pair<int64_t, int64_t>> World::Impl::derivedOrigins(const std::vector<DisplaySpec>& specs,
                                                                     const std::vector<desk::Rect>& arranged) const
{
    std::vector<LayoutEntry> L;
    for (size_t i = 0; i < specs.size(); ++i) {
        const DisplaySpec& spec = specs[i];
        const auto [w, h] = sizeFor(spec, spec.currentMode, spec.rotation);
        L.push_back({spec.id, spec.online, spec.enabled, spec.mirrorOf, spec.x, spec.y, spec.currentMode, double(w),
                     double(h), arranged[i]});
    }
    deriveLayout(L); // nothing drawing: the origins stay as they are
    std::vector<std::pair<int64_t, int64_t>> out;
    for (const auto& e : L)
        out.emplace_back(e.x, e.y);
    return out;
}

void World::Impl::normalizeLayout(uint32_t)
{
    std::vector<LayoutEntry> L = currentLayout(*this);
    if (deriveLayout(L) != cg::kCGErrorSuccess)
        return;
    takeLayout(*this, L);
}

std::vector<uint32_t> World::Impl::settleTakenOverState(const std::vector<DisplaySpec>& beforeSpecs)
{
    std::vector<LayoutEntry> before;
    const std::map<QString, desk::Rect> now = arrangementNow();
    for (size_t i = 0; i < displays.size(); ++i) {
        SimDisplay was = displays[i];
        was.spec = beforeSpecs[i];
        before.push_back(layoutEntryOf(*this, was, now));
    }
    std::vector<LayoutEntry> L = currentLayout(*this);
    const std::vector<LayoutEntry> asStated = L;
    if (deriveLayout(L) != cg::kCGErrorSuccess)
        return {}; // nothing would be drawn: the layout stays as the file gives it
    // The other process judged its desk's reach without this process's own screens, so
    // the desk it left is a given; only those screens have to keep within it. The last
    // made leaves first.
    std::set<uint32_t> ownScreens;
    for (const auto& d : displays)
        if (d.processOnly)
            ownScreens.insert(d.spec.id);
    desk::Span was = deskSpan(before);
    const desk::Span given = desk::span(deskOf(L), ownScreens);
    was.width = std::max(was.width, given.width);
    was.height = std::max(was.height, given.height);
    std::set<uint32_t> takenOff;
    for (size_t i = L.size(); i-- > 0 && !desk::withinReach(deskSpan(L), was);) {
        if (!ownScreens.count(L[i].id) || !L[i].online)
            continue;
        L[i].online = false;
        takenOff.insert(L[i].id);
        if (deriveLayout(L) != cg::kCGErrorSuccess)
            break;
    }
    takeLayout(*this, L);
    // Mirroring the layout had to end is this system's now, stored as a change of its own.
    for (size_t i = 0; i < displays.size(); ++i)
        if (displays[i].spec.mirrorOf != asStated[i].mirrorOf && !takenOff.count(displays[i].spec.id))
            markDirty(displays[i], kStateMirror);
    for (uint32_t id : takenOff)
        removeDisplay(id);
    return {takenOff.begin(), takenOff.end()};
}

bool World::Impl::removeDisplay(uint32_t id)
{
    auto it = std::find_if(displays.begin(), displays.end(), [id](const SimDisplay& d) { return d.spec.id == id; });
    if (it == displays.end())
        return false;
    keepDepartingState(*it);
    highestSharedID = std::max(highestSharedID, id);
    if (it->processOnly)
        noteOwnScreensChanged();
    if (it->portNode > 0)
        removeSubtree(it->portNode);
    displays.erase(it);
    for (auto& o : displays)
        if (o.spec.mirrorOf == id)
            o.spec.mirrorOf = 0;
    return true;
}

bool World::plugDisplayBesideOthers(DisplaySpec spec)
{
    uint32_t id = 0;
    {
        std::lock_guard lock(d_->mutex);
        if (spec.id == 0 || d_->find(spec.id))
            return false;
        const std::vector<LayoutEntry> before = currentLayout(*d_);
        spec.online = true;
        spec.enabled = true;
        spec.mirrorOf = 0;
        id = spec.id;
        addDisplayLocked(std::move(spec));
        SimDisplay& added = d_->displays.back();
        added.processOnly = true;
        d_->worldPlaces.erase(Impl::displayKey(added.spec));
        // A screen made again under an identity the state file keeps is a display coming
        // back: its stored mode, on/off state and place. A new one goes beside the others.
        d_->restoreStoredState(added);
        const QString key = Impl::displayKey(added.spec);
        const bool known = d_->arrangement.count(key) > 0;
        std::vector<LayoutEntry> L = currentLayout(*d_);
        bool fits = true;
        if (!known) {
            const LayoutEntry& e = L.back();
            const auto places = desk::placesBeside(deskOf(before), std::llround(e.w), std::llround(e.h), deskSpan(before));
            // The screen's place joins the arrangement; of the places beside the desk, the
            // first where that moves no other display (an arrangement of one shown away
            // from its place for the moment may lie there).
            std::optional<std::vector<LayoutEntry>> chosen;
            for (const desk::Placement& place : places) {
                std::vector<LayoutEntry> candidate = L;
                rearrangeLayout(candidate, {{id, place.x, place.y}}, d_->mainDisplayID());
                if (!chosen)
                    chosen = candidate;
                if (deriveLayout(candidate) != cg::kCGErrorSuccess)
                    continue;
                bool othersStay = true;
                for (size_t i = 0; i < before.size(); ++i)
                    othersStay = othersStay && candidate[i].x == before[i].x && candidate[i].y == before[i].y;
                if (othersStay) {
                    chosen = candidate;
                    break;
                }
            }
            if (chosen)
                L = *chosen;
            fits = chosen.has_value();
        }
        fits = fits && deriveLayout(L) == cg::kCGErrorSuccess && desk::withinReach(deskSpan(L), deskSpan(before));
        if (!fits) {
            if (!known)
                d_->arrangement.erase(key);
            d_->removeDisplay(id);
            d_->logCall(QStringLiteral("sim.plugDisplay"), {double(id)}, QStringLiteral("no place within reach"));
            return false;
        }
        takeLayout(*d_, L);
        d_->noteOwnScreensChanged();
    }
    plugged(id);
    // Every other process lists it from now on.
    saveChange(*d_);
    return true;
}

CGError World::cgComplete(cg::CGDisplayConfigRef config, uint32_t option)
{
    {
        std::lock_guard lock(d_->mutex);
        d_->logCall(QStringLiteral("CGCompleteDisplayConfiguration"), {double(config), double(option)});
    }
    // The begin phase reaches the callbacks before anything changes, as on the system: a
    // first pass works the change out and names the displays it affects, the begin phase
    // is announced to them (outside the lock), and a second pass applies the change.
    bool persistNow = false;
    std::vector<uint32_t> affected;
    // A world that saves without waiting learns at once when the file cannot take a
    // permanent change at all, and then refuses it: the displays go back to these.
    struct Undo {
        uint32_t id = 0;
        DisplaySpec spec;
        std::optional<desk::Rect> arranged; // its entry in the arrangement before, if any
        std::optional<SavedConfig> permanentConfig;
        std::optional<DirtyMark> mark;
        uint64_t markedChange = 0;
    };
    std::vector<Undo> undo;
    World::Impl::DepartedPlaces departedUndo;
    RoundCalls heldRound;
    bool savesWithoutWaiting = false;
    auto attempt = [&](bool commit) -> std::optional<CGError> {
        std::lock_guard lock(d_->mutex);
        auto it = d_->transactions.find(config);
        if (it == d_->transactions.end())
            return cg::kCGErrorIllegalArgument;
        // Only the three options the system knows; anything else is refused.
        if (option != cg::kCGConfigureForAppOnly && option != cg::kCGConfigureForSession &&
            option != cg::kCGConfigurePermanently) {
            it->second.completionFailed = true;
            return cg::kCGErrorIllegalArgument;
        }
        const auto& f = d_->faults.transactions;
        if (f.completeError) {
            it->second.completionFailed = true;
            return f.completeError;
        }
        if (f.completeAppliesNothing) {
            d_->transactions.erase(it);
            return cg::kCGErrorSuccess;
        }
        d_->settleAll();

        // Apply the queued calls to a copy of the layout; nothing changes unless all of it holds.
        const uint32_t previousMain = d_->mainDisplayID();
        const std::vector<LayoutEntry> before = currentLayout(*d_);
        std::vector<LayoutEntry> L = before;
        std::map<uint32_t, desk::Placement> placed;
        // Other processes' screens do not hold a change back: their owner keeps them
        // within reach, or the system ends them there, as for its own screens.
        std::set<uint32_t> othersScreens;
        for (const SimDisplay& d : d_->displays)
            if (!d.sharedBy.isEmpty())
                othersScreens.insert(d.spec.id);
        for (const ConfigOp& op : it->second.ops) {
            LayoutEntry* e = entryFor(L, op.display);
            if (!e || !e->online)
                continue;
            switch (op.kind) {
            case ConfigureKind::Mode:
            case ConfigureKind::PrivateMode:
                e->mode = op.modeIndex;
                break;
            case ConfigureKind::Origin:
                placed[e->id] = {e->id, op.x, op.y};
                break;
            case ConfigureKind::Mirror:
                if (op.master == 0) {
                    e->mirrorOf = 0;
                } else {
                    // Join the master's mirror set: mirror its source, and bring along
                    // whatever mirrored this display. A master that mirrored this
                    // display swaps roles with it.
                    LayoutEntry* m = entryFor(L, op.master);
                    if (!m)
                        break;
                    // A switched-off display shows nothing to mirror.
                    if (m->online && !m->enabled) {
                        it->second.completionFailed = true;
                        return cg::kCGErrorIllegalArgument;
                    }
                    if (m->mirrorOf == e->id)
                        m->mirrorOf = 0;
                    uint32_t root = m->mirrorOf ? m->mirrorOf : m->id;
                    if (root == e->id)
                        root = m->id;
                    for (auto& o : L)
                        if (o.mirrorOf == e->id)
                            o.mirrorOf = root;
                    e->mirrorOf = root;
                    if (LayoutEntry* r = entryFor(L, root))
                        r->mirrorOf = 0;
                }
                break;
            case ConfigureKind::PrivateEnabled:
                if (!op.enabled) {
                    e->enabled = false;
                    e->mirrorOf = 0;
                    for (auto& o : L)
                        if (o.mirrorOf == e->id)
                            o.mirrorOf = 0;
                } else {
                    e->enabled = true;
                }
                break;
            case ConfigureKind::Any:
                break;
            }
        }
        for (auto& e : L) {
            const cg::CGSize s = pointSizeOf(d_->find(e.id)->spec, e.mode);
            e.w = s.width;
            e.h = s.height;
        }
        // Switching every display off, or leaving the desk out of reach, is refused; the
        // configuration stays open.
        // The displays given origins are a change of place; everything else (modes,
        // switching, mirroring) leaves the arrangement and the desk follows from it.
        // Origins that would spread the desk out of reach are refused as asked, before
        // anything is joined.
        bool asked = true;
        std::optional<std::pair<int64_t, int64_t>> deskShift; // the desk shifted as shown
        if (!placed.empty()) {
            std::vector<LayoutEntry> requested = L;
            std::vector<desk::Placement> places;
            for (const auto& [id, p] : placed) {
                places.push_back(p);
                LayoutEntry* e = entryFor(requested, id);
                e->x = p.x;
                e->y = p.y;
            }
            dropBrokenMirrors(requested);
            asked = desk::withinReach(desk::span(deskOf(requested), othersScreens),
                                      desk::span(deskOf(before), othersScreens));
            rearrangeLayout(L, places, previousMain, &deskShift);
        }
        CGError refused = asked ? deriveLayout(L) : cg::kCGErrorRangeCheck;
        if (!refused && !desk::withinReach(desk::span(deskOf(L), othersScreens), desk::span(deskOf(before), othersScreens)))
            refused = cg::kCGErrorRangeCheck;
        if (refused) {
            it->second.completionFailed = true;
            return refused;
        }
        // What the state file is to take of each display, field by field: what the
        // transaction changed in this process's view. One that changes nothing there at
        // all is a write back to what this process saw, which another process may have
        // changed in the file since; this request, reported done, is the later one, so
        // it claims every field its configure calls name. One that does change something
        // and merely repeats other values as they are (an arrangement applied whole, the
        // current mode of a display it does not switch) claims only what it changes, so
        // another process's newer value of the rest stays.
        const auto changedFields = [](const LayoutEntry& a, const LayoutEntry& b) {
            const auto fieldIf = [](bool changed, unsigned field) { return changed ? field : 0u; };
            return fieldIf(a.mode != b.mode, kStateMode) | fieldIf(a.arranged != b.arranged, kStateOrigin) |
                   fieldIf(a.enabled != b.enabled, kStateEnabled) | fieldIf(a.mirrorOf != b.mirrorOf, kStateMirror);
        };
        std::map<uint32_t, unsigned> named;
        for (const ConfigOp& op : it->second.ops) {
            switch (op.kind) {
            case ConfigureKind::Mode:
            case ConfigureKind::PrivateMode:
                named[op.display] |= kStateMode;
                break;
            case ConfigureKind::Origin:
                named[op.display] |= kStateOrigin;
                break;
            case ConfigureKind::Mirror:
                named[op.display] |= kStateMirror;
                break;
            case ConfigureKind::PrivateEnabled:
                named[op.display] |= kStateEnabled;
                break;
            case ConfigureKind::Any:
                break;
            }
        }
        bool changesAny = false;
        for (size_t i = 0; i < L.size(); ++i)
            changesAny = changesAny || changedFields(before[i], L[i]) != 0;
        if (commit)
            d_->transactions.erase(it);
        // The arrangement the change leaves. A display the rule places keeps no place of
        // its own while the rule gives it the one laid (it moves with the displays it is
        // placed beside, whoever moves them later); one the change puts elsewhere gets
        // its place, and so does one a change that changes nothing names an origin for
        // (that request is the later one).
        // Every display's place moved by one vector is the desk shifted (another display
        // made main): the places of displays not here now go with it, as the system keeps
        // them, so they come back where they were beside the others (and those the rule
        // places beside them follow).
        bool shifted = false;
        int64_t dx = 0, dy = 0;
        if (option == cg::kCGConfigurePermanently && deskShift) {
            std::tie(dx, dy) = *deskShift;
            shifted = true;
        } else if (option == cg::kCGConfigurePermanently && !L.empty()) {
            dx = L[0].arranged.x - before[0].arranged.x;
            dy = L[0].arranged.y - before[0].arranged.y;
            shifted = dx != 0 || dy != 0;
            for (size_t i = 0; i < L.size() && shifted; ++i)
                shifted = L[i].arranged.x - before[i].arranged.x == dx && L[i].arranged.y - before[i].arranged.y == dy &&
                          L[i].arranged.w == before[i].arranged.w && L[i].arranged.h == before[i].arranged.h;
        }
        std::map<QString, std::optional<desk::Rect>> entriesBefore;
        std::set<QString> placedNow;
        if (commit) {
            if (shifted)
                departedUndo = d_->shiftDepartedPlaces(dx, dy);
            std::vector<std::pair<QString, desk::Rect>> laid;
            std::set<QString> given;
            for (const LayoutEntry& e : L) {
                const QString key = Impl::displayKey(d_->find(e.id)->spec);
                laid.emplace_back(key, e.arranged);
                const auto entry = d_->arrangement.find(key);
                entriesBefore[key] = entry != d_->arrangement.end() ? std::optional(entry->second) : std::nullopt;
                if (const auto n = named.find(e.id); !changesAny && n != named.end() && (n->second & kStateOrigin))
                    given.insert(key);
            }
            placedNow = d_->storeArrangement(laid, given);
        }

        // Commit, and tell every affected display what changed.
        RoundCalls round;
        uint32_t newMain = 0;
        for (const auto& e : L)
            if (e.active() && e.x == 0 && e.y == 0) {
                newMain = e.id;
                break;
            }
        bool claimsAny = false;
        for (size_t i = 0; i < L.size(); ++i) {
            const LayoutEntry& a = before[i];
            const LayoutEntry& b = L[i];
            const QString key = Impl::displayKey(d_->find(b.id)->spec);
            unsigned claimed = (changedFields(a, b) & ~kStateOrigin) | (placedNow.count(key) ? kStateOrigin : 0u);
            if (!changesAny)
                if (auto n = named.find(b.id); n != named.end())
                    claimed |= n->second;
            if (option != cg::kCGConfigurePermanently)
                claimed = 0;
            uint32_t flags = 0;
            if (a.mode != b.mode)
                flags |= cg::kCGDisplaySetModeFlag | cg::kCGDisplayDesktopShapeChangedFlag;
            if ((a.x != b.x || a.y != b.y) && b.active())
                flags |= cg::kCGDisplayMovedFlag;
            if (a.enabled != b.enabled)
                flags |= b.enabled ? cg::kCGDisplayEnabledFlag : cg::kCGDisplayDisabledFlag;
            if (a.mirrorOf != b.mirrorOf)
                flags |= b.mirrorOf ? cg::kCGDisplayMirrorFlag : cg::kCGDisplayUnMirrorFlag;
            if (b.id == newMain && newMain != previousMain)
                flags |= cg::kCGDisplaySetMainFlag;
            if (!flags && !claimed && a.arranged == b.arranged && a.x == b.x && a.y == b.y)
                continue;
            if (!commit) {
                if (flags)
                    affected.push_back(b.id);
                continue;
            }
            SimDisplay* d = d_->find(b.id);
            Undo& u = undo.emplace_back();
            u.id = b.id;
            u.spec = d->spec;
            u.arranged = entriesBefore[key];
            u.permanentConfig = d->permanentConfig;
            if (auto m = d_->dirtyDisplays.find(Impl::displayKey(d->spec)); m != d_->dirtyDisplays.end())
                u.mark = m->second;
            // A change for this login only leaves what the system keeps across logins
            // (the state file) as it was made permanent last. A permanent one writes what
            // it claimed, or everything when it ends a change made for this login only.
            unsigned fields = claimed;
            if (option == cg::kCGConfigurePermanently && d->permanentConfig)
                fields = kStateAllFields;
            if (option == cg::kCGConfigurePermanently)
                d->permanentConfig.reset();
            else if (!d->permanentConfig)
                d->permanentConfig =
                    SavedConfig{a.mode, int32_t(a.x), int32_t(a.y), a.enabled, a.mirrorOf, entriesBefore[key]};
            d->spec.currentMode = b.mode;
            d->spec.x = int32_t(b.x);
            d->spec.y = int32_t(b.y);
            d->spec.enabled = b.enabled;
            d->spec.mirrorOf = b.mirrorOf;
            if (fields) {
                d_->markDirty(*d, fields);
                claimsAny = true;
                u.markedChange = d_->changeNumber;
            }
            if (flags)
                round.emplace_back(b.id, flags);
        }
        if (!commit)
            return std::nullopt;
        claimsAny = claimsAny || (shifted && d_->persist);
        persistNow = d_->persist && claimsAny;
        savesWithoutWaiting = persistNow && d_->saver;
        // Announced once the file has taken it, when it may still be refused.
        if (savesWithoutWaiting) {
            heldRound = round;
        } else if (!round.empty()) {
            hub::queueRound(round, d_->faults.callbackDeliveryDelaySeconds, true);
            hub::notifyScreenParametersChanged();
        }
        return cg::kCGErrorSuccess;
    };
    if (const std::optional<CGError> result = attempt(false))
        return *result;
    hub::announceBeginPhase(affected);
    const CGError result = attempt(true).value_or(cg::kCGErrorSuccess);
    if (!persistNow)
        return result;
    const SaveOutcome saved = flushState(*d_);
    if (!savesWithoutWaiting)
        return result;
    std::lock_guard lock(d_->mutex);
    if (saved != SaveOutcome::failed) {
        if (!heldRound.empty()) {
            hub::queueRound(heldRound, d_->faults.callbackDeliveryDelaySeconds, true);
            hub::notifyScreenParametersChanged();
        }
        return result;
    }
    // What a later change of the same display did stays; this one is undone.
    for (const Undo& u : undo) {
        SimDisplay* d = d_->find(u.id);
        if (!d)
            continue;
        const QString key = Impl::displayKey(d->spec);
        auto mark = d_->dirtyDisplays.find(key);
        if (u.markedChange && (mark == d_->dirtyDisplays.end() || mark->second.change != u.markedChange))
            continue;
        d->spec.currentMode = u.spec.currentMode;
        d->spec.x = u.spec.x;
        d->spec.y = u.spec.y;
        d->spec.enabled = u.spec.enabled;
        d->spec.mirrorOf = u.spec.mirrorOf;
        if (u.arranged)
            d_->arrangement[key] = *u.arranged;
        else
            d_->arrangement.erase(key);
        d->permanentConfig = u.permanentConfig;
        d->publicListValid = false;
        if (u.mark)
            d_->dirtyDisplays[key] = *u.mark;
        else if (mark != d_->dirtyDisplays.end())
            d_->dirtyDisplays.erase(mark);
    }
    d_->undoDepartedPlaces(departedUndo);
    // As after any failed completion, the caller may still cancel the configuration.
    d_->transactions[config].completionFailed = true;
    t_completionRefusedByFile = d_->unsavedReason;
    return cg::kCGErrorFailure;
}

CGError World::cgCancel(cg::CGDisplayConfigRef config)
{
    std::lock_guard lock(d_->mutex);
    auto it = d_->transactions.find(config);
    if (it == d_->transactions.end()) {
        d_->logCall(QStringLiteral("CGCancelDisplayConfiguration"), {double(config)},
                    QStringLiteral("no such configuration"));
        return cg::kCGErrorIllegalArgument;
    }
    // A cancel after a failed completion is legal and simply drops the configuration.
    const bool afterFailure = it->second.completionFailed;
    d_->logCall(QStringLiteral("CGCancelDisplayConfiguration"), {double(config)},
                afterFailure ? QStringLiteral("after failed completion") : QString());
    d_->transactions.erase(it);
    return cg::kCGErrorSuccess;
}

// ---------------------------------------------------------------- DisplayServices

namespace {
constexpr int32_t kIOReturnUnsupported = static_cast<int32_t>(0xe00002c7);
}

int32_t World::dsGetBrightness(uint32_t id, float* level) const
{
    std::lock_guard lock(d_->mutex);
    const SimDisplay* d = d_->findOnline(id);
    if (!d || !level)
        return iokit::kIOReturnBadArgument;
    const auto& b = d->spec.brightness;
    if (!b.supported)
        return kIOReturnUnsupported;
    if (b.getStatus)
        return b.getStatus;
    *level = b.level;
    return 0;
}

int32_t World::dsSetBrightness(uint32_t id, float level)
{
    bool flush = false;
    int32_t status = 0;
    {
        std::lock_guard lock(d_->mutex);
        d_->logCall(QStringLiteral("DisplayServicesSetBrightness"), {double(id), double(level)});
        SimDisplay* d = d_->find(id);
        if (!d || !d->spec.online)
            return iokit::kIOReturnBadArgument;
        auto& b = d->spec.brightness;
        if (!b.supported)
            return kIOReturnUnsupported;
        if (b.setStatus)
            return b.setStatus;
        if (!std::isfinite(level))
            return iokit::kIOReturnBadArgument;
        b.level = std::clamp(level, 0.0f, 1.0f);
        d_->markDirty(*d, kStateBrightness);
        flush = d_->persist;
    }
    if (flush)
        saveChange(*d_);
    return status;
}

bool World::dsCanChangeBrightness(uint32_t id) const
{
    std::lock_guard lock(d_->mutex);
    const SimDisplay* d = d_->findOnline(id);
    if (!d)
        return false;
    return d->spec.brightness.canChangeAnswer.value_or(d->spec.brightness.supported);
}

bool World::dsIsBuiltIn(uint32_t id) const
{
    std::lock_guard lock(d_->mutex);
    const SimDisplay* d = d_->find(id);
    return d && d->spec.builtIn;
}

// ---------------------------------------------------------------- CoreDisplay

cf::Value World::coreDisplayInfoDictionary(uint32_t id) const
{
    std::lock_guard lock(d_->mutex);
    const SimDisplay* d = d_->find(id);
    if (!d)
        return {};
    const DisplaySpec& s = d->spec;
    if (s.faults.coreDisplayOverride)
        return *s.faults.coreDisplayOverride;
    std::vector<std::pair<QString, cf::Value>> e;
    e.reserve(14);
    e.emplace_back(QStringLiteral("DisplayProductName"),
                   cf::makeDictionary({{QStringLiteral("en_US"), cf::Value::string(s.name)}}));
    e.emplace_back(QStringLiteral("DisplayVendorID"), cf::Value::integer(s.vendor));
    e.emplace_back(QStringLiteral("DisplayProductID"), cf::Value::integer(s.model));
    e.emplace_back(QStringLiteral("DisplaySerialNumber"), cf::Value::integer(s.serial));
    e.emplace_back(QStringLiteral("DisplayWeekManufacture"), cf::Value::integer(s.manufactureWeek));
    e.emplace_back(QStringLiteral("DisplayYearManufacture"), cf::Value::integer(s.manufactureYear));
    e.emplace_back(QStringLiteral("DisplayHorizontalImageSize"), cf::Value::integer(std::llround(s.widthMM)));
    e.emplace_back(QStringLiteral("DisplayVerticalImageSize"), cf::Value::integer(std::llround(s.heightMM)));
    if (d->framebufferNode > 0)
        e.emplace_back(QStringLiteral("IODisplayLocation"),
                       cf::Value::string(QString::fromUtf8(d_->pathOf(d->framebufferNode))));
    if (!s.edid.isEmpty())
        e.emplace_back(QStringLiteral("IODisplayEDID"), cf::Value::data(s.edid));
    e.emplace_back(QStringLiteral("DisplayIsVirtual"), cf::Value::boolean(s.isVirtual));
    for (const QString& key : s.faults.coreDisplayRemovedKeys)
        e.erase(std::remove_if(e.begin(), e.end(), [&](const auto& kv) { return kv.first == key; }), e.end());
    for (const auto& [key, value] : s.faults.coreDisplayExtraKeys) {
        auto it = std::find_if(e.begin(), e.end(), [&](const auto& kv) { return kv.first == key; });
        if (it != e.end())
            it->second = value;
        else
            e.emplace_back(key, value);
    }
    cf::Value::Dictionary dict;
    dict.reserve(e.size());
    for (auto& [k, v] : e)
        dict.emplace_back(cf::Value::string(k), std::move(v));
    return cf::Value::dictionary(std::move(dict));
}

// ---------------------------------------------------------------- MonitorPanel

bool World::frameworkOpens(Framework framework) const
{
    std::lock_guard lock(d_->mutex);
    return d_->opens[size_t(framework)];
}

bool World::mpDisplayClassPresent() const
{
    std::lock_guard lock(d_->mutex);
    return d_->mpClass;
}

bool World::mpDisplaySelectorPresent(const char* selector) const
{
    std::lock_guard lock(d_->mutex);
    return d_->mpClass && selector && d_->mpSelectors.count(QLatin1String(selector)) > 0;
}

bool World::mpCanChangeOrientation(uint32_t id)
{
    std::lock_guard lock(d_->mutex);
    d_->logCall(QStringLiteral("MPDisplay.canChangeOrientation"), {double(id)});
    const SimDisplay* d = d_->findOnline(id);
    return d && d->spec.canRotate;
}

void World::mpSetOrientation(uint32_t id, int64_t degrees)
{
    bool flush = false;
    {
        std::lock_guard lock(d_->mutex);
        d_->logCall(QStringLiteral("MPDisplay.setOrientation:"), {double(id), double(degrees)});
        SimDisplay* d = d_->find(id);
        if (!d || !d->spec.online || !d->spec.canRotate)
            return;
        int64_t angle = degrees % 360;
        if (angle < 0)
            angle += 360;
        // A turn reshapes the display; one that would spread the desk out of reach is
        // not taken.
        if (quarterTurns(double(angle)) % 2 != quarterTurns(d->spec.rotation) % 2 &&
            !layOutTurn(*d_, id, double(angle), false, nullptr))
            return;
        const double delay = d->spec.rotationDelaySeconds;
        d->rotationPending = true;
        d->pendingAngle = double(angle);
        if (!std::isfinite(delay) || delay < 0)
            d->rotationDueNanos = UINT64_MAX;
        else
            d->rotationDueNanos = clock::monotonicNanos() + uint64_t(std::llround(delay * 1e9));
        d_->settle(id);
        flush = d_->persist && !d->rotationPending;
    }
    if (flush)
        saveChange(*d_);
}

// ---------------------------------------------------------------- AppKit screens

std::vector<World::Screen> World::screens() const
{
    std::vector<Screen> out;
    bool flush = false;
    {
        std::lock_guard lock(d_->mutex);
        flush = d_->settleAll() && d_->persist;
        out = d_->screensLocked();
    }
    if (flush)
        saveChange(*d_);
    return out;
}

std::vector<World::Screen> World::Impl::screensLocked() const
{
    std::vector<Screen> out;
    if (faults.noScreens)
        return out;
    const uint32_t mainID = mainDisplayID();
    const SimDisplay* main = find(mainID);
    const double primaryHeight = main ? bounds(*main).size.height : 0;
    auto add = [&](const SimDisplay& d) {
        if (!isActive(d) || !d.spec.screen.present)
            return;
        const ScreenSpec& ss = d.spec.screen;
        Screen s;
        s.display = d.spec.id;
        cf::Value::Dictionary desc;
        if (ss.screenNumber == ScreenNumberKind::Number)
            desc.emplace_back(cf::Value::string(QStringLiteral("NSScreenNumber")), cf::Value::integer(d.spec.id));
        else if (ss.screenNumber == ScreenNumberKind::NotANumber)
            desc.emplace_back(cf::Value::string(QStringLiteral("NSScreenNumber")),
                              cf::Value::string(QString::number(d.spec.id)));
        desc.emplace_back(cf::Value::string(QStringLiteral("NSDeviceIsScreen")),
                          cf::Value::string(QStringLiteral("YES")));
        s.deviceDescription = cf::Value::dictionary(std::move(desc));
        s.localizedName = ss.localizedName.value_or(d.spec.name);
        s.edrPotential = ss.edrPotential;
        s.edrCurrent = ss.edrCurrent;
        const cg::CGRect b = bounds(d);
        s.frame = {{b.origin.x, primaryHeight - b.origin.y - b.size.height}, b.size};
        s.visibleFrame = s.frame;
        const double bar = std::clamp(ss.menuBarHeight, 0.0, s.frame.size.height);
        s.visibleFrame.size.height -= bar;
        out.push_back(std::move(s));
    };
    if (main)
        add(*main);
    for (const auto& d : displays)
        if (d.spec.id != mainID)
            add(d);
    return out;
}

std::optional<World::Screen> World::mainScreen() const
{
    if (faults().noMainScreen)
        return std::nullopt;
    auto all = screens();
    if (all.empty())
        return std::nullopt;
    return all.front();
}

bool World::mouseLocationPlaced() const
{
    std::lock_guard lock(d_->mutex);
    return d_->mouse.has_value();
}

cg::CGPoint World::mouseLocation() const
{
    {
        std::lock_guard lock(d_->mutex);
        if (d_->mouse)
            return *d_->mouse;
    }
    auto all = screens();
    if (all.empty())
        return {};
    const auto& f = all.front().frame;
    return {f.origin.x + f.size.width / 2, f.origin.y + f.size.height / 2};
}

} // namespace sim
