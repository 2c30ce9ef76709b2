#pragma once
// A fixture that runs the built velmoractl as a separate process against the simulated
// system, with its world state, configuration and home kept in a temporary folder.
#include "ShortFolder.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <chrono>
#include <functional>

namespace velmoractltest {

struct ProcessResult {
    int status = -1;
    QString out;
    QString err;
};

class VelmoractlProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        // The build folder; without the variable, the test program's own folder's parent
        // (tests/ sits directly in the build folder).
        QString buildDir = qEnvironmentVariable("VELMORA_TEST_BINARY_DIR");
        if (buildDir.isEmpty())
            buildDir = QCoreApplication::applicationDirPath() + QStringLiteral("/..");
        binary = QDir::cleanPath(buildDir + QStringLiteral("/velmoractl"));
        ASSERT_TRUE(QFileInfo(binary).isExecutable()) << "velmoractl not built at " << binary.toStdString();
        statePath = folder.filePath(QStringLiteral("state.json"));
    }

    ProcessResult runTool(const QStringList& args, const QString& worldFile = {},
                          const std::function<void(QProcess&, QProcessEnvironment&)>& adjust = {})
    {
        QProcess process;
        startTool(process, args, worldFile, adjust);
        ProcessResult result;
        if (!process.waitForFinished(30000)) {
            process.kill();
            process.waitForFinished();
            ADD_FAILURE() << "velmoractl did not finish: " << args.join(' ').toStdString();
            return result;
        }
        result.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.out = QString::fromUtf8(process.readAllStandardOutput());
        result.err = QString::fromUtf8(process.readAllStandardError());
        return result;
    }

    // Starts the tool as runTool does, without waiting for it.
    void startTool(QProcess& process, const QStringList& args, const QString& worldFile = {},
                   const std::function<void(QProcess&, QProcessEnvironment&)>& adjust = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VELMORA_SIM_STATE"), statePath);
        env.insert(QStringLiteral("HOME"), folder.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), folder.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_STATE_HOME"), folder.filePath(QStringLiteral("xdg-state")));
        if (worldFile.isEmpty())
            env.remove(QStringLiteral("VELMORA_SIM_WORLD"));
        else
            env.insert(QStringLiteral("VELMORA_SIM_WORLD"), worldFile);
        if (adjust)
            adjust(process, env);
        process.setProcessEnvironment(env);
        process.start(binary, args);
    }

    // Some tests run the tool as another user, who must reach the files here: a temporary
    // folder may sit where only its owner can enter (one made by mktemp -d).
    testsupport::ShortFolder folder{testsupport::ShortFolder::kDefaultRoom, testsupport::ShortFolder::Reach::everyone};
    QString binary;
    QString statePath;
};

// Another process holding a lock file with flock(1), as the programs take it: for
// `hold`, or until this object goes.
class LockHolder {
public:
    explicit LockHolder(const QString& lockPath, std::chrono::seconds hold = std::chrono::seconds(600))
    {
        process_.start(QStringLiteral("sh"),
                       {QStringLiteral("-c"), QStringLiteral("exec 9>>\"$1\" && flock 9 && echo locked && exec sleep \"$2\""),
                        QStringLiteral("sh"), lockPath, QString::number(hold.count())});
        held_ = process_.waitForReadyRead(30000) && process_.readLine().trimmed() == "locked";
    }
    ~LockHolder()
    {
        process_.kill();
        process_.waitForFinished(30000);
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    // Whether it took the lock ("flock(1) is needed here" when not).
    bool held() const { return held_; }
    // Whether it holds the lock still: its hold has not run out.
    bool holding()
    {
        process_.waitForFinished(0); // notices an end the event loop has not handled yet
        return held_ && process_.state() != QProcess::NotRunning;
    }

private:
    QProcess process_;
    bool held_ = false;
};

} // namespace velmoractltest
