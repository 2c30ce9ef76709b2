#include "ExternalChecks.h"
#include "VelmoractlProcess.h"
#include "SimWorldFixture.h"
#include "VelmoraCLI.h"

#include "Core/PersistenceStore.h"
#include "Core/DisplayManager.h"
#include "Overrides/OverrideService.h"
#include "Platform/Dispatch.h"
#include "Platform/Sim/VirtualDisplaySim.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

namespace {

struct CommandRun {
    int status = -1;
    std::string out;
    std::string err;
};

CommandRun runCLI(const QStringList& args)
{
    std::ostringstream out, err;
    CommandRun r;
    r.status = VelmoraCLI::run(args, out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
}

class VirtualCommandsTest : public SimWorldTest {
protected:
    void SetUp() override
    {
        SimWorldTest::SetUp();
        platform::dispatch::discardMainQueue();
    }
    void TearDown() override
    {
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
    const auto before = saved();
    const CommandRun r = runCLI({QStringLiteral("selftest-virtual")});
    EXPECT_EQ(r.status, 0) << r.err;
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
    const QByteArray fileBefore = [&] {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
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
    sim::setVirtualDisplayFaults(world(), {.removalDelaySeconds = 5});
    const CommandRun r = runCLI({QStringLiteral("selftest-virtual")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "FAIL: expected 3 -> 4 -> 3, got 3 -> 4 -> 4\n");
    EXPECT_TRUE(saved().empty());
}

TEST_F(VirtualCommandsTest, StopSignalsRemoveTheScreenAndItsEntry)
{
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
    auto expectedFor = [&](uint32_t id) {
        velmora::DisplayManager::shared().refreshDisplays();
        const auto d = velmora::DisplayManager::shared().display(id);
        return overrides.generateOverridePlistData(*d, overrides.recommendedScales(*d), std::nullopt).toStdString();
    };
    struct Case {
        QStringList args;
        uint32_t display;
    };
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
    useEmptyWorld();
    CommandRun r = runCLI({QStringLiteral("override-preview")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "No online displays found.\n");
    EXPECT_TRUE(r.out.empty());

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
    QFile config(folder.filePath(QStringLiteral("data/Velmora/config.json")));
    ASSERT_TRUE(config.open(QIODevice::ReadOnly));
    EXPECT_EQ(QJsonDocument::fromJson(config.readAll()).object().value(QStringLiteral("virtualDisplays")).toArray(),
              QJsonArray());
    // The screen died with the process.
    EXPECT_NE(tool({QStringLiteral("list")}).out.find("Display ID: 3"), std::string::npos);
    EXPECT_EQ(tool({QStringLiteral("list")}).out.find("Velmora SelfTest"), std::string::npos);
}

TEST_F(VirtualCommandsProcessTest, OverridePreviewIsAValidPropertyListForEveryDefaultDisplay)
{
    for (const char* id : {"1", "2", "3"}) {
        const CommandRun r = tool({QStringLiteral("override-preview"), QString::fromLatin1(id)});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(QByteArray::fromStdString(r.out).endsWith("</plist>\n"));
        bool parsed = false;
        QString error;
        const auto json = externalcheck::parsePlistWithPython(QByteArray::fromStdString(r.out), &parsed, &error);
        if (!json)
            GTEST_SKIP() << "python3 is not installed (CI installs it)";
        EXPECT_TRUE(parsed) << error.toStdString();
        EXPECT_EQ(json->value(QStringLiteral("scale-resolutions")).toArray().size() > 0, true);
        const auto viaLibplist = externalcheck::parsePlistWithLibplist(QByteArray::fromStdString(r.out));
        if (viaLibplist) {
            EXPECT_EQ(*viaLibplist, *json);
        }
    }
}

} // namespace
