// What the simulated system keeps across processes, and world files.
#include "Platform/ChangeStamps.h"
#include "Platform/CoreGraphics.h"
#include "Platform/DynamicLoader.h"
#include "Platform/Foundation.h"
#include "Platform/PrivateDisplay.h"
#include "Platform/Sim/ColorSyncSim.h"
#include "Platform/Sim/DdcMonitor.h"
#include "Platform/Sim/LoginItemSim.h"
#include "Platform/Sim/World.h"

#include "FullDisk.h"
#include "SimWorldFixture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <map>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>

using namespace platform;

namespace {

cg::CGDisplayModeRef publicModeWithID(uint32_t display, int32_t id)
{
    for (const auto& v : *cg::CGDisplayCopyAllDisplayModes(display, {}).asArray())
        if (auto m = v.asObjectOf<cg::CGDisplayMode>(); m && m->ioDisplayModeID() == id)
            return m;
    return nullptr;
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// "Set VCP <code> to <value>" as it reaches monitor 2's bus.
void setOnTheBus(sim::World& w, uint8_t code, uint8_t value)
{
    const uint8_t set[6] = {0x84, 0x03, code, 0x00, value, uint8_t(code ^ value ^ 0xB8)};
    ASSERT_EQ(w.ddcMonitor(2)->handleWrite(0x37, 0x51, set, 6), 0);
}

// A "process": a fresh default world reading and writing the given state file.
std::shared_ptr<sim::World> startProcess(const QString& statePath)
{
    auto w = sim::World::createDefault();
    w->enablePersistence(statePath);
    sim::World::install(w);
    return w;
}

} // namespace

class SimPersistence : public SimWorldTest {
protected:
    QTemporaryDir dir;
    QString statePath() const { return dir.filePath(QStringLiteral("state/velmora/sim-state.json")); }
};

TEST_F(SimPersistence, PermanentChangesSurviveIntoTheNextProcess)
{
    auto first = startProcess(statePath());
    cg::CGDisplayConfigRef cfg = 0;
    ASSERT_EQ(cg::CGBeginDisplayConfiguration(&cfg), 0);
    ASSERT_EQ(cg::CGConfigureDisplayWithDisplayMode(cfg, 2, publicModeWithID(2, 2), {}), 0);
    ASSERT_EQ(cg::CGConfigureDisplayMirrorOfDisplay(cfg, 3, 2), 0);
    ASSERT_EQ(cg::CGCompleteDisplayConfiguration(cfg, cg::kCGConfigurePermanently), 0);
    auto set = reinterpret_cast<priv::DisplayServicesSetBrightnessFn>(
        dl::dlsym(dl::dlopen(sim::frameworkPath(sim::Framework::DisplayServices), dl::RTLD_LAZY),
                  "DisplayServicesSetBrightness"));
    ASSERT_EQ(set(1, 0.3f), 0);
    first->setStateSection(QStringLiteral("colorsync"), QJsonObject{{QStringLiteral("2"), QStringLiteral("p.icc")}});
    // Session-only changes are not kept.
    ASSERT_EQ(cg::CGBeginDisplayConfiguration(&cfg), 0);
    ASSERT_EQ(cg::CGConfigureDisplayOrigin(cfg, 2, 1600, 0), 0);
    ASSERT_EQ(cg::CGCompleteDisplayConfiguration(cfg, cg::kCGConfigureForSession), 0);
    waitForReconfiguration();

    auto second = startProcess(statePath());
    EXPECT_EQ(cg::CGDisplayModeGetIODisplayModeID(cg::CGDisplayCopyDisplayMode(2)), 2);
    EXPECT_EQ(cg::CGDisplayMirrorsDisplay(3), 2u);
    EXPECT_EQ(cg::CGDisplayBounds(2).origin.x, 1512);
    EXPECT_FLOAT_EQ(second->display(1)->brightness.level, 0.3f);
    EXPECT_EQ(second->stateSection(QStringLiteral("colorsync")).toObject().value(QStringLiteral("2")).toString(),
              QStringLiteral("p.icc"));
    EXPECT_FALSE(QFile::exists(statePath() + QStringLiteral(".corrupt")));
}

TEST_F(SimPersistence, ChangesForThisLoginOnlyNeverReachTheStateFile)
{
    auto first = startProcess(statePath());
    cg::CGDisplayConfigRef cfg = 0;
    for (const uint32_t option : {cg::kCGConfigureForSession, cg::kCGConfigureForAppOnly}) {
        ASSERT_EQ(cg::CGBeginDisplayConfiguration(&cfg), 0);
        ASSERT_EQ(cg::CGConfigureDisplayOrigin(cfg, 2, 1512, 100 + int32_t(option)), 0);
        ASSERT_EQ(cg::CGCompleteDisplayConfiguration(cfg, option), 0);
    }
    EXPECT_EQ(cg::CGDisplayBounds(2).origin.y, 100); // in effect for this login
    // Something else of the same display is written: the file must still hold its
    // permanent arrangement, not the one of this login.
    first->mpSetOrientation(2, 90);
    clock().advanceSeconds(5);
    EXPECT_EQ(cg::CGDisplayRotation(2), 90.0);

    // An option the system does not know is refused and changes nothing.
    ASSERT_EQ(cg::CGBeginDisplayConfiguration(&cfg), 0);
    ASSERT_EQ(cg::CGConfigureDisplayOrigin(cfg, 3, 9000, 0), 0);
    EXPECT_EQ(cg::CGCompleteDisplayConfiguration(cfg, 3), cg::kCGErrorIllegalArgument);
    EXPECT_EQ(cg::CGCancelDisplayConfiguration(cfg), 0);
    EXPECT_NE(cg::CGDisplayBounds(3).origin.x, 9000);
    waitForReconfiguration();

    auto second = startProcess(statePath());
    EXPECT_EQ(cg::CGDisplayRotation(2), 90.0);
    EXPECT_EQ(cg::CGDisplayBounds(2).origin.y, 0);

    // A permanent change after a login-only one keeps what is in effect.
    ASSERT_EQ(cg::CGBeginDisplayConfiguration(&cfg), 0);
    ASSERT_EQ(cg::CGConfigureDisplayOrigin(cfg, 2, 1512, 200), 0);
    ASSERT_EQ(cg::CGCompleteDisplayConfiguration(cfg, cg::kCGConfigureForSession), 0);
    ASSERT_EQ(cg::CGBeginDisplayConfiguration(&cfg), 0);
    ASSERT_EQ(cg::CGConfigureDisplayOrigin(cfg, 2, 1512, 300), 0);
    ASSERT_EQ(cg::CGCompleteDisplayConfiguration(cfg, cg::kCGConfigurePermanently), 0);
    waitForReconfiguration();
    startProcess(statePath());
    EXPECT_EQ(cg::CGDisplayBounds(2).origin.y, 300);
}

TEST_F(SimPersistence, MonitorValuesChangedOnTheBusArePersisted)
{
    auto first = startProcess(statePath());
    setOnTheBus(*first, 0x10, 40);
    ASSERT_EQ(first->ddcMonitor(2)->feature(0x10)->current, 40);

    auto second = startProcess(statePath());
    EXPECT_EQ(second->ddcMonitor(2)->feature(0x10)->current, 40);
    EXPECT_EQ(second->ddcMonitor(2)->feature(0x12)->current, 75); // untouched values keep their defaults
}

// Nothing on the bus tells a host that another one changed the monitor: the world that
// takes such a change over from the file says which values changed and when each change
// was made, so the program can read them back as that change's readings.
TEST_F(SimPersistence, AnotherProcessesMonitorValueTakenOverIsToldWithItsDate)
{
    auto mine = startProcess(statePath());
    std::vector<std::pair<uint32_t, std::map<uint8_t, int64_t>>> told;
    mine->setOnMonitorValuesTakenOver(
        [&told](uint32_t displayID, const std::map<uint8_t, int64_t>& changedAt) { told.emplace_back(displayID, changedAt); });
    auto other = startProcess(statePath());
    const int64_t before = changestamps::next();
    setOnTheBus(*other, 0x10, 40);
    const int64_t after = changestamps::next();
    setOnTheBus(*other, 0x12, 75); // what the monitor holds already: no news

    sim::World::install(mine);
    ASSERT_TRUE(mine->syncFromStateFile());
    EXPECT_EQ(mine->ddcMonitor(2)->feature(0x10)->current, 40);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].first, 2u);
    ASSERT_EQ(told[0].second.size(), 1u);
    ASSERT_EQ(told[0].second.count(0x10), 1u);
    EXPECT_GT(told[0].second.at(0x10), before);
    EXPECT_LT(told[0].second.at(0x10), after);

    // The same value again, or a file with nothing new, tells nothing.
    sim::World::install(other);
    setOnTheBus(*other, 0x10, 40);
    sim::World::install(mine);
    mine->syncFromStateFile();
    EXPECT_EQ(told.size(), 1u);
}

TEST_F(SimPersistence, ACorruptStateFileIsKeptAsideAndTheWorldStartsFresh)
{
    QDir().mkpath(QFileInfo(statePath()).absolutePath());
    writeFile(statePath(), "{ this is not json");
    auto w = startProcess(statePath());
    EXPECT_TRUE(QFile::exists(statePath() + QStringLiteral(".corrupt")));
    EXPECT_FALSE(QFile::exists(statePath()));
    EXPECT_EQ(cg::CGDisplayModeGetIODisplayModeID(cg::CGDisplayCopyDisplayMode(2)), 0);

    // The next permanent change writes a good file again.
    cg::CGDisplayConfigRef cfg = 0;
    ASSERT_EQ(cg::CGBeginDisplayConfiguration(&cfg), 0);
    ASSERT_EQ(cg::CGConfigureDisplayWithDisplayMode(cfg, 2, publicModeWithID(2, 6), {}), 0);
    ASSERT_EQ(cg::CGCompleteDisplayConfiguration(cfg, 2), 0);
    QFile f(statePath());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QJsonDocument::fromJson(f.readAll()).isObject());
}

// Something that is not our state replaces the file while the world runs: the next
// write keeps it aside instead of writing over it.
TEST_F(SimPersistence, ACorruptStateFileIsKeptAsideBeforeTheNextWrite)
{
    auto w = startProcess(statePath());
    w->setStateSection(QStringLiteral("colorsync"), QJsonObject{});
    ASSERT_TRUE(QFile::exists(statePath()));
    writeFile(statePath(), "{ this is not json");

    w->setStateSection(QStringLiteral("colorsync"), QJsonObject{{QStringLiteral("2"), QStringLiteral("p.icc")}});
    QFile kept(statePath() + QStringLiteral(".corrupt"));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("{ this is not json"));
    auto next = startProcess(statePath());
    EXPECT_EQ(next->stateSection(QStringLiteral("colorsync")).toObject().value(QStringLiteral("2")).toString(),
              QStringLiteral("p.icc"));
}

// A write that cannot take the lock keeps its change pending; the next write carries it.
TEST_F(SimPersistence, AChangeThatCouldNotBeWrittenGoesWithTheNextWrite)
{
    struct ShortLockWait {
        ShortLockWait() { qputenv("VELMORA_SIM_STATE_LOCK_WAIT_MS", "50"); }
        ~ShortLockWait() { qunsetenv("VELMORA_SIM_STATE_LOCK_WAIT_MS"); }
    } shortLockWait;
    auto w = startProcess(statePath());
    // Another holder of the lock: a lock of its own on the file, as another process takes it.
    auto otherProcess = std::make_unique<foundation::ExclusiveFileLock>(statePath() + QStringLiteral(".lock"),
                                                                        std::chrono::milliseconds(0));
    ASSERT_TRUE(otherProcess->held());

    cg::CGDisplayConfigRef cfg = 0;
    ASSERT_EQ(cg::CGBeginDisplayConfiguration(&cfg), 0);
    ASSERT_EQ(cg::CGConfigureDisplayWithDisplayMode(cfg, 2, publicModeWithID(2, 6), {}), 0);
    ASSERT_EQ(cg::CGCompleteDisplayConfiguration(cfg, cg::kCGConfigurePermanently), 0);
    EXPECT_EQ(w->unsavedChangesReason(),
              QStringLiteral("%1.lock stayed locked by another process for 50 ms").arg(statePath()));
    EXPECT_FALSE(QFile::exists(statePath()));

    otherProcess.reset();
    w->setStateSection(QStringLiteral("colorsync"), QJsonObject{});
    EXPECT_EQ(w->unsavedChangesReason(), QString());
    waitForReconfiguration();
    startProcess(statePath());
    EXPECT_EQ(cg::CGDisplayModeGetIODisplayModeID(cg::CGDisplayCopyDisplayMode(2)), 6);
}

// A monitor unplugged and plugged in again is a display the system has seen: it comes
// back with the mode, place and on/off state the file keeps, also with a change that was
// still waiting for the file's lock when it left (written once the lock is free).
TEST_F(SimPersistence, ADisplayPluggedBackComesBackAsKept)
{
    struct ShortLockWait {
        ShortLockWait() { qputenv("VELMORA_SIM_STATE_LOCK_WAIT_MS", "50"); }
        ~ShortLockWait() { qunsetenv("VELMORA_SIM_STATE_LOCK_WAIT_MS"); }
    } shortLockWait;
    auto w = startProcess(statePath());
    cg::CGDisplayConfigRef cfg = 0;
    ASSERT_EQ(cg::CGBeginDisplayConfiguration(&cfg), 0);
    // This driver numbers its public modes 0x100 + the table index.
    ASSERT_EQ(cg::CGConfigureDisplayWithDisplayMode(cfg, 3, publicModeWithID(3, 0x101), {}), 0);
    ASSERT_EQ(cg::CGConfigureDisplayOrigin(cfg, 3, 1512, 1080), 0);
    ASSERT_EQ(cg::CGCompleteDisplayConfiguration(cfg, cg::kCGConfigurePermanently), 0);
    waitForReconfiguration();
    const sim::DisplaySpec kept = *w->display(3);
    ASSERT_EQ(kept.currentMode, 1);
    ASSERT_EQ(std::make_pair(kept.x, kept.y), std::make_pair(1512, 1080));

    w->unplugDisplay(3);
    w->plugDisplay(sim::defaultConverterDisplay());
    waitForReconfiguration();
    sim::DisplaySpec back = *w->display(3);
    EXPECT_EQ(back.currentMode, 1);
    EXPECT_EQ(std::make_pair(back.x, back.y), std::make_pair(1512, 1080));

    // Changed while another process holds the file, and unplugged before it could be written.
    auto otherProcess = std::make_unique<foundation::ExclusiveFileLock>(statePath() + QStringLiteral(".lock"),
                                                                        std::chrono::milliseconds(0));
    ASSERT_TRUE(otherProcess->held());
    ASSERT_EQ(cg::CGBeginDisplayConfiguration(&cfg), 0);
    ASSERT_EQ(cg::CGConfigureDisplayWithDisplayMode(cfg, 3, publicModeWithID(3, 0x102), {}), 0);
    ASSERT_EQ(cg::CGCompleteDisplayConfiguration(cfg, cg::kCGConfigurePermanently), 0);
    ASSERT_FALSE(w->unsavedChangesReason().isEmpty());
    w->unplugDisplay(3);
    w->plugDisplay(sim::defaultConverterDisplay());
    waitForReconfiguration();
    back = *w->display(3);
    EXPECT_EQ(back.currentMode, 2);
    EXPECT_EQ(std::make_pair(back.x, back.y), std::make_pair(1512, 1080));
    otherProcess.reset();
    w->setStateSection(QStringLiteral("colorsync"), QJsonObject{});
    EXPECT_EQ(w->unsavedChangesReason(), QString());
    waitForReconfiguration();
    startProcess(statePath());
    EXPECT_EQ(cg::CGDisplayModeGetIODisplayModeID(cg::CGDisplayCopyDisplayMode(3)), 0x102);
}

// Two processes started from the same file change different displays; the first
// one's change moves the other's display. Both changes are kept.
TEST_F(SimPersistence, AChangeThatMovesAnotherDisplayKeepsThatDisplaysNewerMode)
{
    auto setModePermanently = [](uint32_t display, int32_t modeID) {
        cg::CGDisplayConfigRef cfg = 0;
        ASSERT_EQ(cg::CGBeginDisplayConfiguration(&cfg), 0);
        ASSERT_EQ(cg::CGConfigureDisplayWithDisplayMode(cfg, display, publicModeWithID(display, modeID), {}), 0);
        ASSERT_EQ(cg::CGCompleteDisplayConfiguration(cfg, cg::kCGConfigurePermanently), 0);
    };
    auto first = startProcess(statePath());
    auto second = startProcess(statePath());
    setModePermanently(3, 0x105);
    sim::World::install(first);
    const double before = cg::CGDisplayBounds(3).origin.x;
    setModePermanently(2, 6);
    ASSERT_NE(cg::CGDisplayBounds(3).origin.x, before);
    waitForReconfiguration();

    startProcess(statePath());
    EXPECT_EQ(cg::CGDisplayModeGetIODisplayModeID(cg::CGDisplayCopyDisplayMode(2)), 6);
    EXPECT_EQ(cg::CGDisplayModeGetIODisplayModeID(cg::CGDisplayCopyDisplayMode(3)), 0x105);
}

TEST_F(SimPersistence, AnotherProcessesChangeIsPickedUpWithARound)
{
    auto mine = startProcess(statePath());
    auto other = sim::World::createDefault();
    other->enablePersistence(statePath());
    // The other process switches display 2's mode (through its own world).
    sim::World::install(other);
    cg::CGDisplayConfigRef cfg = 0;
    ASSERT_EQ(cg::CGBeginDisplayConfiguration(&cfg), 0);
    ASSERT_EQ(cg::CGConfigureDisplayWithDisplayMode(cfg, 2, publicModeWithID(2, 10), {}), 0);
    ASSERT_EQ(cg::CGCompleteDisplayConfiguration(cfg, 2), 0);
    waitForReconfiguration();
    sim::World::install(mine);
    const uint64_t rounds = sim::World::reconfigurationRoundsQueued();
    EXPECT_TRUE(mine->syncFromStateFile());
    EXPECT_EQ(cg::CGDisplayModeGetIODisplayModeID(cg::CGDisplayCopyDisplayMode(2)), 10);
    EXPECT_EQ(sim::World::reconfigurationRoundsQueued(), rounds + 1);
    EXPECT_FALSE(mine->syncFromStateFile()); // nothing new
    waitForReconfiguration();

    // The running program's watcher does the same by itself.
    sim::watchStateFile();
    sim::World::install(other);
    ASSERT_EQ(cg::CGBeginDisplayConfiguration(&cfg), 0);
    ASSERT_EQ(cg::CGConfigureDisplayWithDisplayMode(cfg, 2, publicModeWithID(2, 11), {}), 0);
    ASSERT_EQ(cg::CGCompleteDisplayConfiguration(cfg, 2), 0);
    sim::World::install(mine);
    QElapsedTimer timer;
    timer.start();
    while (mine->display(2)->currentMode != 11 && timer.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(mine->display(2)->currentMode, 11);
    waitForReconfiguration();
}

// Two writes can land within one tick of the file clock and keep the file's size (mode 10
// becomes 11, a date replaces another of as many digits). Setting the file's times back
// to those the reader saw makes that happen every round: only the file itself, a new one
// with each write, tells the reader that something changed.
TEST_F(SimPersistence, EveryReplacedStateFileIsNoticedWhateverItsTimesAndSize)
{
    auto mine = startProcess(statePath());
    auto other = sim::World::createDefault();
    other->enablePersistence(statePath());
    const QByteArray path = QFile::encodeName(statePath());
    const auto otherSwitchesTo = [&](int32_t mode) {
        sim::World::install(other);
        cg::CGDisplayConfigRef cfg = 0;
        ASSERT_EQ(cg::CGBeginDisplayConfiguration(&cfg), 0);
        ASSERT_EQ(cg::CGConfigureDisplayWithDisplayMode(cfg, 2, publicModeWithID(2, mode), {}), 0);
        ASSERT_EQ(cg::CGCompleteDisplayConfiguration(cfg, cg::kCGConfigurePermanently), 0);
        waitForReconfiguration();
        sim::World::install(mine);
    };
    otherSwitchesTo(10); // the first write adds the dates; the size stays from here on
    ASSERT_TRUE(mine->syncFromStateFile());
    waitForReconfiguration();
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        const int32_t mode = round % 2 == 0 ? 11 : 10;
        struct stat seen {};
        ASSERT_EQ(::stat(path.constData(), &seen), 0);
        otherSwitchesTo(mode);
        struct stat written {};
        ASSERT_EQ(::stat(path.constData(), &written), 0);
        ASSERT_EQ(written.st_size, seen.st_size);
        const timespec times[2] = {seen.st_atim, seen.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.constData(), times, 0), 0);
        EXPECT_TRUE(mine->syncFromStateFile());
        EXPECT_EQ(mine->display(2)->currentMode, mode);
        waitForReconfiguration();
    }
}

TEST_F(SimPersistence, WorldFilesDescribeDisplaysAndReportProblemsOnOneLine)
{
    const QByteArray good = R"({
      "displays": [
        { "id": 1, "name": "Panel", "builtIn": true, "vendor": "QVX", "model": 1,
          "physicalSize": [300, 190],
          "modes": [ {"width": 1440, "height": 900, "scale": 2, "refresh": 60},
                     {"width": 2880, "height": 1800, "hidden": true} ],
          "nativeBrightness": {"level": 0.4},
          "screen": {"edrPotential": 4} },
        { "id": 5, "name": "Desk", "vendor": "0x1234", "model": 77, "serial": 9, "uuid": null,
          "origin": [1440, 0], "currentMode": 1,
          "modes": [ {"width": 1920, "height": 1080}, {"width": 2560, "height": 1440, "refresh": 75} ],
          "connection": {"converter": true},
          "ddc": {"features": {"0x10": {"current": 30, "max": 100}}} }
      ],
      "frameworks": {"unavailable": ["MonitorPanel"]}
    })";
    QString error;
    auto w = sim::worldFromJson(good, &error);
    ASSERT_TRUE(w) << error.toStdString();
    EXPECT_EQ(w->displayIDs(), (std::vector<uint32_t>{1, 5}));
    const auto desk = *w->display(5);
    EXPECT_EQ(desk.vendor, 0x1234u);
    EXPECT_FALSE(desk.uuid);
    EXPECT_EQ(desk.currentMode, 1);
    EXPECT_EQ(w->ddcMonitor(5)->chipAddress(), 0xB7);
    EXPECT_EQ(w->ddcMonitor(5)->feature(0x10)->current, 30);
    EXPECT_TRUE(w->display(1)->brightness.supported);
    EXPECT_FALSE(w->display(1)->modes[1].isPublic);
    EXPECT_FALSE(w->frameworkOpens(sim::Framework::MonitorPanel));
    EXPECT_EQ(w->display(5)->edid.size(), 128);

    // A desk described away from the origin is moved until its first drawing display is main.
    auto shifted = sim::worldFromJson(R"({"displays": [
        {"id": 1, "origin": [-100, 50], "enabled": false, "modes": [{"width": 10, "height": 10}]},
        {"id": 2, "origin": [200, 40], "modes": [{"width": 10, "height": 10}]},
        {"id": 3, "origin": [210, 40], "modes": [{"width": 10, "height": 10}]}]})", &error);
    ASSERT_TRUE(shifted) << error.toStdString();
    EXPECT_EQ(shifted->cgMainDisplayID(), 2u);
    EXPECT_EQ(shifted->cgBounds(3).origin, (cg::CGPoint{10, 0}));
    EXPECT_EQ(shifted->cgBounds(1).origin, (cg::CGPoint{-300, 10}));

    struct Bad {
        QByteArray json;
        const char* mentions;
    };
    const std::vector<Bad> bad = {
        {"{ \"displays\": [ ", "not valid JSON"},
        {"[]", "expected an object"},
        {"{}", "missing \"displays\""},
        {R"({"displays": [{"id": 1}]})", "displays[0]: a display needs \"modes\""},
        {R"({"displays": [{"id": 1, "modes": []}]})", "displays[0].modes: needs at least one mode"},
        {R"({"displays": [{"id": 1, "modes": [{"width": 0, "height": 10}]}]})", "displays[0].modes[0].width"},
        {R"({"displays": [{"id": 1, "orgin": [0, 0], "modes": [{"width": 10, "height": 10}]}]})",
         "displays[0].orgin: unknown key"},
        {R"({"displays": [{"id": 1, "modes": [{"width": 10, "height": 10}]}, {"id": 1, "modes": [{"width": 10, "height": 10}]}]})",
         "listed twice"},
        {R"({"displays": [{"id": 2, "mirrorOf": 9, "modes": [{"width": 10, "height": 10}]}]})", "mirrorOf"},
        {R"({"displays": [{"id": 2, "vendor": "Q1X", "modes": [{"width": 10, "height": 10}]}]})", "vendor"},
        {R"({"displays": [{"id": 2, "currentMode": 3, "modes": [{"width": 10, "height": 10}]}]})", "currentMode"},
        {R"({"displays": [{"id": 1, "modes": [{"width": 10, "height": 10}]},
                          {"id": 2, "mirrorOf": 3, "modes": [{"width": 10, "height": 10}]},
                          {"id": 3, "mirrorOf": 1, "modes": [{"width": 10, "height": 10}]}]})",
         "displays[1].mirrorOf: display 3 mirrors another display"},
        {R"({"displays": [{"id": 1, "mirrorOf": 2, "modes": [{"width": 10, "height": 10}]},
                          {"id": 2, "mirrorOf": 1, "modes": [{"width": 10, "height": 10}]}]})",
         "mirrors another display"},
        {R"({"displays": [{"id": 1, "enabled": false, "modes": [{"width": 10, "height": 10}]}]})",
         "displays: at least one online display must be switched on"},
        {R"({"displays": [], "frameworks": {"unavailable": [3]}})", "frameworks.unavailable[0]: expected a string"},
        {R"({"displays": [], "frameworks": {"missingSymbols": ["SLSConfigureDisplayEnabeld"]}})", "unknown symbol"},
    };
    for (const Bad& b : bad) {
        QString problem;
        EXPECT_FALSE(sim::worldFromJson(b.json, &problem)) << b.mentions;
        EXPECT_TRUE(problem.contains(QLatin1String(b.mentions))) << problem.toStdString();
        EXPECT_FALSE(problem.contains(QLatin1Char('\n')));
    }

    QString fileError;
    EXPECT_FALSE(sim::worldFromFile(dir.filePath(QStringLiteral("missing.json")), &fileError));
    EXPECT_TRUE(fileError.contains(dir.filePath(QStringLiteral("missing.json"))));
    EXPECT_TRUE(fileError.contains(QStringLiteral("not found")));

    // A misspelt key with a line break in it still makes a one-line message.
    const QString odd = dir.filePath(QStringLiteral("odd.json"));
    writeFile(odd, R"({"displays": [{"id": 1, "ori\ngin": [0, 0], "modes": [{"width": 10, "height": 10}]}]})");
    EXPECT_FALSE(sim::worldFromFile(odd, &fileError));
    EXPECT_TRUE(fileError.contains(QStringLiteral("unknown key"))) << fileError.toStdString();
    EXPECT_FALSE(fileError.contains(QLatin1Char('\n')));
}

TEST_F(SimPersistence, TheDocumentedExampleWorldLoads)
{
    QFile doc(QStringLiteral(VELMORA_SOURCE_DIR "/docs/simulated-world.md"));
    ASSERT_TRUE(doc.open(QIODevice::ReadOnly)) << doc.fileName().toStdString();
    const QString text = QString::fromUtf8(doc.readAll());
    const QString fence = QStringLiteral("```json\n");
    const qsizetype start = text.indexOf(fence);
    ASSERT_GE(start, 0);
    const qsizetype end = text.indexOf(QStringLiteral("```"), start + fence.size());
    QString error;
    auto w = sim::worldFromJson(text.mid(start + fence.size(), end - start - fence.size()).toUtf8(), &error);
    ASSERT_TRUE(w) << error.toStdString();
    EXPECT_EQ(w->displayIDs(), (std::vector<uint32_t>{1, 2}));
    EXPECT_TRUE(w->ddcMonitor(2));
}

TEST_F(SimPersistence, StateOfAnotherShapeIsKeptAsideAndStateThatDarkensEveryDisplayIsNotFollowed)
{
    QDir().mkpath(QFileInfo(statePath()).absolutePath());
    writeFile(statePath(), R"({"format": 1, "displays": [1, 2]})");
    startProcess(statePath());
    EXPECT_TRUE(QFile::exists(statePath() + QStringLiteral(".corrupt")));

    // Saved for displays that no longer stand beside these: all three off, and a
    // mode for display 2 that still applies.
    const auto reference = sim::World::createDefault();
    auto key = [&](uint32_t id) { return reference->display(id)->uuid->toString(QUuid::WithoutBraces).toUpper(); };
    QJsonObject displays;
    for (uint32_t id : {1u, 2u, 3u})
        displays.insert(key(id), QJsonObject{{QStringLiteral("enabled"), false}});
    displays.insert(key(2), QJsonObject{{QStringLiteral("enabled"), false}, {QStringLiteral("mode"), 6}});
    writeFile(statePath(), QJsonDocument(QJsonObject{{QStringLiteral("format"), 1},
                                                     {QStringLiteral("displays"), displays}})
                               .toJson());
    startProcess(statePath());
    for (uint32_t id : {1u, 2u, 3u})
        EXPECT_TRUE(cg::CGDisplayIsActive(id)) << id;
    EXPECT_EQ(cg::CGMainDisplayID(), 1u);
    EXPECT_EQ(cg::CGDisplayModeGetIODisplayModeID(cg::CGDisplayCopyDisplayMode(2)), 6);
}

TEST_F(SimPersistence, ARotationFirstSeenThroughTheBoundsIsKept)
{
    auto first = startProcess(statePath());
    first->updateDisplay(2, [](sim::DisplaySpec& s) { s.rotationDelaySeconds = 0.5; });
    first->mpSetOrientation(2, 90);
    clock().advanceSeconds(1.0);
    EXPECT_EQ(cg::CGDisplayBounds(2).size, (cg::CGSize{1080, 1920}));
    waitForReconfiguration();

    startProcess(statePath());
    EXPECT_EQ(cg::CGDisplayRotation(2), 90.0);
}

TEST_F(SimPersistence, InitializingTheProcessWorldRefusesABadFileAndWritesNothing)
{
    const QString file = dir.filePath(QStringLiteral("world.json"));
    writeFile(file, "{ \"displays\": 3 }");
    qputenv("VELMORA_SIM_WORLD", file.toLocal8Bit());
    qputenv("VELMORA_SIM_STATE", statePath().toLocal8Bit());
    const auto error = sim::initializeProcessWorld();
    qunsetenv("VELMORA_SIM_WORLD");
    qunsetenv("VELMORA_SIM_STATE");
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->contains(file));
    EXPECT_TRUE(error->contains(QStringLiteral("displays")));
    EXPECT_FALSE(QFile::exists(statePath()));
    EXPECT_NE(sim::World::current(), nullptr);
    EXPECT_EQ(&platform::clock::current(), &clock()); // nor a clock
}

// Every per-user folder named by an XDG variable: a relative value is invalid by the XDG
// rules and must not be read against the current folder; an absolute one is used.
TEST_F(SimPersistence, RelativeXdgFoldersAreIgnored)
{
    struct Row {
        const char* variable;
        std::function<QString()> path;
        QString underHome;
    };
    const Row rows[] = {
        {"XDG_STATE_HOME", [] { return sim::defaultStateFilePath(); }, QStringLiteral(".local/state/velmora/sim-state.json")},
        {"XDG_DATA_HOME", [] { return *foundation::applicationSupportDirectory(); }, QStringLiteral(".local/share")},
        {"XDG_DATA_HOME", [] { return sim::colorsync::profileFolders().value(1); }, QStringLiteral(".local/share/icc")},
        {"XDG_CONFIG_HOME", [] { return sim::loginitem::autostartFilePath(); },
         QStringLiteral(".config/autostart/velmora.desktop")},
    };
    struct Environment {
        QByteArray home = qgetenv("HOME"), state = qgetenv("VELMORA_SIM_STATE");
        std::map<QByteArray, std::optional<QByteArray>> xdg;
        ~Environment()
        {
            qputenv("HOME", home);
            qputenv("VELMORA_SIM_STATE", state);
            for (const auto& [name, value] : xdg)
                value ? qputenv(name.constData(), *value) : qunsetenv(name.constData());
        }
    } saved;
    for (const char* name : {"XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"})
        saved.xdg[name] = qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt;
    qputenv("HOME", QFile::encodeName(dir.path()));
    qunsetenv("VELMORA_SIM_STATE");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.variable);
        for (const QByteArray& relative : {QByteArray("rel"), QByteArray("./rel"), QByteArray("rel/../x")}) {
            qputenv(row.variable, relative);
            EXPECT_EQ(row.path(), dir.filePath(row.underHome)) << relative.constData();
        }
        const QString absolute = dir.filePath(QStringLiteral("elsewhere"));
        qputenv(row.variable, QFile::encodeName(absolute));
        EXPECT_TRUE(row.path().startsWith(absolute + QLatin1Char('/')) || row.path() == absolute)
            << row.path().toStdString();
    }
}

// Every write of the state file is checked: on a full file system the change is
// reported as not kept, the file keeps its content and no temporary file stays.
TEST_F(SimPersistence, OnAFullDiskAChangeIsNotKeptAndTheFileStays)
{
    testsupport::FullDisk disk;
    ASSERT_TRUE(disk.valid());
    SCOPED_TRACE(disk.how().toStdString());
    const QString path = disk.path() + QStringLiteral("/velmora/sim-state.json");
    auto world = startProcess(path);
    world->mpSetOrientation(2, 90);
    clock().advanceSeconds(1.0);
    EXPECT_EQ(cg::CGDisplayRotation(2), 90.0);
    ASSERT_EQ(world->unsavedChangesReason(), QString());
    QFile saved(path);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    const QByteArray before = saved.readAll();
    const QStringList names = QDir(QFileInfo(path).absolutePath()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);

    disk.fill();
    world->mpSetOrientation(2, 180);
    clock().advanceSeconds(1.0);
    EXPECT_EQ(cg::CGDisplayRotation(2), 180.0);
    EXPECT_TRUE(world->unsavedChangesReason().contains(path)) << world->unsavedChangesReason().toStdString();
    QFile after(path);
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    EXPECT_EQ(after.readAll(), before);
    EXPECT_EQ(QDir(QFileInfo(path).absolutePath()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              names);
    waitForReconfiguration();
}

// A folder at the state file's path is the user's, not a state file that failed to
// decode: it is neither moved nor written into, nothing is made beside it, and the
// world says what stands there.
TEST_F(SimPersistence, AFolderAtTheStatePathIsLeftAloneAndNamed)
{
    const QString folder = dir.filePath(QStringLiteral("d"));
    QDir().mkpath(folder + QStringLiteral("/Documents"));
    writeFile(folder + QStringLiteral("/Documents/thesis.txt"), "precious\n");
    const QStringList before = QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);

    auto world = sim::World::createDefault();
    const std::optional<QString> problem = world->enablePersistence(folder);
    ASSERT_TRUE(problem);
    EXPECT_EQ(*problem, QStringLiteral("simulated state file %1: is a folder, not a file").arg(folder));
    EXPECT_FALSE(world->persistenceEnabled());
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), before);
    QFile kept(folder + QStringLiteral("/Documents/thesis.txt"));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("precious\n"));

    // A folder put there while a world runs is left alone just the same.
    auto running = startProcess(statePath());
    QDir().mkpath(statePath() + QStringLiteral("/inside"));
    running->mpSetOrientation(2, 90);
    clock().advanceSeconds(1.0);
    EXPECT_EQ(cg::CGDisplayRotation(2), 90.0);
    EXPECT_TRUE(running->unsavedChangesReason().contains(QStringLiteral("is a folder, not a file")))
        << running->unsavedChangesReason().toStdString();
    EXPECT_TRUE(QFileInfo(statePath() + QStringLiteral("/inside")).isDir());
    EXPECT_FALSE(QFileInfo::exists(statePath() + QStringLiteral(".corrupt")));
    waitForReconfiguration();
}

// Values a world file could not give are not taken from a state file either: an angle
// for a panel that cannot rotate or outside the range, and an arrangement that lays
// displays over each other. The rest of each entry still applies.
TEST_F(SimPersistence, StateValuesTheWorldFileWouldRefuseAreIgnored)
{
    const auto reference = sim::World::createDefault();
    auto key = [&](uint32_t id) { return reference->display(id)->uuid->toString(QUuid::WithoutBraces).toUpper(); };
    auto entry = [](double rotation, int x, int y) {
        return QJsonObject{{QStringLiteral("rotation"), rotation}, {QStringLiteral("origin"), QJsonArray{x, y}}};
    };
    struct Row {
        const char* name;
        QJsonObject displays;
        std::map<uint32_t, double> rotation;
        std::map<uint32_t, std::pair<double, double>> origin;
    };
    const Row rows[] = {
        // The stored places are where the displays were put; those over the laptop are
        // joined to it the shortest way (below it, and the turned one left of it).
        {"every display at one point, a fixed panel turned, an angle out of range",
         QJsonObject{{key(1), entry(45, 0, 0)}, {key(2), entry(1e9, 0, 0)}, {key(3), entry(90, 0, 0)}},
         {{1, 0}, {2, 0}, {3, 90}},
         {{1, {0, 0}}, {2, {0, 982}}, {3, {-1200, 0}}}},
        {"two displays overlapping by a little",
         QJsonObject{{key(2), entry(361, 1500, 0)}},
         {{2, 0}},
         {{2, {1512, 0}}}},
        {"an arrangement the system could make",
         QJsonObject{{key(2), entry(270, -1080, -200)}, {key(3), entry(0, 1512, 0)}},
         {{2, 270}, {3, 0}},
         {{2, {-1080, -200}}, {3, {1512, 0}}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QDir().mkpath(QFileInfo(statePath()).absolutePath());
        writeFile(statePath(), QJsonDocument(QJsonObject{{QStringLiteral("format"), 1},
                                                         {QStringLiteral("displays"), row.displays}})
                                   .toJson());
        startProcess(statePath());
        for (const auto& [id, angle] : row.rotation)
            EXPECT_EQ(cg::CGDisplayRotation(id), angle) << id;
        for (const auto& [id, origin] : row.origin)
            EXPECT_EQ(cg::CGDisplayBounds(id).origin, (cg::CGPoint{origin.first, origin.second})) << id;
    }
}

// Another process's write taken over while a change of this one is still unsaved (its
// write found the lock held): the other values are taken, the unsaved ones stay, and the
// next write carries them.
TEST_F(SimPersistence, ATakeOverKeepsThisProcesssUnsavedChanges)
{
    struct ShortLockWait {
        ShortLockWait() { qputenv("VELMORA_SIM_STATE_LOCK_WAIT_MS", "50"); }
        ~ShortLockWait() { qunsetenv("VELMORA_SIM_STATE_LOCK_WAIT_MS"); }
    } shortLockWait;
    const QStringList granted = {QStringLiteral("screenRecording"), QStringLiteral("granted")};
    const QStringList trusted = {QStringLiteral("accessibility"), QStringLiteral("trusted")};
    auto mine = startProcess(statePath());
    auto other = startProcess(statePath());
    setOnTheBus(*other, 0x10, 70);
    other->setStateValue(granted, false);

    auto lock = std::make_unique<foundation::ExclusiveFileLock>(statePath() + QStringLiteral(".lock"),
                                                                std::chrono::milliseconds(0));
    ASSERT_TRUE(lock->held());
    setOnTheBus(*mine, 0x10, 40);
    mine->setStateValue(granted, true);
    ASSERT_FALSE(mine->unsavedChangesReason().isEmpty());
    lock.reset();

    setOnTheBus(*other, 0x12, 20);
    other->setStateValue(trusted, true);
    EXPECT_TRUE(mine->syncFromStateFile());
    EXPECT_EQ(mine->ddcMonitor(2)->feature(0x10)->current, 40);
    EXPECT_EQ(mine->ddcMonitor(2)->feature(0x12)->current, 20);
    EXPECT_EQ(mine->stateSection(granted[0]).toObject().value(granted[1]), QJsonValue(true));
    EXPECT_EQ(mine->stateSection(trusted[0]).toObject().value(trusted[1]), QJsonValue(true));

    mine->setStateValue({QStringLiteral("loginItem"), QStringLiteral("status")}, QStringLiteral("enabled"));
    EXPECT_EQ(mine->unsavedChangesReason(), QString());
    auto next = startProcess(statePath());
    EXPECT_EQ(next->ddcMonitor(2)->feature(0x10)->current, 40);
    EXPECT_EQ(next->ddcMonitor(2)->feature(0x12)->current, 20);
    EXPECT_EQ(next->stateSection(granted[0]).toObject().value(granted[1]), QJsonValue(true));
    EXPECT_EQ(next->stateSection(trusted[0]).toObject().value(trusted[1]), QJsonValue(true));
}

// Two processes start from one state file; one changes a value, then the other sets it
// back to what both read. That request, the later one, is what the file keeps, though
// it leaves the second process's own view as it was: for every kind of value the file
// holds.
TEST_F(SimPersistence, AWriteBackToTheValueReadAtTheStartIsKept)
{
    const auto permanently = [](sim::World& w, const std::function<cg::CGError(cg::CGDisplayConfigRef)>& step) {
        cg::CGDisplayConfigRef cfg = 0;
        ASSERT_EQ(w.cgBeginConfiguration(&cfg), 0);
        ASSERT_EQ(step(cfg), 0);
        ASSERT_EQ(w.cgComplete(cfg, cg::kCGConfigurePermanently), 0);
    };
    const QStringList granted = {QStringLiteral("screenRecording"), QStringLiteral("granted")};
    struct Row {
        const char* name;
        std::function<void(sim::World&, bool away)> set; // to the start value, or away from it
        std::function<bool(sim::World&)> holdsStart;
    };
    const Row rows[] = {
        {"monitor code",
         [](sim::World& w, bool away) { setOnTheBus(w, 0x12, away ? 40 : 75); },
         [](sim::World& w) { return w.ddcMonitor(2)->feature(0x12)->current == 75; }},
        {"mode",
         [&](sim::World& w, bool away) {
             permanently(w, [&](cg::CGDisplayConfigRef cfg) {
                 return w.cgConfigureMode(cfg, 2, publicModeWithID(2, away ? 5 : 0));
             });
         },
         [](sim::World& w) { return w.display(2)->currentMode == 0; }},
        {"origin",
         [&](sim::World& w, bool away) {
             permanently(w, [&](cg::CGDisplayConfigRef cfg) {
                 return w.cgConfigureOrigin(cfg, 3, 3432, away ? 200 : 0);
             });
         },
         [](sim::World& w) { return w.display(3)->y == 0; }},
        {"enabled",
         [&](sim::World& w, bool away) {
             permanently(w, [&](cg::CGDisplayConfigRef cfg) {
                 return w.cgsConfigureEnabled(cfg, 3, !away, QStringLiteral("test"));
             });
         },
         [](sim::World& w) { return w.display(3)->enabled; }},
        {"mirror",
         [&](sim::World& w, bool away) {
             permanently(w, [&](cg::CGDisplayConfigRef cfg) { return w.cgConfigureMirror(cfg, 3, away ? 2 : 0); });
         },
         [](sim::World& w) { return w.display(3)->mirrorOf == 0; }},
        {"rotation",
         [this](sim::World& w, bool away) {
             w.mpSetOrientation(2, away ? 90 : 0);
             clock().advanceSeconds(1);
             ASSERT_EQ(w.cgRotation(2), away ? 90.0 : 0.0);
         },
         [](sim::World& w) { return w.display(2)->rotation == 0; }},
        {"native brightness",
         [](sim::World& w, bool away) { ASSERT_EQ(w.dsSetBrightness(1, away ? 0.3f : 0.7f), 0); },
         [](sim::World& w) { return w.display(1)->brightness.level == 0.7f; }},
        {"section value",
         [&](sim::World& w, bool away) { w.setStateValue(granted, away); },
         [&](sim::World& w) { return w.stateSection(granted[0]).toObject().value(granted[1]) == QJsonValue(false); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QString path = dir.filePath(QStringLiteral("%1.json").arg(QString::fromLatin1(row.name)));
        row.set(*startProcess(path), false);
        auto mine = startProcess(path);
        auto other = startProcess(path);
        row.set(*other, true);
        ASSERT_FALSE(row.holdsStart(*startProcess(path)));
        row.set(*mine, false);
        EXPECT_EQ(mine->unsavedChangesReason(), QString());
        EXPECT_TRUE(row.holdsStart(*startProcess(path))) << "the later request was not kept";
        waitForReconfiguration();
    }
}

// Only what a process sets is its change: a transaction that changes one display and
// repeats the current mode of another, and a read on a monitor's bus, leave another
// process's newer values of those as they are.
TEST_F(SimPersistence, ValuesRepeatedOrReadAreNotClaimed)
{
    auto mine = startProcess(statePath());
    auto other = startProcess(statePath());
    cg::CGDisplayConfigRef cfg = 0;
    ASSERT_EQ(other->cgBeginConfiguration(&cfg), 0);
    ASSERT_EQ(other->cgConfigureMode(cfg, 3, publicModeWithID(3, 0x105)), 0);
    ASSERT_EQ(other->cgComplete(cfg, cg::kCGConfigurePermanently), 0);
    setOnTheBus(*other, 0x12, 40);

    const int32_t modeOf3 = mine->display(3)->currentMode;
    ASSERT_EQ(mine->cgBeginConfiguration(&cfg), 0);
    ASSERT_EQ(mine->cgConfigureMode(cfg, 2, publicModeWithID(2, 6)), 0);
    ASSERT_EQ(mine->cgsConfigureMode(cfg, 3, modeOf3, QStringLiteral("test")), 0);
    ASSERT_EQ(mine->cgComplete(cfg, cg::kCGConfigurePermanently), 0);
    const uint8_t get[5] = {0x82, 0x01, 0x12, uint8_t(0x6E ^ 0x51 ^ 0x82 ^ 0x01 ^ 0x12)};
    ASSERT_EQ(mine->ddcMonitor(2)->handleWrite(0x37, 0x51, get, 5), 0);
    waitForReconfiguration();

    auto next = startProcess(statePath());
    EXPECT_EQ(cg::CGDisplayModeGetIODisplayModeID(cg::CGDisplayCopyDisplayMode(2)), 6);
    EXPECT_EQ(cg::CGDisplayModeGetIODisplayModeID(cg::CGDisplayCopyDisplayMode(3)), 0x105);
    EXPECT_EQ(next->ddcMonitor(2)->feature(0x12)->current, 40);
}

// A change that waited for the lock meets a file another process wrote meanwhile: for
// each setting the file's value wins only when the file's change of it is later than
// this process's; a file without stamps (an older build, a hand-written one) counts as
// changed at time 0. Whatever else the file holds is taken over as it is, and the next
// process starts from what the two agreed on.
TEST_F(SimPersistence, APendingChangeGivesWayOnlyToALaterChangeInTheFile)
{
    struct ShortLockWait {
        ShortLockWait() { qputenv("VELMORA_SIM_STATE_LOCK_WAIT_MS", "50"); }
        ~ShortLockWait() { qunsetenv("VELMORA_SIM_STATE_LOCK_WAIT_MS"); }
    } shortLockWait;
    enum class FileStamp { earlier, later, none };
    struct Case {
        const char* what;
        FileStamp stamp;
        bool mineWins;
    };
    const Case cases[] = {
        {"the file's change made earlier", FileStamp::earlier, true},
        {"the file's change made later", FileStamp::later, false},
        {"a file without stamps", FileStamp::none, true},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString path = dir.filePath(QStringLiteral("round%1/sim-state.json").arg(++round));
        auto mine = startProcess(path);
        const QString key = mine->display(2)->uuid->toString(QUuid::WithoutBraces).toUpper();
        auto otherProcess =
            std::make_unique<foundation::ExclusiveFileLock>(path + QStringLiteral(".lock"), std::chrono::milliseconds(0));
        ASSERT_TRUE(otherProcess->held());

        // This process's changes, each waiting for the lock.
        cg::CGDisplayConfigRef cfg = 0;
        ASSERT_EQ(mine->cgBeginConfiguration(&cfg), 0);
        ASSERT_EQ(mine->cgConfigureMode(cfg, 2, publicModeWithID(2, 6)), 0);
        mine->cgComplete(cfg, cg::kCGConfigurePermanently);
        const int32_t myMode = mine->display(2)->currentMode;
        setOnTheBus(*mine, 0x10, 40);
        mine->setStateValue({QStringLiteral("test"), QStringLiteral("value")}, QStringLiteral("mine"));
        ASSERT_FALSE(mine->unsavedChangesReason().isEmpty());

        // The other process's file: the same settings, and others of its own.
        const int32_t theirMode = myMode == 3 ? 4 : 3;
        QJsonObject root{
            {QStringLiteral("format"), 1},
            {QStringLiteral("displays"), QJsonObject{{key, QJsonObject{{QStringLiteral("mode"), theirMode}}}}},
            {QStringLiteral("monitors"),
             QJsonObject{{key, QJsonObject{{QStringLiteral("16"), 70}, {QStringLiteral("18"), 20}}}}},
            {QStringLiteral("sections"),
             QJsonObject{{QStringLiteral("test"), QJsonObject{{QStringLiteral("value"), QStringLiteral("theirs")},
                                                              {QStringLiteral("other"), QStringLiteral("theirs too")}}}}},
        };
        if (c.stamp != FileStamp::none) {
            const double at = c.stamp == FileStamp::later ? double(changestamps::next()) : 1.0;
            root.insert(QStringLiteral("changedAt"),
                        QJsonObject{
                            {QStringLiteral("displays"), QJsonObject{{key, QJsonObject{{QStringLiteral("mode"), at}}}}},
                            {QStringLiteral("monitors"), QJsonObject{{key, QJsonObject{{QStringLiteral("16"), at}}}}},
                            {QStringLiteral("sections"),
                             QJsonObject{{QStringLiteral("test"), QJsonObject{{QStringLiteral("value"), at}}}}},
                        });
        }
        ASSERT_EQ(foundation::replaceFileAtomically(path, QJsonDocument(root).toJson()), 0);
        otherProcess.reset();

        EXPECT_TRUE(mine->syncFromStateFile());
        waitForReconfiguration();
        for (const auto& process : {mine, startProcess(path)}) {
            EXPECT_EQ(process->display(2)->currentMode, c.mineWins ? myMode : theirMode);
            EXPECT_EQ(process->ddcMonitor(2)->feature(0x10)->current, c.mineWins ? 40 : 70);
            EXPECT_EQ(process->ddcMonitor(2)->feature(0x12)->current, 20);
            const QJsonObject section = process->stateSection(QStringLiteral("test")).toObject();
            EXPECT_EQ(section.value(QStringLiteral("value")).toString(),
                      c.mineWins ? QStringLiteral("mine") : QStringLiteral("theirs"));
            EXPECT_EQ(section.value(QStringLiteral("other")).toString(), QStringLiteral("theirs too"));
        }
        EXPECT_TRUE(mine->unsavedChangesReason().isEmpty());
    }
}

// The build before placed a display it has no record of at its world place moved by the
// file's `arrangementFrame`: each change of main made here is added to whatever frame the
// file holds, so that build keeps placing such displays where this one does.
TEST_F(SimPersistence, EachChangeOfMainIsAddedToTheFrameOfTheBuildBefore)
{
    QDir().mkpath(QFileInfo(statePath()).absolutePath());
    writeFile(statePath(), R"({ "format": 1, "arrangementFrame": [5, 7] })");
    auto w = startProcess(statePath());
    const auto makeMain = [&](uint32_t id) {
        const cg::CGPoint at = cg::CGDisplayBounds(id).origin;
        cg::CGDisplayConfigRef cfg = 0;
        ASSERT_EQ(cg::CGBeginDisplayConfiguration(&cfg), 0);
        for (uint32_t other : w->displayIDs()) {
            const cg::CGPoint o = cg::CGDisplayBounds(other).origin;
            ASSERT_EQ(cg::CGConfigureDisplayOrigin(cfg, other, int32_t(o.x - at.x), int32_t(o.y - at.y)), 0);
        }
        ASSERT_EQ(cg::CGCompleteDisplayConfiguration(cfg, cg::kCGConfigurePermanently), 0);
    };
    const auto frame = [&] {
        QFile f(statePath());
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        return QJsonDocument::fromJson(f.readAll()).object().value(QStringLiteral("arrangementFrame")).toArray();
    };
    makeMain(2);
    EXPECT_EQ(frame(), (QJsonArray{5 - 1512, 7}));
    // Another process's change of main meanwhile counts as well.
    auto other = sim::World::createDefault();
    ASSERT_FALSE(other->enablePersistence(statePath()).has_value());
    sim::World::install(other);
    makeMain(3);
    EXPECT_EQ(frame(), (QJsonArray{5 - 3432, 7}));
    sim::World::install(w);
    w->syncFromStateFile();
    makeMain(1);
    EXPECT_EQ(frame(), (QJsonArray{5, 7}));
}
