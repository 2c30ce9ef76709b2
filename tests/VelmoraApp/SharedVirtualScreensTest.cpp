// The real app holding a virtual screen and the real velmoractl beside it: the tool lists
// the screen while the app lives (and its virtual-display self-test counts it), no longer
// once the app is killed (nothing written at its end), and the app started again brings
// the screen back where it was; a lock file of the app's removed behind its back costs
// the screen only until the app reads the change that dropped it. Each test starts from a
// home, configuration and state file of its own.
#include "AppTestMain.h"
#include "ShortFolder.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QThread>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>

#include <cerrno>
#include <csignal>
#include <memory>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

constexpr int kEventMs = 60000; // what a loaded machine under the sanitizers may take

} // namespace

class SharedVirtualScreensTest : public QObject {
    Q_OBJECT

    // This test's home: the app's configuration, the state file and the folder the
    // launches meet in. A screen one test leaves in its configuration is made again by
    // the next app started over it, so no test may start over another's.
    std::unique_ptr<testsupport::ShortFolder> home_;
    QString statePath_;

    QString homePath(const char* folder) const { return home_->filePath(QLatin1String(folder)); }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home_->path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), homePath("data"));
        env.insert(QStringLiteral("XDG_STATE_HOME"), homePath("state"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), homePath("config"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), homePath("run"));
        env.insert(QStringLiteral("VELMORA_SIM_STATE"), statePath_);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        for (const char* name : {"VELMORA_SIM_WORLD", "DISPLAY", "WAYLAND_DISPLAY"})
            env.remove(QString::fromLatin1(name));
        return env;
    }

    static QString binary(const char* name)
    {
        return qEnvironmentVariable("VELMORA_TEST_BINARY_DIR") + QLatin1Char('/') + QLatin1String(name);
    }

    // What `velmoractl list` says of the screen named Pad: its bounds line, or nothing
    // when it lists no such display.
    QString padSeenByTheTool() const
    {
        QProcess tool;
        tool.setProcessEnvironment(environment());
        tool.start(binary("velmoractl"), {QStringLiteral("list")});
        if (!tool.waitForFinished(kEventMs) || tool.exitCode() != 0)
            return QStringLiteral("velmoractl list failed: ") + QString::fromUtf8(tool.readAllStandardError());
        static const QRegularExpression pad(QStringLiteral(R"(Display ID: \d+ \(Pad\)\n(?:.*\n)*?  Bounds: ([^|]*) \|)"));
        const QRegularExpressionMatch m = pad.match(QString::fromUtf8(tool.readAllStandardOutput()));
        return m.hasMatch() ? m.captured(1).trimmed() : QString();
    }

    // The owner of the screen named Pad that the system's state file shares (empty
    // when it shares none).
    QString padOwner() const
    {
        QFile file(statePath_);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        const QJsonObject screens =
            QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("virtualScreens")).toObject();
        for (const QJsonValue& v : screens)
            if (v.toObject().value(QStringLiteral("name")).toString() == QStringLiteral("Pad"))
                return v.toObject().value(QStringLiteral("owner")).toString();
        return {};
    }

    // The lock file that shows the owner of Pad lives (empty when no screen is shared).
    QString padLockFile() const
    {
        const QString owner = padOwner();
        return owner.isEmpty() ? QString() : statePath_ + QStringLiteral(".screens-") + owner + QStringLiteral(".lock");
    }

    // Whether a process holds that lock, as every reader finds out.
    bool padOwnerLives() const
    {
        const QString path = padLockFile();
        if (path.isEmpty())
            return false;
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            return false;
        const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        ::close(fd);
        return held;
    }

    // The app's configuration keeps Pad, to make it again at the next start.
    bool padConfigured() const
    {
        QDirIterator it(homePath("data"), {QStringLiteral("config.json")}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            if (file.open(QIODevice::ReadOnly) && file.readAll().contains("\"Pad\""))
                return true;
        }
        return false;
    }

    static void kill(QProcess& app)
    {
        ::kill(pid_t(app.processId()), SIGKILL);
        QVERIFY(app.waitForFinished(kEventMs));
    }

    // Starts the app's instance in the foreground (so it is the process killed below),
    // once it listens for later launches.
    bool startInstance(QProcess& app) const
    {
        const QDir run(homePath("run"));
        for (const QString& old : run.entryList({QStringLiteral("*.sock")}, QDir::System))
            QFile::remove(run.filePath(old));
        app.setProcessEnvironment(environment());
        app.start(binary("VelmoraApp"), {});
        if (!app.waitForStarted(kEventMs))
            return false;
        QElapsedTimer waited;
        waited.start();
        while (run.entryList({QStringLiteral("*.sock")}, QDir::System).isEmpty()) {
            if (app.state() != QProcess::Running || waited.elapsed() > kEventMs)
                return false;
            QThread::msleep(10);
        }
        return true;
    }

    // Hands a URL to the running instance, as a click on a link does.
    bool open(const QString& url) const
    {
        QProcess launch;
        launch.setProcessEnvironment(environment());
        launch.start(binary("VelmoraApp"), {url});
        return launch.waitForFinished(kEventMs) && launch.exitStatus() == QProcess::NormalExit && launch.exitCode() == 0;
    }

private slots:
    void init()
    {
        home_ = std::make_unique<testsupport::ShortFolder>();
        QVERIFY2(home_->isValid(), qPrintable(home_->why()));
        QVERIFY(QDir().mkdir(homePath("run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        statePath_ = homePath("state") + QStringLiteral("/shared/sim-state.json");
    }
    // Every process a test started has ended with its QProcess, failed or not.
    void cleanup() { home_.reset(); }

    void theToolListsTheAppsScreenUntilTheAppIsKilled()
    {
        QProcess app;
        QVERIFY(startInstance(app));
        QVERIFY(open(QStringLiteral("velmora://create-virtual?name=Pad&width=1280&height=720")));
        QTRY_VERIFY_WITH_TIMEOUT((!padOwner().isEmpty() && padConfigured()) || app.state() == QProcess::NotRunning,
                                 kEventMs);
        QVERIFY2(app.state() == QProcess::Running,
                 qPrintable(QStringLiteral("status %1: ").arg(app.exitCode()) + app.readAllStandardError() +
                            app.readAllStandardOutput()));
        const QString firstOwner = padOwner();
        const QString bounds = padSeenByTheTool();
        QVERIFY2(bounds.endsWith(QStringLiteral(" 1280x720")), qPrintable(bounds));

        // The tool's virtual-display self-test sees its own screen come and go beside it.
        QProcess selftest;
        selftest.setProcessEnvironment(environment());
        selftest.start(binary("velmoractl"), {QStringLiteral("selftest-virtual")});
        QVERIFY(selftest.waitForFinished(kEventMs));
        const QString verdict = QString::fromUtf8(selftest.readAllStandardOutput()).trimmed().section(u'\n', -1);
        QCOMPARE(verdict, QStringLiteral("PASS: virtual display online count 4 -> 5 -> 4"));
        QCOMPARE(selftest.exitCode(), 0);
        QProcess appSelftest;
        appSelftest.setProcessEnvironment(environment());
        appSelftest.start(binary("VelmoraApp"), {QStringLiteral("--selftest-virtual")});
        QVERIFY(appSelftest.waitForFinished(kEventMs));
        const QString appVerdict = QString::fromUtf8(appSelftest.readAllStandardOutput()).trimmed().section(u'\n', -1);
        QCOMPARE(appVerdict, QStringLiteral("[selftest-virtual] PASS (4 -> 5 -> 4)"));
        QCOMPARE(appSelftest.exitCode(), 0);
        QCOMPARE(padSeenByTheTool(), bounds);

        kill(app);
        QCOMPARE(padSeenByTheTool(), QString());

        // Started again, the app makes its saved screen again: every program lists it where
        // it was.
        QProcess again;
        QVERIFY(startInstance(again));
        // The killed app's record may still be there: the new app's is another owner's.
        QTRY_VERIFY_WITH_TIMEOUT((!padOwner().isEmpty() && padOwner() != firstOwner) ||
                                     again.state() == QProcess::NotRunning,
                                 kEventMs);
        QVERIFY2(again.state() == QProcess::Running, again.readAllStandardError().constData());
        QCOMPARE(padSeenByTheTool(), bounds);
        kill(again);
    }

    // Someone removes the running app's lock file, and the tool's next change drops the
    // app's screen as gone. The app, reading that change, makes its lock file again and
    // shares the screen again where it was: the tool lists it once more.
    void theAppSharesItsScreenAgainOnceItsLockFileWasRemoved()
    {
        QProcess app;
        QVERIFY(startInstance(app));
        QVERIFY(open(QStringLiteral("velmora://create-virtual?name=Pad&width=1280&height=720")));
        QTRY_VERIFY_WITH_TIMEOUT(padOwnerLives() || app.state() == QProcess::NotRunning, kEventMs);
        QVERIFY2(app.state() == QProcess::Running, app.readAllStandardError().constData());
        const QString bounds = padSeenByTheTool();
        QVERIFY2(bounds.endsWith(QStringLiteral(" 1280x720")), qPrintable(bounds));
        const QString lockFile = padLockFile();

        QVERIFY(QFile::remove(lockFile));
        QProcess tool;
        tool.setProcessEnvironment(environment());
        tool.start(binary("velmoractl"), {QStringLiteral("ddc"), QStringLiteral("2"), QStringLiteral("set"),
                                          QStringLiteral("contrast"), QStringLiteral("41")});
        QVERIFY(tool.waitForFinished(kEventMs));
        QVERIFY2(tool.exitCode() == 0, tool.readAllStandardError().constData());

        QTRY_VERIFY_WITH_TIMEOUT(padOwnerLives() || app.state() == QProcess::NotRunning, kEventMs);
        QVERIFY2(app.state() == QProcess::Running, app.readAllStandardError().constData());
        QCOMPARE(padLockFile(), lockFile);
        QTRY_COMPARE_WITH_TIMEOUT(padSeenByTheTool(), bounds, kEventMs);
        kill(app);
    }
};

VELMORA_APP_TEST_MAIN(SharedVirtualScreensTest)
#include "SharedVirtualScreensTest.moc"
