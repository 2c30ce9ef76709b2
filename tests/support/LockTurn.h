#pragma once
// What a test sees of a file lock from outside: whether another open of the file holds
// an flock on it (a waiter holding a turn file, a holder of a lock file), and whether a
// child process is stopped.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <chrono>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace testsupport {

// Whether some other open of `path` holds an flock on it now. Tried without waiting; a
// lock this takes is dropped at once, so a holder-to-be retries a moment later.
inline bool lockedElsewhere(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return locked;
}

// Whether the process is stopped (SIGSTOP, Ctrl+Z): every one of its threads, since each
// stops on its own, and one still running (a waiter woken as a lock is freed) may yet
// take the lock after the first has stopped.
inline bool processStopped(qint64 pid)
{
    const QStringList threads = QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& thread : threads) {
        QFile stat(QStringLiteral("/proc/%1/task/%2/stat").arg(pid).arg(thread));
        if (!stat.open(QIODevice::ReadOnly))
            return false;
        const QByteArray line = stat.readAll();
        const qsizetype afterName = line.lastIndexOf(')');
        if (afterName <= 0 || line.size() <= afterName + 2 || line[afterName + 2] != 'T')
            return false;
    }
    return !threads.isEmpty();
}

// The processor time a process has used so far, all its threads together (user and
// system time from /proc/<pid>/stat); -1 when it cannot be read.
inline std::chrono::milliseconds processorTimeOf(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return std::chrono::milliseconds(-1);
    const QByteArray line = stat.readAll();
    const qsizetype afterName = line.lastIndexOf(')');
    // After the name: state (field 3) ... utime (14) and stime (15), in clock ticks.
    const QList<QByteArray> fields = line.mid(afterName + 2).split(' ');
    if (afterName < 0 || fields.size() < 13)
        return std::chrono::milliseconds(-1);
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    const long long ticks = fields[11].toLongLong() + fields[12].toLongLong();
    return std::chrono::milliseconds(ticks * 1000 / (ticksPerSecond > 0 ? ticksPerSecond : 100));
}

// Whether process `pid` has `path` open now (a waiter for a lock keeps its turn file open
// for the whole wait).
inline bool hasOpen(qint64 pid, const QString& path)
{
    const QString wanted = QFileInfo(path).canonicalFilePath();
    if (wanted.isEmpty())
        return false;
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QFileInfo& fd : fds.entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot))
        if (fd.symLinkTarget() == wanted)
            return true;
    return false;
}

// Polls `condition` until it holds or `bound` has passed; whether it held.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds bound = std::chrono::seconds(30))
{
    for (const auto end = std::chrono::steady_clock::now() + bound; !condition();) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Whether process `pid` is still queued for the lock whose turn file is `turnPath`. The
// app's background saver waits a second at a time and queues again in between, so a look
// that falls into that moment is taken again rather than read as the wait having ended.
inline bool stillQueued(qint64 pid, const QString& turnPath)
{
    return waitUntil([&] { return hasOpen(pid, turnPath); }, std::chrono::seconds(5));
}

} // namespace testsupport
