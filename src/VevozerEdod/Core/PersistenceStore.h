#pragma once
// The single keeper of the user's preferences: the whole configuration in memory,
// read from "config.json" when the store is created and rewritten whole, atomically,
// after every change. All access runs on one private serial queue; every call is
// synchronous and, unless the owner switched on background saving, a change has been
// saved when its call returns.
//
// Other processes (the app and the command-line tool) share the file. A change is a
// read-modify-write under "config.json.lock" beside it: a file that changed on disk
// since this store last read or wrote it is read again first, and the change is
// applied to that copy. Reads pick up such a file too. Of two processes' changes of one
// setting the later one wins, whoever writes first: "config.json.changes" dates every
// setting in the file, and a change dated no later than the file's date for its setting
// is given up (no failure) for the file's value.
//
// With background saving (the desktop app, whose window must never wait for another
// process) no call waits for the lock: a change that finds it held elsewhere is applied
// in memory at once and kept pending, and a thread of the store saves the pending
// changes, in order, on the file's newest copy once the lock is free.
#include "Models/DisplayModels.h"

#include "Platform/Dispatch.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

struct stat;

namespace platform::foundation {
class ExclusiveFileLock;
}

namespace velmora {

class PersistenceStore {
public:
    // The process-wide store at the default location (the "Velmora" folder in the
    // user's Application Support folder). Created on first use, never destroyed.
    static PersistenceStore& shared();

    // directoryPath: the folder that holds "config.json" directly; nullopt for the
    // default location. Loads the file; never fails (defaults when it can't).
    explicit PersistenceStore(const std::optional<QString>& directoryPath = std::nullopt);
    // Stops the saving thread; changes still pending then are not saved.
    ~PersistenceStore();
    PersistenceStore(const PersistenceStore&) = delete;
    PersistenceStore& operator=(const PersistenceStore&) = delete;

    // How long a change waits for another process to release the lock before it is
    // refused (with a warning on stderr). Not used with background saving.
    static constexpr std::chrono::milliseconds kDefaultLockTimeout{10000};
    void setLockTimeout(std::chrono::milliseconds timeout);

    // Background saving: no call waits for the lock. A change that finds the lock held
    // by another process is applied in memory at once (reads see it, observers hear of
    // it, `update` returns true) and kept pending, in order behind those already
    // pending; the store's own thread waits for the lock and then applies the pending
    // changes, in order, to the newest file (what other processes saved meanwhile
    // stays) and saves them, without holding up calls meanwhile. A later change that
    // gets the lock saves the pending ones with its own. Pending changes that cannot be
    // saved (a full disk, a lock file that cannot be opened) are dropped together:
    // memory returns to what the file keeps, and refusal observers hear what was lost.
    // Off by default; the command-line tool waits for the lock within its bound.
    void setBackgroundSaving(bool on);
    // Whether changes wait in memory for the lock.
    bool hasPendingChanges() const;
    // For the end of the process: waits at most `bound` until every pending change is
    // saved or refused, then ends the saving thread (nothing is saved in the background
    // any more). Returns nullopt when no change is left, else one line saying how many
    // changes were not saved, which settings they touched and what held them up.
    std::optional<QString> finishPendingChanges(std::chrono::milliseconds bound);

    // A change that was applied in memory (or asked for) and cannot be kept.
    struct Refusal {
        enum class Kind {
            notWritten, // the file or its folder cannot be written (a full disk, ...)
            lockUnusable, // the lock file cannot be opened or locked
            lockBusy, // another process held the lock for the whole wait
            notAFile, // something other than a regular file stands at the path
        };
        Kind kind = Kind::notWritten;
        // The system's words for the failure (or the lock's own refusal line).
        QString detail;
        // The settings that were not kept, as paths into the JSON form: member names,
        // with a display's settings key or a list entry's identity as one step
        // ("perDisplay", "<key>", "brightness").
        std::vector<QStringList> lost;
    };
    // Called for every refused change, with the same threading as change observers
    // (after the call's work, outside the queue, on the thread that found it).
    int addRefusalObserver(std::function<void(const Refusal&)> observer);
    void removeRefusalObserver(int token);

    // A copy of the live configuration.
    AppConfig config() const;
    // The record stored under the key, or a default record for the key (not stored).
    PerDisplaySettings settings(const QString& persistentKey) const;

    // Applies the change to the configuration and saves. A change that would leave a
    // non-finite number anywhere in the configuration is dropped as a whole: memory
    // and file keep the previous configuration. So is a change that could not get the
    // lock in time, or whose lock file cannot be opened or locked at all (each with a
    // warning naming the lock; with background saving a lock held elsewhere keeps the
    // change pending instead). Returns whether the change was applied.
    // A change that cannot be written (a full disk, a folder that cannot be made or
    // written, a file in the way that cannot be kept aside) is dropped as well, with a
    // warning naming the file, as is every change while something other than a regular
    // file stands at the configuration file's path.
    // A change that throws is dropped as a whole too, and its exception reaches the
    // caller. The change must not call the store: such a call throws
    // std::logic_error (and so drops the outer change) instead of running.
    // A change made under a platform::changestamps::CarriedDate is dated with it, not
    // now: a level read back after another process changed it is that change's
    // reading, and wins no more than that change would.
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
    // When each setting in the file was last changed, by path, in milliseconds since the
    // epoch: "config.json.changes" beside it. Written (atomically, under the lock) just
    // before the file; a missing or unreadable one dates every setting at time 0.
    QString changesFilePath() const;

private:
    // What this store last read from or wrote to the file.
    struct DiskImage {
        // notAFile: a folder, pipe or device at the path; `bytes` holds what it is.
        enum class Kind { missing, unreadable, notAFile, bytes };
        Kind kind = Kind::missing;
        QByteArray bytes;
        // When each setting in the file was changed (changesFilePath(), beside it), and
        // the text they were read from or written as: text seen before is not parsed again.
        QJsonObject stamps;
        QByteArray stampsText;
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

    // One step of a path into the JSON form: a member name, or (with `identity`, the
    // member that tells a list's records apart) the entry whose identity is `name`.
    struct PathStep {
        QString name;
        QString identity;
        bool operator==(const PathStep&) const = default;
    };
    // One setting a change made: the value put at the path, or nullopt for a removal,
    // and when the change was made (platform::changestamps).
    struct Edit {
        std::vector<PathStep> path;
        std::optional<QJsonValue> value;
        int64_t madeAt = 0;
    };
    using Edits = std::vector<Edit>;
    static void diffInto(const QJsonValue& before, const QJsonValue& after, std::vector<PathStep>& path, Edits& out);
    // False when the edit's path no longer leads anywhere in `node`.
    static bool applyEdit(QJsonValue& node, const Edit& edit, size_t step);
    Edits editsBetween(const AppConfig& before, const AppConfig& after) const;
    static AppConfig withEdits(const AppConfig& base, const std::vector<Edits>& changes);
    static std::vector<QStringList> pathsOf(const std::vector<Edits>& changes);
    static QStringList stampPathOf(const Edit& edit);
    // Of two processes' changes of one setting the later one wins: drops the edits made
    // no later than the file's own change of their setting (no failure; the file's value
    // stays).
    void dropSupersededLocked(Edits& edits) const;
    // The file's stamps with those of the pending edits and `also` on top.
    QJsonObject stampsToWriteLocked(const Edits& also = {}) const;

    // Background saving.
    bool deferLocked(const std::function<void(AppConfig&)>& change);
    void savePendingLocked(const ::platform::foundation::ExclusiveFileLock& lock);
    void dropPendingLocked(Refusal::Kind kind, const QString& detail, Edits alsoLost = {});
    void refuseLocked(Refusal::Kind kind, const QString& detail, Edits lost);
    void setPendingLocked(bool pending);
    void retryLoop();

    // The JSON form of a configuration (nullopt with a non-finite number). A save diffs
    // the configuration before its change against the candidate, then writes the
    // candidate, and the next change starts from what this one wrote: the last form
    // built is kept with its configuration, so each save builds the form only once.
    std::optional<QJsonObject> objectOfLocked(const AppConfig& config) const;
    struct Encoded {
        AppConfig config;
        QJsonObject object;
    };
    mutable std::optional<Encoded> encoded_;

    void load();
    bool saveLocked(const AppConfig& config, const QJsonObject& stamps);
    bool preserveUndecodableFileLocked();
    bool commitLocked(AppConfig candidate, const QJsonObject& stamps);
    // What the save that failed last said, for the refusal.
    Refusal::Kind lastSaveFailure_ = Refusal::Kind::notWritten;
    QString lastSaveDetail_;
    // Why the dates file beside the configuration is not written (something other than a
    // regular file stands there); empty while it is.
    QString datesProblem_;
    // Runs a job on the queue; an exception thrown by it reaches the caller. A call from
    // inside a change closure throws instead.
    void runJob(const std::function<void()>& job) const;

    mutable platform::dispatch::SerialQueue queue_;
    QString filePath_;
    QString lockPath_;
    std::chrono::milliseconds lockTimeout_ = kDefaultLockTimeout;
    // What memory holds: the file's configuration (`base_`) with the pending changes
    // applied in order. Without pending changes the two are equal.
    AppConfig cachedConfig_;
    AppConfig base_;
    std::vector<Edits> pending_;
    bool backgroundSaving_ = false;
    DiskImage known_;
    // Refusals found inside a job, reported by its caller after it.
    mutable std::vector<Refusal> refusalsToReport_;
    // Set on the queue when the configuration changed; the caller notifies after its job.
    mutable bool changedSinceNotify_ = false;
    std::mutex observersMutex_;
    std::map<int, std::function<void()>> observers_;
    int nextObserverToken_ = 1;
    std::map<int, std::function<void(const Refusal&)>> refusalObservers_;

    // The saving thread and what it shares with the callers.
    struct Retry {
        std::mutex mutex;
        std::condition_variable cv;
        bool pending = false; // mirrors !pending_.empty()
        bool stop = false;
        QString lastRefusal; // why the last try did not get the lock
    };
    mutable Retry retry_;
    std::thread retrier_;
    // The file on disk could not be decoded; it is kept aside before the first save
    // replaces it.
    bool undecodableFileOnDisk_ = false;
    // A change closure is running (touched only on the queue).
    mutable bool inChange_ = false;
    // The date of the change being carried out when its caller carried one
    // (platform::changestamps::CarriedDate: a reading of what another process changed
    // keeps that change's date); 0 dates it now. Set on the queue.
    int64_t carriedMadeAt_ = 0;
};

} // namespace velmora
