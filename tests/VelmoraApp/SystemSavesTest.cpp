// A mode applied on the displays page while another process holds the system's state
// file, or while the disk refuses it: the window goes on answering, the change is kept
// once the hold ends (also when the app quits during the hold), and one the system
// cannot keep is reported, the page showing what the system keeps; a virtual screen the
// app makes again at its next start comes back at the mode the system keeps. Real world
// with its state file, real lock holder and real velmoractl beside it.
#include "AppTestMain.h"
#include "PageTestEnv.h"

#include "AppBootstrap.h"
#include "FakeClock.h"
#include "FullDisk.h"
#include "LockTurn.h"
#include "ShortFolder.h"
#include "MenuBar/DisplayCardView.h"
#include "MenuBar/MenuBarContentView.h"
#include "Shell/MenuBarExtraHost.h"
#include "Settings/DisplaysSettingsView.h"
#include "Settings/ModeBrowserModel.h"

#include "Platform/ChangeStamps.h"
#include "Platform/Foundation.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QIcon>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <cerrno>
#include <cmath>
#include <chrono>
#include <csignal>
#include <memory>
#include <thread>

using namespace velmora;
using namespace velmora::app;
using pagetest::PageTestEnv;

namespace {

// The state file's key of display 2 of the default world (the monitor the tests drive).
QString defaultMonitorKey()
{
    auto world = sim::World::createDefault();
    return world->display(2)->uuid->toString(QUuid::WithoutBraces).toUpper();
}

// Another process holding a lock file with flock(1) for `seconds`.
class LockHolder {
public:
    LockHolder(const QString& lockPath, int seconds)
    {
        process_.start(QStringLiteral("sh"),
                       {QStringLiteral("-c"), QStringLiteral("exec 9>>\"$1\" && flock 9 && echo locked && exec sleep \"$2\""),
                        QStringLiteral("sh"), lockPath, QString::number(seconds)});
        held_ = process_.waitForReadyRead(30000) && process_.readLine().trimmed() == "locked";
    }
    ~LockHolder()
    {
        process_.kill();
        process_.waitForFinished(30000);
    }
    bool held() const { return held_; }
    bool holding()
    {
        process_.waitForFinished(0);
        return held_ && process_.state() != QProcess::NotRunning;
    }
    // Lets go of the lock now.
    void release()
    {
        process_.kill();
        process_.waitForFinished(30000);
    }

private:
    QProcess process_;
    bool held_ = false;
};

// What `velmoractl list` says display `id` runs, read from the state file by another
// process; -1 when it cannot tell.
int modeSeenByTheTool(const QString& statePath, uint32_t id)
{
    QProcess tool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VELMORA_SIM_STATE"), statePath);
    tool.setProcessEnvironment(env);
    tool.start(qEnvironmentVariable("VELMORA_TEST_BINARY_DIR") + QStringLiteral("/velmoractl"), {QStringLiteral("list")});
    if (!tool.waitForFinished(30000) || tool.exitCode() != 0)
        return -1;
    const QString out = QString::fromUtf8(tool.readAllStandardOutput());
    const qsizetype start = out.indexOf(QStringLiteral("Display ID: %1 (").arg(id));
    if (start < 0)
        return -1;
    const qsizetype end = out.indexOf(QStringLiteral("\nDisplay ID: "), start);
    static const QRegularExpression mode(QStringLiteral(R"(\(mode (\d+)\)\n)"));
    const QRegularExpressionMatch m = mode.match(out.mid(start, end < 0 ? -1 : end - start));
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

// The app and the tool as separate processes, over the state file `statePath`, with
// their home and folders in `root`.
QProcessEnvironment programEnvironment(const QString& root, const QString& statePath)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), root);
    env.insert(QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_STATE_HOME"), root + QStringLiteral("/state"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root + QStringLiteral("/run"));
    env.insert(QStringLiteral("VELMORA_SIM_STATE"), statePath);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.remove(QStringLiteral("VELMORA_SIM_WORLD"));
    // The wait every program has: shorter than the holds here.
    env.remove(QStringLiteral("VELMORA_SIM_STATE_LOCK_WAIT_MS"));
    return env;
}

struct ToolMode {
    int number = -1;
    int width = 0;
    int height = 0;
    bool hidden = false;
    bool current = false;
};

// The modes `velmoractl modes --all` lists for display `id`.
std::vector<ToolMode> modesSeenByTheTool(const QProcessEnvironment& env, uint32_t id)
{
    QProcess tool;
    tool.setProcessEnvironment(env);
    tool.start(qEnvironmentVariable("VELMORA_TEST_BINARY_DIR") + QStringLiteral("/velmoractl"),
               {QStringLiteral("modes"), QString::number(id), QStringLiteral("--all")});
    if (!tool.waitForFinished(30000))
        return {};
    static const QRegularExpression line(
        QStringLiteral(R"(^  \[(\d+)\] (\d+)x(\d+) .*\[(?:HiDPI|LoDPI), (hidden|public)(, \*CURRENT\*)?\]$)"),
        QRegularExpression::MultilineOption);
    std::vector<ToolMode> modes;
    for (auto it = line.globalMatch(QString::fromUtf8(tool.readAllStandardOutput())); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        modes.push_back({m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt(),
                         m.captured(4) == QLatin1String("hidden"), !m.captured(5).isEmpty()});
    }
    return modes;
}

// The mode the state file keeps for the display with `uuid`; -1 when it keeps none.
int modeInStateFile(const QString& statePath, const QString& uuid)
{
    QFile file(statePath);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QJsonObject displays = QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("displays")).toObject();
    return displays.value(uuid).toObject().value(QStringLiteral("mode")).toInt(-1);
}

// The value the state file keeps for VCP `code` of the monitor with `uuid`; -1 when it
// keeps none.
int vcpInStateFile(const QString& statePath, const QString& uuid, int code)
{
    QFile file(statePath);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QJsonObject monitors = QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("monitors")).toObject();
    return monitors.value(uuid).toObject().value(QString::number(code)).toInt(-1);
}

// The output of one run of velmoractl with `args` in `env`.
QString toolSays(const QProcessEnvironment& env, const QStringList& args)
{
    QProcess tool;
    tool.setProcessEnvironment(env);
    tool.start(qEnvironmentVariable("VELMORA_TEST_BINARY_DIR") + QStringLiteral("/velmoractl"), args);
    return tool.waitForFinished(30000) ? QString::fromUtf8(tool.readAllStandardOutput()) : QString();
}

// The real app over a world of its own: a folder of the test's own (with the private
// "run" folder its socket goes in, short enough for the socket whatever the tester's
// temporary folder is), the state file and the environment every program of the test
// shares.
struct RunningApp {
    RunningApp()
    {
        const QString runPath = dir.filePath(QStringLiteral("run"));
        QDir().mkdir(runPath);
        QFile::setPermissions(runPath, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        statePath = dir.filePath(QStringLiteral("sim-state.json"));
        env = programEnvironment(dir.path(), statePath);
        instance.setProcessEnvironment(env);
    }
    // Starts the app with its banner's messages reported (banner()).
    bool startReportingStatus()
    {
        QProcessEnvironment reporting = env;
        reporting.insert(QStringLiteral("VELMORA_TEST_REPORT_STATUS"), QStringLiteral("1"));
        instance.setProcessEnvironment(reporting);
        return start();
    }
    // Starts the app and waits until it takes launches; false when it ended instead.
    bool start()
    {
        if (!dir.isValid()) {
            qWarning("%s", qPrintable(dir.why()));
            return false;
        }
        instance.start(qEnvironmentVariable("VELMORA_TEST_BINARY_DIR") + QStringLiteral("/VelmoraApp"), {});
        if (!instance.waitForStarted())
            return false;
        return QTest::qWaitFor([&] { return listening() || instance.state() == QProcess::NotRunning; }, 60000) &&
               instance.state() == QProcess::Running && listening();
    }
    // Whether the app takes launches: from its start until it is quitting.
    bool listening() const
    {
        return !QDir(dir.filePath(QStringLiteral("run"))).entryList({QStringLiteral("*.sock")}, QDir::System).isEmpty();
    }
    // The mode display 2 runs, as the tool lists it, and the first public one of another
    // width; a number of -1 where there is none.
    std::pair<ToolMode, ToolMode> runningAndOtherMode() const
    {
        const std::vector<ToolMode> modes = modesSeenByTheTool(env, 2);
        ToolMode running, other;
        for (const ToolMode& m : modes)
            if (m.current)
                running = m;
        for (const ToolMode& m : modes)
            if (m.width != running.width && !m.hidden && other.number < 0)
                other = m;
        return {running, other};
    }

    // A second launch handing the running app a switch of display 2 to `mode`'s size;
    // whether it ended with status 0.
    bool handMode(const ToolMode& mode) const
    {
        return handURL(QStringLiteral("velmora://set-mode?display=2&width=%1&height=%2").arg(mode.width).arg(mode.height));
    }
    // Ends the app as SIGTERM does; whether it ended normally without a word of a change
    // it could not save or keep (its standard error says so of such a change).
    bool quitsKeepingEverything()
    {
        if (::kill(pid_t(instance.processId()), SIGTERM) != 0 || !instance.waitForFinished(60000) ||
            instance.exitStatus() != QProcess::NormalExit)
            return false;
        const QString errors = QString::fromUtf8(instance.readAllStandardError());
        if (errors.contains(QStringLiteral("not saved")) || errors.contains(QStringLiteral("not kept"))) {
            qWarning("%s", qPrintable(errors));
            return false;
        }
        return true;
    }
    // A second launch handing the running app `url`; whether it ended with status 0.
    bool handURL(const QString& url) const
    {
        QProcess launch;
        launch.setProcessEnvironment(env);
        launch.start(qEnvironmentVariable("VELMORA_TEST_BINARY_DIR") + QStringLiteral("/VelmoraApp"), {url});
        return launch.waitForFinished(60000) && launch.exitStatus() == QProcess::NormalExit && launch.exitCode() == 0;
    }
    // What the app last reported of its display named `name` (started with
    // VELMORA_TEST_REPORT_DISPLAYS=1): its ID (0 when it reported none) and mode.
    std::pair<uint32_t, int> reportedDisplay(const QString& name)
    {
        readReport();
        static const QRegularExpression line(QStringLiteral(R"(^display (\d+) mode (-?\d+) \S+ at \S+ name (.*)$)"),
                                             QRegularExpression::MultilineOption);
        std::pair<uint32_t, int> last{0, -1};
        for (auto it = line.globalMatch(report); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            if (m.captured(3) == name)
                last = {m.captured(1).toUInt(), m.captured(2).toInt()};
        }
        return last;
    }
    // Whether the tool sees display 2 running a mode of `mode`'s size.
    bool toolSeesSizeOf(const ToolMode& mode) const
    {
        for (const ToolMode& m : modesSeenByTheTool(env, 2))
            if (m.current)
                return m.width == mode.width && m.height == mode.height;
        return false;
    }

    // The key config.json keeps display 2 under, as the tool lists it; empty when unknown.
    QString keyOfDisplay2() const
    {
        static const QRegularExpression keyLine(
            QStringLiteral(R"(Display ID: 2 \([^\n]*\n(?:  [^\n]*\n)*?  PersistentKey: ([^\n]+)\n)"));
        return keyLine.match(toolSays(env, {QStringLiteral("list")})).captured(1);
    }
    // The brightness config.json keeps for the display with `key`, in percent; -1 for none.
    long brightnessInConfig(const QString& key) const
    {
        QFile file(dir.filePath(QStringLiteral("data/Velmora/config.json")));
        if (!file.open(QIODevice::ReadOnly))
            return -1L;
        const QJsonValue level = QJsonDocument::fromJson(file.readAll())
                                     .object()
                                     .value(QStringLiteral("perDisplay"))
                                     .toObject()
                                     .value(key)
                                     .toObject()
                                     .value(QStringLiteral("brightness"));
        return level.isDouble() ? std::lround(level.toDouble() * 100) : -1L;
    }
    // The app's status banner, as the app reports it (started with
    // VELMORA_TEST_REPORT_STATUS=1): its last message, "none" when gone.
    QString banner()
    {
        readReport();
        static const QRegularExpression line(QStringLiteral("^status (.*)$"), QRegularExpression::MultilineOption);
        QString last;
        for (auto it = line.globalMatch(report); it.hasNext();)
            last = it.next().captured(1);
        return last;
    }

    // Adds to `report` what the app has written so far. It reaches this process's side of
    // the pipe only as events run: a test that found all else done at first look ran none.
    void readReport()
    {
        QCoreApplication::processEvents();
        report += QString::fromUtf8(instance.readAllStandardOutput());
    }

    testsupport::ShortFolder dir;
    QString statePath;
    QProcessEnvironment env;
    QProcess instance;
    QString report; // the app's standard output since it was last started
};

// The key under which the state file keeps the display that had run-time ID `id` when it
// was written; empty when it keeps none.
QString stateKeyOf(const QString& statePath, uint32_t id)
{
    QFile file(statePath);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QJsonObject displays = QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("displays")).toObject();
    for (auto it = displays.begin(); it != displays.end(); ++it)
        if (it.value().toObject().value(QStringLiteral("id")).toInteger(-1) == qint64(id))
            return it.key();
    return {};
}

// The displays page of display 1 over a world whose state file is `statePath`, saving
// as the app does.
struct Desk {
    explicit Desk(const QString& statePath) : world(sim::World::createDefault())
    {
        problem = world->enablePersistence(statePath);
        env = std::make_unique<PageTestEnv>(world);
        AppBootstrap::saveSystemChangesInBackground(env->coordinator());
        env->coordinator().setSelectedDisplayID(1);
        page = std::make_unique<DisplaysSettingsView>(env->coordinator());
        page->resize(795, 640);
        page->show();
    }
    ~Desk()
    {
        page.reset();
        world->setSavesWithoutWaiting(false);
        env.reset();
    }

    ModeBrowserModel& model() { return *page->modeModel(); }
    int currentMode()
    {
        for (int r = 0; r < model().rowCount(); ++r)
            if (model().modeAt(r).isCurrent)
                return model().modeAt(r).modeNumber;
        return -1;
    }
    int worldMode() { return env->display(1).currentMode ? env->display(1).currentMode->modeNumber : -1; }
    // A public mode of another size than the one running, other than `besides`.
    DisplayModeInfo otherMode(int besides = -1)
    {
        int64_t runningWidth = 0;
        for (int r = 0; r < model().rowCount(); ++r)
            if (model().modeAt(r).isCurrent)
                runningWidth = model().modeAt(r).width;
        for (int r = 0; r < model().rowCount(); ++r) {
            const DisplayModeInfo m = model().modeAt(r);
            if (m.width != runningWidth && !m.isHiddenPrivateMode && m.modeNumber != besides)
                return m;
        }
        return {};
    }
    // From the page's first control to the mode table by Tab, down to the mode, Return.
    bool applyByKeyboard(const DisplayModeInfo& mode)
    {
        auto* table = page->findChild<ModeTableView*>(QStringLiteral("modeTable"));
        if (!table || !QTest::qWaitForWindowActive(page.get()))
            return false;
        QTest::keyClick(page.get(), Qt::Key_Tab);
        for (int i = 0; i < 60 && QApplication::focusWidget() != table; ++i)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        if (QApplication::focusWidget() != table)
            return false;
        QTest::keyClick(table, Qt::Key_Home);
        for (int i = 0; i < model().rowCount() && model().modeAt(table->focusedRow()).modeNumber != mode.modeNumber; ++i)
            QTest::keyClick(table, Qt::Key_Down);
        if (model().modeAt(table->focusedRow()).modeNumber != mode.modeNumber)
            return false;
        QTest::keyClick(table, Qt::Key_Return);
        return true;
    }

    std::shared_ptr<sim::World> world;
    std::optional<QString> problem;
    std::unique_ptr<PageTestEnv> env;
    std::unique_ptr<DisplaysSettingsView> page;
};

} // namespace

class SystemSavesTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // A save that waited for the lock on the window's thread would outlast every hold
        // here, so a click that comes back during a hold did not wait for it.
        qputenv("VELMORA_SIM_STATE_LOCK_WAIT_MS", "60000");
    }

    void aModeAppliedDuringAHoldIsKeptOnceItEnds()
    {
        QTemporaryDir dir;
        const QString statePath = dir.filePath(QStringLiteral("sim-state.json"));
        Desk desk(statePath);
        QVERIFY(!desk.problem);
        desk.page->refreshNow();
        const int before = desk.currentMode();
        const DisplayModeInfo target = desk.otherMode();
        QVERIFY(before >= 0 && target.modeNumber != before);

        // Held until let go below, whatever the machine's pace.
        LockHolder holder(statePath + QStringLiteral(".lock"), 600);
        QVERIFY2(holder.held(), "flock(1) is needed here");
        int ticks = 0;
        QTimer ticker;
        ticker.setInterval(20);
        connect(&ticker, &QTimer::timeout, this, [&] { ++ticks; });
        ticker.start();
        QVERIFY(desk.applyByKeyboard(target));
        // The click came back while the other process still held the file: it did not
        // wait for it. The window goes on answering (its timer fires) during the hold.
        QVERIFY2(holder.holding(), "the click waited for the other process's lock");
        const int ticksAtClick = ticks;
        QTRY_VERIFY(ticks >= ticksAtClick + 5);
        QTRY_COMPARE(desk.currentMode(), target.modeNumber);
        QVERIFY(holder.holding());
        QVERIFY(desk.env->alerts().alerts.empty());
        QCOMPARE(desk.worldMode(), target.modeNumber);
        QCOMPARE(modeSeenByTheTool(statePath, 1), before);

        holder.release();
        QTRY_COMPARE_WITH_TIMEOUT(modeSeenByTheTool(statePath, 1), target.modeNumber, 10000);
        QVERIFY(desk.env->alerts().alerts.empty());
        QVERIFY(!desk.env->coordinator().statusMessage());
    }

    // Quitting during the hold waits for it and saves what is pending.
    void quittingDuringAHoldSavesOnceItEnds()
    {
        QTemporaryDir dir;
        const QString statePath = dir.filePath(QStringLiteral("sim-state.json"));
        Desk desk(statePath);
        QVERIFY(!desk.problem);
        desk.page->refreshNow();
        const DisplayModeInfo target = desk.otherMode();
        LockHolder holder(statePath + QStringLiteral(".lock"), 8);
        QVERIFY2(holder.held(), "flock(1) is needed here");
        QVERIFY(desk.applyByKeyboard(target));
        QVERIFY2(holder.holding(), "the click waited for the other process's lock");
        QVERIFY(AppBootstrap::finishSystemSaves(std::chrono::seconds(60)));
        QVERIFY(!holder.holding());
        QCOMPARE(modeSeenByTheTool(statePath, 1), target.modeNumber);
    }

    // The real app, quit by a signal while another process holds the state file just
    // after it took a mode (by a later launch's URL): it waits for the hold to end and
    // ends with the mode saved. The hold ends once the app is seen quitting, so the test
    // measures the app's wait from its quit, as a person's quit does, whatever the
    // machine's pace before it.
    void theAppQuitDuringAHoldEndsWithTheModeSaved()
    {
        RunningApp running;
        const QString& statePath = running.statePath;
        QProcess& instance = running.instance;
        const ToolMode target = running.runningAndOtherMode().second;
        QVERIFY(running.runningAndOtherMode().first.number >= 0 && target.number >= 0);
        QVERIFY(running.start());

        LockHolder holder(statePath + QStringLiteral(".lock"), 600);
        QVERIFY2(holder.held(), "flock(1) is needed here");
        QVERIFY(running.handMode(target));
        // Only a waiter takes the turn: the app's saver waits for the lock with the mode.
        QTRY_VERIFY_WITH_TIMEOUT(testsupport::lockedElsewhere(statePath + QStringLiteral(".lock.turn")), 30000);
        QVERIFY(instance.state() == QProcess::Running);
        QVERIFY(::kill(pid_t(instance.processId()), SIGTERM) == 0);
        // Quitting (it takes no launches any more) and still there: waiting for the hold.
        QTRY_VERIFY_WITH_TIMEOUT(!running.listening() || instance.state() == QProcess::NotRunning, 60000);
        QVERIFY2(instance.state() == QProcess::Running, instance.readAllStandardError().constData());
        QVERIFY(holder.holding());
        holder.release();
        QVERIFY(instance.waitForFinished(60000));
        QCOMPARE(instance.exitStatus(), QProcess::NormalExit);
        const QString errors = QString::fromUtf8(instance.readAllStandardError());
        QVERIFY2(!errors.contains(QStringLiteral("not saved")), qPrintable(errors));
        QVERIFY2(running.toolSeesSizeOf(target), qPrintable(errors));
    }

    // The real app, holding a mode it took while another process holds the state file: its
    // background saver waits for the lock asleep, not looking again and again, however
    // long the hold lasts (a stopped process may hold it for hours), and saves once the
    // hold is over.
    void theAppWaitingToSaveCostsNoProcessorTime()
    {
        using namespace std::chrono_literals;
        constexpr std::chrono::milliseconds kWatched = 8s;
        RunningApp running;
        const QString& statePath = running.statePath;
        QProcess& instance = running.instance;
        const ToolMode target = running.runningAndOtherMode().second;
        QVERIFY(running.runningAndOtherMode().first.number >= 0 && target.number >= 0);
        QVERIFY(running.start());

        LockHolder holder(statePath + QStringLiteral(".lock"), 600);
        QVERIFY2(holder.held(), "flock(1) is needed here");
        QVERIFY(running.handMode(target));
        const auto sameSize = [&] { return running.toolSeesSizeOf(target); };
        // Only a waiter takes the turn: from here on the saver waits for the lock.
        const QString turn = statePath + QStringLiteral(".lock.turn");
        QTRY_VERIFY_WITH_TIMEOUT(testsupport::lockedElsewhere(turn), 30000);
        // The mode it took is still being carried out (the round of callbacks, the pages
        // drawn again), which a loaded machine or a sanitizer build stretches over seconds:
        // the wait is watched once the app has gone quiet for a second, or after half a
        // minute at most, which an app that keeps looking for the lock never does.
        for (int i = 0; i < 30; ++i) {
            const auto start = testsupport::processorTimeOf(instance.processId());
            QTest::qWait(1000);
            if (testsupport::processorTimeOf(instance.processId()) - start < std::chrono::milliseconds(10))
                break;
        }
        const auto before = testsupport::processorTimeOf(instance.processId());
        QTest::qWait(int(kWatched.count()));
        const auto used = testsupport::processorTimeOf(instance.processId()) - before;
        QVERIFY(before.count() >= 0);
        // Still held, and the mode still unsaved: the app was waiting the whole time.
        QVERIFY2(holder.holding() && instance.state() == QProcess::Running && !sameSize(),
                 "the app was not waiting for the lock the whole time");
        // The whole app is measured, its own idle work included: a fiftieth of a core.
        QVERIFY2(used < kWatched / 50, qPrintable(QStringLiteral("the waiting app used %1 ms of processor time in %2 ms")
                                                      .arg(used.count())
                                                      .arg(kWatched.count())));

        holder.release();
        QTRY_VERIFY_WITH_TIMEOUT(sameSize(), 30000);
        QVERIFY(::kill(pid_t(instance.processId()), SIGTERM) == 0);
        QVERIFY(instance.waitForFinished(60000));
        QCOMPARE(instance.exitStatus(), QProcess::NormalExit);
    }

    // A full disk: the mode is refused where it was applied, naming the disk as the
    // cause rather than the system, and the page goes on showing the mode the system keeps.
    void aModeTheDiskCannotKeepIsRefused()
    {
        testsupport::FullDisk disk;
        QVERIFY(disk.valid());
        const QString statePath = disk.path() + QStringLiteral("/sim-state.json");
        Desk desk(statePath);
        QVERIFY(!desk.problem);
        desk.page->refreshNow();
        const int before = desk.currentMode();
        const DisplayModeInfo target = desk.otherMode();
        disk.fill();
        QVERIFY(desk.applyByKeyboard(target));
        QCOMPARE(desk.env->alerts().alerts.size(), std::size_t(1));
        QCOMPARE(desk.env->alerts().alerts[0].title, QStringLiteral("模式切换失败"));
        const QString message = desk.env->alerts().alerts[0].message;
        QVERIFY2(message.startsWith(QStringLiteral("未切换到模式 #%1 (%2)：系统的显示器设置文件无法写入（")
                                        .arg(target.modeNumber)
                                        .arg(target.resolutionLabel())) &&
                     message.contains(QStringLiteral("sim-state.json")) &&
                     message.contains(qt_error_string(ENOSPC)) && message.endsWith(QStringLiteral("），模式保持不变。")),
                 qPrintable(message));
        desk.env->settle();
        QCOMPARE(desk.worldMode(), before);
        desk.page->refreshNow();
        QCOMPARE(desk.currentMode(), before);
        QVERIFY(!desk.world->unsavedChangesReason().isEmpty());
        QCOMPARE(modeSeenByTheTool(statePath, 1), before);
    }

    // The same on the popup's card: its quick resolution chip, by keys alone.
    void aQuickModeTheDiskCannotKeepIsRefusedOnTheCard()
    {
        testsupport::FullDisk disk;
        QVERIFY(disk.valid());
        const QString statePath = disk.path() + QStringLiteral("/sim-state.json");
        auto world = sim::World::createDefault();
        QVERIFY(!world->enablePersistence(statePath));
        PageTestEnv env(world);
        AppBootstrap::saveSystemChangesInBackground(env.coordinator());
        const DisplayModeInfo before = *env.display(1).currentMode;
        {
            MenuBarExtraHost host([&](QWidget* parent) { return new MenuBarContentView(env.coordinator(), parent); },
                                  QIcon());
            host.install(); // no tray here: the same content in a window
            auto* view = qobject_cast<MenuBarContentView*>(host.content());
            QVERIFY(QTest::qWaitForWindowActive(view->window()));
            DisplayCardView* card = view->card(1);
            QVERIFY(card);
            QAbstractButton* apply = nullptr;
            for (QWidget* chip : card->findChildren<QWidget*>(QStringLiteral("modeChip")))
                if (chip->property("modeId").toString() != before.id && !apply)
                    apply = chip->findChild<QAbstractButton*>(QStringLiteral("chipApply"));
            QVERIFY(apply);
            disk.fill();
            if (!QApplication::focusWidget())
                QTest::keyClick(view->window(), Qt::Key_Tab);
            for (int i = 0; i < 120 && QApplication::focusWidget() != apply; ++i)
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget(), apply);
            QTest::keyClick(apply, Qt::Key_Space);
            QCOMPARE(env.alerts().alerts.size(), std::size_t(1));
            QCOMPARE(env.alerts().alerts[0].title, QStringLiteral("分辨率切换失败"));
            const QString message = env.alerts().alerts[0].message;
            QVERIFY2(message.startsWith(QStringLiteral("无法应用 ")) &&
                         message.contains(QStringLiteral("：系统的显示器设置文件无法写入（")) &&
                         message.contains(qt_error_string(ENOSPC)) && message.endsWith(QStringLiteral("）。")),
                     qPrintable(message));
            QVERIFY(card->showingAlert());
            env.settle();
            QCOMPARE(env.display(1).currentMode->modeNumber, before.modeNumber);
            QCOMPARE(modeSeenByTheTool(statePath, 1), before.modeNumber);
        }
        world->setSavesWithoutWaiting(false);
    }

    // Taken during a hold, then refused by the disk once the hold ends: the system goes
    // back to what its file keeps and the window says so in its banner.
    void aDeferredSaveTheDiskRefusesIsUndoneAndReported()
    {
        testsupport::FullDisk disk;
        QVERIFY(disk.valid());
        const QString statePath = disk.path() + QStringLiteral("/sim-state.json");
        Desk desk(statePath);
        QVERIFY(!desk.problem);
        desk.page->refreshNow();
        const DisplayModeInfo kept = desk.otherMode();
        QVERIFY(desk.applyByKeyboard(kept));
        QTRY_COMPARE(modeSeenByTheTool(statePath, 1), kept.modeNumber);
        desk.page->refreshNow();
        const DisplayModeInfo target = desk.otherMode(kept.modeNumber);
        QVERIFY(target.modeNumber != kept.modeNumber);

        // Held until let go once the disk is full, whatever the machine's pace.
        LockHolder holder(statePath + QStringLiteral(".lock"), 600);
        QVERIFY2(holder.held(), "flock(1) is needed here");
        QVERIFY(desk.applyByKeyboard(target));
        QVERIFY2(holder.holding(), "the click waited for the other process's lock");
        QVERIFY(desk.env->alerts().alerts.empty());
        QTRY_COMPARE(desk.currentMode(), target.modeNumber);
        disk.fill();
        QVERIFY(holder.holding());
        holder.release();
        QTRY_COMPARE_WITH_TIMEOUT(desk.env->coordinator().statusMessage().value_or(QString()),
                                  AppBootstrap::systemChangesNotKeptMessage(), 20000);
        desk.env->settle();
        QCOMPARE(desk.worldMode(), kept.modeNumber);
        QTRY_COMPARE(desk.currentMode(), kept.modeNumber);
        QCOMPARE(modeSeenByTheTool(statePath, 1), kept.modeNumber);
    }

    // The real app and velmoractl change display 2's mode one after the other while a
    // third process holds the state file; whichever of the two takes the freed lock
    // first, the later change is what the file, `velmoractl list` and the next start hold,
    // and neither program reports a failure.
    void theLaterOfTheAppsAndTheToolsModeWins_data()
    {
        QTest::addColumn<bool>("toolFirst");
        QTest::addColumn<bool>("appTakesTheLockFirst");
        QTest::newRow("app's change first, the tool writes first") << false << false;
        QTest::newRow("app's change first, the app writes first") << false << true;
        QTest::newRow("tool's change first, the app writes first") << true << true;
        QTest::newRow("tool's change first, the tool writes first") << true << false;
    }
    void theLaterOfTheAppsAndTheToolsModeWins()
    {
        QFETCH(bool, toolFirst);
        QFETCH(bool, appTakesTheLockFirst);
        RunningApp app;
        const QString& statePath = app.statePath;
        const QProcessEnvironment& env = app.env;
        QProcess& instance = app.instance;
        const QString turnPath = statePath + QStringLiteral(".lock.turn");
        const QString bin = qEnvironmentVariable("VELMORA_TEST_BINARY_DIR");
        const std::vector<ToolMode> modes = modesSeenByTheTool(env, 2);
        const ToolMode running = app.runningAndOtherMode().first;
        ToolMode appMode, toolMode;
        for (const ToolMode& m : modes) {
            if (m.hidden || m.width == running.width)
                continue;
            if (appMode.number < 0)
                appMode = m;
            else if (toolMode.number < 0 && m.width != appMode.width)
                toolMode = m;
        }
        QVERIFY(running.number >= 0 && appMode.number >= 0 && toolMode.number >= 0);
        const QString uuid = defaultMonitorKey();

        QVERIFY(app.start());

        LockHolder holder(statePath + QStringLiteral(".lock"), 600);
        QVERIFY2(holder.held(), "flock(1) is needed here");
        QProcessEnvironment toolEnv = env;
        toolEnv.insert(QStringLiteral("VELMORA_SIM_STATE_LOCK_WAIT_MS"), QStringLiteral("120000"));
        QProcess tool;
        tool.setProcessEnvironment(toolEnv);
        const auto startTool = [&] {
            tool.start(bin + QStringLiteral("/velmoractl"),
                       {QStringLiteral("set-mode"), QStringLiteral("2"), QString::number(toolMode.number)});
            // Made and waiting for the lock: it holds its place in the queue for it.
            return tool.waitForStarted() && testsupport::waitUntil([&] { return testsupport::hasOpen(tool.processId(), turnPath); });
        };
        const auto appChange = [&] {
            if (!app.handMode(appMode))
                return false;
            // Taken at once and waiting to be saved: the app's saver waits for the lock.
            return testsupport::waitUntil([&] { return testsupport::hasOpen(instance.processId(), turnPath); });
        };
        if (toolFirst) {
            QVERIFY(startTool());
            QVERIFY(appChange());
        } else {
            QVERIFY(appChange());
            QVERIFY(startTool());
        }
        // Both changes were made while the other process held the file: they overlap.
        QVERIFY(holder.holding());
        QCOMPARE(tool.state(), QProcess::Running);
        QCOMPARE(modeInStateFile(statePath, uuid), -1);

        // The one that is to write second is stopped until the first has written.
        const qint64 second = appTakesTheLockFirst ? tool.processId() : instance.processId();
        QVERIFY(::kill(pid_t(second), SIGSTOP) == 0);
        QVERIFY(testsupport::waitUntil([&] { return testsupport::processStopped(second); }));
        holder.release();
        QVERIFY2(testsupport::waitUntil([&] {
                     const int inFile = modeInStateFile(statePath, uuid);
                     return appTakesTheLockFirst ? inFile >= 0 && inFile != toolMode.number : inFile == toolMode.number;
                 }),
                 "the first writer did not write");
        if (!appTakesTheLockFirst) {
            QVERIFY(tool.waitForFinished(60000));
            QVERIFY(::kill(pid_t(second), SIGCONT) == 0);
        } else {
            QVERIFY(::kill(pid_t(second), SIGCONT) == 0);
            QVERIFY(tool.waitForFinished(60000));
        }
        QCOMPARE(tool.exitStatus(), QProcess::NormalExit);
        QCOMPARE(tool.exitCode(), 0);
        QCOMPARE(QString::fromUtf8(tool.readAllStandardOutput()).trimmed(),
                 QStringLiteral("Mode %1 applied to 2.").arg(toolMode.number));

        // Quitting waits for the app's saves, so it has had its chance to write (or give up).
        QVERIFY(::kill(pid_t(instance.processId()), SIGTERM) == 0);
        QVERIFY(instance.waitForFinished(60000));
        QCOMPARE(instance.exitStatus(), QProcess::NormalExit);
        const QString appErrors = QString::fromUtf8(instance.readAllStandardError());
        QVERIFY2(!appErrors.contains(QStringLiteral("not saved")) && !appErrors.contains(QStringLiteral("not kept")),
                 qPrintable(appErrors));
        if (toolFirst) {
            // The app's mode is the one of that size the app chose.
            QVERIFY(modeInStateFile(statePath, uuid) != toolMode.number);
            QCOMPARE(modeSeenByTheTool(statePath, 2), modeInStateFile(statePath, uuid));
            bool appsSize = false;
            for (const ToolMode& m : modesSeenByTheTool(env, 2))
                if (m.current)
                    appsSize = m.width == appMode.width && m.height == appMode.height;
            QVERIFY(appsSize);
        } else {
            QCOMPARE(modeInStateFile(statePath, uuid), toolMode.number);
            QCOMPARE(modeSeenByTheTool(statePath, 2), toolMode.number);
        }
    }

    // The real app makes a virtual screen by URL and switches it to another mode; quit
    // and started again, it makes the screen again at that mode, as the state file keeps
    // it, rather than at its first.
    void aVirtualScreenMadeAgainKeepsItsModeAcrossARestart()
    {
        RunningApp app;
        app.env.insert(QStringLiteral("VELMORA_TEST_REPORT_DISPLAYS"), QStringLiteral("1"));
        app.instance.setProcessEnvironment(app.env);
        const auto pad = [&] { return app.reportedDisplay(QStringLiteral("Pad")); };
        const auto quit = [&] {
            return ::kill(pid_t(app.instance.processId()), SIGTERM) == 0 && app.instance.waitForFinished(60000) &&
                   app.instance.exitStatus() == QProcess::NormalExit && app.instance.exitCode() == 0;
        };
        QVERIFY(app.start());
        QVERIFY(app.handURL(QStringLiteral("velmora://create-virtual?name=Pad&width=1920&height=1080&hidpi=true&hz=60")));
        QTRY_VERIFY_WITH_TIMEOUT(pad().first != 0, 60000);
        const uint32_t id = pad().first;
        QCOMPARE(pad().second, 0);
        // Mode #17: 2560 × 1440 at 120 Hz, drawn at 1x.
        QVERIFY(app.handURL(
            QStringLiteral("velmora://set-mode?display=%1&width=2560&height=1440&hidpi=false&hz=120").arg(id)));
        QTRY_COMPARE_WITH_TIMEOUT(pad().second, 17, 60000);
        QTRY_VERIFY_WITH_TIMEOUT(!stateKeyOf(app.statePath, id).isEmpty(), 60000);
        const QString key = stateKeyOf(app.statePath, id);
        QTRY_COMPARE_WITH_TIMEOUT(modeInStateFile(app.statePath, key), 17, 60000);
        QVERIFY2(quit(), qPrintable(app.instance.readAllStandardError()));

        app.report.clear();
        QVERIFY(app.start());
        QTRY_VERIFY_WITH_TIMEOUT(pad().first != 0, 60000);
        QCOMPARE(pad().second, 17);
        QCOMPARE(modeInStateFile(app.statePath, key), 17);
        QVERIFY2(quit(), qPrintable(app.instance.readAllStandardError()));
        QCOMPARE(modeInStateFile(app.statePath, key), 17);
    }

    // The same for a monitor's brightness (VCP 0x10): the app's change by a launch's URL
    // and a `velmoractl ddc set`, whose request reaches the monitor twice. Whichever was
    // made later is what the state file and `velmoractl ddc get` hold, whoever writes
    // first: the tool's request, given up to the app's later change, is not sent again
    // as a new one. The running app keeps the later level too (config.json), and its
    // banner says 30 % only while that is the level in force. So also when the machine's
    // clock ran ahead while the app made its change and was set back (a time sync)
    // before the tool made its own: the app, running on, dates its change as the moment
    // it was made, also when the lock is held until the clock shows the date it showed
    // then once more.
    void theLaterOfTheAppsAndTheToolsBrightnessWins_data()
    {
        QTest::addColumn<bool>("toolFirst");
        QTest::addColumn<bool>("appTakesTheLockFirst");
        QTest::addColumn<QByteArray>("clockAhead");
        QTest::addColumn<int>("heldAfterSetBack"); // seconds
        QTest::newRow("app's change first, the tool writes first") << false << false << QByteArray() << 0;
        QTest::newRow("app's change first, the app writes first") << false << true << QByteArray() << 0;
        QTest::newRow("tool's change first, the app writes first") << true << true << QByteArray() << 0;
        QTest::newRow("tool's change first, the tool writes first") << true << false << QByteArray() << 0;
        QTest::newRow("app's change first an hour ahead, the clock set back, the tool writes first")
            << false << false << QByteArray("+1h") << 0;
        QTest::newRow("app's change first a day ahead, the clock set back, the app writes first")
            << false << true << QByteArray("+1d") << 0;
        QTest::newRow("app's change first 10 s ahead, the clock set back, the lock held 12 s more, the tool writes first")
            << false << false << QByteArray("+10") << 12;
        QTest::newRow("app's change first 10 s ahead, the clock set back, the lock held 12 s more, the app writes first")
            << false << true << QByteArray("+10") << 12;
    }
    void theLaterOfTheAppsAndTheToolsBrightnessWins()
    {
        QFETCH(bool, toolFirst);
        QFETCH(bool, appTakesTheLockFirst);
        QFETCH(QByteArray, clockAhead);
        QFETCH(int, heldAfterSetBack);
        RunningApp app;
        // Every program of the test runs on the machine's clock as the test sets it.
        const testsupport::FakeClock fakeClock(app.dir.filePath(QStringLiteral("clock")));
        if (!clockAhead.isEmpty()) {
            if (fakeClock.library().isEmpty())
                QSKIP("libfaketime (Debian package libfaketime) is needed to set the programs' clock");
            QVERIFY(fakeClock.set(clockAhead));
            fakeClock.apply(app.env);
        }
        const QString& statePath = app.statePath;
        const QProcessEnvironment& env = app.env;
        QProcess& instance = app.instance;
        const QString turnPath = statePath + QStringLiteral(".lock.turn");
        // 0.3 on a monitor the app drives in its combined way: the lowest quarter is the
        // software's, the rest the monitor's, so 7 of 100 on the monitor.
        constexpr int kAppsValue = 7, kToolsValue = 80;
        constexpr int kAppsPercent = 30, kToolsPercent = 85; // 25 + 75 × 0.8
        const QString uuid = defaultMonitorKey();
        const QString key = app.keyOfDisplay2();
        QVERIFY(!key.isEmpty());
        const auto percentInConfig = [&] { return app.brightnessInConfig(key); };
        const auto banner = [&] { return app.banner(); };
        QVERIFY(app.startReportingStatus());

        LockHolder holder(statePath + QStringLiteral(".lock"), 600);
        QVERIFY2(holder.held(), "flock(1) is needed here");
        QProcessEnvironment toolEnv = env;
        toolEnv.insert(QStringLiteral("VELMORA_SIM_STATE_LOCK_WAIT_MS"), QStringLiteral("120000"));
        QProcess tool;
        tool.setProcessEnvironment(toolEnv);
        const auto startTool = [&] {
            tool.start(qEnvironmentVariable("VELMORA_TEST_BINARY_DIR") + QStringLiteral("/velmoractl"),
                       {QStringLiteral("ddc"), QStringLiteral("2"), QStringLiteral("set"), QStringLiteral("brightness"),
                        QString::number(kToolsValue)});
            // Sent to the monitor and waiting for the lock to save it.
            return tool.waitForStarted() && testsupport::waitUntil([&] { return testsupport::hasOpen(tool.processId(), turnPath); });
        };
        const auto appChange = [&] {
            QProcess launch;
            launch.setProcessEnvironment(env);
            launch.start(qEnvironmentVariable("VELMORA_TEST_BINARY_DIR") + QStringLiteral("/VelmoraApp"),
                         {QStringLiteral("velmora://set-brightness?display=2&value=0.3")});
            if (!launch.waitForFinished(60000) || launch.exitCode() != 0)
                return false;
            // Sent at once and waiting to be saved: the app's saver waits for the lock.
            return testsupport::waitUntil([&] { return testsupport::hasOpen(instance.processId(), turnPath); });
        };
        auto setBack = std::chrono::steady_clock::now();
        if (toolFirst) {
            QVERIFY(startTool());
            QVERIFY(appChange());
        } else {
            QVERIFY(appChange());
            if (!clockAhead.isEmpty())
                QVERIFY(fakeClock.set("+0"));
            setBack = std::chrono::steady_clock::now();
            QVERIFY(startTool());
        }
        // Both changes were made while the other process held the file: they overlap.
        QVERIFY(holder.holding());
        QCOMPARE(tool.state(), QProcess::Running);
        QCOMPARE(vcpInStateFile(statePath, uuid, 0x10), -1);

        const qint64 second = appTakesTheLockFirst ? tool.processId() : instance.processId();
        QVERIFY(::kill(pid_t(second), SIGSTOP) == 0);
        QVERIFY(testsupport::waitUntil([&] { return testsupport::processStopped(second); }));
        std::this_thread::sleep_until(setBack + std::chrono::seconds(heldAfterSetBack));
        // Both still waiting for the lock.
        QVERIFY(holder.holding() && tool.state() == QProcess::Running);
        QVERIFY(testsupport::stillQueued(instance.processId(), turnPath) && testsupport::hasOpen(tool.processId(), turnPath));
        holder.release();
        const int firstValue = appTakesTheLockFirst ? kAppsValue : kToolsValue;
        QVERIFY2(testsupport::waitUntil([&] { return vcpInStateFile(statePath, uuid, 0x10) == firstValue; }),
                 "the first writer did not write");
        if (!appTakesTheLockFirst) {
            QVERIFY(tool.waitForFinished(60000));
            QVERIFY(::kill(pid_t(second), SIGCONT) == 0);
        } else {
            QVERIFY(::kill(pid_t(second), SIGCONT) == 0);
            QVERIFY(tool.waitForFinished(60000));
        }
        QCOMPARE(tool.exitStatus(), QProcess::NormalExit);
        QCOMPARE(tool.exitCode(), 0);
        QCOMPARE(QString::fromUtf8(tool.readAllStandardOutput()).trimmed(),
                 QStringLiteral("Display 2 VCP 0x10 (亮度 (Brightness)) set to %1: OK").arg(kToolsValue));

        const int later = toolFirst ? kAppsValue : kToolsValue;
        // The app has saved (or given up) its change once the file no longer changes
        // under a running app that is done waiting.
        QVERIFY(testsupport::waitUntil([&] { return !testsupport::hasOpen(instance.processId(), turnPath); }));
        QTRY_COMPARE_WITH_TIMEOUT(vcpInStateFile(statePath, uuid, 0x10), later, 10000);
        QVERIFY(toolSays(env, {QStringLiteral("ddc"), QStringLiteral("2"), QStringLiteral("get"), QStringLiteral("brightness")})
                    .contains(QStringLiteral("current=%1 ").arg(later)));
        // The running app keeps the later level, its own or the one it read back from the
        // monitor once it took the tool's over, and no banner says 30 % once that is gone.
        const QString announced = QStringLiteral("亮度为 %1%").arg(kAppsPercent);
        if (toolFirst) {
            QTRY_COMPARE_WITH_TIMEOUT(percentInConfig(), long(kAppsPercent), 10000);
            // Read as the app's output arrives.
            QTRY_VERIFY_WITH_TIMEOUT(banner().contains(announced), 10000);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(percentInConfig(), long(kToolsPercent), 10000);
            QTRY_COMPARE_WITH_TIMEOUT(banner(), QStringLiteral("none"), 10000);
        }
        QVERIFY(::kill(pid_t(instance.processId()), SIGTERM) == 0);
        QVERIFY(instance.waitForFinished(60000));
        QCOMPARE(instance.exitStatus(), QProcess::NormalExit);
        const QString appErrors = QString::fromUtf8(instance.readAllStandardError());
        QVERIFY2(!appErrors.contains(QStringLiteral("not saved")) && !appErrors.contains(QStringLiteral("not kept")),
                 qPrintable(appErrors));
        QCOMPARE(vcpInStateFile(statePath, uuid, 0x10), later);
        QCOMPARE(percentInConfig(), long(toolFirst ? kAppsPercent : kToolsPercent));
    }

    // One change of a monitor's brightness is saved (by velmoractl or the app); the other
    // program then makes a later one, which waits for the lock while the clock every
    // program runs on is set back 10 s, and the lock is held until the clock shows the
    // saved change's date again. The later change is what the monitor, the state file,
    // config.json and the banner keep, and velmoractl says its change was applied: both
    // changes were made on one boot of the machine and compare by their moments on its
    // boot clock, not by the dates the clock gave them.
    void aChangeWaitingAcrossASetBackWinsOverOneSavedBeforeIt_data()
    {
        QTest::addColumn<bool>("appWaits");
        QTest::newRow("the tool's change saved, the app's waiting") << true;
        QTest::newRow("the app's change saved, the tool's waiting") << false;
    }
    void aChangeWaitingAcrossASetBackWinsOverOneSavedBeforeIt()
    {
        QFETCH(bool, appWaits);
        RunningApp app;
        const testsupport::FakeClock fakeClock(app.dir.filePath(QStringLiteral("clock")));
        if (fakeClock.library().isEmpty())
            QSKIP("libfaketime (Debian package libfaketime) is needed to set the programs' clock");
        QVERIFY(fakeClock.set("+0"));
        fakeClock.apply(app.env);
        // The tool's 80 is 85 % in the app; the app's 0.3 and 0.6 are 7 and 47 on the
        // monitor (the lowest quarter is the software's).
        const int savedValue = appWaits ? 50 : 47, laterValue = appWaits ? 7 : 80;
        const long laterPercent = appWaits ? 30 : 85;
        const QString uuid = defaultMonitorKey();
        const QString key = app.keyOfDisplay2();
        QVERIFY(!key.isEmpty());
        const QString turnPath = app.statePath + QStringLiteral(".lock.turn");
        QVERIFY(app.startReportingStatus());
        const auto setBrightness = [&](double level) {
            return app.handURL(QStringLiteral("velmora://set-brightness?display=2&value=%1").arg(level));
        };

        if (appWaits) {
            const QString said = toolSays(app.env, {QStringLiteral("ddc"), QStringLiteral("2"), QStringLiteral("set"),
                                                    QStringLiteral("brightness"), QString::number(savedValue)});
            QVERIFY2(said.contains(QStringLiteral("set to %1: OK").arg(savedValue)), qPrintable(said));
        } else {
            QVERIFY(setBrightness(0.6));
            QTRY_VERIFY_WITH_TIMEOUT(vcpInStateFile(app.statePath, uuid, 0x10) == savedValue && app.brightnessInConfig(key) == 60,
                                     30000);
        }
        QCOMPARE(vcpInStateFile(app.statePath, uuid, 0x10), savedValue);

        LockHolder holder(app.statePath + QStringLiteral(".lock"), 600);
        QVERIFY2(holder.held(), "flock(1) is needed here");
        const auto heldSince = std::chrono::steady_clock::now();
        QProcess tool;
        if (appWaits) {
            QVERIFY(setBrightness(0.3));
            QVERIFY(testsupport::waitUntil([&] { return testsupport::hasOpen(app.instance.processId(), turnPath); }));
        } else {
            QProcessEnvironment toolEnv = app.env;
            toolEnv.insert(QStringLiteral("VELMORA_SIM_STATE_LOCK_WAIT_MS"), QStringLiteral("60000"));
            tool.setProcessEnvironment(toolEnv);
            tool.start(qEnvironmentVariable("VELMORA_TEST_BINARY_DIR") + QStringLiteral("/velmoractl"),
                       {QStringLiteral("ddc"), QStringLiteral("2"), QStringLiteral("set"), QStringLiteral("brightness"),
                        QString::number(laterValue)});
            QVERIFY(tool.waitForStarted());
            QVERIFY(testsupport::waitUntil([&] { return testsupport::hasOpen(tool.processId(), turnPath); }));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        QVERIFY(fakeClock.set("-10"));
        std::this_thread::sleep_until(heldSince + std::chrono::seconds(16));
        // Still waiting for the lock the test holds.
        QVERIFY(holder.holding());
        QVERIFY(testsupport::stillQueued(appWaits ? app.instance.processId() : tool.processId(), turnPath));
        QCOMPARE(vcpInStateFile(app.statePath, uuid, 0x10), savedValue);
        holder.release();

        if (!appWaits) {
            QVERIFY(tool.waitForFinished(60000));
            QCOMPARE(tool.exitStatus(), QProcess::NormalExit);
            QCOMPARE(tool.exitCode(), 0);
            QCOMPARE(QString::fromUtf8(tool.readAllStandardOutput()).trimmed(),
                     QStringLiteral("Display 2 VCP 0x10 (亮度 (Brightness)) set to %1: OK").arg(laterValue));
        }
        QVERIFY(testsupport::waitUntil([&] { return !testsupport::hasOpen(app.instance.processId(), turnPath); }));
        QTRY_COMPARE_WITH_TIMEOUT(vcpInStateFile(app.statePath, uuid, 0x10), laterValue, 10000);
        QVERIFY(toolSays(app.env, {QStringLiteral("ddc"), QStringLiteral("2"), QStringLiteral("get"),
                                   QStringLiteral("brightness")})
                    .contains(QStringLiteral("current=%1 ").arg(laterValue)));
        QTRY_COMPARE_WITH_TIMEOUT(app.brightnessInConfig(key), laterPercent, 10000);
        if (appWaits)
            QVERIFY2(app.banner().contains(QStringLiteral("亮度为 30%")), qPrintable(app.banner()));
        else
            QTRY_COMPARE_WITH_TIMEOUT(app.banner(), QStringLiteral("none"), 10000);

        QVERIFY(app.quitsKeepingEverything());
        QCOMPARE(vcpInStateFile(app.statePath, uuid, 0x10), laterValue);
        QCOMPARE(app.brightnessInConfig(key), laterPercent);
    }

    // The app sets a monitor's brightness while the machine's clock runs an hour (a day)
    // ahead, and has saved it; the clock is set back (a time sync) while the app runs on,
    // and then velmoractl sets that brightness: the tool's change, made later, is what
    // the monitor, the state file, config.json and the banner follow. So also when the
    // app changed the brightness again after the set-back, before the tool did: the app
    // dates that change now, not after the one it made while the clock ran ahead.
    void aChangeMadeAfterTheClockWasSetBackWinsOverTheAppsEarlierOne_data()
    {
        QTest::addColumn<QByteArray>("clockAhead");
        QTest::addColumn<bool>("appChangesAgain");
        QTest::newRow("an hour ahead") << QByteArray("+1h") << false;
        QTest::newRow("a day ahead") << QByteArray("+1d") << false;
        QTest::newRow("an hour ahead, the app's change made again after the set-back") << QByteArray("+1h") << true;
    }
    void aChangeMadeAfterTheClockWasSetBackWinsOverTheAppsEarlierOne()
    {
        QFETCH(QByteArray, clockAhead);
        QFETCH(bool, appChangesAgain);
        RunningApp app;
        const testsupport::FakeClock fakeClock(app.dir.filePath(QStringLiteral("clock")));
        if (fakeClock.library().isEmpty())
            QSKIP("libfaketime (Debian package libfaketime) is needed to set the programs' clock");
        QVERIFY(fakeClock.set(clockAhead));
        fakeClock.apply(app.env);
        // 0.6 and 0.3 on a monitor the app drives in its combined way: 47 and 7 of 100 on
        // the monitor; the tool's 80 is 85 % in the app.
        constexpr int kToolsValue = 80, kToolsPercent = 85;
        const QString uuid = defaultMonitorKey();
        const QString key = app.keyOfDisplay2();
        QVERIFY(!key.isEmpty());
        QVERIFY(app.startReportingStatus());

        const auto appSets = [&](int percent) {
            const int stateBefore = vcpInStateFile(app.statePath, uuid, 0x10);
            return app.handURL(QStringLiteral("velmora://set-brightness?display=2&value=%1").arg(percent / 100.0)) &&
                   QTest::qWaitFor(
                       [&] {
                           const int inState = vcpInStateFile(app.statePath, uuid, 0x10);
                           return app.brightnessInConfig(key) == percent && inState >= 0 && inState != stateBefore &&
                                  app.banner().contains(QStringLiteral("亮度为 %1%").arg(percent));
                       },
                       30000);
        };
        QVERIFY(appSets(60));
        QVERIFY(fakeClock.set("+0"));
        if (appChangesAgain)
            QVERIFY(appSets(30));

        const QString said = toolSays(app.env, {QStringLiteral("ddc"), QStringLiteral("2"), QStringLiteral("set"),
                                                QStringLiteral("brightness"), QString::number(kToolsValue)});
        QVERIFY2(said.contains(QStringLiteral("set to %1: OK").arg(kToolsValue)), qPrintable(said));
        QCOMPARE(vcpInStateFile(app.statePath, uuid, 0x10), kToolsValue);
        QTRY_COMPARE_WITH_TIMEOUT(app.brightnessInConfig(key), long(kToolsPercent), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(app.banner(), QStringLiteral("none"), 10000);
        QVERIFY(toolSays(app.env, {QStringLiteral("ddc"), QStringLiteral("2"), QStringLiteral("get"),
                                   QStringLiteral("brightness")})
                    .contains(QStringLiteral("current=%1 ").arg(kToolsValue)));

        QVERIFY(app.quitsKeepingEverything());
        QCOMPARE(vcpInStateFile(app.statePath, uuid, 0x10), kToolsValue);
        QCOMPARE(app.brightnessInConfig(key), long(kToolsPercent));
    }

    // The app sets a monitor's brightness and has saved it; another process then holds
    // the state file, the machine's clock is set back an hour, and the person sets the
    // brightness again, which waits for the lock; the clock is set right before the lock
    // frees (a clock that was behind, corrected). The change made later is what the
    // monitor, the state file, config.json and the banner keep: the app dates it as the
    // moment it was made, not as the hour-old date the clock showed then.
    void aChangeWaitingWhileTheClockIsSetRightKeepsItsMoment()
    {
        RunningApp app;
        const testsupport::FakeClock fakeClock(app.dir.filePath(QStringLiteral("clock")));
        if (fakeClock.library().isEmpty())
            QSKIP("libfaketime (Debian package libfaketime) is needed to set the programs' clock");
        QVERIFY(fakeClock.set("+0"));
        fakeClock.apply(app.env);
        // 0.3 on a monitor the app drives in its combined way: 7 of 100 on the monitor.
        constexpr int kLaterValue = 7, kLaterPercent = 30;
        const QString uuid = defaultMonitorKey();
        const QString key = app.keyOfDisplay2();
        QVERIFY(!key.isEmpty());
        const QString turnPath = app.statePath + QStringLiteral(".lock.turn");
        QVERIFY(app.startReportingStatus());
        const auto setBrightness = [&](int percent) {
            return app.handURL(QStringLiteral("velmora://set-brightness?display=2&value=%1").arg(percent / 100.0));
        };
        const QString announced = QStringLiteral("亮度为 %1%").arg(kLaterPercent);

        QVERIFY(setBrightness(50));
        QVERIFY(QTest::qWaitFor(
            [&] {
                return vcpInStateFile(app.statePath, uuid, 0x10) >= 0 && app.brightnessInConfig(key) == 50 &&
                       app.banner().contains(QStringLiteral("亮度为 50%"));
            },
            30000));
        const int before = vcpInStateFile(app.statePath, uuid, 0x10);
        QVERIFY(before != kLaterValue);

        LockHolder holder(app.statePath + QStringLiteral(".lock"), 600);
        QVERIFY2(holder.held(), "flock(1) is needed here");
        QVERIFY(fakeClock.set("-1h"));
        QVERIFY(setBrightness(kLaterPercent));
        // Made, and waiting for the lock to be saved.
        QVERIFY(testsupport::waitUntil([&] { return testsupport::hasOpen(app.instance.processId(), turnPath); }));
        QTRY_VERIFY_WITH_TIMEOUT(app.banner().contains(announced), 10000);
        QVERIFY(fakeClock.set("+0"));
        QVERIFY(holder.holding());
        QCOMPARE(vcpInStateFile(app.statePath, uuid, 0x10), before);
        holder.release();

        QVERIFY(testsupport::waitUntil([&] { return !testsupport::hasOpen(app.instance.processId(), turnPath); }));
        QTRY_COMPARE_WITH_TIMEOUT(vcpInStateFile(app.statePath, uuid, 0x10), kLaterValue, 10000);
        QVERIFY(toolSays(app.env, {QStringLiteral("ddc"), QStringLiteral("2"), QStringLiteral("get"),
                                   QStringLiteral("brightness")})
                    .contains(QStringLiteral("current=%1 ").arg(kLaterValue)));
        QCOMPARE(app.brightnessInConfig(key), long(kLaterPercent));
        QVERIFY(app.banner().contains(announced));

        QVERIFY(app.quitsKeepingEverything());
        QCOMPARE(vcpInStateFile(app.statePath, uuid, 0x10), kLaterValue);
        QCOMPARE(app.brightnessInConfig(key), long(kLaterPercent));
    }

    // A mode applied on the page while another process holds the file, which that
    // process then changes again later: the page gives its change up without a word and
    // shows the later one.
    void aModeSavedLateGivesWayToALaterChangeOnThePage()
    {
        QTemporaryDir dir;
        const QString statePath = dir.filePath(QStringLiteral("sim-state.json"));
        Desk desk(statePath);
        QVERIFY(!desk.problem);
        desk.page->refreshNow();
        const int before = desk.currentMode();
        const DisplayModeInfo mine = desk.otherMode();
        QVERIFY(mine.modeNumber >= 0 && mine.modeNumber != before);

        // This process's test body plays the other process: it holds the file's lock,
        // and changes the file once the page's change is made.
        auto hold = std::make_unique<platform::foundation::ExclusiveFileLock>(statePath + QStringLiteral(".lock"),
                                                                             std::chrono::milliseconds(0));
        QVERIFY(hold->held());
        QVERIFY(desk.applyByKeyboard(mine));
        QTRY_COMPARE(desk.currentMode(), mine.modeNumber);
        {
            // The page's change waits: the file is the one from before it, if any.
            QFile file(statePath);
            QJsonObject root = file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object()
                                                              : QJsonObject{{QStringLiteral("format"), 1}};
            const QString key = desk.world->display(1)->uuid->toString(QUuid::WithoutBraces).toUpper();
            QJsonObject displays = root.value(QStringLiteral("displays")).toObject();
            QJsonObject entry = displays.value(key).toObject();
            entry.insert(QStringLiteral("mode"), before);
            entry.remove(QStringLiteral("modeSignature"));
            displays.insert(key, entry);
            root.insert(QStringLiteral("displays"), displays);
            root.insert(QStringLiteral("changedAt"),
                        QJsonObject{{QStringLiteral("displays"),
                                     QJsonObject{{key, QJsonObject{{QStringLiteral("mode"),
                                                                    double(platform::changestamps::next())}}}}}});
            QVERIFY(platform::foundation::replaceFileAtomically(statePath, QJsonDocument(root).toJson()) == 0);
        }
        hold.reset();
        QVERIFY(AppBootstrap::finishSystemSaves(std::chrono::seconds(60)));
        QTRY_COMPARE(desk.worldMode(), before);
        QTRY_COMPARE(desk.currentMode(), before);
        QCOMPARE(modeSeenByTheTool(statePath, 1), before);
        QVERIFY(desk.env->alerts().alerts.empty());
        QVERIFY(!desk.env->coordinator().statusMessage());
    }

    // A change with no refusal of its own (here a section value, as a colour profile or
    // the login item keeps it) that the disk refuses outright: the system goes back to
    // what its file keeps and the window says so, as for a deferred save.
    void aChangeWithoutARefusalTheDiskRefusesIsUndoneAndReported()
    {
        testsupport::FullDisk disk;
        QVERIFY(disk.valid());
        const QString statePath = disk.path() + QStringLiteral("/sim-state.json");
        Desk desk(statePath);
        QVERIFY(!desk.problem);
        const QString section = QStringLiteral("testSection");
        desk.world->setStateSection(section, QStringLiteral("kept"));
        QVERIFY(desk.world->unsavedChangesReason().isEmpty());
        disk.fill();
        desk.world->setStateSection(section, QStringLiteral("not kept"));
        QTRY_COMPARE_WITH_TIMEOUT(desk.env->coordinator().statusMessage().value_or(QString()),
                                  AppBootstrap::systemChangesNotKeptMessage(), 20000);
        QCOMPARE(desk.world->stateSection(section).toString(), QStringLiteral("kept"));
    }
};

VELMORA_APP_TEST_MAIN(SystemSavesTest)
#include "SystemSavesTest.moc"
