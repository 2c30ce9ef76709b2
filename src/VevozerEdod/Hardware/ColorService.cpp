/*
 * Turns per-display settings into three 256-entry transfer tables loaded through CoreGraphics, and
 * reads and assigns ColorSync profiles through the display's device record. applyGammaAdjustments
 * derives a dimming factor from the brightness mode. computeGammaTables then folds gamma,
 * contrast, gains, that factor and the white-point multipliers into the tables, and storeAndLoad
 * records factor and tables before loading them. The loaded tables are kept per display, so
 * resetGamma can load the other displays again after the system restore. Profile listing merges
 * factory, installed and current profiles, each path once, and sorts them by name.
 */
#include "Hardware/ColorService.h"

#include "Platform/ColorSync.h"
#include "Platform/CoreGraphics.h"

#include <QCollator>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <cmath>

namespace velmora {

namespace cg = platform::cg;
namespace cf = platform::cf;
namespace cs = platform::colorsync;

namespace {

// Clamps to [lo, hi]; a value that is not a number takes `nanValue`.
double clampOr(double v, double lo, double hi, double nanValue)
{
    // NaN fails every comparison, so std::clamp would pass it through; it is caught first. For
    // example, clampOr(NaN, 0, 1, 0) gives 0 and clampOr(3, 0, 1, 0) gives 1.
    if (std::isnan(v))
        return nanValue;
    return std::clamp(v, lo, hi);
}

double clamp01(double v) { return clampOr(v, 0, 1, 0); }

} // namespace

ColorService& ColorService::shared()
{
    // Allocated on the first call and never deleted, so no destructor runs at exit.
    static ColorService* instance = new ColorService();
    return *instance;
}

// ---------------------------------------------------------------------------------------
// Gamma and colour tables
// ---------------------------------------------------------------------------------------

ColorService::RGBMultipliers ColorService::rawKelvinRGB(double kelvin)
{
    const double t = kelvin / 100.0;
    RGBMultipliers c;
    // The fit works in hundreds of kelvin, so 6500 K gives t = 65 and takes this branch. Up to
    // 6600 K red is full and green rises with ln t; above that, red and green fall off as powers
    // of (t − 60). Example: 2700 K gives t = 27 and green (99.4708·ln 27 − 161.12)/255 ≈ 0.654.
    if (t <= 66) {
        c.r = 1;
        c.g = clamp01((99.4708025861 * std::log(t) - 161.1195681661) / 255.0);
    } else {
        c.r = clamp01(329.698727446 * std::pow(t - 60, -0.1332047592) / 255.0);
        c.g = clamp01(288.1221695283 * std::pow(t - 60, -0.0755148492) / 255.0);
    }
    // Blue is full from 6600 K up and zero at 1900 K and below. In between it follows ln(t − 10),
    // e.g. at t = 27 it is (138.52·ln 17 − 305.04)/255 ≈ 0.343.
    if (t >= 66)
        c.b = 1;
    else if (t <= 19)
        c.b = 0;
    else
        c.b = clamp01((138.5177312231 * std::log(t - 10) - 305.0447927307) / 255.0);
    return c;
}

ColorService::RGBMultipliers ColorService::kelvinMultipliers(double kelvin)
{
    // Temperatures are pinned to 2700…9500 K, and NaN is treated as the warm end, 2700 K.
    const double k = clampOr(kelvin, minKelvin, maxKelvin, minKelvin);
    // Within 1 K of 6500 the exact identity is returned, so neutral white does not carry the fit's
    // rounding.
    if (std::abs(k - 6500) < 1)
        return {1, 1, 1};
    const RGBMultipliers raw = rawKelvinRGB(k);
    // The fit's own green and blue at 6500 K: dividing by them puts white at 6500 K.
    return {clamp01(raw.r), clamp01(raw.g / 0.9965101328455601), clamp01(raw.b / 0.9805565033048651)};
}

ColorService::GammaTables ColorService::computeGammaTables(const PerDisplaySettings& settings,
                                                           double softwareFactor)
{
    // Every input is clamped before use, and NaN falls to the low end: gamma to 0.4…2.5, contrast
    // to 0.2…2.0, gains to 0…1.5 and the dimming factor to 0…1.
    const double g = clampOr(settings.gamma, minGamma, maxGamma, minGamma);
    const double c = clampOr(settings.softwareContrast, 0.2, 2.0, 0.2);
    const double f = clamp01(softwareFactor);
    const double gR = clampOr(settings.colorGainR, 0, 1.5, 0);
    const double gG = clampOr(settings.colorGainG, 0, 1.5, 0);
    const double gB = clampOr(settings.colorGainB, 0, 1.5, 0);
    const RGBMultipliers k = kelvinMultipliers(settings.colorTemperatureKelvin);

    // Each channel's ceiling is gain × dimming × white-point multiplier. For example, gain 1,
    // factor 0.575 and a 2700 K green multiplier near 0.656 give a green ceiling of about 0.377.
    const double sR = (gR * f) * k.r;
    const double sG = (gG * f) * k.g;
    const double sB = (gB * f) * k.b;

    // A stage within 0.0001 of 1 is skipped, leaving the ramp linear for it.
    const bool applyGamma = std::abs(g - 1) >= 0.0001;
    const bool applyContrast = std::abs(c - 1) >= 0.0001;
    const double exponent = 1.0 / g;

    GammaTables tables;
    tables.red.resize(tableSampleCount);
    tables.green.resize(tableSampleCount);
    tables.blue.resize(tableSampleCount);
    // Worked entry, i = 128 with gamma 2 and contrast 1.2: x = 128/255 ≈ 0.502, which raised to
    // 1/2 is ≈ 0.709. Contrast maps that to 1.2·(0.709 − 0.5) + 0.5 ≈ 0.750, and each channel
    // stores its ceiling times that, clamped to 0…1.
    for (int i = 0; i < tableSampleCount; ++i) {
        double x = double(i) / double(tableSampleCount - 1);
        if (applyGamma)
            x = std::pow(x, exponent);
        // Contrast pivots about mid-grey 0.5 and is clamped, so a steep contrast cannot push the
        // ramp past 0 or 1 before scaling.
        if (applyContrast)
            x = std::clamp(c * (x - 0.5) + 0.5, 0.0, 1.0);
        tables.red[i] = float(clamp01(sR * x));
        tables.green[i] = float(clamp01(sG * x));
        tables.blue[i] = float(clamp01(sB * x));
    }
    return tables;
}

double ColorService::resolveSoftwareFactor(uint32_t displayID, const PerDisplaySettings& settings) const
{
    const double b = settings.brightness;
    switch (settings.brightnessMode) {
    case BrightnessControlMode::auto_:
        // Auto mode reuses the factor stored last by the brightness engine, or 1 when none is
        // stored.
        return currentSoftwareBrightnessFactor(displayID);
    case BrightnessControlMode::hardwareDDC:
    case BrightnessControlMode::nativeApple:
        return 1;
    case BrightnessControlMode::softwareGamma:
        // Software gamma maps brightness 0…1 linearly onto 0.15…1, so the tables never go fully
        // black; 0.5 gives 0.575. NaN or negative brightness gives the floor.
        if (std::isnan(b) || b < 0)
            return 0.15;
        return std::min(b, 1.0) * 0.85 + 0.15;
    case BrightnessControlMode::combined:
        // Combined mode dims in software only over the bottom quarter: brightness 0…0.25 maps onto
        // 0.2…1 (0.1 gives 0.52), and anything above 0.25 gives 1.
        if (std::isnan(b) || b < 0)
            return 0.2;
        if (b <= 0.25)
            return (b * 4) * 0.8 + 0.2;
        return 1;
    }
    // Reached only for a mode value outside the enumerators.
    return 1;
}

void ColorService::storeAndLoad(uint32_t displayID, double factor, GammaTables tables)
{
    // loadLock_ is held across the whole store and load, with lock_ nested only around the factor
    // map; resetGamma takes them in the same order. currentSoftwareBrightnessFactor takes lock_
    // alone, so it can read a factor while a load is still in progress.
    std::lock_guard loadGuard(loadLock_);
    {
        std::lock_guard guard(lock_);
        softwareBrightnessFactors_[displayID] = factor;
    }
    // The tables are moved into loadedTables_ before loading, so the pointers handed to
    // CoreGraphics refer to storage the map owns, and resetGamma can load them again later.
    GammaTables& loaded = loadedTables_[displayID];
    loaded = std::move(tables);
    // A refused load (a display that went away) is not an error here.
    (void)cg::CGSetDisplayTransferByTable(displayID, tableSampleCount, loaded.red.data(), loaded.green.data(),
                                          loaded.blue.data());
}

void ColorService::applyGammaAdjustments(uint32_t displayID, const PerDisplaySettings& settings)
{
    const double factor = resolveSoftwareFactor(displayID, settings);
    storeAndLoad(displayID, factor, computeGammaTables(settings, factor));
}

void ColorService::setSoftwareBrightnessFactor(double factor, uint32_t displayID, const PerDisplaySettings& settings)
{
    // The same clamped value is both stored and used for the tables, so a later auto-mode apply
    // sees exactly what was loaded.
    const double f = clamp01(factor);
    storeAndLoad(displayID, f, computeGammaTables(settings, f));
}

double ColorService::currentSoftwareBrightnessFactor(uint32_t displayID) const
{
    std::lock_guard guard(lock_);
    auto it = softwareBrightnessFactors_.find(displayID);
    return it == softwareBrightnessFactors_.end() ? 1.0 : it->second;
}

void ColorService::resetGamma(uint32_t displayID)
{
    // The display's factor and remembered tables are dropped before the system restore, so the
    // loop below does not load this display again.
    std::lock_guard loadGuard(loadLock_);
    {
        std::lock_guard guard(lock_);
        softwareBrightnessFactors_.erase(displayID);
    }
    loadedTables_.erase(displayID);
    cg::CGDisplayRestoreColorSyncSettings();
    // The restore resets every display, so each other display this service still tracks gets its
    // remembered tables back, still under loadLock_.
    for (const auto& [otherID, tables] : loadedTables_)
        (void)cg::CGSetDisplayTransferByTable(otherID, tableSampleCount, tables.red.data(), tables.green.data(),
                                              tables.blue.data());
}

// ---------------------------------------------------------------------------------------
// ColorSync profiles
// ---------------------------------------------------------------------------------------

namespace {

using StringKeyed = std::vector<std::pair<QString, cf::Value>>;

const cf::Value* find(const StringKeyed& dict, const QString& key)
{
    // A linear scan that returns the first matching key; any duplicate key after it is never seen.
    for (const auto& [k, v] : dict) {
        if (k == key)
            return &v;
    }
    return nullptr;
}

std::optional<StringKeyed> stringKeyed(const cf::Value* value)
{
    // A null pointer, as find returns for a missing key, gives nullopt rather than an empty
    // dictionary.
    if (!value)
        return std::nullopt;
    return value->asStringKeyedDictionary();
}

std::optional<QString> stringAt(const StringKeyed& dict, const QString& key)
{
    const cf::Value* v = find(dict, key);
    return v ? v->asString() : std::nullopt;
}

std::optional<QString> urlAt(const StringKeyed& dict, const QString& key)
{
    const cf::Value* v = find(dict, key);
    return v ? v->asUrlPath() : std::nullopt;
}

// The last path component without its extension ("sRGB.icc" -> "sRGB"); a leading dot
// does not start an extension.
QString fileBaseName(const QString& path)
{
    // Examples: "dir/a.b.icc" gives "a.b", and ".icc" stays ".icc" because its dot sits at index
    // 0.
    const QString last = path.section(QLatin1Char('/'), -1);
    const qsizetype dot = last.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? last.left(dot) : last;
}

// The profile's own description, when the file opens as a profile and has one.
std::optional<QString> profileDescription(const QString& path)
{
    // Gives nullopt when the file does not open as a profile and also when its description is
    // absent or not a string.
    const cs::ColorSyncProfileRef profile = cs::ColorSyncProfileCreateWithURL(cf::Value::url(path), nullptr);
    if (!profile)
        return std::nullopt;
    return cs::ColorSyncProfileCopyDescriptionString(profile).asString();
}

// Gathers the profiles of one listing, each path once, in the order found.
class ProfileIterationCollector {
public:
    std::vector<ColorSyncProfileInfo> profiles;
    QSet<QString> seenPaths;

    // False when the path was listed already.
    bool claim(const QString& path)
    {
        if (seenPaths.contains(path))
            return false;
        seenPaths.insert(path);
        return true;
    }
};

void handleIteratedProfile(const cf::Value& info, ProfileIterationCollector& collector)
{
    const std::optional<StringKeyed> dict = info.asStringKeyedDictionary();
    if (!dict)
        return;
    // A profile is dropped only when the validity key is present and false; a missing key counts
    // as valid.
    if (const cf::Value* valid = find(*dict, cs::kColorSyncProfileIsValid); valid && valid->asBoolean() == false)
        return;
    const std::optional<QString> cls = stringAt(*dict, cs::kColorSyncProfileClass);
    if (!cls)
        return;
    const std::optional<QString> space = stringAt(*dict, cs::kColorSyncProfileColorSpace);
    // Display-class profiles are accepted in any colour space, colour-space-class profiles only
    // with RGB data.
    const bool isDisplayProfile = *cls == cs::kColorSyncSigDisplayClass;
    const bool isRgbSpace = *cls == cs::kColorSyncSigColorSpaceClass && space == cs::kColorSyncSigRgbData;
    if (!isDisplayProfile && !isRgbSpace)
        return;
    const std::optional<QString> path = urlAt(*dict, cs::kColorSyncProfileURL);
    // An entry without a URL is skipped, and a path that is already claimed keeps the name it was
    // first listed with.
    if (!path || !collector.claim(*path))
        return;
    const QString name = stringAt(*dict, cs::kColorSyncProfileDescription).value_or(fileBaseName(*path));
    collector.profiles.emplace_back(name, *path);
}

bool colorSyncIterateCallback(const cf::Value& profileInfo, void* userInfo)
{
    // Without a collector the callback returns false at once; with one, it returns true for every
    // entry, whether or not the entry is kept.
    if (!userInfo)
        return false;
    handleIteratedProfile(profileInfo, *static_cast<ProfileIterationCollector*>(userInfo));
    return true;
}

// The display's ColorSync device record, when it has a UUID and a record.
std::optional<StringKeyed> deviceRecord(const cf::Value& uuid)
{
    if (uuid.isNull())
        return std::nullopt;
    return cs::ColorSyncDeviceCopyDeviceInfo(cs::kColorSyncDisplayDeviceClass, uuid).asStringKeyedDictionary();
}

} // namespace

std::vector<ColorSyncProfileInfo> ColorService::availableColorProfiles(uint32_t displayID)
{
    ProfileIterationCollector collector;

    // Factory profiles of the display, in the record's order.
    const cf::Value uuid = cg::CGDisplayCreateUUIDFromDisplayID(displayID);
    // Factory entries are gathered first, so their mode descriptions win over installed-profile
    // names for the same path.
    if (const std::optional<StringKeyed> record = deviceRecord(uuid)) {
        if (const std::optional<StringKeyed> factory = stringKeyed(find(*record, cs::kColorSyncFactoryProfiles))) {
            for (const auto& [key, value] : *factory) {
                // This key holds the default's identifier, not a profile entry.
                if (key == cs::kColorSyncDeviceDefaultProfileID)
                    continue;
                const std::optional<StringKeyed> entry = value.asStringKeyedDictionary();
                if (!entry)
                    continue;
                const std::optional<QString> path = urlAt(*entry, cs::kColorSyncDeviceProfileURL);
                if (!path || !collector.claim(*path))
                    continue;
                QString name;
                // A name is taken from the device mode description, then the profile's own
                // description, then the file base name.
                if (auto mode = stringAt(*entry, cs::kColorSyncDeviceModeDescription))
                    name = *mode;
                else
                    name = profileDescription(*path).value_or(fileBaseName(*path));
                collector.profiles.emplace_back(name, *path);
            }
        }
    }

    // Installed display and RGB colour-space profiles. The plain iteration is the
    // fallback for a cache that answered nothing at all.
    uint32_t seed = 0;
    const cf::Value options = cf::makeDictionary({{cs::kColorSyncWaitForCacheReply, cf::Value::boolean(true)}});
    cs::ColorSyncIterateInstalledProfilesWithOptions(&colorSyncIterateCallback, &seed, &collector, options, nullptr);
    // The uncached iteration runs only when nothing at all was collected, factory profiles
    // included.
    if (collector.profiles.empty())
        cs::ColorSyncIterateInstalledProfiles(&colorSyncIterateCallback, &seed, &collector, nullptr);

    // The profile in use is always offered, wherever its file lies.
    if (const std::optional<ColorSyncProfileInfo> current = currentColorProfile(displayID)) {
        // The current profile is added only when its path is new. Putting it at the front matters
        // only among equal names, since the sort below is stable.
        if (!collector.seenPaths.contains(current->path())) {
            collector.seenPaths.insert(current->path());
            collector.profiles.insert(collector.profiles.begin(), *current);
        }
    }

    // Names are compared by locale rules with case ignored; the stable sort keeps source order for
    // names that compare equal.
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(collector.profiles.begin(), collector.profiles.end(),
                     [&](const ColorSyncProfileInfo& a, const ColorSyncProfileInfo& b) {
                         return collator.compare(a.name(), b.name()) < 0;
                     });
    return std::move(collector.profiles);
}

std::optional<ColorSyncProfileInfo> ColorService::currentColorProfile(uint32_t displayID)
{
    const std::optional<StringKeyed> record = deviceRecord(cg::CGDisplayCreateUUIDFromDisplayID(displayID));
    if (!record)
        return std::nullopt;
    const std::optional<StringKeyed> factory = stringKeyed(find(*record, cs::kColorSyncFactoryProfiles));
    const std::optional<StringKeyed> custom = stringKeyed(find(*record, cs::kColorSyncCustomProfiles));
    // Without a factory dictionary, or without a default ID in it, the key "1" is used.
    const QString defaultID =
        factory ? stringAt(*factory, cs::kColorSyncDeviceDefaultProfileID).value_or(QStringLiteral("1"))
                : QStringLiteral("1");

    std::optional<QString> path;
    // Custom profiles win over factory ones: first the custom entry under the default ID, then the
    // first custom entry in record order that holds a URL.
    if (custom) {
        path = urlAt(*custom, defaultID);
        for (auto it = custom->begin(); !path && it != custom->end(); ++it)
            path = it->second.asUrlPath();
    }
    if (!path && factory) {
        if (const std::optional<StringKeyed> entry = stringKeyed(find(*factory, defaultID))) {
            path = urlAt(*entry, cs::kColorSyncDeviceProfileURL);
        }
        if (!path) {
            // Only the first entry that is a dictionary counts, with or without a URL.
            for (const auto& [key, value] : *factory) {
                if (const std::optional<StringKeyed> entry = value.asStringKeyedDictionary()) {
                    path = urlAt(*entry, cs::kColorSyncDeviceProfileURL);
                    break;
                }
            }
        }
    }
    if (!path)
        return std::nullopt;
    // Named by the profile's own description or the file base name, never by the device mode
    // description.
    return ColorSyncProfileInfo(profileDescription(*path).value_or(fileBaseName(*path)), *path);
}

bool ColorService::setColorProfile(const ColorSyncProfileInfo& profile, uint32_t displayID)
{
    const cf::Value uuid = cg::CGDisplayCreateUUIDFromDisplayID(displayID);
    // Returns false without calling ColorSync when the display has no UUID or the profile path is
    // empty or names no existing file.
    if (uuid.isNull())
        return false;
    if (profile.path().isEmpty() || !QFileInfo::exists(profile.path()))
        return false;
    // A single custom entry, keyed by the default-ID key itself, maps to the profile's URL;
    // ColorSync's result is returned as is.
    const cf::Value profiles =
        cf::makeDictionary({{cs::kColorSyncDeviceDefaultProfileID, cf::Value::url(profile.path())}});
    return cs::ColorSyncDeviceSetCustomProfiles(cs::kColorSyncDisplayDeviceClass, uuid, profiles);
}

} // namespace velmora
