#pragma once
// What the virtual-display self-tests (velmoractl's and the desktop app's) do when a
// signal asks them to stop while they run: the screen they made and its saved entry go
// first, one line says so, and the process ends with the shell's status for that signal.
// Killed half-way instead, a test would leave its entry in the configuration file, marked
// connected, and the next app launch would bring the screen back for the user.
#include <QString>

#include <array>
#include <csignal>

namespace velmora::selftest {

// Ctrl-C in a terminal, a kill, the terminal closing.
inline constexpr std::array<int, 3> kStopSignals{SIGINT, SIGTERM, SIGHUP};

// As a shell reports a process the signal ended, so a script still sees the cut-short run.
constexpr int statusAfterStopSignal(int signal)
{
    return 128 + signal;
}

inline QString interruptedLine()
{
    return QStringLiteral("Interrupted: the self-test display was removed.");
}

} // namespace velmora::selftest
