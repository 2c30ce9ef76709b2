#pragma once
// The simulated system's script runner ("/usr/bin/osascript") and its system folder.
//
// The runner reads its "-e" source as AppleScript would: only the form
//   do shell script "<command>" with administrator privileges
// with AppleScript's string escapes (\\ \" \n \r \t). It asks the world whether the
// administrator approves (refused: status 1 and "User canceled. (-128)" on standard
// error, as a cancelled password prompt), then runs the command with the real
// /bin/sh. Only command lines of the installer's grammar reach the shell: mkdir, cp,
// chmod, chown, rm, rmdir and true by name, joined by &&, || and ;, grouped with { },
// quoted, with no redirection but 2>/dev/null and no substitution; anything else is
// refused before the shell starts. The shell's PATH holds only shims for those tools:
// they take only the option forms the installer writes, map "/Library/…" into the
// world's system root folder, refuse to touch anything outside it (cp may read a plain
// file from anywhere), any path with a ".." component and any path that passes a link,
// and record `chown` instead of performing it. A refused or failing command gives status 1
// and "execution error: <its standard error> (<its status>)".
//
// The system root folder sits beside the state file ("<state file>.root") when the
// world persists its state, so installed files outlive the process; otherwise it is
// a temporary folder that goes with the world.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

namespace sim {

class World;

// The administrator prompt's answer (default: granted).
void setAdministratorApproval(World& world, bool granted);
bool administratorApproval(World& world);
// Whether the runner can be started at all (default: yes).
void setOsascriptStartable(World& world, bool startable);
bool osascriptStartable(World& world);
// Makes the runner answer with this status and standard error without running
// anything (odd or long output); nullopt restores normal behaviour.
void setOsascriptScriptedAnswer(World& world, std::optional<std::pair<int, QByteArray>> answer);

// The folder that stands for the system's "/".
QString systemRootFolder(World& world);
// Where a system path ("/Library/…") lives on this machine; other paths unchanged.
QString systemPath(World& world, const QString& path);
bool isSystemPath(const QString& path);
// The owner last recorded by `chown` for an existing system path ("root:wheel").
std::optional<QString> recordedOwner(World& world, const QString& path);

// Runs the simulated runner in the calling thread, writing its standard error to
// `stderrFd`; returns its exit status. (The platform's Process calls this.)
int runOsascript(World& world, const QStringList& arguments, int stderrFd);

} // namespace sim
