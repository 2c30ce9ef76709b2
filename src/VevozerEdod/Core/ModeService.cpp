#include "Core/ModeService.h"

#include "Platform/CoreGraphics.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

namespace velmora {

namespace cg = platform::cg;
namespace cf = platform::cf;
using platform::priv::VLModesD4;

namespace {

constexpr int32_t kRecordLength = static_cast<int32_t>(sizeof(VLModesD4));

// A private table is a few hundred entries on any real system; a count beyond this
// is a bogus answer, and walking billions of indices would stall the caller for
// minutes, so the walk stops here.
constexpr int32_t kMaxPrivateTableEntries = 65536;

// 2^63: the first double that no longer fits a signed 64-bit integer.
constexpr double kInt64Limit = 9223372036854775808.0;

uint32_t readU32(const VLModesD4& record, size_t offset)
{
    const uint8_t* b = record.bytes + offset;
    return uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
}

uint16_t readU16(const VLModesD4& record, size_t offset)
{
    const uint8_t* b = record.bytes + offset;
    return uint16_t(b[0] | (b[1] << 8));
}

float readF32(const VLModesD4& record, size_t offset)
{
    const uint32_t bits = readU32(record, offset);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

const cf::Value& publicListOptions()
{
    static const cf::Value options =
        cf::makeDictionary({{cg::kCGDisplayShowDuplicateLowResolutionModes, cf::Value::boolean(true)}});
    return options;
}

// The public mode list in the system's order; none when the system answers null or
// anything that is not an array of display modes.
std::optional<std::vector<cg::CGDisplayModeRef>> copyPublicList(uint32_t displayID)
{
    const cf::Value list = cg::CGDisplayCopyAllDisplayModes(displayID, publicListOptions());
    const cf::Value::Array* items = list.asArray();
    if (!items)
        return std::nullopt;
    std::vector<cg::CGDisplayModeRef> modes;
    modes.reserve(items->size());
    for (const cf::Value& item : *items) {
        cg::CGDisplayModeRef mode = item.asObjectOf<cg::CGDisplayMode>();
        if (!mode)
            return std::nullopt;
        modes.push_back(std::move(mode));
    }
    return modes;
}

bool publicModeIsHiDPI(const cg::CGDisplayModeRef& mode)
{
    const size_t width = cg::CGDisplayModeGetWidth(mode);
    const size_t pixelWidth = cg::CGDisplayModeGetPixelWidth(mode);
    return (width >= 1 && double(pixelWidth) / double(width) >= 1.5) || width < pixelWidth;
}

DisplayModeInfo fromPublicMode(const cg::CGDisplayModeRef& mode, bool isCurrent)
{
    const auto width = static_cast<int64_t>(cg::CGDisplayModeGetWidth(mode));
    const auto height = static_cast<int64_t>(cg::CGDisplayModeGetHeight(mode));
    const auto pixelWidth = static_cast<int64_t>(cg::CGDisplayModeGetPixelWidth(mode));
    const auto pixelHeight = static_cast<int64_t>(cg::CGDisplayModeGetPixelHeight(mode));
    const double scale = width < 1 ? 1.0 : double(pixelWidth) / double(width);
    const bool hiDPI = scale >= 1.5 || width < pixelWidth;
    return DisplayModeInfo(cg::CGDisplayModeGetIODisplayModeID(mode), width, height, pixelWidth, pixelHeight,
                           cg::CGDisplayModeGetRefreshRate(mode), 8, hiDPI, scale, false, isCurrent, false, 0);
}

// The listing order: larger width, larger height, HiDPI first, higher rate when the
// rates are more than 0.1 Hz apart, larger bit depth. "Within 0.1 Hz" is not
// transitive (60, 59.95 and 59.9 Hz), so a comparison built on it directly would not
// be a valid ordering. Instead each mode gets a rate band: among the modes of its
// size and HiDPI flag, sorted by rate, a new band starts wherever neighbouring rates
// lie more than 0.1 Hz apart (a rate that is not a number has a band of its own,
// last). Wherever the tolerance does split a group consistently, the bands are
// exactly its classes, so the order is the one the rule gives.
template <typename Mode>
bool sameShape(const Mode& a, const Mode& b)
{
    return a.width == b.width && a.height == b.height && a.isHiDPI == b.isHiDPI;
}

template <typename Mode>
bool shapeBefore(const Mode& a, const Mode& b)
{
    if (a.width != b.width)
        return a.width > b.width;
    if (a.height != b.height)
        return a.height > b.height;
    return a.isHiDPI && !b.isHiDPI;
}

// The permutation that puts `modes` in listing order; equal modes keep their order.
template <typename Mode>
std::vector<uint32_t> listingOrder(const std::vector<Mode>& modes)
{
    std::vector<uint32_t> byRate(modes.size());
    std::iota(byRate.begin(), byRate.end(), 0u);
    std::sort(byRate.begin(), byRate.end(), [&modes](uint32_t i, uint32_t j) {
        const Mode& a = modes[i];
        const Mode& b = modes[j];
        if (!sameShape(a, b))
            return shapeBefore(a, b);
        const bool aNaN = std::isnan(a.refreshRate), bNaN = std::isnan(b.refreshRate);
        if (aNaN != bNaN)
            return bNaN;
        if (!aNaN && a.refreshRate != b.refreshRate)
            return a.refreshRate > b.refreshRate;
        return i < j;
    });
    std::vector<uint32_t> band(modes.size(), 0);
    for (size_t k = 1; k < byRate.size(); ++k) {
        const Mode& previous = modes[byRate[k - 1]];
        const Mode& mode = modes[byRate[k]];
        uint32_t b = band[byRate[k - 1]];
        if (!sameShape(previous, mode))
            b = 0;
        else if (std::isnan(mode.refreshRate) != std::isnan(previous.refreshRate) ||
                 (!std::isnan(mode.refreshRate) && std::abs(previous.refreshRate - mode.refreshRate) > 0.1))
            ++b;
        band[byRate[k]] = b;
    }
    std::vector<uint32_t> order(modes.size());
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&modes, &band](uint32_t i, uint32_t j) {
        const Mode& a = modes[i];
        const Mode& b = modes[j];
        if (!sameShape(a, b))
            return shapeBefore(a, b);
        if (band[i] != band[j])
            return band[i] < band[j];
        return a.bitDepth > b.bitDepth;
    });
    return order;
}

// A private record as read, before it becomes a DisplayModeInfo: a large table is
// sorted in this compact form and only then turned into records, in final order.
struct PrivateMode {
    int64_t width = 0;
    int64_t height = 0;
    bool isHiDPI = false;
    double refreshRate = 0;
    int64_t bitDepth = 0;
    int64_t pixelWidth = 0;
    int64_t pixelHeight = 0;
    double scale = 1;
    int32_t index = 0;
    uint32_t flags = 0;

    DisplayModeInfo toModeInfo(bool isCurrent, bool isHidden) const
    {
        return DisplayModeInfo(index, width, height, pixelWidth, pixelHeight, refreshRate, bitDepth, isHiDPI, scale,
                               false, isCurrent, isHidden, flags);
    }
};

// None for a record whose pixel size cannot be represented (a nonsensical scale).
std::optional<PrivateMode> readPrivateRecord(const VLModesD4& record, int32_t index)
{
    PrivateMode mode;
    mode.width = readU32(record, 8);
    mode.height = readU32(record, 12);
    double scale = readF32(record, 208);
    if (std::isnan(scale) || scale < 1)
        scale = 1;
    const double pixelWidth = std::round(double(mode.width) * scale);
    const double pixelHeight = std::round(double(mode.height) * scale);
    if (!(pixelWidth < kInt64Limit) || !(pixelHeight < kInt64Limit))
        return std::nullopt;
    mode.pixelWidth = static_cast<int64_t>(pixelWidth);
    mode.pixelHeight = static_cast<int64_t>(pixelHeight);
    mode.scale = scale;
    mode.isHiDPI = scale >= 1.5;
    mode.refreshRate = double(readU16(record, 190));
    mode.bitDepth = int64_t(readU32(record, 16));
    mode.index = index;
    mode.flags = readU32(record, 4);
    return mode;
}

// One switch in a transaction of its own, completed permanently. A failed configure
// step or completion is cancelled so nothing stays half-applied (a failed completion
// would otherwise leave its transaction open).
template <typename Configure>
bool switchInTransaction(Configure configure)
{
    cg::CGDisplayConfigRef config = 0;
    if (cg::CGBeginDisplayConfiguration(&config) != cg::kCGErrorSuccess || config == 0)
        return false;
    if (configure(config) != cg::kCGErrorSuccess) {
        cg::CGCancelDisplayConfiguration(config);
        return false;
    }
    if (cg::CGCompleteDisplayConfiguration(config, cg::kCGConfigurePermanently) == cg::kCGErrorSuccess)
        return true;
    cg::CGCancelDisplayConfiguration(config);
    return false;
}

bool applyPublicMode(const cg::CGDisplayModeRef& mode, uint32_t displayID)
{
    return switchInTransaction([&](cg::CGDisplayConfigRef config) {
        return cg::CGConfigureDisplayWithDisplayMode(config, displayID, mode, cf::Value());
    });
}

} // namespace

ModeService& ModeService::shared()
{
    static ModeService* const instance = new ModeService();
    return *instance;
}

ModeService::ModeService() : bridge_(&PrivateAPIBridge::shared()) {}

ModeService::ModeService(const PrivateAPIBridge& bridge) : bridge_(&bridge) {}

void ModeService::sortModes(std::vector<DisplayModeInfo>& modes)
{
    const std::vector<uint32_t> order = listingOrder(modes);
    std::vector<DisplayModeInfo> sorted;
    sorted.reserve(modes.size());
    for (const uint32_t position : order)
        sorted.push_back(std::move(modes[position]));
    modes = std::move(sorted);
}

std::vector<DisplayModeInfo> ModeService::publicModes(uint32_t displayID)
{
    const auto list = copyPublicList(displayID);
    if (!list)
        return {};
    std::optional<int32_t> currentID;
    if (const cg::CGDisplayModeRef current = cg::CGDisplayCopyDisplayMode(displayID))
        currentID = cg::CGDisplayModeGetIODisplayModeID(current);

    std::vector<DisplayModeInfo> modes;
    modes.reserve(list->size());
    for (const cg::CGDisplayModeRef& mode : *list)
        modes.push_back(fromPublicMode(mode, currentID == cg::CGDisplayModeGetIODisplayModeID(mode)));
    sortModes(modes);
    return modes;
}

std::vector<DisplayModeInfo> ModeService::allModes(uint32_t displayID, bool includeHidden)
{
    if (!includeHidden)
        return publicModes(displayID);

    std::vector<int32_t> publicIDs;
    if (const auto list = copyPublicList(displayID)) {
        publicIDs.reserve(list->size());
        for (const cg::CGDisplayModeRef& mode : *list)
            publicIDs.push_back(cg::CGDisplayModeGetIODisplayModeID(mode));
        std::sort(publicIDs.begin(), publicIDs.end());
    }

    const PrivateAPIBridge& b = *bridge_;
    if (!b.cgsGetNumberOfDisplayModes || !b.cgsGetDisplayModeDescriptionOfLength)
        return publicModes(displayID);
    int32_t count = 0;
    if (b.cgsGetNumberOfDisplayModes(displayID, &count) != cg::kCGErrorSuccess || count < 1)
        return publicModes(displayID);
    count = std::min(count, kMaxPrivateTableEntries);

    // Whatever the call leaves is used; its result code does not matter here.
    int32_t currentNumber = -1;
    if (b.cgsGetCurrentDisplayMode)
        b.cgsGetCurrentDisplayMode(displayID, &currentNumber);

    std::vector<PrivateMode> table;
    table.reserve(size_t(count));
    VLModesD4 record;
    for (int32_t index = 0; index < count; ++index) {
        std::memset(&record, 0, sizeof record);
        if (b.cgsGetDisplayModeDescriptionOfLength(displayID, index, &record, kRecordLength) != cg::kCGErrorSuccess)
            continue;
        if (readU32(record, 8) == 0 || readU32(record, 12) == 0)
            continue;
        if (auto mode = readPrivateRecord(record, index))
            table.push_back(*mode);
    }
    if (table.empty())
        return publicModes(displayID);
    // Sorting positions rather than the entries keeps a large table's sort cheap.
    const std::vector<uint32_t> order = listingOrder(table);

    std::vector<DisplayModeInfo> modes;
    modes.reserve(table.size());
    for (const uint32_t position : order) {
        const PrivateMode& mode = table[position];
        const bool hidden = !std::binary_search(publicIDs.begin(), publicIDs.end(), mode.index);
        modes.push_back(mode.toModeInfo(mode.index == currentNumber, hidden));
    }
    return modes;
}

std::optional<DisplayModeInfo> ModeService::currentMode(uint32_t displayID)
{
    const PrivateAPIBridge& b = *bridge_;
    if (b.cgsGetCurrentDisplayMode && b.cgsGetDisplayModeDescriptionOfLength) {
        int32_t number = -1;
        if (b.cgsGetCurrentDisplayMode(displayID, &number) == cg::kCGErrorSuccess && number >= 0) {
            VLModesD4 record;
            std::memset(&record, 0, sizeof record);
            if (b.cgsGetDisplayModeDescriptionOfLength(displayID, number, &record, kRecordLength) ==
                    cg::kCGErrorSuccess &&
                readU32(record, 8) != 0) {
                // The current mode is never flagged hidden, whatever its number.
                if (auto mode = readPrivateRecord(record, number))
                    return mode->toModeInfo(true, false);
            }
        }
    }
    const cg::CGDisplayModeRef current = cg::CGDisplayCopyDisplayMode(displayID);
    if (!current)
        return std::nullopt;
    return fromPublicMode(current, true);
}

bool ModeService::setMode(const DisplayModeInfo& target, uint32_t displayID)
{
    const auto list = copyPublicList(displayID);
    if (list && !list->empty()) {
        const cg::CGDisplayModeRef* match = nullptr;
        for (const cg::CGDisplayModeRef& mode : *list) {
            if (static_cast<int64_t>(cg::CGDisplayModeGetWidth(mode)) == target.width &&
                static_cast<int64_t>(cg::CGDisplayModeGetHeight(mode)) == target.height &&
                publicModeIsHiDPI(mode) == target.isHiDPI &&
                (target.refreshRate <= 0 ||
                 std::abs(cg::CGDisplayModeGetRefreshRate(mode) - target.refreshRate) < 1.0)) {
                match = &mode;
                break;
            }
        }
        if (!match) {
            for (const cg::CGDisplayModeRef& mode : *list) {
                if (cg::CGDisplayModeGetIODisplayModeID(mode) == target.modeNumber) {
                    match = &mode;
                    break;
                }
            }
        }
        if (match && applyPublicMode(*match, displayID))
            return true;
    }
    return setModeByNumber(target.modeNumber, displayID);
}

bool ModeService::setModeByNumber(int32_t modeNumber, uint32_t displayID)
{
    if (modeNumber < 0)
        return false;

    if (const auto list = copyPublicList(displayID)) {
        for (const cg::CGDisplayModeRef& mode : *list) {
            if (cg::CGDisplayModeGetIODisplayModeID(mode) == modeNumber) {
                if (applyPublicMode(mode, displayID))
                    return true;
                break;
            }
        }
    }

    const PrivateAPIBridge& b = *bridge_;
    if (!b.cgsConfigureDisplayMode)
        return false;
    return switchInTransaction(
        [&](cg::CGDisplayConfigRef config) { return b.cgsConfigureDisplayMode(config, displayID, modeNumber); });
}

} // namespace velmora
