// "--selftest-virtual": its lines, its verdict and its exit status, in-process with a
// fake virtual-display service and as the real program, also when a signal cuts it short.
#include "AppFakes.h"
#include "AppTestMain.h"
#include "ManualScheduler.h"
#include "ProcessSignal.h"

#include "VirtualSelfTest.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <csignal>
#include <utility>

#include <signal.h>

using namespace velmora;
using namespace velmora::shelltest;
using namespace velmora::app;

// Each slot drives a VirtualSelfTest through a TestCoordinator with fake displays. The self-test's
// delayed steps show up in the ManualScheduler's pending list and run only when the test runs
// them, so any point of the run can be reached and interrupted there. The in-process tests read
// lines and statuses through the two callbacks; the last two slots start the built program
// instead.
class VirtualSelfTestTest : public QObject {
    Q_OBJECT

    struct Run {
        // The lines the self-test printed, in order.
        QStringList lines;
        // Every exit status reported. Each test expects exactly one.
        std::vector<int> statuses;
    };

    // Sets the service, where null checks the empty slot, then starts the self-test and runs its
    // scheduled steps one at a time until none are pending. Steps added by earlier steps are
    // picked up too, because the loop checks the pending list again each time. When delays is
    // given, each step's delay is recorded before the step runs. The callbacks capture result by
    // reference, which works because the self-test never outlives this function.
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
        // Three scheduled steps wait 1200, 3000 and 1000 ms in turn.
        QCOMPARE(delays, (QList<int>{1200, 3000, 1000}));
        QCOMPARE(r.lines.size(), 4);
        // Two fake displays are counted before the create, three while the self-test display
        // exists, and two after it is removed.
        QCOMPARE(r.lines[0], QStringLiteral("[selftest-virtual] online_before=2"));
        QCOMPARE(r.lines[1], QStringLiteral("[selftest-virtual] created_id=100 online_during=3"));
        // The UUID is printed in upper case without braces; the pattern below checks that form.
        const QString uuid = service.created.at(0).id.toString(QUuid::WithoutBraces).toUpper();
        QCOMPARE(r.lines[2], QStringLiteral("[selftest-virtual] destroyed_id=%1 online_after=2").arg(uuid));
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"))
                    .match(uuid).hasMatch());
        QCOMPARE(r.lines[3], QStringLiteral("[selftest-virtual] PASS (2 -> 3 -> 2)"));
        QCOMPARE(r.statuses, std::vector<int>{0});

        // The self-test display is 1920×1080 at 60 Hz with HiDPI, connected, and not auto-created
        // on launch. It is named "Velmora SelfTest", the same name the real-program test counts in
        // the config file.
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
        // The destroy is given exactly the id of the display that was created, and nothing else.
        QCOMPARE(service.destroyed, std::vector<QUuid>{config.id});
    }

    void verdicts_data()
    {
        // Each row sets the number of fake displays, whether the create fails, and whether the
        // fake drops the display on destroy, then gives the second line, the verdict and the
        // status expected. For example, "still listed after removal" goes 1 -> 2 -> 2, so it fails
        // with status 1.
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

    // The removal's save fails (a full disk): the display went and the counts are right,
    // but the stored entry stays, so the run fails and names it, also when a signal cuts
    // the run short.
    void anEntryLeftInTheFileFailsTheRun()
    {
        // The same failed save is checked once through a normal run and once through an
        // interrupted one, in that order.
        for (const bool interrupted : {false, true}) {
            ManualScheduler scheduler;
            TestCoordinator t;
            t.displays.list = {makeDisplay(1, true)};
            FakeVirtualDisplays service(t.displays);
            service.failRemovalSave = true;
            QStringList lines;
            std::vector<int> statuses;
            if (interrupted) {
                t.coordinator->setVirtualDisplayService(&service);
                // In the interrupted case, the signal comes right after start, before any
                // scheduled step. runAll then drains the steps still queued, and they must add
                // nothing.
                VirtualSelfTest test(
                    *t.coordinator, [&](const QString& line) { lines << line; },
                    [&](int s) { statuses.push_back(s); });
                test.start();
                test.interrupt(SIGINT);
                scheduler.runAll();
            } else {
                const Run r = run(t, &service, scheduler);
                lines = r.lines;
                statuses = r.statuses;
            }
            // The line names the entry's UUID, in upper case without braces, and the path of the
            // config file.
            const QString kept = QStringLiteral("[selftest-virtual] FAIL: the self-test's saved entry (UUID: %1) could "
                                                "not be removed from the configuration file %2.")
                                     .arg(service.created.at(0).id.toString(QUuid::WithoutBraces).toUpper(), t.store->configFilePath());
            // The display is gone in both cases, even though its stored entry could not be
            // removed.
            QVERIFY(service.active.empty());
            if (interrupted) {
                // mid(1) skips the online_before line. Status 130 is 128 + SIGINT, which is 2.
                QCOMPARE(lines.mid(1), (QStringList{kept, QStringLiteral("[selftest-virtual] Interrupted: the self-test "
                                                                         "display was removed.")}));
                QCOMPARE(statuses, std::vector<int>{130});
            } else {
                // A normal run prints the kept-entry line between the destroy line and the
                // verdict. The verdict is FAIL with status 1, even though the counts went 1 -> 2
                // -> 1.
                QCOMPARE(lines.size(), 5);
                QVERIFY(lines[2].startsWith(QStringLiteral("[selftest-virtual] destroyed_id=")));
                QCOMPARE(lines[3], kept);
                QCOMPARE(lines[4], QStringLiteral("[selftest-virtual] FAIL (1 -> 2 -> 1)"));
                QCOMPARE(statuses, std::vector<int>{1});
            }
        }
    }

    void emptySlotPrintsTheDiagnosticAndEndsWithOne()
    {
        ManualScheduler scheduler;
        TestCoordinator t;
        t.displays.list = {makeDisplay(1, true)};
        // With no service, only the count line and the diagnostic appear, so no step ran after the
        // diagnostic.
        const Run r = run(t, nullptr, scheduler);
        QCOMPARE(r.lines, (QStringList{QStringLiteral("[selftest-virtual] online_before=1"),
                                       QStringLiteral("[selftest-virtual] diagnostic: coordinator.virtualDisplayService "
                                                      "is nil (not wired yet).")}));
        QCOMPARE(r.statuses, std::vector<int>{1});
    }

    // A quit signal at each point of the run: whatever the test made is removed (the
    // fake's display list is back to its start), one line says so, and the status is
    // 128 + signal. The steps still scheduled do nothing; a verdict already given stands.
    void interruption_data()
    {
        QTest::addColumn<int>("stepsBefore"); // scheduled steps run before the signal; -1: not started
        QTest::addColumn<bool>("failCreation");
        QTest::addColumn<int>("signal");
        QTest::addColumn<QString>("lastLine");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("removals");
        const QString removed = QStringLiteral("[selftest-virtual] Interrupted: the self-test display was removed.");
        const QString noneMade = QStringLiteral("[selftest-virtual] Interrupted: no self-test display was made.");
        // The statuses are 128 + the signal number: 129 for SIGHUP (1), 130 for SIGINT (2) and 143
        // for SIGTERM (15). In "creation failed" nothing was made, yet the removal still runs
        // once. In "after the verdict" the PASS and status 0 stand.
        QTest::newRow("before the test began") << -1 << false << SIGHUP << noneMade << 129 << 0;
        QTest::newRow("right after the creation") << 0 << false << SIGINT << removed << 130 << 1;
        QTest::newRow("while waiting to remove") << 1 << false << SIGTERM << removed << 143 << 1;
        QTest::newRow("after the removal, before the verdict") << 2 << false << SIGINT << removed << 130 << 1;
        QTest::newRow("creation failed") << 0 << true << SIGTERM << noneMade << 143 << 1;
        QTest::newRow("after the verdict") << 3 << false << SIGINT << QStringLiteral("[selftest-virtual] PASS (1 -> 2 -> 1)")
                                           << 0 << 1;
    }

    void interruption()
    {
        QFETCH(int, stepsBefore);
        QFETCH(bool, failCreation);
        QFETCH(int, signal);
        QFETCH(QString, lastLine);
        QFETCH(int, status);
        QFETCH(int, removals);
        ManualScheduler scheduler;
        TestCoordinator t;
        t.displays.list = {makeDisplay(1, true)};
        FakeVirtualDisplays service(t.displays);
        service.failCreation = failCreation;
        t.coordinator->setVirtualDisplayService(&service);
        QStringList lines;
        std::vector<int> statuses;
        VirtualSelfTest test(
            *t.coordinator, [&](const QString& line) { lines << line; }, [&](int s) { statuses.push_back(s); });
        // A stepsBefore of -1 skips start, so the signal comes before the test began.
        if (stepsBefore >= 0) {
            test.start();
            // QVERIFY on runNext makes the test fail if fewer steps were scheduled than the row
            // asks to run.
            for (int i = 0; i < stepsBefore; ++i)
                QVERIFY(scheduler.runNext());
        }
        test.interrupt(signal);
        test.interrupt(SIGTERM); // a second signal changes nothing
        test.start();            // nor does a start after the end
        // runAll drains every step still queued. Those steps must print nothing and report no
        // further status.
        scheduler.runAll();

        QCOMPARE(lines.last(), lastLine);
        QCOMPARE(statuses, std::vector<int>{status});
        QCOMPARE(int(service.destroyed.size()), removals);
        // The display was created only when start ran before the signal.
        QCOMPARE(int(service.created.size()), stepsBefore >= 0 ? 1 : 0);
        QVERIFY(service.active.empty());
        // The fake's display list is back to the one display it started with.
        QCOMPARE(int(t.displays.list.size()), 1);
    }

    // The real program, stopped by a signal while its display exists (the moment the
    // report came from: after the display was counted, before its removal): the display
    // and its stored entry go, one line says so, the status is 128 + signal. Also with
    // the settings window open.
    void realProgramStoppedBySignalRemovesItsDisplay_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<bool>("showSettings");
        for (const bool showSettings : {false, true}) {
            for (const auto& [signal, name] : {std::pair{SIGINT, "SIGINT"}, std::pair{SIGTERM, "SIGTERM"},
                                                std::pair{SIGHUP, "SIGHUP"}})
                QTest::addRow("%s%s", name, showSettings ? " --show-settings" : "") << signal << showSettings;
        }
    }

    void realProgramStoppedBySignalRemovesItsDisplay()
    {
        QFETCH(int, signal);
        QFETCH(bool, showSettings);
        // The path of the built program comes from VELMORA_TEST_BINARY_DIR. When the file is not
        // there, the test is skipped rather than failed.
        const QString binary = qEnvironmentVariable("VELMORA_TEST_BINARY_DIR") + QStringLiteral("/VelmoraApp");
        if (!QFileInfo::exists(binary))
            QSKIP("VelmoraApp not built");
        QTemporaryDir home;
        QVERIFY(home.isValid());
        // HOME and the XDG directories point into a temporary directory, so the child's config
        // file lands there and is removed with it. The VELMORA_SIM_ variables are removed so the
        // child does not inherit them from the test environment.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_STATE_HOME"), home.filePath(QStringLiteral("state")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        env.remove(QStringLiteral("VELMORA_SIM_STATE"));
        env.remove(QStringLiteral("VELMORA_SIM_WORLD"));
        const QString configFile = home.filePath(QStringLiteral("data/Velmora/config.json"));
        // Counts the entries named "Velmora SelfTest" in the stored file. It returns -1 when the
        // file cannot be opened, which no comparison here accepts.
        const auto selfTestEntries = [&] {
            QFile file(configFile);
            if (!file.open(QIODevice::ReadOnly))
                return -1;
            int count = 0;
            for (const QJsonValue& entry : QJsonDocument::fromJson(file.readAll())["virtualDisplays"].toArray())
                count += entry["name"].toString() == QLatin1String("Velmora SelfTest") ? 1 : 0;
            return count;
        };

        QProcess process;
        process.setProcessEnvironment(env);
        QStringList arguments{QStringLiteral("--selftest-virtual")};
        if (showSettings)
            arguments << QStringLiteral("--show-settings");
        process.start(binary, arguments);
        QVERIFY(process.waitForStarted(30000));
        // Waits for the line that follows the count with the display in place.
        QByteArray output;
        QDeadlineTimer deadline(60000);
        // Output is read until the online_during line appears, the process ends, or 60 s pass.
        // Each wait lasts at most 1 s, so the deadline is checked often.
        while (!output.contains("online_during=") && process.state() == QProcess::Running && !deadline.hasExpired()) {
            process.waitForReadyRead(1000);
            output += process.readAllStandardOutput();
        }
        // A created_id other than nil shows the display exists when the signal is sent.
        QVERIFY2(output.contains("created_id=") && !output.contains("created_id=nil"), output.constData());
        QCOMPARE(selfTestEntries(), 1); // what a killed run would leave behind

        QVERIFY(testsupport::signalWhileRunning(process, signal));
        QVERIFY2(process.waitForFinished(60000), "the self-test did not end after the signal");
        output += process.readAllStandardOutput();
        const QStringList lines = QString::fromUtf8(output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // A normal exit with code 128 + signal means the program handled the signal and ended
        // itself. If the signal had killed it, QProcess would report a crash exit instead.
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 128 + signal);
        QCOMPARE(lines.last(), QStringLiteral("[selftest-virtual] Interrupted: the self-test display was removed."));
        // No verdict line is printed, because the signal cut the run short before one was given.
        QVERIFY2(!output.contains("PASS") && !output.contains("FAIL"), output.constData());
        // The stored entry the run made is gone from the file.
        QCOMPARE(selfTestEntries(), 0);
    }

    // The real program: the verdict ends the process with its status, even though the
    // test starts before the event loop runs.
    void realProgramEndsWithItsStatus()
    {
        const QString binary = qEnvironmentVariable("VELMORA_TEST_BINARY_DIR") + QStringLiteral("/VelmoraApp");
        if (!QFileInfo::exists(binary))
            QSKIP("VelmoraApp not built");
        QProcess process;
        // SeparateChannels keeps anything the program writes to stderr out of the lines read from
        // stdout.
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start(binary, {QStringLiteral("--selftest-virtual")});
        QVERIFY(process.waitForFinished(30000));
        const QStringList lines = QString::fromUtf8(process.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QVERIFY2(!lines.isEmpty(), "no output");
        // The real program's run starts with three displays, and its last line is the verdict 3 ->
        // 4 -> 3 with exit code 0.
        QCOMPARE(lines.first(), QStringLiteral("[selftest-virtual] online_before=3"));
        QCOMPARE(lines.last(), QStringLiteral("[selftest-virtual] PASS (3 -> 4 -> 3)"));
        QCOMPARE(process.exitCode(), 0);
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    }
};

VELMORA_APP_TEST_MAIN(VirtualSelfTestTest)
#include "VirtualSelfTestTest.moc"
