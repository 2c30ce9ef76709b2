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
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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
    // The open-file limit of the processes started from now on; 0 keeps the test's own.
    rlim_t fileLimit = 0;

    QString path(const QString& relative) const { return dir_.filePath(relative); }

    // The running instance's socket, in the rig's runtime folder.
    QString socketPath() const
    {
        const QStringList found = QDir(path(QStringLiteral("run"))).entryList({QStringLiteral("*.sock")}, QDir::System);
        return found.size() == 1 ? path(QStringLiteral("run/") + found.first()) : QString();
    }

    QProcess* start(const QStringList& arguments, bool display = true, const QString& program = binary())
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment(display));
        if (const rlim_t limit = fileLimit) {
            process->setChildProcessModifier([limit] {
                const rlimit lowered{limit, limit};
                ::setrlimit(RLIMIT_NOFILE, &lowered);
            });
        }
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
        // A script that retries on status 1 must learn that the request may still run.
        QVERIFY2(blocked.err.contains(QStringLiteral("may still carry out the request")), qPrintable(blocked.err));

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

    // The same bound as for a handed-over request, so a URL is never run or refused
    // depending on whether the app already runs.
    void oversizedURLOfAFirstLaunchIsRefused()
    {
        LaunchRig rig;
        const QString huge = QString(70 * 1024, QLatin1Char('x'));
        const LaunchRig::Result r = rig.run({QStringLiteral("velmora://create-virtual?name=") + huge});
        QVERIFY2(r.finished, "the launch started an instance for an oversized URL");
        QCOMPARE(r.status, 1);
        QCOMPARE(lines(r.err).size(), 1);
        QVERIFY2(r.err.contains(QStringLiteral("too large")), qPrintable(r.err));
        QVERIFY(rig.virtualDisplays().isEmpty());
    }

    // Twenty launches released at the same moment, beside a running instance or with none:
    // each ends by itself with status 0, one instance remains, and every URL was acted on.
    void parallelLaunchesAllHandOver_data()
    {
        QTest::addColumn<bool>("instanceFirst");
        QTest::newRow("an instance running") << true;
        QTest::newRow("no instance at first") << false;
    }

    void parallelLaunchesAllHandOver()
    {
        QFETCH(bool, instanceFirst);
        constexpr int kLaunches = 20;
        LaunchRig rig;
        QProcess* instance = instanceFirst ? rig.startInstance(QStringLiteral("First")) : nullptr;
        QVERIFY(!instance || instance->state() == QProcess::Running);

        const QString barrier = rig.path(QStringLiteral("barrier"));
        QVERIFY(QDir().mkpath(barrier));
        rig.extraEnvironment.insert(QStringLiteral("VELMORA_TEST_LAUNCH_BARRIER"), barrier);
        QList<QProcess*> launches;
        for (int i = 0; i < kLaunches; ++i)
            launches << rig.start({QStringLiteral("velmora://create-virtual?name=P%1").arg(i)});
        // All of them are up and waiting just before their hand-over before any goes on:
        // they run side by side.
        QTRY_COMPARE_WITH_TIMEOUT(QDir(barrier).entryList({QStringLiteral("ready-*")}, QDir::Files).size(), kLaunches,
                                  kStartMs);
        for (QProcess* p : launches)
            QCOMPARE(p->state(), QProcess::Running);
        QFile go(QDir(barrier).filePath(QStringLiteral("go")));
        QVERIFY(go.open(QIODevice::WriteOnly));
        go.close();

        // Every launch but the one that became the instance ends by itself.
        QDeadlineTimer deadline(kStartMs);
        auto ended = [&] {
            return std::count_if(launches.begin(), launches.end(),
                                 [](QProcess* p) { return p->state() == QProcess::NotRunning; });
        };
        const int expectedEnded = instanceFirst ? kLaunches : kLaunches - 1;
        while (ended() < expectedEnded && !deadline.hasExpired())
            QTest::qWait(20);
        QStringList failures;
        for (QProcess* p : launches) {
            if (p->state() != QProcess::NotRunning)
                continue;
            if (p->exitStatus() != QProcess::NormalExit || p->exitCode() != 0)
                failures << QStringLiteral("status %1: %2").arg(p->exitCode()).arg(QString::fromUtf8(p->readAllStandardError()));
        }
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QLatin1Char('\n'))));
        QCOMPARE(ended(), expectedEnded);
        // Settled: no launch still ends later as a second instance would not.
        QTest::qWait(500);
        QCOMPARE(ended(), expectedEnded);
        if (instance)
            QCOMPARE(instance->state(), QProcess::Running);

        QTRY_VERIFY_WITH_TIMEOUT(rig.virtualDisplays().size() == kLaunches + (instanceFirst ? 1 : 0), kStartMs);
        for (int i = 0; i < kLaunches; ++i)
            QVERIFY2(rig.virtualDisplays().contains(QStringLiteral("P%1").arg(i)), qPrintable(QString::number(i)));
    }

    // Idle connections past the instance's open-file limit: it keeps listening under its
    // name, and a later launch is still handed over instead of starting a second one.
    void connectionFloodLeavesOneInstance()
    {
        constexpr rlim_t kInstanceLimit = 256;
        constexpr int kFlood = 400;
        rlimit own{};
        QVERIFY(::getrlimit(RLIMIT_NOFILE, &own) == 0);
        if (own.rlim_cur != RLIM_INFINITY && own.rlim_cur < rlim_t(kFlood + 100))
            QSKIP("this test's own open-file limit is too low for the flood");
        LaunchRig rig;
        rig.fileLimit = kInstanceLimit;
        QProcess* first = rig.startInstance(QStringLiteral("First"));
        rig.fileLimit = 0;
        QCOMPARE(first->state(), QProcess::Running);
        const QByteArray path = QFile::encodeName(rig.socketPath());
        QVERIFY(!path.isEmpty());

        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        std::vector<int> flood;
        const auto closeFlood = qScopeGuard([&] {
            for (int fd : flood)
                ::close(fd);
        });
        QString stoppedBy;
        QDeadlineTimer deadline(kStartMs);
        while (int(flood.size()) < kFlood && stoppedBy.isEmpty() && !deadline.hasExpired()) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            QVERIFY(fd >= 0);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
                flood.push_back(fd);
                continue;
            }
            const int error = errno;
            ::close(fd);
            if (error == EAGAIN) // the queue is full until the instance accepts
                QThread::msleep(2);
            else
                stoppedBy = QString::fromLocal8Bit(std::strerror(error));
        }
        QVERIFY2(stoppedBy.isEmpty(), qPrintable(QStringLiteral("the instance stopped listening after %1 connections: %2")
                                                     .arg(flood.size())
                                                     .arg(stoppedBy)));
        QCOMPARE(int(flood.size()), kFlood);

        const LaunchRig::Result later = rig.run({QStringLiteral("velmora://create-virtual?name=After flood")});
        QVERIFY2(later.finished, "the launch became a second instance");
        QVERIFY2(later.status == 0, qPrintable(later.err));
        QTRY_VERIFY_WITH_TIMEOUT(rig.virtualDisplays().contains(QStringLiteral("After flood")), kFinishMs);
        QCOMPARE(first->state(), QProcess::Running);
    }

    // A runtime folder so deep that the socket path does not fit a socket address: the
    // launches meet under a short name in a folder of the user's own, or, when that folder
    // cannot be trusted, end with status 1 and one line; never a second instance.
    void longRuntimeFolder_data()
    {
        QTest::addColumn<QString>("fallback"); // what is at the fallback folder beforehand
        QTest::newRow("nothing") << QString();
        QTest::newRow("a private folder") << QStringLiteral("private");
        QTest::newRow("a link to a folder") << QStringLiteral("link");
        QTest::newRow("a folder open to others") << QStringLiteral("open");
    }

    void longRuntimeFolder()
    {
        QFETCH(QString, fallback);
        LaunchRig rig;
        QString runtime = rig.path(QStringLiteral("deep"));
        while (QFile::encodeName(runtime).size() < 150)
            runtime += QStringLiteral("/a-long-folder-name");
        QVERIFY(QDir().mkpath(runtime));
        QVERIFY(QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        QVERIFY(QDir().mkpath(rig.path(QStringLiteral("tmp"))));
        rig.extraEnvironment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        rig.extraEnvironment.insert(QStringLiteral("TMPDIR"), rig.path(QStringLiteral("tmp")));
        const QString own = rig.path(QStringLiteral("tmp/velmora-%1").arg(::getuid()));
        const QFileDevice::Permissions privateMode = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
        if (fallback == QLatin1String("private")) {
            QVERIFY(QDir().mkpath(own));
            QVERIFY(QFile::setPermissions(own, privateMode));
        } else if (fallback == QLatin1String("link")) {
            QVERIFY(QDir().mkpath(rig.path(QStringLiteral("elsewhere"))));
            QVERIFY(QFile::setPermissions(rig.path(QStringLiteral("elsewhere")), privateMode));
            QVERIFY(QFile::link(rig.path(QStringLiteral("elsewhere")), own));
        } else if (fallback == QLatin1String("open")) {
            QVERIFY(QDir().mkpath(own));
            QVERIFY(QFile::setPermissions(own, privateMode | QFileDevice::ReadOther | QFileDevice::WriteOther |
                                                   QFileDevice::ExeOther | QFileDevice::ReadGroup |
                                                   QFileDevice::WriteGroup | QFileDevice::ExeGroup));
        }

        if (fallback == QLatin1String("link") || fallback == QLatin1String("open")) {
            const LaunchRig::Result refused = rig.run({QStringLiteral("velmora://create-virtual?name=Refused")});
            QVERIFY2(refused.finished, "the launch started although later ones could not reach it");
            QCOMPARE(refused.status, 1);
            QCOMPARE(lines(refused.err).size(), 1);
            QVERIFY2(refused.err.contains(own), qPrintable(refused.err));
            QVERIFY(rig.virtualDisplays().isEmpty());
            return;
        }
        QProcess* first = rig.startInstance(QStringLiteral("First"));
        QVERIFY(rig.virtualDisplays().contains(QStringLiteral("First")));
        const LaunchRig::Result later = rig.run({QStringLiteral("velmora://create-virtual?name=Later")});
        QVERIFY2(later.finished, "the later launch became a second instance");
        QVERIFY2(later.status == 0, qPrintable(later.err));
        QTRY_VERIFY_WITH_TIMEOUT(rig.virtualDisplays().contains(QStringLiteral("Later")), kFinishMs);
        QCOMPARE(first->state(), QProcess::Running);
        const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                                                QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
        QCOMPARE(QFileInfo(own).permissions() & others, QFileDevice::Permissions());
        QCOMPARE(QDir(own).entryList({QStringLiteral("*.sock")}, QDir::System).size(), 1);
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
