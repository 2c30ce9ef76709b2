/*
 * Turns symbol names into glyphs of the icon font and draws them as text, pixmaps, button icons or
 * in a small widget. A name not in the table falls back to the placeholder glyph. Fonts and
 * pixmaps call ensureResources() first, so the embedded font is registered before it is used.
 * SymbolView holds a name, tint, size, background and offset, and resolves its tints when it
 * paints, so it follows light and dark.
 */
#include "Theme/SymbolGlyphs.h"

#include <QAbstractButton>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace velmora::app {

const std::map<QString, SymbolGlyph>& symbolTable()
{
    return platform::symbols::symbolTable();
}

std::optional<char32_t> symbolCodepoint(const QString& name)
{
    return platform::symbols::symbolCodepoint(name);
}

char32_t placeholderGlyph()
{
    return platform::symbols::placeholderGlyph();
}

char32_t symbolGlyph(const QString& name)
{
    // An unknown name yields the placeholder glyph, so a caller always gets a drawable character.
    return symbolCodepoint(name).value_or(placeholderGlyph());
}

QString symbolText(const QString& name)
{
    const char32_t glyph = symbolGlyph(name);
    // Builds the text from one code point; in UTF-16, a code point above U+FFFF becomes a
    // surrogate pair.
    return QString::fromUcs4(&glyph, 1);
}

QString symbolFontFamily()
{
    LiquidGlassTheme::ensureResources();
    return platform::symbols::iconFontFamily();
}

QFont symbolFont(qreal pixelSize)
{
    LiquidGlassTheme::ensureResources();
    return platform::symbols::iconFont(pixelSize);
}

QPixmap symbolPixmap(const QString& name, qreal pixelSize, const QColor& color, qreal devicePixelRatio)
{
    LiquidGlassTheme::ensureResources();
    return platform::symbols::glyphPixmap(symbolGlyph(name), pixelSize, color, devicePixelRatio);
}

QIcon symbolIcon(const QString& name, const Tint& tint, qreal pixelSize)
{
    QIcon icon;
    // The tint is resolved here, when the icon is built, so the icon's colours stay fixed until it
    // is made again.
    const QColor disabled = LiquidGlassTheme::disabledColor(tint.resolve());
    // Pixmaps at device ratios 1 and 2 let QIcon pick a sharp one on both standard and
    // high-density screens.
    for (const qreal dpr : {1.0, 2.0}) {
        icon.addPixmap(symbolPixmap(name, pixelSize, tint.resolve(), dpr), QIcon::Normal);
        icon.addPixmap(symbolPixmap(name, pixelSize, disabled, dpr), QIcon::Disabled);
    }
    return icon;
}

void setButtonSymbol(QAbstractButton* button, const QString& name, const Tint& tint, qreal pixelSize)
{
    if (!button)
        return;
    button->setIcon(symbolIcon(name, tint, pixelSize));
    // The icon size is rounded up: 12.5 px gives a 13×13 icon.
    const int side = int(std::ceil(pixelSize));
    button->setIconSize(QSize(side, side));
    button->setProperty("velmoraSymbol", name);
}

SymbolView::SymbolView(const QString& name, qreal pixelSize, const Tint& tint, QWidget* parent)
    : QWidget(parent), name_(name), pixelSize_(pixelSize), tint_(tint)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void SymbolView::setSymbol(const QString& name)
{
    if (name == name_)
        return;
    name_ = name;
    update();
}

void SymbolView::setTint(const Tint& tint)
{
    if (tint == tint_)
        return;
    tint_ = tint;
    update();
}

// There is no equality check here; updateGeometry() is needed because sizeHint() depends on the
// pixel size.
void SymbolView::setPixelSize(qreal pixelSize)
{
    pixelSize_ = pixelSize;
    updateGeometry();
    update();
}

void SymbolView::setBackground(const std::optional<Tint>& background, qreal cornerRadius)
{
    if (background == background_ && cornerRadius == cornerRadius_)
        return;
    background_ = background;
    cornerRadius_ = cornerRadius;
    update();
}

void SymbolView::setVerticalOffset(qreal dy)
{
    verticalOffset_ = dy;
    update();
}

QSize SymbolView::sizeHint() const
{
    // One pixel of room on each side: 13 px gives a 15 px square, and an offset of 2.5 adds 3
    // rows, giving 15×18.
    const int side = int(std::ceil(pixelSize_ + 2));
    return {side, side + int(std::ceil(verticalOffset_))};
}

void SymbolView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const auto shown = [this](const Tint& tint) {
        // A disabled view dims both the background and the glyph through disabledColor().
        return isEnabled() ? tint.resolve() : LiquidGlassTheme::disabledColor(tint.resolve());
    };
    if (background_) {
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), cornerRadius_, cornerRadius_);
        painter.fillPath(path, shown(*background_));
    }
    painter.setFont(symbolFont(pixelSize_));
    painter.setPen(shown(tint_));
    // The glyph is centred in the frame after the frame is moved down by the vertical offset.
    painter.drawText(QRectF(rect()).translated(0, verticalOffset_), Qt::AlignCenter, symbolText(name_));
}

} // namespace velmora::app
