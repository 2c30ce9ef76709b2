// The real program's launches against each other: URLs given at launch, the hand-over to
// a running instance, and the launches that must end without becoming a second instance.
#include "AppTestMain.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <atomic>
#include <csignal>
#include <thread>
#include <memory>
#include <vector>

namespace {

constexpr int kStartMs = 60000;  // an app's start-up, generous for sanitizer builds
constexpr int kFinishMs = 30000; // a launch that must end by itself

// Whether the process is stopped (state T in /proc).
bool isStopped(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const qsizetype end = line.lastIndexOf(')');
    return end > 0 && line.mid(end + 2, 1) == "T";
}

// Stops the process and waits until it is: under heavy load a stop signal has been seen
// to get lost, so it is sent again until the process shows as stopped.
bool stopProcess(qint64 pid)
{
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < kFinishMs) {
        if (::kill(pid_t(pid), SIGSTOP) != 0)
            return false;
        QElapsedTimer look;
        look.start();
        while (look.elapsed() < 500) {
            if (isStopped(pid))
                return true;
            QThread::msleep(5);
        }
    }
    return false;
}

// A throwaway home for a set of launches of the real app; the instances started here are
// killed when the rig goes.
class LaunchRig {
public:
    LaunchRig()
    {
        QDir(dir_.path()).mkpath(QStringLiteral("run"));
        QFile::setPermissions(dir_.filePath(QStringLiteral("run")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    ~LaunchRig()
    {
        for (auto& p : processes_) {
            ::kill(pid_t(p->processId()), SIGCONT);
            p->kill();
            p->waitForFinished(kFinishMs);
        }
    }

    static QString binary() { return qEnvironmentVariable("VELMORA_TEST_BINARY_DIR") + QStringLiteral("/VelmoraApp"); }

    QProcessEnvironment environment(bool display = true) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const QString root = dir_.path();
        env.insert(QStringLiteral("HOME"), root);
        env.insert(QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/data"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/config"));
        env.insert(QStringLiteral("XDG_STATE_HOME"), root + QStringLiteral("/state"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root + QStringLiteral("/run"));
        for (const char* name : {"VELMORA_SIM_WORLD", "VELMORA_SIM_STATE", "DISPLAY", "WAYLAND_DISPLAY"})
            env.remove(QString::fromLatin1(name));
        // As on a plain X session or over SSH: no desktop environment to ask.
        for (const char* name : {"XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                                 "GNOME_DESKTOP_SESSION_ID", "MATE_DESKTOP_SESSION_ID", "DBUS_SESSION_BUS_ADDRESS",
                                 "BROWSER"})
            env.remove(QString::fromLatin1(name));
        if (display)
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        else
            env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        for (auto it = extraEnvironment.begin(); it != extraEnvironment.end(); ++it)
            env.insert(it.key(), it.value());
        return env;
    }

    QMap<QString, QString> extraEnvironment;

    QString path(const QString& relative) const { return dir_.filePath(relative); }

    QProcess* start(const QStringList& arguments, bool display = true, const QString& program = binary())
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment(display));
        process->start(program, arguments);
        process->waitForStarted();
        processes_.push_back(std::move(process));
        return processes_.back().get();
    }

    struct Result {
        bool finished = false;
        int status = -1;
        QString err;
    };

    // A launch that is expected to end by itself.
    Result run(const QStringList& arguments, bool display = true, const QString& program = binary())
    {
        QProcess* p = start(arguments, display, program);
        Result r;
        r.finished = p->waitForFinished(kFinishMs);
        r.status = p->exitStatus() == QProcess::NormalExit ? p->exitCode() : -1;
        r.err = QString::fromUtf8(p->readAllStandardError());
        return r;
    }

    // Name → ID of the stored virtual displays.
    QMap<QString, QString> virtualDisplays() const
    {
        QFile file(dir_.filePath(QStringLiteral("data/Velmora/config.json")));
        QMap<QString, QString> out;
        if (!file.open(QIODevice::ReadOnly))
            return out;
        const QJsonArray list = QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("virtualDisplays")).toArray();
        for (const QJsonValue& v : list)
            out.insert(v.toObject().value(QStringLiteral("name")).toString(), v.toObject().value(QStringLiteral("id")).toString());
        return out;
    }

    // Starts the first instance with a create-virtual URL and waits until it has acted on
    // it and answers later launches (a launch of a command it does not know, which it
    // ignores, ends with 0 once it does).
    QProcess* startInstance(const QString& virtualName)
    {
        QProcess* p = start({QStringLiteral("velmora://create-virtual?name=") + virtualName});
        for (QDeadlineTimer deadline(kStartMs); !deadline.hasExpired() && !virtualDisplays().contains(virtualName);)
            if (p->waitForFinished(20))
                return p;
        run({QStringLiteral("velmora://no-such-command")});
        return p;
    }

private:
    QTemporaryDir dir_;
    std::vector<std::unique_ptr<QProcess>> processes_;
};

QStringList lines(const QString& text)
{
    return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace

class LaunchHandOverTest : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        if (!QFileInfo::exists(LaunchRig::binary()))
            QSKIP("VelmoraApp not built");
    }

    // The first launch acts on its own URL (typed with a raw space, as desktops hand it
    // over); a later launch hands its URL over and ends at once.
    void launchURLsRunAndLaterLaunchesHandOver()
    {
        LaunchRig rig;
        QProcess* first = rig.startInstance(QStringLiteral("My Pad"));
        QVERIFY2(rig.virtualDisplays().contains(QStringLiteral("My Pad")), "the first launch's URL was not run");
        const QString id = rig.virtualDisplays().value(QStringLiteral("My Pad"));

        const LaunchRig::Result second = rig.run({QStringLiteral("velmora://destroy-virtual?id=") + id});
        QVERIFY(second.finished);
        QCOMPARE(second.status, 0);
        QTRY_VERIFY_WITH_TIMEOUT(!rig.virtualDisplays().contains(QStringLiteral("My Pad")), kFinishMs);
        QCOMPARE(first->state(), QProcess::Running);
    }

    // A script or a terminal without any display still hands over; with nobody to hand
    // over to, it says so.
    void handOverNeedsNoDisplay()
    {
        LaunchRig rig;
        const LaunchRig::Result alone = rig.run({QStringLiteral("velmora://create-virtual?name=Alone")}, false);
        QVERIFY(alone.finished);
        QCOMPARE(alone.status, 1);
        QCOMPARE(lines(alone.err).size(), 1);
        QVERIFY2(alone.err.contains(QStringLiteral("no display")), qPrintable(alone.err));

        QProcess* first = rig.startInstance(QStringLiteral("First"));
        const LaunchRig::Result headless = rig.run({QStringLiteral("velmora://create-virtual?name=Headless")}, false);
        QVERIFY(headless.finished);
        QCOMPARE(headless.status, 0);
        QTRY_VERIFY_WITH_TIMEOUT(rig.virtualDisplays().contains(QStringLiteral("Headless")), kFinishMs);
        QCOMPARE(first->state(), QProcess::Running);
    }

    void unreadableURLIsReported()
    {
        LaunchRig rig;
        const LaunchRig::Result r = rig.run({QStringLiteral("velmora://[bad")});
        QVERIFY(r.finished);
        QCOMPARE(r.status, 1);
        QVERIFY2(r.err.contains(QStringLiteral("velmora://[bad")), qPrintable(r.err));
    }

    // A stopped instance keeps its place: the launch ends by itself and, once the instance
    // runs again, later launches still reach it.
    void stoppedInstanceIsNotTakenOver()
    {
        LaunchRig rig;
        QProcess* first = rig.startInstance(QStringLiteral("First"));
        QVERIFY(rig.virtualDisplays().contains(QStringLiteral("First")));
        // Something outside the test may continue a stopped process (this machine's
        // sandbox has been seen to); a try during which the instance ran is not a try
        // against a stopped instance, so it is made again.
        LaunchRig::Result blocked;
        QString name;
        bool heldStopped = false;
        for (int attempt = 0; attempt < 3 && !heldStopped; ++attempt) {
            name = QStringLiteral("Blocked%1").arg(attempt);
            const qint64 pid = first->processId();
            QVERIFY(stopProcess(pid));
            std::atomic<bool> launching{true};
            std::atomic<bool> ran{false};
            std::thread watch([&] {
                while (launching) {
                    if (!isStopped(pid))
                        ran = true;
                    QThread::usleep(200);
                }
            });
            blocked = rig.run({QStringLiteral("velmora://create-virtual?name=") + name});
            launching = false;
            watch.join();
            QCOMPARE(::kill(pid_t(pid), SIGCONT), 0);
            heldStopped = !ran;
            // The request it did not answer waits in its socket and runs once it goes on.
            QTRY_VERIFY_WITH_TIMEOUT(rig.virtualDisplays().contains(name), kFinishMs);
        }
        QVERIFY2(heldStopped, "the instance was continued from outside the test in every try");
        QVERIFY(blocked.finished);
        QCOMPARE(blocked.status, 1);
        QCOMPARE(lines(blocked.err).size(), 1);
        QVERIFY2(blocked.err.contains(QStringLiteral("did not answer")), qPrintable(blocked.err));

        const LaunchRig::Result later = rig.run({QStringLiteral("velmora://create-virtual?name=Later")});
        QVERIFY(later.finished);
        QCOMPARE(later.status, 0);
        QTRY_VERIFY_WITH_TIMEOUT(rig.virtualDisplays().contains(QStringLiteral("Later")), kFinishMs);
        QCOMPARE(first->state(), QProcess::Running);
    }

    void oversizedRequestEndsTheLaunch()
    {
        LaunchRig rig;
        QProcess* first = rig.startInstance(QStringLiteral("First"));
        const QString huge = QString(70 * 1024, QLatin1Char('x'));
        const LaunchRig::Result r = rig.run({QStringLiteral("velmora://create-virtual?name=") + huge});
        QVERIFY(r.finished);
        QCOMPARE(r.status, 1);
        QCOMPARE(lines(r.err).size(), 1);
        QVERIFY2(r.err.contains(QStringLiteral("too large")), qPrintable(r.err));
        QCOMPARE(first->state(), QProcess::Running);
        // The instance still answers, and the huge request never ran.
        QCOMPARE(rig.run({QStringLiteral("velmora://create-virtual?name=After")}).status, 0);
        QTRY_VERIFY_WITH_TIMEOUT(rig.virtualDisplays().contains(QStringLiteral("After")), kFinishMs);
        QVERIFY(!rig.virtualDisplays().contains(huge));
    }

    // The launcher entry as the set-up script installs it, opened by the generic xdg-open
    // (which takes the first word of Exec as it stands) and by gio, with the program at a
    // plain path and at ones that need quoting and escaping. When the data folder needs
    // quoting too, no plain link can be made: the script must say that xdg-open cannot
    // use the entry, which gio still opens.
    void installedEntryOpensURLs_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<bool>("dataFolderNeedsQuoting");
        QTest::newRow("build folder") << QString() << false;
        QTest::newRow("folder with a space") << QStringLiteral("my apps") << false;
        QTest::newRow("folder with a space and a percent sign") << QStringLiteral("my apps 100%") << false;
        QTest::newRow("data folder with a space too") << QStringLiteral("my apps") << true;
    }

    void installedEntryOpensURLs()
    {
        QFETCH(QString, folder);
        QFETCH(bool, dataFolderNeedsQuoting);
        const QString xdgOpen = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
        const QString gio = QStandardPaths::findExecutable(QStringLiteral("gio"));
        const QString validate = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
        if (xdgOpen.isEmpty() || gio.isEmpty() || validate.isEmpty() ||
            QStandardPaths::findExecutable(QStringLiteral("xdg-mime")).isEmpty())
            QSKIP("xdg-utils, gio or desktop-file-utils not installed");
        LaunchRig rig;
        QString program = LaunchRig::binary();
        if (!folder.isEmpty()) {
            QVERIFY(QDir().mkpath(rig.path(folder)));
            program = rig.path(folder + QStringLiteral("/VelmoraApp"));
            QFile wrapper(program);
            QVERIFY(wrapper.open(QIODevice::WriteOnly));
            wrapper.write("#!/bin/sh\nexec '" + LaunchRig::binary().toUtf8() + "' \"$@\"\n");
            wrapper.close();
            QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
        if (dataFolderNeedsQuoting) {
            // As with a home folder that holds a space; the programs reach the rig's data
            // folder through it.
            QVERIFY(QDir().mkpath(rig.path(QStringLiteral("data"))));
            QVERIFY(QFile::link(rig.path(QStringLiteral("data")), rig.path(QStringLiteral("data home"))));
            rig.extraEnvironment.insert(QStringLiteral("XDG_DATA_HOME"), rig.path(QStringLiteral("data home")));
        }
        const LaunchRig::Result installed =
            rig.run({QStringLiteral(VELMORA_SOURCE_DIR "/scripts/install-desktop-entry.sh"), program}, true,
                    QStringLiteral("bash"));
        QVERIFY2(installed.finished && installed.status == 0, qPrintable(installed.err));
        QCOMPARE(installed.err.contains(QStringLiteral("the generic xdg-open cannot use this entry")),
                 dataFolderNeedsQuoting);
        // Debian 12's validator knows the entry's version and finds nothing to hint at
        // (one main category, so menus list the app once).
        QProcess* validation = rig.start({rig.path(QStringLiteral("data/applications/velmora.desktop"))}, true, validate);
        QVERIFY(validation->waitForFinished(kFinishMs));
        QCOMPARE(QString::fromUtf8(validation->readAllStandardOutput() + validation->readAllStandardError()), QString());
        QCOMPARE(validation->exitCode(), 0);

        QProcess* first = rig.startInstance(QStringLiteral("First"));
        QVERIFY(rig.virtualDisplays().contains(QStringLiteral("First")));
        // The launches gio starts are detached from it and outlive this test's wait; under
        // the sanitizers their exit-time leak check has been seen to stall (its tracer
        // waiting forever) and leave them running. The hand-over's leaks are checked by
        // the launches the other tests make directly.
        if (!qEnvironmentVariableIsEmpty("ASAN_OPTIONS"))
            rig.extraEnvironment.insert(QStringLiteral("ASAN_OPTIONS"),
                                        qEnvironmentVariable("ASAN_OPTIONS") + QStringLiteral(":detect_leaks=0"));
        if (!dataFolderNeedsQuoting) {
            // xdg-open hands a URL to a handler only when it sees a display; none is used.
            rig.extraEnvironment.insert(QStringLiteral("DISPLAY"), QStringLiteral(":velmora-test-none"));
            const LaunchRig::Result opened =
                rig.run({QStringLiteral("velmora://create-virtual?name=By xdg-open")}, true, xdgOpen);
            rig.extraEnvironment.remove(QStringLiteral("DISPLAY"));
            QVERIFY2(opened.finished && opened.status == 0, qPrintable(opened.err));
            QTRY_VERIFY_WITH_TIMEOUT(rig.virtualDisplays().contains(QStringLiteral("By xdg-open")), kFinishMs);
        }

        const LaunchRig::Result byGio =
            rig.run({QStringLiteral("open"), QStringLiteral("velmora://create-virtual?name=By gio <1>")}, true, gio);
        QVERIFY2(byGio.finished && byGio.status == 0, qPrintable(byGio.err));
        QTRY_VERIFY_WITH_TIMEOUT(rig.virtualDisplays().contains(QStringLiteral("By gio <1>")), kFinishMs);
        QCOMPARE(first->state(), QProcess::Running);
    }

    // Two launches at the same instant: one becomes the instance, the other hands over.
    void simultaneousLaunchesMakeOneInstance()
    {
        LaunchRig rig;
        QProcess* a = rig.start({QStringLiteral("velmora://create-virtual?name=A")});
        QProcess* b = rig.start({QStringLiteral("velmora://create-virtual?name=B")});
        QTRY_VERIFY_WITH_TIMEOUT(a->state() == QProcess::NotRunning || b->state() == QProcess::NotRunning, kStartMs);
        QProcess* ended = a->state() == QProcess::NotRunning ? a : b;
        QProcess* instance = ended == a ? b : a;
        QCOMPARE(ended->exitStatus(), QProcess::NormalExit);
        QCOMPARE(ended->exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(rig.virtualDisplays().contains(QStringLiteral("A")) &&
                                     rig.virtualDisplays().contains(QStringLiteral("B")),
                                 kStartMs);
        QCOMPARE(instance->state(), QProcess::Running);
    }
};

VELMORA_APP_TEST_MAIN(LaunchHandOverTest)
#include "LaunchHandOverTest.moc"
