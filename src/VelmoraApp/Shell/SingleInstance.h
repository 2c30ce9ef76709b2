#pragma once
// One running app per user and configuration folder. A later launch hands what it was
// started with (its "velmora" URLs, a request to show the settings) to the running
// instance over a local socket and exits; with no instance running it becomes the one.
//
// The socket lives only in a folder of the user's alone (a real folder, the user's, mode
// 0700): the runtime folder when it is one, else a folder of the user's own under the
// temporary folder; with neither, the launch ends. Only the user may connect. A launch
// hands over first; only when nobody answers does it take the start-up lock beside the
// socket (an flock, released by the kernel with its holder) and ask once more, so
// launches at the same instant make one instance and launches next to a running one
// never wait for each other. The instance holds a second lock, the instance lock, for
// its whole life: a launch that finds no socket while that lock is held waits for the
// instance to take its name back instead of becoming a second one. The instance
// listens, and lets the start-up lock go, only once its event loop runs: until then
// later launches are refused and wait for the lock instead of for an answer.
//
// Messages are UTF-8 lines ending in a line "end", bounded in size; the instance answers
// "ok" (and acts afterwards) or "too-large", from a thread of its own, so that no launch
// waits for its answer behind what the app is doing. A request answered "ok" is queued
// before the answer goes out, so an instance that stops listening can still carry out
// every request it answered. It accepts connections itself, holds only a bounded number
// of them open (dropping the least recently active beyond that), gives each a few
// seconds for its whole request, and listens again on the same name when its socket
// goes away.
#include <QList>
#include <QMutex>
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

// The arguments that are neither an option of this program, nor one of Qt's own (with
// its value), nor a "velmora:" URL.
QStringList argumentsNotUnderstood(const QStringList& arguments);
// The arguments without the URLs among them: the options a process started in the
// background for a launch is given.
QStringList argumentsWithoutURLs(const QStringList& arguments);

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
        int requestDeadlineMs = 0;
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

    enum class InstanceLock {
        taken,  // no instance lives: this process may become (or start) one
        held,   // an instance lives
        failed, // the lock file cannot be used
    };

    // The default name derives from the user and the configuration folder, so test runs
    // with their own folders never meet the user's running app. Empty, with the reason in
    // *problem, when no folder that only this user can use holds it.
    static QString defaultServerName(QString* problem = nullptr);

    explicit SingleInstance(QString serverName, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Waits for the launches ahead of this one: blocked in the kernel, not polling, so
    // that a burst of waiting launches leaves the processor to the instance one of them
    // is starting. Each holder marks the lock as it takes it; the wait gives up only when
    // the lock has not changed hands for idleLimitMs, however long the queue ahead is.
    // Hold the lock from the second hand-over attempt until the instance answers
    // requests. False, with the reason in *problem, when it gave up or the lock file
    // cannot be used.
    bool lockStartup(int idleLimitMs = kStartupIdleLimitMs, QString* problem = nullptr);
    Q_INVOKABLE void unlockStartup();
    // The start-up lock's descriptor, for a process started from this one to inherit;
    // -1 when it is not held.
    int startupLockDescriptor() const { return lockFd_; }
    // Takes over the start-up lock a launch passed down to this process as an inherited
    // descriptor; false (and the descriptor left alone) unless it is that lock, held.
    bool adoptStartupLock(int descriptor);

    // The lock an instance holds for its whole life; taken or tested only while holding
    // the start-up lock. Taken, it stays with this object until releaseInstanceLock().
    // With waitMs, a held lock is waited for (blocked, not polled) up to that long: it
    // comes free the moment the instance ends.
    InstanceLock takeInstanceLock(QString* problem = nullptr, int waitMs = 0);
    void releaseInstanceLock();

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
    // Every request answered "ok" before is then waiting for deliverAccepted().
    void stopListening();
    // Emits requestReceived for every request answered "ok" and not yet delivered.
    void deliverAccepted();

    // A connection that has not sent its whole request this long after it was made is
    // closed. These settings take effect at listen().
    void setRequestDeadline(int ms) { requestDeadlineMs_ = ms; }
    // How often the instance checks that its socket file is still its own.
    void setNameCheckInterval(int ms) { nameCheckMs_ = ms; }

    static constexpr qint64 kMaxMessageBytes = 64 * 1024;
    static constexpr int kDefaultRequestDeadlineMs = 5000;
    static constexpr int kAnswerTimeoutMs = 1500;
    // How long the start-up lock may stay with one holder before the launches waiting
    // for it give up: the longest turn is an instance's start, generous for a loaded
    // machine or a sanitizer build.
    static constexpr int kStartupIdleLimitMs = 60000;

signals:
    void requestReceived(const velmora::app::LaunchRequest& request);

private:
    QString serverName_;
    BoundName name_;
    HandOverServer* server_ = nullptr;
    QThread* serverThread_ = nullptr;
    int lockFd_ = -1;
    int instanceLockFd_ = -1;
    int requestDeadlineMs_ = kDefaultRequestDeadlineMs;
    int nameCheckMs_ = 5000;
    QMutex acceptedMutex_;
    QList<LaunchRequest> accepted_; // answered "ok", not yet delivered
};

} // namespace velmora::app
