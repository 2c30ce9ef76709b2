#pragma once
// The virtual screens page's rules, apart from any widget.
#include "Models/DisplayModels.h"

#include <QString>

#include <cstdint>
#include <random>
#include <vector>

namespace velmora::app {

inline constexpr const char* kDefaultVirtualName = "Velmora Virtual";

// The size creation uses: width 320…7680, height 240…4320.
int64_t creationWidth(int64_t width);
int64_t creationHeight(int64_t height);
// "创建虚拟屏幕 (2560×1440)"
QString createButtonText(int64_t width, int64_t height);
bool canCreate(int64_t width, int64_t height);
// The name after a size chip of `preset` was pressed: "Virtual 16:9 3840×2160" when the
// name is the default or starts with "Virtual ", else unchanged.
QString nameAfterChip(const QString& name, VirtualDisplayPreset preset, int64_t width, int64_t height);
// The name to create with: the default when the typed one is blank.
QString creationName(const QString& typed);
// "2560 × 1440 @ 60 Hz · Serial 1234" (a rate that is not a finite whole-number-sized
// value shows as "--").
QString configDetailLine(const VirtualDisplayConfig& config);

struct VirtualForm {
    QString name = QString::fromLatin1(kDefaultVirtualName);
    VirtualDisplayPreset selectedPreset = VirtualDisplayPreset::ratio16x9;
    int64_t width = 2560;
    int64_t height = 1440;
    double refreshRate = 60;
    bool hiDPI = true;
    bool autoCreateOnLaunch = true;
};
// A configuration for the form with a new UUID and a serial of 1000…999 999.
VirtualDisplayConfig makeVirtualConfig(const VirtualForm& form, std::mt19937& random);

// The status line when creating `config` returned no display. The system makes no
// screen it finds no place for beside the active `displays` within the desk's reach;
// judged by the same rule here, that reason is named, like the arrangement page names
// the display it cannot place. Any other failure keeps the general text.
QString creationFailedMessage(const VirtualDisplayConfig& config, const std::vector<DisplayInfo>& displays);

// The status line when removing the configuration named `name` could not be saved (the
// page's remove button and the menu-bar quick card): its screen is off, but the
// configuration file, and so the list, still holds it.
QString removalNotSavedMessage(const QString& name);
// The status lines when the configuration file did not take a creation (the screen made
// for it was ended again) or a connect/disconnect (the screen stays as it was).
QString creationNotSavedMessage(const QString& name);
QString connectionNotSavedMessage(const QString& name, bool connect);

} // namespace velmora::app
