/*
 * The variant number drives each sample. Odd variants get a protected mode and mode protection,
 * variants that leave 1 mod 3 get a colour profile name, and the brightness mode cycles by variant
 * mod 5, so seven displays visit each index. The configuration adds two virtual displays and two
 * hotkeys with boundary values.
 */
#pragma once
// A configuration that uses every record and every optional member, for the schema,
// store and benchmark code.
#include "Models/DisplayModels.h"

#include <QString>
#include <QUuid>

namespace velmora::testing {

inline PerDisplaySettings sampleSettings(const QString& key, int variant)
{
    PerDisplaySettings s(key);
    s.brightnessMode = allCases<BrightnessControlMode>()[std::size_t(variant) % 5];
    s.brightness = 0.125 + variant * 0.001;
    s.contrast = 0.6;
    s.volume = 0.33;
    s.isMuted = variant % 2 == 0;
    s.gamma = 1.1;
    s.softwareContrast = 0.9;
    s.colorGainR = 1.2;
    s.colorGainG = 0.95;
    s.colorGainB = 0.8;
    s.colorTemperatureKelvin = 5000 + variant;
    s.xdrExtraBrightness = variant % 3 == 0;
    s.xdrIntensity = 0.4;
    // The list includes -1 and the int32 maximum, so the round trip has to keep signs and the full
    // 32-bit range; the last element differs per variant.
    s.favoriteModeNumbers = {3, -1, 2147483647, variant};
    if (variant % 2 == 1)
        s.protectedMode = ProtectedModeSpec(1440, 900, 59.94, true, 17 + variant);
    s.isModeProtectionEnabled = variant % 2 == 1;
    s.syncBrightnessGroup = variant % 4 != 0;
    if (variant % 3 == 1)
        s.selectedColorProfileName = QStringLiteral("Display P3 — 校准 \"%1\"").arg(variant);
    return s;
}

inline AppConfig sampleConfig(int displays = 3)
{
    AppConfig c;
    c.launchAtLogin = true;
    c.syncBrightnessAcrossDisplays = true;
    c.showHiddenResolutions = false;
    c.showOSD = false;
    c.routeMediaKeysToCursorDisplay = false;
    c.mediaKeysEnabled = false;
    c.osdDurationSeconds = 2.25;
    for (int i = 0; i < displays; ++i) {
        // The arguments are formatted in decimal: 0x10AC becomes 4268 and 0xA0C0 + 0 becomes
        // 41152, giving "4268-41152-100000" for i = 0.
        const QString key = QStringLiteral("%1-%2-%3").arg(0x10AC).arg(0xA0C0 + i).arg(100000 + i);
        c.perDisplay.emplace(key, sampleSettings(key, i));
    }
    c.virtualDisplays.push_back(VirtualDisplayConfig{
        QUuid::fromString(QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF")), QStringLiteral("Sidecar 虚拟屏"), 1920,
        1080, 60, true, VirtualDisplayPreset::ratio16x9, 0x564C, 0x1234, 1, true, true});
    c.virtualDisplays.push_back(VirtualDisplayConfig{
        QUuid::fromString(QStringLiteral("00000000-0000-4000-8000-0000000000AB")), QStringLiteral("Ultra"), 5120, 1440,
        29.97, false, VirtualDisplayPreset::custom, 4294967295u, 0, 4294967295u, false, false});
    // 0x100000 | 0x80000 is 0x180000, the modifiers value the schema tests read back.
    c.hotkeyBindings.push_back(HotkeyBinding{HotkeyAction::brightnessUp, 144, 0x100000 | 0x80000, true});
    c.hotkeyBindings.push_back(HotkeyBinding{HotkeyAction::toggleStreamPiP, 35, 0x20000, false});
    return c;
}

} // namespace velmora::testing
