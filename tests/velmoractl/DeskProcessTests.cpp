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
#include <ostream>
#include <utility>
#include <vector>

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

    // The state file's records of displays, by display ID.
    std::map<int, QJsonObject> storedRecords()
    {
        QFile f(statePath);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        std::map<int, QJsonObject> out;
        const QJsonObject displays = QJsonDocument::fromJson(f.readAll()).object().value(QStringLiteral("displays")).toObject();
        for (const QString& key : displays.keys())
            out[displays.value(key).toObject().value(QStringLiteral("id")).toInt()] = displays.value(key).toObject();
        return out;
    }

    // The origins the state file holds, by display ID.
    std::map<int, std::pair<int, int>> storedOrigins()
    {
        std::map<int, std::pair<int, int>> out;
        for (const auto& [id, record] : storedRecords()) {
            const QJsonArray origin = record.value(QStringLiteral("origin")).toArray();
            if (origin.size() == 2)
                out[id] = {origin[0].toInt(), origin[1].toInt()};
        }
        return out;
    }

    // Whether the state file records a place in the arrangement of display `id` (a record
    // without one, or with `"arranged": null`, leaves its place to be derived).
    bool placeRecorded(int id)
    {
        const auto records = storedRecords();
        const auto it = records.find(id);
        return it != records.end() && !it->second.value(QStringLiteral("arranged")).isUndefined() &&
               !it->second.value(QStringLiteral("arranged")).isNull();
    }

    // Writes world file `name` of the displays given (JSON objects).
    QString writeWorld(const QString& name, const QStringList& displays)
    {
        const QString path = folder.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QStringLiteral(R"({ "format": 1, "displays": [ %1 ] })").arg(displays.join(u',')).toUtf8());
        return path;
    }
};

// The laptop with a larger mode 1; a wide monitor above it and one right of that, their
// bottoms flush; a monitor at home right of the laptop; one at an office above the laptop,
// 524 points left of its left edge.
const QString kLaptop = QStringLiteral(R"({ "id": 1, "builtIn": true, "modes": [
    { "width": 1512, "height": 982, "scale": 2 }, { "width": 1800, "height": 1169, "scale": 2 } ] })");
const QString kWide = QStringLiteral(R"({ "id": 2, "origin": [0, -1440], "modes": [ { "width": 3440, "height": 1440 } ] })");
const QString kSide = QStringLiteral(R"({ "id": 3, "origin": [3440, -1692], "modes": [ { "width": 3008, "height": 1692 } ] })");
const QString kHome = QStringLiteral(R"({ "id": 2, "origin": [1512, 0], "modes": [ { "width": 1920, "height": 1080 } ] })");
const QString kOfficeA = QStringLiteral(R"({ "id": 3, "origin": [-524, -1440], "modes": [ { "width": 2560, "height": 1440 } ] })");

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
    const QString writer = writerProgram();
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
        return runProgram(writer, args, worldFile);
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

// Wide made main by a process whose world lacks Side while velmoractl, whose world has
// Side, sets a mode the laptop has: both read a fresh state before either writes, and
// whichever writes first (each order forced, or both let go together), Side, which
// nothing placed, lists moved with the rest and has no place of its own in the file,
// whose origins a later write with Side gives as listed.
TEST_F(DeskProcesses, AChangeOfMainMeetingAWriteOfAnotherWorldMovesEveryDisplay)
{
    ASSERT_TRUE(QFileInfo(writerProgram()).isExecutable()) << writerProgram().toStdString();
    const QString without = writeWorld(QStringLiteral("without-side.json"), {kLaptop, kWide});
    worldPath = writeWorld(QStringLiteral("with-side.json"), {kLaptop, kWide, kSide});
    const std::vector<HeldRun> runs = {
        {{QStringLiteral("main"), QStringLiteral("2")}, writerProgram(), without},
        {{QStringLiteral("set-mode"), QStringLiteral("1"), QStringLiteral("0")}, {}, worldPath},
    };
    const Desk moved = {{1, {0, 1440, 1512, 982}}, {2, {0, 0, 3440, 1440}}, {3, {3440, -252, 3008, 1692}}};
    const struct {
        const char* what;
        std::vector<size_t> order; // into `runs`; none: let go together
        int rounds;
    } cases[] = {
        {"velmoractl writes between the other's read and its write", {1, 0}, 2},
        {"Wide made main between velmoractl's read and its write", {0, 1}, 2},
        {"both let go together", {}, 5},
    };
    for (const auto& c : cases)
        for (int round = 0; round < c.rounds; ++round) {
            SCOPED_TRACE(::testing::Message() << c.what << ", round " << round);
            QFile::remove(statePath);
            const std::vector<ProcessResult> results = runHeld(runs, c.order);
            for (size_t i = 0; i < results.size(); ++i)
                ASSERT_EQ(results[i].status, 0) << runs[i].args.join(u' ').toStdString() << ": " << results[i].err.toStdString();
            const Desk listed = list();
            EXPECT_EQ(listed, moved);
            EXPECT_EQ(list(), listed);
            EXPECT_FALSE(placeRecorded(3)) << "Side has a place of its own in the state file";
            // Side's origin in the file is output only, written by a process that has Side:
            // one written last without it may have left it behind. Another write with Side
            // puts every origin where the desk has it.
            const ProcessResult again = runTool({QStringLiteral("set-mode"), QStringLiteral("1"), QStringLiteral("0")}, worldPath);
            ASSERT_EQ(again.status, 0) << again.err.toStdString();
            EXPECT_EQ(list(), moved);
            for (const auto& [id, origin] : storedOrigins())
                EXPECT_EQ(origin, (std::pair{moved.at(id).x, moved.at(id).y})) << "display " << id << " in the state file";
            EXPECT_FALSE(placeRecorded(3)) << "Side has a place of its own in the state file after another write";
            if (HasFailure())
                return;
        }
}

// A day at home, then a day at an office whose monitor the system never showed: at home
// the laptop gets its larger mode from velmoractl and the arrangement is changed as the
// arrangement page changes it (each day one way); at the office, OfficeA lists above the
// laptop, 524 points left of its left edge, as the world has it, before and after a write
// there, and has no place of its own in the file until one is applied to it.
TEST_F(DeskProcesses, AnOfficeMonitorNeverSeenStaysBesideTheLaptopAfterADayAtHome)
{
    ASSERT_TRUE(QFileInfo(writerProgram()).isExecutable()) << writerProgram().toStdString();
    const QString home = writeWorld(QStringLiteral("home.json"), {kLaptop, kHome});
    worldPath = writeWorld(QStringLiteral("office.json"), {kLaptop, kOfficeA});
    const QString writer = writerProgram();
    struct Step {
        QString program; // velmoractl when empty
        QStringList args;
    };
    const Step grown{{}, {QStringLiteral("set-mode"), QStringLiteral("1"), QStringLiteral("1")}};
    const Step homeMain{writer, {QStringLiteral("main"), QStringLiteral("2")}};
    const struct {
        const char* what;
        std::vector<Step> steps;
        std::pair<int, int> home; // Home's place from the laptop's, the day done
    } days[] = {
        {"Home made main, its Y typed 100 and applied",
         {grown, homeMain, {writer, {QStringLiteral("layout"), QStringLiteral("1=-1800,0"), QStringLiteral("2=0,100")}}},
         {1800, 100}},
        {"Home made main, the laptop's Y typed -300 and applied",
         {grown, homeMain, {writer, {QStringLiteral("layout"), QStringLiteral("1=-1800,-300"), QStringLiteral("2=0,0")}}},
         {1800, 300}},
        {"Home made main, its Y typed 100 and applied, the laptop made main again",
         {grown, homeMain, {writer, {QStringLiteral("layout"), QStringLiteral("1=-1800,0"), QStringLiteral("2=0,100")}},
          {writer, {QStringLiteral("main"), QStringLiteral("1")}}},
         {1800, 100}},
    };
    const auto fromLaptop = [](const Desk& desk, int id) {
        return std::pair{desk.at(id).x - desk.at(1).x, desk.at(id).y - desk.at(1).y};
    };
    for (const auto& day : days) {
        SCOPED_TRACE(day.what);
        QFile::remove(statePath);
        for (const Step& step : day.steps) {
            const ProcessResult r = runProgram(step.program.isEmpty() ? binary : step.program, step.args, home);
            ASSERT_EQ(r.status, 0) << step.args.join(u' ').toStdString() << ": " << r.err.toStdString();
        }
        const ProcessResult atHome = runTool({QStringLiteral("list")}, home);
        ASSERT_EQ(fromLaptop(listedDesk(atHome.out), 2), day.home) << "the day at home did not go as planned";

        const Desk office = list();
        ASSERT_EQ(office.size(), 2u);
        EXPECT_EQ(office.at(1).width, 1800);
        EXPECT_EQ(fromLaptop(office, 3), (std::pair{-524, -1440})) << "OfficeA at " << office.at(3);
        EXPECT_EQ(office.at(3).width, 2560);
        // A write at the office (the laptop's mode as it is) keeps that desk and leaves
        // OfficeA's place to be derived.
        const ProcessResult write = runTool({QStringLiteral("set-mode"), QStringLiteral("1"), QStringLiteral("1")}, worldPath);
        ASSERT_EQ(write.status, 0) << write.err.toStdString();
        EXPECT_EQ(list(), office);
        for (const auto& [id, origin] : storedOrigins()) {
            if (office.count(id)) {
                EXPECT_EQ(origin, (std::pair{office.at(id).x, office.at(id).y})) << "display " << id << " in the state file";
            }
        }
        EXPECT_FALSE(placeRecorded(3)) << "OfficeA has a place of its own in the state file";
        // OfficeA moved to above the laptop's left edge gets a place of its own.
        const ProcessResult placed = runProgram(
            writer,
            {QStringLiteral("layout"), QStringLiteral("1=%1,%2").arg(office.at(1).x).arg(office.at(1).y),
             QStringLiteral("3=%1,%2").arg(office.at(1).x).arg(office.at(1).y - 1440)},
            worldPath);
        ASSERT_EQ(placed.status, 0) << placed.err.toStdString();
        EXPECT_EQ(fromLaptop(list(), 3), (std::pair{0, -1440}));
        EXPECT_TRUE(placeRecorded(3)) << "OfficeA placed, without a place of its own in the state file";
        if (HasFailure())
            return;
    }
}
