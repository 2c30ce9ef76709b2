/*
 * Flattens text to one line by turning each control character, line separator or paragraph
 * separator into a single space and copying every other character unchanged.
 */
#include "Models/DisplayText.h"

namespace velmora {

QString oneLineText(const QString& text)
{
    QString line;
    line.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        const QChar::Category category = c.category();
        // Tabs are control characters too, so "a\tb" becomes "a b".
        if (category == QChar::Other_Control || category == QChar::Separator_Line ||
            category == QChar::Separator_Paragraph) {
            // One break typed on Windows is still one break.
            if (c == QLatin1Char('\r') && i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\n'))
                ++i;
            line += QLatin1Char(' ');
        } else {
            line += c;
        }
    }
    return line;
}

} // namespace velmora
