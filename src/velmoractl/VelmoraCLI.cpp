/*
 * Routes the first argument through a fixed name table to a command. Every table command is
 * refused when the persistence store reports a file problem, and a thrown ExitRequest becomes the
 * exit status. run wraps dispatch: a change the simulated world could not keep, or standard output
 * that failed, turns any status into 1. The built-in commands read the shared DisplayManager,
 * ModeService and PrivateAPIBridge and print text blocks. They pass system-provided strings
 * through printable and geometry through truncated. The strict decimal parsers here are also used
 * by the other command groups.
 */
#include "VelmoraCLI.h"

#include "Core/DisplayManager.h"
#include "Core/ModeService.h"
#include "Core/PersistenceStore.h"
#include "Core/PrivateAPIBridge.h"
#include "Hardware/DDCService.h"
#include "Models/DisplayModels.h"
#include "Platform/Sim/World.h"

#include <cmath>
#include <limits>
#include <string_view>

namespace VelmoraCLI {

using velmora::DisplayConnectionKind;
using velmora::DisplayInfo;
using velmora::DisplayManager;
using velmora::DisplayModeInfo;
using velmora::ModeService;
using velmora::PrivateAPIBridge;

namespace {

// name views a string literal, so it stays valid for the whole program; it is read with its
// explicit size.
struct CommandEntry {
    std::string_view name;
    Command command;
};

// runList and runSelfCheck take no arguments; these adapters give them the Command shape and
// ignore any extra words.
int listCommand(const QStringList&, std::ostream& out, std::ostream& err) { return runList(out, err); }
int selfCheckCommand(const QStringList&, std::ostream& out, std::ostream& err) { return runSelfCheck(out, err); }

// The commands, compared exactly (case-sensitive) with the first argument. A command
// group in its own file joins with one line here.
constexpr CommandEntry kCommands[] = {
    {"list", &listCommand},
    {"modes", &runModes},
    {"set-mode", &runSetMode},
    {"selfcheck", &selfCheckCommand},
    {"ddc", &DDCCommands::run},
    {"selftest-virtual", &VirtualCommands::runSelfTest},
    {"override-preview", &VirtualCommands::runOverridePreview},
    {"topology-selfcheck", &TopologyCommands::runSelfCheck},
};

// Text goes out as UTF-8, whatever the process locale says.
void print(std::ostream& stream, const QString& text)
{
    stream << text.toUtf8().toStdString() << '\n';
}

const char* boolText(bool value) { return value ? "true" : "false"; }

// Truncation toward zero, as an integer conversion of the value; NaN reads as 0 and
// values beyond the integer range stick to its ends, so odd geometry from the system
// still prints.
int64_t truncated(double value)
{
    // A cast of a double outside the int64_t range is undefined, so the range checks come first.
    // 9223372036854775807.0 rounds to exactly 2^63, so >= catches every value at or above 2^63.
    // -9223372036854775808.0 is exactly -2^63, the minimum itself. Examples: 2.9 gives 2, -2.9
    // gives -2, and +infinity gives the maximum.
    if (std::isnan(value))
        return 0;
    if (value >= 9223372036854775807.0)
        return std::numeric_limits<int64_t>::max();
    if (value <= -9223372036854775808.0)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

QString kindName(DisplayConnectionKind kind)
{
    switch (kind) {
    case DisplayConnectionKind::builtIn:
        return QStringLiteral("builtIn");
    case DisplayConnectionKind::external:
        return QStringLiteral("external");
    case DisplayConnectionKind::virtual_:
        return QStringLiteral("virtual");
    }
    // Reached only for a value outside the listed enumerators; such a display prints an empty
    // kind.
    return QString();
}

QString modeLabel(const DisplayModeInfo& mode)
{
    // For example, 2560, 1440, HiDPI and mode 7 give "2560x1440 @ <refreshLabel> HiDPI (mode 7)".
    return QString::number(mode.width) + u'x' + QString::number(mode.height) + QStringLiteral(" @ ") +
           mode.refreshLabel() + (mode.isHiDPI ? QStringLiteral(" HiDPI") : QStringLiteral(" LoDPI")) +
           QStringLiteral(" (mode ") + QString::number(mode.modeNumber) + u')';
}

// Builds exactly ten lines per display, joined without a trailing newline; print adds it.
QString displayBlock(const DisplayInfo& d)
{
    QStringList lines;
    lines.reserve(10);
    lines << QStringLiteral("Display ID: %1 (%2)").arg(d.id).arg(printable(d.name));
    lines << QStringLiteral("  UUID: ") + printable(d.uuid);
    lines << QStringLiteral("  PersistentKey: ") + printable(d.persistentKey);
    // %04X pads to at least four hex digits, and wider values print in full. For example, vendor
    // 25001 gives "0x61A9".
    lines << QStringLiteral("  Vendor/Product/Serial: ") + QString::asprintf("0x%04X / 0x%04X / ", d.vendorID, d.productID) +
                 QString::number(d.serialNumber) + QStringLiteral(" (") + printable(d.manufacturerCode) + u')';
    lines << QStringLiteral("  Kind: ") + kindName(d.connectionKind) + QStringLiteral(" | Main: ") +
                 boolText(d.isMain) + QStringLiteral(" | Online: ") + boolText(d.isOnline) +
                 QStringLiteral(" | Active: ") + boolText(d.isActive) + QStringLiteral(" | Mirror: ") +
                 boolText(d.isInMirrorSet);
    lines << QStringLiteral("  Bounds: ") + QString::number(truncated(d.bounds.origin.x)) + u',' +
                 QString::number(truncated(d.bounds.origin.y)) + u' ' +
                 QString::number(truncated(d.bounds.size.width)) + u'x' +
                 QString::number(truncated(d.bounds.size.height)) + QStringLiteral(" | Rotation: ") +
                 QString::number(d.rotationDegrees) + QChar(0x00B0);
    lines << QStringLiteral("  Physical Size: ") + QString::number(truncated(d.physicalSizeMM.width)) + u'x' +
                 QString::number(truncated(d.physicalSizeMM.height)) + QStringLiteral(" mm (") +
                 QString::asprintf("%.1f", d.diagonalInches) + QStringLiteral("\")");
    lines << QStringLiteral("  Current Mode: ") +
                 (d.currentMode ? modeLabel(*d.currentMode) : QStringLiteral("unknown"));
    lines << QStringLiteral("  EDR Support: ") + boolText(d.supportsEDR) + QStringLiteral(" (potential: ") +
                 QString::asprintf("%.2f", d.maxPotentialEDR) + QStringLiteral(") | Native Brightness: ") +
                 boolText(d.nativeBrightnessSupported) + QStringLiteral(" | DDC Supported: ") +
                 boolText(d.ddcSupported);
    // Shows 0 when there is no EDID at all, the same as for empty data.
    lines << QStringLiteral("  EDID Bytes: ") + QString::number(d.edidData ? d.edidData->size() : 0);
    return lines.join(u'\n');
}

} // namespace

// Other_Control is the Cc category, covering the C0 and C1 controls. Each becomes "\x" with two
// uppercase hex digits: ESC (U+001B) gives "\x1B" and U+009B gives "\x9B". Every other character,
// format characters included, passes unchanged.
QString printable(const QString& text)
{
    QString result;
    result.reserve(text.size());
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control)
            result += QString::asprintf("\\x%02X", unsigned(c.unicode()));
        else
            result += c;
    }
    return result;
}

void installDDCSupportProbe()
{
    velmora::DDCService::shared().installDisplayManagerProbe();
}

// The 64-bit accumulator is checked after every digit, so it never exceeds 2^32-1 before the next
// multiply. "4294967295" passes, while "4294967296" fails on its last digit. Leading zeros are
// accepted ("007" gives 7). "", "+", "-1" and " 1" are rejected.
std::optional<uint32_t> parseUInt32(const QString& text)
{
    QStringView digits(text);
    if (digits.startsWith(u'+'))
        digits = digits.mid(1);
    if (digits.isEmpty())
        return std::nullopt;
    uint64_t value = 0;
    for (QChar c : digits) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + uint64_t(c.unicode() - u'0');
        if (value > std::numeric_limits<uint32_t>::max())
            return std::nullopt;
    }
    return uint32_t(value);
}

// The limit is one larger for negatives, so "-2147483648" passes while "2147483648" fails. The
// negation is done in 64 bits, where that magnitude fits. "-0" gives 0.
std::optional<int32_t> parseInt32(const QString& text)
{
    QStringView digits(text);
    bool negative = false;
    if (digits.startsWith(u'+') || digits.startsWith(u'-')) {
        negative = digits.front() == u'-';
        digits = digits.mid(1);
    }
    if (digits.isEmpty())
        return std::nullopt;
    const uint64_t limit = negative ? uint64_t(std::numeric_limits<int32_t>::max()) + 1
                                    : uint64_t(std::numeric_limits<int32_t>::max());
    uint64_t value = 0;
    for (QChar c : digits) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + uint64_t(c.unicode() - u'0');
        if (value > limit)
            return std::nullopt;
    }
    return negative ? int32_t(-int64_t(value)) : int32_t(value);
}

// Each synopsis is padded to 35 characters so the descriptions line up; a longer synopsis would
// not be cut, only push its description right.
QString usageText()
{
    static const std::pair<const char*, const char*> commands[] = {
        {"list", "List online displays, DDC/EDR/EDID info"},
        {"modes <displayID> [--all]", "List display modes (--all includes hidden private modes)"},
        {"set-mode <displayID> <num>", "Apply display mode by CGS mode number"},
        {"ddc <displayID> get <code>", "Read DDC/CI VCP code (e.g. 0x10 or brightness)"},
        {"ddc <displayID> set <code> <val>", "Write DDC/CI VCP code"},
        {"ddc probe <displayID>", "Probe Apple Silicon DDC/CI support"},
        {"selftest-virtual", "Create & destroy a temporary 1920x1080 HiDPI virtual display"},
        {"override-preview [displayID]", "Generate display override XML plist without installing"},
        {"topology-selfcheck", "Verify last-physical-display protection guard & rotation probe"},
        {"selfcheck", "Run core capability and display enumeration check"},
    };
    QStringList lines{QStringLiteral("velmoractl - Velmora Command Line Tool"), QStringLiteral("Commands:")};
    for (const auto& [synopsis, description] : commands)
        lines << QStringLiteral("  ") + QString::fromLatin1(synopsis).leftJustified(35, u' ') +
                     QString::fromLatin1(description);
    return lines.join(u'\n');
}

namespace {

// With no arguments it prints usage and returns 0. The configuration check runs only after a table
// name matches, so help and unknown words still work when the configuration path is bad. Only the
// table commands sit inside the try that turns ExitRequest into a status.
int dispatch(const QStringList& arguments, std::ostream& out, std::ostream& err)
{
    if (arguments.isEmpty()) {
        print(out, usageText());
        return 0;
    }
    const QString& word = arguments.first();
    const QStringList rest = arguments.mid(1);
    try {
        for (const CommandEntry& entry : kCommands) {
            if (word != QLatin1String(entry.name.data(), qsizetype(entry.name.size())))
                continue;
            // A folder or a pipe where the configuration belongs is never read, moved or
            // replaced; no command runs on a configuration it cannot keep.
            if (const std::optional<QString> problem = velmora::PersistenceStore::shared().fileProblem()) {
                err << "velmoractl: " << problem->toUtf8().toStdString() << '\n';
                err.flush();
                return 1;
            }
            return entry.command(rest, out, err);
        }
    } catch (const ExitRequest& exit) {
        return exit.status;
    }
    // The help words are checked only when no table entry matched.
    if (word == QLatin1String("--help") || word == QLatin1String("-h") || word == QLatin1String("help")) {
        print(out, usageText());
        return 0;
    }
    // The error goes to err and is flushed before the usage goes to out, so on a shared terminal
    // the message comes first; the status is 1.
    err << "Unknown command: " << word.toUtf8().toStdString() << '\n';
    err.flush();
    print(out, usageText());
    return 1;
}

} // namespace

QString unkeptChangeReason()
{
    return sim::World::current()->unsavedChangesReason();
}

// The unkept-change check runs after every dispatch, including help and failed commands, and
// forces status 1. The stream state of out is sticky, so a write that failed at any earlier point
// also shows up after the final flush. err itself is never checked.
int run(const QStringList& arguments, std::ostream& out, std::ostream& err)
{
    int status = dispatch(arguments, out, err);
    if (const QString reason = unkeptChangeReason(); !reason.isEmpty()) {
        err << "velmoractl: the change was not kept: " << reason.toUtf8().toStdString() << '\n';
        err.flush();
        status = 1;
    }
    // Output that never arrived (a full disk, a closed pipe) is a failure, not a success.
    out.flush();
    if (!out) {
        err << "velmoractl: cannot write to standard output\n";
        err.flush();
        return 1;
    }
    return status;
}

int runList(std::ostream& out, std::ostream&)
{
    // The probe is installed before the refresh, so the refreshed entries can carry its DDC
    // result. An empty list is not an error: it prints one line and returns 0.
    installDDCSupportProbe();
    DisplayManager& manager = DisplayManager::shared();
    manager.refreshDisplays();
    const std::vector<DisplayInfo> displays = manager.displays();
    if (displays.empty()) {
        print(out, QStringLiteral("No online displays found."));
        return 0;
    }
    for (const DisplayInfo& display : displays)
        print(out, displayBlock(display));
    return 0;
}

int runModes(const QStringList& args, std::ostream& out, std::ostream& err)
{
    // "--all" counts wherever it appears, and other "--" words are ignored. The first word that
    // does not start with "--" is parsed as the display ID. If that word does not parse, displayID
    // stays empty and the first display is used, so "modes abc" behaves like "modes".
    const bool includeHidden = args.contains(QStringLiteral("--all"));
    std::optional<uint32_t> displayID;
    for (const QString& arg : args) {
        if (!arg.startsWith(QLatin1String("--"))) {
            displayID = parseUInt32(arg);
            break;
        }
    }
    if (!displayID) {
        // Only the list made when the shared manager was created; no refresh here.
        const std::vector<DisplayInfo> displays = DisplayManager::shared().displays();
        if (displays.empty()) {
            err << "No displays found.\n";
            return 1;
        }
        displayID = displays.front().id;
    }

    ModeService& modes = ModeService::shared();
    const std::vector<DisplayModeInfo> publicList = modes.publicModes(*displayID);
    // publicList is only counted for the header. The printed list and the hiddenMarked count both
    // come from `returned`.
    const std::vector<DisplayModeInfo> returned = modes.allModes(*displayID, includeHidden);
    qsizetype hidden = 0;
    for (const DisplayModeInfo& mode : returned)
        hidden += mode.isHiddenPrivateMode ? 1 : 0;

    QString text = QStringLiteral("Display %1: publicModes=%2, returned=%3, hiddenMarked=%4")
                       .arg(*displayID)
                       .arg(publicList.size())
                       .arg(returned.size())
                       .arg(hidden);
    print(out, text);
    for (const DisplayModeInfo& mode : returned) {
        QStringList tags{mode.isHiDPI ? QStringLiteral("HiDPI") : QStringLiteral("LoDPI"),
                         mode.isHiddenPrivateMode ? QStringLiteral("hidden") : QStringLiteral("public")};
        if (mode.isCurrent)
            tags << QStringLiteral("*CURRENT*");
        print(out, QStringLiteral("  [") + QString::number(mode.modeNumber) + QStringLiteral("] ") +
                       QString::number(mode.width) + u'x' + QString::number(mode.height) + QStringLiteral(" (px ") +
                       QString::number(mode.pixelWidth) + u'x' + QString::number(mode.pixelHeight) +
                       QStringLiteral(") @ ") + mode.refreshLabel() + QStringLiteral(" depth=") +
                       QString::number(mode.bitDepth) + QStringLiteral(" [") + tags.join(QStringLiteral(", ")) +
                       u']');
    }
    return 0;
}

int runSetMode(const QStringList& args, std::ostream& out, std::ostream& err)
{
    // Both words are required and any extra ones are ignored. The mode number may be negative and
    // is passed on unchanged.
    const std::optional<uint32_t> displayID = args.size() >= 2 ? parseUInt32(args[0]) : std::nullopt;
    const std::optional<int32_t> modeNumber = args.size() >= 2 ? parseInt32(args[1]) : std::nullopt;
    if (!displayID || !modeNumber) {
        err << "Usage: velmoractl set-mode <displayID> <modeNumber>\n";
        return 1;
    }
    if (ModeService::shared().setModeByNumber(*modeNumber, *displayID)) {
        // run() already prints the reason and sets status 1, so this return only suppresses the
        // success line.
        if (!unkeptChangeReason().isEmpty())
            return 1; // applied but not kept: run() says why, and no success line
        print(out, QStringLiteral("Mode %1 applied to %2.").arg(*modeNumber).arg(*displayID));
        return 0;
    }
    print(out, QStringLiteral("Failed to apply mode %1 to %2.").arg(*modeNumber).arg(*displayID));
    return 1;
}

// Uses the display list without refreshing it. The superset check requires the list that includes
// hidden modes to be at least as long as the public list for the first display. With no displays,
// superset stays false, so the result is FAIL.
int runSelfCheck(std::ostream& out, std::ostream&)
{
    const PrivateAPIBridge::CapabilityReport caps = PrivateAPIBridge::shared().capabilities();
    const std::vector<DisplayInfo> displays = DisplayManager::shared().displays();
    bool superset = false;
    if (!displays.empty()) {
        ModeService& modes = ModeService::shared();
        const uint32_t first = displays.front().id;
        superset = modes.allModes(first, true).size() >= modes.publicModes(first).size();
    }
    // One multi-argument arg call fills %1 to %6 in a single pass, in the order of the capability
    // fields listed.
    print(out, QStringLiteral("Capabilities: cgsModes=%1 cgsConfigure=%2 cgsEnabled=%3 displayServices=%4 "
                              "coreDisplay=%5 monitorPanel=%6")
                   .arg(boolText(caps.cgsModesAvailable), boolText(caps.cgsConfigureModeAvailable),
                        boolText(caps.cgsConfigureEnabledAvailable), boolText(caps.displayServicesAvailable),
                        boolText(caps.coreDisplayInfoAvailable), boolText(caps.monitorPanelRotationAvailable)));
    print(out, QStringLiteral("Displays enumerated: %1, Mode superset check: %2")
                   .arg(displays.size())
                   .arg(boolText(superset)));
    // PASS needs at least one display, the cgsModes capability and a true superset check; the
    // other capabilities are printed only.
    if (!displays.empty() && caps.cgsModesAvailable && superset) {
        print(out, QStringLiteral("PASS"));
        return 0;
    }
    print(out, QStringLiteral("FAIL"));
    return 1;
}

} // namespace VelmoraCLI
