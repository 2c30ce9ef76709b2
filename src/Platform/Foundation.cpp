#include "Platform/Foundation.h"

#include <QDir>
#include <QStandardPaths>

#include <atomic>
#include <cstdlib>

namespace platform::foundation {

namespace {
std::atomic<bool> g_appSupportAvailable{true};
}

std::optional<QString> applicationSupportDirectory()
{
    if (!g_appSupportAvailable.load())
        return std::nullopt;
    const QByteArray xdg = qgetenv("XDG_DATA_HOME");
    if (!xdg.isEmpty())
        return QString::fromLocal8Bit(xdg);
    return QDir(homeDirectory()).filePath(QStringLiteral(".local/share"));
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

void setApplicationSupportDirectoryAvailable(bool available)
{
    g_appSupportAvailable.store(available);
}

} // namespace platform::foundation
