#pragma once
// Environment values that are not UTF-8, for tests of the programs started with them.
// QProcessEnvironment and QProcess's arguments hold text, so such a value reaches a
// child only through a shell that makes it from octal escapes.
#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>

#include <algorithm>

#include <dirent.h>
#include <sys/stat.h>

namespace testsupport {

struct RawCommand {
    QString program;
    QStringList arguments;
};

// `program` with `arguments`, run with `variable` set to `value` byte for byte.
inline RawCommand withRawVariable(const QString& variable, const QByteArray& value, const QString& program,
                                  const QStringList& arguments)
{
    QString escaped;
    for (const char byte : value)
        escaped += QStringLiteral("\\%1").arg(uint(static_cast<unsigned char>(byte)), 3, 8, QLatin1Char('0'));
    RawCommand command{QStringLiteral("/bin/sh"),
                       {QStringLiteral("-c"), QStringLiteral(R"sh(export "$1=$(printf "$2")" && shift 2 && exec "$@")sh"),
                        QStringLiteral("sh"), variable, escaped, program}};
    command.arguments += arguments;
    return command;
}

// Every path under `root` (folders, files and whatever else), byte for byte and sorted:
// a folder named in stray bytes and its look-alike with U+FFFD in their place stay
// apart, as QDir's decoded names would not keep them.
inline QList<QByteArray> everythingUnder(const QByteArray& root)
{
    QList<QByteArray> found;
    QList<QByteArray> folders{root};
    while (!folders.isEmpty()) {
        const QByteArray folder = folders.takeFirst();
        DIR* listing = ::opendir(folder.constData());
        if (!listing)
            continue;
        while (const dirent* entry = ::readdir(listing)) {
            const QByteArray name(entry->d_name);
            if (name == "." || name == "..")
                continue;
            const QByteArray path = folder + '/' + name;
            found << path;
            struct stat info {};
            if (::lstat(path.constData(), &info) == 0 && S_ISDIR(info.st_mode))
                folders << path;
        }
        ::closedir(listing);
    }
    std::sort(found.begin(), found.end());
    return found;
}

} // namespace testsupport
