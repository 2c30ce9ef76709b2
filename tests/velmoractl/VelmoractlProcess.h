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

    // Some tests run the tool as another user, who must reach the files here: a temporary
    // folder may sit where only its owner can enter (one made by mktemp -d).
    testsupport::ShortFolder folder{testsupport::ShortFolder::kDefaultRoom, testsupport::ShortFolder::Reach::everyone};
    QString binary;
    QString statePath;
};

} // namespace velmoractltest
