#pragma once
// The simulated ColorSync: installed ICC profiles found in profile folders (read with
// Little CMS, and cached by path, size and modification time as the real profile cache
// does), one device record per display UUID with its factory and custom profiles, and
// the faults tests inject. Lives in the current world; replacing the world resets it.
#include "Platform/CoreFoundation.h"

#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>
#include <vector>

namespace sim::colorsync {

// Folders searched for installed profiles (files ending in .icc or .icm), in order.
// Default: the system's /usr/share/color/icc, then the user's $XDG_DATA_HOME/icc.
void setProfileFolders(const QStringList& folders);
QStringList profileFolders();

// The factory profile every online display gets unless a test says otherwise: the
// system's sRGB profile.
QString defaultFactoryProfilePath();

// Information dictionaries handed to the iteration after those of the files, as given
// (malformed entries, profiles outside every folder, ...).
void setExtraProfileInfos(std::vector<platform::cf::Value> infos);
// The iteration with options yields nothing (so the caller falls back to the plain one).
void setOptionsIterationYieldsNothing(bool yieldsNothing);
// Both iterations yield nothing.
void setIterationYieldsNothing(bool yieldsNothing);
int iterationsWithOptions();
int iterationsWithoutOptions();

// Factory profiles of a device (the value stored under the record's factory key, any
// kind; a null value leaves the key out). Replaces the default factory profiles of an
// online display; also makes a device known that belongs to no online display.
void setFactoryProfiles(const QUuid& device, const platform::cf::Value& factoryProfiles);
// The whole record of a device, as given (a null value: the device has no record).
// Overrides everything else for that device.
void setDeviceRecord(const QUuid& device, const platform::cf::Value& record);
void clearDeviceRecord(const QUuid& device);

// Custom assignments made through ColorSyncDeviceSetCustomProfiles: profile ID -> file path.
std::vector<std::pair<QString, QString>> customProfiles(const QUuid& device);
// Forces the answer of ColorSyncDeviceSetCustomProfiles (nullopt: answer normally).
void setCustomProfilesAnswer(std::optional<bool> answer);

// A profile whose description cannot be read (the description call answers null and the
// iteration's dictionary has no description).
void setDescriptionUnreadable(const QString& path, bool unreadable);

// Little CMS's reading of one file: class and colour space as ICC signature texts and
// the English description. None when the file is not a readable ICC profile.
struct ProfileHeader {
    QString profileClass;
    QString colorSpace;
    std::optional<QString> description;
};
std::optional<ProfileHeader> readProfile(const QString& path);

// Fixture: writes a small RGB-based ICC profile made with Little CMS, then sets its
// class and colour space (ICC signature texts such as "mntr", "prtr", "spac"; "RGB ",
// "CMYK") and its description (none: no description tag). False when it cannot be written.
bool writeProfile(const QString& path, const QString& profileClass, const QString& colorSpace,
                  const std::optional<QString>& description);

} // namespace sim::colorsync
