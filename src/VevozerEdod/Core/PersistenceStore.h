#pragma once
// The single keeper of the user's preferences: the whole configuration in memory,
// read once from "config.json" when the store is created and rewritten whole,
// atomically, after every change. All access runs on one private serial queue;
// every call is synchronous and a change has been saved when its call returns.
#include "Models/DisplayModels.h"

#include "Platform/Dispatch.h"

#include <QString>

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
    // The change must not call the store.
    bool update(const std::function<void(AppConfig&)>& change);
    // Same for one display's record: the record under the key (or a fresh default),
    // changed, then stored under the key passed, whatever the change did to the
    // record's own persistentKey.
    bool updateDisplaySettings(const QString& persistentKey, const std::function<void(PerDisplaySettings&)>& change);

    // The file-system path of the configuration file.
    QString configFilePath() const;
    // Where an undecodable configuration file is kept before it is first replaced.
    QString backupFilePath() const;

private:
    void load();
    void saveLocked();
    bool preserveUndecodableFileLocked();
    bool commitLocked(AppConfig candidate);

    mutable platform::dispatch::SerialQueue queue_;
    QString filePath_;
    AppConfig cachedConfig_;
    // The file on disk could not be decoded; it is kept aside before the first save
    // replaces it.
    bool undecodableFileOnDisk_ = false;
};

} // namespace velmora
