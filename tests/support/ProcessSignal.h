#pragma once
// Signals to a test's child processes. A QProcess that has ended reports process ID 0,
// and kill(0, …) signals the caller's whole process group: ctest and every test running
// beside it (continuing processes another test holds stopped, ending a whole run). So a
// signal goes only to a process that still runs.
#include <QProcess>

#include <csignal>

namespace testsupport {

// Sends `signal` to `process` while it runs; false when it has ended or the kill fails.
inline bool signalWhileRunning(const QProcess& process, int signal)
{
    const qint64 pid = process.processId();
    return pid > 0 && ::kill(pid_t(pid), signal) == 0;
}

} // namespace testsupport
