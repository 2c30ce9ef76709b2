/*
 * Drives the command-line front end through its static `run` entry point, capturing standard
 * output, standard error and the exit status, and compares them with exact expected text. Each
 * fixture test runs against a simulated display world that is installed into the process-wide
 * display manager and refreshed, so the commands see only the displays the test built. `SetUp`
 * installs the default world, and `TearDown` puts an empty one back so later tests start clean.
 * The parsing test at the end calls the decimal parsers directly and uses no fixture.
 */
#include "VelmoraCLI.h"

#include "Core/DisplayManager.h"
#include "Platform/Clock.h"
#include "Platform/Sim/World.h"
#include "SimWorldFixture.h"

#include <gtest/gtest.h>

#include <QUuid>

#include <sstream>
#include <streambuf>
#include <string>

using namespace velmora;

namespace {

// Every display built by `monitor()` shares this UUID, so displays made here differ only in id,
// name, model, serial and position.
const QUuid kMonitorUuid = QUuid::fromString(QStringLiteral("{6F1D2C3B-4A59-4E68-9D7A-0B1C2D3E4F50}"));

// Status and both captured streams of one command run, compared field by field.
struct Result {
    int status = 0;
    std::string out;
    std::string err;
};

// Runs the front end with fresh string streams in place of the real console, so each call starts
// with empty output.
Result run(const QStringList& args)
{
    std::ostringstream out, err;
    Result r;
    r.status = VelmoraCLI::run(args, out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
}

// The usage text has no trailing newline, but the commands print it as a whole line, so one is
// appended to match.
std::string usage() { return VelmoraCLI::usageText().toStdString() + "\n"; }

// The same monitor as the display-core tests use: three public modes, two hidden.
sim::DisplaySpec monitor(uint32_t id, int32_t x = 0)
{
    sim::DisplaySpec spec;
    spec.id = id;
    spec.name = QStringLiteral("Studio Monitor %1").arg(id);
    // Model and serial come from the id: id 5 gives model 0xA105 and serial 5005, which is why
    // list prints `PersistentKey: 4268-41221-5005` (0x10AC is 4268 and 0xA105 is 41221 in
    // decimal).
    spec.vendor = 0x10AC;
    spec.model = 0xA100 + id;
    spec.serial = 5000 + id;
    spec.uuid = kMonitorUuid;
    spec.x = x;
    spec.widthMM = 600.9;
    spec.heightMM = 340.2;
    // Mode numbers are positions in this list. Index 2 is the hidden scale-2 mode, so its pixel
    // size doubles to 3840x2160, and index 4 is the hidden 120 Hz mode.
    spec.modes = {
        sim::publicMode(1920, 1080, 1.0f, 60), sim::publicMode(1280, 720, 1.0f, 60),
        sim::hiddenMode(1920, 1080, 2.0f, 60), sim::publicMode(2560, 1440, 1.0f, 60),
        sim::hiddenMode(1920, 1080, 1.0f, 120),
    };
    // Mode 0, 1920x1080 at 60 Hz, is what list reports as the current mode unless a test changes
    // it.
    spec.currentMode = 0;
    spec.connection.framebuffer = sim::FramebufferKind::AppleCLCD2;
    return spec;
}

class DisplayCommandsTest : public ::testing::Test {
protected:
    // Fixture members, including the virtual clock, are built before `SetUp`, so virtual time is
    // already active when the first world is installed.
    void SetUp() override { install(sim::World::createDefault()); }
    void TearDown() override
    {
        // Pending reconfiguration deliveries are drained before the empty world replaces this one,
        // so none reaches the next test. The wait is bounded by 5.0.
        sim::World::waitForReconfigurationDelivery(5.0);
        install(sim::World::createEmpty());
    }

    // The commands read the shared manager, whose list is otherwise the one made at
    // its creation.
    void install(std::shared_ptr<sim::World> w)
    {
        // Waiting first keeps a delivery meant for the old world from arriving after the new one
        // is installed.
        sim::World::waitForReconfigurationDelivery(5.0);
        world = std::move(w);
        sim::World::install(world);
        DisplayManager::shared().refreshDisplays();
    }

    // `list` asks the DDC service, whose bus pauses then cost no real time.
    platform::clock::ScopedVirtualClock clock;
    std::shared_ptr<sim::World> world;
};

TEST_F(DisplayCommandsTest, UsageTextIsExact)
{
    const std::string expected =
        "velmoractl - Velmora Command Line Tool\n"
        "Commands:\n"
        "  list                               List online displays, DDC/EDR/EDID info\n"
        "  modes <displayID> [--all]          List display modes (--all includes hidden private modes)\n"
        "  set-mode <displayID> <num>         Apply display mode by CGS mode number\n"
        "  ddc <displayID> get <code>         Read DDC/CI VCP code (e.g. 0x10 or brightness)\n"
        "  ddc <displayID> set <code> <val>   Write DDC/CI VCP code\n"
        "  ddc probe <displayID>              Probe Apple Silicon DDC/CI support\n"
        "  selftest-virtual                   Create & destroy a temporary 1920x1080 HiDPI virtual display\n"
        "  override-preview [displayID]       Generate display override XML plist without installing\n"
        "  topology-selfcheck                 Verify last-physical-display protection guard & rotation probe\n"
        "  selfcheck                          Run core capability and display enumeration check";
    EXPECT_EQ(VelmoraCLI::usageText().toStdString(), expected);

    // An empty argument list and all three help spellings print the usage to standard output with
    // status 0.
    for (const QStringList& args : {QStringList(), QStringList{"help"}, QStringList{"-h"}, QStringList{"--help"}}) {
        SCOPED_TRACE(args.join(' ').toStdString());
        const Result r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, expected + "\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(DisplayCommandsTest, UnknownCommandsNameTheWordAndPrintUsage)
{
    // Matching is case-sensitive, so "LIST" and "Help" are unknown. An empty word and a non-ASCII
    // word are unknown as well, and the trailing "extra" argument has no effect.
    for (const QString& word : {QStringLiteral("LIST"), QStringLiteral("Help"), QStringLiteral(""), QStringLiteral("列表")}) {
        SCOPED_TRACE(word.toStdString());
        const Result r = run({word, QStringLiteral("extra")});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Unknown command: " + word.toStdString() + "\n");
        // Even on failure, the usage text goes to standard output, not to standard error.
        EXPECT_EQ(r.out, usage());
    }
}

TEST_F(DisplayCommandsTest, ListPrintsOneBlockPerDisplay)
{
    auto w = sim::World::createEmpty();
    w->addDisplay(monitor(5));
    install(w);
    const Result r = run({QStringLiteral("list")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Vendor 0x10AC prints as "DEL": its three 5-bit fields are 4, 5 and 12, i.e. D, E, L. The
    // 600.9x340.2 mm size prints truncated, and its diagonal of about 690 mm divides by 25.4 to
    // 27.2 inches.
    EXPECT_EQ(r.out,
              "Display ID: 5 (Studio Monitor 5)\n"
              "  UUID: 6F1D2C3B-4A59-4E68-9D7A-0B1C2D3E4F50\n"
              "  PersistentKey: 4268-41221-5005\n"
              "  Vendor/Product/Serial: 0x10AC / 0xA105 / 5005 (DEL)\n"
              "  Kind: external | Main: true | Online: true | Active: true | Mirror: false\n"
              "  Bounds: 0,0 1920x1080 | Rotation: 0\xC2\xB0\n"
              "  Physical Size: 600x340 mm (27.2\")\n"
              "  Current Mode: 1920x1080 @ 60 Hz LoDPI (mode 0)\n"
              "  EDR Support: false (potential: 1.00) | Native Brightness: false | DDC Supported: false\n"
              "  EDID Bytes: 128\n");
}

TEST_F(DisplayCommandsTest, ListOnTheDefaultWorld)
{
    const Result r = run({QStringLiteral("list")});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Display ID: 1 ("), std::string::npos);
    // The default world has three displays; display 1 is built in and main, and at least one
    // reports native brightness.
    EXPECT_NE(r.out.find("  Kind: builtIn | Main: true"), std::string::npos);
    EXPECT_NE(r.out.find("Display ID: 2 ("), std::string::npos);
    EXPECT_NE(r.out.find("Display ID: 3 ("), std::string::npos);
    EXPECT_NE(r.out.find("| Native Brightness: true | DDC Supported: false\n"), std::string::npos);
}

TEST_F(DisplayCommandsTest, ListShowsUnknownModeAndMissingEdid)
{
    auto w = sim::World::createEmpty();
    sim::DisplaySpec spec = monitor(5);
    spec.connection.framebuffer = sim::FramebufferKind::None;
    spec.faults.coreDisplayRemovedKeys = {QStringLiteral("IODisplayEDID")};
    spec.faults.currentModeStatus = 1000;
    spec.faults.noCurrentPublicMode = true;
    spec.x = -1280;
    spec.y = 200;
    w->addDisplay(monitor(6));
    w->addDisplay(spec);
    install(w);
    const Result r = run({QStringLiteral("list")});
    EXPECT_EQ(r.status, 0);
    // The search starts at display 5's block, so matches in text before it do not count.
    const std::string block = r.out.substr(r.out.find("Display ID: 5"));
    EXPECT_NE(block.find("  Bounds: -1280,200 1920x1080 |"), std::string::npos) << block;
    // Together these faults leave no current public mode to report, so the line reads "unknown"
    // instead of a resolution.
    EXPECT_NE(block.find("  Current Mode: unknown\n"), std::string::npos) << block;
    EXPECT_NE(block.find("  EDID Bytes: 0\n"), std::string::npos) << block;
}

TEST_F(DisplayCommandsTest, UnspecifiedRefreshRateReadsAsDefault)
{
    auto w = sim::World::createEmpty();
    sim::DisplaySpec spec = monitor(5);
    // With both the refresh rate and its recorded override at 0, list and modes print the
    // placeholder word from the expected text where "60 Hz" would otherwise appear.
    spec.modes[0].refreshRate = 0;
    spec.modes[0].recordRefreshOverride = 0;
    w->addDisplay(spec);
    install(w);
    EXPECT_NE(run({QStringLiteral("list")}).out.find("  Current Mode: 1920x1080 @ 默认 LoDPI (mode 0)\n"),
              std::string::npos);
    EXPECT_NE(run({QStringLiteral("modes"), QStringLiteral("5")})
                  .out.find("  [0] 1920x1080 (px 1920x1080) @ 默认 depth=8 [LoDPI, public, *CURRENT*]\n"),
              std::string::npos);
}

TEST_F(DisplayCommandsTest, ListWithoutDisplays)
{
    install(sim::World::createEmpty());
    const Result r = run({QStringLiteral("list")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "No online displays found.\n");
}

TEST_F(DisplayCommandsTest, ModesListsPublicOrAllModes)
{
    auto w = sim::World::createEmpty();
    w->addDisplay(monitor(5));
    w->addDisplay(monitor(6, 1920));
    install(w);

    // Modes are not printed in mode-number order: the largest resolution comes first, and the
    // HiDPI variant of 1920x1080 precedes the 120 Hz and 60 Hz ones. Hidden modes appear only with
    // `--all`.
    const std::string all = "Display 6: publicModes=3, returned=5, hiddenMarked=2\n"
                            "  [3] 2560x1440 (px 2560x1440) @ 60 Hz depth=8 [LoDPI, public]\n"
                            "  [2] 1920x1080 (px 3840x2160) @ 60 Hz depth=8 [HiDPI, hidden]\n"
                            "  [4] 1920x1080 (px 1920x1080) @ 120 Hz depth=8 [LoDPI, hidden]\n"
                            "  [0] 1920x1080 (px 1920x1080) @ 60 Hz depth=8 [LoDPI, public, *CURRENT*]\n"
                            "  [1] 1280x720 (px 1280x720) @ 60 Hz depth=8 [LoDPI, public]\n";
    const std::string firstPublic = "Display 5: publicModes=3, returned=3, hiddenMarked=0\n"
                                    "  [3] 2560x1440 (px 2560x1440) @ 60 Hz depth=8 [LoDPI, public]\n"
                                    "  [0] 1920x1080 (px 1920x1080) @ 60 Hz depth=8 [LoDPI, public, *CURRENT*]\n"
                                    "  [1] 1280x720 (px 1280x720) @ 60 Hz depth=8 [LoDPI, public]\n";
    struct Case {
        QStringList args;
        std::string expected;
    };
    // The display ID may come before or after `--all` and may carry a plus sign. A missing or
    // unparsable ID gives display 5's listing, as does 4294967301, which is 2^32 + 5. An unknown
    // flag is ignored and only the first ID is used. A display that does not exist still succeeds,
    // with all counts at zero.
    const Case cases[] = {
        {{"modes", "--all", "6"}, all},
        {{"modes", "+6", "--all"}, all},
        {{"modes"}, firstPublic},
        {{"modes", "abc"}, firstPublic},
        {{"modes", ""}, firstPublic},
        {{"modes", "-6"}, firstPublic},
        {{"modes", "4294967301"}, firstPublic},
        {{"modes", "--verbose", "6", "7"}, "Display 6: publicModes=3, returned=3, hiddenMarked=0\n" + firstPublic.substr(firstPublic.find('\n') + 1)},
        {{"modes", "99", "--all"}, "Display 99: publicModes=0, returned=0, hiddenMarked=0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const Result r = run(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.expected);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(DisplayCommandsTest, ModesWithoutAnyDisplayFails)
{
    install(sim::World::createEmpty());
    const Result r = run({QStringLiteral("modes"), QStringLiteral("--all")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "No displays found.\n");
}

TEST_F(DisplayCommandsTest, SetModeRejectsBadArguments)
{
    // Each entry breaks the grammar: a missing argument, a non-decimal token, a negative display
    // ID, a display ID above the unsigned 32-bit range, or a mode above the signed 32-bit range.
    const QStringList cases[] = {
        {}, {"1"}, {"x", "5"}, {"1", "y"}, {"-1", "5"}, {"4294967296", "1"}, {"1", "2147483648"},
        {"", "1"}, {"+", "1"}, {"1", "0x10"}, {" 1", "1"}, {"1", "1.0"},
    };
    for (const QStringList& args : cases) {
        SCOPED_TRACE(args.join(' ').toStdString());
        const Result r = run(QStringList{"set-mode"} + args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Usage: velmoractl set-mode <displayID> <modeNumber>\n");
    }
}

TEST_F(DisplayCommandsTest, SetModeReportsSuccessAndFailureOnStandardOutput)
{
    auto w = sim::World::createEmpty();
    w->addDisplay(monitor(5));
    install(w);

    Result r = run({"set-mode", "5", "3"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Mode 3 applied to 5.\n");
    EXPECT_EQ(w->display(5)->currentMode, 3);
    // The mode set through the command must show up both in the simulated world and in the next
    // modes listing.
    EXPECT_NE(run({"modes", "5"}).out.find("  [3] 2560x1440 (px 2560x1440) @ 60 Hz depth=8 [LoDPI, public, *CURRENT*]\n"),
              std::string::npos);

    // A hidden mode goes through the private call; extra arguments are ignored.
    r = run({"set-mode", "+5", "2", "ignored"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Mode 2 applied to 5.\n");
    EXPECT_NE(run({"list"}).out.find("  Current Mode: 1920x1080 @ 60 Hz HiDPI (mode 2)\n"), std::string::npos);

    // These pass parsing but fail to apply: "-1" is a valid signed mode number, 99 is past the end
    // of the mode list, and display 77 does not exist. The failure goes to standard output with
    // status 1.
    for (const auto& [display, mode] : {std::pair{"1", "-1"}, std::pair{"5", "99"}, std::pair{"77", "1"}}) {
        SCOPED_TRACE(std::string(display) + " " + mode);
        r = run({"set-mode", display, mode});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, std::string("Failed to apply mode ") + mode + " to " + display + ".\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(DisplayCommandsTest, SelfCheckPassesOnTheDefaultWorld)
{
    // The default world's three displays satisfy both the enumeration count and the mode superset
    // check, so selfcheck prints PASS.
    const Result r = run({"selfcheck"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "Capabilities: cgsModes=true cgsConfigure=true cgsEnabled=true displayServices=true coreDisplay=true "
              "monitorPanel=true\n"
              "Displays enumerated: 3, Mode superset check: true\n"
              "PASS\n");
}

TEST_F(DisplayCommandsTest, SelfCheckFailsWithoutDisplays)
{
    // With no displays, the mode superset check reports false and selfcheck exits with status 1.
    install(sim::World::createEmpty());
    const Result r = run({"selfcheck"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Displays enumerated: 0, Mode superset check: false\nFAIL\n"), std::string::npos);
}

TEST_F(DisplayCommandsTest, ListInstallsTheDDCProbeBeforeItRefreshes)
{
    auto w = sim::World::createEmpty();
    w->addDisplay(simtest::ddcDisplay(5));
    install(w);
    // Whatever an earlier command installed is gone; `list` must bring its own.
    DisplayManager::shared().setDdcSupportProbe(nullptr);
    DisplayManager::shared().refreshDisplays();
    const Result r = run({QStringLiteral("list")});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("| Native Brightness: false | DDC Supported: true\n"), std::string::npos) << r.out;
}

TEST_F(DisplayCommandsTest, TextFromTheSystemIsPrintedWithControlCharactersEscaped)
{
    auto w = sim::World::createEmpty();
    sim::DisplaySpec spec = monitor(5);
    // The name holds an escape sequence, a bell, a delete and a C1 control character.
    spec.name = QStringLiteral("Evil\x1B]0;owned\x07Mon\x7F\u009B");
    w->addDisplay(spec);
    install(w);
    const Result r = run({QStringLiteral("list")});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Display ID: 5 (Evil\\x1B]0;owned\\x07Mon\\x7F\\x9B)\n"), std::string::npos) << r.out;
    // `char` is signed here in practice, so the `c >= 0` test skips UTF-8 continuation bytes, and
    // the check flags only raw C0 controls other than newline, and delete.
    for (const char c : r.out)
        EXPECT_FALSE((c >= 0 && c < 0x20 && c != '\n') || c == 0x7F) << "raw control character " << int(c);
    // The C1 control must be escaped, not passed through as its two-byte UTF-8 form.
    EXPECT_EQ(r.out.find("\xC2\x9B"), std::string::npos);
    // Newline is escaped like any other control character, while a backslash is left as it is.
    EXPECT_EQ(VelmoraCLI::printable(QStringLiteral("a\nb\\x")), QStringLiteral("a\\x0Ab\\x"));
}

TEST_F(DisplayCommandsTest, OutputThatCannotBeWrittenIsAFailure)
{
    // A stream whose every write fails, as standard output on a full disk.
    struct FullBuffer : std::streambuf {
        int overflow(int) override { return traits_type::eof(); }
        std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
    } full;
    // Each of these commands writes to standard output on success, so the failed write alone must
    // turn status 0 into 1 and produce the one-line message on standard error.
    for (const QStringList& args : {QStringList{"list"}, QStringList{"help"}, QStringList{"modes", "2"}}) {
        SCOPED_TRACE(args.join(' ').toStdString());
        std::ostream out(&full);
        std::ostringstream err;
        EXPECT_EQ(VelmoraCLI::run(args, out, err), 1);
        EXPECT_EQ(err.str(), "velmoractl: cannot write to standard output\n");
    }
}

TEST(DisplayCommandsParsing, DecimalArguments)
{
    // Leading zeros and a plus sign are accepted, but "-0", an empty string, a lone sign, trailing
    // letters, leading space and a non-ASCII digit are not. The limit is 4294967295, and one more
    // is rejected.
    const std::pair<const char*, std::optional<uint32_t>> unsignedCases[] = {
        {"0", 0u}, {"+7", 7u}, {"007", 7u}, {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
        {"99999999999999999999", std::nullopt}, {"-0", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
        {"1a", std::nullopt}, {" 1", std::nullopt}, {"١", std::nullopt},
    };
    for (const auto& [text, expected] : unsignedCases)
        EXPECT_EQ(VelmoraCLI::parseUInt32(QString::fromUtf8(text)), expected) << text;

    // The signed parser accepts exactly the 32-bit range and a single sign. A doubled sign, a bare
    // sign and exponent notation are rejected.
    const std::pair<const char*, std::optional<int32_t>> signedCases[] = {
        {"-1", -1}, {"+5", 5}, {"2147483647", 2147483647}, {"-2147483648", INT32_MIN},
        {"2147483648", std::nullopt}, {"-2147483649", std::nullopt}, {"--1", std::nullopt}, {"-", std::nullopt},
        {"1e3", std::nullopt},
    };
    for (const auto& [text, expected] : signedCases)
        EXPECT_EQ(VelmoraCLI::parseInt32(QString::fromUtf8(text)), expected) << text;
}

} // namespace
