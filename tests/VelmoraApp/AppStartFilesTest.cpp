// The real program starting over files that are no regular files: a folder or a named
// pipe as the state file, a pipe or an endless device as the world file, a pipe as the
// configuration file: each ends it at once with one line and status 1, nothing moved.
#include "AppTestMain.h"
#include "RawEnvironment.h"
#include "ShortFolder.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include <optional>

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
    // ends it on its own. `raw` sets one more variable, byte for byte.
    Outcome run(const testsupport::ShortFolder& folder, const QList<std::pair<QString, QString>>& set,
                const QStringList& arguments = {QStringLiteral("--selftest-virtual")},
                const std::optional<std::pair<QString, QByteArray>>& raw = std::nullopt) const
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
        if (raw) {
            const testsupport::RawCommand command =
                testsupport::withRawVariable(raw->first, raw->second, binary_, arguments);
            process.start(command.program, command.arguments);
        } else {
            process.start(binary_, arguments);
        }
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
        const testsupport::ShortFolder folder;
        QVERIFY2(folder.isValid(), qPrintable(folder.why()));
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

    // A folder named in the environment in bytes that are not UTF-8 would be read as a
    // look-alike name (each stray byte as U+FFFD): the app ends with one line naming the
    // variable before anything is read or written, and before a launch meets another
    // instance, so neither the named folder nor its look-alike nor any other gets
    // anything. The launch socket's folder and the launch barrier are the app's own; a
    // plain launch is what uses them.
    void aPathVariableThatIsNotUtf8EndsTheStart_data()
    {
        QTest::addColumn<QString>("variable");
        QTest::addColumn<QString>("under"); // what the value names inside the folder
        QTest::addColumn<bool>("selfTest");
        QTest::newRow("HOME") << "HOME" << "" << true;
        QTest::newRow("XDG_DATA_HOME") << "XDG_DATA_HOME" << "" << true;
        QTest::newRow("XDG_STATE_HOME") << "XDG_STATE_HOME" << "" << true;
        QTest::newRow("XDG_CONFIG_HOME") << "XDG_CONFIG_HOME" << "" << true;
        QTest::newRow("TMPDIR") << "TMPDIR" << "" << true;
        QTest::newRow("VELMORA_SIM_STATE") << "VELMORA_SIM_STATE" << "/sim-state.json" << true;
        QTest::newRow("VELMORA_SIM_WORLD") << "VELMORA_SIM_WORLD" << "/world.json" << true;
        QTest::newRow("XDG_RUNTIME_DIR") << "XDG_RUNTIME_DIR" << "" << false;
        QTest::newRow("VELMORA_TEST_LAUNCH_BARRIER") << "VELMORA_TEST_LAUNCH_BARRIER" << "" << false;
    }

    void aPathVariableThatIsNotUtf8EndsTheStart()
    {
        QFETCH(QString, variable);
        QFETCH(QString, under);
        QFETCH(bool, selfTest);
        const testsupport::ShortFolder folder;
        QVERIFY2(folder.isValid(), qPrintable(folder.why()));
        QVERIFY(QDir().mkdir(folder.filePath(QStringLiteral("run")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QByteArray root = QFile::encodeName(folder.path());
        const QByteArray named = root + "/named-\xff\xfe";
        QCOMPARE(::mkdir(named.constData(), 0700), 0);
        const QString lookAlike = folder.filePath(QStringLiteral("named-") + QString(2, QChar(0xFFFD)));
        const QList<QByteArray> before = testsupport::everythingUnder(root);

        // Every other folder lies in `folder`, so whatever the program made would show.
        const Outcome outcome = run(folder, {{QStringLiteral("TMPDIR"), folder.filePath(QStringLiteral("tmp"))}},
                                    selfTest ? QStringList{QStringLiteral("--selftest-virtual")} : QStringList{},
                                    std::make_pair(variable, named + QFile::encodeName(under)));
        QVERIFY2(outcome.finished, "the program still ran after a minute");
        QCOMPARE(outcome.status, 1);
        QCOMPARE(outcome.out, QString());
        QVERIFY2(outcome.err.startsWith(QStringLiteral("Velmora: %1 ").arg(variable)), qPrintable(outcome.err));
        QVERIFY2(outcome.err.contains(QStringLiteral("named-\\xFF\\xFE")), qPrintable(outcome.err));
        QCOMPARE(outcome.err.count(QLatin1Char('\n')), 1);
        QCOMPARE(testsupport::everythingUnder(root), before);
        QVERIFY(!QFileInfo::exists(lookAlike));
    }

    void aConfigurationThatIsNoFileEndsTheStart()
    {
        const testsupport::ShortFolder folder;
        QVERIFY2(folder.isValid(), qPrintable(folder.why()));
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
