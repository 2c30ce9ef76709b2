// Several velmoractl processes change the system at the same moment. Each is held at a
// barrier once it has read the state file, until all have read it, and then all are
// let go together: every one of them writes over a file that changed since it read it,
// which is where a write that merges more than its own change undoes the others'.
#include "VelmoractlProcess.h"

#include "Platform/Foundation.h"
#include "Platform/Sim/DdcMonitor.h"
#include "Platform/Sim/World.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <functional>
#include <vector>

namespace {

using velmoractltest::ProcessResult;

class SimultaneousChanges : public velmoractltest::VelmoractlProcessTest {
protected:
    // Runs each command as its own process (of `program`, velmoractl when empty), all
    // released together from one barrier once every one has read the state file, and
    // returns their results in order. `whileHeld` runs while they all wait there.
    std::vector<ProcessResult> runTogether(const std::vector<QStringList>& commands, const QString& program = {},
                                           const std::function<void()>& whileHeld = {})
    {
        std::vector<HeldRun> runs;
        for (const QStringList& args : commands)
            runs.push_back({args, program});
        return runHeld(runs, {}, whileHeld);
    }

    // Runs each command as its own process, and once all of them have read the state file,
    // lets them go one at a time in `order`, each ending before the next goes. Returns the
    // results in the order of `commands`.
    std::vector<ProcessResult> runOneAfterAnother(const std::vector<QStringList>& commands,
                                                  const std::vector<size_t>& order)
    {
        std::vector<HeldRun> runs;
        for (const QStringList& args : commands)
            runs.push_back({args});
        return runHeld(runs, order);
    }

    // The value `velmoractl ddc <display> get <code>` reads; -1 when it reads none.
    int ddcValue(int display, int code)
    {
        const ProcessResult r = runTool({QStringLiteral("ddc"), QString::number(display), QStringLiteral("get"),
                                         QStringLiteral("0x%1").arg(code, 2, 16, QLatin1Char('0'))});
        static const QRegularExpression current(QStringLiteral(R"(current=(\d+) )"));
        const QRegularExpressionMatch m = current.match(r.out);
        return r.status == 0 && m.hasMatch() ? m.captured(1).toInt() : -1;
    }

    static QStringList ddcSet(int display, int code, int value)
    {
        return {QStringLiteral("ddc"), QString::number(display), QStringLiteral("set"),
                QStringLiteral("0x%1").arg(code, 2, 16, QLatin1Char('0')), QString::number(value)};
    }

    // The number of the mode `velmoractl modes <display>` marks current; -1 when none.
    int currentMode(int display)
    {
        const ProcessResult r = runTool({QStringLiteral("modes"), QString::number(display)});
        static const QRegularExpression current(QStringLiteral(R"(\[(\d+)\][^\n]*\*CURRENT\*)"));
        const QRegularExpressionMatch m = current.match(r.out);
        return r.status == 0 && m.hasMatch() ? m.captured(1).toInt() : -1;
    }
};

struct Write {
    int display, code, value;
};

// Two processes on different codes of one monitor (contrast by name, red gain by
// number, as a person types them), and ten on five codes each of two monitors: every
// value is kept, every round, and every process ends 0.
TEST_F(SimultaneousChanges, DifferentCodesOfOneMonitorAreAllKept)
{
    struct Row {
        const char* name;
        std::vector<Write> writes;
    };
    std::vector<Write> ten;
    const int codes[] = {0x10, 0x12, 0x16, 0x18, 0x1A};
    for (int display : {2, 3})
        for (int i = 0; i < 5; ++i)
            ten.push_back({display, codes[i], display * 10 + i + 1});
    const Row rows[] = {
        {"two on monitor 2", {{2, 0x12, 31}, {2, 0x16, 32}}},
        {"ten on monitors 2 and 3", ten},
    };
    for (const Row& row : rows) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(::testing::Message() << row.name << ", round " << round);
            QFile::remove(statePath);
            std::vector<QStringList> commands;
            for (const Write& w : row.writes)
                commands.push_back(ddcSet(w.display, w.code, w.value));
            if (row.writes.size() == 2) // the first as typed by name
                commands[0] = {QStringLiteral("ddc"), QStringLiteral("2"), QStringLiteral("set"),
                               QStringLiteral("contrast"), QStringLiteral("31")};
            const std::vector<ProcessResult> results = runTogether(commands);
            for (size_t i = 0; i < results.size(); ++i) {
                EXPECT_EQ(results[i].status, 0) << commands[i].join(u' ').toStdString() << ": "
                                                << results[i].err.toStdString();
                EXPECT_TRUE(results[i].out.endsWith(QStringLiteral(": OK\n"))) << results[i].out.toStdString();
            }
            for (const Write& w : row.writes)
                EXPECT_EQ(ddcValue(w.display, w.code), w.value)
                    << "display " << w.display << " code 0x" << std::hex << w.code;
        }
    }
}

// Changes of different values within the sections (two permissions, two displays'
// colour profiles) by processes released together are all kept.
TEST_F(SimultaneousChanges, DifferentValuesOfTheSectionsAreAllKept)
{
    const QString writer = writerProgram();
    ASSERT_TRUE(QFileInfo(writer).isExecutable()) << writer.toStdString();
    const QString profile2 = folder.filePath(QStringLiteral("two.icc")), profile3 = folder.filePath(QStringLiteral("three.icc"));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        QFile::remove(statePath);
        const std::vector<QStringList> commands = {
            {QStringLiteral("screen-recording"), QStringLiteral("on")},
            {QStringLiteral("accessibility"), QStringLiteral("on")},
            {QStringLiteral("profile"), QStringLiteral("2"), profile2},
            {QStringLiteral("profile"), QStringLiteral("3"), profile3},
        };
        const std::vector<ProcessResult> results = runTogether(commands, writer);
        for (size_t i = 0; i < results.size(); ++i)
            EXPECT_EQ(results[i].status, 0) << commands[i].join(u' ').toStdString() << ": " << results[i].err.toStdString();

        QFile file(statePath);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QJsonObject sections = QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("sections")).toObject();
        EXPECT_EQ(sections.value(QStringLiteral("screenRecording")).toObject().value(QStringLiteral("granted")), QJsonValue(true));
        EXPECT_EQ(sections.value(QStringLiteral("accessibility")).toObject().value(QStringLiteral("trusted")), QJsonValue(true));
        const QByteArray profiles = QJsonDocument(sections.value(QStringLiteral("colorsync")).toObject()).toJson();
        EXPECT_TRUE(profiles.contains(profile2.toUtf8())) << profiles.toStdString();
        EXPECT_TRUE(profiles.contains(profile3.toUtf8())) << profiles.toStdString();
    }
}

// Two processes read the state file; the second sets a value and ends, then the first
// sets it back to what both read at their start. The first one's write is the last
// reported done, so it is the value kept, though it leaves the first process's own view
// as it was: for a monitor code and for a display's mode.
TEST_F(SimultaneousChanges, AWriteBackToTheValueReadAtTheStartIsKept)
{
    const QStringList contrast = {QStringLiteral("ddc"), QStringLiteral("2"), QStringLiteral("set"),
                                  QStringLiteral("contrast")};
    const QStringList setMode = {QStringLiteral("set-mode"), QStringLiteral("2")};
    struct Row {
        const char* name;
        QStringList command; // the value is appended
        std::function<int()> read;
        int away;            // the second process's value
        QString reportEnd;   // how its success line ends
    };
    const Row rows[] = {
        {"contrast", contrast, [&] { return ddcValue(2, 0x12); }, 40, QStringLiteral(": OK\n")},
        {"mode", setMode, [&] { return currentMode(2); }, 5, QStringLiteral(" applied to 2.\n")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QFile::remove(statePath);
        const int start = row.read();
        ASSERT_GE(start, 0);
        ASSERT_NE(start, row.away);
        const std::vector<QStringList> commands = {row.command + QStringList{QString::number(start)},
                                                   row.command + QStringList{QString::number(row.away)}};
        const std::vector<ProcessResult> results = runOneAfterAnother(commands, {1, 0});
        for (size_t i = 0; i < results.size(); ++i) {
            EXPECT_EQ(results[i].status, 0) << commands[i].join(u' ').toStdString() << ": "
                                            << results[i].err.toStdString();
            EXPECT_TRUE(results[i].out.endsWith(row.reportEnd)) << results[i].out.toStdString();
        }
        EXPECT_EQ(row.read(), start) << "the value reported set last was not kept";
    }
}

// "Set VCP <code> to <value>" as it reaches a monitor's bus from the app's DDC service.
void setOnTheBus(sim::DdcMonitor& monitor, uint8_t code, uint8_t value)
{
    const uint8_t set[6] = {0x84, 0x03, code, 0x00, value, uint8_t(code ^ value ^ 0xB8)};
    ASSERT_EQ(monitor.handleWrite(monitor.chipAddress(), 0x51, set, 6), 0);
}

// The tool sets monitor 2's contrast beside a process playing the app, which sets the
// same monitor's brightness: while the tool holds what it read, or while the app holds
// what it read before the tool wrote. Both values are kept, in the file and in the
// app's memory once it takes the file over.
TEST_F(SimultaneousChanges, TheToolAndTheAppChangeDifferentCodesOfOneMonitor)
{
    for (const bool appWritesWhileToolWaits : {true, false}) {
        SCOPED_TRACE(appWritesWhileToolWaits ? "the app writes while the tool waits" : "the tool writes first");
        QFile::remove(statePath);
        const std::shared_ptr<sim::World> app = sim::World::createDefault();
        ASSERT_FALSE(app->enablePersistence(statePath).has_value());
        const std::shared_ptr<sim::DdcMonitor> monitor = app->ddcMonitor(2);
        ASSERT_TRUE(monitor);
        const int brightness = appWritesWhileToolWaits ? 33 : 34, contrast = appWritesWhileToolWaits ? 44 : 45;

        const QStringList setContrast = {QStringLiteral("ddc"), QStringLiteral("2"), QStringLiteral("set"),
                                         QStringLiteral("contrast"), QString::number(contrast)};
        std::vector<ProcessResult> results;
        if (appWritesWhileToolWaits) {
            results = runTogether({setContrast}, {}, [&] { setOnTheBus(*monitor, 0x10, uint8_t(brightness)); });
        } else {
            results = runTogether({setContrast});
            setOnTheBus(*monitor, 0x10, uint8_t(brightness));
        }
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].status, 0) << results[0].err.toStdString();
        EXPECT_EQ(app->unsavedChangesReason(), QString());

        EXPECT_EQ(ddcValue(2, 0x10), brightness);
        EXPECT_EQ(ddcValue(2, 0x12), contrast);
        app->syncFromStateFile();
        EXPECT_EQ(monitor->feature(0x10)->current, brightness);
        EXPECT_EQ(monitor->feature(0x12)->current, contrast);
        sim::World::waitForReconfigurationDelivery(10.0);
    }
}

} // namespace
