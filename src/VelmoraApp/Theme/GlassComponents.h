#pragma once
// The shared glass components every window and page draws with. None reads the
// coordinator or calls a service: they get everything through their constructors and
// setters, and the two that change state (GlassSliderRow, DisplaySelectorStrip) report
// it through signals. Setters called by code never emit the user-input signals.
#include "Models/DisplayModels.h"
#include "Theme/LiquidGlassTheme.h"
#include "Theme/SymbolGlyphs.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

class QHBoxLayout;
class QLabel;
class QScrollArea;
class QSlider;
class QVBoxLayout;

namespace velmora::app {

// A glass surface holding a column of content (leading-aligned, spacing 10), padded by
// `padding`, taking the full width.
class GlassCard : public QWidget {
    Q_OBJECT
public:
    explicit GlassCard(QWidget* parent = nullptr, qreal cornerRadius = 20, qreal padding = 14,
                       std::optional<Tint> tint = std::nullopt);

    QVBoxLayout* contentLayout() const { return layout_; }
    void addWidget(QWidget* widget);

    qreal cornerRadius() const { return cornerRadius_; }
    qreal padding() const { return padding_; }
    const std::optional<Tint>& tint() const { return tint_; }
    void setTint(const std::optional<Tint>& tint);
    // Replaces the hairline border (primary at 7 %, 0.5 px).
    void setBorder(const Tint& color, qreal width);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QVBoxLayout* layout_;
    qreal cornerRadius_;
    qreal padding_;
    std::optional<Tint> tint_;
    std::optional<Tint> border_;
    qreal borderWidth_ = 0.5;
};

// A row: the icon in a tinted 28×28 tile, the title (headline) and, when not empty, the
// subtitle (caption, secondary) below it.
class GlassSectionHeader : public QWidget {
    Q_OBJECT
public:
    GlassSectionHeader(const QString& icon, const QString& title, const std::optional<QString>& subtitle,
                       const Tint& tint, QWidget* parent = nullptr);

    void setTitle(const QString& title);
    void setSubtitle(const std::optional<QString>& subtitle);
    QString title() const;
    // Empty when no subtitle is shown.
    QString subtitle() const;
    bool isSubtitleShown() const;

private:
    SymbolView* icon_;
    QLabel* title_;
    QLabel* subtitle_;
};

// A small capsule label: optional icon (9 px) and one line of text (10 px, semibold).
class TechBadge : public QWidget {
    Q_OBJECT
public:
    TechBadge(const QString& text, const std::optional<QString>& icon, const Tint& tint, bool prominent,
              QWidget* parent = nullptr);

    QString text() const { return text_; }
    std::optional<QString> icon() const { return icon_; }
    const Tint& tint() const { return tint_; }
    bool isProminent() const { return prominent_; }
    void setText(const QString& text);
    void setIcon(const std::optional<QString>& icon);
    void setTint(const Tint& tint);
    void setProminent(bool prominent);
    // All at once (one relayout).
    void set(const QString& text, const std::optional<QString>& icon, const Tint& tint, bool prominent);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    std::optional<QString> icon_;
    Tint tint_;
    bool prominent_;
};

// A titled slider: a header row (icon, title, optional badge, the formatted value) over
// a small slider. The value goes through setValue() (no signal) and comes back from the
// user through valueChanged().
class GlassSliderRow : public QWidget {
    Q_OBJECT
public:
    using Formatter = std::function<QString(double)>;

    GlassSliderRow(const QString& icon, const QString& title, double minimum, double maximum,
                   std::optional<double> step, Formatter valueFormatter, const std::optional<QString>& badgeText,
                   const Tint& iconTint, QWidget* parent = nullptr);

    double value() const { return value_; }
    // Programmatic: moves the slider without emitting valueChanged. Values outside the
    // range (or not finite) are shown at the nearest end; the text shows the value given.
    void setValue(double value);
    void setIcon(const QString& icon);
    void setIconTint(const Tint& tint);
    void setBadgeText(const std::optional<QString>& badgeText);

    QString valueText() const;
    QString badgeText() const;
    bool isBadgeShown() const;
    QSlider* slider() const { return slider_; }
    SymbolView* iconView() const { return icon_; }

    // The text of the default formatter (percent, bounded).
    static QString defaultFormat(double value);

signals:
    // The user moved the slider to `value`.
    void valueChanged(double value);
    // True when a drag starts, false when it ends.
    void editingChanged(bool editing);

private:
    double sliderToValue(int position) const;
    int valueToSlider(double value) const;
    void updateText();

    double minimum_;
    double maximum_;
    std::optional<double> step_;
    int ticks_;
    Formatter formatter_;
    double value_;
    SymbolView* icon_;
    QLabel* title_;
    TechBadge* badge_;
    QLabel* valueLabel_;
    QSlider* slider_;
};

// A page's drop-down picker. Choosing applies at once (a mode, an input source, a
// mirror), so the wheel never picks: it scrolls the page the picker sits in, as it does
// over a slider. The list opens and picks with the mouse and the keyboard as usual.
class PagePicker : public QComboBox {
    Q_OBJECT
public:
    using QComboBox::QComboBox;

protected:
    void wheelEvent(QWheelEvent* event) override;
};

// A notice row (an empty service slot, and similar): icon, title and detail on glass
// tinted with `tint` at 15 %.
class ServiceStatusNotice : public QWidget {
    Q_OBJECT
public:
    ServiceStatusNotice(const QString& icon, const QString& title, const QString& detail, const Tint& tint,
                        QWidget* parent = nullptr);

    QString title() const;
    QString detail() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Tint tint_;
    QLabel* title_;
    QLabel* detail_;
};

class DisplaySelectorChip;
class ElidingLabel;

// One chip per display; pressing a chip selects its display. The strip never clears
// the selection. Chips that do not fit scroll sideways, by any wheel over the strip.
class DisplaySelectorStrip : public QWidget {
    Q_OBJECT
public:
    explicit DisplaySelectorStrip(QWidget* parent = nullptr);

    // Chips are kept by display ID: a chip whose display stays keeps its widget; chips
    // of displays that left are released later (a chip may be in its own click handler).
    void setDisplays(const std::vector<DisplayInfo>& displays);
    void setSelectedDisplayID(std::optional<uint32_t> displayID);
    std::optional<uint32_t> selectedDisplayID() const { return selected_; }

    // The chips in display order (for tests and pages).
    std::vector<DisplaySelectorChip*> chips() const;

signals:
    // The user pressed the chip of `displayID` (also when it already was selected).
    void displaySelected(uint32_t displayID);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void revealSelectedChip();
    void fitChipsToRoom();

    QScrollArea* scroll_;
    QWidget* row_;
    QHBoxLayout* rowLayout_;
    std::vector<uint32_t> order_;
    std::map<uint32_t, DisplaySelectorChip*> chips_;
    std::optional<uint32_t> selected_;
};

class DisplaySelectorChip : public QAbstractButton {
    Q_OBJECT
public:
    explicit DisplaySelectorChip(QWidget* parent = nullptr);
    void setDisplay(const DisplayInfo& display);
    void setSelectedChip(bool selected);

    uint32_t displayID() const { return displayID_; }
    bool isSelectedChip() const { return selected_; }
    // The whole name (also the tooltip), and the name as drawn at the chip's width.
    QString nameText() const;
    QString shownNameText() const;
    QString detailText() const;
    QString iconName() const;
    bool showsMainStar() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void restyle();

    uint32_t displayID_ = 0;
    DisplayConnectionKind kind_ = DisplayConnectionKind::external;
    bool selected_ = false;
    SymbolView* icon_;
    ElidingLabel* name_;
    SymbolView* star_;
    QLabel* detail_;
};

// Kind symbol, colour and short label of a connection kind ("内建", "外接", "虚拟").
QString connectionKindSymbol(DisplayConnectionKind kind);
ThemeColor connectionKindColor(DisplayConnectionKind kind);
QString connectionKindShortLabel(DisplayConnectionKind kind);

// A label for data (display names, error texts): plain text, never markup.
QLabel* makePlainLabel(const QString& text, const QFont& font, const Tint& color, QWidget* parent = nullptr);

} // namespace velmora::app
