#pragma once
// One running app per user and configuration folder. A later launch hands what it was
// started with (its "velmora" URLs, a request to show the settings) to the running
// instance over a local socket and exits; with no instance running it becomes the one.
//
// The socket lives in the user's runtime folder (else the temporary folder); when that
// path is too long for a socket address, in a folder of the user's own (mode 0700) under
// the temporary folder. Only the user may connect. A launch hands over first; only when
// nobody answers does it take the start-up lock beside the socket (an flock, released
// by the kernel with its holder) and ask once more, so launches at the same instant make
// one instance and launches next to a running one never wait for each other. The
// instance listens, and lets the lock go, only once its event loop runs: until then
// later launches are refused and wait for the lock instead of for an answer.
//
// Messages are UTF-8 lines ending in a line "end", bounded in size; the instance answers
// "ok" (and acts afterwards) or "too-large", from a thread of its own, so that no launch
// waits for its answer behind what the app is doing. It accepts connections itself,
// holds only a bounded number of them open (dropping the least recently active beyond
// that), and listens again on the same name when its socket goes away.
#include <QList>
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <functional>

#include <sys/types.h>

class QThread;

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

// A socket bound to the instance's name, and the file it made there.
struct BoundName {
    int fd = -1;
    ino_t inode = 0;
    dev_t device = 0;
};

// The instance's end of the hand-over, on a thread of its own (see SingleInstance).
class HandOverServer : public QObject {
public:
    struct Settings {
        int idleTimeoutMs = 0;
        int nameCheckMs = 0;
    };
    HandOverServer(QString serverName, BoundName name, Settings settings,
                   std::function<void(const LaunchRequest&)> received);
    // Both run on the server's thread.
    void start();
    void stop();

private:
    void watch();
    void acceptConnections();
    void adopt(int descriptor);
    void dropLeastActive();
    int connectionCap() const;
    void checkName();
    void listenAgain();

    QString serverName_;
    BoundName name_;
    Settings settings_;
    std::function<void(const LaunchRequest&)> received_;
    QSocketNotifier* notifier_ = nullptr;
    QTimer* nameCheck_ = nullptr;
    QTimer* acceptPause_ = nullptr;
    QList<QObject*> connections_; // least recently active first
};

class SingleInstance : public QObject {
    Q_OBJECT

public:
    enum class Handover {
        delivered,    // the running instance took the request
        noInstance,   // nobody listens: this launch may become the instance
        notAnswering, // an instance is there but did not answer in time (stopped, busy)
        tooLarge,     // the request is over the size bound
        failed,       // the instance hung up without a readable answer
    };

    // The default name derives from the user and the configuration folder, so test runs
    // with their own folders never meet the user's running app. Empty, with the reason in
    // *problem, when no place that only this user can use fits a socket address.
    static QString defaultServerName(QString* problem = nullptr);

    explicit SingleInstance(QString serverName, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Waits up to timeoutMs for another launch's start-up to finish. Hold the lock from
    // the second hand-over attempt until the instance answers requests. False, with the
    // reason in *problem, when it timed out or the lock file cannot be used.
    bool lockStartup(int timeoutMs = kStartupLockWaitMs, QString* problem = nullptr);
    Q_INVOKABLE void unlockStartup();

    Handover forwardToRunningInstance(const LaunchRequest& request, int timeoutMs = kAnswerTimeoutMs);
    // One line for standard error about a hand-over that did not succeed.
    static QString describe(Handover outcome, int timeoutMs = kAnswerTimeoutMs);
    // Whether the request is within the bound the instance accepts.
    static bool fits(const LaunchRequest& request);

    // Takes the socket name without listening yet: later launches are refused until
    // listen(). A socket file nobody answers on (left by an instance that died) is
    // replaced; a live instance's is not. False, with the reason in *problem, otherwise.
    bool claim(QString* problem = nullptr);
    // Starts answering later launches (claiming the name first when needed); false when
    // the socket cannot be made.
    bool listen();
    // Stops answering and gives the name up (while the application object still exists).
    void stopListening();

    // Connections that send nothing for this long are closed. These settings take effect
    // at listen().
    void setIdleTimeout(int ms) { idleTimeoutMs_ = ms; }
    // How often the instance checks that its socket file is still its own.
    void setNameCheckInterval(int ms) { nameCheckMs_ = ms; }

    static constexpr qint64 kMaxMessageBytes = 64 * 1024;
    static constexpr int kDefaultIdleTimeoutMs = 5000;
    static constexpr int kAnswerTimeoutMs = 1500;
    static constexpr int kStartupLockWaitMs = 20000;

signals:
    void requestReceived(const velmora::app::LaunchRequest& request);

private:
    QString serverName_;
    BoundName name_;
    HandOverServer* server_ = nullptr;
    QThread* serverThread_ = nullptr;
    int lockFd_ = -1;
    int idleTimeoutMs_ = kDefaultIdleTimeoutMs;
    int nameCheckMs_ = 5000;
};

} // namespace velmora::app
