#pragma once
// System symbol names mapped, through one table, to glyphs of the Material Icons font.
// The font is embedded in this library (resource :/platform/symbols/), so neither the
// library's windows nor the app depend on a system copy of it. Every user of symbol
// glyphs (the hotkey HUD, the picture-in-picture toolbar, the app's views) reads this
// table; a name without a mapping shows a visible placeholder instead of nothing.
#include <QColor>
#include <QFont>
#include <QPixmap>
#include <QString>

#include <map>
#include <optional>

namespace platform::symbols {

struct SymbolGlyph {
    const char* materialName; // the icon font's own name, for readers of the table
    char32_t codepoint;
};

// The whole table, by symbol name.
const std::map<QString, SymbolGlyph>& symbolTable();
// The glyph of a known name; nullopt for an unknown one.
std::optional<char32_t> symbolCodepoint(const QString& name);
// The icon font's placeholder glyph (a question mark in a box).
char32_t placeholderGlyph();

// Registers the embedded icon font's resource (idempotent; the resource lives in a
// static library, so it is initialised by hand).
void ensureResources();
// The family name of the embedded icon font ("Material Icons" when it cannot be loaded).
QString iconFontFamily();
// The icon font at `pixelSize` pixels, without fallback to other fonts.
QFont iconFont(qreal pixelSize);
// `glyph` drawn centred into a square pixmap of `pixelSize` device-independent pixels.
QPixmap glyphPixmap(char32_t glyph, qreal pixelSize, const QColor& color, qreal devicePixelRatio = 1.0);

struct Glyph {
    QString text;   // what to draw
    QFont font;     // the icon font, or the default font for the placeholder
    bool placeholder = false;
};

// The glyph for a system symbol name at the given pixel size; an unknown name gets a
// dotted square in the default font.
Glyph glyphForSymbol(const QString& symbolName, int pixelSize);

} // namespace platform::symbols
