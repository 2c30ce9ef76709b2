#pragma once
// System symbol names mapped, through one table, to glyphs of the Material Icons font
// (loaded from the system's copy of the font). A name without a mapping, or a system
// without the font, shows a visible placeholder instead of nothing.
#include <QFont>
#include <QString>

namespace platform::symbols {

struct Glyph {
    QString text;   // what to draw
    QFont font;     // the icon font, or the default font for the placeholder
    bool placeholder = false;
};

// The glyph for a system symbol name at the given pixel size.
Glyph glyphForSymbol(const QString& symbolName, int pixelSize);

} // namespace platform::symbols
