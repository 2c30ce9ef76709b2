/*
 * Pairs each display with an AV service endpoint. A recursive walk of the IOKit service plane
 * records each framebuffer's identifying data. Every external DCPAVServiceProxy that follows gets
 * a copy of the latest framebuffer record, plus its created AV service and chip address.
 * discoverServices scores every display against every candidate, using CoreDisplay's info
 * dictionary and CoreGraphics' vendor and model numbers, and keeps positive scores. assignServices
 * then hands out the best pairs greedily, using each display and each framebuffer ordinal at most
 * once.
 */
#include "Hardware/DDCDiscovery.h"

#include "Core/PrivateAPIBridge.h"
#include "Platform/CoreGraphics.h"

#include <QStringList>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace velmora::ddc {

namespace iokit = platform::iokit;
namespace cf = platform::cf;
namespace cg = platform::cg;

namespace {

QString stringProperty(iokit::io_registry_entry_t entry, const QString& key)
{
    // A missing or non-string property gives an empty string, which the scoring treats as no data.
    const cf::Value value = iokit::IORegistryEntryCreateCFProperty(entry, key, nullptr, 0);
    return value.asString().value_or(QString());
}

QString servicePath(iokit::io_registry_entry_t entry)
{
    iokit::io_string_t path = {};
    if (iokit::IORegistryEntryGetPath(entry, iokit::kIOServicePlane, path) != iokit::KERN_SUCCESS)
        return {};
    // The last byte is forced to a terminator so fromUtf8 cannot read past the buffer; a failed
    // lookup gives an empty path.
    path[sizeof(path) - 1] = '\0';
    return QString::fromUtf8(path);
}

// An integer as Swift's `as? Int` sees it: integers, and reals only when they hold a
// whole number in range.
std::optional<int64_t> integerValue(const cf::Value& value)
{
    // Reals outside ±9.2e18 are refused, keeping the cast inside int64's range; 3.0 gives 3 and
    // 3.5 gives nullopt.
    if (value.kind() == cf::Value::Kind::Integer)
        return value.asInt64();
    if (value.kind() == cf::Value::Kind::Real) {
        const double d = value.asDouble().value_or(std::nan(""));
        if (std::isfinite(d) && std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18)
            return static_cast<int64_t>(d);
    }
    return std::nullopt;
}

int64_t clampTo(int64_t v, int64_t lo, int64_t hi)
{
    return std::min(std::max(v, lo), hi);
}

QString hex4(unsigned v)
{
    // Four upper-case hex digits, zero-padded: 0x610 gives "0610".
    return QStringLiteral("%1").arg(v, 4, 16, QLatin1Char('0')).toUpper();
}

QString hex2(unsigned a, unsigned b)
{
    // Two bytes in the given order, two hex digits each: hex2(0x12, 0xA0) gives "12A0".
    return QStringLiteral("%1%2").arg(a, 2, 16, QLatin1Char('0')).arg(b, 2, 16, QLatin1Char('0')).toUpper();
}

// Points for the EDID fields that the framebuffer's EDID UUID embeds.
int edidFragmentScore(const cf::Value& info, const QString& edidUUID)
{
    if (edidUUID.isEmpty())
        return 0;
    const auto year = integerValue(info["DisplayYearManufacture"]);
    const auto week = integerValue(info["DisplayWeekManufacture"]);
    const auto vendor = integerValue(info["DisplayVendorID"]);
    const auto product = integerValue(info["DisplayProductID"]);
    const auto vsize = integerValue(info["DisplayVerticalImageSize"]);
    const auto hsize = integerValue(info["DisplayHorizontalImageSize"]);
    // All six fields must be integers, or the candidate earns no EDID points.
    if (!year || !week || !vendor || !product || !vsize || !hsize)
        return 0;

    const auto productClamped = static_cast<unsigned>(clampTo(*product, 0, 0xFFFF));
    // Each field is clamped to its range, so a fragment is always four digits. The product is
    // written low byte first: 0xA012 gives "12A0" at offset 4. Week and years since 1990 give the
    // fragment at offset 19 (week 12 of 2020 gives "0C1E"). The image sizes divided by 10 give the
    // fragment at offset 30.
    const struct {
        QString fragment;
        int offset;
    } fragments[] = {
        {hex4(static_cast<unsigned>(clampTo(*vendor, 0, 0xFFFF))), 0},
        {hex2(productClamped & 0xFF, productClamped >> 8), 4},
        {hex2(static_cast<unsigned>(clampTo(*week, 0, 255)), static_cast<unsigned>(clampTo(*year - 1990, 0, 255))),
         19},
        {hex2(static_cast<unsigned>(clampTo(*hsize / 10, 0, 255)), static_cast<unsigned>(clampTo(*vsize / 10, 0, 255))),
         30},
    };
    int points = 0;
    for (const auto& f : fragments) {
        // A fragment of "0000" earns nothing. Each of the other fragments that matches its
        // position, ignoring case, adds one point, up to 4.
        if (f.fragment == QLatin1String("0000"))
            continue;
        if (edidUUID.size() >= f.offset + 4 &&
            edidUUID.mid(f.offset, 4).compare(f.fragment, Qt::CaseInsensitive) == 0)
            ++points;
    }
    return points;
}

} // namespace

bool isMCDP29XXProxy(iokit::io_registry_entry_t proxy)
{
    iokit::io_registry_entry_t parent = 0;
    // A failed lookup or a zero parent counts as no converter.
    if (iokit::IORegistryEntryGetParentEntry(proxy, iokit::kIOServicePlane, &parent) != iokit::KERN_SUCCESS ||
        parent == 0)
        return false;
    const bool converter = stringProperty(parent, QStringLiteral("EPICProviderClass")) == QLatin1String("AppleDCPMCDP29XX");
    iokit::IOObjectRelease(parent);
    return converter;
}

std::vector<IORegServiceCandidate> collectIORegCandidates()
{
    std::vector<IORegServiceCandidate> candidates;
    const iokit::io_registry_entry_t root = iokit::IORegistryGetRootEntry(iokit::kIOMainPortDefault);
    iokit::io_iterator_t iterator = 0;
    if (iokit::IORegistryEntryCreateIterator(root, iokit::kIOServicePlane, iokit::kIORegistryIterateRecursively,
                                             &iterator) != iokit::KERN_SUCCESS) {
        // On failure the root reference is still released and no candidates are returned.
        if (root)
            iokit::IOObjectRelease(root);
        return candidates;
    }

    IORegServiceCandidate current;
    int framebufferCount = 0;
    // current carries the latest framebuffer's record forward, so every proxy after a framebuffer
    // inherits its data until the next framebuffer replaces it.
    while (const iokit::io_object_t entry = iokit::IOIteratorNext(iterator)) {
        iokit::io_name_t nameBuffer = {};
        if (iokit::IORegistryEntryGetName(entry, nameBuffer) != iokit::KERN_SUCCESS) {
            iokit::IOObjectRelease(entry);
            continue;
        }
        nameBuffer[sizeof(nameBuffer) - 1] = '\0';
        const QString name = QString::fromUtf8(nameBuffer);

        // Only these two names start a new record, and serviceLocation is the record's 1-based
        // ordinal in walk order.
        if (name == QLatin1String("AppleCLCD2") || name == QLatin1String("IOMobileFramebufferShim")) {
            IORegServiceCandidate record;
            record.ioDisplayLocation = servicePath(entry);
            record.edidUUID = stringProperty(entry, QStringLiteral("EDID UUID"));
            record.ionameMatched = stringProperty(entry, QStringLiteral("IONameMatched"));
            ++framebufferCount;
            const cf::Value attributes =
                iokit::IORegistryEntryCreateCFProperty(entry, QStringLiteral("DisplayAttributes"), nullptr, 0);
            // Product fields are read only when both levels are dictionaries; otherwise they stay
            // empty or 0.
            const cf::Value product = attributes.isDictionary() ? attributes["ProductAttributes"] : cf::Value();
            if (product.isDictionary()) {
                record.manufacturerID = product["ManufacturerID"].asString().value_or(QString());
                record.productName = product["ProductName"].asString().value_or(QString());
                record.legacyManufacturerID = product["LegacyManufacturerID"].asUInt32Bits().value_or(0);
                record.productID = product["ProductID"].asUInt32Bits().value_or(0);
                record.serialNumber = product["SerialNumber"].asUInt32Bits().value_or(0);
            }
            record.serviceLocation = framebufferCount;
            current = record;
        } else if (name == QLatin1String("DCPAVServiceProxy")) {
            // A proxy becomes a candidate only when its Location is External and an AV service can
            // be created for it.
            if (stringProperty(entry, QStringLiteral("Location")) == QLatin1String("External")) {
                if (auto service = iokit::IOAVServiceCreateWithService(nullptr, entry)) {
                    IORegServiceCandidate candidate = current;
                    candidate.avService = std::move(service);
                    candidate.proxyPath = servicePath(entry);
                    // A proxy with no framebuffer before it takes the next ordinal, which the
                    // following framebuffer then skips: the proxy gets 1 and the next framebuffer
                    // 2.
                    if (candidate.serviceLocation == 0) {
                        // A proxy before any framebuffer still gets a location of its own.
                        candidate.serviceLocation = ++framebufferCount;
                    }
                    candidate.chipAddress = isMCDP29XXProxy(entry) ? kConverterChipAddress : kDefaultChipAddress;
                    candidates.push_back(std::move(candidate));
                }
            }
        }
        // Every entry the iterator yields is released here once, whichever branch ran.
        iokit::IOObjectRelease(entry);
    }
    iokit::IOObjectRelease(iterator);
    if (root)
        iokit::IOObjectRelease(root);
    return candidates;
}

int matchScore(uint32_t vendorNumber, uint32_t modelNumber, const std::optional<cf::Value>& coreInfo,
               const IORegServiceCandidate& candidate)
{
    int score = 0;
    // Points are: same IODisplayLocation 10, EDID fragments up to 4, product name 2, serial number
    // 2, vendor and model 3, and the ionameMatched prefix found in the proxy path 2. The most is
    // 23.
    if (coreInfo) {
        const cf::Value& info = *coreInfo;
        const auto location = info["IODisplayLocation"].asString();
        if (location && !candidate.ioDisplayLocation.isEmpty() && *location == candidate.ioDisplayLocation)
            score += 10;

        score += edidFragmentScore(info, candidate.edidUUID);

        if (!candidate.productName.isEmpty()) {
            // The en_US name is used when present, otherwise the dictionary's first entry; the
            // comparison ignores case.
            if (const auto names = info["DisplayProductName"].asStringToStringDictionary(); names && !names->empty()) {
                QString name = names->front().second;
                for (const auto& [locale, text] : *names) {
                    if (locale == QLatin1String("en_US")) {
                        name = text;
                        break;
                    }
                }
                if (name.compare(candidate.productName, Qt::CaseInsensitive) == 0)
                    score += 2;
            }
        }

        if (candidate.serialNumber != 0) {
            // Negative serials are ignored and larger ones are capped at 2^32 − 1. A candidate
            // serial of 0 is never compared.
            if (const auto serial = integerValue(info["DisplaySerialNumber"]); serial && *serial >= 0) {
                const auto clamped = static_cast<uint32_t>(
                    std::min<int64_t>(*serial, std::numeric_limits<uint32_t>::max()));
                if (clamped == candidate.serialNumber)
                    score += 2;
            }
        }
    }

    // Needs a nonzero vendor, and the model must match too, including both being 0.
    if (vendorNumber != 0 && vendorNumber == candidate.legacyManufacturerID && modelNumber == candidate.productID)
        score += 3;

    const QStringList pieces = candidate.ionameMatched.split(QLatin1Char(','), Qt::SkipEmptyParts);
    // The first non-empty comma-separated piece of IONameMatched must occur in the proxy path,
    // matched case-sensitively.
    if (!pieces.isEmpty() && !pieces.front().isEmpty() && candidate.proxyPath.contains(pieces.front(), Qt::CaseSensitive))
        score += 2;

    return score;
}

int matchScore(uint32_t displayID, const std::optional<cf::Value>& coreInfo, const IORegServiceCandidate& candidate)
{
    // Looks up the display's vendor and model numbers, then scores as above.
    return matchScore(cg::CGDisplayVendorNumber(displayID), cg::CGDisplayModelNumber(displayID), coreInfo, candidate);
}

std::map<uint32_t, CachedServiceEntry> assignServices(std::vector<ScoredCandidate> pairs)
{
    // Pairs go highest score first, then by lower framebuffer ordinal. The stable sort keeps input
    // order among full ties, hence the display-then-walk order the caller must supply.
    std::stable_sort(pairs.begin(), pairs.end(), [](const ScoredCandidate& a, const ScoredCandidate& b) {
        if (a.score != b.score)
            return a.score > b.score;
        return a.candidate.serviceLocation < b.candidate.serviceLocation;
    });
    std::map<uint32_t, CachedServiceEntry> result;
    std::set<uint32_t> assignedDisplays;
    std::set<int> usedLocations;
    for (const ScoredCandidate& pair : pairs) {
        // Greedy: a display's first surviving pair wins, and an ordinal given to one display
        // blocks every later pair that uses it.
        if (assignedDisplays.count(pair.displayID) || usedLocations.count(pair.candidate.serviceLocation))
            continue;
        // A pair without an AV service is passed over without claiming its display or ordinal.
        if (!pair.candidate.avService)
            continue;
        assignedDisplays.insert(pair.displayID);
        usedLocations.insert(pair.candidate.serviceLocation);
        result[pair.displayID] = CachedServiceEntry{pair.displayID, pair.candidate.avService,
                                                    pair.candidate.chipAddress, pair.candidate.productName,
                                                    pair.candidate.ioDisplayLocation};
    }
    return result;
}

std::map<uint32_t, CachedServiceEntry> discoverServices(const std::vector<uint32_t>& displayIDs,
                                                        const PrivateAPIBridge& bridge)
{
    // No displays or no candidates give an empty map before any scoring.
    if (displayIDs.empty())
        return {};
    const std::vector<IORegServiceCandidate> candidates = collectIORegCandidates();
    if (candidates.empty())
        return {};

    std::vector<ScoredCandidate> pairs;
    for (const uint32_t displayID : displayIDs) {
        // The info dictionary and the CoreGraphics numbers are fetched once per display, not once
        // per candidate.
        const std::optional<cf::Value> coreInfo = bridge.createDisplayInfoDictionary(displayID);
        const uint32_t vendor = cg::CGDisplayVendorNumber(displayID);
        const uint32_t model = cg::CGDisplayModelNumber(displayID);
        for (const IORegServiceCandidate& candidate : candidates) {
            const int score = matchScore(vendor, model, coreInfo, candidate);
            // Pairs scoring 0 are dropped, so a display that shares nothing with any candidate
            // gets no entry.
            if (score > 0)
                pairs.push_back(ScoredCandidate{displayID, candidate, score});
        }
    }
    return assignServices(std::move(pairs));
}

} // namespace velmora::ddc
