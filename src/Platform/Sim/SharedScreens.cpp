// Virtual screens shared with every process while their owner lives (SharedScreens.h).
#include "Platform/Sim/SharedScreens.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QRegularExpression>
#include <QUuid>

#include <cerrno>
#include <cmath>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim::shared {

namespace {

// Only names of this shape are ever made into a path: a record is read from a file
// anyone may have edited.
bool isToken(const QString& token)
{
    static const QRegularExpression shape(QStringLiteral("^[0-9a-f]{32}$"));
    return shape.match(token).hasMatch();
}

QString lockPathOf(const QString& statePath, const QString& token)
{
    return statePath + QStringLiteral(".screens-") + token + QStringLiteral(".lock");
}

// A new lock file at `path`, held: its descriptor, or -1 and `problem` says why.
int makeHeldLockFile(const QString& path, QString* problem)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        if (problem)
            *problem = QStringLiteral("%1 cannot be made: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (problem)
            *problem = QStringLiteral("%1 cannot be locked: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        ::close(fd);
        ::unlink(name.constData());
        return -1;
    }
    return fd;
}

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

std::unique_ptr<Ownership> Ownership::take(const QString& statePath, QString* problem)
{
    const QString token = QUuid::createUuid().toString(QUuid::Id128);
    const QString path = lockPathOf(statePath, token);
    const int fd = makeHeldLockFile(path, problem);
    if (fd < 0)
        return nullptr;
    return std::unique_ptr<Ownership>(new Ownership(token, path, fd));
}

bool Ownership::heldAtItsPath() const
{
    if (fd_ < 0)
        return true; // let go as at the process's end: nothing is held any more
    struct stat held {}, atPath {};
    return ::fstat(fd_, &held) == 0 && ::lstat(QFile::encodeName(path_).constData(), &atPath) == 0 &&
           sameFile(held, atPath);
}

bool Ownership::holdAgain(QString* problem)
{
    if (fd_ < 0) {
        if (problem)
            *problem = QStringLiteral("%1 was let go").arg(path_);
        return false;
    }
    if (heldAtItsPath())
        return true;
    // The old descriptor goes only once the new file is held, so the process never
    // stands without a lock its records rely on.
    const int fd = makeHeldLockFile(path_, problem);
    if (fd < 0)
        return false;
    ::close(fd_);
    fd_ = fd;
    return true;
}

Ownership::~Ownership()
{
    if (fd_ < 0)
        return;
    // Removed first, so no reader finds the file unlocked while it is still ours.
    ::unlink(QFile::encodeName(path_).constData());
    ::close(fd_);
}

void Ownership::releaseAsAtExit()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

Liveness ownerLiveness(const QString& statePath, const QString& token)
{
    if (!isToken(token))
        return Liveness::gone;
    const QByteArray name = QFile::encodeName(lockPathOf(statePath, token));
    const int fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        // No lock file, or something other than a file in its place (a link, which the
        // owner never makes): nothing an owner could hold is there. Any other failure
        // (no access, no descriptor left) tells nothing of the owner.
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)
            return Liveness::gone;
        return Liveness::unknown;
    }
    struct stat info {};
    Liveness liveness = Liveness::unknown;
    if (::fstat(fd, &info) == 0) {
        if (!S_ISREG(info.st_mode))
            liveness = Liveness::gone;
        // Shared, so readers checking at once never take each other for the owner.
        else if (::flock(fd, LOCK_SH | LOCK_NB) == 0)
            liveness = Liveness::gone;
        else if (errno == EWOULDBLOCK)
            liveness = Liveness::lives;
    }
    ::close(fd);
    return liveness;
}

void forgetOwner(const QString& statePath, const QString& token)
{
    if (!isToken(token))
        return;
    const QByteArray name = QFile::encodeName(lockPathOf(statePath, token));
    const int fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        // A link, which no owner makes or holds, goes itself; what it names stays.
        struct stat link {};
        if (errno == ELOOP && ::lstat(name.constData(), &link) == 0 && S_ISLNK(link.st_mode))
            ::unlink(name.constData());
        return;
    }
    struct stat held {}, atPath {};
    // Removed while locked here, and only the very file locked: the owner cannot hold it
    // meanwhile, and a file made at the path since is left alone.
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_SH | LOCK_NB) == 0 &&
        ::lstat(name.constData(), &atPath) == 0 && sameFile(held, atPath))
        ::unlink(name.constData());
    ::close(fd);
}

QJsonObject recordOf(const DisplaySpec& spec, const QString& ownerToken)
{
    QJsonArray modes;
    bool hiDPI = false;
    for (const ModeRecord& m : spec.modes) {
        modes.append(QJsonArray{double(m.width), double(m.height), double(m.scale), m.refreshRate});
        hiDPI = hiDPI || m.scale > 1.0f;
    }
    QJsonObject o;
    o.insert(QStringLiteral("id"), double(spec.id));
    o.insert(QStringLiteral("name"), spec.name);
    o.insert(QStringLiteral("vendor"), double(spec.vendor));
    o.insert(QStringLiteral("product"), double(spec.model));
    o.insert(QStringLiteral("serial"), double(spec.serial));
    o.insert(QStringLiteral("sizeMM"), QJsonArray{spec.widthMM, spec.heightMM});
    o.insert(QStringLiteral("hiDPI"), hiDPI);
    o.insert(QStringLiteral("modes"), modes);
    o.insert(QStringLiteral("mode"), spec.currentMode);
    o.insert(QStringLiteral("enabled"), spec.enabled);
    o.insert(QStringLiteral("owner"), ownerToken);
    return o;
}

QString ownerOf(const QJsonObject& record)
{
    const QString token = record.value(QStringLiteral("owner")).toString();
    return isToken(token) ? token : QString();
}

std::optional<DisplaySpec> displayOf(const QString& key, const QJsonObject& record)
{
    const QUuid uuid = QUuid::fromString(key);
    if (uuid.isNull())
        return std::nullopt;
    const auto whole = [](const QJsonValue& v, double low, double high) -> std::optional<double> {
        if (!v.isDouble())
            return std::nullopt;
        const double d = v.toDouble();
        if (!(d >= low && d <= high) || d != std::floor(d))
            return std::nullopt;
        return d;
    };
    const auto id = whole(record.value(QStringLiteral("id")), 1, 0x7FFFFFFF);
    const auto vendor = whole(record.value(QStringLiteral("vendor")), 0, 0xFFFFFFFFu);
    const auto product = whole(record.value(QStringLiteral("product")), 0, 0xFFFFFFFFu);
    const auto serial = whole(record.value(QStringLiteral("serial")), 0, 0xFFFFFFFFu);
    const QJsonArray modeList = record.value(QStringLiteral("modes")).toArray();
    const auto current = whole(record.value(QStringLiteral("mode")), 0, double(modeList.size()) - 1);
    if (!id || !vendor || !product || !serial || !current || modeList.isEmpty() || modeList.size() > 1000)
        return std::nullopt;
    DisplaySpec spec;
    for (const QJsonValue& v : modeList) {
        const QJsonArray m = v.toArray();
        if (m.size() != 4)
            return std::nullopt;
        const auto w = whole(m[0], 1, 100000), h = whole(m[1], 1, 100000);
        const double scale = m[2].toDouble(0), rate = m[3].toDouble(-1);
        if (!w || !h || !(scale >= 1 && scale <= 4) || !(rate >= 0 && rate <= 1000))
            return std::nullopt;
        spec.modes.push_back(publicMode(uint32_t(*w), uint32_t(*h), float(scale), rate));
    }
    const QJsonArray size = record.value(QStringLiteral("sizeMM")).toArray();
    if (size.size() == 2) {
        const double w = size[0].toDouble(0), h = size[1].toDouble(0);
        if (w >= 0 && w <= 1e5 && h >= 0 && h <= 1e5) {
            spec.widthMM = w;
            spec.heightMM = h;
        }
    }
    spec.id = uint32_t(*id);
    spec.name = record.value(QStringLiteral("name")).toString();
    spec.isVirtual = true;
    spec.vendor = uint32_t(*vendor);
    spec.model = uint32_t(*product);
    spec.serial = uint32_t(*serial);
    spec.uuid = uuid;
    spec.currentMode = int32_t(*current);
    spec.enabled = record.value(QStringLiteral("enabled")).toBool(true);
    spec.screen.localizedName = spec.name;
    return spec;
}

} // namespace sim::shared
