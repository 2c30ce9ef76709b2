#include "Shell/SingleInstance.h"

#include "Platform/Foundation.h"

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
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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

// A socket address holds a path of at most 107 bytes; a longer one can be neither bound
// nor connected to.
bool fitsSocketAddress(const QString& path)
{
    return size_t(QFile::encodeName(path).size()) < sizeof(sockaddr_un::sun_path);
}

// A folder that only this user can use: made with mode 0700 when missing, and when it
// is there already, a real folder (no link) of this user's that nobody else may enter.
bool ensurePrivateFolder(const QString& folder, QString* problem)
{
    const QByteArray path = QFile::encodeName(folder);
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) {
        *problem = QStringLiteral("cannot make %1 (%2)").arg(folder, systemError(errno));
        return false;
    }
    struct stat info {};
    if (::lstat(path.constData(), &info) != 0) {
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

QString SingleInstance::defaultServerName(QString* problem)
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    const QByteArray key = QDir(configurationFolder()).filePath(QStringLiteral("config.json")).toUtf8();
    const QByteArray digest = QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(12);
    const QString file = QStringLiteral("velmora-%1-%2.sock").arg(::getuid()).arg(QString::fromLatin1(digest));
    const QString preferred = QDir(folder).filePath(file);
    if (fitsSocketAddress(preferred))
        return preferred;

    // A runtime folder deep in a long path: every launch must still find the same short
    // name, and nobody else may be able to put a socket there first.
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
        *problem = QStringLiteral("the launch socket %1 is too long for a socket address, and %2").arg(preferred, reason);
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
}

bool SingleInstance::lockStartup(int timeoutMs, QString* problem)
{
    if (lockFd_ >= 0)
        return true;
    const QString lockPath = serverName_ + QStringLiteral(".lock");
    const int fd = ::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (problem)
            *problem = QStringLiteral("cannot open the start-up lock %1 (%2); nothing was run").arg(lockPath, systemError(errno));
        return false;
    }
    // Polled at a short, even pace: waiting launches go on as soon as the instance that
    // is starting answers requests, not after a growing back-off.
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            lockFd_ = fd;
            return true;
        }
        const int error = errno;
        if (error != EWOULDBLOCK && error != EINTR) {
            ::close(fd);
            if (problem)
                *problem = QStringLiteral("cannot lock %1 (%2); nothing was run").arg(lockPath, systemError(error));
            return false;
        }
        if (deadline.hasExpired())
            break;
        QThread::msleep(10);
    }
    ::close(fd);
    if (problem)
        *problem = QStringLiteral("another launch is still starting; nothing was run");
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
        return QStringLiteral("Velmora: the running instance closed the connection without an answer");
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
    settings.idleTimeoutMs = idleTimeoutMs_;
    settings.nameCheckMs = nameCheckMs_;
    server_ = new HandOverServer(serverName_, name_, settings, [this](const LaunchRequest& request) {
        QMetaObject::invokeMethod(this, [this, request] { emit requestReceived(request); }, Qt::QueuedConnection);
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
    QMetaObject::invokeMethod(server_, &HandOverServer::stop, Qt::BlockingQueuedConnection);
    serverThread_->quit();
    serverThread_->wait();
    delete server_;
    server_ = nullptr;
    delete serverThread_;
    serverThread_ = nullptr;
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
    // Tried again at the next check when the name cannot be taken now.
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
    // A client that stops half-way (or never writes) does not hold its connection.
    auto* idle = new QTimer(socket);
    idle->setSingleShot(true);
    connect(idle, &QTimer::timeout, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    idle->start(settings_.idleTimeoutMs);

    auto message = std::make_shared<QByteArray>();
    auto answered = std::make_shared<bool>(false);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket, idle, message, answered] {
        idle->start();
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
        socket->write(QByteArray(kOkAnswer) + '\n');
        socket->flush();
        received_(request);
    });
}

} // namespace velmora::app
