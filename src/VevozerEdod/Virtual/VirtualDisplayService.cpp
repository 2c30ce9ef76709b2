#include "Virtual/VirtualDisplayService.h"

#include "Core/DisplayManager.h"
#include "Platform/CGVirtualDisplay.h"
#include "Platform/Dispatch.h"

#include <QPointer>
#include <QRandomGenerator>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <unordered_set>

namespace velmora {

namespace {

constexpr int64_t kMinModeWidth = 320;
constexpr int64_t kMaxModeWidth = 7680;
constexpr int64_t kMinModeHeight = 240;
constexpr int64_t kMaxModeHeight = 4320;
constexpr double kPixelsPerInch = 110.0;
constexpr double kRemovalRefreshDelaySeconds = 0.5;

using Size = std::pair<int64_t, int64_t>;

const std::vector<Size>& presetTable(VirtualDisplayPreset preset)
{
    static const std::vector<Size> k16x9{{3840, 2160}, {2560, 1440}, {1920, 1080}, {1600, 900}, {1280, 720}};
    static const std::vector<Size> k16x10{{3072, 1920}, {2560, 1600}, {1920, 1200},
                                          {1680, 1050}, {1440, 900},  {1280, 800}};
    static const std::vector<Size> k21x9{{3840, 1600}, {3440, 1440}, {2560, 1080}};
    static const std::vector<Size> k32x9{{5120, 1440}, {3840, 1080}};
    static const std::vector<Size> k4x3{{2048, 1536}, {1600, 1200}, {1024, 768}};
    static const std::vector<Size> kNone;
    switch (preset) {
    case VirtualDisplayPreset::ratio16x9:
        return k16x9;
    case VirtualDisplayPreset::ratio16x10:
        return k16x10;
    case VirtualDisplayPreset::ratio21x9:
        return k21x9;
    case VirtualDisplayPreset::ratio32x9:
        return k32x9;
    case VirtualDisplayPreset::ratio4x3:
        return k4x3;
    case VirtualDisplayPreset::custom:
        break;
    }
    return kNone;
}

bool withinModeBounds(int64_t width, int64_t height)
{
    return width >= kMinModeWidth && width <= kMaxModeWidth && height >= kMinModeHeight && height <= kMaxModeHeight;
}

// Scaled custom side: rounded half away from zero, made even, then at least `floor`.
int64_t scaledSide(int64_t side, double factor, int64_t floor)
{
    const double rounded = std::round(double(side) * factor);
    int64_t even = int64_t(std::trunc(rounded / 2.0)) * 2;
    return std::max(even, floor);
}

// Millimetres of one side at 110 pixels per inch, at least 100, rounded half away from zero.
double millimetres(int64_t pixels)
{
    return std::round(std::max(double(pixels) / kPixelsPerInch * 25.4, 100.0));
}

// A configuration the platform can be handed: positive sizes whose doubles still fit
// 32 bits (the descriptor's maxima and the modes are unsigned 32-bit), and a positive,
// finite refresh rate. Stored values that were never normalised can be anything.
bool describesScreen(const VirtualDisplayConfig& c)
{
    constexpr int64_t kMaxSide = int64_t(std::numeric_limits<uint32_t>::max() / 2);
    return c.width > 0 && c.height > 0 && c.width <= kMaxSide && c.height <= kMaxSide &&
           std::isfinite(c.refreshRate) && c.refreshRate > 0;
}

} // namespace

std::size_t VirtualDisplayService::ModeSpec::hashValue() const
{
    const double rate = refreshRate == 0 ? 0.0 : refreshRate; // -0.0 hashes like 0.0
    std::size_t h = std::hash<uint32_t>{}(width);
    h = h * 31 + std::hash<uint32_t>{}(height);
    h = h * 31 + std::hash<double>{}(rate);
    return h;
}

VirtualDisplayService& VirtualDisplayService::shared()
{
    static VirtualDisplayService* instance =
        new VirtualDisplayService(PersistenceStore::shared(), DisplayManager::shared());
    return *instance;
}

VirtualDisplayService::VirtualDisplayService(PersistenceStore& persistence, DisplayManaging& displayManager,
                                             QObject* parent)
    : QObject(parent), persistence_(persistence), displayManager_(displayManager),
      configs_(persistence.config().virtualDisplays)
{
}

VirtualDisplayService::~VirtualDisplayService() = default;

std::vector<VirtualDisplayConfig> VirtualDisplayService::configs() const
{
    return configs_;
}

void VirtualDisplayService::setConfigs(const std::vector<VirtualDisplayConfig>& configs)
{
    if (configs == configs_)
        return;
    configs_ = configs;
    emit configsChanged();
}

std::map<QUuid, uint32_t> VirtualDisplayService::activeDisplayIDs() const
{
    std::map<QUuid, uint32_t> out;
    for (const auto& [id, live] : activeDisplays_)
        out.emplace(id, live.displayID);
    return out;
}

// ------------------------------------------------------------------ mode lists

std::vector<std::pair<int64_t, int64_t>> VirtualDisplayService::standardResolutions(const VirtualDisplayConfig& config)
{
    if (config.aspectPreset != VirtualDisplayPreset::custom)
        return presetTable(config.aspectPreset);
    const double ratio = double(config.width) / double(config.height < 2 ? 1 : config.height);
    const std::pair<VirtualDisplayPreset, double> ratios[] = {
        {VirtualDisplayPreset::ratio16x9, 16.0 / 9.0}, {VirtualDisplayPreset::ratio16x10, 1.6},
        {VirtualDisplayPreset::ratio21x9, 21.0 / 9.0}, {VirtualDisplayPreset::ratio32x9, 32.0 / 9.0},
        {VirtualDisplayPreset::ratio4x3, 4.0 / 3.0},
    };
    for (const auto& [preset, r] : ratios)
        if (std::fabs(ratio - r) < 0.08)
            return presetTable(preset);
    std::vector<Size> out;
    for (double factor : {1.5, 1.25, 0.75, 0.5})
        out.emplace_back(scaledSide(config.width, factor, 640), scaledSide(config.height, factor, 360));
    return out;
}

std::vector<VirtualDisplayService::ModeSpec> VirtualDisplayService::buildModeSpecs(const VirtualDisplayConfig& config)
{
    const double r = config.refreshRate;
    std::vector<double> rates{r};
    if (!(std::fabs(r - 60.0) < 0.5))
        rates.push_back(60.0);
    if (config.hiDPI &&
        std::none_of(rates.begin(), rates.end(), [](double rate) { return std::fabs(rate - 120.0) < 0.5; }))
        rates.push_back(120.0);

    std::vector<Size> candidates{{config.width, config.height}};
    for (const Size& s : standardResolutions(config)) {
        if (s.first <= config.width && s.second <= config.height &&
            std::find(candidates.begin(), candidates.end(), s) == candidates.end())
            candidates.push_back(s);
    }

    struct Hash {
        std::size_t operator()(const ModeSpec& m) const { return m.hashValue(); }
    };
    std::vector<ModeSpec> modes;
    std::unordered_set<ModeSpec, Hash> seen;
    auto pass = [&](int64_t factor) {
        for (const Size& s : candidates) {
            // Sizes stay in 64 bits until they are known to lie within the bounds.
            if (s.first > kMaxModeWidth || s.second > kMaxModeHeight)
                continue;
            const int64_t w = s.first * factor;
            const int64_t h = s.second * factor;
            if (!withinModeBounds(w, h))
                continue;
            for (double rate : rates) {
                const ModeSpec m{uint32_t(w), uint32_t(h), rate};
                if (seen.insert(m).second)
                    modes.push_back(m);
            }
        }
    };
    if (config.hiDPI)
        pass(2);
    pass(1);
    if (modes.empty())
        modes.push_back({uint32_t(config.width), uint32_t(config.height), config.refreshRate});
    return modes;
}

CGSize VirtualDisplayService::screenSize(const VirtualDisplayConfig& config)
{
    const std::vector<ModeSpec> modes = buildModeSpecs(config);
    if (modes.empty())
        return CGSize{};
    // HiDPI modes (twice the size in pixels) come first in a HiDPI list.
    const double scale = config.hiDPI && modes.front().width % 2 == 0 && modes.front().height % 2 == 0 ? 2 : 1;
    return CGSize{modes.front().width / scale, modes.front().height / scale};
}

// ------------------------------------------------------------------ screens

std::optional<VirtualDisplayService::LiveDisplay>
VirtualDisplayService::instantiateVirtualDisplay(const VirtualDisplayConfig& config)
{
    using namespace platform::cg;
    if (!describesScreen(config))
        return std::nullopt;
    const std::vector<ModeSpec> modes = buildModeSpecs(config);
    uint32_t maxWidth = 0;
    uint32_t maxHeight = 0;
    for (const ModeSpec& m : modes) {
        maxWidth = std::max(maxWidth, m.width);
        maxHeight = std::max(maxHeight, m.height);
    }

    const uint64_t generation = nextGeneration_++;
    CGVirtualDisplayDescriptor descriptor;
    descriptor.setDispatchQueue(mainDispatchQueue());
    descriptor.setName(config.name);
    descriptor.setMaxPixelsWide(maxWidth);
    descriptor.setMaxPixelsHigh(maxHeight);
    descriptor.setSizeInMillimeters({millimetres(config.width), millimetres(config.height)});
    descriptor.setVendorID(config.vendorID);
    descriptor.setProductID(config.productID);
    descriptor.setSerialNum(config.serialNum);
    QPointer<VirtualDisplayService> weak(this);
    const QUuid configID = config.id;
    descriptor.setTerminationHandler([weak, configID, generation](void*, CGVirtualDisplay*) {
        platform::dispatch::postToMain([weak, configID, generation] {
            if (weak)
                weak->handleSystemTermination(configID, generation);
        });
    });

    std::shared_ptr<CGVirtualDisplay> display = CGVirtualDisplay::initWithDescriptor(descriptor);
    if (!display)
        return std::nullopt;
    const uint32_t displayID = display->displayID();
    if (displayID == 0)
        return std::nullopt;

    CGVirtualDisplaySettings settings;
    settings.setHiDPI(config.hiDPI ? 1 : 0);
    std::vector<std::shared_ptr<CGVirtualDisplayMode>> platformModes;
    platformModes.reserve(modes.size());
    for (const ModeSpec& m : modes)
        platformModes.push_back(std::make_shared<CGVirtualDisplayMode>(m.width, m.height, m.refreshRate));
    settings.setModes(std::move(platformModes));
    if (!display->applySettings(settings))
        return std::nullopt;
    return LiveDisplay{std::move(display), displayID, generation};
}

void VirtualDisplayService::registerLive(const QUuid& id, LiveDisplay live)
{
    activeDisplays_[id] = std::move(live);
    emit activeDisplayIDsChanged();
}

bool VirtualDisplayService::removeLive(const QUuid& id)
{
    auto it = activeDisplays_.find(id);
    if (it == activeDisplays_.end())
        return false;
    // Moved out first: releasing the object can run the platform's own callbacks.
    LiveDisplay released = std::move(it->second);
    activeDisplays_.erase(it);
    released.object.reset();
    emit activeDisplayIDsChanged();
    return true;
}

std::optional<uint32_t> VirtualDisplayService::activateVirtualDisplay(const VirtualDisplayConfig& config)
{
    std::optional<LiveDisplay> live = instantiateVirtualDisplay(config);
    if (!live)
        return std::nullopt;
    const uint32_t displayID = live->displayID;
    registerLive(config.id, std::move(*live));
    return displayID;
}

bool VirtualDisplayService::persistConfig(const QUuid& id)
{
    // Only this entry is written (or removed): the stored list may hold entries that
    // another process added or removed since this service read it.
    const auto mine = std::find_if(configs_.begin(), configs_.end(),
                                   [&](const VirtualDisplayConfig& c) { return c.id == id; });
    const std::optional<VirtualDisplayConfig> entry =
        mine != configs_.end() ? std::optional<VirtualDisplayConfig>(*mine) : std::nullopt;
    return persistence_.update([&](AppConfig& config) {
        std::vector<VirtualDisplayConfig>& stored = config.virtualDisplays;
        const auto it = std::find_if(stored.begin(), stored.end(),
                                     [&](const VirtualDisplayConfig& c) { return c.id == id; });
        if (entry && it != stored.end())
            *it = *entry;
        else if (entry)
            stored.push_back(*entry);
        else if (it != stored.end())
            stored.erase(it);
    });
}

bool VirtualDisplayService::upsertConfig(const VirtualDisplayConfig& config)
{
    const std::vector<VirtualDisplayConfig> previous = configs_;
    auto it = std::find_if(configs_.begin(), configs_.end(),
                           [&](const VirtualDisplayConfig& c) { return c.id == config.id; });
    if (it != configs_.end())
        *it = config;
    else
        configs_.push_back(config);
    const bool saved = persistConfig(config.id);
    // The file keeps what it held when the save fails, and so does the list.
    if (!saved)
        configs_ = previous;
    if (configs_ != previous)
        emit configsChanged();
    return saved;
}

void VirtualDisplayService::scheduleRemovalRefresh()
{
    QPointer<VirtualDisplayService> weak(this);
    platform::dispatch::postToMainAfter(kRemovalRefreshDelaySeconds, [weak] {
        if (weak)
            weak->displayManager_.refreshDisplays();
    });
}

std::optional<uint32_t> VirtualDisplayService::createVirtualDisplay(const VirtualDisplayConfig& input)
{
    VirtualDisplayConfig config = input;
    if (config.name.trimmed().isEmpty())
        config.name = QStringLiteral("Velmora Virtual");
    config.width = std::max<int64_t>(config.width, kMinModeWidth);
    config.height = std::max<int64_t>(config.height, kMinModeHeight);
    if (!(config.refreshRate > 0))
        config.refreshRate = 60.0;
    if (config.vendorID == 0)
        config.vendorID = kVirtualDisplayVendorID;
    if (config.productID == 0)
        config.productID = kVirtualDisplayProductID;
    if (config.serialNum == 0)
        config.serialNum = QRandomGenerator::system()->bounded(1000u, 1000000u);
    config.isConnected = true;

    creationNotSaved_ = false;
    removeLive(config.id);
    // Sizes too large for the platform, or an infinite rate, make no screen and are
    // never saved.
    if (!describesScreen(config))
        return std::nullopt;
    const std::optional<uint32_t> displayID = activateVirtualDisplay(config);
    if (!displayID)
        return std::nullopt;
    if (!upsertConfig(config)) {
        // A screen the file does not list would be one the person cannot see in the list
        // and that no launch brings back: it ends, and the caller says why.
        creationNotSaved_ = true;
        removeLive(config.id);
        scheduleRemovalRefresh();
        return std::nullopt;
    }
    displayManager_.refreshDisplays();
    return displayID;
}

bool VirtualDisplayService::destroyVirtualDisplay(const QUuid& id)
{
    // The screen goes whatever becomes of the saved entry: its removal was asked for, and
    // a save that fails says nothing against it.
    const bool removedScreen = removeLive(id);
    const std::vector<VirtualDisplayConfig> previous = configs_;
    configs_.erase(std::remove_if(configs_.begin(), configs_.end(),
                                  [&](const VirtualDisplayConfig& c) { return c.id == id; }),
                   configs_.end());
    bool removedFromFile = true;
    if (configs_.size() != previous.size() && !persistConfig(id)) {
        // The store keeps what the file holds when a save fails. While that still has the
        // entry, so does the list here: the caller is told, and nothing shows an entry as
        // gone that the next launch would bring back.
        const std::vector<VirtualDisplayConfig> stored = persistence_.config().virtualDisplays;
        removedFromFile = std::none_of(stored.begin(), stored.end(),
                                       [&](const VirtualDisplayConfig& c) { return c.id == id; });
        if (!removedFromFile)
            configs_ = previous;
    }
    if (configs_.size() != previous.size())
        emit configsChanged();
    if (removedScreen)
        scheduleRemovalRefresh();
    return removedFromFile;
}

bool VirtualDisplayService::setConnected(bool connected, const QUuid& id)
{
    auto it = std::find_if(configs_.begin(), configs_.end(), [&](const VirtualDisplayConfig& c) { return c.id == id; });
    if (it == configs_.end())
        return true;
    // The flag is saved before the screen follows it: a flag the file did not take
    // leaves the screen as the file describes it, so the next launch brings back
    // nothing that the list shows otherwise.
    const bool previous = it->isConnected;
    it->isConnected = connected;
    if (previous != connected && !persistConfig(id)) {
        it->isConnected = previous;
        return false;
    }
    const VirtualDisplayConfig stored = *it;
    emit configsChanged();
    if (connected) {
        if (activeDisplays_.count(id))
            return true;
        activateVirtualDisplay(stored);
    } else {
        removeLive(id);
    }
    displayManager_.refreshDisplays();
    return true;
}

void VirtualDisplayService::recreateSavedDisplays()
{
    const std::vector<VirtualDisplayConfig> list = configs_;
    for (const VirtualDisplayConfig& config : list) {
        if (!config.autoCreateOnLaunch || !config.isConnected || activeDisplays_.count(config.id))
            continue;
        if (std::optional<LiveDisplay> live = instantiateVirtualDisplay(config))
            registerLive(config.id, std::move(*live));
    }
    displayManager_.refreshDisplays();
}

void VirtualDisplayService::destroyAllVirtualDisplays()
{
    if (activeDisplays_.empty())
        return;
    std::map<QUuid, LiveDisplay> released;
    released.swap(activeDisplays_);
    released.clear();
    emit activeDisplayIDsChanged();
    displayManager_.refreshDisplays();
}

void VirtualDisplayService::handleSystemTermination(const QUuid& configID, uint64_t generation)
{
    auto live = activeDisplays_.find(configID);
    // A notice from a screen that was already removed, or replaced by a newer screen
    // for the same configuration, changes nothing.
    if (live == activeDisplays_.end() || live->second.generation != generation)
        return;
    removeLive(configID);
    auto it = std::find_if(configs_.begin(), configs_.end(),
                           [&](const VirtualDisplayConfig& c) { return c.id == configID; });
    if (it != configs_.end() && it->isConnected) {
        it->isConnected = false;
        // Unsaved, the file still asks for the screen: so does the list (connected, not
        // live), as the next launch will read it.
        if (persistConfig(configID))
            emit configsChanged();
        else
            it->isConnected = true;
    }
    displayManager_.refreshDisplays();
}

} // namespace velmora
