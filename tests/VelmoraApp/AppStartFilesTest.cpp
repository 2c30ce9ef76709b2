// The real program starting over files that are no regular files: a folder or a named
// pipe as the state file, a pipe or an endless device as the world file, a pipe as the
// configuration file: each ends it at once with one line and status 1, nothing moved.
#include "AppTestMain.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <sys/stat.h>

class AppStartFilesTest : public QObject {
    Q_OBJECT

    QString binary_;

    QStringList everything(const QString& folder) const
    {
        QStringList names;
        QDirIterator it(folder, QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            names << it.next();
        names.sort();
        return names;
    }

    struct Outcome {
        bool finished = false;
        int status = -1;
        QString out, err;
    };

    // Runs the program in `folder` as home, its data and state under it, with `set`
    // (variable, value) added. The self-test keeps it from meeting another instance and
    // ends it on its own.
    Outcome run(const QTemporaryDir& folder, const QList<std::pair<QString, QString>>& set) const
    {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), folder.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), folder.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_STATE_HOME"), folder.filePath(QStringLiteral("state")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), folder.filePath(QStringLiteral("run")));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.remove(QStringLiteral("VELMORA_SIM_WORLD"));
        env.remove(QStringLiteral("VELMORA_SIM_STATE"));
        for (const auto& [name, value] : set)
            env.insert(name, value);
        process.setProcessEnvironment(env);
        process.start(binary_, {QStringLiteral("--selftest-virtual")});
        Outcome outcome;
        outcome.finished = process.waitForFinished(60000);
        if (!outcome.finished) {
            process.kill();
            process.waitForFinished();
        }
        outcome.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        outcome.out = QString::fromUtf8(process.readAllStandardOutput());
        outcome.err = QString::fromUtf8(process.readAllStandardError());
        return outcome;
    }

private slots:
    void initTestCase()
    {
        binary_ = qEnvironmentVariable("VELMORA_TEST_BINARY_DIR") + QStringLiteral("/VelmoraApp");
        if (!QFileInfo::exists(binary_))
            QSKIP("VelmoraApp not built");
    }

    void aPathThatIsNoFileEndsTheStart_data()
    {
        QTest::addColumn<QString>("variable");
        QTest::addColumn<QString>("kind"); // "folder", "pipe", or a path to use as it is
        QTest::addColumn<QString>("line");
        QTest::newRow("a folder as the state file")
            << "VELMORA_SIM_STATE" << "folder" << "simulated state file %1: is a folder, not a file";
        QTest::newRow("a pipe as the state file")
            << "VELMORA_SIM_STATE" << "pipe" << "simulated state file %1: is a named pipe, not a file";
        QTest::newRow("a pipe as the world file")
            << "VELMORA_SIM_WORLD" << "pipe" << "simulated world file %1: is a named pipe, not a file";
        QTest::newRow("an endless device as the world file")
            << "VELMORA_SIM_WORLD" << "/dev/zero" << "simulated world file %1: is a character device, not a file";
    }

    void aPathThatIsNoFileEndsTheStart()
    {
        QFETCH(QString, variable);
        QFETCH(QString, kind);
        QFETCH(QString, line);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        QVERIFY(QDir().mkdir(folder.filePath(QStringLiteral("run")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QString path = kind;
        if (kind == QLatin1String("folder")) {
            path = folder.filePath(QStringLiteral("d"));
            QVERIFY(QDir().mkpath(path + QStringLiteral("/Documents")));
            QFile precious(path + QStringLiteral("/Documents/thesis.txt"));
            QVERIFY(precious.open(QIODevice::WriteOnly));
            precious.write("precious\n");
        } else if (kind == QLatin1String("pipe")) {
            path = folder.filePath(QStringLiteral("pipe"));
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0644), 0);
        }
        const QStringList before = everything(folder.path());

        const Outcome outcome = run(folder, {{variable, path}});
        QVERIFY2(outcome.finished, "the program still ran after a minute");
        QCOMPARE(outcome.status, 1);
        QCOMPARE(outcome.err, line.arg(path) + QLatin1Char('\n'));
        QCOMPARE(everything(folder.path()), before);
    }

    void aConfigurationThatIsNoFileEndsTheStart()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        QVERIFY(QDir().mkdir(folder.filePath(QStringLiteral("run")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QString config = folder.filePath(QStringLiteral("data/Velmora/config.json"));
        QVERIFY(QDir().mkpath(QFileInfo(config).absolutePath()));
        QCOMPARE(::mkfifo(QFile::encodeName(config).constData(), 0644), 0);
        // The simulated system may set up its own state; the configuration's folder stays as it was.
        const QStringList before = everything(folder.filePath(QStringLiteral("data")));

        const Outcome outcome = run(folder, {});
        QVERIFY2(outcome.finished, "the program still ran after a minute");
        QCOMPARE(outcome.status, 1);
        QCOMPARE(outcome.err, QStringLiteral("Velmora: %1: is a named pipe, not a file\n").arg(config));
        QCOMPARE(everything(folder.filePath(QStringLiteral("data"))), before);
        struct stat info {};
        QCOMPARE(::lstat(QFile::encodeName(config).constData(), &info), 0);
        QVERIFY(S_ISFIFO(info.st_mode));
    }
};

VELMORA_APP_TEST_MAIN(AppStartFilesTest)
#include "AppStartFilesTest.moc"
