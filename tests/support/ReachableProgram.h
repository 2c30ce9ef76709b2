#pragma once
// A copy of a program that another user can run. Tests that switch to an unprivileged
// user cannot start a program inside the build folder when that folder sits where only
// its owner may enter (a checkout in root's home, mode 0700). The copy goes to a fresh
// folder, readable and searchable by everyone, in the first temporary folder whose
// every parent others may enter, and is removed with this object. The programs copied
// this way need nothing else from the build folder.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

class ReachableProgram {
public:
    explicit ReachableProgram(const QString& program)
    {
        QStringList candidates{QDir::tempPath(), QStringLiteral("/tmp"), QStringLiteral("/var/tmp"),
                               QStringLiteral("/dev/shm")};
        candidates.removeDuplicates();
        for (const QString& base : candidates) {
            if (!everyoneMayEnter(base))
                continue;
            QByteArray folder = QFile::encodeName(base + QStringLiteral("/velmora-test-XXXXXX"));
            if (!::mkdtemp(folder.data()))
                continue;
            folder_ = QFile::decodeName(folder);
            const QString copy = folder_ + QLatin1Char('/') + QFileInfo(program).fileName();
            if (::chmod(folder.constData(), 0755) == 0 && QFile::copy(program, copy) &&
                ::chmod(QFile::encodeName(copy).constData(), 0755) == 0) {
                path_ = copy;
                return;
            }
            QDir(folder_).removeRecursively();
            folder_.clear();
        }
        why_ = QStringLiteral("no temporary folder that other users may enter to copy %1 to").arg(program);
    }
    ~ReachableProgram()
    {
        if (!folder_.isEmpty())
            QDir(folder_).removeRecursively();
    }
    ReachableProgram(const ReachableProgram&) = delete;
    ReachableProgram& operator=(const ReachableProgram&) = delete;

    // The copy to run; empty when none could be made, and why() says why.
    QString path() const { return path_; }
    QString why() const { return why_; }

    // Whether a user who is neither owner nor in the group may pass through every
    // folder down to and including `path`.
    static bool everyoneMayEnter(const QString& path)
    {
        QString at = QDir(path).absolutePath();
        for (;;) {
            struct stat info {};
            if (::stat(QFile::encodeName(at).constData(), &info) != 0 || !(info.st_mode & S_IXOTH))
                return false;
            if (at == QLatin1String("/"))
                return true;
            at = QFileInfo(at).absolutePath();
        }
    }

private:
    QString folder_;
    QString path_;
    QString why_;
};

} // namespace testsupport
