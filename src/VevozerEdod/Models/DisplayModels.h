#pragma once
// The shared value types of the library: display and mode snapshots, the stored
// configuration with its JSON form, the DDC/CI vocabulary and the small values the
// services exchange. Everything here is a plain value type, copied on assignment.
//
// Enumerations are scoped enums with free helper functions:
//   rawValue(e)            the raw value (text, or the VCP / input-source number)
//   fromRawValue<E>(raw)   exact, case-sensitive lookup; nullopt for anything else
//   allCases<E>()          every case in declaration order
//   displayName / title / label(e)   the user-visible Chinese label
// An enumeration's list identity (`id`) is its raw value.
#include "Platform/CoreGraphics.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QUuid>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace velmora {

using platform::cg::CGPoint;
using platform::cg::CGRect;
using platform::cg::CGSize;

// Raw-value type of each enumeration (specialised below).
template <typename E>
struct EnumRawValue;

// Exact raw-value lookup: nullopt for any value that names no case.
template <typename E>
std::optional<E> fromRawValue(const typename EnumRawValue<E>::type& raw);

// Every case of an enumeration, in declaration order.
template <typename E>
const std::vector<E>& allCases();

// =====================================================================================
// Display and mode records
// =====================================================================================

enum class DisplayConnectionKind { builtIn, external, virtual_ };
template <>
struct EnumRawValue<DisplayConnectionKind> { using type = QString; };
QString rawValue(DisplayConnectionKind kind); // "builtIn", "external", "virtual"
QString displayName(DisplayConnectionKind kind); // "内建显示器", ...

// One display mode, public or hidden. Treat the fields as read-only: `id` is derived
// from the others by the constructor and goes stale if they are changed afterwards.
struct DisplayModeInfo {
    QString id;
    int32_t modeNumber = 0;
    int64_t width = 0;
    int64_t height = 0;
    int64_t pixelWidth = 0;
    int64_t pixelHeight = 0;
    double refreshRate = 0;
    int64_t bitDepth = 0;
    bool isHiDPI = false;
    double scaleFactor = 0;
    bool isNative = false;
    bool isCurrent = false;
    bool isHiddenPrivateMode = false;
    uint32_t flags = 0;

    DisplayModeInfo(); // a zero mode ("0-0x0-0x0-0-lodpi")
    DisplayModeInfo(int32_t modeNumber, int64_t width, int64_t height, int64_t pixelWidth, int64_t pixelHeight,
                    double refreshRate, int64_t bitDepth, bool isHiDPI, double scaleFactor, bool isNative,
                    bool isCurrent, bool isHiddenPrivateMode, uint32_t flags);

    // "<modeNumber>-<w>x<h>-<pw>x<ph>-<rounded Hz>-hidpi|lodpi"
    static QString makeId(int32_t modeNumber, int64_t width, int64_t height, int64_t pixelWidth,
                          int64_t pixelHeight, double refreshRate, bool isHiDPI);

    QString resolutionLabel() const; // "1440 × 900" (points)
    QString refreshLabel() const;    // "默认", "60 Hz" or "59.94 Hz"

    bool operator==(const DisplayModeInfo& other) const; // all 14 fields
    std::size_t hashValue() const;
};

// One display at one moment. Built once by the display manager; a changed display
// yields a new record. Aggregate, so it can be built with designated initializers
// in declaration order.
struct DisplayInfo {
    uint32_t id = 0;
    QString uuid;
    QString persistentKey;
    QString name;
    uint32_t vendorID = 0;
    uint32_t productID = 0;
    uint32_t serialNumber = 0;
    QString manufacturerCode;
    DisplayConnectionKind connectionKind = DisplayConnectionKind::external;
    bool isOnline = false;
    bool isActive = false;
    bool isEnabled = false;
    bool isMain = false;
    bool isInMirrorSet = false;
    std::optional<uint32_t> mirrorsDisplayID;
    CGRect bounds;
    CGSize physicalSizeMM;
    double diagonalInches = 0;
    int64_t rotationDegrees = 0;
    bool supportsEDR = false;
    double maxPotentialEDR = 1;
    double maxCurrentEDR = 1;
    std::optional<QByteArray> edidData;
    std::optional<DisplayModeInfo> currentMode;
    bool ddcSupported = false;
    bool nativeBrightnessSupported = false;

    // Compares only the fields a viewer of the display list cares about: id, uuid,
    // name, isOnline, isActive, isEnabled, isMain, mirrorsDisplayID, bounds,
    // rotationDegrees, currentMode, ddcSupported, nativeBrightnessSupported and
    // supportsEDR. The rest (EDR headroom, EDID, identity numbers, ...) never makes
    // two snapshots differ.
    bool operator==(const DisplayInfo& other) const;
    // Hashes a subset of the compared fields, so equal snapshots hash alike.
    std::size_t hashValue() const;
};

// =====================================================================================
// Configuration schema
// =====================================================================================

enum class BrightnessControlMode { auto_, hardwareDDC, nativeApple, softwareGamma, combined };
template <>
struct EnumRawValue<BrightnessControlMode> { using type = QString; };
QString rawValue(BrightnessControlMode mode); // "auto", "hardwareDDC", ...
QString title(BrightnessControlMode mode);    // "自动选择", ...

enum class HotkeyAction {
    brightnessUp,
    brightnessDown,
    contrastUp,
    contrastDown,
    volumeUp,
    volumeDown,
    muteToggle,
    toggleXDR,
    toggleStreamPiP,
};
template <>
struct EnumRawValue<HotkeyAction> { using type = QString; };
QString rawValue(HotkeyAction action); // the case name
QString title(HotkeyAction action);    // "增加亮度", ...

enum class VirtualDisplayPreset { ratio16x9, ratio16x10, ratio21x9, ratio32x9, ratio4x3, custom };
template <>
struct EnumRawValue<VirtualDisplayPreset> { using type = QString; };
QString rawValue(VirtualDisplayPreset preset); // "16:9", ..., "自定义"; also the label shown
QString label(VirtualDisplayPreset preset);    // same as rawValue

// One suggested size of an aspect preset.
struct VirtualDisplayPresetSize {
    QString label;
    int64_t width = 0;
    int64_t height = 0;
    bool operator==(const VirtualDisplayPresetSize&) const = default;
};
const std::vector<VirtualDisplayPresetSize>& defaultSizes(VirtualDisplayPreset preset);

struct ProtectedModeSpec {
    int64_t width = 0;
    int64_t height = 0;
    double refreshRate = 0;
    bool isHiDPI = false;
    int32_t modeNumber = 0;

    ProtectedModeSpec() = default;
    ProtectedModeSpec(int64_t width, int64_t height, double refreshRate, bool isHiDPI, int32_t modeNumber);
    // Copies the mode's size in points (not pixels), rate, HiDPI flag and number.
    explicit ProtectedModeSpec(const DisplayModeInfo& mode);

    bool operator==(const ProtectedModeSpec&) const = default;
    std::size_t hashValue() const;
};

struct PerDisplaySettings {
    QString persistentKey;
    BrightnessControlMode brightnessMode = BrightnessControlMode::auto_;
    double brightness = 0.75;
    double contrast = 0.75;
    double volume = 0.5;
    bool isMuted = false;
    double gamma = 1;
    double softwareContrast = 1;
    double colorGainR = 1;
    double colorGainG = 1;
    double colorGainB = 1;
    double colorTemperatureKelvin = 6500;
    bool xdrExtraBrightness = false;
    double xdrIntensity = 1;
    std::vector<int32_t> favoriteModeNumbers;
    std::optional<ProtectedModeSpec> protectedMode;
    bool isModeProtectionEnabled = false;
    bool syncBrightnessGroup = true;
    std::optional<QString> selectedColorProfileName;

    PerDisplaySettings() = default;
    // The given key, every other member at its default.
    explicit PerDisplaySettings(QString persistentKey) : persistentKey(std::move(persistentKey)) {}

    bool operator==(const PerDisplaySettings&) const = default;
};

struct VirtualDisplayConfig {
    QUuid id;
    QString name;
    int64_t width = 0;
    int64_t height = 0;
    double refreshRate = 0;
    bool hiDPI = false;
    VirtualDisplayPreset aspectPreset = VirtualDisplayPreset::ratio16x9;
    uint32_t vendorID = 0;
    uint32_t productID = 0;
    uint32_t serialNum = 0;
    bool autoCreateOnLaunch = false;
    bool isConnected = false;

    bool operator==(const VirtualDisplayConfig&) const = default;
};

struct HotkeyBinding {
    HotkeyAction action = HotkeyAction::brightnessUp;
    uint32_t keyCode = 0;
    uint32_t modifiers = 0; // shift 0x20000, control 0x40000, option 0x80000, command 0x100000
    bool enabled = false;

    HotkeyAction id() const { return action; }
    bool operator==(const HotkeyBinding&) const = default;
};

// Modifier flags stored in HotkeyBinding::modifiers.
constexpr uint32_t kHotkeyModifierShift = 0x20000;
constexpr uint32_t kHotkeyModifierControl = 0x40000;
constexpr uint32_t kHotkeyModifierOption = 0x80000;
constexpr uint32_t kHotkeyModifierCommand = 0x100000;

// Everything remembered between runs. `perDisplay` is keyed by persistent key; a
// std::map keeps it in ascending key order, as it is written.
struct AppConfig {
    bool launchAtLogin = false;
    bool syncBrightnessAcrossDisplays = false;
    bool showHiddenResolutions = true;
    bool showOSD = true;
    bool routeMediaKeysToCursorDisplay = true;
    bool mediaKeysEnabled = true;
    double osdDurationSeconds = 1.4;
    std::map<QString, PerDisplaySettings> perDisplay;
    std::vector<VirtualDisplayConfig> virtualDisplays;
    std::vector<HotkeyBinding> hotkeyBindings;

    bool operator==(const AppConfig&) const = default;
};

// --- JSON form of the configuration ----------------------------------------------

// True when some floating-point member anywhere in the configuration is NaN or an
// infinity; JSON has no form for those, so such a configuration cannot be stored.
bool containsNonFiniteNumber(const AppConfig& config);

// Pretty-printed JSON, one member per line, keys of every object in ascending order,
// UUIDs upper case, absent optionals left out. nullopt (never partial or substituted
// output) when the configuration holds a non-finite number.
std::optional<QByteArray> encodeAppConfig(const AppConfig& config);
// The same form as a JSON object, for comparing two configurations member by member
// without writing and reading text; nullopt as above.
std::optional<QJsonObject> appConfigObject(const AppConfig& config);
// The same, built on `earlier`, the form appConfigObject gave `earlierConfig`: the
// records and lists that are as they were there are taken over from it, so a change of
// one display's setting does not build every display's record again.
std::optional<QJsonObject> appConfigObject(const AppConfig& config, const AppConfig& earlierConfig,
                                           const std::optional<QJsonObject>& earlier);
// The text encodeAppConfig writes, from the object appConfigObject made.
QByteArray encodeAppConfig(const QJsonObject& root);

// Strict, all-or-nothing decoding: every member must be present with the right JSON
// form (only `protectedMode` and `selectedColorProfileName` may be missing or null),
// integers must be whole and in range, enumerations must match a raw value exactly
// and every number must be finite. Any violation anywhere gives nullopt. Unknown
// members are ignored; values are not range-checked.
std::optional<AppConfig> decodeAppConfig(const QByteArray& json);

// =====================================================================================
// DDC/CI vocabulary and other shared values
// =====================================================================================

enum class VCPCode : uint8_t {
    brightness = 0x10,
    contrast = 0x12,
    redGain = 0x16,
    greenGain = 0x18,
    blueGain = 0x1A,
    inputSource = 0x60,
    audioVolume = 0x62,
    audioMute = 0x8D,
    powerMode = 0xD6,
};
template <>
struct EnumRawValue<VCPCode> { using type = uint8_t; };
uint8_t rawValue(VCPCode code);
QString displayName(VCPCode code); // "亮度 (Brightness)", ...
// Command-line text to a code: a known name ("brightness", "volume", "red", ...) in
// any case, or a hexadecimal number with or without "0x" that is one of the nine codes.
std::optional<VCPCode> vcpCodeFromString(const QString& text);

struct VCPValue {
    uint16_t current = 0;
    uint16_t max = 0;

    // current / max limited to 0...1; 0 when max is 0.
    double normalized() const;
    bool operator==(const VCPValue&) const = default;
};

enum class InputSourcePreset : uint16_t {
    vga1 = 0x01,
    dvi1 = 0x03,
    displayPort1 = 0x0F,
    displayPort2 = 0x10,
    hdmi1 = 0x11,
    hdmi2 = 0x12,
    usbC = 0x1B,
};
template <>
struct EnumRawValue<InputSourcePreset> { using type = uint16_t; };
uint16_t rawValue(InputSourcePreset preset);
QString label(InputSourcePreset preset); // "VGA", "HDMI 1", "USB-C / Thunderbolt", ...

struct StreamOptions {
    uint32_t displayID = 0;
    bool flipHorizontal = false;
    bool flipVertical = false;
    int64_t rotationDegrees = 0;
    CGRect cropNormalized{{0, 0}, {1, 1}};
    bool alwaysOnTop = true;
    double opacity = 1;
    int64_t fps = 60;

    StreamOptions() = default;
    explicit StreamOptions(uint32_t displayID, bool flipHorizontal = false, bool flipVertical = false,
                           int64_t rotationDegrees = 0, CGRect cropNormalized = CGRect{{0, 0}, {1, 1}},
                           bool alwaysOnTop = true, double opacity = 1, int64_t fps = 60);

    uint32_t id() const { return displayID; }
    bool operator==(const StreamOptions&) const = default;
};

// One ColorSync profile; its identity is its path.
class ColorSyncProfileInfo {
public:
    ColorSyncProfileInfo() = default;
    ColorSyncProfileInfo(QString name, QString path);

    const QString& id() const { return id_; }
    const QString& name() const { return name_; }
    const QString& path() const { return path_; }

    bool operator==(const ColorSyncProfileInfo&) const = default;
    std::size_t hashValue() const;

private:
    QString id_;
    QString name_;
    QString path_;
};

// One resolution entry of a display override list.
struct HiDPIScaleSpec {
    int64_t width = 0;
    int64_t height = 0;
    bool hiDPI = false;

    bool operator==(const HiDPIScaleSpec&) const = default;
    std::size_t hashValue() const;
};

// --- raw-value lookups and case lists (defined in DisplayModels.cpp) -----------------
template <>
std::optional<DisplayConnectionKind> fromRawValue<DisplayConnectionKind>(const QString& raw);
template <>
std::optional<BrightnessControlMode> fromRawValue<BrightnessControlMode>(const QString& raw);
template <>
std::optional<HotkeyAction> fromRawValue<HotkeyAction>(const QString& raw);
template <>
std::optional<VirtualDisplayPreset> fromRawValue<VirtualDisplayPreset>(const QString& raw);
template <>
std::optional<VCPCode> fromRawValue<VCPCode>(const uint8_t& raw);
template <>
std::optional<InputSourcePreset> fromRawValue<InputSourcePreset>(const uint16_t& raw);

template <>
const std::vector<DisplayConnectionKind>& allCases<DisplayConnectionKind>();
template <>
const std::vector<BrightnessControlMode>& allCases<BrightnessControlMode>();
template <>
const std::vector<HotkeyAction>& allCases<HotkeyAction>();
template <>
const std::vector<VirtualDisplayPreset>& allCases<VirtualDisplayPreset>();
template <>
const std::vector<VCPCode>& allCases<VCPCode>();
template <>
const std::vector<InputSourcePreset>& allCases<InputSourcePreset>();

// Qt hashing (QHash / QSet keys).
inline std::size_t qHash(const DisplayModeInfo& v, std::size_t seed = 0) noexcept { return v.hashValue() ^ seed; }
inline std::size_t qHash(const DisplayInfo& v, std::size_t seed = 0) noexcept { return v.hashValue() ^ seed; }
inline std::size_t qHash(const ProtectedModeSpec& v, std::size_t seed = 0) noexcept { return v.hashValue() ^ seed; }
inline std::size_t qHash(const ColorSyncProfileInfo& v, std::size_t seed = 0) noexcept
{
    return v.hashValue() ^ seed;
}
inline std::size_t qHash(const HiDPIScaleSpec& v, std::size_t seed = 0) noexcept { return v.hashValue() ^ seed; }

} // namespace velmora

// Standard hashing (std::unordered_map / std::unordered_set keys).
template <>
struct std::hash<velmora::DisplayModeInfo> {
    std::size_t operator()(const velmora::DisplayModeInfo& v) const noexcept { return v.hashValue(); }
};
template <>
struct std::hash<velmora::DisplayInfo> {
    std::size_t operator()(const velmora::DisplayInfo& v) const noexcept { return v.hashValue(); }
};
template <>
struct std::hash<velmora::ProtectedModeSpec> {
    std::size_t operator()(const velmora::ProtectedModeSpec& v) const noexcept { return v.hashValue(); }
};
template <>
struct std::hash<velmora::ColorSyncProfileInfo> {
    std::size_t operator()(const velmora::ColorSyncProfileInfo& v) const noexcept { return v.hashValue(); }
};
template <>
struct std::hash<velmora::HiDPIScaleSpec> {
    std::size_t operator()(const velmora::HiDPIScaleSpec& v) const noexcept { return v.hashValue(); }
};
