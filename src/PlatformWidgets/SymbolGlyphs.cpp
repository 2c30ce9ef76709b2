/*
 * Turns a symbol name into something drawable. A fixed table gives a code point, which is used
 * only if the icon font loaded from disk holds that glyph; otherwise the default font shows a
 * placeholder character, or "?" if it lacks that too. The font is registered once, on first
 * lookup.
 */
#include "PlatformWidgets/SymbolGlyphs.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QStringList>

#include <map>

namespace platform::symbols {

namespace {

const char* const kIconFontPath = "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf";

// System symbol -> Material Icons code point.
const std::map<QString, char16_t>& table()
{
    static const std::map<QString, char16_t> t = {
        {QStringLiteral("sun.max.fill"), 0xE430},           // wb_sunny
        {QStringLiteral("sun.max"), 0xE518},                // light_mode
        {QStringLiteral("sun.min"), 0xE1AD},                // brightness_low
        {QStringLiteral("circle.lefthalf.filled"), 0xEB37}, // contrast
        {QStringLiteral("speaker.wave.2.fill"), 0xE050},    // volume_up
        {QStringLiteral("speaker.slash.fill"), 0xE04F},     // volume_off
        {QStringLiteral("sparkles"), 0xE65F},               // auto_awesome
        {QStringLiteral("pip"), 0xE8AA},                    // picture_in_picture
    };
    return t;
}

QString iconFamily()
{
    // Runs once: a failed load caches an empty family, and later calls never retry.
    static const QString family = [] {
        const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(kIconFontPath));
        const QStringList families = id >= 0 ? QFontDatabase::applicationFontFamilies(id) : QStringList();
        return families.isEmpty() ? QString() : families.front();
    }();
    return family;
}

} // namespace

Glyph glyphForSymbol(const QString& symbolName, int pixelSize)
{
    Glyph g;
    const auto it = table().find(symbolName);
    const QString family = iconFamily();
    // Without the family check, a known name would be drawn in an unrelated default font.
    if (it != table().end() && !family.isEmpty()) {
        g.font = QFont(family);
        g.font.setPixelSize(pixelSize);
        g.text = QString(QChar(it->second));
        // A mapped code point the font lacks falls through, and the placeholder path overwrites
        // every field.
        if (QFontMetrics(g.font).inFont(QChar(it->second)))
            return g;
    }
    // Unknown symbol or no icon font: a dotted square stands in.
    g.placeholder = true;
    g.font = QFont();
    g.font.setPixelSize(pixelSize);
    g.text = QString(QChar(0x2B1A));
    // "?" keeps the text from ever being a glyph the default font cannot show.
    if (!QFontMetrics(g.font).inFont(QChar(0x2B1A)))
        g.text = QStringLiteral("?");
    return g;
}

} // namespace platform::symbols
