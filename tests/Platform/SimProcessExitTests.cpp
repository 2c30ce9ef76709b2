// What the simulated system does as a process ends while its threads still work.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

namespace {

QString probeBinary()
{
    QString buildDir = qEnvironmentVariable("VELMORA_TEST_BINARY_DIR");
    if (buildDir.isEmpty())
        buildDir = QCoreApplication::applicationDirPath() + QStringLiteral("/..");
    return QDir::cleanPath(buildDir + QStringLiteral("/tests/sim_exit_probe"));
}

} // namespace

// A callback still running when main returns or exit() is called finishes (and may
// still read the world) before the process ends. One that is stopped in the middle of a
// post to the main thread while the application object is destroyed neither posts to
// the object gone (a crash, or an event leaked) nor is kept from finishing. That run
// stops at one of the post's allocations, which one a block of the main queue can
// decide, so it is made thrice.
TEST(SimProcessExit, ACallbackRunningAtTheEndFinishesFirst)
{
    const QString binary = probeBinary();
    ASSERT_TRUE(QFileInfo(binary).isExecutable()) << binary.toStdString();
    for (const char* how : {"return", "exit", "return-midpost", "return-midpost", "return-midpost"}) {
        SCOPED_TRACE(how);
        QTemporaryDir home;
        ASSERT_TRUE(home.isValid());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("VELMORA_SIM_STATE"), home.filePath(QStringLiteral("state.json")));
        env.remove(QStringLiteral("VELMORA_SIM_WORLD"));
        QProcess probe;
        probe.setProcessEnvironment(env);
        probe.start(binary, {QString::fromLatin1(how)});
        ASSERT_TRUE(probe.waitForFinished(60000));
        const QString out = QString::fromUtf8(probe.readAllStandardOutput());
        const QString err = QString::fromUtf8(probe.readAllStandardError());
        EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit) << err.toStdString();
        EXPECT_EQ(probe.exitCode(), 0) << err.toStdString();
        EXPECT_EQ(out.toStdString(), "main leaving\ncallback finished: 2 displays\n") << err.toStdString();
    }
}
