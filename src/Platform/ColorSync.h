#pragma once
// Stand-in for the ColorSync calls the colour service makes: the display device's
// record (factory and custom profiles), the installed-profile iteration, profile
// descriptions and custom-profile assignment. Dictionaries are property-list values;
// every call is safe from any thread.
#include "Platform/CoreFoundation.h"

#include <QString>

#include <cstdint>
#include <memory>

namespace platform::colorsync {

// --- device classes and device-record keys ------------------------------------------
inline const QString kColorSyncDisplayDeviceClass = QStringLiteral("mntr");
inline const QString kColorSyncFactoryProfiles = QStringLiteral("FactoryProfiles");
inline const QString kColorSyncCustomProfiles = QStringLiteral("CustomProfiles");
inline const QString kColorSyncDeviceDefaultProfileID = QStringLiteral("DeviceDefaultProfileID");
inline const QString kColorSyncDeviceProfileURL = QStringLiteral("DeviceProfileURL");
inline const QString kColorSyncDeviceModeDescription = QStringLiteral("DeviceModeDescription");

// --- keys of an installed profile's information dictionary ----------------------------
inline const QString kColorSyncProfileIsValid = QStringLiteral("ProfileIsValid");
inline const QString kColorSyncProfileClass = QStringLiteral("ProfileClass");
inline const QString kColorSyncProfileColorSpace = QStringLiteral("ProfileColorSpace");
inline const QString kColorSyncProfileURL = QStringLiteral("ProfileURL");
inline const QString kColorSyncProfileDescription = QStringLiteral("ProfileDescription");

// --- ICC signatures, as their four-character texts ------------------------------------
inline const QString kColorSyncSigDisplayClass = QStringLiteral("mntr");
inline const QString kColorSyncSigInputClass = QStringLiteral("scnr");
inline const QString kColorSyncSigOutputClass = QStringLiteral("prtr");
inline const QString kColorSyncSigLinkClass = QStringLiteral("link");
inline const QString kColorSyncSigAbstractClass = QStringLiteral("abst");
inline const QString kColorSyncSigColorSpaceClass = QStringLiteral("spac");
inline const QString kColorSyncSigNamedColorClass = QStringLiteral("nmcl");
inline const QString kColorSyncSigRgbData = QStringLiteral("RGB ");
inline const QString kColorSyncSigCmykData = QStringLiteral("CMYK");
inline const QString kColorSyncSigGrayData = QStringLiteral("GRAY");
inline const QString kColorSyncSigLabData = QStringLiteral("Lab ");

// --- option key of the installed-profile iteration -------------------------------------
inline const QString kColorSyncWaitForCacheReply = QStringLiteral("WaitForCacheReply");

// --- device records -------------------------------------------------------------------
// The device's record (a dictionary with the factory and custom profiles), owned, or
// null when the device is unknown. `deviceID` is a UUID value.
cf::Value ColorSyncDeviceCopyDeviceInfo(const QString& deviceClass, const cf::Value& deviceID);
// Makes the URLs in `profileInfo` (profile ID -> URL) the device's custom profiles.
// True when ColorSync accepted them.
bool ColorSyncDeviceSetCustomProfiles(const QString& deviceClass, const cf::Value& deviceID,
                                      const cf::Value& profileInfo);

// --- installed profiles ---------------------------------------------------------------
// Called once per installed profile, synchronously on the iterating thread; answering
// false stops the iteration.
using ColorSyncProfileIterateCallback = bool (*)(const cf::Value& profileInfo, void* userInfo);

// `seed` is read and updated (the cache's generation); `error` receives an error value
// on failure when not null.
void ColorSyncIterateInstalledProfiles(ColorSyncProfileIterateCallback callback, uint32_t* seed, void* userInfo,
                                       cf::Value* error);
void ColorSyncIterateInstalledProfilesWithOptions(ColorSyncProfileIterateCallback callback, uint32_t* seed,
                                                  void* userInfo, const cf::Value& options, cf::Value* error);

// --- profiles ---------------------------------------------------------------------------
class ColorSyncProfile final : public cf::Object {
public:
    ColorSyncProfile(QString path, QString description, bool hasDescription)
        : path_(std::move(path)), description_(std::move(description)), hasDescription_(hasDescription)
    {
    }
    const char* typeName() const override { return "ColorSyncProfile"; }
    const QString& path() const { return path_; }
    bool hasDescription() const { return hasDescription_; }
    const QString& description() const { return description_; }

private:
    QString path_;
    QString description_;
    bool hasDescription_;
};
using ColorSyncProfileRef = std::shared_ptr<const ColorSyncProfile>;

// Opens the ICC profile file a URL value names; null when it is not a readable profile.
ColorSyncProfileRef ColorSyncProfileCreateWithURL(const cf::Value& url, cf::Value* error);
// The profile's description (a string value, owned), or null when it has none.
cf::Value ColorSyncProfileCopyDescriptionString(const ColorSyncProfileRef& profile);

} // namespace platform::colorsync
