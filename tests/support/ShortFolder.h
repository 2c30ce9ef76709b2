#pragma once
// A fresh folder of a test's own (mode 0700, made by mkdtemp, removed with this object)
// whose path leaves a known number of bytes for the paths below it. The app takes a
// socket path only of a length its launches connect to (106 bytes), and the tester's
// temporary folder may be long enough that a folder made under it does not leave room for
// one: the app then falls back to a folder shared by the whole machine, outside the
// test's sandbox. So the folder goes
// under the temporary folder only when that leaves the room asked for, else under the
// first of the usual short ones that does. Its name is never a fixed one, so runs side
// by side never meet in it. A test whose tools take a path as it stands (a launcher's
// Exec word, a shell without quoting) asks for a plain one: then a temporary folder
// whose path holds a space or another character that needs quoting is passed over too.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace testsupport {

class ShortFolder {
public:
    // The longest socket path the app takes: the longest QLocalSocket connects to, which
    // keeps two bytes of the address for itself (bind() would take one more).
    static constexpr qsizetype kSocketPathLimit = qsizetype(sizeof(sockaddr_un::sun_path)) - 2;
    // Enough for the app's launch socket a few folders down, as the tests lay it out
    // ("/tmp/velmora-<uid>/velmora-<uid>-<digest>.sock" at the deepest).
    static constexpr qsizetype kDefaultRoom = 64;

    // Who must be able to pass through the folders above the new one: its owner alone,
    // or every user (for a test that acts as another user inside it).
    enum class Reach { owner, everyone };
    // Which characters the folder's path may hold: any, or only those that need no
    // quoting anywhere (letters, digits and _ . / + , : @ = -).
    enum class Spelling { any, plain };

    // `room`: the bytes a path below the folder may take, its leading '/' included.
    explicit ShortFolder(qsizetype room = kDefaultRoom, Reach reach = Reach::owner, Spelling spelling = Spelling::any)
    {
        QStringList bases{QDir::tempPath(), QStringLiteral("/tmp"), QStringLiteral("/var/tmp"),
                          QStringLiteral("/dev/shm")};
        bases.removeDuplicates();
        for (const QString& base : bases) {
            QByteArray folder = QFile::encodeName(QDir::cleanPath(base) + QStringLiteral("/velmora-test-XXXXXX"));
            if (!QDir::isAbsolutePath(base) || folder.size() + room > kSocketPathLimit ||
                (reach == Reach::everyone && !everyoneMayEnter(base)) ||
                (spelling == Spelling::plain && !isPlain(folder)))
                continue;
            if (::mkdtemp(folder.data())) {
                path_ = QFile::decodeName(folder);
                return;
            }
        }
        why_ = QStringLiteral("no temporary folder (%1) leaves %2 bytes for a socket path below a folder of the "
                              "test's own%3%4")
                   .arg(bases.join(QStringLiteral(", ")))
                   .arg(room)
                   .arg(reach == Reach::everyone ? QStringLiteral(" that every user may reach") : QString())
                   .arg(spelling == Spelling::plain ? QStringLiteral(" at a path that needs no quoting") : QString());
    }
    ~ShortFolder()
    {
        if (!path_.isEmpty())
            QDir(path_).removeRecursively();
    }
    ShortFolder(const ShortFolder&) = delete;
    ShortFolder& operator=(const ShortFolder&) = delete;

    bool isValid() const { return !path_.isEmpty(); }
    // Why no folder could be made.
    QString why() const { return why_; }
    QString path() const { return path_; }
    QString filePath(const QString& relative) const { return QDir(path_).filePath(relative); }

    // Whether the app would take `path` for its socket.
    static bool fitsSocketAddress(const QString& path) { return QFile::encodeName(path).size() <= kSocketPathLimit; }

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

    // Whether `path` needs no quoting: only letters, digits and _ . / + , : @ = -.
    static bool isPlain(const QByteArray& path)
    {
        return std::all_of(path.begin(), path.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   (c != '\0' && std::strchr("_./+,:@=-", c) != nullptr);
        });
    }

private:
    QString path_;
    QString why_;
};

} // namespace testsupport
