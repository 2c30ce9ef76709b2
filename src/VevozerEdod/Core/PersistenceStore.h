#pragma once
// The single keeper of the user's preferences: the whole configuration in memory,
// read once from "config.json" when the store is created and rewritten whole,
// atomically, after every change. All access runs on one private serial queue;
// every call is synchronous and a change has been saved when its call returns.
#include "Models/DisplayModels.h"

#include "Platform/Dispatch.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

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

    // A copy of the live configuration.
    AppConfig config() const;
    // The record stored under the key, or a default record for the key (not stored).
    PerDisplaySettings settings(const QString& persistentKey) const;

    // Applies the change to the configuration and saves. A change that would leave a
    // non-finite number anywhere in the configuration is dropped as a whole: memory
    // and file keep the previous configuration. Returns whether the change was applied.
    // A change that throws is dropped as a whole too, and its exception reaches the
    // caller. The change must not call the store: such a call throws
    // std::logic_error (and so drops the outer change) instead of running.
    bool update(const std::function<void(AppConfig&)>& change);
    // Same for one display's record: the record under the key (or a fresh default),
    // changed, then stored under the key passed, whatever the change did to the
    // record's own persistentKey.
    bool updateDisplaySettings(const QString& persistentKey, const std::function<void(PerDisplaySettings&)>& change);

    // The file-system path of the configuration file.
    QString configFilePath() const;
    // Where an undecodable configuration file is kept before it is first replaced:
    // "config.json.bak", or, when that is taken, the first free of "config.json.bak.1"
    // to ".bak.<kMaxBackups - 1>". With all of them taken the oldest is dropped: the
    // others move down one place and the newest takes the last.
    static constexpr int kMaxBackups = 5;
    QString backupFilePath() const;
    // Every backup name in use order, oldest first.
    QStringList backupFilePaths() const;

private:
    void load();
    void saveLocked();
    bool preserveUndecodableFileLocked();
    bool commitLocked(AppConfig candidate);
    // Runs a job on the queue; an exception thrown by it reaches the caller. A call from
    // inside a change closure throws instead.
    void runJob(const std::function<void()>& job) const;

    mutable platform::dispatch::SerialQueue queue_;
    QString filePath_;
    AppConfig cachedConfig_;
    // The file on disk could not be decoded; it is kept aside before the first save
    // replaces it.
    bool undecodableFileOnDisk_ = false;
    // A change closure is running (touched only on the queue).
    mutable bool inChange_ = false;
};

} // namespace velmora
