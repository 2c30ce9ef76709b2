/*
 * Implements velmoractl's `ddc` command. It parses a display id, a VCP code given by name or in
 * hex, and a 16-bit value from the arguments, then reads, writes or probes the monitor through the
 * shared DDCService. Each service call returns a future, and the command blocks on it before
 * printing the result. Errors leave through a thrown ExitRequest that run catches and returns as
 * the exit status, so helpers can end the command from any depth.
 */
#include "DDCCommands.h"

#include "Core/DisplayManager.h"
#include "Hardware/DDCService.h"
#include "Models/DisplayModels.h"
#include "Platform/Dispatch.h"

#include <limits>

namespace DDCCommands {

using velmora::DDCService;
using velmora::DisplayManager;
using velmora::VCPValue;

namespace {

// Every line is flushed at once, so lines sent to out and to err reach a shared terminal in the
// order the command wrote them.
void print(std::ostream& stream, const QString& text)
{
    stream << text.toUtf8().toStdString() << '\n';
    stream.flush();
}

// An unsigned number in the standard integer syntax: an optional sign, then digits of
// the radix only. A minus sign is allowed only for zero.
std::optional<uint64_t> parseUnsigned(QStringView text, int radix, uint64_t maximum)
{
    // A sign is accepted for both radixes, but a minus only survives for zero: "-0" gives 0, "-5"
    // gives nothing, and "+ff" in radix 16 gives 255.
    bool negative = false;
    if (text.startsWith(u'+') || text.startsWith(u'-')) {
        negative = text.front() == u'-';
        text = text.mid(1);
    }
    if (text.isEmpty())
        return std::nullopt;
    uint64_t value = 0;
    for (QChar c : text) {
        int digit = -1;
        const char16_t u = c.unicode();
        if (u >= u'0' && u <= u'9')
            digit = u - u'0';
        else if (u >= u'a' && u <= u'z')
            digit = u - u'a' + 10;
        else if (u >= u'A' && u <= u'Z')
            digit = u - u'A' + 10;
        // Letters map to 10 through 35, so this test rejects 'g' in hex, any letter in decimal,
        // spaces and an "0x" prefix, which callers strip first.
        if (digit < 0 || digit >= radix)
            return std::nullopt;
        value = value * uint64_t(radix) + uint64_t(digit);
        // The check runs after each digit. With the maxima used here (at most 2^32-1), value times
        // the radix stays far inside 64 bits. A long string therefore fails at the first digit
        // that goes past the maximum: hex "100" against 0xFF fails on its third digit.
        if (value > maximum)
            return std::nullopt;
    }
    if (negative && value != 0)
        return std::nullopt;
    return value;
}

QString hexCode(uint8_t code)
{
    return QString::asprintf("0x%02X", code);
}

// Does not return. run catches the ExitRequest, so the command ends with status 1 after the line
// is printed.
[[noreturn]] void fail(std::ostream& err, const QString& line)
{
    print(err, line);
    throw VelmoraCLI::ExitRequest{1};
}

// Blocks until the future has finished, so result() is read only once it is ready.
template <typename T>
T await(const QFuture<T>& future)
{
    platform::dispatch::waitFor(future);
    return future.result();
}

int runGet(uint32_t displayID, uint8_t code, const QString& label, std::ostream& out, std::ostream& err)
{
    const QString codeText = hexCode(code);
    const std::optional<VCPValue> value = await(DDCService::shared().readVCP(displayID, code));
    if (!value) {
        fail(err, QStringLiteral("DDC read failed for display %1 VCP %2 (%3).").arg(displayID).arg(codeText, label));
    }
    print(out, QStringLiteral("Display %1 VCP %2 (%3): current=%4 max=%5")
                   .arg(displayID)
                   .arg(codeText, label)
                   .arg(value->current)
                   .arg(value->max));
    return 0;
}

int runSet(uint32_t displayID, uint8_t code, const QString& label, uint16_t value, std::ostream& out,
           std::ostream& err)
{
    const QString codeText = hexCode(code);
    if (!await(DDCService::shared().writeVCP(displayID, code, value))) {
        fail(err, QStringLiteral("DDC write failed for display %1 VCP %2 (%3) value=%4.")
                      .arg(displayID)
                      .arg(codeText, label)
                      .arg(value));
    }
    if (!VelmoraCLI::unkeptChangeReason().isEmpty())
        return 1; // written to the monitor but not kept: the tool's run says why
    print(out, QStringLiteral("Display %1 VCP %2 (%3) set to %4: OK").arg(displayID).arg(codeText, label).arg(value));
    return 0;
}

int runProbe(uint32_t displayID, std::ostream& out)
{
    DDCService& service = DDCService::shared();
    // The probe is installed before the display list is refreshed and the display looked up, so
    // that refresh already runs with it in place.
    service.installDisplayManagerProbe();
    DisplayManager& manager = DisplayManager::shared();
    manager.refreshDisplays();
    const auto display = manager.display(displayID);
    const DDCService::ProbeDiagnostics diag = await(service.probeDiagnostics(displayID));

    QString first = QStringLiteral("Display %1").arg(displayID);
    // An id with no known display still gets its diagnostics; only the name and connection kind
    // are left off the first line.
    if (display)
        first += QStringLiteral(" (%1, %2)")
                     .arg(VelmoraCLI::printable(display->name), velmora::rawValue(display->connectionKind));
    print(out, first);
    const auto boolText = [](bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); };
    print(out, QStringLiteral("  Matched IOAVService (DCPAVServiceProxy External): ") + boolText(diag.hasMatchedAVService));
    if (diag.hasMatchedAVService) {
        print(out, QStringLiteral("  7-bit I2C Chip Address: 0x") + QString::asprintf("%02X", diag.chipAddress));
        if (diag.matchedProductName)
            print(out, QStringLiteral("  Matched ProductName: ") + VelmoraCLI::printable(*diag.matchedProductName));
        if (diag.matchedLocation)
            print(out, QStringLiteral("  Matched IOReg Location: ") + VelmoraCLI::printable(*diag.matchedLocation));
    }
    print(out, QStringLiteral("  DDC Responded: ") + boolText(diag.ddcResponded));
    if (diag.brightnessRead) {
        print(out, QStringLiteral("  VCP 0x10 (Brightness): current=%1, max=%2")
                       .arg(diag.brightnessRead->current)
                       .arg(diag.brightnessRead->max));
    } else {
        print(out, QStringLiteral("  VCP 0x10 (Brightness): no response / unsupported"));
    }
    return 0;
}

} // namespace

QString usageText()
{
    return QStringLiteral("Usage:\n"
                          "  velmoractl ddc <displayID> get <vcpCodeOrName>\n"
                          "  velmoractl ddc <displayID> set <vcpCodeOrName> <value>\n"
                          "  velmoractl ddc probe <displayID>");
}

std::optional<uint32_t> parseDisplayID(const QString& text)
{
    const auto value = parseUnsigned(text, 10, std::numeric_limits<uint32_t>::max());
    if (!value)
        return std::nullopt;
    return static_cast<uint32_t>(*value);
}

std::optional<std::pair<uint8_t, QString>> parseVCPCode(const QString& text)
{
    // Known names are tried first. Any other text is read as hex with an optional 0x, so "0x10"
    // and "10" both give code 16, labelled "VCP 0x10" unless the name lookup matched.
    if (const auto known = velmora::vcpCodeFromString(text))
        return std::make_pair(velmora::rawValue(*known), velmora::displayName(*known));
    QString rest = text.trimmed().toLower();
    if (rest.startsWith(QLatin1String("0x")))
        rest = rest.mid(2);
    if (rest.isEmpty())
        return std::nullopt;
    const auto value = parseUnsigned(rest, 16, 0xFF);
    if (!value)
        return std::nullopt;
    const auto code = static_cast<uint8_t>(*value);
    return std::make_pair(code, QString::asprintf("VCP 0x%02X", code));
}

// Hex needs the 0x prefix, otherwise the text is decimal: "0x10" is 16 and "10" is 10. Anything
// above 65535, such as "65536", is rejected.
std::optional<uint16_t> parseUInt16(const QString& text)
{
    const QString t = text.trimmed().toLower();
    std::optional<uint64_t> value;
    if (t.startsWith(QLatin1String("0x"))) {
        const QString rest = t.mid(2);
        if (rest.isEmpty())
            return std::nullopt;
        value = parseUnsigned(rest, 16, 0xFFFF);
    } else {
        if (t.isEmpty())
            return std::nullopt;
        value = parseUnsigned(t, 10, 0xFFFF);
    }
    if (!value)
        return std::nullopt;
    return static_cast<uint16_t>(*value);
}

// Accepts either "probe <id>" or "<id> <get|set|probe> ...". Bad shapes print usage and return 1.
int run(const QStringList& args, std::ostream& out, std::ostream& err)
{
    try {
        if (args.isEmpty()) {
            print(out, usageText());
            return 1;
        }
        if (args[0] == QLatin1String("probe")) {
            // With "probe" first, the id comes from the second argument, and a missing or
            // malformed id fails with the probe usage line.
            const auto id = args.size() > 1 ? parseDisplayID(args[1]) : std::nullopt;
            if (!id)
                fail(err, QStringLiteral("Usage: velmoractl ddc probe <displayID>"));
            return runProbe(*id, out);
        }
        const auto displayID = parseDisplayID(args[0]);
        if (!displayID) {
            print(err, QStringLiteral("Invalid displayID: ") + args[0]);
            print(out, usageText());
            return 1;
        }
        if (args.size() < 2) {
            print(out, usageText());
            return 1;
        }
        // The subcommand is lowercased, so "GET" and "Set" match too.
        const QString sub = args[1].toLower();
        if (sub == QLatin1String("probe"))
            return runProbe(*displayID, out);
        if (sub == QLatin1String("get")) {
            const auto code = args.size() > 2 ? parseVCPCode(args[2]) : std::nullopt;
            if (!code)
                fail(err, QStringLiteral("Usage: velmoractl ddc <displayID> get <vcpCodeOrName>"));
            return runGet(*displayID, code->first, code->second, out, err);
        }
        if (sub == QLatin1String("set")) {
            const auto code = args.size() > 2 ? parseVCPCode(args[2]) : std::nullopt;
            const auto value = args.size() > 3 ? parseUInt16(args[3]) : std::nullopt;
            if (!code || !value)
                fail(err, QStringLiteral("Usage: velmoractl ddc <displayID> set <vcpCodeOrName> <value>"));
            return runSet(*displayID, code->first, code->second, *value, out, err);
        }
        print(err, QStringLiteral("Unknown ddc subcommand: ") + sub);
        print(out, usageText());
        return 1;
    } catch (const VelmoraCLI::ExitRequest& exit) {
        return exit.status;
    }
}

} // namespace DDCCommands
