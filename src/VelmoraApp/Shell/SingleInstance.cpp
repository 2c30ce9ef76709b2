#include "Shell/SingleInstance.h"

#include "Core/PersistenceStore.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QPointer>
#include <QStandardPaths>

#include <unistd.h>

namespace velmora::app {

namespace {
constexpr const char* kUrlPrefix = "url ";
constexpr const char* kShowSettingsLine = "show-settings";
constexpr const char* kEndLine = "end";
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

QList<QUrl> urlsFromArguments(const QStringList& arguments)
{
    QList<QUrl> urls;
    for (const QString& argument : arguments) {
        if (argument.startsWith(QLatin1Char('-')) || !argument.contains(QLatin1Char(':')))
            continue;
        const QUrl url(argument, QUrl::StrictMode);
        if (url.isValid() && !url.scheme().isEmpty() && url.scheme().size() > 1)
            urls.push_back(url);
    }
    return urls;
}

QString SingleInstance::defaultServerName()
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    const QByteArray key = QFileInfo(PersistenceStore::shared().configFilePath()).absoluteFilePath().toUtf8();
    const QByteArray digest = QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(12);
    return QDir(folder).filePath(QStringLiteral("velmora-%1-%2.sock").arg(::getuid()).arg(QString::fromLatin1(digest)));
}

SingleInstance::SingleInstance(QString serverName, QObject* parent)
    : QObject(parent), serverName_(std::move(serverName))
{
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::acceptConnections);
}

SingleInstance::~SingleInstance()
{
    server_.close();
}

bool SingleInstance::forwardToRunningInstance(const LaunchRequest& request, int timeoutMs)
{
    QLocalSocket socket;
    socket.connectToServer(serverName_);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    socket.write(request.encode());
    if (!socket.waitForBytesWritten(timeoutMs))
        return false;
    // The instance answers once it has read the whole request.
    if (!socket.waitForReadyRead(timeoutMs))
        return false;
    socket.disconnectFromServer();
    return true;
}

bool SingleInstance::listen()
{
    if (server_.listen(serverName_))
        return true;
    // A socket file left by an instance that died: nobody answers on it (the caller tried
    // to forward first), so it may go.
    if (server_.serverError() == QAbstractSocket::AddressInUseError) {
        QLocalServer::removeServer(serverName_);
        return server_.listen(serverName_);
    }
    return false;
}

void SingleInstance::acceptConnections()
{
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        auto buffer = std::make_shared<QByteArray>();
        QPointer<QLocalSocket> guard(socket);
        connect(socket, &QLocalSocket::readyRead, this, [this, guard, buffer] {
            if (!guard)
                return;
            *buffer += guard->readAll();
            if (buffer->size() > kMaxMessageBytes) {
                guard->abort();
                return;
            }
            if (!buffer->endsWith(QByteArray(kEndLine) + '\n'))
                return;
            const LaunchRequest request = LaunchRequest::decode(*buffer);
            buffer->clear();
            guard->write("ok\n");
            guard->flush();
            emit requestReceived(request);
        });
    }
}

} // namespace velmora::app
