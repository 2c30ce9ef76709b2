#pragma once
// One running app per user and configuration folder. A later launch hands what it was
// started with (its "velmora" URLs, a request to show the settings) to the running
// instance over a local socket and exits; with no instance running it becomes the one.
//
// The socket lives in the user's runtime folder (else the temporary folder) and only
// the user may connect. Messages are UTF-8 lines, bounded in size; anything else is
// dropped.
#include <QList>
#include <QLocalServer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace velmora::app {

// What a launch asks of the app besides its own start.
struct LaunchRequest {
    QList<QUrl> urls;
    bool showSettings = false;

    QByteArray encode() const;
    // Lines that are not understood are skipped.
    static LaunchRequest decode(const QByteArray& message);
};

// The URLs among the launch arguments: whole arguments that parse as a URL with a
// scheme; options (starting with '-') and plain words are not URLs.
QList<QUrl> urlsFromArguments(const QStringList& arguments);

class SingleInstance : public QObject {
    Q_OBJECT

public:
    // The default name derives from the user and the configuration folder, so test runs
    // with their own folders never meet the user's running app.
    static QString defaultServerName();

    explicit SingleInstance(QString serverName = defaultServerName(), QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when a running instance took the request (the caller then exits).
    bool forwardToRunningInstance(const LaunchRequest& request, int timeoutMs = 1500);
    // Starts answering later launches; false when the socket cannot be made.
    bool listen();

    static constexpr qint64 kMaxMessageBytes = 64 * 1024;

signals:
    void requestReceived(const velmora::app::LaunchRequest& request);

private:
    void acceptConnections();

    QString serverName_;
    QLocalServer server_;
};

} // namespace velmora::app
