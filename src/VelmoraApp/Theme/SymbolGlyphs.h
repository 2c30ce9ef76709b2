#pragma once
// Symbol icons: the views name icons by their symbol names ("display.2", "sun.max.fill",
// ...); one table maps each name to a glyph of the embedded Material Icons font, drawn
// in the text colour or a tint. A name missing from the table draws a visible
// placeholder glyph (a boxed question mark), never nothing.
//
// Write symbol names as string literals where they are used, so the table check (a test
// that walks the app's sources for dotted names) sees them; single-word names
// ("trash", "power") are checked through the list in that test.
#include "Theme/LiquidGlassTheme.h"

#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QWidget>

#include <map>
#include <optional>

class QAbstractButton;

namespace velmora::app {

struct SymbolGlyph {
    const char* materialName; // the icon font's own name, for readers of the table
    char32_t codepoint;
};

// The whole table, by symbol name.
const std::map<QString, SymbolGlyph>& symbolTable();
// The glyph of a known name; nullopt for an unknown one.
std::optional<char32_t> symbolCodepoint(const QString& name);
// The glyph drawn for a name: its own, or the placeholder.
char32_t symbolGlyph(const QString& name);
// The placeholder's glyph.
char32_t placeholderGlyph();
// The glyph as text (set in symbolFont()).
QString symbolText(const QString& name);
// The family name of the embedded icon font.
QString symbolFontFamily();
// The icon font at `pixelSize` pixels.
QFont symbolFont(qreal pixelSize);

// The glyph drawn into a square pixmap of `pixelSize` device-independent pixels.
QPixmap symbolPixmap(const QString& name, qreal pixelSize, const QColor& color, qreal devicePixelRatio = 1.0);
// The same as an icon (normal and disabled modes).
QIcon symbolIcon(const QString& name, const Tint& tint, qreal pixelSize = 14);
// Puts the symbol on a button as its icon, sized `pixelSize`.
void setButtonSymbol(QAbstractButton* button, const QString& name, const Tint& tint, qreal pixelSize = 12);

// A widget that draws one symbol, centred in its frame. Its size hint is the glyph's
// square unless a fixed frame is set.
class SymbolView : public QWidget {
    Q_OBJECT
public:
    explicit SymbolView(const QString& name = {}, qreal pixelSize = 13,
                        const Tint& tint = Tint(ThemeColor::primary), QWidget* parent = nullptr);

    QString symbol() const { return name_; }
    void setSymbol(const QString& name);
    void setTint(const Tint& tint);
    const Tint& tint() const { return tint_; }
    void setPixelSize(qreal pixelSize);
    // A background behind the glyph (a rounded rectangle filling the frame).
    void setBackground(const std::optional<Tint>& background, qreal cornerRadius = 8);
    // Moves the glyph down by `dy` pixels inside its frame.
    void setVerticalOffset(qreal dy);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString name_;
    qreal pixelSize_;
    Tint tint_;
    std::optional<Tint> background_;
    qreal cornerRadius_ = 8;
    qreal verticalOffset_ = 0;
};

} // namespace velmora::app
