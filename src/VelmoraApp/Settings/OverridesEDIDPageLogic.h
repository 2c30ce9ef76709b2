#pragma once
// The rules of the overrides-and-EDID page without widgets: the page's own EDID dump,
// the export's default file name, the card subtitle, the editable scale list (quick
// add, add from the entry row, remove), the pixel-size labels, the target path and the
// page's own override property list.
#include "Models/DisplayModels.h"

#include <QByteArray>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <optional>
#include <vector>

namespace velmora::app {

// --- EDID ------------------------------------------------------------------------------

// "%04X: <16 bytes, padded to 47>  |<ASCII>|" lines; nullopt without bytes.
std::optional<QString> edidHexDump(const std::optional<QByteArray>& edid);
// "<maker>-<product %04X>-EDID.bin", with '/' and control characters replaced by '_'
// (the maker code comes from the display and must not name another folder).
QString edidExportFileName(const DisplayInfo& display);
// "Vendor 0x0443 (ABC) · Product 0x1234 · 256 字节".
QString edidCardSubtitle(const DisplayInfo& display);

// --- scale list --------------------------------------------------------------------------

struct EditableScale {
    QUuid id;
    int64_t width = 0;
    int64_t height = 0;
    bool hiDPI = false;
    bool operator==(const EditableScale&) const = default;
};

std::vector<EditableScale> defaultEditableScales();
// Appends w×h HiDPI unless an equal HiDPI entry exists.
void quickAddScale(std::vector<EditableScale>& scales, int64_t width, int64_t height);
// Appends max(w, 640) × max(h, 480) with the flag; no duplicate check.
void addScaleFromRow(std::vector<EditableScale>& scales, int64_t width, int64_t height, bool hiDPI);
void removeScale(std::vector<EditableScale>& scales, const QUuid& id);
// The entries as specs, in order, leaving out those that are not encodable: a wrapped
// 32-bit value would install a resolution nobody asked for.
std::vector<HiDPIScaleSpec> scaleSpecs(const std::vector<EditableScale>& scales);

// An entry the property list can hold: width and height from 1 to 2^32 − 1, and for
// HiDPI their doubles too.
bool isEncodableScale(int64_t width, int64_t height, bool hiDPI);
// An entry the page's own preview writes: as isEncodableScale, but 0 is allowed (a 0×0
// entry is written as eight zero bytes; it describes no screen, so installing leaves it out).
bool fitsScaleItem(int64_t width, int64_t height, bool hiDPI);
// Every entry as a spec, in order, unfiltered (the page's own preview decides).
std::vector<HiDPIScaleSpec> allScaleSpecs(const std::vector<EditableScale>& scales);
// "物理像素 3840×2160"; "物理像素 —" for an entry the preview cannot write.
QString pixelSizeLabel(const EditableScale& scale);

// The trimmed custom name, or nullopt when it is empty.
std::optional<QString> trimmedCustomName(const QString& text);

// "/Library/Displays/Contents/Resources/Overrides/DisplayVendorID-%x/DisplayProductID-%x".
QString overridePlistPathFor(const DisplayInfo& display);

// One scale-resolutions data item: width and height big-endian 32-bit, then 00 00 00 01
// for HiDPI.
QByteArray scaleResolutionItem(const HiDPIScaleSpec& spec);
// The page's own XML property list (used without the override service): vendor,
// product, name and one data item per entry that fits 32 bits, in list order. Entries
// that do not fit are left out rather than written wrapped.
QByteArray pageOverridePlist(const DisplayInfo& display, const std::vector<HiDPIScaleSpec>& scales,
                             const std::optional<QString>& customName);

} // namespace velmora::app
