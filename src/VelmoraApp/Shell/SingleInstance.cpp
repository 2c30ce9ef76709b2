#include "Shell/SingleInstance.h"

#include "Platform/Foundation.h"
#include "VelmoraAppDelegate.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace velmora::app {

namespace {
constexpr const char* kUrlPrefix = "url ";
constexpr const char* kShowSettingsLine = "show-settings";
constexpr const char* kEndLine = "end";
constexpr const char* kOkAnswer = "ok";
constexpr const char* kTooLargeAnswer = "too-large";

// The message is complete once its last line is exactly the end line; a URL line that
// merely ends in "end" does not count.
bool isComplete(const QByteArray& message)
{
    const QByteArray last = QByteArray(kEndLine) + '\n';
    return message == last || message.endsWith('\n' + last);
}

// What this process's configuration store reads and writes (see PersistenceStore),
// computed without creating the store: the hand-over runs before the app exists.
QString configurationFolder()
{
    const std::optional<QString> support = platform::foundation::applicationSupportDirectory();
    const QString base =
        support ? *support : platform::foundation::homeDirectory() + QStringLiteral("/Library/Application Support");
    return QFileInfo(base + QStringLiteral("/Velmora")).absoluteFilePath();
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Whether every launch can connect to a socket at `path`. bind() takes a path of up to
// 107 bytes, but QLocalSocket, which the launches connect with, keeps two bytes of the
// address for itself on Linux and refuses a longer path than 106 as a server not found:
// a name bound at 107 bytes would be reached by no launch at all.
bool fitsSocketAddress(const QString& path)
{
    return size_t(QFile::encodeName(path).size()) + 2 <= sizeof(sockaddr_un::sun_path);
}

// A real folder (no link) of this user's that nobody else may enter: the only kind of
// folder the socket and its locks are ever placed in, since whoever may write in a
// folder can put a socket of their own at the name a launch connects to.
bool isPrivateFolder(const QString& folder, QString* problem)
{
    struct stat info {};
    if (::lstat(QFile::encodeName(folder).constData(), &info) != 0) {
        *problem = QStringLiteral("cannot look at %1 (%2)").arg(folder, systemError(errno));
        return false;
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
        *problem = QStringLiteral("%1 is not a folder of this user's alone (it must be a folder, not a link, "
                                  "owned by this user with mode 0700)")
                       .arg(folder);
        return false;
    }
    return true;
}

// A private folder, made with mode 0700 when missing.
bool ensurePrivateFolder(const QString& folder, QString* problem)
{
    if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && errno != EEXIST) {
        *problem = QStringLiteral("cannot make %1 (%2)").arg(folder, systemError(errno));
        return false;
    }
    return isPrivateFolder(folder, problem);
}

// A lock file beside the socket: never a link followed, never an open that blocks (a
// FIFO), only a regular file of this user's.
int openLockFile(const QString& lockPath, QString* problem)
{
    const int fd = ::open(QFile::encodeName(lockPath).constData(),
                          O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        if (problem)
            *problem = QStringLiteral("cannot open the lock %1 (%2); nothing was run").arg(lockPath, systemError(errno));
        return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::getuid()) {
        ::close(fd);
        if (problem)
            *problem = QStringLiteral("the lock %1 is not a regular file of this user's; nothing was run").arg(lockPath);
        return -1;
    }
    return fd;
}

void ignoreWakeSignal(int) {}

// flock(LOCK_EX) that gives up after about `ms`: the caller sleeps in the kernel until
// the lock comes free or a timer signal aimed at this thread ends the wait. Nothing
// wakes in between, since waiters that wake every few milliseconds have been seen to
// starve the instance that is starting (in a session of its own) of a processor shared
// with a busy program, for a minute and more. 0 when the lock was taken, EWOULDBLOCK
// when the time ran out, else the error.
int lockWithin(int fd, int ms)
{
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        if (errno != EINTR)
            break;
    }
    if (errno != EWOULDBLOCK)
        return errno;
    if (ms <= 0)
        return EWOULDBLOCK;

    constexpr int kWakeSignal = SIGALRM;
    struct sigaction wake {};
    wake.sa_handler = ignoreWakeSignal;
    ::sigemptyset(&wake.sa_mask);
    wake.sa_flags = 0; // no SA_RESTART: the signal must end the wait
    struct sigaction previous {};
    ::sigaction(kWakeSignal, &wake, &previous);
    sigset_t unblocked;
    ::sigemptyset(&unblocked);
    ::sigaddset(&unblocked, kWakeSignal);
    sigset_t previousMask;
    ::pthread_sigmask(SIG_UNBLOCK, &unblocked, &previousMask);

    sigevent event {};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = kWakeSignal;
    event._sigev_un._tid = ::gettid();
    timer_t timer {};
    const QDeadlineTimer deadline(ms);
    const bool timed = ::timer_create(CLOCK_MONOTONIC, &event, &timer) == 0;
    if (timed) {
        // Repeating: a signal that comes just before the wait begins is followed by another.
        itimerspec period {};
        period.it_value.tv_sec = ms / 1000;
        period.it_value.tv_nsec = long(ms % 1000) * 1000000L;
        period.it_interval.tv_nsec = 50 * 1000000L;
        ::timer_settime(timer, 0, &period, nullptr);
    }
    int result = EWOULDBLOCK;
    for (;;) {
        // Without a timer the wait cannot be bounded in the kernel: look again now and then.
        if (::flock(fd, timed ? LOCK_EX : LOCK_EX | LOCK_NB) == 0) {
            result = 0;
            break;
        }
        const int error = errno;
        if (error != EINTR && error != EWOULDBLOCK) {
            result = error;
            break;
        }
        if (deadline.hasExpired())
            break;
        if (!timed)
            QThread::msleep(quint64(std::min<qint64>(deadline.remainingTime(), 100)));
    }
    if (timed)
        ::timer_delete(timer); // a signal it raised has been handled by now
    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    ::sigaction(kWakeSignal, &previous, nullptr);
    return result;
}

// The start-up lock file holds a number each new holder raises: waiting launches see
// from it that the queue ahead of them moves.
quint64 readHandOns(int fd)
{
    char text[32] = {};
    const ssize_t got = ::pread(fd, text, sizeof(text) - 1, 0);
    return got > 0 ? QByteArray(text, int(got)).trimmed().toULongLong() : 0;
}

void markHandOn(int fd)
{
    const QByteArray text = QByteArray::number(readHandOns(fd) + 1).rightJustified(20, '0') + '\n';
    [[maybe_unused]] const ssize_t written = ::pwrite(fd, text.constData(), size_t(text.size()), 0);
}

// Only "nothing there" or "nobody listens" means no instance; anything else (a full
// queue of a stopped instance, a timeout) means someone is.
bool nobodyListens(QLocalSocket::LocalSocketError error)
{
    return error == QLocalSocket::ServerNotFoundError || error == QLocalSocket::ConnectionRefusedError;
}

// Takes the name for a socket that is bound but not yet listening. Only a socket file
// nobody answers on (left by an instance that died) may be replaced; binding over a
// live instance's name would split the app in two.
bool bindName(const QString& serverName, BoundName& bound, QString* problem = nullptr)
{
    const auto fail = [&](const QString& reason) {
        if (problem)
            *problem = reason;
        return false;
    };
    const QByteArray path = QFile::encodeName(serverName);
    if (!fitsSocketAddress(serverName))
        return fail(QStringLiteral("the launch socket %1 is too long for a socket address").arg(serverName));
    struct stat info {};
    if (::lstat(path.constData(), &info) == 0) {
        QLocalSocket probe;
        probe.connectToServer(serverName);
        const bool connected = probe.waitForConnected(1000);
        const QLocalSocket::LocalSocketError error = probe.error();
        probe.abort();
        if (connected || !nobodyListens(error))
            return fail(QStringLiteral("another instance answers at %1").arg(serverName));
        ::unlink(path.constData());
    }

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return fail(QStringLiteral("cannot make the launch socket (%1)").arg(systemError(errno)));
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        const int error = errno;
        ::close(fd);
        return fail(QStringLiteral("cannot make the launch socket %1 (%2)").arg(serverName, systemError(error)));
    }
    // Nobody can connect before listen(), so tightening the mode now leaves no window.
    if (::chmod(path.constData(), 0600) != 0 || ::lstat(path.constData(), &info) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(path.constData());
        return fail(QStringLiteral("cannot restrict the launch socket %1 (%2)").arg(serverName, systemError(error)));
    }
    bound = {fd, info.st_ino, info.st_dev};
    return true;
}

// The name goes with the socket, unless it is no longer this socket's.
void closeBoundName(const QString& serverName, BoundName& bound)
{
    ::close(bound.fd);
    const QByteArray path = QFile::encodeName(serverName);
    struct stat info {};
    if (::lstat(path.constData(), &info) == 0 && info.st_ino == bound.inode && info.st_dev == bound.device)
        ::unlink(path.constData());
    bound = {};
}
} // namespace

QByteArray LaunchRequest::encode() const
{
    QByteArray out;
    for (const QUrl& url : urls) {
        const QByteArray encoded = url.toEncoded();
        if (encoded.contains('\n') || encoded.contains('\r'))
            continue;
        out += kUrlPrefix + encoded + '\n';
    }
    if (showSettings)
        out += QByteArray(kShowSettingsLine) + '\n';
    out += QByteArray(kEndLine) + '\n';
    return out;
}

LaunchRequest LaunchRequest::decode(const QByteArray& message)
{
    LaunchRequest request;
    for (const QByteArray& raw : message.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith(kUrlPrefix)) {
            const QUrl url = QUrl::fromEncoded(line.mid(int(qstrlen(kUrlPrefix))), QUrl::StrictMode);
            if (url.isValid() && !url.scheme().isEmpty())
                request.urls.push_back(url);
        } else if (line == kShowSettingsLine) {
            request.showSettings = true;
        }
    }
    return request;
}

LaunchURLs urlsFromArguments(const QStringList& arguments)
{
    // A scheme of two characters or more: "c:\..." style paths are not URLs.
    static const QRegularExpression schemePrefix(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]+:"));
    LaunchURLs result;
    for (const QString& argument : arguments) {
        if (argument.startsWith(QLatin1Char('-')) || !schemePrefix.match(argument).hasMatch())
            continue;
        const QUrl url(argument, QUrl::TolerantMode);
        if (url.isValid())
            result.urls.push_back(url);
        else
            result.unreadable.push_back(QStringLiteral("%1 (%2)").arg(argument, url.errorString()));
    }
    return result;
}

namespace {
// Qt's own command-line options (QGuiApplication, QApplication and the X11 platform), each
// written with one dash or two; Qt reads them itself.
const QStringList& qtOptionsWithValue()
{
    static const QStringList options{
        QStringLiteral("platform"),  QStringLiteral("platformpluginpath"), QStringLiteral("platformtheme"),
        QStringLiteral("plugin"),    QStringLiteral("qwindowgeometry"),    QStringLiteral("qwindowicon"),
        QStringLiteral("qwindowtitle"), QStringLiteral("session"),         QStringLiteral("display"),
        QStringLiteral("name"),      QStringLiteral("title"),              QStringLiteral("visual"),
        QStringLiteral("geometry"),  QStringLiteral("style"),              QStringLiteral("stylesheet"),
        QStringLiteral("qmljsdebugger")};
    return options;
}

const QStringList& qtFlags()
{
    static const QStringList flags{QStringLiteral("reverse"), QStringLiteral("widgetcount"), QStringLiteral("nograb"),
                                   QStringLiteral("dograb"),  QStringLiteral("sync"),        QStringLiteral("cmap"),
                                   QStringLiteral("testability")};
    return flags;
}

// The option's name without its dashes and any "=value"; empty for what is no option.
QString qtOptionName(const QString& argument, bool* hasValue)
{
    if (!argument.startsWith(QLatin1Char('-')))
        return {};
    QString name = argument.mid(argument.startsWith(QLatin1String("--")) ? 2 : 1);
    const qsizetype equals = name.indexOf(QLatin1Char('='));
    *hasValue = equals >= 0;
    if (equals >= 0)
        name.truncate(equals);
    return name;
}

bool isVelmoraURL(const QString& argument)
{
    return argument.section(QLatin1Char(':'), 0, 0).compare(QLatin1String("velmora"), Qt::CaseInsensitive) == 0 &&
           argument.contains(QLatin1Char(':'));
}

// Walks the arguments: calls `visit` with each one and whether it is a URL of this app;
// the value of a Qt option goes with its option.
template <typename Visit>
QStringList walkArguments(const QStringList& arguments, Visit visit)
{
    QStringList notUnderstood;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        if (argument == QLatin1String(VelmoraAppDelegate::kShowSettingsArgument) ||
            argument == QLatin1String(VelmoraAppDelegate::kSelfTestArgument)) {
            visit(argument, false);
            continue;
        }
        bool hasValue = false;
        const QString option = qtOptionName(argument, &hasValue);
        if (!option.isEmpty() && qtOptionsWithValue().contains(option)) {
            visit(argument, false);
            if (!hasValue) {
                if (i + 1 < arguments.size())
                    visit(arguments.at(++i), false);
                else
                    notUnderstood << argument;
            }
            continue;
        }
        if (!option.isEmpty() && !hasValue && qtFlags().contains(option)) {
            visit(argument, false);
            continue;
        }
        if (isVelmoraURL(argument)) {
            visit(argument, true);
            continue;
        }
        notUnderstood << argument;
    }
    return notUnderstood;
}
} // namespace

QStringList argumentsNotUnderstood(const QStringList& arguments)
{
    return walkArguments(arguments, [](const QString&, bool) {});
}

QStringList argumentsWithoutURLs(const QStringList& arguments)
{
    QStringList kept;
    walkArguments(arguments, [&kept](const QString& argument, bool isURL) {
        if (!isURL)
            kept << argument;
    });
    return kept;
}

QString SingleInstance::defaultServerName(QString* problem)
{
    const QByteArray key = QDir(configurationFolder()).filePath(QStringLiteral("config.json")).toUtf8();
    const QByteArray digest = QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(12);
    const QString file = QStringLiteral("velmora-%1-%2.sock").arg(::getuid()).arg(QString::fromLatin1(digest));

    // The runtime folder is read here rather than through QStandardPaths: without one, Qt
    // makes up a folder in the shared temporary folder, and when another user made that
    // first, it gives up and the socket would land in the shared folder itself.
    QString why;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty() || !QDir::isAbsolutePath(runtime)) {
        why = QStringLiteral("there is no runtime folder (XDG_RUNTIME_DIR)");
    } else if (QString unusable; !isPrivateFolder(runtime, &unusable)) {
        why = QStringLiteral("the runtime folder cannot be used (%1)").arg(unusable);
    } else {
        const QString preferred = QDir(runtime).filePath(file);
        if (fitsSocketAddress(preferred))
            return preferred;
        why = QStringLiteral("the launch socket %1 is too long for a socket address").arg(preferred);
    }

    // Every launch must still find the same short name, and nobody else may be able to
    // put a socket there first.
    const QString own = QStringLiteral("velmora-%1").arg(::getuid());
    QString reason;
    for (const QString& base : {QDir::tempPath(), QStringLiteral("/tmp")}) {
        const QString fallback = QDir(base).filePath(own);
        if (!fitsSocketAddress(QDir(fallback).filePath(file)))
            continue;
        if (ensurePrivateFolder(fallback, &reason))
            return QDir(fallback).filePath(file);
        break;
    }
    if (reason.isEmpty())
        reason = QStringLiteral("no folder gives a socket path short enough");
    if (problem)
        *problem = QStringLiteral("%1, and %2").arg(why, reason);
    return {};
}

SingleInstance::SingleInstance(QString serverName, QObject* parent)
    : QObject(parent), serverName_(std::move(serverName))
{
}

SingleInstance::~SingleInstance()
{
    stopListening();
    if (name_.fd >= 0)
        closeBoundName(serverName_, name_);
    unlockStartup();
    releaseInstanceLock();
}

bool SingleInstance::lockStartup(int idleLimitMs, QString* problem)
{
    if (lockFd_ >= 0)
        return true;
    const QString lockPath = serverName_ + QStringLiteral(".lock");
    const int fd = openLockFile(lockPath, problem);
    if (fd < 0)
        return false;
    // The limit runs from the last time the lock changed hands, not from this launch's
    // start: a long queue that moves is no reason to give up.
    constexpr int kLookMs = 1000;
    quint64 seen = readHandOns(fd);
    QDeadlineTimer idle(idleLimitMs);
    for (;;) {
        const int error = lockWithin(fd, int(std::clamp<qint64>(idle.remainingTime(), 1, kLookMs)));
        if (error == 0) {
            markHandOn(fd);
            lockFd_ = fd;
            return true;
        }
        if (error != EWOULDBLOCK) {
            ::close(fd);
            if (problem)
                *problem = QStringLiteral("cannot lock %1 (%2); nothing was run").arg(lockPath, systemError(error));
            return false;
        }
        if (const quint64 now = readHandOns(fd); now != seen) {
            seen = now;
            idle.setRemainingTime(idleLimitMs);
        } else if (idle.hasExpired()) {
            break;
        }
    }
    ::close(fd);
    if (problem)
        *problem = QStringLiteral("the launch ahead of this one has held the start-up lock for %1 s without "
                                  "handing it on; nothing was run")
                       .arg(idleLimitMs / 1000);
    return false;
}

void SingleInstance::unlockStartup()
{
    if (lockFd_ < 0)
        return;
    // Closing the last descriptor releases the lock; the file stays, so that no launch
    // ever locks a file another has just removed.
    ::close(lockFd_);
    lockFd_ = -1;
}

bool SingleInstance::adoptStartupLock(int descriptor)
{
    if (lockFd_ >= 0 || descriptor < 0)
        return false;
    // Only the very lock file at this name will do, and only while the lock on it is
    // held through this descriptor (taking it again through the same open file cannot
    // wait): a stray number in the environment must not pass for it.
    struct stat held {};
    struct stat named {};
    if (::fstat(descriptor, &held) != 0 || !S_ISREG(held.st_mode) ||
        ::lstat(QFile::encodeName(serverName_ + QStringLiteral(".lock")).constData(), &named) != 0 ||
        held.st_dev != named.st_dev || held.st_ino != named.st_ino || ::flock(descriptor, LOCK_EX | LOCK_NB) != 0)
        return false;
    ::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
    lockFd_ = descriptor;
    markHandOn(descriptor); // the launch that started this process handed the lock on
    return true;
}

SingleInstance::InstanceLock SingleInstance::takeInstanceLock(QString* problem, int waitMs)
{
    if (instanceLockFd_ >= 0)
        return InstanceLock::taken;
    const int fd = openLockFile(serverName_ + QStringLiteral(".instance"), problem);
    if (fd < 0)
        return InstanceLock::failed;
    const int error = lockWithin(fd, waitMs);
    if (error == 0) {
        instanceLockFd_ = fd;
        return InstanceLock::taken;
    }
    ::close(fd);
    if (error == EWOULDBLOCK)
        return InstanceLock::held;
    if (problem)
        *problem = QStringLiteral("cannot lock %1.instance (%2); nothing was run").arg(serverName_, systemError(error));
    return InstanceLock::failed;
}

void SingleInstance::releaseInstanceLock()
{
    if (instanceLockFd_ < 0)
        return;
    ::close(instanceLockFd_);
    instanceLockFd_ = -1;
}

bool SingleInstance::fits(const LaunchRequest& request)
{
    return request.encode().size() <= kMaxMessageBytes;
}

SingleInstance::Handover SingleInstance::forwardToRunningInstance(const LaunchRequest& request, int timeoutMs)
{
    if (!fits(request))
        return Handover::tooLarge;
    const QDeadlineTimer deadline(timeoutMs);
    QLocalSocket socket;
    socket.connectToServer(serverName_);
    if (!socket.waitForConnected(timeoutMs))
        return nobodyListens(socket.error()) ? Handover::noInstance : Handover::notAnswering;
    socket.write(request.encode());
    while (socket.bytesToWrite() > 0 && socket.state() == QLocalSocket::ConnectedState) {
        if (!socket.waitForBytesWritten(int(deadline.remainingTime())))
            break;
    }
    while (!socket.canReadLine()) {
        if (socket.state() != QLocalSocket::ConnectedState && socket.bytesAvailable() == 0)
            return Handover::failed;
        if (deadline.hasExpired() || !socket.waitForReadyRead(int(deadline.remainingTime()))) {
            if (socket.canReadLine())
                break;
            return socket.state() == QLocalSocket::ConnectedState ? Handover::notAnswering : Handover::failed;
        }
    }
    const QByteArray answer = socket.readLine().trimmed();
    socket.disconnectFromServer();
    if (answer == kOkAnswer)
        return Handover::delivered;
    if (answer == kTooLargeAnswer)
        return Handover::tooLarge;
    return Handover::failed;
}

QString SingleInstance::describe(Handover outcome, int timeoutMs)
{
    switch (outcome) {
    case Handover::delivered:
        return QStringLiteral("Velmora: handed over to the running instance");
    case Handover::noInstance:
        return QStringLiteral("Velmora: no running instance");
    case Handover::notAnswering:
        return QStringLiteral("Velmora: the running instance did not answer within %1 ms (stopped or busy); it may "
                              "still carry out the request once it goes on, so check before trying again; this "
                              "launch ends without starting a second one")
            .arg(timeoutMs);
    case Handover::tooLarge:
        return QStringLiteral("Velmora: the request is too large (at most %1 bytes); nothing was run").arg(kMaxMessageBytes);
    case Handover::failed:
        return QStringLiteral("Velmora: the running instance closed the connection without an answer; nothing was run");
    }
    return {};
}

bool SingleInstance::claim(QString* problem)
{
    return name_.fd >= 0 || bindName(serverName_, name_, problem);
}

bool SingleInstance::listen()
{
    if (server_)
        return true;
    if (!claim())
        return false;
    if (::listen(name_.fd, 128) != 0) {
        closeBoundName(serverName_, name_);
        return false;
    }
    // Answers come from a thread of their own, so a launch waits for an answer only as
    // long as the instance is stopped, never behind the work the main thread is doing.
    HandOverServer::Settings settings;
    settings.requestDeadlineMs = requestDeadlineMs_;
    settings.nameCheckMs = nameCheckMs_;
    server_ = new HandOverServer(serverName_, name_, settings, [this](const LaunchRequest& request) {
        {
            QMutexLocker locker(&acceptedMutex_);
            accepted_.push_back(request);
        }
        QMetaObject::invokeMethod(this, &SingleInstance::deliverAccepted, Qt::QueuedConnection);
    });
    name_ = {}; // the server owns the socket now
    serverThread_ = new QThread(this);
    serverThread_->setObjectName(QStringLiteral("launch hand-over"));
    server_->moveToThread(serverThread_);
    serverThread_->start();
    QMetaObject::invokeMethod(server_, &HandOverServer::start, Qt::BlockingQueuedConnection);
    return true;
}

void SingleInstance::stopListening()
{
    if (!server_)
        return;
    // Once this returns no launch is answered any more, and every one answered "ok" has
    // its request queued: the server queues a request before it answers.
    QMetaObject::invokeMethod(server_, &HandOverServer::stop, Qt::BlockingQueuedConnection);
    serverThread_->quit();
    serverThread_->wait();
    delete server_;
    server_ = nullptr;
    delete serverThread_;
    serverThread_ = nullptr;
}

void SingleInstance::deliverAccepted()
{
    for (;;) {
        LaunchRequest request;
        {
            QMutexLocker locker(&acceptedMutex_);
            if (accepted_.isEmpty())
                return;
            request = accepted_.takeFirst();
        }
        emit requestReceived(request);
    }
}

HandOverServer::HandOverServer(QString serverName, BoundName name, Settings settings,
                               std::function<void(const LaunchRequest&)> received)
    : serverName_(std::move(serverName)), name_(name), settings_(settings), received_(std::move(received))
{
}

void HandOverServer::start()
{
    nameCheck_ = new QTimer(this);
    nameCheck_->setInterval(settings_.nameCheckMs);
    connect(nameCheck_, &QTimer::timeout, this, &HandOverServer::checkName);
    acceptPause_ = new QTimer(this);
    acceptPause_->setSingleShot(true);
    connect(acceptPause_, &QTimer::timeout, this, [this] {
        if (notifier_)
            notifier_->setEnabled(true);
    });
    watch();
    nameCheck_->start();
}

void HandOverServer::stop()
{
    delete notifier_;
    notifier_ = nullptr;
    if (name_.fd >= 0)
        closeBoundName(serverName_, name_);
    const QObjectList owned = children();
    qDeleteAll(owned);
    nameCheck_ = nullptr;
    acceptPause_ = nullptr;
    connections_.clear();
}

void HandOverServer::watch()
{
    notifier_ = new QSocketNotifier(qintptr(name_.fd), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &HandOverServer::acceptConnections);
}

// A socket file removed from under the instance (a cleaner of temporary files, a user)
// would let the next launch become a second instance.
void HandOverServer::checkName()
{
    struct stat info {};
    const bool ours = name_.fd >= 0 && ::lstat(QFile::encodeName(serverName_).constData(), &info) == 0 &&
                      S_ISSOCK(info.st_mode) && info.st_ino == name_.inode && info.st_dev == name_.device;
    if (!ours)
        listenAgain();
}

void HandOverServer::listenAgain()
{
    delete notifier_;
    notifier_ = nullptr;
    acceptPause_->stop();
    if (name_.fd >= 0)
        closeBoundName(serverName_, name_);
    // Tried again at the next check when the name cannot be taken now. The folder is
    // looked at again first: it may have been removed and made anew by someone else.
    if (QString unusable; !isPrivateFolder(QFileInfo(serverName_).absolutePath(), &unusable))
        return;
    if (!bindName(serverName_, name_))
        return;
    if (::listen(name_.fd, 128) != 0) {
        closeBoundName(serverName_, name_);
        return;
    }
    watch();
}

int HandOverServer::connectionCap() const
{
    // A share of the open-file limit, so that a flood of idle connections never takes the
    // descriptors the app needs for its own files.
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 64;
    return int(std::clamp<rlim_t>(limit.rlim_cur / 8, 4, 64));
}

void HandOverServer::dropLeastActive()
{
    if (connections_.isEmpty())
        return;
    auto* socket = static_cast<QLocalSocket*>(connections_.takeFirst());
    socket->abort();
    socket->deleteLater();
}

void HandOverServer::acceptConnections()
{
    // A bounded batch per wake-up, so a flood cannot keep the thread here.
    for (int accepted = 0; accepted < 64 && name_.fd >= 0; ++accepted) {
        const int fd = ::accept4(name_.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            while (connections_.size() >= connectionCap())
                dropLeastActive();
            adopt(fd);
            continue;
        }
        switch (errno) {
        case EAGAIN:
#if EAGAIN != EWOULDBLOCK
        case EWOULDBLOCK:
#endif
            return;
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
            continue;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            // Out of descriptors or memory: make room from the connections held, else
            // wait a moment; the socket keeps listening either way.
            if (!connections_.isEmpty()) {
                dropLeastActive();
                continue;
            }
            notifier_->setEnabled(false);
            acceptPause_->start(100);
            return;
        default:
            listenAgain();
            return;
        }
    }
}

void HandOverServer::adopt(int descriptor)
{
    auto* socket = new QLocalSocket(this);
    if (!socket->setSocketDescriptor(descriptor, QLocalSocket::ConnectedState, QIODevice::ReadWrite)) {
        ::close(descriptor);
        delete socket;
        return;
    }
    connections_.push_back(socket);
    connect(socket, &QObject::destroyed, this, [this, socket] { connections_.removeOne(socket); });
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    // One deadline for the whole request, never pushed back: a client that stops
    // half-way, never writes, or sends a byte now and then does not hold its connection.
    auto* deadline = new QTimer(socket);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    deadline->start(settings_.requestDeadlineMs);

    auto message = std::make_shared<QByteArray>();
    auto answered = std::make_shared<bool>(false);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket, message, answered] {
        if (connections_.removeOne(socket))
            connections_.push_back(socket);
        const QByteArray chunk = socket->readAll();
        // After the answer, the rest of an oversized message is read and dropped, so the
        // client can finish writing and read the answer.
        if (*answered)
            return;
        *message += chunk;
        if (message->size() > SingleInstance::kMaxMessageBytes) {
            *answered = true;
            message->clear();
            socket->write(QByteArray(kTooLargeAnswer) + '\n');
            socket->flush();
            return;
        }
        if (!isComplete(*message))
            return;
        *answered = true;
        const LaunchRequest request = LaunchRequest::decode(*message);
        message->clear();
        // Queued first: from the moment the launch reads "ok", the request is the
        // instance's to carry out, even if it stops listening right after.
        received_(request);
        socket->write(QByteArray(kOkAnswer) + '\n');
        socket->flush();
    });
}

} // namespace velmora::app
