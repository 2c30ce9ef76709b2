#include "Core/PersistenceStore.h"

#include "Core/AppIdentity.h"
#include "Platform/Foundation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <exception>
#include <stdexcept>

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
    queue_.sync([this] { load(); });
}

void PersistenceStore::load()
{
    // Loading never touches the file system beyond reading: no folder, no rewrite.
    cachedConfig_ = AppConfig();
    undecodableFileOnDisk_ = false;
    QFile file(filePath_);
    if (!file.exists())
        return;
    std::optional<AppConfig> decoded;
    if (file.open(QIODevice::ReadOnly))
        decoded = decodeAppConfig(file.readAll());
    if (decoded)
        cachedConfig_ = std::move(*decoded);
    else
        undecodableFileOnDisk_ = true;
}

void PersistenceStore::runJob(const std::function<void()>& job) const
{
    // From inside a change closure the job would run inline on the queue and its
    // result be overwritten (or read stale data) when the outer change commits.
    if (queue_.isCurrent() && inChange_)
        throw std::logic_error("PersistenceStore called from inside a change closure");
    std::exception_ptr failure;
    queue_.sync([&] {
        try {
            job();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    if (failure)
        std::rethrow_exception(failure);
}

AppConfig PersistenceStore::config() const
{
    AppConfig copy;
    runJob([&] { copy = cachedConfig_; });
    return copy;
}

PerDisplaySettings PersistenceStore::settings(const QString& persistentKey) const
{
    PerDisplaySettings record(persistentKey);
    runJob([&] {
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
        AppConfig candidate = cachedConfig_;
        if (change) {
            const ChangeScope scope(inChange_);
            change(candidate);
        }
        applied = commitLocked(std::move(candidate));
    });
    return applied;
}

bool PersistenceStore::updateDisplaySettings(const QString& persistentKey,
                                             const std::function<void(PerDisplaySettings&)>& change)
{
    bool applied = false;
    runJob([&] {
        AppConfig candidate = cachedConfig_;
        const auto it = candidate.perDisplay.find(persistentKey);
        PerDisplaySettings record = it != candidate.perDisplay.end() ? it->second : PerDisplaySettings(persistentKey);
        if (change) {
            const ChangeScope scope(inChange_);
            change(record);
        }
        candidate.perDisplay.insert_or_assign(persistentKey, std::move(record));
        applied = commitLocked(std::move(candidate));
    });
    return applied;
}

bool PersistenceStore::commitLocked(AppConfig candidate)
{
    // A NaN or infinity could never be written, so accepting one would make every
    // later save fail; the change is refused whole instead.
    if (containsNonFiniteNumber(candidate))
        return false;
    cachedConfig_ = std::move(candidate);
    saveLocked();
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
    if (QFile::rename(filePath_, backup) || QFile::copy(filePath_, backup)) {
        undecodableFileOnDisk_ = false;
        return true;
    }
    return false;
}

void PersistenceStore::saveLocked()
{
    QDir().mkpath(QFileInfo(filePath_).absolutePath()); // failure shows up as a failed write
    const std::optional<QByteArray> data = encodeAppConfig(cachedConfig_);
    if (!data)
        return;
    // Never replace a file we could not read without keeping it first; if it can't
    // be kept, the change stays in memory and the next save tries again.
    if (!preserveUndecodableFileLocked())
        return;
    QSaveFile file(filePath_);
    if (!file.open(QIODevice::WriteOnly))
        return;
    if (file.write(*data) != data->size()) {
        file.cancelWriting();
        return;
    }
    file.commit();
}

} // namespace velmora
