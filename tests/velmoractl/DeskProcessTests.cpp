// The desk seen by separate processes: every velmoractl run reads the state file the
// last one wrote and must show the same desk, however often it is read.
#include "VelmoractlProcess.h"

#include "Platform/Sim/World.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <map>
#include <utility>
#include <ostream>

namespace {

using velmoractltest::ProcessResult;

struct Box {
    int x, y, width, height;
    bool operator==(const Box&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Box& b)
{
    return out << "(" << b.x << ", " << b.y << ") " << b.width << "x" << b.height;
}

using Desk = std::map<int, Box>;

// Every display's bounds as `velmoractl list` prints them.
Desk listedDesk(const QString& out)
{
    Desk desk;
    static const QRegularExpression block(
        QStringLiteral(R"(Display ID: (\d+) \([^\n]*\n(?:(?!Display ID: )[^\n]*\n)*?  Bounds: (-?\d+),(-?\d+) (\d+)x(\d+) \|)"));
    auto it = block.globalMatch(out);
    while (it.hasNext()) {
        const auto m = it.next();
        desk[m.captured(1).toInt()] = {m.captured(2).toInt(), m.captured(3).toInt(), m.captured(4).toInt(),
                                       m.captured(5).toInt()};
    }
    return desk;
}

bool overlap(const Box& a, const Box& b)
{
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// The laptop, a monitor right of it, a turned monitor right of that, and a monitor above
// the laptop with a smaller mode 1.
constexpr const char* kWorld = R"({ "format": 1, "displays": [
    { "id": 1, "builtIn": true, "modes": [ { "width": 1512, "height": 982, "scale": 2 } ] },
    { "id": 2, "origin": [1512, 0], "modes": [ { "width": 1920, "height": 1080 } ] },
    { "id": 3, "origin": [3432, 0], "rotation": 90, "modes": [ { "width": 1920, "height": 1200 } ] },
    { "id": 4, "origin": [0, -1440], "modes": [ { "width": 2560, "height": 1440 }, { "width": 1920, "height": 1080 } ] } ] })";

class DeskProcesses : public velmoractltest::VelmoractlProcessTest {
protected:
    QString worldPath;
    std::shared_ptr<sim::World> app; // the desktop app's side, on the same state file

    void TearDown() override
    {
        sim::World::waitForReconfigurationDelivery(10.0);
        app.reset();
        sim::World::install(sim::World::createDefault());
    }

    Desk appDesk()
    {
        Desk desk;
        for (const uint32_t id : app->displayIDs()) {
            const auto bounds = app->cgBounds(id);
            desk[int(id)] = {int(bounds.origin.x), int(bounds.origin.y), int(bounds.size.width), int(bounds.size.height)};
        }
        return desk;
    }

    Desk list()
    {
        const ProcessResult r = runTool({QStringLiteral("list")}, worldPath);
        EXPECT_EQ(r.status, 0) << r.err.toStdString();
        return listedDesk(r.out);
    }

    // The origins the state file holds, by display ID.
    std::map<int, std::pair<int, int>> storedOrigins()
    {
        QFile f(statePath);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        std::map<int, std::pair<int, int>> out;
        const QJsonObject displays = QJsonDocument::fromJson(f.readAll()).object().value(QStringLiteral("displays")).toObject();
        for (const QString& key : displays.keys()) {
            const QJsonObject e = displays.value(key).toObject();
            const QJsonArray origin = e.value(QStringLiteral("origin")).toArray();
            if (origin.size() == 2)
                out[e.value(QStringLiteral("id")).toInt()] = {origin[0].toInt(), origin[1].toInt()};
        }
        return out;
    }
};

} // namespace

// Changing the mode of the monitor above the laptop, there and back twice: the monitors
// right of the laptop never move, the one above keeps its bottom edge on the laptop, and
// two lists, the state file and the app running beside the tool (which takes each change
// over and writes whatever it had to move) agree after every step.
TEST_F(DeskProcesses, AModeChangeAboveTheLaptopKeepsEveryReaderOnOneDesk)
{
    worldPath = folder.filePath(QStringLiteral("desk.json"));
    QFile file(worldPath);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(kWorld);
    file.close();

    QString error;
    app = sim::worldFromFile(worldPath, &error);
    ASSERT_TRUE(app) << error.toStdString();
    ASSERT_FALSE(app->enablePersistence(statePath).has_value());
    sim::World::install(app);

    const Desk first = list();
    ASSERT_EQ(first.size(), 4u);
    ASSERT_EQ(appDesk(), first);
    ASSERT_EQ(first.at(4), (Box{0, -1440, 2560, 1440}));
    for (const char* mode : {"1", "0", "1", "0"}) {
        SCOPED_TRACE(std::string("set-mode 4 ") + mode);
        const ProcessResult r = runTool({QStringLiteral("set-mode"), QStringLiteral("4"), QLatin1String(mode)}, worldPath);
        ASSERT_EQ(r.status, 0) << r.out.toStdString() << r.err.toStdString();

        ASSERT_TRUE(app->syncFromStateFile());
        const Desk once = list();
        const Desk twice = list();
        EXPECT_EQ(once, twice);
        EXPECT_EQ(appDesk(), once);
        EXPECT_EQ(once.at(1), (Box{0, 0, 1512, 982}));
        EXPECT_EQ(once.at(2), (Box{1512, 0, 1920, 1080}));
        EXPECT_EQ(once.at(3), (Box{3432, 0, 1200, 1920}));
        EXPECT_EQ(once.at(4), mode[0] == '1' ? (Box{0, -1080, 1920, 1080}) : (Box{0, -1440, 2560, 1440}));
        for (auto a = once.begin(); a != once.end(); ++a)
            for (auto b = std::next(a); b != once.end(); ++b)
                EXPECT_FALSE(overlap(a->second, b->second)) << a->first << " " << a->second << " over " << b->first
                                                            << " " << b->second;
        for (const auto& [id, origin] : storedOrigins())
            EXPECT_EQ(origin, (std::pair{once.at(id).x, once.at(id).y})) << "display " << id << " in the state file";
    }
    EXPECT_EQ(list(), first);
}

// A monitor below the laptop, its right edge in line with the laptop's, changes its
// resolution and back: the two monitors right of the laptop stay where they are, every
// display touches the desk, and the reverse gives back the first desk, in every reader.
TEST_F(DeskProcesses, AModeChangeBelowTheLaptopAndBackGivesTheDeskBack)
{
    worldPath = folder.filePath(QStringLiteral("below.json"));
    QFile file(worldPath);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({ "format": 1, "displays": [
        { "id": 1, "builtIn": true, "modes": [ { "width": 1512, "height": 982, "scale": 2 } ] },
        { "id": 2, "origin": [1512, 0], "modes": [ { "width": 1920, "height": 1080 } ] },
        { "id": 3, "origin": [3432, 0], "rotation": 90, "modes": [ { "width": 1920, "height": 1200 } ] },
        { "id": 4, "origin": [-1048, 982], "modes": [ { "width": 2560, "height": 1440 }, { "width": 1920, "height": 1080 } ] } ] })");
    file.close();

    const Desk first = list();
    ASSERT_EQ(first.size(), 4u);
    for (const char* mode : {"1", "0"}) {
        SCOPED_TRACE(std::string("set-mode 4 ") + mode);
        const ProcessResult r = runTool({QStringLiteral("set-mode"), QStringLiteral("4"), QLatin1String(mode)}, worldPath);
        ASSERT_EQ(r.status, 0) << r.out.toStdString() << r.err.toStdString();
        const Desk desk = list();
        EXPECT_EQ(desk.at(2), (Box{1512, 0, 1920, 1080}));
        EXPECT_EQ(desk.at(3), (Box{3432, 0, 1200, 1920}));
        // The monitor keeps its right edge in line with the laptop's.
        EXPECT_EQ(desk.at(4).x + desk.at(4).width, 1512);
        EXPECT_EQ(desk.at(4).y, 982);
        for (const auto& [id, origin] : storedOrigins())
            EXPECT_EQ(origin, (std::pair{desk.at(id).x, desk.at(id).y})) << "display " << id << " in the state file";
    }
    EXPECT_EQ(list(), first);
}

// A monitor unplugged, a mode changed and back while it is away, the monitor plugged back:
// the monitor beyond it, joined to the laptop meanwhile, goes back to its place in every
// later run, and the arrangement the file holds is the one the person made.
TEST_F(DeskProcesses, AnUnplugWithAWriteMeanwhileGivesTheDeskBackAtTheReplug)
{
    worldPath = folder.filePath(QStringLiteral("row.json"));
    const auto writeWorld = [&](bool aOnline) {
        QFile file(worldPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QStringLiteral(R"({ "format": 1, "displays": [
            { "id": 1, "builtIn": true, "modes": [ { "width": 1512, "height": 982, "scale": 2 },
                                                   { "width": 1800, "height": 1169, "scale": 2 } ] },
            { "id": 2, "origin": [1512, 0], "online": %1, "modes": [ { "width": 1920, "height": 1080 } ] },
            { "id": 3, "origin": [3432, 0], "modes": [ { "width": 1920, "height": 1080 } ] } ] })")
                       .arg(aOnline ? QStringLiteral("true") : QStringLiteral("false"))
                       .toUtf8());
    };
    const auto arranged = [&] {
        QFile f(statePath);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        std::map<int, QJsonArray> out;
        const QJsonObject displays = QJsonDocument::fromJson(f.readAll()).object().value(QStringLiteral("displays")).toObject();
        for (const QString& key : displays.keys())
            out[displays.value(key).toObject().value(QStringLiteral("id")).toInt()] =
                displays.value(key).toObject().value(QStringLiteral("arranged")).toArray();
        return out;
    };
    const auto setMode = [&](const char* display, const char* mode) {
        const ProcessResult r = runTool({QStringLiteral("set-mode"), QLatin1String(display), QLatin1String(mode)}, worldPath);
        EXPECT_EQ(r.status, 0) << r.out.toStdString() << r.err.toStdString();
    };

    writeWorld(true);
    const Desk first = list();
    ASSERT_EQ(first.at(3), (Box{3432, 0, 1920, 1080}));

    writeWorld(false);
    EXPECT_EQ(list().at(3), (Box{1512, 0, 1920, 1080})) << "joined to the laptop while the link is away";
    setMode("1", "1");
    EXPECT_EQ(list().at(3), (Box{1800, 0, 1920, 1080}));
    setMode("1", "0");
    const std::map<int, QJsonArray> stored = arranged();
    // Nothing placed it: it keeps no place of its own that the desk shown without its
    // link could have written.
    ASSERT_EQ(stored.at(3), QJsonArray{});

    writeWorld(true);
    EXPECT_EQ(list(), first);
    EXPECT_EQ(list(), first);
    EXPECT_EQ(arranged(), stored);
    // A write after the replug stores the desk given back.
    setMode("1", "1");
    setMode("1", "0");
    EXPECT_EQ(list(), first);
    for (const auto& [id, origin] : storedOrigins())
        EXPECT_EQ(origin, (std::pair{first.at(id).x, first.at(id).y})) << "display " << id << " in the state file";
    EXPECT_EQ(arranged().at(3), stored.at(3));
}

// Monitors the state file has never recorded, away while a process whose world lacks them
// makes another display main (through the topology service, as the arrangement page does),
// on a fresh state or one that process wrote first: `velmoractl` with the whole world then
// lists every display moved by one vector, and the former main display made main again
// gives the desk back. The desks people met: a monitor right of one above the laptop, and
// a laptop made to follow a home monitor before a day at an office of two monitors.
TEST_F(DeskProcesses, DisplaysNeverRecordedMoveWithEveryChangeOfMain)
{
    const QString writer = QFileInfo(binary).absolutePath() + QStringLiteral("/tests/sim_state_writer");
    ASSERT_TRUE(QFileInfo(writer).isExecutable()) << writer.toStdString();
    const auto write = [&](const QString& name, const QString& json) {
        const QString path = folder.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(json.toUtf8());
        return path;
    };
    const QString laptop = QStringLiteral(R"({ "id": 1, "builtIn": true, "modes": [ { "width": 1512, "height": 982, "scale": 2 } ] })");
    const auto world = [&](const QStringList& displays) {
        return QStringLiteral(R"({ "format": 1, "displays": [ %1 ] })").arg(displays.join(u','));
    };
    const QString wide = QStringLiteral(R"({ "id": 2, "origin": [0, -1440], "modes": [ { "width": 3440, "height": 1440 } ] })");
    const QString side = QStringLiteral(R"({ "id": 3, "origin": [3440, -1692], "modes": [ { "width": 3008, "height": 1692 } ] })");
    const QString home = QStringLiteral(R"({ "id": 4, "origin": [1512, 0], "modes": [ { "width": 1920, "height": 1080 } ] })");
    const QString officeA = QStringLiteral(R"({ "id": 5, "origin": [0, -1440], "modes": [ { "width": 2560, "height": 1440 } ] })");
    const QString officeB = QStringLiteral(R"({ "id": 6, "origin": [2560, -1440], "modes": [ { "width": 1920, "height": 1080 } ] })");
    const QString below = QStringLiteral(R"({ "id": 7, "origin": [-400, 982], "modes": [ { "width": 1920, "height": 1200 } ] })");
    const struct {
        const char* what;
        QStringList without; // the world of the process that makes a display main
        QStringList with;    // the world `velmoractl` lists afterwards
        std::vector<int> made; // the displays made main in turn, each from a fresh state
    } cases[] = {
        {"a monitor right of one above the laptop", {laptop, wide}, {laptop, wide, side}, {2}},
        {"a day at the office after the home monitor was made main", {laptop, home}, {laptop, officeA, officeB}, {4}},
        {"a monitor below the laptop, away", {laptop, wide, side}, {laptop, wide, side, below}, {2, 3}},
        {"two monitors, away", {laptop, below}, {laptop, below, wide, side}, {7}},
    };
    const auto runWriter = [&](const QStringList& args, const QString& worldFile) {
        const QString tool = std::exchange(binary, writer);
        const ProcessResult r = runTool(args, worldFile);
        binary = tool;
        return r;
    };
    for (const auto& c : cases) {
        const QString without = write(QStringLiteral("without.json"), world(c.without));
        worldPath = write(QStringLiteral("with.json"), world(c.with));
        QFile::remove(statePath);
        const Desk whole = list();
        for (const int id : c.made)
            for (const bool writtenBefore : {false, true}) {
                SCOPED_TRACE(std::string(c.what) + ": " + std::to_string(id) + " made main" +
                             (writtenBefore ? ", the file written before" : ", a fresh state"));
                QFile::remove(statePath);
                if (writtenBefore) {
                    const ProcessResult r = runTool({QStringLiteral("set-mode"), QStringLiteral("1"), QStringLiteral("0")}, without);
                    ASSERT_EQ(r.status, 0) << r.err.toStdString();
                }
                const ProcessResult made = runWriter({QStringLiteral("main"), QString::number(id)}, without);
                ASSERT_EQ(made.status, 0) << made.err.toStdString();
                // Made main, a display of the whole world lies at the origin; the laptop
                // stays main where the whole world lacks it. Either way one vector moves
                // every display.
                const int main = whole.count(id) ? id : 1;
                Desk moved = whole;
                for (auto& [other, box] : moved) {
                    box.x -= whole.at(main).x;
                    box.y -= whole.at(main).y;
                }
                const Desk listed = list();
                EXPECT_EQ(listed, moved);
                EXPECT_EQ(list(), listed);
                // The laptop made main again, by a process with the whole world, which
                // writes every display's place (the laptop still main: nothing to write).
                const ProcessResult back = runWriter({QStringLiteral("main"), QStringLiteral("1")}, worldPath);
                ASSERT_EQ(back.status, 0) << back.err.toStdString();
                EXPECT_EQ(list(), whole);
                for (const auto& [other, origin] : storedOrigins()) {
                    if (whole.count(other) && whole.count(id)) {
                        EXPECT_EQ(origin, (std::pair{whole.at(other).x, whole.at(other).y})) << "display " << other;
                    }
                }
                if (HasFailure())
                    return;
            }
    }
}
