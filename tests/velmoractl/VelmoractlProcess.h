#pragma once
// A fixture that runs the built velmoractl as a separate process against the simulated
// system, with its world state, configuration and home kept in a temporary folder.
#include "ShortFolder.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QThread>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <vector>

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
        return runProgram(binary, args, worldFile, adjust);
    }

    // Runs `program` (velmoractl or another of the build's programs) as runTool runs the tool.
    ProcessResult runProgram(const QString& program, const QStringList& args, const QString& worldFile = {},
                             const std::function<void(QProcess&, QProcessEnvironment&)>& adjust = {})
    {
        QProcess process;
        startProgram(process, program, args, worldFile, adjust);
        ProcessResult result;
        if (!process.waitForFinished(30000)) {
            process.kill();
            process.waitForFinished();
            ADD_FAILURE() << QFileInfo(program).fileName().toStdString() << " did not finish: " << args.join(' ').toStdString();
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
        startProgram(process, binary, args, worldFile, adjust);
    }

    // Starts `program` (velmoractl or another of the build's programs) as runTool starts
    // the tool, without waiting for it.
    void startProgram(QProcess& process, const QString& program, const QStringList& args, const QString& worldFile = {},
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
        process.start(program, args);
    }

    // The test program that makes one change as another program would
    // (tests/support/programs/SimStateWriter.cpp).
    QString writerProgram() const { return QFileInfo(binary).absolutePath() + QStringLiteral("/tests/sim_state_writer"); }

    // One process of runHeld: `program` (velmoractl when empty) with `args` on world file
    // `world` (the default world when empty).
    struct HeldRun {
        QStringList args;
        QString program = {};
        QString world = {};
    };

    // Runs each of `runs` as its own process held at a barrier (VELMORA_TEST_CHANGE_BARRIER)
    // once it has read the state file, until every one of them waits there, alive: each
    // read the file before any wrote it. With `order` empty, they share one barrier and are
    // let go together (after `whileHeld`); otherwise each has its own and they are let go
    // one at a time in `order` (indices into `runs`), each ending before the next goes,
    // while those still held are checked alive (they read the file before this one wrote).
    // Returns the results in the order of `runs`.
    std::vector<ProcessResult> runHeld(const std::vector<HeldRun>& runs, const std::vector<size_t>& order = {},
                                       const std::function<void()>& whileHeld = {})
    {
        std::vector<QString> barriers;
        for (size_t i = 0; i < runs.size(); ++i)
            barriers.push_back(order.empty() && i > 0 ? barriers.front() : newBarrier());
        std::vector<std::unique_ptr<QProcess>> processes;
        for (size_t i = 0; i < runs.size(); ++i) {
            auto p = std::make_unique<QProcess>();
            startProgram(*p, runs[i].program.isEmpty() ? binary : runs[i].program, runs[i].args, runs[i].world,
                         [&](QProcess&, QProcessEnvironment& env) {
                             env.insert(QStringLiteral("VELMORA_TEST_CHANGE_BARRIER"), barriers[i]);
                         });
            EXPECT_TRUE(p->waitForStarted(30000));
            processes.push_back(std::move(p));
        }
        const auto ready = [&] {
            qsizetype count = 0;
            for (const QString& barrier : std::set<QString>(barriers.begin(), barriers.end()))
                count += QDir(barrier).entryList({QStringLiteral("ready-*")}, QDir::Files).size();
            return count;
        };
        QElapsedTimer waited;
        waited.start();
        while (ready() < qsizetype(runs.size()) && waited.elapsed() < 60000)
            QThread::msleep(5);
        EXPECT_EQ(ready(), qsizetype(runs.size())) << "not every process reached the barrier";
        // Each holds at its barrier until "go" (which does not exist yet): all are alive,
        // having read the state file and written nothing, at this one moment.
        for (const auto& p : processes)
            EXPECT_TRUE(alive(p->processId())) << "a process ended before the others had read the state";

        std::vector<ProcessResult> results(runs.size());
        if (order.empty()) {
            if (whileHeld)
                whileHeld();
            release(barriers.front());
            for (size_t i = 0; i < runs.size(); ++i)
                results[i] = finish(*processes[i]);
            return results;
        }
        std::set<size_t> waiting(order.begin(), order.end());
        for (const size_t i : order) {
            release(barriers[i]);
            results[i] = finish(*processes[i]);
            waiting.erase(i);
            for (const size_t j : waiting)
                EXPECT_TRUE(alive(processes[j]->processId())) << "process " << j << " ended before its turn";
        }
        return results;
    }

    // Whether the process runs (exists and has not ended, even unreaped).
    static bool alive(qint64 pid)
    {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            return false;
        const QByteArray line = stat.readAll();
        const qsizetype afterName = line.lastIndexOf(')');
        return afterName > 0 && line.size() > afterName + 2 && line[afterName + 2] != 'Z' && line[afterName + 2] != 'X';
    }

    // Some tests run the tool as another user, who must reach the files here: a temporary
    // folder may sit where only its owner can enter (one made by mktemp -d).
    testsupport::ShortFolder folder{testsupport::ShortFolder::kDefaultRoom, testsupport::ShortFolder::Reach::everyone};
    QString binary;
    QString statePath;

private:
    QString newBarrier()
    {
        const QString barrier = folder.filePath(QStringLiteral("barrier-%1").arg(++barriers_));
        EXPECT_TRUE(QDir().mkpath(barrier));
        return barrier;
    }

    static void release(const QString& barrier)
    {
        QFile go(QDir(barrier).filePath(QStringLiteral("go")));
        EXPECT_TRUE(go.open(QIODevice::WriteOnly));
    }

    static ProcessResult finish(QProcess& p)
    {
        ProcessResult r;
        if (p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit)
            r.status = p.exitCode();
        r.out = QString::fromUtf8(p.readAllStandardOutput());
        r.err = QString::fromUtf8(p.readAllStandardError());
        return r;
    }

    int barriers_ = 0;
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
