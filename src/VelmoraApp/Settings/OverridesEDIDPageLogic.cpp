/*
 * Pure helpers behind the overrides-and-EDID page: they turn a display's EDID bytes into a hex
 * dump, a file name and a subtitle, edit the in-memory scale list by id, filter that list to
 * entries that fit 32-bit fields, and build the page's own XML property list. The view owns the
 * EditableScale vector and passes it here on each change. scaleSpecs feeds installation, while
 * allScaleSpecs together with fitsScaleItem feeds the page's own preview. No function keeps state
 * between calls.
 */
#include "Settings/OverridesEDIDPageLogic.h"

#include <QXmlStreamWriter>

#include <algorithm>
#include <limits>

namespace velmora::app {

namespace {

// Gives zero-padded, upper-case hex of at least `width` digits; a wider value is not cut short, so
// hex(0x12345, 4) gives "12345".
QString hex(uint32_t value, int width)
{
    return QStringLiteral("%1").arg(value, width, 16, QLatin1Char('0')).toUpper();
}

} // namespace

std::optional<QString> edidHexDump(const std::optional<QByteArray>& edid)
{
    if (!edid || edid->isEmpty())
        return std::nullopt;
    QStringList lines;
    const QByteArray& bytes = *edid;
    // Each pass renders one line of up to 16 bytes, so the last chunk may be shorter: a 130-byte
    // EDID gives nine lines, and the ninth holds bytes 128–129 at offset 0080.
    for (qsizetype offset = 0; offset < bytes.size(); offset += 16) {
        const QByteArray chunk = bytes.mid(offset, 16);
        QStringList hexBytes;
        QString ascii;
        for (char c : chunk) {
            const auto b = static_cast<uint8_t>(c);
            hexBytes << hex(b, 2);
            // Only printable ASCII from 0x20 to 0x7E appears as itself in the right-hand column;
            // every other byte shows as '.'.
            ascii += (b >= 0x20 && b <= 0x7E) ? QChar(b) : QChar('.');
        }
        // Sixteen two-digit bytes joined by spaces take exactly 47 characters, so
        // leftJustified(47) pads a short last line and keeps its ASCII column under those of the
        // full lines.
        lines << hex(uint32_t(offset), 4) + QStringLiteral(": ") + hexBytes.join(QLatin1Char(' ')).leftJustified(47) +
                     QStringLiteral("  |") + ascii + QStringLiteral("|");
    }
    return lines.join(QLatin1Char('\n'));
}

QString edidExportFileName(const DisplayInfo& display)
{
    // The product part is only hex digits, so the loop below can change only the maker code; the
    // category test also catches Unicode control characters above 0x7F.
    QString name = display.manufacturerCode + QStringLiteral("-") + hex(display.productID, 4) + QStringLiteral("-EDID.bin");
    for (QChar& c : name)
        if (c == QLatin1Char('/') || c.unicode() < 0x20 || c.unicode() == 0x7F || c.category() == QChar::Other_Control)
            c = QLatin1Char('_');
    return name;
}

QString edidCardSubtitle(const DisplayInfo& display)
{
    // A display without EDID data reports a count of 0 instead of leaving the count out.
    const qsizetype count = display.edidData ? display.edidData->size() : 0;
    return QStringLiteral("Vendor 0x") + hex(display.vendorID, 4) + QStringLiteral(" (") + display.manufacturerCode +
           QStringLiteral(") · Product 0x") + hex(display.productID, 4) + QStringLiteral(" · ") +
           QString::number(count) + QStringLiteral(" 字节");
}

std::vector<EditableScale> defaultEditableScales()
{
    // Each entry gets its own fresh id, which removeScale and the view's row map key on.
    return {{QUuid::createUuid(), 1920, 1080, true},
            {QUuid::createUuid(), 2560, 1440, true},
            {QUuid::createUuid(), 3008, 1692, true}};
}

void quickAddScale(std::vector<EditableScale>& scales, int64_t width, int64_t height)
{
    // Only an existing HiDPI entry of the same size blocks the add; a non-HiDPI 1920×1080 entry
    // does not stop a HiDPI 1920×1080 from being appended.
    const bool exists = std::any_of(scales.begin(), scales.end(), [&](const EditableScale& s) {
        return s.width == width && s.height == height && s.hiDPI;
    });
    if (!exists)
        scales.push_back({QUuid::createUuid(), width, height, true});
}

void addScaleFromRow(std::vector<EditableScale>& scales, int64_t width, int64_t height, bool hiDPI)
{
    // Small values are raised to the floor, so 100×2000 becomes 640×2000; large values pass
    // through unchanged, even those isEncodableScale rejects.
    scales.push_back({QUuid::createUuid(), std::max<int64_t>(width, 640), std::max<int64_t>(height, 480), hiDPI});
}

void removeScale(std::vector<EditableScale>& scales, const QUuid& id)
{
    // Erase-remove drops every entry with this id; an unknown id leaves the list as it was.
    scales.erase(std::remove_if(scales.begin(), scales.end(), [&](const EditableScale& s) { return s.id == id; }),
                 scales.end());
}

std::vector<HiDPIScaleSpec> scaleSpecs(const std::vector<EditableScale>& scales)
{
    std::vector<HiDPIScaleSpec> specs;
    for (const EditableScale& s : scales)
        if (isEncodableScale(s.width, s.height, s.hiDPI))
            specs.push_back({s.width, s.height, s.hiDPI});
    return specs;
}

bool isEncodableScale(int64_t width, int64_t height, bool hiDPI)
{
    // With integer division, limit / 2 is 2147483647, so a HiDPI width of 2147483647 passes
    // (doubled, 4294967294 still fits) and 2147483648 is rejected.
    constexpr int64_t limit = std::numeric_limits<uint32_t>::max();
    const auto fits = [&](int64_t v) { return v > 0 && v <= limit && (!hiDPI || v <= limit / 2); };
    return fits(width) && fits(height);
}

bool fitsScaleItem(int64_t width, int64_t height, bool hiDPI)
{
    constexpr int64_t limit = std::numeric_limits<uint32_t>::max();
    // Differs from isEncodableScale only in v >= 0, which lets zero through.
    const auto fits = [&](int64_t v) { return v >= 0 && v <= limit && (!hiDPI || v <= limit / 2); };
    return fits(width) && fits(height);
}

std::vector<HiDPIScaleSpec> allScaleSpecs(const std::vector<EditableScale>& scales)
{
    std::vector<HiDPIScaleSpec> specs;
    for (const EditableScale& s : scales)
        specs.push_back({s.width, s.height, s.hiDPI});
    return specs;
}

QString pixelSizeLabel(const EditableScale& scale)
{
    if (!fitsScaleItem(scale.width, scale.height, scale.hiDPI))
        return QStringLiteral("物理像素 —");
    // fitsScaleItem has already bounded both values, so the doubling stays within int64; for
    // example, 1920×1080 HiDPI is labelled 3840×2160.
    const int64_t factor = scale.hiDPI ? 2 : 1;
    return QStringLiteral("物理像素 ") + QString::number(scale.width * factor) + QStringLiteral("×") +
           QString::number(scale.height * factor);
}

std::optional<QString> trimmedCustomName(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

QString overridePlistPathFor(const DisplayInfo& display)
{
    // The ids are written in lower-case hex without padding, so vendor 0x10AC gives
    // DisplayVendorID-10ac.
    return QStringLiteral("/Library/Displays/Contents/Resources/Overrides/DisplayVendorID-") +
           QString::number(display.vendorID, 16) + QStringLiteral("/DisplayProductID-") +
           QString::number(display.productID, 16);
}

// Each value is cast to 32 bits, so callers check fitsScaleItem first; 1920×1080 HiDPI yields 00
// 00 07 80 00 00 04 38 00 00 00 01, and a non-HiDPI item stops after eight bytes.
QByteArray scaleResolutionItem(const HiDPIScaleSpec& spec)
{
    QByteArray item;
    const auto put = [&item](uint32_t v) {
        item.append(char((v >> 24) & 0xFF));
        item.append(char((v >> 16) & 0xFF));
        item.append(char((v >> 8) & 0xFF));
        item.append(char(v & 0xFF));
    };
    put(uint32_t(spec.width));
    put(uint32_t(spec.height));
    if (spec.hiDPI)
        put(1);
    return item;
}

QByteArray pageOverridePlist(const DisplayInfo& display, const std::vector<HiDPIScaleSpec>& scales,
                             const std::optional<QString>& customName)
{
    QByteArray out;
    QXmlStreamWriter xml(&out);
    xml.setAutoFormatting(true);
    xml.setAutoFormattingIndent(-1); // tabs, as property lists are usually written
    xml.writeStartDocument(QStringLiteral("1.0"));
    xml.writeDTD(QStringLiteral(
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">"));
    xml.writeStartElement(QStringLiteral("plist"));
    xml.writeAttribute(QStringLiteral("version"), QStringLiteral("1.0"));
    xml.writeStartElement(QStringLiteral("dict"));
    // Keys in ascending order, as the system's serialiser writes them.
    xml.writeTextElement(QStringLiteral("key"), QStringLiteral("DisplayProductID"));
    xml.writeTextElement(QStringLiteral("integer"), QString::number(display.productID));
    xml.writeTextElement(QStringLiteral("key"), QStringLiteral("DisplayProductName"));
    // The custom name replaces the display's own name only when present; the view passes
    // trimmedCustomName, so blank input falls back to display.name.
    xml.writeTextElement(QStringLiteral("string"), customName.value_or(display.name));
    xml.writeTextElement(QStringLiteral("key"), QStringLiteral("DisplayVendorID"));
    xml.writeTextElement(QStringLiteral("integer"), QString::number(display.vendorID));
    xml.writeTextElement(QStringLiteral("key"), QStringLiteral("scale-resolutions"));
    xml.writeStartElement(QStringLiteral("array"));
    // This filter is why allScaleSpecs can hand over the list unfiltered; each kept entry becomes
    // one base64 data element, in list order.
    for (const HiDPIScaleSpec& spec : scales)
        if (fitsScaleItem(spec.width, spec.height, spec.hiDPI))
            xml.writeTextElement(QStringLiteral("data"), QString::fromLatin1(scaleResolutionItem(spec).toBase64()));
    xml.writeEndElement(); // array
    xml.writeEndElement(); // dict
    xml.writeEndElement(); // plist
    xml.writeEndDocument();
    return out;
}

} // namespace velmora::app
