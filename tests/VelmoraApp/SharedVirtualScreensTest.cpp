// The real app holding a virtual screen and the real velmoractl beside it: the tool lists
// the screen while the app lives, no longer once the app is killed (nothing written at
// its end), and the app started again brings the screen back where it was.
#include "AppTestMain.h"

#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>

#include <csignal>

namespace {

constexpr int kEventMs = 60000; // what a loaded machine under the sanitizers may take

} // namespace

class SharedVirtualScreensTest : public QObject {
    Q_OBJECT

    QString statePath_ = qEnvironmentVariable("XDG_STATE_HOME") + QStringLiteral("/shared/sim-state.json");

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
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

    // The app's configuration keeps Pad, to make it again at the next start.
    static bool padConfigured()
    {
        QDirIterator it(qEnvironmentVariable("XDG_DATA_HOME"), {QStringLiteral("config.json")}, QDir::Files,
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

private slots:
    void theToolListsTheAppsScreenUntilTheAppIsKilled()
    {
        QProcess app;
        app.setProcessEnvironment(environment());
        app.start(binary("VelmoraApp"), {QStringLiteral("velmora://create-virtual?name=Pad&width=1280&height=720")});
        QVERIFY(app.waitForStarted(kEventMs));
        QTRY_VERIFY_WITH_TIMEOUT((!padOwner().isEmpty() && padConfigured()) || app.state() == QProcess::NotRunning,
                                 kEventMs);
        QCOMPARE(app.state(), QProcess::Running);
        const QString firstOwner = padOwner();
        const QString bounds = padSeenByTheTool();
        QVERIFY2(bounds.endsWith(QStringLiteral(" 1280x720")), qPrintable(bounds));

        kill(app);
        QCOMPARE(padSeenByTheTool(), QString());

        // Started again, the app makes its saved screen again: every program lists it where
        // it was.
        QProcess again;
        again.setProcessEnvironment(environment());
        again.start(binary("VelmoraApp"), {});
        QVERIFY(again.waitForStarted(kEventMs));
        // The killed app's record may still be there: the new app's is another owner's.
        QTRY_VERIFY_WITH_TIMEOUT((!padOwner().isEmpty() && padOwner() != firstOwner) ||
                                     again.state() == QProcess::NotRunning,
                                 kEventMs);
        QCOMPARE(again.state(), QProcess::Running);
        QCOMPARE(padSeenByTheTool(), bounds);
        kill(again);
    }
};

VELMORA_APP_TEST_MAIN(SharedVirtualScreensTest)
#include "SharedVirtualScreensTest.moc"
