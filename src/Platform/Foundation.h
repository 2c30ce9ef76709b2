#pragma once
// Stand-in for the Foundation file-system locations the library uses. Files
// themselves are real files read and written with Qt.
#include <QString>

#include <chrono>
#include <optional>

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

// An exclusive advisory lock (flock) on a lock file beside the data it guards, waited
// for up to a bound. The kernel drops it when its holder exits, however it exits, so a
// killed process never leaves it held and a lock file left behind (empty or not)
// blocks nobody.
class ExclusiveFileLock {
public:
    enum class Outcome {
        held,       // ours until this object goes
        timedOut,   // another process held it for the whole wait
        noFolder,   // no lock file can be made: its folder is missing or not writable,
                    // so nothing can be written beside it either
        unopenable, // the lock file is there but cannot be opened (another owner, no
                    // permission, no descriptors left)
        failed,     // flock itself failed (a file system without locks)
    };

    ExclusiveFileLock(const QString& path, std::chrono::milliseconds timeout);
    ~ExclusiveFileLock();
    ExclusiveFileLock(const ExclusiveFileLock&) = delete;
    ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

    Outcome outcome() const { return outcome_; }
    bool held() const { return outcome_ == Outcome::held; }
    // The system's words for what failed (noFolder, unopenable, failed).
    QString errorString() const;

private:
    int fd_ = -1;
    int error_ = 0;
    Outcome outcome_ = Outcome::failed;
};

// Test hooks.
void setApplicationSupportDirectoryAvailable(bool available);

} // namespace platform::foundation
