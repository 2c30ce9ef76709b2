// The real app ending while another process (a real flock) holds the configuration's
// lock: its quit waits a few seconds for the change still waiting for that lock, and
// names on standard error what it could not save by then.
#include "AppTestMain.h"

#include "Platform/Foundation.h"
#include "ShortFolder.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <chrono>
#include <csignal>

#include <signal.h>

namespace {

constexpr int kStartMs = 60000;
constexpr int kFinishMs = 60000;

QStringList storedVirtualNames(const QString& configFile)
{
    QFile file(configFile);
    QStringList names;
    if (!file.open(QIODevice::ReadOnly))
        return names;
    for (const QJsonValue& entry :
         QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("virtualDisplays")).toArray())
        names << entry.toObject().value(QStringLiteral("name")).toString();
    return names;
}

// Ends any instance a launch of this home started in the background (none should).
void endInstancesOf(const QString& home)
{
    const QByteArray variable = "HOME=" + QFile::encodeName(home);
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        QFile comm(QStringLiteral("/proc/%1/comm").arg(entry));
        QFile environ(QStringLiteral("/proc/%1/environ").arg(entry));
        if (number && comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "VelmoraApp" &&
            environ.open(QIODevice::ReadOnly) && environ.readAll().split('\0').contains(variable))
            ::kill(pid_t(pid), SIGKILL);
    }
}

} // namespace

class QuitSavesConfigurationTest : public QObject {
    Q_OBJECT

private slots:
    void quitDuringAHoldSavesOnceTheLockIsFreeOrSaysWhatWasLost_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<bool>("lockFreed");
        // SIGUSR1 stands for the popup's Quit button (the app presses it on that signal).
        QTest::newRow("Quit button, lock freed") << int(SIGUSR1) << true;
        QTest::newRow("SIGTERM, lock freed") << int(SIGTERM) << true;
        QTest::newRow("SIGHUP, lock freed") << int(SIGHUP) << true;
        QTest::newRow("SIGINT, lock held on") << int(SIGINT) << false;
    }
    void quitDuringAHoldSavesOnceTheLockIsFreeOrSaysWhatWasLost()
    {
        QFETCH(int, signal);
        QFETCH(bool, lockFreed);
        // The app's socket goes in its run folder only where the path is short enough.
        const testsupport::ShortFolder home;
        QVERIFY2(home.isValid(), qPrintable(home.why()));
        const auto cleanup = qScopeGuard([&home] { endInstancesOf(home.path()); });
        const QString folder = home.filePath(QStringLiteral("data/Velmora"));
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(QDir().mkdir(home.filePath(QStringLiteral("run")),
                             QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QString configFile = folder + QStringLiteral("/config.json");

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const QString root = home.path();
        env.insert(QStringLiteral("HOME"), root);
        env.insert(QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/data"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/config"));
        env.insert(QStringLiteral("XDG_STATE_HOME"), root + QStringLiteral("/state"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root + QStringLiteral("/run"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("VELMORA_TEST_QUIT_ON_SIGUSR1"), QStringLiteral("1"));
        for (const char* name : {"VELMORA_SIM_WORLD", "VELMORA_SIM_STATE", "DISPLAY", "WAYLAND_DISPLAY"})
            env.remove(QString::fromLatin1(name));
        const QString binary = qEnvironmentVariable("VELMORA_TEST_BINARY_DIR") + QStringLiteral("/VelmoraApp");

        // The instance, in the foreground, listening for later launches.
        QProcess app;
        app.setProcessEnvironment(env);
        app.start(binary, {});
        QVERIFY(app.waitForStarted());
        const QDir run(root + QStringLiteral("/run"));
        QTRY_VERIFY_WITH_TIMEOUT(!run.entryList({QStringLiteral("*.sock")}, QDir::System).isEmpty() ||
                                     app.state() == QProcess::NotRunning,
                                 kStartMs);
        QCOMPARE(app.state(), QProcess::Running);

        QProcess holder;
        holder.start(QStringLiteral("flock"), {configFile + QStringLiteral(".lock"), QStringLiteral("cat")});
        QVERIFY(holder.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(
            !platform::foundation::ExclusiveFileLock(configFile + QStringLiteral(".lock"), std::chrono::milliseconds(0))
                 .held(),
            30000);
        // A later launch hands the instance a change; whatever the instance took is
        // carried out before it ends, so the change is made by the time it quits.
        QProcess launch;
        launch.setProcessEnvironment(env);
        launch.start(binary, {QStringLiteral("velmora://create-virtual?name=Held")});
        QVERIFY(launch.waitForFinished(kFinishMs));
        QCOMPARE(launch.exitCode(), 0);
        QCOMPARE(holder.state(), QProcess::Running);

        ::kill(pid_t(app.processId()), signal);
        // With the lock held the app cannot have saved, so it must still be waiting.
        QVERIFY(!app.waitForFinished(1000));
        if (lockFreed)
            holder.closeWriteChannel();
        QVERIFY(app.waitForFinished(kFinishMs));
        const QString errors = QString::fromUtf8(app.readAllStandardError());
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.exitCode(), 0);
        if (lockFreed) {
            QVERIFY2(storedVirtualNames(configFile).contains(QStringLiteral("Held")), qPrintable(errors));
            QVERIFY2(!errors.contains(QStringLiteral("not saved")), qPrintable(errors));
        } else {
            QCOMPARE(holder.state(), QProcess::Running);
            QVERIFY(!storedVirtualNames(configFile).contains(QStringLiteral("Held")));
            QVERIFY2(errors.contains(QStringLiteral("config.json.lock stayed locked by another process")) &&
                         errors.contains(QStringLiteral("not saved")) && errors.contains(QStringLiteral("virtualDisplays")),
                     qPrintable(errors));
        }
        holder.closeWriteChannel();
        QVERIFY(holder.waitForFinished(30000));
    }
};

VELMORA_APP_TEST_MAIN(QuitSavesConfigurationTest)
#include "QuitSavesConfigurationTest.moc"
