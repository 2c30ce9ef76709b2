/*
 * Tests the topology-selfcheck command. Most tests install a simulated world of displays, run the
 * command in process through VelmoraCLI::run, and compare its exit status and captured output. The
 * world's call log and CGDisplayIsActive show that no display was switched off. The guard probe is
 * also driven directly through TopologyCommands::probeGuard, using a TopologyService fed from a
 * fixed display list. The last test starts the built velmoractl binary as its own process with a
 * private state file.
 */
#include "TopologyCommands.h"
#include "VelmoraCLI.h"

#include "Core/PrivateAPIBridge.h"
#include "Models/DisplayModels.h"
#include "Topology/TopologyService.h"

#include "Platform/CoreGraphics.h"
#include "Platform/Sim/World.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The six fixture check lines every run prints before its own probe line. Tests match whole output
// as these plus what follows, or only as a prefix through rfind(..., 0) == 0.
const std::string kFixtureLines =
    "[PASS] canDisableDisplay rejects disabling the sole physical display\n"
    "[PASS] canDisableDisplay rejects disabling the sole physical display even when a virtual display is present\n"
    "[PASS] canDisableDisplay allows disabling a virtual display when 1 physical display remains active\n"
    "[PASS] canDisableDisplay allows disabling one physical display when 2 physical displays are active\n"
    "[PASS] canDisableDisplay rejects disabling the only remaining enabled physical display\n"
    "[PASS] mock TopologyService.setEnabled(false) threw cannotDisableLastPhysicalDisplay\n";

// The default built-in display, renamed and made non-rotatable at 0°, so its report line is fixed
// to "isRotationSupported=false, currentRotation=0°".
sim::DisplaySpec builtInDisplay()
{
    sim::DisplaySpec s = sim::defaultBuiltInDisplay();
    s.name = QStringLiteral("Built-in Display");
    s.rotation = 0;
    s.canRotate = false;
    return s;
}

class TopologySelfCheckTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Rounds still being delivered refresh displays on the world's thread, which
        // reads this fixture's clock; let them finish before the clock goes.
        sim::World::waitForReconfigurationDelivery(5.0);
        // Puts back a default world so a later test that installs none does not see this test's
        // displays, faults or call log.
        sim::World::install(sim::World::createDefault());
    }

    // Keeps a handle to the installed world so the test can add displays, set faults and read the
    // call log after installing it.
    void install(std::shared_ptr<sim::World> w)
    {
        world = std::move(w);
        sim::World::install(world);
    }

    // Runs the command with the single topology-selfcheck argument and captures its streams into
    // out and err. Returns the exit status.
    int run()
    {
        std::ostringstream outStream;
        std::ostringstream errStream;
        const int status = VelmoraCLI::run({QStringLiteral("topology-selfcheck")}, outStream, errStream);
        out = outStream.str();
        err = errStream.str();
        return status;
    }

    std::shared_ptr<sim::World> world;
    std::string out;
    std::string err;
};

TEST_F(TopologySelfCheckTest, OneBuiltInDisplayRunsTheRealProbeAndPasses)
{
    install(sim::World::createEmpty());
    world->addDisplay(builtInDisplay());

    // One physical display means the real probe runs on display 1, must be refused as the last
    // physical display, and the run still passes with status 0.
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(out, kFixtureLines +
                       "[PASS] TopologyService.shared.setEnabled(false, for: 1) threw "
                       "cannotDisableLastPhysicalDisplay\n"
                       "Display 1 (Built-in Display): isRotationSupported=false, currentRotation=0°\n"
                       "PASS\n");
    EXPECT_EQ(err, "");
    // The guard refused before any configuration call: the display is still on.
    EXPECT_EQ(world->callCount(QStringLiteral("CGBeginDisplayConfiguration")), 0);
    EXPECT_TRUE(platform::cg::CGDisplayIsActive(1));
}

TEST_F(TopologySelfCheckTest, AVirtualDisplayDoesNotCountAsPhysical)
{
    install(sim::World::createEmpty());
    world->addDisplay(builtInDisplay());
    sim::DisplaySpec screen;
    screen.id = 40;
    screen.name = QStringLiteral("Virtual Screen");
    screen.isVirtual = true;
    screen.vendor = 0x564C;
    screen.model = 1;
    screen.serial = 4242;
    screen.uuid = QUuid::createUuid();
    screen.x = 1512;
    screen.modes = {sim::publicMode(1920, 1080, 2.0f, 60.0)};
    screen.canRotate = true;
    screen.rotation = 90;
    world->addDisplay(screen);

    // The rotatable virtual screen at 90° is listed with its own line, but it is not counted. So
    // the probe still targets display 1, and both displays stay active.
    EXPECT_EQ(run(), 0);
    EXPECT_NE(out.find("[PASS] TopologyService.shared.setEnabled(false, for: 1) threw "
                       "cannotDisableLastPhysicalDisplay\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Display 1 (Built-in Display): isRotationSupported=false, currentRotation=0°\n"
                       "Display 40 (Virtual Screen): isRotationSupported=true, currentRotation=90°\nPASS\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(platform::cg::CGDisplayIsActive(1));
    EXPECT_TRUE(platform::cg::CGDisplayIsActive(40));
}

TEST_F(TopologySelfCheckTest, SeveralWorkingPhysicalDisplaysSkipTheRealProbe)
{
    install(sim::World::createDefault());
    // The default world's third display is disabled, which leaves activePhysicalCount=2. The probe
    // is skipped, yet every display the world holds is still reported.
    world->updateDisplay(3, [](sim::DisplaySpec& s) { s.enabled = false; });
    // Clears the log so the count checked below covers only calls made during run().
    world->clearCallLog();

    EXPECT_EQ(run(), 0);
    EXPECT_EQ(out.rfind(kFixtureLines + "[INFO] Skipping TopologyService.shared.setEnabled guard probe because "
                                        "activePhysicalCount=2\n",
                        0),
              0u)
        << out;
    for (uint32_t id : world->displayIDs())
        EXPECT_NE(out.find("Display " + std::to_string(id) + " ("), std::string::npos) << id;
    EXPECT_TRUE(out.ends_with("°\nPASS\n")) << out;
    EXPECT_EQ(world->callCount(QStringLiteral("CGBeginDisplayConfiguration")), 0);
}

TEST_F(TopologySelfCheckTest, NoDisplayAtAllFails)
{
    install(sim::World::createEmpty());
    // With no display the count is 0, the probe is skipped, no display line is printed, and the
    // run ends FAIL with status 1.
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(out, kFixtureLines +
                       "[INFO] Skipping TopologyService.shared.setEnabled guard probe because activePhysicalCount=0\n"
                       "FAIL\n");
    EXPECT_EQ(err, "");
}

// The real binary on the default world (hermetic state file).
// The guard probe's lines, whole, for each way a faulty guard could answer.
TEST_F(TopologySelfCheckTest, GuardProbeFailureLines)
{
    auto w = sim::World::createEmpty();
    w->addDisplay(builtInDisplay());
    sim::DisplaySpec second = sim::defaultExternal4K();
    second.x = 1512;
    w->addDisplay(second);
    install(w);
    // Builds an entry the service treats as an active external display: online, enabled and
    // active.
    const auto working = [](uint32_t id) {
        velmora::DisplayInfo d;
        d.id = id;
        d.connectionKind = velmora::DisplayConnectionKind::external;
        d.isOnline = d.isEnabled = d.isActive = true;
        return d;
    };
    const velmora::PrivateAPIBridge bridge;
    const std::string subject = "TopologyService.shared.setEnabled(false, for: 2)";
    // Each case gives the list the service sees, the single line probeGuard must print for display
    // 2, and whether it reports a refusal. For example, with only display 2 in the list it is the
    // last physical display, so the guard throws and the probe passes.
    const struct {
        const char* what;
        std::vector<velmora::DisplayInfo> list;
        std::string line;
        bool refused;
    } cases[] = {
        {"sound guard", {working(2)}, "[PASS] " + subject + " threw cannotDisableLastPhysicalDisplay\n", true},
        {"display missing from the list", {}, "[FAIL] " + subject + " threw unexpected error: displayNotFound\n", false},
        {"guard that lets it through", {working(1), working(2)},
         "[FAIL] " + subject + " must throw cannotDisableLastPhysicalDisplay\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The list is captured by value, so each service keeps its case's display list for the
        // whole probe.
        velmora::TopologyService service(bridge, [list = c.list] { return list; });
        std::ostringstream out;
        EXPECT_EQ(TopologyCommands::probeGuard(out, service, 2, subject), c.refused);
        EXPECT_EQ(out.str(), c.line);
    }

    // A failure of the change itself is named by its case and code.
    w->setFaults([](sim::Faults& f) { f.transactions.completeError = 1004; });
    // Display 2 is marked enabled again so the failing change starts from an enabled display,
    // whatever the earlier cases left behind.
    w->updateDisplay(2, [](sim::DisplaySpec& s) { s.enabled = true; });
    velmora::TopologyService failing(bridge, [&] { return std::vector{working(1), working(2)}; });
    std::ostringstream out;
    // Two working displays pass the guard, so the probe reaches the change, reports the failure as
    // configurationFailed(1004), and returns false.
    EXPECT_FALSE(TopologyCommands::probeGuard(out, failing, 2, subject));
    EXPECT_EQ(out.str(), "[FAIL] " + subject + " threw unexpected error: configurationFailed(1004)\n");
}

TEST(TopologySelfCheckBinary, PassesOnTheDefaultWorld)
{
    // The test programs live one folder below the build folder.
    const QString binaryDir = qEnvironmentVariable("VELMORA_TEST_BINARY_DIR",
                                                   QCoreApplication::applicationDirPath() + QStringLiteral("/.."));
    const QString binary = binaryDir + QStringLiteral("/velmoractl");
    ASSERT_TRUE(QFile::exists(binary)) << binary.toStdString();
    QTemporaryDir state;
    ASSERT_TRUE(state.isValid());

    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Without VELMORA_SIM_WORLD the binary runs on its default world. The state path points into a
    // temporary folder so no state file is shared with other runs.
    env.remove(QStringLiteral("VELMORA_SIM_WORLD"));
    env.insert(QStringLiteral("VELMORA_SIM_STATE"), state.filePath(QStringLiteral("sim-state.json")));
    process.setProcessEnvironment(env);
    process.start(binary, {QStringLiteral("topology-selfcheck")});
    // Allows up to 60 seconds. A run that does not end in time fails here instead of hanging the
    // suite.
    ASSERT_TRUE(process.waitForFinished(60000));
    const std::string stdoutText = process.readAllStandardOutput().toStdString();
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0) << stdoutText;
    EXPECT_EQ(process.readAllStandardError().toStdString(), "");
    // The default world has three active physical displays, so the binary skips the real probe and
    // reports activePhysicalCount=3 right after the fixture lines.
    EXPECT_EQ(stdoutText.rfind(kFixtureLines + "[INFO] Skipping TopologyService.shared.setEnabled guard probe "
                                               "because activePhysicalCount=3\n",
                               0),
              0u)
        << stdoutText;
    EXPECT_NE(stdoutText.find("\nDisplay 1 ("), std::string::npos) << stdoutText;
    EXPECT_TRUE(stdoutText.ends_with("°\nPASS\n")) << stdoutText;
}

} // namespace
