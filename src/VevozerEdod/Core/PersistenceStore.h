#pragma once
// The single keeper of the user's preferences: the whole configuration in memory,
// read from "config.json" when the store is created and rewritten whole, atomically,
// after every change. All access runs on one private serial queue; every call is
// synchronous and a change has been saved when its call returns.
//
// Other processes (the app and the command-line tool) share the file. A change is a
// read-modify-write under "config.json.lock" beside it: a file that changed on disk
// since this store last read or wrote it is read again first, and the change is
// applied to that copy. Reads pick up such a file too.
#include "Models/DisplayModels.h"

#include "Platform/Dispatch.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

struct stat;

namespace velmora {

class PersistenceStore {
public:
    // The process-wide store at the default location (the "Velmora" folder in the
    // user's Application Support folder). Created on first use, never destroyed.
    static PersistenceStore& shared();

    // directoryPath: the folder that holds "config.json" directly; nullopt for the
    // default location. Loads the file; never fails (defaults when it can't).
    explicit PersistenceStore(const std::optional<QString>& directoryPath = std::nullopt);
    PersistenceStore(const PersistenceStore&) = delete;
    PersistenceStore& operator=(const PersistenceStore&) = delete;

    // How long a change waits for another process to release the lock before it is
    // refused (with a warning on stderr).
    static constexpr std::chrono::milliseconds kDefaultLockTimeout{10000};
    void setLockTimeout(std::chrono::milliseconds timeout);

    // A copy of the live configuration.
    AppConfig config() const;
    // The record stored under the key, or a default record for the key (not stored).
    PerDisplaySettings settings(const QString& persistentKey) const;

    // Applies the change to the configuration and saves. A change that would leave a
    // non-finite number anywhere in the configuration is dropped as a whole: memory
    // and file keep the previous configuration. So is a change that could not get the
    // lock in time, or whose lock file cannot be opened or locked at all (each with a
    // warning naming the lock). Returns whether the change was applied.
    // A change that cannot be written (a full disk, a folder that cannot be made or
    // written, a file in the way that cannot be kept aside) is dropped as well, with a
    // warning naming the file, as is every change while something other than a regular
    // file stands at the configuration file's path.
    // A change that throws is dropped as a whole too, and its exception reaches the
    // caller. The change must not call the store: such a call throws
    // std::logic_error (and so drops the outer change) instead of running.
    bool update(const std::function<void(AppConfig&)>& change);
    // Same for one display's record: the record under the key (or a fresh default),
    // changed, then stored under the key passed, whatever the change did to the
    // record's own persistentKey.
    bool updateDisplaySettings(const QString& persistentKey, const std::function<void(PerDisplaySettings&)>& change);

    // Called after the configuration changed, through this store or because a call found
    // another process's version of the file. It runs on the thread of the call that
    // made or found the change, after that call's work, outside the store's queue, so
    // it may call the store; it should be quick (the coordinator posts to its thread).
    int addChangeObserver(std::function<void()> observer);
    void removeChangeObserver(int token);

    // The file-system path of the configuration file.
    QString configFilePath() const;
    // When something other than a regular file (a folder, a pipe, a device) stands at
    // that path: one line naming the path and what it is. Such a path is never read
    // from, moved or replaced.
    std::optional<QString> fileProblem() const;
    // Where an undecodable configuration file is kept before it is first replaced:
    // "config.json.bak", or, when that is taken, the first free of "config.json.bak.1"
    // to ".bak.<kMaxBackups - 1>". With all of them taken the oldest is dropped: the
    // others move down one place and the newest takes the last.
    static constexpr int kMaxBackups = 5;
    QString backupFilePath() const;
    // Every backup name in use order, oldest first.
    QStringList backupFilePaths() const;

private:
    // What this store last read from or wrote to the file.
    struct DiskImage {
        // notAFile: a folder, pipe or device at the path; `bytes` holds what it is.
        enum class Kind { missing, unreadable, notAFile, bytes };
        Kind kind = Kind::missing;
        QByteArray bytes;
        // Identity and times of the file seen; a read compares them first so an
        // unchanged file is not read again.
        struct Stamp {
            bool present = false;
            quint64 device = 0, inode = 0;
            qint64 size = 0, modifiedSec = 0, modifiedNsec = 0, changedSec = 0, changedNsec = 0;
            bool operator==(const Stamp&) const = default;
            static Stamp of(const struct stat& info);
        } stamp;
    };
    DiskImage readDisk() const;
    DiskImage::Stamp stampOnDisk() const;
    // Takes over the file's configuration when it differs from what this store last
    // saw. Outside the lock a missing file is taken for a save in progress elsewhere
    // and ignored. Returns whether the configuration in memory changed.
    bool followDiskLocked(bool underFileLock);
    bool changeLocked(const std::function<void(AppConfig&)>& change);
    void notifyObservers();

    void load();
    bool saveLocked(const AppConfig& config);
    bool preserveUndecodableFileLocked();
    bool commitLocked(AppConfig candidate);
    // Runs a job on the queue; an exception thrown by it reaches the caller. A call from
    // inside a change closure throws instead.
    void runJob(const std::function<void()>& job) const;

    mutable platform::dispatch::SerialQueue queue_;
    QString filePath_;
    QString lockPath_;
    std::chrono::milliseconds lockTimeout_ = kDefaultLockTimeout;
    AppConfig cachedConfig_;
    DiskImage known_;
    // Set on the queue when the configuration changed; the caller notifies after its job.
    mutable bool changedSinceNotify_ = false;
    std::mutex observersMutex_;
    std::map<int, std::function<void()>> observers_;
    int nextObserverToken_ = 1;
    // The file on disk could not be decoded; it is kept aside before the first save
    // replaces it.
    bool undecodableFileOnDisk_ = false;
    // A change closure is running (touched only on the queue).
    mutable bool inChange_ = false;
};

} // namespace velmora
