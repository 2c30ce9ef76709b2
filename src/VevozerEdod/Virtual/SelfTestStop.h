#pragma once
// What the virtual-display self-tests (velmoractl's and the desktop app's) do when a
// signal asks them to stop while they run: the screen they made and its saved entry go
// first, one line says so, and the process ends with the shell's status for that signal.
// Killed half-way instead, a test would leave its entry in the configuration file, marked
// connected, and the next app launch would bring the screen back for the user. The same
// holds for an entry whose removal could not be saved: that run fails, and says why.
#include <QDir>
#include <QString>
#include <QUuid>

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

// When the configuration file still holds the test's entry after its removal (the save
// failed): the test has failed, whatever the display counts said.
inline QString entryKeptLine(const QUuid& id, const QString& configFile)
{
    return QStringLiteral("FAIL: the self-test's saved entry (UUID: %1) could not be removed from the "
                          "configuration file %2.")
        .arg(id.toString(QUuid::WithoutBraces).toUpper(), QDir::toNativeSeparators(configFile));
}

} // namespace velmora::selftest
