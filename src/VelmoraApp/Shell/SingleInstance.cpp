#include "Shell/SingleInstance.h"

#include "Platform/Foundation.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTimer>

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

QString SingleInstance::defaultServerName()
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    const QByteArray key = QDir(configurationFolder()).filePath(QStringLiteral("config.json")).toUtf8();
    const QByteArray digest = QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(12);
    return QDir(folder).filePath(QStringLiteral("velmora-%1-%2.sock").arg(::getuid()).arg(QString::fromLatin1(digest)));
}

SingleInstance::SingleInstance(QString serverName, QObject* parent)
    : QObject(parent), serverName_(std::move(serverName)), server_(this)
{
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::acceptConnections);
}

SingleInstance::~SingleInstance()
{
    server_.close();
}

bool SingleInstance::lockStartup(int timeoutMs)
{
    if (!startupLock_) {
        startupLock_ = std::make_unique<QLockFile>(serverName_ + QStringLiteral(".lock"));
        // Only a launch that died leaves a stale lock; a slow start-up keeps it.
        startupLock_->setStaleLockTime(0);
    }
    return startupLock_->isLocked() || startupLock_->tryLock(timeoutMs);
}

void SingleInstance::unlockStartup()
{
    if (startupLock_)
        startupLock_->unlock();
}

SingleInstance::Handover SingleInstance::forwardToRunningInstance(const LaunchRequest& request, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    QLocalSocket socket;
    socket.connectToServer(serverName_);
    if (!socket.waitForConnected(timeoutMs)) {
        // Only an answer that nobody is there lets this launch take over; anything else
        // (a full queue of a stopped instance, a timeout) means someone is.
        const QLocalSocket::LocalSocketError error = socket.error();
        if (error == QLocalSocket::ServerNotFoundError || error == QLocalSocket::ConnectionRefusedError)
            return Handover::noInstance;
        return Handover::notAnswering;
    }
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
        return QStringLiteral("Velmora: the running instance did not answer within %1 ms (stopped or busy); "
                              "this launch ends without starting a second one")
            .arg(timeoutMs);
    case Handover::tooLarge:
        return QStringLiteral("Velmora: the request is too large for the running instance (at most %1 bytes); "
                              "nothing was run")
            .arg(kMaxMessageBytes);
    case Handover::failed:
        return QStringLiteral("Velmora: the running instance closed the connection without an answer");
    }
    return {};
}

bool SingleInstance::listen()
{
    // With user-only access the server is made under a temporary name and renamed into
    // place, so listening would silently take the name from a live instance. Only a
    // socket file that nobody answers on (left by an instance that died) may be replaced.
    QLocalSocket probe;
    probe.connectToServer(serverName_);
    const bool connected = probe.waitForConnected(1000);
    const QLocalSocket::LocalSocketError error = probe.error();
    probe.abort();
    if (connected || (error != QLocalSocket::ConnectionRefusedError && error != QLocalSocket::ServerNotFoundError))
        return false;
    if (server_.listen(serverName_))
        return true;
    if (server_.serverError() != QAbstractSocket::AddressInUseError)
        return false;
    QLocalServer::removeServer(serverName_);
    return server_.listen(serverName_);
}

void SingleInstance::acceptConnections()
{
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // A client that stops half-way (or never writes) does not hold its connection.
        auto* idle = new QTimer(socket);
        idle->setSingleShot(true);
        connect(idle, &QTimer::timeout, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        idle->start(idleTimeoutMs_);

        auto message = std::make_shared<QByteArray>();
        auto answered = std::make_shared<bool>(false);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket, idle, message, answered] {
            idle->start();
            const QByteArray chunk = socket->readAll();
            // After the answer, the rest of an oversized message is read and dropped, so the
            // client can finish writing and read the answer.
            if (*answered)
                return;
            *message += chunk;
            if (message->size() > kMaxMessageBytes) {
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
            emit requestReceived(request);
        });
    }
}

} // namespace velmora::app
