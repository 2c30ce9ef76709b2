#pragma once
// One running app per user and configuration folder. A later launch hands what it was
// started with (its "velmora" URLs, a request to show the settings) to the running
// instance over a local socket and exits; with no instance running it becomes the one.
//
// The socket lives in the user's runtime folder (else the temporary folder) and only
// the user may connect. A lock file beside it serialises start-ups, so two launches at
// the same instant cannot both become the instance. Messages are UTF-8 lines ending in a
// line "end", bounded in size; the instance answers "ok" or "too-large".
#include <QList>
#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>

namespace velmora::app {

// What a launch asks of the app besides its own start.
struct LaunchRequest {
    QList<QUrl> urls;
    bool showSettings = false;

    QByteArray encode() const;
    // Lines that are not understood are skipped.
    static LaunchRequest decode(const QByteArray& message);
};

struct LaunchURLs {
    QList<QUrl> urls;
    // Arguments that name a scheme but do not read as a URL, each with the reason.
    QStringList unreadable;
};

// The URLs among the launch arguments: whole arguments that start with a scheme
// ("name:"); options (starting with '-') and plain words are not URLs. Desktops hand
// URLs over as the user typed them (raw spaces, '<', '>'), so they are read the way a
// browser's address bar reads them.
LaunchURLs urlsFromArguments(const QStringList& arguments);

class SingleInstance : public QObject {
    Q_OBJECT

public:
    enum class Handover {
        delivered,    // the running instance took the request
        noInstance,   // nobody listens: this launch may become the instance
        notAnswering, // an instance is there but did not answer in time (stopped, busy)
        tooLarge,     // the instance refused the request for its size
        failed,       // the instance hung up without a readable answer
    };

    // The default name derives from the user and the configuration folder, so test runs
    // with their own folders never meet the user's running app.
    static QString defaultServerName();

    explicit SingleInstance(QString serverName = defaultServerName(), QObject* parent = nullptr);
    ~SingleInstance() override;

    // Waits up to timeoutMs for other launches to finish their start-up. Hold the lock
    // from the hand-over attempt until the instance answers requests.
    bool lockStartup(int timeoutMs = 20000);
    Q_INVOKABLE void unlockStartup();

    Handover forwardToRunningInstance(const LaunchRequest& request, int timeoutMs = 1500);
    // One line for standard error about a hand-over that did not succeed.
    static QString describe(Handover outcome, int timeoutMs = 1500);

    // Starts answering later launches; false when the socket cannot be made. A socket
    // file nobody listens on (left by an instance that died) is replaced.
    bool listen();

    // Connections that send nothing for this long are closed.
    void setIdleTimeout(int ms) { idleTimeoutMs_ = ms; }

    static constexpr qint64 kMaxMessageBytes = 64 * 1024;
    static constexpr int kDefaultIdleTimeoutMs = 5000;

signals:
    void requestReceived(const velmora::app::LaunchRequest& request);

private:
    void acceptConnections();

    QString serverName_;
    QLocalServer server_;
    std::unique_ptr<QLockFile> startupLock_;
    int idleTimeoutMs_ = kDefaultIdleTimeoutMs;
};

} // namespace velmora::app
