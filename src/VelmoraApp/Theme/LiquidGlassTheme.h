#pragma once
// The app's visual kit: one palette (light on dark or dark on light, following the
// system's colour scheme), the text styles, tints, the glass button style and the
// painting of glass surfaces. The components built on it are in GlassComponents.h,
// the symbol icons in SymbolGlyphs.h, the text formatters in Formatters.h.
//
// Glass here is a translucent rounded rectangle with a hairline light border and an
// optional tint; nothing is blurred.
#include <QColor>
#include <QFont>
#include <QRectF>
#include <QString>

#include <optional>
#include <variant>

class QAbstractButton;
class QApplication;
class QPainter;
class QWidget;

namespace velmora::app {

// The palette's named colours. `primary` is the text colour, `secondary` and
// `tertiary` dimmer text, `accent` the selection colour.
enum class ThemeColor {
    primary,
    secondary,
    tertiary,
    accent,
    cyan,
    blue,
    indigo,
    purple,
    teal,
    mint,
    green,
    orange,
    yellow,
    red,
};

// One palette. Resolved afresh from the application's palette on every call of
// LiquidGlassTheme::palette(), so a change of the system's colour scheme shows on the
// next paint.
struct GlassPalette {
    bool dark = false;
    QColor primary, secondary, tertiary, accent;
    QColor cyan, blue, indigo, purple, teal, mint, green, orange, yellow, red;
    QColor windowBackground; // behind the glass surfaces (the popup's "material")
    QColor glassFill;        // the regular glass material, untinted
    QColor glassHighlight;   // the top edge of a glass surface

    QColor color(ThemeColor name) const;
};

// A colour given by name (resolved at paint time, so it follows light and dark) or as a
// fixed colour, with an opacity applied on top.
class Tint {
public:
    Tint(ThemeColor name, qreal opacity = 1.0) : source_(name), opacity_(opacity) {}
    Tint(const QColor& color) : source_(color), opacity_(1.0) {}
    // The same colour at `opacity` times its own.
    Tint opacity(qreal factor) const;
    QColor resolve() const;
    bool operator==(const Tint& other) const;

private:
    std::variant<ThemeColor, QColor> source_;
    qreal opacity_;
};

// The text styles the views name (sizes in device-independent pixels).
enum class TextStyle { largeTitle, title, title2, title3, headline, subheadline, body, callout, footnote, caption, caption2 };

class LiquidGlassTheme {
public:
    // Registers the embedded icon font (once); safe to call any number of times, from
    // the main thread, after the QApplication exists.
    static void ensureResources();
    // What the application calls once at start: resources, and the application font with
    // the CJK family as fallback for the Chinese texts.
    static void install(QApplication& app);

    static GlassPalette palette();
    static QColor color(ThemeColor name) { return palette().color(name); }

    // The system UI font at the style's size, with Noto Sans CJK SC behind it.
    static QFont font(TextStyle style);
    static QFont font(TextStyle style, QFont::Weight weight);
    // A font of `pixelSize` pixels.
    static QFont fontOfSize(qreal pixelSize, QFont::Weight weight = QFont::Normal);
    // Digits of equal width (for numbers that change while shown).
    static QFont monospacedDigits(QFont font);

    // Disabled controls draw their content (text, symbols, track fill, knob, badge) at
    // this share of its opacity, so they read as disabled at a glance.
    static constexpr qreal kDisabledOpacity = 0.4;
    static QColor disabledColor(const QColor& color);
    // Sets a widget's text colour, and the same colour dimmed for when it is disabled.
    static void setTextColor(QWidget* widget, const QColor& color);

    // Paints a glass surface: fill, optional tint and a hairline border (inside the
    // edge). `border` overrides the default hairline (primary at 7 %, 0.5 px).
    static void paintGlass(QPainter& painter, const QRectF& rect, qreal cornerRadius,
                           const std::optional<Tint>& tint = std::nullopt,
                           const std::optional<Tint>& border = std::nullopt, qreal borderWidth = 0.5);
    // The keyboard-focus ring of the custom-painted controls: an accent ring inside the
    // edge of `rect`, with a faint halo within it, so it shows on glass, on an accent
    // selection and on a white knob alike. Drawn for a control whose focus the keyboard
    // brought (showsKeyboardFocus in KeyboardFocus.h), not for one a click focused.
    static void paintFocusRing(QPainter& painter, const QRectF& rect, qreal cornerRadius);
    static constexpr qreal kFocusRingWidth = 2.0;
    // Style-sheet colour text ("rgba(r,g,b,a)").
    static QString css(const QColor& color);
};

// The app's button look: plain glass (translucent, hairline border) or prominent glass
// (filled with the tint, accent when none is given). The tint also colours a plain
// button's text. Apply again after changing `prominent`; the last call wins.
void glassButtonStyle(QAbstractButton* button, bool prominent, const std::optional<Tint>& tint = std::nullopt);
// The same look without any chrome: a plain-style button (no glass, no border).
void plainButtonStyle(QAbstractButton* button);

} // namespace velmora::app
