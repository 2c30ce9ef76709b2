#include "Core/PersistenceStore.h"

#include "Core/AppIdentity.h"
#include "Platform/Foundation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtGlobal>

#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace velmora {

namespace {

QString defaultDirectory()
{
    const std::optional<QString> support = platform::foundation::applicationSupportDirectory();
    const QString base = support ? *support
                                 : platform::foundation::homeDirectory() + QStringLiteral("/Library/Application Support");
    return base + QStringLiteral("/Velmora");
}

// Marks a change closure as running, also when it throws.
class ChangeScope {
public:
    explicit ChangeScope(bool& flag) : flag_(flag) { flag_ = true; }
    ~ChangeScope() { flag_ = false; }
    ChangeScope(const ChangeScope&) = delete;
    ChangeScope& operator=(const ChangeScope&) = delete;

private:
    bool& flag_;
};

bool existsOrDangles(const QString& path)
{
    return QFileInfo::exists(path) || QFileInfo(path).isSymLink();
}

} // namespace

PersistenceStore& PersistenceStore::shared()
{
    static PersistenceStore* const instance = new PersistenceStore(std::nullopt);
    return *instance;
}

PersistenceStore::PersistenceStore(const std::optional<QString>& directoryPath)
    : queue_(velmora::queueLabel(QStringLiteral(".persistence")))
{
    const QString directory = directoryPath ? *directoryPath : defaultDirectory();
    filePath_ = QDir(directory).filePath(QStringLiteral("config.json"));
    lockPath_ = filePath_ + QStringLiteral(".lock");
    queue_.sync([this] { load(); });
}

void PersistenceStore::setLockTimeout(std::chrono::milliseconds timeout)
{
    queue_.sync([&] { lockTimeout_ = timeout; });
}

void PersistenceStore::load()
{
    // Loading never touches the file system beyond reading: no folder, no rewrite.
    cachedConfig_ = AppConfig();
    undecodableFileOnDisk_ = false;
    known_ = DiskImage();
    followDiskLocked(true);
    changedSinceNotify_ = false; // nobody can be listening yet
    // A path that is no regular file is the programs' to report (fileProblem()): both
    // refuse to run on it, each with its own one line.
}

PersistenceStore::DiskImage::Stamp PersistenceStore::DiskImage::Stamp::of(const struct stat& info)
{
    Stamp stamp;
    stamp.present = true;
    stamp.device = info.st_dev;
    stamp.inode = info.st_ino;
    stamp.size = info.st_size;
    stamp.modifiedSec = info.st_mtim.tv_sec;
    stamp.modifiedNsec = info.st_mtim.tv_nsec;
    stamp.changedSec = info.st_ctim.tv_sec;
    stamp.changedNsec = info.st_ctim.tv_nsec;
    return stamp;
}

PersistenceStore::DiskImage::Stamp PersistenceStore::stampOnDisk() const
{
    struct stat info {};
    if (::stat(QFile::encodeName(filePath_).constData(), &info) != 0)
        return {};
    return DiskImage::Stamp::of(info);
}

PersistenceStore::DiskImage PersistenceStore::readDisk() const
{
    using platform::foundation::FileContents;
    DiskImage image;
    // Stamped before the read: a replacement made during the read then shows up as a
    // change next time, and is read again.
    image.stamp = stampOnDisk();
    // Neither a pipe nor a device at the path may hang or flood the read.
    FileContents contents = platform::foundation::readRegularFile(filePath_);
    switch (contents.status) {
    case FileContents::Status::ok:
        image.kind = DiskImage::Kind::bytes;
        image.bytes = std::move(contents.bytes);
        break;
    case FileContents::Status::missing:
        // A link to nothing still holds the name; it is kept aside like a file that
        // cannot be read.
        image.kind = existsOrDangles(filePath_) ? DiskImage::Kind::unreadable : DiskImage::Kind::missing;
        break;
    case FileContents::Status::notAFile:
        image.kind = DiskImage::Kind::notAFile;
        image.bytes = contents.problem().toUtf8();
        break;
    case FileContents::Status::tooLarge:
    case FileContents::Status::unreadable:
        image.kind = DiskImage::Kind::unreadable;
        break;
    }
    return image;
}

std::optional<QString> PersistenceStore::fileProblem() const
{
    std::optional<QString> problem;
    runJob([&] {
        const_cast<PersistenceStore*>(this)->followDiskLocked(false);
        if (known_.kind == DiskImage::Kind::notAFile)
            problem = QDir::toNativeSeparators(filePath_) + QStringLiteral(": ") + QString::fromUtf8(known_.bytes);
    });
    return problem;
}

bool PersistenceStore::followDiskLocked(bool underFileLock)
{
    if (!underFileLock && known_.stamp.present && stampOnDisk() == known_.stamp)
        return false;
    DiskImage image = readDisk();
    // Without the lock, a missing file may be an undecodable one just moved aside by
    // another process that is about to write its replacement.
    if (!underFileLock && image.kind == DiskImage::Kind::missing)
        return false;
    const bool same = image.kind == known_.kind && image.bytes == known_.bytes;
    known_ = std::move(image);
    if (same)
        return false; // also keeps changes that could not be saved here

    AppConfig next;
    switch (known_.kind) {
    case DiskImage::Kind::missing:
        undecodableFileOnDisk_ = false;
        break;
    case DiskImage::Kind::unreadable:
        undecodableFileOnDisk_ = true;
        return false;
    case DiskImage::Kind::notAFile:
        // Not ours to move or replace: changes are refused while it stands there.
        undecodableFileOnDisk_ = false;
        return false;
    case DiskImage::Kind::bytes:
        if (std::optional<AppConfig> decoded = decodeAppConfig(known_.bytes)) {
            undecodableFileOnDisk_ = false;
            next = std::move(*decoded);
        } else {
            // What this store holds is the best there is; the file is kept aside at the
            // next save.
            undecodableFileOnDisk_ = true;
            return false;
        }
        break;
    }
    if (next == cachedConfig_)
        return false;
    cachedConfig_ = std::move(next);
    changedSinceNotify_ = true;
    return true;
}

int PersistenceStore::addChangeObserver(std::function<void()> observer)
{
    const std::lock_guard<std::mutex> guard(observersMutex_);
    const int token = nextObserverToken_++;
    observers_.emplace(token, std::move(observer));
    return token;
}

void PersistenceStore::removeChangeObserver(int token)
{
    const std::lock_guard<std::mutex> guard(observersMutex_);
    observers_.erase(token);
}

void PersistenceStore::notifyObservers()
{
    std::vector<std::function<void()>> observers;
    {
        const std::lock_guard<std::mutex> guard(observersMutex_);
        for (const auto& [token, observer] : observers_)
            observers.push_back(observer);
    }
    for (const auto& observer : observers)
        observer();
}

void PersistenceStore::runJob(const std::function<void()>& job) const
{
    // From inside a change closure the job would run inline on the queue and its
    // result be overwritten (or read stale data) when the outer change commits.
    if (queue_.isCurrent() && inChange_)
        throw std::logic_error("PersistenceStore called from inside a change closure");
    std::exception_ptr failure;
    bool changed = false;
    queue_.sync([&] {
        try {
            job();
        } catch (...) {
            failure = std::current_exception();
        }
        changed = std::exchange(changedSinceNotify_, false);
    });
    if (changed)
        const_cast<PersistenceStore*>(this)->notifyObservers();
    if (failure)
        std::rethrow_exception(failure);
}

// Reads are const to callers but take over another process's newer file; no store is
// ever created const, so the casts below are sound.
AppConfig PersistenceStore::config() const
{
    AppConfig copy;
    runJob([&] {
        const_cast<PersistenceStore*>(this)->followDiskLocked(false);
        copy = cachedConfig_;
    });
    return copy;
}

PerDisplaySettings PersistenceStore::settings(const QString& persistentKey) const
{
    PerDisplaySettings record(persistentKey);
    runJob([&] {
        const_cast<PersistenceStore*>(this)->followDiskLocked(false);
        const auto it = cachedConfig_.perDisplay.find(persistentKey);
        if (it != cachedConfig_.perDisplay.end())
            record = it->second;
    });
    return record;
}

bool PersistenceStore::update(const std::function<void(AppConfig&)>& change)
{
    bool applied = false;
    runJob([&] {
        applied = changeLocked([&](AppConfig& candidate) {
            if (change) {
                const ChangeScope scope(inChange_);
                change(candidate);
            }
        });
    });
    return applied;
}

bool PersistenceStore::updateDisplaySettings(const QString& persistentKey,
                                             const std::function<void(PerDisplaySettings&)>& change)
{
    bool applied = false;
    runJob([&] {
        applied = changeLocked([&](AppConfig& candidate) {
            const auto it = candidate.perDisplay.find(persistentKey);
            PerDisplaySettings record =
                it != candidate.perDisplay.end() ? it->second : PerDisplaySettings(persistentKey);
            if (change) {
                const ChangeScope scope(inChange_);
                change(record);
            }
            candidate.perDisplay.insert_or_assign(persistentKey, std::move(record));
        });
    });
    return applied;
}

bool PersistenceStore::changeLocked(const std::function<void(AppConfig&)>& change)
{
    // The lock file lives beside the configuration; the lock makes a missing folder.
    using platform::foundation::ExclusiveFileLock;
    const ExclusiveFileLock lock(lockPath_, lockTimeout_);
    // Saving over the other process's work could lose it, and a change kept only in
    // memory would be replaced by the file at the next change: without the lock the
    // change is refused. Only where no lock file can be made at all does it go on: no
    // save can reach the folder either, so the save refuses the change and says why.
    switch (lock.outcome()) {
    case ExclusiveFileLock::Outcome::held:
    case ExclusiveFileLock::Outcome::noFolder:
        break;
    case ExclusiveFileLock::Outcome::timedOut:
    case ExclusiveFileLock::Outcome::unopenable:
    case ExclusiveFileLock::Outcome::failed:
        qWarning("Velmora: %s; a configuration change was not saved.", qPrintable(lock.refusal()));
        return false;
    }
    // What saves killed before their rename left: with the lock held no save is under way.
    if (lock.held())
        platform::foundation::removeLeftoverTemporaries(filePath_);
    followDiskLocked(true);
    if (known_.kind == DiskImage::Kind::notAFile) {
        qWarning("Velmora: %s %s; a configuration change was not saved.",
                 qPrintable(QDir::toNativeSeparators(filePath_)), known_.bytes.constData());
        return false;
    }
    AppConfig candidate = cachedConfig_;
    change(candidate);
    return commitLocked(std::move(candidate));
}

bool PersistenceStore::commitLocked(AppConfig candidate)
{
    // A NaN or infinity could never be written, so accepting one would make every
    // later save fail; the change is refused whole instead.
    if (containsNonFiniteNumber(candidate))
        return false;
    // A change the file did not take is not kept either: the caller learns that it
    // was not saved, and memory never holds what a restart would lose.
    if (!saveLocked(candidate))
        return false;
    if (!(candidate == cachedConfig_)) {
        cachedConfig_ = std::move(candidate);
        changedSinceNotify_ = true;
    }
    return true;
}

QString PersistenceStore::configFilePath() const
{
    return filePath_;
}

QString PersistenceStore::backupFilePath() const
{
    return filePath_ + QStringLiteral(".bak");
}

QStringList PersistenceStore::backupFilePaths() const
{
    QStringList paths{backupFilePath()};
    for (int i = 1; i < kMaxBackups; ++i)
        paths << backupFilePath() + QLatin1Char('.') + QString::number(i);
    return paths;
}

bool PersistenceStore::preserveUndecodableFileLocked()
{
    if (!undecodableFileOnDisk_)
        return true;
    const QFileInfo original(filePath_);
    if (!original.exists() && !original.isSymLink()) {
        undecodableFileOnDisk_ = false; // gone meanwhile: nothing left to keep
        return true;
    }
    // Only a file (or a link) is ever moved: a folder or a pipe put there since the
    // read is someone else's.
    if (!original.isSymLink() && !original.isFile())
        return false;
    // Every undecodable file is kept, up to the bound; past it the oldest goes.
    const QStringList names = backupFilePaths();
    QString backup;
    for (const QString& name : names) {
        if (!existsOrDangles(name)) {
            backup = name;
            break;
        }
    }
    if (backup.isEmpty()) {
        QFile::remove(names.front());
        for (qsizetype i = 1; i < names.size(); ++i)
            QFile::rename(names[i], names[i - 1]);
        backup = names.back();
        if (existsOrDangles(backup))
            QFile::remove(backup); // a name that could not move down
    }
    // Renaming keeps the content even when it cannot be read; copying is the
    // fallback for a folder that allows no rename.
    if (QFile::rename(filePath_, backup)) {
        undecodableFileOnDisk_ = false;
        known_ = DiskImage(); // moved away by this store: no news from another process
        return true;
    }
    if (QFile::copy(filePath_, backup)) {
        undecodableFileOnDisk_ = false;
        return true;
    }
    return false;
}

bool PersistenceStore::saveLocked(const AppConfig& config)
{
    // Why the folder cannot be made is the reason to give, not the write's "no such file".
    if (const int error = platform::foundation::makeFolder(QFileInfo(filePath_).absolutePath())) {
        qWarning("Velmora: %s cannot be written (%s); a configuration change was not saved.",
                 qPrintable(QDir::toNativeSeparators(filePath_)), qPrintable(qt_error_string(error)));
        return false;
    }
    const std::optional<QByteArray> data = encodeAppConfig(config);
    if (!data)
        return false;
    // Never replace a file we could not read without keeping it first.
    if (!preserveUndecodableFileLocked()) {
        qWarning("Velmora: %s could not be read and cannot be kept aside; a configuration change was not saved.",
                 qPrintable(QDir::toNativeSeparators(filePath_)));
        return false;
    }
    if (const int error = platform::foundation::replaceFileAtomically(filePath_, *data)) {
        qWarning("Velmora: %s cannot be written (%s); a configuration change was not saved.",
                 qPrintable(QDir::toNativeSeparators(filePath_)), qPrintable(qt_error_string(error)));
        return false;
    }
    known_.kind = DiskImage::Kind::bytes;
    known_.bytes = *data;
    known_.stamp = stampOnDisk();
    return true;
}

} // namespace velmora
