// How one CoreGraphics display ID becomes a complete DisplayInfo: identity, name,
// manufacturer code, connection kind, state, geometry, EDR headroom, EDID, current
// mode and capability flags, merged from CoreGraphics, the screen list, the
// CoreDisplay information dictionary and one walk of the IOKit registry.
#include "Core/DisplayManager.h"

#include "Platform/CoreGraphics.h"
#include "Platform/IOKit.h"

#include <cmath>
#include <cstring>

namespace velmora {

namespace cg = platform::cg;
namespace cf = platform::cf;
namespace iokit = platform::iokit;

namespace {

// A display with this vendor number is classed as virtual straight away in buildDisplayInfo,
// before its name, its location or any registry evidence is looked at.
constexpr uint32_t kOwnVirtualDisplayVendorID = 0x564C;
// This vendor number marks a display as virtual only on the weaker path: when no registry record
// matched and the information dictionary carries no IODisplayEDID.
constexpr uint32_t kGenericVirtualVendorID = 0x3456;
// A vendor whose real monitors report themselves as virtual in the information
// dictionary; only its other evidence counts.
constexpr uint32_t kVirtualFlagUnreliableVendorID = 0x1E6D;

// A missing property, or one that is not a string, yields an empty QString, so callers test
// isEmpty() and never check whether the property was present.
QString stringProperty(iokit::io_registry_entry_t entry, const QString& key)
{
    return iokit::IORegistryEntryCreateCFProperty(entry, key, nullptr, 0).asString().value_or(QString());
}

// An EDID-bearing entry remembered during the walk, for back-filling records that
// carry no EDID of their own.
struct EdidHolder {
    // These names are compared, ignoring case, with a record's productName and manufacturerID when
    // a record lacks its own EDID.
    QString productName;
    QString manufacturerName;
    QByteArray edid;
};

// Two empty strings compare equal, which is why the back-fill only compares when the record's side
// is non-empty.
bool equalsIgnoringCase(const QString& a, const QString& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Rounded half away from zero; a rotation that is not a finite, representable number
// reads as 0.
int64_t roundedRotation(double degrees)
{
    // Examples: 89.6 gives 90, -0.5 gives -1, and NaN or infinity gives 0. The 9.0e18 bound keeps
    // the value below the int64_t limit of about 9.22e18, so the cast below stays defined.
    const double rounded = std::round(degrees);
    if (!std::isfinite(rounded) || std::abs(rounded) >= 9.0e18)
        return 0;
    return static_cast<int64_t>(rounded);
}

} // namespace

// Walks the whole service plane once. Any entry with an EDID of at least 128 bytes becomes a
// holder, and only entries of three named kinds become records; records that lack an EDID are then
// back-filled from the holders. If the iterator cannot be created, the result is empty.
std::vector<DisplayManager::IORegDisplayMeta> DisplayManager::collectIORegistryDisplayMetadata()
{
    std::vector<IORegDisplayMeta> records;
    const iokit::io_registry_entry_t root = iokit::IORegistryGetRootEntry(iokit::kIOMainPortDefault);
    iokit::io_iterator_t iterator = 0;
    if (iokit::IORegistryEntryCreateIterator(root, iokit::kIOServicePlane, iokit::kIORegistryIterateRecursively,
                                             &iterator) != iokit::KERN_SUCCESS) {
        // The root entry is released on this early return as well as at the end, so neither path
        // leaks it.
        iokit::IOObjectRelease(root);
        return records;
    }

    std::vector<EdidHolder> holders;
    // IOIteratorNext returns 0 once the walk is exhausted. Each entry it hands out is released on
    // every path through the loop body.
    while (const iokit::io_object_t entry = iokit::IOIteratorNext(iterator)) {
        iokit::io_name_t name;
        // The buffer is zeroed and then its last byte forced to NUL, so the strstr calls below
        // stay inside the buffer even if the name fills it completely.
        std::memset(name, 0, sizeof name);
        if (iokit::IORegistryEntryGetName(entry, name) != iokit::KERN_SUCCESS) {
            iokit::IOObjectRelease(entry);
            continue;
        }
        name[sizeof name - 1] = '\0';

        const cf::Value edid = iokit::IORegistryEntryCreateCFProperty(entry, QStringLiteral("EDID"), nullptr, 0);
        // The holder is taken before the name filter below. An EDID found on an entry of any kind
        // can therefore be lent, and an entry of one of the three kinds can be both a holder and a
        // record.
        if (const auto bytes = edid.asData(); bytes && bytes->size() >= 128)
            holders.push_back({stringProperty(entry, QStringLiteral("ProductName")),
                               stringProperty(entry, QStringLiteral("ManufacturerName")), *bytes});

        // Only entries whose names contain one of these three substrings produce records; every
        // other entry is released and skipped.
        if (!std::strstr(name, "IOMobileFramebufferShim") && !std::strstr(name, "AppleCLCD2") &&
            !std::strstr(name, "IODisplayConnect")) {
            iokit::IOObjectRelease(entry);
            continue;
        }

        IORegDisplayMeta record;
        iokit::io_string_t path;
        std::memset(path, 0, sizeof path);
        // On failure ioDisplayLocation stays empty, and an empty location can never score a
        // location match.
        if (iokit::IORegistryEntryGetPath(entry, iokit::kIOServicePlane, path) == iokit::KERN_SUCCESS) {
            path[sizeof path - 1] = '\0';
            record.ioDisplayLocation = QString::fromUtf8(path);
        }
        record.edidUUID = stringProperty(entry, QStringLiteral("EDID UUID"));
        const cf::Value attributes =
            iokit::IORegistryEntryCreateCFProperty(entry, QStringLiteral("DisplayAttributes"), nullptr, 0);
        if (attributes.isDictionary()) {
            const cf::Value product = attributes[QStringLiteral("ProductAttributes")];
            if (product.isDictionary()) {
                record.productName = product[QStringLiteral("ProductName")].asString().value_or(QString());
                record.manufacturerID = product[QStringLiteral("ManufacturerID")].asString().value_or(QString());
                // The legacy manufacturer and product numbers are compared later with
                // CoreGraphics' vendor and model numbers in ioRegMatchScore.
                record.legacyManufacturerID =
                    product[QStringLiteral("LegacyManufacturerID")].asUInt32Bits().value_or(0);
                record.productID = product[QStringLiteral("ProductID")].asUInt32Bits().value_or(0);
                record.serialNumber = product[QStringLiteral("SerialNumber")].asUInt32Bits().value_or(0);
            }
        }
        // An absent EDID property, or one that is not data, leaves edidData empty, which makes
        // this record a candidate for the back-fill below.
        record.edidData =
            iokit::IORegistryEntryCreateCFProperty(entry, QStringLiteral("EDID"), nullptr, 1).asData();
        iokit::IOObjectRelease(entry);

        // A record with no product name, no EDID UUID and no EDID is dropped, even if it has a
        // location.
        if (!record.productName.isEmpty() || !record.edidUUID.isEmpty() || record.edidData)
            records.push_back(std::move(record));
    }

    // Records without an EDID of their own borrow one from a holder that names the
    // same product or maker, else from the first holder when its bytes carry the
    // record's vendor and product numbers.
    if (!holders.empty()) {
        // Records that already carry an EDID keep it; only the empty ones are filled.
        for (IORegDisplayMeta& record : records) {
            if (record.edidData)
                continue;
            const EdidHolder* chosen = nullptr;
            for (const EdidHolder& holder : holders) {
                // The first holder in walk order whose product name or maker name matches wins. A
                // holder with an empty name cannot match, because the record's side must be
                // non-empty.
                if ((!record.productName.isEmpty() && equalsIgnoringCase(holder.productName, record.productName)) ||
                    (!record.manufacturerID.isEmpty() &&
                     equalsIgnoringCase(holder.manufacturerName, record.manufacturerID))) {
                    chosen = &holder;
                    break;
                }
            }
            if (chosen)
                record.edidData = chosen->edid;
            else if (edidMatches(holders.front().edid, record.legacyManufacturerID, record.productID))
                record.edidData = holders.front().edid;
        }
    }

    // The iterator and the root are released only after the back-fill, once no further registry
    // access is needed.
    iokit::IOObjectRelease(iterator);
    iokit::IOObjectRelease(root);
    return records;
}

// Reads the EDID header: the vendor is bytes 8 and 9, high byte first, and the product is bytes 10
// and 11, low byte first. For example, bytes 0x12 0x34 0x78 0x56 give vendor 0x1234 and product
// 0x5678. Data shorter than 16 bytes, or a vendor and product that are both 0, never matches.
bool DisplayManager::edidMatches(const QByteArray& data, uint32_t vendorID, uint32_t productID)
{
    if (data.size() < 16 || (vendorID == 0 && productID == 0))
        return false;
    const auto byte = [&data](int i) { return uint32_t(uint8_t(data[i])); };
    return vendorID == ((byte(8) << 8) | byte(9)) && productID == (byte(10) | (byte(11) << 8));
}

// The display ID is ignored. Only scores above 0 count and a tie keeps the earlier record, so
// nullptr means no record had any evidence.
const DisplayManager::IORegDisplayMeta*
DisplayManager::bestIORegMatch(uint32_t /*displayID*/, uint32_t vendorID, uint32_t productID, uint32_t serialNumber,
                               const std::optional<cf::Value>& coreInfo,
                               const std::vector<IORegDisplayMeta>& candidates)
{
    std::optional<QString> location;
    if (coreInfo)
        location = (*coreInfo)[QStringLiteral("IODisplayLocation")].asString();

    const IORegDisplayMeta* best = nullptr;
    int bestScore = 0;
    for (const IORegDisplayMeta& record : candidates) {
        const int score = ioRegMatchScore(vendorID, productID, serialNumber, location, record);
        if (score > bestScore) {
            bestScore = score;
            best = &record;
        }
    }
    return best;
}

int DisplayManager::ioRegMatchScore(uint32_t vendorID, uint32_t productID, uint32_t serialNumber,
                                    const std::optional<QString>& location, const IORegDisplayMeta& record)
{
    // Scoring: a location match is worth 10, matching vendor and product numbers 5, both together
    // 15, a matching serial +3 and a matching EDID header +4. For example, numbers plus serial
    // plus EDID score 12, which beats a location match alone at 10.
    const bool locationMatch = location && !record.ioDisplayLocation.isEmpty() && record.ioDisplayLocation == *location;
    // Only the vendor number must be non-zero; a product number of 0 can still match a record
    // whose productID is also 0.
    const bool idMatch = vendorID != 0 && record.legacyManufacturerID == vendorID && record.productID == productID;
    int score = locationMatch ? (idMatch ? 15 : 10) : (idMatch ? 5 : 0);
    if (serialNumber != 0 && record.serialNumber == serialNumber)
        score += 3;
    if (record.edidData && edidMatches(*record.edidData, vendorID, productID))
        score += 4;
    return score;
}

// Unpacks three 5-bit fields, each turned into a letter by adding 0x40, so a field of 1 gives 'A'.
// For example, 0x0421 gives "AAA". A vendor of 0 or one above 0xFFFF is printed as four or more
// hex digits, such as "0000".
QString DisplayManager::manufacturerCode(uint32_t vendorID)
{
    if (vendorID < 1 || vendorID > 0xFFFF)
        return QString::asprintf("%04X", vendorID);
    const QChar letters[3] = {QChar(char16_t(((vendorID >> 10) & 0x1F) + 0x40)),
                              QChar(char16_t(((vendorID >> 5) & 0x1F) + 0x40)),
                              QChar(char16_t((vendorID & 0x1F) + 0x40))};
    return QString(letters, 3);
}

DisplayInfo DisplayManager::buildDisplayInfo(uint32_t displayID,
                                             const std::vector<platform::appkit::NSScreen>& screens,
                                             const std::vector<IORegDisplayMeta>& ioMetadata,
                                             const DDCSupportProbe& probe) const
{
    DisplayInfo info;
    info.id = displayID;

    QString uuid;
    if (const cf::Value uuidObject = cg::CGDisplayCreateUUIDFromDisplayID(displayID); !uuidObject.isNull())
        uuid = cg::CFUUIDCreateString(uuidObject).asString().value_or(QString());
    // Without a CoreGraphics UUID, the key falls back to "display-" plus the numeric ID, so uuid
    // is never empty.
    if (uuid.isEmpty())
        uuid = QStringLiteral("display-") + QString::number(displayID);
    info.uuid = uuid;

    info.vendorID = cg::CGDisplayVendorNumber(displayID);
    info.productID = cg::CGDisplayModelNumber(displayID);
    info.serialNumber = cg::CGDisplaySerialNumber(displayID);
    // Example: vendor 1234, product 5678, serial 42 gives "1234-5678-42". With serial 0, the UUID
    // string takes the serial's place.
    info.persistentKey = QString::number(info.vendorID) + u'-' + QString::number(info.productID) + u'-' +
                         (info.serialNumber != 0 ? QString::number(info.serialNumber) : uuid);

    const platform::appkit::NSScreen* screen = nullptr;
    // The screen is matched by NSScreenNumber in its device description. If no screen lists this
    // ID, screen stays null and the EDR values below default to 1.
    for (const auto& candidate : screens) {
        const auto number = candidate.deviceDescription[QStringLiteral("NSScreenNumber")].asUInt32Bits();
        if (number && *number == displayID) {
            screen = &candidate;
            break;
        }
    }

    // Without the information dictionary there is no location to compare, so the best match rests
    // only on the numbers, the serial and the EDID.
    const std::optional<cf::Value> coreInfo = bridge_.createDisplayInfoDictionary(displayID);
    const IORegDisplayMeta* match =
        bestIORegMatch(displayID, info.vendorID, info.productID, info.serialNumber, coreInfo, ioMetadata);
    const bool builtIn = cg::CGDisplayIsBuiltin(displayID);

    QString name;
    if (screen)
        name = screen->localizedName;
    // Name precedence: the screen's localized name, then the dictionary's en_US product name or
    // else its first entry, then the registry product name, then a generic fallback.
    if (name.isEmpty() && coreInfo) {
        if (const auto names = (*coreInfo)[QStringLiteral("DisplayProductName")].asStringToStringDictionary();
            names && !names->empty()) {
            name = names->front().second;
            for (const auto& entry : *names) {
                if (entry.first == QLatin1String("en_US")) {
                    name = entry.second;
                    break;
                }
            }
        }
    }
    if (name.isEmpty() && match)
        name = match->productName;
    if (name.isEmpty())
        name = builtIn ? QStringLiteral("Built-in Display") : QStringLiteral("Display ") + QString::number(displayID);
    info.name = name;

    // With a match, the registry's manufacturer string is used as it is, even if empty; only
    // without a match is the code derived from the vendor number.
    info.manufacturerCode = match ? match->manufacturerID : manufacturerCode(info.vendorID);

    const auto mentionsVirtual = [](const QString& text) {
        return text.contains(QLatin1String("virtual"), Qt::CaseInsensitive);
    };
    if (builtIn) {
        info.connectionKind = DisplayConnectionKind::builtIn;
    } else {
        bool isVirtual = info.vendorID == kOwnVirtualDisplayVendorID || mentionsVirtual(name) ||
                         name.contains(QLatin1String("dummy"), Qt::CaseInsensitive);
        if (!isVirtual && coreInfo) {
            if (const auto location = (*coreInfo)[QStringLiteral("IODisplayLocation")].asString())
                isVirtual = mentionsVirtual(*location);
        }
        // The weaker clues are consulted only when nothing vouches for a real monitor: no registry
        // match and no EDID in the dictionary.
        if (!isVirtual && !match && !(coreInfo && coreInfo->contains(QStringLiteral("IODisplayEDID")))) {
            if (info.vendorID == kGenericVirtualVendorID) {
                isVirtual = true;
            } else if (info.vendorID != kVirtualFlagUnreliableVendorID && coreInfo) {
                isVirtual = (*coreInfo)[QStringLiteral("DisplayIsVirtual")].asBoolean().value_or(false);
            }
        }
        info.connectionKind = isVirtual ? DisplayConnectionKind::virtual_ : DisplayConnectionKind::external;
    }

    info.isOnline = cg::CGDisplayIsOnline(displayID);
    info.isActive = cg::CGDisplayIsActive(displayID);
    info.isInMirrorSet = cg::CGDisplayIsInMirrorSet(displayID);
    info.isMain = cg::CGDisplayIsMain(displayID);
    // A display in a mirror set counts as enabled even when it is not active itself.
    info.isEnabled = info.isActive || info.isInMirrorSet;
    if (info.isInMirrorSet) {
        const cg::CGDirectDisplayID mirrored = cg::CGDisplayMirrorsDisplay(displayID);
        // A display that reports mirroring nothing, or mirroring itself, leaves mirrorsDisplayID
        // unset.
        if (mirrored != 0 && mirrored != displayID)
            info.mirrorsDisplayID = mirrored;
    }

    info.bounds = cg::CGDisplayBounds(displayID);
    info.physicalSizeMM = cg::CGDisplayScreenSize(displayID);
    // Example: 600 × 340 mm has a hypotenuse of about 689.6 mm, which gives about 27.15 inches. An
    // unknown size of 0 × 0 gives 0.
    info.diagonalInches = std::hypot(info.physicalSizeMM.width, info.physicalSizeMM.height) / 25.4;
    info.rotationDegrees = roundedRotation(cg::CGDisplayRotation(displayID));

    if (screen) {
        info.maxPotentialEDR = screen->maximumPotentialExtendedDynamicRangeColorComponentValue;
        info.maxCurrentEDR = screen->maximumExtendedDynamicRangeColorComponentValue;
    } else {
        info.maxPotentialEDR = 1;
        info.maxCurrentEDR = 1;
    }
    // EDR counts as supported only when the potential headroom exceeds 1, so a display without a
    // screen entry never supports it.
    info.supportsEDR = info.maxPotentialEDR > 1;

    // The registry's EDID, whether its own or back-filled, takes precedence over the dictionary's
    // IODisplayEDID.
    if (match && match->edidData)
        info.edidData = match->edidData;
    else if (coreInfo)
        info.edidData = (*coreInfo)[QStringLiteral("IODisplayEDID")].asData();

    info.currentMode = modeService_.currentMode(displayID);

    // Without the bridge's can-change function, canChange is false rather than a call through an
    // empty function.
    const bool canChange =
        bridge_.displayServicesCanChangeBrightness && bridge_.displayServicesCanChangeBrightness(displayID);
    // A built-in display that denies change is asked for its level instead, and a result of 0
    // means supported. Without that function too, the field keeps the DisplayInfo default.
    if (!builtIn || canChange) {
        info.nativeBrightnessSupported = canChange;
    } else if (bridge_.displayServicesGetBrightness) {
        float level = 0;
        info.nativeBrightnessSupported = bridge_.displayServicesGetBrightness(displayID, &level) == 0;
    }

    // Built-in and virtual displays are never probed.
    info.ddcSupported = info.connectionKind == DisplayConnectionKind::external && probe && probe(displayID);
    return info;
}

} // namespace velmora
