#pragma once
// The simulated login item of the desktop application (ServiceManagement's main-app
// service): one status per world, kept across processes in the state file's
// "loginItem" section when the world persists, plus the outcomes tests and world files
// inject. Registering with an enabled outcome writes the XDG autostart entry;
// unregistering removes it. The item is enabled only while that entry is there, not
// switched off and starts this program, however it went. Register and unregister calls go to the world's call log
// as "SMAppService.register" and "SMAppService.unregister".
#include "Platform/ServiceManagement.h"

#include <QJsonValue>
#include <QString>

#include <optional>

namespace sim {
class World;
}

namespace sim::loginitem {

using platform::sm::SMAppServiceStatus;

// "notRegistered", "enabled", "requiresApproval", "notFound".
QString statusName(SMAppServiceStatus status);
std::optional<SMAppServiceStatus> statusFromName(const QString& name);

// Fixture API; each acts on the current world.
// Sets the status as the system would report it (persisted like a registration), with
// the autostart entry to match: written for enabled, removed otherwise.
void setStatus(SMAppServiceStatus status);
SMAppServiceStatus status();
// What a successful registration leads to: enabled (default) or requiresApproval.
void setRegisterOutcome(SMAppServiceStatus outcome);
// Makes register / unregister throw an error with this description (nullopt: succeed).
void setRegisterError(std::optional<QString> description);
void setUnregisterError(std::optional<QString> description);

// The desktop application's autostart entry: $XDG_CONFIG_HOME/autostart/velmora.desktop
// ($XDG_CONFIG_HOME when set to an absolute path, else ~/.config).
QString autostartFilePath();

// The program the autostart entry starts: the running program's absolute path, unless a
// test names another one (nullopt: the running program again).
void setAutostartProgram(std::optional<QString> path);
QString autostartProgram();

// The program word the autostart entry names. A path a launcher must unquote (a space,
// '%', quotes, anything beyond letters, digits and _ . / + , : @ = -) is named through
// the link the desktop app's URL launcher uses for it, $XDG_DATA_HOME/velmora/VelmoraApp
// (made or re-pointed at `program` here): glib's launcher looks a program up before it
// undoes "%%", and the generic xdg-open takes the word as it stands. When the link's own
// path needs quoting, no link helps, and the program is named (quoted) itself. Throws
// SMAppServiceError when the link cannot be made, or something else stands in its place.
QString launcherLinkPath();
bool isPlainLauncherPath(const QString& path);
QString programForLaunchers(const QString& program);

// Desktop-entry forms of a program path. As a string value: backslashes and control
// characters escaped (for TryExec). As the program word of Exec: quoted only when it holds
// a character the Exec rules reserve, '%' doubled, then escaped as a string value.
QString desktopEntryString(const QString& value);
QString desktopEntryExecProgram(const QString& path);

// The world file's optional top-level "loginItem" object (docs/simulated-world.md),
// applied to a world being built. Returns the problem, with its place in the file,
// when the value is malformed.
std::optional<QString> applyWorldFileSection(World& world, const QJsonValue& value);

} // namespace sim::loginitem
