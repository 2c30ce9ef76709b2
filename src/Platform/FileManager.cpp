// File-manager calls: real files, with the system's own folders answered by the
// simulated system.
#include "Platform/FileManager.h"

#include "Platform/Foundation.h"
#include "Platform/Sim/OsascriptSim.h"
#include "Platform/Sim/World.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

namespace platform::foundation {

// Members are initialised in declaration order, so description_ is set before what_ copies it as
// UTF-8. what() then returns a pointer that lives as long as the error object.
NSError::NSError(QString domain, int64_t code, QString localizedDescription)
    : domain_(std::move(domain)), code_(code), description_(std::move(localizedDescription)),
      what_(description_.toUtf8().toStdString())
{
}

namespace {

// Code 513, naming the file and the last component of its folder. For example, "/a/b/c.txt" gives
// file "c.txt" in folder "b".
NSError noPermission(const QString& path)
{
    const QFileInfo info(path);
    return NSError(kNSCocoaErrorDomain, kNSFileWriteNoPermissionError,
                   QStringLiteral("You don\u2019t have permission to save the file \u201C%1\u201D in the folder \u201C%2\u201D.")
                       .arg(info.fileName(), QFileInfo(info.absolutePath()).fileName()));
}

// Code 512 with the caller's reason appended after the file name.
NSError couldNotSave(const QString& path, const QString& reason)
{
    return NSError(kNSCocoaErrorDomain, kNSFileWriteUnknownError,
                   QStringLiteral("The file \u201C%1\u201D couldn\u2019t be saved: %2").arg(QFileInfo(path).fileName(), reason));
}

} // namespace

// An empty path is false. System paths are looked up under the simulated system's own root instead
// of the real one.
bool fileExists(const QString& path)
{
    if (path.isEmpty())
        return false;
    const QString real = sim::isSystemPath(path) ? sim::systemPath(*sim::World::current(), path) : path;
    return QFileInfo::exists(real);
}

// An existing folder is success, while an existing non-folder throws 512. A failed mkpath throws
// 513 or 512 depending on the nearest existing ancestor.
void createDirectory(const QString& path)
{
    // The system's folders are written only through the administrator's script runner.
    if (sim::isSystemPath(path))
        throw noPermission(path);
    const QFileInfo info(path);
    if (info.isDir())
        return;
    if (info.exists())
        throw couldNotSave(path, QStringLiteral("a file with that name already exists."));
    if (!QDir().mkpath(path)) {
        // The nearest existing ancestor tells whether it was a matter of permission.
        QFileInfo ancestor(info.absolutePath());
        // Climbs until an ancestor exists or "/" is reached. For example, for "/x/y/z" with only
        // "/x" present, it is "/x" whose writability decides the error.
        while (!ancestor.exists() && ancestor.absoluteFilePath() != QLatin1String("/"))
            ancestor = QFileInfo(ancestor.absolutePath());
        if (ancestor.isDir() && !ancestor.isWritable())
            throw noPermission(path);
        throw couldNotSave(path, QStringLiteral("the folder could not be created."));
    }
}

void writeAtomically(const QByteArray& data, const QString& path)
{
    if (sim::isSystemPath(path))
        throw noPermission(path);
    const int error = replaceFileAtomically(path, data);
    // Both permission errors map to 513; any other nonzero error maps to 512 with replaceFailure's
    // wording.
    if (error == EACCES || error == EPERM)
        throw noPermission(path);
    if (error != 0)
        throw couldNotSave(path, replaceFailure(path, error));
}

bool removeItem(const QString& path)
{
    // System paths are never removed; the caller just gets false.
    if (sim::isSystemPath(path))
        return false;
    return QFile::remove(path);
}

} // namespace platform::foundation
