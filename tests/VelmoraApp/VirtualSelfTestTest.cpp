// "--selftest-virtual": its lines, its verdict and its exit status, in-process with a
// fake virtual-display service and as the real program.
#include "AppFakes.h"
#include "AppTestMain.h"
#include "ManualScheduler.h"

#include "VirtualSelfTest.h"

#include <QProcess>
#include <QRegularExpression>

using namespace velmora;
using namespace velmora::shelltest;
using namespace velmora::app;

class VirtualSelfTestTest : public QObject {
    Q_OBJECT

    struct Run {
        QStringList lines;
        std::vector<int> statuses;
    };

    Run run(TestCoordinator& t, VirtualDisplayManaging* service, ManualScheduler& scheduler, QList<int>* delays = nullptr)
    {
        Run result;
        t.coordinator->setVirtualDisplayService(service);
        VirtualSelfTest test(
            *t.coordinator, [&](const QString& line) { result.lines << line; },
            [&](int status) { result.statuses.push_back(status); });
        test.start();
        while (!scheduler.pending().empty()) {
            if (delays)
                *delays << scheduler.pending().front().delayMs;
            scheduler.runNext();
        }
        return result;
    }

private slots:
    void passPrintsEveryLineAndEndsWithZero()
    {
        ManualScheduler scheduler;
        TestCoordinator t;
        t.displays.list = {makeDisplay(1, true), makeDisplay(2)};
        FakeVirtualDisplays service(t.displays);
        QList<int> delays;
        const Run r = run(t, &service, scheduler, &delays);
        QCOMPARE(delays, (QList<int>{1200, 3000, 1000}));
        QCOMPARE(r.lines.size(), 4);
        QCOMPARE(r.lines[0], QStringLiteral("[selftest-virtual] online_before=2"));
        QCOMPARE(r.lines[1], QStringLiteral("[selftest-virtual] created_id=100 online_during=3"));
        const QString uuid = service.created.at(0).id.toString(QUuid::WithoutBraces).toUpper();
        QCOMPARE(r.lines[2], QStringLiteral("[selftest-virtual] destroyed_id=%1 online_after=2").arg(uuid));
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"))
                    .match(uuid).hasMatch());
        QCOMPARE(r.lines[3], QStringLiteral("[selftest-virtual] PASS (2 -> 3 -> 2)"));
        QCOMPARE(r.statuses, std::vector<int>{0});

        const VirtualDisplayConfig& config = service.created.at(0);
        QCOMPARE(config.name, QStringLiteral("Velmora SelfTest"));
        QCOMPARE(config.width, int64_t(1920));
        QCOMPARE(config.height, int64_t(1080));
        QCOMPARE(config.refreshRate, 60.0);
        QVERIFY(config.hiDPI && config.isConnected && !config.autoCreateOnLaunch);
        QCOMPARE(config.aspectPreset, VirtualDisplayPreset::ratio16x9);
        QCOMPARE(config.vendorID, 0x564Cu);
        QCOMPARE(config.productID, 0x1001u);
        QVERIFY(config.serialNum >= 1000 && config.serialNum < 1000000);
        QCOMPARE(service.destroyed, std::vector<QUuid>{config.id});
    }

    void verdicts_data()
    {
        QTest::addColumn<int>("displays");
        QTest::addColumn<bool>("failCreation");
        QTest::addColumn<bool>("removeOnDestroy");
        QTest::addColumn<QString>("created");
        QTest::addColumn<QString>("verdict");
        QTest::addColumn<int>("status");
        QTest::newRow("no display before") << 0 << false << true << "created_id=100 online_during=1"
                                           << "PASS (0 -> 1 -> 0)" << 0;
        QTest::newRow("creation fails") << 1 << true << true << "created_id=nil online_during=1"
                                        << "FAIL (1 -> 1 -> 1)" << 1;
        QTest::newRow("still listed after removal") << 1 << false << false << "created_id=100 online_during=2"
                                                    << "FAIL (1 -> 2 -> 2)" << 1;
    }

    void verdicts()
    {
        QFETCH(int, displays);
        QFETCH(bool, failCreation);
        QFETCH(bool, removeOnDestroy);
        QFETCH(QString, created);
        QFETCH(QString, verdict);
        QFETCH(int, status);
        ManualScheduler scheduler;
        TestCoordinator t;
        for (int i = 1; i <= displays; ++i)
            t.displays.list.push_back(makeDisplay(uint32_t(i), i == 1));
        FakeVirtualDisplays service(t.displays);
        service.failCreation = failCreation;
        service.removeOnDestroy = removeOnDestroy;
        const Run r = run(t, &service, scheduler);
        QCOMPARE(r.lines.size(), 4);
        QCOMPARE(r.lines[1], QStringLiteral("[selftest-virtual] ") + created);
        QCOMPARE(r.lines[3], QStringLiteral("[selftest-virtual] ") + verdict);
        QCOMPARE(r.statuses, std::vector<int>{status});
        QCOMPARE(int(service.destroyed.size()), 1); // removal runs even after a failed creation
    }

    void emptySlotPrintsTheDiagnosticAndEndsWithOne()
    {
        ManualScheduler scheduler;
        TestCoordinator t;
        t.displays.list = {makeDisplay(1, true)};
        const Run r = run(t, nullptr, scheduler);
        QCOMPARE(r.lines, (QStringList{QStringLiteral("[selftest-virtual] online_before=1"),
                                       QStringLiteral("[selftest-virtual] diagnostic: coordinator.virtualDisplayService "
                                                      "is nil (not wired yet).")}));
        QCOMPARE(r.statuses, std::vector<int>{1});
    }

    // The real program: the verdict ends the process with its status, even though the
    // test starts before the event loop runs.
    void realProgramEndsWithItsStatus()
    {
        const QString binary = qEnvironmentVariable("VELMORA_TEST_BINARY_DIR") + QStringLiteral("/VelmoraApp");
        if (!QFileInfo::exists(binary))
            QSKIP("VelmoraApp not built");
        QProcess process;
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start(binary, {QStringLiteral("--selftest-virtual")});
        QVERIFY(process.waitForFinished(30000));
        const QStringList lines = QString::fromUtf8(process.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QVERIFY2(!lines.isEmpty(), "no output");
        QCOMPARE(lines.first(), QStringLiteral("[selftest-virtual] online_before=3"));
        QCOMPARE(lines.last(), QStringLiteral("[selftest-virtual] PASS (3 -> 4 -> 3)"));
        QCOMPARE(process.exitCode(), 0);
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    }
};

VELMORA_APP_TEST_MAIN(VirtualSelfTestTest)
#include "VirtualSelfTestTest.moc"
