/*
 * Gives the app its light and dark colour schemes, its fonts, its glass and focus-ring painting
 * and its button style sheets. palette() builds a fresh GlassPalette on every call from the
 * application palette, so each caller sees the current light or dark choice. A Tint names a theme
 * colour or holds a fixed one, plus an opacity that multiplies the colour's alpha. The button
 * sheets draw their ring from the "keyboardFocus" property, which KeyboardFocus sets and
 * repolishes only for sheets that mention it.
 */
#include "Theme/LiquidGlassTheme.h"

#include "PlatformWidgets/SymbolGlyphs.h"
#include "Theme/KeyboardFocus.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFontDatabase>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>

#include <algorithm>
#include <cmath>

namespace velmora::app {

namespace {

// Scales the colour's own alpha rather than replacing it: alpha 0.4 with opacity 0.5 gives 0.2,
// and 1.0 with 1.5 is clamped to 1.
QColor withAlpha(QColor color, qreal opacity)
{
    color.setAlphaF(std::clamp(color.alphaF() * opacity, 0.0, 1.0));
    return color;
}

// QColor lightness runs from 0 to 255, so the scheme is dark below the midpoint: a window colour
// of (30,30,34) has lightness 32 and counts as dark.
bool systemIsDark()
{
    const QPalette pal = QApplication::palette();
    return pal.color(QPalette::Window).lightness() < 128;
}

} // namespace

// Each enumerator maps to the field of the same name; the return after the switch only catches a
// value outside the enum.
QColor GlassPalette::color(ThemeColor name) const
{
    switch (name) {
    case ThemeColor::primary: return primary;
    case ThemeColor::secondary: return secondary;
    case ThemeColor::tertiary: return tertiary;
    case ThemeColor::accent: return accent;
    case ThemeColor::cyan: return cyan;
    case ThemeColor::blue: return blue;
    case ThemeColor::indigo: return indigo;
    case ThemeColor::purple: return purple;
    case ThemeColor::teal: return teal;
    case ThemeColor::mint: return mint;
    case ThemeColor::green: return green;
    case ThemeColor::orange: return orange;
    case ThemeColor::yellow: return yellow;
    case ThemeColor::red: return red;
    }
    return primary;
}

// Factors compound on a copy and the original is left as it was: 0.5 then 0.5 gives 0.25, and the
// clamp keeps a factor above 1 from going past full opacity.
Tint Tint::opacity(qreal factor) const
{
    Tint copy = *this;
    copy.opacity_ = std::clamp(opacity_ * factor, 0.0, 1.0);
    return copy;
}

// A named colour is looked up in the palette at the moment of resolving, so a stored Tint follows
// a light/dark change; a fixed QColor does not. Either way the opacity then scales its alpha.
QColor Tint::resolve() const
{
    const QColor base = std::holds_alternative<ThemeColor>(source_)
                            ? LiquidGlassTheme::color(std::get<ThemeColor>(source_))
                            : std::get<QColor>(source_);
    return withAlpha(base, opacity_);
}

// Compares sources, not resolved colours, so a named colour and a literal QColor that look the
// same are unequal.
bool Tint::operator==(const Tint& other) const
{
    return source_ == other.source_ && opacity_ == other.opacity_;
}

// The static flag makes this run once per process; the returned family name is not kept, only the
// call is made.
void LiquidGlassTheme::ensureResources()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    // The icon font is embedded in the platform's widgets library beside its symbol table.
    platform::symbols::iconFontFamily();
}

// The CJK family goes after the current family and is added once, so text falls back to it only
// for glyphs the first family lacks.
void LiquidGlassTheme::install(QApplication& app)
{
    ensureResources();
    QFont base = app.font();
    QStringList families{base.family()};
    if (!families.contains(QStringLiteral("Noto Sans CJK SC")))
        families << QStringLiteral("Noto Sans CJK SC");
    base.setFamilies(families);
    app.setFont(base);
}

GlassPalette LiquidGlassTheme::palette()
{
    GlassPalette p;
    p.dark = systemIsDark();
    if (p.dark) {
        p.primary = QColor(245, 245, 247);
        p.accent = QColor(10, 132, 255);
        p.cyan = QColor(100, 210, 255);
        p.blue = QColor(10, 132, 255);
        p.indigo = QColor(94, 92, 230);
        p.purple = QColor(191, 90, 242);
        p.teal = QColor(64, 200, 224);
        p.mint = QColor(102, 212, 207);
        p.green = QColor(48, 209, 88);
        p.orange = QColor(255, 159, 10);
        p.yellow = QColor(255, 214, 10);
        p.red = QColor(255, 69, 58);
        p.windowBackground = QColor(30, 30, 34, 235);
        p.glassFill = QColor(255, 255, 255, 22);
        p.glassHighlight = QColor(255, 255, 255, 40);
    } else {
        p.primary = QColor(28, 28, 30);
        p.accent = QColor(0, 122, 255);
        p.cyan = QColor(50, 173, 230);
        p.blue = QColor(0, 122, 255);
        p.indigo = QColor(88, 86, 214);
        p.purple = QColor(175, 82, 222);
        p.teal = QColor(48, 176, 199);
        p.mint = QColor(0, 199, 190);
        p.green = QColor(52, 199, 89);
        p.orange = QColor(255, 149, 0);
        p.yellow = QColor(230, 170, 0); // darker than the dark palette's, to read on white
        p.red = QColor(255, 59, 48);
        p.windowBackground = QColor(242, 242, 247, 240);
        p.glassFill = QColor(255, 255, 255, 150);
        p.glassHighlight = QColor(255, 255, 255, 200);
    }
    // Derived from primary by alpha alone: the dark primary at full alpha gives a secondary at 0.6
    // and a tertiary at 0.35, same hue.
    p.secondary = withAlpha(p.primary, 0.6);
    p.tertiary = withAlpha(p.primary, 0.35);
    return p;
}

// Works from the application font's family list, or its single family when the list is empty, so
// the CJK fallback survives. The size is rounded and kept at least 1 px: 12.4 gives 12, 0.3 gives
// 1.
QFont LiquidGlassTheme::fontOfSize(qreal pixelSize, QFont::Weight weight)
{
    QFont f = QApplication::font();
    QStringList families = f.families();
    if (families.isEmpty())
        families << f.family();
    if (!families.contains(QStringLiteral("Noto Sans CJK SC")))
        families << QStringLiteral("Noto Sans CJK SC");
    f.setFamilies(families);
    f.setPixelSize(std::max(1, int(std::lround(pixelSize))));
    f.setWeight(weight);
    return f;
}

// Sizes are pixels; headline is the only style given its own weight here.
QFont LiquidGlassTheme::font(TextStyle style)
{
    switch (style) {
    case TextStyle::largeTitle: return fontOfSize(26);
    case TextStyle::title: return fontOfSize(22);
    case TextStyle::title2: return fontOfSize(17);
    case TextStyle::title3: return fontOfSize(15);
    case TextStyle::headline: return fontOfSize(13, QFont::Bold);
    case TextStyle::subheadline: return fontOfSize(12);
    case TextStyle::body: return fontOfSize(13);
    case TextStyle::callout: return fontOfSize(12);
    case TextStyle::footnote: return fontOfSize(11);
    case TextStyle::caption: return fontOfSize(11);
    case TextStyle::caption2: return fontOfSize(10);
    }
    return fontOfSize(13);
}

// Same pixel size as the style, with its weight replaced.
QFont LiquidGlassTheme::font(TextStyle style, QFont::Weight weight)
{
    QFont f = font(style);
    f.setWeight(weight);
    return f;
}

QFont LiquidGlassTheme::monospacedDigits(QFont font)
{
    // Qt 6.4 cannot ask for the tabular-figures feature; the UI fonts here (DejaVu Sans,
    // Noto Sans) already draw their digits at one width.
    return font;
}

// Fades by alpha, keeping the hue, so a disabled label still reads as its own colour.
QColor LiquidGlassTheme::disabledColor(const QColor& color)
{
    return withAlpha(color, kDisabledOpacity);
}

// Sets both WindowText and Text, so labels and text boxes alike take it; Active and Inactive share
// the colour and Disabled gets the faded one.
void LiquidGlassTheme::setTextColor(QWidget* widget, const QColor& color)
{
    if (!widget)
        return;
    QPalette pal = widget->palette();
    for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text}) {
        pal.setColor(QPalette::Active, role, color);
        pal.setColor(QPalette::Inactive, role, color);
        pal.setColor(QPalette::Disabled, role, disabledColor(color));
    }
    widget->setPalette(pal);
}

// Layers the glass fill, then the tint over it, then the stroke. With no border given, the stroke
// is primary at 7%. The stroke is inset by half its width so it stays inside rect: width 1 and
// radius 8 give an inset of 0.5 and a radius of 7.5. A transparent stroke or a zero width draws no
// border.
void LiquidGlassTheme::paintGlass(QPainter& painter, const QRectF& rect, qreal cornerRadius,
                                  const std::optional<Tint>& tint, const std::optional<Tint>& border,
                                  qreal borderWidth)
{
    const GlassPalette p = palette();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    QPainterPath shape;
    shape.addRoundedRect(rect, cornerRadius, cornerRadius);
    painter.fillPath(shape, p.glassFill);
    if (tint)
        painter.fillPath(shape, tint->resolve());
    const QColor stroke = border ? border->resolve() : withAlpha(p.primary, 0.07);
    if (stroke.alpha() > 0 && borderWidth > 0) {
        const qreal inset = borderWidth / 2;
        QPainterPath edge;
        edge.addRoundedRect(rect.adjusted(inset, inset, -inset, -inset), std::max(0.0, cornerRadius - inset),
                            std::max(0.0, cornerRadius - inset));
        painter.setPen(QPen(stroke, borderWidth));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(edge);
    }
    painter.restore();
}

// The solid ring is inset by half its width, so its outer edge meets rect. The faint ring, centred
// at width + 0.75 and 1.5 wide, spans width to width + 1.5, so it starts exactly at the solid
// ring's inner edge. save/restore keeps the caller's pen and brush.
void LiquidGlassTheme::paintFocusRing(QPainter& painter, const QRectF& rect, qreal cornerRadius)
{
    const QColor accent = palette().accent;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setBrush(Qt::NoBrush);
    const auto ring = [&](qreal inset, qreal width, const QColor& color) {
        const qreal radius = std::max(0.0, cornerRadius - inset);
        painter.setPen(QPen(color, width));
        painter.drawRoundedRect(rect.adjusted(inset, inset, -inset, -inset), radius, radius);
    };
    ring(kFocusRingWidth + 0.75, 1.5, withAlpha(accent, 0.3));
    ring(kFocusRingWidth / 2, kFocusRingWidth, accent);
    painter.restore();
}

// Alpha is written as a fraction with three decimals: QColor(255,255,255,22) gives
// "rgba(255,255,255,0.086)".
QString LiquidGlassTheme::css(const QColor& color)
{
    return QStringLiteral("rgba(%1,%2,%3,%4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(QString::number(color.alphaF(), 'f', 3));
}

namespace {

// The keyboard-focus ring of a glass button: its border drawn 2 px wide in `color`.
// The padding gives back the extra pixel, so the label stays where it was. Only for
// focus the keyboard brought (showsKeyboardFocus): after a click it would read as
// "selected".
QString focusRule(const QColor& color)
{
    return QStringLiteral("QAbstractButton[keyboardFocus=\"true\"]:focus{border:%1px solid %2;padding:2px 7px;outline:none;}")
        .arg(int(LiquidGlassTheme::kFocusRingWidth))
        .arg(LiquidGlassTheme::css(color));
}

} // namespace

// The tint and palette are resolved once, into literal colours in the sheet, so a later light/dark
// change shows only when this is called again.
void glassButtonStyle(QAbstractButton* button, bool prominent, const std::optional<Tint>& tint)
{
    if (!button)
        return;
    const GlassPalette p = LiquidGlassTheme::palette();
    const QColor tintColor = tint ? tint->resolve() : p.accent;
    QString sheet;
    if (prominent) {
        QColor fill = tintColor;
        // Replaces the tint's own alpha, so a prominent fill always sits at 0.85 however faint the
        // tint was.
        fill.setAlphaF(0.85);
        QColor hover = tintColor;
        QColor pressed = tintColor.darker(120);
        sheet = QStringLiteral("QAbstractButton{color:white;background:%1;border:0.5px solid %2;border-radius:8px;"
                               "padding:3px 8px;}"
                               "QAbstractButton:hover{background:%3;}"
                               "QAbstractButton:pressed{background:%4;}"
                               "QAbstractButton:disabled{color:rgba(255,255,255,0.6);background:%5;}"
                               "QToolButton::menu-indicator{image:none;width:0px;}")
                    .arg(LiquidGlassTheme::css(fill), LiquidGlassTheme::css(withAlpha(tintColor.lighter(130), 0.8)),
                         LiquidGlassTheme::css(hover), LiquidGlassTheme::css(pressed),
                         LiquidGlassTheme::css(withAlpha(tintColor, 0.4)));
        // On an accent fill an accent ring would vanish: the prominent button's ring is
        // drawn in the text colour.
        sheet += focusRule(withAlpha(p.primary, 0.85));
    } else {
        // Text takes the tint only when one is given; the background is always the glass fill,
        // with hover and pressed as faint primary washes.
        const QColor text = tint ? tintColor : p.primary;
        sheet = QStringLiteral("QAbstractButton{color:%1;background:%2;border:0.5px solid %3;border-radius:8px;"
                               "padding:3px 8px;}"
                               "QAbstractButton:hover{background:%4;}"
                               "QAbstractButton:pressed{background:%5;}"
                               "QAbstractButton:disabled{color:%6;background:%7;border-color:%8;}"
                               "QToolButton::menu-indicator{image:none;width:0px;}")
                    .arg(LiquidGlassTheme::css(text), LiquidGlassTheme::css(p.glassFill),
                         LiquidGlassTheme::css(withAlpha(p.primary, 0.12)),
                         LiquidGlassTheme::css(withAlpha(p.primary, 0.08)),
                         LiquidGlassTheme::css(withAlpha(p.primary, 0.14)),
                         LiquidGlassTheme::css(LiquidGlassTheme::disabledColor(text)),
                         LiquidGlassTheme::css(LiquidGlassTheme::disabledColor(p.glassFill)),
                         LiquidGlassTheme::css(withAlpha(p.primary, 0.12 * LiquidGlassTheme::kDisabledOpacity)));
        sheet += focusRule(p.accent);
    }
    // Because the sheet contains "keyboardFocus", KeyboardFocus repolishes the button each time
    // the property flips, and the ring rule takes effect.
    button->setStyleSheet(sheet);
    button->setCursor(Qt::PointingHandCursor);
}

// Draws no border or background, so the keyboard-focus cue is a 25% accent backing; this sheet
// also names the property, so it is repolished on each change.
void plainButtonStyle(QAbstractButton* button)
{
    if (!button)
        return;
    // No chrome to ring: the focused button is backed by a faint accent instead.
    button->setStyleSheet(QStringLiteral("QAbstractButton{background:transparent;border:none;padding:0px;}"
                                         "QAbstractButton[keyboardFocus=\"true\"]:focus{background:%1;border-radius:5px;outline:none;}"
                                         "QToolButton::menu-indicator{image:none;width:0px;}")
                              .arg(LiquidGlassTheme::css(withAlpha(LiquidGlassTheme::palette().accent, 0.25))));
    button->setCursor(Qt::PointingHandCursor);
}

} // namespace velmora::app
