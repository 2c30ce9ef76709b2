#include "Platform/Foundation.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::foundation {

namespace {
std::atomic<bool> g_appSupportAvailable{true};
}

std::optional<QString> applicationSupportDirectory()
{
    if (!g_appSupportAvailable.load())
        return std::nullopt;
    return xdgBaseDirectory("XDG_DATA_HOME", QStringLiteral(".local/share"));
}

QString homeDirectory()
{
    const QByteArray home = qgetenv("HOME");
    if (!home.isEmpty())
        return QString::fromLocal8Bit(home);
    return QDir::homePath();
}

QString temporaryDirectory()
{
    return QDir::tempPath();
}

QString xdgBaseDirectory(const char* variable, const QString& underHome)
{
    const QString value = QString::fromLocal8Bit(qgetenv(variable));
    if (!value.isEmpty() && QDir::isAbsolutePath(value))
        return value;
    return QDir(homeDirectory()).filePath(underHome);
}

ExclusiveFileLock::ExclusiveFileLock(const QString& path, std::chrono::milliseconds timeout)
{
    const QByteArray native = QFile::encodeName(path);
    fd_ = ::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    const int createError = errno;
    if (fd_ < 0)
        fd_ = ::open(native.constData(), O_RDONLY | O_CLOEXEC); // flock needs no write access
    if (fd_ < 0) {
        error_ = errno;
        struct stat info {};
        const bool present = ::lstat(native.constData(), &info) == 0;
        const bool folderRefuses = createError == EACCES || createError == EPERM || createError == EROFS ||
                                   createError == ENOENT || createError == ENOTDIR;
        if (!present && folderRefuses) {
            error_ = createError;
            outcome_ = Outcome::noFolder;
        } else {
            outcome_ = Outcome::unopenable;
        }
        return;
    }
    // Polled at a short, fixed pace: with a pause that grows the longer a process has
    // waited, fresh contenders would keep winning the lock from it, and a steady stream
    // of other changes could starve it past its bound.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    constexpr auto kPause = std::chrono::milliseconds(1);
    for (;;) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
            outcome_ = Outcome::held;
            return;
        }
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK) {
            error_ = errno;
            outcome_ = Outcome::failed;
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            outcome_ = Outcome::timedOut;
            return;
        }
        std::this_thread::sleep_for(kPause);
    }
}

ExclusiveFileLock::~ExclusiveFileLock()
{
    if (fd_ >= 0)
        ::close(fd_); // releases the lock
}

QString ExclusiveFileLock::errorString() const
{
    return qt_error_string(error_);
}

void setApplicationSupportDirectoryAvailable(bool available)
{
    g_appSupportAvailable.store(available);
}

} // namespace platform::foundation
