#include "Platform/Foundation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStandardPaths>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace platform::foundation {

namespace {
std::atomic<bool> g_appSupportAvailable{true};

QString kindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISFIFO(mode))
        return QStringLiteral("a named pipe");
    if (S_ISCHR(mode))
        return QStringLiteral("a character device");
    if (S_ISBLK(mode))
        return QStringLiteral("a block device");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    if (S_ISLNK(mode))
        return QStringLiteral("a symbolic link");
    return QStringLiteral("no regular file");
}

// Closes a descriptor on every way out.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Closes now, reporting the error a delayed write may only show here.
    int close()
    {
        const int result = ::close(fd_);
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

} // namespace

QString FileContents::problem() const
{
    switch (status) {
    case Status::ok:
        return {};
    case Status::missing:
        return QStringLiteral("file not found");
    case Status::notAFile:
        return QStringLiteral("is %1, not a file").arg(kind);
    case Status::tooLarge:
        return QStringLiteral("is larger than %1 MiB").arg(kMaxReadFileSize / (1024 * 1024));
    case Status::unreadable:
        return QStringLiteral("cannot be read (%1)").arg(qt_error_string(error));
    }
    return {};
}

QString nonFileKind(const QString& path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0 || S_ISREG(info.st_mode))
        return {};
    return kindOf(info.st_mode);
}

FileContents readRegularFile(const QString& path, qint64 maxSize)
{
    FileContents contents;
    const QByteArray native = QFile::encodeName(path);
    // Without O_NONBLOCK, opening a named pipe waits for a writer that may never come.
    const Descriptor fd(::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR)
            return contents; // missing
        // A socket cannot be opened at all: say what it is rather than why.
        if (const QString kind = nonFileKind(path); !kind.isEmpty()) {
            contents.status = FileContents::Status::notAFile;
            contents.kind = kind;
            return contents;
        }
        contents.status = FileContents::Status::unreadable;
        contents.error = error;
        return contents;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        contents.status = FileContents::Status::unreadable;
        contents.error = errno;
        return contents;
    }
    if (!S_ISREG(info.st_mode)) {
        contents.status = FileContents::Status::notAFile;
        contents.kind = kindOf(info.st_mode);
        return contents;
    }
    if (info.st_size > maxSize) {
        contents.status = FileContents::Status::tooLarge;
        return contents;
    }
    // Read to the end, which may lie past the size seen if the file grows meanwhile,
    // but never past the bound.
    QByteArray bytes;
    bytes.resize(qsizetype(info.st_size) + 1);
    qsizetype total = 0;
    for (;;) {
        if (total == bytes.size()) {
            if (total > maxSize) {
                contents.status = FileContents::Status::tooLarge;
                return contents;
            }
            bytes.resize(std::min<qsizetype>(bytes.size() * 2, qsizetype(maxSize) + 1));
        }
        const ssize_t n = ::read(fd.get(), bytes.data() + total, size_t(bytes.size() - total));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            contents.status = FileContents::Status::unreadable;
            contents.error = errno;
            return contents;
        }
        if (n == 0)
            break;
        total += n;
    }
    if (total > maxSize) {
        contents.status = FileContents::Status::tooLarge;
        return contents;
    }
    bytes.truncate(total);
    contents.status = FileContents::Status::ok;
    contents.bytes = std::move(bytes);
    return contents;
}

namespace {

// The new file of a replacement: "<name>.tmp-" and seven base-36 digits.
constexpr char kTemporaryMarker[] = ".tmp-";
constexpr int kTemporaryNameLength = 7;
constexpr quint64 kTemporaryNames = 78364164096ull; // 36^7

// What a replacement of a path writes: the file there, or the one a link (or a chain of
// links) leads to, so a link stays a link; `problem` instead when that is no regular file.
struct Replaced {
    QByteArray native; // the file written; empty with a problem
    QString problem;
    int error = 0; // the system's, when what a link leads to cannot be looked at
    bool exists = false;
    struct stat info {};
};

Replaced replacedFile(const QString& path)
{
    Replaced replaced;
    const QByteArray given = QFile::encodeName(QFileInfo(path).absoluteFilePath());
    struct stat link {};
    const bool isLink = ::lstat(given.constData(), &link) == 0 && S_ISLNK(link.st_mode);
    if (::stat(given.constData(), &replaced.info) == 0) {
        if (!S_ISREG(replaced.info.st_mode)) {
            replaced.problem = isLink ? QStringLiteral("leads to %1, not a regular file").arg(kindOf(replaced.info.st_mode))
                                      : QStringLiteral("is %1, not a regular file").arg(kindOf(replaced.info.st_mode));
            return replaced;
        }
        replaced.exists = true;
        if (!isLink) {
            replaced.native = given;
            return replaced;
        }
        // Renamed over beside the file itself: every link on the way stays as it is.
        if (char* real = ::realpath(given.constData(), nullptr)) {
            replaced.native = real;
            ::free(real);
            return replaced;
        }
        replaced.error = errno;
        return replaced;
    }
    const int error = errno;
    // Writing through a link to nothing would make a file wherever it points, which
    // nobody asked for; a link that loops leads nowhere either.
    if (isLink && (error == ENOENT || error == ENOTDIR || error == ELOOP)) {
        replaced.problem = QStringLiteral("is a link to nothing, not a regular file");
        return replaced;
    }
    if (isLink) {
        replaced.error = error;
        return replaced;
    }
    replaced.native = given; // nothing there yet (or out of reach, which the write reports)
    return replaced;
}

} // namespace

QString replaceFailure(const QString& path, int error)
{
    if (error != kNotARegularFile)
        return qt_error_string(error);
    // Looked at again: the kind is part of the words, not of the number.
    const QString problem = replacedFile(path).problem;
    return problem.isEmpty() ? QStringLiteral("was not a regular file") : problem;
}

int replaceFileAtomically(const QString& path, const QByteArray& data)
{
    return replaceFilesAtomically({{path, data}}).error;
}

ReplaceResult replaceFilesAtomically(const std::vector<FileReplacement>& files)
{
    struct NewFile {
        QByteArray target;
        QByteArray temporary; // empty once renamed over its target
        std::unique_ptr<Descriptor> file;
    };
    std::vector<NewFile> written;
    written.reserve(files.size());
    ReplaceResult result;
    // The folders of the files renamed so far reach the disk with their new names.
    const auto syncFolders = [&written](size_t renamed) {
        QList<QByteArray> folders;
        for (size_t i = 0; i < renamed; ++i) {
            const QByteArray folder = QFile::encodeName(QFileInfo(QFile::decodeName(written[i].target)).absolutePath());
            if (folders.contains(folder))
                continue;
            folders << folder;
            const Descriptor directory(::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (directory.get() >= 0)
                (void)::fsync(directory.get());
        }
    };
    const auto failed = [&](size_t at, int error) {
        for (const NewFile& file : written)
            if (!file.temporary.isEmpty())
                ::unlink(file.temporary.constData());
        syncFolders(result.replaced);
        result.error = error;
        result.failedAt = at;
        return result;
    };

    for (size_t i = 0; i < files.size(); ++i) {
        const Replaced target = replacedFile(files[i].path);
        if (target.error)
            return failed(i, target.error);
        if (target.native.isEmpty())
            return failed(i, kNotARegularFile);
        QByteArray temporary;
        int fd = -1;
        for (int attempt = 0; fd < 0; ++attempt) {
            temporary = target.native + kTemporaryMarker +
                        QByteArray::number(QRandomGenerator::global()->bounded(kTemporaryNames), 36)
                            .rightJustified(kTemporaryNameLength, '0');
            fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
            if (fd < 0 && (errno != EEXIST || attempt >= 100))
                return failed(i, errno);
        }
        written.push_back({target.native, temporary, std::make_unique<Descriptor>(fd)});
        if (target.exists)
            (void)::fchmod(fd, target.info.st_mode & 07777);
        const char* next = files[i].data.constData();
        qsizetype left = files[i].data.size();
        while (left > 0) {
            const ssize_t n = ::write(fd, next, size_t(left));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return failed(i, errno);
            }
            next += n;
            left -= n;
        }
        // Sent towards the disk now, so the syncs below wait for every file's data at
        // once and one flush of the file system's journal can serve them all.
        (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    // A file system may only report that the data did not fit when it is synced or closed.
    for (size_t i = 0; i < written.size(); ++i)
        if (::fsync(written[i].file->get()) != 0)
            return failed(i, errno);
    for (size_t i = 0; i < written.size(); ++i)
        if (written[i].file->close() != 0)
            return failed(i, errno);
    // In the order given: the renames reach the disk in that order, so a crash never
    // leaves a later file replaced and an earlier one not.
    for (size_t i = 0; i < written.size(); ++i) {
        if (::rename(written[i].temporary.constData(), written[i].target.constData()) != 0)
            return failed(i, errno);
        written[i].temporary.clear();
        result.replaced = i + 1;
    }
    syncFolders(written.size());
    return result;
}

void removeLeftoverTemporaries(const QString& path)
{
    removeLeftoverTemporaries(QStringList{path});
}

void removeLeftoverTemporaries(const QStringList& paths)
{
    // The temporaries' names beside each file, by folder: one look through a folder
    // serves every file in it.
    std::vector<std::pair<QByteArray, QList<QByteArray>>> folders;
    for (const QString& path : paths) {
        const Replaced replaced = replacedFile(path);
        // Nothing is written beside what is no regular file; leftovers are looked for
        // beside the file itself (where a link leads).
        if (replaced.native.isEmpty())
            continue;
        const qsizetype slash = replaced.native.lastIndexOf('/');
        const QByteArray folder = slash > 0 ? replaced.native.left(slash) : QByteArray("/");
        const QByteArray prefix = replaced.native.mid(slash + 1) + kTemporaryMarker;
        const auto it = std::find_if(folders.begin(), folders.end(), [&](const auto& f) { return f.first == folder; });
        if (it == folders.end())
            folders.push_back({folder, {prefix}});
        else if (!it->second.contains(prefix))
            it->second << prefix;
    }
    for (const auto& [folder, prefixes] : folders) {
        DIR* directory = ::opendir(folder.constData());
        if (!directory)
            continue;
        while (const dirent* entry = ::readdir(directory)) {
            const QByteArrayView name(entry->d_name);
            const bool ours = std::any_of(prefixes.begin(), prefixes.end(), [&name](const QByteArray& prefix) {
                if (name.size() != prefix.size() + kTemporaryNameLength || !name.startsWith(prefix))
                    return false;
                const QByteArrayView suffix = name.sliced(prefix.size());
                return std::all_of(suffix.begin(), suffix.end(),
                                   [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
            });
            if (!ours)
                continue;
            // Only a regular file of this user's own: a shared folder can hold another
            // user's file of that name, which is not ours to remove.
            struct stat info {};
            if (::fstatat(::dirfd(directory), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(info.st_mode) && info.st_uid == ::geteuid())
                ::unlinkat(::dirfd(directory), entry->d_name, 0);
        }
        ::closedir(directory);
    }
}

int makeFolder(const QString& path)
{
    const QByteArray native = QFile::encodeName(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
    struct stat info {};
    if (::stat(native.constData(), &info) == 0)
        return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
    // Each missing folder from the top down, so the error is that of the first one that
    // cannot be made; one made meanwhile by another process is as good.
    for (qsizetype at = 1; at <= native.size(); ++at) {
        if (at < native.size() && native[at] != '/')
            continue;
        const QByteArray step = native.left(at);
        if (::mkdir(step.constData(), 0777) == 0 || errno == EEXIST) {
            if (::stat(step.constData(), &info) != 0)
                return errno;
            if (!S_ISDIR(info.st_mode))
                return ENOTDIR;
            continue;
        }
        const int error = errno;
        // A folder that exists but cannot be made again (no write access above it, a
        // read-only file system) is fine.
        if (::stat(step.constData(), &info) == 0 && S_ISDIR(info.st_mode))
            continue;
        return error;
    }
    return 0;
}

void waitAtTestBarrier(const char* variable)
{
    const QString folder = qEnvironmentVariable(variable);
    if (folder.isEmpty())
        return;
    QFile ready(QDir(folder).filePath(QStringLiteral("ready-%1").arg(::getpid())));
    if (!ready.open(QIODevice::WriteOnly))
        return;
    ready.close();
    const QString go = QDir(folder).filePath(QStringLiteral("go"));
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
         std::chrono::steady_clock::now() < deadline;) {
        if (QFileInfo::exists(go))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::optional<QString> applicationSupportDirectory()
{
    if (!g_appSupportAvailable.load())
        return std::nullopt;
    return xdgBaseDirectory("XDG_DATA_HOME", QStringLiteral(".local/share"));
}

QString homeDirectory()
{
    const QByteArray home = qgetenv("HOME");
    if (!home.isEmpty())
        return QString::fromLocal8Bit(home);
    return QDir::homePath();
}

QString temporaryDirectory()
{
    return QDir::tempPath();
}

QString xdgBaseDirectory(const char* variable, const QString& underHome)
{
    const QString value = QString::fromLocal8Bit(qgetenv(variable));
    if (!value.isEmpty() && QDir::isAbsolutePath(value))
        return value;
    return QDir(homeDirectory()).filePath(underHome);
}

namespace {

// Closes its descriptor when it goes (releasing any lock taken through it).
class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }
    void reset()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Lock and turn files are opened only by their owner: a read-only open is enough to take
// a lock, so one another user could open would let that user refuse every save. A file
// of this user's made before with a wider mode is narrowed likewise, through the open
// descriptor (never by name, which another user's folder could swap meanwhile); one of
// another user's is left as it is, as it is not ours to change.
constexpr mode_t kLockFileMode = 0600;

void keepToOwner(int fd, const struct stat& info)
{
    if (info.st_uid == ::geteuid() && (info.st_mode & 077) != 0)
        (void)::fchmod(fd, info.st_mode & 0700);
}

// The waiters' queue file beside a lock file, opened like the lock file itself (no link
// followed, no waiting); -1 where it cannot be opened or is no regular file.
int openTurnFile(const QString& path, int flags)
{
    const QByteArray native = QFile::encodeName(path);
    int fd = ::open(native.constData(), O_RDWR | O_CREAT | flags, kLockFileMode);
    if (fd < 0 && errno != ELOOP)
        fd = ::open(native.constData(), O_RDONLY | flags);
    struct stat info {};
    if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
        ::close(fd);
        fd = -1;
    }
    if (fd >= 0)
        keepToOwner(fd, info);
    return fd;
}

// Whether the process holding the flock on the open file `fd` is stopped (SIGSTOP,
// Ctrl+Z, a debugger): /proc/locks names each flock's holder by file and process. False
// when that cannot be told (no /proc, a holder in another process namespace).
bool lockHolderIsStopped(int fd)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return false;
    const FileContents locks = readRegularFile(QStringLiteral("/proc/locks"));
    if (locks.status != FileContents::Status::ok)
        return false;
    // "1: FLOCK  ADVISORY  WRITE 4242 fe:00:10952785 0 EOF"; a waiter blocked on the
    // lock has "->" after the number and holds nothing.
    const QByteArray file = QByteArray::number(major(info.st_dev), 16).rightJustified(2, '0') + ':' +
                            QByteArray::number(minor(info.st_dev), 16).rightJustified(2, '0') + ':' +
                            QByteArray::number(quint64(info.st_ino));
    for (const QByteArray& line : locks.bytes.split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 6 || fields[1] != "FLOCK" || fields[5] != file)
            continue;
        bool ok = false;
        const int pid = fields[4].toInt(&ok);
        if (!ok || pid <= 0)
            return false;
        const FileContents stat = readRegularFile(QStringLiteral("/proc/%1/stat").arg(pid), 64 * 1024);
        // "4242 (name) T ...": the name may hold anything, so the state follows the last ')'.
        const qsizetype close = stat.bytes.lastIndexOf(')');
        if (stat.status != FileContents::Status::ok || close < 0 || close + 2 >= stat.bytes.size())
            return false;
        const char state = stat.bytes[close + 2];
        return state == 'T' || state == 't';
    }
    return false;
}

// The lock is waited for in the real world: another process frees it in real time, so a
// virtual clock whose sleeps pass at once would only make a waiter spin.
using LockClock = std::chrono::steady_clock; // CLOCK_MONOTONIC, which the timer below runs on

// The signal that ends a wait in flock when its time is up: a real-time one, which nothing
// else in these programs uses, and taken only while nobody handles it. Its handler does
// nothing; it is installed without SA_RESTART, so it ends the wait. 0 when it cannot be had.
extern "C" void interruptLockWait(int) {}

int lockWaitSignal()
{
    static const int number = [] {
        const int candidate = SIGRTMIN + 4;
        struct sigaction current {};
        if (candidate > SIGRTMAX || ::sigaction(candidate, nullptr, &current) != 0 ||
            (current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL)
            return 0;
        struct sigaction action {};
        action.sa_handler = interruptLockWait;
        ::sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        return ::sigaction(candidate, &action, nullptr) == 0 ? candidate : 0;
    }();
    return number;
}

// flock waited for in the kernel, up to a point in time: the waiter sleeps until the lock
// is released (by whichever means: unlock, close, its holder's end) or a timer signals
// this thread, so a wait of hours costs no processor time and a freed lock is taken at
// once. Without the signal it falls back to looking every few milliseconds.
class LockWaiter {
public:
    LockWaiter() = default;
    ~LockWaiter()
    {
        if (timed_) {
            ::timer_delete(timer_);
            ::pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
        }
    }
    LockWaiter(const LockWaiter&) = delete;
    LockWaiter& operator=(const LockWaiter&) = delete;

    // flock(fd, operation) waited for until `until` at most: 0 once taken, EWOULDBLOCK
    // when the time ran out first, else flock's error.
    int lock(int fd, int operation, LockClock::time_point until)
    {
        for (;;) {
            if (::flock(fd, operation | LOCK_NB) == 0)
                return 0;
            if (errno == EINTR)
                continue;
            if (errno != EWOULDBLOCK)
                return errno;
            const auto now = LockClock::now();
            if (now >= until)
                return EWOULDBLOCK;
            if (!timerReady()) {
                std::this_thread::sleep_for(std::min<LockClock::duration>(until - now, kFallbackPace));
                continue;
            }
            arm(until);
            const int result = ::flock(fd, operation);
            const int error = errno;
            disarm();
            if (result == 0)
                return 0;
            if (error != EINTR)
                return error;
        }
    }

private:
    static constexpr auto kFallbackPace = std::chrono::milliseconds(10);
    // A signal that came just before the wait began (and so ended none) is followed by
    // another this much later, so a missed one only delays the end of a wait.
    static constexpr long kRepeatNanos = 20'000'000;

    bool timerReady()
    {
        if (tried_)
            return timed_;
        tried_ = true;
        const int signal = lockWaitSignal();
        if (signal == 0)
            return false;
        sigevent event {};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = signal;
        event._sigev_un._tid = ::gettid();
        if (::timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0)
            return false;
        // This thread may block the signal (a thread of a pool, say): the wait must hear it.
        sigset_t only;
        ::sigemptyset(&only);
        ::sigaddset(&only, signal);
        ::pthread_sigmask(SIG_UNBLOCK, &only, &previousMask_);
        timed_ = true;
        return true;
    }
    void arm(LockClock::time_point until)
    {
        const auto since = until.time_since_epoch();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
        itimerspec when {};
        when.it_value.tv_sec = static_cast<time_t>(seconds.count());
        when.it_value.tv_nsec = static_cast<long>(std::chrono::nanoseconds(since - seconds).count());
        when.it_interval.tv_nsec = kRepeatNanos;
        ::timer_settime(timer_, TIMER_ABSTIME, &when, nullptr);
    }
    void disarm()
    {
        // A signal sent before this has been handled already: it is not blocked here.
        const itimerspec off {};
        ::timer_settime(timer_, 0, &off, nullptr);
    }

    timer_t timer_ {};
    bool tried_ = false;
    bool timed_ = false;
    sigset_t previousMask_ {};
};

} // namespace

ExclusiveFileLock::ExclusiveFileLock(const QString& path, std::chrono::milliseconds timeout)
    : path_(path), timeout_(timeout)
{
    const QByteArray native = QFile::encodeName(path);
    // Neither waiting on a pipe nor following a link (which could create or lock a file
    // elsewhere, another user's included).
    constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    fd_ = ::open(native.constData(), O_RDWR | O_CREAT | kFlags, kLockFileMode);
    int createError = errno;
    if (fd_ < 0 && createError == ENOENT) {
        // Only the folder is missing: made here, or the reason it cannot be made (a
        // read-only file system, ...) is what a user has to hear, not "no such file".
        if (const int folderError = makeFolder(QFileInfo(path).absolutePath())) {
            error_ = folderError;
            outcome_ = Outcome::noFolder;
            return;
        }
        fd_ = ::open(native.constData(), O_RDWR | O_CREAT | kFlags, kLockFileMode);
        createError = errno;
    }
    if (fd_ < 0 && createError != ELOOP)
        fd_ = ::open(native.constData(), O_RDONLY | kFlags); // flock needs no write access
    struct stat info {};
    if (fd_ >= 0 && (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode))) {
        if (S_ISREG(info.st_mode) || info.st_mode == 0)
            error_ = errno; // fstat itself failed
        else
            notAFile_ = kindOf(info.st_mode);
        ::close(fd_);
        fd_ = -1;
        outcome_ = Outcome::unopenable;
        return;
    }
    if (fd_ < 0) {
        error_ = createError == ELOOP ? ELOOP : errno;
        const bool present = ::lstat(native.constData(), &info) == 0;
        if (present && S_ISLNK(info.st_mode))
            notAFile_ = kindOf(info.st_mode);
        const bool folderRefuses = createError == EACCES || createError == EPERM || createError == EROFS ||
                                   createError == ENOENT || createError == ENOTDIR;
        if (!present && folderRefuses) {
            error_ = createError;
            outcome_ = Outcome::noFolder;
        } else {
            outcome_ = Outcome::unopenable;
        }
        return;
    }
    keepToOwner(fd_, info);
    const auto start = LockClock::now();
    const auto deadline = start + timeout;
    // A process that waits queues first: only the holder of the turn file beside the
    // lock waits for the lock itself. A process that has just released the lock and comes
    // straight back for it (the next change of a busy writer) is running while a waiter
    // has yet to be woken, and without the queue it could win the lock again and again
    // until a waiter's bound ran out; with it, it waits behind the one already waiting.
    // The turn only orders waiters: when it cannot be had at all, the lock is waited for
    // directly. A try without waiting neither queues nor waits for the turn.
    UniqueFd turn(timeout.count() > 0 ? openTurnFile(path + QStringLiteral(".turn"), kFlags) : -1);
    bool haveTurn = turn.get() < 0;
    // Both waits sleep in the kernel (a stopped process may hold the lock for hours), and
    // the holder of the turn is woken the moment the lock is released. One that leaves a
    // free lock untaken is stopped (Ctrl+Z, a debugger) or frozen, and those behind it
    // would wait out their bounds for a lock nobody holds: they wake from their wait for
    // the turn now and then to look at the lock, and pass over a holder that is stopped,
    // or that left the lock free for far longer than a waiter that runs ever takes to
    // take it. A busy writer coming straight back finds the lock taken by then, so it
    // still queues behind a waiter that runs.
    constexpr auto kLookPace = std::chrono::milliseconds(50);
    constexpr auto kTurnPassedOver = std::chrono::milliseconds(500);
    constexpr auto kNotFree = LockClock::time_point::max();
    auto freeSince = kNotFree; // every look since then found the lock free
    auto nextLook = start;
    LockWaiter waiter;
    const auto take = [this] { return ::flock(fd_, LOCK_EX | LOCK_NB) == 0; };
    for (;;) {
        if (!haveTurn) {
            const int error = waiter.lock(turn.get(), LOCK_EX, std::min(nextLook, deadline));
            if (error == 0) {
                haveTurn = true;
            } else if (error != EWOULDBLOCK) {
                turn.reset();
                haveTurn = true;
            }
        }
        if (haveTurn) {
            const int error = waiter.lock(fd_, LOCK_EX, deadline);
            if (error == 0) {
                outcome_ = Outcome::held;
                return; // the turn goes with `turn`
            }
            if (error != EWOULDBLOCK) {
                error_ = error;
                outcome_ = Outcome::failed;
                return;
            }
        } else if (const auto now = LockClock::now(); now >= nextLook) {
            nextLook = now + kLookPace;
            // A shared lock taken and dropped at once tells whether the lock is free
            // without keeping it from the holder of the turn.
            if (::flock(fd_, LOCK_SH | LOCK_NB) == 0) {
                ::flock(fd_, LOCK_UN);
                if (freeSince == kNotFree)
                    freeSince = now;
                if (now - freeSince >= kTurnPassedOver || lockHolderIsStopped(turn.get())) {
                    if (take()) {
                        outcome_ = Outcome::held;
                        return;
                    }
                    heldUpByTurn_ = true; // another process took it first
                    freeSince = kNotFree;
                }
            } else if (errno == EWOULDBLOCK || errno == EINTR) {
                freeSince = kNotFree;
            }
        }
        if (LockClock::now() >= deadline) {
            // The bound is spent: a waiter still behind the turn tries the lock itself.
            if (!haveTurn && take()) {
                outcome_ = Outcome::held;
                return;
            }
            outcome_ = Outcome::timedOut;
            return;
        }
    }
}

ExclusiveFileLock::~ExclusiveFileLock()
{
    if (fd_ >= 0)
        ::close(fd_); // releases the lock
}

QString ExclusiveFileLock::errorString() const
{
    if (!notAFile_.isEmpty())
        return QStringLiteral("it is %1, not a regular file").arg(notAFile_);
    return qt_error_string(error_);
}

QString ExclusiveFileLock::refusal() const
{
    const QString lockFile = QDir::toNativeSeparators(path_);
    switch (outcome_) {
    case Outcome::held:
        return {};
    case Outcome::timedOut:
        if (heldUpByTurn_)
            return QStringLiteral("%1 could not be taken for %2 ms: a waiting process that does not take it kept "
                                  "its turn (%1.turn), and other processes held it whenever it was tried")
                .arg(lockFile)
                .arg(static_cast<long long>(timeout_.count()));
        return QStringLiteral("%1 stayed locked by another process for %2 ms")
            .arg(lockFile)
            .arg(static_cast<long long>(timeout_.count()));
    case Outcome::noFolder:
        return QStringLiteral("%1 cannot be made (%2)").arg(lockFile, errorString());
    case Outcome::unopenable:
        return QStringLiteral("%1 cannot be opened (%2)").arg(lockFile, errorString());
    case Outcome::failed:
        return QStringLiteral("%1 cannot be locked (%2)").arg(lockFile, errorString());
    }
    return {};
}

namespace {

// The length of the well-formed UTF-8 sequence at `at`, 0 when there is none: no
// overlong forms, no surrogates, nothing past U+10FFFF (what a strict decoder accepts).
qsizetype utf8SequenceLength(const QByteArray& bytes, qsizetype at)
{
    const auto byte = [&](qsizetype i) { return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0u; };
    const auto continuation = [&](qsizetype i) { return (byte(i) & 0xC0u) == 0x80u; };
    const unsigned lead = byte(at);
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return continuation(at + 1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        const unsigned second = byte(at + 1);
        const bool inRange = lead == 0xE0 ? second >= 0xA0 : lead == 0xED ? second <= 0x9F : true;
        return continuation(at + 1) && inRange && continuation(at + 2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        const unsigned second = byte(at + 1);
        const bool inRange = lead == 0xF0 ? second >= 0x90 : lead == 0xF4 ? second <= 0x8F : true;
        return continuation(at + 1) && inRange && continuation(at + 2) && continuation(at + 3) ? 4 : 0;
    }
    return 0;
}

} // namespace

std::optional<QString> pathVariableProblem(std::initializer_list<const char*> programsOwn)
{
    // Every variable the library or the simulated system takes a path from, directly
    // or through Qt (QDir::homePath reads HOME, QDir::tempPath TMPDIR).
    static constexpr const char* kLibraryVariables[] = {
        "HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "TMPDIR", "VELMORA_SIM_STATE", "VELMORA_SIM_WORLD",
    };
    const auto check = [](const char* variable) -> std::optional<QString> {
        const QByteArray value = qgetenv(variable);
        bool wellFormed = true;
        // Shown as text on one line: stray bytes and control characters as \xNN.
        QByteArray shown;
        for (qsizetype at = 0; at < value.size();) {
            const qsizetype length = utf8SequenceLength(value, at);
            const auto lead = static_cast<unsigned char>(value[at]);
            if (length == 0 || lead < 0x20 || lead == 0x7F) {
                wellFormed = wellFormed && length != 0;
                shown += "\\x" + QByteArray::number(lead, 16).toUpper().rightJustified(2, '0');
                at += 1;
                continue;
            }
            shown += value.mid(at, length);
            at += length;
        }
        if (wellFormed)
            return std::nullopt;
        return QStringLiteral("%1 is not valid UTF-8 (%2); only UTF-8 file names can be used")
            .arg(QString::fromLatin1(variable), QString::fromUtf8(shown));
    };
    for (const char* variable : kLibraryVariables) {
        if (std::optional<QString> problem = check(variable))
            return problem;
    }
    for (const char* variable : programsOwn) {
        if (std::optional<QString> problem = check(variable))
            return problem;
    }
    return std::nullopt;
}

void setApplicationSupportDirectoryAvailable(bool available)
{
    g_appSupportAvailable.store(available);
}

} // namespace platform::foundation
