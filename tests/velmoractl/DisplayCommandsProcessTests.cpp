// Runs the built velmoractl as a separate process against the simulated system,
// with its world state kept in a temporary folder.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QElapsedTimer>

#include <functional>

#include <csignal>

#include "VelmoractlProcess.h"

namespace {

using velmoractltest::ProcessResult;
using velmoractltest::VelmoractlProcessTest;

// The mode numbers `modes` lists for a display, with the current one first when asked.
struct ModeLine {
    int number;
    bool hidden;
    bool current;
};

std::vector<ModeLine> parseModes(const QString& out)
{
    std::vector<ModeLine> modes;
    static const QRegularExpression line(QStringLiteral(R"(^  \[(\d+)\] .*\[(HiDPI|LoDPI), (hidden|public)(, \*CURRENT\*)?\]$)"),
                                         QRegularExpression::MultilineOption);
    auto it = line.globalMatch(out);
    while (it.hasNext()) {
        const auto m = it.next();
        modes.push_back({m.captured(1).toInt(), m.captured(3) == QLatin1String("hidden"), !m.captured(4).isEmpty()});
    }
    return modes;
}

QString blockOf(const QString& listOutput, int displayID)
{
    const qsizetype start = listOutput.indexOf(QStringLiteral("Display ID: %1 (").arg(displayID));
    if (start < 0)
        return {};
    const qsizetype end = listOutput.indexOf(QStringLiteral("\nDisplay ID: "), start);
    return listOutput.mid(start, end < 0 ? -1 : end - start);
}

TEST_F(VelmoractlProcessTest, ListsTheDefaultWorld)
{
    const ProcessResult r = runTool({QStringLiteral("list")});
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_EQ(r.err, QString());
    for (int id : {1, 2, 3})
        EXPECT_FALSE(blockOf(r.out, id).isEmpty()) << id << r.out.toStdString();
    EXPECT_TRUE(blockOf(r.out, 1).contains(QStringLiteral("  Kind: builtIn | Main: true")));
}

TEST_F(VelmoractlProcessTest, ModeSwitchesPersistIntoLaterRuns)
{
    const std::vector<ModeLine> before = parseModes(runTool({QStringLiteral("modes"), QStringLiteral("2"), QStringLiteral("--all")}).out);
    ASSERT_FALSE(before.empty());
    const ModeLine* publicTarget = nullptr;
    const ModeLine* hiddenTarget = nullptr;
    for (const ModeLine& m : before) {
        if (!m.current && !m.hidden && !publicTarget)
            publicTarget = &m;
        if (!m.current && m.hidden && !hiddenTarget)
            hiddenTarget = &m;
    }
    ASSERT_TRUE(publicTarget && hiddenTarget);

    for (const ModeLine* target : {publicTarget, hiddenTarget}) {
        SCOPED_TRACE(target->number);
        const QString number = QString::number(target->number);
        const ProcessResult set = runTool({QStringLiteral("set-mode"), QStringLiteral("2"), number});
        EXPECT_EQ(set.status, 0) << set.out.toStdString() << set.err.toStdString();
        EXPECT_EQ(set.out, QStringLiteral("Mode %1 applied to 2.\n").arg(number));

        const std::vector<ModeLine> after =
            parseModes(runTool({QStringLiteral("modes"), QStringLiteral("2"), QStringLiteral("--all")}).out);
        int current = -1;
        for (const ModeLine& m : after) {
            if (m.current)
                current = m.number;
        }
        EXPECT_EQ(current, target->number);
        const QString block = blockOf(runTool({QStringLiteral("list")}).out, 2);
        EXPECT_TRUE(block.contains(QStringLiteral("(mode %1)\n").arg(number))) << block.toStdString();
    }
}

// A mode that would spread the desk past the span the pointer can reach is refused,
// and the desk stays as it was in later runs; the same display beside the main one
// takes the mode.
TEST_F(VelmoractlProcessTest, AModeThatPutsTheDeskOutOfReachIsRefused)
{
    const QString worldPath = folder.filePath(QStringLiteral("far.json"));
    const auto writeWorld = [&](int x) {
        QFile file(worldPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QStringLiteral(R"({ "format": 1, "displays": [
            { "id": 1, "builtIn": true, "modes": [ { "width": 2560, "height": 1440 } ] },
            { "id": 2, "origin": [%1, 0], "modes": [ { "width": 2560, "height": 1440 }, { "width": 15360, "height": 8640 } ] } ] })")
                       .arg(x)
                       .toUtf8());
    };
    writeWorld(-30000);
    ProcessResult r = runTool({QStringLiteral("set-mode"), QStringLiteral("2"), QStringLiteral("1")}, worldPath);
    EXPECT_EQ(r.status, 1) << r.err.toStdString();
    EXPECT_EQ(r.out, QStringLiteral("Failed to apply mode 1 to 2.\n"));
    QString list = runTool({QStringLiteral("list")}, worldPath).out;
    EXPECT_TRUE(blockOf(list, 2).contains(QStringLiteral("  Bounds: -30000,0 2560x1440 |"))) << list.toStdString();
    EXPECT_TRUE(blockOf(list, 1).contains(QStringLiteral("  Bounds: 0,0 2560x1440 |"))) << list.toStdString();

    QFile::remove(statePath);
    writeWorld(-2560);
    r = runTool({QStringLiteral("set-mode"), QStringLiteral("2"), QStringLiteral("1")}, worldPath);
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    list = runTool({QStringLiteral("list")}, worldPath).out;
    EXPECT_TRUE(blockOf(list, 2).contains(QStringLiteral(" 15360x8640 |"))) << list.toStdString();
}

// Another process holds the state file for longer than the tool waits: the change
// is not kept, and the command says so instead of reporting success.
// The state lock belongs to whoever holds it, not to a lock file: a file left behind
// (empty, as by a process killed while creating it) blocks nothing, a holder blocks
// changes without any success line, and a holder killed with SIGKILL blocks nothing.
TEST_F(VelmoractlProcessTest, AChangeTheStateFileCannotTakeFailsTheCommand)
{
    const auto shortLockWait = [](QProcess&, QProcessEnvironment& env) {
        env.insert(QStringLiteral("VELMORA_SIM_STATE_LOCK_WAIT_MS"), QStringLiteral("100"));
    };
    const QString lockPath = statePath + QStringLiteral(".lock");
    const auto setMode = [&](int display, int mode) {
        return runTool({QStringLiteral("set-mode"), QString::number(display), QString::number(mode)}, {},
                       shortLockWait);
    };
    const auto modeOf = [&](int display) {
        static const QRegularExpression mode(QStringLiteral(R"(\(mode (\d+)\)\n)"));
        return mode.match(blockOf(runTool({QStringLiteral("list")}).out, display)).captured(1).toInt();
    };

    {
        QFile empty(lockPath);
        ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    }
    ProcessResult r = setMode(2, 7);
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, QStringLiteral("Mode 7 applied to 2.\n"));
    EXPECT_EQ(r.err, QString());
    EXPECT_EQ(modeOf(2), 7);

    // A holder in another process, as the tools take it.
    QProcess holder;
    holder.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("exec 9>>\"$1\" && flock 9 && echo locked && exec sleep 600"),
                                        QStringLiteral("sh"), lockPath});
    ASSERT_TRUE(holder.waitForReadyRead(30000)) << "flock(1) is needed here";
    ASSERT_EQ(holder.readLine().trimmed(), QByteArray("locked"));
    for (const QStringList& change : {QStringList{QStringLiteral("set-mode"), QStringLiteral("2"), QStringLiteral("5")},
                                      QStringList{QStringLiteral("ddc"), QStringLiteral("2"), QStringLiteral("set"),
                                                  QStringLiteral("brightness"), QStringLiteral("41")}}) {
        SCOPED_TRACE(change.join(u' ').toStdString());
        r = runTool(change, {}, shortLockWait);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, QString()) << "a success line for a change that was not kept";
        EXPECT_EQ(r.err,
                  QStringLiteral("velmoractl: the change was not kept: state file %1 is locked by another process\n")
                      .arg(statePath));
    }
    EXPECT_EQ(modeOf(2), 7);

    ::kill(pid_t(holder.processId()), SIGKILL);
    ASSERT_TRUE(holder.waitForFinished(30000));
    r = setMode(2, 5);
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, QStringLiteral("Mode 5 applied to 2.\n"));
    EXPECT_EQ(modeOf(2), 5);
}

// A relative XDG folder is invalid and ignored: nothing lands under the folder the tool
// was started from, everything in the default folder under the home.
TEST_F(VelmoractlProcessTest, RelativeXdgFoldersAreIgnored)
{
    struct Row {
        const char* variable;
        QStringList command;
        QString keptUnderHome;
    };
    const Row rows[] = {
        {"XDG_STATE_HOME", {QStringLiteral("set-mode"), QStringLiteral("2"), QStringLiteral("7")},
         QStringLiteral(".local/state/velmora/sim-state.json")},
        {"XDG_DATA_HOME", {QStringLiteral("selftest-virtual")}, QStringLiteral(".local/share/Velmora/config.json")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.variable);
        QTemporaryDir home;
        const QString cwd = home.filePath(QStringLiteral("started-here"));
        ASSERT_TRUE(QDir().mkpath(cwd));
        const ProcessResult r = runTool(row.command, {}, [&](QProcess& process, QProcessEnvironment& env) {
            env.insert(QStringLiteral("HOME"), home.path());
            env.remove(QStringLiteral("VELMORA_SIM_STATE"));
            env.remove(QStringLiteral("XDG_STATE_HOME"));
            env.remove(QStringLiteral("XDG_DATA_HOME"));
            env.insert(QString::fromLatin1(row.variable), QStringLiteral("rel"));
            process.setWorkingDirectory(cwd);
        });
        EXPECT_EQ(r.status, 0) << r.err.toStdString();
        EXPECT_FALSE(QFileInfo::exists(cwd + QStringLiteral("/rel")));
        EXPECT_TRUE(QFileInfo::exists(home.filePath(row.keptUnderHome)));
    }
}

// Two tools changing different displays at the same moment each keep their change.
TEST_F(VelmoractlProcessTest, SimultaneousChangesOfDifferentDisplaysAreBothKept)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VELMORA_SIM_STATE"), statePath);
    env.insert(QStringLiteral("HOME"), folder.path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), folder.filePath(QStringLiteral("data")));
    env.remove(QStringLiteral("VELMORA_SIM_WORLD"));
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        QFile::remove(statePath);
        QProcess first, second;
        for (QProcess* p : {&first, &second})
            p->setProcessEnvironment(env);
        first.start(binary, {QStringLiteral("set-mode"), QStringLiteral("2"), QStringLiteral("7")});
        second.start(binary, {QStringLiteral("set-mode"), QStringLiteral("3"), QStringLiteral("5")});
        for (QProcess* p : {&first, &second}) {
            ASSERT_TRUE(p->waitForFinished(30000));
            EXPECT_EQ(p->exitCode(), 0) << p->readAllStandardError().toStdString();
        }
        const QString list = runTool({QStringLiteral("list")}).out;
        EXPECT_TRUE(blockOf(list, 2).contains(QStringLiteral("(mode 7)\n"))) << list.toStdString();
        EXPECT_TRUE(blockOf(list, 3).contains(QStringLiteral("(mode 5)\n"))) << list.toStdString();
    }
}

TEST_F(VelmoractlProcessTest, ExitStatusAndStreams)
{
    ProcessResult r = runTool({QStringLiteral("nope")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, QStringLiteral("Unknown command: nope\n"));
    EXPECT_TRUE(r.out.startsWith(QStringLiteral("velmoractl - Velmora Command Line Tool\nCommands:\n")));

    // Words the application framework would take for itself are still commands of ours.
    for (const QStringList& args : {QStringList{"-qmljsdebugger=port:4000"}, QStringList{"-qmljsdebugger", "list"},
                                    QStringList{"--qmljsdebugger=x", "list"}}) {
        SCOPED_TRACE(args.join(' ').toStdString());
        r = runTool(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, QStringLiteral("Unknown command: %1\n").arg(args.first()));
    }

    r = runTool({});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.startsWith(QStringLiteral("velmoractl - Velmora Command Line Tool\n")));

    r = runTool({QStringLiteral("set-mode"), QStringLiteral("2"), QStringLiteral("99999999999")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, QStringLiteral("Usage: velmoractl set-mode <displayID> <modeNumber>\n"));

    r = runTool({QStringLiteral("selfcheck")});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.endsWith(QStringLiteral("PASS\n")));
}

TEST_F(VelmoractlProcessTest, BadWorldFileIsAOneLineErrorAndWritesNothing)
{
    const QString missing = folder.filePath(QStringLiteral("no-such-world.json"));
    const QString malformed = folder.filePath(QStringLiteral("broken-world.json"));
    {
        QFile file(malformed);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("{ \"displays\": [ ");
    }
    for (const QString& worldFile : {missing, malformed}) {
        SCOPED_TRACE(worldFile.toStdString());
        for (const QString& command : {QStringLiteral("list"), QStringLiteral("set-mode")}) {
            const ProcessResult r = runTool(command == QLatin1String("list") ? QStringList{command}
                                                                              : QStringList{command, "2", "1"},
                                            worldFile);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, QString());
            EXPECT_TRUE(r.err.endsWith(u'\n'));
            EXPECT_EQ(r.err.count(u'\n'), 1) << r.err.toStdString();
            EXPECT_TRUE(r.err.contains(worldFile)) << r.err.toStdString();
            EXPECT_FALSE(QFileInfo::exists(statePath));
        }
    }
}

TEST_F(VelmoractlProcessTest, OnTheRealClockADDCReadTakesTheProtocolsTime)
{
    QElapsedTimer timer;
    timer.start();
    const ProcessResult r = runTool({QStringLiteral("ddc"), QStringLiteral("2"), QStringLiteral("get"),
                                     QStringLiteral("brightness")},
                                    {}, [](QProcess&, QProcessEnvironment& env) {
                                        env.insert(QStringLiteral("VELMORA_SIM_REAL_TIME"), QStringLiteral("1"));
                                    });
    const qint64 elapsed = timer.elapsed();
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.startsWith(QStringLiteral("Display 2 VCP 0x10 ("))) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("current="))) << r.out.toStdString();
    // A get request, the monitor's processing time and the reply: at least 70 ms of real time.
    EXPECT_GE(elapsed, 70);
}

TEST_F(VelmoractlProcessTest, OutputToAFullDeviceIsAFailure)
{
    if (!QFileInfo::exists(QStringLiteral("/dev/full")))
        GTEST_SKIP() << "no /dev/full here";
    for (const QStringList& args : {QStringList{"list"}, QStringList{"help"}}) {
        SCOPED_TRACE(args.join(' ').toStdString());
        const ProcessResult r = runTool(args, {}, [](QProcess& process, QProcessEnvironment&) {
            process.setStandardOutputFile(QStringLiteral("/dev/full"));
        });
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, QStringLiteral("velmoractl: cannot write to standard output\n"));
    }
}

TEST_F(VelmoractlProcessTest, SelfCheckFailsWhenTheModeFunctionsAreMissing)
{
    const QString worldFile = folder.filePath(QStringLiteral("no-modes.json"));
    {
        QFile file(worldFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(R"({ "format": 1,
            "frameworks": { "missingSymbols": ["CGSGetNumberOfDisplayModes", "SLSGetNumberOfDisplayModes"] },
            "displays": [ { "id": 1, "builtIn": true, "modes": [ { "width": 1512, "height": 982, "scale": 2 } ] } ] })");
    }
    const ProcessResult r = runTool({QStringLiteral("selfcheck")}, worldFile);
    EXPECT_EQ(r.status, 1) << r.err.toStdString();
    EXPECT_EQ(r.out, QStringLiteral("Capabilities: cgsModes=false cgsConfigure=true cgsEnabled=true displayServices=true "
                                    "coreDisplay=true monitorPanel=true\n"
                                    "Displays enumerated: 1, Mode superset check: true\n"
                                    "FAIL\n"));
}

} // namespace
