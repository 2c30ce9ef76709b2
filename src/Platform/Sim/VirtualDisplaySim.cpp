// The private virtual-display classes, answered by the simulated world.
#include "Platform/Sim/VirtualDisplaySim.h"

#include "Platform/CGVirtualDisplay.h"
#include "Platform/Dispatch.h"
#include "Platform/Sim/World.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

namespace sim {

namespace {

struct Entry {
    platform::cg::CGVirtualDisplayDescriptor descriptor;
    std::weak_ptr<platform::cg::CGVirtualDisplay> object;
    VirtualDisplayRecord record;
    bool ended = false;
};

// Per-world bookkeeping (World::extension), so a replaced world starts clean.
struct VirtualDisplayRegistry {
    std::mutex mutex;
    VirtualDisplayFaults faults;
    std::map<uint32_t, Entry> entries; // by display ID (ordered: IDs only grow)
    uint32_t lastID = 0;
};

VirtualDisplayRegistry& registryOf(World& world)
{
    return world.extension<VirtualDisplayRegistry>();
}

// Points modes of the screen: with HiDPI every even pixel mode also offers its
// half-size 2x mode (listed first, so the screen starts in the HiDPI mode of its
// largest size); every pixel mode is offered at 1x too.
std::vector<ModeRecord> modeTable(const VirtualDisplayRecord& r)
{
    std::vector<ModeRecord> out;
    std::set<std::tuple<uint32_t, uint32_t, float, double>> seen;
    auto add = [&](uint32_t w, uint32_t h, float scale, double rate) {
        if (w == 0 || h == 0)
            return;
        if (seen.insert({w, h, scale, rate}).second)
            out.push_back(publicMode(w, h, scale, rate));
    };
    for (const auto& m : r.modes) {
        if (r.hiDPI && m.width % 2 == 0 && m.height % 2 == 0)
            add(m.width / 2, m.height / 2, 2.0f, m.refreshRate);
    }
    for (const auto& m : r.modes)
        add(m.width, m.height, 1.0f, m.refreshRate);
    return out;
}

// The screen's UUID, as the system derives it from what the descriptor presents (not
// from the run-time display ID), so a screen made again under the same identity is the
// display the system has seen before. A screen presenting the identity of one that is
// live gets none here (the world derives one from its display ID).
std::optional<QUuid> screenUuid(World& world, const VirtualDisplayRecord& r)
{
    static const QUuid ns(QStringLiteral("{0d3c5f1e-6b0a-4f4e-a8c1-56a4c2f0b9d7}"));
    const QUuid uuid =
        QUuid::createUuidV5(ns, QStringLiteral("virtual-%1-%2-%3").arg(r.vendorID).arg(r.productID).arg(r.serialNum));
    for (const uint32_t id : world.displayIDs())
        if (const std::optional<DisplaySpec> other = world.display(id); other && other->uuid == uuid)
            return std::nullopt;
    return uuid;
}

// Queues a termination notice on the descriptor's queue.
void queueNotice(const platform::cg::CGVirtualDisplayDescriptor& descriptor,
                 std::weak_ptr<platform::cg::CGVirtualDisplay> object)
{
    const auto handler = descriptor.terminationHandler();
    if (!handler)
        return;
    auto deliver = [handler, object] {
        auto display = object.lock();
        handler(nullptr, display.get());
    };
    if (descriptor.dispatchQueue())
        descriptor.dispatchQueue()(deliver);
    else
        platform::dispatch::postToMain(deliver);
}

} // namespace

void setVirtualDisplayFaults(World& world, const VirtualDisplayFaults& faults)
{
    auto& reg = registryOf(world);
    std::lock_guard lock(reg.mutex);
    reg.faults = faults;
}

std::vector<VirtualDisplayRecord> virtualDisplays(World& world)
{
    auto& reg = registryOf(world);
    std::lock_guard lock(reg.mutex);
    std::vector<VirtualDisplayRecord> out;
    for (const auto& [id, e] : reg.entries)
        out.push_back(e.record);
    return out;
}

namespace {
// Takes the screen off the world's lists; returns the descriptor and object for the notice.
std::optional<std::pair<platform::cg::CGVirtualDisplayDescriptor, std::weak_ptr<platform::cg::CGVirtualDisplay>>>
endScreen(World& world, uint32_t displayID)
{
    auto& reg = registryOf(world);
    bool wasOnScreen = false;
    std::optional<std::pair<platform::cg::CGVirtualDisplayDescriptor, std::weak_ptr<platform::cg::CGVirtualDisplay>>> out;
    {
        std::lock_guard lock(reg.mutex);
        auto it = reg.entries.find(displayID);
        if (it == reg.entries.end() || it->second.ended)
            return std::nullopt;
        it->second.ended = true;
        wasOnScreen = it->second.record.onScreen;
        it->second.record.onScreen = false;
        out.emplace(it->second.descriptor, it->second.object);
    }
    world.logCall(QStringLiteral("sim.endVirtualDisplay"), {double(displayID)});
    if (wasOnScreen)
        world.unplugDisplay(displayID);
    return out;
}
} // namespace

bool endVirtualDisplay(World& world, uint32_t displayID)
{
    auto ended = endScreen(world, displayID);
    if (!ended)
        return false;
    queueNotice(ended->first, ended->second);
    return true;
}

std::function<void()> endVirtualDisplayWithLateNotice(World& world, uint32_t displayID)
{
    auto ended = endScreen(world, displayID);
    if (!ended)
        return {};
    return [descriptor = ended->first, object = ended->second] { queueNotice(descriptor, object); };
}

} // namespace sim

namespace platform::cg {

DispatchQueue mainDispatchQueue()
{
    return [](std::function<void()> work) { platform::dispatch::postToMain(std::move(work)); };
}

struct CGVirtualDisplay::Impl {
    std::weak_ptr<sim::World> world;
    uint32_t id = 0;       // the world's display ID
    bool reportZero = false;
};

CGVirtualDisplay::CGVirtualDisplay(std::unique_ptr<Impl> impl) : d_(std::move(impl)) {}

std::shared_ptr<CGVirtualDisplay> CGVirtualDisplay::initWithDescriptor(const CGVirtualDisplayDescriptor& descriptor)
{
    std::shared_ptr<sim::World> world = sim::World::current();
    auto& reg = sim::registryOf(*world);
    auto impl = std::make_unique<Impl>();
    impl->world = world;
    {
        std::lock_guard lock(reg.mutex);
        if (reg.faults.creationFails)
            return nullptr;
        impl->reportZero = reg.faults.displayIDZero;
    }
    // A fresh ID, never one a display of this world has or had, nor one another
    // process's screen has: display IDs are the whole system's.
    uint32_t id = 0;
    {
        const std::vector<uint32_t> ids = world->displayIDs();
        const uint32_t shared = world->highestSharedScreenID();
        std::lock_guard lock(reg.mutex);
        id = std::max({reg.lastID, shared, ids.empty() ? 0u : *std::max_element(ids.begin(), ids.end())}) + 1;
        reg.lastID = id;
    }
    impl->id = id;
    std::shared_ptr<CGVirtualDisplay> display(new CGVirtualDisplay(std::move(impl)));
    {
        std::lock_guard lock(reg.mutex);
        sim::Entry e;
        e.descriptor = descriptor;
        e.object = display;
        e.record.displayID = id;
        e.record.name = descriptor.name();
        e.record.maxPixelsWide = descriptor.maxPixelsWide();
        e.record.maxPixelsHigh = descriptor.maxPixelsHigh();
        e.record.sizeInMillimeters = descriptor.sizeInMillimeters();
        e.record.vendorID = descriptor.vendorID();
        e.record.productID = descriptor.productID();
        e.record.serialNum = descriptor.serialNum();
        reg.entries.emplace(id, std::move(e));
    }
    world->logCall(QStringLiteral("CGVirtualDisplay.initWithDescriptor"), {double(id)});
    return display;
}

CGVirtualDisplay::~CGVirtualDisplay()
{
    std::shared_ptr<sim::World> world = d_->world.lock();
    if (!world)
        return;
    auto& reg = sim::registryOf(*world);
    bool onScreen = false;
    bool notify = false;
    double removalDelay = 0;
    CGVirtualDisplayDescriptor descriptor;
    {
        std::lock_guard lock(reg.mutex);
        auto it = reg.entries.find(d_->id);
        if (it == reg.entries.end())
            return;
        onScreen = it->second.record.onScreen;
        notify = reg.faults.terminateOnRelease && !it->second.ended;
        removalDelay = reg.faults.removalDelaySeconds;
        descriptor = it->second.descriptor;
        reg.entries.erase(it);
    }
    world->logCall(QStringLiteral("CGVirtualDisplay.release"), {double(d_->id)});
    if (onScreen && removalDelay > 0) {
        std::weak_ptr<sim::World> weak = world;
        const uint32_t id = d_->id;
        platform::dispatch::postToMainAfter(removalDelay, [weak, id] {
            if (auto w = weak.lock())
                w->unplugDisplay(id);
        });
    } else if (onScreen) {
        world->unplugDisplay(d_->id);
    }
    if (notify)
        sim::queueNotice(descriptor, {});
}

uint32_t CGVirtualDisplay::displayID() const
{
    return d_->reportZero ? 0 : d_->id;
}

bool CGVirtualDisplay::applySettings(const CGVirtualDisplaySettings& settings)
{
    std::shared_ptr<sim::World> world = d_->world.lock();
    if (!world)
        return false;
    auto& reg = sim::registryOf(*world);
    sim::VirtualDisplayRecord record;
    bool wasOnScreen = false;
    {
        std::lock_guard lock(reg.mutex);
        auto it = reg.entries.find(d_->id);
        if (it == reg.entries.end() || it->second.ended || reg.faults.settingsRejected || d_->reportZero)
            return false;
        record = it->second.record;
        record.hiDPI = settings.hiDPI();
        record.modes.clear();
        for (const auto& m : settings.modes())
            if (m)
                record.modes.push_back({m->width(), m->height(), m->refreshRate()});
    }
    std::vector<sim::ModeRecord> table = sim::modeTable(record);
    if (table.empty())
        return false;
    world->logCall(QStringLiteral("CGVirtualDisplay.applySettings"), {double(d_->id), double(table.size())});
    {
        std::lock_guard lock(reg.mutex);
        auto it = reg.entries.find(d_->id);
        if (it == reg.entries.end())
            return false;
        wasOnScreen = it->second.record.onScreen;
        record.settingsApplied = true;
        record.onScreen = true;
        it->second.record = record;
    }
    if (wasOnScreen) {
        world->updateDisplay(d_->id, [&](sim::DisplaySpec& s) {
            s.modes = table;
            s.currentMode = 0;
        });
        world->triggerReconfigurationRound({{d_->id, kCGDisplaySetModeFlag}});
        world->shareOwnScreens();
        return true;
    }
    sim::DisplaySpec spec;
    spec.id = d_->id;
    spec.name = record.name;
    spec.isVirtual = true;
    spec.vendor = record.vendorID;
    spec.model = record.productID;
    spec.serial = record.serialNum;
    spec.uuid = sim::screenUuid(*world, record);
    spec.widthMM = record.sizeInMillimeters.width;
    spec.heightMM = record.sizeInMillimeters.height;
    spec.modes = std::move(table);
    spec.currentMode = 0;
    spec.screen.localizedName = record.name;
    // The system places a new screen beside the others, and brings one it has seen
    // before back as it kept it; a desk with no room left within reach takes no further
    // screen.
    if (world->plugDisplayBesideOthers(std::move(spec)))
        return true;
    std::lock_guard lock(reg.mutex);
    auto it = reg.entries.find(d_->id);
    if (it != reg.entries.end())
        it->second.record.onScreen = false;
    return false;
}

} // namespace platform::cg
