// Runs the built velmoractl as a separate process against the simulated system,
// with its world state kept in a temporary folder.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QElapsedTimer>

#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <grp.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FakeClock.h"
#include "FullDisk.h"
#include "LockTurn.h"
#include "ProcessSignal.h"
#include "RawEnvironment.h"
#include "ReachableProgram.h"
#include "VelmoractlProcess.h"

namespace {

using velmoractltest::LockHolder;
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

// The public modes `modes` lists other than the current one.
std::vector<int> otherPublicModes(const QString& out)
{
    std::vector<int> others;
    for (const ModeLine& m : parseModes(out))
        if (!m.current && !m.hidden)
            others.push_back(m.number);
    return others;
}

QString blockOf(const QString& listOutput, int displayID)
{
    const qsizetype start = listOutput.indexOf(QStringLiteral("Display ID: %1 (").arg(displayID));
    if (start < 0)
        return {};
    const qsizetype end = listOutput.indexOf(QStringLiteral("\nDisplay ID: "), start);
    return listOutput.mid(start, end < 0 ? -1 : end - start);
}

// The UUID `velmoractl list` gives a display.
QString uuidOf(const QString& listOutput, int displayID)
{
    static const QRegularExpression uuidLine(QStringLiteral("\n  UUID: ([0-9A-F-]+)\n"));
    return uuidLine.match(blockOf(listOutput, displayID)).captured(1);
}

// The whole number the state file holds at `<section>/<key>/<member>`; -1 where it holds none.
int storedNumber(const QString& statePath, const QString& section, const QString& key, const QString& member)
{
    QFile file(statePath);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QJsonObject records = QJsonDocument::fromJson(file.readAll()).object().value(section).toObject();
    return records.value(key).toObject().value(member).toInt(-1);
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
// and the desk stays as it was in later runs; a mode that keeps it in reach is taken.
TEST_F(VelmoractlProcessTest, AModeThatPutsTheDeskOutOfReachIsRefused)
{
    const QString worldPath = folder.filePath(QStringLiteral("far.json"));
    const auto writeWorld = [&](int x) {
        QFile file(worldPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QStringLiteral(R"({ "format": 1, "displays": [
            { "id": 1, "builtIn": true, "modes": [ { "width": 2560, "height": 1440 } ] },
            { "id": 2, "origin": [%1, 0], "modes": [ { "width": 2560, "height": 1440 }, { "width": 15360, "height": 8640 },
                                                     { "width": 32000, "height": 1440 } ] } ] })")
                       .arg(x)
                       .toUtf8());
    };
    writeWorld(2560);
    ProcessResult r = runTool({QStringLiteral("set-mode"), QStringLiteral("2"), QStringLiteral("2")}, worldPath);
    EXPECT_EQ(r.status, 1) << r.err.toStdString();
    EXPECT_EQ(r.out, QStringLiteral("Failed to apply mode 2 to 2.\n"));
    QString list = runTool({QStringLiteral("list")}, worldPath).out;
    EXPECT_TRUE(blockOf(list, 2).contains(QStringLiteral("  Bounds: 2560,0 2560x1440 |"))) << list.toStdString();
    EXPECT_TRUE(blockOf(list, 1).contains(QStringLiteral("  Bounds: 0,0 2560x1440 |"))) << list.toStdString();

    QFile::remove(statePath);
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
    auto holder = std::make_unique<LockHolder>(lockPath);
    ASSERT_TRUE(holder->held()) << "flock(1) is needed here";
    for (const QStringList& change : {QStringList{QStringLiteral("set-mode"), QStringLiteral("2"), QStringLiteral("5")},
                                      QStringList{QStringLiteral("ddc"), QStringLiteral("2"), QStringLiteral("set"),
                                                  QStringLiteral("brightness"), QStringLiteral("41")}}) {
        SCOPED_TRACE(change.join(u' ').toStdString());
        r = runTool(change, {}, shortLockWait);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, QString()) << "a success line for a change that was not kept";
        EXPECT_EQ(r.err, QStringLiteral("velmoractl: the change was not kept: %1 stayed locked by another process "
                                        "for 100 ms\n")
                             .arg(lockPath));
    }
    EXPECT_EQ(modeOf(2), 7);

    holder.reset();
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

// A folder named in the environment in bytes that are not UTF-8 would be read as another
// name (each stray byte as U+FFFD), so the change would land in a look-alike folder and
// the named one would stay empty. Every such variable ends the tool with one line naming
// it before anything is read or written: neither folder gets anything, nor does any
// other. A UTF-8 name in any script, or an empty value (the default then), is used.
TEST_F(VelmoractlProcessTest, APathVariableThatIsNotUtf8IsRefusedBeforeAnythingIsWritten)
{
    const QByteArray root = QFile::encodeName(folder.path());
    const QByteArray named = root + "/named-\xff\xfe";
    const QString lookAlike = folder.filePath(QStringLiteral("named-") + QString(2, QChar(0xFFFD)));
    ASSERT_EQ(::mkdir(named.constData(), 0700), 0);
    const QByteArray world = named + "/world.json";
    {
        QFile file(QFile::decodeName(root + "/world.json"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(R"({ "format": 1, "displays": [ { "id": 1, "builtIn": true, "modes": [ { "width": 1512, "height": 982 } ] },
            { "id": 2, "modes": [ { "width": 2560, "height": 1440 }, { "width": 1920, "height": 1080 } ] } ] })");
    }
    ASSERT_EQ(::rename((root + "/world.json").constData(), world.constData()), 0);

    struct Row {
        const char* variable;
        QByteArray value;
    };
    const Row rows[] = {
        {"HOME", named},           {"XDG_DATA_HOME", named},     {"XDG_STATE_HOME", named},
        {"XDG_CONFIG_HOME", named}, {"TMPDIR", named},            {"VELMORA_SIM_STATE", named + "/sim-state.json"},
        {"VELMORA_SIM_WORLD", world},
    };
    const QString ownBinary = binary;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.variable);
        const std::string before = testsupport::everythingUnder(root).join('\n').toStdString();
        const testsupport::RawCommand command = testsupport::withRawVariable(
            QString::fromLatin1(row.variable), row.value, ownBinary,
            {QStringLiteral("set-mode"), QStringLiteral("2"), QStringLiteral("1")});
        binary = command.program;
        const ProcessResult r = runTool(command.arguments, {}, [](QProcess&, QProcessEnvironment& env) {
            // Nothing else decides where the files go: the folders follow from the one
            // variable under test or from HOME.
            for (const char* other : {"VELMORA_SIM_STATE", "VELMORA_SIM_WORLD", "XDG_DATA_HOME", "XDG_STATE_HOME",
                                      "XDG_CONFIG_HOME", "TMPDIR"})
                env.remove(QString::fromLatin1(other));
        });
        binary = ownBinary;
        EXPECT_EQ(r.status, 1) << r.out.toStdString() << r.err.toStdString();
        EXPECT_EQ(r.out, QString());
        EXPECT_TRUE(r.err.startsWith(QStringLiteral("velmoractl: %1 ").arg(QString::fromLatin1(row.variable))))
            << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(QStringLiteral("named-\\xFF\\xFE"))) << r.err.toStdString();
        EXPECT_EQ(r.err.count(u'\n'), 1) << r.err.toStdString();
        EXPECT_EQ(testsupport::everythingUnder(root).join('\n').toStdString(), before);
        EXPECT_FALSE(QFileInfo::exists(lookAlike));
    }
    EXPECT_EQ(testsupport::everythingUnder(named).join('\n').toStdString(), world.toStdString());

    struct Accepted {
        const char* name;
        QString value;
        QString stateFile;
    };
    const Accepted accepted[] = {
        {"a UTF-8 name", folder.filePath(QStringLiteral("状态")), folder.filePath(QStringLiteral("状态/velmora/sim-state.json"))},
        {"an empty value", QString(), folder.filePath(QStringLiteral(".local/state/velmora/sim-state.json"))},
    };
    for (const Accepted& row : accepted) {
        SCOPED_TRACE(row.name);
        const ProcessResult r = runTool({QStringLiteral("set-mode"), QStringLiteral("2"), QStringLiteral("7")}, {},
                                        [&](QProcess&, QProcessEnvironment& env) {
                                            env.remove(QStringLiteral("VELMORA_SIM_STATE"));
                                            env.insert(QStringLiteral("XDG_STATE_HOME"), row.value);
                                        });
        EXPECT_EQ(r.status, 0) << r.err.toStdString();
        EXPECT_EQ(r.out, QStringLiteral("Mode 7 applied to 2.\n"));
        EXPECT_TRUE(QFileInfo(row.stateFile).isFile());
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

// On a full file system a change the state file cannot take fails the command, and the
// file keeps what it held: a failed write must never replace it.
TEST_F(VelmoractlProcessTest, OnAFullDiskAChangeFailsAndTheStateFileStays)
{
    testsupport::FullDisk disk;
    ASSERT_TRUE(disk.valid());
    SCOPED_TRACE(disk.how().toStdString());
    const QString state = disk.path() + QStringLiteral("/state/velmora/sim-state.json");
    const auto onDisk = [&](QProcess&, QProcessEnvironment& env) {
        env.insert(QStringLiteral("VELMORA_SIM_STATE"), state);
        env.insert(QStringLiteral("XDG_DATA_HOME"), disk.path() + QStringLiteral("/data"));
    };
    ProcessResult r = runTool({QStringLiteral("set-mode"), QStringLiteral("2"), QStringLiteral("1")}, {}, onDisk);
    ASSERT_EQ(r.status, 0) << r.err.toStdString();
    QFile file(state);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray before = file.readAll();
    file.close();
    ASSERT_FALSE(before.isEmpty());

    disk.fill();
    r = runTool({QStringLiteral("set-mode"), QStringLiteral("2"), QStringLiteral("0")}, {}, onDisk);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, QString()) << "a success line for a change that was not kept";
    EXPECT_TRUE(r.err.startsWith(QStringLiteral("velmoractl: the change was not kept: cannot write state file %1: ")
                                     .arg(state)))
        << r.err.toStdString();
    EXPECT_EQ(r.err.count(u'\n'), 1) << r.err.toStdString();
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), before);
    EXPECT_EQ(QDir(QFileInfo(state).absolutePath()).entryList(QDir::Files | QDir::Hidden),
              (QStringList{QStringLiteral("sim-state.json"), QStringLiteral("sim-state.json.lock"),
                           QStringLiteral("sim-state.json.lock.turn")}));
}

// What the tool reads must be a regular file: a folder (with the user's files in it), a
// named pipe or a device at the path of the state file, the world file or the
// configuration ends the tool at once with one line naming the path and what stands
// there. Nothing is moved aside, and nothing hangs or fills memory.
TEST_F(VelmoractlProcessTest, APathThatIsNoRegularFileIsNamedAndLeftAlone)
{
    const QString userFolder = folder.filePath(QStringLiteral("d"));
    const QString pipe = folder.filePath(QStringLiteral("pipe"));
    const QString config = folder.filePath(QStringLiteral("data/Velmora/config.json"));
    ASSERT_TRUE(QDir().mkpath(userFolder + QStringLiteral("/Documents")));
    {
        QFile precious(userFolder + QStringLiteral("/Documents/thesis.txt"));
        ASSERT_TRUE(precious.open(QIODevice::WriteOnly));
        precious.write("precious\n");
    }
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0644), 0);
    ASSERT_TRUE(QDir().mkpath(QFileInfo(config).absolutePath()));
    ASSERT_EQ(runTool({QStringLiteral("list")}).status, 0); // what a usual run leaves
    const auto everything = [&] {
        QStringList names;
        QDirIterator it(folder.path(), QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            names << it.next();
        names.sort();
        return names;
    };

    struct Row {
        const char* name;
        const char* variable; // what names the path, or none for the configuration
        QString path;
        QString line;
        std::function<bool()> make = [] { return true; };
    };
    const Row rows[] = {
        {"a folder as the state file", "VELMORA_SIM_STATE", userFolder,
         QStringLiteral("simulated state file %1: is a folder, not a file").arg(userFolder)},
        {"a pipe as the state file", "VELMORA_SIM_STATE", pipe,
         QStringLiteral("simulated state file %1: is a named pipe, not a file").arg(pipe)},
        {"a pipe as the world file", "VELMORA_SIM_WORLD", pipe,
         QStringLiteral("simulated world file %1: is a named pipe, not a file").arg(pipe)},
        {"an endless device as the world file", "VELMORA_SIM_WORLD", QStringLiteral("/dev/zero"),
         QStringLiteral("simulated world file /dev/zero: is a character device, not a file")},
        {"a pipe as the configuration", nullptr, config,
         QStringLiteral("velmoractl: %1: is a named pipe, not a file").arg(config),
         [&] { return ::mkfifo(QFile::encodeName(config).constData(), 0644) == 0; }},
        {"a folder as the configuration", nullptr, config,
         QStringLiteral("velmoractl: %1: is a folder, not a file").arg(config),
         [&] { return QFile::remove(config) && QDir().mkpath(config + QStringLiteral("/inside")); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(row.make());
        const QStringList before = everything();
        for (const QStringList& args : {QStringList{QStringLiteral("list")},
                                        QStringList{QStringLiteral("set-mode"), QStringLiteral("2"), QStringLiteral("1")}}) {
            SCOPED_TRACE(args.join(u' ').toStdString());
            const ProcessResult r = runTool(args, {}, [&](QProcess&, QProcessEnvironment& env) {
                if (row.variable)
                    env.insert(QString::fromLatin1(row.variable), row.path);
            });
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, QString());
            EXPECT_EQ(r.err, row.line + u'\n');
        }
        EXPECT_EQ(everything(), before);
    }
    QFile precious(userFolder + QStringLiteral("/Documents/thesis.txt"));
    ASSERT_TRUE(precious.open(QIODevice::ReadOnly));
    EXPECT_EQ(precious.readAll(), QByteArray("precious\n"));
    EXPECT_TRUE(QFileInfo(config + QStringLiteral("/inside")).isDir());
}

// The file that dates the settings beside the configuration is replaced only as a file:
// a folder, or a link to a named pipe, at its name stays exactly as it was (the pipe
// still a pipe), the configuration is saved without dates and the self-test passes,
// with one warning that names the dates file, not the configuration.
TEST_F(VelmoractlProcessTest, WhatIsNoFileAtTheDatesNameStaysAndTheConfigurationIsSaved)
{
    const QString config = folder.filePath(QStringLiteral("data/Velmora/config.json"));
    const QString dates = config + QStringLiteral(".changes");
    const QString pipe = folder.filePath(QStringLiteral("pipe"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0644), 0);
    struct Row {
        const char* name;
        std::function<bool()> make;
        std::function<bool()> untouched;
    };
    const Row rows[] = {
        {"a folder",
         [&] {
             QFile inside(dates + QStringLiteral("/notes.txt"));
             return QDir().mkpath(dates) && inside.open(QIODevice::WriteOnly) && inside.write("mine\n") == 5;
         },
         [&] {
             QFile inside(dates + QStringLiteral("/notes.txt"));
             return QFileInfo(dates).isDir() && !QFileInfo(dates).isSymLink() && inside.open(QIODevice::ReadOnly) &&
                    inside.readAll() == "mine\n";
         }},
        {"a link to a named pipe",
         [&] { return QFile::link(pipe, dates); },
         [&] {
             struct stat info {};
             return QFileInfo(dates).symLinkTarget() == pipe &&
                    ::lstat(QFile::encodeName(pipe).constData(), &info) == 0 && S_ISFIFO(info.st_mode);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QDir(QFileInfo(config).absolutePath()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(QFileInfo(config).absolutePath()));
        ASSERT_TRUE(row.make());
        const ProcessResult r = runTool({QStringLiteral("selftest-virtual")});
        EXPECT_EQ(r.status, 0) << r.err.toStdString();
        EXPECT_TRUE(r.out.contains(QStringLiteral("PASS: virtual display online count"))) << r.out.toStdString();
        EXPECT_TRUE(row.untouched());
        // Saved (the screen's entry added, then removed again) as a regular file.
        QFile saved(config);
        EXPECT_TRUE(QFileInfo(config).isFile() && !QFileInfo(config).isSymLink());
        ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
        EXPECT_TRUE(saved.readAll().contains("\"virtualDisplays\"")) << "no configuration was saved";
        EXPECT_EQ(r.err.count(QStringLiteral("Velmora: ") + dates + u' '), 1) << r.err.toStdString();
        EXPECT_FALSE(r.err.contains(config + QStringLiteral(" cannot be written"))) << r.err.toStdString();
    }
}

// The state lock is taken only on a regular file: a link in its place (to nothing, or
// to another user's file) is not followed, so nothing is created or locked elsewhere,
// and a pipe the user may only read is refused at once instead of hanging the tool. The
// refusal names the lock file, the one to look at, not the state file beside it.
TEST_F(VelmoractlProcessTest, AStateLockThatIsNoRegularFileRefusesTheChange)
{
    const QString lockPath = statePath + QStringLiteral(".lock");
    const QString elsewhere = folder.filePath(QStringLiteral("made-through-the-link"));
    const QString theirs = folder.filePath(QStringLiteral("theirs"));
    {
        QFile other(theirs);
        ASSERT_TRUE(other.open(QIODevice::WriteOnly));
        other.write("theirs");
    }
    // Root may write to any pipe, so the pipe is met as another user would meet it.
    const bool asAnotherUser = ::geteuid() == 0;
    std::optional<std::pair<uid_t, gid_t>> user;
    std::unique_ptr<testsupport::ReachableProgram> copy;
    if (asAnotherUser) {
        if (const passwd* entry = ::getpwnam("nobody"); entry && entry->pw_uid != 0)
            user = std::make_pair(entry->pw_uid, entry->pw_gid);
        copy = std::make_unique<testsupport::ReachableProgram>(binary);
    }
    struct Row {
        const char* name;
        std::function<bool()> make;
        QString why;
        bool otherUser = false;
    };
    const Row rows[] = {
        {"a link to nothing", [&] { return QFile::link(elsewhere, lockPath); }, QStringLiteral("it is a symbolic link")},
        {"a link to another user's file", [&] { return QFile::remove(lockPath) && QFile::link(theirs, lockPath); },
         QStringLiteral("it is a symbolic link")},
        {"a pipe that may only be read",
         [&] { return QFile::remove(lockPath) && ::mkfifo(QFile::encodeName(lockPath).constData(), 0444) == 0; },
         QStringLiteral("it is a named pipe"), asAnotherUser},
        {"a folder", [&] { return QFile::remove(lockPath) && QDir().mkdir(lockPath); }, QStringLiteral("it is a folder")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(row.make());
        if (row.otherUser && (!user || copy->path().isEmpty())) {
            ADD_FAILURE() << "cannot run the tool as another user here: "
                          << (user ? copy->why().toStdString() : std::string("no user \"nobody\""));
            continue;
        }
        const QString ownBinary = binary;
        if (row.otherUser) {
            ASSERT_TRUE(QFile::setPermissions(folder.path(), QFileDevice::Permissions(0x7777)));
            binary = copy->path();
        }
        const ProcessResult r =
            runTool({QStringLiteral("set-mode"), QStringLiteral("2"), QStringLiteral("1")}, {},
                    [&](QProcess& process, QProcessEnvironment&) {
                        if (!row.otherUser)
                            return;
                        const auto [uid, gid] = *user;
                        process.setChildProcessModifier([uid, gid] {
                            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
                                ::_exit(77);
                        });
                    });
        binary = ownBinary;
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, QString()) << "a success line for a change that was not kept";
        EXPECT_EQ(r.err, QStringLiteral("velmoractl: the change was not kept: %1 cannot be opened (%2, not a "
                                        "regular file)\n")
                             .arg(lockPath, row.why));
        EXPECT_FALSE(QFileInfo::exists(elsewhere));
    }
    QFile other(theirs);
    ASSERT_TRUE(other.open(QIODevice::ReadOnly));
    EXPECT_EQ(other.readAll(), QByteArray("theirs"));
}

// A lock another process holds for good is waited for once per change, not once to read
// and again to save: the refusal comes after the time it names. The wait is measured as
// the span the tool holds the turn beside the lock (a waiter holds it for the whole of
// its wait), so the time a loaded machine takes to start and end the tool is no part
// of it.
TEST_F(VelmoractlProcessTest, ALockHeldElsewhereIsWaitedForOnce)
{
    // A DDC set request goes to the monitor twice; it is still one change, waited for once.
    constexpr int kWaitMs = 4000;
    ASSERT_EQ(runTool({QStringLiteral("set-mode"), QStringLiteral("2"), QStringLiteral("5")}).status, 0);
    const LockHolder holder(statePath + QStringLiteral(".lock"));
    ASSERT_TRUE(holder.held()) << "flock(1) is needed here";
    const QString turn = statePath + QStringLiteral(".lock.turn");
    for (const QStringList& change :
         {QStringList{QStringLiteral("set-mode"), QStringLiteral("2"), QStringLiteral("7")},
          QStringList{QStringLiteral("ddc"), QStringLiteral("2"), QStringLiteral("set"), QStringLiteral("contrast"),
                      QStringLiteral("41")}}) {
        SCOPED_TRACE(change.join(u' ').toStdString());
        QElapsedTimer timer;
        timer.start();
        QProcess tool;
        startTool(tool, change, {},
                  [](QProcess&, QProcessEnvironment& env) {
                      env.insert(QStringLiteral("VELMORA_SIM_STATE_LOCK_WAIT_MS"), QString::number(kWaitMs));
                  });
        ASSERT_TRUE(tool.waitForStarted());
        qint64 firstHeld = -1, lastHeld = -1;
        while (!tool.waitForFinished(1)) {
            ASSERT_LT(timer.elapsed(), 60000) << "the tool did not finish";
            if (testsupport::lockedElsewhere(turn)) {
                lastHeld = timer.elapsed();
                if (firstHeld < 0)
                    firstHeld = lastHeld;
            }
        }
        EXPECT_EQ(tool.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(tool.exitCode(), 1);
        EXPECT_EQ(QString::fromUtf8(tool.readAllStandardError()),
                  QStringLiteral("velmoractl: the change was not kept: %1.lock stayed locked by another process "
                                 "for %2 ms\n")
                      .arg(statePath)
                      .arg(kWaitMs));
        EXPECT_GE(timer.elapsed(), kWaitMs) << "the tool did not wait for the time it names";
        ASSERT_GE(firstHeld, 0) << "the tool never waited for the lock";
        EXPECT_LT(lastHeld - firstHeld, kWaitMs * 3 / 2) << "the lock was waited for more than once";
    }
}

// A process waiting for a lock another holds (a stopped one may hold it for hours) sleeps
// until it is freed: over a long wait it uses next to no processor time, and it still
// takes the lock the moment it is released and keeps its change.
TEST_F(VelmoractlProcessTest, AWaitForAHeldLockCostsNoProcessorTime)
{
    using namespace std::chrono_literals;
    constexpr std::chrono::milliseconds kWatched = 8s;
    const QString turn = statePath + QStringLiteral(".lock.turn");
    auto holder = std::make_unique<LockHolder>(statePath + QStringLiteral(".lock"));
    ASSERT_TRUE(holder->held()) << "flock(1) is needed here";
    QProcess tool;
    startTool(tool,
              {QStringLiteral("ddc"), QStringLiteral("2"), QStringLiteral("set"), QStringLiteral("brightness"),
               QStringLiteral("55")},
              {}, [](QProcess&, QProcessEnvironment& env) {
                  env.insert(QStringLiteral("VELMORA_SIM_STATE_LOCK_WAIT_MS"), QStringLiteral("120000"));
              });
    ASSERT_TRUE(tool.waitForStarted());
    // Only a waiter takes the turn: from here on the tool does nothing but wait.
    ASSERT_TRUE(testsupport::waitUntil([&] { return testsupport::lockedElsewhere(turn); })) << "the tool never queued";
    const auto before = testsupport::processorTimeOf(tool.processId());
    std::this_thread::sleep_for(kWatched);
    const auto used = testsupport::processorTimeOf(tool.processId()) - before;
    ASSERT_GE(before.count(), 0);
    ASSERT_TRUE(holder->holding() && tool.state() == QProcess::Running && testsupport::lockedElsewhere(turn))
        << "the tool was not waiting for the lock the whole time";
    // One hundredth of a core; the clock ticks the kernel counts in are 10 ms.
    EXPECT_LT(used, kWatched / 100) << "the waiting tool used " << used.count() << " ms of processor time in "
                                    << kWatched.count() << " ms";

    // Far within its bound: the freed lock was taken, not waited out.
    holder.reset();
    ASSERT_TRUE(tool.waitForFinished(60000));
    EXPECT_EQ(tool.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
    EXPECT_EQ(tool.readAllStandardOutput(), QByteArray("Display 2 VCP 0x10 (亮度 (Brightness)) set to 55: OK\n"));
    const ProcessResult now = runTool({QStringLiteral("ddc"), QStringLiteral("2"), QStringLiteral("get"),
                                       QStringLiteral("brightness")});
    EXPECT_TRUE(now.out.contains(QStringLiteral("current=55 "))) << now.out.toStdString();
}

// Each change a command makes is one save of the state file: one rename into place,
// also for a DDC set request, which reaches the monitor twice, and for one that sets the
// value a run before it set.
TEST_F(VelmoractlProcessTest, EachChangeIsOneSaveOfTheStateFile)
{
    ASSERT_EQ(runTool({QStringLiteral("set-mode"), QStringLiteral("2"), QStringLiteral("5")}).status, 0);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The moves out of the temporary names too: the kernel folds an event into an equal
    // one still unread before it, and two renames onto the state file in a row are equal.
    ASSERT_GE(::inotify_add_watch(watch, QFile::encodeName(folder.path()).constData(), IN_MOVED_FROM | IN_MOVED_TO), 0);
    const auto renamesOfTheStateFile = [&] {
        int renames = 0;
        alignas(inotify_event) char buffer[8192];
        for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
            for (char* at = buffer; at < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                if ((event->mask & IN_MOVED_TO) && event->len && QLatin1String(event->name) == QLatin1String("state.json"))
                    ++renames;
                at += sizeof(inotify_event) + event->len;
            }
        }
        return renames;
    };
    for (const QString& change : {QStringLiteral("ddc 2 set contrast 41"), QStringLiteral("ddc 2 set contrast 41"),
                                  QStringLiteral("ddc 2 set brightness 30"), QStringLiteral("set-mode 2 7"),
                                  QStringLiteral("ddc 2 set contrast 52")}) {
        SCOPED_TRACE(change.toStdString());
        const ProcessResult r = runTool(change.split(u' '));
        EXPECT_EQ(r.status, 0) << r.err.toStdString();
        EXPECT_EQ(renamesOfTheStateFile(), 1);
    }
    ::close(watch);
    const ProcessResult r = runTool({QStringLiteral("ddc"), QStringLiteral("2"), QStringLiteral("get"),
                                     QStringLiteral("contrast")});
    EXPECT_TRUE(r.out.contains(QStringLiteral("current=52"))) << r.out.toStdString();
}

// A process whose clock ran an hour ahead dated display 2's mode an hour into the
// future. Afterwards, with the clock right, two runs change that mode one after the
// other while a third process holds the lock: the later change is kept whichever of
// them writes second (dated just past the future date, the two tied, and the second
// writer gave way even with the later change). The one to write second is stopped until
// the first has written.
TEST_F(VelmoractlProcessTest, ADateFromAClockAheadDoesNotOutrankChangesMadeNow)
{
    const std::vector<int> others =
        otherPublicModes(runTool({QStringLiteral("modes"), QStringLiteral("2"), QStringLiteral("--all")}).out);
    ASSERT_GE(others.size(), 3u);
    const int ahead = others[0], earlier = others[1], later = others[2];
    const auto setMode = [](int mode) {
        return QStringList{QStringLiteral("set-mode"), QStringLiteral("2"), QString::number(mode)};
    };
    const QString key = uuidOf(runTool({QStringLiteral("list")}).out, 2);
    ASSERT_FALSE(key.isEmpty());
    const auto modeInFile = [&] { return storedNumber(statePath, QStringLiteral("displays"), key, QStringLiteral("mode")); };
    const auto waitingRun = [&](QProcess& tool, int mode) {
        startTool(tool, setMode(mode), {}, [](QProcess&, QProcessEnvironment& env) {
            env.insert(QStringLiteral("VELMORA_SIM_STATE_LOCK_WAIT_MS"), QStringLiteral("120000"));
        });
        // Made, and waiting for the lock in the queue for it.
        return tool.waitForStarted() &&
               testsupport::waitUntil([&] { return testsupport::hasOpen(tool.processId(), statePath + QStringLiteral(".lock.turn")); });
    };
    for (const bool laterWritesSecond : {true, false}) {
        SCOPED_TRACE(laterWritesSecond ? "the later change writes second" : "the earlier change writes second");
        statePath = folder.filePath(laterWritesSecond ? QStringLiteral("second.json") : QStringLiteral("first.json"));
        ASSERT_EQ(runTool(setMode(ahead)).status, 0);
        {
            QFile file(statePath);
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
            QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
            QJsonObject changedAt = root.value(QStringLiteral("changedAt")).toObject();
            QJsonObject displays = changedAt.value(QStringLiteral("displays")).toObject();
            QJsonObject stamps = displays.value(key).toObject();
            stamps.insert(QStringLiteral("mode"), double(QDateTime::currentMSecsSinceEpoch() + 3600 * 1000));
            displays.insert(key, stamps);
            changedAt.insert(QStringLiteral("displays"), displays);
            root.insert(QStringLiteral("changedAt"), changedAt);
            file.resize(0);
            file.write(QJsonDocument(root).toJson());
        }

        auto holder = std::make_unique<LockHolder>(statePath + QStringLiteral(".lock"));
        ASSERT_TRUE(holder->held()) << "flock(1) is needed here";
        QProcess first, second;
        ASSERT_TRUE(waitingRun(first, earlier));
        ASSERT_TRUE(waitingRun(second, later));
        // Both made while the lock was held: they overlap.
        ASSERT_TRUE(holder->holding() && first.state() == QProcess::Running && second.state() == QProcess::Running);
        QProcess& writesSecond = laterWritesSecond ? second : first;
        QProcess& writesFirst = laterWritesSecond ? first : second;
        ASSERT_TRUE(testsupport::signalWhileRunning(writesSecond, SIGSTOP));
        ASSERT_TRUE(testsupport::waitUntil([&] { return testsupport::processStopped(writesSecond.processId()); }));
        holder.reset();
        ASSERT_TRUE(writesFirst.waitForFinished(60000));
        ASSERT_TRUE(testsupport::signalWhileRunning(writesSecond, SIGCONT));
        ASSERT_TRUE(writesSecond.waitForFinished(60000));
        for (QProcess* tool : {&first, &second}) {
            EXPECT_EQ(tool->exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(tool->exitCode(), 0) << tool->readAllStandardError().toStdString();
            EXPECT_EQ(tool->readAllStandardOutput(),
                      QStringLiteral("Mode %1 applied to 2.\n").arg(tool == &first ? earlier : later).toUtf8());
        }
        EXPECT_EQ(modeInFile(), later);
        EXPECT_TRUE(blockOf(runTool({QStringLiteral("list")}).out, 2).contains(QStringLiteral("(mode %1)\n").arg(later)));
    }
}

// The machine's clock an hour (a day, 10 s, 5 s) ahead while a run makes its change,
// which waits for the lock; the clock is then set back (a time sync), and another run
// makes a change of the same setting, which waits too. Whichever of them writes first,
// the one made after the set-back is kept: the first run, still running, reads its own
// date as the moment it was made, not as the date its clock showed then, and writes it
// so; also when the lock is held until the clock shows that date again.
TEST_F(VelmoractlProcessTest, AChangeMadeBeforeTheClockWasSetBackGivesWayToOneMadeAfter)
{
    const testsupport::FakeClock fakeClock(folder.filePath(QStringLiteral("clock")));
    if (fakeClock.library().isEmpty())
        GTEST_SKIP() << "libfaketime (Debian package libfaketime) is needed to set the programs' clock";
    const auto contrast = [](int value) {
        return QStringList{QStringLiteral("ddc"), QStringLiteral("2"), QStringLiteral("set"), QStringLiteral("contrast"),
                           QString::number(value)};
    };
    const QString key = uuidOf(runTool({QStringLiteral("list")}).out, 2);
    ASSERT_FALSE(key.isEmpty());
    const auto contrastInFile = [&] { return storedNumber(statePath, QStringLiteral("monitors"), key, QStringLiteral("18")); };
    const auto waitingRun = [&](QProcess& tool, int value) {
        startTool(tool, contrast(value), {}, [&](QProcess&, QProcessEnvironment& env) {
            env.insert(QStringLiteral("VELMORA_SIM_STATE_LOCK_WAIT_MS"), QStringLiteral("120000"));
            fakeClock.apply(env);
        });
        // Made, and waiting for the lock in the queue for it.
        return tool.waitForStarted() &&
               testsupport::waitUntil([&] { return testsupport::hasOpen(tool.processId(), statePath + QStringLiteral(".lock.turn")); });
    };
    struct Case {
        const char* what;
        QByteArray ahead;
        bool laterWritesFirst;
        // How long the lock is held after the set-back: past how far the clock was set
        // back, the clock shows the earlier change's date again before it is written.
        std::chrono::seconds heldAfter;
    };
    using std::chrono::seconds;
    const Case cases[] = {
        {"an hour ahead, the earlier change writes first", "+1h", false, seconds(0)},
        {"an hour ahead, the later change writes first", "+1h", true, seconds(0)},
        {"a day ahead, the earlier change writes first", "+1d", false, seconds(0)},
        {"a day ahead, the later change writes first", "+1d", true, seconds(0)},
        {"10 s ahead, the lock held 12 s past the set-back, the earlier change writes first", "+10", false, seconds(12)},
        {"10 s ahead, the lock held 12 s past the set-back, the later change writes first", "+10", true, seconds(12)},
        {"5 s ahead, the lock held 8 s past the set-back, the earlier change writes first", "+5", false, seconds(8)},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        statePath = folder.filePath(QStringLiteral("set-back-%1.json").arg(++round));
        // A value from before, on the clock as it is.
        ASSERT_EQ(runTool(contrast(50)).status, 0);
        ASSERT_TRUE(fakeClock.set(c.ahead));
        auto holder = std::make_unique<LockHolder>(statePath + QStringLiteral(".lock"));
        ASSERT_TRUE(holder->held()) << "flock(1) is needed here";
        QProcess earlier, later;
        ASSERT_TRUE(waitingRun(earlier, 30));
        ASSERT_TRUE(fakeClock.set("+0"));
        const auto setBack = std::chrono::steady_clock::now();
        ASSERT_TRUE(waitingRun(later, 70));
        // Both made while the lock was held: they overlap.
        ASSERT_TRUE(holder->holding() && earlier.state() == QProcess::Running && later.state() == QProcess::Running);
        QProcess& writesFirst = c.laterWritesFirst ? later : earlier;
        QProcess& writesSecond = c.laterWritesFirst ? earlier : later;
        ASSERT_TRUE(testsupport::signalWhileRunning(writesSecond, SIGSTOP));
        ASSERT_TRUE(testsupport::waitUntil([&] { return testsupport::processStopped(writesSecond.processId()); }));
        std::this_thread::sleep_until(setBack + c.heldAfter);
        ASSERT_TRUE(holder->holding() && testsupport::hasOpen(writesFirst.processId(), statePath + QStringLiteral(".lock.turn")))
            << "the first writer did not wait for the lock all along";
        holder.reset();
        ASSERT_TRUE(writesFirst.waitForFinished(60000));
        ASSERT_TRUE(testsupport::signalWhileRunning(writesSecond, SIGCONT));
        ASSERT_TRUE(writesSecond.waitForFinished(60000));
        for (QProcess* tool : {&earlier, &later}) {
            EXPECT_EQ(tool->exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(tool->exitCode(), 0) << tool->readAllStandardError().toStdString();
            EXPECT_EQ(QString::fromUtf8(tool->readAllStandardOutput()),
                      QStringLiteral("Display 2 VCP 0x12 (对比度 (Contrast)) set to %1: OK\n").arg(tool == &earlier ? 30 : 70));
        }
        EXPECT_EQ(contrastInFile(), 70);
        const ProcessResult now =
            runTool({QStringLiteral("ddc"), QStringLiteral("2"), QStringLiteral("get"), QStringLiteral("contrast")});
        EXPECT_TRUE(now.out.contains(QStringLiteral("current=70 "))) << now.out.toStdString();
    }
}

// A run's clock an hour behind while it makes its change, a change of a setting another
// run made just before on the right clock; the change waits for the lock, and meanwhile
// the clock is set right (a clock that was behind, corrected). Made later, it is kept
// and said to be: the run reads its own date as the moment it was made, which the
// corrected clock dates after the other's, not as the hour-old date its clock showed.
TEST_F(VelmoractlProcessTest, AChangeMadeBeforeTheClockWasSetForwardWinsOverOneMadeBeforeIt)
{
    const testsupport::FakeClock fakeClock(folder.filePath(QStringLiteral("clock")));
    if (fakeClock.library().isEmpty())
        GTEST_SKIP() << "libfaketime (Debian package libfaketime) is needed to set the programs' clock";
    const QString key = uuidOf(runTool({QStringLiteral("list")}).out, 2);
    ASSERT_FALSE(key.isEmpty());
    const std::vector<int> modes =
        otherPublicModes(runTool({QStringLiteral("modes"), QStringLiteral("2"), QStringLiteral("--all")}).out);
    ASSERT_GE(modes.size(), 2u);
    struct Case {
        const char* what;
        QStringList before, after;
        QString said;
        std::function<bool()> afterKept;
    };
    const auto ddc = [](const char* feature, int value) {
        return QStringList{QStringLiteral("ddc"), QStringLiteral("2"), QStringLiteral("set"), QLatin1String(feature),
                           QString::number(value)};
    };
    const auto setMode = [](int mode) { return QStringList{QStringLiteral("set-mode"), QStringLiteral("2"), QString::number(mode)}; };
    const Case cases[] = {
        {"a monitor's brightness", ddc("brightness", 10), ddc("brightness", 80),
         QStringLiteral("Display 2 VCP 0x10 (亮度 (Brightness)) set to 80: OK\n"),
         [&] {
             return storedNumber(statePath, QStringLiteral("monitors"), key, QStringLiteral("16")) == 80 &&
                    runTool({QStringLiteral("ddc"), QStringLiteral("2"), QStringLiteral("get"), QStringLiteral("brightness")})
                        .out.contains(QStringLiteral("current=80 "));
         }},
        {"a display's mode", setMode(modes[0]), setMode(modes[1]), QStringLiteral("Mode %1 applied to 2.\n").arg(modes[1]),
         [&] {
             return storedNumber(statePath, QStringLiteral("displays"), key, QStringLiteral("mode")) == modes[1] &&
                    blockOf(runTool({QStringLiteral("list")}).out, 2).contains(QStringLiteral("(mode %1)\n").arg(modes[1]));
         }},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        statePath = folder.filePath(QStringLiteral("set-forward-%1.json").arg(++round));
        ASSERT_EQ(runTool(c.before).status, 0);
        auto holder = std::make_unique<LockHolder>(statePath + QStringLiteral(".lock"));
        ASSERT_TRUE(holder->held()) << "flock(1) is needed here";
        ASSERT_TRUE(fakeClock.set("-1h"));
        QProcess tool;
        startTool(tool, c.after, {}, [&](QProcess&, QProcessEnvironment& env) {
            env.insert(QStringLiteral("VELMORA_SIM_STATE_LOCK_WAIT_MS"), QStringLiteral("120000"));
            fakeClock.apply(env);
        });
        // Made, and waiting for the lock in the queue for it.
        ASSERT_TRUE(tool.waitForStarted());
        ASSERT_TRUE(testsupport::waitUntil(
            [&] { return testsupport::hasOpen(tool.processId(), statePath + QStringLiteral(".lock.turn")); }));
        ASSERT_TRUE(fakeClock.set("+0"));
        ASSERT_TRUE(holder->holding() && tool.state() == QProcess::Running) << "the change did not wait for the lock";
        holder.reset();
        ASSERT_TRUE(tool.waitForFinished(60000));
        EXPECT_EQ(tool.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
        EXPECT_EQ(QString::fromUtf8(tool.readAllStandardOutput()), c.said);
        EXPECT_TRUE(c.afterKept());
    }
}

// A change is in the file; others of the same setting are made after it and wait for the
// lock. Every program on one clock, set back 10 s while they wait, and the lock held
// until the clock shows the file's date again; or one of the waiting runs on a clock of
// its own an hour ahead (the earlier change, written first) or behind (the later one).
// Whichever writes first, the change made last in real time is kept and every run says
// its change was applied: changes of one boot of the machine compare by their moments
// on its boot clock, which no one sets, whatever dates the clocks gave them.
TEST_F(VelmoractlProcessTest, TheChangeMadeLastWinsWhateverDatesTheClockGaveTheChanges)
{
    const testsupport::FakeClock fakeClock(folder.filePath(QStringLiteral("clock")));
    if (fakeClock.library().isEmpty())
        GTEST_SKIP() << "libfaketime (Debian package libfaketime) is needed to set the programs' clock";
    const QString key = uuidOf(runTool({QStringLiteral("list")}).out, 2);
    ASSERT_FALSE(key.isEmpty());
    const std::vector<int> modes =
        otherPublicModes(runTool({QStringLiteral("modes"), QStringLiteral("2"), QStringLiteral("--all")}).out);
    ASSERT_GE(modes.size(), 3u);
    struct Setting {
        std::function<QStringList(int)> command;
        std::function<QString(int)> said;
        std::function<bool(int)> holds; // the file and the next run
    };
    const Setting mode{
        [](int m) { return QStringList{QStringLiteral("set-mode"), QStringLiteral("2"), QString::number(m)}; },
        [](int m) { return QStringLiteral("Mode %1 applied to 2.\n").arg(m); },
        [&](int m) {
            return storedNumber(statePath, QStringLiteral("displays"), key, QStringLiteral("mode")) == m &&
                   blockOf(runTool({QStringLiteral("list")}).out, 2).contains(QStringLiteral("(mode %1)\n").arg(m));
        }};
    const Setting contrast{
        [](int v) {
            return QStringList{QStringLiteral("ddc"), QStringLiteral("2"), QStringLiteral("set"), QStringLiteral("contrast"),
                               QString::number(v)};
        },
        [](int v) { return QStringLiteral("Display 2 VCP 0x12 (对比度 (Contrast)) set to %1: OK\n").arg(v); },
        [&](int v) {
            return storedNumber(statePath, QStringLiteral("monitors"), key, QStringLiteral("18")) == v &&
                   runTool({QStringLiteral("ddc"), QStringLiteral("2"), QStringLiteral("get"), QStringLiteral("contrast")})
                       .out.contains(QStringLiteral("current=%1 ").arg(v));
        }};
    struct Case {
        const char* what;
        const Setting& setting;
        int inFile;
        std::vector<int> waiting; // made in this order, each waiting for the lock
        // The clock of one of them, when it runs apart from the others': "+1h" for the
        // first, "-1h" for the last.
        QByteArray apart;
        bool laterWritesFirst;
        bool setBackWhileWaiting;
    };
    const Case cases[] = {
        {"a mode, set back while one change waits", mode, modes[0], {modes[1]}, {}, true, true},
        {"contrast, set back while two wait, the earlier writes first", contrast, 50, {30, 70}, {}, false, true},
        {"contrast, set back while two wait, the later writes first", contrast, 50, {30, 70}, {}, true, true},
        {"a mode, the earlier change made on a clock an hour ahead writes first", mode, modes[0], {modes[1], modes[2]}, "+1h", false, false},
        {"contrast, the earlier change made on a clock an hour ahead writes first", contrast, 50, {30, 70}, "+1h", false, false},
        {"contrast, the later change made on a clock an hour behind writes second", contrast, 50, {30, 70}, "-1h", false, false},
    };
    const testsupport::FakeClock apartClock(folder.filePath(QStringLiteral("clock-apart")));
    const std::function<void(QProcess&, QProcessEnvironment&)> onTheClock = [&](QProcess&, QProcessEnvironment& env) {
        env.insert(QStringLiteral("VELMORA_SIM_STATE_LOCK_WAIT_MS"), QStringLiteral("60000"));
        fakeClock.apply(env);
    };
    const std::function<void(QProcess&, QProcessEnvironment&)> onItsOwnClock = [&](QProcess&, QProcessEnvironment& env) {
        env.insert(QStringLiteral("VELMORA_SIM_STATE_LOCK_WAIT_MS"), QStringLiteral("60000"));
        apartClock.apply(env);
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        statePath = folder.filePath(QStringLiteral("dated-%1.json").arg(++round));
        ASSERT_TRUE(fakeClock.set("+0"));
        ASSERT_TRUE(apartClock.set(c.apart));
        ASSERT_EQ(runTool(c.setting.command(c.inFile), {}, onTheClock).status, 0);

        auto holder = std::make_unique<LockHolder>(statePath + QStringLiteral(".lock"));
        ASSERT_TRUE(holder->held()) << "flock(1) is needed here";
        const auto heldSince = std::chrono::steady_clock::now();
        std::vector<std::unique_ptr<QProcess>> runs;
        for (const int value : c.waiting) {
            runs.push_back(std::make_unique<QProcess>());
            QProcess& run = *runs.back();
            const bool apart = c.apart == "+1h" ? runs.size() == 1 : !c.apart.isEmpty() && runs.size() == c.waiting.size();
            startTool(run, c.setting.command(value), {}, apart ? onItsOwnClock : onTheClock);
            // Made, and waiting for the lock in the queue for it.
            ASSERT_TRUE(run.waitForStarted());
            ASSERT_TRUE(testsupport::waitUntil(
                [&] { return testsupport::hasOpen(run.processId(), statePath + QStringLiteral(".lock.turn")); }));
        }
        if (c.setBackWhileWaiting) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            ASSERT_TRUE(fakeClock.set("-10"));
            // Until the clock shows the file's date again.
            std::this_thread::sleep_until(heldSince + std::chrono::seconds(16));
        }
        QProcess* writesSecond = nullptr;
        if (runs.size() == 2) {
            writesSecond = (c.laterWritesFirst ? runs.front() : runs.back()).get();
            ASSERT_TRUE(testsupport::signalWhileRunning(*writesSecond, SIGSTOP));
            ASSERT_TRUE(testsupport::waitUntil([&] { return testsupport::processStopped(writesSecond->processId()); }));
        }
        // All made while the lock was held, and all still waiting: they overlap.
        ASSERT_TRUE(holder->holding());
        for (const auto& run : runs)
            ASSERT_TRUE(run->state() == QProcess::Running &&
                        testsupport::hasOpen(run->processId(), statePath + QStringLiteral(".lock.turn")));
        holder.reset();
        for (const auto& run : runs) {
            if (run.get() == writesSecond)
                continue;
            ASSERT_TRUE(run->waitForFinished(60000));
        }
        if (writesSecond) {
            ASSERT_TRUE(testsupport::signalWhileRunning(*writesSecond, SIGCONT));
            ASSERT_TRUE(writesSecond->waitForFinished(60000));
        }
        for (size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i]->exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(runs[i]->exitCode(), 0) << runs[i]->readAllStandardError().toStdString();
            EXPECT_EQ(QString::fromUtf8(runs[i]->readAllStandardOutput()), c.setting.said(c.waiting[i]));
        }
        EXPECT_TRUE(c.setting.holds(c.waiting.back()));
    }
}

// A waiter stopped (Ctrl+Z, a debugger) while it holds the turn of the state lock never
// takes the lock once it is free: the next change passes it over instead of waiting out
// its bound for a lock nobody holds, and the stopped one, continued, ends as a change that
// gave way to that later one (without sending its request again as a new change).
TEST_F(VelmoractlProcessTest, AStoppedWaiterHoldingTheTurnHoldsUpNoOtherChange)
{
    using testsupport::lockedElsewhere;
    const auto contrast = [this](int value) {
        return QStringList{QStringLiteral("ddc"), QStringLiteral("2"), QStringLiteral("set"),
                           QStringLiteral("contrast"), QString::number(value)};
    };
    ASSERT_EQ(runTool(contrast(30)).status, 0);
    const QString lockPath = statePath + QStringLiteral(".lock");
    const QString turnPath = lockPath + QStringLiteral(".turn");
    auto holder = std::make_unique<LockHolder>(lockPath);
    ASSERT_TRUE(holder->held()) << "flock(1) is needed here";

    QProcess stopped;
    startTool(stopped, contrast(41));
    ASSERT_TRUE(stopped.waitForStarted());
    // Only a waiter takes the turn, and flock(1) holds the lock itself.
    ASSERT_TRUE(testsupport::waitUntil([&] { return lockedElsewhere(turnPath); })) << "the tool never queued";
    ASSERT_TRUE(testsupport::signalWhileRunning(stopped, SIGSTOP));
    ASSERT_TRUE(testsupport::waitUntil([&] { return testsupport::processStopped(stopped.processId()); }));
    holder.reset();
    EXPECT_FALSE(lockedElsewhere(lockPath)) << "the lock is not free";
    EXPECT_TRUE(lockedElsewhere(turnPath)) << "the stopped tool does not hold the turn";

    // Given a bound far longer than passing over takes, so success within it shows the
    // stopped waiter was passed over, not waited out.
    constexpr int kWaitMs = 20000;
    QElapsedTimer timer;
    timer.start();
    const ProcessResult r = runTool(contrast(52), {}, [](QProcess&, QProcessEnvironment& env) {
        env.insert(QStringLiteral("VELMORA_SIM_STATE_LOCK_WAIT_MS"), QString::number(kWaitMs));
    });
    const qint64 took = timer.elapsed();
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, QStringLiteral("Display 2 VCP 0x12 (对比度 (Contrast)) set to 52: OK\n"));
    EXPECT_LT(took, kWaitMs) << "the change waited out its bound behind the stopped waiter";
    EXPECT_TRUE(lockedElsewhere(turnPath)) << "the turn was given up: nothing was passed over";

    ASSERT_TRUE(testsupport::signalWhileRunning(stopped, SIGCONT));
    ASSERT_TRUE(stopped.waitForFinished(30000));
    EXPECT_EQ(stopped.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(stopped.exitCode(), 0) << stopped.readAllStandardError().toStdString();
    EXPECT_EQ(stopped.readAllStandardOutput(), QByteArray("Display 2 VCP 0x12 (对比度 (Contrast)) set to 41: OK\n"));
    const ProcessResult now = runTool({QStringLiteral("ddc"), QStringLiteral("2"), QStringLiteral("get"),
                                       QStringLiteral("contrast")});
    EXPECT_TRUE(now.out.contains(QStringLiteral("current=52 "))) << now.out.toStdString();

    // A turn kept by a process that runs but never takes the free lock (one frozen, or
    // anything else holding the turn file) is passed over too, once the lock has stayed
    // free for far longer than a waiter takes to notice.
    const LockHolder keepsTheTurn(turnPath);
    ASSERT_TRUE(keepsTheTurn.held());
    timer.restart();
    const ProcessResult passed = runTool(contrast(63), {}, [](QProcess&, QProcessEnvironment& env) {
        env.insert(QStringLiteral("VELMORA_SIM_STATE_LOCK_WAIT_MS"), QString::number(kWaitMs));
    });
    EXPECT_EQ(passed.status, 0) << passed.err.toStdString();
    EXPECT_LT(timer.elapsed(), kWaitMs) << "the change waited out its bound behind the turn";
}

// A read-only open is enough to take a lock, so another user who could open a lock or
// turn file could refuse every save of this user's. Both are this user's alone, whatever
// the umask; one made wider before is narrowed, and another user's is left as it is.
TEST_F(VelmoractlProcessTest, LockAndTurnFilesAreTheOwnersAlone)
{
    struct Row {
        const char* file;
        QStringList command;
    };
    const Row rows[] = {
        {"state.json", {QStringLiteral("ddc"), QStringLiteral("2"), QStringLiteral("set"), QStringLiteral("brightness"),
                        QStringLiteral("41")}},
        {"data/Velmora/config.json", {QStringLiteral("selftest-virtual")}},
    };
    const auto openUmask = [](QProcess& process, QProcessEnvironment&) {
        process.setChildProcessModifier([] { ::umask(0); });
    };
    const auto modeOf = [](const QString& path) {
        struct stat info {};
        return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
    };
    const std::optional<std::pair<uid_t, gid_t>> nobody = [] {
        const passwd* entry = ::getpwnam("nobody");
        return entry && entry->pw_uid != 0 && ::geteuid() == 0
                   ? std::optional<std::pair<uid_t, gid_t>>(std::make_pair(entry->pw_uid, entry->pw_gid))
                   : std::nullopt;
    }();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        const QString lock = folder.filePath(QString::fromLatin1(row.file)) + QStringLiteral(".lock");
        const QStringList files = {lock, lock + QStringLiteral(".turn")};
        ProcessResult r = runTool(row.command, {}, openUmask);
        ASSERT_EQ(r.status, 0) << r.err.toStdString();
        for (const QString& file : files)
            EXPECT_EQ(modeOf(file), 0600) << file.toStdString();

        for (const QString& file : files)
            ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0666), 0);
        r = runTool(row.command, {}, openUmask);
        ASSERT_EQ(r.status, 0) << r.err.toStdString();
        for (const QString& file : files)
            EXPECT_EQ(modeOf(file), 0600) << "a wider file of this user's stayed so: " << file.toStdString();

        if (!nobody)
            continue; // only root can give a file to another user
        for (const QString& file : files) {
            ASSERT_EQ(::chown(QFile::encodeName(file).constData(), nobody->first, nobody->second), 0);
            ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0644), 0);
        }
        r = runTool(row.command, {}, openUmask);
        ASSERT_EQ(r.status, 0) << r.err.toStdString();
        for (const QString& file : files)
            EXPECT_EQ(modeOf(file), 0644) << "another user's file was changed: " << file.toStdString();
    }
}

// Saves killed before their rename leave their new files beside the real ones; the next
// save that holds the file's lock removes those of its own file, and nothing else: not
// a file of that name that another user owns, nor a link of that name.
TEST_F(VelmoractlProcessTest, LeftoversOfInterruptedSavesGoWithTheNextSave)
{
    struct Row {
        const char* file;
        QStringList command;
    };
    const Row rows[] = {
        {"state.json", {QStringLiteral("ddc"), QStringLiteral("2"), QStringLiteral("set"), QStringLiteral("brightness"),
                        QStringLiteral("41")}},
        {"data/Velmora/config.json", {QStringLiteral("selftest-virtual")}},
        {"data/Velmora/config.json.changes", {QStringLiteral("selftest-virtual")}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        const QString path = folder.filePath(QString::fromLatin1(row.file));
        const QString name = QFileInfo(path).fileName();
        const QDir beside(QFileInfo(path).absolutePath());
        ASSERT_TRUE(beside.mkpath(QStringLiteral(".")));
        const QStringList leftovers = {name + QStringLiteral(".tmp-1pbt6s6"), name + QStringLiteral(".tmp-0000000")};
        // Look-alikes that are no new file of this file's saves.
        const QStringList others = {name + QStringLiteral(".tmp-1pbt6s"),  name + QStringLiteral(".tmp-1pbt6s6x"),
                                    name + QStringLiteral(".tmp-1PBT6S6"), name + QStringLiteral(".bak"),
                                    QStringLiteral("x") + name + QStringLiteral(".tmp-1pbt6s6"),
                                    QStringLiteral("other.json.tmp-1pbt6s6")};
        for (const QString& file : leftovers + others) {
            QFile f(beside.filePath(file));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("{\"half\": ");
        }
        ASSERT_TRUE(beside.mkdir(name + QStringLiteral(".tmp-abcdefg"))); // a folder is never a leftover
        // Named as a leftover, but another user's file, and a link to one of the others.
        const QString foreign = beside.filePath(name + QStringLiteral(".tmp-f0re1gn"));
        const QString link = beside.filePath(name + QStringLiteral(".tmp-11nk000"));
        {
            QFile f(foreign);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        }
        const bool chowned = ::chown(QFile::encodeName(foreign).constData(), 65534, 65534) == 0;
        if (!chowned)
            QFile::remove(foreign); // only root can hand a file to another user
        ASSERT_TRUE(QFile::link(beside.filePath(others.last()), link));

        const ProcessResult r = runTool(row.command);
        EXPECT_EQ(r.status, 0) << r.err.toStdString();
        for (const QString& file : leftovers)
            EXPECT_FALSE(QFileInfo::exists(beside.filePath(file))) << file.toStdString();
        for (const QString& file : others)
            EXPECT_TRUE(QFileInfo(beside.filePath(file)).isFile()) << file.toStdString();
        EXPECT_TRUE(QFileInfo(beside.filePath(name + QStringLiteral(".tmp-abcdefg"))).isDir());
        EXPECT_TRUE(!chowned || QFileInfo(foreign).isFile()) << "another user's file was removed";
        EXPECT_TRUE(QFileInfo(link).isSymLink());
        EXPECT_TRUE(QFileInfo(path).isFile());
    }
}

// On a read-only file system where the folders do not exist yet, the refusals name
// that cause (the error of making the folder), not the missing folder it leaves.
TEST_F(VelmoractlProcessTest, OnAReadOnlyFileSystemTheRefusalsNameIt)
{
    struct ReadOnlyDisk {
        QString path;
        bool mounted = false;
        explicit ReadOnlyDisk(const QString& at) : path(at)
        {
            QDir().mkpath(path);
            mounted = ::geteuid() == 0 && ::mount("tmpfs", QFile::encodeName(path).constData(), "tmpfs",
                                                  MS_RDONLY | MS_NOSUID | MS_NODEV, "size=64k") == 0;
        }
        ~ReadOnlyDisk()
        {
            if (mounted)
                ::umount2(QFile::encodeName(path).constData(), MNT_DETACH);
        }
    } disk(folder.filePath(QStringLiteral("ro")));
    if (!disk.mounted)
        GTEST_SKIP() << "no file system can be mounted here (needs root)";
    const QString state = disk.path + QStringLiteral("/state/velmora/sim-state.json");
    const auto onDisk = [&](QProcess&, QProcessEnvironment& env) {
        env.insert(QStringLiteral("VELMORA_SIM_STATE"), state);
        env.insert(QStringLiteral("XDG_DATA_HOME"), disk.path + QStringLiteral("/data"));
    };
    ProcessResult r = runTool({QStringLiteral("set-mode"), QStringLiteral("2"), QStringLiteral("7")}, {}, onDisk);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, QStringLiteral("velmoractl: the change was not kept: %1.lock cannot be made (%2)\n")
                         .arg(state, qt_error_string(EROFS)));

    r = runTool({QStringLiteral("selftest-virtual")}, {}, onDisk);
    EXPECT_TRUE(r.err.contains(QStringLiteral("%1/data/Velmora/config.json cannot be written (%2)")
                                   .arg(disk.path, qt_error_string(EROFS))))
        << r.err.toStdString();
    EXPECT_FALSE(r.err.contains(qt_error_string(ENOENT))) << r.err.toStdString();
    EXPECT_TRUE(QDir(disk.path).isEmpty());
}
