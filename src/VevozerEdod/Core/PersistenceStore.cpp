#include "Core/PersistenceStore.h"

#include "Core/AppIdentity.h"
#include "Platform/ChangeStamps.h"
#include "Platform/Foundation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QtGlobal>

#include <algorithm>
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

// The date a change carried to the store keeps while the store's queue carries it out.
class CarriedScope {
public:
    CarriedScope(int64_t& slot, int64_t madeAt) : slot_(slot) { slot_ = madeAt; }
    ~CarriedScope() { slot_ = 0; }
    CarriedScope(const CarriedScope&) = delete;
    CarriedScope& operator=(const CarriedScope&) = delete;

private:
    int64_t& slot_;
};

bool existsOrDangles(const QString& path)
{
    return QFileInfo::exists(path) || QFileInfo(path).isSymLink();
}

// How long the saving thread waits for the lock at a time: between two waits it looks
// whether the store is going away.
constexpr std::chrono::milliseconds kRetrySlice{250};

QJsonObject jsonOf(const AppConfig& config)
{
    return appConfigObject(config).value_or(QJsonObject());
}

QString identityOf(const QJsonValue& entry, const QString& member)
{
    return entry.toObject().value(member).toString();
}

// The member that tells the records of two versions of a list apart: one every entry of
// both has, as text, once per list, with the entries both keep in the same order. None
// when there is no such member; the list then changes as a whole.
std::optional<QString> entryIdentity(const QJsonArray& before, const QJsonArray& after)
{
    for (const char* const name : {"id", "action"}) {
        const QString member = QString::fromLatin1(name);
        bool usable = true;
        QStringList orders[2];
        const QJsonArray* lists[2] = {&before, &after};
        for (int i = 0; i < 2 && usable; ++i) {
            QSet<QString> seen;
            for (const QJsonValue& entry : *lists[i]) {
                const QJsonValue id = entry.toObject().value(member);
                if (!entry.isObject() || !id.isString() || seen.contains(id.toString())) {
                    usable = false;
                    break;
                }
                seen.insert(id.toString());
                orders[i] << id.toString();
            }
        }
        if (!usable)
            continue;
        QStringList keptBefore, keptAfter;
        for (const QString& id : orders[0])
            if (orders[1].contains(id))
                keptBefore << id;
        for (const QString& id : orders[1])
            if (orders[0].contains(id))
                keptAfter << id;
        if (keptBefore == keptAfter)
            return member;
    }
    return std::nullopt;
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

PersistenceStore::~PersistenceStore()
{
    {
        const std::lock_guard<std::mutex> guard(retry_.mutex);
        retry_.stop = true;
    }
    retry_.cv.notify_all();
    if (retrier_.joinable())
        retrier_.join();
}

void PersistenceStore::setLockTimeout(std::chrono::milliseconds timeout)
{
    queue_.sync([&] { lockTimeout_ = timeout; });
}

void PersistenceStore::setBackgroundSaving(bool on)
{
    queue_.sync([&] { backgroundSaving_ = on; });
}

void PersistenceStore::load()
{
    // Loading never touches the file system beyond reading: no folder, no rewrite.
    cachedConfig_ = AppConfig();
    base_ = AppConfig();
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
    // Written before the file, so read after it: what it dates is in the file or about
    // to be.
    FileContents changes = platform::foundation::readRegularFile(changesFilePath());
    if (changes.status == FileContents::Status::ok) {
        // Every save under the lock reads them again; most often they are what this store
        // last read or wrote.
        image.stamps = changes.bytes == known_.stampsText ? known_.stamps : QJsonDocument::fromJson(changes.bytes).object();
        image.stampsText = std::move(changes.bytes);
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
    const bool same = image.kind == known_.kind && image.bytes == known_.bytes && image.stamps == known_.stamps;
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
    // Changes still waiting for the lock stay on top of what the file now holds, unless
    // the file's change of that setting came later.
    platform::changestamps::noteSeen(known_.stamps);
    for (auto it = pending_.begin(); it != pending_.end();) {
        dropSupersededLocked(*it);
        it = it->empty() ? pending_.erase(it) : it + 1;
    }
    if (pending_.empty())
        setPendingLocked(false);
    base_ = std::move(next);
    AppConfig shown = pending_.empty() ? base_ : withEdits(base_, pending_);
    if (shown == cachedConfig_)
        return false;
    cachedConfig_ = std::move(shown);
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

int PersistenceStore::addRefusalObserver(std::function<void(const Refusal&)> observer)
{
    const std::lock_guard<std::mutex> guard(observersMutex_);
    const int token = nextObserverToken_++;
    refusalObservers_.emplace(token, std::move(observer));
    return token;
}

void PersistenceStore::removeRefusalObserver(int token)
{
    const std::lock_guard<std::mutex> guard(observersMutex_);
    refusalObservers_.erase(token);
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
    std::vector<Refusal> refused;
    queue_.sync([&] {
        try {
            job();
        } catch (...) {
            failure = std::current_exception();
        }
        changed = std::exchange(changedSinceNotify_, false);
        refused = std::exchange(refusalsToReport_, {});
    });
    if (changed)
        const_cast<PersistenceStore*>(this)->notifyObservers();
    if (!refused.empty()) {
        std::vector<std::function<void(const Refusal&)>> observers;
        {
            const std::lock_guard<std::mutex> guard(const_cast<std::mutex&>(observersMutex_));
            for (const auto& [token, observer] : refusalObservers_)
                observers.push_back(observer);
        }
        for (const Refusal& refusal : refused)
            for (const auto& observer : observers)
                observer(refusal);
    }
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
    const int64_t carried = platform::changestamps::carried();
    runJob([&] {
        const CarriedScope dated(carriedMadeAt_, carried);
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
    const int64_t carried = platform::changestamps::carried();
    runJob([&] {
        const CarriedScope dated(carriedMadeAt_, carried);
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
    // In the background mode nothing waits here: a change that finds the lock taken
    // waits in memory instead, so no caller (the window's thread) ever waits for
    // another process.
    const ExclusiveFileLock lock(lockPath_, backgroundSaving_ ? std::chrono::milliseconds(0) : lockTimeout_);
    // What the change would have set, for the refusal's report; a change that throws
    // here is simply refused, as it would have been without running.
    const auto wouldSet = [&] {
        AppConfig scratch = cachedConfig_;
        try {
            change(scratch);
        } catch (...) {
            return Edits();
        }
        return editsBetween(cachedConfig_, scratch);
    };
    // Saving over the other process's work could lose it, and a change kept only in
    // memory would be replaced by the file at the next change: without the lock the
    // change is refused. Only where no lock file can be made at all does it go on: no
    // save can reach the folder either, so the save refuses the change and says why.
    switch (lock.outcome()) {
    case ExclusiveFileLock::Outcome::held:
    case ExclusiveFileLock::Outcome::noFolder:
        break;
    case ExclusiveFileLock::Outcome::timedOut:
        if (backgroundSaving_)
            return deferLocked(change);
        [[fallthrough]];
    case ExclusiveFileLock::Outcome::unopenable:
    case ExclusiveFileLock::Outcome::failed:
        qWarning("Velmora: %s; a configuration change was not saved.", qPrintable(lock.refusal()));
        refuseLocked(lock.outcome() == ExclusiveFileLock::Outcome::timedOut ? Refusal::Kind::lockBusy
                                                                             : Refusal::Kind::lockUnusable,
                     lock.refusal(), wouldSet());
        return false;
    }
    // What saves killed before their rename left: with the lock held no save is under way.
    if (lock.held())
        platform::foundation::removeLeftoverTemporaries({filePath_, changesFilePath()});
    followDiskLocked(true);
    if (known_.kind == DiskImage::Kind::notAFile) {
        qWarning("Velmora: %s %s; a configuration change was not saved.",
                 qPrintable(QDir::toNativeSeparators(filePath_)), known_.bytes.constData());
        refuseLocked(Refusal::Kind::notAFile, QString::fromUtf8(known_.bytes), wouldSet());
        return false;
    }
    // Changes still pending are already in memory: saved with this one, in order.
    AppConfig candidate = cachedConfig_;
    change(candidate);
    // A NaN or infinity could never be written, so accepting one would make every
    // later save fail; the change is refused whole instead.
    if (containsNonFiniteNumber(candidate))
        return false;
    const AppConfig before = cachedConfig_;
    // The change takes effect only here, under the lock and on the newest file, which the
    // closure reads (a binding appended to a list another process just added to keeps
    // both): it is made now, after every change in the file.
    Edits edits = editsBetween(before, candidate);
    const int64_t madeAt = carriedMadeAt_ > 0 ? carriedMadeAt_ : platform::changestamps::next();
    for (Edit& edit : edits)
        edit.madeAt = madeAt;
    // A change that carries the date it was made at (a reading of another program's
    // change) may be older than the file's own change of a setting: that one stays.
    if (carriedMadeAt_ > 0) {
        const size_t all = edits.size();
        dropSupersededLocked(edits);
        if (edits.size() != all)
            candidate = withEdits(before, {edits});
    }
    if (commitLocked(candidate, stampsToWriteLocked(edits))) {
        base_ = cachedConfig_;
        if (!pending_.empty()) {
            pending_.clear();
            setPendingLocked(false);
        }
        return true;
    }
    const Edits lost = editsBetween(before, candidate);
    if (!pending_.empty())
        dropPendingLocked(lastSaveFailure_, lastSaveDetail_, lost);
    else
        refuseLocked(lastSaveFailure_, lastSaveDetail_, lost);
    return false;
}

bool PersistenceStore::deferLocked(const std::function<void(AppConfig&)>& change)
{
    // What another process saved is taken over as reads do; the file itself waits.
    followDiskLocked(false);
    AppConfig candidate = cachedConfig_;
    change(candidate);
    if (containsNonFiniteNumber(candidate))
        return false;
    Edits edits = editsBetween(cachedConfig_, candidate);
    if (edits.empty())
        return true;
    const int64_t madeAt = carriedMadeAt_ > 0 ? carriedMadeAt_ : platform::changestamps::next();
    for (Edit& edit : edits)
        edit.madeAt = madeAt;
    // A slider's run of values for one setting needs only its last one.
    if (!pending_.empty() && edits.size() == 1 && pending_.back().size() == 1 &&
        pending_.back().front().path == edits.front().path)
        pending_.back() = std::move(edits);
    else
        pending_.push_back(std::move(edits));
    cachedConfig_ = std::move(candidate);
    changedSinceNotify_ = true;
    setPendingLocked(true);
    return true;
}

void PersistenceStore::savePendingLocked(const platform::foundation::ExclusiveFileLock& lock)
{
    using platform::foundation::ExclusiveFileLock;
    if (pending_.empty())
        return;
    switch (lock.outcome()) {
    case ExclusiveFileLock::Outcome::held:
    case ExclusiveFileLock::Outcome::noFolder:
        break;
    case ExclusiveFileLock::Outcome::timedOut:
        return;
    case ExclusiveFileLock::Outcome::unopenable:
    case ExclusiveFileLock::Outcome::failed:
        qWarning("Velmora: %s; %d configuration change(s) were not saved.", qPrintable(lock.refusal()),
                 int(pending_.size()));
        dropPendingLocked(Refusal::Kind::lockUnusable, lock.refusal());
        return;
    }
    if (lock.held())
        platform::foundation::removeLeftoverTemporaries({filePath_, changesFilePath()});
    // The newest file with the pending changes on top, in the order they were made.
    followDiskLocked(true);
    if (known_.kind == DiskImage::Kind::notAFile) {
        qWarning("Velmora: %s %s; %d configuration change(s) were not saved.",
                 qPrintable(QDir::toNativeSeparators(filePath_)), known_.bytes.constData(), int(pending_.size()));
        dropPendingLocked(Refusal::Kind::notAFile, QString::fromUtf8(known_.bytes));
        return;
    }
    // Reading the newest file gave up the pending changes it holds later ones of.
    if (pending_.empty())
        return;
    const AppConfig candidate = cachedConfig_;
    if (!saveLocked(candidate, stampsToWriteLocked())) {
        dropPendingLocked(lastSaveFailure_, lastSaveDetail_);
        return;
    }
    base_ = candidate;
    pending_.clear();
    setPendingLocked(false);
}

void PersistenceStore::refuseLocked(Refusal::Kind kind, const QString& detail, Edits lost)
{
    // Nothing the user would miss: nothing to tell.
    if (lost.empty())
        return;
    refusalsToReport_.push_back({kind, detail, pathsOf({std::move(lost)})});
}

void PersistenceStore::dropPendingLocked(Refusal::Kind kind, const QString& detail, Edits alsoLost)
{
    std::vector<Edits> lost = std::exchange(pending_, {});
    if (!alsoLost.empty())
        lost.push_back(std::move(alsoLost));
    setPendingLocked(false);
    // Memory goes back to what the file keeps, so the window shows what is stored.
    if (!(cachedConfig_ == base_)) {
        cachedConfig_ = base_;
        changedSinceNotify_ = true;
    }
    if (!lost.empty())
        refusalsToReport_.push_back({kind, detail, pathsOf(lost)});
}

void PersistenceStore::setPendingLocked(bool pending)
{
    {
        const std::lock_guard<std::mutex> guard(retry_.mutex);
        retry_.pending = pending;
    }
    retry_.cv.notify_all();
    if (pending && !retrier_.joinable())
        retrier_ = std::thread([this] { retryLoop(); });
}

void PersistenceStore::retryLoop()
{
    using platform::foundation::ExclusiveFileLock;
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(retry_.mutex);
            retry_.cv.wait(guard, [this] { return retry_.stop || retry_.pending; });
            if (retry_.stop)
                return;
        }
        // Waited for outside the queue, so every call goes on meanwhile; the change
        // that gets the lock first saves whatever is pending.
        const ExclusiveFileLock lock(lockPath_, kRetrySlice);
        if (lock.outcome() == ExclusiveFileLock::Outcome::timedOut) {
            const std::lock_guard<std::mutex> guard(retry_.mutex);
            retry_.lastRefusal = lock.refusal();
            continue;
        }
        try {
            runJob([&] { savePendingLocked(lock); });
        } catch (...) {
            // Nothing in a save throws; a failure to allocate waits for the next try.
        }
    }
}

bool PersistenceStore::hasPendingChanges() const
{
    const std::lock_guard<std::mutex> guard(retry_.mutex);
    return retry_.pending;
}

std::optional<QString> PersistenceStore::finishPendingChanges(std::chrono::milliseconds bound)
{
    {
        std::unique_lock<std::mutex> guard(retry_.mutex);
        retry_.cv.wait_for(guard, bound, [this] { return !retry_.pending; });
        retry_.stop = true;
    }
    // The process is ending: no save may start after this (nor tell observers that are
    // going away); one under way finishes first.
    retry_.cv.notify_all();
    if (retrier_.joinable())
        retrier_.join();
    int count = 0;
    std::vector<QStringList> paths;
    runJob([&] {
        count = int(pending_.size());
        paths = pathsOf(pending_);
    });
    if (count == 0)
        return std::nullopt;
    QStringList named;
    for (const QStringList& path : paths)
        named << path.join(QLatin1Char('.'));
    return QStringLiteral("%1 stayed locked by another process; %2 configuration change(s) were not saved (%3)")
        .arg(QDir::toNativeSeparators(lockPath_))
        .arg(count)
        .arg(named.join(QStringLiteral(", ")));
}

// --- changes as settings ------------------------------------------------------------
// A pending change is kept as the settings it set, not as its closure: the closure may
// refer to its caller's variables, long gone when the lock comes free. Applied again
// on a newer file, it sets what it set then and leaves what others changed.

void PersistenceStore::diffInto(const QJsonValue& before, const QJsonValue& after, std::vector<PathStep>& path,
                                Edits& out)
{
    if (before == after)
        return;
    if (before.isObject() && after.isObject()) {
        const QJsonObject was = before.toObject();
        const QJsonObject is = after.toObject();
        for (auto it = was.begin(); it != was.end(); ++it) {
            if (!is.contains(it.key())) {
                path.push_back({it.key(), {}});
                out.push_back({path, std::nullopt});
                path.pop_back();
            }
        }
        for (auto it = is.begin(); it != is.end(); ++it) {
            path.push_back({it.key(), {}});
            if (was.contains(it.key()))
                diffInto(was.value(it.key()), it.value(), path, out);
            else
                out.push_back({path, it.value()});
            path.pop_back();
        }
        return;
    }
    if (before.isArray() && after.isArray()) {
        const QJsonArray was = before.toArray();
        const QJsonArray is = after.toArray();
        if (const std::optional<QString> identity = entryIdentity(was, is)) {
            std::map<QString, QJsonValue> earlier;
            for (const QJsonValue& entry : was)
                earlier.emplace(identityOf(entry, *identity), entry);
            QSet<QString> kept;
            for (const QJsonValue& entry : is)
                kept.insert(identityOf(entry, *identity));
            for (const auto& [id, entry] : earlier) {
                if (!kept.contains(id)) {
                    path.push_back({id, *identity});
                    out.push_back({path, std::nullopt});
                    path.pop_back();
                }
            }
            for (const QJsonValue& entry : is) {
                const QString id = identityOf(entry, *identity);
                path.push_back({id, *identity});
                if (const auto it = earlier.find(id); it != earlier.end())
                    diffInto(it->second, entry, path, out);
                else
                    out.push_back({path, entry});
                path.pop_back();
            }
            return;
        }
    }
    out.push_back({path, after});
}

bool PersistenceStore::applyEdit(QJsonValue& node, const Edit& edit, size_t step)
{
    if (step == edit.path.size()) {
        if (!edit.value)
            return false;
        node = *edit.value;
        return true;
    }
    const PathStep& at = edit.path[step];
    const bool last = step + 1 == edit.path.size();
    if (at.identity.isEmpty()) {
        if (!node.isObject())
            return false;
        QJsonObject object = node.toObject();
        if (last && !edit.value) {
            object.remove(at.name);
        } else {
            // A setting inside a record another process removed meanwhile goes with it.
            QJsonValue child = object.value(at.name);
            if (!last && child.isUndefined())
                return false;
            if (!applyEdit(child, edit, step + 1))
                return false;
            object.insert(at.name, child);
        }
        node = object;
        return true;
    }
    if (!node.isArray())
        return false;
    QJsonArray list = node.toArray();
    qsizetype index = -1;
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (identityOf(list.at(i), at.identity) == at.name) {
            index = i;
            break;
        }
    }
    if (last && !edit.value) {
        if (index >= 0)
            list.removeAt(index);
    } else if (index < 0) {
        if (!last)
            return false;
        list.append(*edit.value);
    } else {
        QJsonValue child = list.at(index);
        if (!applyEdit(child, edit, step + 1))
            return false;
        list.replace(index, child);
    }
    node = list;
    return true;
}

std::optional<QJsonObject> PersistenceStore::objectOfLocked(const AppConfig& config) const
{
    if (encoded_ && encoded_->config == config)
        return encoded_->object;
    std::optional<QJsonObject> object =
        encoded_ ? appConfigObject(config, encoded_->config, encoded_->object) : appConfigObject(config);
    if (object)
        encoded_ = Encoded{config, *object};
    return object;
}

PersistenceStore::Edits PersistenceStore::editsBetween(const AppConfig& before, const AppConfig& after) const
{
    Edits edits;
    const std::optional<QJsonObject> was = objectOfLocked(before);
    if (!was)
        return edits;
    const std::optional<QJsonObject> is = objectOfLocked(after);
    if (!is)
        return edits;
    std::vector<PathStep> path;
    diffInto(*was, *is, path, edits);
    return edits;
}

AppConfig PersistenceStore::withEdits(const AppConfig& base, const std::vector<Edits>& changes)
{
    QJsonValue root = jsonOf(base);
    std::optional<AppConfig> result = base;
    for (const Edits& change : changes) {
        // Each change whole or not at all: one that no longer fits the file's records
        // (a required member it would leave out) is left out.
        QJsonValue attempt = root;
        for (const Edit& edit : change)
            applyEdit(attempt, edit, 0);
        if (std::optional<AppConfig> decoded = decodeAppConfig(QJsonDocument(attempt.toObject()).toJson())) {
            root = std::move(attempt);
            result = std::move(decoded);
        }
    }
    return *result;
}

std::vector<QStringList> PersistenceStore::pathsOf(const std::vector<Edits>& changes)
{
    std::vector<QStringList> paths;
    for (const Edits& change : changes) {
        for (const Edit& edit : change) {
            QStringList path;
            for (const PathStep& step : edit.path)
                path << step.name;
            if (std::find(paths.begin(), paths.end(), path) == paths.end())
                paths.push_back(path);
        }
    }
    return paths;
}

bool PersistenceStore::commitLocked(AppConfig candidate, const QJsonObject& stamps)
{
    // A NaN or infinity could never be written, so accepting one would make every
    // later save fail; the change is refused whole instead.
    if (containsNonFiniteNumber(candidate))
        return false;
    // A change the file did not take is not kept either: the caller learns that it
    // was not saved, and memory never holds what a restart would lose.
    if (!saveLocked(candidate, stamps))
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

bool PersistenceStore::saveLocked(const AppConfig& config, const QJsonObject& stamps)
{
    // Why the folder cannot be made is the reason to give, not the write's "no such file".
    lastSaveFailure_ = Refusal::Kind::notWritten;
    if (const int error = platform::foundation::makeFolder(QFileInfo(filePath_).absolutePath())) {
        lastSaveDetail_ = qt_error_string(error);
        qWarning("Velmora: %s cannot be written (%s); a configuration change was not saved.",
                 qPrintable(QDir::toNativeSeparators(filePath_)), qPrintable(lastSaveDetail_));
        return false;
    }
    const std::optional<QJsonObject> object = objectOfLocked(config);
    const std::optional<QByteArray> data = object ? std::optional(encodeAppConfig(*object)) : std::nullopt;
    if (!data) {
        lastSaveDetail_ = QStringLiteral("a setting is not a finite number");
        return false;
    }
    // Never replace a file we could not read without keeping it first.
    if (!preserveUndecodableFileLocked()) {
        lastSaveDetail_ = QStringLiteral("the unreadable file cannot be kept aside");
        qWarning("Velmora: %s could not be read and cannot be kept aside; a configuration change was not saved.",
                 qPrintable(QDir::toNativeSeparators(filePath_)));
        return false;
    }
    // The dates first: a reader that finds them newer than the file sees the file's
    // replacement next. Both are synced together and renamed in that order, so a crash
    // leaves the new dates with the old file at worst, never the new file with the old
    // dates. A file whose rename fails gets its old dates back.
    using platform::foundation::FileReplacement;
    using platform::foundation::kNotARegularFile;
    using platform::foundation::replaceFailure;
    const QString changesPath = changesFilePath();
    const auto datesFile = [&changesPath](const QJsonObject& dates) {
        return FileReplacement{changesPath, QJsonDocument(dates).toJson()};
    };
    // Rewritten only when a date changed.
    bool newDates = stamps != known_.stamps;
    bool datesRefused = false;
    std::vector<FileReplacement> files;
    if (newDates)
        files.push_back(datesFile(stamps));
    files.push_back({filePath_, *data});
    platform::foundation::ReplaceResult result = platform::foundation::replaceFilesAtomically(files);
    if (newDates && result.error == kNotARegularFile && result.failedAt == 0) {
        // Something else stands at the dates' name (a folder, a pipe, a link to a device):
        // not ours to replace, and read as no dates, so the settings are saved without
        // them. Said once while it stays.
        const QString problem = replaceFailure(changesPath, result.error);
        if (problem != datesProblem_)
            qWarning("Velmora: %s %s; it is left as it is and the settings are saved without their dates.",
                     qPrintable(QDir::toNativeSeparators(changesPath)), qPrintable(problem));
        datesProblem_ = problem;
        datesRefused = true;
        newDates = false;
        files.erase(files.begin());
        result = platform::foundation::replaceFilesAtomically(files);
    } else if (newDates && !result.error) {
        datesProblem_.clear();
    }
    if (result.error) {
        const QString& failedPath = files[result.failedAt].path;
        if (newDates && result.replaced == 1)
            platform::foundation::replaceFilesAtomically({datesFile(known_.stamps)});
        // The file at fault is named: the dates' own failure is not the configuration's.
        lastSaveDetail_ = replaceFailure(failedPath, result.error);
        if (failedPath != filePath_)
            lastSaveDetail_ = QDir::toNativeSeparators(failedPath) + QStringLiteral(": ") + lastSaveDetail_;
        qWarning("Velmora: %s cannot be written (%s); a configuration change was not saved.",
                 qPrintable(QDir::toNativeSeparators(failedPath)), qPrintable(replaceFailure(failedPath, result.error)));
        return false;
    }
    known_.kind = DiskImage::Kind::bytes;
    known_.bytes = *data;
    // Dates that could not be written are none, as a reader finds them.
    if (datesRefused) {
        known_.stamps = QJsonObject();
        known_.stampsText.clear();
    } else if (newDates) {
        known_.stamps = stamps;
        known_.stampsText = files.front().data;
    }
    known_.stamp = stampOnDisk();
    return true;
}

QString PersistenceStore::changesFilePath() const
{
    return filePath_ + QStringLiteral(".changes");
}

QStringList PersistenceStore::stampPathOf(const Edit& edit)
{
    QStringList path;
    for (const PathStep& step : edit.path)
        path << step.name;
    return path;
}

void PersistenceStore::dropSupersededLocked(Edits& edits) const
{
    const auto superseded = [this](const Edit& edit) {
        return platform::changestamps::asOfNow(edit.madeAt) <= platform::changestamps::at(known_.stamps, stampPathOf(edit));
    };
    edits.erase(std::remove_if(edits.begin(), edits.end(), superseded), edits.end());
}

QJsonObject PersistenceStore::stampsToWriteLocked(const Edits& also) const
{
    QJsonObject stamps = known_.stamps;
    for (const Edits& change : pending_)
        for (const Edit& edit : change)
            platform::changestamps::put(stamps, stampPathOf(edit), edit.madeAt);
    for (const Edit& edit : also)
        platform::changestamps::put(stamps, stampPathOf(edit), edit.madeAt);
    return stamps;
}

} // namespace velmora
