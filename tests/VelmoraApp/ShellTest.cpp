// The desktop stand-ins: single-instance forwarding, launch-argument URLs, the popup's
// placement and which windows the activation policy changes.
#include "AppFakes.h"
#include "AppTestMain.h"
#include "ManualScheduler.h"
#include "ShortFolder.h"

#include "Settings/SettingsWindow.h"
#include "Shell/AppShell.h"
#include "Shell/MenuBarExtraHost.h"
#include "Shell/SingleInstance.h"

#include <QDeadlineTimer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QUrlQuery>

#include <cstring>
#include <vector>

#include <linux/sockios.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace velmora::app;

namespace {
// Counts the times a window is hidden: changing a window's type hides it and re-creates
// its native window.
struct HideCounter : QObject {
    int hides = 0;
    bool eventFilter(QObject*, QEvent* event) override
    {
        hides += event->type() == QEvent::Hide;
        return false;
    }
};

// In a folder of this user's alone, as the instance's socket always is.
QString uniqueServerName()
{
    static const testsupport::ShortFolder folder;
    return folder.filePath(QStringLiteral("%1.sock").arg(QUuid::createUuid().toString(QUuid::Id128).left(12)));
}

// What may be found at a socket name, made with plain sockets; none of them ever answers.
class FakeServer {
public:
    enum Kind { nothing, plainFile, boundNotListening, listeningSilent, queueFull };

    FakeServer(Kind kind, const QString& name) : name_(QFile::encodeName(name))
    {
        if (kind == nothing)
            return;
        if (kind == plainFile) {
            QFile file(name);
            ok_ = file.open(QIODevice::WriteOnly);
            return;
        }
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name_.constData(), size_t(name_.size()));
        const auto* raw = reinterpret_cast<const sockaddr*>(&address);
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ok_ = listener_ >= 0 && ::bind(listener_, raw, sizeof(address)) == 0;
        if (!ok_ || kind == boundNotListening)
            return;
        // A backlog of 0 queues one connection; a stopped instance's queue fills the same way.
        ok_ = ::listen(listener_, 0) == 0;
        if (kind != queueFull)
            return;
        for (int i = 0; i < 16; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            const bool queued = ::connect(fd, raw, sizeof(address)) == 0;
            clients_.push_back(fd);
            if (!queued)
                return;
        }
        ok_ = false; // the queue never filled
    }
    ~FakeServer()
    {
        for (int fd : clients_)
            ::close(fd);
        if (listener_ >= 0)
            ::close(listener_);
        ::unlink(name_.constData());
    }
    bool ok() const { return ok_; }

private:
    QByteArray name_;
    int listener_ = -1;
    std::vector<int> clients_;
    bool ok_ = true;
};

// Whether a launch connecting now would reach a listener. The socket file shows up at
// bind(), a moment before listen(): in between a connect is refused (a launch then waits
// on the instance lock and asks again), so the file alone does not say the name is back.
bool acceptsConnections(const QString& name)
{
    QLocalSocket probe;
    probe.connectToServer(name);
    const bool connected = probe.waitForConnected(1000);
    probe.abort();
    return connected;
}

// A loaded machine (or a sanitizer build) may keep the instance's hand-over thread off
// the processor for seconds; a launch waits up to 20 s for the name to come back.
constexpr int kNameBackMs = 20000;
} // namespace

class ShellTest : public QObject {
    Q_OBJECT

private slots:
    void urlsFromArguments_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("urls");
        QTest::addColumn<int>("unreadable");
        QTest::newRow("velmora URL") << QStringList{"velmora://set-brightness?value=0.5"}
                                     << QStringList{"velmora://set-brightness?value=0.5"} << 0;
        QTest::newRow("options and words are not URLs")
            << QStringList{"--show-settings", "-platform", "offscreen", "/tmp/file", "::", "c:\\file"} << QStringList{} << 0;
        QTest::newRow("order kept") << QStringList{"velmora:create-virtual", "--show-settings", "velmora://toggle-xdr"}
                                    << QStringList{"velmora:create-virtual", "velmora://toggle-xdr"} << 0;
        // As desktops hand them over: typed text, not encoded.
        QTest::newRow("raw space and angle brackets")
            << QStringList{"velmora://create-virtual?name=My Pad <2>"}
            << QStringList{"velmora://create-virtual?name=My%20Pad%20%3C2%3E"} << 0;
        QTest::newRow("malformed is reported, the rest kept")
            << QStringList{"velmora://[bad", "velmora://toggle-xdr"} << QStringList{"velmora://toggle-xdr"} << 1;
    }

    void urlsFromArguments()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, urls);
        QFETCH(int, unreadable);
        const LaunchURLs parsed = velmora::app::urlsFromArguments(arguments);
        QStringList got;
        for (const QUrl& url : parsed.urls)
            got << QString::fromUtf8(url.toEncoded());
        QCOMPARE(got, urls);
        QCOMPARE(parsed.unreadable.size(), unreadable);
    }

    void requestSurvivesTheWireAndJunkIsDropped()
    {
        LaunchRequest request;
        request.urls = {QUrl(QStringLiteral("velmora://set-mode?w=1920&h=1080")), QUrl(QStringLiteral("velmora://destroy-virtual?name=a%0Ab")),
                        velmora::app::urlsFromArguments({QStringLiteral("velmora://create-virtual?name=My Pad<1>")}).urls.at(0)};
        request.showSettings = true;
        const LaunchRequest back = LaunchRequest::decode(request.encode());
        QCOMPARE(back.urls, request.urls);
        QCOMPARE(QUrlQuery(back.urls.at(2)).queryItemValue(QStringLiteral("name"), QUrl::FullyDecoded), QStringLiteral("My Pad<1>"));
        QVERIFY(back.showSettings);
        const LaunchRequest junk = LaunchRequest::decode("rm -rf /\nurl \nurl not a url\nshow-settingsX\nend\n");
        QVERIFY(junk.urls.isEmpty());
        QVERIFY(!junk.showSettings);
    }

    // Only "nothing there" and "nobody listens" let a launch become the instance; a
    // listener that does not answer, or whose queue is full so the connect times out, is
    // an instance that must not be doubled.
    void handOverToWhatIsAtTheName_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<SingleInstance::Handover>("outcome");
        QTest::newRow("nothing") << int(FakeServer::nothing) << SingleInstance::Handover::noInstance;
        QTest::newRow("a plain file") << int(FakeServer::plainFile) << SingleInstance::Handover::noInstance;
        QTest::newRow("a socket nobody listens on")
            << int(FakeServer::boundNotListening) << SingleInstance::Handover::noInstance;
        QTest::newRow("a listener that never answers")
            << int(FakeServer::listeningSilent) << SingleInstance::Handover::notAnswering;
        QTest::newRow("a listener whose queue is full")
            << int(FakeServer::queueFull) << SingleInstance::Handover::notAnswering;
    }

    void handOverToWhatIsAtTheName()
    {
        QFETCH(int, kind);
        QFETCH(SingleInstance::Handover, outcome);
        const QString name = uniqueServerName();
        FakeServer server(FakeServer::Kind(kind), name);
        QVERIFY(server.ok());
        LaunchRequest request;
        request.urls = {QUrl(QStringLiteral("velmora://toggle-xdr"))};
        QCOMPARE(SingleInstance(name).forwardToRunningInstance(request, 300), outcome);
    }

    // Its socket file removed from under it (a cleaner of temporary files), the instance
    // takes its name again, so the next launch is not a second instance.
    void lostSocketNameIsTakenAgain()
    {
        const QString name = uniqueServerName();
        SingleInstance running(name);
        running.setNameCheckInterval(50);
        QVERIFY(running.listen());
        QVERIFY(QFile::remove(name));
        QTRY_VERIFY_WITH_TIMEOUT(acceptsConnections(name), kNameBackMs);
        QSignalSpy received(&running, &SingleInstance::requestReceived);
        QLocalSocket client;
        client.connectToServer(name);
        QVERIFY(client.waitForConnected(2000));
        client.write(LaunchRequest{}.encode());
        QVERIFY(client.waitForBytesWritten(2000));
        QTRY_VERIFY(client.canReadLine() || client.waitForReadyRead(50));
        QCOMPARE(client.readLine(), QByteArray("ok\n"));
        QTRY_COMPARE(received.count(), 1);
    }

    // Its folder gone and made anew by another user, the instance does not take its name
    // back there: a socket goes only into a folder of the user's alone.
    void lostNameIsNotTakenBackInAnotherUsersFolder()
    {
        const passwd* nobody = ::getpwnam("nobody");
        if (::geteuid() != 0 || !nobody)
            QSKIP("making a folder another user's needs root and a user \"nobody\"");
        const testsupport::ShortFolder folder;
        QVERIFY2(folder.isValid(), qPrintable(folder.why()));
        const QString name = folder.filePath(QStringLiteral("instance.sock"));
        SingleInstance running(name);
        running.setNameCheckInterval(20);
        QVERIFY(running.listen());
        QVERIFY(QFile::remove(name));
        QVERIFY(::chown(QFile::encodeName(folder.path()).constData(), nobody->pw_uid, nobody->pw_gid) == 0);
        // Several checks' time; the socket would be back after the first.
        QTest::qWait(300);
        QVERIFY(!QFileInfo::exists(name));
        // Its own again, the folder gets the name back.
        QVERIFY(::chown(QFile::encodeName(folder.path()).constData(), ::getuid(), ::getgid()) == 0);
        QTRY_VERIFY_WITH_TIMEOUT(acceptsConnections(name), kNameBackMs);
    }

    void laterLaunchForwardsToTheRunningInstance()
    {
        const QString name = uniqueServerName();
        SingleInstance nobody(name);
        QCOMPARE(nobody.forwardToRunningInstance(LaunchRequest{}, 200), SingleInstance::Handover::noInstance);

        SingleInstance running(name);
        QVERIFY(running.listen());
        QSignalSpy received(&running, &SingleInstance::requestReceived);

        // A later launch's side of the exchange, driven by hand so this loop can answer.
        LaunchRequest request;
        request.urls = {QUrl(QStringLiteral("velmora://toggle-xdr"))};
        QLocalSocket client;
        client.connectToServer(name);
        QVERIFY(client.waitForConnected(2000));
        client.write(request.encode());
        QVERIFY(client.waitForBytesWritten(2000));
        QTRY_COMPARE(received.count(), 1);
        const auto got = received.at(0).at(0).value<LaunchRequest>();
        QCOMPARE(got.urls, request.urls);
        QTRY_VERIFY(client.bytesAvailable() > 0 || client.waitForReadyRead(50));
        QCOMPARE(client.readAll(), QByteArray("ok\n"));
    }

    // A message split right after a URL line ending in "end" is not finished: only a
    // line that is exactly "end" ends it, so the URLs after the split are kept.
    void messageEndsOnlyAtTheEndLine()
    {
        const QString name = uniqueServerName();
        SingleInstance running(name);
        QVERIFY(running.listen());
        QSignalSpy received(&running, &SingleInstance::requestReceived);
        LaunchRequest request;
        request.urls = {QUrl(QStringLiteral("velmora://create-virtual?name=legend")),
                        QUrl(QStringLiteral("velmora://toggle-xdr"))};
        const QByteArray message = request.encode();
        const int cut = message.indexOf("end\n") + 4;
        QLocalSocket client;
        client.connectToServer(name);
        QVERIFY(client.waitForConnected(2000));
        client.write(message.left(cut));
        QVERIFY(client.waitForBytesWritten(2000));
        // Nothing left in the connection: the instance has read the first part.
        const auto unread = [&client] {
            int bytes = -1;
            ::ioctl(int(client.socketDescriptor()), SIOCOUTQ, &bytes);
            return bytes;
        };
        QTRY_COMPARE(unread(), 0);
        QTest::qWait(50); // a request it took would be on its way to this thread now
        QCOMPARE(received.count(), 0);
        client.write(message.mid(cut));
        QVERIFY(client.waitForBytesWritten(2000));
        QTRY_COMPARE(received.count(), 1);
        QCOMPARE(received.at(0).at(0).value<LaunchRequest>().urls, request.urls);
    }

    // A request answered "ok" is the instance's to carry out even when it stops listening
    // before its event loop turns again (a quit right after the answer).
    void requestAnsweredBeforeStopIsStillDelivered()
    {
        const QString name = uniqueServerName();
        SingleInstance running(name);
        QVERIFY(running.listen());
        QSignalSpy received(&running, &SingleInstance::requestReceived);
        LaunchRequest request;
        request.urls = {QUrl(QStringLiteral("velmora://create-virtual?name=Last"))};
        QLocalSocket client;
        client.connectToServer(name);
        QVERIFY(client.waitForConnected(2000));
        client.write(request.encode());
        QVERIFY(client.waitForBytesWritten(2000));
        // Waited for without turning this thread's event loop.
        QDeadlineTimer answer(60000);
        while (!client.canReadLine() && !answer.hasExpired())
            client.waitForReadyRead(50);
        QCOMPARE(client.readLine(), QByteArray("ok\n"));
        running.stopListening();
        QCOMPARE(received.count(), 0);
        running.deliverAccepted();
        QCOMPARE(received.count(), 1);
        QCOMPARE(received.at(0).at(0).value<LaunchRequest>().urls, request.urls);
    }

    void oversizedMessageIsAnsweredTooLarge()
    {
        const QString name = uniqueServerName();
        SingleInstance running(name);
        QVERIFY(running.listen());
        QSignalSpy received(&running, &SingleInstance::requestReceived);
        QLocalSocket client;
        client.connectToServer(name);
        QVERIFY(client.waitForConnected(2000));
        client.write("url velmora://create-virtual?name=" + QByteArray(70 * 1024, 'x') + "\nend\n");
        QTRY_VERIFY(client.canReadLine() || client.waitForReadyRead(50));
        QCOMPARE(client.readLine(), QByteArray("too-large\n"));
        QCOMPARE(received.count(), 0);
    }

    void unfinishedRequestsAreClosed()
    {
        const QString name = uniqueServerName();
        SingleInstance running(name);
        running.setRequestDeadline(100);
        QVERIFY(running.listen());
        QLocalSocket client;
        client.connectToServer(name);
        QVERIFY(client.waitForConnected(2000));
        client.write("url velmora://toggle-xdr\n"); // and then nothing more
        QTRY_COMPARE(client.state(), QLocalSocket::UnconnectedState);
    }

    void staleSocketIsReplacedButALiveOneIsNot()
    {
        const QString name = uniqueServerName();
        QFile stale(name);
        QVERIFY(stale.open(QIODevice::WriteOnly));
        stale.close();
        SingleInstance running(name);
        QVERIFY(running.listen());
        SingleInstance second(name);
        QVERIFY(!second.listen());
        // Its answers come from a thread of their own, even while this one waits.
        QCOMPARE(second.forwardToRunningInstance(LaunchRequest{}, 5000), SingleInstance::Handover::delivered);
    }

    void popupStaysNextToTheIconInsideTheScreen_data()
    {
        QTest::addColumn<QRect>("icon");
        QTest::addColumn<QPoint>("expected");
        QTest::newRow("top bar, middle") << QRect(900, 0, 24, 24) << QPoint(711, 28);
        QTest::newRow("top bar, right edge") << QRect(1900, 0, 20, 24) << QPoint(1520, 28);
        QTest::newRow("bottom panel, left edge") << QRect(0, 1056, 24, 24) << QPoint(0, 752);
    }

    void popupStaysNextToTheIconInsideTheScreen()
    {
        QFETCH(QRect, icon);
        QFETCH(QPoint, expected);
        const QRect available(0, 0, 1920, 1080);
        const QPoint at = MenuBarExtraHost::popupPosition(icon, QSize(400, 300), available);
        QCOMPARE(at, expected);
        QVERIFY(available.contains(QRect(at, QSize(400, 300))));
    }

    // The settings window shown and closed twice, each close followed by the delayed
    // switch to the accessory policy and the next showing by the switch back. Windows the
    // program did not make its own are never re-flagged: Qt's tray icon window (a
    // frameless normal window a tray host embeds) would leave the tray host, and a
    // library's floating panel stays a tool window. A window the program registered as
    // its own follows the policy and keeps its place.
    void policyChangesOnlyTheProgramsOwnWindows()
    {
        velmora::apptest::ManualScheduler scheduler;
        velmora::shelltest::TestCoordinator t;
        AppShell& shell = AppShell::shared();
        shell.resetPolicyForTesting();
        QWidget trayIcon(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::BypassWindowManagerHint);
        QWidget panel(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        HideCounter counter;
        for (QWidget* w : {&trayIcon, &panel}) {
            w->resize(22, 22);
            w->show();
            w->installEventFilter(&counter);
        }
        for (int round = 1; round <= 2; ++round) {
            auto* settings = new SettingsWindow(*t.coordinator, QStringLiteral("settings"));
            settings->show();
            QCOMPARE(shell.activationPolicy(), ActivationPolicy::regular);
            settings->close();
            scheduler.runAll();
            QCOMPARE(shell.activationPolicy(), ActivationPolicy::accessory);
        }
        QCOMPARE(counter.hides, 0);
        QCOMPARE(trayIcon.windowType(), Qt::Window);
        QCOMPARE(panel.windowType(), Qt::Tool);
        QVERIFY(trayIcon.isVisible() && panel.isVisible());

        QWidget own;
        AppShell::registerOwnWindow(&own);
        own.setGeometry(120, 90, 300, 200);
        own.show();
        const QRect place = own.geometry();
        shell.setActivationPolicy(ActivationPolicy::regular);
        QCOMPARE(own.windowType(), Qt::Window);
        shell.setActivationPolicy(ActivationPolicy::accessory);
        QCOMPARE(own.windowType(), Qt::Tool);
        QVERIFY(own.isVisible());
        QCOMPARE(own.geometry(), place);
        shell.setActivationPolicy(ActivationPolicy::regular);
        QCOMPARE(own.windowType(), Qt::Window);
        QVERIFY(own.isVisible());
        QCOMPARE(own.geometry(), place);
        QCOMPARE(counter.hides, 0);
        QCOMPARE(trayIcon.windowType(), Qt::Window);
        QCOMPARE(panel.windowType(), Qt::Tool);
    }
};

VELMORA_APP_TEST_MAIN(ShellTest)
#include "ShellTest.moc"
