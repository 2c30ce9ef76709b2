#pragma once
// Stand-in for the Foundation file-system locations the library uses, and the careful
// reads, writes and locks of the files the programs keep. Files themselves are real.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <initializer_list>
#include <optional>
#include <vector>

namespace platform::foundation {

// The user's Application Support folder: $XDG_DATA_HOME, else ~/.local/share.
// None when a test made the system answer none.
std::optional<QString> applicationSupportDirectory();
QString homeDirectory();
QString temporaryDirectory();

// A per-user base folder named by an XDG variable ("XDG_DATA_HOME", "XDG_STATE_HOME",
// ...): its value when that is an absolute path, else `underHome` (".local/share", ...)
// in the home folder. The XDG rules make a relative value invalid, so one is ignored
// rather than read against whatever folder the program was started from.
QString xdgBaseDirectory(const char* variable, const QString& underHome);

// Replaces the file at `path` (or, when `path` is a link, the file it points to) with
// `data`: the bytes go to a new file beside it, which is synced and then renamed over
// it, so a reader sees the old file or the new one, never a part of either. Every
// write, the sync and the rename are checked, as a full disk or a size limit shows up
// in any of them; on a failure the new file is removed and the old one stays as it
// was. An existing file's permissions carry over. Returns the error number, 0 on
// success. The new file is named "<file name>.tmp-" + seven lower-case letters or
// digits, a name nothing else uses, so what a killed writer left can be recognised.
// Only a regular file is replaced, or nothing made into one: a folder, a pipe, a device
// or a socket at the path (or where a link leads), or a link to nothing, is left as it
// is and answered with kNotARegularFile, since renaming over it would destroy something
// that is not the programs' own (a device outside the folder, say).
int replaceFileAtomically(const QString& path, const QByteArray& data);
// Replaces several files, each as replaceFileAtomically does, and in the order given:
// every new file is written and synced first (all together, so the file system can flush
// them at once), then each is renamed over its file in turn, then their folders are
// synced. A crash therefore never leaves a later file replaced while an earlier one is
// not (the renames reach the disk in order on a journalling file system). On a failure
// nothing after the failing file is replaced; the files renamed before it (a rename
// failing midway) stay replaced.
struct FileReplacement {
    QString path;
    QByteArray data;
};
struct ReplaceResult {
    int error = 0;       // as replaceFileAtomically answers it, for the file at failedAt
    size_t failedAt = 0; // meaningful only with an error
    size_t replaced = 0; // how many files, from the first, were replaced
};
ReplaceResult replaceFilesAtomically(const std::vector<FileReplacement>& files);
// What replaceFileAtomically answers for a path that is no regular file; no error number.
inline constexpr int kNotARegularFile = -1;
// The words for a failure of replaceFileAtomically(path): the system's for an error
// number, and what stands there for kNotARegularFile ("is a named pipe, not a regular
// file", "leads to a character device, not a regular file", "is a link to nothing, not a
// regular file"). Callers put the path before them.
QString replaceFailure(const QString& path, int error);

// Removes the new files that replaceFileAtomically calls on `path` left behind when
// their process was killed: only regular files this user owns, named as its
// temporaries of that very file (beside the file a link points to, as those are). Call
// it only while holding the lock every writer of the file takes, so no save in progress
// loses its file.
void removeLeftoverTemporaries(const QString& path);
// The same for several files at once; the files in one folder share one look through it.
void removeLeftoverTemporaries(const QStringList& paths);

// Makes a folder with every missing folder above it. Returns 0 when it is there (made
// now or before), else the error number of the step that failed (EROFS on a read-only
// file system, ENOTDIR where a file stands in its place, ...).
int makeFolder(const QString& path);

// Reads a file the programs depend on without ever blocking or reading without end:
// the open does not wait (a named pipe or a device answers at once), and only a
// regular file of at most `maxSize` bytes is read.
struct FileContents {
    enum class Status {
        ok,         // `bytes` holds the whole file
        missing,    // nothing at the path (or a link to nothing)
        notAFile,   // a folder, pipe, device or socket: `kind` names it
        tooLarge,   // a regular file larger than the bound
        unreadable, // a regular file that cannot be opened or read: `error`
    };
    Status status = Status::missing;
    QByteArray bytes;
    int error = 0;
    QString kind;
    // What a caller reports: "is a folder, not a file", "cannot be read (…)", ...
    QString problem() const;
};
constexpr qint64 kMaxReadFileSize = 16 * 1024 * 1024;
FileContents readRegularFile(const QString& path, qint64 maxSize = kMaxReadFileSize);
// What stands at the path when it is not a regular file ("a folder", "a named pipe",
// "a character device", ...), following links; empty for a regular file or nothing.
QString nonFileKind(const QString& path);

// An exclusive advisory lock (flock) on a lock file beside the data it guards, waited
// for up to a bound. The kernel drops it when its holder exits, however it exits, so a
// killed process never leaves it held and a lock file left behind (empty or not)
// blocks nobody. The lock file is opened without waiting and without following a link,
// and must be a regular file: a pipe, a device or a link in its place is refused as a
// file that cannot be opened, so it can neither hang the program nor lock (or create)
// a file elsewhere. A missing folder is made first, as the data beside it needs it too.
// Waiters queue on a second file beside it ("<lock file>.turn"), so a busy writer coming
// straight back for the lock cannot starve a change already waiting; a waiter holding the
// turn that does not take a free lock (stopped, frozen) is passed over. Both files are
// made readable and writable by their owner only, as is a wider one of this user's.
class ExclusiveFileLock {
public:
    enum class Outcome {
        held,       // ours until this object goes
        timedOut,   // another process held it for the whole wait; a timeout of 0 makes
                    // one try, neither queueing nor waiting for the turn
        noFolder,   // no lock file can be made: its folder cannot be made or written,
                    // so nothing can be written beside it either
        unopenable, // the lock file is there but cannot be opened (another owner, no
                    // permission, no descriptors left) or is no regular file
        failed,     // flock itself failed (a file system without locks)
    };

    ExclusiveFileLock(const QString& path, std::chrono::milliseconds timeout);
    ~ExclusiveFileLock();
    ExclusiveFileLock(const ExclusiveFileLock&) = delete;
    ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

    Outcome outcome() const { return outcome_; }
    bool held() const { return outcome_ == Outcome::held; }
    // The system's words for what failed (noFolder, unopenable, failed). For noFolder
    // that is why the missing folder could not be made (a read-only file system, ...).
    QString errorString() const;
    // Why the lock is not held, naming the lock file itself, since that is the file a
    // user has to look at (another process holding it, or what stands in its place):
    // "<path> stayed locked by another process for 5000 ms", "<path> cannot be opened
    // (it is a named pipe, not a regular file)", or, when a waiter that does not take the
    // lock kept the turn and others took the lock first each time it was passed over,
    // "<path> could not be taken for 5000 ms: a waiting process that does not take it
    // kept its turn (<path>.turn), ...". Empty when held.
    QString refusal() const;

private:
    QString path_;
    std::chrono::milliseconds timeout_;
    int fd_ = -1;
    int error_ = 0;
    QString notAFile_; // what stood at the path instead of a regular file
    bool heldUpByTurn_ = false; // a waiter that does not take the lock kept the turn
    Outcome outcome_ = Outcome::failed;
};

// Checks, before a program reads or writes anything, the environment variables it takes
// folders and files from: those the library and the simulated system read (HOME,
// XDG_DATA_HOME, XDG_STATE_HOME, XDG_CONFIG_HOME, TMPDIR, VELMORA_SIM_STATE,
// VELMORA_SIM_WORLD) and the program's own, `programsOwn`. File names are decoded as
// UTF-8, so a value holding other bytes would name a different path (each stray byte
// becoming U+FFFD): the program would make and fill a folder nobody named and leave the
// named one untouched. Returns, for the first such variable, one line naming it and
// showing its value with the stray bytes written as \xNN; none when every value can be
// used. An unset or empty variable is fine: the programs then use their default.
std::optional<QString> pathVariableProblem(std::initializer_list<const char*> programsOwn = {});

// Test switch (docs/ARCHITECTURE.md): when `variable` names a folder, leaves a file
// "ready-<pid>" in it and waits until a file "go" appears there (at most a minute), so
// a test can release many processes at the same moment and know they all ran side by
// side. Nothing happens when the variable is unset.
void waitAtTestBarrier(const char* variable);

// Test hooks.
void setApplicationSupportDirectoryAvailable(bool available);

} // namespace platform::foundation
