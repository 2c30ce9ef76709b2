// The real program with its display cards shown while virtual screens are made, given a
// brightness and removed again by URL, one after another: each screen's worker thread
// ends with it, so the process's thread count stays where the first screens left it.
#include "AppTestMain.h"
#include "ShortFolder.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <cmath>
#include <functional>

namespace {

constexpr int kEventMs = 60000; // what a loaded machine under the sanitizers may take

bool within(const std::function<bool()>& done, int ms = kEventMs)
{
    QElapsedTimer waited;
    waited.start();
    while (!done()) {
        if (waited.elapsed() > ms)
            return false;
        QThread::msleep(10);
    }
    return true;
}

} // namespace

class VirtualScreenThreadsTest : public QObject {
    Q_OBJECT

    QString binary_;
    testsupport::ShortFolder home_;
    QProcess app_;

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const QString root = home_.path();
        env.insert(QStringLiteral("HOME"), root);
        env.insert(QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/data"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/config"));
        env.insert(QStringLiteral("XDG_STATE_HOME"), root + QStringLiteral("/state"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root + QStringLiteral("/run"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        for (const char* name : {"VELMORA_SIM_WORLD", "VELMORA_SIM_STATE", "DISPLAY", "WAYLAND_DISPLAY"})
            env.remove(QString::fromLatin1(name));
        return env;
    }

    // The process's threads, less the workers of Qt's global thread pool (image scaling
    // and the like): at most one per core, each ending after half a minute idle, so they
    // come and go with painting, whatever the screens do.
    int threads() const
    {
        const QString tasks = QStringLiteral("/proc/%1/task").arg(app_.processId());
        int count = 0;
        for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile comm(tasks + QLatin1Char('/') + task + QStringLiteral("/comm"));
            if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "Thread (pooled)")
                continue;
            ++count;
        }
        return count;
    }

    // Hands the URL to the running instance, as a click on a link does.
    bool open(const QString& url) const
    {
        QProcess launch;
        launch.setProcessEnvironment(environment());
        launch.start(binary_, {url});
        return launch.waitForFinished(kEventMs) && launch.exitStatus() == QProcess::NormalExit &&
               launch.exitCode() == 0;
    }

    QJsonObject config() const
    {
        QFile file(home_.filePath(QStringLiteral("data/Velmora/config.json")));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QJsonDocument::fromJson(file.readAll()).object();
    }

    QStringList virtualScreens() const
    {
        QStringList ids;
        for (const QJsonValue& screen : config().value(QStringLiteral("virtualDisplays")).toArray())
            ids << screen.toObject().value(QStringLiteral("id")).toString();
        return ids;
    }

    bool someDisplayStores(double brightness) const
    {
        const QJsonObject perDisplay = config().value(QStringLiteral("perDisplay")).toObject();
        for (const QJsonValue& settings : perDisplay) {
            if (std::abs(settings.toObject().value(QStringLiteral("brightness")).toDouble(-1) - brightness) < 1e-9)
                return true;
        }
        return false;
    }

private slots:
    void initTestCase()
    {
        binary_ = qEnvironmentVariable("VELMORA_TEST_BINARY_DIR") + QStringLiteral("/VelmoraApp");
        if (!QFileInfo::exists(binary_))
            QSKIP("VelmoraApp not built");
        QVERIFY2(home_.isValid(), qPrintable(home_.why()));
        QVERIFY(QDir().mkdir(home_.filePath(QStringLiteral("run")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

        // No tray here: the cards show in the window that stands in for it, the popup open.
        QProcessEnvironment env = environment();
        env.insert(QStringLiteral("VELMORA_TEST_OPEN_POPUP"), QStringLiteral("1"));
        app_.setProcessEnvironment(env);
        app_.setStandardErrorFile(home_.filePath(QStringLiteral("app-stderr.txt"))); // read at the end
        app_.start(binary_, {});
        QVERIFY(app_.waitForStarted(kEventMs));
        QByteArray out;
        QVERIFY2(within([&] {
                     app_.waitForReadyRead(10);
                     out += app_.readAllStandardOutput();
                     return out.contains("popup-ready");
                 }),
                 "the app never showed its cards");
    }

    // The app quits as it does when asked to: cleanly, with nothing for a sanitizer to
    // report about the queues that ended along the way.
    void cleanupTestCase()
    {
        if (app_.state() == QProcess::NotRunning)
            return;
        app_.terminate();
        const bool ended = app_.waitForFinished(kEventMs);
        if (!ended) {
            app_.kill();
            app_.waitForFinished(kEventMs);
        }
        QVERIFY2(ended, "the app did not quit");
        QFile errors(home_.filePath(QStringLiteral("app-stderr.txt")));
        const QByteArray said = errors.open(QIODevice::ReadOnly) ? errors.readAll().right(4000) : QByteArray();
        QVERIFY2(app_.exitStatus() == QProcess::NormalExit && app_.exitCode() == 0, said.constData());
    }

    void screensComingAndGoingLeaveNoThreadBehind()
    {
        int afterFirstScreens = 0;
        for (int cycle = 0; cycle < 14; ++cycle) {
            const QString name = QStringLiteral("Threads%1").arg(cycle);
            QVERIFY(open(QStringLiteral("velmora://create-virtual?name=") + name));
            QString screen;
            QVERIFY(within([&] {
                const QStringList ids = virtualScreens();
                screen = ids.value(0);
                return ids.size() == 1;
            }));
            // Brightness work for the screen (besides its card's reads) has surely run
            // once the level is stored.
            const double level = 0.3 + cycle / 100.0;
            QVERIFY(open(QStringLiteral("velmora://set-brightness?display=%1&value=%2").arg(name).arg(level)));
            QVERIFY2(within([&] { return someDisplayStores(level); }), qPrintable(name));
            const int withScreen = threads();

            QVERIFY(open(QStringLiteral("velmora://destroy-virtual?id=") + screen));
            QVERIFY(within([&] { return virtualScreens().isEmpty(); }));
            QVERIFY2(within([&] { return threads() < withScreen; }),
                     qPrintable(QStringLiteral("%1 still has %2 threads after %3 went")
                                    .arg(binary_)
                                    .arg(threads())
                                    .arg(name)));
            // The first screens start what the process keeps (the thread that delivers
            // display changes, ...).
            if (cycle == 1)
                afterFirstScreens = threads();
        }
        QVERIFY2(threads() <= afterFirstScreens,
                 qPrintable(QStringLiteral("%1 threads after 14 screens, %2 after the first two")
                                .arg(threads())
                                .arg(afterFirstScreens)));
    }
};

VELMORA_APP_TEST_MAIN(VirtualScreenThreadsTest)
#include "VirtualScreenThreadsTest.moc"
