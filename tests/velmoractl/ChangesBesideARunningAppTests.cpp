// velmoractl changes the system while the desktop app runs beside it with virtual
// screens of its own, which the tool lists but only the app changes: the app takes the
// change from the shared state file and must lay its screens out as after a change of
// its own.
#include "ReachableProgram.h"
#include "VelmoractlProcess.h"

#include "Core/DisplayManager.h"
#include "Core/ModeService.h"
#include "Core/PersistenceStore.h"
#include "Core/PrivateAPIBridge.h"
#include "Platform/CoreGraphics.h"
#include "Platform/Dispatch.h"
#include "Platform/Sim/World.h"
#include "Topology/TopologyService.h"
#include "Virtual/VirtualDisplayService.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileSystemWatcher>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace velmora;
using velmoractltest::ProcessResult;
namespace cg = platform::cg;

struct Box {
    double x, y, width, height;
    bool operator==(const Box&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Box& b)
{
    return out << "(" << b.x << ", " << b.y << ") " << b.width << "x" << b.height;
}

Box boundsOf(uint32_t id)
{
    const cg::CGRect r = cg::CGDisplayBounds(id);
    return {r.origin.x, r.origin.y, r.size.width, r.size.height};
}

std::vector<uint32_t> activeDisplays()
{
    uint32_t ids[32] = {};
    uint32_t count = 0;
    cg::CGGetActiveDisplayList(32, ids, &count);
    return {ids, ids + count};
}

class ChangesBesideARunningApp : public velmoractltest::VelmoractlProcessTest {
protected:
    void TearDown() override { stopApp(); }

    void writeWorld(const QByteArray& json)
    {
        worldPath = folder.filePath(QStringLiteral("desk.json"));
        QFile file(worldPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(json);
    }

    // The app's side: the system as the app sees it (its world, reading and writing the
    // state file the tool uses), its display manager, configuration and virtual screens.
    void startApp()
    {
        QString error;
        world = worldPath.isEmpty() ? sim::World::createDefault() : sim::worldFromFile(worldPath, &error);
        ASSERT_TRUE(world) << error.toStdString();
        ASSERT_FALSE(world->enablePersistence(statePath).has_value());
        sim::World::install(world);
        platform::dispatch::discardMainQueue();
        manager = std::make_unique<DisplayManager>(modes);
        store = std::make_unique<PersistenceStore>(folder.filePath(QStringLiteral("app-config")));
        screens = std::make_unique<VirtualDisplayService>(*store, *manager);
    }

    void stopApp()
    {
        screens.reset();
        sim::World::waitForReconfigurationDelivery(10.0);
        platform::dispatch::discardMainQueue();
        manager.reset();
        store.reset();
        world.reset();
        sim::World::install(sim::World::createDefault());
    }

    uint32_t createScreen(int64_t width, int64_t height)
    {
        VirtualDisplayConfig config;
        config.id = QUuid::createUuid();
        config.name = QStringLiteral("Pad");
        config.width = width;
        config.height = height;
        config.refreshRate = 60;
        config.hiDPI = false;
        config.autoCreateOnLaunch = true;
        const std::optional<uint32_t> id = screens->createVirtualDisplay(config);
        EXPECT_TRUE(id);
        return id.value_or(0);
    }

    // The app's side on the default desk, whose main display is display 1 at the origin.
    void startAppOnTheDefaultDesk()
    {
        world = sim::World::createDefault();
        ASSERT_FALSE(world->enablePersistence(statePath).has_value());
        sim::World::install(world);
        platform::dispatch::discardMainQueue();
        manager = std::make_unique<DisplayManager>(modes);
    }

    // Another process switches the main display off by putting a state file of its own
    // in place, as every write of the state file does; returns what it put there.
    QByteArray switchMainDisplayOffByRename()
    {
        const QString mainKey = world->display(1)->uuid->toString(QUuid::WithoutBraces).toUpper();
        const QByteArray content =
            QStringLiteral(R"({"format":1,"displays":{"%1":{"enabled":false}}})").arg(mainKey).toUtf8();
        const QString incoming = statePath + QStringLiteral(".incoming");
        QFile file(incoming);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        EXPECT_EQ(std::rename(QFile::encodeName(incoming).constData(), QFile::encodeName(statePath).constData()), 0);
        return content;
    }

    void expectNoOverlap()
    {
        const std::vector<uint32_t> ids = activeDisplays();
        for (size_t i = 0; i < ids.size(); ++i)
            for (size_t j = i + 1; j < ids.size(); ++j) {
                const Box a = boundsOf(ids[i]), b = boundsOf(ids[j]);
                EXPECT_FALSE(a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height &&
                             b.y < a.y + a.height)
                    << ids[i] << " at " << a << " overlaps " << ids[j] << " at " << b;
            }
    }

    QString worldPath;
    std::shared_ptr<sim::World> world;
    ModeService modes;
    std::unique_ptr<DisplayManager> manager;
    std::unique_ptr<PersistenceStore> store;
    std::unique_ptr<VirtualDisplayService> screens;
};

// Six displays 1920 wide side by side (x 0 to 11520); display 6 also offers 2560 × 1440
// (mode 2) and 7680 × 4320 (mode 3).
const QByteArray kSixDisplays = R"({ "format": 1, "displays": [
    { "id": 1, "modes": [ { "width": 1920, "height": 1080 } ] },
    { "id": 2, "origin": [1920, 0], "modes": [ { "width": 1920, "height": 1080 } ] },
    { "id": 3, "origin": [3840, 0], "modes": [ { "width": 1920, "height": 1080 } ] },
    { "id": 4, "origin": [5760, 0], "modes": [ { "width": 1920, "height": 1080 } ] },
    { "id": 5, "origin": [7680, 0], "modes": [ { "width": 1920, "height": 1080 } ] },
    { "id": 6, "origin": [9600, 0], "modes": [ { "width": 1920, "height": 1080 },
        { "width": 2048, "height": 1152 }, { "width": 2560, "height": 1440 }, { "width": 7680, "height": 4320 } ] } ] })";

// The tool widens display 6 under the app's screens to its right: they move along by the
// growth, where the app's own mode change puts them, instead of lying under display 6.
TEST_F(ChangesBesideARunningApp, AModeSetByTheToolMovesTheAppsScreensAlong)
{
    writeWorld(kSixDisplays);
    struct Case {
        const char* mode;
        std::vector<std::pair<int64_t, int64_t>> screens;
        double displayWidth;
    };
    for (const Case& c : {Case{"2", {{3840, 2160}}, 2560}, Case{"3", {{1920, 1080}, {1920, 1080}, {1920, 1080}}, 7680}}) {
        SCOPED_TRACE(c.mode);
        QFile::remove(statePath);
        startApp();
        std::vector<uint32_t> ids;
        std::vector<Box> before;
        for (const auto& [width, height] : c.screens) {
            ids.push_back(createScreen(width, height));
            before.push_back(boundsOf(ids.back()));
        }
        ASSERT_EQ(before.front().x, 11520);

        const ProcessResult r = runTool({QStringLiteral("set-mode"), QStringLiteral("6"), QLatin1String(c.mode)}, worldPath);
        ASSERT_EQ(r.status, 0) << r.out.toStdString() << r.err.toStdString();
        ASSERT_TRUE(world->syncFromStateFile());

        EXPECT_EQ(boundsOf(6).width, c.displayWidth);
        const double growth = c.displayWidth - 1920;
        for (size_t i = 0; i < ids.size(); ++i) {
            Box moved = before[i];
            moved.x += growth;
            EXPECT_EQ(boundsOf(ids[i]), moved) << "screen " << i;
        }
        expectNoOverlap();
        // The screens are still the app's.
        EXPECT_EQ(screens->activeDisplayIDs().size(), ids.size());
        stopApp();
    }
}

// One display that the tool makes nearly as wide and as tall as the pointer reaches:
// right of it, below, left or above, the app's screen would spread the desk out of
// reach. The system ends that screen, as it ends any screen it cannot keep, and the
// app keeps it saved as disconnected, to be connected again once there is room.
TEST_F(ChangesBesideARunningApp, AScreenNoPlaceWithinReachRemainsForIsEndedAndKeptDisconnected)
{
    writeWorld(R"({ "format": 1, "displays": [
        { "id": 1, "modes": [ { "width": 16000, "height": 16000 }, { "width": 30000, "height": 31000 } ] } ] })");
    startApp();
    const uint32_t id = createScreen(3840, 2160);
    ASSERT_EQ(boundsOf(id), (Box{16000, 0, 3840, 2160}));

    const ProcessResult r = runTool({QStringLiteral("set-mode"), QStringLiteral("1"), QStringLiteral("1")}, worldPath);
    ASSERT_EQ(r.status, 0) << r.out.toStdString() << r.err.toStdString();
    ASSERT_TRUE(world->syncFromStateFile());
    platform::dispatch::drainMainQueue();

    EXPECT_EQ(activeDisplays(), std::vector<uint32_t>{1});
    EXPECT_EQ(boundsOf(1), (Box{0, 0, 30000, 31000}));
    EXPECT_TRUE(screens->activeDisplayIDs().empty());
    ASSERT_EQ(store->config().virtualDisplays.size(), 1u);
    EXPECT_FALSE(store->config().virtualDisplays.front().isConnected);
    EXPECT_EQ(store->config().virtualDisplays.front().width, 3840);
}

// What `velmoractl list` shows of the drawing displays: ID, origin and whether it is main.
struct Placed {
    uint32_t id;
    int x, y;
    bool main;
    bool operator==(const Placed&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Placed& p)
{
    return out << p.id << "@(" << p.x << ", " << p.y << ")" << (p.main ? " main" : "");
}

std::vector<Placed> placedInList(const QString& listing)
{
    std::vector<Placed> placed;
    Placed current{};
    bool active = false;
    for (const QString& line : listing.split(u'\n')) {
        const QString t = line.trimmed();
        if (t.startsWith(QLatin1String("Display ID: "))) {
            current = {t.mid(12).section(u' ', 0, 0).toUInt(), 0, 0, false};
        } else if (t.startsWith(QLatin1String("Kind: "))) {
            current.main = t.contains(QLatin1String("Main: true"));
            active = t.contains(QLatin1String("Active: true"));
        } else if (t.startsWith(QLatin1String("Bounds: ")) && active) {
            const QString origin = t.mid(8).section(u' ', 0, 0);
            current.x = origin.section(u',', 0, 0).toInt();
            current.y = origin.section(u',', 1, 1).toInt();
            placed.push_back(current);
        }
    }
    return placed;
}

// The drawing displays as this process's system has them.
std::vector<Placed> placedHere()
{
    std::vector<Placed> placed;
    for (uint32_t id : activeDisplays()) {
        const Box b = boundsOf(id);
        placed.push_back({id, int(b.x), int(b.y), cg::CGDisplayIsMain(id)});
    }
    std::sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) { return a.id < b.id; });
    return placed;
}

// The drawing displays as the state file itself holds them: each entry switched on and
// mirroring nothing, at its stored origin (the main display is the one at 0, 0).
std::vector<Placed> placedInFile(const QString& statePath)
{
    QFile file(statePath);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << statePath.toStdString();
    const QJsonObject displays =
        QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("displays")).toObject();
    std::vector<Placed> placed;
    for (const QJsonValue& value : displays) {
        const QJsonObject entry = value.toObject();
        if (!entry.value(QStringLiteral("enabled")).toBool(true) ||
            !entry.value(QStringLiteral("mirrorOf")).toString().isEmpty())
            continue;
        const QJsonArray origin = entry.value(QStringLiteral("origin")).toArray();
        const int x = origin.at(0).toInt(), y = origin.at(1).toInt();
        placed.push_back({uint32_t(entry.value(QStringLiteral("id")).toInt()), x, y, x == 0 && y == 0});
    }
    std::sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) { return a.id < b.id; });
    return placed;
}

// The drawing displays as a system started now from the state file has them.
std::vector<Placed> placedAtNextStart(const QString& statePath)
{
    const std::shared_ptr<sim::World> next = sim::World::createDefault();
    EXPECT_FALSE(next->enablePersistence(statePath).has_value());
    std::vector<Placed> placed;
    for (uint32_t id : next->displayIDs()) {
        if (!next->cgIsActive(id))
            continue;
        const cg::CGRect b = next->cgBounds(id);
        placed.push_back({id, int(b.origin.x), int(b.origin.y), next->cgIsMain(id)});
    }
    std::sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) { return a.id < b.id; });
    return placed;
}

// Another process switches the main display off by putting a state file in place; the
// app lays the other displays out again (the next one becomes main). After the app
// switches the display on again (the first desk comes back) and a second process
// writes something unrelated, the app, the state file, `velmoractl list` and the next
// start all show one and the same desk.
TEST_F(ChangesBesideARunningApp, TheDeskTheAppSettlesAfterAnotherProcessesChangeIsStored)
{
    startAppOnTheDefaultDesk();
    const std::vector<Placed> atStart = placedHere();
    ASSERT_EQ(atStart.size(), 3u);
    ASSERT_EQ(atStart[0], (Placed{1, 0, 0, true}));

    switchMainDisplayOffByRename();
    ASSERT_TRUE(world->syncFromStateFile());
    const std::vector<Placed> settled = placedHere();
    ASSERT_EQ(settled.size(), 2u);
    EXPECT_EQ(settled[0], (Placed{2, 0, 0, true}));
    const auto expectOneDeskEverywhere = [&](const std::vector<Placed>& desk) {
        EXPECT_EQ(placedHere(), desk);
        EXPECT_EQ(placedInFile(statePath), desk);
        const ProcessResult listed = runTool({QStringLiteral("list")});
        ASSERT_EQ(listed.status, 0) << listed.err.toStdString();
        EXPECT_EQ(placedInList(listed.out), desk) << listed.out.toStdString();
        EXPECT_EQ(placedAtNextStart(statePath), desk);
    };
    {
        SCOPED_TRACE("settled after the other process's change");
        expectOneDeskEverywhere(settled);
    }

    TopologyService topology(PrivateAPIBridge::shared(), [this] {
        manager->refreshDisplays();
        return manager->displays();
    });
    ASSERT_NO_THROW(topology.setEnabled(true, 1));
    const std::vector<Placed> own = placedHere();
    ASSERT_EQ(own.size(), 3u);
    {
        SCOPED_TRACE("after the app's own change");
        // Display 1 comes back to its place as main, and the desk is the first one again.
        EXPECT_EQ(own, atStart);
        expectOneDeskEverywhere(own);
    }

    const ProcessResult r = runTool({QStringLiteral("ddc"), QStringLiteral("3"), QStringLiteral("set"),
                                     QStringLiteral("brightness"), QStringLiteral("55")});
    ASSERT_EQ(r.status, 0) << r.out.toStdString() << r.err.toStdString();
    ASSERT_TRUE(world->syncFromStateFile());
    {
        SCOPED_TRACE("after an unrelated write of a second process");
        expectOneDeskEverywhere(own);
    }
}

// Another process holds the state file's lock while a state file that switches the
// main display off is put in place. The app's main thread goes on with its other work
// the whole time, and once the lock is free the app takes the file over by itself and
// stores the desk it settled.
TEST_F(ChangesBesideARunningApp, AFilePutInPlaceBehindAHeldLockIsTakenOverOnceTheLockIsFree)
{
    // A main thread that waited for the lock would wait for the whole hold.
    struct LongLockWait {
        LongLockWait() { qputenv("VELMORA_SIM_STATE_LOCK_WAIT_MS", "600000"); }
        ~LongLockWait() { qunsetenv("VELMORA_SIM_STATE_LOCK_WAIT_MS"); }
    } longLockWait;
    startAppOnTheDefaultDesk();
    const std::vector<Placed> atStart = placedHere();
    ASSERT_EQ(atStart.size(), 3u);
    sim::watchStateFile();
    auto holder = std::make_unique<velmoractltest::LockHolder>(statePath + QStringLiteral(".lock"),
                                                               std::chrono::seconds(8));
    ASSERT_TRUE(holder->held()) << "flock(1) is needed here";

    // The test's own look at the folder tells when the new file is there for the app to
    // see; from then on the main thread's timer must keep firing while the lock is held.
    QFileSystemWatcher folderWatch({folder.path()});
    bool putInPlace = false;
    QObject::connect(&folderWatch, &QFileSystemWatcher::directoryChanged, [&] { putInPlace = true; });
    int ticksSince = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ticksSince += putInPlace ? 1 : 0; });
    tick.start(10);
    const QByteArray content = switchMainDisplayOffByRename();
    const auto spinUntil = [](const std::function<bool()>& done) {
        QElapsedTimer waited;
        waited.start();
        while (!done() && waited.elapsed() < 30000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return done();
    };
    ASSERT_TRUE(spinUntil([&] { return ticksSince >= 30; }));
    EXPECT_TRUE(holder->holding()) << "the main thread stood still until the lock was free";
    {
        SCOPED_TRACE("while the lock is held");
        EXPECT_EQ(placedHere(), atStart);
        QFile file(statePath);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), content);
    }

    holder.reset();
    EXPECT_TRUE(spinUntil([&] { return placedHere().size() == 2 && placedInFile(statePath) == placedHere(); }))
        << "not taken over and stored after the lock was free";
    EXPECT_EQ(placedHere().front(), (Placed{2, 0, 0, true}));
    EXPECT_EQ(placedInFile(statePath), placedHere());
    sim::World::waitForReconfigurationDelivery(10.0);
}

// Layouts that lay displays over each other, applied by the app through the topology
// service (whole, as the arrangement page applies its drafts, or one origin): the system
// takes no such layout. A display laid over another moves the shortest way to a free
// place beside the others; the app, the state file, `velmoractl list` and the next start
// show that one desk, and no two drawing displays overlap. On the default desk display 1
// (1512 x 982) is main, 2 (1920 x 1080) sits at 1512 and 3 (1920 x 1200) at 3432.
TEST_F(ChangesBesideARunningApp, ALayoutWithDisplaysOverEachOtherIsSettledAndStoredAsTheSystemKeepsIt)
{
    using Layout = std::map<uint32_t, CGPoint>;
    struct Case {
        const char* what;
        std::function<void(TopologyService&)> apply;
        std::vector<Placed> desk; // none: wherever the system settles it
    };
    const auto layout = [](Layout l) { return [l](TopologyService& t) { t.applyLayout(l); }; };
    const std::vector<Placed> asBefore{{1, 0, 0, true}, {2, 1512, 0, false}, {3, 3432, 0, false}};
    const Case cases[] = {
        {"partly over the main display", layout({{1, {0, 0}}, {2, {100, 0}}, {3, {3432, 0}}}), {}},
        {"one origin moved", [](TopologyService& t) { t.setOrigin({100, 0}, 2); }, {}},
        {"partly over its right neighbour", layout({{1, {0, 0}}, {2, {3000, 100}}, {3, {3432, 0}}}), {}},
        {"at another display's origin", layout({{1, {0, 0}}, {2, {3432, 0}}, {3, {3432, 0}}}), {}},
        {"all three at one origin", layout({{1, {0, 0}}, {2, {0, 0}}, {3, {0, 0}}}), {}},
        {"wholly inside a larger display", layout({{1, {3500, 100}}, {2, {1512, 0}}, {3, {3432, 0}}}), {}},
        {"over two displays at once", layout({{1, {0, 0}}, {2, {1512, 0}}, {3, {1000, 500}}}), {}},
        {"its old place taken by another", layout({{1, {0, 0}}, {2, {100, 0}}, {3, {1512, 0}}}), {}},
        {"displays swapped, over nothing: taken as asked", layout({{1, {0, 0}}, {2, {3432, 0}}, {3, {1512, 0}}}),
         {{1, 0, 0, true}, {2, 3432, 0, false}, {3, 1512, 0, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        stopApp();
        QFile::remove(statePath);
        startAppOnTheDefaultDesk();
        ASSERT_EQ(placedHere(), asBefore);
        TopologyService topology(PrivateAPIBridge::shared(), [this] {
            manager->refreshDisplays();
            return manager->displays();
        });
        ASSERT_NO_THROW(c.apply(topology));
        sim::World::waitForReconfigurationDelivery(10.0);
        platform::dispatch::drainMainQueue();
        const std::vector<Placed> desk = c.desk.empty() ? placedHere() : c.desk;
        EXPECT_EQ(placedHere(), desk);
        expectNoOverlap();
        // The file holds the displays the request named, each where the desk has it.
        const std::vector<Placed> inFile = placedInFile(statePath);
        EXPECT_FALSE(inFile.empty());
        for (const Placed& p : inFile)
            EXPECT_NE(std::find(desk.begin(), desk.end(), p), desk.end()) << "the file holds " << p;
        const ProcessResult listed = runTool({QStringLiteral("list")});
        ASSERT_EQ(listed.status, 0) << listed.err.toStdString();
        EXPECT_EQ(placedInList(listed.out), desk) << listed.out.toStdString();
        EXPECT_EQ(placedAtNextStart(statePath), desk);
    }
}

// Each display's place in the arrangement the state file holds ([x, y]), by UUID; only
// of the displays `of` names, when given.
std::map<QString, std::pair<int, int>> arrangedInFile(const QString& statePath,
                                                       const std::map<QString, std::pair<int, int>>& of = {})
{
    QFile file(statePath);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << statePath.toStdString();
    const QJsonObject displays =
        QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("displays")).toObject();
    std::map<QString, std::pair<int, int>> arranged;
    for (auto it = displays.begin(); it != displays.end(); ++it) {
        const QJsonArray a = it.value().toObject().value(QStringLiteral("arranged")).toArray();
        if (of.empty() || of.count(it.key()))
            arranged[it.key()] = {a.at(0).toInt(), a.at(1).toInt()};
    }
    return arranged;
}

// The person places displays as the arrangement page's apply does: origins, kept.
void placeDisplays(const std::vector<Placed>& places)
{
    cg::CGDisplayConfigRef config = 0;
    ASSERT_EQ(cg::CGBeginDisplayConfiguration(&config), cg::kCGErrorSuccess);
    for (const Placed& p : places)
        ASSERT_EQ(cg::CGConfigureDisplayOrigin(config, p.id, p.x, p.y), cg::kCGErrorSuccess);
    ASSERT_EQ(cg::CGCompleteDisplayConfiguration(config, cg::kCGConfigurePermanently), cg::kCGErrorSuccess);
    sim::World::waitForReconfigurationDelivery(10.0);
    platform::dispatch::drainMainQueue();
}

// The app holds Pad, placed in a column with Aurion below it; the tool switches another
// display's mode and back, twice. The tool lists the app's screen and derives the same
// desk around it, so nothing it writes moves the column: the file keeps the person's
// arrangement and the app, `velmoractl list` and the file agree throughout.
TEST_F(ChangesBesideARunningApp, AColumnArrangedUnderTheAppsScreenStaysThroughTheToolsModeChanges)
{
    startApp();
    const uint32_t pad = createScreen(1280, 720);
    placeDisplays({{pad, 0, 982, false}, {3, 0, 1702, false}});
    ASSERT_EQ(boundsOf(pad), (Box{0, 982, 1280, 720}));
    ASSERT_EQ(boundsOf(3).y, 1702);
    const std::map<QString, std::pair<int, int>> arranged = arrangedInFile(statePath);
    const QString padKey = world->display(pad)->uuid->toString(QUuid::WithoutBraces).toUpper();
    ASSERT_EQ(arranged.at(padKey), std::make_pair(0, 982));
    const std::vector<Placed> desk = placedHere();

    for (const char* mode : {"6", "0", "6", "0"}) {
        SCOPED_TRACE(mode);
        const ProcessResult r = runTool({QStringLiteral("set-mode"), QStringLiteral("2"), QLatin1String(mode)});
        ASSERT_EQ(r.status, 0) << r.out.toStdString() << r.err.toStdString();
        ASSERT_TRUE(world->syncFromStateFile());
        sim::World::waitForReconfigurationDelivery(10.0);
        platform::dispatch::drainMainQueue();
        EXPECT_EQ(arrangedInFile(statePath, arranged), arranged);
        const ProcessResult listed = runTool({QStringLiteral("list")});
        ASSERT_EQ(listed.status, 0) << listed.err.toStdString();
        EXPECT_EQ(placedInList(listed.out), placedHere()) << listed.out.toStdString();
    }
    EXPECT_EQ(placedHere(), desk);

    // Only the app changes its screen.
    const ProcessResult refused =
        runTool({QStringLiteral("set-mode"), QString::number(pad), QString::number(0)});
    EXPECT_EQ(refused.status, 1) << refused.out.toStdString();
    EXPECT_TRUE(refused.out.contains(QStringLiteral("Failed to apply mode 0 to %1.").arg(pad))) << refused.out.toStdString();
    EXPECT_EQ(boundsOf(pad), (Box{0, 982, 1280, 720}));
}

// The app quits and starts again, making its saved screen again: the monitor arranged
// under the screen is where the person put it once the screen is back, in the app, the
// file and `velmoractl list`, and a mode change and back made while the app is closed
// keeps the arrangement too.
TEST_F(ChangesBesideARunningApp, TheAppsRestartGivesBackAMonitorArrangedUnderItsScreen)
{
    struct Case {
        const char* what;
        int64_t width, height;
        Placed screen, monitor;
    };
    for (const Case& c : {Case{"a column right of the laptop", 1920, 1080, {0, 1512, 1080, false}, {3, 1512, 2160, false}},
                          Case{"a monitor touching only the screen", 1920, 1200, {0, -1920, 0, false}, {3, -1920, 1200, false}}}) {
        SCOPED_TRACE(c.what);
        stopApp();
        QFile::remove(statePath);
        QDir(folder.filePath(QStringLiteral("app-config"))).removeRecursively();
        startApp();
        Placed screen = c.screen;
        screen.id = createScreen(c.width, c.height);
        placeDisplays({screen, c.monitor});
        ASSERT_EQ(boundsOf(screen.id), (Box{double(screen.x), double(screen.y), double(c.width), double(c.height)}));
        ASSERT_EQ(boundsOf(3).x, c.monitor.x);
        ASSERT_EQ(boundsOf(3).y, c.monitor.y);
        const std::map<QString, std::pair<int, int>> arranged = arrangedInFile(statePath);

        stopApp();
        startApp();
        EXPECT_EQ(arrangedInFile(statePath, arranged), arranged) << "at the start, before the screen is made";
        screens->recreateSavedDisplays();
        sim::World::waitForReconfigurationDelivery(10.0);
        platform::dispatch::drainMainQueue();
        ASSERT_EQ(screens->activeDisplayIDs().size(), 1u);
        const uint32_t again = screens->activeDisplayIDs().begin()->second;
        EXPECT_EQ(boundsOf(again), (Box{double(screen.x), double(screen.y), double(c.width), double(c.height)}));
        EXPECT_EQ(boundsOf(3).x, c.monitor.x);
        EXPECT_EQ(boundsOf(3).y, c.monitor.y);
        EXPECT_EQ(arrangedInFile(statePath, arranged), arranged);
        const ProcessResult listed = runTool({QStringLiteral("list")});
        ASSERT_EQ(listed.status, 0) << listed.err.toStdString();
        EXPECT_EQ(placedInList(listed.out), placedHere()) << listed.out.toStdString();

        stopApp();
        for (const char* mode : {"1", "0"}) {
            const ProcessResult r = runTool({QStringLiteral("set-mode"), QStringLiteral("2"), QLatin1String(mode)});
            ASSERT_EQ(r.status, 0) << r.out.toStdString() << r.err.toStdString();
        }
        EXPECT_EQ(arrangedInFile(statePath, arranged), arranged) << "after a mode change and back with the app closed";
    }
}

} // namespace

// A tool that cannot open the lock file showing the app lives (EACCES: another user's
// tool, which the file's mode keeps out; for root, who opens anything, the tool runs as
// "nobody") cannot tell whether the app lives. It lists the app's screen all the same,
// and its change written to the state file leaves the screen's record and the app's
// lock file in place, so every program still lists the screen.
TEST_F(ChangesBesideARunningApp, AToolThatCannotOpenTheAppsScreenLockStillListsTheScreen)
{
    startApp();
    const uint32_t id = createScreen(1280, 720);
    ASSERT_NE(id, 0u);
    const auto screenRecord = [&] {
        QFile file(statePath);
        if (!file.open(QIODevice::ReadOnly))
            return QJsonObject();
        const QJsonObject records =
            QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("virtualScreens")).toObject();
        for (const QJsonValue& v : records)
            if (v.toObject().value(QStringLiteral("id")).toDouble() == id)
                return v.toObject();
        return QJsonObject();
    };
    const QString owner = screenRecord().value(QStringLiteral("owner")).toString();
    ASSERT_FALSE(owner.isEmpty());
    const QString lockFile = statePath + QStringLiteral(".screens-") + owner + QStringLiteral(".lock");
    ASSERT_TRUE(QFile::exists(lockFile));

    const bool asAnotherUser = ::geteuid() == 0;
    std::optional<std::pair<uid_t, gid_t>> user;
    std::unique_ptr<testsupport::ReachableProgram> copy;
    const QString ownBinary = binary;
    if (asAnotherUser) {
        if (const passwd* entry = ::getpwnam("nobody"); entry && entry->pw_uid != 0)
            user = std::make_pair(entry->pw_uid, entry->pw_gid);
        copy = std::make_unique<testsupport::ReachableProgram>(binary);
        ASSERT_TRUE(user && !copy->path().isEmpty())
            << "cannot run the tool as another user here: "
            << (user ? copy->why().toStdString() : std::string("no user \"nobody\""));
        // The other user reaches the folder and takes the state file's lock; the app's
        // screen lock stays the app's own (0600).
        ASSERT_TRUE(QFile::setPermissions(folder.path(), QFileDevice::Permissions(0x7777)));
        ASSERT_EQ(::chown(QFile::encodeName(statePath + QStringLiteral(".lock")).constData(), user->first,
                          user->second),
                  0);
        ASSERT_EQ(::chmod(QFile::encodeName(statePath).constData(), 0644), 0);
        binary = copy->path();
    } else {
        ASSERT_EQ(::chmod(QFile::encodeName(lockFile).constData(), 0), 0);
    }
    const auto asTheReader = [&](QProcess& process, QProcessEnvironment&) {
        if (!asAnotherUser)
            return;
        const auto [uid, gid] = *user;
        process.setChildProcessModifier([uid, gid] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
                ::_exit(77);
        });
    };
    const QString listed = QStringLiteral("Display ID: %1 (Pad)").arg(id);

    const ProcessResult list = runTool({QStringLiteral("list")}, {}, asTheReader);
    ASSERT_EQ(list.status, 0) << list.err.toStdString();
    EXPECT_TRUE(list.out.contains(listed)) << list.out.toStdString();
    const ProcessResult change =
        runTool({QStringLiteral("set-mode"), QStringLiteral("2"), QStringLiteral("5")}, {}, asTheReader);
    binary = ownBinary;
    ASSERT_EQ(change.status, 0) << change.err.toStdString();
    EXPECT_TRUE(QFile::exists(lockFile));
    EXPECT_EQ(screenRecord().value(QStringLiteral("owner")).toString().toStdString(), owner.toStdString());
    if (!asAnotherUser) {
        ASSERT_EQ(::chmod(QFile::encodeName(lockFile).constData(), 0600), 0);
    }
    const ProcessResult again = runTool({QStringLiteral("list")});
    EXPECT_TRUE(again.out.contains(listed)) << again.out.toStdString();
    ASSERT_TRUE(world->syncFromStateFile());
    EXPECT_EQ(screens->activeDisplayIDs().size(), 1u);
}
