/*
 * Tests the selftest-virtual and override-preview commands in two ways: in this process through
 * VelmoraCLI::run against the simulated world, and as the built velmoractl through
 * VelmoractlProcessTest. The in-process tests set faults on the simulated virtual displays, or
 * post work to the main dispatch queue that runs while the self-test waits for the new screen.
 * They then check the printed text, the exit status, the saved virtualDisplays list and the
 * world's remaining virtual displays. The process tests read the configuration file the tool wrote
 * in the temporary data folder and check the preview with outside property-list parsers.
 */
#include "ExternalChecks.h"
#include "FullDisk.h"
#include "VelmoractlProcess.h"
#include "SimWorldFixture.h"
#include "VelmoraCLI.h"

#include "Core/PersistenceStore.h"
#include "Core/DisplayManager.h"
#include "Overrides/OverrideService.h"
#include "Platform/Dispatch.h"
#include "Platform/Sim/VirtualDisplaySim.h"
#include "Virtual/VirtualDisplayService.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

namespace {

// Result of one in-process run; status stays -1 only if run never assigns it.
struct CommandRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Captures the command's output and error text in string streams instead of the terminal, so tests
// compare exact strings.
CommandRun runCLI(const QStringList& args)
{
    std::ostringstream out, err;
    CommandRun r;
    r.status = VelmoraCLI::run(args, out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
}

// In-process fixture over the simulated world; saved() reads the virtual display list the shared
// store holds at the moment of the call.
class VirtualCommandsTest : public SimWorldTest {
protected:
    void SetUp() override
    {
        SimWorldTest::SetUp();
        // Drops work queued before this test, so only work the test posts runs while the command
        // waits.
        platform::dispatch::discardMainQueue();
    }
    void TearDown() override
    {
        // Drops anything the test posted that the command never ran, so it cannot fire in a later
        // test.
        platform::dispatch::discardMainQueue();
        SimWorldTest::TearDown();
    }
    static std::vector<velmora::VirtualDisplayConfig> saved()
    {
        return velmora::PersistenceStore::shared().config().virtualDisplays;
    }
};

TEST_F(VirtualCommandsTest, SelfTestPassesAndLeavesNoEntry)
{
    // Snapshot taken before the run; the self-test must leave the saved list equal to it.
    const auto before = saved();
    const CommandRun r = runCLI({QStringLiteral("selftest-virtual")});
    EXPECT_EQ(r.status, 0) << r.err;
    // Counts go 3 (the default world's displays), 4 after creation, 3 after removal; the UUID must
    // be upper-case 8-4-4-4-12 hex, and the anchors allow no other line.
    static const QRegularExpression expected(QStringLiteral(
        "^CGGetOnlineDisplayList BEFORE: 3\n"
        "Created Virtual Display ID: \\d+ \\(UUID: [0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\)\n"
        "CGGetOnlineDisplayList AFTER: 4\n"
        "Virtual Display Modes: modes=\\d+, hidpi=\\d+, current=1920x1080@60 Hz HiDPI\n"
        "CGGetOnlineDisplayList AFTER DESTROY: 3\n"
        "PASS: virtual display online count 3 -> 4 -> 3\n$"));
    EXPECT_TRUE(expected.match(QString::fromStdString(r.out)).hasMatch()) << r.out;
    EXPECT_TRUE(r.err.empty());
    EXPECT_EQ(saved(), before);
    EXPECT_TRUE(sim::virtualDisplays(world()).empty());
}

TEST_F(VirtualCommandsTest, SelfTestReportsARefusedScreen)
{
    const QString file = velmora::PersistenceStore::shared().configFilePath();
    // An absent file reads as an empty array, so the byte comparison also holds when no file
    // existed before or after.
    const QByteArray fileBefore = [&] {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    // A refused creation stops the run after the first count line with status 1, and the file must
    // be byte-for-byte unchanged.
    sim::setVirtualDisplayFaults(world(), {.creationFails = true});
    const CommandRun r = runCLI({QStringLiteral("selftest-virtual")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "CGGetOnlineDisplayList BEFORE: 3\n");
    EXPECT_EQ(r.err, "FAIL: VirtualDisplayService failed to create 1920x1080@60 HiDPI virtual display.\n");
    QFile f(file);
    EXPECT_EQ(f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray(), fileBefore);
}

TEST_F(VirtualCommandsTest, SelfTestFailsWhenTheScreenOutlivesItsRemoval)
{
    // The screen stays online past the check after removal, so the third count reads 4; its saved
    // entry is still removed.
    sim::setVirtualDisplayFaults(world(), {.removalDelaySeconds = 5});
    const CommandRun r = runCLI({QStringLiteral("selftest-virtual")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "FAIL: expected 3 -> 4 -> 3, got 3 -> 4 -> 4\n");
    EXPECT_TRUE(saved().empty());
}

// The test promises the configuration file the list it held before. When the disk fills
// up while it runs, its entry cannot be removed again: the run says FAIL, names the entry
// and the file, and ends with 1, although the display counts were right.
TEST_F(VirtualCommandsTest, SelfTestFailsWhenItsEntryCannotLeaveTheFile)
{
    const auto before = saved();
    QString id;
    {
        // The disk fills through a file-size limit while the self-test runs; it goes back to
        // normal when this block ends.
        testsupport::FullDisk disk{testsupport::FullDisk::FileSizeLimit{}};
        ASSERT_TRUE(disk.valid());
        // Runs while the test waits for the new screen to settle, after its entry was saved.
        platform::dispatch::postToMain([&disk] { disk.fill(); });
        const CommandRun r = runCLI({QStringLiteral("selftest-virtual")});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("CGGetOnlineDisplayList AFTER DESTROY: 3\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("PASS"), std::string::npos) << r.out;
        static const QRegularExpression uuid(QStringLiteral("\\(UUID: ([0-9A-F-]{36})\\)"));
        // The UUID comes from the "Created" line; the removal after the block needs it.
        id = uuid.match(QString::fromStdString(r.out)).captured(1);
        ASSERT_FALSE(id.isEmpty()) << r.out;
        EXPECT_EQ(r.err, QStringLiteral("FAIL: the self-test's saved entry (UUID: %1) could not be removed from the "
                                        "configuration file %2.\n")
                             .arg(id, velmora::PersistenceStore::shared().configFilePath())
                             .toStdString());
        // Exactly one entry is left over, the self-test's own, while the screen itself is gone
        // from the world.
        ASSERT_EQ(saved().size(), before.size() + 1);
        EXPECT_EQ(saved().back().name, QStringLiteral("Velmora SelfTest"));
        EXPECT_TRUE(sim::virtualDisplays(world()).empty());
    }
    // With room again the entry goes, for the tests that follow.
    EXPECT_TRUE(velmora::VirtualDisplayService::shared().destroyVirtualDisplay(QUuid::fromString(id)));
    // Back to the snapshot, so later tests start from the same list.
    EXPECT_EQ(saved(), before);
}

TEST_F(VirtualCommandsTest, StopSignalsRemoveTheScreenAndItsEntry)
{
    // Each signal gets its own run; the status is 128 plus the signal number, and output stops
    // after "Created", before any AFTER count.
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        // Delivered while the test waits for the new screen to settle.
        platform::dispatch::postToMain([signal] { std::raise(signal); });
        const CommandRun r = runCLI({QStringLiteral("selftest-virtual")});
        EXPECT_EQ(r.status, 128 + signal);
        EXPECT_NE(r.out.find("Created Virtual Display ID"), std::string::npos);
        EXPECT_EQ(r.out.find("AFTER:"), std::string::npos);
        EXPECT_EQ(r.err, "Interrupted: the self-test display was removed.\n");
        EXPECT_TRUE(saved().empty());
        EXPECT_TRUE(sim::virtualDisplays(world()).empty());
    }
}

TEST_F(VirtualCommandsTest, OverridePreviewPrintsExactlyTheGeneratedList)
{
    velmora::OverrideService& overrides = velmora::OverrideService::shared();
    // Builds the expected text the way the command should: refresh the displays, then generate the
    // plist with the display's recommended scales and std::nullopt as the third argument.
    auto expectedFor = [&](uint32_t id) {
        velmora::DisplayManager::shared().refreshDisplays();
        const auto d = velmora::DisplayManager::shared().display(id);
        return overrides.generateOverridePlistData(*d, overrides.recommendedScales(*d), std::nullopt).toStdString();
    };
    struct Case {
        QStringList args;
        uint32_t display;
    };
    // Each valid id selects its display and extra arguments are ignored; 999, "abc", "" and "-2"
    // all fall back to display 1.
    const Case cases[] = {
        {{}, 1},
        {{QStringLiteral("2")}, 2},
        {{QStringLiteral("3"), QStringLiteral("ignored")}, 3},
        {{QStringLiteral("999")}, 1},
        {{QStringLiteral("abc")}, 1},
        {{QStringLiteral("")}, 1},
        {{QStringLiteral("-2")}, 1},
    };
    for (const Case& c : cases) {
        const CommandRun r = runCLI(QStringList{QStringLiteral("override-preview")} + c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, expectedFor(c.display)) << c.args.join(' ').toStdString();
        EXPECT_TRUE(r.err.empty());
    }
}

TEST_F(VirtualCommandsTest, OverridePreviewFailures)
{
    // With no displays the command fails before printing anything on stdout.
    useEmptyWorld();
    CommandRun r = runCLI({QStringLiteral("override-preview")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "No online displays found.\n");
    EXPECT_TRUE(r.out.empty());

    // An external display with vendor and model 0 makes generation fail; the generator's message
    // reaches stderr after the "Error generating override plist:" prefix.
    sim::DisplaySpec anonymous = simtest::externalDisplay(7);
    anonymous.vendor = 0;
    anonymous.model = 0;
    world().addDisplay(anonymous);
    r = runCLI({QStringLiteral("override-preview")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error generating override plist: 无法生成显示覆盖配置：缺少有效的 VendorID 或 ProductID。\n");
}

// ------------------------------------------------------------------ the built tool

class VirtualCommandsProcessTest : public velmoractltest::VelmoractlProcessTest {
protected:
    // Runs the built tool on the default world and converts its text to std::string, so these
    // tests reuse CommandRun.
    CommandRun tool(const QStringList& args)
    {
        const velmoractltest::ProcessResult r = runTool(args);
        return {r.status, r.out.toStdString(), r.err.toStdString()};
    }
};

TEST_F(VirtualCommandsProcessTest, SelfTestPassesAndTheConfigurationKeepsNoTestEntry)
{
    const CommandRun r = tool({QStringLiteral("selftest-virtual")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("PASS: virtual display online count 3 -> 4 -> 3\n"), std::string::npos) << r.out;
    // The fixture sets XDG_DATA_HOME to folder/data, so the tool's configuration lands here.
    QFile config(folder.filePath(QStringLiteral("data/Velmora/config.json")));
    ASSERT_TRUE(config.open(QIODevice::ReadOnly));
    EXPECT_EQ(QJsonDocument::fromJson(config.readAll()).object().value(QStringLiteral("virtualDisplays")).toArray(),
              QJsonArray());
    // The screen died with the process.
    EXPECT_NE(tool({QStringLiteral("list")}).out.find("Display ID: 3"), std::string::npos);
    // The self-test's name must not appear among the listed displays.
    EXPECT_EQ(tool({QStringLiteral("list")}).out.find("Velmora SelfTest"), std::string::npos);
}

// The tool on a full data folder with room for one save (the configuration and the
// dates of its settings beside it, a page each): the test's entry is saved, and its
// removal cannot be. The run fails and says why; the file (the only save there was room
// for) still holds the entry, as the tool reports.
TEST_F(VirtualCommandsProcessTest, SelfTestOnAFullDataFolderFailsAndNamesTheEntryLeft)
{
    testsupport::FullDisk disk(12);
    ASSERT_TRUE(disk.valid());
    if (!disk.isTmpfs())
        GTEST_SKIP() << "no tmpfs can be mounted here; VirtualCommandsTest.SelfTestFailsWhenItsEntryCannotLeaveTheFile "
                        "makes the same failure with a file-size limit";
    // Filling first and then freeing two pages leaves only those pages free.
    disk.fill();
    ASSERT_TRUE(disk.releasePage());
    ASSERT_TRUE(disk.releasePage());
    const velmoractltest::ProcessResult r =
        runTool({QStringLiteral("selftest-virtual")}, {},
                [&](QProcess&, QProcessEnvironment& env) { env.insert(QStringLiteral("XDG_DATA_HOME"), disk.path()); });
    EXPECT_EQ(r.status, 1) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("CGGetOnlineDisplayList AFTER DESTROY: 3\n"))) << r.out.toStdString();
    EXPECT_FALSE(r.out.contains(QStringLiteral("PASS"))) << r.out.toStdString();
    static const QRegularExpression uuid(QStringLiteral("\\(UUID: ([0-9A-F-]{36})\\)"));
    const QString id = uuid.match(r.out).captured(1);
    ASSERT_FALSE(id.isEmpty()) << r.out.toStdString();
    const QString file = disk.path() + QStringLiteral("/Velmora/config.json");
    // Expected stderr is exactly two lines: a warning that a change was not saved, then the FAIL
    // line naming the UUID and file.
    const QStringList err = r.err.split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(err.size(), 2) << r.err.toStdString();
    EXPECT_TRUE(err[0].contains(QStringLiteral("a configuration change was not saved"))) << r.err.toStdString();
    EXPECT_EQ(err[1], QStringLiteral("FAIL: the self-test's saved entry (UUID: %1) could not be removed from the "
                                     "configuration file %2.")
                          .arg(id, file));
    QFile config(file);
    ASSERT_TRUE(config.open(QIODevice::ReadOnly));
    const QJsonArray entries =
        QJsonDocument::fromJson(config.readAll()).object().value(QStringLiteral("virtualDisplays")).toArray();
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].toObject().value(QStringLiteral("name")).toString(), QStringLiteral("Velmora SelfTest"));
    // The output prints the UUID in upper case, so the stored id is upper-cased before comparing.
    EXPECT_EQ(entries[0].toObject().value(QStringLiteral("id")).toString().toUpper(), id);
}

TEST_F(VirtualCommandsProcessTest, OverridePreviewIsAValidPropertyListForEveryDefaultDisplay)
{
    // Each of the default world's three displays.
    for (const char* id : {"1", "2", "3"}) {
        const CommandRun r = tool({QStringLiteral("override-preview"), QString::fromLatin1(id)});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(QByteArray::fromStdString(r.out).endsWith("</plist>\n"));
        bool parsed = false;
        QString error;
        const auto json = externalcheck::parsePlistWithPython(QByteArray::fromStdString(r.out), &parsed, &error);
        // No parsed result means python3 is missing, and the whole test is skipped.
        if (!json)
            GTEST_SKIP() << "python3 is not installed (CI installs it)";
        EXPECT_TRUE(parsed) << error.toStdString();
        EXPECT_EQ(json->value(QStringLiteral("scale-resolutions")).toArray().size() > 0, true);
        // The libplist check runs only where libplist is available; when it does, its reading must
        // equal Python's.
        const auto viaLibplist = externalcheck::parsePlistWithLibplist(QByteArray::fromStdString(r.out));
        if (viaLibplist) {
            EXPECT_EQ(*viaLibplist, *json);
        }
    }
}

} // namespace
