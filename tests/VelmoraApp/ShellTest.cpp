// The desktop stand-ins: single-instance forwarding, launch-argument URLs and the popup's
// placement.
#include "AppTestMain.h"

#include "Shell/MenuBarExtraHost.h"
#include "Shell/SingleInstance.h"

#include <QLocalSocket>
#include <QSignalSpy>

using namespace velmora::app;

namespace {
QString uniqueServerName()
{
    return QDir::temp().filePath(QStringLiteral("velmora-test-%1.sock").arg(QUuid::createUuid().toString(QUuid::Id128)));
}
} // namespace

class ShellTest : public QObject {
    Q_OBJECT

private slots:
    void urlsFromArguments_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("urls");
        QTest::newRow("velmora URL") << QStringList{"velmora://set-brightness?value=0.5"}
                                     << QStringList{"velmora://set-brightness?value=0.5"};
        QTest::newRow("options and words are not URLs")
            << QStringList{"--show-settings", "-platform", "offscreen", "/tmp/file"} << QStringList{};
        QTest::newRow("order kept") << QStringList{"velmora:create-virtual", "--show-settings", "velmora://toggle-xdr"}
                                    << QStringList{"velmora:create-virtual", "velmora://toggle-xdr"};
        QTest::newRow("malformed") << QStringList{"velmora://[bad", "::"} << QStringList{};
    }

    void urlsFromArguments()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, urls);
        QStringList got;
        for (const QUrl& url : velmora::app::urlsFromArguments(arguments))
            got << url.toString();
        QCOMPARE(got, urls);
    }

    void requestSurvivesTheWireAndJunkIsDropped()
    {
        LaunchRequest request;
        request.urls = {QUrl(QStringLiteral("velmora://set-mode?w=1920&h=1080")), QUrl(QStringLiteral("velmora://destroy-virtual?name=a%0Ab"))};
        request.showSettings = true;
        const LaunchRequest back = LaunchRequest::decode(request.encode());
        QCOMPARE(back.urls, request.urls);
        QVERIFY(back.showSettings);
        const LaunchRequest junk = LaunchRequest::decode("rm -rf /\nurl \nurl not a url\nshow-settingsX\nend\n");
        QVERIFY(junk.urls.isEmpty());
        QVERIFY(!junk.showSettings);
    }

    void laterLaunchForwardsToTheRunningInstance()
    {
        const QString name = uniqueServerName();
        SingleInstance nobody(name);
        QVERIFY(!nobody.forwardToRunningInstance(LaunchRequest{}, 200)); // none running yet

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

    void oversizedMessageIsDropped()
    {
        const QString name = uniqueServerName();
        SingleInstance running(name);
        QVERIFY(running.listen());
        QSignalSpy received(&running, &SingleInstance::requestReceived);
        QLocalSocket client;
        client.connectToServer(name);
        QVERIFY(client.waitForConnected(2000));
        client.write(QByteArray(SingleInstance::kMaxMessageBytes + 10, 'x'));
        client.write("\nend\n");
        client.waitForBytesWritten(2000);
        QTRY_COMPARE(client.state(), QLocalSocket::UnconnectedState);
        QCOMPARE(received.count(), 0);
    }

    void staleSocketIsReplaced()
    {
        const QString name = uniqueServerName();
        QFile stale(name);
        QVERIFY(stale.open(QIODevice::WriteOnly));
        stale.close();
        SingleInstance running(name);
        QVERIFY(running.listen());
        QFile::remove(name);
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
};

VELMORA_APP_TEST_MAIN(ShellTest)
#include "ShellTest.moc"
