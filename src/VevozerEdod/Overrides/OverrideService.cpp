/*
 * Builds and installs display override property lists that give a monitor named scale resolutions
 * and a product name, and exports a display's EDID. generateOverridePlistData picks scales (custom
 * or recommendedScales), drops invalid and duplicate ones, encodes each with encodeScaleResolution
 * and writes the XML by hand. installOverride writes that data to a temporary file and copies it
 * into the system overrides folder through runPrivilegedShellScript, which runs one shell command
 * with administrator rights. Privileged-step failures are turned into OverrideError; EDID export
 * reads the display's own bytes or asks the private bridge for them.
 */
#include "Overrides/OverrideService.h"

#include "Core/AppIdentity.h"
#include "Core/PrivateAPIBridge.h"
#include "Platform/FileManager.h"
#include "Platform/Foundation.h"
#include "Platform/Process.h"

#include <QFileInfo>
#include <QStringDecoder>
#include <QUuid>

#include <cmath>
#include <limits>
#include <unordered_set>

namespace velmora {

using platform::foundation::NSError;

// ------------------------------------------------------------------ OverrideError

OverrideError::OverrideError(Case c, std::optional<QString> message)
    : case_(c), message_(std::move(message)), what_(errorDescription().toUtf8().toStdString())
{
}

// Every factory goes through the constructor, so the UTF-8 what() text always matches
// errorDescription().
OverrideError OverrideError::plistSerializationFailed(const QString& message)
{
    return OverrideError(Case::plistSerializationFailed, message);
}
OverrideError OverrideError::installationFailed(const QString& message)
{
    return OverrideError(Case::installationFailed, message);
}
OverrideError OverrideError::removalFailed(const QString& message)
{
    return OverrideError(Case::removalFailed, message);
}
OverrideError OverrideError::edidUnavailable()
{
    return OverrideError(Case::edidUnavailable, std::nullopt);
}
OverrideError OverrideError::invalidDisplayIdentifiers()
{
    return OverrideError(Case::invalidDisplayIdentifiers, std::nullopt);
}

// Message cases append their payload; a missing payload appends nothing.
QString OverrideError::errorDescription() const
{
    const QString payload = message_.value_or(QString());
    switch (case_) {
    case Case::plistSerializationFailed:
        return QStringLiteral("生成显示覆盖 Plist 失败：") + payload;
    case Case::installationFailed:
        return QStringLiteral("安装显示覆盖配置失败：") + payload;
    case Case::removalFailed:
        return QStringLiteral("卸载显示覆盖配置失败：") + payload;
    case Case::edidUnavailable:
        return QStringLiteral("当前显示器未提供 EDID 数据。");
    case Case::invalidDisplayIdentifiers:
        return QStringLiteral("无法生成显示覆盖配置：缺少有效的 VendorID 或 ProductID。");
    }
    return QString();
}

// ------------------------------------------------------------------ helpers

namespace {

// A point size as an integer: truncated toward zero; not finite counts as 0 and
// values beyond the range stick to its ends.
int64_t truncatedSide(double value)
{
    // NaN and infinities give 0, so recommendedScales then falls back to its 1280 by 720 minimum.
    if (!std::isfinite(value))
        return 0;
    // Clamps below the int64_t limit, so the cast that follows never overflows.
    if (value >= 9.0e18)
        return int64_t(9.0e18);
    if (value <= -9.0e18)
        return int64_t(-9.0e18);
    return int64_t(value);
}

// Q(x): x in single quotes, each inner single quote written '"'"'.
QString shellQuoted(const QString& text)
{
    // The quote is closed, a double-quoted quote is emitted, and the quote is reopened. For
    // example, a'b becomes 'a'"'"'b', which the shell reads back as a'b.
    QString out = text;
    out.replace(QLatin1Char('\''), QStringLiteral("'\"'\"'"));
    return QLatin1Char('\'') + out + QLatin1Char('\'');
}

// The first character XML 1.0 cannot carry (control characters other than tab, line
// feed and carriage return, U+FFFE, U+FFFF, unpaired surrogates); none when all can.
std::optional<char32_t> firstCharacterXmlCannotCarry(const QString& text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        // A high surrogate is valid only when a low one follows; the pair is skipped together.
        if (QChar::isHighSurrogate(c)) {
            if (i + 1 < text.size() && QChar::isLowSurrogate(text[i + 1].unicode())) {
                ++i;
                continue;
            }
            return c;
        }
        // A low surrogate reached here has no high surrogate before it.
        if (QChar::isLowSurrogate(c))
            return c;
        if ((c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D) || c == 0xFFFE || c == 0xFFFF)
            return c;
    }
    return std::nullopt;
}

QString xmlEscaped(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '&':
            out += QStringLiteral("&amp;");
            break;
        case '<':
            out += QStringLiteral("&lt;");
            break;
        case '>':
            out += QStringLiteral("&gt;");
            break;
        // Quotes are left as they are because the text only ever goes inside element content,
        // never inside an attribute.
        case '\r':
            // A bare carriage return would be read back as a line feed.
            out += QStringLiteral("&#13;");
            break;
        default:
            out += c;
        }
    }
    return out;
}

struct ScaleHash {
    // Lets equal specs collide in the set, so each scale is written only once.
    std::size_t operator()(const HiDPIScaleSpec& s) const { return s.hashValue(); }
};

} // namespace

// ------------------------------------------------------------------ the service

const QString OverrideService::systemOverridesRoot = QStringLiteral("/Library/Displays/Contents/Resources/Overrides");

OverrideService& OverrideService::shared()
{
    // Created on the heap and never destroyed, so the instance stays usable while other statics
    // are torn down.
    static OverrideService* instance = new OverrideService();
    return *instance;
}

// A null bridge means the shared bridge is looked up each time EDID is resolved.
OverrideService::OverrideService(const PrivateAPIBridge* bridge) : bridge_(bridge) {}

QString OverrideService::overrideDirectoryPath(const DisplayInfo& display)
{
    // IDs are written in lowercase hex, e.g. vendor 4268 gives DisplayVendorID-10ac.
    return QStringLiteral("/Library/Displays/Contents/Resources/Overrides/DisplayVendorID-") +
           QString::number(display.vendorID, 16);
}

QString OverrideService::overridePlistPath(const DisplayInfo& display)
{
    return overrideDirectoryPath(display) + QStringLiteral("/DisplayProductID-") + QString::number(display.productID, 16);
}

bool OverrideService::isOverrideInstalled(const DisplayInfo& display)
{
    // Only the product plist counts as installed; the vendor folder alone does not.
    return platform::foundation::fileExists(overridePlistPath(display));
}

std::vector<HiDPIScaleSpec> OverrideService::recommendedScales(const DisplayInfo& display)
{
    // Small or unknown sizes are raised to at least 1280 by 720, so the ratio is always defined.
    // For example, 1000 by 600 is treated as 1280 by 720 and gets the 16:9 list.
    const int64_t bw = std::max<int64_t>(truncatedSide(display.bounds.size.width), 1280);
    const int64_t bh = std::max<int64_t>(truncatedSide(display.bounds.size.height), 720);
    const double r = double(bw) / double(bh);
    if (std::fabs(r - 16.0 / 9.0) < 0.08)
        return {{5120, 2880, true}, {3840, 2160, true}, {3200, 1800, true}, {2560, 1440, true},
                {3840, 2160, false}, {2560, 1440, false}, {1920, 1080, false}};
    if (std::fabs(r - 1.6) < 0.08)
        return {{5120, 3200, true}, {3840, 2400, true}, {3360, 2100, true},
                {2560, 1600, true}, {2560, 1600, false}, {1920, 1200, false}};
    // Wider tolerance for ultrawide panels: 2560 by 1080 gives 2.370, which is within 0.15 of
    // 2.333.
    if (std::fabs(r - 7.0 / 3.0) < 0.15)
        return {{5120, 2160, true}, {3840, 1600, true}, {3440, 1440, true}, {3440, 1440, false}, {2560, 1080, false}};
    // Sides are at most about 9e18 here, so the doubled and scaled ones still fit
    // once taken as doubles; entries too large to encode are skipped later.
    auto scaled = [](int64_t side, double factor) {
        const double v = std::round(double(side) * factor);
        return v >= 9.0e18 ? int64_t(9.0e18) : int64_t(v);
    };
    // Any other ratio gets doubled, 1.5 times and native sizes. For example, 1280 by 1024 yields
    // 2560x2048 HiDPI, 1920x1536 HiDPI, 1280x1024 HiDPI and 1280x1024 plain.
    return {{scaled(bw, 2), scaled(bh, 2), true},
            {scaled(bw, 1.5), scaled(bh, 1.5), true},
            {bw, bh, true},
            {bw, bh, false}};
}

// Builds big-endian 32-bit width and height, followed by a 1 word only for HiDPI. For example,
// 1920 by 1080 HiDPI encodes to 00000780 00000438 00000001 (12 bytes); a plain entry is 8 bytes.
QByteArray OverrideService::encodeScaleResolution(const HiDPIScaleSpec& spec)
{
    QByteArray out;
    auto put32 = [&out](uint32_t v) {
        out.append(char((v >> 24) & 0xFF));
        out.append(char((v >> 16) & 0xFF));
        out.append(char((v >> 8) & 0xFF));
        out.append(char(v & 0xFF));
    };
    put32(uint32_t(spec.width));
    put32(uint32_t(spec.height));
    if (spec.hiDPI)
        put32(1);
    return out;
}

QByteArray OverrideService::generateOverridePlistData(const DisplayInfo& display,
                                                      const std::vector<HiDPIScaleSpec>& customScales,
                                                      const std::optional<QString>& customName)
{
    // Only both IDs being zero is rejected; one zero ID still yields a file.
    if (display.vendorID == 0 && display.productID == 0)
        throw OverrideError::invalidDisplayIdentifiers();
    // An empty custom list means recommended scales are used, never an empty request.
    const std::vector<HiDPIScaleSpec> scales = customScales.empty() ? recommendedScales(display) : customScales;

    std::vector<QByteArray> entries;
    std::unordered_set<HiDPIScaleSpec, ScaleHash> seen;
    constexpr int64_t kMaxSide = std::numeric_limits<uint32_t>::max();
    for (const HiDPIScaleSpec& spec : scales) {
        // Sides an entry cannot hold are skipped like non-positive ones.
        if (spec.width <= 0 || spec.height <= 0 || spec.width > kMaxSide || spec.height > kMaxSide)
            continue;
        // Duplicates are dropped after the first occurrence, keeping the input order.
        if (!seen.insert(spec).second)
            continue;
        entries.push_back(encodeScaleResolution(spec));
    }

    // A blank or whitespace-only custom name falls back to the display's own name.
    QString name = customName ? customName->trimmed() : QString();
    if (name.isEmpty())
        name = display.name;
    // Throws before any XML is built, naming the character as four or more uppercase hex digits,
    // so no unreadable plist is ever produced.
    if (const std::optional<char32_t> bad = firstCharacterXmlCannotCarry(name))
        throw OverrideError::plistSerializationFailed(
            QStringLiteral("名称含有属性列表无法保存的字符 U+%1。").arg(uint32_t(*bad), 4, 16, QLatin1Char('0')).toUpper());

    // Keys in the order the system's own serialiser writes them (sorted).
    QString xml = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                 "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                                 "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                                 "<plist version=\"1.0\">\n<dict>\n");
    xml += QStringLiteral("\t<key>DisplayProductID</key>\n\t<integer>%1</integer>\n").arg(display.productID);
    xml += QStringLiteral("\t<key>DisplayProductName</key>\n\t<string>%1</string>\n").arg(xmlEscaped(name));
    xml += QStringLiteral("\t<key>DisplayVendorID</key>\n\t<integer>%1</integer>\n").arg(display.vendorID);
    xml += QStringLiteral("\t<key>scale-resolutions</key>\n");
    // With no usable scales the key is still written, as an empty array.
    if (entries.empty()) {
        xml += QStringLiteral("\t<array/>\n");
    } else {
        xml += QStringLiteral("\t<array>\n");
        for (const QByteArray& entry : entries)
            xml += QStringLiteral("\t\t<data>\n\t\t%1\n\t\t</data>\n").arg(QString::fromLatin1(entry.toBase64()));
        xml += QStringLiteral("\t</array>\n");
    }
    xml += QStringLiteral("</dict>\n</plist>\n");
    return xml.toUtf8();
}

void OverrideService::runPrivilegedShellScript(const QString& command)
{
    // Backslashes are doubled first, then quotes are escaped, so the backslashes added for quotes
    // are not doubled again. This makes the command a valid string literal for the script.
    QString escaped = command;
    escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    escaped.replace(QLatin1Char('"'), QStringLiteral("\\\""));
    const QString source = QStringLiteral("do shell script \"") + escaped + QStringLiteral("\" with administrator privileges");

    platform::foundation::Process process;
    process.setExecutablePath(QStringLiteral("/usr/bin/osascript"));
    process.setArguments({QStringLiteral("-e"), source});
    process.run(); // a start error passes through unchanged
    // Read while it runs: a runner with a lot to say would otherwise block on a full pipe.
    const QByteArray errorBytes = process.readStandardErrorToEndOfFile();
    // Waiting only after stderr reaches end of file is safe because the pipe is then already
    // drained.
    process.waitUntilExit();
    const int status = process.terminationStatus();
    if (status == 0)
        return;
    // Stateless decoding makes invalid UTF-8 set hasError, which triggers the exit-status
    // fallback.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString message = decoder.decode(errorBytes);
    if (decoder.hasError())
        message = QStringLiteral("exit status %1").arg(status);
    else
        message = message.trimmed();
    // The exit status becomes the error code. Callers here rewrap only this NSError type.
    throw NSError(kAppIdentifier + QStringLiteral(".override"), status, message);
}

void OverrideService::installOverride(const DisplayInfo& display, const std::vector<HiDPIScaleSpec>& customScales,
                                      const std::optional<QString>& customName)
{
    const QByteArray data = generateOverridePlistData(display, customScales, customName);
    const QString temporaryFile = platform::foundation::temporaryDirectory() + QStringLiteral("/velmora-override-") +
                                  QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() +
                                  QStringLiteral(".plist");
    // The cleanup guard is set up after this write, so a failed write leaves no file for it to
    // remove.
    platform::foundation::writeAtomically(data, temporaryFile); // its error passes through unwrapped
    struct RemoveAtEnd {
        QString path;
        // Runs on normal return and on every throw, so the temporary plist never outlives the
        // install.
        ~RemoveAtEnd() { platform::foundation::removeItem(path); }
    } removeAtEnd{temporaryFile};

    const QString directory = overrideDirectoryPath(display);
    const QString file = overridePlistPath(display);
    // The steps are joined with &&, so a failed mkdir, cp or chmod stops the later steps and the
    // nonzero status reaches runPrivilegedShellScript. Every path is single-quoted for the shell.
    const QString command = QStringLiteral("mkdir -p ") + shellQuoted(directory) + QStringLiteral(" && cp ") +
                            shellQuoted(temporaryFile) + QLatin1Char(' ') + shellQuoted(file) +
                            QStringLiteral(" && chmod 644 ") + shellQuoted(file) +
                            QStringLiteral(" && chown root:wheel ") + shellQuoted(file);
    try {
        runPrivilegedShellScript(command);
    } catch (const NSError& e) {
        // Only the script's failure becomes installationFailed; a failure to start the process
        // passes through unchanged.
        throw OverrideError::installationFailed(e.localizedDescription());
    }
}

void OverrideService::uninstallOverride(const DisplayInfo& display)
{
    const QString file = overridePlistPath(display);
    // Without a file there is nothing to remove, and no administrator prompt appears.
    if (!platform::foundation::fileExists(file))
        return;
    // Only the folder's removal may fail quietly: a file that stays is a failure.
    const QString command = QStringLiteral("rm -f ") + shellQuoted(file) + QStringLiteral(" && { rmdir ") +
                            shellQuoted(overrideDirectoryPath(display)) + QStringLiteral(" 2>/dev/null || true; }");
    try {
        runPrivilegedShellScript(command);
    } catch (const NSError& e) {
        throw OverrideError::removalFailed(e.localizedDescription());
    }
    // A zero exit status is not trusted alone; the file must also really be gone.
    if (platform::foundation::fileExists(file))
        throw OverrideError::removalFailed(QStringLiteral("文件仍然存在：") + file);
}

// ------------------------------------------------------------------ EDID

std::optional<QByteArray> OverrideService::resolveEDIDData(const DisplayInfo& display) const
{
    // An empty stored EDID counts as missing, so the bridge is tried next.
    if (display.edidData && !display.edidData->isEmpty())
        return display.edidData;
    const PrivateAPIBridge& bridge = bridge_ ? *bridge_ : PrivateAPIBridge::shared();
    if (const std::optional<platform::cf::Value> info = bridge.createDisplayInfoDictionary(display.id)) {
        // Empty bridge data also counts as missing; the result is nullopt rather than an empty
        // array.
        if (const std::optional<QByteArray> edid = (*info)[QStringLiteral("IODisplayEDID")].asData();
            edid && !edid->isEmpty())
            return edid;
    }
    return std::nullopt;
}

std::optional<QString> OverrideService::exportEDIDHex(const DisplayInfo& display)
{
    const std::optional<QByteArray> edid = resolveEDIDData(display);
    if (!edid)
        return std::nullopt;
    static const char digits[] = "0123456789ABCDEF";
    QString text;
    text.reserve(edid->size() * 3);
    // Writes 16 bytes per line, space separated, two uppercase digits each. For example, 20 bytes
    // give one full line and a second line of 4. The three characters per byte match the reserve.
    for (qsizetype offset = 0; offset < edid->size(); offset += 16) {
        if (offset > 0)
            text += QLatin1Char('\n');
        const qsizetype end = std::min(offset + 16, edid->size());
        for (qsizetype i = offset; i < end; ++i) {
            if (i > offset)
                text += QLatin1Char(' ');
            const auto byte = uint8_t(edid->at(i));
            text += QLatin1Char(digits[byte >> 4]);
            text += QLatin1Char(digits[byte & 0xF]);
        }
    }
    return text;
}

void OverrideService::exportEDIDBinary(const DisplayInfo& display, const QUrl& fileURL)
{
    const std::optional<QByteArray> edid = resolveEDIDData(display);
    if (!edid)
        throw OverrideError::edidUnavailable();
    const QString path = fileURL.toLocalFile();
    // Non-file URLs, and file URLs with no path, fail with the Cocoa unsupported-URL error 518
    // before anything is written.
    if (!fileURL.isLocalFile() || path.isEmpty())
        throw NSError(platform::foundation::kNSCocoaErrorDomain, 518,
                      QStringLiteral("The file couldn\u2019t be saved because the specified URL type isn\u2019t supported."));
    // Creates the parent folder first, so writing to a new folder succeeds; errors from either
    // step pass through.
    platform::foundation::createDirectory(QFileInfo(path).absolutePath());
    platform::foundation::writeAtomically(*edid, path);
}

} // namespace velmora
