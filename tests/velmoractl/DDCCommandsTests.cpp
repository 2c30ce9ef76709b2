// `velmoractl ddc ...`: the argument forms with their exact messages and statuses,
// the result lines against the simulated default world, and a value that survives
// into a new process.
#include "DDCCommands.h"
#include "VelmoraCLI.h"

#include "Hardware/DDCService.h"
#include "Platform/Clock.h"
#include "Platform/Sim/DdcMonitor.h"
#include "Platform/Sim/World.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <sstream>

namespace {

const std::string kUsage = "Usage:\n"
                           "  velmoractl ddc <displayID> get <vcpCodeOrName>\n"
                           "  velmoractl ddc <displayID> set <vcpCodeOrName> <value>\n"
                           "  velmoractl ddc probe <displayID>\n";

struct Result {
    int status;
    std::string out;
    std::string err;
};

Result ddc(QStringList args)
{
    std::ostringstream out, err;
    args.prepend(QStringLiteral("ddc"));
    const int status = VelmoraCLI::run(args, out, err);
    return {status, out.str(), err.str()};
}

class DDCCommandsTest : public ::testing::Test {
protected:
    // Every test starts from the default simulated world. Display 2 is seeded with brightness
    // (0x10) at 50 of 100, and with VCP 0xDF at 0x0201, which reads back as 513 of 65535 in the
    // result lines.
    void SetUp() override
    {
        world = sim::World::createDefault();
        sim::World::install(world);
        // The shared service outlives the test's world: point it at this one.
        velmora::DDCService::shared().refreshServiceCache(world->displayIDs());
        world->ddcMonitor(2)->setFeature(0x10, {0, 100, 50});
        world->ddcMonitor(2)->setFeature(0xDF, {0, 0xFFFF, 0x0201});
    }
    void TearDown() override
    {
        // Reconfiguration deliveries from the test are awaited, with a limit of 5.0, before the
        // empty world replaces this one, so later tests start with no displays.
        sim::World::waitForReconfigurationDelivery(5.0);
        sim::World::install(sim::World::createEmpty());
    }

    // The clock is declared before the world, so it is constructed first and destroyed after the
    // world.
    platform::clock::ScopedVirtualClock clock;
    std::shared_ptr<sim::World> world;
};

} // namespace

// The table pins down several rules. Input with no displayID, or no subcommand after a valid ID,
// gets the full usage on stdout. A bad ID or unknown subcommand also gets the full usage, with the
// reason on stderr. Errors after a valid subcommand get only that subcommand's one-line usage on
// stderr. As the first word, "probe" matches only in lowercase, so "PROBE" is taken as a display
// ID. Subcommands after an ID are lowercased, which is why "Reset" is reported as "reset". IDs are
// not trimmed (" 2" fails) and must fit 32 bits (4294967296 fails). Values must fit 16 bits (70000
// fails).
TEST_F(DDCCommandsTest, ArgumentErrorsGiveExactMessagesAndStatus1)
{
    const std::string getUsage = "Usage: velmoractl ddc <displayID> get <vcpCodeOrName>\n";
    const std::string setUsage = "Usage: velmoractl ddc <displayID> set <vcpCodeOrName> <value>\n";
    const std::string probeUsage = "Usage: velmoractl ddc probe <displayID>\n";
    const struct {
        QStringList args;
        std::string out;
        std::string err;
    } cases[] = {
        {{}, kUsage, ""},
        {{"2"}, kUsage, ""},
        {{"probe"}, "", probeUsage},
        {{"probe", "x"}, "", probeUsage},
        {{"probe", "-1"}, "", probeUsage},
        {{"PROBE", "2"}, kUsage, "Invalid displayID: PROBE\n"},
        {{"abc", "get", "brightness"}, kUsage, "Invalid displayID: abc\n"},
        {{"-2", "get", "brightness"}, kUsage, "Invalid displayID: -2\n"},
        {{"4294967296", "get", "brightness"}, kUsage, "Invalid displayID: 4294967296\n"},
        {{" 2", "get", "brightness"}, kUsage, "Invalid displayID:  2\n"},
        {{"", "get"}, kUsage, "Invalid displayID: \n"},
        {{"2", "get"}, "", getUsage},
        {{"2", "get", "zz"}, "", getUsage},
        {{"2", "get", "0x"}, "", getUsage},
        {{"2", "get", "0x100"}, "", getUsage},
        {{"2", "get", "gain"}, "", getUsage},
        {{"2", "set", "brightness"}, "", setUsage},
        {{"2", "set", "brightness", "70000"}, "", setUsage},
        {{"2", "set", "brightness", "-5"}, "", setUsage},
        {{"2", "set", "brightness", "0x"}, "", setUsage},
        {{"2", "set", "bogus", "5"}, "", setUsage},
        {{"2", "Reset"}, kUsage, "Unknown ddc subcommand: reset\n"},
    };
    // The joined arguments label each failing expectation, so a broken row can be found in the
    // output.
    for (const auto& c : cases) {
        const Result r = ddc(c.args);
        const QString what = c.args.join(u' ');
        EXPECT_EQ(r.status, 1) << what.toStdString();
        EXPECT_EQ(r.out, c.out) << what.toStdString();
        EXPECT_EQ(r.err, c.err) << what.toStdString();
    }
}

// VCP codes are always read as hexadecimal, with an optional 0x and sign. Surrounding whitespace
// is trimmed and names are case-insensitive. Codes above 0xFF are rejected. "-0" is accepted as 0,
// but "-1" is not. Values go through parseUInt16, which reads decimal unless prefixed 0x/0X, so
// "65535" and "0XFFFF" are equal and 65536 is out of range.
TEST(DDCCommandsParsing, CodesNamesAndValues)
{
    using DDCCommands::parseUInt16;
    using DDCCommands::parseVCPCode;
    const auto code = [](const char* text) { return parseVCPCode(QString::fromUtf8(text)); };
    for (const char* same : {"brightness", " Brightness ", "10", "0x10", "0X10\n", "+10"}) {
        ASSERT_TRUE(code(same)) << same;
        EXPECT_EQ(code(same)->first, 0x10) << same;
        EXPECT_EQ(code(same)->second, QStringLiteral("亮度 (Brightness)")) << same;
    }
    // "16" means 0x16 (22), unlike parseUInt16, where "16" would be sixteen.
    EXPECT_EQ(code("16")->first, 0x16); // hexadecimal, not decimal
    // A code with no name is labelled "VCP 0x" plus two uppercase hex digits, as "0x0a" becoming
    // "VCP 0x0A" shows.
    EXPECT_EQ(code("0xdf")->second, QStringLiteral("VCP 0xDF"));
    EXPECT_EQ(code("DF")->first, 0xDF);
    EXPECT_EQ(code("0x0a")->second, QStringLiteral("VCP 0x0A"));
    EXPECT_EQ(code("-0")->first, 0x00);
    for (const char* bad : {"zz", "0x", "", "  ", "0x100", "-1", "0x-", "1 0"})
        EXPECT_FALSE(code(bad)) << bad;

    EXPECT_EQ(parseUInt16(QStringLiteral("0x40")), 64);
    EXPECT_EQ(parseUInt16(QStringLiteral(" 65535 ")), 65535);
    EXPECT_EQ(parseUInt16(QStringLiteral("0XFFFF")), 65535);
    EXPECT_EQ(parseUInt16(QStringLiteral("+7")), 7);
    for (const char* bad : {"65536", "0x10000", "", "0x", "ten", "1.5", "-1"})
        EXPECT_FALSE(parseUInt16(QString::fromUtf8(bad))) << bad;

    // Display IDs take an optional sign: "-0" is 0 and "+4294967295" is the largest 32-bit value,
    // but a sign alone is rejected.
    EXPECT_EQ(DDCCommands::parseDisplayID(QStringLiteral("-0")), 0u);
    EXPECT_EQ(DDCCommands::parseDisplayID(QStringLiteral("+4294967295")), 4294967295u);
    EXPECT_FALSE(DDCCommands::parseDisplayID(QStringLiteral("+")));
}

TEST_F(DDCCommandsTest, GetAndSetPrintResultLines)
{
    // The subcommand is case-insensitive here too; the reading comes from the seeded 50 of 100.
    Result r = ddc({"2", "GET", "Brightness"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Display 2 VCP 0x10 (亮度 (Brightness)): current=50 max=100\n");
    EXPECT_EQ(r.err, "");

    // 0x28 is parsed as hexadecimal 40, and the reply echoes the decimal value.
    r = ddc({"2", "set", "brightness", "0x28"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Display 2 VCP 0x10 (亮度 (Brightness)) set to 40: OK\n");
    // The simulated monitor is checked as well, so the OK line alone cannot pass the test.
    EXPECT_EQ(world->ddcMonitor(2)->feature(0x10)->current, 40);

    // Arguments after the code are ignored, and the 0xDF reading is the seeded 0x0201, printed as
    // 513.
    r = ddc({"2", "get", "0xdf", "extra", "ignored"});
    EXPECT_EQ(r.out, "Display 2 VCP 0xDF (VCP 0xDF): current=513 max=65535\n");
}

TEST_F(DDCCommandsTest, FailedReadAndWriteReportOnStandardError)
{
    // A silent monitor makes the read fail. The failure prints nothing on stdout and returns
    // status 1.
    world->ddcMonitor(2)->setSilent(true);
    Result r = ddc({"2", "get", "contrast"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "DDC read failed for display 2 VCP 0x12 (对比度 (Contrast)).\n");

    // A monitor that does not acknowledge makes the write fail. The message repeats the value that
    // was attempted.
    world->ddcMonitor(2)->setAcknowledging(false);
    r = ddc({"2", "set", "volume", "30"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "DDC write failed for display 2 VCP 0x62 (音量 (Volume)) value=30.\n");

    r = ddc({"1", "get", "brightness"}); // the built-in panel has no DDC
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "DDC read failed for display 1 VCP 0x10 (亮度 (Brightness)).\n");
}

TEST_F(DDCCommandsTest, ProbeReportBothFormsAlike)
{
    // "probe 3" and "3 probe" must print the same report. The brightness line (80 of 100) comes
    // from display 3 in the default world.
    const Result before = ddc({"probe", "3"});
    const Result after = ddc({"3", "probe"});
    EXPECT_EQ(before.status, 0);
    EXPECT_EQ(before.out, after.out);
    EXPECT_EQ(before.out, "Display 3 (Aurion 24F, external)\n"
                          "  Matched IOAVService (DCPAVServiceProxy External): true\n"
                          "  7-bit I2C Chip Address: 0xB7\n"
                          "  Matched ProductName: Aurion 24F\n"
                          "  Matched IOReg Location: " +
                              world->registryPath(world->framebufferNode(3)).toStdString() +
                              "\n"
                              "  DDC Responded: true\n"
                              "  VCP 0x10 (Brightness): current=80, max=100\n");
}

// Faulty monitors described in a world file reach the tool as they would from a test's
// fixture calls.
TEST_F(DDCCommandsTest, MonitorFaultsFromAWorldFile)
{
    // Each row appends its keys to display 2's ddc object, then checks the status of one get and
    // one set. The keys begin with a comma so the empty first row still yields valid JSON.
    const struct {
        const char* ddcKeys;
        int getStatus;  // `ddc 2 get brightness`
        int setStatus;  // `ddc 2 set contrast 40`
    } cases[] = {
        {"", 0, 0},
        {R"(, "silent": true)", 1, 0},
        {R"(, "acknowledges": false)", 1, 1},
        {R"(, "checksum": "alternate")", 0, 0},
        {R"(, "replyFault": { "kind": "corruptChecksum" })", 1, 0},
        {R"(, "replyFault": { "kind": "wrongCode" })", 1, 0},
        {R"(, "replyFault": { "kind": "resultCode" })", 1, 0},
        {R"(, "replyFault": { "kind": "short", "argument": 4 })", 1, 0},
        {R"(, "replyFault": { "kind": "garbage", "times": 1 })", 0, 0},
        {R"(, "processingDelay": 2.5)", 1, 0},
        {R"(, "failReadsForCodes": [16])", 1, 0},
        {R"(, "failWritesForCodes": ["0x12"])", 0, 1},
        {R"(, "failWriteCalls": [1, 2, 3, 4, 5, 6, 7, 8])", 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ddcKeys);
        const QByteArray json = QByteArray(R"({ "format": 1, "displays": [
            { "id": 1, "builtIn": true, "modes": [ { "width": 1512, "height": 982, "scale": 2 } ] },
            { "id": 2, "origin": [1512, 0], "modes": [ { "width": 1920, "height": 1080 } ],
              "ddc": { "features": { "0x10": { "current": 60, "max": 100 }, "0x12": { "current": 50, "max": 100 } })") +
                                c.ddcKeys + " } } ] }";
        QString problem;
        std::shared_ptr<sim::World> faulty = sim::worldFromJson(json, &problem);
        ASSERT_TRUE(faulty) << problem.toStdString();
        sim::World::install(faulty);
        // Each row installs a new world, so the shared service is refreshed again; TearDown still
        // restores the empty world afterwards.
        velmora::DDCService::shared().refreshServiceCache(faulty->displayIDs());
        EXPECT_EQ(ddc({"2", "get", "brightness"}).status, c.getStatus);
        EXPECT_EQ(ddc({"2", "set", "contrast", "40"}).status, c.setStatus);
    }
    // Each entry here is the only member of the ddc object, so it has no leading comma. Every
    // rejection must name a path under displays[0].ddc.
    const char* invalid[] = {
        R"("checksum": "sometimes")",   R"("replyFault": { "kind": "late" })", R"("replyFault": {})",
        R"("processingDelay": -1)",     R"("failReadCalls": [0])",            R"("failWritesForCodes": [256])",
        R"("silent": "yes")",
    };
    for (const char* keys : invalid) {
        const QByteArray json = QByteArray(R"({ "format": 1, "displays": [ { "id": 2, "modes": [ { "width": 1920, "height": 1080 } ],
              "ddc": { )") + keys + " } } ] }";
        QString problem;
        EXPECT_FALSE(sim::worldFromJson(json, &problem)) << keys;
        EXPECT_TRUE(problem.startsWith(QStringLiteral("displays[0].ddc."))) << problem.toStdString();
    }
}

TEST_F(DDCCommandsTest, ProbeOfUnknownOrSilentDisplayStillSucceeds)
{
    // Probing is a report, not a check, so an unknown ID such as 99 still returns 0. Only the
    // match and response lines are printed for it.
    Result r = ddc({"probe", "99"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Display 99\n"
                     "  Matched IOAVService (DCPAVServiceProxy External): false\n"
                     "  DDC Responded: false\n"
                     "  VCP 0x10 (Brightness): no response / unsupported\n");

    // A silent monitor is still matched and shows its chip address; only the response lines
    // change.
    world->ddcMonitor(2)->setSilent(true);
    r = ddc({"2", "probe"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("  7-bit I2C Chip Address: 0x37\n"), std::string::npos);
    EXPECT_NE(r.out.find("  DDC Responded: false\n  VCP 0x10 (Brightness): no response / unsupported\n"),
              std::string::npos);
}

// The real tool, twice, on the default world with a state file of its own.
TEST(DDCCommandsEndToEnd, ValueSetInOneProcessIsReadInTheNext)
{
    // Without the variable, the tool is looked for one level above this test binary's directory.
    QString binDir = qEnvironmentVariable("VELMORA_TEST_BINARY_DIR");
    if (binDir.isEmpty()) // test programs live in <build>/tests
        binDir = QCoreApplication::applicationDirPath() + QStringLiteral("/..");
    // A missing tool skips the test instead of failing it, so unit runs work without the CLI
    // target.
    if (!QFileInfo(binDir + QStringLiteral("/velmoractl")).isExecutable())
        GTEST_SKIP() << "velmoractl is not built";
    QTemporaryDir state;
    ASSERT_TRUE(state.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Both runs share one state file in a fresh temporary directory. This lets the set persist
    // into the second process without touching any other state. Removing VELMORA_SIM_WORLD keeps
    // both runs on the default world.
    env.insert(QStringLiteral("VELMORA_SIM_STATE"), state.filePath(QStringLiteral("sim-state.json")));
    env.remove(QStringLiteral("VELMORA_SIM_WORLD"));

    const auto tool = [&](const QStringList& args) {
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(binDir + QStringLiteral("/velmoractl"), args);
        // Each run may take up to 30000 ms. Only stdout and the exit code are kept; stderr is not
        // read.
        EXPECT_TRUE(p.waitForFinished(30000));
        return std::make_pair(p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()));
    };
    auto [setStatus, setOut] = tool({"ddc", "2", "set", "brightness", "40"});
    EXPECT_EQ(setStatus, 0);
    EXPECT_EQ(setOut, QStringLiteral("Display 2 VCP 0x10 (亮度 (Brightness)) set to 40: OK\n"));
    auto [getStatus, getOut] = tool({"ddc", "2", "get", "brightness"});
    EXPECT_EQ(getStatus, 0);
    // Only the prefix is compared, so the test does not depend on the brightness maximum reported
    // after a restart.
    EXPECT_TRUE(getOut.startsWith(QStringLiteral("Display 2 VCP 0x10 (亮度 (Brightness)): current=40 max=")))
        << getOut.toStdString();
}
