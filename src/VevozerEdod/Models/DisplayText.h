#pragma once
// Data shown to people (a display's name, a virtual screen's name from a URL) may hold
// anything a user or a device put there, tabs and line breaks included.
#include <QString>

namespace velmora {

// The text for a place that shows one line (a label, a title, a menu entry, the HUD, a
// sentence that quotes a name): every line break (LF, CR, CRLF, the Unicode line and
// paragraph separators), tab and other control character becomes one space, so nothing
// a person typed is lost and nothing breaks or stretches the line.
QString oneLineText(const QString& text);

} // namespace velmora
